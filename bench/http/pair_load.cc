// Pairing load client of the speed benchmark: whole pairing roads, one after
// another on each of --conns keep-alive clients, until --roads roads are done.
//
//   pair_load --port P[,P...] --roads N [--conns C] [--pid PID[,PID...]] [--redis-pid PID]
//             [--vault UUID] [--bundle-bytes B] [--timeout-s S]
//
// A road is every step of one pairing, as a host and a joining device take
// them: create (vault token), join info, client auth, the host's poll of it,
// both confirmations, the bundle upload and its collection; it ends when the
// joiner holds the bundle. The vault is registered first, through the first
// port. With several ports (instances of one cluster) step k of road j goes
// to port (j + k) mod ports, so each step reaches the instance after the one
// of the step before; every client holds one connection per port.
//
// Every answer is checked (status and body); the first one that is not what
// the step expects ends the run with status 1 and says which step, what came
// back. Prints one JSON line: roads per second, road latency percentiles, the
// median of each step, with --pid the relays' CPU time per road (summed over
// the pids, from /proc), with --redis-pid that server's apart.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using clock_type = std::chrono::steady_clock;

// Filled once by main, then handed by const reference to run and each coroutine, so it has to
// outlive io.run(). ports has no default and main refuses an empty list; an empty pids or a
// redis_pid of 0 means that CPU is not measured and is printed as 0.
struct Options {
  std::vector<unsigned short> ports;
  int roads = 1000;
  int conns = 1;
  std::vector<long> pids;
  long redis_pid = 0;
  std::string vault = "5e7a1c20-3b4d-4f60-8a91-b2c3d4e5f601";
  std::size_t bundle_bytes = 2048;
  int timeout_s = 300;
};

// Authorizes the registration and the create step; steps 1 to 7 use the host and join tokens that
// the create answer hands out.
const std::string VAULT_TOKEN = "pair-bench-token";
const std::string HOST_DEVICE = "11111111-2222-4333-8444-555555555555";
const std::string JOIN_DEVICE = "99999999-8888-4777-a666-555555555555";
// base64url of 16, 32 and 64 bytes: the smallest key-exchange message, a
// challenge or key, a signature.
const std::string SPAKE = "AAECAwQFBgcICQoLDA0ODw";
const std::string KEY = "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA";
// 64 bytes are 512 bits: 85 characters carry 510 of them and the 86th the last 2, so its low 4
// bits are padding. 'A' encodes 0 and leaves them clear.
const std::string SIGNATURE = std::string(85, 'B') + "A";

// The position is the step number: it selects the case in client's switch and the list in
// Tally::step_ms, and the array's size bounds the step loop. A new or moved step has to change
// here and in the switch together.
constexpr std::array<const char*, 8> STEP_NAMES = {"create",       "join",         "client_auth", "poll_client_auth",
                                                   "confirm_host", "confirm_join", "upload",      "collect"};

// Exits the process from wherever it is called, also from inside a coroutine, so no JSON line
// follows a failure and callers need no path for its return.
[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "pair_load: %s\n", what.c_str());
  std::exit(1);
}

