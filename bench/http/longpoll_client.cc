// Long-poll fan-out load client: N keep-alive connections each wait in a long
// poll; one push answers them all. Speaks the relay's API (GET/POST
// /vault/{id}/ops) or the anchor's (GET /poll, POST /push), so that both are
// measured by the same client in the same way.
//
//   longpoll_client --api relay|anchor --port P --server-pid PID [--conns 10000]
//                   [--rounds 3] [--vault UUID --token T --wait-ms 30000]
//                   [--connect-concurrency 256] [--timeout-s 120]
//   longpoll_client --api relay --ports P1,P2,P3 --server-pids A,B,C [--redis-pid R] ...
//
// Several ports are instances of one cluster: connection i polls the i-th
// port in turn; the vault is registered and the push sent through the first.
// Each round: every connection sends its poll; once the servers have read
// every request and their CPU has gone quiet, their RSS is read and the push
// sent on a connection of its own; the round ends when every poll has been
// answered. Prints one line of key=value per round (server figures summed
// over the instances):
//   rss_per_pull_b  (server RSS with the polls waiting - RSS before any
//                    connection) / N
//   last_ms, p50_ms time from sending the push to the last / median answer read
//   server_cpu_ms   server CPU time (user+system) over the same interval
//   early           polls answered before the push (their wait ran out): the
//                   round measured less than it says unless this is 0
//   redis_cpu_ms, redis_rss_kb  with --redis-pid: that server's CPU over the
//                   same interval and its RSS growth with the polls waiting
#include <boost/asio.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

struct Options {
  std::string api = "relay";
  std::vector<unsigned short> ports;
  std::vector<int> server_pids;
  int redis_pid = 0;
  int conns = 10000;
  int rounds = 3;
  std::string vault = "6b1d2a6e-0c57-4d8e-9f3a-5e1c2b7d9a40";
  std::string token = "longpoll-bench-token";
  int wait_ms = 30000;
  int connect_concurrency = 256;
  int timeout_s = 120;
};

long status_kb(int pid, const char* key) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::strlen(key)));
  }
  return -1;
}

long rss_kb(const std::vector<int>& pids) {
  long total = 0;
  for (const int pid : pids) total += status_kb(pid, "VmRSS:");
  return total;
}

double cpu_ms(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::istringstream rest(all.substr(all.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return (utime + stime) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double cpu_ms(const std::vector<int>& pids) {
  double total = 0;
  for (const int pid : pids) total += cpu_ms(pid);
  return total;
}

// Bytes waiting in the receive queues of the servers' sockets on `ports`:
// requests they have not read yet.
long unread_by_server(const std::vector<unsigned short>& ports) {
  long total = 0;
  for (const char* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream f(path);
    std::string line;
    std::getline(f, line);  // header
    while (std::getline(f, line)) {
      // sl local_address rem_address st tx_queue:rx_queue ...
      std::istringstream in(line);
      std::string sl, local, remote, state, queues;
      in >> sl >> local >> remote >> state >> queues;
      const auto colon = local.rfind(':');
      if (colon == std::string::npos) continue;
      const auto port = static_cast<unsigned short>(std::stoul(local.substr(colon + 1), nullptr, 16));
      if (std::find(ports.begin(), ports.end(), port) == ports.end()) continue;
      const auto q = queues.find(':');
      if (q != std::string::npos) total += std::stol(queues.substr(q + 1), nullptr, 16);
    }
  }
  return total;
}

struct Http {
  std::string poll;
  std::string push;
  std::string setup;  // sent once before anything else (relay: register the vault); empty for none
};

Http requests_for(const Options& o) {
  const std::string body = R"({"ops":[{"device_id":"bench-device","seq":1,"payload":[104,105]}]})";
  Http h;
  if (o.api == "anchor") {
    h.poll = "GET /poll HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    h.push = "POST /push HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
             std::to_string(body.size()) + "\r\n\r\n" + body;
    return h;
  }
  const std::string auth = "x-tarnwick-protocol: 3\r\nAuthorization: Bearer " + o.token + "\r\n";
  h.poll = "GET /vault/" + o.vault + "/ops?wait_ms=" + std::to_string(o.wait_ms) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
           auth + "\r\n";
  h.push = "POST /vault/" + o.vault + "/ops HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth +
           "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  h.setup = "POST /vault/" + o.vault + "/register HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth + "Content-Length: 0\r\n\r\n";
  return h;
}

// Reads one Content-Length framed response; `buf` keeps what follows it.
asio::awaitable<int> read_response(tcp::socket& sock, std::string& buf) {
  for (;;) {
    const auto end = buf.find("\r\n\r\n");
    if (end != std::string::npos) {
      std::size_t length = 0;
      std::string head = buf.substr(0, end);
      std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return std::tolower(c); });
      const auto p = head.find("content-length:");
      if (p != std::string::npos) length = std::stoul(head.substr(p + 15));
      if (buf.size() >= end + 4 + length) {
        const int status = buf.size() > 12 ? std::atoi(buf.c_str() + 9) : 0;
        buf.erase(0, end + 4 + length);
        co_return status;
      }
    }
    char chunk[4096];
    auto [ec, n] = co_await sock.async_read_some(asio::buffer(chunk), use_tuple);
    if (ec) co_return -1;
    buf.append(chunk, n);
  }
}

struct Run {
  Options o;
  Http http;
  std::vector<tcp::endpoint> servers;  // poll i goes to servers[i % size]; the rest to the first
  int connected = 0, failed = 0, in_flight = 0, sent = 0;
  std::vector<std::vector<Clock::time_point>> answered;  // [round][connection]
  std::vector<int> answers;                              // per round
  std::vector<int> bad_status;                           // per round
  std::vector<std::unique_ptr<asio::steady_timer>> gates;
  std::vector<bool> open;
  asio::steady_timer* round_done = nullptr;
};

asio::awaitable<void> poller(Run& run, int index) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket sock(ex);
  ++run.in_flight;
  auto [cec] = co_await sock.async_connect(run.servers[static_cast<std::size_t>(index) % run.servers.size()],
                                           use_tuple);
  --run.in_flight;
  if (cec) {
    ++run.failed;
    co_return;
  }
  ++run.connected;
  std::string buf;
  for (int r = 0; r < run.o.rounds; ++r) {
    if (!run.open[r]) co_await run.gates[r]->async_wait(use_tuple);
    auto [wec, wn] = co_await asio::async_write(sock, asio::buffer(run.http.poll), use_tuple);
    if (wec) {
      ++run.failed;
      co_return;
    }
    ++run.sent;
    const int status = co_await read_response(sock, buf);
    if (status < 0) {
      ++run.failed;
      co_return;
    }
    if (status != 200) ++run.bad_status[r];
    run.answered[r][index] = Clock::now();
    if (++run.answers[r] + run.failed >= run.o.conns && run.round_done) run.round_done->cancel();
  }
}

