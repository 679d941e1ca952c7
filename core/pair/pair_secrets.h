// Session ids and pairing tokens: how they are drawn, held and compared.
// Randomness comes from libsodium (the kernel's generator); if the library
// cannot be initialised the process aborts, as no safe fallback exists.
#pragma once

#include "core/crypto/blake3_digest.h"

#include <boost/uuid/uuid.hpp>

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace tarnwick::core {

inline constexpr std::size_t PAIR_TOKEN_BYTES = 32;  // random bytes behind a token
inline constexpr std::size_t PAIR_TOKEN_CHARS = 43;  // their base64url text, no padding

// A fresh random version-4 UUID (RFC 9562 version and variant bits set).
boost::uuids::uuid random_uuid_v4();

// 32 fresh random bytes as 43 base64url characters without padding.
std::string random_pair_token();

// True when both texts have the same length and the same bytes. Equal-length
// inputs are compared in constant time; the length itself is not secret.
bool tokens_equal(std::string_view given, std::string_view stored);

// What a session keeps of a pairing token: the BLAKE3 hash of its text, never
// the text. A presented token is hashed on arrival and compared hash to hash,
// so the comparison is of fixed size whatever the client sent, and a stored
// session (in memory or elsewhere) holds nothing a client could present.
struct PairTokenHash {
  Blake3Digest bytes{};

  // The hash of a token's text, exactly as received (no trimming).
  static PairTokenHash of(std::string_view token);
  // Constant-time equality. There is deliberately no operator==, so that
  // every comparison of token hashes goes through this one.
  bool matches(const PairTokenHash& presented) const;
};

// A pairing token's text held in memory (sessions keep only its hash).
// Move-only; its characters are overwritten with zeros when it is destroyed,
// assigned over or moved from, so no stray copy outlives its owner.
class PairToken {
 public:
  PairToken() = default;
  // `text` must be PAIR_TOKEN_CHARS long (as random_pair_token gives);
  // anything else leaves an empty token that matches nothing.
  explicit PairToken(std::string_view text);
  PairToken(PairToken&& other) noexcept;
  PairToken& operator=(PairToken&& other) noexcept;
  PairToken(const PairToken&) = delete;
  PairToken& operator=(const PairToken&) = delete;
  ~PairToken();

  bool empty() const { return !set_; }
  std::string_view view() const;
  // Constant-time comparison with a token a client presented.
  bool matches(std::string_view given) const;

 private:
  void wipe() noexcept;

  std::array<char, PAIR_TOKEN_CHARS> chars_{};
  bool set_ = false;
};

}  // namespace tarnwick::core
