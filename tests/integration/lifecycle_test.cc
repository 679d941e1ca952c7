// The relay's life through the real binary: a stable libp2p identity kept in
// a file (--p2p-identity), and the orderly shutdown on SIGTERM and SIGINT
// (acknowledged pushes kept, waiting long polls answered, idle connections
// closed, also many of one address as behind a balancer, the store closed,
// exit 0; a second signal ends it at once).
#include "tests/integration/idle_connections.h"
#include "tests/integration/metrics_scrape.h"
#include "tests/integration/nginx_process.h"
#include "tests/integration/push_load.h"
#include "tests/integration/relay_process.h"
#include "tests/integration/sync_client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

namespace tarnwick::testing {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using ::testing::HasSubstr;
using ::testing::Not;
using Clock = std::chrono::steady_clock;

// ---- The identity file.

std::string peer_id_in(const RelayProcess& relay) {
  // `m` keeps iterators into `log`, so the text must be a named string that outlives the match.
  // The character class stops the id at the first character outside it. Without a match the result
  // is empty, which callers have to rule out before comparing ids.
  std::smatch m;
  const std::string log = relay.stdout_text();
  if (!std::regex_search(log, m, std::regex("Relay PeerId: (12D3Koo[1-9A-HJ-NP-Za-km-z]+)"))) return {};
  return m[1];
}

// The identity and the database both live in `dir`, so a second relay given the same directory
// meets what the first one left there. The directory has to outlive each relay started with these
// options.
RelayProcess::Options with_identity(const std::string& dir, unsigned short p2p_port) {
  return {.args = {"--p2p-port", std::to_string(p2p_port), "--p2p-identity", dir + "/p2p_identity", "--db",
                   dir + "/relay.db"}};
}

// The mask drops the file type and keeps the permission bits: 0100600 becomes 0600. The failure
// value has bits above 07777, so a missing file can't be mistaken for one with some real mode.
unsigned file_mode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0xFFFFu;
}

// The temporary stream is closed at the end of its statement, so the bytes are on file before the
// mode changes. Setting the mode last also keeps the umask out of it and lets a file end up
// without owner write, as 0404 needs.
void write_file(const std::string& path, const std::string& bytes, fs::perms mode) {
  std::ofstream(path, std::ios::binary) << bytes;
  fs::permissions(path, mode);
}

TEST(P2pIdentity, TwoStartsWithOneFileGiveOnePeerId) {
  TempDir dir;
  const std::string key = dir.path() + "/p2p_identity";
  // Both starts use this one port, so the first relay has to be gone before the second begins; the
  // inner block sees to that.
  const unsigned short p2p_port = free_port();
  std::string first;
  {
    RelayProcess relay(with_identity(dir.path(), p2p_port));
    ASSERT_TRUE(relay.wait_for_log("libp2p relay listening on /ip4/127.0.0.1/"));
    first = peer_id_in(relay);
    // Two failed lookups would both give an empty id and compare equal further down, so an empty
    // first id has to stop the test here.
    ASSERT_FALSE(first.empty()) << relay.stdout_text();
    EXPECT_THAT(relay.stdout_text(), HasSubstr("INFO tarnwick_relay: libp2p identity created in " + key));
    EXPECT_THAT(relay.stdout_text(),
                HasSubstr(fmt::format("libp2p relay listening on /ip4/127.0.0.1/tcp/{}/p2p/{}", p2p_port, first)));
    EXPECT_THAT(relay.request("GET", "/health").body, HasSubstr(R"("p2p_relay":{"enabled":true})"));
  }
  EXPECT_EQ(file_mode(key), 0600u);
  EXPECT_EQ(fs::file_size(key), 68u);

  RelayProcess again(with_identity(dir.path(), p2p_port));
  ASSERT_TRUE(again.wait_for_log("libp2p relay listening on /ip4/127.0.0.1/"));
  // Equal ids alone show the identity was kept; the log line checked next shows it came from the
  // file and was not created again.
  EXPECT_EQ(peer_id_in(again), first);
  EXPECT_THAT(again.stdout_text(), HasSubstr("INFO tarnwick_relay: libp2p identity read from " + key));
  EXPECT_THAT(again.request("GET", "/health").body, HasSubstr(R"("p2p_relay":{"enabled":true})"));

  // Without the option the identity stays a new one each start.
  RelayProcess ephemeral({.args = {"--p2p-port", std::to_string(free_port())}});
  ASSERT_TRUE(ephemeral.wait_for_log("Relay PeerId: "));
  EXPECT_NE(peer_id_in(ephemeral), first);
  EXPECT_THAT(ephemeral.stdout_text(), Not(HasSubstr("libp2p identity")));
}

