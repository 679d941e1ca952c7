/*
 * Runs both directions of the identify exchange over swarm streams. Outbound requests share one
 * coroutine that opens a stream, reads a single delimited record and sorts the result; the
 * periodic loop and the one-shot request both build on it. Inbound streams are either answered
 * with a record built at that moment or, for pushes, read and decoded. Pushes and periodic rounds
 * report to the same callback, while the one-shot request returns its record to the caller.
 */
#include "p2p/identify/identify_service.h"

#include "p2p/swarm/stream_io.h"
#include "p2p/wire/protobuf.h"

namespace tarnwick::p2p {

namespace {
constexpr auto LINGER = std::chrono::seconds(5);

// Refused is kept apart from Failed because request_round stops on a refusal but tries again after
// a timeout or an undecodable record.
enum class Outcome { Received, Refused, Failed };

asio::awaitable<std::pair<Outcome, std::optional<IdentifyInfo>>> ask(std::shared_ptr<Connection> connection,
                                                                     SteadyTime deadline) {
  auto opened = co_await open_negotiated(std::move(connection), std::string(IDENTIFY_PROTOCOL_ID), deadline,
                                         KeepAlive::No);
  if (!opened.stream)
    co_return std::make_pair(opened.outcome == Negotiation::Refused ? Outcome::Refused : Outcome::Failed,
                             std::optional<IdentifyInfo>{});
  auto stream = std::move(opened.stream);
  const auto message = co_await read_delimited(*stream, MAX_IDENTIFY_BYTES, deadline);
  if (!message) co_return std::make_pair(Outcome::Failed, std::optional<IdentifyInfo>{});
  auto info = decode_identify(*message);
  // The stream is finished even when decoding gave nothing, so a bad record does not skip the
  // closing step.
  co_await finish_stream(stream, LINGER);
  // std::move is only a cast here; the record is moved inside make_pair, after the conditional has
  // tested info.
  co_return std::make_pair(info ? Outcome::Received : Outcome::Failed, std::move(info));
}

}  // namespace

IdentifyService::IdentifyService(Swarm& swarm, const Ed25519KeyPair& identity, IdentifyConfig config,
                                 OnReceived on_received)
    : swarm_(swarm),
      public_key_(identity.public_key_proto()),
      config_(std::move(config)),
      on_received_(std::move(on_received)) {}

IdentifyInfo IdentifyService::info_for(const Connection& connection) const {
  IdentifyInfo info;
  info.public_key = public_key_;
  for (const Multiaddr& address : swarm_.listen_addresses_for(connection))
    info.listen_addrs.push_back(address.to_bytes());
  info.protocols = swarm_.protocols();
  // An empty remote address leaves the field absent instead of sending an empty multiaddr.
  if (!connection.info().remote_addr.empty()) info.observed_addr = connection.info().remote_addr.to_bytes();
  info.protocol_version = config_.protocol_version;
  info.agent_version = config_.agent_version;
  return info;
}

asio::awaitable<void> IdentifyService::serve(std::shared_ptr<Stream> stream) const {
  const Bytes message = encode_identify(info_for(stream->connection()));
  const bool sent = co_await write_delimited(*stream, message, SteadyClock::now() + config_.timeout);
  if (!sent) co_return;
  co_await finish_stream(stream, LINGER);
}

asio::awaitable<void> IdentifyService::serve_push(std::shared_ptr<Stream> stream) {
  // A push is one record, possibly partial, then the pusher closes.
  const auto message = co_await read_delimited(*stream, MAX_IDENTIFY_BYTES, SteadyClock::now() + config_.timeout);
  if (!message) co_return;
  const auto info = decode_identify(*message);
  co_await finish_stream(stream, LINGER);
  if (info && on_received_) on_received_(stream->connection(), *info);
}

void IdentifyService::keep_identifying(const std::shared_ptr<Connection>& connection) {
  // The lambda holds a bare this, so the service must outlive the connection's repeat loop.
  connection->repeat(config_.interval, [this](std::shared_ptr<Connection> c) { return request_round(std::move(c)); });
}

asio::awaitable<bool> IdentifyService::request_round(std::shared_ptr<Connection> connection) {
  // The connection is passed by copy because it is needed again after the await.
  auto [outcome, info] = co_await ask(connection, SteadyClock::now() + config_.timeout);
  if (outcome == Outcome::Refused) co_return false;
  // The connection may have closed while ask was suspended, so it is tested again before the
  // record is reported.
  if (info && on_received_ && connection->is_open()) on_received_(*connection, *info);
  co_return true;
}

asio::awaitable<std::optional<IdentifyInfo>> request_identify(std::shared_ptr<Connection> connection,
                                                              SteadyTime deadline) {
  auto [outcome, info] = co_await ask(std::move(connection), deadline);
  co_return info;
}

}  // namespace tarnwick::p2p
