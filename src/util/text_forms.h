#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "util/time.h"

namespace quorvane::util {

// "2023-03-01T09:15:02+01:00" ("Z" at offset zero); empty for the zero time.
std::string formatTimeIso(const Time& t);
// "Mar 7 2023, 09:05", with " CET" when withZone; empty for the zero time.
std::string formatDateTimeHuman(const Time& t, bool withZone);
// "2 seconds, 345 ms"; empty for less than a millisecond.
std::string formatDuration(std::chrono::nanoseconds d);
// Compact hours-minutes-seconds form with a decimal fraction: "1.5s", "250ms", "2m3.5s".
std::string formatCompactDuration(std::chrono::nanoseconds d);
// "1 byte", "0 bytes", "1.5 KB", "10 KB", "1 MB".
std::string ByteSize(std::uint64_t n);
// "7B", "1.5kB", "16GB": the count in the largest unit of `base`, without a blank.
std::string humanBytes(std::uint64_t count, const std::vector<std::string>& units, double base);
std::string IBytes(std::uint64_t count);

}  // namespace quorvane::util
