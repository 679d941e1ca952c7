#include "relay/server/runtime.h"

#include "relay/base/captured_stdout.h"
#include "relay/base/logging.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <filesystem>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace tarnwick::relay {
namespace {

using namespace std::chrono_literals;

// Holds the open-file limit at the descriptors open now, and opens the
// numbers below it left free, so that no new descriptor can be had.
class DescriptorsExhausted {
 public:
  DescriptorsExhausted() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit tight = saved_;
    tight.rlim_cur = std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {});
    ::setrlimit(RLIMIT_NOFILE, &tight);
    for (int i = 0; i < 4096; ++i) {
      const int fd = ::open("/dev/null", O_RDONLY);
      if (fd < 0) break;
      fillers_.push_back(fd);
    }
    exhausted_ = ::open("/dev/null", O_RDONLY) < 0 && errno == EMFILE;
  }
  ~DescriptorsExhausted() {
    for (int fd : fillers_) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  bool exhausted() const { return exhausted_; }

 private:
  rlimit saved_{};
  std::vector<int> fillers_;
  bool exhausted_ = false;
};

TEST(Runtime, EachContextRunsOnOneThreadOfItsOwn) {
  Runtime runtime(2);
  ASSERT_EQ(runtime.size(), 2u);
  std::mutex mutex;
  std::vector<std::set<std::thread::id>> seen(2);
  int left = 2 * 50;
  // Handlers that post more handlers, as connections do: each context's
  // work must stay on its one thread.
  for (unsigned context = 0; context < 2; ++context) {
    for (int i = 0; i < 50; ++i) {
      boost::asio::post(runtime.executor(context), [&, context] {
        boost::asio::post(runtime.executor(context), [&, context] {
          std::lock_guard lock(mutex);
          seen[context].insert(std::this_thread::get_id());
          if (--left == 0) runtime.stop();
        });
      });
    }
  }
  std::thread runner([&] { runtime.run(); });
  runner.join();  // returns once stopped
  EXPECT_EQ(left, 0);
  ASSERT_EQ(seen[0].size(), 1u);
  ASSERT_EQ(seen[1].size(), 1u);
  EXPECT_NE(*seen[0].begin(), *seen[1].begin());
}

TEST(Runtime, NewConnectionsGoToTheContextsInTurn) {
  Runtime runtime(3);
  for (unsigned i = 0; i < 7; ++i) EXPECT_EQ(runtime.next_executor(), runtime.executor(i % 3)) << "call " << i;
}

TEST(Runtime, AContextWithNothingToDoYetKeepsRunning) {
  Runtime runtime(2);
  std::thread runner([&] { runtime.run(); });
  // Long enough for a context without work to have run out and returned.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::promise<void> ran;
  boost::asio::post(runtime.executor(1), [&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready)
      << "work posted later to an idle context must still run";
  runtime.stop();
  runner.join();
}

// Posts to `executor` a wait on a timer of its own; true once it expired.
std::future<bool> wait_on_a_timer(boost::asio::any_io_executor executor) {
  auto done = std::make_shared<std::promise<bool>>();
  auto waited = done->get_future();
  boost::asio::post(executor, [executor, done] {
    auto timer = std::make_shared<boost::asio::steady_timer>(executor, 1ms);
    timer->async_wait([timer, done](boost::system::error_code ec) { done->set_value(!ec); });
  });
  return waited;
}

TEST(Runtime, EveryContextCanWaitOnTimersWhenDescriptorsHaveRunOut) {
  {
    // The same calls once before, elsewhere: UBSan checks a type it has not
    // seen through a pipe, which it cannot have once descriptors are out.
    boost::asio::io_context elsewhere;
    auto waited = wait_on_a_timer(elsewhere.get_executor());
    elsewhere.run();
    ASSERT_TRUE(waited.get());
  }
  Runtime runtime(4);
  std::thread runner([&] { runtime.run(); });
  // Every thread running (its start checked too) before descriptors run out.
  bool started = true;
  for (unsigned i = 0; i < runtime.size(); ++i) {
    auto ran = std::make_shared<std::promise<void>>();
    boost::asio::post(runtime.executor(i), [ran] { ran->set_value(); });
    started = started && ran->get_future().wait_for(10s) == std::future_status::ready;
  }
  std::vector<std::future_status> ended;
  std::vector<bool> expired;
  bool exhausted = false;
  {
    DescriptorsExhausted no_descriptors;
    exhausted = no_descriptors.exhausted();
    // Timers and sockets need the context's reactor: it must exist already.
    std::vector<std::future<bool>> waits;
    for (unsigned i = 0; i < runtime.size(); ++i) waits.push_back(wait_on_a_timer(runtime.executor(i)));
    for (auto& wait : waits) {
      ended.push_back(wait.wait_for(10s));
      bool ok = false;
      try {
        ok = ended.back() == std::future_status::ready && wait.get();
      } catch (const std::future_error&) {  // the handler threw before it could say
      }
      expired.push_back(ok);
    }
  }
  runtime.stop();
  runner.join();
  ASSERT_TRUE(started);
  ASSERT_TRUE(exhausted);
  for (unsigned i = 0; i < runtime.size(); ++i) {
    EXPECT_EQ(ended[i], std::future_status::ready) << "context " << i;
    EXPECT_TRUE(expired[i]) << "context " << i;
  }
}

TEST(Runtime, AHandlerThatThrowsIsLoggedAndItsThreadGoesOn) {
  install_logging(LogFilter::all(LogLevel::Info), false);
  const std::string log_path =
      (std::filesystem::temp_directory_path() / ("runtime-log-" + std::to_string(::getpid()))).string();
  testing::CapturedStdout log(log_path);
  Runtime runtime(2);
  std::thread runner([&] { runtime.run(); });
  std::promise<std::thread::id> before, after;
  boost::asio::post(runtime.executor(1), [&] { before.set_value(std::this_thread::get_id()); });
  boost::asio::post(runtime.executor(1), [] { throw std::runtime_error("handler broke"); });
  boost::asio::post(runtime.executor(1), [&] { after.set_value(std::this_thread::get_id()); });
  auto first = before.get_future(), second = after.get_future();
  ASSERT_EQ(second.wait_for(10s), std::future_status::ready) << "the context stopped at the exception";
  EXPECT_EQ(first.get(), second.get()) << "the same thread goes on running the context";
  runtime.stop();
  runner.join();
  EXPECT_EQ(log.lines_with("ERROR tarnwick_relay: io thread 1: a handler failed: handler broke"), 1u);
}

}  // namespace
}  // namespace tarnwick::relay
