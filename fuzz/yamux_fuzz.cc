// The Yamux session: arbitrary frames and bytes from the peer, interleaved
// with the calls the connection makes (open, accept, write, read, close,
// reset, release, GoAway).
//
// Input: a mode byte (bit 0: we are the server; bit 1: small limits; bit 2:
// the whole-versus-chunks comparison below), then operations:
//   0 raw(len8, bytes)                      1 frame(type, flags, id, length, payload)
//   2 pad(len16): payload bytes we make up  3 open            4 accept
//   5 write(id, len16, shift)               6 read(id, max16)  7 close_write(id)
//   8 reset(id)                             9 release(id)      10 go_away(code)
//   11 ping(value32)
// An id byte picks a stream we know of (< 128), a small id, or (>= 250) any id.
//
// What must hold after every step: the output is whole, valid frames; an
// accepted stream's ACK rides on the first frame we send on it and appears
// nowhere else; at most one GoAway is ever sent and nothing at all once the
// session has failed; no
// stream holds more than the window we granted it; writes stay within the
// send window; the stream and pending limits hold.
#include <algorithm>
#include <map>
#include <set>

#include "fuzz/fuzz_support.h"
#include "p2p/yamux/session.h"

using namespace tarnwick::p2p;
using namespace tarnwick::p2p::yamux_flag;
using fuzz::FuzzReader;

namespace {

constexpr std::size_t MAX_OPS = 512;

YamuxConfig config_for(bool small) {
  if (!small) return {};
  return YamuxConfig{.initial_window = 1024, .max_streams = 4, .max_pending_inbound = 2, .max_data_frame = 100};
}

// Made-up payload, shared so that large writes cost no allocation.
ByteView filler(std::uint8_t value) {
  static const Bytes a5(std::size_t{0xffff} << 3, 0xa5);
  static const Bytes five_a(std::size_t{0xffff} << 3, 0x5a);
  return value == 0xa5 ? ByteView(a5) : ByteView(five_a);
}

Bytes header(YamuxType type, std::uint16_t flags, std::uint32_t id, std::uint32_t length) {
  Bytes out;
  append_yamux_header(out, {type, flags, id, length});
  return out;
}

class Harness {
 public:
  Harness(YamuxRole role, YamuxConfig config) : role_(role), config_(config), session_(role, config) {}

  void run(FuzzReader& in) {
    for (std::size_t op = 0; op < MAX_OPS && !in.empty(); ++op) {
      step(in);
      check();
    }
  }

 private:
  struct Track {
    std::uint64_t granted = 0;   // the window we have given the peer in total
    std::uint64_t consumed = 0;  // bytes read out of the stream
  };

  bool ours(std::uint32_t id) const { return (id % 2 == 1) == (role_ == YamuxRole::Client); }

  std::uint32_t pick_id(FuzzReader& in) {
    const std::uint8_t v = in.u8();
    if (v < 128 && !known_.empty()) return known_[v % known_.size()];
    if (v < 250) return v - 128u;
    return in.u32();
  }

  // Follows the frame boundaries of everything fed, as any reader of the
  // protocol would, to know when the next byte starts a header.
  void follow(ByteView bytes) {
    while (!bytes.empty()) {
      if (payload_left_ > 0) {
        const std::size_t n = std::min<std::uint64_t>(payload_left_, bytes.size());
        payload_left_ -= n;
        bytes = bytes.subspan(n);
        continue;
      }
      partial_header_.push_back(bytes.front());
      bytes = bytes.subspan(1);
      if (partial_header_.size() == YAMUX_HEADER_BYTES) {
        Cursor c(partial_header_);
        c.skip(1);
        const bool data = *c.u8() == static_cast<std::uint8_t>(YamuxType::Data);
        c.skip(6);
        if (data) payload_left_ = *c.u32_be();
        partial_header_.clear();
      }
    }
  }
  bool at_frame_boundary() const { return partial_header_.empty() && payload_left_ == 0; }

  void feed(ByteView bytes) {
    follow(bytes);
    const bool was_open = !session_.failed() && !session_.peer_went_away();
    const bool ok = session_.on_bytes(bytes);
    FUZZ_CHECK(ok == (!session_.failed() && !session_.peer_went_away()));
    if (!was_open) FUZZ_CHECK(!ok);
  }

