/*
 * Tests certificate making and checking through verify_certificate(), with fixed vectors and with
 * certificates built during the test. Those come from make_certificate() for the normal path and
 * from forge_certificate() for extensions that make_certificate() would not write. Forged ones
 * carry valid dates and a correct self-signature, so what decides each case is its extensions.
 */
#include "p2p/tls/certificate.h"

#include <gnutls/abstract.h>
#include <gnutls/x509.h>
#include <gtest/gtest.h>

#include <functional>

#include "p2p/test_support.h"
#include "p2p/tls/certificate_parts.h"
#include "p2p/tls/test_vectors.h"

namespace tarnwick::p2p {
namespace {

using testing::hex;
using Clock = std::chrono::system_clock;

// Decoded once, before the tests run. A bad digit makes hex() throw at that point, which ends the
// program instead of failing a single test.
const Bytes VECTOR_ED25519 = hex(tls_vectors::CERTIFICATE_ED25519);
const Bytes VECTOR_ECDSA = hex(tls_vectors::CERTIFICATE_ECDSA);
const Bytes VECTOR_INVALID = hex(tls_vectors::CERTIFICATE_INVALID);

// A certificate as another peer might make it: a fresh P-256 key,
// self-signed, with the extension that extension_for() makes for that key
// (none: left out) and, if given, one more extension of another OID.
struct Forged {
  // Called with the DER of the key that forge_certificate() has just made, since a caller cannot
  // know it earlier. An empty function and a nullopt result both leave the extension out.
  std::function<std::optional<Bytes>(ByteView spki)> extension_for;
  bool extension_critical = true;
  const char* other_oid = nullptr;
  bool other_critical = false;
};
// Calls GnuTLS directly, because make_certificate() always writes one correct critical extension.
// It uses EXPECT and not ASSERT, as gtest's ASSERT macros cannot be used in a function that
// returns a value.
Bytes forge_certificate(const Forged& f) {
  gnutls_x509_privkey_t key;
  gnutls_x509_crt_t crt;
  EXPECT_EQ(gnutls_x509_privkey_init(&key), 0);
  EXPECT_EQ(gnutls_x509_privkey_generate(key, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0), 0);
  EXPECT_EQ(gnutls_x509_crt_init(&crt), 0);
  const unsigned char serial[] = {0x01, 0x02};
  const auto now = Clock::to_time_t(Clock::now());
  gnutls_x509_crt_set_version(crt, 3);
  gnutls_x509_crt_set_key(crt, key);
  gnutls_x509_crt_set_serial(crt, serial, sizeof serial);
  // Valid from a minute ago for an hour, so the dates are not what refuses a forged certificate.
  gnutls_x509_crt_set_activation_time(crt, now - 60);
  gnutls_x509_crt_set_expiration_time(crt, now + 3600);
  gnutls_pubkey_t pub;
  gnutls_datum_t spki;
  EXPECT_EQ(gnutls_pubkey_init(&pub), 0);
  EXPECT_EQ(gnutls_pubkey_import_x509(pub, crt, 0), 0);
  EXPECT_EQ(gnutls_pubkey_export2(pub, GNUTLS_X509_FMT_DER, &spki), 0);
  // Has to run before spki.data is freed, as the view points into that buffer.
  const auto extension = f.extension_for ? f.extension_for(ByteView(spki.data, spki.size)) : std::nullopt;
  gnutls_free(spki.data);
  gnutls_pubkey_deinit(pub);
  if (f.other_oid) {
    // libp2p_extension() looks only at the OID and critical flag of other extensions, so these
    // contents do not affect the outcome.
    const unsigned char null_value[] = {0x05, 0x00};
    EXPECT_EQ(gnutls_x509_crt_set_extension_by_oid(crt, f.other_oid, null_value, sizeof null_value, f.other_critical),
              0);
  }
  if (extension) {
    EXPECT_EQ(gnutls_x509_crt_set_extension_by_oid(crt, LIBP2P_EXTENSION_OID, extension->data(), extension->size(),
                                                   f.extension_critical),
              0);
  }
  // Signed after the extensions are in place, so the self-signature covers them.
  EXPECT_EQ(gnutls_x509_crt_sign2(crt, crt, key, GNUTLS_DIG_SHA256, 0), 0);
  gnutls_datum_t out;
  EXPECT_EQ(gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_DER, &out), 0);
  Bytes der(out.data, out.data + out.size);
  gnutls_free(out.data);
  gnutls_x509_crt_deinit(crt);
  gnutls_x509_privkey_deinit(key);
  return der;
}

TEST(Certificate, VerifiesTheKnownVectors) {
  const auto peer = verify_certificate(VECTOR_ED25519, Clock::now());
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->peer.to_string(), tls_vectors::CERTIFICATE_ED25519_PEER);
  EXPECT_FALSE(verify_certificate(VECTOR_ECDSA, Clock::now()));  // not an Ed25519 identity
  EXPECT_FALSE(verify_certificate(VECTOR_INVALID, Clock::now()));
}

