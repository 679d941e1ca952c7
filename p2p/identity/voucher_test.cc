/*
 * Checks reservation vouchers from payload to sealed envelope and back, using fixed seeds so that
 * the bytes can be compared exactly. The voucher is encoded first, then signed with its domain and
 * type, then wrapped with the signer's key. Refusal tests change one part at a time, and a final
 * test exercises the envelope layer with another record type.
 */
#include "p2p/identity/voucher.h"

#include <gtest/gtest.h>

#include "p2p/identity/envelope.h"
#include "p2p/test_support.h"

namespace tarnwick::p2p {
namespace {

using testing::hex;
using testing::to_hex;

// The seed must hold at least 32 bytes: the span is built from the pointer and a fixed length,
// without looking at seed.size().
Ed25519KeyPair key_from_seed(const Bytes& seed) {
  return Ed25519KeyPair::from_seed(std::span<const std::uint8_t, 32>(seed.data(), 32));
}

const Bytes RELAY_SEED = hex("7e0830617c4a7de83925dfb2694556b12936c477a0e1feb2e148ec9da60fee7d");
const Bytes CLIENT_SEED(32, 0x11);

// Each id is a field of 0x26 = 38 bytes: 00 24 and a 36-byte key encoding. After tag 18, the
// varint 90 fe cf aa 06 is 1700003600. The total is 40 + 40 + 6 = 86 bytes, the 0x56 seen in the
// envelope.
constexpr const char* VOUCHER_PAYLOAD =
    "0a260024080112201ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27e"
    "1226002408011220d04ab232742bb4ab3a1368bd4615e4e6d0224ab71a016baf8520a332c9778737"
    "1890fecfaa06";

constexpr const char* VOUCHER_ENVELOPE =
    "0a24080112201ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27e"
    "12020302"
    "1a56"
    "0a260024080112201ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27e"
    "1226002408011220d04ab232742bb4ab3a1368bd4615e4e6d0224ab71a016baf8520a332c97787371890fecfaa06"
    "2a40"
    "1e8273995c966630a61dc6f53359f18934f07accceacd6065aef04858ea70b1b"
    "7d3e25bfadc8ab2d2a023bb4bb186af4f7c3ecfecad18862356a72cd31f50d0a";

ReservationVoucher sample_voucher() {
  auto relay = key_from_seed(RELAY_SEED);
  auto client = key_from_seed(CLIENT_SEED);
  return {PeerId::from_public_key(relay.public_key_proto()), PeerId::from_public_key(client.public_key_proto()),
          1700003600};
}

TEST(Voucher, EncodesAndSealsKnownBytes) {
  const ReservationVoucher v = sample_voucher();
  EXPECT_EQ(to_hex(encode_voucher(v)), VOUCHER_PAYLOAD);
  const Bytes signing = envelope_signing_input(RESERVATION_VOUCHER_DOMAIN, RESERVATION_VOUCHER_PAYLOAD_TYPE,
                                               encode_voucher(v));
  // The length prefixes are 0x11 = 17 for the domain, 02 for the type and 0x56 = 86 for the
  // payload.
  EXPECT_EQ(to_hex(signing), std::string("116c69627032702d72656c61792d72737670"
                                         "020302"
                                         "56") +
                                 VOUCHER_PAYLOAD);
  // Ed25519 signatures are deterministic, so the sealed bytes can be compared whole.
  EXPECT_EQ(to_hex(seal_voucher(key_from_seed(RELAY_SEED), v)), VOUCHER_ENVELOPE);
}

TEST(Voucher, OpensAndChecksTheSigner) {
  auto opened = open_voucher(hex(VOUCHER_ENVELOPE));
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->relay, sample_voucher().relay);
  EXPECT_EQ(opened->peer, sample_voucher().peer);
  EXPECT_EQ(opened->expiration, 1700003600u);

  // Signed by the client while naming the relay: a valid envelope, a false voucher.
  const Bytes forged = seal_voucher(key_from_seed(CLIENT_SEED), sample_voucher());
  EXPECT_FALSE(open_voucher(forged));
}

TEST(Voucher, RefusesTamperedEnvelopes) {
  const Bytes good = hex(VOUCHER_ENVELOPE);
  // The signer field takes bytes 0 to 37, the type field 38 to 41, and the payload starts at 44.
  // Offset 10 therefore hits the raw key past its header, 40 the first type byte, and 127 the
  // third byte of the expiration varint, which still parses after the flip.
  const struct {
    const char* why;
    std::size_t offset;  // byte flipped
  } cases[] = {
      {"signer key", 10},
      {"payload type", 40},
      {"payload (expiration)", 127},
      {"signature", good.size() - 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Bytes bad = good;
    bad[c.offset] ^= 0x01;
    EXPECT_FALSE(open_voucher(bad));
  }
  // The same payload signed for another domain.
  const Bytes other_domain = seal_envelope(key_from_seed(RELAY_SEED), "libp2p-peer-record",
                                           RESERVATION_VOUCHER_PAYLOAD_TYPE, hex(VOUCHER_PAYLOAD));
  // The domain is not in the envelope, so the mismatch can only surface when the signature is
  // checked against the expected domain.
  EXPECT_FALSE(open_voucher(other_domain));
  // Dropping the last byte leaves 63 bytes where the signature field announces 64.
  EXPECT_FALSE(open_voucher(Bytes(good.begin(), good.end() - 1)));
}

TEST(Envelope, RoundTripsAnyRecordAndNamesTheSigner) {
  auto key = Ed25519KeyPair::generate();
  const Bytes type = hex("0301");
  const Bytes sealed = seal_envelope(key, "libp2p-peer-record", type, as_bytes("record"));
  auto opened = open_envelope(sealed, "libp2p-peer-record", type);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->signer, PeerId::from_public_key(key.public_key_proto()));
  EXPECT_EQ(as_text(opened->payload), "record");
  // The right domain with the wrong type, then the reverse, so each check is shown to work alone.
  EXPECT_FALSE(open_envelope(sealed, "libp2p-peer-record", hex("0302"))) << "wrong payload type";
  EXPECT_FALSE(open_envelope(sealed, "libp2p-relay-rsvp", type)) << "wrong domain";
}

}  // namespace
}  // namespace tarnwick::p2p
