/*
 * Wraps a byte vector in memory protections and takes them down again in a fixed order. from_vec
 * adopts the vector and has SensitiveMemoryGuard register, lock and exclude its range; release()
 * wipes the bytes while those protections still hold, then drops the guard, then frees the buffer.
 * Moves transfer both the buffer and the guard and leave the source with nothing to undo. A
 * process-wide observer can look at the buffer between the guard's release and the free.
 */
#include "core/platform/secure_bytes.h"

#include <sodium/utils.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <limits>
#include <utility>

namespace tarnwick::core {

namespace {

// Atomic because buffers may be released on different threads; the release store below pairs with
// the acquire load in SecureBytes::release().
std::atomic<detail::ReleaseObserver> release_observer{nullptr};

std::optional<PageRange> current_page_range(std::uintptr_t address, std::size_t length) {
  return page_aligned_range(address, length, sysconf(_SC_PAGESIZE));
}

}  // namespace

std::optional<PageRange> page_aligned_range(std::uintptr_t address, std::size_t length, long page_size) {
  if (page_size <= 0) return std::nullopt;
  const auto page = static_cast<std::uintptr_t>(page_size);
  constexpr auto max = std::numeric_limits<std::uintptr_t>::max();
  // Comparing with max - length detects the overflow without doing the addition that would wrap.
  if (address > max - length) return std::nullopt;
  std::uintptr_t end = address + length;
  if (const auto rem = end % page; rem != 0) {
    if (end > max - (page - rem)) return std::nullopt;
    end += page - rem;
  }
  // With 4096-byte pages, address 0x1ff0 and length 0x20 end at 0x2010, which rounds up to 0x3000;
  // the start rounds down to 0x1000, so the range is 8192 bytes long.
  const std::uintptr_t start = address - address % page;
  return PageRange{start, static_cast<std::size_t>(end - start)};
}

SensitiveMemoryGuard SensitiveMemoryGuard::protect(const void* address, std::size_t length) {
  const auto addr = reinterpret_cast<std::uintptr_t>(address);
  SensitiveMemoryGuard guard(register_sensitive_region(address, length), addr, length);
  // Failures (e.g. RLIMIT_MEMLOCK too low) are expected on some hosts: record
  // them so that release does not undo what was never done.
  guard.locked_ = mlock(address, length) == 0;
  // madvise needs a page-aligned start, whereas Linux mlock rounds the address down by itself, so
  // only this call goes through the page range.
  if (const auto range = current_page_range(addr, length)) {
    guard.dump_excluded_ = madvise(reinterpret_cast<void*>(range->start), range->length, MADV_DONTDUMP) == 0;
  }
  return guard;
}

SensitiveMemoryGuard::SensitiveMemoryGuard(SensitiveMemoryGuard&& other) noexcept
    : region_(std::move(other.region_)),
      address_(other.address_),
      length_(std::exchange(other.length_, 0)),
      locked_(std::exchange(other.locked_, false)),
      dump_excluded_(std::exchange(other.dump_excluded_, false)) {
  // A moved-from optional still holds a value, so it is emptied here to leave the source without a
  // registry entry.
  other.region_.reset();
}

SensitiveMemoryGuard& SensitiveMemoryGuard::operator=(SensitiveMemoryGuard&& other) noexcept {
  if (this != &other) {
    // The target's own range must be undone before its address and flags are overwritten, or it
    // would stay locked and excluded.
    release();
    region_ = std::move(other.region_);
    other.region_.reset();
    address_ = other.address_;
    length_ = std::exchange(other.length_, 0);
    locked_ = std::exchange(other.locked_, false);
    dump_excluded_ = std::exchange(other.dump_excluded_, false);
  }
  return *this;
}

SensitiveMemoryGuard::~SensitiveMemoryGuard() { release(); }

void SensitiveMemoryGuard::release() noexcept {
  // A length of 0 marks a moved-from or already released guard, for which there are no pages to
  // restore.
  if (length_ != 0) {
    if (dump_excluded_) {
      if (const auto range = current_page_range(address_, length_)) {
        madvise(reinterpret_cast<void*>(range->start), range->length, MADV_DODUMP);
      }
    }
    if (locked_) munlock(reinterpret_cast<const void*>(address_), length_);
  }
  length_ = 0;
  locked_ = false;
  dump_excluded_ = false;
  region_.reset();
}

SecureBytes SecureBytes::from_vec(std::vector<std::uint8_t> bytes) {
  SecureBytes out;
  out.bytes_ = std::move(bytes);
  // The guard covers size(), not capacity(), and protect() requires a non-empty range, so an empty
  // vector goes without one.
  if (!out.bytes_.empty()) out.guard_.emplace(SensitiveMemoryGuard::protect(out.bytes_.data(), out.bytes_.size()));
  return out;
}

// Moving a vector hands over its buffer, so the guard stays valid for it.
SecureBytes::SecureBytes(SecureBytes&& other) noexcept
    : bytes_(std::move(other.bytes_)), guard_(std::move(other.guard_)) {
  other.guard_.reset();
}

SecureBytes& SecureBytes::operator=(SecureBytes&& other) noexcept {
  if (this != &other) {
    // Has to come before the vector assignment, which would otherwise free the old buffer with its
    // contents unwiped.
    release();
    bytes_ = std::move(other.bytes_);
    guard_ = std::move(other.guard_);
    other.guard_.reset();
  }
  return *this;
}

SecureBytes::~SecureBytes() { release(); }

void SecureBytes::release() noexcept {
  // Data first, then the spare capacity, which may hold bytes of an earlier,
  // longer content of the same vector.
  sodium_memzero(bytes_.data(), bytes_.size());
  // clear() keeps the allocation, so data() still points to the full capacity that the next line
  // wipes.
  bytes_.clear();
  sodium_memzero(bytes_.data(), bytes_.capacity());
  guard_.reset();
  // Moved-from buffers have no capacity and are not reported, so a move does not add an extra
  // call.
  if (const auto observer = release_observer.load(std::memory_order_acquire); observer && bytes_.capacity() != 0) {
    observer({bytes_.data(), bytes_.capacity()});
  }
  // Free now rather than at destruction, so that a move-assigned buffer does
  // not keep the old allocation alive.
  std::vector<std::uint8_t>().swap(bytes_);
}

namespace detail {

void set_release_observer_for_testing(ReleaseObserver observer) {
  release_observer.store(observer, std::memory_order_release);
}

}  // namespace detail

}  // namespace tarnwick::core
