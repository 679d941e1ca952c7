/*
 * Runs the peer's half of the relay exchange as coroutines that keep no state between calls. A
 * requester opens a hop stream, writes one delimited message and reads one reply, all against the
 * deadline passed in. A reservation stream is then finished, while a circuit stream that was
 * answered with Ok is handed back as the circuit itself. On the receiving side, accept_stop
 * answers the CONNECT on a stream its caller must keep alive.
 */
#include "p2p/circuit_relay/client.h"

#include "p2p/swarm/stream_io.h"

namespace tarnwick::p2p {

namespace {

asio::awaitable<std::shared_ptr<Stream>> open_hop(std::shared_ptr<Connection> relay, SteadyTime deadline) {
  auto opened = co_await open_negotiated(std::move(relay), std::string(HOP_PROTOCOL_ID), deadline, KeepAlive::Yes);
  co_return std::move(opened.stream);
}

}  // namespace

asio::awaitable<std::optional<HopMessage>> request_reservation(std::shared_ptr<Connection> relay, SteadyTime deadline) {
  auto stream = co_await open_hop(std::move(relay), deadline);
  if (!stream) co_return std::nullopt;
  HopMessage reserve;
  reserve.type = static_cast<std::uint64_t>(HopType::Reserve);
  const bool sent = co_await write_delimited(*stream, encode_hop(reserve), deadline);
  if (!sent) co_return std::nullopt;
  const auto reply = co_await read_delimited(*stream, MAX_RELAY_MESSAGE_BYTES, deadline);
  if (!reply) co_return std::nullopt;
  // The answer is already in hand, so finishing has its own one-second bound instead of the
  // caller's deadline.
  co_await finish_stream(stream, std::chrono::seconds(1));
  co_return decode_hop(*reply);
}

asio::awaitable<CircuitRequest> request_circuit(std::shared_ptr<Connection> relay, const PeerId& destination,
                                                SteadyTime deadline) {
  CircuitRequest result;
  auto stream = co_await open_hop(std::move(relay), deadline);
  if (!stream) co_return result;
  HopMessage connect;
  connect.type = static_cast<std::uint64_t>(HopType::Connect);
  connect.peer = RelayPeer{destination.bytes(), {}};
  const bool sent = co_await write_delimited(*stream, encode_hop(connect), deadline);
  if (!sent) co_return result;
  const auto reply = co_await read_delimited(*stream, MAX_RELAY_MESSAGE_BYTES, deadline);
  if (!reply) co_return result;
  result.answer = decode_hop(*reply);
  // With any status but 100 the stream stays null, while answer still carries the refusal.
  if (result.answer && result.answer->status == static_cast<std::uint64_t>(RelayStatus::Ok)) result.stream = stream;
  co_return result;
}

asio::awaitable<std::optional<StopMessage>> accept_stop(Stream& stream, RelayStatus status, SteadyTime deadline) {
  const auto bytes = co_await read_delimited(stream, MAX_RELAY_MESSAGE_BYTES, deadline);
  if (!bytes) co_return std::nullopt;
  auto request = decode_stop(*bytes);
  // An absent type compares unequal as well, so it is refused like a wrong one.
  if (!request || request->type != static_cast<std::uint64_t>(StopType::Connect) || !request->peer) {
    co_await write_delimited(stream, encode_stop(stop_status(RelayStatus::MalformedMessage)), deadline);
    co_return std::nullopt;
  }
  const bool sent = co_await write_delimited(stream, encode_stop(stop_status(status)), deadline);
  if (!sent) co_return std::nullopt;
  // Returned whatever status was sent, so a refused request also comes back.
  co_return request;
}

}  // namespace tarnwick::p2p
