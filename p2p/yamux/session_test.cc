/*
 * Drives sessions purely through bytes: tests build frames with frame(), feed them to on_bytes(),
 * then compare take_output() as hex and look through take_events(). Both take calls empty what
 * they return, so a check sees only what happened since the last one, and several tests call them
 * just to discard earlier output. Most single-session tests play the peer of a server, hence the
 * odd stream ids. The later tests share one BufferBudget between streams or sessions and follow
 * its used() and refusals() counts.
 */
#include "p2p/yamux/session.h"

#include <gtest/gtest.h>

#include <random>

#include "p2p/test_support.h"

namespace tarnwick::p2p {
namespace {

using namespace yamux_flag;
using testing::hex;
using testing::to_hex;
using Kind = YamuxEvent::Kind;

// The length field and the body are independent: nothing checks that they agree, so a caller
// sending a Data frame has to pass a length that matches its body.
Bytes frame(YamuxType type, std::uint16_t flags, std::uint32_t id, std::uint32_t length, ByteView body = {}) {
  Bytes out;
  append_yamux_header(out, {type, flags, id, length});
  append(out, body);
  return out;
}

bool has_event(const std::vector<YamuxEvent>& events, Kind kind, std::uint32_t id) {
  for (const auto& e : events)
    if (e.kind == kind && e.stream_id == id) return true;
  return false;
}

// A server session with stream 1 opened by the peer and accepted.
struct ServerWithStream {
  // The constructor uses EXPECT because gtest's ASSERT macros return from the function, which a
  // constructor does not allow. Events and output are drained on the way, so a test starts with
  // both empty and with the ACK for stream 1 still owed.
  YamuxSession server{YamuxRole::Server};
  ServerWithStream() {
    EXPECT_TRUE(server.on_bytes(frame(YamuxType::WindowUpdate, SYN, 1, 0)));
    EXPECT_TRUE(has_event(server.take_events(), Kind::InboundStream, 1));
    EXPECT_EQ(server.accept(), 1u);
    EXPECT_TRUE(server.take_output().empty()) << "the ACK waits for the first frame on the stream";
  }
};

TEST(YamuxSession, AcceptsAStreamAndDeliversDataAcrossReads) {
  ServerWithStream t;
  Bytes in = frame(YamuxType::Data, 0, 1, 5, as_bytes("hello"));
  append(in, frame(YamuxType::Data, FIN, 1, 3, as_bytes("abc")));
  // One byte per call splits both headers and both payloads at every possible place: 12 + 5 + 12 +
  // 3 = 32 calls, with state carried over in between.
  for (std::uint8_t b : in) ASSERT_TRUE(t.server.on_bytes(ByteView(&b, 1)));
  const auto events = t.server.take_events();
  EXPECT_TRUE(has_event(events, Kind::Readable, 1));
  Bytes got;
  EXPECT_EQ(t.server.read(1, got, 100), 8u);
  EXPECT_EQ(as_text(got), "helloabc");
  const auto state = t.server.stream_state(1);
  ASSERT_TRUE(state);
  // The FIN came in the header of the second frame, ahead of "abc", yet all 8 bytes were readable;
  // it takes effect once the payload is complete.
  EXPECT_TRUE(state->remote_closed);
  EXPECT_EQ(state->readable, 0u);
}

TEST(YamuxSession, EnforcesTheReceiveWindowAndGrantsItBack) {
  ServerWithStream t;
  const Bytes chunk(128 * 1024, 0x5a);
  // The two chunks use up the window exactly: 256 KiB - 2 * 128 KiB = 0.
  ASSERT_TRUE(t.server.on_bytes(frame(YamuxType::Data, 0, 1, chunk.size(), chunk)));
  ASSERT_TRUE(t.server.on_bytes(frame(YamuxType::Data, 0, 1, chunk.size(), chunk)));
  EXPECT_EQ(t.server.stream_state(1)->readable, 256u * 1024) << "a whole window is accepted";
  Bytes got;
  // Credit is now 256 - 0 - 192 = 64 KiB, below the 128 KiB that triggers an update.
  EXPECT_EQ(t.server.read(1, got, 64 * 1024), 64u * 1024);
  EXPECT_TRUE(t.server.take_output().empty()) << "less than half consumed: no update yet";
  // This read brings the credit to 256 - 0 - 128 = 128 KiB, exactly half a window, which is
  // enough. The delta in the frame is 0x00020000, and flags 0002 are the ACK owed since accept().
  EXPECT_EQ(t.server.read(1, got, 64 * 1024), 64u * 1024);
  EXPECT_EQ(to_hex(t.server.take_output()), "000100020000000100020000") << "grant 128 KiB back, with the ACK";
  // The window is now 128 KiB; one byte more than that ends the session.
  ASSERT_TRUE(t.server.on_bytes(frame(YamuxType::Data, 0, 1, chunk.size(), chunk)));
  // The chunk before this used the 128 KiB just granted, so the window is 0 and a single byte is
  // too much. The data still unread plays no part in that check.
  EXPECT_FALSE(t.server.on_bytes(frame(YamuxType::Data, 0, 1, 1, hex("00"))));
  EXPECT_TRUE(t.server.failed());
  EXPECT_EQ(to_hex(t.server.take_output()), "000300000000000000000001") << "GoAway(protocol error)";
  EXPECT_TRUE(has_event(t.server.take_events(), Kind::Reset, 1));
}

TEST(YamuxSession, SendsWithinThePeerWindow) {
  ServerWithStream t;
  const Bytes data(300 * 1024, 1);
  // Only the window limits this call: the remaining 44 KiB are not queued and the caller would
  // have to offer them again.
  EXPECT_EQ(t.server.write(1, data), 256u * 1024);
  const Bytes out = t.server.take_output();
  EXPECT_EQ(out.size(), 256u * 1024 + 16 * YAMUX_HEADER_BYTES) << "16 KiB frames";
  EXPECT_EQ(to_hex(ByteView(out).first(12)), "000000020000000100004000") << "the first frame carries the ACK";
  // The second header starts after the first header and its 16 KiB payload. Its flags are 0, as
  // the ACK went out with the first frame.
  EXPECT_EQ(to_hex(ByteView(out).subspan(16 * 1024 + 12, 12)), "000000000000000100004000") << "only the first";
  EXPECT_EQ(t.server.write(1, data), 0u) << "window exhausted";
  ASSERT_TRUE(t.server.on_bytes(frame(YamuxType::WindowUpdate, 0, 1, 100000)));
  EXPECT_TRUE(has_event(t.server.take_events(), Kind::Writable, 1));
  // Six full frames carry 98304 bytes and a seventh the last 1696.
  EXPECT_EQ(t.server.write(1, data), 100000u);
  t.server.close_write(1);
  const Bytes tail = t.server.take_output();
  // Flags 0004 are FIN alone; had no data gone out before, the frame would carry the ACK as well.
  EXPECT_EQ(to_hex(ByteView(tail).last(12)), "000100040000000100000000") << "FIN";
  EXPECT_EQ(t.server.write(1, data), 0u) << "nothing after FIN";
}

// An accepted stream is acknowledged by whichever frame we send on it first,
// so that the ACK and our answer leave in one segment; a reset needs none.
TEST(YamuxSession, AcknowledgesAnAcceptedStreamWithItsFirstFrame) {
  struct Case {
    const char* name;
    // A plain function pointer is enough, since the lambdas in the table capture nothing.
    void (*act)(YamuxSession&);
    const char* expected;
  };
  const Case cases[] = {
      {"data", [](YamuxSession& s) { s.write(1, as_bytes("ok")); }, "0000000200000001000000026f6b"},
      {"FIN", [](YamuxSession& s) { s.close_write(1); }, "000100060000000100000000"},
      {"RST", [](YamuxSession& s) { s.reset(1); }, "000100080000000100000000"},
      {"release", [](YamuxSession& s) { s.release(1); }, "000100080000000100000000"},
  };
  // A new session per case, because the ACK is owed only until the first frame and would be gone
  // for the next case. FIN gives flags 0006, which is FIN 4 with ACK 2; both RST cases give 0008
  // without it.
  for (const Case& c : cases) {
    ServerWithStream t;
    c.act(t.server);
    EXPECT_EQ(to_hex(t.server.take_output()), c.expected) << c.name;
  }
  ServerWithStream t;
  t.server.write(1, as_bytes("a"));
  t.server.write(1, as_bytes("b"));
  EXPECT_EQ(to_hex(t.server.take_output()), "00000002000000010000000161"
                                            "00000000000000010000000162")
      << "once";
}

TEST(YamuxSession, AnswersPingsOnlyWhenAsked) {
  YamuxSession s(YamuxRole::Server);
  ASSERT_TRUE(s.on_bytes(frame(YamuxType::Ping, SYN, 0, 7)));
  // The answer repeats the opaque value 7 and has ACK in place of SYN.
  EXPECT_EQ(to_hex(s.take_output()), "000200020000000000000007");
  // An ACK must stay unanswered, or two sessions would send pings back and forth forever.
  ASSERT_TRUE(s.on_bytes(frame(YamuxType::Ping, ACK, 0, 9)));
  EXPECT_TRUE(s.take_output().empty());
}

TEST(YamuxSession, ProtocolViolationsEndTheSession) {
  const struct {
    const char* why;
    Bytes input;
  } cases[] = {
      {"SYN with the server's parity", frame(YamuxType::WindowUpdate, SYN, 2, 0)},
      {"duplicate SYN",
       [] {
         Bytes b = frame(YamuxType::WindowUpdate, SYN, 1, 0);
         append(b, frame(YamuxType::WindowUpdate, SYN, 1, 0));
         return b;
       }()},
      {"data on stream 0", frame(YamuxType::Data, 0, 0, 1, hex("00"))},
      {"bad version", hex("010000000000000100000000")},
      {"unknown type", hex("000700000000000100000000")},
      {"window grown without bound",
       [] {
         Bytes b = frame(YamuxType::WindowUpdate, SYN, 1, 0);
         // Far more than needed: starting from 256 KiB, the 256th delta of 0xffffffff takes the
         // send window past 2^40, and the input after it is ignored.
         for (int i = 0; i < 300; ++i) append(b, frame(YamuxType::WindowUpdate, 0, 1, 0xffffffff));
         return b;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    YamuxSession s(YamuxRole::Server);
    // Cases with several frames arrive in one call, so the session has to stop in the middle of
    // its input.
    EXPECT_FALSE(s.on_bytes(c.input));
    EXPECT_TRUE(s.failed());
    const Bytes out = s.take_output();
    ASSERT_GE(out.size(), 12u);
    // Only the last 12 bytes are compared, so frames sent before the failure would not matter; the
    // GoAway has to be the final one.
    EXPECT_EQ(to_hex(ByteView(out).last(12)), "000300000000000000000001");
  }
}

TEST(YamuxSession, RefusesStreamsBeyondTheLimitsWithRst) {
  // Limits this small let three refused or accepted streams reach each of them in turn.
  YamuxSession s(YamuxRole::Server, YamuxConfig{.max_streams = 2, .max_pending_inbound = 1});
  ASSERT_TRUE(s.on_bytes(frame(YamuxType::WindowUpdate, SYN, 1, 0)));
  // Pending limit: stream 3 arrives before 1 is accepted.
  ASSERT_TRUE(s.on_bytes(frame(YamuxType::Data, SYN, 3, 4, as_bytes("junk"))));
  // The refused SYN came on a Data frame with 4 bytes of payload. They have to be skipped, or
  // "junk" would be taken for the start of the next header and the SYN for stream 5 below would
  // fail.
  EXPECT_EQ(to_hex(s.take_output()), "000100080000000300000000");
  // Accepting frees the waiting place but not the stream's place in max_streams, so stream 5 fits
  // and stream 7 does not.
  EXPECT_EQ(s.accept(), 1u);
  s.take_output();
  ASSERT_TRUE(s.on_bytes(frame(YamuxType::WindowUpdate, SYN, 5, 0)));
  EXPECT_EQ(s.accept(), 5u);
  s.take_output();
  // Stream limit: two streams live.
  ASSERT_TRUE(s.on_bytes(frame(YamuxType::WindowUpdate, SYN, 7, 0)));
  EXPECT_EQ(to_hex(s.take_output()), "000100080000000700000000");
  // A refused stream is not put on the waiting list.
  EXPECT_FALSE(s.accept());
  EXPECT_EQ(s.stream_count(), 2u);
  EXPECT_FALSE(s.failed()) << "refusing a stream is not a session error";
}

TEST(YamuxSession, PeerResetClearsTheStream) {
  ServerWithStream t;
  ASSERT_TRUE(t.server.on_bytes(frame(YamuxType::Data, 0, 1, 3, as_bytes("abc"))));
  ASSERT_TRUE(t.server.on_bytes(frame(YamuxType::WindowUpdate, RST, 1, 0)));
  EXPECT_TRUE(has_event(t.server.take_events(), Kind::Reset, 1));
  const auto st = t.server.stream_state(1);
  // A reset stream stays in the session, without its buffer, until release(); that is why its
  // state can still be read here.
  EXPECT_TRUE(st->reset);
  EXPECT_EQ(st->readable, 0u);
  EXPECT_EQ(t.server.write(1, as_bytes("x")), 0u);
  // Data for the reset stream is dropped without harm.
  ASSERT_TRUE(t.server.on_bytes(frame(YamuxType::Data, 0, 1, 3, as_bytes("def"))));
  t.server.release(1);
  EXPECT_TRUE(t.server.take_output().empty()) << "no RST for a stream already reset";
  // Only release() takes a stream out of the count, even after a reset.
  EXPECT_EQ(t.server.stream_count(), 0u);
}

TEST(YamuxSession, ReleasingAnOpenStreamResetsIt) {
  ServerWithStream t;
  t.server.release(1);
  EXPECT_EQ(to_hex(t.server.take_output()), "000100080000000100000000");
  // Late frames for the forgotten stream are ignored.
  ASSERT_TRUE(t.server.on_bytes(frame(YamuxType::Data, FIN, 1, 2, as_bytes("zz"))));
  // The frame names an unknown id without SYN, so neither its payload nor its FIN raises an event,
  // and the call still succeeds.
  EXPECT_TRUE(t.server.take_events().empty());
}

TEST(YamuxSession, DataAfterFinResetsOnlyThatStream) {
  ServerWithStream t;
  ASSERT_TRUE(t.server.on_bytes(frame(YamuxType::WindowUpdate, FIN, 1, 0)));
  // Two bytes fit the window easily, so the frame passes the window check and fails only on the
  // earlier FIN. One byte beyond the window would have ended the session instead.
  ASSERT_TRUE(t.server.on_bytes(frame(YamuxType::Data, 0, 1, 2, as_bytes("no"))));
  EXPECT_FALSE(t.server.failed());
  EXPECT_TRUE(t.server.stream_state(1)->reset);
  EXPECT_EQ(to_hex(t.server.take_output()), "000100080000000100000000");
}

TEST(YamuxSession, GoAwayStopsNewStreams) {
  YamuxSession s(YamuxRole::Server);
  // False here means the peer's GoAway, not a failure; peer_went_away() tells the two apart.
  EXPECT_FALSE(s.on_bytes(frame(YamuxType::GoAway, 0, 0, 0)));
  EXPECT_TRUE(s.peer_went_away());
  EXPECT_FALSE(s.open_stream());

  YamuxSession t(YamuxRole::Server);
  t.go_away();
  EXPECT_EQ(to_hex(t.take_output()), "000300000000000000000000");
  // Our own GoAway does not stop input: on_bytes() still returns true and only the new stream is
  // refused.
  ASSERT_TRUE(t.on_bytes(frame(YamuxType::WindowUpdate, SYN, 1, 0)));
  EXPECT_EQ(to_hex(t.take_output()), "000100080000000100000000") << "streams refused after our GoAway";
}

// Moves everything each side has written to the other.
void pump(YamuxSession& a, YamuxSession& b) {
  // Both outputs are taken before either is delivered, so answers travel in the next round. The
  // limit of 100 rounds keeps a test from hanging if two sessions were to answer each other
  // without end.
  for (int i = 0; i < 100; ++i) {
    const Bytes ab = a.take_output();
    const Bytes ba = b.take_output();
    if (ab.empty() && ba.empty()) return;
    b.on_bytes(ab);
    a.on_bytes(ba);
  }
}

TEST(YamuxSession, ClientAndServerExchangeAndCloseCleanly) {
  YamuxSession client(YamuxRole::Client);
  YamuxSession server(YamuxRole::Server);
  // Both sides open a stream before any bytes are exchanged; the ids cannot clash because of their
  // parity.
  const auto c1 = server.open_stream();  // server streams are even
  ASSERT_EQ(c1, 2u);
  const auto id = client.open_stream();
  ASSERT_EQ(id, 1u);
  pump(client, server);
  EXPECT_EQ(server.accept(), 1u);
  EXPECT_EQ(client.accept(), 2u);
  pump(client, server);
  EXPECT_FALSE(client.stream_state(1)->acknowledged) << "the server has sent nothing on it yet";

  Bytes big(600 * 1024);
  // The bytes count up and wrap at 256, so swapped or shifted pieces would show in the final
  // comparison.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i);
  std::size_t sent = 0;
  Bytes received;
  // 600 KiB is more than two windows, so the transfer finishes only if grants flow back. In many
  // rounds write() returns 0; after three reads of 50000 the credit of 150000 passes half a window
  // and the first grant goes out. The round limit turns a stall into a failed comparison.
  for (int round = 0; round < 1000 && received.size() < big.size(); ++round) {
    sent += client.write(1, ByteView(big).subspan(sent));
    pump(client, server);
    server.read(1, received, 50000);
    pump(client, server);
  }
  ASSERT_EQ(received, big);
  EXPECT_TRUE(client.stream_state(1)->acknowledged) << "by the server's first window grant";
  client.close_write(1);
  server.close_write(1);
  pump(client, server);
  EXPECT_TRUE(server.stream_state(1)->remote_closed);
  EXPECT_TRUE(client.stream_state(1)->remote_closed);
  client.release(1);
  server.release(1);
  // release() sends RST unless both FINs have been seen, so this holds only because the pump above
  // delivered them.
  EXPECT_TRUE(client.take_output().empty()) << "both sides closed: no RST";
  EXPECT_TRUE(server.take_output().empty());
}

TEST(YamuxSession, SurvivesRandomInput) {
  // A fixed seed makes a failing run repeatable.
  std::mt19937 rng(12345);
  for (int run = 0; run < 200; ++run) {
    YamuxSession s(YamuxRole::Server, YamuxConfig{.max_streams = 8, .max_pending_inbound = 4});
    // Mostly well-formed headers with random fields, so deep paths are reached.
    for (int i = 0; i < 50 && !s.failed(); ++i) {
      Bytes b;
      // Ids 0 to 5 cover the session, the peer's parity and the server's own, and flags 0 to 15
      // every combination of the four.
      append_yamux_header(b, {static_cast<YamuxType>(rng() % 4), static_cast<std::uint16_t>(rng() % 16),
                              static_cast<std::uint32_t>(rng() % 6), static_cast<std::uint32_t>(rng() % 64)});
      // The number of bytes that follow is drawn separately from the length field, so a payload
      // often swallows part of the next header or leaves random bytes to be parsed as one.
      for (int k = rng() % 40; k > 0; --k) b.push_back(static_cast<std::uint8_t>(rng()));
      s.on_bytes(b);
      if (auto id = s.accept()) {
        Bytes sink;
        s.read(*id, sink, 1000);
        if (rng() % 2) s.release(*id);
      }
      s.take_output();
      s.take_events();
    }
    EXPECT_LE(s.stream_count(), 8u);
  }
}

// --- The shared stream buffer budget -------------------------------------

constexpr std::size_t WINDOW = 256 * 1024;

// Whether the session's output holds an RST for stream id.
bool sent_reset(const Bytes& out, std::uint32_t id) {
  for (std::size_t at = 0; at + YAMUX_HEADER_BYTES <= out.size();) {
    const auto h = parse_yamux_header(ByteView(out).subspan(at, YAMUX_HEADER_BYTES));
    if (!h) return false;
    if (h->stream_id == id && (h->flags & RST)) return true;
    // Only Data frames have payload behind the header; in the other types length is a value, and
    // skipping by it would lose the frame boundary.
    at += YAMUX_HEADER_BYTES + (h->type == YamuxType::Data ? h->length : 0);
  }
  return false;
}

// The peer opens stream id; the session accepts it when it can.
bool open_inbound(YamuxSession& s, std::uint32_t id) {
  // Drains all waiting events and expects no other stream to be waiting, or accept() would return
  // that older id.
  s.on_bytes(frame(YamuxType::WindowUpdate, SYN, id, 0));
  const bool accepted = has_event(s.take_events(), Kind::InboundStream, id);
  if (accepted) EXPECT_EQ(s.accept(), id);
  return accepted;
}

void send_data(YamuxSession& s, std::uint32_t id, std::size_t n) {
  const Bytes body(n, 0x42);
  // True is expected even where the stream gets reset, since the session itself goes on.
  EXPECT_TRUE(s.on_bytes(frame(YamuxType::Data, 0, id, static_cast<std::uint32_t>(n), body)));
}

TEST(YamuxSession, NoNewStreamWhileTheBudgetLacksAWindow) {
  // One and a half windows: with a full window unread, 128 KiB are left, which is less than the
  // 256 KiB a new stream asks for.
  auto budget = std::make_shared<BufferBudget>(WINDOW + WINDOW / 2);
  YamuxSession s(YamuxRole::Server, {}, budget);
  ASSERT_TRUE(open_inbound(s, 1));
  send_data(s, 1, WINDOW);
  EXPECT_EQ(budget->used(), WINDOW) << "unread bytes are charged";
  s.take_output();

  EXPECT_FALSE(open_inbound(s, 3)) << "half a window left: refused";
  EXPECT_TRUE(sent_reset(s.take_output(), 3));
  EXPECT_FALSE(s.open_stream()) << "our own streams too";
  // One refusal for the peer's stream 3 and one for our own open_stream().
  EXPECT_EQ(budget->refusals(), 2u);

  Bytes got;
  EXPECT_EQ(s.read(1, got, WINDOW), WINDOW);
  EXPECT_EQ(budget->used(), 0u) << "read bytes are given back";
  EXPECT_TRUE(open_inbound(s, 5));
  // Both streams open although the budget holds less than two windows, because a stream without
  // data is charged nothing.
  EXPECT_TRUE(s.open_stream());
}

TEST(YamuxSession, DataPastTheBudgetResetsItsStreamOnly) {
  auto budget = std::make_shared<BufferBudget>(WINDOW + WINDOW / 2);
  YamuxSession a(YamuxRole::Server, {}, budget);
  YamuxSession b(YamuxRole::Server, {}, budget);
  ASSERT_TRUE(open_inbound(a, 1));
  ASSERT_TRUE(open_inbound(b, 1));
  send_data(a, 1, WINDOW);
  send_data(b, 1, WINDOW / 4);
  a.take_output();
  b.take_output();
  EXPECT_EQ(budget->used(), WINDOW + WINDOW / 4);

  // Within b's window, but only WINDOW / 4 of the budget is left.
  send_data(b, 1, WINDOW / 2);
  EXPECT_TRUE(sent_reset(b.take_output(), 1));
  EXPECT_TRUE(has_event(b.take_events(), Kind::Reset, 1));
  EXPECT_EQ(b.buffered_bytes(), 0u) << "the reset stream's bytes go back too";
  EXPECT_FALSE(b.failed()) << "the session goes on";
  EXPECT_EQ(budget->used(), WINDOW);
  EXPECT_EQ(a.stream_state(1)->readable, WINDOW) << "the other session keeps its bytes";
  EXPECT_EQ(budget->refusals(), 1u);
  EXPECT_LE(budget->used(), budget->limit());
}

TEST(YamuxSession, ShortBudgetWithholdsWindowUntilTheReaderCatchesUp) {
  auto budget = std::make_shared<BufferBudget>(2 * WINDOW);
  YamuxSession lagging(YamuxRole::Server, {}, budget);
  YamuxSession other(YamuxRole::Server, {}, budget);
  // All three streams open first, while nothing is charged; once the two windows below are filled,
  // no stream could.
  ASSERT_TRUE(open_inbound(lagging, 1));
  ASSERT_TRUE(open_inbound(other, 1));
  ASSERT_TRUE(open_inbound(other, 3));
  send_data(lagging, 1, WINDOW);
  send_data(other, 1, WINDOW);
  lagging.take_output();
  other.take_output();
  EXPECT_EQ(budget->available(), 0u);

  // The lagging reader takes a quarter; another stream takes the room it freed.
  Bytes got;
  // A quarter read gives a credit of 64 KiB, too little for an update whatever the budget says.
  lagging.read(1, got, WINDOW / 4);
  send_data(other, 3, WINDOW / 4);
  EXPECT_EQ(budget->available(), 0u);
  // Half a window read would earn a grant, but the budget cannot hold it.
  lagging.read(1, got, WINDOW / 4);
  // The credit has reached 128 KiB, but the budget has only the 64 KiB just read free and 128 KiB
  // are still unread.
  EXPECT_TRUE(lagging.take_output().empty()) << "no window update while bytes are still unread";
  // Once nothing is left unread the grant goes out regardless, so the
  // stream cannot stall for good.
  lagging.read(1, got, WINDOW);
  // Only 192 KiB of the budget are free for a grant of 256 KiB (0x00040000), so it is the empty
  // buffer that lets it through.
  EXPECT_EQ(to_hex(lagging.take_output()), "000100020000000100040000") << "the whole window back, with the ACK";
}

TEST(YamuxSession, EndingStreamsAndSessionsGivesTheBudgetBack) {
  auto budget = std::make_shared<BufferBudget>(4 * WINDOW);
  {
    YamuxSession s(YamuxRole::Server, {}, budget);
    for (std::uint32_t id : {1u, 3u, 5u}) {
      ASSERT_TRUE(open_inbound(s, id));
      send_data(s, id, 1000);
    }
    EXPECT_EQ(budget->used(), 3000u);
    s.release(1);
    EXPECT_EQ(budget->used(), 2000u) << "released";
    ASSERT_TRUE(s.on_bytes(frame(YamuxType::WindowUpdate, RST, 3, 0)));
    EXPECT_EQ(budget->used(), 1000u) << "reset by the peer";
    // Both objects end with this block, so the moved-from session must not return the 1000 bytes a
    // second time.
    YamuxSession moved = std::move(s);
    EXPECT_EQ(budget->used(), 1000u) << "a move carries the share along";
  }
  EXPECT_EQ(budget->used(), 0u) << "the session's end gives back the rest";
}

}  // namespace
}  // namespace tarnwick::p2p
