/*
 * Implements a point in time as Unix seconds, nanoseconds and a UTC offset that affects only how
 * it is shown. FromUnix brings the nanoseconds into range for the other factories and for Add.
 * Parsing runs from ParseRfc3339 through FromCivil, which checks the fields, to FromUnix;
 * formatting goes the other way through ToCivil. Local offsets come from the C library for the
 * given instant. In, ToLocal and Add return a zero time unchanged.
 */
#include "util/time.h"

#include <ctime>

#include <fmt/format.h>

namespace quorvane::util {
namespace {

using std::chrono::days;
using std::chrono::sys_days;
using std::chrono::year_month_day;

// Rounds down, where "/" rounds toward zero: -1 divided by 86400 gives -1, not 0. Times before
// 1970 depend on this.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Reads exactly `n` decimal digits; when they are missing or malformed, `out` is left untouched.
bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

}  // namespace

// The offset is looked up per instant because it can change within a zone, as with daylight saving
// time. A failed conversion counts as offset zero.
std::int32_t LocalOffsetAt(std::int64_t unixSec) {
  time_t t = static_cast<time_t>(unixSec);
  struct tm tm {};
  if (localtime_r(&t, &tm) == nullptr) return 0;
  return static_cast<std::int32_t>(tm.tm_gmtoff);
}

Time Time::Now() {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  return FromTimespec(ts);
}

Time Time::FromUnix(std::int64_t sec, std::int32_t nsec, std::int32_t offsetSeconds) {
  Time t;
  // Carries whole seconds out of nsec, also downwards: 10 s and -1 ns become 9 s and 999,999,999
  // ns. The carry is added before nsec is reduced, since it is computed from the old value.
  sec += floorDiv(nsec, 1'000'000'000);
  nsec = static_cast<std::int32_t>(nsec - floorDiv(nsec, 1'000'000'000) * 1'000'000'000);
  t.sec_ = sec;
  t.nsec_ = nsec;
  t.offset_ = offsetSeconds;
  return t;
}

Time Time::LocalFromUnix(std::int64_t sec, std::int32_t nsec) {
  return FromUnix(sec, nsec, LocalOffsetAt(sec));
}

Time Time::FromTimespec(const struct timespec& ts) {
  return LocalFromUnix(ts.tv_sec, static_cast<std::int32_t>(ts.tv_nsec));
}

std::optional<Time> Time::FromCivil(const Civil& c, std::int32_t nsec, std::int32_t offsetSeconds) {
  year_month_day ymd{std::chrono::year{c.year}, std::chrono::month{static_cast<unsigned>(c.month)},
                     std::chrono::day{static_cast<unsigned>(c.day)}};
  // ymd.ok() rejects dates that do not exist, such as February 30. A leap second written as 60 is
  // rejected too.
  if (!ymd.ok() || c.hour < 0 || c.hour > 23 || c.minute < 0 || c.minute > 59 || c.second < 0 ||
      c.second > 59 || nsec < 0 || nsec > 999'999'999) {
    return std::nullopt;
  }
  std::int64_t dayNum = sys_days(ymd).time_since_epoch().count();
  std::int64_t local = dayNum * 86400 + c.hour * 3600 + c.minute * 60 + c.second;
  // The fields are local clock time, so the offset is subtracted to reach UTC: 09:15:02 at +01:00
  // is 08:15:02 UTC.
  return FromUnix(local - offsetSeconds, nsec, offsetSeconds);
}

std::optional<Time> Time::ParseRfc3339(std::string_view s) {
  Civil c{};
  // Nineteen characters of date and time plus at least one for the zone. Checking the size first
  // keeps the fixed indexes below in bounds; field ranges are left to FromCivil.
  if (s.size() < 20 || !digits(s, 0, 4, c.year) || s[4] != '-' || !digits(s, 5, 2, c.month) ||
      s[7] != '-' || !digits(s, 8, 2, c.day) || (s[10] != 'T' && s[10] != 't') ||
      !digits(s, 11, 2, c.hour) || s[13] != ':' || !digits(s, 14, 2, c.minute) || s[16] != ':' ||
      !digits(s, 17, 2, c.second)) {
    return std::nullopt;
  }
  size_t pos = 19;
  std::int32_t nsec = 0;
  if (pos < s.size() && s[pos] == '.') {
    size_t start = ++pos;
    // The value of the first fraction digit in nanoseconds: ".25" adds 200,000,000 and 50,000,000.
    // After nine digits the scale is 0, so further digits are read but dropped.
    std::int64_t scale = 100'000'000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (scale > 0) nsec += static_cast<std::int32_t>((s[pos] - '0') * scale);
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  if (pos >= s.size()) return std::nullopt;
  std::int32_t offset = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh = 0, om = 0;
    // digits checks its own bounds; the colon's index needs the separate size test.
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !digits(s, pos + 4, 2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    // The sign covers hours and minutes alike: "-05:30" gives -19800.
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  // Text after the zone makes the whole input invalid.
  if (pos != s.size()) return std::nullopt;
  return FromCivil(c, nsec, offset);
}

// Keeps the instant and changes only the offset it is shown with.
Time Time::In(std::int32_t offsetSeconds) const {
  if (IsZero()) return *this;
  Time t = *this;
  t.offset_ = offsetSeconds;
  return t;
}

Time Time::ToLocal() const { return IsZero() ? *this : In(LocalOffsetAt(sec_)); }

Time Time::Truncated() const {
  Time t = *this;
  t.nsec_ = 0;
  return t;
}

Time Time::Add(std::chrono::nanoseconds d) const {
  if (IsZero()) return *this;
  // Quotient and remainder have the sign of `d`, so the nanosecond sum may be negative or exceed a
  // second; it still fits 32 bits, and FromUnix normalizes it. The offset is kept even if the
  // local one differs at the new time.
  return FromUnix(sec_ + d.count() / 1'000'000'000,
                  nsec_ + static_cast<std::int32_t>(d.count() % 1'000'000'000), offset_);
}

std::chrono::nanoseconds Time::Sub(const Time& o) const {
  // Offsets play no part, as both sides count from the same epoch. A negative nanosecond
  // difference evens out: 10.2 s minus 9.9 s is 1,000,000,000 - 700,000,000 ns, or 300 ms. The
  // result type spans about 292 years either way.
  return std::chrono::nanoseconds((sec_ - o.sec_) * 1'000'000'000 + (nsec_ - o.nsec_));
}

Time::Civil Time::ToCivil() const {
  std::int64_t local = sec_ + offset_;
  // Rounding down keeps secOfDay within 0 to 86399: local second -1 is day -1, second 86399, or
  // 1969-12-31 23:59:59.
  std::int64_t dayNum = floorDiv(local, 86400);
  std::int64_t secOfDay = local - dayNum * 86400;
  year_month_day ymd{sys_days{days{dayNum}}};
  return Civil{static_cast<int>(ymd.year()), static_cast<int>(static_cast<unsigned>(ymd.month())),
               static_cast<int>(static_cast<unsigned>(ymd.day())),
               static_cast<int>(secOfDay / 3600), static_cast<int>(secOfDay / 60 % 60),
               static_cast<int>(secOfDay % 60)};
}

std::string Time::ZoneAbbrev() const {
  time_t t = static_cast<time_t>(sec_);
  struct tm tm {};
  // The system zone's name is used only if its offset at this instant equals the stored one;
  // otherwise the result is "UTC" or a numeric form such as "-0530".
  if (localtime_r(&t, &tm) != nullptr && tm.tm_gmtoff == offset_ && tm.tm_zone != nullptr) {
    return tm.tm_zone;
  }
  if (offset_ == 0) return "UTC";
  int a = offset_ < 0 ? -offset_ : offset_;
  return fmt::format("{}{:02d}{:02d}", offset_ < 0 ? '-' : '+', a / 3600, a / 60 % 60);
}

// Whole seconds only; the nanoseconds are not written.
std::string Time::Rfc3339() const {
  Civil c = ToCivil();
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", c.year, c.month, c.day,
                                c.hour, c.minute, c.second);
  if (offset_ == 0) return out + "Z";
  // Splitting the absolute value keeps the sign out of the hours and minutes: -19800 gives
  // "-05:30".
  int a = offset_ < 0 ? -offset_ : offset_;
  return out + fmt::format("{}{:02d}:{:02d}", offset_ < 0 ? '-' : '+', a / 3600, a / 60 % 60);
}

}  // namespace quorvane::util
