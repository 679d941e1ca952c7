/*
 * Turns log calls into filtered lines on standard output. install_logging parses the environment
 * value into a LogFilter and puts it, with an spdlog logger, into one process-wide state. Callers
 * ask log_enabled first, then log_line writes through the logger and has Flusher push the line
 * out. Until a logger is installed, log_enabled answers false and log_line returns at once. The
 * state is replaced without a lock, so the install has to come before other threads log.
 */
#include "relay/base/logging.h"

#include "http/utf8.h"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>

namespace tarnwick::relay {
namespace {

struct LoggerState {
  LogFilter filter = LogFilter::all(LogLevel::Info);
  std::shared_ptr<spdlog::logger> logger;
};

LoggerState& state() {
  static LoggerState s;
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which
  // bytes from 0x80 up would be where char is signed.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Case and outer whitespace don't matter, so " Warn " gives Warn, but the word must match in full:
// "warning" gives nullopt.
std::optional<LogLevel> parse_level(std::string_view text) {
  std::string t = lower(trim(text));
  if (t == "trace") return LogLevel::Trace;
  if (t == "debug") return LogLevel::Debug;
  if (t == "info") return LogLevel::Info;
  if (t == "warn") return LogLevel::Warn;
  if (t == "error") return LogLevel::Error;
  if (t == "off") return LogLevel::Off;
  return std::nullopt;
}

bool valid_target(std::string_view t) {
  return !t.empty() && std::all_of(t.begin(), t.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '_' || c == ':' || c == '-' || c == '.';
  });
}

spdlog::level::level_enum to_spdlog(LogLevel level) {
  switch (level) {
    case LogLevel::Trace: return spdlog::level::trace;
    case LogLevel::Debug: return spdlog::level::debug;
    case LogLevel::Info: return spdlog::level::info;
    case LogLevel::Warn: return spdlog::level::warn;
    case LogLevel::Error: return spdlog::level::err;
    case LogLevel::Off: return spdlog::level::off;
  }
  // Reached only by a value outside the enum, since each enumerator returns above.
  return spdlog::level::off;
}

// The level as five right-aligned capitals, e.g. " INFO".
class LevelFlag : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    static constexpr std::string_view names[] = {"TRACE", "DEBUG", " INFO", " WARN", "ERROR", "ERROR", "  OFF"};
    // The table is indexed by spdlog's level number, where critical (5) stands between err and off
    // and so shares the ERROR text. The min keeps a larger number inside the table.
    auto name = names[std::min<std::size_t>(msg.level, std::size(names) - 1)];
    dest.append(name.data(), name.data() + name.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelFlag>(); }
};

// Lines are written out before log_line returns (a request's lines are out
// before its answer), but a flush that another thread's write already
// covered is skipped: under a burst from both threads (a fan-out to
// thousands of pulls logs one line each) many lines share one write.
class Flusher {
 public:
  // After a line was handed to standard output's buffer.
  void wrote() {
    // The count goes up only after the line is in the buffer, so `mine` is this line's number and
    // a flush that covers it covers the line.
    const std::uint64_t mine = written_.fetch_add(1, std::memory_order_acq_rel) + 1;
    std::lock_guard lock(mutex_);
    if (flushed_ >= mine) return;
    // Read before the flush: a line counted during fflush may have missed it, so it must not be
    // recorded as flushed.
    const std::uint64_t upto = written_.load(std::memory_order_acquire);
    std::fflush(stdout);
    flushed_ = upto;
  }

 private:
  std::atomic<std::uint64_t> written_{0};
  std::mutex mutex_;
  std::uint64_t flushed_ = 0;
};

Flusher& flusher() {
  static Flusher f;
  return f;
}

}  // namespace

LogFilter LogFilter::all(LogLevel level) {
  LogFilter f;
  f.fallback_ = level;
  return f;
}

// Walks the comma-separated pieces and stops at the first bad one, discarding what was parsed
// before it. Empty pieces are skipped, so "info,,a=debug" is accepted. A later bare level replaces
// an earlier one, while target directives are collected in order for enabled() to choose from.
boost::system::result<LogFilter, std::string> LogFilter::parse(std::string_view directives) {
  LogFilter f;
  bool any = false;
  while (true) {
    // Without a comma this is npos, which makes substr take the whole rest and ends the loop
    // below.
    auto comma = directives.find(',');
    std::string_view d = trim(directives.substr(0, comma));
    if (!d.empty()) {
      any = true;
      auto eq = d.find('=');
      if (eq == std::string_view::npos) {
        auto level = parse_level(d);
        if (!level) return fmt::format("invalid directive `{}`: expected a level or target=level", d);
        f.fallback_ = *level;
      } else {
        std::string_view target = trim(d.substr(0, eq));
        auto level = parse_level(d.substr(eq + 1));
        if (!valid_target(target)) return fmt::format("invalid directive `{}`: bad target", d);
        if (!level) {
          return fmt::format("invalid directive `{}`: unknown level `{}` (error, warn, info, debug, trace, off)", d,
                             trim(d.substr(eq + 1)));
        }
        f.targets_.emplace_back(std::string(target), *level);
      }
    }
    if (comma == std::string_view::npos) break;
    directives.remove_prefix(comma + 1);
  }
  if (!any) f.fallback_ = LogLevel::Info;  // an empty value is the same as none
  return f;
}

