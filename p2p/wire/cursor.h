// Checked reading and plain appending of bytes for the wire codecs.
//
// Every read of a Cursor returns std::nullopt instead of running past the end;
// a failed read leaves the cursor where it was. Nothing here allocates except
// the append helpers, which grow the caller's vector.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace tarnwick::p2p {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline ByteView as_bytes(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }
inline std::string_view as_text(ByteView b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

class Cursor {
 public:
  explicit Cursor(ByteView bytes) : bytes_(bytes) {}

  std::optional<std::uint8_t> u8();
  std::optional<std::uint16_t> u16_be();
  std::optional<std::uint32_t> u32_be();
  // The next n bytes as a view into the underlying buffer.
  std::optional<ByteView> take(std::size_t n);
  // Everything not yet read; the cursor becomes empty.
  ByteView take_rest();

  bool empty() const { return pos_ == bytes_.size(); }
  std::size_t remaining() const { return bytes_.size() - pos_; }
  std::size_t position() const { return pos_; }
  // Unread bytes without consuming them.
  ByteView peek_rest() const { return bytes_.subspan(pos_); }
  void skip(std::size_t n);  // n must be <= remaining()

 private:
  ByteView bytes_;
  std::size_t pos_ = 0;
};

void append(Bytes& out, ByteView bytes);
void append(Bytes& out, std::string_view text);
void append_u16_be(Bytes& out, std::uint16_t v);
void append_u32_be(Bytes& out, std::uint32_t v);

}  // namespace tarnwick::p2p
