// The small codecs under everything else: unsigned varints, base58btc,
// base32 and hex text, multihashes, PeerIds in bytes and text, and multiaddrs
// in bytes (as Identify and Circuit Relay carry them) and text.
//
// Input: a selector byte, then the bytes or text. Each accepted value must
// have exactly one spelling: decoding and encoding again gives the input back.
#include <algorithm>
#include <cctype>
#include <string>

#include "fuzz/fuzz_support.h"
#include "p2p/identity/peer_id.h"
#include "p2p/multiaddr/multiaddr.h"
#include "p2p/wire/base58.h"
#include "p2p/wire/multihash.h"
#include "p2p/wire/varint.h"

using namespace tarnwick::p2p;
using fuzz::FuzzReader;

namespace {

void fuzz_varint(ByteView bytes) {
  const VarintPrefix p = peek_uvarint(bytes);
  Cursor c(bytes);
  const auto v = read_uvarint(c);
  FUZZ_CHECK(v.has_value() == (p.status == VarintStatus::Ok));
  if (!v) {
    FUZZ_CHECK(c.position() == 0);
    // Incomplete means a longer input could still be valid.
    if (p.status == VarintStatus::Incomplete) FUZZ_CHECK(bytes.size() < MAX_VARINT_BYTES);
    return;
  }
  FUZZ_CHECK(*v == p.value && *v <= MAX_VARINT_VALUE && c.position() == p.length);
  const Bytes again = encode_uvarint(*v);
  FUZZ_CHECK(again.size() == p.length && uvarint_size(*v) == p.length);
  FUZZ_CHECK(std::equal(again.begin(), again.end(), bytes.begin()));
}

void fuzz_base58(ByteView bytes) {
  const std::string_view text = as_text(bytes);
  if (const auto decoded = base58btc_decode(text)) FUZZ_CHECK(base58btc_encode(*decoded) == text);
  // And the other way: any bytes whose text fits the limit come back.
  if (bytes.size() <= 128) {
    const std::string encoded = base58btc_encode(bytes);
    const auto back = base58btc_decode(encoded);
    if (!bytes.empty()) FUZZ_CHECK(back && *back == Bytes(bytes.begin(), bytes.end()));
  }
}

void fuzz_base32(ByteView bytes) {
  const std::string_view text = as_text(bytes);
  if (const auto decoded = base32_lower_decode(text)) FUZZ_CHECK(base32_lower_encode(*decoded) == text);
  if (bytes.size() <= 150) {
    const auto back = base32_lower_decode(base32_lower_encode(bytes));
    FUZZ_CHECK(back && *back == Bytes(bytes.begin(), bytes.end()));
  }
}

void fuzz_hex(ByteView bytes) {
  const std::string_view text = as_text(bytes);
  if (const auto decoded = hex_decode(text)) {
    std::string lower(text);
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    FUZZ_CHECK(hex_encode(*decoded) == lower);
  }
  const auto back = hex_decode(hex_encode(bytes));
  FUZZ_CHECK(back && *back == Bytes(bytes.begin(), bytes.end()));
}

void fuzz_multihash(ByteView bytes) {
  const auto mh = parse_multihash(bytes);
  if (!mh) return;
  FUZZ_CHECK(mh->code == MULTIHASH_IDENTITY || mh->code == MULTIHASH_SHA2_256);
  if (mh->code == MULTIHASH_IDENTITY) FUZZ_CHECK(multihash_identity(mh->digest) == Bytes(bytes.begin(), bytes.end()));
  else FUZZ_CHECK(mh->digest.size() == 32);
}

void check_peer_id(const PeerId& id) {
  const auto again = PeerId::from_bytes(id.bytes());
  FUZZ_CHECK(again && *again == id);
  const auto parsed = PeerId::parse(id.to_string());
  FUZZ_CHECK(parsed && *parsed == id);
}

void fuzz_peer_id_bytes(ByteView bytes) {
  const auto id = PeerId::from_bytes(bytes);
  if (!id) return;
  FUZZ_CHECK(id->bytes() == Bytes(bytes.begin(), bytes.end()));
  check_peer_id(*id);
}

void fuzz_peer_id_text(ByteView bytes) {
  if (const auto id = PeerId::parse(as_text(bytes))) check_peer_id(*id);
}

void check_multiaddr(const Multiaddr& m) {
  const Bytes b = m.to_bytes();
  FUZZ_CHECK(b.size() <= MAX_MULTIADDR_BYTES);
  const auto from_bytes = Multiaddr::from_bytes(b);
  FUZZ_CHECK(from_bytes ? *from_bytes == m : m.empty());
  // Text may be refused past its own limit (a value-less component such as
  // /webtransport spells 2 bytes in 13 characters).
  const std::string text = m.to_string();
  const auto parsed = Multiaddr::parse(text);
  if (text.size() <= 4 * MAX_MULTIADDR_BYTES) FUZZ_CHECK(parsed ? *parsed == m : m.empty());
  m.last_peer_id();
}

void fuzz_multiaddr_bytes(ByteView bytes) {
  const auto m = Multiaddr::from_bytes(bytes);
  if (!m) return;
  FUZZ_CHECK(m->to_bytes() == Bytes(bytes.begin(), bytes.end()));
  check_multiaddr(*m);
}

void fuzz_multiaddr_text(ByteView bytes) {
  if (const auto m = Multiaddr::parse(as_text(bytes))) check_multiaddr(*m);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzReader in(data, size);
  const std::uint8_t selector = in.u8();
  const ByteView rest = in.rest();
  switch (selector % 9) {
    case 0: fuzz_varint(rest); break;
    case 1: fuzz_base58(rest); break;
    case 2: fuzz_base32(rest); break;
    case 3: fuzz_hex(rest); break;
    case 4: fuzz_multihash(rest); break;
    case 5: fuzz_peer_id_bytes(rest); break;
    case 6: fuzz_peer_id_text(rest); break;
    case 7: fuzz_multiaddr_bytes(rest); break;
    case 8: fuzz_multiaddr_text(rest); break;
  }
  return 0;
}
