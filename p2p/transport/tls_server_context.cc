/*
 * Builds an OpenSSL server context from two PEM files: protocol limits and ciphers first, then the
 * chain, then the key, then a check that the two match. The first step that fails returns its own
 * text, so a caller gets a fully set up context or a reason.
 */
#include "p2p/transport/tls_server_context.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

namespace tarnwick::p2p {

namespace {

namespace ssl = boost::asio::ssl;

// TLS 1.2 suites with forward secrecy and an AEAD cipher, strongest first
// within each kind of key.
constexpr const char* TLS12_CIPHERS = "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
                                      "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
                                      "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

// OpenSSL's reason for a missing file is vaguer than the system's.
std::optional<std::string> unreadable(const std::string& path) {
  // Opened only to learn errno; the content is not looked at, so a malformed PEM file passes here
  // and fails when it is loaded.
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return std::string(std::strerror(errno));
  std::fclose(f);
  return std::nullopt;
}

}  // namespace

boost::system::result<TlsContextRef, std::string> load_tls_server_context(const TlsFiles& files) {
  auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX* handle = context->native_handle();
  SSL_CTX_set_min_proto_version(handle, TLS1_2_VERSION);
  SSL_CTX_set_options(handle, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
  // This list governs TLS 1.2 only; OpenSSL sets TLS 1.3 suites through a separate call.
  if (SSL_CTX_set_cipher_list(handle, TLS12_CIPHERS) != 1) {
    // The error queue belongs to the thread, and a leftover entry could be taken for the failure
    // of a later TLS operation.
    ERR_clear_error();
    return std::string("the TLS library refuses the cipher list");
  }

  const std::string chain_error = "cannot read the TLS certificate chain '" + files.certificate_chain + "': ";
  if (auto why = unreadable(files.certificate_chain)) return chain_error + *why;
  boost::system::error_code ec;
  context->use_certificate_chain_file(files.certificate_chain, ec);
  if (ec) return chain_error + ec.message();

  const std::string key_error = "cannot read the TLS private key '" + files.private_key + "': ";
  if (auto why = unreadable(files.private_key)) return key_error + *why;
  context->use_private_key_file(files.private_key, ssl::context::pem, ec);
  if (ec) return key_error + ec.message();
  // Compares the loaded key with the loaded certificate, so it has to follow both.
  if (SSL_CTX_check_private_key(handle) != 1) {
    ERR_clear_error();
    return "the TLS private key '" + files.private_key + "' does not belong to the certificate '" +
           files.certificate_chain + "'";
  }
  return context;
}

}  // namespace tarnwick::p2p