bool LogFilter::enabled(std::string_view target, LogLevel level) const {
  if (level == LogLevel::Off) return false;
  // The longest matching target wins, wherever it stands in the list. With "a=info,a::b=off",
  // target "a::b::c" matches both and "a::b" decides. Among equal names the >= lets the later
  // directive win, so "a=info,a=debug" gives debug.
  const std::pair<std::string, LogLevel>* best = nullptr;
  for (const auto& entry : targets_) {
    const std::string& t = entry.first;
    bool matches = target == t ||
                   (target.size() > t.size() && target.substr(0, t.size()) == t && target.substr(t.size(), 2) == "::");
    if (matches && (!best || t.size() >= best->first.size())) best = &entry;
  }
  LogLevel threshold = best ? best->second : fallback_;
  // Relies on the enum running from Trace up to Off: a Warn threshold lets Warn and Error through
  // and stops Info.
  return threshold != LogLevel::Off && level >= threshold;
}

// A smaller enum value is more verbose, so the minimum over the fallback and the targets is the
// level the logger itself must let through. A higher one would drop lines that enabled() accepts.
LogLevel LogFilter::most_verbose() const {
  LogLevel v = fallback_;
  for (const auto& [t, level] : targets_) v = std::min(v, level);
  return v;
}

void install_logging(LogFilter filter, bool colour) {
  auto sink = std::make_shared<spdlog::sinks::ansicolor_stdout_sink_mt>(colour ? spdlog::color_mode::always
                                                                               : spdlog::color_mode::never);
  auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
  // The custom flag is registered before the pattern is set, because the pattern is compiled with
  // the flags known at that time. %^ and %$ bound the coloured part, here just the level.
  formatter->add_flag<LevelFlag>('*').set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%*%$ %v");
  sink->set_formatter(std::move(formatter));
  auto logger = std::make_shared<spdlog::logger>("tarnwick", sink);
  // Has to read the filter before it is moved into the state below.
  logger->set_level(to_spdlog(filter.most_verbose()));
  logger->flush_on(spdlog::level::off);  // log_line flushes (Flusher)
  state().filter = std::move(filter);
  state().logger = std::move(logger);
}

void install_logging() {
  LogFilter filter = LogFilter::all(LogLevel::Info);
  if (const char* raw = std::getenv("TARNWICK_LOG")) {
    std::string_view value(raw);
    if (!http::is_utf8(value)) {
      std::cerr << "TARNWICK_LOG is not valid UTF-8; logging at info\n";
    } else if (auto parsed = LogFilter::parse(value)) {
      filter = std::move(*parsed);
    } else {
      std::cerr << "TARNWICK_LOG: " << parsed.error() << "; nothing will be logged\n";
      filter = LogFilter::all(LogLevel::Off);
    }
  }
  const char* no_colour = std::getenv("NO_COLOR");
  install_logging(std::move(filter), !(no_colour && *no_colour));
}

core::ReportFailure log_failure_of(std::string task) {
  // The line goes in as an argument and not as the format, so braces in an exception's text are
  // printed as they are.
  return core::ReportFailure(std::move(task), [](std::string_view line) { log_error("{}", line); });
}

bool log_enabled(std::string_view target, LogLevel level) {
  return state().logger && state().filter.enabled(target, level);
}

// Doesn't consult the per-target filter; that is the caller's part, through log_enabled. The
// logger's own level is only the most verbose one of all targets.
void log_line(std::string_view target, LogLevel level, std::string_view message) {
  auto& logger = state().logger;
  if (!logger) return;
  logger->log(to_spdlog(level), "{}: {}", target, message);
  flusher().wrote();
}

// With a 10 second interval, calls at 0, 1, 2, 3 and 12 seconds write the first and the last, and
// the last reports 3 more like it. Held-back calls are reported only by a later call that gets
// through, as no timer writes them.
void ThrottledLog::write(std::string_view message) {
  std::uint64_t held_back = 0;
  {
    // The lock covers just the bookkeeping and is released before the line is written, so threads
    // whose message is held back don't wait for output.
    std::lock_guard lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    // written_ marks the first call, for which last_ holds no real time yet. A call exactly one
    // interval after the last is written.
    if (written_ && now - last_ < interval_) {
      ++held_back_;
      return;
    }
    written_ = true;
    last_ = now;
    held_back = std::exchange(held_back_, 0);
  }
  if (!log_enabled(SERVER_TARGET, level_)) return;
  if (held_back == 0) {
    log_line(SERVER_TARGET, level_, message);
  } else {
    log_line(SERVER_TARGET, level_, fmt::format("{} ({} more like it since the last report)", message, held_back));
  }
}

}  // namespace tarnwick::relay
