#include "core/pair/pair_secrets.h"

#include "core/crypto/constant_time.h"

#include <sodium.h>

#include <cstdint>
#include <cstdlib>
#include <span>

namespace tarnwick::core {
namespace {

void ensure_sodium() {
  // sodium_init is idempotent and thread-safe, but one call is enough; a
  // failure means there is no usable random source, which is fatal.
  static const int rc = sodium_init();
  if (rc < 0) std::abort();
}

}  // namespace

boost::uuids::uuid random_uuid_v4() {
  ensure_sodium();
  boost::uuids::uuid id{};
  randombytes_buf(id.data, sizeof id.data);
  id.data[6] = static_cast<std::uint8_t>((id.data[6] & 0x0F) | 0x40);  // version 4
  id.data[8] = static_cast<std::uint8_t>((id.data[8] & 0x3F) | 0x80);  // RFC 9562 variant
  return id;
}

std::string random_pair_token() {
  ensure_sodium();
  constexpr int variant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;
  unsigned char raw[PAIR_TOKEN_BYTES];
  char text[sodium_base64_ENCODED_LEN(PAIR_TOKEN_BYTES, variant)];  // includes the terminator
  static_assert(sizeof text == PAIR_TOKEN_CHARS + 1);
  randombytes_buf(raw, sizeof raw);
  sodium_bin2base64(text, sizeof text, raw, sizeof raw, variant);
  std::string token(text, PAIR_TOKEN_CHARS);
  sodium_memzero(raw, sizeof raw);
  sodium_memzero(text, sizeof text);
  return token;
}

bool tokens_equal(std::string_view given, std::string_view stored) {
  ensure_sodium();
  if (given.size() != stored.size()) {
    // Spend about what a content comparison costs, so a wrong length and
    // wrong bytes look alike from outside.
    if (!stored.empty()) {
      volatile int sink = sodium_memcmp(stored.data(), stored.data(), stored.size());
      (void)sink;
    }
    return false;
  }
  if (stored.empty()) return true;
  return sodium_memcmp(given.data(), stored.data(), stored.size()) == 0;
}

PairTokenHash PairTokenHash::of(std::string_view token) { return PairTokenHash{blake3_digest(token)}; }

bool PairTokenHash::matches(const PairTokenHash& presented) const {
  return constant_time_equal(std::span<const std::uint8_t>(bytes), std::span<const std::uint8_t>(presented.bytes));
}

PairToken::PairToken(std::string_view text) {
  if (text.size() != chars_.size()) return;
  text.copy(chars_.data(), chars_.size());
  set_ = true;
}

PairToken::PairToken(PairToken&& other) noexcept : chars_(other.chars_), set_(other.set_) { other.wipe(); }

PairToken& PairToken::operator=(PairToken&& other) noexcept {
  if (this != &other) {
    chars_ = other.chars_;
    set_ = other.set_;
    other.wipe();
  }
  return *this;
}

PairToken::~PairToken() { wipe(); }

std::string_view PairToken::view() const {
  return set_ ? std::string_view(chars_.data(), chars_.size()) : std::string_view();
}

bool PairToken::matches(std::string_view given) const {
  // An unset token stands for no token at all and must not match the empty text.
  if (!set_) return false;
  return tokens_equal(given, view());
}

void PairToken::wipe() noexcept {
  sodium_memzero(chars_.data(), chars_.size());
  set_ = false;
}

}  // namespace tarnwick::core
