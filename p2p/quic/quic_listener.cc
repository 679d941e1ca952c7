/*
 * Receives UDP datagrams on one socket and turns them into server-side QUIC connections. listen()
 * must succeed before receive_loop() runs, which drains the socket through receive_one() and hands
 * each datagram to on_datagram(); from there it goes to a link, gets a stateless answer, or
 * reaches accept_initial(). links_ holds weak references for routing, while links_by_owner_ holds
 * the strong ones with the ids to remove later. The hooks set on a link come back into
 * register_ids(), handshake_done() and forget(), which keep these maps and the per-address
 * handshake counts in step.
 */
#include "p2p/quic/quic_listener.h"

#include <netinet/in.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <sodium.h>
#include <sys/socket.h>

#include <boost/asio/ip/v6_only.hpp>

#include <cstring>

#include "p2p/quic/udp_send.h"
#include "p2p/transport/addresses.h"

namespace tarnwick::p2p {

namespace {

// A short header carries no length for its destination id, so on_datagram() has to assume this
// one. It must equal the length of the ids quic_session.cc generates, or established connections
// would no longer be routed.
constexpr std::size_t CID_BYTES = 16;
// A UDP length field has 16 bits, so a buffer of this size never truncates a datagram.
constexpr std::size_t MAX_DATAGRAM = 65536;
// The smallest packet a stateless reset may answer (RFC 9000 10.3: a reset
// must be shorter than what triggered it, and at least 21 bytes).
constexpr std::size_t MIN_RESET_TRIGGER = 43;

std::string cid_key(const std::uint8_t* data, std::size_t len) {
  return std::string(reinterpret_cast<const char*>(data), len);
}
std::string cid_key(const ngtcp2_cid& cid) { return cid_key(cid.data, cid.datalen); }

}  // namespace

QuicListener::QuicListener(Strand strand, const Ed25519KeyPair& identity, QuicListenerConfig config, Hooks hooks)
    : strand_(std::move(strand)), identity_(identity), config_(std::move(config)), hooks_(std::move(hooks)) {
  // Drawn anew for each listener, so Retry and reset tokens hold only for its lifetime.
  // reset_secret_ also goes to the sessions made in accept_initial(), so that session and listener
  // derive the same token for an id.
  randombytes_buf(reset_secret_.data(), reset_secret_.size());
  randombytes_buf(token_secret_.data(), token_secret_.size());
}

boost::system::error_code QuicListener::listen(const udp::endpoint& endpoint) {
  boost::system::error_code ec;
  auto socket = std::make_shared<udp::socket>(strand_);
  socket->open(endpoint.protocol(), ec);
  // Has to be set before bind. A separate IPv4 listener can then use the same port.
  if (!ec && endpoint.address().is_v6()) socket->set_option(asio::ip::v6_only(true), ec);
  if (!ec) socket->bind(endpoint, ec);
  if (!ec) socket->non_blocking(true, ec);
  if (ec) return ec;
  // Each datagram's destination address: on a wildcard socket it is the
  // address the peer reached, which identify and reservations hand out.
  const int on = 1;
  if (endpoint.address().is_v4()) {
    ::setsockopt(socket->native_handle(), IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
  } else {
    ::setsockopt(socket->native_handle(), IPPROTO_IPV6, IPV6_RECVPKTINFO, &on, sizeof on);
  }
  // Read back after bind, because a request for port 0 gets its real port only there.
  local_ = socket->local_endpoint(ec);
  if (ec) return ec;
  socket_ = std::move(socket);
  return {};
}

std::optional<udp::endpoint> QuicListener::local_endpoint() const {
  if (!socket_) return std::nullopt;
  return local_;
}

// One datagram with its source and the local address it was sent to;
// nullopt when none is waiting.
std::optional<QuicListener::Received> QuicListener::receive_one(Bytes& buf) {
  sockaddr_storage from{};
  iovec iov{buf.data(), buf.size()};
  alignas(cmsghdr) std::array<std::uint8_t, 128> control{};
  msghdr msg{};
  msg.msg_name = &from;
  msg.msg_namelen = sizeof from;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control.data();
  msg.msg_controllen = control.size();
  const ssize_t n = ::recvmsg(socket_->native_handle(), &msg, MSG_DONTWAIT);
  if (n < 0) return std::nullopt;
  Received r{static_cast<std::size_t>(n), {}, local_};
  r.from.resize(msg.msg_namelen);
  std::memcpy(r.from.data(), &from, msg.msg_namelen);
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      in_pktinfo info;
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      // Packet info gives the address in network order and no port, so the bound port is added.
      // Without packet info, r.local stays at local_.
      r.local = udp::endpoint(asio::ip::address_v4(ntohl(info.ipi_addr.s_addr)), local_.port());
    } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
      in6_pktinfo info;
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      asio::ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), &info.ipi6_addr, bytes.size());
      r.local = udp::endpoint(asio::ip::address_v6(bytes), local_.port());
    }
  }
  return r;
}

