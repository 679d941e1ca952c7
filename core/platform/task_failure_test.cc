/*
 * Calls the handler directly, as a finished task would, and collects the sink's lines to compare
 * them all at once.
 */
#include "core/platform/task_failure.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace tarnwick::core {
namespace {

TEST(ReportFailure, OnlyAnExceptionIsReportedWithTheTasksName) {
  std::vector<std::string> lines;
  ReportFailure report("TTL cleanup", [&](std::string_view line) { lines.emplace_back(line); });
  report(nullptr);
  report(nullptr, 42);  // a task's value is no failure
  report(std::make_exception_ptr(std::runtime_error("disk gone")));
  // An int is not a std::exception, so it has no what(); the extra result is ignored.
  report(std::make_exception_ptr(7), std::string("value"));
  EXPECT_EQ(lines,
            (std::vector<std::string>{"TTL cleanup failed: disk gone", "TTL cleanup failed: unknown exception"}));
}

}  // namespace
}  // namespace tarnwick::core
