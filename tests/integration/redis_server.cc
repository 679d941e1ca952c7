#include "tests/integration/redis_server.h"

#include "tests/integration/relay_process.h"

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tarnwick::testing {
namespace {

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string first_line(const std::string& text) { return text.substr(0, text.find_first_of("\r\n")); }

}  // namespace

std::optional<std::string> test_redis_uri() {
  const char* path = std::getenv(TEST_REDIS_ENV);
  if (!path || !*path) return std::nullopt;
  std::string uri = first_line(read_text(path));
  if (uri.empty()) throw std::runtime_error(std::string(TEST_REDIS_ENV) + " names " + path + ", which holds no URI");
  return uri;
}

RedisServer::RedisServer(const std::string& directive) : parent_(make_temp_dir()) {
  dir_ = parent_ + "/redis";
  script("start" + (directive.empty() ? std::string() : " '" + directive + "'"));
  uri_ = first_line(read_text(dir_ + "/uri"));
  if (uri_.empty()) throw std::runtime_error("test-redis.sh wrote no URI");
}

RedisServer::~RedisServer() {
  try {
    script("stop");
  } catch (const std::exception&) {
  }
  std::error_code ignored;
  std::filesystem::remove_all(parent_, ignored);
}

void RedisServer::restart() { script("restart"); }
void RedisServer::halt() { script("halt"); }
void RedisServer::resume() { script("resume"); }

void RedisServer::script(const std::string& args) {
  // test-redis.sh takes the command first, then the directory, then directives.
  const std::size_t space = args.find(' ');
  const std::string command = args.substr(0, space);
  const std::string rest = space == std::string::npos ? "" : args.substr(space);
  const std::string log = parent_ + "/" + command + ".log";
  const std::string line =
      fmt::format("timeout 60 bash '{}' {} '{}'{} >'{}' 2>&1", TARNWICK_REDIS_SCRIPT, command, dir_, rest, log);
  if (std::system(line.c_str()) != 0) throw std::runtime_error("test-redis.sh " + command + " failed:\n" + read_text(log));
}

}  // namespace tarnwick::testing
