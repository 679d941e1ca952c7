// Zeroizing<N>: a fixed-size secret (a 32-byte key) that is overwritten with
// zeros when it is released. The wipe goes through sodium_memzero, which the
// compiler may not remove. Move-only: a move copies the bytes and wipes the
// source, so exactly one live copy remains.
#pragma once

#include <sodium/utils.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace tarnwick::core {

template <std::size_t N>
class Zeroizing {
 public:
  using Value = std::array<std::uint8_t, N>;

  Zeroizing() = default;  // all zeros
  explicit Zeroizing(const Value& value) : value_(value) {}

  Zeroizing(Zeroizing&& other) noexcept : value_(other.value_) { other.wipe(); }
  Zeroizing& operator=(Zeroizing&& other) noexcept {
    if (this != &other) {
      value_ = other.value_;
      other.wipe();
    }
    return *this;
  }
  Zeroizing(const Zeroizing&) = delete;
  Zeroizing& operator=(const Zeroizing&) = delete;
  ~Zeroizing() { wipe(); }

  const Value& value() const { return value_; }
  Value& value() { return value_; }
  std::span<const std::uint8_t, N> view() const { return value_; }
  static constexpr std::size_t size() { return N; }

  void wipe() noexcept { sodium_memzero(value_.data(), value_.size()); }

 private:
  Value value_{};
};

using ZeroizingKey = Zeroizing<32>;

}  // namespace tarnwick::core
