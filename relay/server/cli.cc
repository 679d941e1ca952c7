/*
 * Turns the command line into a Cli, or into an exit status once help, the version or a usage
 * error has been printed. rows() describes the options as a table, and row() ties a small parser
 * type (Value, parse, show) to one member of Cli. parse_cli lets CLI11 only split the arguments
 * and collect raw strings for each row; each row's store then parses them into a Cli that starts
 * out with its defaults. What no single option can decide is checked last, by check_tls_files. The
 * first problem found is the one reported.
 */
#include "relay/server/cli.h"

#include "p2p/swarm/swarm.h"
#include "p2p/transport/addresses.h"
#include "proxy/trusted_proxies.h"

#include <CLI/CLI.hpp>
#include <boost/system/result.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <iostream>
#include <limits>
#include <optional>
#include <type_traits>
#include <vector>

namespace tarnwick::relay {
namespace {

// As a `max` this means no bound beyond the 64 bits themselves; parse_unsigned compares against it
// to choose the wording of its error.
constexpr std::uint64_t ANY = std::numeric_limits<std::uint64_t>::max();

// Why a value is refused; a value that may hold a secret (a --db password)
// is left out of the usage error.
struct Refusal {
  std::string reason;
  // Cleared only by Text when its check refuses; parse_cli then prints the option and the reason
  // but not the value.
  bool shows_value = true;
};
using Refused = std::optional<Refusal>;

// One option: how it is named and shown, and how a given value lands in its
// member of Cli. The shown default is that member's in a default Cli.
struct Row {
  // Held as a bare pointer, and long_name() returns a view into it, so it has to outlive the row;
  // the string literals in rows() do.
  const char* names;  // CLI11 form, e.g. "-l,--listen"
  const char* value_name;
  const char* help;
  std::string default_text;
  std::function<Refused(const std::string& text, Cli& cli)> store;
  // Read by parse_cli only to refuse a second value. The row's parser must append rather than
  // assign, as List does, or the last value would win.
  bool repeatable = false;  // each value given is stored, in order

  std::string_view long_name() const {
    const std::string_view all = names;
    // Without a comma rfind gives npos, and npos + 1 wraps to 0, so the whole name is returned:
    // "-l,--listen" gives "--listen" and "--mode" stays "--mode".
    return all.substr(all.rfind(',') + 1);
  }
  std::string display() const { return fmt::format("{} <{}>", long_name(), value_name); }
};

// A plain function pointer from a Cli to one of its members; the lambdas in rows() capture
// nothing, so they convert to it. The same accessor serves to read the default and to write the
// parsed value.
template <class T>
using Member = T& (*)(Cli&);

// The parser type is deduced from the `parser` argument alone; `member` then has to return a
// reference to exactly Parser::Value, so an option paired with a member of another type does not
// compile.
template <class Parser>
Row row(const char* names, const char* value_name, Parser parser, Member<typename Parser::Value> member,
        const char* help) {
  Cli defaults;
  // Has to come before the lambda below moves `parser` away. Reading a default Cli keeps the help
  // in step with the initialisers in cli.h.
  std::string shown = parser.show(member(defaults));
  return Row{names, value_name, help, std::move(shown),
             [parser = std::move(parser), member](const std::string& text, Cli& cli) {
               return parser.parse(text, member(cli));
             }};
}

// An option that may be given more than once, each value adding one item.
template <class Parser>
Row repeatable_row(const char* names, const char* value_name, Parser parser, Member<typename Parser::Value> member,
                   const char* help) {
  Row r = row(names, value_name, std::move(parser), member, help);
  r.repeatable = true;
  return r;
}

// Returns the exit status so that callers can print and return in one statement; the int becomes
// the second alternative of CliOutcome.
int usage_error(const std::string& reason) {
  std::cerr << "error: " << reason << "\n\nUsage: tarnwick-relay [OPTIONS]\n\nFor more information, try '--help'.\n";
  return 2;
}

// Unsigned decimal integer of at most `max`: no sign, fraction or exponent.
// The error says why not.
boost::system::result<std::uint64_t, std::string> parse_unsigned(std::string_view text, std::uint64_t max) {
  if (text.empty()) return std::string("cannot parse integer from empty string");
  // With every character known to be a digit, from_chars consumes the whole text and `ptr` needs
  // no check; otherwise "12x" would be read as 12.
  for (char c : text) {
    if (c < '0' || c > '9') return std::string("invalid digit found in string");
  }
  std::uint64_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Both tests are needed: on overflow from_chars leaves `value` at 0, which would pass the
  // comparison. For a `max` of 65535, "70000" fits 64 bits and is refused by the comparison as
  // "70000 is not in 0..=65535".
  if (ec == std::errc::result_out_of_range || value > max) {
    if (max == ANY) return std::string("number too large to fit in target type");
    return fmt::format("{} is not in 0..={}", text, max);
  }
  return value;
}

// Leaves shows_value at true, so the refused text is repeated to the user; not for values that may
// hold a secret.
Refused refuse(std::string reason) { return Refusal{std::move(reason)}; }

// Any text, taken as it is; `check` (when set) may refuse it without
// showing it.
struct Text {
  using Value = std::string;
  std::function<std::optional<std::string>(std::string_view)> check;

