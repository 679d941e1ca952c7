/*
 * Turns a StoredSession into the bytes of one record and back. The encoder sums up the optional
 * fields in a presence byte and appends everything through Writer; the decoder reads that byte
 * first and lets it decide which fields to expect from Reader. Both sides must visit the fields in
 * the same order, since nothing in the bytes names them. The optional times share one ordered
 * list, while the other fields are kept in step by hand.
 */
#include "relay/redis/pair_session_record.h"

#include "http/utf8.h"
#include "p2p/wire/cursor.h"

#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <stdexcept>
#include <utility>

namespace tarnwick::relay {
namespace {

namespace pr = pair_record;
using p2p::Cursor;

class Writer {
 public:
  explicit Writer(std::size_t size) { out_.reserve(size); }

  void u8(std::uint8_t v) { out_.push_back(static_cast<char>(v)); }
  void u64(std::uint64_t v) {
    // Highest byte first: 0x0102 ends in 01 02 after six zero bytes.
    for (int shift = 56; shift >= 0; shift -= 8) out_.push_back(static_cast<char>((v >> shift) & 0xff));
  }
  void raw(const void* data, std::size_t n) { out_.append(static_cast<const char*>(data), n); }
  void uuid(const boost::uuids::uuid& id) { raw(id.data, pr::UUID_LEN); }
  void text(const std::string& s) {
    // The length prefix has 32 bits; without this check a longer text would be written with a
    // cut-off length. A text of 70,000 bytes gets the prefix 00 01 11 70.
    if (s.size() > std::numeric_limits<std::uint32_t>::max()) throw std::length_error("pair session text too long");
    for (int shift = 24; shift >= 0; shift -= 8) out_.push_back(static_cast<char>((s.size() >> shift) & 0xff));
    out_.append(s);
  }
  // Moves the buffer out, so it must be the last call on a Writer.
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

std::size_t encoded_size(const core::StoredSession& s) {
  // Counts all four times even when absent, so the result may be up to 32 bytes too high. It only
  // sizes the reservation and never reaches the record.
  std::size_t n = pr::FIXED_LEN + 4 * 8;  // at most four times
  n += 4 + s.host_spake_msg_b64.size() + 4 + s.challenge_b64.size();
  if (s.client_auth) {
    const auto& a = *s.client_auth;
    n += 4 * 4 + pr::UUID_LEN + a.client_spake_msg_b64.size() + a.exchange_key_b64.size() + a.signing_key_b64.size() +
         a.proof_signature_b64.size();
  }
  if (s.bundle_b64) n += 4 + s.bundle_b64->size();
  return n;
}

std::uint8_t presence(const core::StoredSession& s) {
  std::uint8_t bits = 0;
  // Tests whether a time is present, not whether it is nonzero: a time of 0 sets its bit.
  if (s.host_confirmed_at_ms) bits |= pr::HOST_CONFIRMED;
  if (s.join_confirmed_at_ms) bits |= pr::JOIN_CONFIRMED;
  if (s.rejected_at_ms) bits |= pr::REJECTED;
  if (s.consumed_at_ms) bits |= pr::CONSUMED;
  if (s.client_auth) bits |= pr::CLIENT_AUTH;
  if (s.bundle_b64) bits |= pr::BUNDLE;
  return bits;
}

// The optional times in record order, with their bits.
template <class Session>
auto times_of(Session& s) {
  using Field = decltype(&s.host_confirmed_at_ms);
  // A const session yields pointers for reading, a mutable one pointers the decoder can fill. They
  // point into s and must not outlive it. Reordering the rows changes the record's layout.
  return std::array<std::pair<std::uint8_t, Field>, 4>{{
      {pr::HOST_CONFIRMED, &s.host_confirmed_at_ms},
      {pr::JOIN_CONFIRMED, &s.join_confirmed_at_ms},
      {pr::REJECTED, &s.rejected_at_ms},
      {pr::CONSUMED, &s.consumed_at_ms},
  }};
}

// ---- Decoding: each reader leaves its reason in `why` on failure.

class Reader {
 public:
  explicit Reader(std::string_view bytes) : in_(p2p::as_bytes(bytes)) {}

