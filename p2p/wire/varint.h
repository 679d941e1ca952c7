// Unsigned varints as the multiformats define them: LEB128, least significant
// group first, at most 9 bytes (values below 2^63), minimally encoded.
//
// Decoders refuse overlong forms (a final 0x00 group after the first byte) and
// anything past 9 bytes, so one value has exactly one encoding on the wire.
#pragma once

#include <cstdint>
#include <optional>

#include "p2p/wire/cursor.h"

namespace tarnwick::p2p {

inline constexpr std::size_t MAX_VARINT_BYTES = 9;
inline constexpr std::uint64_t MAX_VARINT_VALUE = (std::uint64_t{1} << 63) - 1;

// Appends the encoding of v; v must be <= MAX_VARINT_VALUE.
void append_uvarint(Bytes& out, std::uint64_t v);
Bytes encode_uvarint(std::uint64_t v);
std::size_t uvarint_size(std::uint64_t v);

// Reads one varint; on failure the cursor is left unchanged.
std::optional<std::uint64_t> read_uvarint(Cursor& in);

// For length prefixes on a byte stream, where the value may not have arrived yet.
enum class VarintStatus { Ok, Incomplete, Invalid };
struct VarintPrefix {
  VarintStatus status;
  std::uint64_t value = 0;
  std::size_t length = 0;  // bytes the varint occupies when status is Ok
};
VarintPrefix peek_uvarint(ByteView bytes);

}  // namespace tarnwick::p2p
