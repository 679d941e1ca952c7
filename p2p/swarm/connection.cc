/*
 * Runs one peer connection over a ConnectionLink and gives its streams awaitable reads and writes.
 * The link reports events through dispatch_events(), which wakes existing streams and hands new
 * ones to the inbound handler; a woken stream looks at the link's state again before acting.
 * Streams hold the connection by shared pointer, while the connection keeps bare pointers to them
 * that their destructors remove. Streams marked keep-alive and a reservation stop the idle clock,
 * which otherwise closes the connection. Once closing_ is set, sleepers are woken and repeated
 * rounds stop.
 */
#include "p2p/swarm/connection.h"

namespace tarnwick::p2p {

// State of one repeated task. It is shared by the repeats_ list, through which close() reaches the
// timer, and by the handlers in flight, so it outlives its removal from the list.
struct Connection::Repeat {
  Repeat(asio::any_io_executor ex, SteadyClock::duration i, Round r) : timer(ex), interval(i), round(std::move(r)) {}
  asio::steady_timer timer;
  SteadyClock::duration interval;
  Round round;
};

// idle_timer_ is built from link_ and not from the moved-from parameter, so link_ has to be
// declared before it in the class.
Connection::Connection(std::shared_ptr<ConnectionLink> link, ConnectionInfo info, ConnectionConfig config)
    : link_(std::move(link)), info_(std::move(info)), config_(config), idle_timer_(link_->executor()) {}

Connection::~Connection() = default;

asio::awaitable<void> Connection::run(InboundHandler on_inbound) {
  // Keeps the connection alive across the suspension below, as the callback given to the link
  // captures a bare this.
  auto self = shared_from_this();
  on_inbound_ = std::move(on_inbound);
  keep_alive_changed();  // starts the idle clock if nothing holds the connection yet
  co_await link_->run([this] { dispatch_events(); });
  close();
  // Frees whatever the handler captured, which would otherwise live as long as the connection.
  on_inbound_ = nullptr;
}

void Connection::dispatch_events() {
  for (const std::uint32_t id : link_->take_woken()) {
    // A woken id may have no Stream any more, so a failed lookup is normal.
    if (auto it = streams_.find(id); it != streams_.end()) it->second->notify();
  }
  while (auto id = link_->accept_stream()) {
    // Built even when nobody will take it: if the handler is gone or the connection is closing,
    // the Stream dies at the end of this pass and its destructor releases the id in the link.
    auto stream = std::make_shared<Stream>(shared_from_this(), *id);
    if (on_inbound_ && !closing_) on_inbound_(std::move(stream));
  }
}

// Later calls do nothing. closing_ is set before the streams are notified, so that a woken reader
// or writer finds it and gives up. A round already running is not interrupted; it stops when it
// finishes.
void Connection::close() {
  if (closing_) return;
  link_->close();
  closing_ = true;
  for (auto& [id, stream] : streams_) stream->notify();
  idle_timer_.cancel();
  for (const auto& r : repeats_) r->timer.cancel();
  repeats_.clear();
}

std::shared_ptr<Stream> Connection::open_stream() {
  if (closing_) return nullptr;
  const auto id = link_->open_stream();
  if (!id) return nullptr;
  link_->flush();
  return std::make_shared<Stream>(shared_from_this(), *id);
}

void Connection::ask_for_ack() {
  if (closing_) return;
  link_->ask_for_ack();
}

void Connection::set_reserved(bool reserved) {
  reserved_ = reserved;
  keep_alive_changed();
}

bool Connection::idle() const { return !reserved_ && keep_alive_streams_ == 0; }

// The idle clock runs from the moment nothing holds the connection open; a
// timer, not a waiting coroutine, so that idle connections stay small.
void Connection::keep_alive_changed() {
  if (closing_) return;
  if (!idle()) {
    if (idle_since_) {
      idle_since_.reset();
      idle_timer_.cancel();
      if (idle_watch_) idle_watch_(false);
    }
    return;
  }
  if (idle_since_) return;
  idle_since_ = SteadyClock::now();
  if (idle_watch_) idle_watch_(true);
  idle_timer_.expires_at(*idle_since_ + config_.idle_timeout);
  // The weak pointer lets an idle connection be destroyed while its timer is pending.
  idle_timer_.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
    if (ec) return;  // cancelled: held open again, or closing
    auto self = weak.lock();
    if (!self || self->closing_ || !self->idle() || !self->idle_since_) return;
    // A wait that completed just before the clock restarted is stale.
    if (SteadyClock::now() >= *self->idle_since_ + self->config_.idle_timeout) self->close();
  });
}

// The first round starts without waiting. The interval runs from the end of a round: at 10 s, with
// a round that takes 3 s, the next starts 13 s after the previous start.
void Connection::repeat(SteadyClock::duration interval, Round round) {
  if (closing_) return;
  auto r = std::make_shared<Repeat>(link_->executor(), interval, std::move(round));
  repeats_.push_back(r);
  run_round(std::move(r));
}

// The handlers hold the connection, so a repeating task keeps it alive until close(), a failure or
// a round that returns false.
void Connection::run_round(std::shared_ptr<Repeat> r) {
  auto self = shared_from_this();
  asio::co_spawn(link_->executor(), r->round(self), [self, r](std::exception_ptr failure, bool again) {
    if (failure && self->report_failure_) self->report_failure_(failure);
    if (failure || !again || self->closing_) {
      self->forget(r);
      return;
    }
    r->timer.expires_after(r->interval);
    r->timer.async_wait([self, r](boost::system::error_code ec) {
      // closing_ is checked as well, because a timer that expired just before close() reports no
      // error.
      if (ec || self->closing_) {
        self->forget(r);
        return;
      }
      self->run_round(r);
    });
  });
}

