// Standard output, where the log goes, captured into a file for a test to
// read. Tests only.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

namespace tarnwick::relay::testing {

inline std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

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
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

 private:
  std::string path_;
  int saved_ = -1;
};

}  // namespace tarnwick::relay::testing
