/*
 * Takes a raw connection through protocol negotiation, the Noise handshake and a second
 * negotiation inside the encrypted channel, and hands back a ready multiplexed session. The
 * inbound and outbound coroutines run these steps in a fixed order, while the state machines do
 * the protocol work and the helpers only move bytes between them and the socket. A read can run
 * past the end of a step, so each step passes its unread remainder to the next. The first failed
 * step ends the upgrade with nullopt and leaves the socket open.
 */
#include "p2p/swarm/upgrade.h"

#include <boost/asio/write.hpp>

#include "p2p/multistream/multistream.h"
#include "p2p/yamux/frame.h"

namespace tarnwick::p2p {

namespace {

// Caps one read, not one message: the loops below keep feeding partial input to a machine until it
// reaches a verdict.
constexpr std::size_t READ_BUFFER_BYTES = 64 * 1024;

// The upgrade runs on a ByteStream, or on a bare socket (a test that goes on
// speaking the protocol on it by hand).
asio::awaitable<bool> send(tcp::socket& socket, Bytes bytes) {
  // Callers pass whatever take_output() gives without checking it, so having nothing to write
  // counts as success.
  if (bytes.empty()) co_return true;
  // async_write completes only when everything is written or an error occurs, so n needs no check.
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(bytes), use_tuple);
  co_return !ec;
}

// bytes is taken by value so that the coroutine owns the data while the write is suspended.
asio::awaitable<bool> send(ByteStream& stream, Bytes bytes) {
  const bool sent = co_await write_all(stream, asio::buffer(bytes));
  co_return sent;
}

// Reads once into buffer; nullopt at end of stream or error.
asio::awaitable<std::optional<ByteView>> receive(tcp::socket& socket, Bytes& buffer) {
  // The vector's size, not its capacity, sets the read limit, so buffer must keep its full length.
  // The returned view points into it and holds only until the next receive.
  auto [ec, n] = co_await socket.async_read_some(asio::buffer(buffer), use_tuple);
  if (ec || n == 0) co_return std::nullopt;
  co_return ByteView(buffer.data(), n);
}

asio::awaitable<std::optional<ByteView>> receive(ByteStream& stream, Bytes& buffer) {
  const std::size_t n = co_await read_some(stream, asio::buffer(buffer));
  if (n == 0) co_return std::nullopt;
  co_return ByteView(buffer.data(), n);
}

// Multistream on the raw socket; returns the bytes that followed the agreement.
template <class Io, class Machine>
asio::awaitable<std::optional<Bytes>> negotiate_raw(Io& socket, Machine& machine, Bytes& buffer) {
  // An initiator's proposal must already have been sent, because this loop writes only for a
  // listener.
  while (true) {
    const auto in = co_await receive(socket, buffer);
    if (!in) co_return std::nullopt;
    const NegotiationState state = machine.on_bytes(*in);
    if constexpr (std::is_same_v<Machine, MultistreamListener>) {
      // The reply goes out before the state is examined, so the listener's last answer reaches the
      // peer even when this round ends the negotiation.
      Bytes out = machine.take_output();
      const bool sent = co_await send(socket, std::move(out));
      if (!sent) co_return std::nullopt;
    }
    // One read may hold both the agreement and the first handshake bytes. Those bytes are gone
    // from the socket, so dropping them would stall the handshake.
    if (state == NegotiationState::Selected) co_return machine.take_leftover();
    if (state != NegotiationState::Negotiating) co_return std::nullopt;
  }
}

// Runs the handshake to completion. The last message is left in hs for the
// caller to send together with what follows it: with Nagle's algorithm on, a
// second small write before the peer answers would wait for a delayed ACK.
template <class Io>
asio::awaitable<bool> run_noise(Io& socket, NoiseHandshake& hs, Bytes leftover, Bytes& buffer) {
  Bytes first = hs.start();
  const bool first_sent = co_await send(socket, std::move(first));
  if (!first_sent) co_return false;
  // Bytes read during negotiation come first in the stream, so they go in before any new read.
  // With an empty leftover the call still supplies the starting status.
  NoiseHandshake::Status status = hs.on_bytes(leftover);
  while (true) {
    // Done is tested before take_output(), which is what leaves the final message in hs. In the XX
    // pattern the initiator sends message 1, reads message 2 and returns here with message 3 still
    // pending.
    if (status == NoiseHandshake::Status::Done) co_return true;
    Bytes out = hs.take_output();
    const bool sent = co_await send(socket, std::move(out));
    if (!sent) co_return false;
    // Failure is checked after the send, so any output the handshake produced on failing still
    // goes out.
    if (status == NoiseHandshake::Status::Failed) co_return false;
    const auto in = co_await receive(socket, buffer);
    if (!in) co_return false;
    status = hs.on_bytes(*in);
  }
}

// Multistream inside Noise; returns the plaintext that followed the agreement.
template <class Io, class Machine>
asio::awaitable<std::optional<Bytes>> negotiate_secured(Io& socket, NoiseTransport& transport, Machine& machine,
                                                        Bytes plaintext, Bytes& buffer) {
  while (true) {
    // The machine sees the plaintext already in hand before the first read; the peer may have sent
    // its whole proposal along with the handshake and now be waiting for an answer.
    const NegotiationState state = machine.on_bytes(plaintext);
    if constexpr (std::is_same_v<Machine, MultistreamListener>) {
      Bytes sealed;
      if (!transport.seal(machine.take_output(), sealed)) co_return std::nullopt;
      const bool sent = co_await send(socket, std::move(sealed));
      if (!sent) co_return std::nullopt;
    }
    if (state == NegotiationState::Selected) co_return machine.take_leftover();
    if (state != NegotiationState::Negotiating) co_return std::nullopt;
    const auto in = co_await receive(socket, buffer);
    if (!in) co_return std::nullopt;
    // The machine has consumed these bytes; they must not be fed to it again together with the
    // next ones.
    plaintext.clear();
    if (!transport.open(*in, plaintext)) co_return std::nullopt;
  }
}

template <class Io>
asio::awaitable<std::optional<UpgradedConnection>> inbound(Io& socket, const NoiseCredentials& credentials,
                                                           YamuxConfig yamux, std::shared_ptr<BufferBudget> budget) {
  Bytes buffer(READ_BUFFER_BYTES);
  MultistreamListener security({std::string(NOISE_PROTOCOL_ID)});
  auto after_security = co_await negotiate_raw(socket, security, buffer);
  if (!after_security) co_return std::nullopt;

  NoiseHandshake hs(NoiseRole::Responder, credentials);
  const bool secured = co_await run_noise(socket, hs, std::move(*after_security), buffer);
  if (!secured) co_return std::nullopt;
  // run_noise leaves any last output unsent. The responder has nothing to join it with, so it is
  // flushed now; if it is empty, send returns true without touching the socket.
  Bytes rest = hs.take_output();
  const bool sent = co_await send(socket, std::move(rest));
  if (!sent) co_return std::nullopt;
  NoiseTransport transport = hs.take_transport();
  Bytes plaintext;
  // The dialer sends its third handshake message and its muxer proposal in one write, so the
  // leftover may already be transport ciphertext. It has to be opened before anything read later,
  // because Noise nonces count messages in order.
  if (!transport.open(hs.take_leftover(), plaintext)) co_return std::nullopt;

  MultistreamListener muxer({std::string(YAMUX_PROTOCOL_ID)});
  auto early = co_await negotiate_secured(socket, transport, muxer, std::move(plaintext), buffer);
  if (!early) co_return std::nullopt;
  // early holds decrypted bytes that the new session has not seen. The caller must feed them to it
  // before reading from the socket.
  co_return UpgradedConnection{std::move(transport), YamuxSession(YamuxRole::Server, yamux, std::move(budget)),
                               hs.remote_peer(), hs.remote_identity_key(), std::move(*early)};
}

template <class Io>
asio::awaitable<std::optional<UpgradedConnection>> outbound(Io& socket, const NoiseCredentials& credentials,
                                                            std::optional<PeerId> expected_peer, YamuxConfig yamux,
                                                            std::shared_ptr<BufferBudget> budget) {
  Bytes buffer(READ_BUFFER_BYTES);
  MultistreamInitiator security{std::string(NOISE_PROTOCOL_ID)};
  // The dialer speaks first. Without this send both ends would sit in receive, since negotiate_raw
  // writes nothing for an initiator.
  Bytes proposal = security.start();
  const bool proposed = co_await send(socket, std::move(proposal));
  if (!proposed) co_return std::nullopt;
  auto after_security = co_await negotiate_raw(socket, security, buffer);
  if (!after_security) co_return std::nullopt;

  // Only the handshake receives expected_peer. The inbound side passes none and learns who dialed
  // from remote_peer() afterwards.
  NoiseHandshake hs(NoiseRole::Initiator, credentials, std::move(expected_peer));
  const bool secured = co_await run_noise(socket, hs, std::move(*after_security), buffer);
  if (!secured) co_return std::nullopt;
  NoiseTransport transport = hs.take_transport();
  Bytes plaintext;
  if (!transport.open(hs.take_leftover(), plaintext)) co_return std::nullopt;

  // The third handshake message and the muxer proposal leave in one write.
  MultistreamInitiator muxer{std::string(YAMUX_PROTOCOL_ID)};
  // The handshake message must come first in out, with the sealed proposal behind it: the
  // responder cannot open transport data until it has processed that message.
  Bytes out = hs.take_output();
  if (!transport.seal(muxer.start(), out)) co_return std::nullopt;
  const bool sent = co_await send(socket, std::move(out));
  if (!sent) co_return std::nullopt;
  // The proposal has already left, so for the initiator this only reads and decrypts the answer.
  auto early = co_await negotiate_secured(socket, transport, muxer, std::move(plaintext), buffer);
  if (!early) co_return std::nullopt;
  co_return UpgradedConnection{std::move(transport), YamuxSession(YamuxRole::Client, yamux, std::move(budget)),
                               hs.remote_peer(), hs.remote_identity_key(), std::move(*early)};
}

}  // namespace

