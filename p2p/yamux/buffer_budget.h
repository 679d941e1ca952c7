// A cap on the bytes held in Yamux receive buffers (data that arrived and
// has not been read yet) across every session that shares the budget: one
// per swarm, so one for the whole relay.
//
// Bookkeeping only, no I/O and no locking: the sessions sharing a budget run
// on one strand. A session holds its share through a BufferLease, which gives
// it back when the session ends; used() never exceeds limit(). What a session
// does when the budget is spent (refuse streams, withhold window, reset a
// stream) is its own rule (p2p/yamux/session.h); it reports each such
// refusal through note_refusal().
//
// Header-only: the Yamux session is built on its own too (the fuzz targets).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <utility>

namespace tarnwick::p2p {

class BufferBudget {
 public:
  explicit BufferBudget(std::size_t limit) : limit_(limit) {}

  std::size_t limit() const { return limit_; }
  std::size_t used() const { return used_; }
  std::size_t available() const { return limit_ - used_; }

  // All of n, or nothing.
  bool try_acquire(std::size_t n) {
    if (n > available()) return false;
    used_ += n;
    return true;
  }
  void release(std::size_t n) { used_ -= std::min(n, used_); }

  // Called once per stream refused or reset for want of budget.
  void set_on_refusal(std::function<void()> on_refusal) { on_refusal_ = std::move(on_refusal); }
  void note_refusal() {
    ++refusals_;
    if (on_refusal_) on_refusal_();
  }
  std::uint64_t refusals() const { return refusals_; }

 private:
  std::size_t limit_;
  std::size_t used_ = 0;
  std::uint64_t refusals_ = 0;
  std::function<void()> on_refusal_;
};

// One session's share of a budget; without a budget, nothing is limited.
// Move-only; the share goes back to the budget when the lease ends.
class BufferLease {
 public:
  BufferLease() = default;
  explicit BufferLease(std::shared_ptr<BufferBudget> budget) : budget_(std::move(budget)) {}
  ~BufferLease() { give_back(); }
  BufferLease(BufferLease&& other) noexcept : budget_(std::move(other.budget_)), held_(std::exchange(other.held_, 0)) {}
  BufferLease& operator=(BufferLease&& other) noexcept {
    if (this != &other) {
      give_back();
      budget_ = std::move(other.budget_);
      held_ = std::exchange(other.held_, 0);
    }
    return *this;
  }
  BufferLease(const BufferLease&) = delete;
  BufferLease& operator=(const BufferLease&) = delete;

  bool try_grow(std::size_t n) {
    if (budget_ && !budget_->try_acquire(n)) return false;
    held_ += n;
    return true;
  }
  void shrink(std::size_t n) {  // at most what is held
    n = std::min(n, held_);
    held_ -= n;
    if (budget_) budget_->release(n);
  }
  std::size_t held() const { return held_; }
  // Room left in the budget; SIZE_MAX without one.
  std::size_t available() const { return budget_ ? budget_->available() : std::numeric_limits<std::size_t>::max(); }
  void note_refusal() {
    if (budget_) budget_->note_refusal();
  }

 private:
  void give_back() {
    if (budget_) budget_->release(std::exchange(held_, 0));
  }

  std::shared_ptr<BufferBudget> budget_;
  std::size_t held_ = 0;
};

}  // namespace tarnwick::p2p
