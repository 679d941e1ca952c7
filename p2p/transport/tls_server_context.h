// The TLS side of a secure WebSocket listener: a server context made from
// PEM files (a certificate chain, e.g. certbot's fullchain.pem, and its
// private key), through OpenSSL.
//
// Settings: TLS 1.2 and 1.3 only; for TLS 1.2 only ECDHE key exchange with
// AEAD ciphers (AES-GCM, ChaCha20-Poly1305); no renegotiation, no
// compression; OpenSSL's defaults for TLS 1.3 and for session tickets.
//
// A context is immutable once made: a reload makes a new one for the
// connections that come after it, while each open connection keeps the one
// it began with (TlsContextRef holds it) until it closes.
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <boost/system/result.hpp>

#include <memory>
#include <string>

namespace tarnwick::p2p {

struct TlsFiles {
  std::string certificate_chain;  // PEM: the certificate, then its intermediates
  std::string private_key;        // PEM, unencrypted
};

using TlsContextRef = std::shared_ptr<boost::asio::ssl::context>;

// The context, or why not: "cannot read the TLS certificate chain '{path}':
// {reason}", "cannot read the TLS private key '{path}': {reason}", "the TLS
// private key '{path}' does not belong to the certificate '{path}'".
boost::system::result<TlsContextRef, std::string> load_tls_server_context(const TlsFiles& files);

}  // namespace tarnwick::p2p
