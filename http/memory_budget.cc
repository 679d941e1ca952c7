#include "http/memory_budget.h"

namespace tarnwick::http {

bool MemoryBudget::try_take(std::uint64_t bytes) {
  std::uint64_t used = used_.load(std::memory_order_relaxed);
  do {
    if (bytes > limit_ || used > limit_ - bytes) return false;
  } while (!used_.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
  return true;
}

bool MemoryBudget::take(std::uint64_t bytes, OnShortfall on_shortfall) {
  if (bytes == 0 || try_take(bytes)) return true;
  if (on_shortfall == OnShortfall::Reclaim && bytes <= limit_) {
    if (Reclaimer* reclaimer = reclaimer_.load(std::memory_order_acquire)) {
      const std::uint64_t used = used_.load(std::memory_order_relaxed);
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

}  // namespace tarnwick::http
