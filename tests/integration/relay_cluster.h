// Several relay instances on one PostgreSQL database and one storage key
// file, and a push load of several clients against them, for the
// cross-instance black-box tests.
#pragma once

#include "tests/integration/relay_process.h"
#include "tests/integration/sync_client.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarnwick::testing {

// The run's PostgreSQL server (postgres_database.h); throws when the test was
// started without one.
std::string required_test_postgres_uri();

// Polls `done` every 10 ms for at most `limit`; whether it became true.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit);

// `size` relays sharing what the options name: store-and-forward relays on
// `database_uri` (the first creates the schema and the key file, the others
// find them), or stateless ones on `redis_uri` (args "--mode stateless");
// started one after another, each in its own working directory; killed at
// the end. The database or Redis belongs to the caller and must outlive the
// cluster.
class RelayCluster {
 public:
  struct Options {
    std::string database_uri;  // empty: no --db and --storage-key
    std::string redis_uri;     // empty: no --redis
    std::size_t size = 3;
    std::vector<std::string> args;  // besides --p2p-port 0 and the above
    std::vector<std::string> env;   // NAME=value for every instance
  };

  explicit RelayCluster(Options options);

  RelayProcess& operator[](std::size_t i) { return *relays_.at(i); }
  std::size_t size() const { return relays_.size(); }
  // One more instance with the same database, key and arguments.
  std::unique_ptr<RelayProcess> start_instance() const;

 private:
  TempDir keys_;
  std::vector<std::string> args_;
  std::vector<std::string> env_;
  std::vector<std::unique_ptr<RelayProcess>> relays_;
};

// Clients on threads of their own, client i pushing through ports[i] as
// device "load-i" of one registered vault: batch k holds the ops with seq
// 2k-1 and 2k (load_op), one request at a time, each reply awaited for at most
// 20 s, 5 ms between a refused push and the next. A client stops after
// max_batches, after stop(), or after a request that got no reply (its relay
// is gone or hangs).
class PushLoad {
 public:
  struct Client {
    std::string device;
    std::uint64_t sent = 0;                   // batches sent, answered or not
    std::vector<std::uint64_t> acknowledged;  // batches answered 200 {"accepted":2}
    std::vector<std::string> failures;        // any other outcome, in order
    std::size_t successes_in_a_row = 0;       // since the last failure
  };

  PushLoad(std::vector<unsigned short> ports, std::string vault, std::string token, std::uint64_t max_batches);
  ~PushLoad();
  PushLoad(const PushLoad&) = delete;
  PushLoad& operator=(const PushLoad&) = delete;

  void stop();                          // and wait for the clients
  std::vector<Client> clients() const;  // a copy, consistent at the moment of the call
  std::size_t acknowledged() const;     // over all clients

  // The op a client pushes, as pull returns it.
  static Record load_op(std::size_t client, std::uint64_t seq);
  // What is wrong with `ops` (a pull of the vault) after a load: an
  // acknowledged op missing, an op that was never sent or differs from what
  // was, half a batch; empty when nothing is.
  static std::vector<std::string> faults(const std::vector<Client>& clients, const std::vector<Record>& ops);

 private:
  void run(std::size_t index, unsigned short port);

  std::string vault_;
  std::string token_;
  std::uint64_t max_batches_;
  mutable std::mutex mutex_;
  bool stopping_ = false;
  std::vector<Client> clients_;
  std::vector<std::thread> threads_;
};

}  // namespace tarnwick::testing
