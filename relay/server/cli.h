// The command line: the server's whole configuration, parsed once at start-up.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "proxy/trusted_proxies.h"
#include "relay/base/relay_mode.h"
#include "relay/limits/rate_limiter.h"
#include "relay/limits/storage_guard.h"
#include "relay/p2p/p2p_options.h"
#include "relay/store/record_rules.h"

namespace tarnwick::relay {

struct Cli {
  std::string listen = "0.0.0.0:3030";
  std::string db = "relay.db";
  RelayMode mode = RelayMode::StoreAndForward;
  std::uint64_t ttl_hours = DEFAULT_TTL_HOURS;
  std::uint64_t max_buffer = DEFAULT_MAX_BUFFER_BYTES;
  P2pOptions p2p;  // --p2p-port and the node's limits
  // Unset: derived from the machine (relay/server/resource_limits.h).
  std::optional<std::uint64_t> memory_budget;
  // What the request bodies of one client address may hold of it.
  std::optional<std::uint64_t> memory_budget_per_ip;
  std::optional<std::uint64_t> max_connections;
  std::uint64_t max_connections_per_ip = 256;  // 0: no limit
  // The storage key file; unset: "<db>.storage_key" beside the database.
  std::optional<std::string> storage_key;
  // --previous-storage-key: the key being rotated out, which still opens.
  std::optional<std::string> previous_storage_key;
  // Most connections to a PostgreSQL --db (unused with SQLite); unset:
  // from the io threads (StoreOptions).
  std::optional<std::uint64_t> db_connections;
  // --db-timeout: a request's longest wait for PostgreSQL, in milliseconds.
  std::uint64_t db_timeout_ms = 5000;
  // --redis-timeout: a command's longest wait for Redis, in milliseconds.
  std::uint64_t redis_timeout_ms = 5000;
  // --redis: the Redis URI the instances of a cluster share; unset: this
  // process keeps pairing sessions, stateless forwarding and registrations
  // to itself.
  std::optional<std::string> redis;
  // --metrics-listen: where GET /metrics is served, apart from the API;
  // unset: no metrics are kept at all.
  std::optional<std::string> metrics_listen;
  // Per-address budgets of registrations, pushed bytes and pairing sessions
  // (--registrations-per-ip, --push-bytes-per-ip, --pair-sessions-per-ip).
  RateLimits rate_limits;
  // --max-stored-bytes, --min-free-disk.
  StorageLimits storage;
  // --threads: io threads, and SQLite readers; unset: one per CPU the
  // process may use (core/platform/usable_cpus.h).
  std::optional<std::uint64_t> threads;
  // --trusted-proxy: the peers whose word about the client is taken
  // (proxy/trusted_proxies.h); empty: nobody's.
  std::vector<proxy::AddressRange> trusted_proxies;
};

// Checks of option values that need libraries beyond the server's own (the
// composition root supplies them): nullopt, or why the value is refused
// (reported as a usage error). An unset check accepts anything.
struct CliChecks {
  std::function<std::optional<std::string>(std::string_view)> redis_uri;
  // --db: why the value is refused. The reason is printed without the
  // value, which may hold a password.
  std::function<std::optional<std::string>(std::string_view)> db;
};

// Either the parsed command line, or the exit status to end with: 0 after
// --help or --version (printed on standard output), 2 after a usage error
// (printed on standard error with a hint to try --help).
using CliOutcome = std::variant<Cli, int>;
CliOutcome parse_cli(int argc, const char* const* argv, const CliChecks& checks = {});

}  // namespace tarnwick::relay
