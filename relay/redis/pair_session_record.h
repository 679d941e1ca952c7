// The pair session record: one StoredSession as Redis keeps it, shared by
// every relay instance. docs/pair-session-record.md describes the bytes; the
// constants below are the only place they are written down.
//
// The record holds the two token hashes, never a token, and every string
// exactly as the client sent it. Decoding never trusts the input: every
// length is checked against the bytes left before anything is read, texts
// must be UTF-8 (they go back into JSON), unknown presence bits and leftover
// bytes are refused. A malformed record is refused with a short reason for
// the log, never a crash.
#pragma once

#include "core/pair/stored_session.h"

#include <boost/system/result.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarnwick::relay {

namespace pair_record {
// The first four bytes of every record; a new layout takes a new magic.
inline constexpr std::string_view MAGIC = "TWP1";
inline constexpr std::size_t MAGIC_LEN = 4;
static_assert(MAGIC.size() == MAGIC_LEN);

// Bits of the presence byte.
inline constexpr std::uint8_t HOST_CONFIRMED = 0x01;
inline constexpr std::uint8_t JOIN_CONFIRMED = 0x02;
inline constexpr std::uint8_t REJECTED = 0x04;
inline constexpr std::uint8_t CONSUMED = 0x08;
inline constexpr std::uint8_t CLIENT_AUTH = 0x10;
inline constexpr std::uint8_t BUNDLE = 0x20;
inline constexpr std::uint8_t KNOWN_BITS = 0x3f;

inline constexpr std::size_t UUID_LEN = 16;
inline constexpr std::size_t HASH_LEN = 32;
// magic, presence, expiry, two ids, two hashes.
inline constexpr std::size_t FIXED_LEN = MAGIC_LEN + 1 + 8 + 2 * UUID_LEN + 2 * HASH_LEN;
static_assert(FIXED_LEN == 109);
}  // namespace pair_record

// The record's bytes. Throws std::length_error for a text beyond 2^32 - 1
// bytes (far above the request body limit).
std::string encode_pair_record(const core::StoredSession& session);

// The session, or why the bytes are not exactly one record (e.g. "truncated",
// "unknown magic", "text is not UTF-8").
boost::system::result<core::StoredSession, std::string_view> decode_pair_record(std::string_view bytes);

}  // namespace tarnwick::relay
