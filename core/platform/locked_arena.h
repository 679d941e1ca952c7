// Locked scratch memory for secrets that live only for a moment (a payload
// opened on its way into a reply), reserved once and reused, so that holding
// such a secret costs no system call.
//
// A LockedArena is one fixed block, a mapping of its own: registered in
// SENSITIVE_REGIONS, locked (mlock) and left out of core dumps
// (MADV_DONTDUMP) once, when it is made, best effort as for SecureBytes (a
// step that fails is only recorded). Its size never changes. Between loans
// every byte of the block reads zero: a loan's bytes are wiped when the loan
// ends. One loan at a time. Not thread-safe: an arena and its loans belong to
// one thread. Destruction wipes the block, removes its registry entry, then
// unmaps it, which ends the lock and the dump exclusion with the pages.
#pragma once

#include "core/platform/sensitive_region.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

namespace tarnwick::core {

// The arena each thread gets for with_locked_bytes. Opened payloads are
// mostly a few KiB; a longer one takes the one-off path.
inline constexpr std::size_t THREAD_ARENA_BYTES = 64 * 1024;

class LockedArena {
 public:
  // A block of `capacity` bytes, protected; std::bad_alloc when it cannot be
  // mapped. A capacity of 0 maps, registers and locks nothing.
  explicit LockedArena(std::size_t capacity);
  LockedArena(const LockedArena&) = delete;
  LockedArena& operator=(const LockedArena&) = delete;
  ~LockedArena();

  // Lends the first `length` bytes of the block, zero, until the loan ends;
  // the loan wipes them. Move-only; a moved-from loan does nothing.
  class Loan {
   public:
    Loan(Loan&& other) noexcept : arena_(std::exchange(other.arena_, nullptr)), length_(other.length_) {}
    Loan& operator=(Loan&&) = delete;
    ~Loan();
    std::span<std::uint8_t> bytes() const;

   private:
    friend class LockedArena;
    Loan(LockedArena* arena, std::size_t length) : arena_(arena), length_(length) {}
    LockedArena* arena_;
    std::size_t length_;
  };

  // Nothing while another loan is out or when `length` exceeds capacity():
  // the block never grows.
  std::optional<Loan> borrow(std::size_t length);

  std::size_t capacity() const { return capacity_; }
  bool locked() const { return locked_; }
  bool dump_excluded() const { return dump_excluded_; }
  // The whole block, for checks that it reads zero between loans.
  std::span<const std::uint8_t> block() const { return {block_, capacity_}; }

 private:
  std::uint8_t* block_ = nullptr;
  std::size_t capacity_ = 0;
  std::optional<SensitiveRegionGuard> region_;
  bool locked_ = false;
  bool dump_excluded_ = false;
  bool lent_ = false;
};

// This thread's arena of THREAD_ARENA_BYTES, made at the thread's first call
// and kept until the thread ends.
LockedArena& this_thread_locked_arena();

// Calls fn(std::span<std::uint8_t>) with `length` bytes of locked,
// registered, dump-excluded memory that reads zero at the start and is wiped
// when fn returns or throws, and returns what fn returns. The bytes come from
// this thread's arena when it is free and large enough; otherwise (a longer
// secret, or a call nested inside fn) from a one-off arena of exactly that
// length, mapped before fn and unmapped after it. fn must not keep the span.
template <class Fn>
decltype(auto) with_locked_bytes(std::size_t length, Fn&& fn) {
  if (auto loan = this_thread_locked_arena().borrow(length)) return std::forward<Fn>(fn)(loan->bytes());
  LockedArena one_off(length);
  const auto loan = one_off.borrow(length);
  return std::forward<Fn>(fn)(loan->bytes());
}

}  // namespace tarnwick::core