asio::awaitable<int> exchange(tcp::socket& sock, std::string& buf, const std::string& request) {
  auto [ec, n] = co_await asio::async_write(sock, asio::buffer(request), use_tuple);
  if (ec) co_return -1;
  co_return co_await read_response(sock, buf);
}

asio::awaitable<void> sleep_ms(int ms) {
  asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
  co_await t.async_wait(use_tuple);
}

// Every poll sent, read by the server, and the server's CPU quiet for 300 ms.
asio::awaitable<void> wait_until_waiting(Run& run, int round) {
  const int expected = (round + 1) * (run.o.conns - run.failed);
  int quiet_ms = 0;
  double last = cpu_ms(run.o.server_pids);
  while (quiet_ms < 300) {
    co_await sleep_ms(50);
    const double now = cpu_ms(run.o.server_pids);
    const bool idle = now - last < 1.0;
    last = now;
    if (idle && run.sent >= expected && unread_by_server(run.o.ports) == 0) {
      quiet_ms += 50;
    } else {
      quiet_ms = 0;
    }
  }
}

asio::awaitable<void> control(Run& run) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket ctl(ex);
  co_await ctl.async_connect(run.servers.front(), asio::use_awaitable);
  std::string buf;
  if (!run.http.setup.empty()) {
    const int status = co_await exchange(ctl, buf, run.http.setup);
    if (status != 200) throw std::runtime_error("set-up request answered " + std::to_string(status));
  }
  co_await sleep_ms(200);
  const long rss_before = rss_kb(run.o.server_pids);
  const long redis_rss_before = run.o.redis_pid ? status_kb(run.o.redis_pid, "VmRSS:") : 0;

  const auto opening = Clock::now();
  for (int i = 0; i < run.o.conns; ++i) {
    while (run.in_flight >= run.o.connect_concurrency) co_await sleep_ms(1);
    asio::co_spawn(ex, poller(run, i), asio::detached);
  }
  for (int r = 0; r < run.o.rounds; ++r) {
    co_await wait_until_waiting(run, r);
    const int waiting = run.o.conns - run.failed;
    if (r == 0) {
      std::printf("opened=%d failed=%d open_ms=%.0f rss_before_kb=%ld\n", run.connected, run.failed,
                  std::chrono::duration<double, std::milli>(Clock::now() - opening).count(), rss_before);
    }
    const long rss = rss_kb(run.o.server_pids);
    const long redis_rss = run.o.redis_pid ? status_kb(run.o.redis_pid, "VmRSS:") : 0;
    asio::steady_timer done(ex, Clock::time_point::max());
    run.round_done = &done;
    const double cpu0 = cpu_ms(run.o.server_pids);
    const double redis_cpu0 = run.o.redis_pid ? cpu_ms(run.o.redis_pid) : 0;
    const auto t0 = Clock::now();
    const int push_status = co_await exchange(ctl, buf, run.http.push);
    if (run.answers[r] + run.failed < run.o.conns) co_await done.async_wait(use_tuple);
    run.round_done = nullptr;
    const double cpu = cpu_ms(run.o.server_pids) - cpu0;
    const double redis_cpu = run.o.redis_pid ? cpu_ms(run.o.redis_pid) - redis_cpu0 : 0;
    std::vector<double> ms;
    for (const auto& at : run.answered[r]) {
      if (at != Clock::time_point{}) ms.push_back(std::chrono::duration<double, std::milli>(at - t0).count());
    }
    std::sort(ms.begin(), ms.end());
    const auto early = std::count_if(ms.begin(), ms.end(), [](double v) { return v < 0; });
    if (ms.empty()) ms.push_back(-1);
    std::printf("round=%d instances=%zu waiting=%d answered=%d non_200=%d early=%ld push_status=%d rss_kb=%ld "
                "rss_per_pull_b=%.0f p50_ms=%.2f last_ms=%.2f server_cpu_ms=%.0f",
                r, run.servers.size(), waiting, run.answers[r], run.bad_status[r], static_cast<long>(early),
                push_status, rss, (rss - rss_before) * 1024.0 / std::max(1, waiting), ms[ms.size() / 2], ms.back(),
                cpu);
    if (run.o.redis_pid) std::printf(" redis_cpu_ms=%.0f redis_rss_kb=%ld", redis_cpu, redis_rss - redis_rss_before);
    std::printf("\n");
    std::fflush(stdout);
    if (r + 1 < run.o.rounds) {
      run.open[r + 1] = true;
      run.gates[r + 1]->cancel();
    }
  }
}