  Refused parse(const std::string& text, Value& out) const {
    // An unset std::function has to be skipped, because calling it throws bad_function_call. The
    // false below keeps the value out of the usage error.
    if (check) {
      if (auto err = check(text)) return Refusal{*err, false};
    }
    out = text;
    return std::nullopt;
  }
  std::string show(const Value& value) const { return value; }
};

// A text that may stay unset (shown as `unset`): refused when empty if
// `empty` says why, and when `check` (when set) refuses it.
struct OptionalText {
  using Value = std::optional<std::string>;
  // Null means an empty value is not refused here: --redis leaves it to its check, if there is
  // one, and the TLS paths leave it to check_tls_files.
  const char* empty = nullptr;
  std::string unset;
  std::function<std::optional<std::string>(std::string_view)> check;

  Refused parse(const std::string& text, Value& out) const {
    if (empty && text.empty()) return refuse(empty);
    if (check) {
      if (auto err = check(text)) return refuse(*err);
    }
    // An accepted empty text still makes the optional engaged, so later code sees the option as
    // given.
    out = text;
    return std::nullopt;
  }
  std::string show(const Value& value) const { return value ? *value : unset; }
};

// Matches against to_string, so the spelling accepted is also the one shown as the default. A new
// mode has to be added both to the list of modes and to the message of possible values.
struct Mode {
  using Value = RelayMode;

  Refused parse(const std::string& text, Value& out) const {
    for (RelayMode mode : {RelayMode::StoreAndForward, RelayMode::Stateless}) {
      if (text == to_string(mode)) {
        out = mode;
        return std::nullopt;
      }
    }
    return refuse("possible values are store-and-forward and stateless (exact case)");
  }
  std::string show(Value value) const { return std::string(to_string(value)); }
};

// An unsigned decimal in min..=max into T (an unsigned integer, or an
// optional one). `word` (when set) is also accepted and keeps the default;
// `unset` is what the help shows for an unset optional, or for a plain 0
// (then the word that means "no limit").
template <class T>
struct Number {
  using Value = T;
  std::uint64_t min = 0;
  // Has to fit into T when T is a plain integer, since parse narrows with a cast; the 16-bit
  // --p2p-port therefore sets 65535.
  std::uint64_t max = ANY;
  const char* word = nullptr;
  std::string unset;

  Refused parse(const std::string& text, Value& out) const {
    // Returns without touching `out`, which still holds the default because such an option can be
    // given only once. For an optional member "auto" thus means unset, and the value is derived
    // elsewhere.
    if (word && text == word) return std::nullopt;
    auto value = parse_unsigned(text, max);
    if (!value) return refuse(value.error());
    // The upper bound was already enforced by parse_unsigned, so only the lower one is left: with
    // `min` 262144, "1000" is refused here.
    if (*value < min) return refuse(fmt::format("{} is not in {}..={}", text, min, max));
    if constexpr (std::is_integral_v<T>) {
      out = static_cast<T>(*value);
    } else {
      out = *value;
    }
    return std::nullopt;
  }
  std::string show(const Value& value) const {
    // A plain integer cannot be unset, so 0 stands for it when a word is given: a 0 shows as "off"
    // for --max-stored-bytes, but as "0" where `unset` is empty.
    if constexpr (std::is_integral_v<T>) {
      return value == 0 && !unset.empty() ? unset : std::to_string(value);
    } else {
      return value ? std::to_string(*value) : unset;
    }
  }
};

// Milliseconds of a deadline on a dependency: 1..=max.
struct Deadline {
  using Value = std::uint64_t;
  // Each row has to set it: with the initial 0 no value at all would be accepted.
  std::uint64_t max = 0;

