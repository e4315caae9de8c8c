#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quorvane::util {

// A moment with nanosecond resolution and the zone offset it is seen in. The default value
// is the zero time, which stands for "no time" everywhere (written as an empty text).
class Time {
 public:
  struct Civil {
    int year, month, day, hour, minute, second;
  };

  Time() = default;
  // The current moment in the local zone.
  static Time Now();
  // A moment given as Unix seconds and nanoseconds, seen at the given offset (seconds east of UTC).
  static Time FromUnix(std::int64_t sec, std::int32_t nsec, std::int32_t offsetSeconds);
  // The same, seen in the local zone as it was at that moment.
  static Time LocalFromUnix(std::int64_t sec, std::int32_t nsec = 0);
  static Time FromTimespec(const struct timespec& ts);
  // A civil date and time at an offset; nullopt when a field is out of range.
  static std::optional<Time> FromCivil(const Civil& c, std::int32_t nsec, std::int32_t offsetSeconds);
  // RFC 3339 ("2006-01-02T15:04:05Z07:00" with an optional fraction); nullopt when invalid.
  static std::optional<Time> ParseRfc3339(std::string_view text);

  bool IsZero() const { return sec_ == kZeroSec; }
  std::int64_t Unix() const { return sec_; }
  std::int32_t Nanos() const { return nsec_; }
  std::int64_t UnixNanos() const { return sec_ * 1'000'000'000 + nsec_; }
  std::int32_t OffsetSeconds() const { return offset_; }

  Time In(std::int32_t offsetSeconds) const;
  Time ToLocal() const;
  Time ToUtc() const { return In(0); }
  Time Truncated() const;  // whole seconds
  Time Add(std::chrono::nanoseconds d) const;
  std::chrono::nanoseconds Sub(const Time& other) const;

  // Moment comparisons, whatever the offsets.
  bool Equal(const Time& o) const { return sec_ == o.sec_ && nsec_ == o.nsec_; }
  bool Before(const Time& o) const { return sec_ < o.sec_ || (sec_ == o.sec_ && nsec_ < o.nsec_); }
  bool After(const Time& o) const { return o.Before(*this); }
  // Same moment and same offset.
  bool operator==(const Time& o) const { return Equal(o) && offset_ == o.offset_; }

  // The civil fields in the time's own zone.
  Civil ToCivil() const;
  // Zone abbreviation: the local zone's name when the offset is the local one, else "+0100" style.
  std::string ZoneAbbrev() const;
  // RFC 3339 with the offset and no fraction ("2023-03-01T09:15:02+01:00", "...Z" at UTC).
  std::string Rfc3339() const;

 private:
  static constexpr std::int64_t kZeroSec = INT64_MIN;
  std::int64_t sec_ = kZeroSec;
  std::int32_t nsec_ = 0;
  std::int32_t offset_ = 0;
};

// Offset of the local zone, in seconds east of UTC, at the given Unix time.
std::int32_t LocalOffsetAt(std::int64_t unixSec);

}  // namespace quorvane::util
