// The command line: the server's whole configuration, parsed once at start-up.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "relay/p2p/p2p_options.h"

namespace tarnwick::relay {

enum class RelayMode { StoreAndForward, Stateless };

// "store-and-forward" or "stateless": the option value and the health report's word.
std::string_view to_string(RelayMode mode);

struct Cli {
  std::string listen = "0.0.0.0:3030";
  std::string db = "relay.db";
  RelayMode mode = RelayMode::StoreAndForward;
  std::uint64_t ttl_hours = 72;
  std::uint64_t max_buffer = 10485760;
  P2pOptions p2p;  // --p2p-port and the node's limits
  // Unset: derived from the machine (relay/server/resource_limits.h).
  std::optional<std::uint64_t> memory_budget;
  std::optional<std::uint64_t> max_connections;
  std::uint64_t max_connections_per_ip = 256;  // 0: no limit
  // The storage key file; unset: "<db>.storage_key" beside the database.
  std::optional<std::string> storage_key;
  // Most connections to a PostgreSQL --db (unused with SQLite).
  std::uint64_t db_connections = 8;
};

// Either the parsed command line, or the exit status to end with: 0 after
// --help or --version (printed on standard output), 2 after a usage error
// (printed on standard error with a hint to try --help).
using CliOutcome = std::variant<Cli, int>;
CliOutcome parse_cli(int argc, const char* const* argv);

}  // namespace tarnwick::relay
