// A TCP proxy of a test's own between the relay and one of its dependencies
// (PostgreSQL, Redis), on a free loopback port, that can fault the link:
//
// - stall(): from now on nothing more is read or passed on, in either
//   direction, and no connection is accepted (the kernel still completes
//   the handshakes), yet nothing is closed: to the relay the server's
//   packets seem dropped. resume() lets everything flow again, held bytes
//   and waiting connections included.
// - answer_next(): the next bytes a client sends that contain a given text
//   are not passed on; the client gets scripted bytes back instead, and
//   that connection stays silent from then on (nothing passed on, nothing
//   closed), as a hostile or broken server would behave.
//
// One thread of its own runs every connection; the calls may come from any
// thread. Connections the clients close end; the rest end with the proxy.
#pragma once

#include <memory>
#include <string>

namespace tarnwick::testing {

class FaultProxy {
 public:
  // Connects each client to `host`:`port`.
  FaultProxy(std::string host, unsigned short port);
  ~FaultProxy();
  FaultProxy(const FaultProxy&) = delete;
  FaultProxy& operator=(const FaultProxy&) = delete;

  unsigned short port() const;
  void stall();
  void resume();
  void answer_next(std::string containing, std::string answer);

  struct State;  // the proxy's own

 private:
  std::unique_ptr<State> state_;
};

// `uri` (scheme://[user@]host:port[/...]) with its port replaced.
std::string with_port(const std::string& uri, unsigned short port);

}  // namespace tarnwick::testing