std::vector<int> int_list(const std::string& text) {
  std::vector<int> out;
  std::istringstream in(text);
  for (std::string item; std::getline(in, item, ',');) out.push_back(std::stoi(item));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  Run run;
  Options& o = run.o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    const char* v = argv[i + 1];
    if (a == "--api") o.api = v;
    else if (a == "--port" || a == "--ports") {
      o.ports.clear();
      for (const int p : int_list(v)) o.ports.push_back(static_cast<unsigned short>(p));
    } else if (a == "--server-pid" || a == "--server-pids") o.server_pids = int_list(v);
    else if (a == "--redis-pid") o.redis_pid = std::stoi(v);
    else if (a == "--conns") o.conns = std::stoi(v);
    else if (a == "--rounds") o.rounds = std::stoi(v);
    else if (a == "--vault") o.vault = v;
    else if (a == "--token") o.token = v;
    else if (a == "--wait-ms") o.wait_ms = std::stoi(v);
    else if (a == "--connect-concurrency") o.connect_concurrency = std::stoi(v);
    else if (a == "--timeout-s") o.timeout_s = std::stoi(v);
    else {
      std::fprintf(stderr, "unknown option %s\n", a.c_str());
      return 2;
    }
  }
  const bool no_zero = std::find(o.ports.begin(), o.ports.end(), 0) == o.ports.end() &&
                       std::find(o.server_pids.begin(), o.server_pids.end(), 0) == o.server_pids.end();
  if (o.ports.empty() || o.server_pids.size() != o.ports.size() || !no_zero ||
      (o.api != "relay" && o.api != "anchor")) {
    std::fprintf(stderr,
                 "usage: longpoll_client --api relay|anchor --port P --server-pid PID [options]\n"
                 "       longpoll_client --api relay --ports P1,P2,... --server-pids PID1,PID2,... [options]\n");
    return 2;
  }
  run.http = requests_for(o);
  for (const auto port : o.ports) run.servers.emplace_back(asio::ip::make_address("127.0.0.1"), port);
  run.answered.assign(o.rounds, std::vector<Clock::time_point>(o.conns));
  run.answers.assign(o.rounds, 0);
  run.bad_status.assign(o.rounds, 0);
  run.open.assign(o.rounds, false);
  run.open[0] = true;

  asio::io_context io(1);
  for (int r = 0; r < o.rounds; ++r)
    run.gates.push_back(std::make_unique<asio::steady_timer>(io, Clock::time_point::max()));
  int exit_code = 0;
  asio::steady_timer watchdog(io, std::chrono::seconds(o.timeout_s));
  watchdog.async_wait([&](boost::system::error_code ec) {
    if (ec) return;
    std::fprintf(stderr, "timed out after %d s\n", o.timeout_s);
    exit_code = 1;
    io.stop();
  });
  asio::co_spawn(io, control(run), [&](std::exception_ptr e) {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& x) {
        std::fprintf(stderr, "error: %s\n", x.what());
      }
      exit_code = 1;
    }
    io.stop();
  });
  io.run();
  if (run.failed) exit_code = 1;
  return exit_code;
}
