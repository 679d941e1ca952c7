#include "core/platform/locked_arena.h"

#include <sodium/utils.h>
#include <sys/mman.h>

#include <new>

namespace tarnwick::core {

LockedArena::LockedArena(std::size_t capacity) {
  if (capacity == 0) return;
  // A mapping of its own, so that locking and dump exclusion touch no page
  // that the allocator hands to anyone else, and unmapping ends both.
  void* block = mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (block == MAP_FAILED) throw std::bad_alloc();
  block_ = static_cast<std::uint8_t*>(block);
  capacity_ = capacity;
  region_.emplace(register_sensitive_region(block_, capacity_));
  // Failures (e.g. RLIMIT_MEMLOCK too low) are expected on some hosts; the
  // block works all the same.
  locked_ = mlock(block_, capacity_) == 0;
  dump_excluded_ = madvise(block_, capacity_, MADV_DONTDUMP) == 0;
}

LockedArena::~LockedArena() {
  if (block_ == nullptr) return;
  sodium_memzero(block_, capacity_);
  // Out of the registry before the range can be mapped again by anyone.
  region_.reset();
  munmap(block_, capacity_);
}

std::optional<LockedArena::Loan> LockedArena::borrow(std::size_t length) {
  if (lent_ || length > capacity_) return std::nullopt;
  lent_ = true;
  return Loan(this, length);
}

LockedArena::Loan::~Loan() {
  if (arena_ == nullptr) return;
  sodium_memzero(arena_->block_, length_);
  arena_->lent_ = false;
}

std::span<std::uint8_t> LockedArena::Loan::bytes() const { return {arena_->block_, length_}; }

LockedArena& this_thread_locked_arena() {
  thread_local LockedArena arena(THREAD_ARENA_BYTES);
  return arena;
}

}  // namespace tarnwick::core
