/*
 * Hands out a fixed number of places, each with a connection or none yet, and treats an outage as
 * one event for all requests. acquire() takes a free place or queues for one, opens a connection
 * where needed and wraps it in a Lease, whose destructor brings the place back through
 * give_back(). Failed connects and broken runs go to outage(), a successful connect to
 * recovered(), and may_try_connect() reads the state they keep. mutex_ guards the places, the
 * queue and that state; connecting and logging happen outside it.
 */
#include "relay/store/postgres/pg_pool.h"

#include "relay/server/logging.h"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <deque>
#include <functional>

namespace tarnwick::relay {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds FIRST_BACKOFF{200};
constexpr std::chrono::milliseconds MAX_BACKOFF{5000};

}  // namespace

// Free places (a null entry is a place without a connection yet) and the
// requests waiting for one, first come first served.
struct PgPool::Slots {
  std::vector<std::unique_ptr<PgConnection>> free;
  std::deque<std::function<void(std::unique_ptr<PgConnection>)>> waiters;
};

PgPool::PgPool(PgPoolOptions options) : options_(std::move(options)), slots_(std::make_unique<Slots>()) {
  // Even a size of 0 gives one place; with none, acquire() would wait forever.
  slots_->free.resize(std::max<std::size_t>(1, options_.size));
}

PgPool::~PgPool() = default;

PgPool::Lease::Lease(Lease&& other) noexcept
    : pool_(std::exchange(other.pool_, nullptr)), conn_(std::move(other.conn_)) {}

PgPool::Lease::~Lease() {
  if (!pool_) return;
  // A run cut short leaves the protocol mid-way: only a fresh connection
  // is safe for the next request.
  if (conn_ && (conn_->interrupted() || !conn_->usable())) conn_.reset();
  // A null connection is given back too, since the place would otherwise be lost.
  pool_->give_back(std::move(conn_));
}

asio::awaitable<RelayResult<std::vector<PgResult>>> PgPool::Lease::run(const PgBatch& batch) {
  auto results = co_await conn_->run(batch);
  if (!results && !conn_->usable()) co_return pool_->outage(results.error());
  co_return results;
}

void PgPool::close() {
  std::vector<std::unique_ptr<PgConnection>> idle;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    idle = std::exchange(slots_->free, {});
  }
  // Destroyed outside the lock: each ends its session (PQfinish).
}

void PgPool::give_back(std::unique_ptr<PgConnection> conn) {
  std::unique_lock lock(mutex_);
  if (closed_) {
    lock.unlock();
    return;  // conn ends here
  }
  if (slots_->waiters.empty()) {
    slots_->free.push_back(std::move(conn));
    return;
  }
  // The place goes straight to the longest waiter without passing through the free list, so a
  // newcomer cannot overtake.
  auto waiter = std::move(slots_->waiters.front());
  slots_->waiters.pop_front();
  lock.unlock();
  waiter(std::move(conn));
}

// After the first failure the wait is 200 ms. The attempt then allowed books the next one 400 ms
// later, and the following steps are 800, 1600, 3200 and 5000.
bool PgPool::may_try_connect() {
  std::lock_guard lock(mutex_);
  if (!down_) return true;
  const auto now = Clock::now();
  if (now < retry_at_) return false;
  // One attempt per step: the others keep failing fast meanwhile.
  backoff_ = std::min(MAX_BACKOFF, backoff_ * 2);
  retry_at_ = now + backoff_;
  return true;
}

RelayError PgPool::outage(const RelayError& cause) {
  {
    std::lock_guard lock(mutex_);
    // Later failures leave the back-off schedule as it is.
    if (down_) return RelayError::db_logged(cause.text);
    down_ = true;
    backoff_ = FIRST_BACKOFF;
    retry_at_ = Clock::now() + backoff_;
  }
  log_error("PostgreSQL unavailable: {}", cause.text);
  return RelayError::db_logged(cause.text);
}

void PgPool::recovered() {
  {
    std::lock_guard lock(mutex_);
    if (!down_) return;
    down_ = false;
  }
  log_info("PostgreSQL reachable again");
}

asio::awaitable<RelayResult<std::unique_ptr<PgConnection>>> PgPool::connect_direct() {
  co_return co_await PgConnection::connect(co_await asio::this_coro::executor, options_.conninfo,
                                           options_.connect_timeout);
}

// Call with mutex_ held. No value means that no place is free; a null pointer inside the value is
// a place that still needs a connection.
std::optional<std::unique_ptr<PgConnection>> PgPool::take_free_locked(const asio::any_io_executor& here) {
  if (slots_->free.empty()) return std::nullopt;
  // Prefer a live connection on this thread's reactor, then any live one,
  // then an empty place.
  auto& free = slots_->free;
  auto live = std::find_if(free.begin(), free.end(), [&](const auto& c) { return c && c->executor() == here; });
  if (live == free.end()) live = std::find_if(free.begin(), free.end(), [](const auto& c) { return c != nullptr; });
  if (live == free.end()) live = free.begin();
  auto conn = std::move(*live);
  slots_->free.erase(live);
  return conn;
}

asio::awaitable<RelayResult<PgPool::Lease>> PgPool::acquire() {
  const asio::any_io_executor here = co_await asio::this_coro::executor;
  std::optional<std::unique_ptr<PgConnection>> taken;
  {
    std::lock_guard lock(mutex_);
    taken = take_free_locked(here);
  }
  std::unique_ptr<PgConnection> conn;
  if (taken) {
    conn = std::move(*taken);
  } else {
    conn = co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::unique_ptr<PgConnection>)>(
        [this, &here](auto handler) {
          // std::function needs a copyable callable and the handler can only be moved, so it is
          // shared. post() resumes the waiter on its own executor rather than inside give_back()
          // on another thread.
          auto waiting = std::make_shared<decltype(handler)>(std::move(handler));
          auto deliver = [waiting](std::unique_ptr<PgConnection> given) {
            auto executor = asio::get_associated_executor(*waiting);
            asio::post(executor, [waiting, given = std::move(given)]() mutable {
              std::move(*waiting)(std::move(given));
            });
          };
          std::unique_lock lock(mutex_);
          // A place may have come back since the first look.
          if (auto again = take_free_locked(here)) {
            lock.unlock();
            deliver(std::move(*again));
            return;
          }
          // Looking and queueing happen under one lock, so give_back() cannot slip in between and
          // miss this waiter.
          slots_->waiters.push_back(std::move(deliver));
        },
        asio::use_awaitable);
  }
  // From here every return, errors included, gives the place back through the lease.
  Lease lease(this, std::move(conn));
  if (lease.conn_ && lease.conn_->usable()) {
    if (lease.conn_->executor() != here) lease.conn_->rebind(here);
    co_return lease;
  }
  // The old connection ends before a new one opens, which keeps the pool within its size.
  lease.conn_.reset();
  if (!may_try_connect()) co_return RelayError::db_logged("PostgreSQL unavailable");
  auto fresh = co_await connect_direct();
  if (!fresh) co_return outage(fresh.error());
  recovered();
  lease.conn_ = std::move(*fresh);
  co_return lease;
}

}  // namespace tarnwick::relay
