/*
 * Pins the wire format of the relay messages by comparing encoder output with fixed hex and by
 * decoding fixed hex back into fields. It also checks that damaged or oversized input is refused.
 * Since the expected bytes are written out by hand and not produced by the encoders, an error made
 * alike in encoding and decoding would still show up.
 */
#include "p2p/circuit_relay/messages.h"

#include <gtest/gtest.h>

#include "p2p/test_support.h"

namespace tarnwick::p2p {
namespace {

using testing::hex;
using testing::to_hex;

// Each id is 38 bytes, which is why 26, the length in hex, stands before it in the expected
// strings.
const std::string RELAY = "0024080112201ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27e";
const std::string CLIENT = "002408011220d04ab232742bb4ab3a1368bd4615e4e6d0224ab71a016baf8520a332c9778737";
const std::string DST = "002408011220a09aa5f47a6759802ff955f8dc2d2a14a5c99d23be97f864127ff9383455a4f0";
const RelayLimit DEFAULT_LIMIT{120, 131072};

TEST(RelayMessages, EncodesKnownHopMessages) {
  HopMessage reserve;
  reserve.type = static_cast<std::uint64_t>(HopType::Reserve);
  EXPECT_EQ(to_hex(encode_hop(reserve)), "0800") << "type 0 is still written";

  HopMessage ok = hop_status(RelayStatus::Ok);
  ok.reservation = RelayReservation{1700003600, {hex("047f000001060fa1a50326" + RELAY)}, std::nullopt};
  ok.limit = DEFAULT_LIMIT;
  EXPECT_EQ(to_hex(encode_hop(ok)), "08021a390890fecfaa061231047f000001060fa1a50326" + RELAY + "22060878108080082864");

  // 201 does not fit in the seven bits of one varint byte, so it becomes c9 01 (73 with the
  // continuation bit, then 1). Its key is 28, field 5 shifted left by three.
  EXPECT_EQ(to_hex(encode_hop(hop_status(RelayStatus::ResourceLimitExceeded))), "080228c901");
  EXPECT_EQ(to_hex(encode_hop(hop_status(RelayStatus::NoReservation))), "080228cc01");

  HopMessage connected = hop_status(RelayStatus::Ok);
  connected.limit = DEFAULT_LIMIT;
  EXPECT_EQ(to_hex(encode_hop(connected)), "080222060878108080082864");
}

TEST(RelayMessages, EncodesKnownStopMessages) {
  StopMessage connect;
  connect.type = static_cast<std::uint64_t>(StopType::Connect);
  connect.peer = RelayPeer{hex(CLIENT), {}};
  connect.limit = DEFAULT_LIMIT;
  EXPECT_EQ(to_hex(encode_stop(connect)), "080012280a26" + CLIENT + "1a06087810808008");
  // Status is field 4 in a stop message, so its key is 20 where a hop message has 28; 100 is 64 in
  // hex.
  EXPECT_EQ(to_hex(encode_stop(stop_status(RelayStatus::Ok))), "08012064");
}

TEST(RelayMessages, DecodesRequestsFromClients) {
  auto connect = decode_hop(hex("080112280a26" + DST));
  ASSERT_TRUE(connect);
  EXPECT_EQ(connect->type, 1u);
  ASSERT_TRUE(connect->peer);
  EXPECT_EQ(to_hex(connect->peer->id), DST);

  auto reply = decode_stop(hex("08012064"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->type, 1u);
  EXPECT_EQ(reply->status, 100u);

  auto ok = decode_hop(hex("08021a390890fecfaa061231047f000001060fa1a50326" + RELAY + "22060878108080082864"));
  ASSERT_TRUE(ok);
  ASSERT_TRUE(ok->reservation);
  EXPECT_EQ(ok->reservation->expire, 1700003600u);
  ASSERT_EQ(ok->reservation->addrs.size(), 1u);
  EXPECT_EQ(ok->limit->duration, 120u);
  EXPECT_EQ(ok->limit->data, 131072u);

  // No bytes at all is a valid message with no fields set.
  auto empty = decode_hop({});
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->type) << "absent type is not RESERVE";
}

TEST(RelayMessages, RefusesMalformedMessages) {
  // The truncated peer claims 42 bytes where 40 follow. The limit case encodes 4294967296, the
  // first duration that 32 bits cannot hold.
  const struct {
    const char* why;
    std::string hex;
  } cases[] = {
      {"truncated peer", "0801122a0a26" + DST},
      {"peer without id", "0801120212 00"},
      {"reservation without expire", "08021a021200"},
      {"limit duration above 32 bits", "080222060880808080 10"},
      {"not protobuf", "ffff"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_FALSE(decode_hop(hex(c.hex)));
  }
  // One byte over the cap, so the size check refuses it before any field is read.
  EXPECT_FALSE(decode_hop(Bytes(MAX_RELAY_MESSAGE_BYTES + 1, 0)));
  // The stop decoder has to refuse a bad nested peer as well.
  EXPECT_FALSE(decode_stop(hex("0800120100")));
}

}  // namespace
}  // namespace tarnwick::p2p
