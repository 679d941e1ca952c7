// base58btc (the Bitcoin alphabet), the text form of PeerIds, and the lower
// case base32 of RFC 4648 without padding, used by the CID form of a PeerId.
//
// Decoders refuse characters outside the alphabet and inputs longer than
// MAX_TEXT_CHARS, which keeps the quadratic base58 arithmetic cheap.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "p2p/wire/cursor.h"

namespace tarnwick::p2p {

inline constexpr std::size_t MAX_TEXT_CHARS = 256;

std::string base58btc_encode(ByteView bytes);
std::optional<Bytes> base58btc_decode(std::string_view text);

std::string base32_lower_encode(ByteView bytes);
// Refuses non-zero trailing bits, so each byte string has one spelling.
std::optional<Bytes> base32_lower_decode(std::string_view text);

std::string hex_encode(ByteView bytes);
std::optional<Bytes> hex_decode(std::string_view text);

}  // namespace tarnwick::p2p
