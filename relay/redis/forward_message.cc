/*
 * Turns the records one relay forwards into a single byte string and back. A full message is a
 * magic, the sender's origin and five counted lists, with big-endian numbers and a length before
 * each id and payload; a reference is a fixed-length string with another magic, the origin and a
 * body value. forward_message_origin reads the sender of either kind without decoding the rest.
 * Decoding answers nullopt for input that is short, too long or not UTF-8 in an id. Writer and
 * reader spell out the same field order separately, so a change to one needs the same change in
 * the other.
 */
#include "relay/redis/forward_message.h"

#include "http/utf8.h"
#include "p2p/wire/cursor.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace tarnwick::relay {
namespace {

namespace fm = forward_message;
using p2p::Cursor;

// ---- Encoding: sized up front, then written in one pass.

class Writer {
 public:
  // Only reserves: a size that is off costs another allocation but does not change the message.
  explicit Writer(std::size_t size) { out_.reserve(size); }

  void u32(std::size_t v) {
    // Throws instead of cutting the value: a shortened length would make the reader take the
    // following bytes for the wrong fields.
    if (v > std::numeric_limits<std::uint32_t>::max()) throw std::length_error("forward message field too long");
    // Highest byte first, so 258 is written as 0, 0, 1, 2.
    for (int shift = 24; shift >= 0; shift -= 8) out_.push_back(static_cast<char>((v >> shift) & 0xff));
  }
  void u64(std::uint64_t v) {
    for (int shift = 56; shift >= 0; shift -= 8) out_.push_back(static_cast<char>((v >> shift) & 0xff));
  }
  void bytes(const void* data, std::size_t n) {
    u32(n);
    out_.append(static_cast<const char*>(data), n);
  }
  void text(const std::string& s) { bytes(s.data(), s.size()); }
  void raw(std::string_view s) { out_.append(s); }
  // Moves the buffer out, so it is the writer's last call.
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

template <class Record>
std::size_t encoded_size(const std::vector<Record>& list, std::size_t fixed) {
  // The 4 is the list's count. `fixed` covers a record's numbers and length fields, so payloads of
  // 10 and 20 bytes give 4 + 2 * fixed + 30; the ids are added by ids_size.
  std::size_t n = 4;
  for (const auto& r : list) n += fixed + r.payload.size();
  return n;
}

// The overloads let ids_size work on each list although approvals and audits name their id
// differently.
std::size_t id_bytes(const RelayOp& r) { return r.device_id.size(); }
std::size_t id_bytes(const RelayCheckpoint& r) { return r.device_id.size(); }
std::size_t id_bytes(const RelaySnapshot& r) { return r.device_id.size(); }
std::size_t id_bytes(const RelayApproval& r) { return r.request_id.size(); }
std::size_t id_bytes(const RelayAudit& r) { return r.audit_id.size(); }

template <class Record>
std::size_t ids_size(const std::vector<Record>& list) {
  std::size_t n = 0;
  for (const auto& r : list) n += id_bytes(r);
  return n;
}

// ---- Decoding.

std::optional<std::uint64_t> read_u64(Cursor& in) {
  // The high half comes first, matching Writer::u64. A failure in between leaves the cursor moved,
  // which does no harm as the callers then give up the whole message.
  auto hi = in.u32_be();
  if (!hi) return std::nullopt;
  auto lo = in.u32_be();
  if (!lo) return std::nullopt;
  return (std::uint64_t{*hi} << 32) | *lo;
}

bool read_bytes(Cursor& in, Bytes& out) {
  auto len = in.u32_be();
  if (!len) return false;
  auto data = in.take(*len);
  if (!data) return false;
  // Copies the bytes, so the record does not depend on the input string staying alive.
  out.assign(data->begin(), data->end());
  return true;
}

bool read_id(Cursor& in, std::string& out) {
  auto len = in.u32_be();
  if (!len) return false;
  auto data = in.take(*len);
  if (!data) return false;
  const std::string_view text = p2p::as_text(*data);
  // An id that is not UTF-8 refuses the whole message; `out` is left as it was.
  if (!http::is_utf8(text)) return false;
  out.assign(text);
  return true;
}

// A list's count, refused when the bytes left cannot hold that many records
// (so a forged count never reserves memory it has no bytes for).
std::optional<std::size_t> read_count(Cursor& in, std::size_t min_record) {
  // Divides rather than multiplying the count, which could overflow. With 100 bytes left and a
  // min_record of 16, a count of 6 passes and 7 is refused. min_record must not be 0.
  auto count = in.u32_be();
  if (!count || *count > in.remaining() / min_record) return std::nullopt;
  return *count;
}

template <class Record, class ReadOne>
bool read_list(Cursor& in, std::vector<Record>& out, std::size_t min_record, ReadOne read_one) {
  auto count = read_count(in, min_record);
  if (!count) return false;
  // The records are made first and then filled in order; reading stops at the first that fails, so
  // `out` can be half filled and is of use only when this returns true.
  out.resize(*count);
  return std::all_of(out.begin(), out.end(), [&](Record& r) { return read_one(in, r); });
}

bool read_payload(Cursor& in, StatelessForwardPayload& p) {
  // The && chain sets the order of the lists, which has to be that of encode_forward_message, and
  // ends at the first list that fails.
  return read_list(in, p.ops, fm::MIN_RECORD_LEN,
                   [](Cursor& c, RelayOp& r) {
                     // The id must be read before the number that follows it. A bad id gives
                     // nullopt as well, so the one check below covers both; the other lists do the
                     // same.
                     auto seq = (read_id(c, r.device_id) ? read_u64(c) : std::nullopt);
                     if (!seq) return false;
                     r.seq = *seq;
                     return read_bytes(c, r.payload);
                   }) &&
         read_list(in, p.checkpoints, fm::MIN_CHECKPOINT_LEN,
                   [](Cursor& c, RelayCheckpoint& r) {
                     auto timestamp = (read_id(c, r.device_id) ? read_u64(c) : std::nullopt);
                     if (!timestamp || !read_bytes(c, r.payload)) return false;
                     r.timestamp = *timestamp;
                     // A checkpoint has a second number, after its payload, which is why its list
                     // has a minimum length of its own.
                     auto device_seq = read_u64(c);
                     if (!device_seq) return false;
                     r.device_seq = *device_seq;
                     return true;
                   }) &&
         read_list(in, p.snapshots, fm::MIN_RECORD_LEN,
                   [](Cursor& c, RelaySnapshot& r) {
                     auto created_at = (read_id(c, r.device_id) ? read_u64(c) : std::nullopt);
                     if (!created_at) return false;
                     r.created_at = *created_at;
                     return read_bytes(c, r.payload);
                   }) &&
         read_list(in, p.approvals, fm::MIN_RECORD_LEN,
                   [](Cursor& c, RelayApproval& r) {
                     auto updated_at = (read_id(c, r.request_id) ? read_u64(c) : std::nullopt);
                     if (!updated_at) return false;
                     r.updated_at = *updated_at;
                     return read_bytes(c, r.payload);
                   }) &&
         read_list(in, p.audits, fm::MIN_RECORD_LEN, [](Cursor& c, RelayAudit& r) {
           auto timestamp = (read_id(c, r.audit_id) ? read_u64(c) : std::nullopt);
           if (!timestamp) return false;
           r.timestamp = *timestamp;
           return read_bytes(c, r.payload);
         });
}

}  // namespace

std::string encode_forward_message(const ForwardOrigin& origin, const StatelessForwardPayload& p) {
  // The reader's minimum record lengths serve here as the fixed part of each record: a record with
  // empty id and payload has just that size. A field added to a record has to be added to its
  // constant too.
  const std::size_t size = fm::HEADER_LEN + encoded_size(p.ops, fm::MIN_RECORD_LEN) + ids_size(p.ops) +
                           encoded_size(p.checkpoints, fm::MIN_CHECKPOINT_LEN) + ids_size(p.checkpoints) +
                           encoded_size(p.snapshots, fm::MIN_RECORD_LEN) + ids_size(p.snapshots) +
                           encoded_size(p.approvals, fm::MIN_RECORD_LEN) + ids_size(p.approvals) +
                           encoded_size(p.audits, fm::MIN_RECORD_LEN) + ids_size(p.audits);
  Writer w(size);
  w.raw(fm::MAGIC);
  w.raw(std::string_view(reinterpret_cast<const char*>(origin.data()), origin.size()));
  // The count is written even for an empty list, as the reader expects five of them.
  w.u32(p.ops.size());
  for (const auto& r : p.ops) {
    w.text(r.device_id);
    w.u64(r.seq);
    w.bytes(r.payload.data(), r.payload.size());
  }
  w.u32(p.checkpoints.size());
  for (const auto& r : p.checkpoints) {
    w.text(r.device_id);
    w.u64(r.timestamp);
    w.bytes(r.payload.data(), r.payload.size());
    w.u64(r.device_seq);
  }
  w.u32(p.snapshots.size());
  for (const auto& r : p.snapshots) {
    w.text(r.device_id);
    w.u64(r.created_at);
    w.bytes(r.payload.data(), r.payload.size());
  }
  w.u32(p.approvals.size());
  for (const auto& r : p.approvals) {
    w.text(r.request_id);
    w.u64(r.updated_at);
    w.bytes(r.payload.data(), r.payload.size());
  }
  w.u32(p.audits.size());
  for (const auto& r : p.audits) {
    w.text(r.audit_id);
    w.u64(r.timestamp);
    w.bytes(r.payload.data(), r.payload.size());
  }
  return w.take();
}

std::optional<ForwardOrigin> forward_message_origin(std::string_view bytes) {
  // Checked first, so that the magic and the copy of the origin below stay within the input.
  if (bytes.size() < fm::HEADER_LEN) return std::nullopt;
  const std::string_view magic = bytes.substr(0, fm::MAGIC_LEN);
  // Both magics are MAGIC_LEN long and are followed by the origin, so one offset serves messages
  // and references.
  if (magic != fm::MAGIC && magic != fm::REFERENCE_MAGIC) return std::nullopt;
  ForwardOrigin origin;
  std::memcpy(origin.data(), bytes.data() + fm::MAGIC_LEN, origin.size());
  return origin;
}

std::optional<ForwardMessage> decode_forward_message(std::string_view bytes) {
  // forward_message_origin would accept a reference as well, so the magic of a full message is
  // required here. Its length check then makes the substr at HEADER_LEN valid.
  if (!bytes.starts_with(fm::MAGIC)) return std::nullopt;
  auto origin = forward_message_origin(bytes);
  if (!origin) return std::nullopt;
  Cursor in(p2p::as_bytes(bytes.substr(fm::HEADER_LEN)));
  ForwardMessage message{*origin, {}};
  // Bytes left after the fifth list refuse the message, so a longer layout is not taken for this
  // one.
  if (!read_payload(in, message.payload) || !in.empty()) return std::nullopt;
  return message;
}

std::string encode_forward_reference(const ForwardReference& reference) {
  std::string out;
  out.reserve(fm::REFERENCE_LEN);
  out.append(fm::REFERENCE_MAGIC);
  out.append(reinterpret_cast<const char*>(reference.origin.data()), reference.origin.size());
  out.append(reinterpret_cast<const char*>(reference.body.data()), reference.body.size());
  return out;
}

std::optional<ForwardReference> decode_forward_reference(std::string_view bytes) {
  // The exact length keeps both copies below within the input and rules out trailing bytes.
  if (bytes.size() != fm::REFERENCE_LEN || !bytes.starts_with(fm::REFERENCE_MAGIC)) return std::nullopt;
  ForwardReference reference;
  std::memcpy(reference.origin.data(), bytes.data() + fm::MAGIC_LEN, reference.origin.size());
  // The body starts at HEADER_LEN, straight after magic and origin, where encode_forward_reference
  // appends it.
  std::memcpy(reference.body.data(), bytes.data() + fm::HEADER_LEN, reference.body.size());
  return reference;
}

}  // namespace tarnwick::relay
