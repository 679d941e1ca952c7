/*
 * Seals a payload under an Ed25519 key and opens it again, with both directions working on the
 * bytes built by envelope_signing_input. The domain goes into those bytes but not into the
 * envelope, so the opener must supply the same one or verification fails.
 */
#include "p2p/identity/envelope.h"

#include <algorithm>

#include "p2p/wire/protobuf.h"
#include "p2p/wire/varint.h"

namespace tarnwick::p2p {

Bytes envelope_signing_input(std::string_view domain, ByteView payload_type, ByteView payload) {
  Bytes out;
  for (ByteView part : {as_bytes(domain), payload_type, payload}) {
    // Length prefixes keep the boundaries distinct: without them "ab" then "c" and "a" then "bc"
    // would give the same bytes to sign.
    append_uvarint(out, part.size());
    append(out, part);
  }
  return out;
}

Bytes seal_envelope(const Ed25519KeyPair& key, std::string_view domain, ByteView payload_type, ByteView payload) {
  const Ed25519Signature sig = key.sign(envelope_signing_input(domain, payload_type, payload));
  ProtoWriter w;
  w.bytes(1, key.public_key_proto());
  w.bytes(2, payload_type);
  w.bytes(3, payload);
  w.bytes(5, sig);
  return w.take();
}

std::optional<OpenedEnvelope> open_envelope(ByteView envelope, std::string_view domain, ByteView expected_type) {
  if (envelope.size() > MAX_ENVELOPE_BYTES) return std::nullopt;
  // These views point into the caller's buffer, which is why the result at the end copies the
  // payload. A repeated field keeps its last value.
  std::optional<ByteView> public_key, payload_type, payload, signature;
  ProtoReader r(envelope);
  while (auto f = r.next()) {
    if (f->type != WireType::LengthDelimited) continue;
    switch (f->number) {
      case 1: public_key = f->bytes; break;
      case 2: payload_type = f->bytes; break;
      case 3: payload = f->bytes; break;
      case 5: signature = f->bytes; break;
      default: break;
    }
  }
  if (r.malformed() || !public_key || !payload_type || !payload || !signature) return std::nullopt;
  // The four-iterator form also compares lengths, so a mere prefix does not match.
  if (!std::equal(payload_type->begin(), payload_type->end(), expected_type.begin(), expected_type.end()))
    return std::nullopt;
  const auto key = decode_ed25519_public_key(*public_key);
  if (!key) return std::nullopt;
  if (!ed25519_verify(*key, envelope_signing_input(domain, *payload_type, *payload), *signature)) return std::nullopt;
  // The signer id comes from the same key bytes that verified the signature, which ties the id to
  // the payload.
  return OpenedEnvelope{PeerId::from_public_key(*public_key), Bytes(payload_type->begin(), payload_type->end()),
                        Bytes(payload->begin(), payload->end())};
}

}  // namespace tarnwick::p2p
