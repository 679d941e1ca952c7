/*
 * Alternates between decoding all bytes so far and reading what the decoder still lacks, until it
 * gives an answer other than NeedMore. The buffer starts empty, so the first pass only learns how
 * much to ask for.
 */
#include "proxy/read_proxy_header.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarnwick::proxy {

boost::asio::awaitable<ProxyHeaderRead> read_proxy_header(boost::asio::ip::tcp::socket& socket) {
  using Outcome = ProxyHeaderRead::Outcome;
  using Status = DecodedProxyHeader::Status;
  std::vector<std::uint8_t> input;
  for (;;) {
    const DecodedProxyHeader decoded = decode_proxy_header(input);
    switch (decoded.status) {
      case Status::Complete: co_return ProxyHeaderRead{.outcome = Outcome::Complete, .addresses = decoded.addresses};
      case Status::Absent: co_return ProxyHeaderRead{.outcome = Outcome::Absent, .taken = std::move(input)};
      case Status::Invalid: co_return ProxyHeaderRead{.outcome = Outcome::Invalid, .fault = decoded.fault};
      // Leaves the switch, not the loop.
      case Status::NeedMore: break;
    }
    const std::size_t have = input.size();
    input.resize(decoded.needed);
    auto [ec, n] = co_await socket.async_read_some(boost::asio::buffer(input.data() + have, decoded.needed - have),
                                                   boost::asio::as_tuple(boost::asio::use_awaitable));
    // A default result has the outcome Failed; bytes already read are dropped.
    if (ec) co_return ProxyHeaderRead{};
    // A read may bring fewer bytes than asked; the zeros added by the resize above must not be
    // decoded as input.
    input.resize(have + n);
  }
}

}  // namespace tarnwick::proxy
