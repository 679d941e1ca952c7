// The binary's command line, start-up failures, logging and health report.
#include "tests/integration/relay_process.h"
#include "tests/integration/sync_client.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <sched.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <regex>

namespace tarnwick::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Runs the binary to completion for each spelling. The long help list is matched as separate
// substrings, so adding an option or moving one leaves the test passing, while a changed default
// or wording fails it.
TEST(CommandLine, HelpAndVersionExitZero) {
  auto help = run_relay({"--help"});
  EXPECT_EQ(help.status, 0);
  // The original options keep their value names, defaults and help texts
  // word for word (operators' scripts and docs quote them).
  for (const char* text : {"Tarnwick Relay Server",
                           "-l,--listen LISTEN=0.0.0.0:3030",
                           "Listen address for HTTP API",
                           "-d,--db DB=relay.db",
                           "SQLite database path for persistent storage",
                           "--mode MODE=store-and-forward",
                           "Relay mode: persistent store-and-forward or in-memory stateless",
                           "--ttl-hours TTL_HOURS=72",
                           "Message TTL in hours (ops older than this are purged)",
                           "--max-buffer MAX_BUFFER=10485760",
                           "Max buffer size per vault in bytes (default 10 MB)",
                           "--p2p-port P2P_PORT=4001",
                           "libp2p Circuit Relay listen port (0 to disable)",
                           "--redis",
                           "redis://host:port[/db]",
                           "--metrics-listen",
                           "Prometheus metrics at /metrics",
                           "--p2p-identity",
                           "PATH",
                           "--p2p-max-connections N=4096",
                           "--registrations-per-ip N/PERIOD=64/1h",
                           "--push-bytes-per-ip BYTES/PERIOD=64MiB/5m",
                           "--pair-sessions-per-ip N/PERIOD=4096/10m",
                           "--max-stored-bytes BYTES=off",
                           "--min-free-disk BYTES=67108864",
                           "--db-timeout MS=5000",
                           "--redis-timeout MS=5000",
                           "--threads N=auto",
                           "one per CPU this process may use",
                           "--p2p-listen MULTIADDR",
                           "--p2p-announce MULTIADDR",
                           "--p2p-tls-cert PATH",
                           "--p2p-tls-key PATH",
                           "--trusted-proxy CIDR",
                           "X-Forwarded-For",
                           "PROXY protocol v2"}) {
    // The trailing `text` is looked for in standard output only: help that was asked for goes
    // there, while the usage errors in the next test are expected on standard error.
    EXPECT_THAT(help.out, HasSubstr(text));
  }
  auto version = run_relay({"-V"});
  EXPECT_EQ(version.status, 0);
  // Compared in full, newline included, so a version bump has to change both this literal and the
  // one for `--version` below.
  EXPECT_EQ(version.out, "tarnwick-relay 1.0.0\n");
  EXPECT_EQ(run_relay({"--version"}).out, "tarnwick-relay 1.0.0\n");
}

