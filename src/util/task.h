#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace quorvane::util {

// A periodic background task. Stop() raises the stop signal: the task ends at its next wait,
// a run in progress is not interrupted, and no run starts after the signal. The destructor
// stops and joins, so the command never outlives its owner.
class Task {
 public:
  Task() = default;
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task();

  // Raises the stop signal; a second call, or a call on a task never started, does nothing.
  // Does not wait for a running command, so it is safe to call from inside the command.
  void Stop();
  // Stop() and wait for the thread to end. Must not be called from inside the command.
  void StopAndJoin();

 private:
  friend std::unique_ptr<Task> scheduleDelayed(std::function<void()> command,
                                               std::chrono::milliseconds initialDelay,
                                               std::chrono::milliseconds period);
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool stopped = false;
  };
  std::shared_ptr<State> state_;
  std::thread thread_;
};

// Runs `command` first after `initialDelay`, then once per `period`, periods counted from the
// creation of the task, until the task is stopped.
std::unique_ptr<Task> scheduleDelayed(std::function<void()> command,
                                      std::chrono::milliseconds initialDelay,
                                      std::chrono::milliseconds period);

}  // namespace quorvane::util
