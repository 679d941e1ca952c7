/*
 * Drives protocol exchanges over a Stream by looping on read_some() until a parser reaches a final
 * state, a byte count is met, or a read yields something other than Data. Parsers keep partial
 * messages between rounds, so one chunk buffer is reused. Negotiation runs first on a stream; the
 * message helpers then continue from the bytes it put back.
 */
#include "p2p/swarm/stream_io.h"

#include "p2p/multistream/multistream.h"
#include "p2p/wire/protobuf.h"

namespace tarnwick::p2p {

namespace {
constexpr std::size_t CHUNK = 16 * 1024;
constexpr std::size_t MAX_DRAIN_BYTES = 64 * 1024;
}  // namespace

asio::awaitable<std::optional<std::string>> negotiate_inbound(Stream& stream, std::vector<std::string> protocols,
                                                              SteadyTime deadline) {
  MultistreamListener listener(std::move(protocols));
  Bytes in;
  while (true) {
    // read_some() appends, so without this the listener would be fed earlier bytes twice.
    in.clear();
    const auto r = co_await stream.read_some(in, MAX_MULTISTREAM_MESSAGE_BYTES + 16, deadline);
    if (r != Stream::ReadResult::Data) co_return std::nullopt;
    const auto state = listener.on_bytes(in);
    const Bytes out = listener.take_output();
    if (state == NegotiationState::Selected) {
      // The echo leaves with the handler's first answer, or as soon as the
      // handler waits for the initiator, who may be waiting for the echo.
      stream.write_later(out);
      // A read served from these bytes returns before it reaches send_held(), so the echo stays
      // held until the handler writes or finds nothing left to read.
      stream.unread(listener.take_leftover());
      co_return listener.selected();
    }
    // Sent before the state check below, so output produced along with a failing state still goes
    // out.
    if (!out.empty()) {
      const bool written = co_await stream.write_all(out, deadline);
      if (!written) co_return std::nullopt;
    }
    if (state != NegotiationState::Negotiating) co_return std::nullopt;
  }
}

asio::awaitable<Negotiation> negotiate_outbound(Stream& stream, std::string protocol, SteadyTime deadline,
                                                Bytes first_message) {
  MultistreamInitiator initiator(std::move(protocol));
  Bytes proposal = initiator.start();
  proposal.insert(proposal.end(), first_message.begin(), first_message.end());
  const bool written = co_await stream.write_all(proposal, deadline);
  if (!written) co_return Negotiation::Failed;
  Bytes in;
  while (true) {
    in.clear();
    const auto r = co_await stream.read_some(in, MAX_MULTISTREAM_MESSAGE_BYTES + 16, deadline);
    if (r != Stream::ReadResult::Data) co_return Negotiation::Failed;
    const auto state = initiator.on_bytes(in);
    if (state == NegotiationState::Selected) {
      stream.unread(initiator.take_leftover());
      co_return Negotiation::Selected;
    }
    if (state == NegotiationState::Refused) co_return Negotiation::Refused;
    if (state == NegotiationState::Failed) co_return Negotiation::Failed;
  }
}

asio::awaitable<NegotiatedStream> open_negotiated(std::shared_ptr<Connection> connection, std::string protocol,
                                                  SteadyTime deadline, KeepAlive keep_alive, Bytes first_message) {
  auto stream = connection->open_stream();
  if (!stream) co_return NegotiatedStream{Negotiation::Failed, nullptr};
  // Set before the first wait, so a stream that counts stops the idle clock during negotiation
  // too.
  stream->set_keep_alive(keep_alive);
  const auto agreed = co_await negotiate_outbound(*stream, std::move(protocol), deadline, std::move(first_message));
  if (agreed != Negotiation::Selected) co_return NegotiatedStream{agreed, nullptr};
  co_return NegotiatedStream{agreed, std::move(stream)};
}

asio::awaitable<std::optional<Bytes>> read_delimited(Stream& stream, std::size_t max_size, SteadyTime deadline) {
  DelimitedReader reader(max_size);
  Bytes in;
  while (true) {
    in.clear();
    const auto r = co_await stream.read_some(in, CHUNK, deadline);
    if (r != Stream::ReadResult::Data) co_return std::nullopt;
    ByteView rest(in);
    const auto status = reader.feed(rest);
    if (status == DelimitedReader::Status::Done) {
      // After Done, rest covers only what follows the message; unread() copies it, as the buffer
      // behind it dies with this coroutine.
      stream.unread(rest);
      co_return reader.message();
    }
    if (status != DelimitedReader::Status::NeedMore) co_return std::nullopt;
  }
}

asio::awaitable<bool> write_delimited(Stream& stream, Bytes message, SteadyTime deadline) {
  // Kept in a local because write_all() holds only a view of it across its waits.
  const Bytes framed = delimited(message);
  const bool written = co_await stream.write_all(framed, deadline);
  co_return written;
}

asio::awaitable<std::optional<Bytes>> read_exact(Stream& stream, std::size_t n, SteadyTime deadline) {
  Bytes out;
  while (out.size() < n) {
    // Asking only for what is missing means nothing is overread: with n = 10 and 4 bytes in, the
    // next read takes at most 6. With n = 0 the stream is not touched.
    const auto r = co_await stream.read_some(out, n - out.size(), deadline);
    if (r != Stream::ReadResult::Data) co_return std::nullopt;
  }
  co_return out;
}

asio::awaitable<void> finish_stream(std::shared_ptr<Stream> stream, SteadyClock::duration linger) {
  stream->close_write();
  // One deadline covers the whole drain, so a peer trickling bytes cannot extend it.
  const SteadyTime deadline = SteadyClock::now() + linger;
  Bytes sink;
  std::size_t drained = 0;
  // Checked between reads, so the total can pass the limit by almost one chunk: 65535 + 16384 =
  // 81919 bytes at most.
  while (drained < MAX_DRAIN_BYTES) {
    sink.clear();
    const auto r = co_await stream->read_some(sink, CHUNK, deadline);
    if (r != Stream::ReadResult::Data) break;
    drained += sink.size();
  }
}

}  // namespace tarnwick::p2p
