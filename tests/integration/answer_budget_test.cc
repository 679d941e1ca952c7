// Answers against the memory budget, through the real binary: many pulls of
// one large answer at once, in store-and-forward and in stateless mode. The
// relay's peak resident size during the load (VmHWM, reset before it) must
// stay within its budget plus the margin the README states; a pull that does
// not fit is refused with the budget's 503 before its answer is built, so
// no answer is built to be thrown away.
#include "tests/integration/exchange_record.h"
#include "tests/integration/metrics_scrape.h"
#include "tests/integration/relay_process.h"
#include "tests/integration/sync_client.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace tarnwick::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t MIB = 1024 * 1024;
// What the relay may hold beyond --memory-budget while it answers (README,
// "HTTP limits", Memory): its page caches and the allocator's slack.
constexpr std::uint64_t margin_for(std::uint64_t budget) { return 32 * MIB + budget / 8; }
// A sanitizer build's resident size is the sanitizer's (shadow memory, a
// quarantine of freed blocks), not the allocator's: the bound holds for a
// plain build, and a sanitizer build checks the rest.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool SIZE_IS_THE_ALLOCATORS = false;
#else
constexpr bool SIZE_IS_THE_ALLOCATORS = true;
#endif

const std::string VAULT = "5d0c6b1e-2f3a-4c8d-9e7f-a1b2c3d4e5f6";

// A field of /proc/<pid>/status, in bytes.
std::uint64_t status_bytes(int pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stoull(line.substr(field.size() + 1)) * 1024;
  }
  throw std::runtime_error("no " + field + " in /proc/" + std::to_string(pid) + "/status");
}

// Starts the peak resident size (VmHWM) afresh from the current one.
void reset_peak(int pid) {
  std::ofstream clear("/proc/" + std::to_string(pid) + "/clear_refs");
  clear << "5";
  clear.close();
  if (!clear) throw std::runtime_error("cannot reset the peak resident size of " + std::to_string(pid));
}

// One answer as the crowd saw it: its status, a few of its headers, the first
// bytes of its body and how many bytes it had.
struct CrowdAnswer {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body_start;
  std::uint64_t body_bytes = 0;
  bool complete = false;
};