// Each case puts one unusable identity in a fresh directory, starts a relay on it, and expects a
// single error line naming the file and the reason, no PeerId, and an HTTP API that still answers
// without the p2p part.
TEST(P2pIdentity, RefusedFilesLeaveTheApiWithoutANode) {
  // A valid key made by the relay itself, for the cases that spoil only its mode.
  TempDir made;
  {
    RelayProcess relay(with_identity(made.path(), free_port()));
    // The PeerId line shows that the relay has its identity; the block then ends this relay before
    // the file is read.
    ASSERT_TRUE(relay.wait_for_log("Relay PeerId")) << relay.stdout_text();
  }
  std::string valid;
  {
    std::ifstream in(made.path() + "/p2p_identity", std::ios::binary);
    // Stream-buffer iterators copy the bytes as they are, whereas formatted reading would skip
    // those that look like whitespace. The `{}` is the end iterator.
    valid.assign(std::istreambuf_iterator<char>(in), {});
  }
  // The next lines index byte 67, the last of 68, and the text case below relies on having the
  // same length as a real file.
  ASSERT_EQ(valid.size(), 68u);
  std::string wrong_half = valid;
  // Flipping the lowest bit of the last byte leaves the length at 68, so this case can be refused
  // only for its content.
  wrong_half[67] = static_cast<char>(wrong_half[67] ^ 1);

  // Each row spoils one thing: the content rows have mode 0600, and the mode rows have valid
  // bytes. The modes add up to the octal text in the reason, for example 0400 + 0200 + 0040 =
  // 0640.
  const struct {
    const char* why;
    std::string bytes;  // empty: a directory in its place
    fs::perms mode;
    const char* reason;
  } cases[] = {
      {"empty file", std::string(), fs::perms::owner_read | fs::perms::owner_write, "malformed p2p identity"},
      {"public half off by one bit", wrong_half, fs::perms::owner_read | fs::perms::owner_write,
       "malformed p2p identity"},
      {"one trailing byte", valid + "x", fs::perms::owner_read | fs::perms::owner_write, "malformed p2p identity"},
      {"text instead of bytes", std::string(68, 'k'), fs::perms::owner_read | fs::perms::owner_write,
       "malformed p2p identity"},
      {"readable by the group", valid, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read,
       "is accessible to group or others (mode 0640): make it 0600"},
      {"readable by everyone", valid, fs::perms::owner_read | fs::perms::others_read,
       "is accessible to group or others (mode 0404): make it 0600"},
      {"a directory", "", fs::perms::owner_all, "is not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    TempDir dir;
    const std::string key = dir.path() + "/p2p_identity";
    // The directory case is picked by its `why` text, because the empty-file case has empty
    // `bytes` as well. Changing that text in the table means changing it here too.
    if (std::string(c.why) == "a directory") {
      fs::create_directory(key);
    } else {
      write_file(key, c.bytes, c.mode);
    }
    RelayProcess relay(with_identity(dir.path(), free_port()));
    ASSERT_TRUE(relay.wait_for_log("failed to start libp2p relay: ")) << relay.stdout_text();
    const auto lines = lines_with(relay.stdout_text(), "failed to start libp2p relay: ");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], HasSubstr("ERROR tarnwick_relay: failed to start libp2p relay: "));
    EXPECT_THAT(lines[0], HasSubstr(key));
    EXPECT_THAT(lines[0], HasSubstr(c.reason));
    EXPECT_THAT(relay.stdout_text(), Not(HasSubstr("Relay PeerId")));
    // A refused identity costs only the libp2p node: health still answers 200, and its body leaves
    // out `p2p_relay` altogether instead of reporting it as disabled.
    const HttpReply health = relay.request("GET", "/health");
    EXPECT_EQ(health.status, 200);
    EXPECT_THAT(health.body, Not(HasSubstr("p2p_relay")));
    // Never rewritten.
    if (!c.bytes.empty()) EXPECT_EQ(fs::file_size(key), c.bytes.size());
  }
}

// ---- Shutdown.