// The coroutine keeps references to stream and credentials across suspensions, so both must
// outlive the awaited upgrade.
asio::awaitable<std::optional<UpgradedConnection>> upgrade_inbound(ByteStream& stream,
                                                                   const NoiseCredentials& credentials,
                                                                   YamuxConfig yamux,
                                                                   std::shared_ptr<BufferBudget> budget) {
  auto upgraded = co_await inbound(stream, credentials, yamux, std::move(budget));
  co_return upgraded;
}

asio::awaitable<std::optional<UpgradedConnection>> upgrade_outbound(ByteStream& stream,
                                                                    const NoiseCredentials& credentials,
                                                                    std::optional<PeerId> expected_peer,
                                                                    YamuxConfig yamux,
                                                                    std::shared_ptr<BufferBudget> budget) {
  auto upgraded = co_await outbound(stream, credentials, std::move(expected_peer), yamux, std::move(budget));
  co_return upgraded;
}

// Passing a tcp::socket makes the same template pick the socket overloads of send and receive; the
// steps and their order do not change.
asio::awaitable<std::optional<UpgradedConnection>> upgrade_outbound(tcp::socket& socket,
                                                                    const NoiseCredentials& credentials,
                                                                    std::optional<PeerId> expected_peer,
                                                                    YamuxConfig yamux,
                                                                    std::shared_ptr<BufferBudget> budget) {
  auto upgraded = co_await outbound(socket, credentials, std::move(expected_peer), yamux, std::move(budget));
  co_return upgraded;
}

}  // namespace tarnwick::p2p
