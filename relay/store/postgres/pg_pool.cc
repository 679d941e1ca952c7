#include "relay/store/postgres/pg_pool.h"

#include "http/use_tuple.h"
#include "relay/base/logging.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <deque>

namespace tarnwick::relay {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

using http::use_tuple;

constexpr std::chrono::milliseconds FIRST_BACKOFF{200};
constexpr std::chrono::milliseconds MAX_BACKOFF{1000};

}  // namespace

// A request waiting for a place: its timer runs out at the deadline, or is
// cancelled (on the waiter's own thread) once `given` holds the place.
struct PgPool::Waiter {
  explicit Waiter(asio::any_io_executor executor) : wake(executor) {}
  asio::steady_timer wake;
  std::optional<std::unique_ptr<PgConnection>> given;  // under the pool's mutex
};

// Free places (a null entry is a place without a connection yet) and the
// requests waiting for one, first come first served.
struct PgPool::Slots {
  std::vector<std::unique_ptr<PgConnection>> free;
  std::deque<std::shared_ptr<Waiter>> waiters;
};

PgPool::PgPool(PgPoolOptions options) : options_(std::move(options)), slots_(std::make_unique<Slots>()) {
  // Even a size of 0 gives one place; with none, acquire() would wait forever.
  slots_->free.resize(std::max<std::size_t>(1, options_.size));
}

PgPool::~PgPool() = default;

PgPool::Lease::Lease(Lease&& other) noexcept
    : pool_(std::exchange(other.pool_, nullptr)), conn_(std::move(other.conn_)), deadline_(other.deadline_) {}

PgPool::Lease::~Lease() {
  if (!pool_) return;
  // A run cut short leaves the protocol mid-way: only a fresh connection
  // is safe for the next request.
  if (conn_ && (conn_->interrupted() || !conn_->usable())) conn_.reset();
  // A null connection is given back too, since the place would otherwise be lost.
  pool_->give_back(std::move(conn_));
}

asio::awaitable<RelayResult<std::vector<PgResult>>> PgPool::Lease::run(const PgBatch& batch) {
  auto results = co_await conn_->run(batch, deadline_);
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
  auto waiter = std::move(slots_->waiters.front());
  slots_->waiters.pop_front();
  waiter->given = std::move(conn);
  lock.unlock();
  asio::post(waiter->wake.get_executor(), [waiter] { waiter->wake.cancel(); });
}

bool PgPool::down() {
  std::lock_guard lock(mutex_);
  return down_;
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

asio::awaitable<RelayResult<std::unique_ptr<PgConnection>>> PgPool::connect_direct() const {
  co_return co_await PgConnection::connect(co_await asio::this_coro::executor, options_.conninfo, options_.connection);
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

asio::awaitable<RelayResult<PgPool::Lease>> PgPool::acquire(PgUse use) {
  const PgDeadline deadline = PgDeadline::after(use == PgUse::Purge ? options_.purge_timeout
                                                                    : options_.request_timeout);
  const asio::any_io_executor here = co_await asio::this_coro::executor;
  std::optional<std::unique_ptr<PgConnection>> taken;
  std::shared_ptr<Waiter> waiter;
  {
    std::lock_guard lock(mutex_);
    taken = take_free_locked(here);
    if (!taken) {
      waiter = std::make_shared<Waiter>(here);
      slots_->waiters.push_back(waiter);
    }
  }
  if (waiter) {
    // A place handed over meanwhile cancels the wait from this same thread,
    // so not before the wait has begun.
    waiter->wake.expires_at(deadline.at);
    (void)co_await waiter->wake.async_wait(use_tuple);
    std::lock_guard lock(mutex_);
    if (waiter->given) {
      taken = std::move(waiter->given);
    } else {
      std::erase(slots_->waiters, waiter);
    }
  }
  const auto timed_out = [&] {
    std::string text = fmt::format("no PostgreSQL connection free within {} ms", deadline.timeout.count());
    // In an outage this is one of its symptoms, already reported.
    return down() ? RelayError::db_logged(std::move(text)) : RelayError::db(std::move(text));
  };
  if (!taken) co_return timed_out();

  Lease lease(this, std::move(*taken), deadline);
  if (lease.conn_ && lease.conn_->usable()) {
    if (lease.conn_->executor() != here) lease.conn_->rebind(here);
    co_return lease;
  }
  lease.conn_.reset();
  if (!may_try_connect()) co_return RelayError::db_logged("PostgreSQL unavailable");
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline.at - Clock::now());
  if (left.count() <= 0) co_return timed_out();
  PgConnectionOptions connection = options_.connection;
  connection.connect_timeout = std::min(connection.connect_timeout, left);
  auto fresh = co_await PgConnection::connect(here, options_.conninfo, connection);
  if (!fresh) co_return outage(fresh.error());
  recovered();
  lease.conn_ = std::move(*fresh);
  co_return lease;
}

}  // namespace tarnwick::relay
