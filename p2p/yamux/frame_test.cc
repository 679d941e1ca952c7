/*
 * Pins the Yamux header layout byte for byte, using complete frames for common actions and a few
 * headers the parser has to refuse.
 */
#include "p2p/yamux/frame.h"

#include <gtest/gtest.h>

#include "p2p/test_support.h"

namespace tarnwick::p2p {
namespace {

using namespace yamux_flag;
using testing::hex;
using testing::to_hex;

// Each row is checked both ways, so a field swapped identically in writer and parser would still
// fail against the fixed hex. The grant row shows the big-endian length: 100000 is 0x000186a0.
TEST(YamuxFrame, HeadersMatchPublishedLayout) {
  const struct {
    const char* what;
    YamuxHeader header;
    const char* hex;
  } cases[] = {
      {"open stream 1", {YamuxType::WindowUpdate, SYN, 1, 0}, "000100010000000100000000"},
      {"ack stream 1", {YamuxType::WindowUpdate, ACK, 1, 0}, "000100020000000100000000"},
      {"20 data bytes on stream 2", {YamuxType::Data, 0, 2, 20}, "000000000000000200000014"},
      {"grant 100000 on stream 1", {YamuxType::WindowUpdate, 0, 1, 100000}, "0001000000000001000186a0"},
      {"half-close stream 1", {YamuxType::WindowUpdate, FIN, 1, 0}, "000100040000000100000000"},
      {"reset stream 1", {YamuxType::Data, RST, 1, 0}, "000000080000000100000000"},
      {"ping request 7", {YamuxType::Ping, SYN, 0, 7}, "000200010000000000000007"},
      {"ping response 7", {YamuxType::Ping, ACK, 0, 7}, "000200020000000000000007"},
      {"go away normal", {YamuxType::GoAway, 0, 0, 0}, "000300000000000000000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes out;
    append_yamux_header(out, c.header);
    EXPECT_EQ(to_hex(out), c.hex);
    EXPECT_EQ(parse_yamux_header(hex(c.hex)), c.header);
  }
}

// Each row breaks one rule of an otherwise plausible header. Type 4 is the first value past
// GoAway, and the two length cases sit one byte either side of twelve.
TEST(YamuxFrame, RefusesBadHeaders) {
  const struct {
    const char* why;
    const char* hex;
  } cases[] = {
      {"version 1", "010100010000000100000000"},
      {"type 4", "000400000000000000000000"},
      {"eleven bytes", "0001000100000001000000"},
      {"thirteen bytes", "00010001000000010000000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_FALSE(parse_yamux_header(hex(c.hex)));
  }
}

}  // namespace
}  // namespace tarnwick::p2p
