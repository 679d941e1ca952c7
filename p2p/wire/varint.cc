#include "p2p/wire/varint.h"

namespace tarnwick::p2p {

void append_uvarint(Bytes& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
}

Bytes encode_uvarint(std::uint64_t v) {
  Bytes out;
  append_uvarint(out, v);
  return out;
}

std::size_t uvarint_size(std::uint64_t v) {
  std::size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

VarintPrefix peek_uvarint(ByteView bytes) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < MAX_VARINT_BYTES; ++i) {
    if (i == bytes.size()) return {VarintStatus::Incomplete};
    const std::uint8_t b = bytes[i];
    value |= static_cast<std::uint64_t>(b & 0x7f) << (7 * i);
    if ((b & 0x80) == 0) {
      // A zero last group after the first byte means the encoding was padded.
      if (i > 0 && b == 0) return {VarintStatus::Invalid};
      return {VarintStatus::Ok, value, i + 1};
    }
  }
  // Nine bytes with the continuation bit still set: longer than allowed. The
  // ninth byte may carry only 7 bits (63 in total), which keeps value < 2^63.
  return {VarintStatus::Invalid};
}

std::optional<std::uint64_t> read_uvarint(Cursor& in) {
  const VarintPrefix p = peek_uvarint(in.peek_rest());
  if (p.status != VarintStatus::Ok) return std::nullopt;
  in.skip(p.length);
  return p.value;
}

}  // namespace tarnwick::p2p
