// Load client for the store-and-forward rows of the speed benchmark: keep-alive
// connections push or pull as fast as the relay answers, for a fixed time.
//
//   sync_load push --port P[,P...] --conns N --ops K [--payload B] [--seconds S] [--pid PID[,PID...]]
//                  [--db-pid PID] [--shared-vault] [--first-vault V]
//   sync_load fill --port P --ops K [--payload B] [--first-vault V]   (one vault, number V, with K ops)
//   sync_load pull --port P[,P...] --conns N [--seconds S] [--pid PID[,PID...]] [--db-pid PID] [--first-vault V]
//   (push and pull also take --threads T: the connections spread over T threads of the client, default 1,
//   for loads that one client thread cannot keep up with, such as large pulls on many relay cores)
//
// Pushes: each connection is one device; by default each has a vault of its
// own (registered first), --shared-vault puts them all in one. Pulls read the
// vault that `fill` wrote, whole, every time. Vaults are numbered from V
// (default 1), so that runs against one store keep to vaults of their own.
// With several ports (instances of one cluster) connection i goes to the i-th
// port in turn. Prints one JSON line: requests and records per second,
// latency percentiles, with --pid the relays' CPU time per request from /proc
// (summed over the pids), and with --db-pid that of a database server: the
// process, its children and the children it reaped during the run.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using clock_type = std::chrono::steady_clock;

struct Options {
  std::string mode;
  std::vector<unsigned short> ports;
  int conns = 1;
  int threads = 1;
  int ops = 1;
  std::size_t payload = 1024;
  double seconds = 5;
  std::vector<long> pids;
  long db_pid = 0;
  bool shared_vault = false;
  int first_vault = 1;
};

const std::string TOKEN = "bench-token";

std::string vault_id(int n) { return fmt::format("b0b0b0b0-0000-4000-8000-{:012}", n); }

struct ProcCpu {
  long ppid = 0;
  double own_ms = 0;       // utime + stime
  double children_ms = 0;  // cutime + cstime: children it has reaped
};

// One process's CPU times from /proc, or nothing when it is gone.
std::optional<ProcCpu> proc_cpu(long pid) {
  std::ifstream stat(fmt::format("/proc/{}/stat", pid));
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  const auto name_end = text.rfind(')');
  if (name_end == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(name_end + 2));
  std::string state;
  ProcCpu out;
  fields >> state >> out.ppid;
  std::string skip;
  for (int i = 0; i < 9; ++i) fields >> skip;  // pgrp .. cmajflt
  double utime = 0, stime = 0, cutime = 0, cstime = 0;
  fields >> utime >> stime >> cutime >> cstime;
  if (!fields) return std::nullopt;
  const double tick_ms = 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
  out.own_ms = (utime + stime) * tick_ms;
  out.children_ms = (cutime + cstime) * tick_ms;
  return out;
}

// The relays' user+system CPU time so far, in milliseconds, summed.
double cpu_ms(const std::vector<long>& pids) {
  double total = 0;
  for (const long pid : pids) {
    if (const auto c = proc_cpu(pid)) total += c->own_ms;
  }
  return total;
}

// A server that forks a process per connection (PostgreSQL): its own time,
// its live children's, and what it has reaped. A child that ends during the
// run moves its whole time into the parent's reaped count, so the difference
// of two readings still counts every process exactly for the run.
double tree_cpu_ms(long root) {
  if (root == 0) return 0;
  double total = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const long pid = std::stol(name);
    const auto c = proc_cpu(pid);
    if (c && (pid == root || c->ppid == root)) total += c->own_ms + c->children_ms;
  }
  return total;
}

std::string payload_json(std::size_t n, unsigned seed) {
  std::string out = "[";
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out += ',';
    out += std::to_string((i * 31 + seed) % 256);
  }
  return out + "]";
}

class Connection {
 public:
  explicit Connection(asio::io_context& io, unsigned short port) : socket_(io), port_(port) {}

  asio::awaitable<void> open() {
    co_await socket_.async_connect({asio::ip::make_address("127.0.0.1"), port_}, asio::use_awaitable);
  }

  // Sends one request; receive() then waits for its answer.
  asio::awaitable<void> send(http::verb verb, const std::string& target, std::string body_text) {
    http::request<http::string_body> req{verb, target, 11};
    req.set(http::field::host, "127.0.0.1");
    req.set("x-tarnwick-protocol", "3");
    req.set(http::field::authorization, "Bearer " + TOKEN);
    if (!body_text.empty()) req.set(http::field::content_type, "application/json");
    req.body() = std::move(body_text);
    req.prepare_payload();
    co_await http::async_write(socket_, req, asio::use_awaitable);
  }

