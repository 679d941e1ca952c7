/*
 * Parses and builds multihashes, laid out as a varint code, a varint length and the digest.
 * Parsing copies nothing: the returned digest points into the caller's bytes.
 */
#include "p2p/wire/multihash.h"

#include <sodium.h>

#include "p2p/wire/varint.h"

namespace tarnwick::p2p {

std::optional<MultihashView> parse_multihash(ByteView bytes) {
  Cursor in(bytes);
  const auto code = read_uvarint(in);
  const auto len = read_uvarint(in);
  // Requiring equality refuses both a cut-off digest and trailing bytes.
  if (!code || !len || *len != in.remaining()) return std::nullopt;
  if (*code == MULTIHASH_IDENTITY) {
    if (*len > MAX_IDENTITY_DIGEST) return std::nullopt;
  } else if (*code == MULTIHASH_SHA2_256) {
    if (*len != crypto_hash_sha256_BYTES) return std::nullopt;
  } else {
    return std::nullopt;
  }
  return MultihashView{*code, in.take_rest()};
}

// Does not enforce MAX_IDENTITY_DIGEST; parse_multihash refuses the result if data is longer.
Bytes multihash_identity(ByteView data) {
  Bytes out;
  append_uvarint(out, MULTIHASH_IDENTITY);
  append_uvarint(out, data.size());
  append(out, data);
  return out;
}

Bytes multihash_sha256(ByteView data) {
  // Both values are below 128, so each is its own one-byte varint: 12 20.
  Bytes out{static_cast<std::uint8_t>(MULTIHASH_SHA2_256), crypto_hash_sha256_BYTES};
  std::uint8_t digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, data.data(), data.size());
  append(out, ByteView(digest, sizeof digest));
  return out;
}

}  // namespace tarnwick::p2p