  void step(FuzzReader& in) {
    switch (in.u8() % 12) {
      case 0: feed(in.bytes(in.u8())); break;
      case 1: {
        const std::uint8_t t = in.u8();
        const std::uint8_t flags = in.u8();
        const std::uint32_t id = pick_id(in);
        const std::uint8_t l = in.u8();
        const std::uint32_t length = l < 128 ? l : l < 250 ? in.u16() : in.u32();
        Bytes bytes = header(static_cast<YamuxType>(t % 4), flags, id, length);
        if (t >= 200) bytes[1] = t;  // an unknown type
        if (t % 4 == 0) append(bytes, in.bytes(std::min<std::uint32_t>(length, in.u16())));
        feed(bytes);
        break;
      }
      case 2: feed(filler(0xa5).first(in.u16())); break;
      case 3:
        if (const auto id = session_.open_stream()) {
          FUZZ_CHECK(ours(*id) && !track_.count(*id));
          track_[*id] = Track{config_.initial_window, 0};
          known_.push_back(*id);
        }
        break;
      case 4:
        if (const auto id = session_.accept()) {
          FUZZ_CHECK(!ours(*id) && announced_.count(*id));
          const auto state = session_.stream_state(*id);
          FUZZ_CHECK(state.has_value());
          if (!state->reset) ack_due_.insert(*id);
        }
        break;
      case 5: {
        const std::uint32_t id = pick_id(in);
        const std::size_t len = std::size_t{in.u16()} << (in.u8() % 4);
        const auto before = session_.stream_state(id);
        const std::size_t written = session_.write(id, filler(0x5a).first(len));
        FUZZ_CHECK(written <= len);
        if (!before) {
          FUZZ_CHECK(written == 0);
          break;
        }
        FUZZ_CHECK(written <= before->send_window);
        FUZZ_CHECK(session_.stream_state(id)->send_window == before->send_window - written);
        break;
      }
      case 6: {
        const std::uint32_t id = pick_id(in);
        const std::size_t max = in.u16();
        const auto before = session_.stream_state(id);
        Bytes out;
        const std::size_t n = session_.read(id, out, max);
        FUZZ_CHECK(n == out.size() && n <= max);
        if (before) {
          FUZZ_CHECK(n == std::min(max, before->readable));
          FUZZ_CHECK(session_.stream_state(id)->readable == before->readable - n);
          if (auto it = track_.find(id); it != track_.end()) it->second.consumed += n;
        }
        break;
      }
      case 7: session_.close_write(pick_id(in)); break;
      case 8: session_.reset(pick_id(in)); break;
      case 9: {
        const std::uint32_t id = pick_id(in);
        session_.release(id);
        FUZZ_CHECK(!session_.stream_state(id));
        // The session forgets a released id, as every Yamux implementation
        // does, so a peer that opens the same id again opens a new stream:
        // nothing known of the old one may carry over to it.
        track_.erase(id);
        announced_.erase(id);
        ack_due_.erase(id);
        break;
      }
      case 10: session_.go_away(static_cast<YamuxGoAwayCode>(in.u8() % 3)); break;
      case 11: {
        const std::uint32_t value = in.u32();
        const bool open = !session_.failed() && !session_.peer_went_away() && at_frame_boundary();
        drain();
        feed(header(YamuxType::Ping, SYN, 0, value));
        const Bytes out = session_.take_output();
        if (open) FUZZ_CHECK(out == header(YamuxType::Ping, ACK, 0, value));
        walk(out);
        break;
      }
    }
  }

  // Takes the output and the events so far and checks them.
  void drain() {
    walk(session_.take_output());
    for (const YamuxEvent& e : session_.take_events()) {
      if (e.kind == YamuxEvent::Kind::InboundStream) {
        FUZZ_CHECK(!ours(e.stream_id) && e.stream_id != 0);
        announced_.insert(e.stream_id);
        track_[e.stream_id] = Track{config_.initial_window, 0};
        known_.push_back(e.stream_id);
      }
    }
  }

