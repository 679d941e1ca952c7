// PgStore: the store on PostgreSQL, shared by every relay instance of a
// cluster. Same records, envelope, rules and answers as the SQLite engine;
// the database's transactions, not a process, order the work.
//
// - A push is one transaction on one pooled connection, in one round trip:
//   its admission on the vault's totals row (relay_admit_push: the token,
//   then the quota against --max-buffer, the push's bytes added to the row,
//   which stays locked until COMMIT, so that pushes to one vault through
//   any instance are decided one after another), every record (each giving
//   its bytes back when it stores nothing), COMMIT; a refusal raised by the
//   admission skips the rest, and its ROLLBACK is a second round trip. A
//   record the database refuses fails the transaction: a second one writes
//   the records before it again.
// - A pull reads in one REPEATABLE READ transaction, in two round trips
//   (the token check with the answer's shape, then the payloads): every
//   push acknowledged before it began is visible, and its parts agree.
// - Every request's token is checked in the database, in the round trip
//   it makes anyway: an instance cannot learn that the operator erased a
//   vault (tarnwick-relay-admin vault delete), whose id may then be
//   registered anew under another token.
// - Registration is one INSERT ... ON CONFLICT DO NOTHING: the first
//   registration of a vault wins on every instance.
// - The purge runs under a transaction-scoped advisory lock: one instance
//   at a time; the others skip the round.
// The io threads never wait on the database (pg_connection.h), every request
// has a deadline, and an outage is logged once (pg_pool.h). One round trip's
// answers may hold 256 MiB plus twice --max-buffer (a pull reads at most
// the vault's quota of payloads, and their rows).
#pragma once

#include "relay/store/envelope.h"
#include "relay/store/postgres/pg_pool.h"
#include "relay/store/record_rules.h"
#include "relay/store/relay_store.h"
#include "relay/store/storage_key.h"

#include <functional>
#include <memory>
#include <string>

namespace tarnwick::relay {

struct PgStoreOptions {
  std::string conninfo;  // libpq URI
  std::string key_path;  // the cluster's shared storage key file
  std::uint64_t ttl_hours = DEFAULT_TTL_HOURS;
  std::uint64_t max_buffer_bytes = DEFAULT_MAX_BUFFER_BYTES;
  std::size_t connections = PgPoolOptions{}.size;
  // Each request's wait for the database, lease to last answer (pg_pool.h).
  std::chrono::milliseconds request_timeout = PgPoolOptions{}.request_timeout;
  WallClockMs clock;         // default: the system wall clock
  CommitObserver on_commit;  // told of each push's time, begin to commit
};

// True for "postgres://..." and "postgresql://..." (case-insensitive scheme).
bool is_postgres_uri(std::string_view location);

// True for a libpq "keyword=value ..." connection string: one that libpq
// parses (PQconninfoParse) and that is no URI. --db takes only the URI form,
// so such a value is refused rather than taken for an SQLite file name.
bool is_libpq_keyword_string(std::string_view location);

// The URI with any password replaced by "***", for log lines.
std::string redacted_uri(std::string_view uri);

class PgStore final : public RelayStore {
 public:
  // Loads or creates the key file, connects once, creates or upgrades the
  // schema and runs a first purge, on a private event loop (start-up only).
  // RelayError::Internal for the key file (storage_key.h texts),
  // RelayError::Db for the database.
  static RelayResult<std::shared_ptr<PgStore>> open(PgStoreOptions options);

  std::uint64_t max_buffer_bytes() const override { return max_buffer_bytes_; }
  // "PostgreSQL database 'tarnwick' on db.example:5432 as user 'tarnwick'
  // (up to 32 connections)", from the start-up connection.
  std::string describe() const override { return description_; }
  // Every connection of the pool (they open on demand), and what a connect
  // opens for a moment: a name look-up's socket, the password file.
  std::uint64_t descriptors_to_come() const override { return connections_ + 2; }
  boost::asio::awaitable<RelayResult<bool>> register_token(http::Uuid vault, std::string token_hash) override;
  boost::asio::awaitable<bool> verify_token(http::Uuid vault, std::string token_hash) override;
  boost::asio::awaitable<RelayResult<std::uint64_t>> push(http::Uuid vault, std::string token_hash,
                                                          PushOpsRequest request) override;
  boost::asio::awaitable<RelayResult<std::optional<http::ResponseText>>> pull(http::Uuid vault, std::string token_hash,
                                                                              PullFilter filter,
                                                                              PullAnswer answer) override;
  boost::asio::awaitable<void> purge_expired() override;
  // Two aggregates over the totals rows and registrations: one round trip.
  boost::asio::awaitable<std::optional<StoreTotals>> totals() override;
  // Ends the pool's idle connections, and each leased one when it comes back.
  void close() override { pool_->close(); }

  ~PgStore() override;

  // During a key rotation: opens also what the key in `path` sealed
  // (previous_key.h). Call before the store serves. RelayError::Internal as
  // load_previous_storage_key.
  RelayResult<void> accept_previous_key(const std::string& path);

  // The purge through a leased or a direct connection (start-up and the
  // operator's tool have their own): one instance at a time, the others skip.
  using PgRun = std::function<boost::asio::awaitable<RelayResult<std::vector<PgResult>>>(const PgBatch&)>;
  static boost::asio::awaitable<RelayResult<void>> purge_on(PgRun run, std::uint64_t cutoff);

 private:
  PgStore(PgStoreOptions options, SharedStorageKey key);
  // Nothing when `admit` (if given) refused the answer's shape.
  boost::asio::awaitable<RelayResult<std::optional<PullOpsResponse>>> read_pull(PgPool::Lease& lease,
                                                                                const http::Uuid& vault,
                                                                                std::string_view token_hash,
                                                                                const PullFilter& filter,
                                                                                const AdmitTest& admit);
  // Whether `vault` is registered under `token_hash` (remembered when so).
  boost::asio::awaitable<RelayResult<bool>> token_matches(PgPool::Lease& lease, const http::Uuid& vault,
                                                          std::string_view token_hash);

  SharedStorageKey key_;                          // in locked memory; the sealing threads share it
  std::optional<SharedStorageKey> previous_key_;  // opens only (rotation)
  std::uint64_t ttl_ms_ = 0;
  std::uint64_t max_buffer_bytes_ = 0;
  WallClockMs clock_;
  CommitObserver on_commit_;
  std::size_t connections_ = 0;
  std::unique_ptr<PgPool> pool_;
  std::string description_;
};

}  // namespace tarnwick::relay
