// Multihashes of the two kinds PeerIds use: identity (code 0x00, the data
// itself) and sha2-256 (code 0x12, 32-byte digest).
#pragma once

#include <cstdint>
#include <optional>

#include "p2p/wire/cursor.h"

namespace tarnwick::p2p {

inline constexpr std::uint64_t MULTIHASH_IDENTITY = 0x00;
inline constexpr std::uint64_t MULTIHASH_SHA2_256 = 0x12;
// Identity digests beyond this are refused; PeerIds hash longer keys instead.
inline constexpr std::size_t MAX_IDENTITY_DIGEST = 128;

struct MultihashView {
  std::uint64_t code;
  ByteView digest;
};

// The whole input must be one multihash of a supported code with a digest of
// the right length (32 for sha2-256, at most MAX_IDENTITY_DIGEST for identity).
std::optional<MultihashView> parse_multihash(ByteView bytes);

Bytes multihash_identity(ByteView data);
Bytes multihash_sha256(ByteView data);

}  // namespace tarnwick::p2p
