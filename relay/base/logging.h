// The process-wide log: one line per event on standard output,
//   2026-12-15T12:00:00.000000Z  INFO tarnwick_relay: message
// filtered by TARNWICK_LOG (comma-separated `target=level` or bare `level`
// directives; unset means info for every target) and coloured unless NO_COLOR
// is set to a non-empty value.
#pragma once

#include "core/platform/task_failure.h"

#include <fmt/format.h>

#include <boost/system/result.hpp>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnwick::relay {

enum class LogLevel { Trace, Debug, Info, Warn, Error, Off };

inline constexpr std::string_view SERVER_TARGET = "tarnwick_relay";

class LogFilter {
 public:
  // Every target at `level`.
  static LogFilter all(LogLevel level);
  // Parses the variable's value; the error text says which directive is wrong.
  static boost::system::result<LogFilter, std::string> parse(std::string_view directives);

  // The most specific directive whose target is `target` or a `::` parent of
  // it decides; a bare level covers the rest; no directive means off.
  bool enabled(std::string_view target, LogLevel level) const;
  // The most verbose level this filter lets through anywhere.
  LogLevel most_verbose() const;

 private:
  std::vector<std::pair<std::string, LogLevel>> targets_;
  LogLevel fallback_ = LogLevel::Off;
};

// Installs the logger from the environment (TARNWICK_LOG, NO_COLOR). Problems
// with TARNWICK_LOG are reported on standard error. Call once, first thing.
void install_logging();

// Installs a logger with an explicit filter and colour choice (tests).
void install_logging(LogFilter filter, bool colour);

bool log_enabled(std::string_view target, LogLevel level);
void log_line(std::string_view target, LogLevel level, std::string_view message);

template <class... Args>
void log_error(fmt::format_string<Args...> f, Args&&... args) {
  if (log_enabled(SERVER_TARGET, LogLevel::Error))
    log_line(SERVER_TARGET, LogLevel::Error, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void log_warn(fmt::format_string<Args...> f, Args&&... args) {
  if (log_enabled(SERVER_TARGET, LogLevel::Warn))
    log_line(SERVER_TARGET, LogLevel::Warn, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void log_info(fmt::format_string<Args...> f, Args&&... args) {
  if (log_enabled(SERVER_TARGET, LogLevel::Info))
    log_line(SERVER_TARGET, LogLevel::Info, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void log_debug(fmt::format_string<Args...> f, Args&&... args) {
  if (log_enabled(SERVER_TARGET, LogLevel::Debug))
    log_line(SERVER_TARGET, LogLevel::Debug, fmt::format(f, std::forward<Args>(args)...));
}

// The completion of every task the server spawns (co_spawn's last argument):
// a task that ends by an exception is logged at ERROR as "<task> failed:
// <what>" (core/platform/task_failure.h).
core::ReportFailure log_failure_of(std::string task);

// A log line that may come in floods (refused connections, failed accepts,
// a full disk failing every write): written at most once per interval, with
// the number held back since the last one written. Thread-safe.
class ThrottledLog {
 public:
  explicit ThrottledLog(LogLevel level, std::chrono::seconds interval = std::chrono::seconds(10))
      : level_(level), interval_(interval) {}
  void write(std::string_view message);

 private:
  const LogLevel level_;
  const std::chrono::seconds interval_;
  std::mutex mutex_;
  std::chrono::steady_clock::time_point last_{};
  bool written_ = false;
  std::uint64_t held_back_ = 0;
};

// The same at WARN.
class ThrottledWarning : public ThrottledLog {
 public:
  explicit ThrottledWarning(std::chrono::seconds interval = std::chrono::seconds(10))
      : ThrottledLog(LogLevel::Warn, interval) {}
  void warn(std::string_view message) { write(message); }
};

}  // namespace tarnwick::relay
