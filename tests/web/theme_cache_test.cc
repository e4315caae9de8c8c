#include "web/theme_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>

namespace quorvane::web {
namespace {

TEST(ThemeCache, AsksOnceAndKeepsTheAnswerUntilItIsOld) {
  std::atomic<int> asked{0};
  ThemeCache cache([&] { return ++asked, true; }, std::chrono::hours(1));
  EXPECT_TRUE(cache.Light());
  EXPECT_TRUE(cache.Light());
  EXPECT_TRUE(cache.Light());
  EXPECT_EQ(asked, 1);
}

// An old answer is still given at once while a slow desktop is asked again; the new answer
// serves the calls after it.
TEST(ThemeCache, RefreshesInTheBackgroundWithoutHoldingUpCalls) {
  std::mutex mu;
  std::condition_variable cv;
  bool answer = false, release = false;
  int asked = 0;
  ThemeCache cache(
      [&] {
        std::unique_lock lock(mu);
        if (++asked > 1) cv.wait(lock, [&] { return release; });
        return answer;
      },
      std::chrono::seconds(0));
  EXPECT_FALSE(cache.Light());
  {
    std::lock_guard lock(mu);
    answer = true;
  }
  // The refresh this starts blocks in the probe; the calls must not wait for it.
  EXPECT_FALSE(cache.Light());
  EXPECT_FALSE(cache.Light());
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  bool light = false;
  for (int i = 0; i < 2000 && !light; ++i) {
    light = cache.Light();
    if (!light) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(light);
  std::lock_guard lock(mu);
  EXPECT_GE(asked, 2);
}

}  // namespace
}  // namespace quorvane::web
