// The client against a real redis-server: the test run's own (whose URI
// file TARNWICK_TEST_REDIS names; each test keeps to keys and channels of
// its own) or, for outages, one the test starts, stops and restarts itself.
#include "relay/redis/redis_client.h"

#include "relay/server/logging.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

namespace tarnwick::relay {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string first_line(const std::string& path) {
  std::string text = read_text(path);
  return text.substr(0, text.find('\n'));
}

RedisUri test_server() {
  const char* file = std::getenv("TARNWICK_TEST_REDIS");
  if (!file) return {};
  auto uri = parse_redis_uri(first_line(file));
  if (!uri) ADD_FAILURE() << file << ": " << uri.error();
  return uri ? *uri : RedisUri{};
}

// Keys and channels of this test alone on a shared server.
std::string own_name(std::string_view what) {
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

class RedisServerClient : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::getenv("TARNWICK_TEST_REDIS")) GTEST_SKIP() << "TARNWICK_TEST_REDIS is not set (ctest sets it)";
    harness_ = std::make_unique<Harness>(test_server());
  }
  void TearDown() override { harness_.reset(); }
  std::unique_ptr<Harness> harness_;
};

asio::awaitable<std::string> set_then_get(std::shared_ptr<RedisClient> client, std::string key, std::string value) {
  auto set = co_await client->command(RedisCommand::of("SET", key, value, "EX", "60"));
  if (!set) co_return "SET failed: " + set.error().text;
  auto got = co_await client->command(RedisCommand::of("GET", key));
  if (!got) co_return "GET failed: " + got.error().text;
  if (!got->bulk() || *got->bulk() != value) co_return fmt::format("{} came back as {}", key, describe(*got));
  co_return "";
}

