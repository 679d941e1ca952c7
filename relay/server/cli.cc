#include "relay/server/cli.h"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <charconv>
#include <iostream>
#include <limits>
#include <optional>
#include <vector>

namespace tarnwick::relay {
namespace {

struct OptionSpec {
  const char* names;  // CLI11 form, e.g. "-l,--listen"
  const char* long_name;
  const char* value_name;
  const char* default_text;
  const char* help;
};

constexpr OptionSpec kOptions[] = {
    {"-l,--listen", "--listen", "LISTEN", "0.0.0.0:3030", "Listen address for HTTP API"},
    {"-d,--db", "--db", "DB", "relay.db", "SQLite database path for persistent storage (or a postgres:// URI: PostgreSQL)"},
    {"--mode", "--mode", "MODE", "store-and-forward",
     "Relay mode: persistent store-and-forward or in-memory stateless"},
    {"--ttl-hours", "--ttl-hours", "TTL_HOURS", "72", "Message TTL in hours (ops older than this are purged)"},
    {"--max-buffer", "--max-buffer", "MAX_BUFFER", "10485760", "Max buffer size per vault in bytes (default 10 MB)"},
    {"--p2p-port", "--p2p-port", "P2P_PORT", "4001", "libp2p Circuit Relay listen port (0 to disable)"},
    {"--p2p-idle-timeout", "--p2p-idle-timeout", "SECONDS", "120",
     "libp2p: close a connection idle this long (no reservation, circuit or application stream)"},
    {"--p2p-max-conns-per-ip", "--p2p-max-conns-per-ip", "N", "256",
     "libp2p: connections (set-ups included) one IP address may hold"},
    {"--p2p-stream-buffer-budget", "--p2p-stream-buffer-budget", "BYTES", "memory/8, 64 MiB..1 GiB",
     "libp2p: bytes all connections together may hold in unread stream buffers"},
    {"--memory-budget", "--memory-budget", "BYTES", "auto",
     "Bytes of request and response bodies held at once; over it requests get 503 (auto: a quarter of memory)"},
    {"--max-connections", "--max-connections", "N", "auto",
     "Max open HTTP connections (auto: from the open-file limit)"},
    {"--max-connections-per-ip", "--max-connections-per-ip", "N", "256",
     "Max open HTTP connections from one client address (0 for no limit)"},
    {"--storage-key", "--storage-key", "PATH", "<db>.storage_key",
     "File of the 32-byte at-rest storage key, created with mode 0600 when missing (required with PostgreSQL)"},
    {"--db-connections", "--db-connections", "N", "auto",
     "PostgreSQL: connections this instance opens to the database at most (auto: 16 per io thread)"},
    {"--redis", "--redis", "URI", "",
     "redis://host:port[/db]: share pairing sessions, stateless forwarding and vault registrations with every "
     "instance on it"},
    {"--metrics-listen", "--metrics-listen", "ADDR", "",
     "host:port of a separate listener serving Prometheus metrics at /metrics (off when unset)"},
    {"--p2p-identity", "--p2p-identity", "PATH", "",
     "libp2p: file of the relay's Ed25519 key (libp2p protobuf form), created with mode 0600 when missing, so "
     "that its PeerId survives restarts (unset: a new PeerId each start)"},
    {"--p2p-max-connections", "--p2p-max-connections", "N", "4096",
     "libp2p: connections in total, set-ups included (at most half of what the open-file limit leaves)"},
    {"--registrations-per-ip", "--registrations-per-ip", "N/PERIOD", "64/1h",
     "New vault registrations one client address may make: N at once, earned back over PERIOD (s, m or h); "
     "beyond it 429 with Retry-After (off: no limit)"},
    {"--push-bytes-per-ip", "--push-bytes-per-ip", "BYTES/PERIOD", "64MiB/5m",
     "Payload bytes one client address may push in store-and-forward mode (KiB, MiB, GiB allowed), earned back "
     "over PERIOD; beyond it 429 with Retry-After (off: no limit)"},
    {"--pair-sessions-per-ip", "--pair-sessions-per-ip", "N/PERIOD", "4096/10m",
     "Pairing sessions one client address may open, earned back over PERIOD; beyond it 429 with Retry-After "
     "(off: no limit)"},
    {"--max-stored-bytes", "--max-stored-bytes", "BYTES", "off",
     "Payload bytes the store may hold in all; once reached, registrations and pushes get 507 (off: no limit)"},
    {"--min-free-disk", "--min-free-disk", "BYTES", "67108864",
     "Free bytes to keep on the SQLite database's file system; registrations and pushes that would leave less "
     "get 507 (0: no floor)"},
    {"--db-timeout", "--db-timeout", "MS", "5000",
     "PostgreSQL: longest wait of one request for the database (a free connection, connecting and every "
     "answer); past it the request gets 500 and the connection is replaced"},
    {"--redis-timeout", "--redis-timeout", "MS", "5000",
     "Redis: longest wait for one command's reply; past it the request gets 500 and the connection is replaced"},
    {"--threads", "--threads", "N", "auto",
     "Threads serving the HTTP API and the libp2p relay, and SQLite readers (auto: one per CPU this process may "
     "use: its affinity mask, or its cgroup CPU quota when smaller)"},
    {"--memory-budget-per-ip", "--memory-budget-per-ip", "BYTES", "auto",
     "Bytes of the memory budget the request bodies of one client address may hold at once (auto: a quarter "
     "of it, at least the 640 MiB one largest body may need)"},
    {"--previous-storage-key", "--previous-storage-key", "PATH", "",
     "During a storage key rotation: the key file being retired; payloads are sealed with --storage-key and "
     "opened with either (tarnwick-relay-admin reseal moves them over)"},
};
constexpr std::size_t kOptionCount = std::size(kOptions);

// The row of an option, for the options added after the first ones.
constexpr std::size_t option_index(std::string_view long_name) {
  for (std::size_t i = 0; i < kOptionCount; ++i) {
    if (long_name == kOptions[i].long_name) return i;
  }
  throw "unknown option";  // a compile-time error where it is constant-evaluated
}

std::string display(const OptionSpec& spec) { return fmt::format("{} <{}>", spec.long_name, spec.value_name); }

int usage_error(const std::string& reason) {
  std::cerr << "error: " << reason << "\n\nUsage: tarnwick-relay [OPTIONS]\n\nFor more information, try '--help'.\n";
  return 2;
}

// Unsigned decimal integer of at most `max`: no sign, fraction or exponent.
std::optional<std::string> parse_unsigned(std::string_view text, std::uint64_t max, std::uint64_t& out) {
  if (text.empty()) return "cannot parse integer from empty string";
  for (char c : text) {
    if (c < '0' || c > '9') return "invalid digit found in string";
  }
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  if (ec == std::errc::result_out_of_range || out > max) {
    if (max == std::numeric_limits<std::uint64_t>::max()) return "number too large to fit in target type";
    return fmt::format("{} is not in 0..={}", text, max);
  }
  return std::nullopt;
}

}  // namespace

CliOutcome parse_cli(int argc, const char* const* argv, const CliChecks& checks) {
  CLI::App app{"Tarnwick Relay Server", "tarnwick-relay"};
  app.set_version_flag("-V,--version", "tarnwick-relay 1.0.0");
  app.allow_extras(true);  // reported below in our own words
  std::vector<std::string> values[kOptionCount];
  std::vector<CLI::Option*> options;
  for (std::size_t i = 0; i < kOptionCount; ++i) {
    const auto& spec = kOptions[i];
    options.push_back(app.add_option(spec.names, values[i], spec.help)
                          ->type_name(spec.value_name)
                          ->default_str(spec.default_text)
                          ->expected(1)
                          ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
                          ->allow_extra_args(false));
  }

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::cout << app.help();
    return 0;
  } catch (const CLI::CallForVersion& e) {
    std::cout << e.what() << "\n";
    return 0;
  } catch (const CLI::ParseError& e) {
    std::string what = e.what();
    for (const auto& spec : kOptions) {
      if (what.rfind(std::string(spec.long_name) + ":", 0) == 0) {
        return usage_error(fmt::format("a value is required for '{}' but none was supplied", display(spec)));
      }
    }
    return usage_error(what);
  }
  if (!app.remaining().empty()) {
    return usage_error(fmt::format("unexpected argument '{}' found", app.remaining().front()));
  }
  for (std::size_t i = 0; i < kOptionCount; ++i) {
    if (values[i].size() > 1) {
      return usage_error(fmt::format("the argument '{}' cannot be used multiple times", display(kOptions[i])));
    }
  }

