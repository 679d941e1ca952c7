// The completion handler of every spawned task, in place of a bare
// `detached`, which drops an exception without a word (a clean-up loop that
// stopped, a connection that never gave its slot back). When the task ends
// by an exception the sink gets one line, "<task> failed: <what>" (what() of
// a std::exception, "unknown exception" otherwise); a normal end and any
// value the task returns are ignored. Each library hands in its own logger,
// which writes the line at ERROR. The sink runs on the task's executor and
// must not throw. No Asio here: co_spawn only needs a callable.
#pragma once

#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace tarnwick::core {

// what() of the exception, or "unknown exception"; "" for none.
std::string exception_text(const std::exception_ptr& failure);

class ReportFailure {
 public:
  using Sink = std::function<void(std::string_view line)>;
  ReportFailure(std::string task, Sink sink) : task_(std::move(task)), sink_(std::move(sink)) {}

  template <class... Results>
  void operator()(std::exception_ptr failure, Results&&...) const {
    if (failure) report(failure);
  }
  void report(const std::exception_ptr& failure) const;

 private:
  std::string task_;
  Sink sink_;
};

}  // namespace tarnwick::core
