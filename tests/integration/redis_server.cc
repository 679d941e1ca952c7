/*
 * Looks up the run's shared Redis through the environment, turning its absence into an exception
 * for tests that need it, and sets up private servers through ScriptedServer.
 */
#include "tests/integration/redis_server.h"

#include <stdexcept>

namespace tarnwick::testing {

std::optional<std::string> test_redis_uri() { return uri_from_env(TEST_REDIS_ENV); }

std::string required_test_redis_uri() {
  auto uri = test_redis_uri();
  if (!uri) throw std::runtime_error(std::string("this test needs a Redis server: set ") + TEST_REDIS_ENV);
  return *uri;
}

RedisServer::RedisServer(const std::string& directive)
    : ScriptedServer(TARNWICK_REDIS_SCRIPT, "redis", directive.empty() ? directive : "'" + directive + "'", 60) {}

}  // namespace tarnwick::testing