// Each row is one command line and the pieces its error text must contain. Many rows sit one step
// outside a range: 65536 where 65535 is the largest port, 262143 where 262144 is the smallest
// budget, and 18446744073709551616, which is 2^64, where BoundaryValuesAreAccepted passes 2^64 -
// 1. Status 2 keeps these usage errors apart from the start-up failures further down, which exit
// with 1.
TEST(CommandLine, RefusalsExitTwoNamingOptionValueAndReason) {
  const struct {
    std::vector<std::string> args;
    // Each piece is searched for by itself in standard error, so their order in the row does not
    // matter. Quoted pieces such as "'65536'" check that the value is echoed as it was typed.
    std::vector<std::string> mentions;
  } cases[] = {
      {{"--mode", "Stateless"}, {"--mode", "'Stateless'", "stateless"}},
      {{"--mode=stateles"}, {"--mode", "'stateles'"}},
      {{"--listen", "a:1", "--listen", "b:2"}, {"--listen", "multiple times"}},
      {{"-l", "a:1", "--listen=b:2"}, {"--listen", "multiple times"}},
      {{"--p2p-port", "65536"}, {"--p2p-port", "'65536'", "0..=65535"}},
      {{"--p2p-port", "-1"}, {"--p2p-port", "'-1'"}},
      {{"--ttl-hours", "1.5"}, {"--ttl-hours", "'1.5'", "invalid digit"}},
      {{"--ttl-hours", "+3"}, {"--ttl-hours", "'+3'"}},
      {{"--max-buffer", "18446744073709551616"}, {"--max-buffer", "too large"}},
      {{"--bogus"}, {"'--bogus'", "unexpected"}},
      {{"--db"}, {"--db", "value is required"}},
      {{"extra"}, {"'extra'", "unexpected"}},
      {{"--p2p-idle-timeout", "0"}, {"--p2p-idle-timeout", "'0'", "1..="}},
      {{"--p2p-max-conns-per-ip", "many"}, {"--p2p-max-conns-per-ip", "'many'", "invalid digit"}},
      {{"--p2p-max-conns-per-ip", "0"}, {"--p2p-max-conns-per-ip", "'0'", "1..="}},
      {{"--p2p-max-connections", "0"}, {"--p2p-max-connections", "'0'", "1..="}},
      {{"--p2p-max-connections", "4294967296"}, {"--p2p-max-connections", "'4294967296'", "0..=4294967295"}},
      {{"--p2p-stream-buffer-budget", "262143"},
       {"--p2p-stream-buffer-budget", "'262143'", "262144..="}},  // less than one stream window
      {{"--db-connections", "0"}, {"--db-connections", "'0'", "1..="}},
      {{"--db-connections", "10001"}, {"--db-connections", "'10001'"}},
      {{"--redis", "http://127.0.0.1:6379"}, {"--redis", "'http://127.0.0.1:6379'", "redis://"}},
      {{"--redis", "redis://127.0.0.1:65536"}, {"--redis", "port"}},
      {{"--redis", "redis://127.0.0.1/16"}, {"--redis", "database"}},
      {{"--redis"}, {"--redis", "value is required"}},
      {{"--registrations-per-ip", "64"}, {"--registrations-per-ip", "'64'", "N/PERIOD"}},
      {{"--push-bytes-per-ip", "1TB/1h"}, {"--push-bytes-per-ip", "'1TB/1h'", "unknown unit 'TB'"}},
      {{"--pair-sessions-per-ip", "0/1m"}, {"--pair-sessions-per-ip", "'0/1m'", "at least 1"}},
      {{"--max-stored-bytes", "lots"}, {"--max-stored-bytes", "'lots'", "invalid digit"}},
      {{"--min-free-disk", "-1"}, {"--min-free-disk", "'-1'", "invalid digit"}},
      {{"--db-timeout", "0"}, {"--db-timeout", "'0'", "1..=600000"}},
      {{"--db-timeout", "1.5"}, {"--db-timeout", "'1.5'", "invalid digit"}},
      {{"--redis-timeout", "600001"}, {"--redis-timeout", "'600001'", "1..=600000"}},
      {{"--threads", "0"}, {"--threads", "'0'", "1..="}},
      {{"--threads", "1025"}, {"--threads", "'1025'", "..=1024"}},
      {{"--threads", "two"}, {"--threads", "'two'", "invalid digit"}},
      {{"--p2p-listen", "0.0.0.0:4001"}, {"--p2p-listen", "'0.0.0.0:4001'", "not a multiaddr"}},
      {{"--p2p-listen", "/dns4/relay.example/tcp/4001/ws"}, {"--p2p-listen", "/ip4/<address>/tcp/<port>"}},
      // UDP without QUIC on it: no listener serves it; the text names both shapes.
      {{"--p2p-listen", "/ip4/0.0.0.0/udp/4001"}, {"--p2p-listen", "/tls/ws", "/quic-v1"}},
      {{"--p2p-listen", "/ip4/0.0.0.0/tcp/4001", "--p2p-listen", "/ip4/0.0.0.0/tcp/443/wss"},
       {"/tls/ws", "--p2p-tls-cert", "--p2p-tls-key"}},
      {{"--p2p-listen", "/ip4/0.0.0.0/tcp/443/tls/ws", "--p2p-tls-cert", "c.pem"}, {"--p2p-tls-key"}},
      {{"--p2p-tls-cert", "c.pem", "--p2p-tls-key", "k.pem"}, {"--p2p-tls-cert", "'--p2p-listen'"}},
      {{"--p2p-listen", "/ip4/0.0.0.0/tcp/443/wss", "--p2p-tls-cert", "a.pem", "--p2p-tls-cert", "b.pem",
        "--p2p-tls-key", "k.pem"},
       {"--p2p-tls-cert", "multiple times"}},
      {{"--p2p-announce", "relay.example:443"}, {"--p2p-announce", "not a multiaddr"}},
      {{"--p2p-announce", "/dnsaddr/relay.example"}, {"--p2p-announce", "/dns4/<name>"}},
      {{"--p2p-announce", "/ip4/203.0.113.7/tcp/4001/p2p/12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq"},
       {"--p2p-announce", "without /p2p"}},
      {{"--trusted-proxy", "10.0.0.0/33"}, {"--trusted-proxy", "'10.0.0.0/33'", "0..=32"}},
      {{"--trusted-proxy", "127.0.0.1", "--trusted-proxy", "nginx"},
       {"--trusted-proxy", "'nginx'", "not an IPv4 or IPv6 address"}},
      {{"--trusted-proxy"}, {"--trusted-proxy", "value is required"}},
  };
  for (const auto& c : cases) {
    // The same expectations run for every row, so the trace is what tells which command line
    // failed.
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto result = run_relay(c.args);
    EXPECT_EQ(result.status, 2);
    EXPECT_EQ(result.out, "");  // no log line
    for (const auto& m : c.mentions) EXPECT_THAT(result.err, HasSubstr(m));
    EXPECT_THAT(result.err, HasSubstr("--help"));
  }
}