asio::awaitable<void> QuicListener::receive_loop() {
  auto self = shared_from_this();
  if (!socket_) co_return;
  Bytes buf(MAX_DATAGRAM);
  while (socket_->is_open()) {
    auto [ec] = co_await socket_->async_wait(udp::socket::wait_read, use_tuple);
    if (ec == asio::error::operation_aborted || !socket_->is_open()) break;
    // Everything waiting, then wait again; ICMP errors reported on the
    // socket end a batch like an empty queue.
    while (socket_->is_open()) {
      auto received = receive_one(buf);
      if (!received) break;
      // The view points into buf, which the next receive_one() overwrites. Hooks run from here may
      // call stop(), hence the is_open() test on each round.
      on_datagram(ByteView(buf.data(), received->size), received->from, received->local);
    }
  }
}

void QuicListener::stop() {
  accepting_ = false;
  // Each CONNECTION_CLOSE leaves before the socket closes.
  auto owned = links_by_owner_;
  // Walks a copy: if close() leads to a link's ended hook, forget() erases from links_by_owner_,
  // which would invalidate an iterator into it.
  for (auto& [raw, entry] : owned) entry.first->close();
  if (socket_) {
    boost::system::error_code ignored;
    socket_->close(ignored);
  }
}

void QuicListener::on_datagram(ByteView datagram, const udp::endpoint& from, const udp::endpoint& local) {
  ngtcp2_version_cid vc;
  const int rv = ngtcp2_pkt_decode_version_cid(&vc, datagram.data(), datagram.size(), CID_BYTES);
  if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
    send_version_negotiation(vc, from, local);
    return;
  }
  if (rv != 0) return;
  if (const auto it = links_.find(cid_key(vc.dcid, vc.dcidlen)); it != links_.end()) {
    if (auto link = it->second.lock()) {
      link->deliver(datagram, from);
      return;
    }
    // The link is gone but its id was still listed; the datagram now counts as one for an unknown
    // id.
    links_.erase(it);
  }
  const bool long_header = (datagram[0] & 0x80) != 0;
  if (!long_header) {
    send_stateless_reset(ByteView(vc.dcid, vc.dcidlen), datagram.size(), from, local);
    return;
  }
  accept_initial(datagram, from, local);
}

// The port is left out, so handshakes from different ports of one address count together.
std::string QuicListener::address_key(const udp::endpoint& from) const {
  return canonical_address(from.address()).to_string();
}