  // The answer's status. Its body is kept in `body` with Keep::Body and
  // whenever the status is not 200; otherwise it is read in large chunks and
  // dropped, so that the client's share of a large pull stays small (one
  // client thread parsing 3.7 MB pulls tops out near 150 a second).
  enum class Keep { Body, Status };
  asio::awaitable<unsigned> receive(Keep keep = Keep::Body) {
    http::response_parser<http::buffer_body> parser;
    parser.body_limit(1ULL << 30);
    co_await http::async_read_header(socket_, buffer_, parser, asio::use_awaitable);
    const bool collect = keep == Keep::Body || parser.get().result_int() != 200;
    body.clear();
    if (!collect && parser.content_length()) {
      // Straight from the socket in large reads: fewer system calls than
      // the parser's own reads.
      std::uint64_t left = *parser.content_length();
      const std::uint64_t buffered = std::min<std::uint64_t>(left, buffer_.size());
      buffer_.consume(buffered);
      left -= buffered;
      while (left > 0) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk_.size()));
        left -= co_await socket_.async_read_some(asio::buffer(chunk_.data(), want), asio::use_awaitable);
      }
      co_return parser.get().result_int();
    }
    while (!parser.is_done()) {
      parser.get().body().data = chunk_.data();
      parser.get().body().size = chunk_.size();
      const auto [ec, n] = co_await http::async_read(socket_, buffer_, parser, asio::as_tuple(asio::use_awaitable));
      if (ec && ec != http::error::need_buffer) throw boost::system::system_error(ec);
      if (collect) body.append(chunk_.data(), chunk_.size() - parser.get().body().size);
    }
    co_return parser.get().result_int();
  }

  asio::awaitable<unsigned> request(http::verb verb, const std::string& target, std::string body_text) {
    co_await send(verb, target, std::move(body_text));
    co_return co_await receive();
  }

  std::string body;

 private:
  asio::ip::tcp::socket socket_;
  unsigned short port_;
  boost::beast::flat_buffer buffer_;
  std::vector<char> chunk_ = std::vector<char>(1 << 20);
};

std::string push_body(const std::string& device, std::uint64_t first_seq, int ops, const std::string& payload) {
  std::string out = "{\"ops\":[";
  for (int i = 0; i < ops; ++i) {
    if (i) out += ',';
    out += fmt::format("{{\"device_id\":\"{}\",\"seq\":{},\"payload\":{}}}", device, first_seq + i, payload);
  }
  return out + "]}";
}

struct Tally {
  std::vector<double> latencies_ms;
  std::uint64_t records = 0;
  std::uint64_t failures = 0;
};

void fail(const std::string& what) {
  std::fprintf(stderr, "sync_load: %s\n", what.c_str());
  std::exit(1);
}

