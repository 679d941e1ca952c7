// The protobuf messages read from peers: Circuit Relay hop and stop messages,
// Identify, public and private keys, signed envelopes and reservation
// vouchers, the Noise handshake payload, the field reader itself and the
// length-prefixed framing they travel in.
//
// Input: a selector byte, then the message. Decoders must refuse or accept
// without fault; what they accept must survive encode and decode unchanged
// (encoders normalise, so encode(decode(x)) is a fixed point).
#include <algorithm>

#include "fuzz/fuzz_support.h"
#include "p2p/circuit_relay/messages.h"
#include "p2p/identify/identify_message.h"
#include "p2p/identity/envelope.h"
#include "p2p/identity/voucher.h"
#include "p2p/wire/protobuf.h"
#include "p2p/wire/varint.h"

using namespace tarnwick::p2p;
using fuzz::FuzzReader;

namespace {

// encode(decode(x)) must decode again and re-encode to the same bytes.
template <class Decode, class Encode>
void check_fixed_point(ByteView message, std::size_t max_size, Decode decode, Encode encode) {
  const auto first = decode(message);
  if (!first) return;
  const Bytes once = encode(*first);
  if (once.size() > max_size) return;  // normalising added forced fields past the limit
  const auto second = decode(once);
  FUZZ_CHECK(second);
  FUZZ_CHECK(encode(*second) == once);
}

bool inside(ByteView part, ByteView whole) {
  return part.empty() || (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

void fuzz_fields(ByteView message) {
  ProtoReader r(message);
  std::size_t fields = 0;
  while (auto f = r.next()) {
    FUZZ_CHECK(f->number != 0);
    FUZZ_CHECK(inside(f->bytes, message));
    FUZZ_CHECK(++fields <= message.size());  // every field takes at least one byte
  }
  // Reading the fields again (as every decoder does) gives the same verdict.
  ProtoReader again(message);
  while (again.next()) {
  }
  FUZZ_CHECK(again.malformed() == r.malformed());
}

void fuzz_keys(ByteView message) {
  if (const auto key = decode_public_key(message)) FUZZ_CHECK(inside(key->data, message));
  if (const auto ed = decode_ed25519_public_key(message)) {
    const auto again = decode_ed25519_public_key(encode_public_key(*ed));
    FUZZ_CHECK(again && *again == *ed);
    FUZZ_CHECK(encode_public_key(*ed).size() == ED25519_PUBLIC_KEY_PROTO_BYTES);
  }
}

void fuzz_private_key(ByteView message) {
  // A stored key is accepted only in the one form the encoder writes.
  if (const auto exact = decode_ed25519_private_key_exact(message)) {
    const auto proto = exact->private_key_proto();
    FUZZ_CHECK(proto.size() == message.size() && std::equal(message.begin(), message.end(), proto.view().begin()));
  }
  const auto pair = decode_ed25519_private_key(message);
  if (!pair) return;
  const auto proto = pair->private_key_proto();
  const auto again = decode_ed25519_private_key(proto.view());
  FUZZ_CHECK(again && again->public_key() == pair->public_key());
}

const Ed25519KeyPair& relay_key() {
  static const Ed25519KeyPair key = fuzz::fixed_ed25519(0x41);
  return key;
}

// A genuine envelope around the fuzz payload: the signature holds, so the
// voucher decoding behind it is reached.
void fuzz_signed_voucher(ByteView payload) {
  const Bytes envelope = seal_envelope(relay_key(), RESERVATION_VOUCHER_DOMAIN, RESERVATION_VOUCHER_PAYLOAD_TYPE,
                                       payload);
  if (envelope.size() > MAX_ENVELOPE_BYTES) {
    FUZZ_CHECK(!open_voucher(envelope));
    return;
  }
  const auto opened = open_envelope(envelope, RESERVATION_VOUCHER_DOMAIN, RESERVATION_VOUCHER_PAYLOAD_TYPE);
  FUZZ_CHECK(opened && opened->payload == Bytes(payload.begin(), payload.end()));
  FUZZ_CHECK(opened->signer == PeerId::from_public_key(relay_key().public_key_proto()));
  // Another domain or payload type must not open it.
  FUZZ_CHECK(!open_envelope(envelope, "libp2p-routing-state", RESERVATION_VOUCHER_PAYLOAD_TYPE));
  const std::uint8_t other_type[] = {0x03, 0x01};
  FUZZ_CHECK(!open_envelope(envelope, RESERVATION_VOUCHER_DOMAIN, other_type));

  const auto voucher = open_voucher(envelope);
  const auto decoded = decode_voucher(payload);
  if (!decoded || decoded->relay != opened->signer) {
    FUZZ_CHECK(!voucher);
    return;
  }
  FUZZ_CHECK(voucher && voucher->peer == decoded->peer && voucher->expiration == decoded->expiration);
}

void fuzz_voucher(ByteView payload) {
  const auto v = decode_voucher(payload);
  if (!v) return;
  const auto again = decode_voucher(encode_voucher(*v));
  FUZZ_CHECK(again && again->relay == v->relay && again->peer == v->peer && again->expiration == v->expiration);
}

void fuzz_envelope(ByteView envelope) {
  // Anything that opens was signed by the key inside it, over this domain.
  if (const auto opened = open_envelope(envelope, RESERVATION_VOUCHER_DOMAIN, RESERVATION_VOUCHER_PAYLOAD_TYPE))
    FUZZ_CHECK(opened->payload_type ==
               Bytes(RESERVATION_VOUCHER_PAYLOAD_TYPE.begin(), RESERVATION_VOUCHER_PAYLOAD_TYPE.end()));
  open_voucher(envelope);
}

void fuzz_noise_payload(ByteView message) {
  const auto p = decode_noise_payload(message);
  if (!p) return;
  const auto again = decode_noise_payload(encode_noise_payload(*p));
  FUZZ_CHECK(again && again->identity_key == p->identity_key && again->identity_sig == p->identity_sig);
}

// The length-prefixed framing, whole and byte by byte.
void fuzz_delimited(FuzzReader& in) {
  const std::size_t max = in.u16() % 8193;
  const ByteView stream = in.rest();
  DelimitedReader whole(max);
  ByteView a = stream;
  const auto status = whole.feed(a);
  DelimitedReader bytewise(max);
  ByteView b = stream;
  auto status_b = DelimitedReader::Status::NeedMore;
  while (!b.empty() && status_b == DelimitedReader::Status::NeedMore) {
    ByteView one = b.first(1);
    status_b = bytewise.feed(one);
    FUZZ_CHECK(one.empty());
    b = b.subspan(1);
    FUZZ_CHECK(bytewise.buffered() <= max + MAX_VARINT_BYTES);
  }
  FUZZ_CHECK(status == status_b && a.size() == b.size());
  if (status == DelimitedReader::Status::Done) {
    FUZZ_CHECK(whole.message() == bytewise.message() && whole.message().size() <= max);
    const Bytes framed = delimited(whole.message());
    FUZZ_CHECK(std::equal(framed.begin(), framed.end(), stream.begin()));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzReader in(data, size);
  const std::uint8_t selector = in.u8();
  if (selector % 11 == 10) {
    fuzz_delimited(in);
    return 0;
  }
  const ByteView message = in.rest();
  switch (selector % 11) {
    case 0: check_fixed_point(message, MAX_RELAY_MESSAGE_BYTES, decode_hop, encode_hop); break;
    case 1: check_fixed_point(message, MAX_RELAY_MESSAGE_BYTES, decode_stop, encode_stop); break;
    case 2: check_fixed_point(message, MAX_IDENTIFY_BYTES, decode_identify, encode_identify); break;
    case 3: fuzz_keys(message); break;
    case 4: fuzz_private_key(message); break;
    case 5: fuzz_envelope(message); break;
    case 6: fuzz_signed_voucher(message); break;
    case 7: fuzz_voucher(message); break;
    case 8: fuzz_noise_payload(message); break;
    case 9: fuzz_fields(message); break;
  }
  return 0;
}
