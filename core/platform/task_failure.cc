/*
 * Rethrows a stored exception to learn its type and text, then hands the finished line to the
 * sink.
 */
#include "core/platform/task_failure.h"

namespace tarnwick::core {

std::string exception_text(const std::exception_ptr& failure) {
  if (!failure) return {};
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

void ReportFailure::report(const std::exception_ptr& failure) const {
  // Calling an empty std::function would throw, so a missing sink drops the line.
  if (sink_) sink_(task_ + " failed: " + exception_text(failure));
}

}  // namespace tarnwick::core
