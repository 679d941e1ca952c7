/*
 * Reads big-endian integers and sub-views from a byte span, and appends the same forms to a
 * vector. Each read checks remaining() before it touches pos_, so pos_ never passes the end and
 * the subtraction in remaining() cannot wrap.
 */
#include "p2p/wire/cursor.h"

namespace tarnwick::p2p {

std::optional<std::uint8_t> Cursor::u8() {
  if (remaining() < 1) return std::nullopt;
  return bytes_[pos_++];
}

std::optional<std::uint16_t> Cursor::u16_be() {
  if (remaining() < 2) return std::nullopt;
  const std::uint16_t v = static_cast<std::uint16_t>((bytes_[pos_] << 8) | bytes_[pos_ + 1]);
  pos_ += 2;
  return v;
}

std::optional<std::uint32_t> Cursor::u32_be() {
  if (remaining() < 4) return std::nullopt;
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | bytes_[pos_ + i];
  pos_ += 4;
  return v;
}

// Comparing n with remaining(), not pos_ + n with the size, keeps a huge n from overflowing. The
// view is valid only as long as the underlying bytes; n = 0 succeeds even at the end.
std::optional<ByteView> Cursor::take(std::size_t n) {
  if (remaining() < n) return std::nullopt;
  ByteView out = bytes_.subspan(pos_, n);
  pos_ += n;
  return out;
}

ByteView Cursor::take_rest() {
  ByteView out = bytes_.subspan(pos_);
  pos_ = bytes_.size();
  return out;
}

// Stops at the end if n is too large.
void Cursor::skip(std::size_t n) { pos_ += (n <= remaining() ? n : remaining()); }

// bytes must not point into out, because vector::insert does not allow a range from the vector
// itself.
void append(Bytes& out, ByteView bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

void append(Bytes& out, std::string_view text) { append(out, as_bytes(text)); }

void append_u16_be(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

void append_u32_be(Bytes& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

}  // namespace tarnwick::p2p
