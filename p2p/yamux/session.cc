/*
 * Turns received bytes into stream state, events and reply frames. on_bytes() alternates between
 * two states: collecting a 12-byte header, and passing on the payload of the Data frame held in
 * data_. A header goes through handle_header() to handle_stream_frame(), which settles window and
 * flags before any payload is stored. The application's calls work on the same streams_ map and
 * append to the same output_, so frames leave in the order they were produced. Once failed_ is
 * set, input is ignored and no call adds another frame.
 */
#include "p2p/yamux/session.h"

#include <algorithm>

namespace tarnwick::p2p {

namespace {
// Beyond this a send window is absurd; it would only come from a broken or
// hostile peer adding deltas forever.
constexpr std::uint64_t MAX_SEND_WINDOW = std::uint64_t{1} << 40;
}  // namespace

using namespace yamux_flag;

YamuxSession::YamuxSession(YamuxRole role, YamuxConfig config, std::shared_ptr<BufferBudget> budget)
    : role_(role), config_(config), next_outbound_id_(role == YamuxRole::Client ? 1 : 2), lease_(std::move(budget)) {}

// A stream's unread bytes go back to the budget, and so does the buffer's
// memory: an emptied vector would otherwise keep its largest size.
void YamuxSession::drop_buffer(Stream& s) {
  // The charge is returned before the swap, because buffered() is computed from the buffer and
  // would give 0 afterwards.
  lease_.shrink(s.buffered());
  Bytes().swap(s.buffer);
  s.offset = 0;
}

// Only a check: opening a stream reserves nothing, and its bytes are charged as they arrive in
// on_bytes().
bool YamuxSession::room_for_stream() const { return lease_.available() >= config_.initial_window; }

bool YamuxSession::peer_stream_id(std::uint32_t id) const {
  // Id 0 counts as even here, but handle_header() has already turned it away.
  const bool odd = (id % 2) == 1;
  return role_ == YamuxRole::Server ? odd : !odd;
}

YamuxSession::Stream* YamuxSession::find(std::uint32_t id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : &it->second;
}

const YamuxSession::Stream* YamuxSession::find(std::uint32_t id) const {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : &it->second;
}

void YamuxSession::send_frame(YamuxType type, std::uint16_t flags, std::uint32_t id, std::uint32_t length) {
  append_yamux_header(output_, {type, flags, id, length});
}

// Ends the whole session, once only thanks to failed_. Streams get a Reset event but no RST frame,
// and their buffers stay, so read() can still hand out what arrived earlier.
void YamuxSession::protocol_error() {
  if (failed_) return;
  failed_ = true;
  // After our own go_away() the peer already has a GoAway, so no second one is sent.
  if (!local_go_away_) send_frame(YamuxType::GoAway, 0, 0, static_cast<std::uint32_t>(YamuxGoAwayCode::ProtocolError));
  local_go_away_ = true;
  for (auto& [id, s] : streams_) {
    if (!s.reset) {
      s.reset = true;
      events_.push_back({YamuxEvent::Kind::Reset, id});
    }
  }
}

// Asking also clears the debt, so the result must go straight into a frame that is sent; dropping
// it would lose the stream's ACK.
std::uint16_t YamuxSession::owed_ack(Stream& s) {
  if (!s.ack_owed) return 0;
  s.ack_owed = false;
  return ACK;
}

void YamuxSession::reset_stream(std::uint32_t id, Stream& s) {
  if (s.reset) return;
  s.reset = true;
  s.ack_owed = false;
  drop_buffer(s);
  send_frame(YamuxType::WindowUpdate, RST, id, 0);
  events_.push_back({YamuxEvent::Kind::Reset, id});
}

bool YamuxSession::on_bytes(ByteView input) {
  while (!input.empty() && !failed_ && !remote_go_away_) {
    if (data_) {
      // data_ exists only while remaining is above 0, so n is at least 1 and the loop makes
      // progress.
      const std::size_t n = std::min<std::size_t>(data_->remaining, input.size());
      if (data_->deliver) {
        // Looked up again for each piece, because the caller may have reset or released the stream
        // between two calls to on_bytes().
        if (Stream* s = find(data_->stream_id); s && !s->reset) {
          if (lease_.try_grow(n)) {
            append(s->buffer, input.first(n));
          } else {
            // Within the window we granted, but past what the budget can hold.
            reset_stream(data_->stream_id, *s);
            // The rest of the payload must still be counted off, or its bytes would be parsed as
            // the next header.
            data_->deliver = false;
            lease_.note_refusal();
          }
        }
      }
      input = input.subspan(n);
      data_->remaining -= static_cast<std::uint32_t>(n);
      if (data_->remaining == 0) finish_data_frame();
      continue;
    }
    // A header may be split over calls: with 5 bytes held, at most 7 more are taken here and the
    // rest of the input waits for the next pass.
    const std::size_t n = std::min(YAMUX_HEADER_BYTES - header_buf_.size(), input.size());
    append(header_buf_, input.first(n));
    input = input.subspan(n);
    if (header_buf_.size() < YAMUX_HEADER_BYTES) break;
    const auto header = parse_yamux_header(header_buf_);
    header_buf_.clear();
    if (!header) {
      protocol_error();
      break;
    }
    handle_header(*header);
  }
  return !failed_ && !remote_go_away_;
}

void YamuxSession::handle_header(const YamuxHeader& h) {
  switch (h.type) {
    case YamuxType::Ping:
      // Answer requests; an answer to a ping of ours needs nothing.
      if (h.flags & SYN) send_frame(YamuxType::Ping, ACK, 0, h.length);
      return;
    case YamuxType::GoAway: remote_go_away_ = true; return;
    case YamuxType::Data:
    case YamuxType::WindowUpdate:
      if (h.stream_id == 0) {
        protocol_error();
        return;
      }
      handle_stream_frame(h);
      return;
  }
}

void YamuxSession::handle_stream_frame(const YamuxHeader& h) {
  const bool is_data = h.type == YamuxType::Data;
  Stream* s = find(h.stream_id);
  bool deliver = false;

  if (h.flags & SYN) {
    if (s || !peer_stream_id(h.stream_id)) {
      protocol_error();  // a duplicate stream, or the peer using our ids
      return;
    }
    // A refusal leaves s null, so the flags below are skipped and any payload is counted off
    // through data_ with deliver false.
    if (local_go_away_ || streams_.size() >= config_.max_streams ||
        pending_inbound_.size() >= config_.max_pending_inbound) {
      send_frame(YamuxType::WindowUpdate, RST, h.stream_id, 0);
    } else if (!room_for_stream()) {
      send_frame(YamuxType::WindowUpdate, RST, h.stream_id, 0);
      lease_.note_refusal();
    } else {
      Stream fresh;
      fresh.inbound = true;
      fresh.send_window = config_.initial_window;
      fresh.recv_window = config_.initial_window;
      s = &streams_.emplace(h.stream_id, std::move(fresh)).first->second;
      pending_inbound_.push_back(h.stream_id);
      events_.push_back({YamuxEvent::Kind::InboundStream, h.stream_id});
    }
  }

  if (s && !s->reset) {
    if (h.flags & ACK) {
      if (!s->acknowledged) events_.push_back({YamuxEvent::Kind::Acknowledged, h.stream_id});
      s->acknowledged = true;
    }
    if (h.flags & RST) {
      s->reset = true;
      drop_buffer(*s);
      events_.push_back({YamuxEvent::Kind::Reset, h.stream_id});
    } else if (is_data) {
      // Judged by the announced length, before any payload is stored: with 1000 bytes of window
      // left, a header announcing 1001 fails the session at once.
      if (h.length > s->recv_window) {
        protocol_error();  // more than the window we granted
        return;
      }
      if (s->remote_fin && h.length > 0) {
        reset_stream(h.stream_id, *s);  // data after the peer's own FIN
      } else {
        s->recv_window -= h.length;
        deliver = true;
      }
    } else if (h.length > 0) {
      // send_window has 64 bits and the delta 32, so the sum cannot wrap before the limit check.
      s->send_window += h.length;
      if (s->send_window > MAX_SEND_WINDOW) {
        protocol_error();
        return;
      }
      if (!s->local_fin) events_.push_back({YamuxEvent::Kind::Writable, h.stream_id});
    }
  }

  // A FIN on a frame with payload waits in data_ until the last byte is in; applied here, it would
  // show the reader an end of stream ahead of the data.
  if (is_data && h.length > 0) {
    data_ = DataInProgress{h.stream_id, h.flags, h.length, deliver};
    return;
  }
  if (s && !s->reset) apply_closing_flags(h.stream_id, *s, h.flags);
}

void YamuxSession::finish_data_frame() {
  // Copied because the reset on the next line destroys the original, and the flags are still
  // needed.
  const DataInProgress done = *data_;
  data_.reset();
  Stream* s = find(done.stream_id);
  if (!s || s->reset || !done.deliver) return;
  events_.push_back({YamuxEvent::Kind::Readable, done.stream_id});
  apply_closing_flags(done.stream_id, *s, done.flags);
}

void YamuxSession::apply_closing_flags(std::uint32_t id, Stream& s, std::uint16_t flags) {
  if ((flags & FIN) && !s.remote_fin) {
    s.remote_fin = true;
    events_.push_back({YamuxEvent::Kind::Readable, id});
  }
}

std::optional<std::uint32_t> YamuxSession::open_stream() {
  // Ids go up by 2 and are not reused. The last one is 0xfffffffd for a client and 0xfffffffc for
  // a server; the step after that is refused here, so the counter never wraps.
  if (closed() || streams_.size() >= config_.max_streams || next_outbound_id_ > 0xfffffffd) return std::nullopt;
  if (!room_for_stream()) {
    lease_.note_refusal();
    return std::nullopt;
  }
  const std::uint32_t id = next_outbound_id_;
  next_outbound_id_ += 2;
  Stream s;
  s.send_window = config_.initial_window;
  s.recv_window = config_.initial_window;
  streams_.emplace(id, std::move(s));
  send_frame(YamuxType::WindowUpdate, SYN, id, 0);
  return id;
}

std::optional<std::uint32_t> YamuxSession::accept() {
  while (!pending_inbound_.empty()) {
    const std::uint32_t id = pending_inbound_.front();
    pending_inbound_.erase(pending_inbound_.begin());
    Stream* s = find(id);
    if (!s) continue;
    s->acknowledged = true;
    // A stream that was reset while it waited is still handed out, but owes no ACK; stream_state()
    // shows the reset.
    s->ack_owed = !s->reset;
    return id;
  }
  return std::nullopt;
}

std::size_t YamuxSession::write(std::uint32_t id, ByteView data) {
  Stream* s = find(id);
  if (!s || s->reset || s->local_fin || failed_) return 0;
  std::size_t sent = 0;
  while (sent < data.size() && s->send_window > 0) {
    // The smallest of three limits sets the frame size. Given 300 KiB, 16 KiB frames and a 256 KiB
    // window, 16 frames go out and 256 KiB is returned; the caller keeps the rest until a Writable
    // event.
    const std::size_t n = std::min(
        {data.size() - sent, config_.max_data_frame, static_cast<std::size_t>(s->send_window)});
    send_frame(YamuxType::Data, owed_ack(*s), id, static_cast<std::uint32_t>(n));
    append(output_, data.subspan(sent, n));
    s->send_window -= n;
    sent += n;
  }
  return sent;
}

void YamuxSession::maybe_grant_window(std::uint32_t id, Stream& s) {
  // After the peer's FIN no more data is due, so further window would serve nothing.
  if (s.reset || s.remote_fin) return;
  const std::uint64_t credit = std::uint64_t{config_.initial_window} - s.recv_window - s.buffered();
  // Waiting for half a window keeps small reads from each causing an update: with 256 KiB, a
  // credit of 64 KiB sends nothing.
  if (credit >= config_.initial_window / 2) {
    // Short of budget, a stream that leaves bytes unread waits for more
    // window until its reader catches up.
    if (s.buffered() > 0 && lease_.available() < credit) return;
    send_frame(YamuxType::WindowUpdate, owed_ack(s), id, static_cast<std::uint32_t>(credit));
    s.recv_window += static_cast<std::uint32_t>(credit);
  }
}

std::size_t YamuxSession::read(std::uint32_t id, Bytes& out, std::size_t max) {
  Stream* s = find(id);
  if (!s) return 0;
  const std::size_t n = std::min(max, s->buffered());
  out.insert(out.end(), s->buffer.begin() + static_cast<std::ptrdiff_t>(s->offset),
             s->buffer.begin() + static_cast<std::ptrdiff_t>(s->offset + n));
  s->offset += n;
  // offset has already moved past these bytes, so drop_buffer() below finds buffered() at 0 and
  // does not give them back twice.
  lease_.shrink(n);
  // The read prefix is cut off only once it exceeds half the buffer, so fewer bytes are moved than
  // were read. With 256 KiB buffered and reads of 64 KiB, the third read moves the last 64 KiB to
  // the front.
  if (s->offset == s->buffer.size()) {
    drop_buffer(*s);
  } else if (s->offset > s->buffer.size() / 2) {
    s->buffer.erase(s->buffer.begin(), s->buffer.begin() + static_cast<std::ptrdiff_t>(s->offset));
    s->offset = 0;
  }
  if (n > 0 && !failed_) maybe_grant_window(id, *s);
  return n;
}

void YamuxSession::close_write(std::uint32_t id) {
  Stream* s = find(id);
  if (!s || s->reset || s->local_fin || failed_) return;
  s->local_fin = true;
  send_frame(YamuxType::WindowUpdate, FIN | owed_ack(*s), id, 0);
}

void YamuxSession::ping() {
  if (closed()) return;
  send_frame(YamuxType::Ping, SYN, 0, next_ping_++);
}

void YamuxSession::reset(std::uint32_t id) {
  Stream* s = find(id);
  if (!s || failed_) return;
  reset_stream(id, *s);
}

void YamuxSession::release(std::uint32_t id) {
  Stream* s = find(id);
  if (!s) return;
  // A stream that was reset or closed both ways is over for the peer as well; any other is ended
  // with RST.
  if (!s->reset && !(s->local_fin && s->remote_fin) && !failed_) send_frame(YamuxType::WindowUpdate, RST, id, 0);
  drop_buffer(*s);
  streams_.erase(id);
  // A stream released before accept() must leave the waiting list too, where it would go on taking
  // one of the max_pending_inbound places.
  pending_inbound_.erase(std::remove(pending_inbound_.begin(), pending_inbound_.end(), id), pending_inbound_.end());
}

std::optional<YamuxStreamState> YamuxSession::stream_state(std::uint32_t id) const {
  const Stream* s = find(id);
  if (!s) return std::nullopt;
  return YamuxStreamState{s->buffered(), s->remote_fin, s->local_fin, s->reset, s->acknowledged, s->send_window};
}

void YamuxSession::go_away(YamuxGoAwayCode code) {
  // Only the first code is sent. Streams already open carry on, as write() and read() do not look
  // at this flag.
  if (local_go_away_) return;
  local_go_away_ = true;
  send_frame(YamuxType::GoAway, 0, 0, static_cast<std::uint32_t>(code));
}

}  // namespace tarnwick::p2p
