/*
 * Encodes and decodes the extension value that binds a certificate's key to an identity, and makes
 * and checks the signature in it. Signing and verifying both build their message with
 * signed_key_input(), so the two sides agree on the bytes.
 */
#include "p2p/tls/signed_key.h"

#include "p2p/tls/der.h"

namespace tarnwick::p2p {

std::optional<SignedKey> decode_signed_key(ByteView extension_value) {
  der::Reader outer(extension_value);
  const auto body = outer.expect(der::TAG_SEQUENCE);
  // Refuses bytes after the sequence; the check on fields below does the same for a third element
  // inside it.
  if (!body || !outer.empty()) return std::nullopt;
  der::Reader fields(*body);
  const auto key = fields.expect(der::TAG_OCTET_STRING);
  const auto signature = fields.expect(der::TAG_OCTET_STRING);
  if (!key || !signature || !fields.empty()) return std::nullopt;
  return SignedKey{*key, *signature};
}

// The fields are built first because the sequence's length precedes them. A 36-byte key and a
// 64-byte signature give 38 + 66 = 104 bytes of fields, 106 in all.
Bytes encode_signed_key(ByteView public_key_proto, ByteView signature) {
  Bytes fields;
  der::append_element(fields, der::TAG_OCTET_STRING, public_key_proto);
  der::append_element(fields, der::TAG_OCTET_STRING, signature);
  Bytes out;
  der::append_element(out, der::TAG_SEQUENCE, fields);
  return out;
}

Bytes signed_key_input(ByteView subject_public_key_info) {
  Bytes input;
  append(input, LIBP2P_TLS_SIGNATURE_PREFIX);
  append(input, subject_public_key_info);
  return input;
}

Bytes make_signed_key(const Ed25519KeyPair& identity, ByteView subject_public_key_info) {
  const auto signature = identity.sign(signed_key_input(subject_public_key_info));
  return encode_signed_key(identity.public_key_proto(), signature);
}

std::optional<CertifiedPeer> verify_signed_key(ByteView extension_value, ByteView subject_public_key_info) {
  const auto signed_key = decode_signed_key(extension_value);
  if (!signed_key) return std::nullopt;
  const auto key = decode_ed25519_public_key(signed_key->public_key);
  if (!key) return std::nullopt;
  if (!ed25519_verify(*key, signed_key_input(subject_public_key_info), signed_key->signature)) return std::nullopt;
  // The PeerId of the canonical encoding, whatever fields the sender added.
  Bytes proto = encode_public_key(*key);
  // Braced initialisers run left to right, so the PeerId is computed before proto is moved from.
  return CertifiedPeer{PeerId::from_public_key(proto), std::move(proto)};
}

}  // namespace tarnwick::p2p
