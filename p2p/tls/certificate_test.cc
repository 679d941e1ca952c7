#include "p2p/tls/certificate.h"

#include <gnutls/abstract.h>
#include <gnutls/x509.h>
#include <gtest/gtest.h>

#include <functional>

#include "p2p/test_support.h"
#include "p2p/tls/certificate_parts.h"

namespace tarnwick::p2p {
namespace {

using testing::hex;
using Clock = std::chrono::system_clock;

// libp2p's TLS test vectors: 1 names an Ed25519 peer, 2 an ECDSA peer (a key
// type this node refuses), 4 a peer whose key did not sign the certificate.
const Bytes VECTOR_ED25519 = hex(
    "308201ae30820156a0030201020204499602d2300a06082a8648ce3d040302302031123010060355040a13096c69627032702e696f31"
    "0a300806035504051301313020170d3735303130313133303030305a180f34303936303130313133303030305a302031123010060355"
    "040a13096c69627032702e696f310a300806035504051301313059301306072a8648ce3d020106082a8648ce3d030107034200040c90"
    "1d423c831ca85e27c73c263ba132721bb9d7a84c4f0380b2a6756fd601331c8870234dec878504c174144fa4b14b66a651691606d817"
    "3e55bd37e381569ea37c307a3078060a2b0601040183a25a0101046a3068042408011220a77f1d92fedb59dddaea5a1c4abd1ac2fbde"
    "7d7b879ed364501809923d7c11b90440d90d2769db992d5e6195dbb08e706b6651e024fda6cfb8846694a435519941cac215a8207792"
    "e42849cccc6cd8136c6e4bde92a58c5e08cfd4206eb5fe0bf909300a06082a8648ce3d0403020346003043021f50f6b6c52711a88177"
    "8718238f650c9fb48943ae6ee6d28427dc6071ae55e702203625f116a7a454db9c56986c82a25682f7248ea1cb764d322ea983ed36a3"
    "1b77");
const Bytes VECTOR_ECDSA = hex(
    "308201f63082019da0030201020204499602d2300a06082a8648ce3d040302302031123010060355040a13096c69627032702e696f31"
    "0a300806035504051301313020170d3735303130313133303030305a180f34303936303130313133303030305a302031123010060355"
    "040a13096c69627032702e696f310a300806035504051301313059301306072a8648ce3d020106082a8648ce3d030107034200040c90"
    "1d423c831ca85e27c73c263ba132721bb9d7a84c4f0380b2a6756fd601331c8870234dec878504c174144fa4b14b66a651691606d817"
    "3e55bd37e381569ea381c23081bf3081bc060a2b0601040183a25a01010481ad3081aa045f0803125b3059301306072a8648ce3d0201"
    "06082a8648ce3d03010703420004bf30511f909414ebdd3242178fd290f093a551cf75c973155de0bb5a96fedf6cb5d52da7563e794b"
    "512f66e60c7f55ba8a3acf3dd72a801980d205e8a1ad29f2044730450220064ea8124774caf8f50e57f436aa62350ce652418c019df5"
    "d98a3ac666c9386a022100aa59d704a931b5f72fb9222cb6cc51f954d04a4e2e5450f8805fe8918f71eaae300a06082a8648ce3d0403"
    "0203470030440220799395b0b6c1e940a7e4484705f610ab51ed376f19ff9d7c16757cfbf61b8d4302206205c03fbb0f95205c779be8"
    "6581d3e31c01871ad5d1f3435bcf375cb0e5088a");
const Bytes VECTOR_INVALID = hex(
    "308201f73082019da0030201020204499602d2300a06082a8648ce3d040302302031123010060355040a13096c69627032702e696f31"
    "0a300806035504051301313020170d3735303130313133303030305a180f34303936303130313133303030305a302031123010060355"
    "040a13096c69627032702e696f310a300806035504051301313059301306072a8648ce3d020106082a8648ce3d030107034200040c90"
    "1d423c831ca85e27c73c263ba132721bb9d7a84c4f0380b2a6756fd601331c8870234dec878504c174144fa4b14b66a651691606d817"
    "3e55bd37e381569ea381c23081bf3081bc060a2b0601040183a25a01010481ad3081aa045f0803125b3059301306072a8648ce3d0201"
    "06082a8648ce3d03010703420004bf30511f909414ebdd3242178fd290f093a551cf75c973155de0bb5a96fedf6cb5d52da7563e794b"
    "512f66e60c7f55ba8a3acf3dd72a801980d205e8a1ad29f204473045022100bb6e03577b7cc7a3cd1558df0da2b117dfdcc0399bc250"
    "4ebe7de6f65cade72802206de96e2a5be9b6202adba24ee0362e490641ac45c240db71fe955f2c5cf8df6e300a06082a8648ce3d0403"
    "020348003045022100e847f267f43717358f850355bdcabbefb2cfbf8a3c043b203a14788a092fe8db022027c1d04a2d41fd6b57a7e8"
    "b3989e470325de4406e52e084e34a3fd56eef0d0df");

// A certificate as another peer might make it: a fresh P-256 key,
// self-signed, with the extension that extension_for() makes for that key
// (none: left out) and, if given, one more extension of another OID.
struct Forged {
  std::function<std::optional<Bytes>(ByteView spki)> extension_for;
  bool extension_critical = true;
  const char* other_oid = nullptr;
  bool other_critical = false;
};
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
  gnutls_x509_crt_set_activation_time(crt, now - 60);
  gnutls_x509_crt_set_expiration_time(crt, now + 3600);
  gnutls_pubkey_t pub;
  gnutls_datum_t spki;
  EXPECT_EQ(gnutls_pubkey_init(&pub), 0);
  EXPECT_EQ(gnutls_pubkey_import_x509(pub, crt, 0), 0);
  EXPECT_EQ(gnutls_pubkey_export2(pub, GNUTLS_X509_FMT_DER, &spki), 0);
  const auto extension = f.extension_for ? f.extension_for(ByteView(spki.data, spki.size)) : std::nullopt;
  gnutls_free(spki.data);
  gnutls_pubkey_deinit(pub);
  if (f.other_oid) {
    const unsigned char null_value[] = {0x05, 0x00};
    EXPECT_EQ(gnutls_x509_crt_set_extension_by_oid(crt, f.other_oid, null_value, sizeof null_value, f.other_critical),
              0);
  }
  if (extension) {
    EXPECT_EQ(gnutls_x509_crt_set_extension_by_oid(crt, LIBP2P_EXTENSION_OID, extension->data(), extension->size(),
                                                   f.extension_critical),
              0);
  }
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
  EXPECT_EQ(peer->peer.to_string(), "12D3KooWM6CgA9iBFZmcYAHA6A2qvbAxqfkmrYiRQuz3XEsk4Ksv");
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
  EXPECT_EQ(peer->public_key, identity.public_key_proto());
  // A clock up to an hour behind ours still accepts it; none accepts it for ever.
  EXPECT_TRUE(verify_certificate(made->der, now - std::chrono::minutes(59)));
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
    other.back() ^= 1;
    return make_signed_key(identity, other);
  };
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
       {.extension_for = signed_by_identity, .other_oid = "1.3.6.1.4.1.99999.2"}, true},
      {"no libp2p extension", {}, false},
      {"extension over another certificate key", {.extension_for = signed_for_other_key}, false},
      {"extension that is not a SignedKey", {.extension_for = not_signed_key}, false},
      {"unknown critical extension",
       {.extension_for = signed_by_identity, .other_oid = "1.3.6.1.4.1.99999.1", .other_critical = true}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const auto verified = verify_certificate(forge_certificate(c.forged), Clock::now());
    EXPECT_EQ(verified.has_value(), c.accepted);
    if (verified) {
      EXPECT_EQ(verified->peer, peer);
    }
  }
}

TEST(Certificate, RefusesABrokenSelfSignatureAndNonCertificates) {
  Bytes broken = VECTOR_ED25519;
  broken[broken.size() - 3] ^= 0x01;  // inside the ECDSA signature's s
  EXPECT_FALSE(verify_certificate(broken, Clock::now()));
  EXPECT_FALSE(verify_certificate(Bytes{0x30, 0x03, 0x01, 0x01, 0x00}, Clock::now()));
  EXPECT_FALSE(verify_certificate(Bytes{}, Clock::now()));
}

}  // namespace
}  // namespace tarnwick::p2p
