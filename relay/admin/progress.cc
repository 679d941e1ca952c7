/*
 * Counts finished rows and bytes and redraws one status line from them. add updates the counts
 * even when nothing is shown, and draws only if enough time has passed since the last drawing.
 * finish draws the final state, which that limit may have held back.
 */
#include "relay/admin/progress.h"

#include <fmt/format.h>

#include <unistd.h>

#include <cstdio>

namespace tarnwick::relay {
namespace {

constexpr auto REDRAW_EVERY = std::chrono::milliseconds(200);

std::string mib(std::uint64_t bytes) { return fmt::format("{:.1f} MiB", static_cast<double>(bytes) / (1 << 20)); }

}  // namespace

std::string progress_line(const ProgressTotals& done, const ProgressTotals& expected, double seconds) {
  std::string line = fmt::format("{}/{} rows, {}/{}", done.rows, expected.rows, mib(done.bytes), mib(expected.bytes));
  // Avoids a division by zero here, and one by a zero rate in the time left.
  if (seconds <= 0 || done.rows == 0) return line;
  const double rate = static_cast<double>(done.rows) / seconds;
  line += fmt::format(", {:.0f} rows/s", rate);
  // The difference is unsigned and would wrap once done passes expected. With 300 of 900 rows done
  // in 3 s, the rate is 100 rows/s and 6 s are left.
  if (expected.rows > done.rows) {
    line += fmt::format(", {:.0f} s left", static_cast<double>(expected.rows - done.rows) / rate);
  }
  return line;
}

// started_ calls clock_, so clock_ must stay declared before it in the class.
Progress::Progress(std::string what, ProgressTotals expected, bool shown, Clock clock)
    : what_(std::move(what)), expected_(expected), shown_(shown), clock_(std::move(clock)), started_(clock_()) {}

void Progress::finish() {
  if (!drew_) return;
  draw();
  std::fputc('\n', stderr);
  // Makes a second call do nothing, so the destructor adds no further line after an explicit
  // finish.
  drew_ = false;
}

bool Progress::stderr_is_terminal() { return ::isatty(STDERR_FILENO) == 1; }

double Progress::seconds() const { return std::chrono::duration<double>(clock_() - started_).count(); }

void Progress::add(std::uint64_t rows, std::uint64_t bytes) {
  done_.rows += rows;
  done_.bytes += bytes;
  if (!shown_) return;
  const auto now = clock_();
  // drew_ lets the first add draw at once; drawn_ means nothing before that.
  if (drew_ && now - drawn_ < REDRAW_EVERY) return;
  drawn_ = now;
  draw();
}

void Progress::draw() {
  drew_ = true;
  // \r and clear-to-end-of-line: the line is redrawn in place.
  std::fprintf(stderr, "\r%s: %s\x1b[K", what_.c_str(), progress_line(done_, expected_, seconds()).c_str());
  std::fflush(stderr);
}

}  // namespace tarnwick::relay