constexpr int VAULTS = 4;
constexpr int DEVICES_PER_VAULT = 4;  // 16 clients
const std::string TOKEN = "lifecycle-token";
// The whole shutdown stays within this (the relay's drain limit and the close).
constexpr milliseconds SHUTDOWN_BOUND{10000};

// The number is zero-padded to twelve digits to keep the UUID shape: 3 gives a last group of
// 000000000003.
std::string vault_id(int v) { return fmt::format("5eed5eed-0000-4000-8000-{:012}", v); }

// `status` is empty when the relay had not exited within the wait, `took` runs from just before
// the signal to the end of that wait, and `acked` sums the acknowledged ops of all pushers.
struct LoadOutcome {
  std::optional<int> status;
  milliseconds took{0};
  std::size_t acked = 0;
};

// 16 clients push for a moment, then `signal` reaches the relay; the clients
// run until their pushes fail.
LoadOutcome signal_under_push_load(RelayProcess& relay, std::vector<LoadPusher>& pushers, int signal) {
  // The threads hold references to `stop` and to the elements of `pushers`, so they must all be
  // joined before this function returns, and the vector must not grow meanwhile.
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (LoadPusher& p : pushers)
    threads.emplace_back([&p, &stop, port = relay.port()] { p.push_until_gone(port, stop); });
  // The pause lets acknowledgements build up, so the signal lands in the middle of running
  // traffic.
  std::this_thread::sleep_for(milliseconds(600));
  const auto sent = Clock::now();
  ::kill(relay.pid(), signal);
  LoadOutcome out;
  // The wait is 2 s longer than the bound (12 s against 10 s), so a relay that is merely slow
  // still yields its exit status and fails on `took` instead.
  out.status = relay.wait_exit(SHUTDOWN_BOUND + milliseconds(2000));
  out.took = std::chrono::duration_cast<milliseconds>(Clock::now() - sent);
  // Set only once the wait is over, so the clients go on pushing throughout the shutdown, and
  // before the joins.
  stop = true;
  for (auto& t : threads) t.join();
  // The results are read after the joins, when no thread writes them any more. The streamed
  // `faults.front()` is evaluated only if the check fails, that is when there is a fault to show.
  for (const LoadPusher& p : pushers) {
    out.acked += p.acked.size();
    EXPECT_TRUE(p.faults.empty()) << p.device << ": " << p.faults.front();
  }
  return out;
}

// Integer division spreads the clients over the vaults: 0 to 3 go to vault 0, 4 to 7 to vault 1,
// and 12 to 15 to vault 3. Device names run from d0 to d15 and are unique across vaults.
std::vector<LoadPusher> make_pushers() {
  std::vector<LoadPusher> pushers;
  for (int i = 0; i < VAULTS * DEVICES_PER_VAULT; ++i) {
    pushers.push_back(LoadPusher{
        .index = i, .vault = vault_id(i / DEVICES_PER_VAULT), .device = fmt::format("d{}", i), .token = TOKEN});
  }
  return pushers;
}

// Rebuilds the same vault ids that make_pushers() handed out, then compares what `relay` serves
// for them with what the pushers recorded as acknowledged.
void expect_all_kept(const RelayProcess& relay, const std::vector<LoadPusher>& pushers) {
  std::vector<std::string> vaults;
  for (int v = 0; v < VAULTS; ++v) vaults.push_back(vault_id(v));
  expect_all_acknowledged(relay.port(), vaults, pushers);
}

