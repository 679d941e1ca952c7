/*
 * Keeps the registry in step with its guards: registering appends an entry and hands back a guard,
 * and destroying or reassigning that guard takes the entry out again under the same mutex.
 */
#include "core/platform/sensitive_region.h"

#include <algorithm>
#include <utility>

namespace tarnwick::core {

constinit SensitiveRegionList SENSITIVE_REGIONS;

std::vector<SensitiveRegion> SensitiveRegionList::snapshot() const {
  std::lock_guard lock(mutex_);
  return entries_;
}

void SensitiveRegionList::add(SensitiveRegion region) {
  std::lock_guard lock(mutex_);
  entries_.push_back(region);
}

void SensitiveRegionList::remove_address(std::uintptr_t address) {
  std::lock_guard lock(mutex_);
  std::erase_if(entries_, [address](const SensitiveRegion& r) { return r.address == address; });
}

SensitiveRegionGuard::SensitiveRegionGuard(SensitiveRegionGuard&& other) noexcept
    : address_(other.address_), length_(other.length_), active_(std::exchange(other.active_, false)) {}

SensitiveRegionGuard& SensitiveRegionGuard::operator=(SensitiveRegionGuard&& other) noexcept {
  if (this != &other) {
    // Must come before address_ is overwritten: afterwards this guard could no longer find the
    // entry it held.
    release();
    address_ = other.address_;
    length_ = other.length_;
    active_ = std::exchange(other.active_, false);
  }
  return *this;
}

SensitiveRegionGuard::~SensitiveRegionGuard() { release(); }

void SensitiveRegionGuard::release() noexcept {
  if (active_) {
    // Cleared so that a later release, such as the destructor's, cannot remove an entry registered
    // since then at the same address.
    active_ = false;
    SENSITIVE_REGIONS.remove_address(address_);
  }
}

SensitiveRegionGuard register_sensitive_region(const void* address, std::size_t length) {
  const auto addr = reinterpret_cast<std::uintptr_t>(address);
  SENSITIVE_REGIONS.add({addr, length});
  return SensitiveRegionGuard(addr, length);
}

}  // namespace tarnwick::core
