/*
 * Runs forwarded_client over a table of peers and header values, all against one set of trusted
 * ranges, then once with an empty set. Each row differs in what the walk meets first: an untrusted
 * address, a trusted hop, an unreadable element or nothing at all.
 */
#include "proxy/forwarded_for.h"

#include <gtest/gtest.h>

#include <vector>

namespace tarnwick::proxy {
namespace {

namespace ip = boost::asio::ip;

TEST(ForwardedFor, TakesTheRightMostAddressThatIsNotATrustedProxy) {
  const TrustedProxies trusted(
      {*parse_address_range("127.0.0.1"), *parse_address_range("10.0.0.0/8"), *parse_address_range("fd00::/8")});
  const struct {
    const char* name;
    const char* peer;
    // One entry per header field, in the order received; commas inside an entry separate further
    // elements.
    std::vector<std::string_view> values;
    const char* client;
  } cases[] = {
      {"one proxy", "127.0.0.1", {"203.0.113.7"}, "203.0.113.7"},
      {"what the client wrote at the left is not believed", "127.0.0.1", {"198.51.100.1, 203.0.113.7"}, "203.0.113.7"},
      {"trusted hops on the right are passed", "127.0.0.1", {"203.0.113.7, 10.0.0.2,10.0.0.3"}, "203.0.113.7"},
      {"several fields read as one list", "127.0.0.1", {"198.51.100.1", "203.0.113.7, 10.0.0.2"}, "203.0.113.7"},
      {"the last field counts first", "127.0.0.1", {"203.0.113.7", "198.51.100.1"}, "198.51.100.1"},
      {"spaces, tabs and empty elements", "127.0.0.1", {" ,\t203.0.113.7 ,, "}, "203.0.113.7"},
      {"IPv6", "127.0.0.1", {"2001:db8::7, fd00::1"}, "2001:db8::7"},
      {"IPv4-mapped IPv6 as IPv4", "::ffff:127.0.0.1", {"::ffff:203.0.113.7"}, "203.0.113.7"},
      {"all trusted: the left-most", "127.0.0.1", {"10.0.0.9, 10.0.0.2"}, "10.0.0.9"},
      // Malformed where it is read: the connection's address.
      {"a port", "127.0.0.1", {"203.0.113.7:4242"}, "127.0.0.1"},
      {"brackets", "127.0.0.1", {"[2001:db8::7]"}, "127.0.0.1"},
      {"a name", "127.0.0.1", {"unknown"}, "127.0.0.1"},
      {"a zone", "127.0.0.1", {"fe80::1%eth0"}, "127.0.0.1"},
      {"garbage past trusted hops", "127.0.0.1", {"203.0.113.7, x, 10.0.0.2"}, "127.0.0.1"},
      // Garbage left of the answer is never read.
      {"garbage left of the client", "127.0.0.1", {"not an address, 203.0.113.7"}, "203.0.113.7"},
      {"an empty list", "127.0.0.1", {" , "}, "127.0.0.1"},
      {"no field", "127.0.0.1", {}, "127.0.0.1"},
      // From a peer that is not trusted the header is ignored.
      {"untrusted peer", "198.51.100.9", {"203.0.113.7"}, "198.51.100.9"},
      {"untrusted IPv6 peer", "2001:db8::9", {"127.0.0.1"}, "2001:db8::9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Rows that fall back to the connection expect the peer itself. Both sides are compared as
    // parsed addresses, so the spelling of an address does not matter.
    EXPECT_EQ(forwarded_client(ip::make_address(c.peer), c.values, trusted), ip::make_address(c.client));
  }
}

TEST(ForwardedFor, TrustingNobodyReadsNothing) {
  // With the ranges above this value would be the answer; here the peer fails the first lookup and
  // is returned before the list is read.
  const std::vector<std::string_view> values = {"203.0.113.7"};
  EXPECT_EQ(forwarded_client(ip::make_address("127.0.0.1"), values, TrustedProxies()), ip::make_address("127.0.0.1"));
}

}  // namespace
}  // namespace tarnwick::proxy
