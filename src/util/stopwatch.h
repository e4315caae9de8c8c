/*
 * Measures the time since an object was started on the steady clock, so changes to the system
 * clock do not affect it; reading neither stops nor resets it.
 */
#pragma once

#include <chrono>
#include <string>

namespace quorvane::util {

class Stopwatch {
 public:
  static Stopwatch Start() { return Stopwatch(); }
  std::chrono::nanoseconds ElapsedTime() const { return std::chrono::steady_clock::now() - start_; }
  // "hh:mm:ss.mmm", hours modulo 24.
  std::string ElapsedTimeText() const { return ElapsedText(ElapsedTime()); }
  static std::string ElapsedText(std::chrono::nanoseconds d);

 private:
  Stopwatch() : start_(std::chrono::steady_clock::now()) {}
  std::chrono::steady_clock::time_point start_;
};

}  // namespace quorvane::util
