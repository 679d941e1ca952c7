// Writes the seed corpus of every fuzz target: valid messages and sessions
// made by the library's own encoders, in each target's input layout.
//
//   fuzz_seeds <dir>   writes <dir>/<target>/seed-<n>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "fuzz/fuzz_support.h"
#include "http/uuid.h"
#include "p2p/circuit_relay/messages.h"
#include "p2p/identify/identify_message.h"
#include "p2p/identity/envelope.h"
#include "p2p/identity/voucher.h"
#include "p2p/multiaddr/multiaddr.h"
#include "p2p/multistream/multistream.h"
#include "p2p/tls/certificate_parts.h"
#include "p2p/tls/signed_key.h"
#include "p2p/tls/test_vectors.h"
#include "p2p/wire/base58.h"
#include "p2p/wire/multihash.h"
#include "p2p/wire/protobuf.h"
#include "p2p/wire/varint.h"
#include "p2p/yamux/frame.h"
#include "proxy/proxy_header.h"
#include "relay/base/base64url.h"
#include "relay/base/records.h"
#include "relay/redis/forward_message.h"
#include "relay/redis/pair_session_record.h"
#include "relay/sync/records_writer.h"

using namespace tarnwick::p2p;
using fuzz::NoisePeers;
namespace fs = std::filesystem;

namespace {

// Builds one input field by field, in the order the target reads them.
struct Input {
  // Grows in call order. The methods return a reference to the object they were called on, so a
  // chain begun on Input{} is valid only until the end of that statement; every such chain here is
  // passed straight to put.
  Bytes b;
  Input& u8(std::uint8_t v) {
    b.push_back(v);
    return *this;
  }
  // The argument narrows without a diagnostic: a size above 65535 passed here would be cut to its
  // low 16 bits and no longer match the bytes that follow.
  Input& u16(std::uint16_t v) {
    append_u16_be(b, v);
    return *this;
  }
  Input& u32(std::uint32_t v) {
    append_u32_be(b, v);
    return *this;
  }
  // Adds no length of its own. Where a target expects one, the caller writes it first, as in
  // u16(5).text("hello").
  Input& bytes(ByteView v) {
    append(b, v);
    return *this;
  }
  Input& text(std::string_view v) { return bytes(as_bytes(v)); }
};

// One object serves the whole run and is passed by reference, so numbering goes on across calls
// for the same target.
class Writer {
 public:
  explicit Writer(fs::path root) : root_(std::move(root)) {}

  // A target seen for the first time gets a count of 0 from the map, and the pre-increment makes
  // its first file seed-1. The number is thus the position of the put call: a seed inserted in the
  // middle renumbers those after it. A second run overwrites files with the same numbers but
  // leaves higher ones from an earlier run in place. create_directories accepts a directory that
  // exists and throws when it can't make one.
  void put(const std::string& target, ByteView data) {
    const fs::path dir = root_ / target;
    fs::create_directories(dir);
    const fs::path file = dir / ("seed-" + std::to_string(++count_[target]));
    // Binary mode keeps 0x0a bytes unchanged on platforms that translate line ends. The temporary
    // stream is flushed and closed at the end of the statement.
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), data.size());
  }
  void put(const std::string& target, const Input& in) { put(target, in.b); }

 private:
  fs::path root_;
  std::map<std::string, int> count_;
};

Bytes ms(std::string_view text) { return encode_multistream_message(text); }

// Each input starts with two single bytes, and the peer's stream follows. The last seed differs:
// after its two bytes comes a bare protocol name without multistream framing.
void multistream_seeds(Writer& w) {
  const std::string t = "multistream_fuzz";
  const Bytes header = ms(MULTISTREAM_HEADER);
  // "leftover" stands after the last whole message, so the input holds bytes that belong to
  // whatever follows the negotiation.
  w.put(t, Input{}.u8(0).u8(1).bytes(header).bytes(ms("/noise")).text("leftover"));
  w.put(t, Input{}.u8(0).u8(7).bytes(header).bytes(ms("ls")).bytes(ms("/tls/1.0.0")).bytes(ms("/yamux/1.0.0")));
  w.put(t,
        Input{}.u8(0).u8(2).bytes(header).bytes(ms("/libp2p/circuit/relay/0.2.0/hop")).bytes(delimited(Bytes{8, 0})));
  // The two bytes after the protocol name are a big-endian Noise length of 32 with none of its 32
  // bytes present, a frame cut off right after its prefix.
  w.put(t, Input{}.u8(1).u8(3).bytes(header).bytes(ms("/noise")).bytes(Bytes{0, 32}));
  w.put(t, Input{}.u8(5).u8(4).bytes(header).bytes(ms("na")));
  w.put(t, Input{}.u8(2).u8(5).bytes(header).bytes(ms("/ipfs/id/1.0.0")).bytes(ms("na")));
  w.put(t, Input{}.u8(3).u8(0).text("/ipfs/id/push/1.0.0"));
}

