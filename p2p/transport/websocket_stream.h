// The WebSocket transports (RFC 6455, through Beast's websocket stream): the
// server side of "/ws" and of "/tls/ws" (TLS through OpenSSL first).
//
// accept(): for "/tls/ws" the TLS handshake, then the HTTP upgrade request,
// read with a limit of MAX_UPGRADE_REQUEST_BYTES (a request that does not ask
// for a WebSocket, is larger, or has bytes after it is refused), then Beast
// answers 101 and the WebSocket is open. No extension (compression) is
// negotiated. The caller bounds the whole of it with its set-up deadline.
//
// The socket has TCP_NODELAY on (see the .cc). Afterwards each write leaves
// as one binary message; what arrives in any
// message, text or binary and however it is split, is the byte stream.
// Pings are answered by Beast. Reads go through a buffer of READ_BUFFER_BYTES
// per connection, made at the first read. close() sends a close frame and
// waits up to CLOSE_TIMEOUT for the peer's (and, over TLS, for the TLS close)
// before closing the socket.
#pragma once

#include <chrono>
#include <memory>

#include "p2p/transport/byte_stream.h"
#include "p2p/transport/tls_server_context.h"

namespace tarnwick::p2p {

inline constexpr std::size_t MAX_UPGRADE_REQUEST_BYTES = 8 * 1024;
inline constexpr std::size_t WEBSOCKET_READ_BUFFER_BYTES = 16 * 1024;
inline constexpr std::chrono::seconds WEBSOCKET_CLOSE_TIMEOUT{5};

std::shared_ptr<ByteStream> make_websocket_stream(tcp::socket socket);
// tls: the context this connection uses for its life.
std::shared_ptr<ByteStream> make_secure_websocket_stream(tcp::socket socket, TlsContextRef tls);

}  // namespace tarnwick::p2p
