/*
 * Checks the utility helpers: string folding and escaping, background tasks, throttling, text
 * forms of times and sizes, and error chains. Plain functions are mostly tested with tables of
 * inputs and expected results. The threaded tests capture locals by reference and follow their
 * workers through atomics or the locked Received; where a test stops or joins the work first, that
 * order makes the final counts exact. Fixed sleeps give work time to happen or show that nothing
 * more does.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "util/error.h"
#include "util/stopwatch.h"
#include "util/strings.h"
#include "util/task.h"
#include "util/task_group.h"
#include "util/text_forms.h"
#include "util/throttle.h"
#include "util/time.h"

namespace quorvane::util {
namespace {

using namespace std::chrono_literals;

// One folding and trimming for every name the user types, the same in every locale.
TEST(Strings, UnicodeFoldingAndTrimming) {
  const char* saved = std::getenv("LC_ALL");
  setenv("LC_ALL", "tr_TR.UTF-8", 1);  // a locale that lowers "I" differently must not matter
  // A literal such as "a\xff" "B" is split because B would otherwise be read as another hex digit
  // of the escape.
  struct FoldPair {
    const char* a;
    const char* b;
    bool equal;
  } folds[] = {
      {"Äpfel", "äpfel", true},
      {"STRASSE", "straße", true},
      {"ΣΟΦΙΑ", "σοφια", true},
      {"INFO", "info", true},
      {"Docs", "Doc", false},
      {"é", "e\xcc\x81", false},  // no normalisation: composed and decomposed differ
      {"a\xff" "B", "A\xff" "b", true},  // bytes that are not UTF-8 are kept and compared as they are
      {"a\xff", "a\xfe", false},
  };
  for (const auto& c : folds) {
    EXPECT_EQ(EqualFold(c.a, c.b), c.equal) << c.a << " / " << c.b;
    // Both ways to compare must agree on each pair; ß folds to ss, so equal names may differ in
    // length.
    EXPECT_EQ(FoldCase(c.a) == FoldCase(c.b), c.equal) << c.a << " / " << c.b;
  }
  EXPECT_EQ(FoldCase("ÄPFEL.TXT"), "äpfel.txt");

  struct TrimPair {
    const char* in;
    const char* out;
  } trims[] = {
      {"\u00a0Docs\u00a0", "Docs"},          // no-break spaces
      {" \t\u3000Docs\u2003\n", "Docs"},    // ideographic and em spaces
      {"\u200bDocs", "\u200bDocs"},          // a zero width space is not white space
      {"Two words", "Two words"},
      {"\u00a0 \u00a0", ""},
      {"\xa0x\xa0", "\xa0x\xa0"},          // a lone byte is not a no-break space
  };
  for (const auto& c : trims) EXPECT_EQ(TrimSpace(c.in), c.out) << c.in;
  if (saved != nullptr) {
    setenv("LC_ALL", saved, 1);
  } else {
    unsetenv("LC_ALL");
  }
}

TEST(Strings, ControlCharactersAreEscaped) {
  std::string out;
  // Line breaks get their short escapes, the other controls here a hex code, and the tab is kept.
  // "[31m" stays as plain text, but without the escape byte it no longer sets a colour.
  AppendEscapedControls(out, "a\nb\r\x1b[31m\tc\x7f");
  EXPECT_EQ(out, "a\\nb\\r\\x1b[31m\tc\\x7f");
}

TEST(TaskGroup, ReapsEndedTasksAndWaitsForTheRest) {
  TaskGroup group;
  std::atomic<int> ran{0};
  for (int i = 0; i < 50; ++i) {
    group.Go([&] { ++ran; });
    std::this_thread::sleep_for(1ms);
  }
  // Ended tasks were joined as new ones started: the list stays short.
  EXPECT_LT(group.Size(), 50u);
  CancelFlag stop;
  group.Go([&] {
    while (!stop.Cancelled()) std::this_thread::sleep_for(1ms);
    group.Go([&] { ++ran; });  // started while the owner waits: waited for too
  });
  stop.Cancel();
  group.Wait();
  // 50 short tasks plus the nested one; the task that starts it does not count itself.
  EXPECT_EQ(ran.load(), 51);
  EXPECT_EQ(group.Size(), 0u);
}

// What a throttle delivered, for waiting on a delivery.
struct Received {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> values;

  void Add(int v) {
    std::lock_guard lock(mu);
    values.push_back(v);
    cv.notify_all();
  }
  bool WaitFor(std::size_t count) {
    std::unique_lock lock(mu);
    // The 10 second limit turns a missing delivery into a test failure instead of a hang.
    return cv.wait_for(lock, 10s, [&] { return values.size() >= count; });
  }
  std::vector<int> Get() {
    std::lock_guard lock(mu);
    return values;
  }
};

TEST(Throttle, FirstAtOnceThenOnlyTheLatestPerInterval) {
  // An interval longer than the test: after the first delivery nothing more arrives until Stop.
  for (bool deliverLast : {true, false}) {
    Received got;
    Throttle<int> throttle(1h, [&](const int& v) { got.Add(v); });
    throttle.Post(1);
    // 1 must be out before more is posted, or a later value could replace it.
    ASSERT_TRUE(got.WaitFor(1));
    for (int v = 2; v <= 5; ++v) throttle.Post(v);
    throttle.Stop(deliverLast);
    throttle.Post(6);  // after Stop: dropped
    // A second stop must add nothing, neither 5 again nor the value that Stop(false) threw away.
    throttle.Stop(true);
    EXPECT_EQ(got.Get(), deliverLast ? (std::vector<int>{1, 5}) : (std::vector<int>{1}));
  }
}

TEST(Throttle, KeepsARunningValueAndEndsOnTheLastOne) {
  Received got;
  Throttle<int> throttle(2ms, [&](const int& v) { got.Add(v); });
  for (int i = 0; i < 200; ++i) {
    // The callback changes the running value in place. Deliveries do not reset it, so 200 steps
    // from 0 end at 200.
    throttle.Update([](int& count) { ++count; });
    if (i % 20 == 0) std::this_thread::sleep_for(1ms);
  }
  // Without Stop the last value still arrives once its interval has passed.
  for (int tries = 0; tries < 1000 && (got.Get().empty() || got.Get().back() != 200); ++tries) {
    std::this_thread::sleep_for(5ms);
  }
  const std::vector<int> values = got.Get();
  ASSERT_FALSE(values.empty());
  EXPECT_EQ(values.back(), 200);
  EXPECT_LT(values.size(), 200u);
  EXPECT_TRUE(std::is_sorted(values.begin(), values.end()));
}

TEST(Throttle, SlowReceiverNeverHoldsUpTheProducer) {
  std::mutex gate;
  std::unique_lock closed(gate);
  Received got;
  Throttle<int> throttle(0ms, [&](const int& v) {
    // Recorded before the gate, so WaitFor(1) returns while the receiver is still stuck.
    got.Add(v);
    std::lock_guard wait(gate);  // blocks the first delivery until the producer is done
  });
  throttle.Post(1);
  ASSERT_TRUE(got.WaitFor(1));
  for (int v = 2; v <= 1000; ++v) throttle.Post(v);  // returns while the receiver is stuck
  closed.unlock();
  ASSERT_TRUE(got.WaitFor(2));
  throttle.Stop();
  // Posts 2 to 999 were each replaced while the first delivery was blocked; the interval is 0, so
  // only the slow receiver causes the merging.
  EXPECT_EQ(got.Get(), (std::vector<int>{1, 1000}));
}

TEST(TextForms, FormatDuration) {
  // Seconds are not turned into minutes, zero parts are left out and anything below a millisecond
  // is dropped: 1000400us is 1 second and 0.4 ms, so "1 second" remains.
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  } cases[] = {
      {0ns, ""},
      {1ms, "1 ms"},
      {500ms, "500 ms"},
      {2345ms, "2 seconds, 345 ms"},
      {61002ms, "61 seconds, 2 ms"},
      {1000400us, "1 second"},
      {999us, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(formatDuration(c.d), c.want) << c.d.count();
}

TEST(TextForms, CompactDuration) {
  EXPECT_EQ(formatCompactDuration(1500ms), "1.5s");
  EXPECT_EQ(formatCompactDuration(250ms), "250ms");
  EXPECT_EQ(formatCompactDuration(123500ms), "2m3.5s");
  EXPECT_EQ(formatCompactDuration(3600s + 1s), "1h0m1s");
}

TEST(TextForms, ByteSize) {
  // The unit is chosen before rounding: 1048575 is one byte short of 1 MB, so it becomes 1023.999
  // KB and shows as "1024 KB". UINT64_MAX is just under 16 times 2^60.
  struct Case {
    std::uint64_t n;
    const char* want;
  } cases[] = {
      {0, "0 bytes"},       {1, "1 byte"},          {1023, "1023 bytes"},
      {1536, "1.5 KB"},     {10240, "10 KB"},       {1048575, "1024 KB"},
      {1048576, "1 MB"},    {1ull << 40, "1 TB"},   {UINT64_MAX, "16 EB"},
  };
  for (const auto& c : cases) EXPECT_EQ(ByteSize(c.n), c.want) << c.n;
}

TEST(TextForms, IBytes) {
  struct Case {
    std::uint64_t n;
    const char* want;
  } cases[] = {
      {9, "9B"}, {1024, "1kB"}, {1536, "1.5kB"}, {10 * 1024, "10kB"}, {16ull << 30, "16GB"},
  };
  for (const auto& c : cases) EXPECT_EQ(IBytes(c.n), c.want) << c.n;
}

TEST(TextForms, IsoAndHumanTimes) {
  EXPECT_EQ(formatTimeIso(Time()), "");
  EXPECT_EQ(formatDateTimeHuman(Time(), true), "");
  auto t = Time::ParseRfc3339("2023-03-07T09:05:02+01:00");
  ASSERT_TRUE(t);
  EXPECT_EQ(formatTimeIso(*t), "2023-03-07T09:05:02+01:00");
  EXPECT_EQ(formatTimeIso(t->ToUtc()), "2023-03-07T08:05:02Z");
  // The same instant at an offset of minus 5:30: 08:05:02 UTC less 5 h 30 min is 02:35:02.
  EXPECT_EQ(formatTimeIso(t->In(-(5 * 3600 + 30 * 60))), "2023-03-07T02:35:02-05:30");
  EXPECT_EQ(formatDateTimeHuman(*t, false), "Mar 7 2023, 09:05");
  EXPECT_EQ(formatDateTimeHuman(t->ToUtc(), true), "Mar 7 2023, 08:05 UTC");
}

TEST(Time, ParseRfc3339) {
  // The offset is subtracted to get Unix time: 09:15:02.5+01:00 is 08:15:02.5 UTC, 3600 seconds
  // before the first case, with the half second in nanos. The rejected texts have month 13, 29
  // February outside a leap year, no T, no zone, or text after the end.
  struct Case {
    const char* text;
    bool ok;
    std::int64_t unix;
    std::int32_t nanos;
    std::int32_t offset;
  } cases[] = {
      {"2023-03-01T09:15:02Z", true, 1677662102, 0, 0},
      {"2023-03-01T09:15:02.5+01:00", true, 1677658502, 500000000, 3600},
      {"1969-12-31T23:59:59Z", true, -1, 0, 0},
      {"2023-13-01T09:15:02+01:00", false, 0, 0, 0},
      {"2023-02-29T09:15:02Z", false, 0, 0, 0},
      {"2023-03-01 09:15:02Z", false, 0, 0, 0},
      {"2023-03-01T09:15:02", false, 0, 0, 0},
      {"2023-03-01T09:15:02+01:00x", false, 0, 0, 0},
  };
  for (const auto& c : cases) {
    auto t = Time::ParseRfc3339(c.text);
    ASSERT_EQ(t.has_value(), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(t->Unix(), c.unix) << c.text;
    EXPECT_EQ(t->Nanos(), c.nanos) << c.text;
    EXPECT_EQ(t->OffsetSeconds(), c.offset) << c.text;
  }
}

TEST(Stopwatch, ElapsedText) {
  EXPECT_EQ(Stopwatch::ElapsedText(1h + 2min + 3004ms), "01:02:03.004");
  // Hours wrap at a full day: 26 - 24 = 2.
  EXPECT_EQ(Stopwatch::ElapsedText(26h), "02:00:00.000");
}

TEST(Error, WrapIsAndDetails) {
  struct Detail : ErrorDetail {
    int code = 7;
  };
  static const Error sentinel = Error::New("cancelled");
  Error wrapped = Error::Wrap("simulate: cancelled", sentinel);
  EXPECT_TRUE(wrapped.Is(sentinel));
  EXPECT_FALSE(Error::New("cancelled").Is(sentinel));  // same text, other origin
  Error withDetail = Error::WithDetail("x", std::make_shared<Detail>());
  Error outer = Error::Wrap("outer", withDetail);
  // The detail is found through the outer wrap, while an empty Error yields null.
  ASSERT_NE(outer.As<Detail>(), nullptr);
  EXPECT_EQ(outer.As<Detail>()->code, 7);
  EXPECT_EQ(Error().As<Detail>(), nullptr);
  EXPECT_FALSE(Error());
  EXPECT_EQ(Sprintf("a %v b %d", Error::New("boom"), 3), "a boom b 3");
  EXPECT_EQ(Sprintf("%-6v|", "ab"), "ab    |");
  // A wrong argument type shows up in the resulting text and does not throw.
  EXPECT_NE(Sprintf("%d", "not a number").find("bad format"), std::string::npos);
}

TEST(ScheduleDelayed, RunsOnPeriodAndStops) {
  std::atomic<int> runs{0};
  auto task = scheduleDelayed([&] { ++runs; }, 20ms, 20ms);
  while (runs < 3) std::this_thread::sleep_for(5ms);
  task->StopAndJoin();
  // StopAndJoin has waited for the worker, so this count is final. The 60 ms below span three
  // periods in which a live task would run again.
  int after = runs;
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(runs, after);
}

TEST(ScheduleDelayed, StopBeforeFirstRunNeverRuns) {
  std::atomic<int> runs{0};
  auto task = scheduleDelayed([&] { ++runs; }, 50ms, 50ms);
  // Comes within the 50 ms first delay, before a run is due.
  task->Stop();
  task->Stop();  // a second stop does nothing
  task->StopAndJoin();
  EXPECT_EQ(runs, 0);
}

TEST(ScheduleDelayed, StopDuringRunLetsItFinishAndStartsNoMore) {
  std::atomic<int> started{0}, finished{0};
  std::unique_ptr<Task> task;
  task = scheduleDelayed(
      [&] {
        // Raised first, so the test can stop the task in the middle of its 50 ms run; finished ==
        // 1 then shows that StopAndJoin waited for it.
        ++started;
        std::this_thread::sleep_for(50ms);
        ++finished;
      },
      0ms, 1ms);
  while (started == 0) std::this_thread::sleep_for(1ms);
  task->StopAndJoin();
  EXPECT_EQ(started, 1);
  EXPECT_EQ(finished, 1);
}

}  // namespace
}  // namespace quorvane::util