// Sends `raw` (which asks for "Connection: close") on `n` connections at
// once and reads every answer to its end, keeping only the first bytes of
// each body, so that many large answers cost this process nothing. One
// thread, one poll() loop, bounded by `limit`.
std::vector<CrowdAnswer> crowd(unsigned short port, const std::string& raw, std::size_t n, std::chrono::seconds limit) {
  struct Peer {
    int fd = -1;
    std::size_t sent = 0;
    std::string head;
    bool in_body = false;
    std::uint64_t length = 0;
    bool open = true;
  };
  std::vector<Peer> peers(n);
  std::vector<CrowdAnswer> answers(n);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (auto& p : peers) {
    p.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (p.fd < 0) throw std::runtime_error("socket failed");
    if (::connect(p.fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS) {
      throw std::runtime_error("connect failed");
    }
  }
  std::vector<char> chunk(256 * 1024);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::vector<pollfd> fds;
    std::vector<std::size_t> index;
    for (std::size_t i = 0; i < n; ++i) {
      if (!peers[i].open) continue;
      fds.push_back({peers[i].fd, static_cast<short>(POLLIN | (peers[i].sent < raw.size() ? POLLOUT : 0)), 0});
      index.push_back(i);
    }
    if (fds.empty() || std::chrono::steady_clock::now() >= deadline) break;
    if (::poll(fds.data(), fds.size(), 100) < 0 && errno != EINTR) throw std::runtime_error("poll failed");
    for (std::size_t k = 0; k < fds.size(); ++k) {
      Peer& p = peers[index[k]];
      CrowdAnswer& a = answers[index[k]];
      if ((fds[k].revents & POLLOUT) && p.sent < raw.size()) {
        const ssize_t w = ::send(p.fd, raw.data() + p.sent, raw.size() - p.sent, MSG_NOSIGNAL);
        if (w > 0) p.sent += static_cast<std::size_t>(w);
      }
      if (!(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t r = ::recv(p.fd, chunk.data(), chunk.size(), 0);
      if (r < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (r <= 0) {
        p.open = false;
        continue;
      }
      std::string_view got(chunk.data(), static_cast<std::size_t>(r));
      if (!p.in_body) {
        p.head.append(got);
        const auto end = p.head.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        a.status = std::stoi(p.head.substr(9, 3));
        std::size_t at = p.head.find("\r\n") + 2;
        while (at < end) {
          const auto eol = p.head.find("\r\n", at);
          const auto colon = p.head.find(':', at);
          std::string name = p.head.substr(at, colon - at);
          std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
          a.headers[name] = p.head.substr(colon + 2, eol - colon - 2);
          at = eol + 2;
        }
        p.length = std::stoull(a.headers["content-length"]);
        p.in_body = true;
        got = std::string_view(p.head).substr(end + 4);
      }
      a.body_bytes += got.size();
      if (a.body_start.size() < 256) a.body_start.append(got.substr(0, 256 - a.body_start.size()));
      if (p.in_body && a.body_bytes >= p.length) {
        a.complete = true;
        p.open = false;
      }
    }
  }
  for (auto& p : peers) ::close(p.fd);
  return answers;
}

// The answers by status; each refusal must be the budget's own.
std::map<int, std::size_t> tally(const std::vector<CrowdAnswer>& answers, std::uint64_t full_size) {
  std::map<int, std::size_t> statuses;
  for (const auto& a : answers) {
    ++statuses[a.status];
    EXPECT_TRUE(a.complete) << "an answer did not arrive whole (status " << a.status << ")";
    if (a.status == 200) {
      EXPECT_EQ(a.body_bytes, full_size);
    } else {
      EXPECT_EQ(a.status, 503);
      EXPECT_EQ(a.body_start, "server busy: try again later");
      EXPECT_EQ(a.headers.at("retry-after"), "1");
    }
  }
  return statuses;
}

std::string describe(const std::map<int, std::size_t>& statuses) {
  std::string out;
  for (const auto& [status, count] : statuses) out += fmt::format(" {}x{}", count, status);
  return out;
}

// The figures of a load, for whoever runs the test.
void report(std::uint64_t peak, std::uint64_t baseline, std::uint64_t budget,
            const std::map<int, std::size_t>& statuses) {
  std::cout << fmt::format("peak {} MiB over the idle {} MiB (budget {} MiB, margin {} MiB); answers{}\n",
                           (peak - baseline) / MIB, baseline / MIB, budget / MIB, margin_for(budget) / MIB,
                           describe(statuses));
}

TEST(AnswerBudget, StorePullsOfALargeAnswerStayWithinTheBudget) {
  // A full vault (10,000,000 payload bytes of 255: four characters a byte)
  // answers 40 MB, built from 10 MB of opened records; the budget holds two
  // such answers being built, and 40 pulls ask at once.
  constexpr std::uint64_t BUDGET = 128 * MIB;
  constexpr std::size_t PULLS = 40;
  RelayProcess relay({.args = {"--p2p-port", "0", "--memory-budget", std::to_string(BUDGET)}});
  VaultClient client{relay.port(), VAULT, "token"};
  ASSERT_EQ(client.register_vault().status, 200);
  for (int i = 0; i < 20; ++i) {
    Batch batch;
    batch.ops.push_back(op_json("device", i + 1, bytes_json(500000, 255)));
    ASSERT_EQ(client.push(batch).status, 200);
  }
  const HttpReply first = client.pull();
  ASSERT_EQ(first.status, 200);
  const std::string built_line = "pull_ops vault=" + VAULT + " returning";
  const std::size_t built_before = lines_with(relay.stdout_text(), built_line).size();

  const std::uint64_t baseline = status_bytes(relay.pid(), "VmRSS");
  reset_peak(relay.pid());
  const auto answers = crowd(relay.port(), request_text("GET", "/vault/" + VAULT + "/ops", client.headers(), {}), PULLS,
                             120s);
  const std::uint64_t peak = status_bytes(relay.pid(), "VmHWM");

  const auto statuses = tally(answers, first.body.size());
  report(peak, baseline, BUDGET, statuses);
  EXPECT_GE(statuses.count(200) ? statuses.at(200) : 0, 1u) << describe(statuses);
  if (SIZE_IS_THE_ALLOCATORS)
    EXPECT_LE(peak - baseline, BUDGET + margin_for(BUDGET))
        << "peak " << (peak - baseline) / MIB << " MiB over the baseline of " << baseline / MIB << " MiB; answers"
        << describe(statuses);
  // Every answer the relay built went out: a refused pull cost no answer.
  const std::size_t built = lines_with(relay.stdout_text(), built_line).size() - built_before;
  EXPECT_EQ(built, statuses.count(200) ? statuses.at(200) : 0) << describe(statuses);
}

TEST(AnswerBudget, StatelessPushToManyWaitingPullsStaysWithinTheBudget) {
  // A push of 16 MiB of payload (a JSON string: one byte a character) makes
  // a 48 MiB answer; 32 pulls wait for it. The budget takes the push while
  // it is parsed (7 times its body) and one answer beside it, not 32.
  constexpr std::uint64_t BUDGET = 192 * MIB;
  constexpr std::size_t PULLS = 32;
  RelayProcess relay({.args = {"--mode", "stateless", "--p2p-port", "0", "--memory-budget", std::to_string(BUDGET),
                               "--metrics-listen", "127.0.0.1:0"}});
  const unsigned short metrics = metrics_port_from_log(relay);
  ASSERT_NE(metrics, 0);
  not_the_api(metrics);
  VaultClient client{relay.port(), VAULT, "token"};
  ASSERT_EQ(client.register_vault().status, 200);

  std::vector<CrowdAnswer> answers;
  std::thread pulls([&] {
    answers = crowd(relay.port(), request_text("GET", "/vault/" + VAULT + "/ops?wait_ms=30000", client.headers(), {}),
                    PULLS, 60s);
  });
  double waiting = 0;
  for (int i = 0; i < 400 && waiting < PULLS; ++i) {
    std::this_thread::sleep_for(25ms);
    waiting = scrape_metrics(metrics).value("tarnwick_relay_waiting_pulls");
  }
  const std::uint64_t baseline = status_bytes(relay.pid(), "VmRSS");
  reset_peak(relay.pid());
  Batch batch;
  batch.ops.push_back(op_json("device", 1, "\"" + std::string(16 * MIB, 'A') + "\""));
  const HttpReply pushed = client.push(batch);
  pulls.join();
  const std::uint64_t peak = status_bytes(relay.pid(), "VmHWM");
  ASSERT_EQ(waiting, PULLS);
  ASSERT_EQ(pushed.status, 200) << pushed.body;

  // 16 MiB bytes of "65," (the last without its comma) in their frame.
  const std::string frame =
      R"({"version_vector":{"device":1},"ops":[{"device_id":"device","seq":1,"payload":[]}],"checkpoints":[],)"
      R"("checkpoints_has_more":false,"snapshots":[],"approvals":[],"audits":[]})";
  const std::uint64_t answer_size = 3 * 16 * MIB - 1 + frame.size();
  const auto statuses = tally(answers, answer_size);
  report(peak, baseline, BUDGET, statuses);
  // One answer serves them all.
  EXPECT_EQ(statuses.count(200) ? statuses.at(200) : 0, PULLS) << describe(statuses);
  if (SIZE_IS_THE_ALLOCATORS)
    EXPECT_LE(peak - baseline, BUDGET + margin_for(BUDGET))
        << "peak " << (peak - baseline) / MIB << " MiB over the baseline of " << baseline / MIB << " MiB; answers"
        << describe(statuses);
}

}  // namespace
}  // namespace tarnwick::testing
