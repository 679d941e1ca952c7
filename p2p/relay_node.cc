/*
 * Assembles a libp2p circuit relay from a swarm, the hop and identify services and ping, and runs
 * it. build() settles the cryptography library, TLS context and identity before any socket exists;
 * listen() then binds, and run() calls it if need be and serves on the node's strand until the
 * accept loop ends. Meanwhile the swarm reports connections and refusals back to the node, which
 * passes them to the services, the optional observer and the log.
 */
#include "p2p/relay_node.h"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sodium.h>

#include <algorithm>

#include "p2p/circuit_relay/hop_service.h"
#include "p2p/circuit_relay/messages.h"
#include "p2p/identify/identify_service.h"
#include "p2p/multiaddr/multiaddr.h"
#include "p2p/transport/websocket_stream.h"

namespace tarnwick::p2p {

namespace {

// Textual addresses of one family on this host's interfaces, without duplicates; loopback is
// included. Empty if the list cannot be read, which callers treat like a host without addresses.
std::vector<std::string> local_addresses(int family) {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* it = list; it; it = it->ifa_next) {
    if (!it->ifa_addr || it->ifa_addr->sa_family != family) continue;
    std::string address;
    if (family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
      address = asio::ip::address_v4(ntohl(in->sin_addr.s_addr)).to_string();
    } else {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(it->ifa_addr);
      asio::ip::address_v6::bytes_type bytes;
      std::copy(std::begin(in6->sin6_addr.s6_addr), std::end(in6->sin6_addr.s6_addr), bytes.begin());
      const asio::ip::address_v6 v6(bytes);
      if (v6.is_link_local()) continue;  // needs a zone, which a multiaddr here cannot carry
      address = v6.to_string();
    }
    if (std::find(out.begin(), out.end(), address) == out.end()) out.push_back(address);
  }
  freeifaddrs(list);
  return out;
}

bool needs_tls(const RelayNodeOptions& options) {
  return std::any_of(options.listen.begin(), options.listen.end(),
                     [](const ListenAddress& l) { return l.transport == Transport::Wss; });
}

}  // namespace

std::vector<std::string> local_ipv4_addresses() { return local_addresses(AF_INET); }
std::vector<std::string> local_ipv6_addresses() { return local_addresses(AF_INET6); }

boost::system::result<std::shared_ptr<RelayNode>, std::string> RelayNode::build(
    RelayNodeOptions options, std::optional<Ed25519KeyPair> identity) {
  // sodium_init() returns 1 when it has run before, so only a negative value is a failure.
  if (sodium_init() < 0) return std::string("cannot initialise the cryptography library");
  TlsContextRef tls;
  if (needs_tls(options)) {
    if (!options.tls) return std::string("a /tls/ws listener needs a TLS certificate chain and private key");
    auto loaded = load_tls_server_context(*options.tls);
    if (!loaded) return loaded.error();
    tls = std::move(*loaded);
  }
  // Without a given identity the PeerId differs at each build, so addresses that clients stored
  // with the old one stop working.
  if (!identity) identity = Ed25519KeyPair::generate();
  auto node = std::shared_ptr<RelayNode>(new RelayNode(std::move(options), std::move(*identity)));
  *node->tls_context_ = std::move(tls);
  return node;
}

namespace {
constexpr auto REFUSAL_LOG_INTERVAL = std::chrono::seconds(10);
}  // namespace

// peer_id_ is derived from the member, since the parameter has been moved from. refused() indexes
// the throttles by the Refusal's value and at() throws past the end, so a new reason needs another
// entry here.
RelayNode::RelayNode(RelayNodeOptions options, Ed25519KeyPair identity)
    : options_(std::move(options)),
      identity_(std::move(identity)),
      peer_id_(PeerId::from_public_key(identity_.public_key_proto())),
      refusal_logs_{LogThrottle(REFUSAL_LOG_INTERVAL), LogThrottle(REFUSAL_LOG_INTERVAL),
                    LogThrottle(REFUSAL_LOG_INTERVAL), LogThrottle(REFUSAL_LOG_INTERVAL),
                    LogThrottle(REFUSAL_LOG_INTERVAL), LogThrottle(REFUSAL_LOG_INTERVAL),
                    LogThrottle(REFUSAL_LOG_INTERVAL)} {}

RelayNode::~RelayNode() = default;

