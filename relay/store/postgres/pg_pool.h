// PgPool: the PostgreSQL connections of one relay process, and how an outage
// looks from inside it.
//
// At most `size` connections exist; a request leases one for its whole unit
// of work (one transaction) and waits, in arrival order, while all are
// leased. Connections open lazily on the executor of the coroutine that
// needs them; a request prefers a connection on its own io thread and moves
// one there otherwise. A broken one is dropped when its lease ends.
//
// Deadlines: a request's deadline starts when it asks for a lease
// (request_timeout; purge_timeout for the TTL purge, which no client waits
// for) and bounds all it waits for: a free place (past it: RelayError::Db
// "no PostgreSQL connection free within N ms"), a new connection, and every
// run on the lease (pg_connection.h). A run past it breaks its connection,
// which is dropped and its place handed to the next waiter, who connects
// afresh: a stuck connection holds its place for one deadline at most.
//
// Outages: the first failed connect or broken connection logs one ERROR line
// ("PostgreSQL unavailable: <detail>"); from then on every request that
// needs a new connection fails at once with a RelayError::Db marked logged,
// except one connect attempt per back-off step (200 ms doubling to 1 s, so
// that a server that is back is found within a second). The first
// successful connect ends the outage and logs "PostgreSQL reachable again".
// Statement errors (a constraint, a deadlock) are not outages: they are
// returned unmarked; neither is a wait for a free place that runs out while
// no outage is known.
//
// Threads: acquire() from an executor that runs one handler at a time (an
// io thread; a strand).
#pragma once

#include "relay/store/postgres/pg_connection.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tarnwick::relay {

struct PgPoolOptions {
  std::string conninfo;
  std::size_t size = 8;
  std::chrono::milliseconds request_timeout{5000};  // --db-timeout
  std::chrono::milliseconds purge_timeout{std::chrono::minutes(10)};
  PgConnectionOptions connection;  // connect timeout (within the deadline) and reply budget
};

// What a lease is for: which deadline it gets.
enum class PgUse { Request, Purge };

class PgPool {
 public:
  explicit PgPool(PgPoolOptions options);
  ~PgPool();
  PgPool(const PgPool&) = delete;
  PgPool& operator=(const PgPool&) = delete;

  // One leased connection; gives it back (or its place, when broken) on
  // destruction. Movable, not copyable.
  class Lease {
   public:
    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    // PgConnection::run within the request's deadline; a connection failure
    // is reported to the pool, which decides whether the error still needs
    // logging.
    boost::asio::awaitable<RelayResult<std::vector<PgResult>>> run(const PgBatch& batch);

   private:
    friend class PgPool;
    Lease(PgPool* pool, std::unique_ptr<PgConnection> conn, PgDeadline deadline)
        : pool_(pool), conn_(std::move(conn)), deadline_(deadline) {}
    PgPool* pool_;
    std::unique_ptr<PgConnection> conn_;
    PgDeadline deadline_;
  };

  boost::asio::awaitable<RelayResult<Lease>> acquire(PgUse use = PgUse::Request);

  // Shutdown: closes the idle connections now and each leased one when it is
  // given back. Thread-safe; acquire() after it is not expected.
  void close();

  // Connects once outside the pool (start-up: schema work and the first
  // purge). Errors are returned, not logged.
  boost::asio::awaitable<RelayResult<std::unique_ptr<PgConnection>>> connect_direct() const;

  const PgPoolOptions& options() const { return options_; }

 private:
  struct Waiter;
  struct Slots;
  void give_back(std::unique_ptr<PgConnection> conn);
  std::optional<std::unique_ptr<PgConnection>> take_free_locked(const boost::asio::any_io_executor& here);
  RelayError outage(const RelayError& cause);
  void recovered();
  bool may_try_connect();
  bool down();

  PgPoolOptions options_;
  std::unique_ptr<Slots> slots_;
  std::mutex mutex_;
  bool down_ = false;
  bool closed_ = false;  // close() was called
  std::chrono::steady_clock::time_point retry_at_{};
  std::chrono::milliseconds backoff_{0};
};

}  // namespace tarnwick::relay