// A libpq key=value string is no file name: refused before anything is
// opened, naming the URI form and never echoing the value (its password).
TEST(CommandLine, ALibpqKeywordStringAsDbIsRefusedWithoutEchoingIt) {
  // The three strings vary what a detector could trip over: a short pair list, a password in the
  // middle of a longer list, and blanks around "=" with a quoted value that itself holds a blank.
  for (const std::string db : {"host=db password=secret", "dbname=tarnwick user=relay password=secret host=127.0.0.1",
                               "  host = db  password = 'se cret' "}) {
    SCOPED_TRACE(db);
    // The directory is made here, and so starts empty: whatever is found in it afterwards was
    // created by this run. Because the test made it, the test also removes it at the end of each
    // pass.
    const std::string workdir = make_temp_dir();
    // The health wait is off because this process is expected to end without ever serving a
    // request.
    RelayProcess relay({.args = {"--db", db, "--p2p-port", "0"}, .wait_healthy = false, .workdir = workdir});
    // Waiting comes before the logs are read, so that they are complete. A relay that still runs
    // after the limit yields nullopt, which is not equal to 2 and fails here as well.
    EXPECT_EQ(relay.wait_exit(), 2);
    EXPECT_EQ(relay.stdout_text(), "");
    const std::string err = relay.stderr_text();
    EXPECT_THAT(err, HasSubstr("'--db <DB>'"));
    EXPECT_THAT(err, HasSubstr("libpq key=value"));
    EXPECT_THAT(err, HasSubstr("postgresql://"));
    EXPECT_THAT(err, HasSubstr("postgres://"));
    EXPECT_THAT(err, Not(HasSubstr("secret")));
    // Needed beside the check above: the third string's password is 'se cret', which a search for
    // "secret" would not find.
    EXPECT_THAT(err, Not(HasSubstr("se cret")));
    std::vector<std::string> created;
    for (const auto& entry : std::filesystem::directory_iterator(workdir)) {
      const std::string name = entry.path().filename().string();
      // These two names are the files into which the harness captures the output; any other entry
      // would mean that the relay had opened or created something before refusing.
      if (name != "stdout.log" && name != "stderr.log") created.push_back(name);
    }
    EXPECT_TRUE(created.empty()) << ::testing::PrintToString(created);
    std::filesystem::remove_all(workdir);
  }
  // A file name with "=" that names no libpq keyword is still a file name.
  RelayProcess relay({.args = {"--db", "backup=1.db", "--p2p-port", "0"}});
  // The relative name is resolved against the relay's working directory. The constructor has
  // waited for /health, so the database file is expected to exist by now.
  EXPECT_TRUE(std::filesystem::exists(relay.workdir() + "/backup=1.db"));
}

