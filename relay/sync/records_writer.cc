#include "relay/sync/records_writer.h"

#include "relay/base/json_writer.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <charconv>
#include <cstring>
#include <string_view>
#include <type_traits>

namespace tarnwick::relay {
namespace {

// "0," .. "255,": the text of each byte value followed by a comma, padded to
// four bytes so that every entry is copied with one fixed-size store.
struct ByteText {
  char text[4];
  std::uint8_t length;
};

constexpr std::array<ByteText, 256> make_byte_texts() {
  std::array<ByteText, 256> table{};
  for (unsigned v = 0; v < 256; ++v) {
    ByteText& e = table[v];
    unsigned n = 0;
    if (v >= 100) e.text[n++] = static_cast<char>('0' + v / 100);
    if (v >= 10) e.text[n++] = static_cast<char>('0' + v / 10 % 10);
    e.text[n++] = static_cast<char>('0' + v % 10);
    e.text[n++] = ',';
    e.length = static_cast<std::uint8_t>(n);
  }
  return table;
}
constexpr auto BYTE_TEXTS = make_byte_texts();

// Largest output of each piece; the body is sized once from their sum.
constexpr std::size_t U64_MAX_CHARS = 20;
std::size_t bound(std::string_view s) { return 2 + 6 * s.size(); }  // \u00XX at worst
// Payloads are nearly all of a large answer: counted exactly rather than at
// 4 characters a byte, so that a large answer is never allocated at twice its
// size. The 4 spare bytes cover the writer's 4-byte copies.
std::size_t bound(const Bytes& b) {
  // Two characters a byte (a digit and a comma), one more from 10 and one
  // more from 100, counted eight bytes at a time: for each byte, its low
  // seven bits plus (128 - threshold) reach the top bit, or the byte has
  // it already, exactly when the byte is at least the threshold (no carry
  // leaves a byte).
  constexpr std::uint64_t LOW7 = 0x7f7f7f7f7f7f7f7full, TOP = 0x8080808080808080ull;
  constexpr std::uint64_t TO_10 = 0x7676767676767676ull, TO_100 = 0x1c1c1c1c1c1c1c1cull;
  std::size_t n = 4 + 2 + 2 * b.size();
  std::size_t i = 0;
  for (; i + 8 <= b.size(); i += 8) {
    std::uint64_t x;
    std::memcpy(&x, b.data() + i, 8);
    const std::uint64_t low = x & LOW7;
    // 0, 1 or 2 in each byte, summed into the top byte by the multiply.
    const std::uint64_t ones = ((((low + TO_10) | x) & TOP) >> 7) + ((((low + TO_100) | x) & TOP) >> 7);
    n += static_cast<std::size_t>((ones * 0x0101010101010101ull) >> 56);
  }
  for (; i < b.size(); ++i) n += BYTE_TEXTS[b[i]].length - 2u;
  return n;
}
constexpr std::size_t RECORD_KEYS_MAX = 64;  // keys, quotes, colons, commas, braces of one record

std::size_t bound(const RelayOp& r) { return RECORD_KEYS_MAX + bound(r.device_id) + U64_MAX_CHARS + bound(r.payload); }
std::size_t bound(const RelayCheckpoint& r) {
  return RECORD_KEYS_MAX + bound(r.device_id) + 2 * U64_MAX_CHARS + bound(r.payload);
}
std::size_t bound(const RelaySnapshot& r) {
  return RECORD_KEYS_MAX + bound(r.device_id) + U64_MAX_CHARS + bound(r.payload);
}
std::size_t bound(const RelayApproval& r) {
  return RECORD_KEYS_MAX + bound(r.request_id) + U64_MAX_CHARS + bound(r.payload);
}
std::size_t bound(const RelayAudit& r) {
  return RECORD_KEYS_MAX + bound(r.audit_id) + U64_MAX_CHARS + bound(r.payload);
}
template <class R>
std::size_t bound(const R* r) {
  return bound(*r);
}
template <class R>
std::size_t bound(const std::vector<R>& list) {
  std::size_t n = 2 + list.size();
  for (const auto& r : list) n += bound(r);
  return n;
}

// Writes into a buffer already sized by the bounds above.
class Writer {
 public:
  explicit Writer(char* out) : w_(out) {}
  char* position() const { return w_; }