void RelayNode::log(LogLevel level, const std::string& message) const {
  if (options_.log) options_.log(level, message);
}

// Binds at most once: later calls return the first outcome and ignore their arguments, which lets
// run() call it again after an early listen(). A failed first try is final for this node.
bool RelayNode::listen(asio::any_io_executor executor, std::uint16_t port) {
  if (listen_tried_) return swarm_ != nullptr;
  listen_tried_ = true;
  port_ = port;
  strand_.emplace(asio::make_strand(executor));
  swarm_ = std::make_shared<Swarm>(*strand_, identity_, options_.swarm);
  // Sockets bound before the failing one are given up too, and a null swarm_ marks the failure
  // from here on.
  if (!listen_all(port)) {
    swarm_->stop_listening();
    swarm_.reset();
    return false;
  }
  listening_port_ = swarm_->listen_endpoint() ? swarm_->listen_endpoint()->port() : port;
  return true;
}

void RelayNode::cap_connections(std::size_t max) {
  if (swarm_) swarm_->cap_connections(max);
}

// Once there is a swarm its configuration counts, as cap_connections() acts on the swarm and
// leaves options_ alone.
const SwarmConfig& RelayNode::swarm_config() const { return swarm_ ? swarm_->config() : options_.swarm; }

asio::awaitable<void> RelayNode::run(asio::any_io_executor executor, std::uint16_t port) {
  // Sits in the coroutine frame and keeps the node alive until the relay has ended, even if the
  // caller drops its pointer.
  auto self = shared_from_this();
  if (!listen(executor, port)) co_return;
  co_await asio::co_spawn(*strand_, run_on_strand(self), asio::use_awaitable);
}

// Null means no wrapping byte stream. For Wss the lambda shares the holder tls_context_, not the
// context inside it, and reads it for each connection; that is how reload_tls() reaches new
// connections without listening again.
ByteStreamFactory RelayNode::stream_factory(Transport transport) const {
  switch (transport) {
    case Transport::Tcp:
    case Transport::Quic:  // no byte stream: its UDP socket is the swarm's own
      return nullptr;
    case Transport::Ws: return make_websocket_stream;
    case Transport::Wss:
      // The context current at the accept, which the connection keeps.
      return [tls = tls_context_](tcp::socket socket) { return make_secure_websocket_stream(std::move(socket), *tls); };
  }
  return nullptr;
}

// Two set-ups: without listen entries, one TCP socket on listen_host and the given port; with
// them, each entry's own endpoint, and port is ignored. The first failure ends it, leaving the
// clean-up of earlier sockets to listen().
bool RelayNode::listen_all(std::uint16_t port) {
  if (options_.listen.empty()) {
    // The listen address is a multiaddr like any other; for a 16-bit port
    // and an IPv4 host it always parses.
    const auto listen_addr = Multiaddr::parse("/ip4/" + options_.listen_host + "/tcp/" + std::to_string(port));
    boost::system::error_code ec = asio::error::invalid_argument;
    if (listen_addr) {
      const auto& c = listen_addr->components();
      std::array<std::uint8_t, 4> ip{};
      std::copy(c[0].value.begin(), c[0].value.end(), ip.begin());
      ec = swarm_->listen(tcp::endpoint(asio::ip::address_v4(ip), port));
    }
    if (!ec) return true;
    log(LogLevel::Error, "libp2p relay failed to listen on port " + std::to_string(port) + ": " + ec.message());
    return false;
  }
  for (const ListenAddress& l : options_.listen) {
    const auto ec = swarm_->listen(l.endpoint, l.transport, stream_factory(l.transport));
    if (!ec) continue;
    log(LogLevel::Error, "libp2p relay failed to listen on " +
                             transport_multiaddr(l.endpoint, l.transport).to_string() + ": " + ec.message());
    return false;
  }
  return true;
}

