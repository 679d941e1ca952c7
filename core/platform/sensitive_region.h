// The process-wide registry of memory ranges that hold secrets. Every live
// SecureBytes that holds bytes has exactly one entry here, added when it is
// built and removed when it is released. Thread-safe: every access takes the
// registry's mutex for one append, one removal pass or one copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace tarnwick::core {

struct SensitiveRegion {
  std::uintptr_t address = 0;
  std::size_t length = 0;
  friend bool operator==(const SensitiveRegion&, const SensitiveRegion&) = default;
};

class SensitiveRegionGuard;

class SensitiveRegionList {
 public:
  constexpr SensitiveRegionList() = default;
  SensitiveRegionList(const SensitiveRegionList&) = delete;
  SensitiveRegionList& operator=(const SensitiveRegionList&) = delete;

  // A copy of the entries, in registration order.
  std::vector<SensitiveRegion> snapshot() const;

 private:
  friend SensitiveRegionGuard register_sensitive_region(const void* address, std::size_t length);
  friend class SensitiveRegionGuard;

  void add(SensitiveRegion region);
  void remove_address(std::uintptr_t address);

  mutable std::mutex mutex_;
  std::vector<SensitiveRegion> entries_;
};

// Constant-initialised, so it outlives every buffer that is released during
// static destruction.
extern SensitiveRegionList SENSITIVE_REGIONS;

// Removes, on release, every entry whose address equals its own (the length is
// not compared). Move-only; a moved-from guard removes nothing.
class SensitiveRegionGuard {
 public:
  SensitiveRegionGuard(SensitiveRegionGuard&& other) noexcept;
  SensitiveRegionGuard& operator=(SensitiveRegionGuard&& other) noexcept;
  SensitiveRegionGuard(const SensitiveRegionGuard&) = delete;
  SensitiveRegionGuard& operator=(const SensitiveRegionGuard&) = delete;
  ~SensitiveRegionGuard();

  std::uintptr_t address() const { return address_; }
  std::size_t length() const { return length_; }

 private:
  friend SensitiveRegionGuard register_sensitive_region(const void* address, std::size_t length);
  SensitiveRegionGuard(std::uintptr_t address, std::size_t length) : address_(address), length_(length) {}
  void release() noexcept;

  std::uintptr_t address_;
  std::size_t length_;
  bool active_ = true;
};

// Appends (address, length) to SENSITIVE_REGIONS and returns its guard.
SensitiveRegionGuard register_sensitive_region(const void* address, std::size_t length);

}  // namespace tarnwick::core