TEST_F(RedisServerClient, ConcurrentCommandsFromManyThreadsGetTheirOwnReplies) {
  // Callers on four threads at once, all on the one command connection.
  asio::io_context callers;
  std::vector<std::future<std::string>> results;
  for (int i = 0; i < 400; ++i) {
    results.push_back(asio::co_spawn(callers,
                                     set_then_get(harness_->shared(), own_name(std::to_string(i)),
                                                  fmt::format("value {} {}", i, std::string(i % 50, 'x'))),
                                     asio::use_future));
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back([&] { callers.run(); });
  for (auto& t : threads) t.join();
  for (std::size_t i = 0; i < results.size(); ++i) {
    ASSERT_EQ(results[i].wait_for(0s), std::future_status::ready);
    EXPECT_EQ(results[i].get(), "") << "caller " << i;
  }
}

TEST_F(RedisServerClient, BinaryValuesRoundTripWhole) {
  using namespace std::string_literals;
  std::string every_byte;
  for (int b = 0; b < 256; ++b) every_byte.push_back(static_cast<char>(b));
  std::string large(8u << 20, '\0');
  std::mt19937 random(7);
  for (auto& c : large) c = static_cast<char>(random());
  const std::string values[] = {"", "\0"s, "a\0b\r\n$3\r\nfake\r\n"s, every_byte, large};
  for (std::size_t i = 0; i < std::size(values); ++i) {
    SCOPED_TRACE(fmt::format("value {} ({} bytes)", i, values[i].size()));
    const std::string key = own_name(std::to_string(i));
    EXPECT_EQ(harness_->ok(RedisCommand::of("SET", key, values[i], "EX", "60")), RedisReply(RedisStatus{"OK"}));
    EXPECT_EQ(harness_->ok(RedisCommand::of("STRLEN", key)), RedisReply(static_cast<std::int64_t>(values[i].size())));
    auto got = harness_->ok(RedisCommand::of("GET", key));
    ASSERT_NE(got.bulk(), nullptr) << describe(got);
    EXPECT_TRUE(*got.bulk() == values[i]);
  }
}

std::int64_t evalsha_calls(Harness& harness) {
  auto info = harness.ok(RedisCommand::of("INFO", "commandstats"));
  if (!info.bulk()) return -1;
  const auto at = info.bulk()->find("cmdstat_evalsha:calls=");
  if (at == std::string::npos) return 0;
  return std::stoll(info.bulk()->substr(at + std::string_view("cmdstat_evalsha:calls=").size()));
}

TEST_F(RedisServerClient, ScriptsRunBySha1AndFallBackWhenRedisForgotThem) {
  const RedisScript script("return redis.call('INCRBY', KEYS[1], ARGV[1])");
  const std::string key = own_name("counter");
  const auto eval = [&](std::string_view by) {
    const std::string_view keys[] = {key};
    const std::string_view args[] = {by};
    return harness_->run(harness_->client().eval(script, keys, args));
  };
  // Our digest is the one Redis computes.
  EXPECT_EQ(harness_->ok(RedisCommand::of("SCRIPT", "LOAD", script.source())), RedisReply(script.sha1()));

  harness_->ok(RedisCommand::of("SCRIPT", "FLUSH"));
  auto first = eval("5");
  ASSERT_TRUE(first.has_value()) << first.error().text;
  EXPECT_EQ(*first, RedisReply(std::int64_t{5}));
  // The fallback cached the script again, and the next call runs by digest.
  EXPECT_EQ(harness_->ok(RedisCommand::of("SCRIPT", "EXISTS", script.sha1())),
            RedisReply(RedisReply::Array{RedisReply(std::int64_t{1})}));
  const auto calls_before = evalsha_calls(*harness_);
  auto second = eval("2");
  ASSERT_TRUE(second.has_value()) << second.error().text;
  EXPECT_EQ(*second, RedisReply(std::int64_t{7}));
  EXPECT_GT(evalsha_calls(*harness_), calls_before);

  harness_->ok(RedisCommand::of("SCRIPT", "FLUSH"));
  auto third = eval("1");
  ASSERT_TRUE(third.has_value()) << third.error().text;
  EXPECT_EQ(*third, RedisReply(std::int64_t{8}));
  // A script error is Redis's answer, not a client failure.
  const RedisScript broken("return redis.call('NOSUCHCOMMAND')");
  auto refused = harness_->run(harness_->client().eval(broken, {}, {}));
  ASSERT_TRUE(refused.has_value()) << refused.error().text;
  ASSERT_NE(refused->error(), nullptr) << describe(*refused);
  harness_->ok(RedisCommand::of("DEL", key));
}

TEST_F(RedisServerClient, MessagesOfSubscribedChannelsArriveInOrderAndOthersNot) {
  const std::string mine = own_name("mine");
  const std::string other = own_name("other");
  auto subscription = harness_->run(harness_->client().subscribe(mine));
  ASSERT_TRUE(subscription.has_value()) << subscription.error().text;
  EXPECT_EQ(subscription->channel(), mine);

  std::string large(8u << 20, '\0');
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 131 % 251);
  EXPECT_EQ(harness_->publish(other, "not for us"), 0);
  std::vector<std::string> sent;
  for (int i = 0; i < 100; ++i) {
    sent.push_back(i == 50 ? large : fmt::format("message {}\0{}", i, i));
    EXPECT_EQ(harness_->publish(mine, sent.back()), 1) << i;
  }
  ASSERT_TRUE(harness_->inbox().wait_messages(sent.size()));
  const auto got = harness_->inbox().messages();
  ASSERT_EQ(got.size(), sent.size());
  for (std::size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(got[i].first, mine);
    EXPECT_TRUE(got[i].second == sent[i]) << "message " << i;
  }
}

std::int64_t subscribers(Harness& harness, const std::string& channel) {
  auto reply = harness.ok(RedisCommand::of("PUBSUB", "NUMSUB", channel));
  const auto* parts = reply.array();
  if (!parts || parts->size() != 2 || !(*parts)[1].integer()) return -1;
  return *(*parts)[1].integer();
}

