// RelayStore: what the HTTP handlers need from a store engine, whatever runs
// it. Every operation is awaited from a handler's coroutine and resumes it on
// its own executor; an engine never blocks the runtime's io threads.
// Arguments go by value (a push's request moved in): the engine owns what it
// works on.
//
// The rules every engine applies are written once beside this interface:
// the at-rest envelope (envelope.h), the sequence limits, payload sizes and
// quota rule (record_rules.h), and the keep and page tests of a pull
// (reads.h).
#pragma once

#include "http/response_body.h"
#include "http/uuid.h"
#include "relay/base/records.h"
#include "relay/base/relay_error.h"
#include "relay/registry/vault_registry.h"
#include "relay/store/reads.h"
#include "relay/store/store_totals.h"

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

// The registrations (VaultRegistry) sit beside the records: a push checks
// its token in the transaction that writes it.
class RelayStore : public VaultRegistry {
 public:
  // The per-vault limit of stored payload bytes (--max-buffer).
  virtual std::uint64_t max_buffer_bytes() const = 0;

  // Descriptors the engine may open after start-up beyond those it holds
  // then (connections made on demand, a statement's temporary files), kept
  // aside from the open-file limit. The default: none of its own.
  virtual std::uint64_t descriptors_to_come() const { return 0; }

  // A store-and-forward push, decided in this order: the token
  // (RelayError::Unauthorized), validate_store_push, the quota against
  // max_buffer_bytes as if pushes ran one after another
  // (RelayError::PayloadTooLarge), then the records (ops, checkpoints,
  // snapshots, approvals, audits), keeping those before a failing record.
  // Returns the number of newly stored ops, only once they are durable.
  virtual boost::asio::awaitable<RelayResult<std::uint64_t>> push(http::Uuid vault, std::string token_hash,
                                                                  PushOpsRequest request) = 0;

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
    std::function<std::optional<http::ResponseText>(const PullOpsResponse&)> encode;
  };
  virtual boost::asio::awaitable<RelayResult<std::optional<http::ResponseText>>> pull(http::Uuid vault,
                                                                                      std::string token_hash,
                                                                                      PullFilter filter,
                                                                                      PullAnswer answer) = 0;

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
