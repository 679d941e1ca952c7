// Reading a PROXY protocol version 2 header off a freshly accepted TCP
// socket: a thin loop around decode_proxy_header (proxy/proxy_header.h) that
// never reads a byte past the header, so that what follows stays in the
// socket for whoever speaks next. Each read asks for what the decoder still
// needs, at most MAX_HEADER_BYTES in all.
//
// The caller bounds the time: it closes or shuts down the socket at its
// deadline, or races this with a timer (an awaitable operator cancels the
// read). One read runs at a time, on the socket's executor.
#pragma once

#include "proxy/proxy_header.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace tarnwick::proxy {

struct ProxyHeaderRead {
  enum class Outcome {
    Complete,  // the header was read, and nothing after it
    Absent,    // no version 2 header: `taken` holds the peer's first bytes
    Invalid,   // refused: `fault` says why
    Failed,    // the connection failed or ended first (or the read was cancelled)
  };
  Outcome outcome = Outcome::Failed;
  std::optional<ProxiedAddresses> addresses;  // Complete, when it names a client
  std::vector<std::uint8_t> taken;            // Absent: at most FIXED_BYTES
  std::string_view fault;                     // Invalid
};

boost::asio::awaitable<ProxyHeaderRead> read_proxy_header(boost::asio::ip::tcp::socket& socket);

}  // namespace tarnwick::proxy