  void raw(std::string_view s) {
    std::memcpy(w_, s.data(), s.size());
    w_ += s.size();
  }
  void put(char c) { *w_++ = c; }

  void number(std::uint64_t v) { w_ = std::to_chars(w_, w_ + U64_MAX_CHARS, v).ptr; }
  void boolean(bool v) { raw(v ? "true" : "false"); }

  // The sink of append_json_string.
  void append(const char* s, std::size_t n) {
    std::memcpy(w_, s, n);
    w_ += n;
  }
  void push_back(char c) { put(c); }

  void string(std::string_view s) { append_json_string(*this, s); }

  void bytes(const Bytes& b) {
    put('[');
    if (b.empty()) {
      put(']');
      return;
    }
    for (std::uint8_t v : b) {
      std::memcpy(w_, BYTE_TEXTS[v].text, 4);
      w_ += BYTE_TEXTS[v].length;
    }
    w_[-1] = ']';  // replaces the last comma
  }

  void record(const RelayOp& r) {
    raw("{\"device_id\":");
    string(r.device_id);
    raw(",\"seq\":");
    number(r.seq);
    raw(",\"payload\":");
    bytes(r.payload);
    put('}');
  }
  void record(const RelayCheckpoint& r) {
    raw("{\"device_id\":");
    string(r.device_id);
    raw(",\"timestamp\":");
    number(r.timestamp);
    raw(",\"payload\":");
    bytes(r.payload);
    raw(",\"device_seq\":");
    number(r.device_seq);
    put('}');
  }
  void record(const RelaySnapshot& r) {
    raw("{\"device_id\":");
    string(r.device_id);
    raw(",\"created_at\":");
    number(r.created_at);
    raw(",\"payload\":");
    bytes(r.payload);
    put('}');
  }
  void record(const RelayApproval& r) {
    raw("{\"request_id\":");
    string(r.request_id);
    raw(",\"updated_at\":");
    number(r.updated_at);
    raw(",\"payload\":");
    bytes(r.payload);
    put('}');
  }
  void record(const RelayAudit& r) {
    raw("{\"audit_id\":");
    string(r.audit_id);
    raw(",\"timestamp\":");
    number(r.timestamp);
    raw(",\"payload\":");
    bytes(r.payload);
    put('}');
  }

  template <class R>
  void list(const std::vector<R>& items) {
    put('[');
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i) put(',');
      if constexpr (std::is_pointer_v<R>) {
        record(*items[i]);
      } else {
        record(items[i]);
      }
    }
    put(']');
  }

 private:
  char* w_;
};

// Sizes the output from `size_bound`, lets `write` fill it, trims the rest.
template <class Fill>
std::string build(std::size_t size_bound, Fill&& write) {
  std::string out;
  out.resize(size_bound);
  Writer w(out.data());
  write(w);
  assert(w.position() <= out.data() + size_bound);
  out.resize(static_cast<std::size_t>(w.position() - out.data()));
  // The bound can be twice the text (payload bytes of one digit): an answer
  // that waits for a slow reader should not hold that much unused.
  if (out.capacity() - out.size() > out.size() / 4) out.shrink_to_fit();
  return out;
}

}  // namespace

std::string to_json(const PushOpsResponse& response) {
  return build(64, [&](Writer& w) {
    w.raw("{\"accepted\":");
    w.number(response.accepted);
    w.put('}');
  });
}

std::string to_json(const RegisterResponse& response) {
  return build(64, [&](Writer& w) {
    w.raw("{\"registered\":");
    w.boolean(response.registered);
    w.put('}');
  });
}

