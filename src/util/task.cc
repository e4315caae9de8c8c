/*
 * Runs a command periodically on a thread of its own. The Task and its thread share a State: Stop
 * sets its flag under the mutex and wakes the timed wait, and StopAndJoin then waits for the
 * thread.
 */
#include "util/task.h"

namespace quorvane::util {

Task::~Task() { StopAndJoin(); }

void Task::Stop() {
  if (!state_) return;
  std::lock_guard lock(state_->mu);
  state_->stopped = true;
  state_->cv.notify_all();
}

void Task::StopAndJoin() {
  Stop();
  // A thread cannot join itself, so on the task's own thread the handle is detached instead;
  // destroying a joinable std::thread would end the process.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  if (thread_.joinable()) thread_.detach();
}

std::unique_ptr<Task> scheduleDelayed(std::function<void()> command,
                                      std::chrono::milliseconds initialDelay,
                                      std::chrono::milliseconds period) {
  auto task = std::make_unique<Task>();
  task->state_ = std::make_shared<Task::State>();
  // The thread owns a reference to the state, not to the Task, so the state stays valid after a
  // detach.
  task->thread_ = std::thread([state = task->state_, command = std::move(command), initialDelay,
                               period] {
    auto next = std::chrono::steady_clock::now() + initialDelay;
    for (;;) {
      {
        std::unique_lock lock(state->mu);
        if (state->cv.wait_until(lock, next, [&] { return state->stopped; })) return;
      }
      // Runs without the lock, so Stop can be called meanwhile, even by the command.
      command();
      // Counted from the schedule, not from the end of the run: with a 10 s period, a run due at 0
      // s and ending at 25 s is followed by one at 30 s. The period must be positive.
      next += period;
      // A run longer than a period does not queue up missed runs.
      auto now = std::chrono::steady_clock::now();
      while (next <= now) next += period;
    }
  });
  return task;
}

}  // namespace quorvane::util
