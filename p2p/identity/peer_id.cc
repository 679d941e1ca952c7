/*
 * Builds peer ids from public keys and reads them from bytes or text. Both text forms end in
 * from_bytes, so parse_multihash checks parsed ids and raw ones alike.
 */
#include "p2p/identity/peer_id.h"

#include "p2p/wire/base58.h"
#include "p2p/wire/multihash.h"

namespace tarnwick::p2p {

namespace {
constexpr std::uint8_t CID_VERSION_1 = 0x01;
constexpr std::uint8_t CODEC_LIBP2P_KEY = 0x72;
}  // namespace

PeerId PeerId::from_public_key(ByteView public_key_proto) {
  if (public_key_proto.size() <= MAX_INLINE_KEY_BYTES) return PeerId(multihash_identity(public_key_proto));
  return PeerId(multihash_sha256(public_key_proto));
}

std::optional<PeerId> PeerId::from_bytes(ByteView multihash) {
  if (!parse_multihash(multihash)) return std::nullopt;
  return PeerId(Bytes(multihash.begin(), multihash.end()));
}

std::optional<PeerId> PeerId::parse(std::string_view text) {
  // No clash with base58btc: an identity multihash starts with a zero byte, written as 1, and a
  // sha2-256 one starts with Qm.
  if (!text.empty() && text.front() == 'b') {
    const auto cid = base32_lower_decode(text.substr(1));
    // Version and codec are both below 0x80, so each is a one-byte varint and the multihash starts
    // at offset 2.
    if (!cid || cid->size() < 2 || (*cid)[0] != CID_VERSION_1 || (*cid)[1] != CODEC_LIBP2P_KEY) return std::nullopt;
    return from_bytes(ByteView(*cid).subspan(2));
  }
  const auto raw = base58btc_decode(text);
  if (!raw) return std::nullopt;
  return from_bytes(*raw);
}

std::string PeerId::to_string() const { return base58btc_encode(bytes_); }

}  // namespace tarnwick::p2p
