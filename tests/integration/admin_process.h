// Runs the real tarnwick-relay-admin binary for the black-box tests, in a
// fresh temporary directory (so paths given to it must be absolute), with a
// bounded wait; or starts it in the background, for a test that kills it.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace tarnwick::testing {

struct AdminRun {
  int status = -1;  // -1: still running at the limit (then killed)
  std::string out;
  std::string err;
};

AdminRun run_admin(const std::vector<std::string>& args, std::chrono::milliseconds limit = std::chrono::seconds(120));

// Starts it in `dir` (stdout.log and stderr.log there); its pid.
int spawn_admin(const std::vector<std::string>& args, const std::string& dir);

// The lines of `text` (without their line ends).
std::vector<std::string> text_lines(const std::string& text);

}  // namespace tarnwick::testing