TEST(Shutdown, SignalUnderPushLoadKeepsEveryAcknowledgedPushAndExitsZero) {
  for (int signal : {SIGTERM, SIGINT}) {
    const std::string name = signal == SIGTERM ? "SIGTERM" : "SIGINT";
    SCOPED_TRACE(name);
    TempDir dir;
    // Both relays of a round get these options, and the shared working directory is what lets the
    // second one open the first one's store.
    const RelayProcess::Options options{.args = {"--p2p-port", "0", "--max-buffer", "1073741824"},
                                        .workdir = dir.path()};
    // Declared outside the inner block because the acknowledgements recorded under the first relay
    // are checked against the second.
    std::vector<LoadPusher> pushers = make_pushers();
    {
      RelayProcess relay(options);
      for (int v = 0; v < VAULTS; ++v) {
        // The extra parentheses are needed: the preprocessor would otherwise split the macro's
        // arguments at the commas inside the braces.
        ASSERT_EQ((VaultClient{relay.port(), vault_id(v), TOKEN}.register_vault().status), 200);
      }
      const LoadOutcome load = signal_under_push_load(relay, pushers, signal);
      EXPECT_EQ(load.status, std::optional<int>(0)) << relay.stdout_text();
      EXPECT_LT(load.took, SHUTDOWN_BOUND);
      // With nothing acknowledged, the check after the restart would have nothing to look for and
      // would pass emptily.
      EXPECT_GT(load.acked, 0u);
      std::printf("%s: %zu ops acknowledged, exit after %lld ms\n", name.c_str(), load.acked,
                  static_cast<long long>(load.took.count()));
      const std::string log = relay.stdout_text();
      EXPECT_EQ(lines_with(log, "INFO tarnwick_relay: shutting down on " + name).size(), 1u);
      EXPECT_EQ(lines_with(log, "INFO tarnwick_relay: shutdown complete").size(), 1u);
      EXPECT_THAT(log, Not(HasSubstr("ERROR")));
    }
    // The store was closed: its WAL copied back and removed.
    const std::string wal = dir.path() + "/relay.db-wal";
    // `exists` comes first because `file_size` throws on a missing file. This has to run before
    // the second relay opens the database, which may start a WAL of its own.
    EXPECT_TRUE(!fs::exists(wal) || fs::file_size(wal) == 0) << fs::file_size(wal) << " bytes left in the WAL";
    RelayProcess again(options);
    expect_all_kept(again, pushers);
  }
}

TEST(Shutdown, StatelessPushLoadEndsWithExitZero) {
  RelayProcess relay({.args = {"--mode", "stateless", "--p2p-port", std::to_string(free_port())}});
  // The libp2p node must be up before the load starts, so that the shutdown has a running node to
  // end as well.
  ASSERT_TRUE(relay.wait_for_log("Relay PeerId"));
  for (int v = 0; v < VAULTS; ++v) {
    ASSERT_EQ((VaultClient{relay.port(), vault_id(v), TOKEN}.register_vault().status), 200);
  }
  std::vector<LoadPusher> pushers = make_pushers();
  const LoadOutcome load = signal_under_push_load(relay, pushers, SIGTERM);
  EXPECT_EQ(load.status, std::optional<int>(0)) << relay.stdout_text();
  EXPECT_LT(load.took, SHUTDOWN_BOUND);
  EXPECT_GT(load.acked, 0u);
  EXPECT_EQ(lines_with(relay.stdout_text(), "INFO tarnwick_relay: shutdown complete").size(), 1u);
}

TEST(Shutdown, WaitingLongPollsAnswerAtOnceAsAtTheirDeadline) {
  RelayProcess relay({.args = {"--mode", "stateless", "--p2p-port", "0"}, .env = {"TARNWICK_LOG=debug"}});
  std::vector<std::unique_ptr<PendingRequest>> pulls;
  std::vector<VaultClient> clients;
  for (int v = 0; v < 3; ++v) {
    clients.push_back(VaultClient{relay.port(), vault_id(v), TOKEN});
    ASSERT_EQ(clients.back().register_vault().status, 200);
    pulls.push_back(clients.back().pull_pending("wait_ms=30000"));
  }
  const auto deadline = Clock::now() + milliseconds(10000);
  // The signal may go out only when every pull is seen waiting, since one arriving later could
  // find the relay already refusing connections.
  while (lines_with(relay.stdout_text(), "stateless waiting up to 30000 ms").size() < pulls.size() &&
         Clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(20));
  }
  // The loop also ends at its deadline, so the count is checked again to tell the two endings
  // apart.
  ASSERT_EQ(lines_with(relay.stdout_text(), "stateless waiting up to 30000 ms").size(), pulls.size());

  const auto sent = Clock::now();
  ::kill(relay.pid(), SIGTERM);
  for (auto& pull : pulls) {
    // The pulls asked to wait 30 s, so an answer within 3 s can't come from their own deadline,
    // only from the shutdown.
    auto reply = pull->wait(milliseconds(3000));
    ASSERT_TRUE(reply.has_value()) << "a waiting pull was not answered at once";
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, EMPTY_PULL) << "the answer its deadline would give";
    EXPECT_EQ(reply->header("connection"), "close");
  }
  EXPECT_LT(Clock::now() - sent, milliseconds(3000));
  EXPECT_EQ(relay.wait_exit(SHUTDOWN_BOUND), std::optional<int>(0));
  // Counted after the exit, when the log is complete. The earlier "stateless waiting up to 30000
  // ms" lines don't contain this text and so don't add to it.
  EXPECT_EQ(lines_with(relay.stdout_text(), "wait_ms=30000").size(), pulls.size()) << "each answered and logged";
}

