// The relay's libp2p node: a public Circuit Relay v2 relay that also answers
// Identify and Ping, listening on TCP with Noise and Yamux.
//
// Use: build() once (with the identity given, or a fresh one), keep the
// returned node, then co_spawn run() on any executor. run() binds
// "/ip4/<listen_host>/tcp/<port>" (unless listen() did already), logs
// through the options' sink and serves until the process ends; it returns
// only when listening fails (after one ERROR line). An owner that sizes the
// node from what the process holds calls listen() first, before the
// executor runs, then cap_connections(), then run(). All of the node's work happens on one strand of that
// executor; the node shares nothing with other code. Given an io_context
// run by one thread, the node's work never waits for another thread to
// wake up for it.
//
// Log lines (texts fixed here, destination chosen by the sink):
//   ERROR "libp2p relay failed to listen on port {}: {}"
//   INFO  "libp2p Circuit Relay server starting on port {}"
//   INFO  "Relay PeerId: {}"
//   INFO  "Clients can connect via: /ip4/<SERVER_IP>/tcp/{}/p2p/{}"
//   INFO  "libp2p relay listening on {}/p2p/{}"   (one per local IPv4 address)
//   INFO  "relay reservation accepted for peer {}"
//   INFO  "relay circuit {} -> {}"
//   DEBUG "relay reservation timed out for {}"
//   DEBUG "identified peer {}"
//   DEBUG "peer connected: {}"
//   DEBUG "peer disconnected: {}"
// and, each at most once per 10 s per kind, ending in " ({} more since the
// last such line)" when some were left out:
//   WARN  "libp2p relay refused a connection from {}: too many set-ups in progress from that address"
//   WARN  "libp2p relay refused a connection from {}: too many connections from that address"
//   WARN  "libp2p relay refused a connection from {}: connection table full"
//   WARN  "libp2p relay closed a silent connection from {} to make room"
//   WARN  "libp2p relay closed an idle connection from {} to make room"
//   WARN  "libp2p relay refused a stream: stream buffer budget spent"
//
// Keep-alive: a connection stays while it holds a reservation or a circuit;
// identify and ping streams, ours or the peer's, do not hold it, so an idle
// one is closed after swarm.connection.idle_timeout.
#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <string>

#include <boost/system/result.hpp>

#include "p2p/circuit_relay/relay_state.h"
#include "p2p/identity/keys.h"
#include "p2p/identity/peer_id.h"
#include "p2p/log.h"
#include "p2p/log_throttle.h"
#include "p2p/ping/ping_service.h"
#include "p2p/relay_observer.h"
#include "p2p/swarm/swarm.h"

namespace tarnwick::p2p {

inline constexpr std::string_view RELAY_PROTOCOL_VERSION = "/tarnwick/relay/1.0.0";
inline constexpr std::string_view RELAY_AGENT_VERSION = "tarnwick-relay/1.0.0";

struct RelayNodeOptions {
  LogSink log;
  // IPv4 address to listen on; "0.0.0.0" is every interface.
  std::string listen_host = "0.0.0.0";
  RelayLimits limits;
  SwarmConfig swarm;
  PingConfig ping;
  std::chrono::seconds identify_interval{300};
  // Told of connections, reservations and circuits; null: nothing counted.
  std::shared_ptr<RelayObserver> observer;
};

class HopService;
class IdentifyService;

class RelayNode : public std::enable_shared_from_this<RelayNode>, private SwarmObserver {
 public:
  // Takes `identity`, or generates one. The error text, if any, is the stack's own.
  static boost::system::result<std::shared_ptr<RelayNode>, std::string> build(
      RelayNodeOptions options, std::optional<Ed25519KeyPair> identity = std::nullopt);

  ~RelayNode() override;

  const PeerId& peer_id() const { return peer_id_; }
  // The TCP port listened on, once listening (0 before); readable from any thread.
  std::uint16_t listening_port() const { return listening_port_.load(); }

  // Binds the listener (and its spare descriptor, see swarm.h) on a strand
  // of `executor`, once: false after the ERROR line, then and at every
  // later call. Call before `executor` runs, or on that strand.
  bool listen(asio::any_io_executor executor, std::uint16_t port);
  // Lowers the connection limit (set-ups included) to at most `max`; after
  // a successful listen(), before run().
  void cap_connections(std::size_t max);
  // The limits connections are admitted by (the options' before listen()).
  const SwarmConfig& swarm_config() const;
  asio::awaitable<void> run(asio::any_io_executor executor, std::uint16_t port);
  // Stops accepting and closes every connection; for tests and shutdown.
  // Must be called on the node's strand (post it with strand()).
  void shutdown();
  const Strand* strand() const { return strand_ ? &*strand_ : nullptr; }

 private:
  RelayNode(RelayNodeOptions options, Ed25519KeyPair identity);

  asio::awaitable<void> run_on_strand(std::shared_ptr<RelayNode> self);
  void connection_established(const std::shared_ptr<Connection>& connection) override;
  void connection_closed(const std::shared_ptr<Connection>& connection) override;
  void refused(Refusal reason, const std::optional<asio::ip::address>& ip) override;
  void task_failed(std::string_view line) override;
  void log(LogLevel level, const std::string& message) const;

  RelayNodeOptions options_;
  Ed25519KeyPair identity_;
  PeerId peer_id_;
  std::atomic<std::uint16_t> listening_port_{0};
  std::uint16_t port_ = 0;  // as asked (0: any)
  bool listen_tried_ = false;
  std::optional<Strand> strand_;
  std::shared_ptr<Swarm> swarm_;
  std::unique_ptr<HopService> hop_;
  std::unique_ptr<IdentifyService> identify_;
  std::array<LogThrottle, 6> refusal_logs_;  // one per Refusal
};

// IPv4 addresses of the local interfaces (loopback included), in text form.
std::vector<std::string> local_ipv4_addresses();

}  // namespace tarnwick::p2p