void RelayNode::log_listening(std::uint16_t port) {
  const std::string id = peer_id_.to_string();
  if (options_.listen.empty()) {
    const std::uint16_t bound = swarm_->listen_endpoint() ? swarm_->listen_endpoint()->port() : port;
    log(LogLevel::Info, "libp2p Circuit Relay server starting on port " + std::to_string(port));
    log(LogLevel::Info, "Relay PeerId: " + id);
    log(LogLevel::Info, "Clients can connect via: /ip4/<SERVER_IP>/tcp/" + std::to_string(port) + "/p2p/" + id);
    std::vector<std::string> hosts;
    // A wildcard is no address to connect to, so the host's own take its place; if none can be
    // found, the wildcard itself is logged.
    if (options_.listen_host == "0.0.0.0") hosts = local_ipv4_addresses();
    if (hosts.empty()) hosts.push_back(options_.listen_host);
    for (const auto& host : hosts)
      log(LogLevel::Info, std::string("libp2p relay listening on /ip4/")
                              .append(host)
                              .append("/tcp/")
                              .append(std::to_string(bound))
                              .append("/p2p/")
                              .append(id));
  } else {
    const std::vector<Multiaddr> bound = swarm_->listen_addresses();
    std::string all;
    for (const auto& a : bound) all += (all.empty() ? "" : ", ") + a.to_string();
    log(LogLevel::Info, "libp2p Circuit Relay server starting on " + all);
    log(LogLevel::Info, "Relay PeerId: " + id);
    for (const auto& a : bound) {
      std::string text = a.to_string();
      const auto& host = a.components().front();
      if (std::all_of(host.value.begin(), host.value.end(), [](std::uint8_t b) { return b == 0; })) {
        // "/ip4/0.0.0.0/..." or "/ip6/::/...": the host part only.
        const std::size_t start = text.find('/', 1) + 1;
        text.replace(start, text.find('/', start) - start, "<SERVER_IP>");
      }
      log(LogLevel::Info, std::string("Clients can connect via: ").append(text).append("/p2p/").append(id));
    }
    for (const auto& a : bound) {
      const auto& c = a.components();
      const bool v4 = c.front().protocol == Protocol::Ip4;
      const bool any = std::all_of(c.front().value.begin(), c.front().value.end(),
                                   [](std::uint8_t b) { return b == 0; });
      std::vector<Multiaddr> expanded;
      if (any) {
        for (const auto& host : v4 ? local_ipv4_addresses() : local_ipv6_addresses()) {
          auto address = Multiaddr::parse((v4 ? "/ip4/" : "/ip6/") + host);
          if (!address) continue;
          // Component 0 is the host just parsed; the rest, such as the port, comes from the bound
          // address, so each local address yields a complete multiaddr.
          for (std::size_t i = 1; i < c.size(); ++i) address = address->with(c[i]);
          expanded.push_back(std::move(*address));
        }
      }
      if (expanded.empty()) expanded.push_back(a);
      for (const auto& e : expanded) log(LogLevel::Info, "libp2p relay listening on " + e.to_string() + "/p2p/" + id);
    }
  }
  for (const auto& a : options_.announce) log(LogLevel::Info, "libp2p relay announces " + a.to_string() + "/p2p/" + id);
}

// The order matters: services first, then the handlers that use them, then the observer, and
// accepting last, so that no connection arrives before something can serve it. The frame holds
// self for as long as the accept loop runs.
asio::awaitable<void> RelayNode::run_on_strand(std::shared_ptr<RelayNode> self) {
  const std::uint16_t port = port_;
  for (const auto& a : options_.announce) swarm_->add_external_address(a);

  hop_ = std::make_unique<HopService>(*swarm_, identity_, options_.limits, options_.log, options_.observer.get());
  identify_ = std::make_unique<IdentifyService>(
      *swarm_, identity_,
      IdentifyConfig{std::string(RELAY_PROTOCOL_VERSION), std::string(RELAY_AGENT_VERSION), options_.identify_interval},
      [this](const Connection& connection, const IdentifyInfo&) {
        log(LogLevel::Debug, "identified peer " + connection.remote_peer().to_string());
      });
  // Handlers are plain lambdas returning the awaitable of a member coroutine.
  HopService* hop = hop_.get();
  // Raw pointers because the handlers do not own the services: hop_ and identify_ must stay in
  // place while the swarm can still call them.
  IdentifyService* identify = identify_.get();
  // None of these streams holds a connection by itself: the hop service
  // marks the ones that carry a circuit.
  swarm_->handle(
      std::string(HOP_PROTOCOL_ID), [hop](std::shared_ptr<Stream> s) { return hop->serve(std::move(s)); },
      KeepAlive::No);
  swarm_->handle(
      std::string(IDENTIFY_PROTOCOL_ID),
      [identify](std::shared_ptr<Stream> s) { return identify->serve(std::move(s)); }, KeepAlive::No);
  swarm_->handle(
      std::string(IDENTIFY_PUSH_PROTOCOL_ID),
      [identify](std::shared_ptr<Stream> s) { return identify->serve_push(std::move(s)); }, KeepAlive::No);
  swarm_->handle(
      std::string(PING_PROTOCOL_ID), [](std::shared_ptr<Stream> s) { return serve_ping(std::move(s)); }, KeepAlive::No);
  swarm_->set_observer(this);
  log_listening(port);

  // Weak, so that the detached expiry loop's failure handler does not keep the node alive; if the
  // node is gone, the line is dropped.
  std::weak_ptr<RelayNode> weak = self;
  asio::co_spawn(*strand_, hop_->expiry_loop(),
                 core::ReportFailure("libp2p reservation expiry", [weak](std::string_view line) {
                   if (auto node = weak.lock()) node->task_failed(line);
                 }));
  co_await swarm_->accept_loop();
}