// A PullOpsResponse or a PullReplyView: the lists hold records or pointers to them.
template <class Reply>
std::size_t pull_json_bound(const Reply& r) {
  std::size_t size = 256;
  for (const auto& entry : r.version_vector) size += bound(entry.first) + U64_MAX_CHARS + 2;
  return size + bound(r.ops) + bound(r.checkpoints) + bound(r.snapshots) + bound(r.approvals) + bound(r.audits);
}

// Writes the body of `r` with `w`.
template <class Reply>
void write_pull(Writer& w, const Reply& r) {
  std::vector<const SeqMap::value_type*> versions;
  versions.reserve(r.version_vector.size());
  for (const auto& entry : r.version_vector) versions.push_back(&entry);
  std::sort(versions.begin(), versions.end(), [](auto* a, auto* b) { return a->first < b->first; });
  {
    w.raw("{\"version_vector\":{");
    for (std::size_t i = 0; i < versions.size(); ++i) {
      if (i) w.put(',');
      w.string(versions[i]->first);
      w.put(':');
      w.number(versions[i]->second);
    }
    w.raw("},\"ops\":");
    w.list(r.ops);
    w.raw(",\"checkpoints\":");
    w.list(r.checkpoints);
    w.raw(",\"checkpoints_has_more\":");
    w.boolean(r.checkpoints_has_more);
    w.raw(",\"snapshots\":");
    w.list(r.snapshots);
    w.raw(",\"approvals\":");
    w.list(r.approvals);
    w.raw(",\"audits\":");
    w.list(r.audits);
    w.put('}');
  }
}

template <class Reply>
std::string pull_json(const Reply& r, std::size_t size) {
  return build(size, [&](Writer& w) { write_pull(w, r); });
}

std::uint64_t json_size_bound(std::uint64_t records, std::uint64_t id_bytes, std::uint64_t payload_bytes) {
  // Each record as bound() counts it at worst: four characters a payload
  // byte, every id character escaped, two numbers; every list in the frame.
  constexpr std::uint64_t PER_RECORD = RECORD_KEYS_MAX + 2 + 2 * U64_MAX_CHARS + 4 + 2 + 1;
  return 256 + 5 * 2 + records * PER_RECORD + 6 * id_bytes + 4 * payload_bytes;
}

std::size_t json_size_bound(const PullOpsResponse& r) { return pull_json_bound(r); }
std::size_t json_size_bound(const PullReplyView& r) { return pull_json_bound(r); }
std::string to_json(const PullOpsResponse& r) { return pull_json(r, pull_json_bound(r)); }
std::string to_json(const PullReplyView& r) { return pull_json(r, pull_json_bound(r)); }
std::string to_json(const PullOpsResponse& r, std::size_t size_bound) { return pull_json(r, size_bound); }
std::string to_json(const PullReplyView& r, std::size_t size_bound) { return pull_json(r, size_bound); }

void to_json(const PullOpsResponse& r, http::TextBuffer& out) {
  Writer w(out.data());
  write_pull(w, r);
  assert(w.position() <= out.data() + out.capacity());
  out.set_size(static_cast<std::size_t>(w.position() - out.data()));
}

std::string to_json(const PushOpsRequest& r) {
  std::size_t size = 128 + bound(r.ops) + bound(r.checkpoints) + bound(r.snapshots) + bound(r.approvals) +
                     bound(r.audits);
  return build(size, [&](Writer& w) {
    w.raw("{\"ops\":");
    w.list(r.ops);
    w.raw(",\"checkpoints\":");
    w.list(r.checkpoints);
    w.raw(",\"snapshots\":");
    w.list(r.snapshots);
    w.raw(",\"approvals\":");
    w.list(r.approvals);
    w.raw(",\"audits\":");
    w.list(r.audits);
    w.put('}');
  });
}

}  // namespace tarnwick::relay
