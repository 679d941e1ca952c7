#include "p2p/swarm/swarm.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>

#include "p2p/swarm/stream_io.h"
#include "p2p/swarm/upgrade.h"

namespace tarnwick::p2p {

using namespace asio::experimental::awaitable_operators;

asio::ip::address canonical_address(const asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  return address;
}

Multiaddr tcp_multiaddr(const tcp::endpoint& endpoint) {
  const auto address = canonical_address(endpoint.address());
  if (address.is_v4()) return Multiaddr::ip4_tcp(address.to_v4().to_bytes(), endpoint.port());
  return Multiaddr::ip6_tcp(address.to_v6().to_bytes(), endpoint.port());
}

namespace {

std::optional<std::string> ip_text(const tcp::endpoint& endpoint) {
  return canonical_address(endpoint.address()).to_string();
}

template <class Socket>
void close_quietly(Socket& socket) {
  boost::system::error_code ignored;
  socket.close(ignored);
}

constexpr std::chrono::milliseconds ACCEPT_PAUSE{100};
constexpr std::chrono::milliseconds SPARE_PAUSE{1};

// Socket options of every connection: Nagle's algorithm stays on.
void configure_socket(tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(false), ignored);
}

}  // namespace

Swarm::Swarm(Strand strand, const Ed25519KeyPair& identity, SwarmConfig config)
    : strand_(std::move(strand)),
      identity_(identity),
      local_peer_(PeerId::from_public_key(identity.public_key_proto())),
      credentials_(identity),
      config_(config),
      admission_(AdmissionLimits{.max_connections = config.max_connections,
                                 .max_connections_per_ip = config.max_connections_per_ip,
                                 .max_pending_setups = config.max_pending_setups,
                                 .max_pending_setups_per_ip = config.max_pending_setups_per_ip}),
      budget_(std::make_shared<BufferBudget>(config.stream_buffer_budget)) {
  budget_->set_on_refusal([this] { refuse(Refusal::StreamBudget, std::nullopt); });
}

// Sessions may outlive the swarm by a moment (a stream handle still held);
// their budget must not call back into it.
Swarm::~Swarm() { budget_->set_on_refusal(nullptr); }

void Swarm::handle(std::string protocol, StreamHandler handler, KeepAlive keep_alive) {
  handlers_[std::move(protocol)] = Handler{std::move(handler), keep_alive};
}

std::vector<std::string> Swarm::protocols() const {
  std::vector<std::string> out;
  for (const auto& [name, h] : handlers_) out.push_back(name);
  return out;
}

boost::system::error_code Swarm::listen(const tcp::endpoint& endpoint) {
  boost::system::error_code ec;
  tcp::acceptor acceptor(strand_);
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(config_.listen_backlog, ec);
  if (ec) return ec;
  acceptor_.emplace(std::move(acceptor));
  spare_.emplace();
  return {};
}

void Swarm::cap_connections(std::size_t max) {
  config_.max_connections = std::min(config_.max_connections, max);
  config_.max_pending_setups = std::min(config_.max_pending_setups, config_.max_connections);
  AdmissionLimits limits = admission_.limits();
  limits.max_connections = config_.max_connections;
  limits.max_pending_setups = config_.max_pending_setups;
  admission_.set_limits(limits);
}

std::optional<tcp::endpoint> Swarm::listen_endpoint() const {
  if (!acceptor_) return std::nullopt;
  boost::system::error_code ec;
  auto ep = acceptor_->local_endpoint(ec);
  if (ec) return std::nullopt;
  return ep;
}

void Swarm::stop_listening() {
  if (!acceptor_) return;
  boost::system::error_code ignored;
  acceptor_->close(ignored);
  spare_.reset();
}

