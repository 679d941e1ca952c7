/*
 * Accounts for receive-buffer memory shared by several sessions and picks a default cap from the
 * machine's memory. A lease takes bytes from the budget as data is buffered and returns them on
 * shrink, reassignment or destruction.
 */
#include "p2p/yamux/buffer_budget.h"

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <limits>
#include <string>
#include <utility>

namespace tarnwick::p2p {

bool BufferBudget::try_acquire(std::size_t n) {
  if (n > available()) return false;
  used_ += n;
  return true;
}

// Clamped, so releasing more than is in use leaves zero instead of wrapping around.
void BufferBudget::release(std::size_t n) { used_ -= std::min(n, used_); }

void BufferBudget::note_refusal() {
  ++refusals_;
  if (on_refusal_) on_refusal_();
}

BufferLease::~BufferLease() {
  if (budget_) budget_->release(held_);
}

// Zeroing the source's count keeps the same bytes from being returned twice.
BufferLease::BufferLease(BufferLease&& other) noexcept
    : budget_(std::move(other.budget_)), held_(std::exchange(other.held_, 0)) {}

BufferLease& BufferLease::operator=(BufferLease&& other) noexcept {
  if (this != &other) {
    if (budget_) budget_->release(held_);
    budget_ = std::move(other.budget_);
    held_ = std::exchange(other.held_, 0);
  }
  return *this;
}

// Without a budget the growth always succeeds, but held_ still counts it.
bool BufferLease::try_grow(std::size_t n) {
  if (budget_ && !budget_->try_acquire(n)) return false;
  held_ += n;
  return true;
}

void BufferLease::shrink(std::size_t n) {
  n = std::min(n, held_);
  held_ -= n;
  if (budget_) budget_->release(n);
}

std::size_t BufferLease::available() const {
  return budget_ ? budget_->available() : std::numeric_limits<std::size_t>::max();
}

void BufferLease::note_refusal() {
  if (budget_) budget_->note_refusal();
}

namespace {

// A control group's memory limit, if the file holds a number ("max" means none).
std::uint64_t cgroup_limit(const char* path) {
  std::ifstream in(path);
  std::string text;
  if (!(in >> text) || text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return 0;
  // A number too large for 64 bits makes stoull throw, and is treated as no limit.
  try {
    return std::stoull(text);
  } catch (...) {
    return 0;
  }
}

}  // namespace

std::uint64_t usable_memory_bytes() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page_size = sysconf(_SC_PAGE_SIZE);
  std::uint64_t memory = pages > 0 && page_size > 0 ? std::uint64_t(pages) * std::uint64_t(page_size) : 0;
  // A container sees the host's memory above, but may use only its group's.
  for (const char* path : {"/sys/fs/cgroup/memory.max", "/sys/fs/cgroup/memory/memory.limit_in_bytes"}) {
    const std::uint64_t limit = cgroup_limit(path);
    if (limit > 0 && (memory == 0 || limit < memory)) memory = limit;
  }
  return memory;
}

std::size_t default_stream_buffer_budget() {
  constexpr std::uint64_t MIN = 64ull << 20;
  constexpr std::uint64_t MAX = 1ull << 30;
  const std::uint64_t memory = usable_memory_bytes();
  if (memory == 0) return static_cast<std::size_t>(MIN);
  // One eighth of memory within bounds: 256 MiB gives the 64 MiB floor, 4 GiB gives 512 MiB, 16
  // GiB gives the 1 GiB ceiling.
  return static_cast<std::size_t>(std::clamp(memory / 8, MIN, MAX));
}

}  // namespace tarnwick::p2p
