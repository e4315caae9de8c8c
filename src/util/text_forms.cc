/*
 * Formats times, durations and byte counts for people and for data exchange. The time forms rely
 * on Time for calendar fields and zone text and give an empty string for the zero time. Durations
 * are split with integer arithmetic, while byte counts pick their unit through a logarithm. IBytes
 * supplies humanBytes with its units and base.
 */
#include "util/text_forms.h"

#include <cmath>

#include <fmt/format.h>

namespace quorvane::util {
namespace {

constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Shortest decimal text of v, Go's strconv 'f' with precision -1 style.
}  // namespace

std::string formatTimeIso(const Time& t) { return t.IsZero() ? std::string() : t.Rfc3339(); }

std::string formatDateTimeHuman(const Time& t, bool withZone) {
  if (t.IsZero()) return {};
  Time::Civil c = t.ToCivil();
  std::string out = fmt::format("{} {} {:04d}, {:02d}:{:02d}", kMonths[c.month - 1], c.day, c.year,
                                c.hour, c.minute);
  if (withZone) out += " " + t.ZoneAbbrev();
  return out;
}

std::string formatDuration(std::chrono::nanoseconds d) {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  // Only the part below a full second: 2,345 ms gives s = 2 and m = 345. Zero and negative
  // durations pass none of the tests below and give an empty text.
  auto m = std::chrono::duration_cast<std::chrono::milliseconds>(d).count() % 1000;
  std::string out;
  if (s == 1) out = "1 second";
  if (s > 1) out = fmt::format("{} seconds", s);
  if (m >= 1) {
    if (!out.empty()) out += ", ";
    out += m == 1 ? std::string("1 ms") : fmt::format("{} ms", m);
  }
  return out;
}

std::string formatCompactDuration(std::chrono::nanoseconds d) {
  std::int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string sign = ns < 0 ? "-" : "";
  if (ns < 0) ns = -ns;
  // Strips zeros only after a decimal point: "1.500" becomes "1.5" and "2.000" becomes "2", but
  // "100" is kept.
  auto trim = [](std::string s) {
    if (s.find('.') != std::string::npos) {
      while (s.back() == '0') s.pop_back();
      if (s.back() == '.') s.pop_back();
    }
    return s;
  };
  if (ns < 1000) return sign + fmt::format("{}ns", ns);
  // Three decimals of a microsecond, or six of a millisecond below, reach down to one nanosecond,
  // so no digits are lost.
  if (ns < 1'000'000) return sign + trim(fmt::format("{:.3f}", ns / 1e3)) + "µs";
  if (ns < 1'000'000'000) return sign + trim(fmt::format("{:.6f}", ns / 1e6)) + "ms";
  std::int64_t h = ns / 3'600'000'000'000;
  std::int64_t m = ns / 60'000'000'000 % 60;
  std::int64_t rest = ns % 60'000'000'000;
  // For 123.5 s, m is 2 and rest is 3,500,000,000, so this gives "3.5s" and the result is
  // "2m3.5s".
  std::string secs = trim(fmt::format("{}.{:09d}", rest / 1'000'000'000, rest % 1'000'000'000)) + "s";
  std::string out = sign;
  if (h > 0) out += fmt::format("{}h", h);
  // Zero minutes are written once there are hours: one hour gives "1h0m0s".
  if (h > 0 || m > 0) out += fmt::format("{}m", m);
  return out + secs;
}

std::string ByteSize(std::uint64_t n) {
  if (n == 1) return "1 byte";
  if (n == 0) return "0 bytes";
  static const char* units[] = {"KB", "MB", "GB", "TB", "PB", "EB"};
  // The power of 1024 that fits in n: 1536 gives 1 and so "1.5 KB". Zero has returned above, as it
  // has no logarithm.
  int k = static_cast<int>(std::log(static_cast<double>(n)) / std::log(1024.0));
  if (k <= 0) return fmt::format("{} bytes", n);
  if (k > 6) k = 6;
  std::string v = fmt::format("{:.1f}", static_cast<double>(n) / std::pow(1024.0, k));
  while (v.back() == '0') v.pop_back();
  if (v.back() == '.') v.pop_back();
  // The table starts at KB, the first power, hence k - 1.
  return v + " " + units[k - 1];
}

std::string humanBytes(std::uint64_t count, const std::vector<std::string>& units, double base) {
  // Small counts return before the logarithm, which zero does not have.
  if (count < 10) return fmt::format("{}B", count);
  int e = static_cast<int>(std::floor(std::log(static_cast<double>(count)) / std::log(base)));
  // units[e] names the e-th power of the base, starting with the plain unit, so the list must not
  // be empty. Counts beyond the last unit stay in it.
  if (e >= static_cast<int>(units.size())) e = static_cast<int>(units.size()) - 1;
  // Rounds half up to one decimal. Only values below 10 show it, and only if it is not zero: 1536
  // gives "1.5kB", 2048 gives "2kB".
  double v = std::floor(static_cast<double>(count) / std::pow(base, e) * 10 + 0.5) / 10;
  if (v < 10 && v != std::floor(v)) return fmt::format("{:.1f}{}", v, units[e]);
  return fmt::format("{:.0f}{}", v, units[e]);
}

std::string IBytes(std::uint64_t count) {
  static const std::vector<std::string> units = {"B", "kB", "MB", "GB", "TB", "PB", "EB"};
  return humanBytes(count, units, 1024);
}

}  // namespace quorvane::util
