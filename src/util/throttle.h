#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace quorvane::util {

// Hands the latest of a stream of values to a receiver at most once per interval: the first
// value at once, later ones once the interval since the previous delivery has passed, always
// the most recent value (the ones in between are replaced, never queued). Deliveries run on a
// thread of the throttle's own, so a slow receiver delays the next delivery, never the
// producer.
//
// Post and Update may be called from any thread. The receiver must not call Stop or destroy
// the throttle. When no thread can be started, values are only delivered by Stop(true).
template <typename T>
class Throttle {
 public:
  using Receiver = std::function<void(const T&)>;

  // `initial` is the kept value before the first Post or Update; it is not pending.
  Throttle(std::chrono::nanoseconds interval, Receiver receiver, T initial = T())
      : interval_(interval), receiver_(std::move(receiver)), value_(std::move(initial)) {
    try {
      thread_ = std::thread([this] { loop(); });
    } catch (const std::system_error&) {
      // Without a thread the producer still runs; only the intermediate reports are lost.
    }
  }
  Throttle(const Throttle&) = delete;
  Throttle& operator=(const Throttle&) = delete;
  // Stops without delivering what is pending.
  ~Throttle() { Stop(); }

  // Replaces the pending value.
  void Post(T value) {
    Update([&value](T& v) { v = std::move(value); });
  }
  // Changes the kept value in place and marks it pending: for values that carry something
  // across deliveries, such as a running count. The change runs under the throttle's lock.
  template <typename Change>
  void Update(Change&& change) {
    {
      std::lock_guard lock(mu_);
      if (stopped_) return;
      change(value_);
      pending_ = true;
    }
    cv_.notify_one();
  }

  // Ends deliveries and waits for one in progress. With `deliverLast`, a value still pending
  // is delivered on the calling thread before this returns; otherwise it is dropped. Later
  // calls do nothing.
  void Stop(bool deliverLast = false) {
    {
      std::lock_guard lock(mu_);
      if (stopped_) return;
      stopped_ = true;
    }
    cv_.notify_one();
    if (thread_.joinable()) thread_.join();
    if (!deliverLast) return;
    T last;
    {
      std::lock_guard lock(mu_);
      if (!pending_) return;
      pending_ = false;
      last = std::move(value_);
    }
    receiver_(last);
  }

  // Whether deliveries run before Stop (false when no thread could be started).
  bool Running() const { return thread_.joinable(); }

 private:
  void loop() {
    std::unique_lock lock(mu_);
    auto next = std::chrono::steady_clock::time_point::min();
    for (;;) {
      cv_.wait(lock, [this] { return stopped_ || pending_; });
      if (stopped_) return;
      if (std::chrono::steady_clock::now() < next &&
          cv_.wait_until(lock, next, [this] { return stopped_; })) {
        return;
      }
      T value = value_;
      pending_ = false;
      next = std::chrono::steady_clock::now() + interval_;
      lock.unlock();
      receiver_(value);
      lock.lock();
    }
  }

  const std::chrono::nanoseconds interval_;
  const Receiver receiver_;
  std::mutex mu_;  // guards value_, pending_ and stopped_
  std::condition_variable cv_;
  T value_;
  bool pending_ = false;
  bool stopped_ = false;
  std::thread thread_;
};

}  // namespace quorvane::util