void noise_handshake_seeds(Writer& w) {
  const std::string t = "noise_handshake_fuzz";
  const NoisePeers& p = NoisePeers::get();
  {
    // A genuine initiator's transcript for the raw responder (our ephemeral 0x02).
    NoiseHandshake initiator(NoiseRole::Initiator, p.client, std::nullopt, fuzz::fixed_x25519(0x04));
    // This side exists only to produce the second handshake message, which the initiator needs
    // before it can write the third. The recorded bytes decrypt only for a responder with the same
    // static key and the same ephemeral 0x02, so these values must stay in step with the target's.
    NoiseHandshake responder(NoiseRole::Responder, p.relay, std::nullopt, fuzz::fixed_x25519(0x02));
    const Bytes wire1 = initiator.start();
    responder.on_bytes(wire1);
    initiator.on_bytes(responder.take_output());
    // Only what a responder receives is recorded: the first message, the initiator's third, then a
    // frame with length 3 and the bytes 1, 2, 3. The second message is left out because the
    // target's own responder has to produce it.
    w.put(t, Input{}.u8(0).u8(9).bytes(wire1).bytes(initiator.take_output()).bytes(Bytes{0, 3, 1, 2, 3}));
    // The same opening with nothing after it, so the handshake is left waiting for its third
    // message.
    w.put(t, Input{}.u8(0).u8(1).bytes(wire1));
  }
  {
    // A genuine responder's answer for the raw initiator (its ephemeral 0x02).
    NoiseHandshake initiator(NoiseRole::Initiator, p.client, std::nullopt, fuzz::fixed_x25519(0x02));
    NoiseHandshake responder(NoiseRole::Responder, p.relay, std::nullopt, fuzz::fixed_x25519(0x05));
    responder.on_bytes(initiator.start());
    // The mirror case: an initiator receives just one handshake message, so one answer is enough.
    // The frame after it declares one byte, 0.
    w.put(t, Input{}.u8(1).u8(2).bytes(responder.take_output()).bytes(Bytes{0, 1, 0}));
  }
  // Against a genuine peer: each payload kind, with and without a corrupted message.
  const Bytes some = {0x0a, 0x04, 1, 2, 3, 4, 0x12, 0x02, 5, 6};
  // Two seeds per kind, twelve in all. They cover both lead bytes, 2 and 3, whose fields differ in
  // order and number.
  for (std::uint8_t kind = 0; kind < 6; ++kind) {
    // The u16 before the data is the size of some, which is 10, so "tail" lies outside the counted
    // bytes. The data itself has protobuf form: field 1 with 4 bytes, then field 2 with 2.
    w.put(t, Input{}.u8(2).u8(0).u8(kind).u8(0).u16(0).u8(0).u8(3).u16(0).u16(some.size()).bytes(some).text("tail"));
    // kind % 3 varies the next field along with the kind: kind 4 writes the bytes 3, 4, 1.
    w.put(t, Input{}.u8(3).u8(kind).u8(kind % 3).u8(0).u16(0).u8(0).u8(3).u16(some.size()).bytes(some).text("tail"));
  }
  // The three fields that the loop leaves at zero after the kind are set here to 3, 40 and 1, and
  // in the next seed to 2, 100 and 0x40. These are the corrupted cases.
  w.put(t, Input{}.u8(2).u8(1).u8(0).u8(3).u16(40).u8(1).u8(8).u16(4).u16(0).text("abcd"));
  w.put(t, Input{}.u8(3).u8(0).u8(1).u8(2).u16(100).u8(0x40).u8(8).u16(0));
  // Frames: two whole ones and a partial one.
  Bytes frames;
  append_noise_frame(frames, as_bytes("first"));
  append_noise_frame(frames, {});
  append_noise_frame(frames, as_bytes("second"));
  // Cuts the payload, not the prefix: the last frame still declares six bytes but holds only
  // "seco", so a reader must wait for more after the first two frames.
  frames.resize(frames.size() - 2);
  w.put(t, Input{}.u8(4).u8(6).bytes(frames));
}

