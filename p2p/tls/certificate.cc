/*
 * Makes and checks self-signed certificates that tie a TLS key to a peer's identity. Making one
 * goes from a fresh P-256 key to its DER encoding, then the identity's signature over that, then
 * the certificate's own signature; each step needs the one before. Checking reads the same bytes
 * in two ways: GnuTLS parses them for dates, unique ids and extensions, while split_certificate()
 * cuts out the exact bytes that the two signature checks cover. GnuTLS objects sit in small owning
 * wrappers, so an early return frees them.
 */
#include "p2p/tls/certificate.h"

#include <gnutls/abstract.h>
#include <gnutls/x509.h>
#include <sodium.h>

#include <array>
#include <cstring>
#include <string_view>

#include "p2p/tls/certificate_parts.h"

namespace tarnwick::p2p {

namespace {

// A certificate made at 12:00 is valid from 11:00 that day until 12:00 on the day 365 days later.
constexpr auto NOT_BEFORE_SLACK = std::chrono::hours(1);
constexpr auto VALIDITY = std::chrono::hours(24 * 365);

// Extensions a peer may mark critical that we understand well enough to
// ignore: basic constraints, key usage, extended key usage, subject alt name.
constexpr std::string_view KNOWN_CRITICAL[] = {"2.5.29.19", "2.5.29.15", "2.5.29.37", "2.5.29.17"};

// Owns one GnuTLS object. The init functions fill value through its address, and a value still
// null is not freed, so returning before or after a failed init is fine. Copying is deleted
// because two owners would free the same object twice.
template <class T, void (*Free)(T)>
struct Handle {
  T value{};
  Handle() = default;
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (value) Free(value);
  }
};
using Crt = Handle<gnutls_x509_crt_t, gnutls_x509_crt_deinit>;
using PrivKey = Handle<gnutls_x509_privkey_t, gnutls_x509_privkey_deinit>;
using PubKey = Handle<gnutls_pubkey_t, gnutls_pubkey_deinit>;

// A buffer that GnuTLS allocates and we must free, unlike the result of datum_of(), which borrows.
// One that was never filled holds null, and freeing null does nothing.
struct Datum {
  gnutls_datum_t d{nullptr, 0};
  Datum() = default;
  Datum(const Datum&) = delete;
  Datum& operator=(const Datum&) = delete;
  ~Datum() { gnutls_free(d.data); }
  ByteView view() const { return {d.data, d.size}; }
};

// Borrows the bytes: b's buffer must outlive the datum, and the datum must not be freed. The
// const_cast is there only because gnutls_datum_t has a non-const pointer; the calls here use it
// as input.
gnutls_datum_t datum_of(ByteView b) {
  return {const_cast<unsigned char*>(b.data()), static_cast<unsigned int>(b.size())};
}

// Our own key's, before the certificate is signed.
std::optional<Bytes> subject_public_key_info(gnutls_x509_crt_t crt) {
  PubKey pub;
  if (gnutls_pubkey_init(&pub.value) < 0 || gnutls_pubkey_import_x509(pub.value, crt, 0) < 0) return std::nullopt;
  Datum spki;
  // The identity signs these bytes, and the checking side verifies against the key as cut from the
  // finished certificate, so this encoding must match that one byte for byte.
  if (gnutls_pubkey_export2(pub.value, GNUTLS_X509_FMT_DER, &spki.d) < 0) return std::nullopt;
  return Bytes(spki.view().begin(), spki.view().end());
}

// Checks the signature with the certificate's own key, which shows that its maker held the private
// half. A negative algorithm is a GnuTLS error code and has to be caught before the cast to the
// enum.
bool self_signature_holds(gnutls_x509_crt_t crt, const CertificateParts& parts) {
  const int algorithm = gnutls_x509_crt_get_signature_algorithm(crt);
  if (algorithm < 0) return false;
  const gnutls_datum_t tbs = datum_of(parts.tbs);
  const gnutls_datum_t signature = datum_of(parts.signature);
  return gnutls_x509_crt_verify_data2(crt, static_cast<gnutls_sign_algorithm_t>(algorithm), 0, &tbs, &signature) >= 0;
}

bool has_unique_id(gnutls_x509_crt_t crt) {
  std::array<char, 64> buf;
  std::size_t size = buf.size();
  const int issuer = gnutls_x509_crt_get_issuer_unique_id(crt, buf.data(), &size);
  // size is both input and output: the first call may have changed it, so the full capacity is set
  // again.
  size = buf.size();
  const int subject = gnutls_x509_crt_get_subject_unique_id(crt, buf.data(), &size);
  // Absent fields give an error whose code varies between GnuTLS versions;
  // a present one gives 0 or, when longer than the buffer, SHORT_MEMORY_BUFFER.
  auto present = [](int rc) { return rc >= 0 || rc == GNUTLS_E_SHORT_MEMORY_BUFFER; };
  return present(issuer) || present(subject);
}

// The libp2p extension's value; nullopt when it is missing or repeated, or a
// critical extension is one we do not know.
std::optional<Bytes> libp2p_extension(gnutls_x509_crt_t crt) {
  std::optional<Bytes> found;
  // Goes on to the last extension even after a match, since a repeated libp2p extension or an
  // unknown critical one further on must still refuse the certificate.
  for (unsigned i = 0;; ++i) {
    std::array<char, 128> oid;
    std::size_t oid_size = oid.size();
    unsigned int critical = 0;
    const int rc = gnutls_x509_crt_get_extension_info(crt, i, oid.data(), &oid_size, &critical);
    if (rc == GNUTLS_E_REQUESTED_DATA_NOT_AVAILABLE) break;
    if (rc < 0) return std::nullopt;
    // The reported size may count a terminating zero. Cutting at the first zero within that size
    // makes the comparisons below work either way.
    const std::string_view name(oid.data(), strnlen(oid.data(), oid_size));
    if (name == LIBP2P_EXTENSION_OID) {
      if (found) return std::nullopt;
      Datum value;
      if (gnutls_x509_crt_get_extension_data2(crt, i, &value.d) < 0) return std::nullopt;
      found = Bytes(value.view().begin(), value.view().end());
      // Passes over the critical check below: this extension is accepted whether or not it is
      // marked critical.
      continue;
    }
    if (critical && std::find(std::begin(KNOWN_CRITICAL), std::end(KNOWN_CRITICAL), name) == std::end(KNOWN_CRITICAL))
      return std::nullopt;
  }
  return found;
}

}  // namespace

