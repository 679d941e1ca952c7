// The swarm: accepts connections on its listeners (TCP, WebSocket, secure
// WebSocket, QUIC: one set of tables and limits for all of them; it dials TCP,
// for clients and tests), upgrades them within the set-up timeouts, runs them,
// and hands each inbound stream to the handler of the protocol it negotiates.
//
// All of it runs on one strand; call everything from that strand. The swarm
// keeps every open connection until it closes and tells its observer about
// connections that were established and closed (never about failed set-ups),
// and about every refusal below.
//
// Admission of an accepted socket, keyed on the remote IP address (an
// IPv4-mapped IPv6 address counts as the IPv4 one), is AdmissionTable's
// (p2p/swarm/admission.h) with the limits below: at a limit a newcomer takes
// the place of a silent set-up (of its own address, when that address is at
// its set-up limit) or of the connection idle longest, and is refused only
// when there is none. What it displaces is closed at once.
// Out of descriptors (accept fails with EMFILE or ENFILE), the swarm gives
// back the spare descriptor it keeps beside its listeners, accepts the
// socket waiting, admits it only in place of a silent set-up or an idle
// connection (AdmissionTable::Room::InPlaceOfOther), which closes at once,
// or closes it, takes the spare again and goes on.
// A refused socket is closed at once. A set-up whose peer sends nothing
// within silent_setup_timeout is closed; one that has started talking has
// setup_timeout from the accept to finish the transport's own handshake (TLS,
// the WebSocket upgrade), Noise and Yamux.
//
// QUIC (p2p/quic/quic_listener.h): a new connection's first Initial is its
// accept, and it has spoken; its TLS handshake has setup_timeout.
//
// Behind a trusted proxy (SwarmConfig::trusted_proxies): a socket from one,
// on any listener, must begin with a PROXY protocol v2 header (proxy/proxy_header.h), read
// before admission within the silent set-up time; the socket is then
// admitted, and its connection known, under the client the header names
// (LOCAL, or no usable address: the proxy's own), and its set-up times
// count from the accept. A socket whose header is missing, refused or late
// is closed (Refusal::ProxyHeader; one whose peer just closes is not
// reported). At most max_pending_setups headers are read at once (beyond:
// TablesFull). Required rather than optional: a TCP proxy passes its
// client's bytes through, so without this a proxy that sends no header of
// its own would let the client write one. From any other peer the bytes are
// never taken for a header. QUIC takes no header: its peer is always the
// datagram's source.
//
// Stream buffers of all connections share one BufferBudget of
// stream_buffer_budget bytes (see p2p/yamux/session.h for what is refused
// when it is spent).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/platform/spare_descriptor.h"
#include "core/platform/task_failure.h"
#include "p2p/identity/keys.h"
#include "p2p/noise/secure_channel.h"
#include "p2p/quic/quic_listener.h"
#include "p2p/swarm/admission.h"
#include "p2p/swarm/connection.h"
#include "p2p/swarm/machine_memory.h"
#include "p2p/swarm/upgrade.h"
#include "p2p/transport/addresses.h"
#include "p2p/transport/byte_stream.h"
#include "p2p/yamux/buffer_budget.h"
#include "proxy/proxy_header.h"
#include "proxy/trusted_proxies.h"

