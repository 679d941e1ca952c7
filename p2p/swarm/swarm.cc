/*
 * Takes peers in, bounds how many there are, and runs their connections and streams. An accepted
 * socket goes from accept_on (through accept_proxied if a trusted proxy sent it) to admit_inbound,
 * which takes a slot in admission_. setup_inbound then upgrades it, and start_connection enters
 * the result in connections_ until run() ends. QUIC handshakes take the same kind of slot through
 * their listener's hooks, while dial() skips the slot and joins at start_connection. Everything
 * shares the strand's tables without locks, so what matters is which steps happen with no co_await
 * between them. Listeners must be added before accept_loop() starts, as it starts loops only for
 * those it finds.
 */
#include "p2p/swarm/swarm.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/v6_only.hpp>

#include <algorithm>

#include "p2p/swarm/stream_io.h"
#include "p2p/swarm/upgrade.h"
#include "p2p/swarm/yamux_link.h"
#include "proxy/read_proxy_header.h"

namespace tarnwick::p2p {

using namespace asio::experimental::awaitable_operators;

namespace {

// Uses the same canonical form as the admission calls below, so the address shown in
// ConnectionInfo and the one counted against the per-address limits agree.
std::optional<std::string> ip_text(const tcp::endpoint& endpoint) {
  return canonical_address(endpoint.address()).to_string();
}

// Closing also cancels whatever is waiting on the socket. Deadlines, displacement and close_all()
// all rely on this: they close the socket, and the coroutine waiting on it wakes with an error and
// cleans up after itself.
template <class Socket>
void close_quietly(Socket& socket) {
  boost::system::error_code ignored;
  socket.close(ignored);
}

constexpr std::chrono::milliseconds ACCEPT_PAUSE{100};
constexpr std::chrono::milliseconds SPARE_PAUSE{1};

// Socket options of every connection: Nagle's algorithm stays on.
void configure_socket(tcp::socket& socket) {
  // Failure to set the option is ignored: the connection goes on with the socket's current
  // setting.
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(false), ignored);
}

}  // namespace

Swarm::Swarm(Strand strand, const Ed25519KeyPair& identity, const SwarmConfig& config)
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
  // Captures a bare this, because weak_from_this() is still empty while the constructor runs; the
  // destructor takes the callback out again. The budget is shared by the whole node and its
  // callback names no peer, so the refusal carries no address.
  budget_->set_on_refusal([this] { refuse(Refusal::StreamBudget, std::nullopt); });
}

// Sessions may outlive the swarm by a moment (a stream handle still held);
// their budget must not call back into it.
Swarm::~Swarm() { budget_->set_on_refusal(nullptr); }

// Registering a protocol again replaces its handler. Streams already being served keep the old
// one, since serve_stream() runs a copy.
void Swarm::handle(std::string protocol, StreamHandler handler, KeepAlive keep_alive) {
  handlers_[std::move(protocol)] = Handler{std::move(handler), keep_alive};
}

// Asked anew for each inbound stream, so a handler registered while running is offered to the
// streams that arrive after it.
std::vector<std::string> Swarm::protocols() const {
  std::vector<std::string> out;
  for (const auto& [name, h] : handlers_) out.push_back(name);
  return out;
}

