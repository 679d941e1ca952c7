// The forward message: one stateless push as it travels between relay
// instances (a Redis channel per vault), tagged with the instance that sent
// it so that the sender can skip its own. docs/forward-message.md describes
// the bytes; the constants below are the only place they are written down.
//
// Decoding never trusts the input: every length and count is checked against
// the bytes that are left before anything is read or reserved, ids must be
// UTF-8 (they came from JSON and go back into JSON), and leftover bytes are
// an error. Malformed input is refused with nullopt, never a crash. A forged
// count cannot make the decoder reserve more than a small multiple of its
// input.
#pragma once

#include "relay/sync/forward_hub.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::relay {

namespace forward_message {
// The first four bytes of every message; a new layout takes a new magic.
inline constexpr std::string_view MAGIC = "TWF1";
inline constexpr std::size_t MAGIC_LEN = 4;
inline constexpr std::size_t ORIGIN_LEN = 16;
inline constexpr std::size_t HEADER_LEN = MAGIC_LEN + ORIGIN_LEN;
// Lists in this order, each a u32 count and its records.
inline constexpr std::size_t LIST_COUNT = 5;
// The smallest encoded record: id length, number, payload length (all of
// them empty or zero); a checkpoint carries device_seq on top.
inline constexpr std::size_t MIN_RECORD_LEN = 4 + 8 + 4;
inline constexpr std::size_t MIN_CHECKPOINT_LEN = MIN_RECORD_LEN + 8;
static_assert(MAGIC.size() == MAGIC_LEN);
}  // namespace forward_message

// The instance a message came from: random per process.
using ForwardOrigin = std::array<std::uint8_t, forward_message::ORIGIN_LEN>;

struct ForwardMessage {
  ForwardOrigin origin{};
  StatelessForwardPayload payload;
};

// The message's bytes. Throws std::length_error for a list or field beyond
// 2^32 - 1 entries or bytes (far above the request body limit).
std::string encode_forward_message(const ForwardOrigin& origin, const StatelessForwardPayload& payload);

// The whole message, or nullopt when the bytes are not exactly one.
std::optional<ForwardMessage> decode_forward_message(std::string_view bytes);

// The origin alone (checks the header only): lets an instance skip its own
// messages without decoding them.
std::optional<ForwardOrigin> forward_message_origin(std::string_view bytes);

}  // namespace tarnwick::relay