namespace tarnwick::p2p {

struct SwarmConfig {
  // From the accept to a running Yamux session.
  std::chrono::seconds setup_timeout{10};
  // From the accept to the peer's first byte: a port scan or a socket held
  // open to take a slot gives way sooner than a slow handshake.
  std::chrono::seconds silent_setup_timeout{5};
  ConnectionConfig connection;
  std::size_t max_connections = 4096;
  // Lets a NAT with many devices in; one host alone cannot fill the table.
  std::size_t max_connections_per_ip = 256;
  std::size_t max_pending_setups = 256;
  // One host cannot hold the set-up table; four or more can only hold its
  // silent part until newcomers displace them. Within one address, silent
  // set-ups give way to newcomers from the same address.
  std::size_t max_pending_setups_per_ip = 64;
  // Bytes of unread stream data over all connections (see machine_memory.h).
  std::size_t stream_buffer_budget = default_stream_buffer_budget();
  int listen_backlog = 1024;
  // Peers that must name their client in a PROXY header (see above); null
  // or empty: nobody.
  std::shared_ptr<const proxy::TrustedProxies> trusted_proxies;
};

class SwarmObserver {
 public:
  virtual ~SwarmObserver() = default;
  virtual void connection_established(const std::shared_ptr<Connection>& connection) = 0;
  virtual void connection_closed(const std::shared_ptr<Connection>& connection) = 0;
  // ip: the address concerned (none for StreamBudget). Called on the strand,
  // once per event; it must be cheap, as a flood calls it at accept speed.
  virtual void refused(Refusal, const std::optional<asio::ip::address>& /*ip*/) {}
  // A set-up, stream or connection task ended by an exception (its socket or
  // stream is gone with it): `line` is "<task> failed: <what>". On the strand.
  virtual void task_failed(std::string_view /*line*/) {}
};

// Serves one negotiated inbound stream. Must not be a capturing coroutine
// lambda: return the awaitable of a named coroutine instead.
using StreamHandler = std::function<asio::awaitable<void>(std::shared_ptr<Stream>)>;

class Swarm : public std::enable_shared_from_this<Swarm> {
 public:
  // identity must outlive the swarm.
  Swarm(Strand strand, const Ed25519KeyPair& identity, const SwarmConfig& config);
  ~Swarm();
  Swarm(const Swarm&) = delete;
  Swarm& operator=(const Swarm&) = delete;

  const PeerId& local_peer() const { return local_peer_; }
  const Strand& strand() const { return strand_; }

  void set_observer(SwarmObserver* observer) { observer_ = observer; }
  // KeepAlive::Yes: an open stream of this protocol holds its connection
  // against the idle timeout (once negotiated); No: the handler decides.
  void handle(std::string protocol, StreamHandler handler, KeepAlive keep_alive);
  std::vector<std::string> protocols() const;

  // Binds and listens (address reuse on, IPv6 only on an IPv6 address, the
  // configured backlog); the listener's sockets go through `wrap` (none:
  // plain TCP). Transport::Quic binds a UDP socket on the endpoint's address
  // and port instead. May be called more than once, before accept_loop().
  // The first socket listener also takes the spare descriptor they all share
  // for accepting at the open-file limit (QUIC accepts no sockets).
  boost::system::error_code listen(const tcp::endpoint& endpoint, Transport transport = Transport::Tcp,
                                   ByteStreamFactory wrap = nullptr);
  // The first listener's bound endpoint; every listener's bound address.
  std::optional<tcp::endpoint> listen_endpoint() const;
  std::vector<Multiaddr> listen_addresses() const;
  // Accepts on every listener until they are closed.
  asio::awaitable<void> accept_loop();
  // Ends accepting; QUIC listeners keep their sockets for the connections
  // they carry until close_all().
  void stop_listening();

  // Addresses peers are told to reach us on (identify, reservations) in
  // place of the one their connection came in on: announced ones.
  void add_external_address(Multiaddr address) { external_addresses_.push_back(std::move(address)); }
  // The external addresses, or else the connection's local address.
  std::vector<Multiaddr> advertised_addresses(const Connection& connection) const;
  // What identify lists: the external addresses, or else the connection's
  // local address first, then every other listener reachable at that host
  // (bound to it or to the wildcard of its family), so that a peer on TCP
  // learns the QUIC address too and the other way round.
  std::vector<Multiaddr> listen_addresses_for(const Connection& connection) const;

  // Connects, upgrades and starts running a connection; null on failure.
  asio::awaitable<std::shared_ptr<Connection>> dial(tcp::endpoint endpoint, std::optional<PeerId> expected_peer);

  std::shared_ptr<Connection> connection(ConnectionId id) const;
  // Stops listening, ends the set-ups in progress and closes every connection.
  void close_all();

  // Lowers max_connections (and max_pending_setups with it) to at most
  // `max`, for newcomers from now on; what is held beyond stays.
  void cap_connections(std::size_t max);
  const SwarmConfig& config() const { return config_; }

  // Connections open (displaced ones included until they have closed).
  std::size_t connection_count() const { return connections_.size(); }
  std::size_t pending_setup_count() const { return admission_.setups(); }
  // Retries the QUIC listeners sent (address validation), over all of them.
  std::size_t quic_retries_sent() const;
  const BufferBudget& stream_buffer_budget() const { return *budget_; }

