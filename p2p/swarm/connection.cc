#include "p2p/swarm/connection.h"

#include <boost/asio/defer.hpp>
#include <boost/asio/write.hpp>

namespace tarnwick::p2p {

namespace {
constexpr std::size_t READ_BUFFER_BYTES = 64 * 1024;
constexpr auto WRITE_TIMEOUT = std::chrono::seconds(60);
constexpr auto CLOSING_WRITE_TIMEOUT = std::chrono::seconds(5);

// Most connections sit idle most of the time, so the read buffers belong to
// the thread rather than to each connection: a connection waits for the
// socket to become readable without a buffer, then reads and consumes what
// is there before it next suspends. Nothing may keep a reference to these
// across a co_await, as the coroutine may resume on another thread.
struct ReadScratch {
  Bytes ciphertext = Bytes(READ_BUFFER_BYTES);
  Bytes plaintext;
};

ReadScratch& thread_read_scratch() {
  thread_local ReadScratch scratch;
  return scratch;
}
}  // namespace

struct Connection::Repeat {
  Repeat(asio::any_io_executor ex, SteadyClock::duration i, Round r) : timer(ex), interval(i), round(std::move(r)) {}
  asio::steady_timer timer;
  SteadyClock::duration interval;
  Round round;
};

Connection::Connection(std::shared_ptr<ByteStream> bytes, NoiseTransport transport, YamuxSession session,
                       ConnectionInfo info, Bytes early_plaintext, ConnectionConfig config)
    : bytes_(std::move(bytes)),
      transport_(std::move(transport)),
      session_(std::move(session)),
      info_(std::move(info)),
      config_(config),
      early_plaintext_(std::move(early_plaintext)),
      write_timer_(bytes_->get_executor()),
      drain_signal_(bytes_->get_executor()),
      idle_timer_(bytes_->get_executor()) {}

Connection::~Connection() = default;

asio::awaitable<void> Connection::run(InboundHandler on_inbound) {
  auto self = shared_from_this();
  on_inbound_ = std::move(on_inbound);
  keep_alive_changed();  // starts the idle clock if nothing holds the connection yet

  bool ok = session_.on_bytes(early_plaintext_);
  early_plaintext_.clear();
  dispatch_events();
  flush();

  boost::system::error_code ec;
  bool may_have_data = true;  // try a read before the first wait
  while (ok && !closing_) {
    if (pending_write_bytes() > READ_PAUSE_BYTES) {
      // The peer is not reading what we owe it; stop reading until it does.
      co_await drain_signal_.wait();
      continue;
    }
    if (!may_have_data) {
      const auto wait_ec = co_await bytes_->wait_readable();
      if (wait_ec) break;
    }
    ReadScratch& scratch = thread_read_scratch();
    const std::size_t n = bytes_->read_available(asio::buffer(scratch.ciphertext), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      may_have_data = false;
      continue;
    }
    if (ec) break;
    // A full buffer suggests more is queued; read again before waiting.
    may_have_data = n == scratch.ciphertext.size();
    scratch.plaintext.clear();
    if (!transport_.open(ByteView(scratch.ciphertext.data(), n), scratch.plaintext)) break;
    ok = session_.on_bytes(scratch.plaintext);
    dispatch_events();
    flush();
  }
  close();
  on_inbound_ = nullptr;
}

void Connection::dispatch_events() {
  for (const YamuxEvent& e : session_.take_events()) {
    if (e.kind == YamuxEvent::Kind::InboundStream) continue;  // taken through accept() below
    if (auto it = streams_.find(e.stream_id); it != streams_.end()) it->second->notify();
  }
  while (auto id = session_.accept()) {
    auto stream = std::make_shared<Stream>(shared_from_this(), *id);
    if (on_inbound_ && !closing_) on_inbound_(std::move(stream));
  }
}

void Connection::flush() {
  Bytes out = session_.take_output();
  if (out.empty()) return;
  if (!transport_.seal(out, write_queue_)) {
    // Nonce space exhausted: the only way on is a new connection.
    close();
    return;
  }
  schedule_write();
}

// Writing is deferred to the end of the current handler, so that whatever it
// queues leaves in one send (Nagle's algorithm would hold a second small one
// until the peer's delayed ACK); deferred as a continuation, so the runtime
// runs it next on this thread. No coroutine waits between bursts.
void Connection::schedule_write() {
  if (write_scheduled_ || writing() || !bytes_->is_open()) return;
  write_scheduled_ = true;
  asio::defer(bytes_->get_executor(), [self = shared_from_this()] { self->write_now(); });
}

void Connection::write_now() {
  write_scheduled_ = false;
  if (writing() || !bytes_->is_open()) return;
  if (write_queue_.empty()) {
    if (closing_) close_socket();
    return;
  }
  in_flight_buf_.swap(write_queue_);
  // Most bursts fit in the socket's send buffer at once.
  boost::system::error_code ec;
  const std::size_t written = bytes_->write_now(asio::buffer(in_flight_buf_), ec);
  if (ec) {
    write_failed();
    return;
  }
  if (written == in_flight_buf_.size()) {
    write_done();
    return;
  }
  write_timer_.expires_after(closing_ ? CLOSING_WRITE_TIMEOUT : WRITE_TIMEOUT);
  write_timer_.async_wait([weak = weak_from_this()](boost::system::error_code timer_ec) {
    if (timer_ec) return;
    // A wait that completed as the write did must not cancel the reader.
    if (auto self = weak.lock(); self && self->writing()) self->bytes_->cancel();  // the peer stopped reading
  });
  bytes_->async_write(asio::buffer(in_flight_buf_.data() + written, in_flight_buf_.size() - written),
                      [self = shared_from_this()](boost::system::error_code write_ec) {
                        self->write_timer_.cancel();
                        if (write_ec) {
                          self->write_failed();
                          return;
                        }
                        self->write_done();
                      });
}

void Connection::write_done() {
  // Idle connections far outnumber busy ones: keep no write buffer between bursts.
  Bytes().swap(in_flight_buf_);
  drain_signal_.notify();
  if (!write_queue_.empty() || closing_) schedule_write();
}

void Connection::write_failed() {
  Bytes().swap(in_flight_buf_);
  close();
  write_queue_.clear();
  drain_signal_.notify();
  close_socket();
}

void Connection::close_socket() { bytes_->close(); }

void Connection::close() {
  if (closing_) return;
  if (!session_.failed()) session_.go_away(YamuxGoAwayCode::Normal);
  flush();
  closing_ = true;
  for (auto& [id, stream] : streams_) stream->notify();
  schedule_write();  // sends what is queued, then closes the socket
  drain_signal_.notify();
  idle_timer_.cancel();
  for (const auto& r : repeats_) r->timer.cancel();
  repeats_.clear();
}

std::shared_ptr<Stream> Connection::open_stream() {
  if (closing_) return nullptr;
  const auto id = session_.open_stream();
  if (!id) return nullptr;
  flush();
  return std::make_shared<Stream>(shared_from_this(), *id);
}

void Connection::ask_for_ack() {
  if (closing_) return;
  session_.ping();
  flush();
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
  idle_timer_.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
    if (ec) return;  // cancelled: held open again, or closing
    auto self = weak.lock();
    if (!self || self->closing_ || !self->idle() || !self->idle_since_) return;
    // A wait that completed just before the clock restarted is stale.
    if (SteadyClock::now() >= *self->idle_since_ + self->config_.idle_timeout) self->close();
  });
}

