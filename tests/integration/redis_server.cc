/*
 * Points the shared URI-file and scripted-server helpers at Redis, with a non-empty directive
 * wrapped in single quotes.
 */
#include "tests/integration/redis_server.h"

namespace tarnwick::testing {

std::optional<std::string> test_redis_uri() { return uri_from_env(TEST_REDIS_ENV); }

RedisServer::RedisServer(const std::string& directive)
    : ScriptedServer(TARNWICK_REDIS_SCRIPT, "redis", directive.empty() ? directive : "'" + directive + "'", 60) {}

}  // namespace tarnwick::testing