// Opens a listener without accepting from it yet. Each step runs only if those before it
// succeeded; on an error the local acceptor closes on return and nothing is registered. For QUIC,
// wrap is not used and only the endpoint's address and port count.
boost::system::error_code Swarm::listen(const tcp::endpoint& endpoint, Transport transport, ByteStreamFactory wrap) {
  if (transport == Transport::Quic) return listen_quic(endpoint);
  boost::system::error_code ec;
  tcp::acceptor acceptor(strand_);
  acceptor.open(endpoint.protocol(), ec);
  // This option and v6_only have to be set before bind() to affect it. Reusing the address lets a
  // restarted node bind its port while connections of the previous run are still in TIME_WAIT.
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  // "/ip6/::/tcp/P" beside "/ip4/0.0.0.0/tcp/P" on the same port.
  if (!ec && endpoint.address().is_v6()) acceptor.set_option(asio::ip::v6_only(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(config_.listen_backlog, ec);
  if (ec) return ec;
  if (!wrap) wrap = make_tcp_stream;
  // Each Listener has its own allocation because accept_on() and InboundOrigin keep references to
  // it across suspensions; those must stay valid when the vector grows.
  listeners_.push_back(std::make_unique<Listener>(Listener{std::move(acceptor), transport, std::move(wrap)}));
  // One spare serves every listener: it only has to make room for one socket.
  if (!spare_) spare_.emplace();
  return {};
}

// Gives QUIC connections the stream count and window configured for Yamux, so both transports
// follow one set of limits. QUIC's idle time is the configured one but at least 30 s: 120 s stays
// 120 s, 10 s becomes 30 s. The swarm must already be owned by a shared_ptr, or the weak pointer
// in the hooks is empty and every handshake is turned away.
boost::system::error_code Swarm::listen_quic(const tcp::endpoint& endpoint) {
  QuicListenerConfig config;
  config.connection.max_streams = config_.connection.yamux.max_streams;
  config.connection.stream_window = config_.connection.yamux.initial_window;
  config.connection.handshake_timeout = config_.setup_timeout;
  // QUIC's own idle timer ends a connection the peer stopped answering; the
  // keep-alive rule (which may hold a connection far longer) is Connection's.
  config.connection.idle_timeout = std::max(config_.connection.idle_timeout, std::chrono::seconds(30));
  config.budget = budget_;
  std::weak_ptr<Swarm> weak = weak_from_this();
  QuicListener::Hooks hooks;
  // The hooks hold the swarm weakly because the swarm owns the listener that owns them; a
  // shared_ptr here would keep both alive forever. Once the swarm is gone, admit answers false.
  hooks.admit = [weak](const udp::endpoint& from, const std::shared_ptr<QuicLink>& link) {
    auto self = weak.lock();
    return self && self->admit_quic(from, link);
  };
  hooks.established = [weak](const std::shared_ptr<QuicLink>& link) {
    if (auto self = weak.lock()) self->quic_established(link);
  };
  hooks.ended = [weak](const std::shared_ptr<QuicLink>& link) {
    if (auto self = weak.lock()) self->quic_ended(link);
  };
  auto listener = std::make_shared<QuicListener>(strand_, identity_, config, std::move(hooks));
  if (const auto ec = listener->listen(udp::endpoint(endpoint.address(), endpoint.port()))) return ec;
  quic_listeners_.push_back(std::move(listener));
  return {};
}

// Takes a set-up slot for a new handshake; false tells the listener to drop it. The slot's id is
// kept under the link's address until quic_established() or quic_ended() removes it, whichever
// comes first.
bool Swarm::admit_quic(const udp::endpoint& from, const std::shared_ptr<QuicLink>& link) {
  const auto ip = canonical_address(from.address());
  auto admitted = admission_.admit(ip, [this](SetupId setup) { return has_spoken(setup); });
  if (const auto* refusal = std::get_if<Refusal>(&admitted)) {
    refuse(*refusal, ip);
    return false;
  }
  const auto& [id, displaced] = std::get<AdmissionTable::Admitted>(admitted);
  for (const auto& d : displaced) displace(d);
  // An Initial that ngtcp2 took is a handshake begun, not a silent socket.
  admission_.setup_spoke(id);
  quic_setups_[link.get()] = id;
  return true;
}

// Turns a finished handshake into a running connection. The set-up slot is given back first and
// the connection is added in the same handler, so no other set-up can slip into the address's
// count in between.
void Swarm::quic_established(const std::shared_ptr<QuicLink>& link) {
  const auto setup = quic_setups_.find(link.get());
  if (setup == quic_setups_.end()) {
    link->close();  // its slot was taken from it meanwhile
    return;
  }
  forget_setup(setup->second);
  quic_setups_.erase(setup);
  const auto& peer = link->session().peer();
  // These are UDP endpoints carried in the TCP type that transport_multiaddr() and ip_text() take;
  // Transport::Quic is what says how the address is to be written.
  const tcp::endpoint remote(link->remote().address(), link->remote().port());
  const tcp::endpoint local(link->local().address(), link->local().port());
  ConnectionInfo info{next_connection_id_++,
                      peer->peer,
                      peer->public_key,
                      transport_multiaddr(remote, Transport::Quic),
                      transport_multiaddr(local, Transport::Quic),
                      ip_text(remote),
                      false,
                      Transport::Quic};
  auto connection = std::make_shared<Connection>(link, std::move(info), config_.connection);
  connection->report_failures_to(report_failure_of("libp2p connection round"));
  start_connection(shared_from_this(), std::move(connection), canonical_address(remote.address()));
}

// Gives the slot back when a handshake ends without being established.
void Swarm::quic_ended(const std::shared_ptr<QuicLink>& link) {
  const auto setup = quic_setups_.find(link.get());
  if (setup == quic_setups_.end()) return;  // established: its connection's run() ends
  forget_setup(setup->second);
  quic_setups_.erase(setup);
}

std::size_t Swarm::quic_retries_sent() const {
  std::size_t n = 0;
  for (const auto& l : quic_listeners_) n += l->retries_sent();
  return n;
}

// Can only lower the limits, and keeps pending set-ups no higher than connections. With 1000
// connections and 200 set-ups configured, a cap of 150 makes both 150, and a later cap of 500
// changes nothing. The per-address limits are read back and passed on as they were.
void Swarm::cap_connections(std::size_t max) {
  config_.max_connections = std::min(config_.max_connections, max);
  config_.max_pending_setups = std::min(config_.max_pending_setups, config_.max_connections);
  AdmissionLimits limits = admission_.limits();
  limits.max_connections = config_.max_connections;
  limits.max_pending_setups = config_.max_pending_setups;
  admission_.set_limits(limits);
}

// The first TCP or WebSocket listener's bound endpoint; QUIC listeners are not considered. Asked
// of the socket, not of the configuration, so a listener opened on port 0 reports the port the
// system chose.
std::optional<tcp::endpoint> Swarm::listen_endpoint() const {
  if (listeners_.empty()) return std::nullopt;
  boost::system::error_code ec;
  auto ep = listeners_.front()->acceptor.local_endpoint(ec);
  if (ec) return std::nullopt;
  return ep;
}

// The addresses as bound, so a wildcard listener appears as a wildcard; listen_addresses_for()
// puts a real host in its place. Listeners already closed have no local endpoint and are left out.
std::vector<Multiaddr> Swarm::listen_addresses() const {
  std::vector<Multiaddr> out;
  for (const auto& l : listeners_) {
    boost::system::error_code ec;
    const auto ep = l->acceptor.local_endpoint(ec);
    if (!ec) out.push_back(transport_multiaddr(ep, l->transport));
  }
  for (const auto& l : quic_listeners_) {
    if (const auto ep = l->local_endpoint())
      out.push_back(transport_multiaddr(tcp::endpoint(ep->address(), ep->port()), Transport::Quic));
  }
  return out;
}

// Configured external addresses win. Otherwise the one address known to work for this peer is the
// one it reached us on, which is empty if the socket could not tell it when the connection was
// made.
std::vector<Multiaddr> Swarm::advertised_addresses(const Connection& connection) const {
  if (!external_addresses_.empty()) return external_addresses_;
  if (connection.info().local_addr.empty()) return {};
  return {connection.info().local_addr};
}

// Adds to the address the peer used the other listeners at that same host. If it came to
// /ip4/a.b.c.d/tcp/4001 and there are wildcard listeners for IPv4 TCP and QUIC on port 4001 and
// for IPv6, the result is the TCP address and /ip4/a.b.c.d/udp/4001/quic-v1; the IPv6 one is
// skipped, as its host is of another kind. Configured external addresses are returned unchanged.
std::vector<Multiaddr> Swarm::listen_addresses_for(const Connection& connection) const {
  std::vector<Multiaddr> out = advertised_addresses(connection);
  if (!external_addresses_.empty() || out.empty()) return out;
  const MultiaddrComponent& host = out.front().components().front();
  for (const Multiaddr& listener : listen_addresses()) {
    const auto& c = listener.components();
    if (c.empty() || c[0].protocol != host.protocol) continue;
    // A wildcard address is all zero bytes, in IPv4 and IPv6 alike, and accepts at any host of its
    // family. A listener bound to one address counts only if that is the host the peer used.
    const bool wildcard = std::all_of(c[0].value.begin(), c[0].value.end(), [](std::uint8_t b) { return b == 0; });
    if (!wildcard && c[0] != host) continue;
    Multiaddr at_host = Multiaddr().with(host);
    for (std::size_t i = 1; i < c.size(); ++i) at_host = at_host.with(c[i]);
    // The listener the peer came through usually yields the address already at the front, so
    // duplicates are dropped.
    if (std::find(out.begin(), out.end(), at_host) == out.end()) out.push_back(std::move(at_host));
  }
  return out;
}

// Ends accepting only; set-ups and connections go on. The closed listeners stay in their vector,
// because suspended accept loops still hold references to them and look at is_open() when they
// wake.
void Swarm::stop_listening() {
  for (auto& l : listeners_) {
    boost::system::error_code ignored;
    l->acceptor.close(ignored);
  }
  for (auto& l : quic_listeners_) l->stop_accepting();
  spare_.reset();
}

// Finishes when the first acceptor's loop does, or at once if there are only QUIC listeners, whose
// loops run on as tasks of their own.
asio::awaitable<void> Swarm::accept_loop() {
  auto self = shared_from_this();
  for (const auto& l : quic_listeners_)
    asio::co_spawn(strand_, l->receive_loop(), report_failure_of("libp2p QUIC listener"));
  if (listeners_.empty()) co_return;
  // The others run beside the first; all of them end when the listeners close.
  for (std::size_t i = 1; i < listeners_.size(); ++i)
    asio::co_spawn(strand_, accept_on(self, *listeners_[i]), report_failure_of("libp2p accept loop"));
  co_await accept_on(self, *listeners_.front());
}

// Accepts until the acceptor closes. When descriptors run out, the spare one is given up to accept
// a waiting socket, and room tells admission that this socket has to take another's place. Closing
// the displaced one frees a descriptor, with which the spare is restored at the top of a later
// pass. self, held in the coroutine's frame, keeps the listener alive.
asio::awaitable<void> Swarm::accept_on(std::shared_ptr<Swarm> self, Listener& listener) {
  tcp::acceptor& acceptor = listener.acceptor;
  // The accept through the spare takes only a socket already waiting.
  boost::system::error_code ignored;
  acceptor.non_blocking(true, ignored);
  while (acceptor.is_open()) {
    // Given back for the last socket, the spare is taken again once what
    // was displaced for it has closed (a connection says goodbye first).
    if (spare_ && !spare_->held()) spare_->restore();
    auto [ec, socket] = co_await acceptor.async_accept(strand_, use_tuple);
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) break;
    auto room = AdmissionTable::Room::WithinLimits;
    if (ec && core::out_of_descriptors(ec) && spare_ && spare_->held()) {
      // The kernel says EMFILE before it looks for a connection: the spare
      // goes only once one waits, or it would be given away for nothing.
      const auto [wait_ec] = co_await acceptor.async_wait(tcp::acceptor::wait_read, use_tuple);
      if (wait_ec == asio::error::operation_aborted || !acceptor.is_open()) break;
      // Another listener's loop may have spent it meanwhile.
      if (spare_ && spare_->held()) {
        // Nothing suspends between giving up the spare and accepting, so no other loop on the
        // strand can use the freed descriptor first. If the waiting peer has left by now, the
        // non-blocking accept fails at once, and after a short pause the next pass restores the
        // spare.
        spare_->release();
        acceptor.accept(socket, ec);  // the failed accept left it closed, on the strand
        room = AdmissionTable::Room::InPlaceOfOther;
      }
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
    // Limits should count the client, not the proxy that all clients share, so admission waits
    // until the header is read. That happens in a task of its own, so a slow proxy does not hold
    // up the next accept.
    if (config_.trusted_proxies && config_.trusted_proxies->contains(ip)) {
      asio::co_spawn(strand_, accept_proxied(self, std::move(socket), ip, room, listener),
                     report_failure_of("libp2p proxied accept"));
      continue;
    }
    admit_inbound(self, std::move(socket), ip, room, InboundOrigin{SteadyClock::now(), &listener, std::nullopt});
  }
}

// The slot is taken here, before the next accept: the set-up's own
// coroutine only starts once the caller yields.
void Swarm::admit_inbound(const std::shared_ptr<Swarm>& self, tcp::socket socket, asio::ip::address ip,
                          AdmissionTable::Room room, InboundOrigin origin) {
  auto admitted = admission_.admit(
      ip, [this](SetupId setup) { return has_spoken(setup); }, room);
  if (const auto* refusal = std::get_if<Refusal>(&admitted)) {
    close_quietly(socket);
    refuse(*refusal, ip);
    return;
  }
  const auto& [id, displaced] = std::get<AdmissionTable::Admitted>(admitted);
  // The table has already reassigned these slots; closing what held them is left to displace().
  for (const auto& d : displaced) displace(d);
  asio::co_spawn(strand_, serve_inbound(self, std::move(socket), id, ip, std::move(origin)),
                 report_failure_of("libp2p connection set-up"));
}

asio::awaitable<void> Swarm::accept_proxied(std::shared_ptr<Swarm> self, tcp::socket socket, asio::ip::address proxy_ip,
                                            AdmissionTable::Room room, const Listener& listener) {
  using Outcome = proxy::ProxyHeaderRead::Outcome;
  // Taken before the header is read, so time spent on the header comes out of the set-up's own. If
  // 5 s are allowed for silence and the header takes 3 s, the peer has 2 s left to send its first
  // bytes.
  const SteadyTime accepted = SteadyClock::now();
  // These sockets hold no admission slot yet, so they are bounded separately, by the same number
  // as pending set-ups.
  if (proxy_header_reads_.size() >= config_.max_pending_setups) {
    close_quietly(socket);
    refuse(Refusal::TablesFull, proxy_ip);
    co_return;
  }
  // Registered so that close_all() can close a socket still waiting for its header. The pointer is
  // to this coroutine's own parameter, so it must be taken out before the socket is moved on or
  // the frame ends.
  proxy_header_reads_.insert(&socket);
  // The header is the proxy's first bytes: it has the silent set-up's time.
  asio::steady_timer limit(strand_, accepted + std::min(config_.silent_setup_timeout, config_.setup_timeout));
  // Whichever finishes first cancels the other. The result holds a header at index 0; if the time
  // ran out, get_if gives null below.
  auto read = co_await (proxy::read_proxy_header(socket) || limit.async_wait(use_tuple));
  proxy_header_reads_.erase(&socket);
  const auto* header = std::get_if<0>(&read);
  if (!header || header->outcome != Outcome::Complete) {
    close_quietly(socket);
    // A proxy's connection that just ends (a health check) is no fault.
    if (!header || header->outcome != Outcome::Failed) refuse(Refusal::ProxyHeader, proxy_ip);
    co_return;
  }
  // A complete header may carry no addresses. The proxy's own address is counted then, and
  // make_connection() falls back to the socket's endpoints.
  const auto ip = header->addresses ? canonical_address(header->addresses->source.address()) : proxy_ip;
  admit_inbound(self, std::move(socket), ip, room, InboundOrigin{accepted, &listener, header->addresses});
}

void Swarm::displace(const AdmissionTable::Displaced& displaced) {
  if (displaced.kind == AdmissionTable::Displaced::Kind::SilentSetup) {
    // Closing wakes the set-up's wait, which then finds its slot gone.
    if (const auto it = setup_streams_.find(displaced.id); it != setup_streams_.end())
      close_quietly(it->second->socket());
    refuse(Refusal::SilentDisplaced, displaced.address);
  } else {
    // close() only begins the end: the entry stays in connections_ until run() finishes and
    // connection_ended() removes it.
    if (const auto it = connections_.find(displaced.id); it != connections_.end()) it->second->close();
    refuse(Refusal::IdleEvicted, displaced.address);
  }
}

// Looks for bytes waiting unread in the socket. A peer may have sent its first bytes while the
// set-up's coroutine has yet to wake and call setup_spoke(); without this check it would still
// count as silent. An unknown id or a socket error counts as silent.
bool Swarm::has_spoken(SetupId id) const {
  const auto it = setup_streams_.find(id);
  if (it == setup_streams_.end()) return false;
  boost::system::error_code ec;
  const std::size_t waiting = it->second->socket().available(ec);
  return !ec && waiting > 0;
}

// PendingGuard calls this for displaced set-ups too, so setup_ended() has to accept an id that no
// longer holds a slot.
void Swarm::forget_setup(SetupId id) {
  admission_.setup_ended(id);
  setup_streams_.erase(id);
}

// Only reports; closing whatever was refused is up to the caller.
void Swarm::refuse(Refusal reason, const std::optional<asio::ip::address>& ip) {
  if (observer_) observer_->refused(reason, ip);
}

std::shared_ptr<Connection> Swarm::make_connection(std::shared_ptr<ByteStream> bytes, UpgradedConnection upgraded,
                                                   bool outbound,
                                                   const std::optional<proxy::ProxiedAddresses>& proxied) {
  // With addresses from a proxy header the socket is not asked and both error codes stay clear.
  // Otherwise a peer that has just left makes the lookup fail, and the address is left empty
  // instead of failing the connection; its run() will notice the end.
  boost::system::error_code ec1, ec2;
  const auto remote = proxied ? proxied->source : bytes->socket().remote_endpoint(ec1);
  const auto local = proxied ? proxied->destination : bytes->socket().local_endpoint(ec2);
  // Read before bytes is moved into the link below.
  const Transport transport = bytes->transport();
  ConnectionInfo info{next_connection_id_++,
                      upgraded.remote_peer,
                      upgraded.remote_public_key,
                      ec1 ? Multiaddr{} : transport_multiaddr(remote, transport),
                      ec2 ? Multiaddr{} : transport_multiaddr(local, transport),
                      ec1 ? std::nullopt : ip_text(remote),
                      outbound,
                      transport};
  auto link = std::make_shared<YamuxLink>(std::move(bytes), std::move(upgraded.transport), std::move(upgraded.session),
                                          std::move(upgraded.early_plaintext));
  auto connection = std::make_shared<Connection>(std::move(link), std::move(info), config_.connection);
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

// self keeps the swarm alive for setup_inbound(), which works on the bare this.
asio::awaitable<void> Swarm::serve_inbound(std::shared_ptr<Swarm> self, tcp::socket socket, SetupId id,
                                           asio::ip::address ip, InboundOrigin origin) {
  // The set-up's frames end here; the connection runs in a task of its own.
  auto connection = co_await setup_inbound(std::move(socket), id, std::move(origin));
  // The set-up's slot was given back just now; the connection takes the
  // address's count over without a handler in between.
  if (connection) start_connection(self, std::move(connection), ip);
}

// Works against two deadlines, both counted from the accept: one for the peer's first bytes, a
// longer one for the whole set-up. With 5 s and 15 s, a silent peer is closed at 5 s, and one that
// speaks at 4 s has until 15 s, not 19 s. Gives null on any failure, with the socket closed.
asio::awaitable<std::shared_ptr<Connection>> Swarm::setup_inbound(tcp::socket socket, SetupId id,
                                                                  InboundOrigin origin) {
  // Destroyed at co_return, before serve_inbound() resumes, so the slot is free again when the
  // connection is added.
  PendingGuard guard(*this, id);
  if (!admission_.holds_setup(id)) {
    close_quietly(socket);  // displaced before it began
    co_return nullptr;
  }
  configure_socket(socket);
  const std::shared_ptr<ByteStream> bytes = origin.listener->wrap(std::move(socket));
  // From here on displace(), has_spoken() and close_all() can reach the socket.
  setup_streams_[id] = bytes;
  const SteadyTime accepted = origin.accepted;
  asio::steady_timer limit(strand_, accepted + std::min(config_.silent_setup_timeout, config_.setup_timeout));
  // Waits for readable bytes without reading them; they are left for the transport's handshake.
  // Displacement or close_all() closes the socket, which ends this wait with an error.
  auto first = co_await (bytes->socket().async_wait(tcp::socket::wait_read, use_tuple) || limit.async_wait(use_tuple));
  if (!admission_.holds_setup(id) || first.index() != 0 || std::get<0>(std::get<0>(first))) {
    close_quietly(bytes->socket());
    co_return nullptr;
  }
  admission_.setup_spoke(id);  // talking: no longer displaced, and given the full time
  // At the deadline the socket closes, which ends whatever step is waiting
  // (a TLS or WebSocket handshake as well as Noise).
  limit.expires_at(accepted + config_.setup_timeout);
  // The handler shares ownership of bytes, so the socket exists whenever it runs. Cancelling the
  // timer gives it an error, and it leaves the socket alone.
  limit.async_wait([bytes](boost::system::error_code ec) {
    if (!ec) close_quietly(bytes->socket());
  });
  const bool accepted_transport = co_await bytes->accept();
  std::optional<UpgradedConnection> upgraded;
  if (accepted_transport) upgraded = co_await upgrade_inbound(*bytes, credentials_, config_.connection.yamux, budget_);
  limit.cancel();
  // The deadline may have closed the socket just as the upgrade succeeded, so success alone is not
  // enough.
  if (!upgraded || !bytes->socket().is_open()) {
    close_quietly(bytes->socket());
    co_return nullptr;
  }
  // The socket now belongs to the connection, so it must no longer be found as a set-up. The
  // guard's own erase then finds nothing, which is fine.
  setup_streams_.erase(id);
  co_return make_connection(bytes, std::move(*upgraded), false, origin.proxied);
}

// Connects and upgrades as initiator; null on failure or timeout. No set-up slot is taken, and
// start_connection() gets no address to count.
asio::awaitable<std::shared_ptr<Connection>> Swarm::dial(tcp::endpoint endpoint, std::optional<PeerId> expected_peer) {
  auto self = shared_from_this();
  tcp::socket socket(strand_);
  // One expiry covers both steps, as it is never moved: with 10 s allowed and 4 s spent
  // connecting, the upgrade has 6 s.
  asio::steady_timer limit(strand_, config_.setup_timeout);
  auto connected = co_await (socket.async_connect(endpoint, use_tuple) || limit.async_wait(use_tuple));
  if (connected.index() != 0 || std::get<0>(std::get<0>(connected))) co_return nullptr;
  configure_socket(socket);
  const auto bytes = make_tcp_stream(std::move(socket));
  // As for inbound set-ups: the deadline closes the socket under the upgrade.
  limit.async_wait([bytes](boost::system::error_code ec) {
    if (!ec) close_quietly(bytes->socket());
  });
  auto upgraded = co_await upgrade_outbound(*bytes, credentials_, std::move(expected_peer), config_.connection.yamux,
                                            budget_);
  limit.cancel();
  if (!upgraded || !bytes->socket().is_open()) co_return nullptr;
  auto connection = make_connection(bytes, std::move(*upgraded), true);
  start_connection(self, connection, std::nullopt);
  co_return connection;
}

// The connection's run() is its only coroutine for its whole life, which is
// mostly idle; the bookkeeping around it needs no frame of its own.
void Swarm::start_connection(const std::shared_ptr<Swarm>& self, std::shared_ptr<Connection> connection,
                             std::optional<asio::ip::address> ip) {
  // The tables are filled and the idle watch set before run() starts, because run() reports
  // idleness from its start and set_idle() needs the connection to be known. The callbacks hold
  // the swarm weakly, since the swarm holds the connection that stores them.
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
      // Each stream gets a task of its own, so a slow handler does not delay the connection's
      // other streams.
      asio::co_spawn(swarm->strand_, swarm->serve_stream(swarm, std::move(stream)),
                     swarm->report_failure_of("libp2p inbound stream"));
    }
  };
  auto run = connection->run(std::move(on_inbound));
  // The completion handler owns both the swarm and the connection until run() ends, and does the
  // bookkeeping whether run() returned or threw.
  asio::co_spawn(strand_, std::move(run),
                 [self, connection, report = report_failure_of("libp2p connection")](std::exception_ptr failure) {
                   report(failure);
                   self->connection_ended(connection);
                 });
}

// Failures go to the observer as a line of text and are dropped once the swarm or its observer is
// gone.
core::ReportFailure Swarm::report_failure_of(std::string task) {
  return core::ReportFailure(std::move(task), [weak = weak_from_this()](std::string_view line) {
    if (auto self = weak.lock(); self && self->observer_) self->observer_->task_failed(line);
  });
}

void Swarm::connection_ended(const std::shared_ptr<Connection>& connection) {
  // Removed from the tables before the observer is told, so a lookup by id from its callback no
  // longer finds the connection.
  connections_.erase(connection->info().id);
  admission_.connection_ended(connection->info().id);
  if (observer_) observer_->connection_closed(connection);
}

asio::awaitable<void> Swarm::serve_stream(std::shared_ptr<Swarm> self, std::shared_ptr<Stream> stream) {
  const auto protocol = co_await negotiate_inbound(*stream, protocols(), SteadyClock::now() + NEGOTIATION_TIMEOUT);
  if (!protocol) co_return;  // the stream is reset when released
  // Looked up only after negotiation, as the table may have changed during the wait.
  const auto it = handlers_.find(*protocol);
  if (it == handlers_.end()) co_return;
  // Set only once a protocol is agreed, so a stream still negotiating does not hold the connection
  // open.
  if (it->second.keep_alive == KeepAlive::Yes) stream->set_keep_alive(KeepAlive::Yes);
  // Copied, because handle() may replace the table's entry while this one is still running.
  StreamHandler serve = it->second.serve;
  co_await serve(std::move(stream));
}

// Null for an unknown or ended id. A connection that is closing is still returned until its run()
// finishes, so callers may need is_open().
std::shared_ptr<Connection> Swarm::connection(ConnectionId id) const {
  auto it = connections_.find(id);
  return it == connections_.end() ? nullptr : it->second;
}

// Starts the shutdown and returns before it is complete. Listening stops first, so nothing new
// arrives. The coroutines woken by these closes run later on the strand, so they do not erase
// entries from the tables while the loops here walk them.
void Swarm::close_all() {
  stop_listening();
  for (auto& l : quic_listeners_) l->stop();
  // Set-ups in progress end when their sockets close.
  for (auto& [id, bytes] : setup_streams_) close_quietly(bytes->socket());
  for (tcp::socket* socket : proxy_header_reads_) close_quietly(*socket);
  for (auto& [id, c] : connections_) c->close();
}

}  // namespace tarnwick::p2p