void noise_transport_seeds(Writer& w) {
  // Each input is one leading byte and then a small program of operation bytes with their
  // operands. In the first seed, 0 with a u16 length seals "hello", 4 with u16(3) delivers three
  // bytes, 5 delivers the rest and 6 sends "hi" the other way.
  const std::string t = "noise_transport_fuzz";
  // seal "hello", deliver 3 bytes, deliver the rest, we answer.
  w.put(t, Input{}.u8(0).u8(0).u16(5).text("hello").u8(4).u16(3).u8(5).u8(6).u16(2).text("hi"));
  // Two seals, a flipped byte, delivery.
  w.put(t, Input{}.u8(1).u8(0).u16(3).text("abc").u8(0).u16(3).text("def").u8(3).u16(20).u8(1).u8(5));
  // A large message over two frames, a replay, an empty frame, junk.
  w.put(t, Input{}.u8(0).u8(1).u16(100).u8(9).u8(7).u8(5).u8(8).u16(0).u16(40).u8(5));
  w.put(t, Input{}.u8(1).u8(0).u16(1).text("x").u8(7).u8(2).u8(3).text("zzz").u8(5));
}

// The first two inputs are programs, one operation byte and its operands per step; the last two
// are raw wire bytes. Stream ids are written as 128 + id, so 129 is stream 1 and 130 is stream 2.
// Yamux gives odd ids to the client and even ones to the server, which is why the peer opens 2
// while our own first stream is 1.
void yamux_seeds(Writer& w) {
  const std::string t = "yamux_fuzz";
  using namespace yamux_flag;
  // We are the client; the peer opens stream 2 (id byte 130), sends data, FIN.
  Input s;
  s.u8(0);
  // Operation 1 is a frame from the peer: type, flags, id byte, length byte. A length byte of 0 or
  // 5 is followed by no separate length, while 200 is followed by the length as a u16, as in the
  // window update of 4096 below.
  s.u8(1).u8(1).u8(SYN).u8(130).u8(0);                     // WindowUpdate SYN on 2
  s.u8(4);                                                 // accept
  // The first 5 is the length in the header and the u16 counts the payload written after it. They
  // agree here; the second program below makes them differ.
  s.u8(1).u8(0).u8(0).u8(130).u8(5).u16(5).text("hello");  // Data on 2
  s.u8(6).u8(130).u16(100);                                // read
  s.u8(5).u8(130).u16(300).u8(0);                          // write
  s.u8(1).u8(1).u8(ACK).u8(130).u8(200).u16(4096);         // window update
  // Has to come before the ACK and the write on 129, since stream 1 doesn't exist until this step
  // opens it.
  s.u8(3);                                                 // open (id 1)
  s.u8(1).u8(1).u8(ACK).u8(129).u8(0);                     // ACK on 1
  s.u8(5).u8(129).u16(2000).u8(2);                         // write on 1
  s.u8(1).u8(0).u8(FIN).u8(130).u8(0).u16(0);              // FIN on 2
  // The peer's FIN came one step earlier, so this closes the second half of stream 2 before the
  // release.
  s.u8(7).u8(130);                                         // close_write 2
  s.u8(9).u8(130);                                         // release 2
  s.u8(11).u32(0xdeadbeef);                                // ping
  s.u8(8).u8(129);                                         // reset 1
  s.u8(10).u8(0);                                          // go away
  w.put(t, s);

  // Server with small limits: the peer opens more streams than allowed and
  // overruns a window with made-up payload.
  Input m;
  m.u8(3);
  // Opens ids 1, 3, 5, 7, 9 and 11, six streams with id bytes 129 to 139. Ids are odd because the
  // peer is the client this time.
  for (std::uint8_t id = 1; id <= 11; id += 2) m.u8(1).u8(1).u8(SYN).u8(128 + id).u8(0);
  m.u8(4).u8(4);
  // The header declares 2000 bytes but the payload count is 0, so no body is stored in the seed.
  // The next operation, with the same 2000, supplies the made-up one.
  m.u8(1).u8(0).u8(0).u8(129).u8(200).u16(2000).u16(0);
  m.u8(2).u16(2000);
  w.put(t, m);

  // Raw frames for the whole-versus-chunks comparison.
  Bytes wire;
  append_yamux_header(wire, {YamuxType::WindowUpdate, SYN, 1, 0});
  // The 4 must equal the size of "ping" appended next. With any other value the reader would take
  // the following headers from the wrong offset.
  append_yamux_header(wire, {YamuxType::Data, 0, 1, 4});
  append(wire, as_bytes("ping"));
  // In a Ping frame the length field carries an opaque value, here 7, and no payload follows. Ping
  // and GoAway concern the whole session, so both use stream 0.
  append_yamux_header(wire, {YamuxType::Ping, SYN, 0, 7});
  append_yamux_header(wire, {YamuxType::Data, FIN, 1, 0});
  append_yamux_header(wire, {YamuxType::WindowUpdate, SYN | RST, 3, 0});
  append_yamux_header(wire, {YamuxType::GoAway, 0, 0, 0});
  // The same 76 bytes, six 12-byte headers and 4 of payload, go out twice with different lead
  // bytes.
  w.put(t, Input{}.u8(5).u8(11).bytes(wire));
  w.put(t, Input{}.u8(7).u8(3).bytes(wire));
}

