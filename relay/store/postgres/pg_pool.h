// PgPool: the PostgreSQL connections of one relay process, and how an outage
// looks from inside it.
//
// At most `size` connections exist; a request leases one for its whole unit
// of work (one transaction) and waits, in arrival order, while all are
// leased. Connections open lazily on the executor of the coroutine that
// needs them; a request prefers a connection on its own io thread and moves
// one there otherwise. A broken one is dropped when its lease ends.
//
// Outages: the first failed connect or broken connection logs one ERROR line
// ("PostgreSQL unavailable: <detail>"); from then on every request that
// needs a new connection fails at once with a RelayError::Db marked logged,
// except one connect attempt per back-off step (200 ms doubling to 5 s). The
// first successful connect ends the outage and logs "PostgreSQL reachable
// again". Statement errors (a constraint, a deadlock) are not outages: they
// are returned unmarked.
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
  std::chrono::milliseconds connect_timeout{5000};
};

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
    // PgConnection::run; a connection failure is reported to the pool, which
    // decides whether the error still needs logging.
    boost::asio::awaitable<RelayResult<std::vector<PgResult>>> run(const PgBatch& batch);

   private:
    friend class PgPool;
    Lease(PgPool* pool, std::unique_ptr<PgConnection> conn) : pool_(pool), conn_(std::move(conn)) {}
    PgPool* pool_;
    std::unique_ptr<PgConnection> conn_;
  };

  boost::asio::awaitable<RelayResult<Lease>> acquire();

  // Shutdown: closes the idle connections now and each leased one when it is
  // given back. Thread-safe; acquire() after it is not expected.
  void close();

  // Connects once outside the pool (start-up: schema work and the first
  // purge). Errors are returned, not logged.
  boost::asio::awaitable<RelayResult<std::unique_ptr<PgConnection>>> connect_direct();

 private:
  struct Slots;
  void give_back(std::unique_ptr<PgConnection> conn);
  std::optional<std::unique_ptr<PgConnection>> take_free_locked(const boost::asio::any_io_executor& here);
  RelayError outage(const RelayError& cause);
  void recovered();
  bool may_try_connect();

  PgPoolOptions options_;
  std::unique_ptr<Slots> slots_;
  std::mutex mutex_;
  bool down_ = false;
  bool closed_ = false;  // close() was called
  std::chrono::steady_clock::time_point retry_at_{};
  std::chrono::milliseconds backoff_{0};
};

}  // namespace tarnwick::relay