  std::optional<std::uint8_t> u8() { return checked(in_.u8()); }
  std::optional<std::uint64_t> u64() {
    auto hi = in_.u32_be();
    auto lo = hi ? in_.u32_be() : std::nullopt;
    if (!lo) {
      refuse("truncated");
      return std::nullopt;
    }
    // Widened before the shift, because shifting a 32-bit value by 32 is undefined.
    return (std::uint64_t{*hi} << 32) | *lo;
  }
  bool raw(std::uint8_t* out, std::size_t n) {
    auto data = checked(in_.take(n));
    if (!data) return false;
    std::copy(data->begin(), data->end(), out);
    return true;
  }
  bool uuid(boost::uuids::uuid& id) { return raw(id.data, pr::UUID_LEN); }
  bool text(std::string& out) {
    auto len = checked(in_.u32_be());
    auto data = len ? checked(in_.take(*len)) : std::nullopt;
    if (!data) return false;
    const std::string_view text = p2p::as_text(*data);
    // Checked before the assignment, so out keeps its old value when the text is refused.
    if (!http::is_utf8(text)) return refuse("text is not UTF-8");
    out.assign(text);
    return true;
  }
  std::optional<std::uint64_t> maybe_time(std::uint8_t bits, std::uint8_t bit, bool& ok) {
    if (!(bits & bit)) return std::nullopt;
    auto t = u64();
    // An absent time and a failed read both return nullopt; ok tells them apart and never goes
    // back to true.
    ok = ok && t.has_value();
    return t;
  }

  bool empty() const { return in_.empty(); }
  std::string_view why() const { return why_; }

 private:
  // Keeps the first reason: later reads fail because of it.
  bool refuse(std::string_view why) {
    if (why_.empty()) why_ = why;
    return false;
  }
  template <class T>
  std::optional<T> checked(std::optional<T> v) {
    if (!v) refuse("truncated");
    return v;
  }

  Cursor in_;
  // Views a string literal, so decode_pair_record may return it after the Reader is gone. A reason
  // built at run time would dangle.
  std::string_view why_;
};

// Stops at the first failure. The order must match the client_auth block in encode_pair_record.
bool read_client_auth(Reader& in, core::PairClientAuthPayload& a) {
  return in.text(a.client_spake_msg_b64) && in.uuid(a.device_id) && in.text(a.exchange_key_b64) &&
         in.text(a.signing_key_b64) && in.text(a.proof_signature_b64);
}

}  // namespace

std::string encode_pair_record(const core::StoredSession& s) {
  Writer out(encoded_size(s));
  const std::uint8_t bits = presence(s);
  out.raw(pr::MAGIC.data(), pr::MAGIC_LEN);
  out.u8(bits);
  out.u64(s.expires_at_ms);
  out.uuid(s.vault_id);
  out.uuid(s.host_device_id);
  out.raw(s.host_token_hash.bytes.data(), pr::HASH_LEN);
  out.raw(s.join_token_hash.bytes.data(), pr::HASH_LEN);
  for (const auto& [bit, field] : times_of(s)) {
    if (*field) out.u64(**field);
  }
  out.text(s.host_spake_msg_b64);
  out.text(s.challenge_b64);
  if (s.client_auth) {
    const auto& a = *s.client_auth;
    out.text(a.client_spake_msg_b64);
    out.uuid(a.device_id);
    out.text(a.exchange_key_b64);
    out.text(a.signing_key_b64);
    out.text(a.proof_signature_b64);
  }
  if (s.bundle_b64) out.text(*s.bundle_b64);
  return out.take();
}

boost::system::result<core::StoredSession, std::string_view> decode_pair_record(std::string_view bytes) {
  // Input shorter than four bytes fails here too, so the substr on the next line cannot throw.
  if (bytes.substr(0, pr::MAGIC_LEN) != pr::MAGIC) return std::string_view("unknown magic");
  Reader in(bytes.substr(pr::MAGIC_LEN));
  core::StoredSession s;
  auto bits = in.u8();
  if (!bits) return in.why();
  // An unknown bit could announce a field whose place and length this decoder does not know.
  if (*bits & ~pr::KNOWN_BITS) return std::string_view("unknown presence bits");
  auto expires = in.u64();
  if (!expires) return in.why();
  s.expires_at_ms = *expires;
  if (!in.uuid(s.vault_id) || !in.uuid(s.host_device_id) || !in.raw(s.host_token_hash.bytes.data(), pr::HASH_LEN) ||
      !in.raw(s.join_token_hash.bytes.data(), pr::HASH_LEN)) {
    return in.why();
  }
  bool ok = true;
  // Runs through all four even after a failure; ok is tested once afterwards, and the Reader still
  // holds the first reason.
  for (const auto& [bit, field] : times_of(s)) *field = in.maybe_time(*bits, bit, ok);
  if (!ok || !in.text(s.host_spake_msg_b64) || !in.text(s.challenge_b64)) return in.why();
  if (*bits & pr::CLIENT_AUTH) {
    // emplace creates the payload before it is filled; on failure the whole session is dropped, so
    // no half-read one gets out.
    if (!read_client_auth(in, s.client_auth.emplace())) return in.why();
  }
  if (*bits & pr::BUNDLE) {
    if (!in.text(s.bundle_b64.emplace())) return in.why();
  }
  if (!in.empty()) return std::string_view("bytes left over");
  return s;
}

}  // namespace tarnwick::relay
