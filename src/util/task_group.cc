#include "util/task_group.h"

namespace quorvane::util {

void TaskGroup::Go(std::function<void()> task) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  // Started before anything else changes: when no thread can be had, this throws and the
  // group is as it was.
  std::thread thread([task = std::move(task), done] {
    task();
    done->store(true);
  });
  std::vector<Entry> ended;
  {
    std::lock_guard lock(mu_);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      if (it->done->load()) {
        ended.push_back(std::move(*it));
        it = tasks_.erase(it);
      } else {
        ++it;
      }
    }
    tasks_.push_back(Entry{std::move(thread), std::move(done)});
  }
  // Outside the lock: an ended task's thread may still be on its way out.
  for (Entry& e : ended) e.thread.join();
}

void TaskGroup::Wait() {
  for (;;) {
    std::vector<Entry> tasks;
    {
      std::lock_guard lock(mu_);
      tasks.swap(tasks_);
    }
    if (tasks.empty()) return;
    for (Entry& e : tasks) {
      if (e.thread.get_id() == std::this_thread::get_id()) {
        e.thread.detach();  // a task waiting for its own group cannot join itself
      } else {
        e.thread.join();
      }
    }
  }
}

std::size_t TaskGroup::Size() const {
  std::lock_guard lock(mu_);
  return tasks_.size();
}

}  // namespace quorvane::util