int run(const Options& o) {
  const int conns = o.mode == "fill" ? 1 : o.conns;
  const int threads = std::clamp(o.threads, 1, conns);
  std::vector<std::unique_ptr<asio::io_context>> ios;
  for (int t = 0; t < threads; ++t) ios.push_back(std::make_unique<asio::io_context>(1));
  std::vector<Tally> tallies(static_cast<std::size_t>(threads));
  // Written by the last connection to get ready, before it sets `go`.
  clock_type::time_point start{}, end{};
  double cpu_start = 0;
  double db_cpu_start = 0;
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::atomic<std::uint64_t> records_per_pull{0};
  const std::string payload = payload_json(o.payload, 7);

  const auto worker = [&](int index) -> asio::awaitable<void> {
    asio::io_context& io = *ios[static_cast<std::size_t>(index % threads)];
    Tally& tally = tallies[static_cast<std::size_t>(index % threads)];
    Connection c(io, o.ports[static_cast<std::size_t>(index) % o.ports.size()]);
    co_await c.open();
    const std::string vault = vault_id(o.first_vault + (o.mode == "pull" || o.shared_vault ? 0 : index));
    const std::string ops_path = "/vault/" + vault + "/ops";
    if (o.mode != "pull") {
      if (co_await c.request(http::verb::post, "/vault/" + vault + "/register", {}) != 200) fail("register refused");
    }
    const std::string device = fmt::format("device-{}", index);
    std::uint64_t seq = 1;
    if (o.mode == "fill") {
      const unsigned status = co_await c.request(http::verb::post, ops_path, push_body(device, seq, o.ops, payload));
      if (status != 200) fail(fmt::format("fill answered {}: {}", status, c.body));
      co_return;
    }
    if (ready.fetch_add(1) + 1 == o.conns) {
      start = clock_type::now();
      end = start + std::chrono::duration_cast<clock_type::duration>(std::chrono::duration<double>(o.seconds));
      cpu_start = cpu_ms(o.pids);
      db_cpu_start = tree_cpu_ms(o.db_pid);
      go.store(true, std::memory_order_release);
    }
    while (!go.load(std::memory_order_acquire)) co_await asio::post(io, asio::use_awaitable);
    // The next push's body is built while the relay works on the current
    // one, so that the client's own work stays out of the figures.
    std::string next = o.mode == "push" ? push_body(device, seq, o.ops, payload) : std::string{};
    while (clock_type::now() < end) {
      const auto sent = clock_type::now();
      co_await c.send(o.mode == "push" ? http::verb::post : http::verb::get, ops_path, std::move(next));
      if (o.mode == "push") next = push_body(device, seq + static_cast<std::uint64_t>(o.ops), o.ops, payload);
      const bool count_records = o.mode == "pull" && records_per_pull.load() == 0;
      const unsigned status = co_await c.receive(o.mode == "push" || count_records ? Connection::Keep::Body
                                                                                   : Connection::Keep::Status);
      tally.latencies_ms.push_back(std::chrono::duration<double, std::milli>(clock_type::now() - sent).count());
      if (status != 200) {
        if (++tally.failures == 1) std::fprintf(stderr, "sync_load: answer %u: %s\n", status, c.body.c_str());
      }
      if (o.mode == "push") {
        seq += static_cast<std::uint64_t>(o.ops);
        tally.records += static_cast<std::uint64_t>(o.ops);
      } else {
        // Every pull reads the same vault: count its records once.
        if (count_records && status == 200) {
          std::uint64_t found = 0;
          for (auto at = c.body.find("\"seq\":"); at != std::string::npos; at = c.body.find("\"seq\":", at + 1))
            ++found;
          records_per_pull.store(found);
        }
        tally.records += records_per_pull.load();
      }
    }
  };
  for (int i = 0; i < conns; ++i) {
    asio::co_spawn(*ios[static_cast<std::size_t>(i % threads)], worker(i), [](std::exception_ptr e) {
      if (!e) return;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        fail(ex.what());
      }
    });
  }
  std::vector<std::thread> runners;
  for (int t = 1; t < threads; ++t) runners.emplace_back([&ios, t] { ios[static_cast<std::size_t>(t)]->run(); });
  ios[0]->run();
  for (auto& runner : runners) runner.join();
  if (o.mode == "fill") return 0;
  Tally tally;
  for (auto& part : tallies) {
    tally.latencies_ms.insert(tally.latencies_ms.end(), part.latencies_ms.begin(), part.latencies_ms.end());
    tally.records += part.records;
    tally.failures += part.failures;
  }

  const double elapsed = std::chrono::duration<double>(clock_type::now() - start).count();
  const double cpu = cpu_ms(o.pids) - cpu_start;
  const double db_cpu = tree_cpu_ms(o.db_pid) - db_cpu_start;
  auto& l = tally.latencies_ms;
  std::sort(l.begin(), l.end());
  const auto pct = [&](double p) {
    return l.empty() ? 0.0 : l[std::min(l.size() - 1, static_cast<std::size_t>(p * l.size()))];
  };
  std::printf("{\"mode\":\"%s\",\"conns\":%d,\"ops\":%d,\"payload\":%zu,\"requests\":%zu,\"failures\":%llu,"
              "\"requests_per_s\":%.1f,\"records_per_s\":%.1f,\"p50_ms\":%.3f,\"p99_ms\":%.3f,\"max_ms\":%.3f,"
              "\"relay_cpu_ms_per_request\":%.3f,\"db_cpu_ms_per_request\":%.3f}\n",
              o.mode.c_str(), o.conns, o.ops, o.payload, l.size(), static_cast<unsigned long long>(tally.failures),
              static_cast<double>(l.size()) / elapsed, static_cast<double>(tally.records) / elapsed, pct(0.5),
              pct(0.99), l.empty() ? 0.0 : l.back(),
              l.empty() || o.pids.empty() ? 0.0 : cpu / static_cast<double>(l.size()),
              l.empty() || o.db_pid == 0 ? 0.0 : db_cpu / static_cast<double>(l.size()));
  return tally.failures == 0 ? 0 : 1;
}

std::vector<long> comma_list(const std::string& text) {
  std::vector<long> out;
  std::istringstream in(text);
  for (std::string item; std::getline(in, item, ',');) out.push_back(std::stol(item));
  return out;
}

std::vector<unsigned short> port_list(const std::string& text) {
  std::vector<unsigned short> out;
  for (const long port : comma_list(text)) out.push_back(static_cast<unsigned short>(port));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (argc < 2) fail("usage: sync_load push|fill|pull --port P [options]");
  o.mode = argv[1];
  if (o.mode != "push" && o.mode != "fill" && o.mode != "pull") fail("unknown mode " + o.mode);
  for (int i = 2; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--shared-vault") {
      o.shared_vault = true;
      continue;
    }
    if (i + 1 >= argc) fail("missing value for " + flag);
    const std::string value = argv[++i];
    if (flag == "--port") o.ports = port_list(value);
    else if (flag == "--conns") o.conns = std::stoi(value);
    else if (flag == "--threads") o.threads = std::stoi(value);
    else if (flag == "--ops") o.ops = std::stoi(value);
    else if (flag == "--payload") o.payload = std::stoul(value);
    else if (flag == "--seconds") o.seconds = std::stod(value);
    else if (flag == "--pid") o.pids = comma_list(value);
    else if (flag == "--db-pid") o.db_pid = std::stol(value);
    else if (flag == "--first-vault") o.first_vault = std::stoi(value);
    else fail("unknown option " + flag);
  }
  if (o.ports.empty()) fail("--port is required");
  return run(o);
}
