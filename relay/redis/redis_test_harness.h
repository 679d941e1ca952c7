// What the tests of the Redis client share: a client on an io_context of its
// own thread, the messages and events it hands over, a server of a test's
// own (scripts/test-redis.sh) and a capture of the log. Tests only.
#pragma once

#include "relay/base/captured_stdout.h"
#include "relay/redis/redis_client.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

namespace tarnwick::relay::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;

inline std::string first_line(const std::string& path) {
  std::string text = read_text(path);
  return text.substr(0, text.find('\n'));
}

inline RedisUri test_server() {
  const char* file = std::getenv("TARNWICK_TEST_REDIS");
  if (!file) return {};
  auto uri = parse_redis_uri(first_line(file));
  if (!uri) ADD_FAILURE() << file << ": " << uri.error();
  return uri ? *uri : RedisUri{};
}

// Keys and channels of this test alone on a shared server.
inline std::string own_name(std::string_view what) {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return fmt::format("test:{}:{}:{}", ::getpid(), info->name(), what);
}

// Messages and subscriber events as the client's strand hands them over.
class Inbox {
 public:
  void message(std::string_view channel, std::string payload) {
    std::lock_guard lock(mutex_);
    messages_.emplace_back(std::string(channel), std::move(payload));
    changed_.notify_all();
  }
  void event(RedisSubscriberEvent e) {
    std::lock_guard lock(mutex_);
    events_.push_back(e);
    changed_.notify_all();
  }
  // Waits (at most 10 s) until `ready` holds; false if it never did.
  template <class Ready>
  bool wait(Ready ready) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] { return ready(messages_, events_); });
  }
  bool wait_messages(std::size_t n) {
    return wait([n](const auto& m, const auto&) { return m.size() >= n; });
  }
  bool wait_events(std::size_t n) {
    return wait([n](const auto&, const auto& e) { return e.size() >= n; });
  }
  std::vector<std::pair<std::string, std::string>> messages() {
    std::lock_guard lock(mutex_);
    return messages_;
  }
  std::vector<RedisSubscriberEvent> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<std::string, std::string>> messages_;
  std::vector<RedisSubscriberEvent> events_;
};

// A client on an io_context of its own thread, as on the relay's runtime;
// the test thread waits for each call.
class Harness {
 public:
  explicit Harness(RedisUri uri, RedisClientOptions options = {}) : guard_(io_.get_executor()) {
    options.uri = std::move(uri);
    options.on_message = [inbox = inbox_](std::string_view channel, std::string payload) {
      inbox->message(channel, std::move(payload));
    };
    options.on_subscriber_event = [inbox = inbox_](RedisSubscriberEvent e) { inbox->event(e); };
    client_ = RedisClient::start(io_.get_executor(), std::move(options));
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Harness() {
    run(client_->stop());
    client_.reset();
    guard_.reset();
    thread_.join();
  }

  template <class T>
  T run(asio::awaitable<T> work) {
    auto done = asio::co_spawn(io_, std::move(work), asio::use_future);
    if (done.wait_for(30s) != std::future_status::ready) {
      ADD_FAILURE() << "no answer within 30 s";
      std::abort();  // the coroutine still refers to this test's state
    }
    return done.get();
  }

  RelayResult<RedisReply> command(RedisCommand command) { return run(client_->command(std::move(command))); }
  // A command that must succeed; its reply.
  RedisReply ok(RedisCommand command) {
    auto reply = this->command(std::move(command));
    EXPECT_TRUE(reply.has_value()) << reply.error().text;
    return reply ? *reply : RedisReply();
  }

  // PUBLISH that must succeed: how many received it (-1 after a failure).
  std::int64_t publish(std::string_view channel, std::string_view message) {
    auto count = run(client_->publish(channel, message));
    EXPECT_TRUE(count.has_value()) << "PUBLISH " << channel << ": " << count.error().text;
    return count ? *count : -1;
  }

  RedisClient& client() { return *client_; }
  std::shared_ptr<RedisClient> shared() { return client_; }
  Inbox& inbox() { return *inbox_; }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::shared_ptr<Inbox> inbox_ = std::make_shared<Inbox>();
  std::shared_ptr<RedisClient> client_;
  std::thread thread_;
};

// A server started by scripts/test-redis.sh in a temporary directory and
// stopped (its files removed) at the end.
class OwnServer {
 public:
  // Each directive is a line of the server's config.
  explicit OwnServer(const std::vector<std::string>& directives = {})
      : parent_(std::filesystem::temp_directory_path() / fmt::format("redis-client-test-{}", ::getpid())) {
    std::filesystem::create_directories(parent_);
    dir_ = (parent_ / "redis").string();
    std::string quoted;
    for (const auto& directive : directives) quoted += fmt::format(" '{}'", directive);
    try {
      script("start", quoted);
      auto uri = parse_redis_uri(first_line(dir_ + "/uri"));
      if (!uri) throw std::runtime_error("no URI from test-redis.sh: " + uri.error());
      uri_ = *uri;
    } catch (const std::exception&) {
      clean_up();
      throw;
    }
  }
  ~OwnServer() { clean_up(); }
  const RedisUri& uri() const { return uri_; }
  void script(const std::string& command, const std::string& quoted_args = "") {
    const std::string log = (parent_ / (command + ".log")).string();
    // Bounded: a hung server ends the command, not the test run.
    const std::string line = fmt::format("timeout 60 bash '{}' {} '{}'{} >'{}' 2>&1", TARNWICK_REDIS_SCRIPT, command,
                                         dir_, quoted_args, log);
    if (std::system(line.c_str()) != 0)
      throw std::runtime_error("test-redis.sh " + command + " failed:\n" + read_text(log));
  }

 private:
  // Stops whatever a start got going (the script knows where it is).
  void clean_up() {
    try {
      script("stop");
    } catch (const std::exception&) {
    }
    std::error_code ignored;
    std::filesystem::remove_all(parent_, ignored);
  }

  std::filesystem::path parent_;
  std::string dir_;
  RedisUri uri_;
};

}  // namespace tarnwick::relay::testing
