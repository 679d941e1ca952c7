/*
 * Table-driven tests for reading and writing the node's addresses. Listen addresses are parsed and
 * then written back from the parsed endpoint and transport, so both directions are checked
 * together. Refusals are told apart by how the error text begins, and announce addresses must come
 * back exactly as they were spelled.
 */
#include "p2p/transport/addresses.h"

#include <gtest/gtest.h>

namespace tarnwick::p2p {
namespace {

TEST(ListenAddress, ReadsEachTransport) {
  // text and written differ only in the /wss row, which comes back as /tls/ws. The rows with port
  // 0 show that it is accepted like any other port.
  const struct {
    const char* text;
    const char* endpoint;
    std::uint16_t port;
    Transport transport;
    const char* written;  // as the node names it back
  } cases[] = {
      {"/ip4/0.0.0.0/tcp/4001", "0.0.0.0", 4001, Transport::Tcp, "/ip4/0.0.0.0/tcp/4001"},
      {"/ip6/::/tcp/4001", "::", 4001, Transport::Tcp, "/ip6/::/tcp/4001"},
      {"/ip4/127.0.0.1/tcp/0/ws", "127.0.0.1", 0, Transport::Ws, "/ip4/127.0.0.1/tcp/0/ws"},
      {"/ip6/::1/tcp/443/tls/ws", "::1", 443, Transport::Wss, "/ip6/::1/tcp/443/tls/ws"},
      // /wss is the older spelling of /tls/ws.
      {"/ip4/10.0.0.1/tcp/8443/wss", "10.0.0.1", 8443, Transport::Wss, "/ip4/10.0.0.1/tcp/8443/tls/ws"},
      {"/ip4/0.0.0.0/udp/4001/quic-v1", "0.0.0.0", 4001, Transport::Quic, "/ip4/0.0.0.0/udp/4001/quic-v1"},
      {"/ip6/::1/udp/0/quic-v1", "::1", 0, Transport::Quic, "/ip6/::1/udp/0/quic-v1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = parse_listen_address(c.text);
    // ASSERT rather than EXPECT, because the lines below dereference the result; the first refused
    // case therefore ends the whole test.
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->endpoint.address().to_string(), c.endpoint);
    EXPECT_EQ(parsed->endpoint.port(), c.port);
    EXPECT_EQ(parsed->transport, c.transport);
    // Built from the endpoint, not from the text, so swapped port bytes or a wrong transport would
    // show here.
    EXPECT_EQ(transport_multiaddr(parsed->endpoint, parsed->transport).to_string(), c.written);
  }
}

TEST(ListenAddress, RefusesWhatNoListenerServes) {
  // error_starts tells which check refused the text: the parser, the /p2p check or the shape
  // check.
  const struct {
    const char* why;
    const char* text;
    const char* error_starts;
  } cases[] = {
      {"not a multiaddr", "0.0.0.0:4001", "not a multiaddr"},
      {"a name cannot be bound", "/dns4/relay.example/tcp/4001", "a listen address is"},
      {"no port", "/ip4/0.0.0.0", "a listen address is"},
      {"udp without quic-v1", "/ip4/0.0.0.0/udp/4001", "a listen address is"},
      // Draft-29 QUIC ("/quic") is not even a protocol the parser knows.
      {"draft QUIC", "/ip4/0.0.0.0/udp/4001/quic", "not a multiaddr"},
      {"quic-v1 over tcp", "/ip4/0.0.0.0/tcp/4001/quic-v1", "a listen address is"},
      {"tls without ws", "/ip4/0.0.0.0/tcp/4001/tls", "a listen address is"},
      {"ws twice", "/ip4/0.0.0.0/tcp/4001/ws/ws", "a listen address is"},
      {"ws before tls", "/ip4/0.0.0.0/tcp/4001/ws/tls", "a listen address is"},
      {"our own PeerId is added by us",
       "/ip4/0.0.0.0/tcp/4001/p2p/12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq", "give it without /p2p"},
      {"a circuit", "/ip4/0.0.0.0/tcp/4001/p2p-circuit", "give it without /p2p"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const auto parsed = parse_listen_address(c.text);
    ASSERT_FALSE(parsed);
    // rfind with position 0 can match only at the very start, so a result of 0 means "begins
    // with"; otherwise it is npos.
    EXPECT_EQ(parsed.error().rfind(c.error_starts, 0), 0u) << parsed.error();
  }
}

TEST(AnnounceAddress, TakesNamesAndKeepsTheSpelling) {
  // Unlike a listen address, the /wss entry here must keep its spelling.
  for (const char* text :
       {"/ip4/203.0.113.7/tcp/4001", "/ip6/2001:db8::1/tcp/443/tls/ws", "/dns4/relay.example/tcp/443/wss",
        "/dns6/relay.example/tcp/80/ws", "/dns/relay.example/tcp/4001", "/dns4/relay.example/udp/443/quic-v1",
        "/ip4/203.0.113.7/udp/4001/quic-v1"}) {
    SCOPED_TRACE(text);
    const auto parsed = parse_announce_address(text);
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->to_string(), text);
  }
  // The second text has a host but no transport, the third has UDP without /quic-v1, the fourth
  // carries /p2p, and the last has no leading slash.
  for (const char* text : {"/dnsaddr/relay.example", "/dns4/relay.example", "/dns4/relay.example/udp/443",
                           "/dns4/relay.example/tcp/443/wss/p2p/12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq",
                           "relay.example:443"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_announce_address(text));
  }
}

TEST(TransportMultiaddr, WritesMappedAddressesAsIpv4) {
  // A dual-stack IPv6 socket reports its IPv4 peers in this mapped form.
  const tcp::endpoint mapped(asio::ip::make_address("::ffff:192.0.2.1"), 5000);
  EXPECT_EQ(transport_multiaddr(mapped, Transport::Ws).to_string(), "/ip4/192.0.2.1/tcp/5000/ws");
  // QUIC has its own branch in transport_multiaddr, so the mapping is checked there too.
  EXPECT_EQ(transport_multiaddr(mapped, Transport::Quic).to_string(), "/ip4/192.0.2.1/udp/5000/quic-v1");
  EXPECT_EQ(canonical_address(mapped.address()).to_string(), "192.0.2.1");
}

}  // namespace
}  // namespace tarnwick::p2p