// The first byte, 0 to 10, selects the decoder. Some messages are written under more than one
// selector, so a change to ok or voucher alters several seeds.
void protobuf_seeds(Writer& w) {
  const std::string t = "protobuf_fuzz";
  const NoisePeers& p = NoisePeers::get();
  const Multiaddr addr = Multiaddr::ip4_tcp({127, 0, 0, 1}, 4001).with_p2p(p.relay_peer);

  HopMessage reserve;
  reserve.type = static_cast<std::uint64_t>(HopType::Reserve);
  w.put(t, Input{}.u8(0).bytes(encode_hop(reserve)));
  HopMessage connect;
  connect.type = static_cast<std::uint64_t>(HopType::Connect);
  connect.peer = RelayPeer{p.client_peer.bytes(), {addr.to_bytes()}};
  w.put(t, Input{}.u8(0).bytes(encode_hop(connect)));
  HopMessage ok = hop_status(RelayStatus::Ok);
  // The expiry in the reservation and the one inside the voucher are the same number, and the
  // relay named in the voucher is the one that signs it. Keep these in step when editing, or the
  // seed stops being a consistent reservation.
  ok.reservation = RelayReservation{1700000000,
                                    {addr.to_bytes()},
                                    seal_voucher(p.relay_identity, {p.relay_peer, p.client_peer, 1700000000})};
  ok.limit = RelayLimit{120, 131072};
  w.put(t, Input{}.u8(0).bytes(encode_hop(ok)));

  StopMessage stop;
  stop.type = static_cast<std::uint64_t>(StopType::Connect);
  stop.peer = RelayPeer{p.client_peer.bytes(), {}};
  stop.limit = RelayLimit{120, 131072};
  w.put(t, Input{}.u8(1).bytes(encode_stop(stop)));
  w.put(t, Input{}.u8(1).bytes(encode_stop(stop_status(RelayStatus::Ok))));

  IdentifyInfo info;
  info.public_key = p.relay_identity.public_key_proto();
  info.listen_addrs = {addr.to_bytes()};
  info.protocols = {"/ipfs/id/1.0.0", "/ipfs/ping/1.0.0", std::string(HOP_PROTOCOL_ID)};
  info.observed_addr = Multiaddr::ip4_tcp({10, 0, 0, 2}, 50000).to_bytes();
  info.protocol_version = "/tarnwick/relay/1.0.0";
  info.agent_version = "tarnwick-relay/1.0.0";
  w.put(t, Input{}.u8(2).bytes(encode_identify(info)));

  w.put(t, Input{}.u8(3).bytes(p.client_identity.public_key_proto()));
  const auto priv = p.client_identity.private_key_proto();
  w.put(t, Input{}.u8(4).bytes(priv.view()));

  const ReservationVoucher voucher{p.relay_peer, p.client_peer, 1700000000};
  w.put(t, Input{}.u8(5).bytes(seal_voucher(p.relay_identity, voucher)));
  // Selectors 6 and 7 get the bare voucher encoding, while 5 gets it inside its signed envelope.
  w.put(t, Input{}.u8(6).bytes(encode_voucher(voucher)));
  w.put(t, Input{}.u8(7).bytes(encode_voucher(voucher)));
  w.put(t, Input{}.u8(8).bytes(p.relay.payload()));
  w.put(t, Input{}.u8(9).bytes(encode_hop(ok)));
  // Selector 10 takes a u16 ahead of its data, and its message carries a length prefix, unlike the
  // bare encodings above.
  w.put(t, Input{}.u8(10).u16(4096).bytes(delimited(encode_hop(connect))));
}

