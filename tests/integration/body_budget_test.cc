// Request bodies against the memory budget, as one host attacks it: bodies
// that declare a large length, send a burst and go silent, holding their
// buffers, while they are read before any token is checked. Another address
// must still be served, and a silent body is cut one pace window after it
// stalls, however much came before.
#include "tests/integration/relay_process.h"
#include "tests/integration/sync_client.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace tarnwick::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string VAULT = "5a0d3c8e-2b7f-4e1a-9c6d-8f3b1e7a2d40";
// The relay's pace window: a silent body is cut this long after its last byte.
constexpr auto PACE_WINDOW = 30s;

// An unauthenticated push that declares `declared` bytes of body, sends
// `sent` of them (a JSON string) at once from `from`, and then says nothing;
// what the relay answers is read until it closes the connection.
class StalledBody {
 public:
  StalledBody(unsigned short port, const char* from, std::size_t declared, std::size_t sent)
      : fd_(::socket(AF_INET, SOCK_STREAM, 0)), sent_(sent) {
    sockaddr_in local{.sin_family = AF_INET};
    ::inet_pton(AF_INET, from, &local.sin_addr);
    sockaddr_in relay{.sin_family = AF_INET, .sin_port = htons(port)};
    ::inet_pton(AF_INET, "127.0.0.1", &relay.sin_addr);
    timeval limit{10, 0};  // a relay that stops reading fails the send, not the test's time
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(fd_, reinterpret_cast<sockaddr*>(&relay), sizeof relay) != 0) {
      throw std::runtime_error(fmt::format("cannot connect from {}", from));
    }
    std::string head = fmt::format(
        "POST /vault/{}/ops HTTP/1.1\r\nHost: x\r\nx-tarnwick-protocol: 3\r\nContent-Type: application/json\r\n"
        "Content-Length: {}\r\n\r\n{{\"ops\":[{{\"device_id\":\"d\",\"seq\":1,\"payload\":\"",
        VAULT, declared);
    send_all(head);
    send_all(std::string(sent, 'A'));
    stalled_at_ = Clock::now();
  }
  ~StalledBody() { ::close(fd_); }
  StalledBody(const StalledBody&) = delete;
  StalledBody& operator=(const StalledBody&) = delete;

  std::size_t sent() const { return sent_; }
  Clock::time_point stalled_at() const { return stalled_at_; }
  // Reads what is there; true once the relay has closed the connection.
  bool read_available() {
    char chunk[4096];
    for (;;) {
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
      if (n > 0) {
        answer_.append(chunk, static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
      closed_at_ = Clock::now();
      return true;
    }
  }
  int fd() const { return fd_; }
  bool closed() const { return closed_at_.has_value(); }
  // The answer's status, 0 if none came.
  int status() const { return answer_.size() >= 12 ? std::atoi(answer_.substr(9, 3).c_str()) : 0; }
  const std::string& answer() const { return answer_; }
  Clock::duration answered_after_stall() const { return *closed_at_ - stalled_at_; }

 private:
  void send_all(const std::string& bytes) {
    for (std::size_t at = 0; at < bytes.size();) {
      const ssize_t n = ::send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return;  // refused and closed by the relay: that is an answer too
      at += static_cast<std::size_t>(n);
    }
  }

  int fd_;
  std::size_t sent_;
  Clock::time_point stalled_at_;
  std::optional<Clock::time_point> closed_at_;
  std::string answer_;
};

// Waits until the relay has answered and closed every one of `bodies`, or
// `limit` has passed.
void wait_closed(const std::vector<std::unique_ptr<StalledBody>>& bodies, Clock::duration limit) {
  const auto until = Clock::now() + limit;
  for (;;) {
    std::vector<pollfd> open;
    for (auto& b : bodies) {
      if (!b->closed() && !b->read_available()) open.push_back({.fd = b->fd(), .events = POLLIN});
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (open.empty() || left <= 0ms) return;
    ::poll(open.data(), open.size(), static_cast<int>(std::min<std::int64_t>(left.count(), 1000)));
  }
}

// A request from another address than the attack's, answered within a
// generous bound.
HttpReply served_from(const char* from, const RelayProcess& relay, const std::string& raw) {
  PendingRequest pending(relay.port(), raw, 1, from);
  auto reply = pending.wait(10s);
  if (!reply) throw std::runtime_error("no answer within 10 s");
  return *reply;
}

TEST(BodyBudget, SilentBodiesOfOneAddressLockNobodyOutAndAreCutAWindowAfterTheyStall) {
  // 152 MiB: one largest body would never fit, bodies of 20 MB do.
  RelayProcess relay({.args = {"--p2p-port", "0", "--memory-budget", "160000000"}});
  const char* const CLIENT = "127.0.0.2";
  VaultClient device{relay.port(), VAULT, "token"};
  auto push = [&](std::uint64_t seq, std::size_t payload) {
    Batch batch;
    batch.ops.push_back(op_json("device", seq, bytes_json(payload)));
    Headers headers = device.headers();
    headers.emplace_back("Content-Type", "application/json");
    return request_text("POST", "/vault/" + VAULT + "/ops", headers, batch.json());
  };
  ASSERT_EQ(
      served_from(CLIENT, relay, request_text("POST", "/vault/" + VAULT + "/register", device.headers(), {})).status,
      200);
  for (std::uint64_t seq = 1; seq <= 4; ++seq) ASSERT_EQ(served_from(CLIENT, relay, push(seq, 500000)).status, 200);

  // The attack from one address: bodies of 10 MB and of 1.1 MB, holding more
  // than the budget between them.
  std::vector<std::unique_ptr<StalledBody>> attack;
  for (int i = 0; i < 38; ++i) {
    attack.push_back(i < 8 ? std::make_unique<StalledBody>(relay.port(), "127.0.0.1", 20000000, 10000000)
                           : std::make_unique<StalledBody>(relay.port(), "127.0.0.1", 2000000, 1100000));
  }
  // Silent bodies of a third address, after bursts of every size.
  std::vector<std::unique_ptr<StalledBody>> silent;
  for (std::size_t burst : {40000, 1000000, 4000000}) {
    silent.push_back(std::make_unique<StalledBody>(relay.port(), "127.0.0.3", 6000000, burst));
  }

  // Meanwhile another address is served: the attack's slowest bodies make room.
  const auto health = served_from(CLIENT, relay, request_text("GET", "/health", {}, {}));
  EXPECT_EQ(health.status, 200) << health.body;
  const auto pushed = served_from(CLIENT, relay, push(5, 100000));
  EXPECT_EQ(pushed.status, 200) << pushed.body;
  const auto pulled = served_from(CLIENT, relay, request_text("GET", "/vault/" + VAULT + "/ops", device.headers(), {}));
  EXPECT_EQ(pulled.status, 200) << pulled.body.substr(0, 200);
  if (pulled.status == 200) {
    const PullReply vault = parse_pull(pulled.body);
    ASSERT_EQ(vault.ops.size(), 5u);
    EXPECT_EQ(vault.ops[0].payload.size(), 500000u);
  }

  // Every silent body is cut a window after it stalled, whatever it sent.
  wait_closed(silent, PACE_WINDOW + 15s);
  for (const auto& body : silent) {
    SCOPED_TRACE(fmt::format("{} bytes, then silence", body->sent()));
    ASSERT_TRUE(body->closed()) << "still open " << PACE_WINDOW.count() + 15 << " s after it stalled";
    EXPECT_EQ(body->status(), 408) << body->answer();
    EXPECT_NE(body->answer().find("Failed to buffer the request body: the body arrived too slowly"), std::string::npos);
    EXPECT_LT(body->answered_after_stall(), PACE_WINDOW + 10s);
  }
  // The attack's bodies were cut to make room (503) or, the rest, by the pace (408).
  wait_closed(attack, 15s);
  int cut = 0;
  for (const auto& body : attack) {
    ASSERT_TRUE(body->closed());
    EXPECT_TRUE(body->status() == 503 || body->status() == 408) << body->answer();
    cut += body->status() == 503;
  }
  EXPECT_GT(cut, 0);
  EXPECT_TRUE(relay.wait_for_log("slow request body(ies) cut in the last 10 s to make room for others", 15s));
}

}  // namespace
}  // namespace tarnwick::testing
