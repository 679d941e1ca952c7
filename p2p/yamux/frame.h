// Yamux 1.0.0 frame headers: 12 bytes, big-endian.
//
//   version(1) = 0 | type(1) | flags(2) | stream id(4) | length(4)
//
// type: 0 Data (length = payload bytes that follow), 1 WindowUpdate (length =
// window delta), 2 Ping (length = opaque value), 3 GoAway (length = error
// code). flags: SYN 1, ACK 2, FIN 4, RST 8. Stream 0 is the session itself.
#pragma once

#include <cstdint>
#include <optional>

#include "p2p/wire/cursor.h"

namespace tarnwick::p2p {

inline constexpr std::string_view YAMUX_PROTOCOL_ID = "/yamux/1.0.0";
inline constexpr std::size_t YAMUX_HEADER_BYTES = 12;

enum class YamuxType : std::uint8_t { Data = 0, WindowUpdate = 1, Ping = 2, GoAway = 3 };

namespace yamux_flag {
inline constexpr std::uint16_t SYN = 0x1;
inline constexpr std::uint16_t ACK = 0x2;
inline constexpr std::uint16_t FIN = 0x4;
inline constexpr std::uint16_t RST = 0x8;
}  // namespace yamux_flag

enum class YamuxGoAwayCode : std::uint32_t { Normal = 0, ProtocolError = 1, InternalError = 2 };

struct YamuxHeader {
  YamuxType type = YamuxType::Data;
  std::uint16_t flags = 0;
  std::uint32_t stream_id = 0;
  std::uint32_t length = 0;
  friend bool operator==(const YamuxHeader&, const YamuxHeader&) = default;
};

// Exactly 12 bytes; a version other than 0 or an unknown type is refused.
std::optional<YamuxHeader> parse_yamux_header(ByteView bytes);
void append_yamux_header(Bytes& out, const YamuxHeader& header);

}  // namespace tarnwick::p2p