void wire_seeds(Writer& w) {
  const std::string t = "wire_fuzz";
  const NoisePeers& p = NoisePeers::get();
  const Multiaddr circuit = Multiaddr::parse("/ip4/198.51.100.7/tcp/4001/p2p/" + p.relay_peer.to_string() +
                                             "/p2p-circuit/p2p/" + p.client_peer.to_string())
                                .value();
  const Multiaddr dns = Multiaddr::parse("/dns4/relay.example.com/tcp/443/wss").value();
  const Multiaddr ip6 = Multiaddr::parse("/ip6/2001:db8::1/udp/4001/quic-v1").value();

  // 300 needs two bytes: the low seven bits with the continuation bit give 0xac, and the rest
  // gives 0x02.
  w.put(t, Input{}.u8(0).bytes(encode_uvarint(300)));
  w.put(t, Input{}.u8(0).bytes(encode_uvarint(MAX_VARINT_VALUE)));
  w.put(t, Input{}.u8(1).text(p.relay_peer.to_string()));
  // Leading zero bytes are an edge case of base58, which writes each of them as a leading "1"
  // instead of treating them as part of the number.
  w.put(t, Input{}.u8(1).bytes(Bytes{0, 0, 1, 2, 255}));
  w.put(t, Input{}.u8(2).text(base32_lower_encode(p.client_peer.bytes())));
  w.put(t, Input{}.u8(3).text("00ff10Ab"));
  w.put(t, Input{}.u8(4).bytes(p.relay_peer.bytes()));
  w.put(t, Input{}.u8(4).bytes(multihash_sha256(as_bytes("key"))));
  w.put(t, Input{}.u8(5).bytes(p.client_peer.bytes()));
  w.put(t, Input{}.u8(6).text(p.client_peer.to_string()));
  // Version 1 and the libp2p-key codec, the start of a peer ID in CID form. The "b" put before the
  // text below is the multibase prefix for lowercase base32.
  Bytes cid = {0x01, 0x72};
  append(cid, p.client_peer.bytes());
  w.put(t, Input{}.u8(6).text("b" + base32_lower_encode(cid)));
  // Each address goes out in binary under selector 7 and as text under 8, six seeds in all.
  for (const Multiaddr* m : {&circuit, &dns, &ip6}) {
    w.put(t, Input{}.u8(7).bytes(m->to_bytes()));
    w.put(t, Input{}.u8(8).text(m->to_string()));
  }
}

// ---- The HTTP side: request bodies, queries, fields and targets.

const std::string UUID_TEXT = "67e55044-10b1-426f-9247-bb680e5fe0c8";

// n counts the bytes before encoding, not characters: n = 32 gives 43 characters, leaving aside
// any padding.
std::string b64(std::size_t n, std::uint8_t fill) { return tarnwick::relay::encode_b64url(Bytes(n, fill)); }

void push_body_seeds(Writer& w) {
  const std::string t = "push_body_fuzz";
  tarnwick::relay::PushOpsRequest full;
  // The second record holds the hard values: a non-ASCII letter and quotes that JSON must escape,
  // the largest 64-bit seq and an empty payload.
  full.ops = {{"d1", 1, {1, 2, 3}}, {"d\u00e9vice \"2\"", 18446744073709551615u, {}}};
  full.checkpoints = {{"d1", 10, {4}, 2}};
  full.snapshots = {{"d1", 10, {5, 255}}};
  full.approvals = {{"req", 1, {6}}};
  full.audits = {{"a\n1", 1, {7}}};
  w.put(t, as_bytes(tarnwick::relay::to_json(full)));
  w.put(t, as_bytes(tarnwick::relay::to_json(tarnwick::relay::PushOpsRequest{})));
  w.put(t, as_bytes(std::string_view(R"([[["d",1,[0,1]]],[["d",2,"cA==",3]],[],[["r",4,[9]]],[["a",5,"\u00ff"]]])")));
  // Fields out of order, lists left out, an unknown member "x" and a character spelled as a
  // surrogate pair.
  w.put(
      t,
      as_bytes(std::string_view(
          R"({"audits":[],"ops":[{"payload":"text","seq":7,"device_id":"\ud83d\ude00"}],"x":{"y":[null,true,1.5e3]}})")));
  w.put(t, as_bytes(std::string_view("{\n  \"ops\": [\n    [\"d\", 1, [ 1 , 2 ]]\n  ]\n}\n")));
  // Well-formed JSON with values out of range: a negative seq and 256, which no byte can hold. The
  // next seed is cut off in the middle of the object.
  w.put(t, as_bytes(std::string_view(R"({"ops":[["d",-1,[256]]]})")));
  w.put(t, as_bytes(std::string_view(R"({"ops":[["d",1,[1,2]],)")));
  // Nesting at the reader's limit and one past it, in a value nobody reads.
  for (const std::size_t depth : {126, 127}) {
    // The surrounding object is a level of its own, so 126 brackets nest 127 deep and 127 nest 128
    // deep.
    w.put(t, as_bytes(R"({"ops":[],"x":)" + std::string(depth, '[') + std::string(depth, ']') + "}"));
  }
}