// A connection holding a request in flight (a push whose body stops half way).
struct StalledPush {
  // Must stay declared before `socket`: members are built in this order and destroyed in reverse,
  // and the socket needs its context for its whole life.
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket{io};
  explicit StalledPush(unsigned short port) {
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), port});
    // Doubled braces are fmt's escape for one brace, so the body sent is `{"ops":[`, 8 of the 1000
    // bytes announced. The relay is left waiting for the other 992 until this object closes the
    // socket. The push names vault 0, which the tests register first.
    const std::string head =
        fmt::format("POST /vault/{}/ops HTTP/1.1\r\nHost: x\r\nX-Tarnwick-Protocol: 3\r\nAuthorization: Bearer {}\r\n"
                    "Content-Type: application/json\r\nContent-Length: 1000\r\n\r\n{{\"ops\":[",
                    vault_id(0), TOKEN);
    boost::asio::write(socket, boost::asio::buffer(head));
  }
};

TEST(Shutdown, DrainWaitsForRequestsInFlightAndASecondSignalEndsItAtOnce) {
  RelayProcess relay({.args = {"--p2p-port", "0", "--mode", "stateless", "--metrics-listen", "127.0.0.1:0"}});
  const unsigned short metrics_port = metrics_port_from_log(relay);
  ASSERT_EQ((VaultClient{relay.port(), vault_id(0), TOKEN}.register_vault().status), 200);
  // Shows that the metrics port answers before the signal, so the failure expected from it later
  // means that the listener was closed.
  ASSERT_EQ(http_request(metrics_port, "GET", "/metrics").status, 200);
  StalledPush stalled(relay.port());
  // Gives the relay time to read the request head, so that the connection counts as busy and not
  // as idle when the signal comes.
  std::this_thread::sleep_for(milliseconds(200));
  ::kill(relay.pid(), SIGTERM);
  // The checks below hold only once the relay has taken up the signal, hence the wait for its log
  // line.
  ASSERT_TRUE(relay.wait_for_log("shutting down on SIGTERM"));
  EXPECT_FALSE(relay.wait_exit(milliseconds(700)).has_value()) << "the drain did not wait for the request in flight";
  // New connections are refused meanwhile, on the metrics port too.
  EXPECT_ANY_THROW(relay.request("GET", "/health"));
  EXPECT_ANY_THROW(http_request(metrics_port, "GET", "/metrics"));

  const auto sent = Clock::now();
  ::kill(relay.pid(), SIGINT);
  // An exit cut short by a second signal reports 128 plus the signal number: SIGINT is 2, so 130.
  // The second signal need not be the same as the first.
  EXPECT_EQ(relay.wait_exit(milliseconds(2000)), std::optional<int>(128 + SIGINT));
  EXPECT_LT(Clock::now() - sent, milliseconds(2000));
  EXPECT_EQ(
      lines_with(relay.stdout_text(), "WARN tarnwick_relay: second SIGINT during shutdown: exiting at once").size(),
      1u);
  EXPECT_THAT(relay.stdout_text(), Not(HasSubstr("shutdown complete")));
}

TEST(Shutdown, DrainIsBoundedThenTheRelayExitsZero) {
  RelayProcess relay({.args = {"--p2p-port", "0", "--mode", "stateless"}});
  ASSERT_EQ((VaultClient{relay.port(), vault_id(0), TOKEN}.register_vault().status), 200);
  StalledPush stalled(relay.port());
  std::this_thread::sleep_for(milliseconds(200));
  const auto sent = Clock::now();
  ::kill(relay.pid(), SIGINT);
  // The stalled push never completes, so only the drain limit can end the wait. Closing a busy
  // connection at that limit still counts as an orderly exit with status 0.
  EXPECT_EQ(relay.wait_exit(SHUTDOWN_BOUND + milliseconds(2000)), std::optional<int>(0));
  const auto took = Clock::now() - sent;
  // The relay's own message gives the limit as 9 s; the lower bound of 8.5 s leaves some room for
  // timing, and the upper one is the 10 s for the whole shutdown.
  EXPECT_GE(took, milliseconds(8500)) << "the request in flight was cut before the drain limit";
  EXPECT_LT(took, SHUTDOWN_BOUND);
  EXPECT_EQ(lines_with(relay.stdout_text(),
                       "WARN tarnwick_relay: shutdown: 1 HTTP connection(s) still busy after 9 s, closing them")
                .size(),
            1u);
  EXPECT_EQ(lines_with(relay.stdout_text(), "INFO tarnwick_relay: shutdown complete").size(), 1u);
}

