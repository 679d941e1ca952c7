// Protocol steps on a Stream: multistream-select as listener or initiator,
// varint-delimited protobuf messages, exact reads and a polite close.
//
// Every read is bounded in size and given a deadline; bytes read past the end
// of a message stay on the stream for the next reader.
//
// Coroutine style throughout the p2p glue: each co_await is a statement of its
// own (`auto x = co_await f(named, args);`), never part of a condition or of
// an expression holding temporaries; GCC 12 mishandles those and resumes
// finished coroutine frames.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "p2p/swarm/connection.h"

namespace tarnwick::p2p {

inline constexpr auto NEGOTIATION_TIMEOUT = std::chrono::seconds(10);

// The protocol the initiator chose among ours, or nullopt (failed, timed out,
// or the stream ended). The echo of the chosen protocol is held on the stream
// (Stream::write_later) to leave with the handler's first answer.
asio::awaitable<std::optional<std::string>> negotiate_inbound(Stream& stream, std::vector<std::string> protocols,
                                                              SteadyTime deadline);

enum class Negotiation { Selected, Refused, Failed };
// Proposes one protocol and waits for the answer. A first_message goes in
// the same write right behind the proposal, without waiting for the answer
// (lazy negotiation): with a single protocol proposed, a listener that
// refuses it reads the message as a further proposal and fails the stream,
// so the message is never taken for anything else.
asio::awaitable<Negotiation> negotiate_outbound(Stream& stream, std::string protocol, SteadyTime deadline,
                                                Bytes first_message = {});

// A new stream on the connection with one protocol proposed on it, counting
// for keep-alive as asked. The stream is null unless the protocol was
// selected (a failed one is released, which resets it); a connection that
// cannot open a stream counts as Failed.
struct NegotiatedStream {
  Negotiation outcome;
  std::shared_ptr<Stream> stream;
};
asio::awaitable<NegotiatedStream> open_negotiated(std::shared_ptr<Connection> connection, std::string protocol,
                                                  SteadyTime deadline, KeepAlive keep_alive, Bytes first_message = {});

asio::awaitable<std::optional<Bytes>> read_delimited(Stream& stream, std::size_t max_size, SteadyTime deadline);
asio::awaitable<bool> write_delimited(Stream& stream, Bytes message, SteadyTime deadline);
asio::awaitable<std::optional<Bytes>> read_exact(Stream& stream, std::size_t n, SteadyTime deadline);

// Sends FIN, then waits up to linger for the peer's FIN (discarding up to a
// few KiB), so the stream can be released without a reset.
asio::awaitable<void> finish_stream(std::shared_ptr<Stream> stream, SteadyClock::duration linger);

}  // namespace tarnwick::p2p
