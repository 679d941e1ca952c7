// The connection against a scripted PostgreSQL on loopback: after the
// start-up it answers the first pipeline with scripted bytes, cut at each
// step in turn, and then either stays silent (nothing closed) or sends rows
// without end. The deadline and the reply budget must end every such run.
#include "relay/store/postgres/pg_connection.h"

#include <arpa/inet.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>

namespace tarnwick::relay {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr char SELECT_PAYLOAD[] = "SELECT payload FROM scripted";

// One protocol message: type, big-endian length (itself included), body.
std::string message(char type, const std::string& body) {
  const std::uint32_t length = htonl(static_cast<std::uint32_t>(body.size() + 4));
  std::string out(1, type);
  out.append(reinterpret_cast<const char*>(&length), 4);
  return out + body;
}
std::string be32(std::uint32_t value) {
  value = htonl(value);
  return std::string(reinterpret_cast<const char*>(&value), 4);
}
std::string be16(std::uint16_t value) {
  value = htons(value);
  return std::string(reinterpret_cast<const char*>(&value), 2);
}
// One bytea column, in binary.
std::string row_description() {
  return message('T', be16(1) + "payload" + std::string(1, '\0') + be32(0) + be16(0) + be32(17) + be16(0xffff) +
                          be32(0xffffffff) + be16(1));
}
std::string data_row(const std::string& value) { return message('D', be16(1) + be32(value.size()) + value); }
std::uint32_t read_be32(const char* bytes) {
  std::uint32_t value = 0;
  std::memcpy(&value, bytes, 4);
  return ntohl(value);
}

// Serves one connection on its own thread with plain sockets: the start-up
// (trust, no parameters), then, once the client's first Sync has come,
// `answer`. The socket stays open, unread, until the test ends.
class ScriptedPostgres {
 public:
  // Sends bytes to the client; false once it is gone or the test is over.
  using Send = std::function<bool(std::string_view)>;

  explicit ScriptedPostgres(std::function<void(const Send&)> answer) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {htonl(INADDR_LOOPBACK)}, .sin_zero = {}};
    socklen_t length = sizeof(address);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(listener_, 1) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("cannot listen");
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this, answer = std::move(answer)] { serve(answer); });
  }
  ~ScriptedPostgres() {
    over_ = true;
    thread_.join();
    ::close(listener_);
  }

  std::string conninfo() const {
    return fmt::format("postgresql://scripted@127.0.0.1:{}/scripted?sslmode=disable&gssencmode=disable", port_);
  }
  // Bytes sent after the start-up.
  std::size_t sent() const { return sent_; }

 private:
  // Reads exactly n bytes, waiting at most 10 s in all.
  bool read_exactly(int fd, std::string& out, std::size_t n) {
    out.resize(n);
    std::size_t got = 0;
    const auto give_up = Clock::now() + 10s;
    while (got < n && Clock::now() < give_up && !over_) {
      pollfd wait{fd, POLLIN, 0};
      if (::poll(&wait, 1, 50) <= 0) continue;
      const ssize_t r = ::recv(fd, out.data() + got, n - got, 0);
      if (r <= 0) return false;
      got += static_cast<std::size_t>(r);
    }
    return got == n;
  }

  void serve(const std::function<void(const Send&)>& answer) {
    pollfd wait{listener_, POLLIN, 0};
    if (::poll(&wait, 1, 10000) <= 0) return;
    const int fd = ::accept(listener_, nullptr, nullptr);
    if (fd < 0) return;
    const timeval tick{.tv_sec = 0, .tv_usec = 50000};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tick, sizeof(tick));
    const Send send = [&](std::string_view bytes) {
      while (!bytes.empty() && !over_) {
        const ssize_t w = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
        if (w <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(w));
        sent_ += static_cast<std::size_t>(w);
      }
      return !over_;
    };
    std::string head;
    std::string body;
    // The start-up packet: its length, then the rest.
    if (read_exactly(fd, head, 4) && read_exactly(fd, body, read_be32(head.data()) - 4)) {
      const std::string ready = message('R', be32(0)) + message('Z', "I");
      if (send(ready)) {
        sent_ = 0;
        // Messages up to the first Sync.
        bool synced = false;
        while (!synced && read_exactly(fd, head, 5)) {
          synced = head[0] == 'S';
          if (!read_exactly(fd, body, read_be32(head.data() + 1) - 4)) break;
        }
        if (synced) answer(send);
      }
    }
    while (!over_) std::this_thread::sleep_for(10ms);
    ::close(fd);
  }

  int listener_ = -1;
  unsigned short port_ = 0;
  std::atomic<bool> over_{false};
  std::atomic<std::size_t> sent_{0};
  std::thread thread_;
};

// Runs the io_context until `future` is ready, for at most 10 s.
template <class T>
T run_until_ready(asio::io_context& io, std::future<T>& future) {
  const auto give_up = Clock::now() + 10s;
  while (future.wait_for(0s) != std::future_status::ready && Clock::now() < give_up) {
    io.restart();
    io.run_for(5ms);
  }
  if (future.wait_for(0s) != std::future_status::ready) throw std::runtime_error("not done within 10 s");
  return future.get();
}

struct Outcome {
  RelayResult<std::vector<PgResult>> results;
  Clock::duration took;
  bool usable;
};

