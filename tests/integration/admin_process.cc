/*
 * Runs the admin binary in a child process under a time limit and returns its exit status with the
 * output read back from a temporary directory.
 */
#include "tests/integration/admin_process.h"

#include "tests/integration/child_process.h"
#include "tests/integration/sync_client.h"

#include <signal.h>

#include <sstream>

namespace tarnwick::testing {

int spawn_admin(const std::vector<std::string>& args, const std::string& dir) {
  return spawn_child(TARNWICK_ADMIN_BINARY, args, {}, dir);
}

AdminRun run_admin(const std::vector<std::string>& args, std::chrono::milliseconds limit) {
  TempDir dir;
  const int pid = spawn_admin(args, dir.path());
  auto status = reap_child(pid, limit);
  if (!status) {
    ::kill(pid, SIGKILL);
    // Reaps the killed child so no zombie stays behind; the status remains empty and is reported
    // as -1.
    reap_child(pid, std::chrono::seconds(10));
  }
  return {status.value_or(-1), file_text(dir.path() + "/stdout.log"), file_text(dir.path() + "/stderr.log")};
}

std::vector<std::string> text_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // A final newline adds no empty line: "a\n\nb\n" gives "a", "" and "b".
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace tarnwick::testing
