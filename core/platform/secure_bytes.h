// SecureBytes: an owned byte buffer for decrypted secrets. While it lives its
// range is registered in SENSITIVE_REGIONS and, best effort, locked into RAM
// and left out of core dumps; on release it is wiped (data, then the whole
// capacity), unprotected, unregistered and only then freed. Protections that
// fail are only recorded, never reported: a buffer always works.
//
// A SecureBytes has one holder at a time and may move between threads. Its
// size never changes, so the secret is never copied by a reallocation.
#pragma once

#include "core/platform/sensitive_region.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tarnwick::core {

// The page-aligned range [start, start + length) that covers
// [address, address + length): start rounded down, end rounded up to a
// multiple of page_size. Absent when page_size is not positive or when the
// end or the rounded-up end would overflow the address space.
struct PageRange {
  std::uintptr_t start = 0;
  std::size_t length = 0;
  friend bool operator==(const PageRange&, const PageRange&) = default;
};
std::optional<PageRange> page_aligned_range(std::uintptr_t address, std::size_t length, long page_size);

// Keeps one non-empty range locked (mlock) and out of core dumps
// (MADV_DONTDUMP) for as long as it lives, plus its registry entry. Release
// undoes only the steps that succeeded: MADV_DODUMP, then munlock, then the
// registry entry. These act on whole pages and are not counted, so a release
// also unprotects pages shared with another live buffer. Move-only.
class SensitiveMemoryGuard {
 public:
  // Registers, locks and excludes [address, address + length); length > 0.
  static SensitiveMemoryGuard protect(const void* address, std::size_t length);

  SensitiveMemoryGuard(SensitiveMemoryGuard&& other) noexcept;
  SensitiveMemoryGuard& operator=(SensitiveMemoryGuard&& other) noexcept;
  SensitiveMemoryGuard(const SensitiveMemoryGuard&) = delete;
  SensitiveMemoryGuard& operator=(const SensitiveMemoryGuard&) = delete;
  ~SensitiveMemoryGuard();

  std::uintptr_t address() const { return address_; }
  std::size_t length() const { return length_; }
  bool locked() const { return locked_; }
  bool dump_excluded() const { return dump_excluded_; }

 private:
  SensitiveMemoryGuard(SensitiveRegionGuard region, std::uintptr_t address, std::size_t length)
      : region_(std::move(region)), address_(address), length_(length) {}
  void release() noexcept;

  std::optional<SensitiveRegionGuard> region_;
  std::uintptr_t address_;
  std::size_t length_;
  bool locked_ = false;
  bool dump_excluded_ = false;
};

class SecureBytes {
 public:
  SecureBytes() = default;

  // Takes the vector's buffer as it is (no copy, no reallocation). An empty
  // vector gets no guard: nothing is registered, locked or excluded. Never fails.
  static SecureBytes from_vec(std::vector<std::uint8_t> bytes);

  SecureBytes(SecureBytes&& other) noexcept;
  SecureBytes& operator=(SecureBytes&& other) noexcept;  // releases the old contents first
  SecureBytes(const SecureBytes&) = delete;
  SecureBytes& operator=(const SecureBytes&) = delete;
  ~SecureBytes();

  std::span<const std::uint8_t> view() const { return bytes_; }
  std::size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }

  // The protection state; null for an empty buffer.
  const SensitiveMemoryGuard* guard() const { return guard_ ? &*guard_ : nullptr; }

 private:
  void release() noexcept;

  std::vector<std::uint8_t> bytes_;
  std::optional<SensitiveMemoryGuard> guard_;
};

namespace detail {

// Test seam: called by every release of a SecureBytes after the wipe and the
// guard's release, just before the buffer goes back to the allocator, with
// the buffer's whole allocated capacity. Null (the default) turns it off.
using ReleaseObserver = void (*)(std::span<const std::uint8_t> capacity);
void set_release_observer_for_testing(ReleaseObserver observer);

}  // namespace detail

}  // namespace tarnwick::core
