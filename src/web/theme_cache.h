#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>

#include "util/task_group.h"

namespace quorvane::web {

// The desktop's light/dark choice as the pages need it on every request. Asking the desktop
// means starting a program, which would hold up every page by several milliseconds, so the
// answer is kept: the first call asks and waits, later calls get the kept answer at once, and
// one older than `maxAge` is refreshed in the background for the calls after it.
class ThemeCache {
 public:
  using Clock = std::chrono::steady_clock;
  ThemeCache(std::function<bool()> probe, Clock::duration maxAge)
      : probe_(std::move(probe)), maxAge_(maxAge) {}
  ThemeCache(const ThemeCache&) = delete;
  ThemeCache& operator=(const ThemeCache&) = delete;
  // A refresh still running is waited for.
  ~ThemeCache() { refresh_.Wait(); }

  bool Light();

 private:
  void store(bool light);

  const std::function<bool()> probe_;
  const Clock::duration maxAge_;
  std::mutex mu_;  // guards the fields below
  std::optional<bool> light_;
  Clock::time_point askedAt_{};
  bool refreshing_ = false;
  util::TaskGroup refresh_;  // last: ends before the fields it writes
};

}  // namespace quorvane::web