TEST(Certificate, MadeCertificateNamesTheIdentityWhileValid) {
  const auto identity = Ed25519KeyPair::generate();
  const auto now = Clock::now();
  const auto made = make_certificate(identity, now);
  ASSERT_TRUE(made);
  ASSERT_TRUE(made->credentials);
  const auto peer = verify_certificate(made->der, now);
  ASSERT_TRUE(peer);
  EXPECT_EQ(peer->peer, PeerId::from_public_key(identity.public_key_proto()));
  // Both sides use the canonical encoding: verify_signed_key() encodes the key anew and does not
  // return the bytes it received.
  EXPECT_EQ(peer->public_key, identity.public_key_proto());
  // A clock up to an hour behind ours still accepts it; none accepts it for ever.
  EXPECT_TRUE(verify_certificate(made->der, now - std::chrono::minutes(59)));
  // Validity starts one hour before now, so two hours back is too early, while the 59 minutes
  // above leave a minute to spare. It ends after 365 days, so day 366 is too late.
  EXPECT_FALSE(verify_certificate(made->der, now - std::chrono::hours(2)));
  EXPECT_FALSE(verify_certificate(made->der, now + std::chrono::hours(24 * 366)));
  // Each connection gets its own key.
  EXPECT_NE(make_certificate(identity, now)->der, made->der);
}

TEST(Certificate, ChecksExtensionsAsTheHandshakeRequires) {
  const auto identity = Ed25519KeyPair::generate();
  const PeerId peer = PeerId::from_public_key(identity.public_key_proto());
  auto signed_by_identity = [&](ByteView spki) -> std::optional<Bytes> { return make_signed_key(identity, spki); };
  auto signed_for_other_key = [&](ByteView spki) -> std::optional<Bytes> {
    Bytes other(spki.begin(), spki.end());
    // Flips one bit of the key's encoding. The identity's signature is then genuine but covers
    // other bytes, so the refusal comes from the signature check and not from decoding.
    other.back() ^= 1;
    return make_signed_key(identity, other);
  };
  // An empty SEQUENCE: the outer read succeeds, then decode_signed_key() finds no OCTET STRING for
  // the key.
  auto not_signed_key = [](ByteView) -> std::optional<Bytes> { return Bytes{0x30, 0x00}; };

  struct Case {
    const char* why;
    Forged forged;
    bool accepted;
  };
  const Case cases[] = {
      {"critical extension", {.extension_for = signed_by_identity}, true},
      {"non-critical extension", {.extension_for = signed_by_identity, .extension_critical = false}, true},
      {"unknown non-critical extension ignored",
       {.extension_for = signed_by_identity, .other_oid = "1.3.6.1.4.1.99999.2"},
       true},
      {"no libp2p extension", {}, false},
      {"extension over another certificate key", {.extension_for = signed_for_other_key}, false},
      {"extension that is not a SignedKey", {.extension_for = not_signed_key}, false},
      {"unknown critical extension",
       {.extension_for = signed_by_identity, .other_oid = "1.3.6.1.4.1.99999.1", .other_critical = true},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const auto verified = verify_certificate(forge_certificate(c.forged), Clock::now());
    // EXPECT lets the remaining cases run after a mismatch, and the trace above names the one that
    // failed.
    EXPECT_EQ(verified.has_value(), c.accepted);
    if (verified) {
      EXPECT_EQ(verified->peer, peer);
    }
  }
}

TEST(Certificate, RefusesABrokenSelfSignatureAndNonCertificates) {
  Bytes broken = VECTOR_ED25519;
  // The signature is a certificate's last field, so a byte this near the end changes it and leaves
  // the DER structure, the key and the extension as they were.
  broken[broken.size() - 3] ^= 0x01;  // inside the ECDSA signature's s
  EXPECT_FALSE(verify_certificate(broken, Clock::now()));
  // Well-formed DER, a SEQUENCE of three content bytes, but with none of the fields of a
  // certificate.
  EXPECT_FALSE(verify_certificate(Bytes{0x30, 0x03, 0x01, 0x01, 0x00}, Clock::now()));
  EXPECT_FALSE(verify_certificate(Bytes{}, Clock::now()));
}

}  // namespace
}  // namespace tarnwick::p2p
