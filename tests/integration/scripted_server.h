// A throw-away server of a test's own (PostgreSQL or Redis), run by its
// scripts/test-<kind>.sh in a temporary directory: started on a free
// loopback port by the constructor, stopped and its files removed by the
// destructor. Every step runs under timeout(1), so a hung server ends the
// step, not the test run; a failure throws std::runtime_error with the
// script's words.
#pragma once

#include <optional>
#include <string>

namespace tarnwick::testing {

// The URI in the file that the environment variable `env` names (the run's
// server, started by ctest), or nullopt when the variable is not set. Throws
// when it is set and the file is missing or holds no URI.
std::optional<std::string> uri_from_env(const char* env);

class ScriptedServer {
 public:
  // `script`: the path of test-<kind>.sh; `start_args`: what follows the
  // directory on its start line (config directives, each quoted already).
  ScriptedServer(std::string script, std::string name, const std::string& start_args, int timeout_s);
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  const std::string& uri() const { return uri_; }
  // Stopped (every connection is cut) and started on the same port.
  void restart();
  // The same in two steps, with the server away in between.
  void halt();
  void resume();

 private:
  void run(const std::string& command, const std::string& rest = {});

  std::string script_;
  std::string name_;
  int timeout_s_;
  std::string parent_;  // removed at the end; the script removes dir_ itself
  std::string dir_;
  std::string uri_;
};

}  // namespace tarnwick::testing