void Connection::repeat(SteadyClock::duration interval, Round round) {
  if (closing_) return;
  auto r = std::make_shared<Repeat>(bytes_->get_executor(), interval, std::move(round));
  repeats_.push_back(r);
  run_round(std::move(r));
}

void Connection::run_round(std::shared_ptr<Repeat> r) {
  auto self = shared_from_this();
  asio::co_spawn(bytes_->get_executor(), r->round(self), [self, r](std::exception_ptr failure, bool again) {
    if (failure && self->report_failure_) self->report_failure_(failure);
    if (failure || !again || self->closing_) {
      self->forget(r);
      return;
    }
    r->timer.expires_after(r->interval);
    r->timer.async_wait([self, r](boost::system::error_code ec) {
      if (ec || self->closing_) {
        self->forget(r);
        return;
      }
      self->run_round(r);
    });
  });
}

void Connection::forget(const std::shared_ptr<Repeat>& r) { std::erase(repeats_, r); }

void Connection::stream_gone(std::uint32_t id, bool counted) {
  streams_.erase(id);
  if (counted) {
    --keep_alive_streams_;
    keep_alive_changed();
  }
  const std::size_t queued = session_.output_size();
  session_.release(id);
  // A reset gets no answer; the peer must not sit on its ACK of it.
  if (session_.output_size() > queued) session_.ping();
  if (!closing_) flush();
}

