#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace quorvane::util {

// A stop request shared between whoever asks for it and the work that checks it.
class CancelFlag {
 public:
  void Cancel() { cancelled_.store(true, std::memory_order_release); }
  bool Cancelled() const { return cancelled_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> cancelled_{false};
};

// The background tasks of one owner, each on a thread of its own. Threads of tasks that ended
// are joined when the next task starts, so the list never grows with finished work; Wait()
// joins the rest. Thread-safe; a task may start further tasks of the same group.
class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  // Waits for every task: nothing the group started outlives it.
  ~TaskGroup() { Wait(); }

  // Starts `task` on a thread of its own. Throws std::system_error when no thread can be
  // started; the task is then dropped and the group unchanged.
  void Go(std::function<void()> task);
  // Joins every task, including those started while waiting.
  void Wait();
  // Tasks started and not yet joined (finished ones included until they are reaped).
  std::size_t Size() const;

 private:
  struct Entry {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  mutable std::mutex mu_;  // guards tasks_
  std::vector<Entry> tasks_;
};

}  // namespace quorvane::util
