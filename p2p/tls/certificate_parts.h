// The outer structure of an X.509 certificate, read without a TLS library:
// what was signed, the signature, and the subject's key exactly as signed
// (which the libp2p extension's signature covers, so it must not be
// re-encoded on the way). Strict DER (p2p/tls/der.h); anything else is
// nullopt. The views point into the certificate's bytes.
#pragma once

#include <optional>

#include "p2p/wire/cursor.h"

namespace tarnwick::p2p {

// The to-be-signed part, the signature bits and the key, exactly as signed.
struct CertificateParts {
  ByteView tbs;
  ByteView signature;
  ByteView subject_public_key_info;
};

std::optional<CertificateParts> split_certificate(ByteView der);

}  // namespace tarnwick::p2p