// Loads the new context completely before replacing the old, so a broken file changes nothing.
// Connections already accepted keep theirs; the next Wss accept picks up the new one. Without TLS
// options it does nothing.
void RelayNode::reload_tls() {
  if (!options_.tls) return;
  auto loaded = load_tls_server_context(*options_.tls);
  if (!loaded) {
    log(LogLevel::Error, "libp2p TLS certificate reload failed, the one in use stays: " + loaded.error());
    return;
  }
  *tls_context_ = std::move(*loaded);
  log(LogLevel::Info, "libp2p TLS certificate reloaded from " + options_.tls->certificate_chain);
}

// hop_ and identify_ are used unchecked here, which holds because run_on_strand() creates both
// before it registers the node as observer.
void RelayNode::connection_established(const std::shared_ptr<Connection>& connection) {
  log(LogLevel::Debug, "peer connected: " + connection->remote_peer().to_string());
  if (options_.observer) options_.observer->connection_opened(connection->info().transport);
  hop_->connection_established(*connection);
  identify_->keep_identifying(connection);
  keep_pinging(connection, options_.ping);
}

void RelayNode::connection_closed(const std::shared_ptr<Connection>& connection) {
  hop_->connection_closed(*connection);
  if (options_.observer) options_.observer->connection_closed(connection->info().transport);
  log(LogLevel::Debug, "peer disconnected: " + connection->remote_peer().to_string());
}

void RelayNode::task_failed(std::string_view line) { log(LogLevel::Error, std::string(line)); }

void RelayNode::refused(Refusal reason, const std::optional<asio::ip::address>& ip) {
  // Each reason has its own throttle, so a flood of one kind cannot hide the first line of
  // another.
  auto& throttle = refusal_logs_.at(static_cast<std::size_t>(reason));
  // No value means this line is suppressed. Otherwise it is the number suppressed since the last
  // one logged: after 12, the next line ends with "(12 more since the last such line)"; at 0
  // nothing is added.
  const auto skipped = throttle.admit(SteadyClock::now());
  if (!skipped) return;
  const std::string from = ip ? ip->to_string() : std::string("?");
  std::string line;
  switch (reason) {
    case Refusal::PendingSetupsPerIp:
      line = "libp2p relay refused a connection from " + from + ": too many set-ups in progress from that address";
      break;
    case Refusal::ConnectionsPerIp:
      line = "libp2p relay refused a connection from " + from + ": too many connections from that address";
      break;
    case Refusal::TablesFull:
      line = "libp2p relay refused a connection from " + from + ": connection table full";
      break;
    case Refusal::SilentDisplaced:
      line = "libp2p relay closed a silent connection from " + from + " to make room";
      break;
    case Refusal::IdleEvicted: line = "libp2p relay closed an idle connection from " + from + " to make room"; break;
    case Refusal::StreamBudget: line = "libp2p relay refused a stream: stream buffer budget spent"; break;
    case Refusal::ProxyHeader:
      line = "libp2p relay closed a connection from " + from +
             ": no valid PROXY protocol v2 header from a trusted proxy";
      break;
  }
  if (*skipped > 0) line += " (" + std::to_string(*skipped) + " more since the last such line)";
  log(LogLevel::Warn, line);
}

// Can come at any stage: before the swarm or the services are created the pointers are null and
// skipped. The hop service stops before the connections it works on are closed.
void RelayNode::shutdown() {
  if (hop_) hop_->stop();
  if (swarm_) swarm_->close_all();
}

}  // namespace tarnwick::p2p