TEST_F(RedisServerClient, AChannelStaysSubscribedUntilItsLastSubscriptionGoes) {
  const std::string channel = own_name("shared");
  auto first = harness_->run(harness_->client().subscribe(channel));
  auto second = harness_->run(harness_->client().subscribe(channel));
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_EQ(subscribers(*harness_, channel), 1);  // one connection, however many users

  *first = RedisSubscription();
  EXPECT_FALSE(first->active());
  EXPECT_EQ(harness_->publish(channel, "still wanted"), 1);
  ASSERT_TRUE(harness_->inbox().wait_messages(1));

  RedisSubscription moved = std::move(*second);
  EXPECT_FALSE(second->active());
  EXPECT_TRUE(moved.active());
  EXPECT_EQ(subscribers(*harness_, channel), 1);
  moved = RedisSubscription();
  // UNSUBSCRIBE travels on the other connection: wait for it, boundedly.
  for (int i = 0; i < 200 && subscribers(*harness_, channel) != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(subscribers(*harness_, channel), 0);
  EXPECT_EQ(harness_->publish(channel, "nobody listens"), 0);

  // Interest again: subscribed again.
  auto again = harness_->run(harness_->client().subscribe(channel));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(harness_->publish(channel, "welcome back"), 1);
  ASSERT_TRUE(harness_->inbox().wait_messages(2));
  const auto got = harness_->inbox().messages();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].second, "still wanted");
  EXPECT_EQ(got[1].second, "welcome back");
}

// ---- outages, on a server of the test's own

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
    if (std::system(line.c_str()) != 0) throw std::runtime_error("test-redis.sh " + command + " failed:\n" + read_text(log));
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