  Refused parse(const std::string& text, Value& out) const {
    // Parsed without a bound so that 0 and too large a value get the same message: for a `max` of
    // 600000, "0" and "600001" are both reported as not in 1..=600000.
    auto value = parse_unsigned(text, ANY);
    if (!value) return refuse(value.error());
    if (*value == 0 || *value > max) return refuse(fmt::format("{} is not in 1..={}", text, max));
    out = *value;
    return std::nullopt;
  }
  std::string show(Value value) const { return std::to_string(value); }
};

// A per-address budget, "N/PERIOD" or "off" (rate_limit.h).
struct Rate {
  using Value = RateLimit;
  // Goes to the parser and to the formatter alike, so the default in the help is written by the
  // same rule as the values read.
  bool bytes = false;

  Refused parse(const std::string& text, Value& out) const {
    auto limit = parse_rate_limit(text, bytes);
    if (!limit) return refuse(limit.error());
    out = *limit;
    return std::nullopt;
  }
  std::string show(const Value& value) const { return to_string(value, bytes); }
};

// Items of a repeatable option, each parsed by `parse`; the help shows
// `unset` as the default.
template <class Item>
struct List {
  using Value = std::vector<Item>;
  // Called without a test for null, so each List row has to supply it.
  boost::system::result<Item, std::string> (*parse_item)(std::string_view);
  std::string unset;