asio::awaitable<void> Swarm::accept_loop() {
  auto self = shared_from_this();
  // The accept through the spare takes only a socket already waiting.
  boost::system::error_code ignored;
  if (acceptor_) acceptor_->non_blocking(true, ignored);
  while (acceptor_ && acceptor_->is_open()) {
    // Given back for the last socket, the spare is taken again once what
    // was displaced for it has closed (a connection says goodbye first).
    if (spare_ && !spare_->held()) spare_->restore();
    auto [ec, socket] = co_await acceptor_->async_accept(strand_, use_tuple);
    if (ec == asio::error::operation_aborted || !acceptor_->is_open()) break;
    auto room = AdmissionTable::Room::WithinLimits;
    if (ec && core::out_of_descriptors(ec) && spare_ && spare_->held()) {
      // The kernel says EMFILE before it looks for a connection: the spare
      // goes only once one waits, or it would be given away for nothing.
      const auto [wait_ec] = co_await acceptor_->async_wait(tcp::acceptor::wait_read, use_tuple);
      if (wait_ec == asio::error::operation_aborted || !acceptor_->is_open()) break;
      spare_->release();
      acceptor_->accept(socket, ec);  // the failed accept left it closed, on the strand
      room = AdmissionTable::Room::InPlaceOfOther;
    }
    if (ec) {
      // Out of descriptors and the like: back off instead of spinning (a
      // short while when the spare waits for a close).
      co_await sleep_for(spare_ && !spare_->held() ? SPARE_PAUSE : ACCEPT_PAUSE);
      continue;
    }
    boost::system::error_code remote_ec;
    const auto remote = socket.remote_endpoint(remote_ec);
    if (remote_ec) {
      close_quietly(socket);  // already gone
      continue;
    }
    const auto ip = canonical_address(remote.address());
    // The slot is taken here, before the next accept: the set-up's own
    // coroutine only starts once this one yields.
    auto admitted = admission_.admit(ip, [this](SetupId setup) { return has_spoken(setup); }, room);
    if (const auto* refusal = std::get_if<Refusal>(&admitted)) {
      close_quietly(socket);
      refuse(*refusal, ip);
      continue;
    }
    const auto& [id, displaced] = std::get<AdmissionTable::Admitted>(admitted);
    for (const auto& d : displaced) displace(d);
    asio::co_spawn(strand_, serve_inbound(self, std::move(socket), id, ip), report_failure_of("libp2p connection set-up"));
  }
}

void Swarm::displace(const AdmissionTable::Displaced& displaced) {
  if (displaced.kind == AdmissionTable::Displaced::Kind::SilentSetup) {
    // Closing wakes the set-up's wait, which then finds its slot gone.
    if (const auto it = setup_sockets_.find(displaced.id); it != setup_sockets_.end()) close_quietly(*it->second);
    refuse(Refusal::SilentDisplaced, displaced.address);
  } else {
    if (const auto it = connections_.find(displaced.id); it != connections_.end()) it->second->close();
    refuse(Refusal::IdleEvicted, displaced.address);
  }
}

bool Swarm::has_spoken(SetupId id) const {
  const auto it = setup_sockets_.find(id);
  if (it == setup_sockets_.end()) return false;
  boost::system::error_code ec;
  const std::size_t waiting = it->second->available(ec);
  return !ec && waiting > 0;
}

void Swarm::forget_setup(SetupId id) {
  admission_.setup_ended(id);
  setup_sockets_.erase(id);
}

void Swarm::refuse(Refusal reason, const std::optional<asio::ip::address>& ip) {
  if (observer_) observer_->refused(reason, ip);
}

std::shared_ptr<Connection> Swarm::make_connection(tcp::socket socket, UpgradedConnection upgraded, bool outbound) {
  boost::system::error_code ec1, ec2;
  const auto remote = socket.remote_endpoint(ec1);
  const auto local = socket.local_endpoint(ec2);
  ConnectionInfo info{next_connection_id_++,
                      upgraded.remote_peer,
                      upgraded.remote_public_key,
                      ec1 ? Multiaddr{} : tcp_multiaddr(remote),
                      ec2 ? Multiaddr{} : tcp_multiaddr(local),
                      ec1 ? std::nullopt : ip_text(remote),
                      outbound};
  auto connection =
      std::make_shared<Connection>(std::move(socket), std::move(upgraded.transport), std::move(upgraded.session),
                                   std::move(info), std::move(upgraded.early_plaintext), config_.connection);
  connection->report_failures_to(report_failure_of("libp2p connection round"));
  return connection;
}

// Gives the set-up's slot back however its coroutine ends (unless it was
// displaced, which gave it back already).
class Swarm::PendingGuard {
 public:
  PendingGuard(Swarm& swarm, SetupId id) : swarm_(swarm), id_(id) {}
  ~PendingGuard() { swarm_.forget_setup(id_); }
  PendingGuard(const PendingGuard&) = delete;
  PendingGuard& operator=(const PendingGuard&) = delete;

 private:
  Swarm& swarm_;
  SetupId id_;
};

asio::awaitable<void> Swarm::serve_inbound(std::shared_ptr<Swarm> self, tcp::socket socket, SetupId id,
                                           asio::ip::address ip) {
  // The set-up's frames end here; the connection runs in a task of its own.
  auto connection = co_await setup_inbound(std::move(socket), id);
  // The set-up's slot was given back just now; the connection takes the
  // address's count over without a handler in between.
  if (connection) start_connection(self, std::move(connection), ip);
}