std::optional<LocalCertificate> make_certificate(const Ed25519KeyPair& identity,
                                                 std::chrono::system_clock::time_point now) {
  PrivKey key;
  Crt crt;
  if (gnutls_x509_privkey_init(&key.value) < 0 ||
      gnutls_x509_privkey_generate(key.value, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0) < 0)
    return std::nullopt;
  if (gnutls_x509_crt_init(&crt.value) < 0) return std::nullopt;
  std::array<std::uint8_t, 8> serial;
  randombytes_buf(serial.data(), serial.size());
  // A first byte of 0x80 becomes 0x00 here and 0x01 on the next line: the sign bit is clear and
  // the byte is not zero.
  serial[0] &= 0x7f;  // a positive INTEGER
  serial[0] |= 0x01;  // of the full eight bytes
  const auto from = std::chrono::system_clock::to_time_t(now - NOT_BEFORE_SLACK);
  const auto until = std::chrono::system_clock::to_time_t(now + VALIDITY);
  if (gnutls_x509_crt_set_version(crt.value, 3) < 0 || gnutls_x509_crt_set_key(crt.value, key.value) < 0 ||
      gnutls_x509_crt_set_serial(crt.value, serial.data(), serial.size()) < 0 ||
      gnutls_x509_crt_set_activation_time(crt.value, from) < 0 ||
      gnutls_x509_crt_set_expiration_time(crt.value, until) < 0)
    return std::nullopt;
  const auto spki = subject_public_key_info(crt.value);
  if (!spki) return std::nullopt;
  const Bytes extension = make_signed_key(identity, *spki);
  // Marked critical by the final 1. Signing comes last because the signature covers the extension;
  // crt is passed twice because it is its own issuer.
  if (gnutls_x509_crt_set_extension_by_oid(crt.value, LIBP2P_EXTENSION_OID, extension.data(), extension.size(), 1) <
          0 ||
      gnutls_x509_crt_sign2(crt.value, crt.value, key.value, GNUTLS_DIG_SHA256, 0) < 0)
    return std::nullopt;
  Datum der;
  if (gnutls_x509_crt_export2(crt.value, GNUTLS_X509_FMT_DER, &der.d) < 0) return std::nullopt;
  gnutls_certificate_credentials_t raw = nullptr;
  if (gnutls_certificate_allocate_credentials(&raw) < 0) return std::nullopt;
  // Takes ownership before the key is set, so a failure on the next line still frees raw. GnuTLS
  // copies the certificate and key into the credentials, so crt and key can be freed on return.
  TlsCredentials credentials(raw);
  if (gnutls_certificate_set_x509_key(raw, &crt.value, 1, key.value) < 0) return std::nullopt;
  return LocalCertificate{std::move(credentials), Bytes(der.view().begin(), der.view().end())};
}

std::optional<CertifiedPeer> verify_certificate(ByteView der, std::chrono::system_clock::time_point now) {
  Crt crt;
  const gnutls_datum_t in = datum_of(der);
  if (gnutls_x509_crt_init(&crt.value) < 0 || gnutls_x509_crt_import(crt.value, &in, GNUTLS_X509_FMT_DER) < 0)
    return std::nullopt;
  const auto t = std::chrono::system_clock::to_time_t(now);
  const auto not_before = gnutls_x509_crt_get_activation_time(crt.value);
  const auto not_after = gnutls_x509_crt_get_expiration_time(crt.value);
  // GnuTLS reports an unreadable date as -1, which must not be compared as a time. Both ends of
  // the period are inclusive.
  if (not_before == static_cast<time_t>(-1) || not_after == static_cast<time_t>(-1) || t < not_before || t > not_after)
    return std::nullopt;
  if (has_unique_id(crt.value)) return std::nullopt;
  const auto extension = libp2p_extension(crt.value);
  if (!extension) return std::nullopt;
  const auto parts = split_certificate(der);
  if (!parts || !self_signature_holds(crt.value, *parts)) return std::nullopt;
  // The key passed on lies within the bytes whose self-signature was just checked, so both
  // signatures speak for the same key.
  return verify_signed_key(*extension, parts->subject_public_key_info);
}

}  // namespace tarnwick::p2p
