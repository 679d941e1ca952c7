/*
 * Turns hop and stop messages into protobuf bytes and back. The encoders build each nested part as
 * its own byte string and embed it as a length-delimited field, and the decoders mirror this by
 * handing a field's bytes to the matching helper. Fields with an unknown number or the wrong wire
 * type are skipped, and a later copy of a single-valued field replaces the earlier one. Whether a
 * type is known, or a needed peer is there, is left to the callers.
 */
#include "p2p/circuit_relay/messages.h"

#include "p2p/wire/protobuf.h"

namespace tarnwick::p2p {

namespace {

Bytes encode_peer(const RelayPeer& p) {
  ProtoWriter w;
  w.bytes(1, p.id);
  for (const auto& a : p.addrs) w.bytes(2, a);
  return w.take();
}

std::optional<RelayPeer> decode_peer(ByteView bytes) {
  RelayPeer p;
  // Tracks presence, not content: an id of zero length passes here, while a peer without the field
  // is refused.
  bool has_id = false;
  ProtoReader r(bytes);
  while (auto f = r.next()) {
    if (f->type != WireType::LengthDelimited) continue;
    if (f->number == 1) {
      p.id.assign(f->bytes.begin(), f->bytes.end());
      has_id = true;
    }
    if (f->number == 2) p.addrs.emplace_back(f->bytes.begin(), f->bytes.end());
  }
  // The loop also stops at the first broken field, so what was read up to then must not be
  // returned before malformed() has been checked.
  if (r.malformed() || !has_id) return std::nullopt;
  return p;
}

Bytes encode_reservation(const RelayReservation& v) {
  ProtoWriter w;
  w.varint(1, v.expire);
  for (const auto& a : v.addrs) w.bytes(2, a);
  if (v.voucher) w.bytes(3, *v.voucher);
  return w.take();
}

std::optional<RelayReservation> decode_reservation(ByteView bytes) {
  RelayReservation v;
  bool has_expire = false;
  ProtoReader r(bytes);
  while (auto f = r.next()) {
    if (f->number == 1 && f->type == WireType::Varint) {
      v.expire = f->varint;
      has_expire = true;
    }
    if (f->number == 2 && f->type == WireType::LengthDelimited) v.addrs.emplace_back(f->bytes.begin(), f->bytes.end());
    if (f->number == 3 && f->type == WireType::LengthDelimited) v.voucher = Bytes(f->bytes.begin(), f->bytes.end());
  }
  if (r.malformed() || !has_expire) return std::nullopt;
  return v;
}

Bytes encode_limit(const RelayLimit& l) {
  ProtoWriter w;
  // Tests whether the value is set, not whether it is nonzero, so a limit of 0 is still written.
  if (l.duration) w.varint(1, *l.duration);
  if (l.data) w.varint(2, *l.data);
  return w.take();
}

std::optional<RelayLimit> decode_limit(ByteView bytes) {
  RelayLimit l;
  ProtoReader r(bytes);
  while (auto f = r.next()) {
    if (f->type != WireType::Varint) continue;
    if (f->number == 1) {
      // Checked before narrowing: 4294967296 would otherwise turn into a duration of 0.
      if (f->varint > 0xffffffffu) return std::nullopt;
      l.duration = static_cast<std::uint32_t>(f->varint);
    }
    if (f->number == 2) l.data = f->varint;
  }
  if (r.malformed()) return std::nullopt;
  return l;
}

}  // namespace

Bytes encode_hop(const HopMessage& m) {
  ProtoWriter w;
  // A message whose type was never set goes out as 0, which a reader takes for RESERVE.
  w.varint(1, m.type.value_or(0));
  if (m.peer) w.bytes(2, encode_peer(*m.peer));
  if (m.reservation) w.bytes(3, encode_reservation(*m.reservation));
  if (m.limit) w.bytes(4, encode_limit(*m.limit));
  if (m.status) w.varint(5, *m.status);
  return w.take();
}

std::optional<HopMessage> decode_hop(ByteView bytes) {
  // Exactly 4096 bytes is still accepted.
  if (bytes.size() > MAX_RELAY_MESSAGE_BYTES) return std::nullopt;
  HopMessage m;
  ProtoReader r(bytes);
  while (auto f = r.next()) {
    const bool len = f->type == WireType::LengthDelimited;
    const bool var = f->type == WireType::Varint;
    if (f->number == 1 && var) m.type = f->varint;
    if (f->number == 2 && len) {
      m.peer = decode_peer(f->bytes);
      // One bad nested part refuses the whole message, so a caller never mistakes a broken peer
      // for an absent one.
      if (!m.peer) return std::nullopt;
    }
    if (f->number == 3 && len) {
      m.reservation = decode_reservation(f->bytes);
      if (!m.reservation) return std::nullopt;
    }
    if (f->number == 4 && len) {
      m.limit = decode_limit(f->bytes);
      if (!m.limit) return std::nullopt;
    }
    if (f->number == 5 && var) m.status = f->varint;
  }
  if (r.malformed()) return std::nullopt;
  return m;
}

// Limit and status sit one field number lower than in a hop message, so the two encoders cannot be
// merged. Here an unset type reads as CONNECT.
Bytes encode_stop(const StopMessage& m) {
  ProtoWriter w;
  w.varint(1, m.type.value_or(0));
  if (m.peer) w.bytes(2, encode_peer(*m.peer));
  if (m.limit) w.bytes(3, encode_limit(*m.limit));
  if (m.status) w.varint(4, *m.status);
  return w.take();
}

std::optional<StopMessage> decode_stop(ByteView bytes) {
  if (bytes.size() > MAX_RELAY_MESSAGE_BYTES) return std::nullopt;
  StopMessage m;
  ProtoReader r(bytes);
  while (auto f = r.next()) {
    const bool len = f->type == WireType::LengthDelimited;
    const bool var = f->type == WireType::Varint;
    if (f->number == 1 && var) m.type = f->varint;
    if (f->number == 2 && len) {
      m.peer = decode_peer(f->bytes);
      if (!m.peer) return std::nullopt;
    }
    if (f->number == 3 && len) {
      m.limit = decode_limit(f->bytes);
      if (!m.limit) return std::nullopt;
    }
    if (f->number == 4 && var) m.status = f->varint;
  }
  if (r.malformed()) return std::nullopt;
  return m;
}

// Sets only type and status; callers add a reservation or limit to the result before encoding it.
HopMessage hop_status(RelayStatus status) {
  HopMessage m;
  m.type = static_cast<std::uint64_t>(HopType::Status);
  m.status = static_cast<std::uint64_t>(status);
  return m;
}

StopMessage stop_status(RelayStatus status) {
  StopMessage m;
  m.type = static_cast<std::uint64_t>(StopType::Status);
  m.status = static_cast<std::uint64_t>(status);
  return m;
}

}  // namespace tarnwick::p2p