// Connects to `peer`, runs one SELECT within `deadline`.
Outcome run_select(const ScriptedPostgres& peer, PgConnectionOptions options, std::chrono::milliseconds deadline) {
  asio::io_context io;
  auto connecting = asio::co_spawn(io, PgConnection::connect(io.get_executor(), peer.conninfo(), options),
                                   asio::use_future);
  auto conn = run_until_ready(io, connecting);
  if (!conn) throw std::runtime_error("connect: " + conn.error().text);
  PgBatch batch;
  batch.sql(SELECT_PAYLOAD);
  const auto began = Clock::now();
  auto running = asio::co_spawn(io, (*conn)->run(batch, PgDeadline::after(deadline)), asio::use_future);
  auto results = run_until_ready(io, running);
  return Outcome{std::move(results), Clock::now() - began, (*conn)->usable()};
}

// The answers to a new statement's preparation and execution, message by
// message: where a cut may fall.
std::vector<std::string> whole_answer() {
  return {message('1', ""),
          message('2', ""),
          row_description(),
          data_row("abc"),
          message('C', std::string("SELECT 1") + '\0'),
          message('Z', "I")};
}

// A server that stops after any step (or within a row) leaves the run to its
// deadline: it fails in time and gives the connection up; the whole answer
// comes through.
TEST(PgConnection, AnAnswerCutAnywhereEndsAtTheDeadline) {
  const auto steps = whole_answer();
  for (std::size_t cut = 0; cut <= steps.size(); ++cut) {
    for (bool within_message : {false, true}) {
      if (within_message && cut == steps.size()) continue;
      SCOPED_TRACE(fmt::format("after {} messages{}", cut, within_message ? " and half the next" : ""));
      ScriptedPostgres peer([&](const ScriptedPostgres::Send& send) {
        std::string bytes;
        for (std::size_t i = 0; i < cut; ++i) bytes += steps[i];
        if (within_message) bytes += steps[cut].substr(0, steps[cut].size() / 2);
        send(bytes);
      });
      const Outcome outcome = run_select(peer, {}, 200ms);
      if (cut == steps.size()) {
        ASSERT_TRUE(outcome.results.has_value()) << outcome.results.error().text;
        ASSERT_EQ(outcome.results->size(), 1u);
        const PgResult& result = outcome.results->front();
        ASSERT_EQ(result.rows(), 1);
        auto payload = result.bytes(0, 0);
        ASSERT_TRUE(payload.has_value());
        EXPECT_EQ(std::string(payload->begin(), payload->end()), "abc");
        EXPECT_TRUE(outcome.usable);
        continue;
      }
      ASSERT_FALSE(outcome.results.has_value());
      EXPECT_EQ(outcome.results.error(), RelayError::db("no answer from PostgreSQL within 200 ms"));
      EXPECT_GE(outcome.took, 200ms);
      EXPECT_LT(outcome.took, 700ms);
      EXPECT_FALSE(outcome.usable);
    }
  }
}

// The process's peak resident size since the last reset (clear_refs), and
// the reset.
std::size_t peak_resident() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}
void reset_peak_resident() { std::ofstream("/proc/self/clear_refs") << "5"; }
#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's allocator shadows every allocation and keeps freed memory
// in quarantine: the resident size measures it, not the connection.
constexpr bool RESIDENT_SIZE_MEANS_ANYTHING = false;
#else
constexpr bool RESIDENT_SIZE_MEANS_ANYTHING = true;
#endif

// A server that sends rows without end, or one row without end, is cut off
// at the reply budget: the run fails, the connection is given up, and the
// process holds about the budget, not what the server sent. The endless row
// comes in bursts, as over a network: libpq takes in a long message for as
// long as bytes are waiting, so the budget is checked between bursts.
TEST(PgConnection, RepliesBeyondTheBudgetAreRefusedAsTheyArrive) {
  constexpr std::size_t BUDGET = std::size_t{4} << 20;
  constexpr std::size_t SENT_AT_MOST = std::size_t{256} << 20;
  const std::string header = message('1', "") + message('2', "") + row_description();
  const struct {
    const char* name;
    std::function<void(const ScriptedPostgres::Send&)> answer;
  } cases[] = {
      {"rows without end",
       [&](const ScriptedPostgres::Send& send) {
         const std::string row = data_row(std::string(4096, 'r'));
         std::string rows;
         for (int i = 0; i < 16; ++i) rows += row;
         if (!send(header)) return;
         for (std::size_t sent = 0; sent < SENT_AT_MOST && send(rows);) sent += rows.size();
       }},
      {"one row without end",
       [&](const ScriptedPostgres::Send& send) {
         // It announces a value of 1 GiB and sends what it can of it.
         const std::uint32_t value = 1u << 30;
         if (!send(header + message('D', "").substr(0, 1) + be32(value + 10) + be16(1) + be32(value))) return;
         const std::string burst(256 * 1024, 'v');
         for (std::size_t sent = 0; sent < SENT_AT_MOST && send(burst);) {
           sent += burst.size();
           std::this_thread::sleep_for(1ms);
         }
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPostgres peer(c.answer);
    reset_peak_resident();
    const std::size_t before = peak_resident();
    const Outcome outcome = run_select(peer, {.max_reply_bytes = BUDGET}, 5000ms);
    const std::size_t grew = peak_resident() - before;
    ASSERT_FALSE(outcome.results.has_value());
    EXPECT_EQ(outcome.results.error(), RelayError::db(fmt::format("a PostgreSQL reply exceeds {} bytes", BUDGET)));
    EXPECT_FALSE(outcome.usable);
    EXPECT_GT(peer.sent(), BUDGET);
    if (RESIDENT_SIZE_MEANS_ANYTHING) EXPECT_LT(grew, 2 * BUDGET) << "the server sent " << peer.sent() << " bytes";
    std::printf("%s: %zu KiB sent, peak resident size grew by %zu KiB (budget %zu KiB)\n", c.name, peer.sent() >> 10,
                grew >> 10, BUDGET >> 10);
  }
}

}  // namespace
}  // namespace tarnwick::relay