  Cli cli;
  auto invalid = [](const OptionSpec& spec, std::string_view value, std::string_view reason) {
    return usage_error(fmt::format("invalid value '{}' for '{}': {}", value, display(spec), reason));
  };
  if (!values[0].empty()) cli.listen = values[0].front();
  if (!values[1].empty()) cli.db = values[1].front();
  if (!values[2].empty()) {
    const std::string& mode = values[2].front();
    if (mode == "store-and-forward") {
      cli.mode = RelayMode::StoreAndForward;
    } else if (mode == "stateless") {
      cli.mode = RelayMode::Stateless;
    } else {
      return invalid(kOptions[2], mode, "possible values are store-and-forward and stateless (exact case)");
    }
  }
  std::uint64_t* numbers[] = {&cli.ttl_hours, &cli.max_buffer};
  for (std::size_t i = 3; i <= 4; ++i) {
    if (values[i].empty()) continue;
    if (auto err = parse_unsigned(values[i].front(), std::numeric_limits<std::uint64_t>::max(), *numbers[i - 3])) {
      return invalid(kOptions[i], values[i].front(), *err);
    }
  }
  if (!values[5].empty()) {
    std::uint64_t port = 0;
    if (auto err = parse_unsigned(values[5].front(), 65535, port)) return invalid(kOptions[5], values[5].front(), *err);
    cli.p2p.port = static_cast<std::uint16_t>(port);
  }
  // The node's limits: at least 1 (a stream buffer budget: one 256 KiB
  // stream window, or no stream could ever open), and no more than the
  // node can count or wait. The HTTP limits also take "auto" (the default:
  // derived from the machine).
  constexpr std::uint64_t ANY = std::numeric_limits<std::uint64_t>::max();
  // Each thread's context holds three descriptors and a stack.
  constexpr std::uint64_t MAX_THREADS = 1024;
  const struct {
    std::size_t index;
    std::uint64_t min;
    std::uint64_t max;
    std::optional<std::uint64_t>* out;
    bool takes_auto = false;
  } limits[] = {
      {6, 1, 86400 * 365, &cli.p2p.idle_timeout_secs},
      {7, 1, std::numeric_limits<std::uint32_t>::max(), &cli.p2p.max_connections_per_ip},
      {8, 262144, std::numeric_limits<std::int64_t>::max(), &cli.p2p.stream_buffer_budget},
      {9, 1, ANY, &cli.memory_budget, true},
      {10, 1, ANY, &cli.max_connections, true},
      {option_index("--p2p-max-connections"), 1, std::numeric_limits<std::uint32_t>::max(),
       &cli.p2p.max_connections},
      {option_index("--threads"), 1, MAX_THREADS, &cli.threads, true},
      {option_index("--db-connections"), 1, 10000, &cli.db_connections, true},
      {option_index("--memory-budget-per-ip"), 1, ANY, &cli.memory_budget_per_ip, true},
  };
  for (const auto& l : limits) {
    if (values[l.index].empty() || (l.takes_auto && values[l.index].front() == "auto")) continue;
    const std::string& text = values[l.index].front();
    std::uint64_t value = 0;
    if (auto err = parse_unsigned(text, l.max, value)) return invalid(kOptions[l.index], text, *err);
    if (value < l.min) return invalid(kOptions[l.index], text, fmt::format("{} is not in {}..={}", text, l.min, l.max));
    *l.out = value;
  }
  if (!values[11].empty()) {
    if (auto err = parse_unsigned(values[11].front(), std::numeric_limits<std::uint64_t>::max(),
                                  cli.max_connections_per_ip)) {
      return invalid(kOptions[11], values[11].front(), *err);
    }
  }
  if (!values[12].empty()) {
    if (values[12].front().empty()) return invalid(kOptions[12], "", "the path is empty");
    cli.storage_key = values[12].front();
  }
  if (!values[14].empty()) {
    const std::string& text = values[14].front();
    if (checks.redis_uri) {
      if (auto err = checks.redis_uri(text)) return invalid(kOptions[14], text, *err);
    }
    cli.redis = text;
  }
  if (!values[15].empty()) {
    if (values[15].front().empty()) return invalid(kOptions[15], "", "the address is empty");
    cli.metrics_listen = values[15].front();
  }
  if (!values[16].empty()) {
    if (values[16].front().empty()) return invalid(kOptions[16], "", "the path is empty");
    cli.p2p.identity_path = values[16].front();
  }
  if (constexpr std::size_t i = option_index("--previous-storage-key"); !values[i].empty()) {
    if (values[i].front().empty()) return invalid(kOptions[i], "", "the path is empty");
    cli.previous_storage_key = values[i].front();
  }
  if (checks.db) {
    if (auto err = checks.db(cli.db)) {
      return usage_error(fmt::format("invalid value for '{}': {}", display(kOptions[1]), *err));
    }
  }
  // Looked up by name rather than position: the options after these may move.
  const auto given = [&](std::string_view long_name) -> std::pair<const OptionSpec*, const std::string*> {
    for (std::size_t i = 0; i < kOptionCount; ++i) {
      if (long_name == kOptions[i].long_name) return {&kOptions[i], values[i].empty() ? nullptr : &values[i].front()};
    }
    return {nullptr, nullptr};
  };
  const struct {
    const char* name;
    RateLimit* out;
    bool bytes;
  } budgets[] = {
      {"--registrations-per-ip", &cli.rate_limits.registrations, false},
      {"--push-bytes-per-ip", &cli.rate_limits.push_bytes, true},
      {"--pair-sessions-per-ip", &cli.rate_limits.pair_sessions, false},
  };
  for (const auto& b : budgets) {
    auto [spec, text] = given(b.name);
    if (!text) continue;
    auto limit = parse_rate_limit(*text, b.bytes);
    if (!limit) return invalid(*spec, *text, limit.error());
    *b.out = *limit;
  }
  if (auto [spec, text] = given("--max-stored-bytes"); text && *text != "off") {
    if (auto err = parse_unsigned(*text, std::numeric_limits<std::uint64_t>::max(), cli.storage.max_stored_bytes)) {
      return invalid(*spec, *text, *err);
    }
  }
  if (auto [spec, text] = given("--min-free-disk"); text) {
    if (auto err = parse_unsigned(*text, std::numeric_limits<std::uint64_t>::max(), cli.storage.min_free_disk)) {
      return invalid(*spec, *text, *err);
    }
  }
  // Deadlines on the dependencies, in milliseconds: 10 minutes at most.
  constexpr std::uint64_t LONGEST_DEADLINE_MS = 600000;
  const struct {
    const char* name;
    std::uint64_t* out;
  } deadlines[] = {{"--db-timeout", &cli.db_timeout_ms}, {"--redis-timeout", &cli.redis_timeout_ms}};
  for (const auto& d : deadlines) {
    auto [spec, text] = given(d.name);
    if (!text) continue;
    if (auto err = parse_unsigned(*text, ANY, *d.out)) return invalid(*spec, *text, *err);
    if (*d.out == 0 || *d.out > LONGEST_DEADLINE_MS) {
      return invalid(*spec, *text, fmt::format("{} is not in 1..={}", *text, LONGEST_DEADLINE_MS));
    }
  }
  return cli;
}

}  // namespace tarnwick::relay
