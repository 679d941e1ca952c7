#include "tests/integration/relay_process.h"

#include "tests/integration/child_process.h"
#include "tests/integration/exchange_record.h"
#include "tests/integration/postgres_database.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>

namespace tarnwick::testing {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;

// An entry without '=' is returned whole, since substr() accepts npos as the length.
std::string name_of(const std::string& entry) { return entry.substr(0, entry.find('=')); }

// The sanitizers' options for the child: the inherited ones, then our exit
// status, which no other ending of the relay uses (a later option wins).
void add_sanitizer_options(std::vector<std::string>& overrides) {
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
    // A test that sets the variable itself keeps its value unchanged, without our exit status.
    if (std::any_of(overrides.begin(), overrides.end(), [&](const std::string& e) { return name_of(e) == name; })) {
      continue;
    }
    const char* inherited = std::getenv(name);
    // Options are separated by colons: an inherited detect_leaks=0 becomes
    // detect_leaks=0:exitcode= and our status.
    std::string value = inherited && *inherited ? std::string(inherited) + ":" : std::string();
    overrides.push_back(std::string(name) + "=" + value + "exitcode=" + std::to_string(SANITIZER_EXIT_STATUS));
  }
}

// A sanitizer's report on the relay's standard error.
bool has_sanitizer_report(const std::string& err) {
  for (const char* marker :
       {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:", "UndefinedBehaviorSanitizer"}) {
    if (err.find(marker) != std::string::npos) return true;
  }
  return false;
}

// `status` is the process's exit status (128 + signal when killed), -1 if unknown.
void expect_no_sanitizer_fault(int status, const std::string& err) {
  // A non-fatal failure rather than an exception, so the destructor of RelayProcess can call this.
  if (status == SANITIZER_EXIT_STATUS || has_sanitizer_report(err)) {
    ADD_FAILURE() << "the relay's sanitizers found a fault (exit status " << status << "); standard error:\n" << err;
  }
}

// The relay binary of this tree with stdout/stderr to files in `dir`.
int spawn(const std::vector<std::string>& args, const std::vector<std::string>& extra_env, const std::string& dir,
          std::optional<std::uint64_t> open_files = std::nullopt) {
  // The test's own settings, plain log lines unless it asks otherwise,
  // replace inherited ones of the same name.
  std::vector<std::string> overrides = extra_env;
  if (std::none_of(overrides.begin(), overrides.end(),
                   [&](const std::string& e) { return name_of(e) == "NO_COLOR"; })) {
    overrides.emplace_back("NO_COLOR=1");
  }
  add_sanitizer_options(overrides);
  return spawn_child(TARNWICK_RELAY_BINARY, args, overrides, dir, open_files);
}

bool has_arg(const std::vector<std::string>& args, const std::string& name) {
  return std::find(args.begin(), args.end(), name) != args.end();
}

// Stateless mode stores nothing, so it keeps its in-memory database.
bool stores_records(const std::vector<std::string>& args) {
  auto mode = std::find(args.begin(), args.end(), "--mode");
  // Without --mode, or with --mode as the last argument, the relay counts as storing; the second
  // test keeps mode[1] inside the vector.
  return mode == args.end() || mode + 1 == args.end() || mode[1] != "stateless";
}

}  // namespace

unsigned short free_port() {
  // ctest runs many test processes at once, so a port that is merely free now
  // can be handed to another process before our relay binds it; that relay
  // then fails to start while the test talks to someone else's. The port stays
  // bound here instead (SO_REUSEADDR, never listening) until this process
  // ends: the kernel hands it to nobody else for port 0, while the relay's own
  // listeners, which set SO_REUSEADDR too, may still bind and listen on it.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("free_port: socket failed");
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Every address, not only loopback: a socket bound to another loopback
  // address (127.0.0.2 as a test client's source) could otherwise be handed
  // the same port, and the relay's libp2p listener binds every address.
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("free_port: bind failed");
  }
  return ntohs(addr.sin_port);  // fd deliberately kept open
}

HttpReply to_reply(const bhttp::response<bhttp::string_body>& message) {
  HttpReply reply;
  reply.status = static_cast<int>(message.result_int());
  for (const auto& field : message) {
    std::string name(field.name_string());
    // Lower case lets tests look up a header however the relay spells it; of repeated fields the
    // last value stays.
    std::transform(name.begin(), name.end(), name.begin(), ::tolower);
    reply.headers[name] = std::string(field.value());
  }
  reply.body = message.body();
  return reply;
}

std::string request_text(const std::string& method, const std::string& target, const Headers& headers,
                         const std::string& body, bool keep_alive) {
  std::string raw = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (!keep_alive) raw += "Connection: close\r\n";
  for (const auto& [name, value] : headers) raw += name + ": " + value + "\r\n";
  // A POST states its length even when the body is empty, so the receiver knows that nothing
  // follows.
  if (!body.empty() || method == "POST") raw += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return raw + "\r\n" + body;
}

