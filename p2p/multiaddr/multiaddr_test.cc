/*
 * Checks the multiaddr codec against fixed pairs of text and hex, then feeds malformed input to
 * both decoders and chains the builders. The table tests label each row with a trace, so a failure
 * names its case. The two peer ids exist both as text and as the hex of their bytes, which ties
 * the text parser to the binary layout instead of to its own output.
 */
#include "p2p/multiaddr/multiaddr.h"

#include <gtest/gtest.h>

#include "p2p/test_support.h"

namespace tarnwick::p2p {
namespace {

using testing::hex;
using testing::to_hex;

constexpr const char* RELAY = "12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq";
constexpr const char* CLIENT = "12D3KooWPqT2nMDSiXUSx5D7fasaxhxKigVhcqfkKqrLghCq9jxz";
// Each value is 38 bytes, hence the length byte 26 (hex) before it in the binary cases: 00 24
// opens an identity multihash of 36 bytes, a 4-byte key header and a 32-byte public key.
const std::string RELAY_HEX = "0024080112201ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27e";
const std::string CLIENT_HEX = "002408011220d04ab232742bb4ab3a1368bd4615e4e6d0224ab71a016baf8520a332c9778737";

// Rows must use canonical text, because to_string() has to return the same string. Codes are
// varints, low seven bits first: udp is 273 and gives 91 02. Ports stay two big-endian bytes, so
// 4001 is 0f a1.
TEST(Multiaddr, TextAndBinaryFormsAgree) {
  const struct {
    std::string text;
    std::string hex;
  } cases[] = {
      {"/ip4/127.0.0.1/tcp/4001", "047f000001060fa1"},
      {"/ip4/1.2.3.4/tcp/443", "04010203040601bb"},
      {"/ip4/0.0.0.0/tcp/0", "04000000000600"
                             "00"},
      {"/ip6/::1/tcp/4001", "2900000000000000000000000000000001060fa1"},
      {"/ip6/2001:db8::1/tcp/80", "2920010db8000000000000000000000001060050"},
      {"/ip4/10.0.0.1/udp/65535/quic-v1", "040a0000019102ffffcd03"},
      {"/dns4/relay.example/tcp/4001", "360d72656c61792e6578616d706c65060fa1"},
      {"/dns/example.org/tcp/1", "350b6578616d706c652e6f7267060001"},
      {"/dns6/a/tcp/2", "3701610600"
                        "02"},
      {"/ip4/127.0.0.1/tcp/4001/ws", "047f000001060fa1dd03"},
      {"/p2p-circuit", "a202"},
      {std::string("/p2p/") + CLIENT, "a50326" + CLIENT_HEX},
      {std::string("/ip4/127.0.0.1/tcp/4001/p2p/") + RELAY, "047f000001060fa1a50326" + RELAY_HEX},
      {std::string("/ip4/127.0.0.1/tcp/4001/p2p/") + RELAY + "/p2p-circuit/p2p/" + CLIENT,
       "047f000001060fa1a50326" + RELAY_HEX + "a202" + "a50326" + CLIENT_HEX},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto from_text = Multiaddr::parse(c.text);
    // ASSERT leaves the test on failure, as the next lines dereference the optional.
    ASSERT_TRUE(from_text);
    EXPECT_EQ(to_hex(from_text->to_bytes()), c.hex);
    EXPECT_EQ(from_text->to_string(), c.text);
    auto from_bytes = Multiaddr::from_bytes(hex(c.hex));
    ASSERT_TRUE(from_bytes);
    EXPECT_EQ(*from_bytes, *from_text);
  }
}

TEST(Multiaddr, ReadsAliasesAndOtherPeerIdSpellings) {
  auto a = Multiaddr::parse(std::string("/ipfs/") + RELAY);
  auto b = Multiaddr::parse("/p2p/bafzaajaiaejcahwr5d5ofrfbis4l5d6uwr57hu5tjodrypfm6yaq6dsc2r2pzyt6");
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  // Equality compares the stored components, so both spellings must decode to the same value
  // bytes.
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(a->to_string(), std::string("/p2p/") + RELAY);
}

// Number rows sit just past a limit: 65536 is one above the largest two-byte port, 256 one above
// the largest octet.
TEST(Multiaddr, RefusesBadText) {
  const struct {
    const char* why;
    const char* text;
  } cases[] = {
      {"empty", ""},
      {"no leading slash", "ip4/1.2.3.4"},
      {"slash only", "/"},
      {"trailing slash", "/ip4/1.2.3.4/"},
      {"unknown protocol", "/foo/1"},
      {"missing value", "/tcp"},
      {"octet above 255", "/ip4/256.0.0.1"},
      {"three octets", "/ip4/1.2.3"},
      {"leading zero octet", "/ip4/01.2.3.4"},
      {"ip6 text in ip4", "/ip4/::1"},
      {"bad ip6", "/ip6/1:::2"},
      {"port above 65535", "/tcp/65536"},
      {"negative port", "/tcp/-1"},
      {"signed port", "/tcp/+1"},
      {"port with letters", "/tcp/80a"},
      {"empty dns name", "/dns4//tcp/1"},
      {"bad PeerId", "/p2p/12D3KooWnotapeerid"},
      {"value on a value-less protocol", "/p2p-circuit/x"},
      {"empty segment", "/ip4/1.2.3.4//tcp/1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_FALSE(Multiaddr::parse(c.text));
  }
}

// A length must fit the bytes that remain: 0d promises 13 name bytes where five follow, and the
// cut peer id has 10 of its 38. The name a/b has a correct length but is refused, since its slash
// would split it when written as text.
TEST(Multiaddr, RefusesBadBinary) {
  const struct {
    const char* why;
    std::string hex;
  } cases[] = {
      {"empty", ""},
      {"unknown code", "0501"},
      {"ip4 cut short", "047f0000"},
      {"port cut short", "047f00000106"},
      {"name length past the end", "360d72656c6179"},
      {"name containing a slash", "3603612f62"},
      {"p2p value that is not a multihash", "a50302ffff"},
      {"p2p length past the end", "a50326" + RELAY_HEX.substr(0, 20)},
      {"overlong code varint", "8400"},
      {"code varint cut off", "047f000001a5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_FALSE(Multiaddr::from_bytes(hex(c.hex)));
  }
  EXPECT_FALSE(Multiaddr::from_bytes(Bytes(MAX_MULTIADDR_BYTES + 1, 0xa2)));
}

TEST(Multiaddr, BuildsCircuitAddresses) {
  const auto relay = PeerId::parse(RELAY).value();
  const auto client = PeerId::parse(CLIENT).value();
  const Multiaddr addr = Multiaddr::ip4_tcp({127, 0, 0, 1}, 4001).with_p2p(relay).with_circuit().with_p2p(client);
  EXPECT_EQ(addr.to_string(), std::string("/ip4/127.0.0.1/tcp/4001/p2p/") + RELAY + "/p2p-circuit/p2p/" + CLIENT);
  // Two /p2p components are present and the client's is last, so the relay must not be returned.
  EXPECT_EQ(addr.last_peer_id(), client);
  EXPECT_FALSE(Multiaddr::ip6_tcp({}, 1).last_peer_id());
  EXPECT_EQ(Multiaddr::ip6_tcp({}, 1).to_string(), "/ip6/::/tcp/1");
}

}  // namespace
}  // namespace tarnwick::p2p
