// The swarm: accepts TCP connections (and dials, for clients and tests),
// upgrades them within the set-up timeout, runs them, and hands each inbound
// stream to the handler of the protocol it negotiates.
//
// All of it runs on one strand; call everything from that strand. The swarm
// keeps every open connection until it closes and tells its observer about
// connections that were established and closed (never about failed set-ups).
// Connections and set-ups in progress are capped; sockets beyond the caps are
// closed at once.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "p2p/identity/keys.h"
#include "p2p/noise/secure_channel.h"
#include "p2p/swarm/connection.h"
#include "p2p/swarm/upgrade.h"

namespace tarnwick::p2p {

struct SwarmConfig {
  std::chrono::seconds setup_timeout{10};
  ConnectionConfig connection;
  std::size_t max_connections = 4096;
  std::size_t max_pending_setups = 256;
  int listen_backlog = 1024;
};

class SwarmObserver {
 public:
  virtual ~SwarmObserver() = default;
  virtual void connection_established(const std::shared_ptr<Connection>& connection) = 0;
  virtual void connection_closed(const std::shared_ptr<Connection>& connection) = 0;
};

// Serves one negotiated inbound stream. Must not be a capturing coroutine
// lambda: return the awaitable of a named coroutine instead.
using StreamHandler = std::function<asio::awaitable<void>(std::shared_ptr<Stream>)>;

class Swarm : public std::enable_shared_from_this<Swarm> {
 public:
  // identity must outlive the swarm.
  Swarm(Strand strand, const Ed25519KeyPair& identity, SwarmConfig config);

  const PeerId& local_peer() const { return local_peer_; }
  const Strand& strand() const { return strand_; }

  void set_observer(SwarmObserver* observer) { observer_ = observer; }
  // keep_alive false: streams of this protocol do not keep a connection open.
  void handle(std::string protocol, StreamHandler handler, bool keep_alive = true);
  std::vector<std::string> protocols() const;

  // Binds and listens (address reuse on, the configured backlog).
  boost::system::error_code listen(const tcp::endpoint& endpoint);
  std::optional<tcp::endpoint> listen_endpoint() const;
  // Accepts until the listener is closed.
  asio::awaitable<void> accept_loop();
  void stop_listening();

  // Connects, upgrades and starts running a connection; null on failure.
  asio::awaitable<std::shared_ptr<Connection>> dial(tcp::endpoint endpoint, std::optional<PeerId> expected_peer);

  std::shared_ptr<Connection> connection(ConnectionId id) const;
  void close_all();

 private:
  struct Handler {
    StreamHandler serve;
    bool keep_alive;
  };
  asio::awaitable<void> serve_inbound(std::shared_ptr<Swarm> self, tcp::socket socket);
  asio::awaitable<std::shared_ptr<Connection>> setup_inbound(tcp::socket socket);
  void start_connection(const std::shared_ptr<Swarm>& self, std::shared_ptr<Connection> connection);
  asio::awaitable<void> serve_stream(std::shared_ptr<Swarm> self, std::shared_ptr<Stream> stream);
  std::shared_ptr<Connection> make_connection(tcp::socket socket, UpgradedConnection upgraded, bool outbound);

  Strand strand_;
  const Ed25519KeyPair& identity_;
  PeerId local_peer_;
  NoiseCredentials credentials_;
  SwarmConfig config_;
  SwarmObserver* observer_ = nullptr;
  std::map<std::string, Handler> handlers_;
  std::optional<tcp::acceptor> acceptor_;
  std::map<ConnectionId, std::shared_ptr<Connection>> connections_;
  ConnectionId next_connection_id_ = 1;
  std::size_t pending_setups_ = 0;
};

// The multiaddr of a TCP endpoint (IPv4-mapped IPv6 addresses as /ip4).
Multiaddr tcp_multiaddr(const tcp::endpoint& endpoint);

}  // namespace tarnwick::p2p
