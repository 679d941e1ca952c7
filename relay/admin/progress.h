// Progress of a long command (verify, migrate, reseal) on standard error:
// on a terminal one line redrawn at most 5 times a second, with rows and
// bytes done out of the expected totals, the rate and the time left; when
// standard error is not a terminal, nothing (the command prints its summary
// on standard output at the end). The clock is injected for the tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace tarnwick::relay {

struct ProgressTotals {
  std::uint64_t rows = 0;
  std::uint64_t bytes = 0;
};

// "1200/10000 rows, 1.2 MiB/9.8 MiB, 5400 rows/s, 2 s left".
std::string progress_line(const ProgressTotals& done, const ProgressTotals& expected, double seconds);

class Progress {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // `shown`: whether to draw at all (by default, whether standard error is a terminal).
  Progress(std::string what, ProgressTotals expected, bool shown, Clock clock = std::chrono::steady_clock::now);
  ~Progress() { finish(); }

  // Draws the last state and ends the line, if it drew one: call before the
  // command prints its summary, so that the two do not share a line.
  void finish();

  void add(std::uint64_t rows, std::uint64_t bytes);
  const ProgressTotals& done() const { return done_; }
  double seconds() const;

  static bool stderr_is_terminal();

 private:
  void draw();

  std::string what_;
  ProgressTotals expected_;
  ProgressTotals done_;
  bool shown_;
  Clock clock_;
  std::chrono::steady_clock::time_point started_;
  std::chrono::steady_clock::time_point drawn_{};
  bool drew_ = false;
};

}  // namespace tarnwick::relay
