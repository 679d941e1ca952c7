// What the machine gives the process, and the limits the server derives from
// it when the command line does not set them.
#pragma once

#include <cstdint>

namespace tarnwick::relay {

struct OpenFileLimit {
  std::uint64_t before = 0;  // soft limit found at start
  std::uint64_t now = 0;     // soft limit after raising it
};

// Raises the soft limit on open files to the hard limit: service managers
// often start processes at 1024, far fewer than the sockets a relay serves.
OpenFileLimit raise_open_file_limit();

// The default budget for request and response bodies, from
// core::usable_memory_bytes(): a quarter of the
// machine's memory, but never less than one largest request needs while it
// is parsed, so long as that is at most half the memory.
std::uint64_t default_memory_budget(std::uint64_t usable_memory);

// The default share of the budget that the request bodies of one client
// address may hold (http/body_ledger.h): a quarter of it, for the devices of
// a NAT pushing at once, but never less than what one largest body may need
// however it is framed: its buffer (up to twice its size while it doubles
// with no declared length) and its parsing.
std::uint64_t default_body_share(std::uint64_t budget);
// That least share.
std::uint64_t largest_body_need();

// Descriptors kept aside for the database, logs and the like.
inline constexpr std::uint64_t RESERVED_FILES = 64;

// The connections one listener may hold by default: what the open-file
// limit leaves, halved when the HTTP and p2p listeners share it.
std::uint64_t connection_share(std::uint64_t open_files, bool p2p_enabled);

}  // namespace tarnwick::relay