std::string make_temp_dir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tarnwick-test-XXXXXX").string();
  // mkdtemp() writes the chosen name over the X's in place, so pattern is the result.
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

HttpReply http_request(unsigned short port, const std::string& method, const std::string& target,
                       const Headers& headers, const std::string& body, const std::string& source) {
  asio::io_context io;
  tcp::socket socket(io);
  if (!source.empty()) {
    socket.open(tcp::v4());
    socket.bind(tcp::endpoint(asio::ip::make_address(source), 0));
  }
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  asio::write(socket, asio::buffer(request_text(method, target, headers, body)));

  boost::beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> parser;
  parser.body_limit(boost::none);
  parser.skip(method == "HEAD");
  bhttp::read(socket, buffer, parser);
  HttpReply reply = to_reply(parser.get());
  record_exchange(port, method, target, reply);
  return reply;
}

RelayProcess::RelayProcess(Options options) {
  if (options.workdir) {
    workdir_ = *options.workdir;
  } else {
    workdir_ = make_temp_dir();
    own_workdir_ = true;
  }
  std::vector<std::string> args = options.args;
  if (!has_arg(args, "--db") && stores_records(args)) {
    if (auto server = test_postgres_uri()) {
      database_ = std::make_unique<PostgresDatabase>(*server);
      args.insert(args.end(), {"--db", database_->uri(), "--storage-key", workdir_ + "/storage.key"});
    }
  }
  // Relays on a Redis share its per-address budgets, and every test process
  // of a run shares the run's Redis and speaks from 127.0.0.1: one test's
  // registrations would spend another's. Tests of the budgets set them.
  if (has_arg(args, "--redis")) {
    for (const char* budget : {"--registrations-per-ip", "--push-bytes-per-ip", "--pair-sessions-per-ip"}) {
      if (!has_arg(args, budget)) args.insert(args.end(), {budget, "off"});
    }
  }
  if (options.listen) {
    args.insert(args.begin(), {"--listen", *options.listen});
  } else {
    port_ = free_port();
    args.insert(args.begin(), {"--listen", "127.0.0.1:" + std::to_string(port_)});
  }
  pid_ = spawn(args, options.env, workdir_, options.open_files);
  if (!options.wait_healthy) return;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    try {
      if (request("GET", "/health").status == 200) return;
    } catch (const std::exception&) {
    }
    if (!running()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const std::string report = "relay did not become healthy; stdout:\n" + stdout_text() + "\nstderr:\n" + stderr_text();
  // No destructor runs for a constructor that throws.
  kill_now();
  if (own_workdir_) {
    std::error_code ec;
    std::filesystem::remove_all(workdir_, ec);
  }
  throw std::runtime_error(report);
}

RelayProcess::~RelayProcess() {
  // Ended on its own or killed here: either way it must not have met a fault.
  kill_now();
  // Checked after the kill, when standard error is complete, and before the directory is removed.
  // -1 stands for a status that was not obtained.
  expect_no_sanitizer_fault(exit_status_.value_or(-1), stderr_text());
  if (own_workdir_) {
    std::error_code ec;
    std::filesystem::remove_all(workdir_, ec);
  }
}

std::string RelayProcess::stdout_text() const { return file_text(workdir_ + "/stdout.log"); }
std::string RelayProcess::stderr_text() const { return file_text(workdir_ + "/stderr.log"); }

bool RelayProcess::wait_for_log(const std::string& text, std::chrono::milliseconds limit) const {
  auto deadline = std::chrono::steady_clock::now() + limit;
  do {
    // Searches the whole log, so text written before the call counts, and a zero limit still gives
    // one look.
    if (stdout_text().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

std::optional<int> RelayProcess::wait_exit(std::chrono::milliseconds limit) {
  if (!exit_status_) exit_status_ = reap_child(pid_, limit);
  return exit_status_;
}

// Not const: asking also reaps a relay that has ended and stores its status.
bool RelayProcess::running() { return !wait_exit(std::chrono::milliseconds(0)).has_value(); }

void RelayProcess::kill_now() {
  if (!running()) return;
  kill(pid_, SIGKILL);
  exit_status_ = reap_child(pid_, std::chrono::seconds(10));
}

RunResult run_relay(const std::vector<std::string>& args, std::chrono::milliseconds limit) {
  std::string dir = make_temp_dir();
  int pid = spawn(args, {}, dir);
  auto status = reap_child(pid, limit);
  if (!status) {
    kill(pid, SIGKILL);
    reap_child(pid, std::chrono::seconds(10));
  }
  RunResult result{status.value_or(-1), file_text(dir + "/stdout.log"), file_text(dir + "/stderr.log")};
  expect_no_sanitizer_fault(result.status, result.err);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return result;
}

}  // namespace tarnwick::testing
