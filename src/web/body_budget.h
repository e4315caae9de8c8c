#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace quorvane::web {

// The request-body bytes the server holds in memory at once, shared by every connection.
//
// A request reserves its body's size before the body is read and gives it back once its
// handler has returned. A reservation that does not fit waits its turn (first come, first
// served) instead of being read. Bodies up to `smallBody` may use the whole capacity; larger
// ones leave `smallHeadroom` free, so a few large uploads can never hold up the small JSON
// requests of the pages. Thread-safe.
class BodyBudget {
 public:
  // Gives its bytes back when destroyed.
  class Lease {
   public:
    Lease(std::shared_ptr<BodyBudget> budget, std::uint64_t bytes)
        : budget_(std::move(budget)), bytes_(bytes) {}
    ~Lease() { budget_->release(bytes_); }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    std::uint64_t Bytes() const { return bytes_; }

   private:
    std::shared_ptr<BodyBudget> budget_;
    std::uint64_t bytes_;
  };
  using Granted = std::function<void(std::unique_ptr<Lease>)>;

  // REQUIRES: smallBody + smallHeadroom <= capacity, and no single reservation above the
  // capacity minus the headroom unless it is small.
  static std::shared_ptr<BodyBudget> New(std::uint64_t capacity, std::uint64_t smallBody,
                                         std::uint64_t smallHeadroom);

  // Reserves `bytes`. `granted` runs at once on this thread when they fit, otherwise later on
  // the thread that frees enough of the budget; it must not block.
  void Acquire(std::uint64_t bytes, Granted granted);
  // Drops every waiting reservation without running it (server shutdown).
  void CancelWaiting();

  std::uint64_t InUse() const;
  std::size_t Waiting() const;

 private:
  BodyBudget(std::uint64_t capacity, std::uint64_t smallBody, std::uint64_t smallHeadroom)
      : capacity_(capacity), smallBody_(smallBody), headroom_(smallHeadroom) {}
  struct Waiter {
    std::uint64_t bytes;
    Granted granted;
  };
  bool fits(std::uint64_t bytes) const;  // REQUIRES: muBudget held
  void release(std::uint64_t bytes);

  const std::uint64_t capacity_;
  const std::uint64_t smallBody_;
  const std::uint64_t headroom_;
  std::weak_ptr<BodyBudget> self_;
  mutable std::mutex muBudget;  // guards inUse_, small_, large_
  std::uint64_t inUse_ = 0;
  std::deque<Waiter> small_;
  std::deque<Waiter> large_;
};

}  // namespace quorvane::web
