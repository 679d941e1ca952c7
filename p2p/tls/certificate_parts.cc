/*
 * Walks a certificate's DER one element at a time and returns slices of the input, with nothing
 * copied or re-encoded. The slices are valid only as long as the input is.
 */
#include "p2p/tls/certificate_parts.h"

#include "p2p/tls/der.h"

namespace tarnwick::p2p {

namespace {

// TBSCertificate: [0] version (optional), serial, signature algorithm,
// issuer, validity, subject, then the SubjectPublicKeyInfo.
std::optional<ByteView> spki_of(ByteView tbs_contents) {
  constexpr std::uint8_t TAG_VERSION = 0xa0;
  der::Reader r(tbs_contents);
  auto e = r.next();
  if (e && e->tag == TAG_VERSION) e = r.next();
  // e is on the serial here, with or without a version. Four steps pass the algorithm, issuer and
  // validity and end on the subject, so the next read is the key.
  for (int skipped = 1; e && skipped < 5; ++skipped) e = r.next();
  if (!e) return std::nullopt;
  const auto spki = r.next();
  if (!spki || spki->tag != der::TAG_SEQUENCE) return std::nullopt;
  return spki->encoded;
}

}  // namespace

std::optional<CertificateParts> split_certificate(ByteView der) {
  der::Reader outer(der);
  const auto body = outer.expect(der::TAG_SEQUENCE);
  if (!body || !outer.empty()) return std::nullopt;
  der::Reader fields(*body);
  const auto tbs = fields.next();
  const auto algorithm = fields.expect(der::TAG_SEQUENCE);
  constexpr std::uint8_t TAG_BIT_STRING = 0x03;
  const auto bits = fields.expect(TAG_BIT_STRING);
  if (!tbs || tbs->tag != der::TAG_SEQUENCE || !algorithm || !bits || !fields.empty()) return std::nullopt;
  // A signature is whole bytes: no unused bits.
  if (bits->empty() || (*bits)[0] != 0) return std::nullopt;
  const auto spki = spki_of(tbs->value);
  if (!spki) return std::nullopt;
  // tbs keeps its tag and length, which the signature covers too; the bit string drops its leading
  // count of unused bits.
  return CertificateParts{tbs->encoded, bits->subspan(1), *spki};
}

}  // namespace tarnwick::p2p
