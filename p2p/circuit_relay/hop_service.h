// The relay side of Circuit Relay v2: the hop protocol served to clients and
// the stop protocol opened towards reserved peers.
//
// RESERVE: admission by RelayState; the answer carries the expiry (Unix
// seconds), the swarm's advertised addresses (the announced ones, or else the
// address the peer reached us on) with /p2p/<relay> appended, a
// voucher signed by the relay, and the circuit limits. CONNECT: admission,
// then a stop stream on the connection holding the destination's
// reservation, then the two streams are bridged within the limits. Every
// refusal is a STATUS answer followed by FIN. Requests are read with a 60 s
// deadline and at most MAX_RELAY_MESSAGE_BYTES.
//
// Log lines: "relay reservation accepted for peer {}" and
// "relay circuit {} -> {}" at INFO, "relay reservation timed out for {}" at
// DEBUG; refusals and closed circuits are not logged.
//
// Keep-alive: a reservation holds its connection (Connection::set_reserved)
// until it ends; a circuit's two streams hold theirs while it runs. Register
// the hop handler with KeepAlive::No.
#pragma once

#include <memory>

#include "p2p/circuit_relay/relay_state.h"
#include "p2p/identity/keys.h"
#include "p2p/log.h"
#include "p2p/relay_observer.h"
#include "p2p/swarm/swarm.h"

namespace tarnwick::p2p {

class HopService {
 public:
  // swarm, identity and observer (may be null) must outlive the service.
  HopService(Swarm& swarm, const Ed25519KeyPair& identity, RelayLimits limits, LogSink log,
             RelayObserver* observer = nullptr);

  asio::awaitable<void> serve(std::shared_ptr<Stream> stream);
  void connection_established(const Connection& connection);
  void connection_closed(const Connection& connection);
  // Ends reservations as their lifetimes run out; runs until stop().
  asio::awaitable<void> expiry_loop();
  void stop();

  const RelayState& state() const { return state_; }

 private:
  asio::awaitable<void> reserve(std::shared_ptr<Stream> stream);
  asio::awaitable<void> connect(std::shared_ptr<Stream> stream, HopMessage request);
  asio::awaitable<RelayStatus> open_stop(std::shared_ptr<Stream>& stop, std::shared_ptr<Connection> destination,
                                         const PeerId& source);
  asio::awaitable<void> answer(std::shared_ptr<Stream> stream, HopMessage message);
  void log(LogLevel level, const std::string& message) const;
  RelayLimit limit() const;

  Swarm& swarm_;
  const Ed25519KeyPair& identity_;
  RelayState state_;
  LogSink log_;
  RelayObserver* observer_;
  Signal expiry_changed_;
  bool stopped_ = false;
};

}  // namespace tarnwick::p2p
