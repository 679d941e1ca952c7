// Signed envelopes: a record with the key that signed it, bound to a domain.
//
//   message Envelope {
//     bytes public_key = 1;   // PublicKey protobuf of the signer
//     bytes payload_type = 2; // multicodec bytes naming the record type
//     bytes payload = 3;
//     bytes signature = 5;
//   }
//
// The signature covers uvarint(len) || bytes for the domain, the payload type
// and the payload, in that order; the domain itself never travels. Only
// Ed25519 signers are accepted when opening.
#pragma once

#include <optional>
#include <string_view>

#include "p2p/identity/keys.h"
#include "p2p/identity/peer_id.h"
#include "p2p/wire/cursor.h"

namespace tarnwick::p2p {

// Envelopes above this size are refused unread.
inline constexpr std::size_t MAX_ENVELOPE_BYTES = 4096;

Bytes envelope_signing_input(std::string_view domain, ByteView payload_type, ByteView payload);

Bytes seal_envelope(const Ed25519KeyPair& key, std::string_view domain, ByteView payload_type, ByteView payload);

struct OpenedEnvelope {
  PeerId signer;
  Bytes payload_type;
  Bytes payload;
};
// Fails when the envelope is malformed, the signer's key is not Ed25519, the
// payload type differs from expected_type, or the signature does not verify
// for this domain.
std::optional<OpenedEnvelope> open_envelope(ByteView envelope, std::string_view domain, ByteView expected_type);

}  // namespace tarnwick::p2p
