#pragma once

#include <condition_variable>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace quorvane::util {

// Call deduplication: while a call for a key is under way, further calls for the same key wait
// for it and receive its result instead of running their own. Once that call has returned, the
// next call for the key runs afresh; results are never cached beyond that. Thread-safe.
template <typename T>
class CallGroup {
 public:
  CallGroup() = default;
  CallGroup(const CallGroup&) = delete;
  CallGroup& operator=(const CallGroup&) = delete;

  // Runs `fn` for `key`, or waits for the call already running for it. `shared` (when given)
  // tells whether the result went to more than one caller; the call that ran sees this too
  // once others joined it. `fn` must not call Do for the same key.
  T Do(const std::string& key, const std::function<T()>& fn, bool* shared = nullptr) {
    std::unique_lock<std::mutex> lock(mu_);
    if (auto it = calls_.find(key); it != calls_.end()) {
      std::shared_ptr<Call> call = it->second;
      ++call->dups;
      call->done.wait(lock, [&call] { return call->finished; });
      if (shared) *shared = true;
      if (call->error) std::rethrow_exception(call->error);
      return *call->value;
    }
    auto call = std::make_shared<Call>();
    calls_.emplace(key, call);
    lock.unlock();

    std::optional<T> value;
    std::exception_ptr error;
    try {
      value.emplace(fn());
    } catch (...) {
      error = std::current_exception();  // the callers that joined get it too
    }

    lock.lock();
    call->value = value;
    call->error = error;
    call->finished = true;
    calls_.erase(key);
    if (shared) *shared = call->dups > 0;
    lock.unlock();
    call->done.notify_all();
    if (error) std::rethrow_exception(error);
    return std::move(*value);
  }

  // Keys with a call under way.
  std::size_t Running() const {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_.size();
  }

 private:
  struct Call {
    std::condition_variable done;
    bool finished = false;   // set once, under mu_, with value or error
    std::optional<T> value;
    std::exception_ptr error;
    int dups = 0;            // callers that joined, under mu_
  };

  mutable std::mutex mu_;  // guards calls_ and every Call's value and dups
  std::map<std::string, std::shared_ptr<Call>> calls_;
};

}  // namespace quorvane::util
