// QuicSession's stream calls: what the connection above reads and writes.
#include "p2p/quic/quic_session.h"

#include <algorithm>

namespace tarnwick::p2p {

// Null for an id never seen or already erased. Map nodes don't move, so the pointer survives other
// streams being added or removed, but not the erasing of its own entry in release().
QuicSession::StreamData* QuicSession::find(std::int64_t id) {
  const auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : &it->second;
}
const QuicSession::StreamData* QuicSession::find(std::int64_t id) const {
  const auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : &it->second;
}

// Refused until the handshake is done and once a close is under way. ngtcp2 also refuses while the
// peer's stream limit is used up, so nullopt can be temporary.
std::optional<std::int64_t> QuicSession::open_stream() {
  if (over_ || close_pending_ || !handshake_done_) return std::nullopt;
  std::int64_t id = -1;
  if (ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr) != 0) return std::nullopt;
  streams_.try_emplace(id);
  return id;
}

std::optional<std::int64_t> QuicSession::accept_stream() {
  if (pending_inbound_.empty()) return std::nullopt;
  const std::int64_t id = pending_inbound_.front();
  pending_inbound_.erase(pending_inbound_.begin());
  return id;
}

// Only queues: the bytes leave with a later write_datagrams(). A short count is normal and the
// caller must offer the rest again: with 204800 of 262144 bytes unacknowledged, a write of 102400
// takes 57344.
std::size_t QuicSession::write(std::int64_t id, ByteView data) {
  StreamData* st = find(id);
  if (!st || st->reset || st->closed || st->local_fin || over_ || close_pending_) return 0;
  const std::size_t room = config_.send_buffer > st->send.size() ? config_.send_buffer - st->send.size() : 0;
  const std::size_t n = std::min(room, data.size());
  st->send.insert(st->send.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
  return n;
}

std::size_t QuicSession::read(std::int64_t id, Bytes& out, std::size_t max) {
  StreamData* st = find(id);
  if (!st) return 0;
  const std::size_t n = std::min(max, st->readable());
  out.insert(out.end(), st->recv.begin() + static_cast<std::ptrdiff_t>(st->recv_offset),
             st->recv.begin() + static_cast<std::ptrdiff_t>(st->recv_offset + n));
  st->recv_offset += n;
  // Read bytes stay at the front of recv, skipped by recv_offset, until the buffer is drained; the
  // swap then frees its memory, which clear() would keep.
  if (st->recv_offset == st->recv.size()) {
    Bytes().swap(st->recv);
    st->recv_offset = 0;
  }
  lease_.shrink(n);
  if (n > 0 && !st->closed) {
    // What was read is credit the peer may use again.
    ngtcp2_conn_extend_max_stream_offset(conn_, id, n);
    ngtcp2_conn_extend_max_offset(conn_, n);
  }
  return n;
}

void QuicSession::close_write(std::int64_t id) {
  if (StreamData* st = find(id)) st->local_fin = true;
}

void QuicSession::reset(std::int64_t id) {
  StreamData* st = find(id);
  if (!st || st->reset) return;
  st->reset = true;
  // Must come before recv is emptied: readable() is computed from it, and the budget would keep
  // the charge.
  lease_.shrink(st->readable());
  Bytes().swap(st->recv);
  st->recv_offset = 0;
  if (!st->closed && !over_) ngtcp2_conn_shutdown_stream(conn_, id, 0);
}

void QuicSession::release(std::int64_t id) {
  StreamData* st = find(id);
  if (!st || st->released) return;
  std::erase(pending_inbound_, id);
  if (st->local_fin && st->remote_fin && !st->reset && !st->closed && !over_) {
    // Both sides finished, ours perhaps not on the wire yet: a reset would
    // throw away what has not left (a Yamux FIN is in the output already
    // when the stream is released).
    lease_.shrink(st->readable());
    Bytes().swap(st->recv);
    st->recv_offset = 0;
    // The entry stays in streams_, since send still holds what has to be transmitted or repeated.
    st->released = true;
    return;
  }
  // Unread bytes, or a FIN missing on either side, turn the release into an abort.
  const bool finished = st->remote_fin && st->fin_sent && st->readable() == 0;
  if (!finished) reset(id);
  lease_.shrink(st->readable());
  streams_.erase(id);
  std::erase(pending_inbound_, id);
}

std::optional<QuicStreamState> QuicSession::stream_state(std::int64_t id) const {
  const StreamData* st = find(id);
  if (!st) return std::nullopt;
  QuicStreamState out;
  out.readable = st->readable();
  out.remote_closed = st->remote_fin;
  out.local_closed = st->local_fin;
  // The end of the connection shows as a reset of every stream still known.
  out.reset = st->reset || over_;
  out.writable = config_.send_buffer > st->send.size() ? config_.send_buffer - st->send.size() : 0;
  return out;
}

}  // namespace tarnwick::p2p