void QuicListener::accept_initial(ByteView datagram, const udp::endpoint& from, const udp::endpoint& local) {
  if (!accepting_) return;
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, datagram.data(), datagram.size()) != 0) return;
  const std::string address = address_key(from);
  QuicServerParams params;
  params.reset_secret = reset_secret_;
  if (hd.token.len > 0 && hd.token.base[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) {
    ngtcp2_cid odcid;
    const auto lifetime = std::chrono::duration_cast<std::chrono::nanoseconds>(config_.retry_token_lifetime).count();
    // The token is checked against the client's address and port, the version and the id chosen in
    // send_retry(), so no record of the Retry is needed. odcid receives the id the client used
    // before the Retry.
    if (ngtcp2_crypto_verify_retry_token(&odcid, hd.token.base, hd.token.len, token_secret_.data(),
                                         token_secret_.size(), hd.version, from.data(), from.size(), &hd.dcid, lifetime,
                                         quic_timestamp(SteadyClock::now())) != 0)
      return;  // forged, expired, or for another address
    params.original_dcid = odcid;
    params.retry_scid = hd.dcid;
  } else if (handshakes_by_address_[address] >= config_.retry_threshold) {
    // With the default threshold of 4, four handshakes under way from an address send the fifth
    // Initial here. A valid Retry token takes the branch above and is not held to the threshold.
    send_retry(hd, from, local);
    return;
  } else if (hd.token.len > 0) {
    // A NEW_TOKEN token: this node issues none, so it proves nothing.
    hd.token = {nullptr, 0};
  }
  // Indexing the map, here and in the test above, creates a zero entry. It is removed again so
  // that addresses whose attempts fail below do not pile up.
  if (handshakes_by_address_[address] == 0) handshakes_by_address_.erase(address);

  auto session = QuicSession::accept(hd, quic_path(local, from), identity_, params, config_.connection,
                                     SteadyClock::now(), config_.budget);
  if (!session) return;
  // The link owns these hooks and links_by_owner_ owns the link, so a strong reference to the
  // listener would make a cycle.
  std::weak_ptr<QuicListener> weak = weak_from_this();
  QuicLink::Hooks hooks;
  hooks.handshake_done = [weak](const std::shared_ptr<QuicLink>& link) {
    if (auto self = weak.lock()) self->handshake_done(link);
  };
  hooks.ended = [weak](const std::shared_ptr<QuicLink>& link) {
    if (auto self = weak.lock()) self->forget(link);
  };
  hooks.ids_changed = [weak](const std::shared_ptr<QuicLink>& link) {
    if (auto self = weak.lock()) self->register_ids(link);
  };
  auto link = std::make_shared<QuicLink>(std::move(session), socket_, local, from, std::move(hooks));
  if (hooks_.admit && !hooks_.admit(from, link)) return;  // refused: nothing is sent
  // The bookkeeping comes before deliver(), whose processing can call the hooks: register_ids()
  // and forget() ignore a link that has no entry here.
  links_by_owner_[link.get()] = {link, {}};
  ++handshakes_by_address_[address];
  handshaking_[link.get()] = address;
  // The client's first destination id routes its Initials until it switches to ours.
  links_[cid_key(hd.dcid)] = link;
  links_by_owner_[link.get()].second.push_back(cid_key(hd.dcid));
  link->deliver(datagram, from);
}

// Adds the ids that have no route yet and notes them under their owner. It removes none: a route
// stays until forget(), even if the session no longer lists the id.
void QuicListener::register_ids(const std::shared_ptr<QuicLink>& link) {
  const auto owner = links_by_owner_.find(link.get());
  if (owner == links_by_owner_.end()) return;
  for (const ngtcp2_cid& cid : link->session().local_ids()) {
    const std::string key = cid_key(cid);
    if (links_.emplace(key, link).second) owner->second.second.push_back(key);
  }
}

// Stops counting the handshake against its address. Erasing the handshaking_ entry keeps forget()
// from subtracting it a second time.
void QuicListener::handshake_done(const std::shared_ptr<QuicLink>& link) {
  if (const auto it = handshaking_.find(link.get()); it != handshaking_.end()) {
    if (--handshakes_by_address_[it->second] == 0) handshakes_by_address_.erase(it->second);
    handshaking_.erase(it);
  }
  if (hooks_.established) hooks_.established(link);
}

// Also serves links that end in mid-handshake. A second call finds no owner and returns, so
// hooks_.ended runs at most once for a link.
void QuicListener::forget(const std::shared_ptr<QuicLink>& link) {
  if (const auto it = handshaking_.find(link.get()); it != handshaking_.end()) {
    if (--handshakes_by_address_[it->second] == 0) handshakes_by_address_.erase(it->second);
    handshaking_.erase(it);
  }
  const auto owner = links_by_owner_.find(link.get());
  if (owner == links_by_owner_.end()) return;
  for (const std::string& key : owner->second.second) links_.erase(key);
  auto keep = std::move(owner->second.first);  // alive until the hook returns
  links_by_owner_.erase(owner);
  if (hooks_.ended) hooks_.ended(keep);
}

