// RelayStore: what the HTTP handlers need from a store engine, whatever runs
// it. Every operation is awaited from a handler's coroutine and resumes it on
// its own executor; an engine never blocks the runtime's io threads.
//
// The rules every engine applies are written once beside this interface:
// the at-rest envelope (envelope.h), the sequence limits, payload sizes and
// quota rule (record_rules.h), and the keep and page tests of a pull
// (reads.h).
#pragma once

#include "http/uuid.h"
#include "relay/server/relay_error.h"
#include "relay/store/reads.h"
#include "relay/store/store_totals.h"
#include "relay/sync/records.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::relay {

// Told how long each push transaction took, from begin to commit; called
// on the engine's own thread, so it must be cheap and thread-safe.
using CommitObserver = std::function<void(std::chrono::steady_clock::duration)>;

class RelayStore {
 public:
  virtual ~RelayStore() = default;

  // The per-vault limit of stored payload bytes (--max-buffer).
  virtual std::uint64_t max_buffer_bytes() const = 0;

  // Descriptors the engine may open after start-up beyond those it holds
  // then (connections made on demand, a statement's temporary files), kept
  // aside from the open-file limit. The default: none of its own.
  virtual std::uint64_t descriptors_to_come() const { return 0; }

  // What and where the store is, for the start-up log ("SQLite database
  // /var/lib/tarnwick-relay/relay.db"); never a password.
  virtual std::string describe() const = 0;

  // true: newly registered; false: already registered with this hash;
  // RelayError::Unauthorized: registered with another hash (nothing
  // written); RelayError::Db: the write failed. Answered only once durable.
  virtual boost::asio::awaitable<RelayResult<bool>> register_token(const http::Uuid& vault,
                                                                   std::string_view token_hash) = 0;

  // True only if the vault is registered under exactly this hash (compared
  // in constant time); any failure reads as false.
  virtual boost::asio::awaitable<bool> verify_token(const http::Uuid& vault, std::string_view token_hash) = 0;

  // The same check for a request that must tell a refusal from a failure:
  // nothing when the vault is registered under exactly this hash,
  // RelayError::Unauthorized when it is not, the engine's error (Db, or
  // Internal marked logged during an outage) when it could not look. The
  // default asks verify_token, for engines whose failures read as refusals.
  virtual boost::asio::awaitable<RelayResult<void>> authorize(const http::Uuid& vault, std::string_view token_hash);

  // A store-and-forward push, decided in this order: the token
  // (RelayError::Unauthorized), validate_store_push, the quota against
  // max_buffer_bytes as if pushes ran one after another
  // (RelayError::PayloadTooLarge), then the records (ops, checkpoints,
  // snapshots, approvals, audits), keeping those before a failing record.
  // Returns the number of newly stored ops, only once they are durable.
  virtual boost::asio::awaitable<RelayResult<std::uint64_t>> push(const http::Uuid& vault,
                                                                  std::string_view token_hash,
                                                                  const PushOpsRequest& request) = 0;

  // A store-and-forward pull: the token check (RelayError::Unauthorized),
  // then everything the pull returns, read from one consistent state that
  // holds every push acknowledged before the call. `answer.admit` is asked
  // once what the pull returns is known by its stored sizes, before any
  // payload is opened; `answer.encode` turns the records into the reply's
  // body. Either may refuse (the memory budget has no room): the pull then
  // ends at once with nothing (not an error), having opened, resp. encoded,
  // nothing. The engine may run both on a worker of its own (encoding is the
  // costliest step of a large pull), so they must only use what they are
  // given and what the awaiting handler keeps alive.
  struct PullAnswer {
    AdmitTest admit;  // empty: everything is admitted
    std::function<std::optional<std::string>(const PullOpsResponse&)> encode;
  };
  virtual boost::asio::awaitable<RelayResult<std::optional<std::string>>> pull(const http::Uuid& vault,
                                                                               std::string_view token_hash,
                                                                               const PullFilter& filter,
                                                                               const PullAnswer& answer) = 0;

  // Deletes what the TTL lets go (see RelayDb::purge_expired); failures are
  // ignored.
  virtual boost::asio::awaitable<void> purge_expired() = 0;

  // The store's totals, read now off the request path (for a metrics
  // scrape); nothing when the engine keeps none (the default) or the read
  // failed.
  virtual boost::asio::awaitable<std::optional<StoreTotals>> totals();
  // Shutdown: finishes the work already handed to the engine, then closes
  // its connections (SQLite: the last close checkpoints the WAL into the
  // database and removes it; PostgreSQL: the pool's connections end).
  // Blocks; call once, from an io thread, after the requests have drained.
  // A call made after it never completes. The default does nothing (an
  // engine whose connections belong to someone else).
  virtual void close() {}
};

}  // namespace tarnwick::relay