// A stream only touches the idle clock once it is known to count: js-libp2p
// opens a ping stream every 10 s, which must not keep a connection forever.
Stream::Stream(std::shared_ptr<Connection> connection, std::uint32_t id)
    : connection_(std::move(connection)), id_(id), signal_(connection_->bytes_->get_executor()) {
  connection_->streams_[id_] = this;
}

Stream::~Stream() { connection_->stream_gone(id_, keep_alive_ == KeepAlive::Yes); }

void Stream::set_keep_alive(KeepAlive keep_alive) {
  if (keep_alive == keep_alive_) return;
  keep_alive_ = keep_alive;
  if (keep_alive == KeepAlive::Yes) {
    ++connection_->keep_alive_streams_;
  } else {
    --connection_->keep_alive_streams_;
  }
  connection_->keep_alive_changed();
}

void Stream::unread(ByteView bytes) { prefix_.insert(prefix_.begin(), bytes.begin(), bytes.end()); }

void Stream::write_later(ByteView bytes) { held_.insert(held_.end(), bytes.begin(), bytes.end()); }

// Held bytes are a protocol answer of a few dozen bytes, far within the
// window every stream starts with; what does not fit goes when it can.
void Stream::send_held() {
  if (held_.empty()) return;
  Connection& c = *connection_;
  const auto st = c.session_.stream_state(id_);
  if (!st || st->reset || st->local_closed || c.closing_) {
    held_.clear();
    return;
  }
  const std::size_t n = c.session_.write(id_, held_);
  held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(n));
  c.flush();
}

bool Stream::is_reset() const {
  const auto st = connection_->session_.stream_state(id_);
  return !st || st->reset || connection_->closing_;
}

asio::awaitable<Stream::ReadResult> Stream::read_some(Bytes& out, std::size_t max, SteadyTime deadline) {
  if (!prefix_.empty()) {
    const std::size_t n = std::min(max, prefix_.size());
    out.insert(out.end(), prefix_.begin(), prefix_.begin() + static_cast<std::ptrdiff_t>(n));
    prefix_.erase(prefix_.begin(), prefix_.begin() + static_cast<std::ptrdiff_t>(n));
    co_return ReadResult::Data;
  }
  while (true) {
    const auto st = connection_->session_.stream_state(id_);
    if (!st || st->reset) co_return ReadResult::Reset;
    if (st->readable > 0) {
      connection_->session_.read(id_, out, max);
      connection_->flush();  // window updates
      co_return ReadResult::Data;
    }
    if (st->remote_closed) co_return ReadResult::Eof;
    if (connection_->closing_) co_return ReadResult::Reset;
    // The peer may be waiting for what we hold before it sends more.
    send_held();
    const bool woken = co_await signal_.wait(deadline);
    if (!woken) co_return ReadResult::Timeout;
  }
}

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
    const auto st = c.session_.stream_state(id_);
    if (!st || st->reset || st->local_closed || c.closing_) co_return false;
    if (data.empty()) co_return true;
    if (c.pending_write_bytes() > Connection::WRITE_PAUSE_BYTES) {
      const bool drained = co_await c.drain_signal_.wait(deadline);
      if (!drained) co_return false;
      continue;
    }
    const std::size_t n = c.session_.write(id_, data);
    c.flush();
    data = data.subspan(n);
    if (data.empty()) co_return true;
    if (n == 0) {
      const bool woken = co_await signal_.wait(deadline);
      if (!woken) co_return false;
    }
  }
}

void Stream::close_write() {
  send_held();
  // A FIN after the peer's own gets no answer; the peer must not sit on
  // its ACK of it.
  const auto st = connection_->session_.stream_state(id_);
  if (st && st->remote_closed && !st->local_closed && !st->reset) connection_->session_.ping();
  connection_->session_.close_write(id_);
  connection_->flush();
}

void Stream::reset() {
  held_.clear();
  connection_->session_.reset(id_);
  // A reset gets no answer; the peer must not sit on its ACK of it.
  connection_->session_.ping();
  connection_->flush();
  signal_.notify();
}

}  // namespace tarnwick::p2p
