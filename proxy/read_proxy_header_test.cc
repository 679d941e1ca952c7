/*
 * Drives read_proxy_header over real loopback sockets and looks at both what it returns and what
 * it leaves unread. read_after does the whole exchange for one input, so the tests only compare
 * its two results. All bytes are sent before the read starts, which gives a reader that takes too
 * much every chance to do so.
 */
#include "proxy/read_proxy_header.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

namespace tarnwick::proxy {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using Bytes = std::vector<std::uint8_t>;
using Outcome = ProxyHeaderRead::Outcome;

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }
Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
Bytes inet_header() {
  Bytes h(V2_SIGNATURE.begin(), V2_SIGNATURE.end());
  // After the signature come version and command, family and transport, and the length 12; the
  // ports are 4242 and 4001.
  const Bytes rest = {0x21, 0x11, 0x00, 0x0C, 203, 0, 113, 7, 127, 0, 0, 1, 0x10, 0x92, 0x0F, 0xA1};
  return cat(h, rest);
}

// Sends `sent` (then closes) to a fresh loopback connection, reads a header
// off the accepting end, then everything that is left there.
std::pair<ProxyHeaderRead, Bytes> read_after(const Bytes& sent) {
  asio::io_context io;
  // Port 0 lets the system pick a free one; the client asks the acceptor for it.
  tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  tcp::socket client(io);
  // Can finish before accept() is called, because the listening socket queues the connection; that
  // is why one thread is enough.
  client.connect(acceptor.local_endpoint());
  tcp::socket server = acceptor.accept();
  asio::write(client, asio::buffer(sent));
  // Ends the stream after `sent`. Without it a header cut short would wait for ever, and so would
  // the read to the end below.
  client.shutdown(tcp::socket::shutdown_send);
  auto done = asio::co_spawn(io, read_proxy_header(server), asio::use_future);
  // Returns once the coroutine is done, so the get() that follows does not block.
  io.run();
  ProxyHeaderRead read = done.get();
  Bytes rest;
  boost::system::error_code ec;
  // Reads until the end of the stream, which is reported as an error; with `ec` given it does not
  // throw.
  asio::read(server, asio::dynamic_buffer(rest), ec);
  return {std::move(read), std::move(rest)};
}

TEST(ReadProxyHeader, LeavesEverythingAfterTheHeaderInTheSocket) {
  const Bytes after = text("\x13/multistream/1.0.0\n");
  const Bytes header = inet_header();
  const struct {
    const char* name;
    Bytes sent;
    Outcome outcome;
    Bytes taken;
    Bytes left;
  } cases[] = {
      {"a header, then the peer's bytes", cat(header, after), Outcome::Complete, {}, after},
      {"a header alone", header, Outcome::Complete, {}, {}},
      {"no header: the first bytes handed back", text("GET / HTTP/1.1\r\nHost: x\r\n\r\n"), Outcome::Absent,
       text("GET / HTTP/1.1\r\n"), text("Host: x\r\n\r\n")},
      {"a short request, whole", text("ab"), Outcome::Absent, text("ab"), {}},
      {"version 1 text", text("PROXY TCP4 203.0.113.7 127.0.0.1 4242 4001\r\n"), Outcome::Absent,
       text("PROXY TCP4 203.0"), text(".113.7 127.0.0.1 4242 4001\r\n")},
      {"a header cut short", Bytes(header.begin(), header.end() - 1), Outcome::Failed, {}, {}},
      {"nothing before the end", {}, Outcome::Failed, {}, {}},
  };
  // In the Absent rows `taken` stops after 16 bytes, the size of the first read, even though the
  // first byte already differs; `taken` and `left` together are what was sent.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [read, left] = read_after(c.sent);
    EXPECT_EQ(read.outcome, c.outcome);
    EXPECT_EQ(read.taken, c.taken);
    EXPECT_EQ(left, c.left);
    if (c.outcome == Outcome::Complete) {
      ASSERT_TRUE(read.addresses.has_value());
      EXPECT_EQ(read.addresses->source, tcp::endpoint(asio::ip::make_address("203.0.113.7"), 4242));
      EXPECT_EQ(read.addresses->destination, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 4001));
    }
  }
}

TEST(ReadProxyHeader, ReportsARefusedHeaderWithItsFault) {
  Bytes header = inet_header();
  // Byte 12 is the first after the signature, with the version in its upper four bits.
  header[12] = 0x31;  // version 3
  const auto [read, left] = read_after(header);
  EXPECT_EQ(read.outcome, Outcome::Invalid);
  // The decoder's text must arrive unchanged.
  EXPECT_EQ(read.fault, "unsupported PROXY protocol version");
}

}  // namespace
}  // namespace tarnwick::proxy
