// For the tests of the engines that keep state in Redis: the run's server
// (TARNWICK_TEST_REDIS names its URI file; tests keep to keys and channels
// of their own) and servers of a test's own for outages.
#pragma once

#include "relay/redis/redis_uri.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace tarnwick::relay::testing {

inline std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

inline RedisUri uri_from_file(const std::string& path) {
  std::string text = read_text(path);
  auto uri = parse_redis_uri(text.substr(0, text.find('\n')));
  if (!uri) throw std::runtime_error(path + ": " + uri.error());
  return *uri;
}

// The run's server, or nullopt when the test was started without one.
inline std::optional<RedisUri> run_redis() {
  const char* file = std::getenv("TARNWICK_TEST_REDIS");
  if (!file) return std::nullopt;
  return uri_from_file(file);
}

// A server started by scripts/test-redis.sh (TARNWICK_REDIS_SCRIPT) in a
// temporary directory, stopped and removed at the end. Each step is bounded.
class OwnRedisServer {
 public:
  // `directives`: config lines, e.g. "client-output-buffer-limit pubsub 0 0 0".
  explicit OwnRedisServer(const std::string& directives = {})
      : parent_(std::filesystem::temp_directory_path() /
                fmt::format("redis-own-{}-{}", ::getpid(), reinterpret_cast<std::uintptr_t>(this))) {
    std::filesystem::create_directories(parent_);
    dir_ = (parent_ / "redis").string();
    script("start", directives);
    uri_ = uri_from_file(dir_ + "/uri");
  }
  ~OwnRedisServer() {
    try {
      script("stop");
    } catch (const std::exception&) {
    }
    std::error_code ignored;
    std::filesystem::remove_all(parent_, ignored);
  }
  OwnRedisServer(const OwnRedisServer&) = delete;
  OwnRedisServer& operator=(const OwnRedisServer&) = delete;

  const RedisUri& uri() const { return uri_; }
  // "halt", "resume", "restart" (test-redis.sh).
  void script(const std::string& command, const std::string& directives = {}) {
    const std::string log = (parent_ / (command + ".log")).string();
    const std::string extra = directives.empty() ? "" : " '" + directives + "'";
    const std::string line =
        fmt::format("timeout 60 bash '{}' {} '{}'{} >'{}' 2>&1", TARNWICK_REDIS_SCRIPT, command, dir_, extra, log);
    if (std::system(line.c_str()) != 0) throw std::runtime_error("test-redis.sh " + command + " failed:\n" + read_text(log));
  }

 private:
  std::filesystem::path parent_;
  std::string dir_;
  RedisUri uri_;
};

}  // namespace tarnwick::relay::testing