// Standard output (where the log goes) into a file while it lives. What
// went there, failure messages included, is shown when the test failed.
class CapturedStdout {
 public:
  explicit CapturedStdout(std::string path) : path_(std::move(path)) {
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    const int file = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(file, STDOUT_FILENO);
    ::close(file);
  }
  ~CapturedStdout() {
    restore();
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
  }
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    saved_ = -1;
    if (::testing::Test::HasFailure()) std::printf("---- captured output:\n%s----\n", read_text(path_).c_str());
  }
  std::size_t lines_with(std::string_view text) const {
    std::fflush(stdout);
    std::istringstream in(read_text(path_));
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) n += line.find(text) != std::string::npos;
    return n;
  }
  // Waits (at most 10 s) for `n` lines with `text`.
  bool wait_lines(std::string_view text, std::size_t n) const {
    for (int i = 0; i < 1000; ++i) {
      if (lines_with(text) >= n) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

 private:
  std::string path_;
  int saved_ = -1;
};

void expect_logged_outage(const RelayError& error) {
  EXPECT_EQ(error.kind, RelayErrorKind::Internal);
  EXPECT_TRUE(error.logged);
  EXPECT_THAT(error.text, HasSubstr("Redis unavailable"));
}

TEST(RedisServerOutage, CallsFailLoggedOncePerOutageThenRecoverWithTheirSubscriptions) {
  install_logging(LogFilter::all(LogLevel::Info), false);
  OwnServer server;
  const std::string log_path = (std::filesystem::temp_directory_path() / fmt::format("redis-outage-{}.log", ::getpid())).string();
  CapturedStdout log(log_path);
  {
    Harness harness(server.uri(), RedisClientOptions{.connect_timeout = 1000ms,
                                                     .first_backoff = 50ms,
                                                     .max_backoff = 200ms});
    auto subscription = harness.run(harness.client().subscribe("news"));
    ASSERT_TRUE(subscription.has_value()) << subscription.error().text;
    EXPECT_EQ(harness.publish("news", "before"), 1);
    ASSERT_TRUE(harness.inbox().wait_messages(1));

    // Away: every kind of call fails at once, marked logged.
    server.script("halt");
    ASSERT_TRUE(harness.inbox().wait_events(1));
    for (int i = 0; i < 5; ++i) {
      auto ping = harness.command(RedisCommand::of("PING"));
      ASSERT_FALSE(ping.has_value());
      expect_logged_outage(ping.error());
    }
    auto publish = harness.run(harness.client().publish("news", "lost"));
    ASSERT_FALSE(publish.has_value());
    expect_logged_outage(publish.error());
    auto subscribe = harness.run(harness.client().subscribe("other"));
    ASSERT_FALSE(subscribe.has_value());
    expect_logged_outage(subscribe.error());
    std::this_thread::sleep_for(500ms);  // several reconnect attempts fail meanwhile

    // Back: the same client works again, and its subscription with it. The
    // two connections come back each at its own retry.
    server.script("resume");
    ASSERT_TRUE(harness.inbox().wait_events(2));
    ASSERT_TRUE(log.wait_lines("Redis reachable again", 1));
    EXPECT_TRUE(harness.command(RedisCommand::of("PING")).has_value());
    EXPECT_EQ(harness.publish("news", "after"), 1);
    ASSERT_TRUE(harness.inbox().wait_messages(2));
    EXPECT_EQ(log.lines_with("Redis unavailable"), 1u);

    // A restart is an outage of its own.
    server.script("restart");
    ASSERT_TRUE(harness.inbox().wait_events(4));
    ASSERT_TRUE(log.wait_lines("Redis reachable again", 2));
    EXPECT_EQ(harness.publish("news", "again"), 1);
    ASSERT_TRUE(harness.inbox().wait_messages(3));

    EXPECT_THAT(harness.inbox().events(),
                ElementsAre(RedisSubscriberEvent::Lost, RedisSubscriberEvent::Restored, RedisSubscriberEvent::Lost,
                            RedisSubscriberEvent::Restored));
    std::vector<std::string> payloads;
    for (const auto& [channel, payload] : harness.inbox().messages()) payloads.push_back(payload);
    EXPECT_THAT(payloads, ElementsAre("before", "after", "again"));
    EXPECT_EQ(harness.client().outages(), 2u);
  }
  log.restore();
  EXPECT_EQ(log.lines_with("Redis unavailable"), 2u) << read_text(log_path);
  EXPECT_EQ(log.lines_with("Redis reachable again"), 2u) << read_text(log_path);
  EXPECT_EQ(log.lines_with("ERROR"), 2u) << read_text(log_path);
}

TEST(RedisClient, NeverReachedRedisFailsCallsLoggedOnceUntilStopped) {
  install_logging(LogFilter::all(LogLevel::Info), false);
  std::uint16_t port = 0;
  {
    asio::io_context io;
    asio::ip::tcp::acceptor taken(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    port = taken.local_endpoint().port();
  }
  const std::string log_path =
      (std::filesystem::temp_directory_path() / fmt::format("redis-never-{}.log", ::getpid())).string();
  CapturedStdout log(log_path);
  Harness harness(RedisUri{.host = "127.0.0.1", .port = port},
                  RedisClientOptions{.first_backoff = 20ms, .max_backoff = 50ms});
  // The first calls wait for the first attempt, then fail with its reason.
  for (int i = 0; i < 3; ++i) {
    auto ping = harness.command(RedisCommand::of("PING"));
    ASSERT_FALSE(ping.has_value());
    expect_logged_outage(ping.error());
    EXPECT_THAT(ping.error().text, HasSubstr("Connection refused"));
  }
  auto subscribe = harness.run(harness.client().subscribe("anything"));
  ASSERT_FALSE(subscribe.has_value());
  expect_logged_outage(subscribe.error());
  std::this_thread::sleep_for(300ms);  // retries fail meanwhile, silently

  harness.run(harness.client().stop());
  auto after = harness.command(RedisCommand::of("PING"));
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error(), RelayError::internal("Redis client stopped"));
  log.restore();
  EXPECT_EQ(log.lines_with("Redis unavailable"), 1u) << read_text(log_path);
  EXPECT_EQ(log.lines_with("ERROR"), 1u) << read_text(log_path);
  EXPECT_EQ(harness.client().outages(), 1u);
}

TEST(RedisServerOutage, StartUpCheckTellsWhetherRedisAnswersWithTheUrisCredentials) {
  OwnServer server({"requirepass s3cret"});
  const auto with = [&](std::string password, unsigned db) {
    RedisUri uri = server.uri();
    uri.password = std::move(password);
    uri.db = db;
    return check_redis_reachable(uri, 1000ms);
  };
  EXPECT_TRUE(with("s3cret", 0).has_value());
  EXPECT_TRUE(with("s3cret", 15).has_value());
  const struct {
    const char* name;
    std::string password;
    std::string error;
  } refusals[] = {
      {"no password", "", "Redis refused PING: NOAUTH"},
      {"wrong password", "guess", "Redis refused AUTH: WRONGPASS"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.name);
    auto refused = with(c.password, 0);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, RelayErrorKind::Internal);
    EXPECT_THAT(refused.error().text, HasSubstr(c.error));
  }
  server.script("halt");
  auto away = with("s3cret", 0);
  ASSERT_FALSE(away.has_value());
  EXPECT_EQ(away.error().text, fmt::format("cannot connect to 127.0.0.1:{}: Connection refused", server.uri().port));
}

}  // namespace
}  // namespace tarnwick::relay