 private:
  struct Handler {
    StreamHandler serve;
    KeepAlive keep_alive;
  };
  class PendingGuard;
  using SetupId = AdmissionTable::SetupId;
  struct Listener {
    tcp::acceptor acceptor;
    Transport transport;
    ByteStreamFactory wrap;
  };
  // An inbound socket's accept time, its listener (which lives as long as
  // the swarm), and the endpoints a trusted proxy's header named for it
  // (none: the socket's own).
  struct InboundOrigin {
    SteadyTime accepted;
    const Listener* listener;
    std::optional<proxy::ProxiedAddresses> proxied;
  };

  // Reads a trusted proxy's header off the raw TCP socket (before TLS or
  // the WebSocket upgrade), then admits the socket under its client.
  asio::awaitable<void> accept_proxied(std::shared_ptr<Swarm> self, tcp::socket socket, asio::ip::address proxy_ip,
                                       AdmissionTable::Room room, const Listener& listener);
  // Admits the socket under `ip` and starts its set-up, or refuses it.
  void admit_inbound(const std::shared_ptr<Swarm>& self, tcp::socket socket, asio::ip::address ip,
                     AdmissionTable::Room room, InboundOrigin origin);

  // Closes what a newcomer takes the place of.
  void displace(const AdmissionTable::Displaced& displaced);
  // Whether the set-up's peer has sent bytes it has not yet seen.
  bool has_spoken(SetupId id) const;
  void forget_setup(SetupId id);
  void refuse(Refusal reason, const std::optional<asio::ip::address>& ip);
  asio::awaitable<void> accept_on(std::shared_ptr<Swarm> self, Listener& listener);
  asio::awaitable<void> serve_inbound(std::shared_ptr<Swarm> self, tcp::socket socket, SetupId id, asio::ip::address ip,
                                      InboundOrigin origin);
  asio::awaitable<std::shared_ptr<Connection>> setup_inbound(tcp::socket socket, SetupId id, InboundOrigin origin);
  void start_connection(const std::shared_ptr<Swarm>& self, std::shared_ptr<Connection> connection,
                        std::optional<asio::ip::address> ip);
  void connection_ended(const std::shared_ptr<Connection>& connection);
  asio::awaitable<void> serve_stream(std::shared_ptr<Swarm> self, std::shared_ptr<Stream> stream);
  boost::system::error_code listen_quic(const tcp::endpoint& endpoint);
  bool admit_quic(const udp::endpoint& from, const std::shared_ptr<QuicLink>& link);
  void quic_established(const std::shared_ptr<QuicLink>& link);
  void quic_ended(const std::shared_ptr<QuicLink>& link);
  std::shared_ptr<Connection> make_connection(std::shared_ptr<ByteStream> bytes, UpgradedConnection upgraded,
                                              bool outbound,
                                              const std::optional<proxy::ProxiedAddresses>& proxied = {});
  // The completion of a task on the strand: its failure goes to the observer.
  core::ReportFailure report_failure_of(std::string task);

  Strand strand_;
  const Ed25519KeyPair& identity_;
  PeerId local_peer_;
  NoiseCredentials credentials_;
  SwarmConfig config_;
  SwarmObserver* observer_ = nullptr;
  std::map<std::string, Handler> handlers_;
  std::vector<std::unique_ptr<Listener>> listeners_;
  std::vector<std::shared_ptr<QuicListener>> quic_listeners_;
  // The set-up slot of each QUIC handshake under way.
  std::map<const QuicLink*, SetupId> quic_setups_;
  std::optional<core::SpareDescriptor> spare_;  // beside the listeners, one for all
  std::vector<Multiaddr> external_addresses_;
  std::map<ConnectionId, std::shared_ptr<Connection>> connections_;
  ConnectionId next_connection_id_ = 1;
  AdmissionTable admission_;
  // The stream of each set-up that has begun to run.
  std::map<SetupId, std::shared_ptr<ByteStream>> setup_streams_;
  // Sockets of trusted proxies whose header is being read (in their frames).
  std::set<tcp::socket*> proxy_header_reads_;
  std::shared_ptr<BufferBudget> budget_;
};

}  // namespace tarnwick::p2p
