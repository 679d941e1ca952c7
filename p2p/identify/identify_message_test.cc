/*
 * Checks the Identify codec against a fixed js-libp2p message, against its own expected bytes, and
 * at the edges of its input. The first two cases carry the same values in different field orders,
 * which shows that decoding does not depend on the order while encoding has a fixed one.
 */
#include "p2p/identify/identify_message.h"

#include <gtest/gtest.h>

#include "p2p/multiaddr/multiaddr.h"
#include "p2p/test_support.h"

namespace tarnwick::p2p {
namespace {

using testing::hex;
using testing::to_hex;

// js-libp2p's encoding of a small Identify (fields 5, 6, 1, 2, 4, 3).
constexpr const char* JS_IDENTIFY =
    "2a0a697066732f302e312e30320972656c61792f302e310a24080112201ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42"
    "d474fce27e1208047f000001060fa12208047f00000106c3501a0e2f697066732f69642f312e302e301a102f697066732f70696e672f312e"
    "302e30";

TEST(IdentifyMessage, DecodesJsFieldOrder) {
  auto info = decode_identify(hex(JS_IDENTIFY));
  // ASSERT stops the test here on failure, since the lines below dereference the optional.
  ASSERT_TRUE(info);
  EXPECT_EQ(info->protocol_version, "ipfs/0.1.0");
  EXPECT_EQ(info->agent_version, "relay/0.1");
  EXPECT_EQ(to_hex(*info->public_key), "080112201ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27e");
  ASSERT_EQ(info->listen_addrs.size(), 1u);
  EXPECT_EQ(Multiaddr::from_bytes(info->listen_addrs[0])->to_string(), "/ip4/127.0.0.1/tcp/4001");
  EXPECT_EQ(Multiaddr::from_bytes(*info->observed_addr)->to_string(), "/ip4/127.0.0.1/tcp/50000");
  EXPECT_EQ(info->protocols, (std::vector<std::string>{"/ipfs/id/1.0.0", "/ipfs/ping/1.0.0"}));
}

TEST(IdentifyMessage, EncodesInFieldOrderAndRoundTrips) {
  IdentifyInfo info;
  info.public_key = hex("080112201ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27e");
  info.listen_addrs.push_back(Multiaddr::parse("/ip4/127.0.0.1/tcp/4001")->to_bytes());
  info.protocols = {"/ipfs/id/1.0.0", "/ipfs/ping/1.0.0"};
  info.observed_addr = Multiaddr::parse("/ip4/127.0.0.1/tcp/50000")->to_bytes();
  info.protocol_version = "ipfs/0.1.0";
  info.agent_version = "relay/0.1";
  const Bytes encoded = encode_identify(info);
  // The values match JS_IDENTIFY but the bytes do not: the encoder writes fields by number, so the
  // public key leads and the protocols come before the observed address.
  EXPECT_EQ(to_hex(encoded),
            "0a24080112201ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27e1208047f000001060fa11a0e2f69"
            "7066732f69642f312e302e301a102f697066732f70696e672f312e302e302208047f00000106c3502a0a697066732f302e312e30"
            "320972656c61792f302e31");
  auto back = decode_identify(encoded);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->protocols, info.protocols);
  EXPECT_EQ(back->agent_version, info.agent_version);
}

TEST(IdentifyMessage, RefusesMalformedAndOversizeMessages) {
  // The first four bytes of JS_IDENTIFY, which end inside the protocol version.
  EXPECT_FALSE(decode_identify(hex("2a0a6970")));
  // At 8193 bytes, one over the limit, the message is refused by size before parsing starts.
  EXPECT_FALSE(decode_identify(Bytes(MAX_IDENTIFY_BYTES + 1, 0)));
  // Empty input has no field to read and no error, so the result is a record with nothing set,
  // distinct from nullopt.
  auto empty = decode_identify({});
  ASSERT_TRUE(empty) << "a push may leave every field out";
  EXPECT_FALSE(empty->public_key);
}

}  // namespace
}  // namespace tarnwick::p2p
