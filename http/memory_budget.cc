/*
 * Counts held bytes against a fixed limit in one atomic counter, to which idle text buffers are
 * charged as well. A request tries the counter first, then frees the idle buffers, then may ask
 * the reclaimer, and counts as a refusal only when all of that falls short. The mutex guards just
 * the idle list and its totals, so a lease that fits at once takes no lock.
 */
#include "http/memory_budget.h"

#include <string.h>

#include <algorithm>
#include <bit>
#include <utility>

namespace tarnwick::http {

bool MemoryBudget::try_take(std::uint64_t bytes) {
  std::uint64_t used = used_.load(std::memory_order_relaxed);
  do {
    // Subtracting avoids an overflow in used + bytes, and the first test keeps limit_ - bytes from
    // wrapping. With a limit of 100 and 71 used, 30 more are refused because 71 > 70. A failed
    // exchange reloads used, so the test runs again on the new value.
    if (bytes > limit_ || used > limit_ - bytes) return false;
  } while (!used_.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
  return true;
}

bool MemoryBudget::take(std::uint64_t bytes, OnShortfall on_shortfall) {
  if (bytes == 0 || try_take(bytes)) return true;
  // Idle buffers are nobody's: they go before anyone is refused or cut.
  if (drop_idle_text() && try_take(bytes)) return true;
  if (on_shortfall == OnShortfall::Reclaim && bytes <= limit_) {
    if (Reclaimer* reclaimer = reclaimer_.load(std::memory_order_acquire)) {
      const std::uint64_t used = used_.load(std::memory_order_relaxed);
      // With a limit of 100, 90 used and 30 wanted, this asks for 90 - 70 = 20. It asks for 0 if
      // other threads have made enough room meanwhile.
      reclaimer->reclaim(used > limit_ - bytes ? used - (limit_ - bytes) : 0);
      if (try_take(bytes)) return true;
    }
  }
  refusals_.fetch_add(1, std::memory_order_relaxed);
  return false;
}

std::optional<MemoryBudget::Lease> MemoryBudget::try_acquire(std::uint64_t bytes) {
  if (!take(bytes, OnShortfall::Reclaim)) return std::nullopt;
  return Lease(this, bytes);
}

MemoryBudget::Lease& MemoryBudget::Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    // Must come before budget_ is overwritten, since the old bytes belong to the old budget.
    release();
    budget_ = other.budget_;
    bytes_ = other.bytes_;
    other.bytes_ = 0;
  }
  return *this;
}

bool MemoryBudget::Lease::grow(std::uint64_t more, OnShortfall on_shortfall) {
  if (!budget_ || !budget_->take(more, on_shortfall)) return false;
  bytes_ += more;
  return true;
}

void MemoryBudget::Lease::shrink_to(std::uint64_t keep) {
  if (!budget_ || bytes_ <= keep) return;
  budget_->give_back(bytes_ - keep);
  bytes_ = keep;
}

std::size_t MemoryBudget::text_capacity_for(std::size_t bytes) {
  if (bytes < POOLED_TEXT_MIN_BYTES) return bytes;
  // Eight classes between two powers of two.
  const std::size_t step = std::bit_floor(bytes) / 8;
  return (bytes + step - 1) / step * step;
}

TextBuffer MemoryBudget::take_text(std::size_t capacity) {
  if (capacity >= POOLED_TEXT_MIN_BYTES) {
    std::unique_ptr<char[]> reused;
    {
      const std::lock_guard lock(idle_mutex_);
      const auto it = std::find_if(idle_.begin(), idle_.end(),
                                   [&](const IdleText& t) { return t.capacity == capacity; });
      if (it != idle_.end()) {
        reused = std::move(it->bytes);
        idle_.erase(it);
        idle_bytes_ -= capacity;
        idle_taken_ = true;
        give_back(capacity);
      }
    }
    if (reused) return TextBuffer(std::move(reused), capacity, this);
  }
  return TextBuffer(std::unique_ptr<char[]>(new char[capacity]), capacity, this);
}

std::uint64_t MemoryBudget::idle_text_bytes() const {
  const std::lock_guard lock(idle_mutex_);
  return idle_bytes_;
}

void MemoryBudget::keep_idle(std::unique_ptr<char[]> bytes, std::size_t capacity, std::size_t used) {
  // Under a limit of 4 MiB a sixteenth is less than POOLED_TEXT_MIN_BYTES, so nothing is kept
  // idle.
  const std::uint64_t most = std::min<std::uint64_t>(IDLE_TEXT_MAX_BYTES, limit_ / 16);
  if (capacity < POOLED_TEXT_MIN_BYTES || capacity > most) return;
  // An idle buffer holds nothing of the body it carried.
  explicit_bzero(bytes.get(), used);
  const std::lock_guard lock(idle_mutex_);
  // try_take comes last because it changes the counter. take() would deadlock here: its fallback,
  // drop_idle_text, locks idle_mutex_ again.
  if (idle_bytes_ + capacity > most || !try_take(capacity)) return;
  idle_bytes_ += capacity;
  idle_.push_back({std::move(bytes), capacity});
}

bool MemoryBudget::drop_idle_text_untaken() {
  {
    const std::lock_guard lock(idle_mutex_);
    const bool taken = std::exchange(idle_taken_, false);
    if (taken) return false;
  }
  return drop_idle_text();
}

bool MemoryBudget::drop_idle_text() {
  std::vector<IdleText> dropped;
  {
    const std::lock_guard lock(idle_mutex_);
    if (idle_.empty()) return false;
    dropped.swap(idle_);
    give_back(idle_bytes_);
    idle_bytes_ = 0;
  }
  return true;  // freed here, outside the lock
}

}  // namespace tarnwick::http