// Zero and 2^64 - 1 are the two ends of the range for both the TTL and the buffer size. The first
// relay takes its options as separate words and the second in the "--name=value" form, so both
// spellings are covered. Both run at once, which works because port 0 turns the libp2p listener
// off and each gets its own HTTP port.
TEST(CommandLine, BoundaryValuesAreAccepted) {
  RelayProcess zeros({.args = {"--mode", "stateless", "--ttl-hours", "0", "--max-buffer", "0", "--p2p-port", "0"}});
  EXPECT_EQ(zeros.request("GET", "/health").status, 200);
  RelayProcess largest({.args = {"--mode=stateless", "--ttl-hours=18446744073709551615",
                                 "--max-buffer=18446744073709551615", "--p2p-port=0"}});
  EXPECT_EQ(largest.request("GET", "/health").status, 200);
}

// Reads the limits back from the log line of a running relay. The set-up table is expected to be
// the smaller of 256 and the connection limit: with 100 connections it shrinks to 100, with the
// default 4096 it stays at 256.
TEST(CommandLine, P2pLimitsReachTheRelayNode) {
  // A real port is needed, since 0 would disable the libp2p node whose limits are under test, and
  // the default 4001 could collide with another relay on the machine.
  const std::string p2p_port = std::to_string(free_port());
  RelayProcess relay(
      {.args = {"--mode", "stateless", "--p2p-port", p2p_port, "--p2p-idle-timeout", "9", "--p2p-max-conns-per-ip", "7",
                "--p2p-stream-buffer-budget", "262144", "--p2p-max-connections", "100"}});
  // The set-ups are part of the connections: their table shrinks with it.
  EXPECT_TRUE(relay.wait_for_log("libp2p limits: 100 connections (7 per IP address), 100 set-ups (64 per IP "
                                 "address), stream buffer budget 262144 bytes, idle timeout 9 s"))
      << relay.stdout_text();
  RelayProcess defaults({.args = {"--mode", "stateless", "--p2p-port", std::to_string(free_port())}});
  EXPECT_TRUE(defaults.wait_for_log("libp2p limits: 4096 connections (256 per IP address), 256 set-ups"))
      << defaults.stdout_text();
}

// The test itself occupies the port that the relay is told to use, then checks the exit status and
// the order of the two log lines.
TEST(Startup, ListenAddressInUseExitsOne) {
  boost::asio::io_context io;
  // Port 0 lets the system pick a free port, and the acceptor is already listening once
  // constructed. It has to stay in scope until the relay has exited. The relay's SO_REUSEADDR does
  // not get it past this, because Linux still refuses to bind a port on which another socket
  // listens.
  boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const std::string listen = "127.0.0.1:" + std::to_string(taken.local_endpoint().port());
  RelayProcess relay({.args = {"--mode", "stateless", "--p2p-port", "0"}, .listen = listen, .wait_healthy = false});
  EXPECT_EQ(relay.wait_exit(), 1);
  const std::string out = relay.stdout_text();
  // The "listening on" line is written before the bind is tried, so it also appears in a run that
  // fails. Its presence alone is no proof that the relay accepts connections.
  auto listening = out.find("INFO tarnwick_relay: Tarnwick relay listening on " + listen);
  auto failed = out.find("ERROR tarnwick_relay: failed to bind to " + listen + ": ");
  ASSERT_NE(listening, std::string::npos) << out;
  // Has to stop the test here: npos is the largest size_t, so a missing error line would otherwise
  // satisfy the comparison that follows.
  ASSERT_NE(failed, std::string::npos) << out;
  EXPECT_LT(listening, failed);
  EXPECT_THAT(out, HasSubstr("in use"));
}