  Refused parse(const std::string& text, Value& out) const {
    auto item = parse_item(text);
    if (!item) return refuse(item.error());
    // Appends, so the items end up in the order given on the command line. A refused item is never
    // stored.
    out.push_back(std::move(*item));
    return std::nullopt;
  }
  // Ignores the list itself: what an empty list stands for is known only to the row, which words
  // it in `unset`.
  std::string show(const Value&) const { return unset; }
};

// The TLS files go with a /tls/ws listener, both or neither; the exit
// status of a usage error, if any.
std::optional<int> check_tls_files(const P2pOptions& p2p) {
  const bool secure = std::any_of(p2p.listen.begin(), p2p.listen.end(),
                                  [](const p2p::ListenAddress& l) { return l.transport == p2p::Transport::Wss; });
  // One secure listener among several is enough to need both files; having only one of them is
  // refused as well.
  if (secure && (!p2p.tls_cert_path || !p2p.tls_key_path)) {
    return usage_error("a /tls/ws (or /wss) listener needs '--p2p-tls-cert <PATH>' and '--p2p-tls-key <PATH>'");
  }
  // Files that no listener would use are refused rather than ignored, so a mistyped or forgotten
  // listener shows up at start.
  if (!secure && (p2p.tls_cert_path || p2p.tls_key_path)) {
    return usage_error("'--p2p-tls-cert' and '--p2p-tls-key' are for a /tls/ws (or /wss) listener given with "
                       "'--p2p-listen'");
  }
  // By now the paths are either both given or both unset. A path given as "" counted as given
  // above, so it is caught here.
  for (const auto* path : {&p2p.tls_cert_path, &p2p.tls_key_path}) {
    if (*path && (*path)->empty()) return usage_error("the path of a TLS file is empty");
  }
  return std::nullopt;
}

// Every option, in the order the help lists them.
std::vector<Row> rows(const CliChecks& checks) {
  // The node's limits: at least 1 (a stream buffer budget: one 256 KiB
  // stream window, or no stream could ever open), and no more than the
  // node can count or wait; unset, they are the node's own defaults. The
  // HTTP limits also take "auto" (the default: derived from the machine).
  const p2p::SwarmConfig node;
  // Upper bound of the two libp2p connection counts, 4294967295. The members themselves are 64
  // bits wide, so the range check is what keeps larger numbers out.
  constexpr std::uint64_t MAX_U32 = std::numeric_limits<std::uint32_t>::max();
  // Each thread's context holds three descriptors and a stack.
  constexpr std::uint64_t MAX_THREADS = 1024;
  // Deadlines on the dependencies, in milliseconds: 10 minutes at most.
  constexpr std::uint64_t LONGEST_DEADLINE_MS = 600000;
  using Count = Number<std::optional<std::uint64_t>>;
  // The order matters beyond the help: parse_cli stores values in this order, so it also decides
  // which of two bad values is reported. Each accessor spells out `-> auto&`, since a lambda
  // without it would return a copy. `node` supplies only default texts here; an option left out
  // stays unset in Cli. The idle timeout's bound, 86400 * 365, is one year in seconds.
  return {
      row(
          "-l,--listen", "LISTEN", Text{}, [](Cli & c) -> auto& { return c.listen; }, "Listen address for HTTP API"),
      row(
          "-d,--db", "DB", Text{checks.db}, [](Cli & c) -> auto& { return c.db; },
          "SQLite database path for persistent storage (or a postgres:// URI: PostgreSQL)"),
      row(
          "--mode", "MODE", Mode{}, [](Cli & c) -> auto& { return c.mode; },
          "Relay mode: persistent store-and-forward or in-memory stateless"),
      row(
          "--ttl-hours", "TTL_HOURS", Number<std::uint64_t>{}, [](Cli & c) -> auto& { return c.ttl_hours; },
          "Message TTL in hours (ops older than this are purged)"),
      row(
          "--max-buffer", "MAX_BUFFER", Number<std::uint64_t>{}, [](Cli & c) -> auto& { return c.max_buffer; },
          "Max buffer size per vault in bytes (default 10 MB)"),
      row(
          "--p2p-port", "P2P_PORT", Number<std::uint16_t>{.max = 65535}, [](Cli & c) -> auto& { return c.p2p.port; },
          "libp2p Circuit Relay listen port (0 to disable)"),
      row(
          "--p2p-idle-timeout", "SECONDS",
          Count{.min = 1, .max = 86400 * 365, .unset = std::to_string(node.connection.idle_timeout.count())},
          [](Cli & c) -> auto& { return c.p2p.idle_timeout_secs; },
          "libp2p: close a connection idle this long (no reservation, circuit or application stream)"),
      row(
          "--p2p-max-conns-per-ip", "N",
          Count{.min = 1, .max = MAX_U32, .unset = std::to_string(node.max_connections_per_ip)},
          [](Cli & c) -> auto& { return c.p2p.max_connections_per_ip; },
          "libp2p: connections (set-ups included) one IP address may hold"),
      row(
          "--p2p-stream-buffer-budget", "BYTES",
          Count{.min = 262144, .max = std::numeric_limits<std::int64_t>::max(), .unset = "memory/8, 64 MiB..1 GiB"},
          [](Cli & c) -> auto& { return c.p2p.stream_buffer_budget; },
          "libp2p: bytes all connections together may hold in unread stream buffers"),
      row(
          "--memory-budget", "BYTES", Count{.min = 1, .word = "auto", .unset = "auto"},
          [](Cli & c) -> auto& { return c.memory_budget; },
          "Bytes of request and response bodies held at once; over it requests get 503 (auto: a quarter of memory)"),
      row(
          "--max-connections", "N", Count{.min = 1, .word = "auto", .unset = "auto"},
          [](Cli & c) -> auto& { return c.max_connections; },
          "Max open HTTP connections (auto: from the open-file limit)"),
      row(
          "--max-connections-per-ip", "N", Number<std::uint64_t>{},
          [](Cli & c) -> auto& { return c.max_connections_per_ip; },
          "Max open HTTP connections from one client address (0 for no limit)"),
      row(
          "--storage-key", "PATH", OptionalText{.empty = "the path is empty", .unset = "<db>.storage_key"},
          [](Cli & c) -> auto& { return c.storage_key; },
          "File of the 32-byte at-rest storage key, created with mode 0600 when missing (required with PostgreSQL)"),
      row(
          "--db-connections", "N", Count{.min = 1, .max = 10000, .word = "auto", .unset = "auto"},
          [](Cli & c) -> auto& { return c.db_connections; },
          "PostgreSQL: connections this instance opens to the database at most (auto: 16 per io thread)"),
      row(
          "--redis", "URI", OptionalText{.check = checks.redis_uri}, [](Cli & c) -> auto& { return c.redis; },
          "redis://host:port[/db]: share pairing sessions, stateless forwarding and vault registrations with every "
          "instance on it"),
      row(
          "--metrics-listen", "ADDR", OptionalText{.empty = "the address is empty"},
          [](Cli & c) -> auto& { return c.metrics_listen; },
          "host:port of a separate listener serving Prometheus metrics at /metrics (off when unset)"),
      row(
          "--p2p-identity", "PATH", OptionalText{.empty = "the path is empty"},
          [](Cli & c) -> auto& { return c.p2p.identity_path; },
          "libp2p: file of the relay's Ed25519 key (libp2p protobuf form), created with mode 0600 when missing, so "
          "that its PeerId survives restarts (unset: a new PeerId each start)"),
      row(
          "--p2p-max-connections", "N", Count{.min = 1, .max = MAX_U32, .unset = std::to_string(node.max_connections)},
          [](Cli & c) -> auto& { return c.p2p.max_connections; },
          "libp2p: connections in total, set-ups included (at most half of what the open-file limit leaves)"),
      row(
          "--registrations-per-ip", "N/PERIOD", Rate{}, [](Cli & c) -> auto& { return c.rate_limits.registrations; },
          "New vault registrations one client address may make: N at once, earned back over PERIOD (s, m or h); "
          "beyond it 429 with Retry-After (off: no limit)"),
      row(
          "--push-bytes-per-ip", "BYTES/PERIOD", Rate{.bytes = true},
          [](Cli & c) -> auto& { return c.rate_limits.push_bytes; },
          "Payload bytes one client address may push in store-and-forward mode (KiB, MiB, GiB allowed), earned back "
          "over PERIOD; beyond it 429 with Retry-After (off: no limit)"),
      row(
          "--pair-sessions-per-ip", "N/PERIOD", Rate{}, [](Cli & c) -> auto& { return c.rate_limits.pair_sessions; },
          "Pairing sessions one client address may open, earned back over PERIOD; beyond it 429 with Retry-After "
          "(off: no limit)"),
      row(
          "--max-stored-bytes", "BYTES", Number<std::uint64_t>{.word = "off", .unset = "off"},
          [](Cli & c) -> auto& { return c.storage.max_stored_bytes; },
          "Payload bytes the store may hold in all; once reached, registrations and pushes get 507 (off: no limit)"),
      row(
          "--min-free-disk", "BYTES", Number<std::uint64_t>{}, [](Cli & c) -> auto& { return c.storage.min_free_disk; },
          "Free bytes to keep on the SQLite database's file system; registrations and pushes that would leave less "
          "get 507 (0: no floor)"),
      row(
          "--db-timeout", "MS", Deadline{LONGEST_DEADLINE_MS}, [](Cli & c) -> auto& { return c.db_timeout_ms; },
          "PostgreSQL: longest wait of one request for the database (a free connection, connecting and every "
          "answer); past it the request gets 500 and the connection is replaced"),
      row(
          "--redis-timeout", "MS", Deadline{LONGEST_DEADLINE_MS}, [](Cli & c) -> auto& { return c.redis_timeout_ms; },
          "Redis: longest wait for one command's reply; past it the request gets 500 and the connection is replaced"),
      row(
          "--threads", "N", Count{.min = 1, .max = MAX_THREADS, .word = "auto", .unset = "auto"},
          [](Cli & c) -> auto& { return c.threads; },
          "Threads serving the HTTP API and the libp2p relay, and SQLite readers (auto: one per CPU this process may "
          "use: its affinity mask, or its cgroup CPU quota when smaller)"),
      row(
          "--memory-budget-per-ip", "BYTES", Count{.min = 1, .word = "auto", .unset = "auto"},
          [](Cli & c) -> auto& { return c.memory_budget_per_ip; },
          "Bytes of the memory budget the request bodies of one client address may hold at once (auto: a quarter "
          "of it, at least the 640 MiB one largest body may need)"),
      repeatable_row(
          "--p2p-listen", "MULTIADDR",
          List<p2p::ListenAddress>{.parse_item = p2p::parse_listen_address, .unset = "/ip4/0.0.0.0/tcp/<P2P_PORT>"},
          [](Cli & c) -> auto& { return c.p2p.listen; },
          "libp2p: listen here instead, repeatable: /ip4/ADDR/tcp/PORT or /ip6/ADDR/tcp/PORT, then nothing "
          "(TCP), /ws (WebSocket) or /tls/ws (also /wss: WebSocket over TLS); or "
          "/ip4|ip6/ADDR/udp/PORT/quic-v1 (QUIC); --p2p-port then only turns the node off with 0"),
      repeatable_row(
          "--p2p-announce", "MULTIADDR", List<p2p::Multiaddr>{.parse_item = p2p::parse_announce_address},
          [](Cli & c) -> auto& { return c.p2p.announce; },
          "libp2p: an address peers reach the relay on (public IP, /dns4/NAME/..., a proxy), repeatable; "
          "sent in identify and in every reservation instead of the connection's local address"),
      row(
          "--p2p-tls-cert", "PATH", OptionalText{}, [](Cli & c) -> auto& { return c.p2p.tls_cert_path; },
          "libp2p: PEM certificate chain of the /tls/ws listeners (e.g. certbot's fullchain.pem), read again on "
          "SIGHUP"),
      row(
          "--p2p-tls-key", "PATH", OptionalText{}, [](Cli & c) -> auto& { return c.p2p.tls_key_path; },
          "libp2p: PEM private key of that certificate, read again on SIGHUP"),
      repeatable_row(
          "--trusted-proxy", "CIDR", List<proxy::AddressRange>{.parse_item = proxy::parse_address_range},
          [](Cli & c) -> auto& { return c.trusted_proxies; },
          "Balancer or proxy address (10.0.0.0/8, 2001:db8::/32, or one address), repeatable: from these "
          "peers only, the client's address is taken from X-Forwarded-For (HTTP) and from a PROXY "
          "protocol v2 header (HTTP and every libp2p listener) for the per-address limits and logs "
          "(unset: every peer is the client)"),
      row(
          "--previous-storage-key", "PATH", OptionalText{.empty = "the path is empty"},
          [](Cli & c) -> auto& { return c.previous_storage_key; },
          "During a storage key rotation: the key file being retired; payloads are sealed with --storage-key and "
          "opened with either (tarnwick-relay-admin reseal moves them over)"),
  };
}

}  // namespace

// Works in stages: collect raw strings, report unknown arguments, report repeated options, store
// the values, then check the options against each other. Cli is built only after the first three,
// so a misspelt option is reported before a bad value.
CliOutcome parse_cli(int argc, const char* const* argv, const CliChecks& checks) {
  CLI::App app{"Tarnwick Relay Server", "tarnwick-relay"};
  app.set_version_flag("-V,--version", "tarnwick-relay 1.0.0");
  app.allow_extras(true);  // reported below in our own words
  const std::vector<Row> options = rows(checks);
  // Each option's given values, beside its row (CLI11 keeps a reference).
  std::vector<std::vector<std::string>> given(options.size());
  // `given` got its full size above and must not grow from here on, as that would move the
  // strings' vectors away from the references CLI11 holds. TakeAll lets repeated options through
  // to the check below, and each occurrence takes exactly one value: in "--trusted-proxy A B" the
  // B is left over as an unexpected argument. default_str only affects the help text.
  for (std::size_t i = 0; i < options.size(); ++i) {
    app.add_option(options[i].names, given[i], options[i].help)
        ->type_name(options[i].value_name)
        ->default_str(options[i].default_text)
        ->expected(1)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
        ->allow_extra_args(false);
  }

  // CLI11 reports help and version requests as exceptions derived from ParseError, so their
  // handlers have to stand before the general one.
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
    for (const Row& option : options) {
      // A CLI11 message that starts with an option's name and a colon is reworded as a missing
      // value. The colon is part of the match so that "--db" does not claim a message about
      // "--db-timeout". Other messages are passed on unchanged.
      if (what.rfind(std::string(option.long_name()) + ":", 0) == 0) {
        return usage_error(fmt::format("a value is required for '{}' but none was supplied", option.display()));
      }
    }
    return usage_error(what);
  }
  if (!app.remaining().empty()) {
    return usage_error(fmt::format("unexpected argument '{}' found", app.remaining().front()));
  }
  for (std::size_t i = 0; i < options.size(); ++i) {
    // Counts occurrences, not distinct values: giving --mode twice is refused even when both say
    // the same.
    if (given[i].size() > 1 && !options[i].repeatable) {
      return usage_error(fmt::format("the argument '{}' cannot be used multiple times", options[i].display()));
    }
  }

  Cli cli;
  // An option that was not given has no strings here, so its store never runs and the default
  // stays. A refusal abandons `cli` altogether, so values already stored have no effect.
  for (std::size_t i = 0; i < options.size(); ++i) {
    for (const std::string& text : given[i]) {
      if (auto refused = options[i].store(text, cli)) {
        if (!refused->shows_value) {
          return usage_error(fmt::format("invalid value for '{}': {}", options[i].display(), refused->reason));
        }
        return usage_error(fmt::format("invalid value '{}' for '{}': {}", text, options[i].display(), refused->reason));
      }
    }
  }
  // Has to wait until every value is stored, because it compares the listeners with both paths.
  if (auto error = check_tls_files(cli.p2p)) return *error;
  return cli;
}

}  // namespace tarnwick::relay
