// What one per-request INFO line costs the relay: the pull's summary line
// through log_info, with standard output going to /dev/null (formatting and
// the write), to a stream socket drained by another thread as journald
// drains a service's output (the write the relay makes under systemd), and
// filtered out by TARNWICK_LOG (the level check alone). From 1 and 4
// threads, since lines of concurrent requests share the flush. Compare with
// the per-request CPU of bench/http (a 1-op push costs tens of microseconds,
// a 1000-record pull milliseconds). journald's own work per line is not in
// these figures.
#include "relay/base/logging.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>

namespace tarnwick::relay {
namespace {

// Points standard output at `fd` while it lives, then back.
class StdoutTo {
 public:
  explicit StdoutTo(int fd) {
    std::fflush(stdout);
    saved_ = dup(STDOUT_FILENO);
    if (saved_ < 0 || dup2(fd, STDOUT_FILENO) < 0) throw std::runtime_error("cannot redirect standard output");
  }
  StdoutTo(const StdoutTo&) = delete;
  StdoutTo& operator=(const StdoutTo&) = delete;
  ~StdoutTo() {
    std::fflush(stdout);
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
  }

 private:
  int saved_ = -1;
};

// A stream socket pair whose far end a thread reads and drops, as journald
// reads a service's standard output.
class DrainedSocket {
 public:
  DrainedSocket() {
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds_) != 0) throw std::runtime_error("socketpair failed");
    reader_ = std::thread([fd = fds_[1]] {
      char buffer[65536];
      while (read(fd, buffer, sizeof buffer) > 0) {
      }
    });
  }
  DrainedSocket(const DrainedSocket&) = delete;
  DrainedSocket& operator=(const DrainedSocket&) = delete;
  ~DrainedSocket() {
    shutdown(fds_[0], SHUT_WR);
    reader_.join();
    close(fds_[0]);
    close(fds_[1]);
  }
  int writer() const { return fds_[0]; }

 private:
  int fds_[2]{-1, -1};
  std::thread reader_;
};

void pull_line(std::uint64_t n) {
  log_info("pull_ops vault={} returning {} ops, {} checkpoints(has_more={}), {} snapshots, {} approvals, {} audits",
           "b0b0b0b0-0000-4000-8000-000000000001", 1000 + n % 7, 0, false, 1, 0, 0);
}

enum class Sink { DevNull, DrainedSocket, FilteredOut };

void log_lines(benchmark::State& state, Sink sink) {
  static int dev_null = -1;
  static DrainedSocket* socket = nullptr;
  static StdoutTo* redirect = nullptr;
  // The first thread sets up, the last one to leave tears down.
  if (state.thread_index() == 0) {
    install_logging(LogFilter::all(sink == Sink::FilteredOut ? LogLevel::Warn : LogLevel::Info), false);
    if (sink == Sink::DrainedSocket) {
      socket = new DrainedSocket();
      redirect = new StdoutTo(socket->writer());
    } else {
      dev_null = open("/dev/null", O_WRONLY | O_CLOEXEC);
      redirect = new StdoutTo(dev_null);
    }
  }
  std::uint64_t n = 0;
  for (auto _ : state) pull_line(n++);
  state.SetItemsProcessed(state.iterations());  // lines/s, summed over the threads
  if (state.thread_index() == 0) {
    delete redirect;
    redirect = nullptr;
    delete socket;
    socket = nullptr;
    if (dev_null >= 0) close(dev_null);
    dev_null = -1;
  }
}

BENCHMARK_CAPTURE(log_lines, to_dev_null, Sink::DevNull)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK_CAPTURE(log_lines, to_drained_socket, Sink::DrainedSocket)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK_CAPTURE(log_lines, filtered_out, Sink::FilteredOut)->Threads(1)->UseRealTime();

}  // namespace
}  // namespace tarnwick::relay

BENCHMARK_MAIN();