// One line says where the records go: the database file's absolute path,
// or that registrations live in memory only.
TEST(Startup, LogNamesTheStoreInUse) {
  // The rows cover a plain name, a path with ".." that must be logged in its reduced form, an
  // SQLite URI whose scheme and query must not show, and the mode without a database. The SQLite
  // rows name their own database, which keeps the harness from giving the relay a PostgreSQL one.
  const struct {
    std::vector<std::string> args;
    std::string store;  // after "store: "; {} is the working directory
  } cases[] = {
      {{"--db", "relay.db"}, "SQLite database {}/relay.db"},
      {{"-d", "sub/../vaults.sqlite"}, "SQLite database {}/vaults.sqlite"},
      {{"--db", "file:uri.db?cache=private"}, "SQLite database {}/uri.db"},
      {{"--mode", "stateless"}, "vault registrations in memory, lost when the process ends"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    // Declared before the relay and therefore destroyed after it, so the process has ended by the
    // time the directory object goes.
    TempDir temp;
    const std::filesystem::path dir = temp.path();
    // The second row goes through "sub/..", which the file system resolves only if "sub" exists.
    std::filesystem::create_directory(dir / "sub");
    std::vector<std::string> args{"--p2p-port", "0"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RelayProcess relay({.args = args, .workdir = dir.string()});
    // The canonical form removes symbolic links, for systems whose temporary directory is reached
    // through one. fmt::runtime is needed because the pattern is not a compile-time constant; the
    // stateless row has no {} and fmt ignores the unused argument.
    const std::string store = fmt::format(fmt::runtime(c.store), std::filesystem::canonical(dir).string());
    // Exactly one match is required, so a store line that is logged twice fails too.
    EXPECT_EQ(lines_with(relay.stdout_text(), " INFO tarnwick_relay: store: " + store).size(), 1u)
        << relay.stdout_text();
  }
}

// Names under .invalid are reserved and never resolve. The expected text stops after the colon
// because the resolver's wording differs between systems.
TEST(Startup, UnresolvableListenAddressExitsOne) {
  RelayProcess relay({.args = {"--mode", "stateless", "--p2p-port", "0"},
                      .listen = "no-such-host.invalid:3030",
                      .wait_healthy = false});
  EXPECT_EQ(relay.wait_exit(), 1);
  EXPECT_THAT(relay.stdout_text(), HasSubstr("ERROR tarnwick_relay: failed to bind to no-such-host.invalid:3030: "));
}

TEST(Startup, RedisThatDoesNotAnswerExitsOne) {
  // A port nobody listens on (taken, then given back).
  const std::string uri = "redis://127.0.0.1:" + std::to_string(free_port()) + "/3";
  // The Redis connection is checked in both modes, as neither may start without it once --redis is
  // given.
  for (const char* mode : {"stateless", "store-and-forward"}) {
    SCOPED_TRACE(mode);
    RelayProcess relay({.args = {"--mode", mode, "--p2p-port", "0", "--redis", uri}, .wait_healthy = false});
    EXPECT_EQ(relay.wait_exit(), 1);
    const std::string out = relay.stdout_text();
    EXPECT_THAT(out, HasSubstr("ERROR tarnwick_relay: failed to connect to Redis '" + uri + "': ")) << out;
    EXPECT_THAT(out, HasSubstr("Connection refused"));
    // Unlike a failed bind, this failure must come before the "listening on" line is logged.
    EXPECT_THAT(out, Not(HasSubstr("listening on")));
  }
}

// Holds this thread, and so the relays it starts (a child inherits the
// mask), to the first `n` CPUs it may use, while it lives.
class CpuMask {
 public:
  // Takes the lowest-numbered CPUs out of the current mask: with CPUs 2, 5 and 7 allowed and n =
  // 2, the new mask holds 2 and 5. CPUs outside the current mask are skipped and not counted.
  explicit CpuMask(int n) {
    // The pid 0 means the calling thread. This must run before the mask is changed, since the loop
    // and the destructor both use the saved value.
    sched_getaffinity(0, sizeof saved_, &saved_);
    cpu_set_t held;
    CPU_ZERO(&held);
    for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < n; ++cpu) {
      if (CPU_ISSET(cpu, &saved_)) {
        CPU_SET(cpu, &held);
        ++taken;
      }
    }
    // An empty mask is refused by the kernel, so n = 0 or a failed read above leaves this false.
    // The test has to check applied() before it relies on the mask.
    applied_ = sched_setaffinity(0, sizeof held, &held) == 0;
  }
  // Also runs when an ASSERT leaves the test early, so later tests in this process get their CPUs
  // back.
  ~CpuMask() { sched_setaffinity(0, sizeof saved_, &saved_); }
  bool applied() const { return applied_; }
  // Returns 1 when the mask cannot be read, which makes the caller skip its test.
  static int allowed() {
    cpu_set_t mask;
    return sched_getaffinity(0, sizeof mask, &mask) == 0 ? CPU_COUNT(&mask) : 1;
  }

 private:
  cpu_set_t saved_{};
  bool applied_ = false;
};

// Descriptors the process holds on `path` (one per SQLite connection, and
// the write-ahead log's).
int descriptors_on(int pid, const std::filesystem::path& path) {
  int n = 0;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    std::error_code ec;
    // A descriptor may be closed between the listing and this read. The error_code overload then
    // returns an empty path, which adds 0, where the other overload would throw.
    n += std::filesystem::read_symlink(fd.path(), ec) == path;
  }
  return n;
}

