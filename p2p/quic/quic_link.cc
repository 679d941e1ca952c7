/*
 * Drives one QUIC session over a UDP socket. Arriving datagrams, timer expiry and flushed stream
 * writes lead to send_now(), which sends what the session has ready and then either ends the link
 * or sets the timer again. Session events become woken stream ids, which the layer above collects
 * with take_woken() when the input callback given to run() fires. Once ended_ is set, deliver(),
 * flush(), send_now() and close() do nothing.
 */
#include "p2p/quic/quic_link.h"

#include <boost/asio/defer.hpp>

#include <cstring>

#include "p2p/quic/udp_send.h"

namespace tarnwick::p2p {

namespace {

void to_sockaddr(const udp::endpoint& ep, ngtcp2_sockaddr_union& out, ngtcp2_socklen& len) {
  std::memcpy(&out, ep.data(), ep.size());
  len = static_cast<ngtcp2_socklen>(ep.size());
}

// QUIC ids are up to 62 bits wide: 4294967295 passes, while 4294967296 and negative ids do not.
std::optional<std::uint32_t> narrow(std::int64_t id) {
  if (id < 0 || id > static_cast<std::int64_t>(UINT32_MAX)) return std::nullopt;
  return static_cast<std::uint32_t>(id);
}

}  // namespace

QuicPath quic_path(const udp::endpoint& local, const udp::endpoint& remote) {
  QuicPath p;
  to_sockaddr(local, p.local, p.local_len);
  to_sockaddr(remote, p.remote, p.remote_len);
  return p;
}

// timer_, drained_ and over_ are built from the socket_ member because the parameter has been
// moved from; socket_ must stay declared above them.
QuicLink::QuicLink(std::unique_ptr<QuicSession> session, std::shared_ptr<udp::socket> socket,
                   const udp::endpoint& local, const udp::endpoint& remote, Hooks hooks)
    : session_(std::move(session)),
      socket_(std::move(socket)),
      local_(local),
      remote_(remote),
      hooks_(std::move(hooks)),
      timer_(socket_->get_executor()),
      drained_(socket_->get_executor()),
      over_(socket_->get_executor()) {}

void QuicLink::deliver(ByteView datagram, const udp::endpoint& from) {
  if (ended_) return;
  // A peer behind a NAT that rebinds keeps its connection: answer where it is now.
  remote_ = from;
  session_->on_datagram(quic_path(local_, from), datagram, SteadyClock::now());
  take_events();
  if (input_) input_();
  send_now();
  if (hooks_.ids_changed) hooks_.ids_changed(shared_from_this());
}

void QuicLink::take_events() {
  for (const QuicEvent& e : session_->take_events()) {
    switch (e.kind) {
      case QuicEvent::Kind::HandshakeDone:
        if (!handshake_reported_ && hooks_.handshake_done) {
          handshake_reported_ = true;
          hooks_.handshake_done(shared_from_this());
        }
        break;
      case QuicEvent::Kind::InboundStream:
        // A peer's stream whose id does not fit is reset; the rest wait in accept_stream().
        if (!narrow(e.stream_id)) session_->reset(e.stream_id);
        break;
      case QuicEvent::Kind::Readable:
      case QuicEvent::Kind::Writable:
      case QuicEvent::Kind::Reset:
        // An id may be listed more than once, and ids pile up until take_woken(), also before
        // run() has set input_.
        if (const auto id = narrow(e.stream_id)) woken_.push_back(*id);
        break;
      case QuicEvent::Kind::Closed: break;
    }
  }
}

asio::awaitable<void> QuicLink::run(std::function<void()> input) {
  // self keeps the link alive while the coroutine waits. Clearing input_ at the end drops whatever
  // the callback holds.
  auto self = shared_from_this();
  input_ = std::move(input);
  input_();  // what arrived with the handshake
  send_now();
  while (!ended_) co_await over_.wait();
  input_ = nullptr;
}

std::optional<std::uint32_t> QuicLink::open_stream() {
  const auto id = session_->open_stream();
  if (!id) return std::nullopt;
  if (const auto narrow_id = narrow(*id)) return narrow_id;
  session_->release(*id);
  return std::nullopt;
}

std::optional<std::uint32_t> QuicLink::accept_stream() {
  while (const auto id = session_->accept_stream()) {
    if (const auto narrow_id = narrow(*id)) return narrow_id;
    session_->release(*id);
  }
  return std::nullopt;
}

std::vector<std::uint32_t> QuicLink::take_woken() {
  take_events();
  return std::move(woken_);
}

std::optional<LinkStreamState> QuicLink::stream_state(std::uint32_t id) const {
  const auto st = session_->stream_state(id);
  if (!st) return std::nullopt;
  return LinkStreamState{st->readable, st->remote_closed, st->local_closed, st->reset};
}

// Deferred to the end of the handler, so that what it queued on several
// streams leaves in as few packets as ngtcp2 can make of it.
void QuicLink::flush() {
  if (flush_scheduled_ || ended_) return;
  flush_scheduled_ = true;
  asio::defer(socket_->get_executor(), [self = shared_from_this()] {
    // Cleared before sending, so a flush() made from the callbacks that sending can trigger is not
    // swallowed by a stale flag.
    self->flush_scheduled_ = false;
    self->send_now();
  });
}

void QuicLink::send_now() {
  if (ended_) return;
  std::vector<Bytes> datagrams;
  const bool alive = session_->write_datagrams(SteadyClock::now(), datagrams);
  // From the address the peer reached: on a wildcard socket that is not
  // always the one the kernel would choose.
  for (const Bytes& d : datagrams) send_datagram(*socket_, d, remote_, local_);
  if (!alive || session_->is_over()) {
    end();
    return;
  }
  arm_timer();
}

void QuicLink::arm_timer() {
  const QuicTime at = session_->expiry();
  if (at == QuicTime::max()) {
    timer_.cancel();
    return;
  }
  // Moving the expiry cancels the earlier wait, whose handler then returns on ec. The weak pointer
  // keeps a pending timer from holding the link alive.
  timer_.expires_at(at);
  timer_.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
    if (ec) return;
    auto self = weak.lock();
    if (!self || self->ended_) return;
    if (!self->session_->on_expiry(SteadyClock::now())) {
      self->end();
      return;
    }
    self->take_events();
    if (self->input_) self->input_();
    self->send_now();
  });
}

void QuicLink::close() {
  if (ended_) return;
  // What the session writes on closing goes out now; the link itself ends only when send_now() or
  // the timer finds the session over.
  session_->close();
  send_now();
}

void QuicLink::end() {
  if (ended_) return;
  // Set first, because input_() and the hook may call back into close() or flush(), which then
  // return at once. Events are taken before input_() runs so that it can see the last woken ids.
  ended_ = true;
  timer_.cancel();
  take_events();
  if (input_) input_();  // streams see the end
  over_.notify();
  if (hooks_.ended) hooks_.ended(shared_from_this());
}

}  // namespace tarnwick::p2p