// The process name sits in parentheses and may itself hold spaces or ')', so fields are counted
// from the last ')'. The text after it begins at field 3; skipping 11 fields leaves utime (14) and
// stime (15), in clock ticks: 250 ticks at 100 per second give 2500 ms. An unreadable process
// counts as 0.
double cpu_ms(long pid) {
  std::ifstream stat(fmt::format("/proc/{}/stat", pid));
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  const auto name_end = text.rfind(')');
  if (name_end == std::string::npos) return 0;
  std::istringstream fields(text.substr(name_end + 2));
  std::string skip;
  for (int i = 3; i <= 13; ++i) fields >> skip;  // state .. cmajflt
  double utime = 0, stime = 0;
  fields >> utime >> stime;
  return (utime + stime) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double cpu_ms(const std::vector<long>& pids) {
  double total = 0;
  for (const long pid : pids) total += cpu_ms(pid);
  return total;
}

// Encodes a fixed byte pattern, so each road carries the same bundle and the answer can be
// compared exactly. No '=' padding is added: 2048 bytes are 16384 bits and give 2731 characters.
std::string base64url(std::size_t bytes) {
  static constexpr std::string_view ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::uint32_t bits = 0;
  int held = 0;
  for (std::size_t i = 0; i < bytes; ++i) {
    bits = (bits << 8) | static_cast<std::uint8_t>(i * 131 + 7);
    held += 8;
    while (held >= 6) {
      // At most 5 bits stay held between bytes, so 13 are in use at once; older bits shifted off
      // the top of the word have already been written out.
      held -= 6;
      out += ALPHABET[(bits >> held) & 63];
    }
  }
  // Leftover bits are moved to the top of a last character. For bytes = 1 the byte is 7: the loop
  // writes 'B' (7 >> 2 = 1) and 2 bits remain, which give (7 << 4) & 63 = 48, 'w'.
  if (held > 0) out += ALPHABET[(bits << (6 - held)) & 63];
  return out;
}

// The string value of "key" in a flat JSON object (the ids and tokens here
// need no escapes); empty when absent.
std::string json_string(const std::string& body, const std::string& key) {
  // Matches compact JSON: a space after the colon, or a value that is not a string, reads as
  // absent.
  const std::string open = "\"" + key + "\":\"";
  const auto at = body.find(open);
  if (at == std::string::npos) return {};
  const auto start = at + open.size();
  const auto end = body.find('"', start);
  return end == std::string::npos ? std::string{} : body.substr(start, end - start);
}

// One keep-alive connection carrying one request at a time. open() has to finish before the first
// request; errors of either are thrown and reach the completion handler in run.
class Connection {
 public:
  Connection(asio::io_context& io, unsigned short port) : socket_(io), port_(port) {}

  asio::awaitable<void> open() {
    co_await socket_.async_connect({asio::ip::make_address("127.0.0.1"), port_}, asio::use_awaitable);
  }

  struct Reply {
    unsigned status = 0;
    std::string body;
  };

  // target and token are references held across suspensions, so the call has to be awaited in the
  // expression that builds them, as client does with base + "join": the temporaries then live
  // until the reply is there.
  asio::awaitable<Reply> request(http::verb verb, const std::string& target, const std::string& token,
                                 std::string body_text) {
    http::request<http::string_body> req{verb, target, 11};
    req.set(http::field::host, "127.0.0.1");
    req.set("x-tarnwick-protocol", "3");
    req.set(http::field::authorization, "Bearer " + token);
    if (!body_text.empty()) req.set(http::field::content_type, "application/json");
    req.body() = std::move(body_text);
    // Sets Content-Length from the body, also to 0 for a POST without one, as the registration
    // sends.
    req.prepare_payload();
    co_await http::async_write(socket_, req, asio::use_awaitable);
    http::response_parser<http::string_body> parser;
    // Beast's default limit for a response is 8 MiB. The collected bundle comes back as base64, a
    // third larger than its bytes, so 64 MiB leaves room for bundles of a little under 48 MiB.
    parser.body_limit(1ULL << 26);
    co_await http::async_read(socket_, buffer_, parser, asio::use_awaitable);
    co_return Reply{parser.get().result_int(), std::move(parser.get().body())};
  }

 private:
  asio::ip::tcp::socket socket_;
  unsigned short port_;
  // Outlives the single request because a read may take in bytes beyond the current answer, which
  // the next read has to start from.
  boost::beast::flat_buffer buffer_;
};

// Shared by all clients without a lock: one thread runs the io_context, so a client can be
// interrupted by another only at a co_await.
struct Tally {
  // Filled in order of completion and sorted by run at the end, so an index is not a road number;
  // the size is the count of finished roads.
  std::vector<double> road_ms;
  std::array<std::vector<double>, STEP_NAMES.size()> step_ms;
  int next_road = 0;
  int ready = 0;
  clock_type::time_point start{};
  double cpu_start = 0;
  double redis_cpu_start = 0;
};

// Doubled braces are fmt's escape for literal ones; single pairs are the placeholders.
std::string create_body(const Options& o) {
  return fmt::format(R"({{"vault_id":"{}","host_device_id":"{}","host_spake_msg_b64":"{}","challenge_b64":"{}",)"
                     R"("ttl_ms":0}})",
                     o.vault, HOST_DEVICE, SPAKE, KEY);
}

std::string client_auth_body() {
  return fmt::format(R"({{"client_auth":{{"client_spake_msg_b64":"{}","device_id":"{}","exchange_key_b64":"{}",)"
                     R"("signing_key_b64":"{}","proof_signature_b64":"{}"}}}})",
                     SPAKE, JOIN_DEVICE, KEY, KEY, SIGNATURE);
}

// One client: takes roads until none are left; connection k holds port k.
asio::awaitable<void> client(asio::io_context& io, const Options& o, Tally& tally, std::string bundle) {
  std::vector<std::unique_ptr<Connection>> conns;
  for (const auto port : o.ports) {
    conns.push_back(std::make_unique<Connection>(io, port));
    co_await conns.back()->open();
  }
  // Start barrier: the last client to have its connections open takes the start time and CPU
  // readings, which keeps registration and connecting out of the figures. The others keep
  // re-posting themselves, which gives the one thread back so that the remaining connects can
  // complete.
  if (++tally.ready == o.conns) {
    tally.start = clock_type::now();
    tally.cpu_start = cpu_ms(o.pids);
    tally.redis_cpu_start = o.redis_pid ? cpu_ms(o.redis_pid) : 0;
  }
  while (tally.ready < o.conns) co_await asio::post(io, asio::use_awaitable);

  const std::string ok = R"({"accepted":true})";
  // The whole body is compared, so the bundle has to come back character for character.
  const std::string collected = R"({"status":"ready","bundle_b64":")" + bundle + "\"}";
  const std::string upload = R"({"bundle_b64":")" + bundle + "\"}";
  while (tally.next_road < o.roads) {
    // No co_await stands between the loop's check and this increment, so two clients cannot take
    // the same road. With more clients than roads, the surplus ones find none left and end.
    const int road = tally.next_road++;
    std::string session, host_token, join_token;
    const auto road_start = clock_type::now();
    for (std::size_t k = 0; k < STEP_NAMES.size(); ++k) {
      // With 3 ports, road 4 starts on connection 1, then goes to 2, 0, 1 and so on.
      Connection& c = *conns[(static_cast<std::size_t>(road) + k) % conns.size()];
      // Rebuilt in each step because session is empty until step 0 has been answered; step 0 does
      // not use it.
      const std::string base = "/pair/sessions/" + session + "/";
      const auto step_start = clock_type::now();
      Connection::Reply reply;
      bool as_expected = false;
      switch (k) {
        case 0:
          reply = co_await c.request(http::verb::post, "/pair/sessions", VAULT_TOKEN, create_body(o));
          session = json_string(reply.body, "session_id");
          host_token = json_string(reply.body, "host_token");
          join_token = json_string(reply.body, "join_token");
          // 43 characters is the length of 32 bytes in unpadded base64url. A missing field reads
          // as empty and fails here too.
          as_expected = !session.empty() && host_token.size() == 43 && join_token.size() == 43;
          break;
        case 1:
          reply = co_await c.request(http::verb::get, base + "join", join_token, {});
          as_expected = reply.body.find("\"vault_id\":\"" + o.vault + "\"") != std::string::npos;
          break;
        case 2:
          reply = co_await c.request(http::verb::post, base + "client-auth", join_token, client_auth_body());
          as_expected = reply.body == ok;
          break;
        case 3:
          reply = co_await c.request(http::verb::get, base + "client-auth", host_token, {});
          // Asked once, not repeated: step 2 has been answered, so ready has to be true already.
          // Both confirmations must still be false, since they follow in steps 4 and 5. The part
          // between the two ends is not compared.
          as_expected = reply.body.starts_with(R"({"ready":true,)") &&
                        reply.body.ends_with(R"("host_confirmed":false,"join_confirmed":false,"rejected":false})");
          break;
        case 4:
          reply = co_await c.request(http::verb::post, base + "confirm", host_token, R"({"accepted":true})");
          as_expected = reply.body == ok;
          break;
        case 5:
          reply = co_await c.request(http::verb::post, base + "confirm", join_token, R"({"accepted":true})");
          as_expected = reply.body == ok;
          break;
        case 6:
          reply = co_await c.request(http::verb::post, base + "bundle", host_token, upload);
          as_expected = reply.body == ok;
          break;
        case 7:
          reply = co_await c.request(http::verb::get, base + "bundle", join_token, {});
          as_expected = reply.body == collected;
          break;
      }
      if (reply.status != 200 || !as_expected) {
        fail(fmt::format("road {}, step {}: answered {}: {}", road, STEP_NAMES[k], reply.status,
                         reply.body.substr(0, 300)));
      }
      // Taken after the reply has been checked, so a step's time includes building its request and
      // checking its answer. The same reading closes the road after the last step.
      const auto now = clock_type::now();
      tally.step_ms[k].push_back(std::chrono::duration<double, std::milli>(now - step_start).count());
      if (k + 1 == STEP_NAMES.size()) {
        tally.road_ms.push_back(std::chrono::duration<double, std::milli>(now - road_start).count());
      }
    }
  }
}