TEST(Shutdown, IdleKeepAliveConnectionsCloseAtOnce) {
  RelayProcess relay({.args = {"--p2p-port", "0", "--mode", "stateless"}});
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  socket.connect({boost::asio::ip::make_address("127.0.0.1"), relay.port()});
  boost::asio::write(socket, boost::asio::buffer(request_text("GET", "/health", {}, {}, true)));
  // Read the whole answer (its length is known: read until the body's closing brace).
  std::string got;
  char chunk[1024];
  // The answer may arrive in pieces, so the search runs over everything received so far. This
  // overload of read_some throws if the relay closes early, which ends the loop.
  while (got.find("\"status\":\"ok\"}") == std::string::npos) {
    got.append(chunk, socket.read_some(boost::asio::buffer(chunk)));
  }
  EXPECT_THAT(got, Not(HasSubstr("Connection: close")));
  ::kill(relay.pid(), SIGTERM);
  // The relay closes the idle connection: the next read sees its end.
  boost::system::error_code ec;
  // Blocks until the relay closes the connection. The answer was read to its end above, so no
  // bytes may be left; this overload reports the end through `ec` instead of throwing.
  const std::size_t n = socket.read_some(boost::asio::buffer(chunk), ec);
  EXPECT_EQ(n, 0u);
  EXPECT_TRUE(ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset) << ec.message();
  EXPECT_EQ(relay.wait_exit(SHUTDOWN_BOUND), std::optional<int>(0));
}

// Behind a balancer every connection comes from its one address, and many sit
// idle in its keep-alive pool: the drain closes them all at once.
TEST(Shutdown, ManyIdleConnectionsOfOneAddressEndWithExitZero) {
  constexpr std::size_t IDLE = 50;
  enum class Front { None, Nginx };
  for (Front front : {Front::None, Front::Nginx}) {
    SCOPED_TRACE(front == Front::None ? "clients connected directly" : "clients through nginx");
    RelayProcess relay({.args = {"--mode", "stateless", "--p2p-port", "0"}, .env = {"TARNWICK_LOG=debug"}});
    // Both fronts are declared outside the branches so that their connections stay open, idle,
    // until the relay has exited. Being declared after the relay, they are also destroyed before
    // it.
    IdleConnections direct;
    std::optional<NginxProcess> nginx;
    if (front == Front::None) {
      direct.open(relay.port(), IDLE);
    } else {
      nginx.emplace(relay.port());
      // Long polls waiting at once make nginx open one upstream connection
      // each; answered, they stay in its pool.
      const VaultClient client{nginx->port(), vault_id(0), TOKEN};
      ASSERT_EQ(client.register_vault().status, 200);
      std::vector<std::unique_ptr<PendingRequest>> pulls;
      for (std::size_t i = 0; i < IDLE; ++i) pulls.push_back(client.pull_pending("wait_ms=1500"));
      const auto deadline = Clock::now() + milliseconds(10000);
      // All 50 have to wait at the same moment: a pull answered early would free its upstream
      // connection for reuse, and fewer than 50 would be open.
      while (lines_with(relay.stdout_text(), "stateless waiting up to 1500 ms").size() < IDLE &&
             Clock::now() < deadline) {
        std::this_thread::sleep_for(milliseconds(20));
      }
      ASSERT_EQ(lines_with(relay.stdout_text(), "stateless waiting up to 1500 ms").size(), IDLE);
      for (auto& pull : pulls) {
        // Each pull ends by its own 1.5 s deadline, well within these 5 s. Once all are answered,
        // no request is in flight and the signal meets only idle connections.
        const auto reply = pull->wait(milliseconds(5000));
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->status, 200);
      }
    }
    ::kill(relay.pid(), SIGTERM);
    EXPECT_EQ(relay.wait_exit(SHUTDOWN_BOUND), std::optional<int>(0)) << relay.stdout_text();
    EXPECT_EQ(lines_with(relay.stdout_text(), "INFO tarnwick_relay: shutdown complete").size(), 1u);
  }
}

}  // namespace
}  // namespace tarnwick::testing
