// The relay's libp2p node: a public Circuit Relay v2 relay that also answers
// Identify and Ping, listening on TCP, WebSocket or secure WebSocket with
// Noise and Yamux; one identity, one set of tables and limits for every
// listener, and circuits between peers on any two of them.
//
// Use: build() once (with the identity given, or a fresh one), keep the
// returned node, then co_spawn run() on any executor. run() binds
// options.listen, or without it "/ip4/<listen_host>/tcp/<port>" (unless
// listen() did already), logs through the options' sink and serves until the
// process ends; it returns only when listening fails (after one ERROR line; no
// listener is kept then). An owner that sizes the node from what the process
// holds calls listen() first, before the executor runs, then
// cap_connections(), then run(). All of the node's work happens on one strand of that
// executor; the node shares nothing with other code. Given an io_context
// run by one thread, the node's work never waits for another thread to
// wake up for it.
//
// Log lines (texts fixed here, destination chosen by the sink). Without
// options.listen:
//   ERROR "libp2p relay failed to listen on port {}: {}"
//   INFO  "libp2p Circuit Relay server starting on port {}"
//   INFO  "Relay PeerId: {}"
//   INFO  "Clients can connect via: /ip4/<SERVER_IP>/tcp/{}/p2p/{}"
//   INFO  "libp2p relay listening on {}/p2p/{}"   (one per local IPv4 address)
// With options.listen, the same with each listener's address, in order:
//   ERROR "libp2p relay failed to listen on {listen address}: {}"
//   INFO  "libp2p Circuit Relay server starting on {address}, {address}..."
//   INFO  "Relay PeerId: {}"
//   INFO  "Clients can connect via: {address}/p2p/{}"   (one per listener;
//         an unspecified host is written <SERVER_IP>)
//   INFO  "libp2p relay listening on {}/p2p/{}"   (per listener, one per local
//         address of its family when it listens on all of them)
// In both cases, one per announce address:
//   INFO  "libp2p relay announces {}/p2p/{}"
// On reload_tls():
//   INFO  "libp2p TLS certificate reloaded from {certificate chain path}"
//   ERROR "libp2p TLS certificate reload failed, the one in use stays: {}"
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
//   WARN  "libp2p relay closed a connection from {}: no valid PROXY protocol v2 header from a trusted proxy"
// where {} is the peer's address: behind a trusted proxy, the client its
// PROXY header named (the proxy's own for the last line).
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
#include "p2p/transport/addresses.h"
#include "p2p/transport/tls_server_context.h"

namespace tarnwick::p2p {

inline constexpr std::string_view RELAY_PROTOCOL_VERSION = "/tarnwick/relay/1.0.0";
inline constexpr std::string_view RELAY_AGENT_VERSION = "tarnwick-relay/1.0.0";

struct RelayNodeOptions {
  LogSink log;
  // IPv4 address to listen on with run()'s port; "0.0.0.0" is every
  // interface. Unused when `listen` is given.
  std::string listen_host = "0.0.0.0";
  // Where to listen (run()'s port is then unused).
  std::vector<ListenAddress> listen;
  // Addresses handed to peers in identify and in every reservation in place
  // of the one their connection came in on (without /p2p); none: that one.
  std::vector<Multiaddr> announce;
  // The certificate chain and key of the /tls/ws listeners: read by build(),
  // and again by reload_tls().
  std::optional<TlsFiles> tls;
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
  // Takes `identity`, or generates one. The error text, if any, is the
  // stack's own, or the TLS files' (load_tls_server_context()).
  static boost::system::result<std::shared_ptr<RelayNode>, std::string> build(
      RelayNodeOptions options, std::optional<Ed25519KeyPair> identity = std::nullopt);

  ~RelayNode() override;

  const PeerId& peer_id() const { return peer_id_; }
  // The TCP port listened on, once listening (0 before); readable from any thread.
  std::uint16_t listening_port() const { return listening_port_.load(); }

  // Binds the listeners (and their spare descriptor, see swarm.h) on a strand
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
  // Reads the TLS files again: connections accepted from now on use the new
  // certificate, open ones keep theirs. A failure keeps the one in use.
  // Nothing happens without options.tls. On the node's strand.
  void reload_tls();
  bool has_tls() const { return options_.tls.has_value(); }
  const Strand* strand() const { return strand_ ? &*strand_ : nullptr; }

 private:
  RelayNode(RelayNodeOptions options, Ed25519KeyPair identity);

  asio::awaitable<void> run_on_strand(std::shared_ptr<RelayNode> self);
  // Binds every listener; false after the ERROR line.
  bool listen_all(std::uint16_t port);
  void log_listening(std::uint16_t port);
  ByteStreamFactory stream_factory(Transport transport) const;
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
  std::array<LogThrottle, 7> refusal_logs_;  // one per Refusal
  // What /tls/ws listeners hand new connections; replaced by reload_tls().
  std::shared_ptr<TlsContextRef> tls_context_ = std::make_shared<TlsContextRef>();
};

// IPv4 addresses of the local interfaces (loopback included), in text form.
std::vector<std::string> local_ipv4_addresses();
// The same for IPv6.
std::vector<std::string> local_ipv6_addresses();

}  // namespace tarnwick::p2p