// Lead byte 0 is followed by a whole query string, 1 by just the JSON map that since and
// checkpoint_since carry.
void pull_query_seeds(Writer& w) {
  const std::string t = "pull_query_fuzz";
  w.put(t,
        Input{}.u8(0).text("since=%7B%22d1%22%3A5%7D&checkpoint_since={\"d2\":1}&checkpoints_only=true&wait_ms=5000"));
  w.put(t, Input{}.u8(0).text("wait_ms=+007&checkpoints_only=false&other=%FF&since=%7B%7D"));
  // A repeated key, a name without "=", an empty pair and a percent escape that ends after one
  // digit.
  w.put(t, Input{}.u8(0).text("since=&since=%7B%7D&x&&=y+z%2"));
  // The largest 64-bit value as a sequence number, and one more than that as wait_ms, which no
  // longer fits.
  w.put(t,
        Input{}.u8(0).text("checkpoint_since=%7B%22%C3%A9%22%3A18446744073709551615%7D&wait_ms=18446744073709551616"));
  w.put(t, Input{}.u8(1).text(R"({"d1":5,"d2":0,"d1":7})"));
  w.put(t, Input{}.u8(1).text(R"({"\u00e9":1, "x\"y" : 2 })"));
  w.put(t, Input{}.u8(1).text(R"({"d":-0,"e":1.0})"));
  w.put(t, Input{}.u8(1).text(R"([1,2])"));
}

// In the valid seeds the decoded size lies within the two leading bytes: 32 within 32 to 32, 100
// within 16 to 255, 1 and 2 within 0 to 3. Change them together with the text.
void base64url_seeds(Writer& w) {
  const std::string t = "base64url_fuzz";
  w.put(t, Input{}.u8(32).u8(32).text(b64(32, 0x5a)));
  w.put(t, Input{}.u8(16).u8(255).text(" " + b64(100, 0xa5) + "\t"));
  // Bytes of 0xff reach the letter in which the URL alphabet differs from plain base64: one byte
  // encodes as "_w", two as "__8".
  w.put(t, Input{}.u8(0).u8(3).text(b64(1, 0xff)));
  w.put(t, Input{}.u8(0).u8(3).text(b64(2, 0xff)));
  w.put(t, Input{}.u8(32).u8(32).text(b64(32, 0)));
  // Padded, and the low four bits of "B" are not zero although they belong to no byte. The next
  // text has five characters, a length that no base64 encoding gives.
  w.put(t, Input{}.u8(1).u8(1).text("AB=="));
  w.put(t, Input{}.u8(1).u8(9).text("AAAAB"));
}

void uuid_seeds(Writer& w) {
  const std::string t = "uuid_fuzz";
  std::string upper = UUID_TEXT;
  // toupper is undefined for negative values other than EOF, hence the cast to unsigned char
  // first.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string simple = UUID_TEXT;
  std::erase(simple, '-');
  // Six accepted spellings of one UUID come first, then four broken ones: a digit too many, a
  // hyphen in the wrong place though the text still has 36 characters, a "g" among the digits, and
  // a brace form cut short.
  for (const std::string& form :
       {UUID_TEXT, upper, simple, "{" + UUID_TEXT + "}", "urn:uuid:" + UUID_TEXT, "URN:UUID:" + simple, UUID_TEXT + "0",
        std::string("67e55044-10b1-426f-9247bb68-0e5fe0c8"), std::string("67e5504g-10b1-426f-9247-bb680e5fe0c8"),
        std::string("{67e5")}) {
    w.put(t, as_bytes(form));
  }
}

