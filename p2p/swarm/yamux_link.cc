#include "p2p/swarm/yamux_link.h"

#include <boost/asio/defer.hpp>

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

YamuxLink::YamuxLink(std::shared_ptr<ByteStream> bytes, NoiseTransport transport, YamuxSession session,
                     Bytes early_plaintext)
    : bytes_(std::move(bytes)),
      executor_(bytes_->get_executor()),
      transport_(std::move(transport)),
      session_(std::move(session)),
      early_plaintext_(std::move(early_plaintext)),
      write_timer_(executor_),
      drain_signal_(executor_) {}

asio::awaitable<void> YamuxLink::run(std::function<void()> input) {
  auto self = shared_from_this();
  bool ok = session_.on_bytes(early_plaintext_);
  early_plaintext_.clear();
  input();
  flush();

  boost::system::error_code ec;
  bool may_have_data = true;  // try a read before the first wait
  while (ok && !closing_) {
    if (backlog() > READ_PAUSE_BYTES) {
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
    input();
    flush();
  }
}

std::vector<std::uint32_t> YamuxLink::take_woken() {
  std::vector<std::uint32_t> ids;
  for (const YamuxEvent& e : session_.take_events()) {
    if (e.kind == YamuxEvent::Kind::InboundStream) continue;  // taken through accept_stream()
    ids.push_back(e.stream_id);
  }
  return ids;
}

std::optional<LinkStreamState> YamuxLink::stream_state(std::uint32_t id) const {
  const auto st = session_.stream_state(id);
  if (!st) return std::nullopt;
  return LinkStreamState{st->readable, st->remote_closed, st->local_closed, st->reset};
}

void YamuxLink::close_write(std::uint32_t id) {
  // A FIN after the peer's own gets no answer; the peer must not sit on
  // its ACK of it.
  const auto st = session_.stream_state(id);
  if (st && st->remote_closed && !st->local_closed && !st->reset) session_.ping();
  session_.close_write(id);
}

void YamuxLink::reset(std::uint32_t id) {
  session_.reset(id);
  // A reset gets no answer; the peer must not sit on its ACK of it.
  session_.ping();
}

void YamuxLink::release(std::uint32_t id) {
  const std::size_t queued = session_.output_size();
  session_.release(id);
  // A reset gets no answer; the peer must not sit on its ACK of it.
  if (session_.output_size() > queued) session_.ping();
}

void YamuxLink::ask_for_ack() {
  session_.ping();
  flush();
}

void YamuxLink::flush() {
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
void YamuxLink::schedule_write() {
  if (write_scheduled_ || writing() || !bytes_->is_open()) return;
  write_scheduled_ = true;
  asio::defer(executor_, [self = shared_from_this()] { self->write_now(); });
}

void YamuxLink::write_now() {
  write_scheduled_ = false;
  if (writing() || !bytes_->is_open()) return;
  if (write_queue_.empty()) {
    if (closing_) bytes_->close();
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

void YamuxLink::write_done() {
  // Idle connections far outnumber busy ones: keep no write buffer between bursts.
  Bytes().swap(in_flight_buf_);
  drain_signal_.notify();
  if (!write_queue_.empty() || closing_) schedule_write();
}

void YamuxLink::write_failed() {
  Bytes().swap(in_flight_buf_);
  close();
  write_queue_.clear();
  drain_signal_.notify();
  bytes_->close();
}

void YamuxLink::close() {
  if (closing_) return;
  if (!session_.failed()) session_.go_away(YamuxGoAwayCode::Normal);
  flush();
  closing_ = true;
  schedule_write();  // sends what is queued, then closes the socket
  drain_signal_.notify();
}

}  // namespace tarnwick::p2p
