/*
 * Builds a child's argument and environment arrays before forking, so that the forked copy only
 * makes system calls until it becomes the program; the parent gets the pid back and later polls it
 * for an exit status.
 */
#include "tests/integration/child_process.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace tarnwick::testing {
namespace {

// An entry without '=' is its own name, since substr then takes the whole string.
std::string name_of(const std::string& entry) { return entry.substr(0, entry.find('=')); }

}  // namespace

int spawn_child(const std::string& program, const std::vector<std::string>& args, const std::vector<std::string>& env,
                const std::string& dir, std::optional<std::uint64_t> open_files) {
  std::vector<std::string> env_strings;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    if (std::none_of(env.begin(), env.end(), [&](const std::string& x) { return name_of(x) == name_of(entry); })) {
      env_strings.push_back(std::move(entry));
    }
  }
  for (const auto& e : env) env_strings.push_back(e);
  std::vector<char*> argv, envp;
  std::string binary = program;
  argv.push_back(binary.data());
  std::vector<std::string> args_copy = args;
  for (auto& a : args_copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Pointers are taken only once env_strings has stopped growing: a reallocation would leave them
  // dangling.
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);

  std::string out_path = dir + "/stdout.log", err_path = dir + "/stderr.log";
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(127);
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(out, 1);
    dup2(err, 2);
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    // Lowered after the log files are open, so a tiny limit cannot stop the redirection.
    if (open_files) {
      const rlimit limit{*open_files, *open_files};
      if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(127);
    }
    // No PATH search; a relative program path is resolved from dir, because chdir came first.
    execve(argv[0], argv.data(), envp.data());
    // _exit skips the exit handlers and stdio buffers copied from the test process.
    _exit(127);
  }
  return pid;
}

std::optional<int> reap_child(int pid, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    // A child ended by SIGKILL (9) gives 137.
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // Checked after waitpid, so even a zero limit polls once.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace tarnwick::testing
