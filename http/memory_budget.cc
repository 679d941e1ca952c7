/*
 * Hands out bytes of a shared limit through leases. Taking goes through one compare-and-swap loop,
 * and a lease gives back only what it has recorded as its own.
 */
#include "http/memory_budget.h"

namespace tarnwick::http {

bool MemoryBudget::take(std::uint64_t bytes) {
  if (bytes == 0) return true;
  std::uint64_t used = used_.load(std::memory_order_relaxed);
  do {
    // Subtracting from the limit avoids a sum that could overflow: with limit 100 and 70 used, 40
    // is refused because 70 > 60.
    if (bytes > limit_ || used > limit_ - bytes) {
      refusals_.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
  } while (!used_.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
  return true;
}

std::optional<MemoryBudget::Lease> MemoryBudget::try_acquire(std::uint64_t bytes) {
  if (!take(bytes)) return std::nullopt;
  return Lease(this, bytes);
}

MemoryBudget::Lease& MemoryBudget::Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    // Must come before `budget_` is overwritten, so the bytes return to the budget they came from.
    release();
    budget_ = other.budget_;
    bytes_ = other.bytes_;
    other.bytes_ = 0;
  }
  return *this;
}

bool MemoryBudget::Lease::grow(std::uint64_t more) {
  // A default-constructed lease has no budget and refuses even zero bytes.
  if (!budget_ || !budget_->take(more)) return false;
  bytes_ += more;
  return true;
}

void MemoryBudget::Lease::shrink_to(std::uint64_t keep) {
  if (!budget_ || bytes_ <= keep) return;
  budget_->give_back(bytes_ - keep);
  bytes_ = keep;
}

}  // namespace tarnwick::http
