// The forward message: one stateless push as it travels between relay
// instances (a Redis channel per vault), tagged with the instance that sent
// it so that the sender can skip its own. A message of more than
// INLINE_LIMIT bytes travels apart (a Redis key of its own) and the channel
// carries a forward reference to it: same header, another magic, the body's
// id. docs/forward-message.md describes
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

// A forward reference: the header with this magic, then the body's id.
inline constexpr std::string_view REFERENCE_MAGIC = "TWR1";
inline constexpr std::size_t BODY_ID_LEN = 16;
inline constexpr std::size_t REFERENCE_LEN = HEADER_LEN + BODY_ID_LEN;
static_assert(REFERENCE_MAGIC.size() == MAGIC_LEN);
// Messages up to this many bytes go on the channel themselves. Redis copies
// a published message into every subscriber's output buffer and cuts off a
// subscriber whose buffer passes its pub/sub limit (32 MiB by default, or 8
// MiB for a minute); messages this small keep far below it.
inline constexpr std::size_t INLINE_LIMIT = std::size_t{1} << 20;
}  // namespace forward_message

// The instance a message came from: random per process.
using ForwardOrigin = std::array<std::uint8_t, forward_message::ORIGIN_LEN>;

// A large message's id, random per message.
using ForwardBodyId = std::array<std::uint8_t, forward_message::BODY_ID_LEN>;

struct ForwardReference {
  ForwardOrigin origin{};
  ForwardBodyId body{};
};

struct ForwardMessage {
  ForwardOrigin origin{};
  StatelessForwardPayload payload;
};

// The message's bytes. Throws std::length_error for a list or field beyond
// 2^32 - 1 entries or bytes (far above the request body limit).
std::string encode_forward_message(const ForwardOrigin& origin, const StatelessForwardPayload& payload);

// The whole message, or nullopt when the bytes are not exactly one.
std::optional<ForwardMessage> decode_forward_message(std::string_view bytes);

// The origin alone of a message or a reference (checks the header only):
// lets an instance skip its own without decoding them.
std::optional<ForwardOrigin> forward_message_origin(std::string_view bytes);

std::string encode_forward_reference(const ForwardReference& reference);
// The reference, or nullopt when the bytes are not exactly one.
std::optional<ForwardReference> decode_forward_reference(std::string_view bytes);

}  // namespace tarnwick::relay