// Checks that the automatic thread count follows the CPU mask, that --threads overrides it, and
// that the number of SQLite connections follows the thread count. With 8 CPUs allowed the mask
// holds 2; with 2 allowed it holds 1, where the relay logs one io thread but is still expected to
// open two readers.
TEST(Startup, ThreadPoolsFollowTheCpusTheProcessMayUse) {
  const int allowed = CpuMask::allowed();
  if (allowed < 2) GTEST_SKIP() << "one CPU: no mask can hold the relay to fewer";
  // Fewer than this process may use, so that the mask decides.
  const int held_to = allowed > 2 ? 2 : 1;
  // Must come before any relay is started, as a process takes over the mask at its creation, and
  // must live until the last one has been started.
  CpuMask mask(held_to);
  ASSERT_TRUE(mask.applied());
  const struct {
    std::vector<std::string> args;
    std::string line;
    int readers;  // SQLite reader connections: as many, at least 2
  } cases[] = {
      {{},
       fmt::format("INFO tarnwick_relay: io threads: {} (auto; {} CPU(s) usable)", held_to, held_to),
       std::max(2, held_to)},
      {{"--threads", "3"},
       fmt::format("INFO tarnwick_relay: io threads: 3 (set by --threads; {} CPU(s) usable)", held_to),
       3},
      {{"--threads=5"},
       fmt::format("INFO tarnwick_relay: io threads: 5 (set by --threads; {} CPU(s) usable)", held_to),
       5},
  };
  std::optional<int> others;  // the writer's and the log's descriptors
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // The database is named explicitly: without --db the harness may hand the relay a PostgreSQL
    // database, and there would be no file descriptors to count.
    std::vector<std::string> args = {"--p2p-port", "0", "--db", "relay.db"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RelayProcess relay({.args = args});
    EXPECT_THAT(relay.stdout_text(), HasSubstr(c.line)) << relay.stdout_text();
    const int on_db = descriptors_on(relay.pid(), std::filesystem::path(relay.workdir()) / "relay.db");
    // The first case sets the baseline and the later ones are held to it, so no fixed total is
    // written down. If 2 readers gave 4 descriptors, the remainder would be 2, and 3 and 5 threads
    // would have to give 5 and 7.
    if (!others) others = on_db - c.readers;
    EXPECT_EQ(on_db - c.readers, *others) << on_db << " descriptors on the database";
  }
}

