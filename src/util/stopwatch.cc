/*
 * Turns an elapsed time into clock text; fractions of a millisecond are cut: 3,723,004,999,999 ns
 * gives "01:02:03.004".
 */
#include "util/stopwatch.h"

#include <fmt/format.h>

namespace quorvane::util {

std::string Stopwatch::ElapsedText(std::chrono::nanoseconds d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return fmt::format("{:02d}:{:02d}:{:02d}.{:03d}", ms / 3'600'000 % 24, ms / 60'000 % 60,
                     ms / 1000 % 60, ms % 1000);
}

}  // namespace quorvane::util
