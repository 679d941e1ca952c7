#include "p2p/tls/der.h"

namespace tarnwick::p2p::der {

namespace {
// Longer lengths (over 16 MiB) are never legitimate in a certificate here.
constexpr std::size_t MAX_LENGTH_BYTES = 3;
}  // namespace

std::optional<Element> Reader::next() {
  Cursor c = cursor_;
  const auto start = c.position();
  const auto tag = c.u8();
  const auto first = c.u8();
  if (!tag || !first) return std::nullopt;
  // High-tag-number form: not used by anything read here.
  if ((*tag & 0x1f) == 0x1f) return std::nullopt;
  std::size_t length = *first;
  if (*first & 0x80) {
    const std::size_t n = *first & 0x7f;
    if (n == 0 || n > MAX_LENGTH_BYTES) return std::nullopt;  // indefinite or huge
    length = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const auto b = c.u8();
      if (!b || (i == 0 && *b == 0)) return std::nullopt;  // not the shortest form
      length = length << 8 | *b;
    }
    if (length < 0x80) return std::nullopt;  // the short form was required
  }
  const auto value = c.take(length);
  if (!value) return std::nullopt;
  const auto whole = cursor_.peek_rest().first(c.position() - start);
  cursor_ = c;
  return Element{*tag, *value, whole};
}

std::optional<ByteView> Reader::expect(std::uint8_t tag) {
  Reader probe = *this;
  const auto e = probe.next();
  if (!e || e->tag != tag) return std::nullopt;
  *this = probe;
  return e->value;
}

void append_element(Bytes& out, std::uint8_t tag, ByteView contents) {
  out.push_back(tag);
  const std::size_t n = contents.size();
  if (n < 0x80) {
    out.push_back(static_cast<std::uint8_t>(n));
  } else {
    std::uint8_t len[sizeof(std::size_t)];
    std::size_t k = 0;
    for (std::size_t v = n; v > 0; v >>= 8) len[k++] = static_cast<std::uint8_t>(v & 0xff);
    out.push_back(static_cast<std::uint8_t>(0x80 | k));
    while (k > 0) out.push_back(len[--k]);
  }
  append(out, contents);
}

}  // namespace tarnwick::p2p::der
