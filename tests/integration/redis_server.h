// Redis for the black-box tests: the server that ctest starts for the run
// (its URI in the file named by TARNWICK_TEST_REDIS) and servers of a test's
// own, for the tests that stop or restart one.
#pragma once

#include "tests/integration/scripted_server.h"

#include <optional>
#include <string>

namespace tarnwick::testing {

// The environment variable that names the URI file of the run's server.
inline constexpr const char* TEST_REDIS_ENV = "TARNWICK_TEST_REDIS";

// The run's server URI, or nullopt when TARNWICK_TEST_REDIS is not set.
// Throws when it is set and the file is missing or empty.
std::optional<std::string> test_redis_uri();
// The same, or std::runtime_error when TARNWICK_TEST_REDIS is not set.
std::string required_test_redis_uri();

// A server of the test's own on a free loopback port (see ScriptedServer).
// It keeps nothing across a restart, as the run's server: registrations are
// gone with it.
class RedisServer : public ScriptedServer {
 public:
  // `directive`: one config line for the server, e.g.
  // "client-output-buffer-limit pubsub 0 0 0"; empty for none.
  explicit RedisServer(const std::string& directive = {});
};

}  // namespace tarnwick::testing
