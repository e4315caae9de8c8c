#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "util/call_group.h"
#include "util/text_prefix.h"

namespace quorvane::util {
namespace {

using namespace std::chrono_literals;

// Callers that arrive while a call for their key runs get its result; other keys run on their
// own; a call after the first one ended runs again.
TEST(CallGroup, JoinsRunningCallsPerKey) {
  CallGroup<int> group;
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> runs{0};
  std::atomic<int> entered{0};
  auto blocking = [&] {
    int n = ++runs;
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return release; });
    return n * 100;
  };

  constexpr int kCallers = 5;
  std::vector<int> got(kCallers);
  std::vector<bool> shared(kCallers);
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    bool s = false;
    got[0] = group.Do("a", blocking, &s);
    shared[0] = s;
  });
  while (runs.load() == 0) std::this_thread::sleep_for(1ms);
  for (int i = 1; i < kCallers; ++i) {
    threads.emplace_back([&, i] {
      ++entered;
      bool s = false;
      got[i] = group.Do("a", [] { return -1; }, &s);
      shared[i] = s;
    });
  }
  // Another key is not held up by "a".
  EXPECT_EQ(group.Do("b", [] { return 7; }), 7);
  EXPECT_EQ(group.Running(), 1u);
  while (entered.load() < kCallers - 1) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(100ms);  // from entering Do to waiting in it
  {
    std::lock_guard<std::mutex> lock(mu);
    release = true;
  }
  cv.notify_all();
  for (auto& t : threads) t.join();

  EXPECT_EQ(runs.load(), 1);
  for (int i = 0; i < kCallers; ++i) {
    EXPECT_EQ(got[i], 100) << i;
    EXPECT_TRUE(shared[i]) << i;
  }
  EXPECT_EQ(group.Running(), 0u);
  bool s = true;
  EXPECT_EQ(group.Do("a", [] { return 5; }, &s), 5);
  EXPECT_FALSE(s);
}

// A call that throws hands its exception to every caller that joined it, and frees the key.
TEST(CallGroup, ACallThatThrowsReachesEveryCaller) {
  CallGroup<int> group;
  std::atomic<bool> started{false};
  std::atomic<bool> release{false};
  std::thread first([&] {
    EXPECT_THROW(group.Do("a",
                          [&]() -> int {
                            started = true;
                            while (!release.load()) std::this_thread::sleep_for(1ms);
                            throw std::runtime_error("no space");
                          }),
                 std::runtime_error);
  });
  while (!started.load()) std::this_thread::sleep_for(1ms);
  std::thread joined([&] { EXPECT_THROW(group.Do("a", [] { return 1; }), std::runtime_error); });
  std::this_thread::sleep_for(100ms);  // from entering Do to waiting in it
  release = true;
  first.join();
  joined.join();
  EXPECT_EQ(group.Running(), 0u);
  EXPECT_EQ(group.Do("a", [] { return 2; }), 2);
}

TEST(TextPrefix, CountsAndCutsCharacters) {
  EXPECT_EQ(CharCount(""), 0u);
  EXPECT_EQ(CharCount("abc"), 3u);
  EXPECT_EQ(CharCount("äö€😀"), 4u);
  EXPECT_EQ(CharCount("a\xff\xc3"), 3u);  // stray and cut-off bytes count one each
  EXPECT_EQ(FirstChars("äö€😀x", 3), "äö€");
  EXPECT_EQ(FirstChars("ab", 5), "ab");
  EXPECT_EQ(FirstChars("\xe2\x82x", 2), "\xe2\x82");
}

}  // namespace
}  // namespace quorvane::util