// Uses a connection of its own, closed when the coroutine ends, before the clients open theirs.
asio::awaitable<void> register_vault(asio::io_context& io, const Options& o) {
  Connection c(io, o.ports.front());
  co_await c.open();
  const auto reply = co_await c.request(http::verb::post, "/vault/" + o.vault + "/register", VAULT_TOKEN, {});
  if (reply.status != 200) fail(fmt::format("register answered {}: {}", reply.status, reply.body));
}

// Expects ascending order. The index is p * n rounded down: 4 values at 0.5 give the third, 1000
// at 0.99 the one at index 990. The cap keeps p = 1 inside the list, and the empty check keeps
// size() - 1 from wrapping.
double percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  return sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(p * static_cast<double>(sorted.size())))];
}

int run(const Options& o) {
  asio::io_context io(1);
  Tally tally;
  const std::string bundle = base64url(o.bundle_bytes);
  // Turns an exception that ended a coroutine, such as a refused connect, into fail, so the code
  // after a call to it runs after success alone.
  const auto on_done = [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      fail(ex.what());
    }
  };
  // Armed before registration, so the limit covers set-up as well as the roads. Cancelling it
  // calls the handler with an error code, which is ignored.
  asio::steady_timer watchdog(io, std::chrono::seconds(o.timeout_s));
  watchdog.async_wait([&](boost::system::error_code ec) {
    if (!ec) fail(fmt::format("timed out after {} s ({} roads done)", o.timeout_s, tally.road_ms.size()));
  });
  int clients_done = 0;
  // Clients are spawned from the completion handler so that the vault is registered before the
  // first create is sent.
  asio::co_spawn(io, register_vault(io, o), [&](std::exception_ptr e) {
    on_done(e);
    for (int i = 0; i < o.conns; ++i) {
      asio::co_spawn(io, client(io, o, tally, bundle), [&](std::exception_ptr e2) {
        on_done(e2);
        // The pending timer would keep io.run() from returning until the timeout, so the last
        // client to finish cancels it.
        if (++clients_done == o.conns) watchdog.cancel();
      });
    }
  });
  io.run();

  const double elapsed = std::chrono::duration<double>(clock_type::now() - tally.start).count();
  const double cpu = cpu_ms(o.pids) - tally.cpu_start;
  const double redis_cpu = o.redis_pid ? cpu_ms(o.redis_pid) - tally.redis_cpu_start : 0;
  auto& l = tally.road_ms;
  std::sort(l.begin(), l.end());
  std::string steps;
  for (std::size_t k = 0; k < STEP_NAMES.size(); ++k) {
    auto& s = tally.step_ms[k];
    std::sort(s.begin(), s.end());
    steps += fmt::format("{}\"{}\":{:.3f}", k ? "," : "", STEP_NAMES[k], percentile(s, 0.5));
  }
  const double roads = static_cast<double>(l.size());
  // The per-road CPU figures are printed as 0 when no pid was given, so a 0 there can mean not
  // measured.
  std::printf("{\"roads\":%zu,\"conns\":%d,\"instances\":%zu,\"roads_per_s\":%.1f,\"p50_ms\":%.3f,\"p99_ms\":%.3f,"
              "\"max_ms\":%.3f,\"relay_cpu_ms_per_road\":%.3f,\"redis_cpu_ms_per_road\":%.3f,\"step_p50_ms\":{%s}}\n",
              l.size(), o.conns, o.ports.size(), roads / elapsed, percentile(l, 0.5), percentile(l, 0.99),
              l.empty() ? 0.0 : l.back(), l.empty() || o.pids.empty() ? 0.0 : cpu / roads,
              l.empty() || o.redis_pid == 0 ? 0.0 : redis_cpu / roads, steps.c_str());
  return static_cast<int>(l.size()) == o.roads ? 0 : 1;
}

