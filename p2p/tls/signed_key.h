// The libp2p public-key extension of a TLS certificate (OID
// 1.3.6.1.4.1.53594.1.1), which binds the certificate's key to a peer's
// identity key:
//
//   SignedKey ::= SEQUENCE { publicKey OCTET STRING, signature OCTET STRING }
//
// publicKey is the identity's PublicKey protobuf; signature is the identity's
// signature over "libp2p-tls-handshake:" || the certificate's
// SubjectPublicKeyInfo (DER). No I/O and no TLS library here: the caller hands
// over the extension's value and the certificate's key as bytes
// (p2p/tls/certificate.h takes them out of a certificate).
//
// Decoding is strict DER with nothing after the sequence. Only Ed25519
// identities are accepted, as everywhere in this node.
#pragma once

#include <array>
#include <optional>
#include <string_view>

#include "p2p/identity/keys.h"
#include "p2p/identity/peer_id.h"

namespace tarnwick::p2p {

// 1.3.6.1.4.1.53594.1.1, as the DER contents of an OBJECT IDENTIFIER and as text.
inline constexpr std::array<std::uint8_t, 10> LIBP2P_EXTENSION_OID_DER = {0x2b, 0x06, 0x01, 0x04, 0x01,
                                                                          0x83, 0xa2, 0x5a, 0x01, 0x01};
inline constexpr const char* LIBP2P_EXTENSION_OID = "1.3.6.1.4.1.53594.1.1";
inline constexpr std::string_view LIBP2P_TLS_SIGNATURE_PREFIX = "libp2p-tls-handshake:";

struct SignedKey {
  ByteView public_key;  // views into the decoded buffer
  ByteView signature;
};

std::optional<SignedKey> decode_signed_key(ByteView extension_value);
Bytes encode_signed_key(ByteView public_key_proto, ByteView signature);

// What identity signs: the prefix, then the certificate's SubjectPublicKeyInfo.
Bytes signed_key_input(ByteView subject_public_key_info);

// The extension value a certificate with this key carries for identity.
Bytes make_signed_key(const Ed25519KeyPair& identity, ByteView subject_public_key_info);

struct CertifiedPeer {
  PeerId peer;
  Bytes public_key;  // the identity's PublicKey protobuf
};
// The peer the extension names, if it is well formed, names an Ed25519 key
// and that key signed subject_public_key_info.
std::optional<CertifiedPeer> verify_signed_key(ByteView extension_value, ByteView subject_public_key_info);

}  // namespace tarnwick::p2p
