// nginx as a balancer in front of one relay, for the black-box tests: it
// listens on a free port of 127.0.0.1 and proxies every request to the relay
// over HTTP/1.1, keeping up to 64 upstream connections open while idle, as
// the README's snippet does, and appending the client's address to
// X-Forwarded-For. So the relay sees every connection come from the
// balancer's one address, 127.0.0.1, and each request name its client.
//
// It runs in the foreground as one process (daemon off, no workers), with its
// config, logs and temporary files in a fresh directory; the destructor
// stops it and removes the directory. The constructor throws
// std::runtime_error when nginx is neither on PATH nor in /usr/sbin
// (scripts/setup.sh --test installs it), or, with nginx's own words, when it
// does not take connections within 10 s.
#pragma once

#include <string>

namespace tarnwick::testing {

class NginxProcess {
 public:
  explicit NginxProcess(unsigned short relay_port);
  ~NginxProcess();
  NginxProcess(const NginxProcess&) = delete;
  NginxProcess& operator=(const NginxProcess&) = delete;

  unsigned short port() const { return port_; }

 private:
  void stop();

  std::string dir_;
  int pid_ = -1;
  unsigned short port_ = 0;
};

}  // namespace tarnwick::testing