  void walk(ByteView out) {
    if (quiet_) FUZZ_CHECK(out.empty());
    Cursor c(out);
    while (!c.empty()) {
      const auto bytes = c.take(YAMUX_HEADER_BYTES);
      FUZZ_CHECK(bytes);
      const auto h = parse_yamux_header(*bytes);
      FUZZ_CHECK(h);
      switch (h->type) {
        case YamuxType::Data:
          FUZZ_CHECK(h->stream_id != 0 && h->length <= config_.max_data_frame && (h->flags & ~ACK) == 0);
          FUZZ_CHECK(c.take(h->length));
          check_ack(*h);
          break;
        case YamuxType::WindowUpdate:
          FUZZ_CHECK(h->stream_id != 0 && (h->flags & ~(SYN | ACK | FIN | RST)) == 0);
          if (h->flags & SYN) FUZZ_CHECK(ours(h->stream_id) && h->length == 0);
          if ((h->flags & (SYN | FIN | RST)) == 0) {
            FUZZ_CHECK(h->length > 0);
            if (auto it = track_.find(h->stream_id); it != track_.end()) it->second.granted += h->length;
          }
          check_ack(*h);
          break;
        case YamuxType::Ping: FUZZ_CHECK(h->stream_id == 0 && h->flags == ACK); break;
        case YamuxType::GoAway: FUZZ_CHECK(h->stream_id == 0 && ++go_aways_ == 1); break;
      }
    }
  }

  // ACK only on the first frame sent on a stream after accept() returned it;
  // a reset may take its place (the stream ended before we answered).
  void check_ack(const YamuxHeader& h) {
    const bool due = ack_due_.erase(h.stream_id) > 0;
    if (h.flags & ACK) FUZZ_CHECK(due);
    else if (due) FUZZ_CHECK(h.flags & RST);
  }

  void check() {
    drain();
    if (session_.failed()) quiet_ = true;
    FUZZ_CHECK(session_.stream_count() <= config_.max_streams);
    for (auto it = track_.begin(); it != track_.end();) {
      const auto state = session_.stream_state(it->first);
      if (!state) {
        it = track_.erase(it);
        continue;
      }
      // Flow control: never more than the window we granted.
      FUZZ_CHECK(state->readable + it->second.consumed <= it->second.granted);
      FUZZ_CHECK(state->readable <= config_.initial_window);
      ++it;
    }
    if (known_.size() > 256) known_.erase(known_.begin(), known_.begin() + 128);
  }

  YamuxRole role_;
  YamuxConfig config_;
  YamuxSession session_;
  std::map<std::uint32_t, Track> track_;
  std::set<std::uint32_t> announced_;
  std::set<std::uint32_t> ack_due_;  // accepted, nothing sent on it yet
  std::vector<std::uint32_t> known_;
  int go_aways_ = 0;
  bool quiet_ = false;
  Bytes partial_header_;
  std::uint64_t payload_left_ = 0;
};

// Everything a session did with one stream of input.
struct Outcome {
  Bytes output;
  std::vector<std::pair<int, std::uint32_t>> events;
  Bytes data;
  bool failed = false;
  bool went_away = false;
  std::size_t streams = 0;
  friend bool operator==(const Outcome&, const Outcome&) = default;
};

Outcome consume(YamuxRole role, YamuxConfig config, const std::vector<ByteView>& pieces) {
  YamuxSession s(role, config);
  Outcome o;
  for (ByteView piece : pieces) {
    s.on_bytes(piece);
    for (const auto& e : s.take_events()) o.events.emplace_back(static_cast<int>(e.kind), e.stream_id);
  }
  while (const auto id = s.accept()) s.read(*id, o.data, SIZE_MAX);
  o.output = s.take_output();
  o.failed = s.failed();
  o.went_away = s.peer_went_away();
  o.streams = s.stream_count();
  return o;
}

// Chunk boundaries must not change what the session does.
void compare_chunkings(YamuxRole role, YamuxConfig config, FuzzReader& in) {
  const std::uint8_t seed = in.u8();
  const ByteView stream = in.rest();
  const Outcome whole = consume(role, config, {stream});
  const Outcome pieces = consume(role, config, fuzz::chunks(stream, seed, 40));
  FUZZ_CHECK(whole == pieces);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzReader in(data, size);
  const std::uint8_t mode = in.u8();
  const YamuxRole role = (mode & 1) ? YamuxRole::Server : YamuxRole::Client;
  const YamuxConfig config = config_for(mode & 2);
  if (mode & 4) {
    compare_chunkings(role, config, in);
    return 0;
  }
  Harness h(role, config);
  h.run(in);
  return 0;
}
