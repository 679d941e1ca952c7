/*
 * Drives the reader, listener and initiator through their public calls with hand-built byte
 * streams, without any transport. The tests cover the wire encoding, acceptance, refusal,
 * malformed input and the limit on proposals, and one connects an initiator directly to a
 * listener. Expected replies are built with encode_multistream_message, so the fixed hex in the
 * first test is what anchors the others to the wire format.
 */
#include "p2p/multistream/multistream.h"

#include <gtest/gtest.h>

#include "p2p/test_support.h"

namespace tarnwick::p2p {
namespace {

using testing::hex;
using testing::to_hex;

const std::vector<std::string> RELAY_PROTOCOLS = {"/ipfs/id/1.0.0", "/ipfs/ping/1.0.0",
                                                  "/libp2p/circuit/relay/0.2.0/hop"};

TEST(Multistream, EncodesMessagesAsPublished) {
  const struct {
    const char* text;
    const char* hex;
  } cases[] = {
      {"/multistream/1.0.0", "132f6d756c746973747265616d2f312e302e300a"},
      {"/noise", "072f6e6f6973650a"},
      {"/yamux/1.0.0", "0d2f79616d75782f312e302e300a"},
      {"na", "036e610a"},
      {"/ipfs/id/1.0.0", "0f2f697066732f69642f312e302e300a"},
      {"/ipfs/ping/1.0.0", "112f697066732f70696e672f312e302e300a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(to_hex(encode_multistream_message(c.text)), c.hex);
  }
  // The text has 31 characters, and the newline makes 32, or 0x20. The stop protocol is one
  // character longer.
  EXPECT_EQ(encode_multistream_message("/libp2p/circuit/relay/0.2.0/hop")[0], 0x20);
  EXPECT_EQ(encode_multistream_message("/libp2p/circuit/relay/0.2.0/stop")[0], 0x21);
}

// Header, proposal and the first protocol bytes arrive in a single read. The listener must answer
// the first two in order and hand back the last three bytes untouched, since they are not a
// multistream message.
TEST(Multistream, ListenerAcceptsProposalInOneReadAndKeepsLeftover) {
  MultistreamListener listener(RELAY_PROTOCOLS);
  Bytes in = encode_multistream_message(MULTISTREAM_HEADER);
  append(in, encode_multistream_message("/libp2p/circuit/relay/0.2.0/hop"));
  append(in, hex("020800"));  // the first hop message, sent eagerly
  EXPECT_EQ(listener.on_bytes(in), NegotiationState::Selected);
  EXPECT_EQ(listener.selected(), "/libp2p/circuit/relay/0.2.0/hop");
  Bytes expected = encode_multistream_message(MULTISTREAM_HEADER);
  append(expected, encode_multistream_message("/libp2p/circuit/relay/0.2.0/hop"));
  EXPECT_EQ(listener.take_output(), expected);
  EXPECT_EQ(to_hex(listener.take_leftover()), "020800");
}

TEST(Multistream, ListenerRefusesUnknownProtocolsAndKeepsListening) {
  MultistreamListener listener({"/noise"});
  Bytes in = encode_multistream_message(MULTISTREAM_HEADER);
  append(in, encode_multistream_message("/tls/1.0.0"));
  // Fed byte by byte: message boundaries must not depend on read sizes.
  for (std::uint8_t b : in) EXPECT_EQ(listener.on_bytes(ByteView(&b, 1)), NegotiationState::Negotiating);
  Bytes expected = encode_multistream_message(MULTISTREAM_HEADER);
  append(expected, encode_multistream_message("na"));
  EXPECT_EQ(listener.take_output(), expected);
  EXPECT_EQ(listener.on_bytes(encode_multistream_message("ls")), NegotiationState::Negotiating);
  // Holds only the new "na", because the earlier replies were taken above.
  EXPECT_EQ(listener.take_output(), encode_multistream_message("na"));
  EXPECT_EQ(listener.on_bytes(encode_multistream_message("/noise")), NegotiationState::Selected);
  EXPECT_EQ(listener.take_output(), encode_multistream_message("/noise"));
  EXPECT_TRUE(listener.take_leftover().empty());
}

// Each row must fail in a single call, not wait for more input. 022f6e has its two bytes but ends
// in "n". 8000 is zero padded to two bytes. 818008 decodes to 1 + 8 * 16384 = 131073, far above
// 1024, and fails with no body present. The TLS record's first byte, 0x16, reads as a length of
// 22, and the 22nd byte after it is not a newline.
TEST(Multistream, ListenerFailsOnBadInput) {
  const struct {
    const char* why;
    Bytes bytes;
  } cases[] = {
      {"no header first", encode_multistream_message("/noise")},
      {"other multistream version", encode_multistream_message("/multistream/2.0.0")},
      {"missing newline", hex("022f6e")},
      {"zero-length message", hex("00")},
      {"overlong length prefix", hex("8000")},
      {"message above the size limit", hex("818008")},
      {"a TLS record instead of a message", hex("16030102000100fc0303000000000000000000000000000000")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    MultistreamListener listener({"/noise"});
    EXPECT_EQ(listener.on_bytes(c.bytes), NegotiationState::Failed);
  }
}

TEST(Multistream, ListenerGivesUpAfterTooManyProposals) {
  MultistreamListener listener({"/noise"});
  Bytes in = encode_multistream_message(MULTISTREAM_HEADER);
  // The <= makes 33 proposals, one more than the limit, so the last one tips the listener into
  // Failed. The header does not count.
  for (std::size_t i = 0; i <= MAX_MULTISTREAM_PROPOSALS; ++i) append(in, encode_multistream_message("/x"));
  EXPECT_EQ(listener.on_bytes(in), NegotiationState::Failed);
}

TEST(Multistream, InitiatorAndListenerAgree) {
  MultistreamInitiator initiator("/libp2p/circuit/relay/0.2.0/stop");
  MultistreamListener listener({"/libp2p/circuit/relay/0.2.0/stop"});
  // One flight from the initiator is enough for the listener to finish; its reply then finishes
  // the initiator.
  EXPECT_EQ(listener.on_bytes(initiator.start()), NegotiationState::Selected);
  Bytes reply = listener.take_output();
  append(reply, hex("08012064"));  // the listener's first protocol bytes
  EXPECT_EQ(initiator.on_bytes(reply), NegotiationState::Selected);
  EXPECT_EQ(to_hex(initiator.take_leftover()), "08012064");
}

// Only "na" counts as Refused, after which the connection is still in step. An echo of another
// protocol, or a correct echo with no header before it, is a protocol error and gives Failed.
TEST(Multistream, InitiatorSeesRefusalAndGarbage) {
  {
    MultistreamInitiator initiator("/libp2p/circuit/relay/0.2.0/stop");
    Bytes reply = encode_multistream_message(MULTISTREAM_HEADER);
    append(reply, encode_multistream_message("na"));
    EXPECT_EQ(initiator.on_bytes(reply), NegotiationState::Refused);
  }
  {
    MultistreamInitiator initiator("/a");
    Bytes reply = encode_multistream_message(MULTISTREAM_HEADER);
    append(reply, encode_multistream_message("/b"));
    EXPECT_EQ(initiator.on_bytes(reply), NegotiationState::Failed) << "echo of another protocol";
  }
  {
    MultistreamInitiator initiator("/a");
    EXPECT_EQ(initiator.on_bytes(encode_multistream_message("/a")), NegotiationState::Failed) << "no header";
  }
}

}  // namespace
}  // namespace tarnwick::p2p
