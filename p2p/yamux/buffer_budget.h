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
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace tarnwick::p2p {

class BufferBudget {
 public:
  explicit BufferBudget(std::size_t limit) : limit_(limit) {}

  std::size_t limit() const { return limit_; }
  std::size_t used() const { return used_; }
  std::size_t available() const { return limit_ - used_; }

  // All of n, or nothing.
  bool try_acquire(std::size_t n);
  void release(std::size_t n);

  // Called once per stream refused or reset for want of budget.
  void set_on_refusal(std::function<void()> on_refusal) { on_refusal_ = std::move(on_refusal); }
  void note_refusal();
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
  ~BufferLease();
  BufferLease(BufferLease&& other) noexcept;
  BufferLease& operator=(BufferLease&& other) noexcept;
  BufferLease(const BufferLease&) = delete;
  BufferLease& operator=(const BufferLease&) = delete;

  bool try_grow(std::size_t n);
  void shrink(std::size_t n);  // at most what is held
  std::size_t held() const { return held_; }
  // Room left in the budget; SIZE_MAX without one.
  std::size_t available() const;
  void note_refusal();

 private:
  std::shared_ptr<BufferBudget> budget_;
  std::size_t held_ = 0;
};

// The default relay-wide budget: an eighth of the machine's memory (or of
// the control group's limit when that is lower), kept between 64 MiB and
// 1 GiB.
std::size_t default_stream_buffer_budget();
// Physical memory, or the control group's limit when lower; 0 if unknown.
std::uint64_t usable_memory_bytes();

}  // namespace tarnwick::p2p