asio::awaitable<std::shared_ptr<Connection>> Swarm::setup_inbound(tcp::socket socket, SetupId id) {
  PendingGuard guard(*this, id);
  if (!admission_.holds_setup(id)) {
    close_quietly(socket);  // displaced before it began
    co_return nullptr;
  }
  setup_sockets_[id] = &socket;
  configure_socket(socket);
  const SteadyTime accepted = SteadyClock::now();
  asio::steady_timer limit(strand_, std::min(config_.silent_setup_timeout, config_.setup_timeout));
  auto first = co_await (socket.async_wait(tcp::socket::wait_read, use_tuple) || limit.async_wait(use_tuple));
  if (!admission_.holds_setup(id) || first.index() != 0 || std::get<0>(std::get<0>(first))) {
    close_quietly(socket);
    co_return nullptr;
  }
  admission_.setup_spoke(id);  // talking: no longer displaced, and given the full time
  limit.expires_at(accepted + config_.setup_timeout);
  auto result = co_await (upgrade_inbound(socket, credentials_, config_.connection.yamux, budget_) ||
                          limit.async_wait(use_tuple));
  if (result.index() != 0 || !std::get<0>(result)) {
    close_quietly(socket);
    co_return nullptr;
  }
  setup_sockets_.erase(id);
  co_return make_connection(std::move(socket), std::move(*std::get<0>(result)), false);
}

asio::awaitable<std::shared_ptr<Connection>> Swarm::dial(tcp::endpoint endpoint, std::optional<PeerId> expected_peer) {
  auto self = shared_from_this();
  tcp::socket socket(strand_);
  asio::steady_timer limit(strand_, config_.setup_timeout);
  auto connected = co_await (socket.async_connect(endpoint, use_tuple) || limit.async_wait(use_tuple));
  if (connected.index() != 0 || std::get<0>(std::get<0>(connected))) co_return nullptr;
  configure_socket(socket);
  auto result = co_await (upgrade_outbound(socket, credentials_, std::move(expected_peer), config_.connection.yamux,
                                           budget_) ||
                          limit.async_wait(use_tuple));
  if (result.index() != 0 || !std::get<0>(result)) co_return nullptr;
  auto connection = make_connection(std::move(socket), std::move(*std::get<0>(result)), true);
  start_connection(self, connection, std::nullopt);
  co_return connection;
}

// The connection's run() is its only coroutine for its whole life, which is
// mostly idle; the bookkeeping around it needs no frame of its own.
void Swarm::start_connection(const std::shared_ptr<Swarm>& self, std::shared_ptr<Connection> connection,
                             std::optional<asio::ip::address> ip) {
  const ConnectionId id = connection->info().id;
  connections_.emplace(id, connection);
  admission_.add_connection(id, std::move(ip));
  std::weak_ptr<Swarm> weak = self;
  connection->watch_idle([weak, id](bool idle) {
    if (auto swarm = weak.lock()) swarm->admission_.set_idle(id, idle);
  });
  if (observer_) observer_->connection_established(connection);
  Connection::InboundHandler on_inbound = [weak](std::shared_ptr<Stream> stream) {
    if (auto swarm = weak.lock()) {
      asio::co_spawn(swarm->strand_, swarm->serve_stream(swarm, std::move(stream)),
                     swarm->report_failure_of("libp2p inbound stream"));
    }
  };
  auto run = connection->run(std::move(on_inbound));
  asio::co_spawn(strand_, std::move(run),
                 [self, connection, report = report_failure_of("libp2p connection")](std::exception_ptr failure) {
                   report(failure);
                   self->connection_ended(connection);
                 });
}

core::ReportFailure Swarm::report_failure_of(std::string task) {
  return core::ReportFailure(std::move(task), [weak = weak_from_this()](std::string_view line) {
    if (auto self = weak.lock(); self && self->observer_) self->observer_->task_failed(line);
  });
}

void Swarm::connection_ended(const std::shared_ptr<Connection>& connection) {
  connections_.erase(connection->info().id);
  admission_.connection_ended(connection->info().id);
  if (observer_) observer_->connection_closed(connection);
}

asio::awaitable<void> Swarm::serve_stream(std::shared_ptr<Swarm> self, std::shared_ptr<Stream> stream) {
  const auto protocol =
      co_await negotiate_inbound(*stream, protocols(), SteadyClock::now() + NEGOTIATION_TIMEOUT);
  if (!protocol) co_return;  // the stream is reset when released
  const auto it = handlers_.find(*protocol);
  if (it == handlers_.end()) co_return;
  if (it->second.keep_alive == KeepAlive::Yes) stream->set_keep_alive(KeepAlive::Yes);
  StreamHandler serve = it->second.serve;
  co_await serve(std::move(stream));
}

std::shared_ptr<Connection> Swarm::connection(ConnectionId id) const {
  auto it = connections_.find(id);
  return it == connections_.end() ? nullptr : it->second;
}

void Swarm::close_all() {
  stop_listening();
  // Set-ups in progress end when their sockets close.
  for (auto& [id, socket] : setup_sockets_) close_quietly(*socket);
  for (auto& [id, c] : connections_) c->close();
}

}  // namespace tarnwick::p2p
