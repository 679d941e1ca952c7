// The libp2p certificate's own parsing (everything GnuTLS does not read for
// us): the SignedKey extension decoder and the certificate splitter that
// finds the signed part and the key the extension's signature covers.
//
// Input: mode byte, then the bytes.
//   mode % 3 == 0: SignedKey   1: certificate   2: signed key made from the
//   bytes as a certificate key, then verified against it and a changed key
// Whatever decodes re-encodes to the same bytes (DER has one encoding), and
// every view points inside the input.
#include "fuzz/fuzz_support.h"
#include "p2p/tls/certificate_parts.h"
#include "p2p/tls/signed_key.h"

using namespace tarnwick::p2p;
using fuzz::FuzzReader;

namespace {

bool within(ByteView inner, ByteView outer) {
  return inner.data() >= outer.data() && inner.data() + inner.size() <= outer.data() + outer.size();
}

void fuzz_signed_key(ByteView in) {
  const auto decoded = decode_signed_key(in);
  if (!decoded) return;
  FUZZ_CHECK(within(decoded->public_key, in) && within(decoded->signature, in));
  const Bytes again = encode_signed_key(decoded->public_key, decoded->signature);
  FUZZ_CHECK(std::equal(again.begin(), again.end(), in.begin(), in.end()));
  // Verifying never trusts more than it decoded.
  const auto peer = verify_signed_key(in, in);
  if (peer) FUZZ_CHECK(decode_ed25519_public_key(decoded->public_key).has_value());
}

void fuzz_certificate(ByteView in) {
  const auto parts = split_certificate(in);
  if (!parts) return;
  FUZZ_CHECK(within(parts->tbs, in) && within(parts->signature, in) && within(parts->subject_public_key_info, in));
  FUZZ_CHECK(within(parts->subject_public_key_info, parts->tbs));
  FUZZ_CHECK(parts->tbs.size() >= 2 && parts->tbs[0] == 0x30);
}

void fuzz_made_key(ByteView spki) {
  const auto& identity = fuzz::NoisePeers::get().client_identity;
  const Bytes extension = make_signed_key(identity, spki);
  const auto peer = verify_signed_key(extension, spki);
  FUZZ_CHECK(peer && peer->public_key == identity.public_key_proto());
  Bytes other(spki.begin(), spki.end());
  other.push_back(0);
  FUZZ_CHECK(!verify_signed_key(extension, other));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzReader in(data, size);
  const std::uint8_t mode = in.u8();
  const ByteView bytes = in.rest();
  switch (mode % 3) {
    case 0: fuzz_signed_key(bytes); break;
    case 1: fuzz_certificate(bytes); break;
    case 2: fuzz_made_key(bytes); break;
  }
  return 0;
}
