// The libp2p TLS certificate (libp2p's TLS handshake for QUIC): a
// self-signed X.509 certificate whose key is a fresh ECDSA P-256 key, made for
// one connection, carrying the identity's signed key (p2p/tls/signed_key.h) in
// a critical extension. GnuTLS builds and parses the X.509 part.
//
// make_certificate() gives GnuTLS credentials holding the certificate and its
// key (it fails only if GnuTLS cannot make a key: nullopt). verify_certificate()
// takes the single certificate a peer sent and gives the peer it proves, or
// nullopt when it is malformed, outside its validity period at `now`, carries
// a unique-id field, a critical extension we do not know, no libp2p extension
// or one whose signature does not hold, or when its self-signature is wrong.
// Thread-safe: nothing shared.
#pragma once

#include <gnutls/gnutls.h>

#include <chrono>
#include <memory>
#include <optional>

#include "p2p/identity/keys.h"
#include "p2p/tls/signed_key.h"

namespace tarnwick::p2p {

struct GnutlsCredentialsDeleter {
  void operator()(gnutls_certificate_credentials_t c) const { gnutls_certificate_free_credentials(c); }
};
using TlsCredentials =
    std::unique_ptr<std::remove_pointer_t<gnutls_certificate_credentials_t>, GnutlsCredentialsDeleter>;

struct LocalCertificate {
  TlsCredentials credentials;
  Bytes der;  // the certificate, as sent
};

// Valid from an hour before `now` (clocks disagree) for a year.
std::optional<LocalCertificate> make_certificate(const Ed25519KeyPair& identity,
                                                 std::chrono::system_clock::time_point now);

std::optional<CertifiedPeer> verify_certificate(ByteView der, std::chrono::system_clock::time_point now);

}  // namespace tarnwick::p2p
