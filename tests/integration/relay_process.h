// Runs the real tarnwick-relay binary for black-box tests: a fresh temporary
// working directory, a free loopback port, standard output and error captured
// to files, a bounded wait for GET /health, and a kill when the test ends.
//
// When TARNWICK_TEST_POSTGRES names the URI file of a PostgreSQL server
// (postgres_database.h), a store-and-forward relay started without its own
// --db gets a fresh database on that server and a key file in its working
// directory, so that the same cases run against that store.
//
// The binary is the one built beside the tests (a CMake-configured path), so
// a sanitizer build's tests start its sanitizer build of the server. Such a
// binary ends with SANITIZER_EXIT_STATUS when it finds a fault; a process
// that did, or whose standard error holds a sanitizer report, fails the test
// that ran it when the test lets it go.
#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarnwick::testing {

class PostgresDatabase;

struct HttpReply {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

using Headers = std::vector<std::pair<std::string, std::string>>;

// A parsed response as the tests look at it.
HttpReply to_reply(const boost::beast::http::response<boost::beast::http::string_body>& message);

// The text of one HTTP/1.1 request; a Content-Length is added for a body and
// for every POST, "Connection: close" unless `keep_alive`.
std::string request_text(const std::string& method, const std::string& target, const Headers& headers,
                         const std::string& body, bool keep_alive = false);

// A fresh directory under the system's temporary directory.
std::string make_temp_dir();

// One request on a fresh connection; `headers` are sent as given (name, value).
// `source`: the loopback address to connect from (e.g. "127.0.0.2", another
// client as the relay counts clients); empty: the system's choice.
HttpReply http_request(unsigned short port, const std::string& method, const std::string& target,
                       const Headers& headers = {}, const std::string& body = {}, const std::string& source = {});

// The exit status the harness asks the sanitizers to end the relay with.
inline constexpr int SANITIZER_EXIT_STATUS = 86;

// A port (on every address) that no other process is handed until this one ends;
// a server started on it must bind with SO_REUSEADDR (the relay does).
unsigned short free_port();

class RelayProcess {
 public:
  struct Options {
    std::vector<std::string> args;            // besides --listen (added unless `listen` is set)
    std::vector<std::string> env;             // NAME=value, added to the test's environment
    std::optional<std::string> listen;        // full --listen value to use instead
    bool wait_healthy = true;                 // wait for GET /health to answer
    std::optional<std::string> workdir;       // defaults to a fresh temporary directory
    std::optional<std::uint64_t> open_files;  // the relay's open-file limit, soft and hard
  };

  explicit RelayProcess(Options options);
  ~RelayProcess();
  RelayProcess(const RelayProcess&) = delete;
  RelayProcess& operator=(const RelayProcess&) = delete;

  unsigned short port() const { return port_; }
  int pid() const { return pid_; }
  const std::string& workdir() const { return workdir_; }
  std::string stdout_text() const;
  std::string stderr_text() const;
  // Waits up to `limit` for the log to contain `text`.
  bool wait_for_log(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // Waits up to `limit` for the process to end; its exit status, or nullopt if it still runs.
  std::optional<int> wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(10));
  bool running();
  // SIGKILL now, as a crash would end it, and reap it.
  void kill_now();

  HttpReply request(const std::string& method, const std::string& target,
                    const std::vector<std::pair<std::string, std::string>>& headers = {},
                    const std::string& body = {}) const {
    return http_request(port_, method, target, headers, body);
  }

 private:
  int pid_ = -1;
  std::optional<int> exit_status_;
  std::unique_ptr<PostgresDatabase> database_;  // dropped after the process ends
  unsigned short port_ = 0;
  std::string workdir_;
  bool own_workdir_ = false;
};

// Runs the binary to completion with `args` (for command-line tests).
struct RunResult {
  int status;
  std::string out;
  std::string err;
};
RunResult run_relay(const std::vector<std::string>& args, std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace tarnwick::testing
