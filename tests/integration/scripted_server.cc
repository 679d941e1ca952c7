/*
 * Drives a server through a shell script: each step of its life, from start to stop, becomes one
 * command line that run() builds and hands to std::system(), and a non-zero status becomes an
 * exception carrying that step's log. Construction runs the start step and then reads the URI that
 * the script left in a file. All steps share one temporary directory, which must outlast the stop
 * step.
 */
#include "tests/integration/scripted_server.h"

#include "tests/integration/relay_process.h"

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tarnwick::testing {
namespace {

// A missing or empty file gives an empty string, which both callers turn into an error of their
// own.
std::string first_line(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  text.erase(text.find_first_of("\r\n") == std::string::npos ? text.size() : text.find_first_of("\r\n"));
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

}  // namespace

std::optional<std::string> uri_from_env(const char* env) {
  const char* path = std::getenv(env);
  if (!path || !*path) return std::nullopt;
  std::string uri = first_line(path);
  if (uri.empty()) throw std::runtime_error(fmt::format("{} names {}, which holds no URI", env, path));
  return uri;
}

ScriptedServer::ScriptedServer(std::string script, std::string name, const std::string& start_args, int timeout_s)
    : script_(std::move(script)), name_(std::move(name)), timeout_s_(timeout_s), parent_(make_temp_dir()) {
  dir_ = parent_ + "/" + name_;
  try {
    run("start", start_args);
    uri_ = first_line(dir_ + "/uri");
    if (uri_.empty()) throw std::runtime_error(fmt::format("{} wrote no URI", script_));
  } catch (const std::exception&) {
    // The destructor does not run when a constructor throws, so the directory is removed here.
    std::error_code ignored;
    std::filesystem::remove_all(parent_, ignored);
    throw;
  }
}

ScriptedServer::~ScriptedServer() {
  try {
    run("stop");
  } catch (const std::exception&) {
  }
  std::error_code ignored;
  std::filesystem::remove_all(parent_, ignored);
}

void ScriptedServer::restart() { run("restart"); }
void ScriptedServer::halt() { run("halt"); }
void ScriptedServer::resume() { run("resume"); }

void ScriptedServer::run(const std::string& command, const std::string& rest) {
  // The log lies beside dir_, not in it, so it can still be read if the script has removed dir_.
  const std::string log = parent_ + "/" + command + ".log";
  // `rest` is not quoted here, so the shell splits it into words.
  const std::string line = fmt::format("timeout {} bash '{}' {} '{}'{}{} >'{}' 2>&1", timeout_s_, script_, command,
                                       dir_, rest.empty() ? "" : " ", rest, log);
  if (std::system(line.c_str()) != 0) {
    std::ifstream in(log, std::ios::binary);
    std::stringstream words;
    words << in.rdbuf();
    throw std::runtime_error(fmt::format("{} {} failed:\n{}", script_, command, words.str()));
  }
}

}  // namespace tarnwick::testing
