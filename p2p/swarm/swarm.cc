#include "p2p/swarm/swarm.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "p2p/swarm/stream_io.h"
#include "p2p/swarm/upgrade.h"

namespace tarnwick::p2p {

using namespace asio::experimental::awaitable_operators;

Multiaddr tcp_multiaddr(const tcp::endpoint& endpoint) {
  auto address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  if (address.is_v4()) return Multiaddr::ip4_tcp(address.to_v4().to_bytes(), endpoint.port());
  return Multiaddr::ip6_tcp(address.to_v6().to_bytes(), endpoint.port());
}

namespace {

std::optional<std::string> ip_text(const tcp::endpoint& endpoint) {
  auto address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  return address.to_string();
}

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
      config_(config) {}

void Swarm::handle(std::string protocol, StreamHandler handler, bool keep_alive) {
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
  return {};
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
}

asio::awaitable<void> Swarm::accept_loop() {
  auto self = shared_from_this();
  while (acceptor_ && acceptor_->is_open()) {
    auto [ec, socket] = co_await acceptor_->async_accept(strand_, use_tuple);
    if (ec == asio::error::operation_aborted || !acceptor_->is_open()) break;
    if (ec) {
      // Out of descriptors and the like: back off instead of spinning.
      co_await sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    if (pending_setups_ >= config_.max_pending_setups || connections_.size() >= config_.max_connections) {
      boost::system::error_code ignored;
      socket.close(ignored);
      continue;
    }
    asio::co_spawn(strand_, serve_inbound(self, std::move(socket)), asio::detached);
  }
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
  return std::make_shared<Connection>(std::move(socket), std::move(upgraded.transport), std::move(upgraded.session),
                                      std::move(info), std::move(upgraded.early_plaintext), config_.connection);
}

asio::awaitable<void> Swarm::serve_inbound(std::shared_ptr<Swarm> self, tcp::socket socket) {
  // The set-up's frames end here; the connection runs in a task of its own.
  auto connection = co_await setup_inbound(std::move(socket));
  if (connection) start_connection(self, std::move(connection));
}

asio::awaitable<std::shared_ptr<Connection>> Swarm::setup_inbound(tcp::socket socket) {
  ++pending_setups_;
  configure_socket(socket);
  asio::steady_timer limit(strand_, config_.setup_timeout);
  auto result = co_await (upgrade_inbound(socket, credentials_, config_.connection.yamux) ||
                          limit.async_wait(use_tuple));
  --pending_setups_;
  if (result.index() != 0 || !std::get<0>(result)) {
    boost::system::error_code ignored;
    socket.close(ignored);
    co_return nullptr;
  }
  co_return make_connection(std::move(socket), std::move(*std::get<0>(result)), false);
}

asio::awaitable<std::shared_ptr<Connection>> Swarm::dial(tcp::endpoint endpoint, std::optional<PeerId> expected_peer) {
  auto self = shared_from_this();
  tcp::socket socket(strand_);
  asio::steady_timer limit(strand_, config_.setup_timeout);
  auto connected = co_await (socket.async_connect(endpoint, use_tuple) || limit.async_wait(use_tuple));
  if (connected.index() != 0 || std::get<0>(std::get<0>(connected))) co_return nullptr;
  configure_socket(socket);
  auto result = co_await (upgrade_outbound(socket, credentials_, std::move(expected_peer), config_.connection.yamux) ||
                          limit.async_wait(use_tuple));
  if (result.index() != 0 || !std::get<0>(result)) co_return nullptr;
  auto connection = make_connection(std::move(socket), std::move(*std::get<0>(result)), true);
  start_connection(self, connection);
  co_return connection;
}

// The connection's run() is its only coroutine for its whole life, which is
// mostly idle; the bookkeeping around it needs no frame of its own.
void Swarm::start_connection(const std::shared_ptr<Swarm>& self, std::shared_ptr<Connection> connection) {
  connections_.emplace(connection->info().id, connection);
  if (observer_) observer_->connection_established(connection);
  std::weak_ptr<Swarm> weak = self;
  Connection::InboundHandler on_inbound = [weak](std::shared_ptr<Stream> stream) {
    if (auto swarm = weak.lock()) asio::co_spawn(swarm->strand_, swarm->serve_stream(swarm, std::move(stream)), asio::detached);
  };
  auto run = connection->run(std::move(on_inbound));
  asio::co_spawn(strand_, std::move(run), [self, connection](std::exception_ptr) {
    self->connections_.erase(connection->info().id);
    if (self->observer_) self->observer_->connection_closed(connection);
  });
}

asio::awaitable<void> Swarm::serve_stream(std::shared_ptr<Swarm> self, std::shared_ptr<Stream> stream) {
  const auto protocol =
      co_await negotiate_inbound(*stream, protocols(), SteadyClock::now() + NEGOTIATION_TIMEOUT);
  if (!protocol) co_return;  // the stream is reset when released
  const auto it = handlers_.find(*protocol);
  if (it == handlers_.end()) co_return;
  if (!it->second.keep_alive) stream->set_keep_alive(false);
  StreamHandler serve = it->second.serve;
  co_await serve(std::move(stream));
}

std::shared_ptr<Connection> Swarm::connection(ConnectionId id) const {
  auto it = connections_.find(id);
  return it == connections_.end() ? nullptr : it->second;
}

void Swarm::close_all() {
  stop_listening();
  for (auto& [id, c] : connections_) c->close();
}

}  // namespace tarnwick::p2p