TEST(Logging, LinesCarryUtcMicrosecondsLevelAndTarget) {
  RelayProcess relay({.args = {"--mode", "stateless", "--p2p-port", "0"}});
  const std::string out = relay.stdout_text();
  // The raw string passes the backslashes to the regex unchanged. The two blanks before INFO are
  // part of the format, and the port is left open because each run gets another one.
  const std::regex line(
      R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z  INFO tarnwick_relay: Tarnwick relay listening on 127\.0\.0\.1:\d+)");
  EXPECT_TRUE(std::regex_search(out, line)) << out;
  // The stateless warning comes first.
  const std::string first_line = out.substr(0, out.find('\n'));
  EXPECT_THAT(
      first_line,
      HasSubstr(
          " WARN tarnwick_relay: relay started in stateless mode: payload buffering disabled (realtime relay only)"));
}

TEST(Logging, FilterVariable) {
  {
    // The constructor has waited for /health, so an empty log here means that the filter dropped
    // the lines, including the stateless warning, and not that the relay had yet to start.
    RelayProcess quiet({.args = {"--mode", "stateless", "--p2p-port", "0"}, .env = {"TARNWICK_LOG=error"}});
    EXPECT_EQ(quiet.stdout_text(), "");
  }
  {
    // The entry for the target wins over the general level: "warn" alone would drop this INFO
    // line.
    RelayProcess targeted(
        {.args = {"--mode", "stateless", "--p2p-port", "0"}, .env = {"TARNWICK_LOG=warn,tarnwick_relay=info"}});
    EXPECT_THAT(targeted.stdout_text(), HasSubstr("Tarnwick relay listening on"));
  }
  {
    // "loud" is no level. The relay still comes up, logs nothing to standard output and names the
    // variable on standard error.
    RelayProcess broken(
        {.args = {"--mode", "stateless", "--p2p-port", "0"}, .env = {"TARNWICK_LOG=tarnwick_relay=loud"}});
    EXPECT_EQ(broken.stdout_text(), "");
    EXPECT_THAT(broken.stderr_text(), HasSubstr("TARNWICK_LOG"));
  }
  {
    // NO_COLOR set to an empty value does not turn colour off, so escape sequences are expected
    // even though standard output goes to a file.
    RelayProcess coloured({.args = {"--mode", "stateless", "--p2p-port", "0"}, .env = {"NO_COLOR="}});
    EXPECT_THAT(coloured.stdout_text(), HasSubstr("\x1b["));
  }
}

// The bodies are compared as whole strings, so key order and the lack of blanks count. The first
// relay names neither mode nor database: it checks the default mode, and it runs against
// PostgreSQL when the harness is set up for that, with the same report expected.
TEST(Health, ReportInBothModes) {
  RelayProcess store({.args = {"--p2p-port", "0"}});
  auto res = store.request("GET", "/health");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.header("content-type"), "application/json");
  EXPECT_EQ(res.body,
            R"({"buffering":"enabled","mode":"store-and-forward","protocol":"tarnwick-relay-3","status":"ok"})");

  RelayProcess stateless({.args = {"--mode", "stateless", "--p2p-port", "0"}});
  EXPECT_EQ(stateless.request("GET", "/health").body,
            R"({"buffering":"disabled","mode":"stateless","protocol":"tarnwick-relay-3","status":"ok"})");
}

TEST(Health, MethodsAndUnknownRoutes) {
  RelayProcess relay({.args = {"--mode", "stateless", "--p2p-port", "0"}});
  auto post = relay.request("POST", "/health");
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.body, "");
  // The exact text matters here, with no blank after the comma.
  EXPECT_EQ(post.header("allow"), "GET,HEAD");

  auto head = relay.request("HEAD", "/health");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  // A HEAD reply carries the length that GET would send, without the body. Comparing with a live
  // GET keeps this valid when the report's text changes.
  EXPECT_EQ(head.header("content-length"), std::to_string(relay.request("GET", "/health").body.size()));

  auto unknown = relay.request("GET", "/nothing/here");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, "");
}

}  // namespace
}  // namespace tarnwick::testing
