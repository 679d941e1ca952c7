/*
 * Converts Yamux headers between their 12 wire bytes and a struct, checking version and type on
 * the way in but passing flags and stream id through.
 */
#include "p2p/yamux/frame.h"

namespace tarnwick::p2p {

std::optional<YamuxHeader> parse_yamux_header(ByteView bytes) {
  Cursor in(bytes);
  const auto version = in.u8();
  const auto type = in.u8();
  const auto flags = in.u16_be();
  const auto stream_id = in.u32_be();
  const auto length = in.u32_be();
  // A short input leaves some field empty, and a long one leaves the cursor non-empty.
  if (!version || !type || !flags || !stream_id || !length || !in.empty()) return std::nullopt;
  if (*version != 0 || *type > static_cast<std::uint8_t>(YamuxType::GoAway)) return std::nullopt;
  return YamuxHeader{static_cast<YamuxType>(*type), *flags, *stream_id, *length};
}

void append_yamux_header(Bytes& out, const YamuxHeader& header) {
  out.push_back(0);
  out.push_back(static_cast<std::uint8_t>(header.type));
  append_u16_be(out, header.flags);
  append_u32_be(out, header.stream_id);
  append_u32_be(out, header.length);
}

}  // namespace tarnwick::p2p