// "8080,8081" gives two numbers and an empty text none; a trailing comma adds no item.
std::vector<long> comma_list(const std::string& text) {
  std::vector<long> out;
  std::istringstream in(text);
  for (std::string item; std::getline(in, item, ',');) out.push_back(std::stol(item));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (i + 1 >= argc) fail("missing value for " + flag);
    const std::string value = argv[++i];
    if (flag == "--port") {
      // Appends, so a repeated --port adds instances, whereas a repeated --pid replaces the
      // earlier list.
      for (const long port : comma_list(value)) o.ports.push_back(static_cast<unsigned short>(port));
    } else if (flag == "--roads") o.roads = std::stoi(value);
    else if (flag == "--conns") o.conns = std::stoi(value);
    else if (flag == "--pid") o.pids = comma_list(value);
    else if (flag == "--redis-pid") o.redis_pid = std::stol(value);
    else if (flag == "--vault") o.vault = value;
    else if (flag == "--bundle-bytes") o.bundle_bytes = std::stoul(value);
    else if (flag == "--timeout-s") o.timeout_s = std::stoi(value);
    else fail("unknown option " + flag);
  }
  if (o.ports.empty()) fail("usage: pair_load --port P[,P...] --roads N [options]");
  // With no clients nothing would cancel the watchdog, and the run would last until its timeout.
  if (o.conns < 1 || o.roads < 1 || o.bundle_bytes < 1) fail("--conns, --roads and --bundle-bytes must be at least 1");
  return run(o);
}
