/*
 * Runs a real nginx as a child process in front of a relay for the lifetime of one object. The
 * constructor finds the program, writes a config into a fresh directory, spawns nginx there and
 * polls its port until a connection is taken. The destructor and a failing constructor share
 * stop(), which ends the process first and then removes the directory. A positive pid_ means a
 * child still has to be reaped, and stop() relies on that.
 */
#include "tests/integration/nginx_process.h"

#include "tests/integration/child_process.h"
#include "tests/integration/relay_process.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace tarnwick::testing {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// Debian puts nginx in /usr/sbin, which is not on a plain user's PATH.
std::optional<std::string> find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  // An unset PATH gives ":/usr/sbin:/usr/local/sbin", whose empty first entry is searched as ".".
  // The added directories come last, so a copy on PATH wins.
  std::stringstream dirs(std::string(path ? path : "") + ":/usr/sbin:/usr/local/sbin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

// Everything nginx writes stays in `dir`: its compiled-in paths under /var
// are overridden one by one.
std::string config(const std::string& dir, unsigned short port, unsigned short relay_port) {
  // Doubled braces are fmt's escape for literal ones. Without a daemon or master process, the
  // spawned pid is the server itself, which is what stop() signals. The empty Connection header
  // lets upstream connections persist.
  return fmt::format(R"(daemon off;
master_process off;
pid {0}/nginx.pid;
error_log {0}/error.log;
events {{ worker_connections 1024; }}
http {{
  access_log off;
  client_body_temp_path {0}/client_body;
  proxy_temp_path {0}/proxy;
  fastcgi_temp_path {0}/fastcgi;
  uwsgi_temp_path {0}/uwsgi;
  scgi_temp_path {0}/scgi;
  upstream tarnwick {{
    server 127.0.0.1:{2};
    keepalive 64;
    keepalive_timeout 50s;
  }}
  server {{
    listen 127.0.0.1:{1};
    client_max_body_size 80m;
    proxy_http_version 1.1;
    proxy_set_header Connection "";
    proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;
    proxy_read_timeout 60s;
    location / {{ proxy_pass http://tarnwick; }}
  }}
}}
)",
                     dir, port, relay_port);
}

bool accepts(unsigned short port) {
  asio::io_context io;
  tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  return !ec;
}

}  // namespace

NginxProcess::NginxProcess(unsigned short relay_port) {
  const auto nginx = find_program("nginx");
  if (!nginx) throw std::runtime_error("nginx is not on PATH nor in /usr/sbin: run scripts/setup.sh --test");
  dir_ = make_temp_dir();
  port_ = free_port();
  // The temporary stream closes at the end of this statement, so the config is written out before
  // nginx is spawned.
  std::ofstream(dir_ + "/nginx.conf") << config(dir_, port_, relay_port);
  // -e: the error log before the config is read (the default is under /var).
  pid_ = spawn_child(*nginx, {"-p", dir_ + "/", "-c", dir_ + "/nginx.conf", "-e", dir_ + "/error.log"}, {}, dir_);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (accepts(port_)) return;
    // A zero wait only asks whether nginx has already exited; clearing pid_ then keeps stop() from
    // signalling a reaped pid.
    if (reap_child(pid_, std::chrono::milliseconds(0))) {
      pid_ = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The logs are read before stop() deletes them. A throwing constructor gets no destructor call,
  // so stop() has to run here.
  const std::string report = fmt::format("nginx did not start on port {}:\n{}{}", port_,
                                         file_text(dir_ + "/stderr.log"), file_text(dir_ + "/error.log"));
  stop();
  throw std::runtime_error(report);
}

NginxProcess::~NginxProcess() { stop(); }

void NginxProcess::stop() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    if (!reap_child(pid_, std::chrono::seconds(10))) {
      ::kill(pid_, SIGKILL);
      reap_child(pid_, std::chrono::seconds(10));
    }
    pid_ = -1;
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

}  // namespace tarnwick::testing