// Keeps no state: the token carries hd.dcid until the client returns it, and the new scid becomes
// the destination id of the client's next Initial.
void QuicListener::send_retry(const ngtcp2_pkt_hd& hd, const udp::endpoint& from, const udp::endpoint& local) {
  ngtcp2_cid scid;
  scid.datalen = CID_BYTES;
  randombytes_buf(scid.data, scid.datalen);
  std::array<std::uint8_t, NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN> token;
  const auto tokenlen = ngtcp2_crypto_generate_retry_token(token.data(), token_secret_.data(), token_secret_.size(),
                                                           hd.version, from.data(), from.size(), &scid, &hd.dcid,
                                                           quic_timestamp(SteadyClock::now()));
  if (tokenlen < 0) return;
  std::array<std::uint8_t, 256> out;
  const auto n = ngtcp2_crypto_write_retry(out.data(), out.size(), hd.version, &hd.scid, &scid, &hd.dcid, token.data(),
                                           static_cast<std::size_t>(tokenlen));
  if (n < 0) return;
  send_datagram(*socket_, ByteView(out.data(), static_cast<std::size_t>(n)), from, local);
  ++retries_sent_;
}

void QuicListener::send_stateless_reset(ByteView dcid, std::size_t received, const udp::endpoint& from,
                                        const udp::endpoint& local) {
  if (received < MIN_RESET_TRIGGER || dcid.size() != CID_BYTES) return;
  const SteadyTime now = SteadyClock::now();
  // A fixed window of at least one second. With the default limit of 100, the 101st attempt in it
  // is dropped.
  if (now - reset_window_start_ >= std::chrono::seconds(1)) {
    reset_window_start_ = now;
    resets_in_window_ = 0;
  }
  if (++resets_in_window_ > config_.max_resets_per_second) return;
  ngtcp2_cid cid;
  ngtcp2_cid_init(&cid, dcid.data(), dcid.size());
  std::array<std::uint8_t, NGTCP2_STATELESS_RESET_TOKENLEN> token;
  // Recomputes from the id alone the token the session gave the peer with it, so lost connections
  // need no record.
  if (ngtcp2_crypto_generate_stateless_reset_token(token.data(), reset_secret_.data(), reset_secret_.size(), &cid) != 0)
    return;
  // One byte shorter than what arrived, so two endpoints cannot loop.
  const std::size_t len = std::min<std::size_t>(received - 1, 64);
  std::array<std::uint8_t, 64> random;
  // A 43-byte trigger gives len 42 and 25 random bytes; a 1200-byte one is capped at 64 and gives
  // 47. The minimum checked above keeps this subtraction from wrapping.
  const std::size_t randlen = len - NGTCP2_STATELESS_RESET_TOKENLEN - 1;
  randombytes_buf(random.data(), randlen);
  std::array<std::uint8_t, 64> out;
  const auto n = ngtcp2_pkt_write_stateless_reset(out.data(), len, token.data(), random.data(), randlen);
  if (n < 0) return;
  send_datagram(*socket_, ByteView(out.data(), static_cast<std::size_t>(n)), from, local);
}

void QuicListener::send_version_negotiation(const ngtcp2_version_cid& vc, const udp::endpoint& from,
                                            const udp::endpoint& local) {
  // Only an Initial-sized datagram earns an answer, and the answer is smaller.
  const std::uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
  std::array<std::uint8_t, 128> out;
  std::uint8_t unused;
  randombytes_buf(&unused, 1);
  // The ids go back swapped: the client's source id becomes the destination, by which it
  // recognises the answer.
  const auto n = ngtcp2_pkt_write_version_negotiation(out.data(), out.size(), unused, vc.scid, vc.scidlen, vc.dcid,
                                                      vc.dcidlen, versions, 1);
  if (n < 0) return;
  send_datagram(*socket_, ByteView(out.data(), static_cast<std::size_t>(n)), from, local);
}

}  // namespace tarnwick::p2p