// The lead byte selects the body: 0 creates a session, 1 is the client's auth, 2 the confirmation,
// 3 the bundle. Each of the first three is written both as an object and as an array.
void pairing_body_seeds(Writer& w) {
  const std::string t = "pairing_body_fuzz";
  w.put(t, Input{}.u8(0).text(R"({"vault_id":")" + UUID_TEXT + R"(","host_device_id":"urn:uuid:)" + UUID_TEXT +
                              R"(","host_spake_msg_b64":")" + b64(33, 1) + R"(","challenge_b64":")" + b64(32, 2) +
                              R"(","ttl_ms":300000})"));
  // The array form with edge values: spaces around the base64 text, an empty challenge and a
  // lifetime of 0.
  w.put(t, Input{}.u8(0).text(R"([")" + UUID_TEXT + R"(",")" + UUID_TEXT + R"("," )" + b64(16, 3) + R"( ","",0])"));
  const std::string auth = R"({"client_spake_msg_b64":")" + b64(64, 4) + R"(","device_id":")" + UUID_TEXT +
                           R"(","exchange_key_b64":")" + b64(32, 5) + R"(","signing_key_b64":")" + b64(32, 6) +
                           R"(","proof_signature_b64":")" + b64(64, 7) + R"("})";
  w.put(t, Input{}.u8(1).text(R"({"client_auth":)" + auth + "}"));
  w.put(t, Input{}.u8(1).text(R"([[")" + b64(16, 4) + R"(",")" + UUID_TEXT + R"(",")" + b64(32, 0) + R"(",")" +
                              b64(32, 6) + R"(",")" + b64(64, 7) + R"("]])"));
  w.put(t, Input{}.u8(2).text(R"({"accepted":true})"));
  w.put(t, Input{}.u8(2).text(R"([false])"));
  w.put(t, Input{}.u8(3).text(R"({"bundle_b64":")" + b64(200, 8) + R"("})"));
  // The same member twice with different values, so the result depends on how the decoder treats
  // duplicates.
  w.put(t, Input{}.u8(3).text(R"({"bundle_b64":"","bundle_b64":"AA"})"));
}

// The method byte is an index into METHODS in router_fuzz.cc, taken modulo its size. Reordering
// that table silently changes what these seeds ask for.
void router_seeds(Writer& w) {
  const std::string t = "router_fuzz";
  // Method bytes: 0 GET, 1 HEAD, 2 POST, 3 PUT.
  w.put(t, Input{}.u8(0).text("/health"));
  w.put(t, Input{}.u8(1).text("/health?x=1"));
  w.put(t, Input{}.u8(2).text("/vault/" + UUID_TEXT + "/ops"));
  // Once percent-decoded, the segment is the braced UUID form, so it tests that decoding comes
  // before parsing.
  w.put(t, Input{}.u8(0).text("/vault/%7B" + UUID_TEXT + "%7D/ops?since=%7B%7D&wait_ms=10"));
  // The path exists but is registered for POST alone, which leads to the 405 branch of
  // check_refusal; the not-a-uuid path below leads to the 400 branch.
  w.put(t, Input{}.u8(3).text("/vault/" + UUID_TEXT + "/register"));
  w.put(t, Input{}.u8(2).text("/pair/sessions"));
  w.put(t, Input{}.u8(0).text("/pair/sessions/urn:uuid:" + UUID_TEXT + "/bundle"));
  w.put(t, Input{}.u8(2).text("/pair/sessions/not-a-uuid/confirm"));
  w.put(t, Input{}.u8(0).text("/pair/sessions//join"));
  // The trailing slash adds an empty last segment, so the path has one segment more than the ops
  // pattern.
  w.put(t, Input{}.u8(0).text("/vault/" + UUID_TEXT + "/ops/"));
  w.put(t, Input{}.u8(0).text("http://relay.example:3030/vault/" + UUID_TEXT + "/ops?wait_ms=1"));
  w.put(t, Input{}.u8(1).text("https://relay.example?x=1"));
}

// One payload object is filled in stages and encoded after each: empty, ops alone, then all five
// lists.
void forward_message_seeds(Writer& w) {
  const std::string t = "forward_message_fuzz";
  tarnwick::relay::ForwardOrigin origin{};
  origin.fill(0x42);
  tarnwick::relay::StatelessForwardPayload p;
  w.put(t, as_bytes(tarnwick::relay::encode_forward_message(origin, p)));
  // Deliberately not in seq order, and the last record has an empty id, a zero seq and an empty
  // payload.
  p.ops = {{"d1", 2, {2}}, {"d1", 1, {0, 255}}, {"", 0, {}}};
  w.put(t, as_bytes(tarnwick::relay::encode_forward_message(origin, p)));
  p.checkpoints = {{"d1", 0, {3}, 2}};
  p.snapshots = {{"d\xc3\xa9", 4, {4}}};
  p.approvals = {{"request", 5, {5}}};
  p.audits = {{"audit", UINT64_MAX, {6}}};
  w.put(t, as_bytes(tarnwick::relay::encode_forward_message(origin, p)));
}

