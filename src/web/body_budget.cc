#include "web/body_budget.h"

#include <utility>
#include <vector>

namespace quorvane::web {

std::shared_ptr<BodyBudget> BodyBudget::New(std::uint64_t capacity, std::uint64_t smallBody,
                                            std::uint64_t smallHeadroom) {
  std::shared_ptr<BodyBudget> b(new BodyBudget(capacity, smallBody, smallHeadroom));
  b->self_ = b;
  return b;
}

bool BodyBudget::fits(std::uint64_t bytes) const {
  std::uint64_t limit = bytes <= smallBody_ ? capacity_ : capacity_ - headroom_;
  // A reservation larger than its whole share still runs, alone, rather than never.
  if (bytes > limit) return inUse_ == 0;
  return inUse_ + bytes <= limit;
}

void BodyBudget::Acquire(std::uint64_t bytes, Granted granted) {
  {
    std::lock_guard lock(muBudget);
    auto& queue = bytes <= smallBody_ ? small_ : large_;
    if (!queue.empty() || !fits(bytes)) {
      queue.push_back({bytes, std::move(granted)});
      return;
    }
    inUse_ += bytes;
  }
  granted(std::make_unique<Lease>(self_.lock(), bytes));
}

void BodyBudget::release(std::uint64_t bytes) {
  std::vector<Waiter> ready;
  {
    std::lock_guard lock(muBudget);
    inUse_ -= bytes;
    // Small requests first: they are what keeps the pages responsive.
    for (auto* queue : {&small_, &large_}) {
      while (!queue->empty() && fits(queue->front().bytes)) {
        inUse_ += queue->front().bytes;
        ready.push_back(std::move(queue->front()));
        queue->pop_front();
      }
    }
  }
  auto self = self_.lock();
  for (auto& w : ready) w.granted(std::make_unique<Lease>(self, w.bytes));
}

void BodyBudget::CancelWaiting() {
  std::deque<Waiter> small, large;
  {
    std::lock_guard lock(muBudget);
    small.swap(small_);
    large.swap(large_);
  }
  // Destroyed outside the lock: a waiter may hold the last reference to its connection.
}

std::uint64_t BodyBudget::InUse() const {
  std::lock_guard lock(muBudget);
  return inUse_;
}

std::size_t BodyBudget::Waiting() const {
  std::lock_guard lock(muBudget);
  return small_.size() + large_.size();
}

}  // namespace quorvane::web
