// Redis for the black-box tests: the server that ctest starts for the run
// (its URI in the file named by TARNWICK_TEST_REDIS) and servers of a test's
// own, started by scripts/test-redis.sh, for the tests that stop or restart
// one. Every step is bounded (the script runs under timeout(1)); a failure
// throws std::runtime_error with the script's words.
#pragma once

#include <optional>
#include <string>

namespace tarnwick::testing {

// The environment variable that names the URI file of the run's server.
inline constexpr const char* TEST_REDIS_ENV = "TARNWICK_TEST_REDIS";

// The run's server URI, or nullopt when TARNWICK_TEST_REDIS is not set.
// Throws when it is set and the file is missing or empty.
std::optional<std::string> test_redis_uri();

// A server of the test's own on a free loopback port, stopped (its files
// removed) at the end. It keeps nothing across a restart, as the run's
// server: registrations are gone with it.
class RedisServer {
 public:
  // `directive`: one config line for the server, e.g.
  // "client-output-buffer-limit pubsub 0 0 0"; empty for none.
  explicit RedisServer(const std::string& directive = {});
  ~RedisServer();
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  const std::string& uri() const { return uri_; }
  // Stopped (every connection is cut) and started on the same port.
  void restart();
  // The same in two steps, with the server away in between.
  void halt();
  void resume();

 private:
  void script(const std::string& args);

  std::string parent_;
  std::string dir_;
  std::string uri_;
};

}  // namespace tarnwick::testing
