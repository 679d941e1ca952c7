// The transports a listener speaks: below Noise, plain TCP, WebSocket over
// TCP ("/ws"), and WebSocket over TLS ("/tls/ws", also written "/wss"); and
// QUIC v1 over UDP ("/udp/<port>/quic-v1"), secured and multiplexed itself.
#pragma once

#include <string_view>

namespace tarnwick::p2p {

enum class Transport { Tcp, Ws, Wss, Quic };

inline constexpr Transport ALL_TRANSPORTS[] = {Transport::Tcp, Transport::Ws, Transport::Wss, Transport::Quic};

// "tcp", "ws", "wss", "quic": the metrics' label value and the log's word.
constexpr std::string_view transport_name(Transport transport) {
  switch (transport) {
    case Transport::Tcp: return "tcp";
    case Transport::Ws: return "ws";
    case Transport::Wss: return "wss";
    case Transport::Quic: return "quic";
  }
  return "tcp";
}

}  // namespace tarnwick::p2p
