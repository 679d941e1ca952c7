// multistream-select: the listener and the initiator fed arbitrary bytes.
//
// Input: mode byte, chunking seed byte, then the bytes the peer sends.
//   mode % 4 == 0: listener    1: initiator    2: message reader
//   3: round trip of one message text through the encoder and the reader
// Each machine is fed the stream twice, whole and in chunks; both runs must
// agree on the outcome, the output and the bytes handed over.
#include <algorithm>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "p2p/multistream/multistream.h"
#include "p2p/wire/varint.h"

using namespace tarnwick::p2p;
using fuzz::FuzzReader;

namespace {

const std::vector<std::string> LISTENER_PROTOCOLS = {"/noise", "/yamux/1.0.0", "/ipfs/id/1.0.0",
                                                     "/libp2p/circuit/relay/0.2.0/hop"};
const std::string INITIATOR_PROTOCOLS[] = {"/noise", "/yamux/1.0.0", "/libp2p/circuit/relay/0.2.0/stop", "na",
                                           "/multistream/1.0.0"};

// The most a listener may answer: the header, one "na" per refused proposal,
// the echo of the accepted one.
constexpr std::size_t MAX_LISTENER_OUTPUT = (MAX_MULTISTREAM_PROPOSALS + 2) *
                                            (MAX_MULTISTREAM_MESSAGE_BYTES + MAX_VARINT_BYTES);

struct Run {
  NegotiationState state = NegotiationState::Negotiating;
  Bytes output;
  Bytes leftover;
  std::string selected;
};

template <class Machine, class Take>
Run feed(Machine& m, const std::vector<ByteView>& pieces, Take take_output) {
  Run run;
  bool done = false;
  for (ByteView piece : pieces) {
    if (done) {
      // Once the machine has finished, later bytes are the caller's: it
      // must not touch them.
      const NegotiationState before = m.state();
      FUZZ_CHECK(m.on_bytes(piece) == before);
      FUZZ_CHECK(take_output(m).empty());
      if (run.state == NegotiationState::Selected) append(run.leftover, piece);
      continue;
    }
    run.state = m.on_bytes(piece);
    append(run.output, take_output(m));
    if (run.state != NegotiationState::Negotiating) {
      done = true;
      if (run.state == NegotiationState::Selected) append(run.leftover, m.take_leftover());
    }
  }
  return run;
}

void check_same(const Run& a, const Run& b) {
  FUZZ_CHECK(a.state == b.state);
  FUZZ_CHECK(a.output == b.output);
  FUZZ_CHECK(a.leftover == b.leftover);
}

void fuzz_listener(ByteView stream, std::uint8_t seed) {
  auto take = [](MultistreamListener& l) { return l.take_output(); };
  MultistreamListener whole(LISTENER_PROTOCOLS), pieces(LISTENER_PROTOCOLS);
  const Run a = feed(whole, {stream}, take);
  const Run b = feed(pieces, fuzz::chunks(stream, seed), take);
  check_same(a, b);
  FUZZ_CHECK(a.output.size() <= MAX_LISTENER_OUTPUT);
  if (a.state == NegotiationState::Selected) {
    const std::string& sel = whole.selected();
    FUZZ_CHECK(sel == pieces.selected());
    FUZZ_CHECK(std::find(LISTENER_PROTOCOLS.begin(), LISTENER_PROTOCOLS.end(), sel) != LISTENER_PROTOCOLS.end());
    // The echo is the last thing said, and the leftover is the input's tail.
    const Bytes echo = encode_multistream_message(sel);
    FUZZ_CHECK(a.output.size() >= echo.size() && std::equal(echo.begin(), echo.end(), a.output.end() - echo.size()));
    FUZZ_CHECK(a.leftover.size() <= stream.size() &&
               std::equal(a.leftover.begin(), a.leftover.end(), stream.end() - a.leftover.size()));
  }
}

void fuzz_initiator(ByteView stream, std::uint8_t seed, const std::string& protocol) {
  auto take = [](MultistreamInitiator&) { return Bytes{}; };
  MultistreamInitiator whole(protocol), pieces(protocol);
  const Bytes hello = whole.start();
  FUZZ_CHECK(hello ==
             fuzz::concat(encode_multistream_message(MULTISTREAM_HEADER), encode_multistream_message(protocol)));
  const Run a = feed(whole, {stream}, take);
  const Run b = feed(pieces, fuzz::chunks(stream, seed), take);
  check_same(a, b);
  if (a.state == NegotiationState::Selected) {
    FUZZ_CHECK(a.leftover.size() <= stream.size() &&
               std::equal(a.leftover.begin(), a.leftover.end(), stream.end() - a.leftover.size()));
  }
}

std::vector<std::string> read_all(ByteView stream, const std::vector<ByteView>& pieces, bool& malformed) {
  MultistreamReader reader;
  std::vector<std::string> texts;
  malformed = false;
  for (ByteView piece : pieces) {
    while (true) {
      const auto status = reader.next(piece);
      if (status == MultistreamReader::Status::Malformed) {
        malformed = true;
        return texts;
      }
      if (status == MultistreamReader::Status::NeedMore) {
        FUZZ_CHECK(piece.empty());
        break;
      }
      FUZZ_CHECK(reader.text().size() < MAX_MULTISTREAM_MESSAGE_BYTES);
      texts.push_back(reader.text());
    }
  }
  return texts;
}

void fuzz_reader(ByteView stream, std::uint8_t seed) {
  bool bad_a = false, bad_b = false;
  const auto a = read_all(stream, {stream}, bad_a);
  const auto b = read_all(stream, fuzz::chunks(stream, seed), bad_b);
  FUZZ_CHECK(a == b && bad_a == bad_b);
  if (!bad_a) {
    // Every message read back re-encodes to a prefix of the stream.
    Bytes again;
    for (const auto& t : a) append(again, encode_multistream_message(t));
    FUZZ_CHECK(again.size() <= stream.size() && std::equal(again.begin(), again.end(), stream.begin()));
  }
}

void fuzz_round_trip(ByteView text_bytes) {
  const std::string text(as_text(text_bytes));
  const Bytes encoded = encode_multistream_message(text);
  MultistreamReader reader;
  ByteView in = encoded;
  const auto status = reader.next(in);
  if (text.size() + 1 > MAX_MULTISTREAM_MESSAGE_BYTES) {
    FUZZ_CHECK(status == MultistreamReader::Status::Malformed);
    return;
  }
  FUZZ_CHECK(status == MultistreamReader::Status::Message);
  FUZZ_CHECK(reader.text() == text && in.empty() && !reader.has_partial());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzReader in(data, size);
  const std::uint8_t mode = in.u8();
  const std::uint8_t seed = in.u8();
  const ByteView stream = in.rest();
  switch (mode % 4) {
    case 0: fuzz_listener(stream, seed); break;
    case 1: fuzz_initiator(stream, seed, INITIATOR_PROTOCOLS[(mode / 4) % std::size(INITIATOR_PROTOCOLS)]); break;
    case 2: fuzz_reader(stream, seed); break;
    case 3: fuzz_round_trip(stream); break;
  }
  return 0;
}
