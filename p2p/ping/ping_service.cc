/*
 * Implements both sides of ping: serve_ping() echoes payloads on a stream the peer opened, while
 * keep_pinging() and ping_once() open streams and check the echo through exchange(). The periodic
 * ping keeps one stream across rounds and replaces it after a failure; ping_once() uses a stream
 * of its own.
 */
#include "p2p/ping/ping_service.h"

#include <sodium.h>

#include "p2p/swarm/stream_io.h"

namespace tarnwick::p2p {

namespace {

Bytes random_payload() {
  Bytes b(PING_PAYLOAD_BYTES);
  randombytes_buf(b.data(), b.size());
  return b;
}

// One exchange on an open ping stream.
asio::awaitable<bool> exchange(Stream& stream, std::chrono::seconds timeout) {
  // One deadline covers the write and the read, so the exchange as a whole is held to timeout.
  const SteadyTime deadline = SteadyClock::now() + timeout;
  const Bytes payload = random_payload();
  const bool sent = co_await stream.write_all(payload, deadline);
  if (!sent) co_return false;
  const auto echo = co_await read_exact(stream, PING_PAYLOAD_BYTES, deadline);
  co_return echo&&* echo == payload;
}

}  // namespace

asio::awaitable<void> serve_ping(std::shared_ptr<Stream> stream) {
  while (true) {
    const auto payload = co_await read_exact(*stream, PING_PAYLOAD_BYTES, NO_DEADLINE);
    if (!payload) break;
    const bool sent = co_await stream->write_all(*payload);
    if (!sent) co_return;
  }
  if (!stream->is_reset()) stream->close_write();
}

namespace {

// One round of the periodic ping, on the stream kept from earlier rounds.
asio::awaitable<bool> ping_round(std::shared_ptr<Connection> connection, std::shared_ptr<std::shared_ptr<Stream>> held,
                                 PingConfig config) {
  // A reference into the shared slot, so that a stream opened or dropped here is what the next
  // round finds.
  std::shared_ptr<Stream>& stream = *held;
  if (!stream) {
    stream = connection->open_stream();
    if (!stream) co_return true;  // full for now (streams or buffer budget): next round
    const auto agreed = co_await negotiate_outbound(*stream, std::string(PING_PROTOCOL_ID),
                                                    SteadyClock::now() + NEGOTIATION_TIMEOUT);
    if (agreed == Negotiation::Refused) {
      stream.reset();
      co_return false;  // the peer has no ping: stop asking
    }
    if (agreed == Negotiation::Failed) stream.reset();
  }
  if (stream) {
    const bool answered = co_await exchange(*stream, config.timeout);
    if (!answered) {
      // The first reset ends the stream itself, the second empties the slot. A late echo on a kept
      // stream would be read as the answer to the next payload and fail that round too.
      stream->reset();
      stream.reset();
    }
  }
  co_return true;
}

}  // namespace

void keep_pinging(const std::shared_ptr<Connection>& connection, PingConfig config) {
  // The outer pointer is shared by the copies of the lambda, so each round sees the same slot,
  // empty at first.
  auto held = std::make_shared<std::shared_ptr<Stream>>();
  connection->repeat(config.interval,
                     [held, config](std::shared_ptr<Connection> c) { return ping_round(std::move(c), held, config); });
}

asio::awaitable<std::optional<SteadyClock::duration>> ping_once(std::shared_ptr<Connection> connection,
                                                                std::chrono::seconds timeout) {
  const SteadyTime start = SteadyClock::now();
  // Opening and the exchange each get the full timeout, so a call can take about twice as long.
  auto opened = co_await open_negotiated(std::move(connection), std::string(PING_PROTOCOL_ID), start + timeout,
                                         KeepAlive::No);
  if (!opened.stream) co_return std::nullopt;
  auto stream = std::move(opened.stream);
  const bool answered = co_await exchange(*stream, timeout);
  if (!answered) co_return std::nullopt;
  const auto rtt = SteadyClock::now() - start;
  co_await finish_stream(stream, std::chrono::seconds(1));
  co_return rtt;
}

}  // namespace tarnwick::p2p
