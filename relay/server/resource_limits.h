// What the machine gives the process, and the limits the server derives from
// it when the command line does not set them.
#pragma once

#include <cstdint>
#include <optional>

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

// The descriptors this process has open now (its /proc/self/fd), or nothing
// when they cannot be listed.
std::optional<std::uint64_t> open_descriptors();

// Descriptors the relay opens after start-up on top of those it holds then,
// kept out of the connections' shares of the open-file limit.
struct DescriptorsToCome {
  // The store's (RelayStore::descriptors_to_come()).
  std::uint64_t store = 0;
  // Redis: the client's two connections, made once the relay runs, and a
  // name look-up's file and socket while one is made.
  std::uint64_t redis = 0;
  // The metrics listener's connections (its own small table).
  std::uint64_t metrics = 0;
  // The pipe Asio's signal handling opens once the shutdown watch starts.
  std::uint64_t signals = 2;
  // Sockets on their way in or out of the connection tables: accepted and
  // not yet admitted or refused, evicted or displaced and still closing on
  // their own thread. Past these the listeners' spare descriptors take over.
  std::uint64_t in_passing = 16;

  std::uint64_t total() const { return store + redis + metrics + signals + in_passing; }
};

inline constexpr std::uint64_t REDIS_DESCRIPTORS = 4;

// How the open-file limit is shared: what the relay holds after start-up
// (listeners, their spare descriptors, the store's files, the io threads'
// reactors, standard streams and whatever it inherited), what it opens
// later, and the rest for connections: all to HTTP, or half each to the
// HTTP and the p2p listeners.
struct DescriptorPlan {
  std::uint64_t limit = 0;
  std::uint64_t held = 0;
  std::uint64_t to_come = 0;
  // Connections each listener may hold; at least MIN_CONNECTION_SHARE,
  // even when the limit leaves fewer (then `starved`: raise the limit).
  std::uint64_t share = 0;
  bool starved = false;
};

inline constexpr std::uint64_t MIN_CONNECTION_SHARE = 16;
// What is taken as held when /proc/self/fd cannot be listed.
inline constexpr std::uint64_t HELD_WHEN_UNKNOWN = 64;

DescriptorPlan plan_descriptors(std::uint64_t limit, std::uint64_t held, const DescriptorsToCome& to_come,
                                bool p2p_enabled);

}  // namespace tarnwick::relay