// Finds nothing when close() has already emptied the list, which is harmless.
void Connection::forget(const std::shared_ptr<Repeat>& r) { std::erase(repeats_, r); }

// Called from the Stream's destructor. counted must match what the stream added to
// keep_alive_streams_, or the idle clock would never start or would start too early.
void Connection::stream_gone(std::uint32_t id, bool counted) {
  streams_.erase(id);
  if (counted) {
    --keep_alive_streams_;
    keep_alive_changed();
  }
  link_->release(id);
  if (!closing_) link_->flush();
}

// A stream only touches the idle clock once it is known to count: js-libp2p
// opens a ping stream every 10 s, which must not keep a connection forever.
Stream::Stream(std::shared_ptr<Connection> connection, std::uint32_t id)
    : connection_(std::move(connection)), id_(id), signal_(connection_->link_->executor()) {
  connection_->streams_[id_] = this;
}

Stream::~Stream() { connection_->stream_gone(id_, keep_alive_ == KeepAlive::Yes); }

void Stream::set_keep_alive(KeepAlive keep_alive) {
  // Without this, setting Yes twice would count the stream twice while its destructor subtracts
  // one.
  if (keep_alive == keep_alive_) return;
  keep_alive_ = keep_alive;
  if (keep_alive == KeepAlive::Yes) {
    ++connection_->keep_alive_streams_;
  } else {
    --connection_->keep_alive_streams_;
  }
  connection_->keep_alive_changed();
}

// Puts bytes back in front of the next read; the latest call comes first, so unread "cd" and then
// "ab" reads as "abcd".
void Stream::unread(ByteView bytes) { prefix_.insert(prefix_.begin(), bytes.begin(), bytes.end()); }

void Stream::write_later(ByteView bytes) { held_.insert(held_.end(), bytes.begin(), bytes.end()); }

// Held bytes are a protocol answer of a few dozen bytes, far within the
// window every stream starts with; what does not fit goes when it can.
void Stream::send_held() {
  if (held_.empty()) return;
  Connection& c = *connection_;
  const auto st = c.link_->stream_state(id_);
  if (!st || st->reset || st->local_closed || c.closing_) {
    held_.clear();
    return;
  }
  const std::size_t n = c.link_->write(id_, held_);
  held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(n));
  c.link_->flush();
}

bool Stream::is_reset() const {
  const auto st = connection_->link_->stream_state(id_);
  return !st || st->reset || connection_->closing_;
}

// Appends to out. Unread bytes come first, then what the link has buffered, and only then an end
// or a closing is reported, so data received before the peer closed is still delivered.
asio::awaitable<Stream::ReadResult> Stream::read_some(Bytes& out, std::size_t max, SteadyTime deadline) {
  if (!prefix_.empty()) {
    const std::size_t n = std::min(max, prefix_.size());
    out.insert(out.end(), prefix_.begin(), prefix_.begin() + static_cast<std::ptrdiff_t>(n));
    prefix_.erase(prefix_.begin(), prefix_.begin() + static_cast<std::ptrdiff_t>(n));
    co_return ReadResult::Data;
  }
  while (true) {
    const auto st = connection_->link_->stream_state(id_);
    if (!st || st->reset) co_return ReadResult::Reset;
    if (st->readable > 0) {
      connection_->link_->read(id_, out, max);
      connection_->link_->flush();  // window updates
      co_return ReadResult::Data;
    }
    if (st->remote_closed) co_return ReadResult::Eof;
    if (connection_->closing_) co_return ReadResult::Reset;
    // The peer may be waiting for what we hold before it sends more.
    send_held();
    const bool woken = co_await signal_.wait(deadline);
    // False means the deadline or a cancelled wait; a true wake-up may be for something else,
    // hence the loop.
    if (!woken) co_return ReadResult::Timeout;
  }
}

// data is a view, so the caller's bytes must stay put until this returns. The deadline is a point
// in time and so bounds all waits together. False does not tell how much was already written.
asio::awaitable<bool> Stream::write_all(ByteView data, SteadyTime deadline) {
  // What write_later() held leaves in front of this, in the same frame.
  Bytes joined;
  if (!held_.empty()) {
    joined = std::move(held_);
    held_.clear();
    joined.insert(joined.end(), data.begin(), data.end());
    data = joined;
  }
  while (true) {
    Connection& c = *connection_;
    const auto st = c.link_->stream_state(id_);
    if (!st || st->reset || st->local_closed || c.closing_) co_return false;
    if (data.empty()) co_return true;
    if (c.link_->backlog() > Connection::WRITE_PAUSE_BYTES) {
      const bool drained = co_await c.link_->drained().wait(deadline);
      if (!drained) co_return false;
      // The stream may have been reset during the wait, so its state is read again before writing.
      continue;
    }
    const std::size_t n = c.link_->write(id_, data);
    c.link_->flush();
    data = data.subspan(n);
    if (data.empty()) co_return true;
    // Only a write that took nothing sleeps. Of 100 bytes with 60 accepted, the other 40 are tried
    // at once, and the wait begins if none of them fit.
    if (n == 0) {
      const bool woken = co_await signal_.wait(deadline);
      if (!woken) co_return false;
    }
  }
}

void Stream::close_write() {
  // Held bytes have to go before the write side closes, since send_held() discards them
  // afterwards.
  send_held();
  connection_->link_->close_write(id_);
  connection_->link_->flush();
}

void Stream::reset() {
  held_.clear();
  connection_->link_->reset(id_);
  connection_->link_->flush();
  // Wakes this stream's own sleeping reader or writer, which then finds the reset.
  signal_.notify();
}

}  // namespace tarnwick::p2p