// The same session is changed between the three writes, so each record inherits what was set
// before. The first has none of the later optional values.
void pair_record_seeds(Writer& w) {
  const std::string t = "pair_record_fuzz";
  tarnwick::core::StoredSession s;
  s.vault_id.data[0] = 0x6f;
  s.host_token_hash.bytes.fill(0x11);
  s.join_token_hash.bytes.fill(0x22);
  s.host_spake_msg_b64 = "aG9zdA";
  s.challenge_b64 = "Y2hhbGxlbmdl";
  s.expires_at_ms = 1'700'000'300'000;
  w.put(t, as_bytes(tarnwick::relay::encode_pair_record(s)));
  s.client_auth = tarnwick::core::PairClientAuthPayload{"c3Bha2U", {}, "a2V5", "c2lnbg", "cHJvb2Y"};
  s.host_confirmed_at_ms = 1'700'000'000'001;
  s.join_confirmed_at_ms = 1'700'000'000'002;
  // The space and the newline are intended: the record must carry the text exactly as it was
  // given.
  s.bundle_b64 = " YnVuZGxl\n";
  w.put(t, as_bytes(tarnwick::relay::encode_pair_record(s)));
  // Clears just the bundle; the client auth and both confirmation times stay set in the third
  // record.
  s.bundle_b64.reset();
  s.consumed_at_ms = 1'700'000'000'003;
  s.rejected_at_ms = UINT64_MAX;
  w.put(t, as_bytes(tarnwick::relay::encode_pair_record(s)));
}

void tls_certificate_seeds(Writer& w) {
  const std::string t = "tls_certificate_fuzz";
  const Bytes certificate = hex_decode(tls_vectors::CERTIFICATE_ED25519).value();
  // A view that owns no bytes, and the split result is gone after this statement. certificate must
  // therefore stay alive and unchanged until the last put.
  const ByteView spki = split_certificate(certificate).value().subject_public_key_info;
  w.put(t, Input{}.u8(0).bytes(make_signed_key(NoisePeers::get().client_identity, spki)));
  w.put(t, Input{}.u8(1).bytes(certificate));
  w.put(t, Input{}.u8(2).bytes(spki));
}

// The encoder's headers, read 1, 7 and 255 bytes at a time, then a
// multistream header as the client's first bytes.
void proxy_header_seeds(Writer& w) {
  const std::string t = "proxy_header_fuzz";
  namespace ip = boost::asio::ip;
  using tarnwick::proxy::ProxiedAddresses;
  const ProxiedAddresses v4{{ip::make_address("203.0.113.7"), 4242}, {ip::make_address("192.0.2.1"), 4001}};
  const ProxiedAddresses v6{{ip::make_address("2001:db8::7"), 4242}, {ip::make_address("2001:db8::1"), 443}};
  // Each value is the read size less one: 0 means 1 byte at a time, 6 means 7, 254 means 255.
  const std::uint8_t steps[] = {0, 6, 254};
  std::size_t n = 0;
  for (const auto& addresses :
       {std::optional<ProxiedAddresses>(v4), std::optional<ProxiedAddresses>(v6), std::optional<ProxiedAddresses>()}) {
    // n moves on once per pass, pairing v4 with 1 byte, v6 with 7 and the header without addresses
    // with 255. The modulo keeps the index in range if more addresses are added.
    w.put(t, Input{}.u8(steps[n++ % 3]).bytes(tarnwick::proxy::encode_proxy_header(addresses)).bytes(ms("/noise")));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus dir>\n", argv[0]);
    return 2;
  }
  // The braces matter: with round ones this line would declare a function named w instead of an
  // object.
  Writer w{fs::path(argv[1])};
  // The order of these calls is free, since each function writes to its own target and targets are
  // counted separately. A new seed function has to be called here to have an effect.
  multistream_seeds(w);
  noise_handshake_seeds(w);
  noise_transport_seeds(w);
  yamux_seeds(w);
  protobuf_seeds(w);
  wire_seeds(w);
  tls_certificate_seeds(w);
  push_body_seeds(w);
  pull_query_seeds(w);
  base64url_seeds(w);
  uuid_seeds(w);
  pairing_body_seeds(w);
  router_seeds(w);
  forward_message_seeds(w);
  pair_record_seeds(w);
  proxy_header_seeds(w);
  return 0;
}
