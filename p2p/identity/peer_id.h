// PeerId: the multihash of a peer's PublicKey protobuf. Keys whose encoding is
// at most 42 bytes (every Ed25519 key) are embedded with the identity
// multihash; longer ones are hashed with sha2-256.
//
// Text forms: base58btc of the multihash ("12D3KooW..." for Ed25519, "Qm..."
// for hashed keys), which is what to_string() writes, and the CIDv1 form
// ("b" + base32 of 0x01 0x72 <multihash>), which parse() also accepts.
#pragma once

#include <compare>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "p2p/wire/cursor.h"

namespace tarnwick::p2p {

inline constexpr std::size_t MAX_INLINE_KEY_BYTES = 42;

class PeerId {
 public:
  static PeerId from_public_key(ByteView public_key_proto);
  // The bytes must be one supported multihash (identity or sha2-256).
  static std::optional<PeerId> from_bytes(ByteView multihash);
  static std::optional<PeerId> parse(std::string_view text);

  const Bytes& bytes() const { return bytes_; }
  std::string to_string() const;

  friend bool operator==(const PeerId&, const PeerId&) = default;
  friend auto operator<=>(const PeerId& a, const PeerId& b) { return a.bytes_ <=> b.bytes_; }

 private:
  explicit PeerId(Bytes bytes) : bytes_(std::move(bytes)) {}
  Bytes bytes_;
};

}  // namespace tarnwick::p2p

template <>
struct std::hash<tarnwick::p2p::PeerId> {
  std::size_t operator()(const tarnwick::p2p::PeerId& id) const noexcept {
    return std::hash<std::string_view>{}(tarnwick::p2p::as_text(id.bytes()));
  }
};
