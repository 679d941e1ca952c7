// RelayDb: the relay's persistent store. One SQLite connection holding the
// sync records of every vault and the vault token registry, plus the 32-byte
// storage key with which every stored payload is sealed (envelope.h).
//
// Threading contract: RelayDb is not synchronised. Exactly one caller may use
// it at a time; the server guarantees this by giving each connection to one
// thread of the store service (store_service.h): the writer, or a reader
// opened with open_reader(). SQLite runs synchronously on that thread. A
// re-entrant call (for instance a keep test that calls back into the store)
// is a programming fault and aborts the process. The one exception is
// sealing (encrypt_payload, seal_push): it uses only the storage key, fixed
// for the object's life, so any thread may seal while the owner writes.
//
// Several processes may open the same database file; SQLite's file locks and
// the busy timeout (SQLITE_BUSY_TIMEOUT_MS) arbitrate between them, and the per-vault byte
// totals notice the other processes' commits (PRAGMA data_version).
#pragma once

#include "http/uuid.h"
#include "relay/base/records.h"
#include "relay/base/relay_error.h"
#include "relay/store/envelope.h"
#include "relay/store/reads.h"
#include "relay/store/record_rules.h"
#include "relay/store/storage_key.h"
#include "relay/store/store_totals.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnwick::relay {

// How long a connection waits for another process's lock before its
// statement fails with SQLITE_BUSY; every connection of the store sets it.
inline constexpr int SQLITE_BUSY_TIMEOUT_MS = 5000;

class SqliteConnection;
struct VaultTotals;
struct PushBatchView;
struct BatchCounts;

class RelayDb {
 public:
  // The path ":memory:" opens a private in-memory database with a fresh
  // storage key and no key file; any other path opens or creates the file
  // (URI file names accepted) and reads or creates the key file `key_path`,
  // by default "<path>.storage_key". Errors: RelayError::Db for the
  // database, RelayError::Internal for the key file. `clock` (default: the
  // system wall clock) stamps received_at and registered_at and drives the
  // purge; tests inject their own.
  static RelayResult<RelayDb> open(std::string_view path, std::uint64_t ttl_hours, std::uint64_t max_buffer_bytes,
                                   WallClockMs clock = {}, std::string_view key_path = {});

  RelayDb(RelayDb&& other) noexcept;
  RelayDb& operator=(RelayDb&& other) noexcept;
  RelayDb(const RelayDb&) = delete;
  RelayDb& operator=(const RelayDb&) = delete;
  ~RelayDb();  // closes the connection; the key is wiped with its last holder

  // During a key rotation: opens also what the key in `path` sealed
  // (previous_key.h); readers opened afterwards share it. Call before the
  // store serves. RelayError::Internal as load_previous_storage_key.
  RelayResult<void> accept_previous_key(const std::string& path);

  std::uint64_t ttl_ms() const { return ttl_ms_; }
  std::uint64_t max_buffer_bytes() const { return max_buffer_bytes_; }

  // ---- At-rest envelope (envelope.h) under this store's key.
  static Bytes build_storage_aad(const http::Uuid& vault_id, RecordKind kind);
  RelayResult<Bytes> encrypt_payload(const http::Uuid& vault_id, RecordKind kind,
                                     std::span<const std::uint8_t> plaintext) const;
  RelayResult<Bytes> decrypt_payload(const http::Uuid& vault_id, RecordKind kind,
                                     std::span<const std::uint8_t> stored) const;

  // ---- Writes. Each writer stores its records in order and returns how many
  // rows it newly stored (approvals: inserted or replaced by a strictly newer
  // updated_at). The first failing record stops the writer: the records
  // before it stay stored and its error is returned (RelayError::Internal if
  // sealing failed, RelayError::Db otherwise).
  RelayResult<std::uint64_t> push_ops(const http::Uuid& vault_id, std::span<const RelayOp> ops);
  RelayResult<std::uint64_t> push_checkpoints(const http::Uuid& vault_id, std::span<const RelayCheckpoint> cps);
  RelayResult<std::uint64_t> push_snapshots(const http::Uuid& vault_id, std::span<const RelaySnapshot> snapshots);
  RelayResult<std::uint64_t> push_approvals(const http::Uuid& vault_id, std::span<const RelayApproval> approvals);
  RelayResult<std::uint64_t> push_audits(const http::Uuid& vault_id, std::span<const RelayAudit> audits);

  // The whole store-and-forward push in one transaction: ops, checkpoints,
  // snapshots, approvals, audits in that order. Returns the number of newly
  // stored ops. Same outcome as calling the five writers in turn: on the
  // first failure everything before the failing record stays stored and the
  // rest is not attempted. Refuses with validate_store_push's error, writing
  // nothing. Does not check the quota (see stored_bytes).
  RelayResult<std::uint64_t> push_batch(const http::Uuid& vault_id, const PushOpsRequest& request);

  // ---- Group commit. A push's envelopes, sealed by its caller before it
  // reaches the writer: one per record in the writers' order (ops,
  // checkpoints, snapshots, approvals, audits). When sealing failed, `error`
  // is the failure of the record after the last envelope, as if the writer
  // had met it there.
  struct SealedPush {
    std::vector<Bytes> envelopes;
    std::optional<RelayError> error;
  };
  // Seals every record of `request` (thread-safe, see above): the writer
  // then only inserts.
  SealedPush seal_push(const http::Uuid& vault_id, const PushOpsRequest& request) const;

  // One store-and-forward push as its handler hands it over; what it points
  // to outlives the call. Without `sealed` the writer seals the records
  // itself. `token_known`: the caller has seen the vault registered under
  // this very hash (registrations never change), so it is not looked up.
  struct QueuedPush {
    const http::Uuid* vault = nullptr;
    std::string_view token_hash;
    const PushOpsRequest* request = nullptr;
    const SealedPush* sealed = nullptr;
    bool token_known = false;
    // foreign_commits() when token_known was decided: trusted only while
    // it stays the same.
    std::uint64_t foreign_commits = 0;
  };

  // Commits of other connections (another process, the operator's tool)
  // this connection has seen so far; `seen` (on the owning thread) is
  // called before the count moves, so that a cache of registrations can be
  // dropped: erasing a vault is the one change a registration sees.
  std::uint64_t foreign_commits() const;
  void on_foreign_commit(std::function<void()> seen);

  // Runs the pushes in arrival order inside one transaction with one commit.
  // Each push is decided as if it ran alone after the ones before it: the
  // token (RelayError::Unauthorized), validate_store_push, the quota against
  // max_buffer_bytes counting what the earlier pushes stored
  // (RelayError::PayloadTooLarge), then push_batch's records, keeping those
  // before a failing record. Returns one outcome per push, in order, valid
  // only because the commit succeeded: when it fails, every push except those
  // refused on their token or content gets the commit's error, and nothing of
  // the group is stored.
  std::vector<RelayResult<std::uint64_t>> push_group(std::span<const QueuedPush> pushes);

  // A second connection to the same file under the same key, for reads only
  // (pulls and token checks) while this one writes: SQLite's WAL gives each
  // read transaction a consistent snapshot holding every earlier commit.
  // Its page cache holds at most `cache_bytes` (SQLite's default, 2 MiB,
  // when 0). RelayError::Db when the store has no file (":memory:") or the
  // open fails.
  RelayResult<RelayDb> open_reader(std::uint64_t cache_bytes = 0) const;
  // False for a private in-memory store, which cannot have readers.
  bool has_file() const;
  // The database file's absolute path as SQLite resolved it (a URI's file
  // included); empty without a file.
  std::string file_name() const;

  // ---- WAL checkpoints off the commit path. By default SQLite copies the
  // WAL back into the database file inside the commit that crosses 1000
  // pages, delaying every push of that group by a copy and an fsync of the
  // database file. After hand_off_checkpoints(), commits only report the
  // WAL's length in pages to `wal_grew`, and a connection of its own
  // (open_checkpointer) copies the WAL back with checkpoint(), beside the
  // writer. A commit is durable once its WAL frames are synced either way.
  //
  // The WAL starts over from its beginning only at a write that finds all
  // of it copied, and a writer that never pauses keeps appending while the
  // other connection copies: so the writer copies the last few frames
  // itself (checkpoint() on the writing connection, between transactions),
  // or the file would grow for as long as the pushes keep coming.
  void hand_off_checkpoints(std::function<void(int wal_pages)> wal_grew);
  RelayResult<RelayDb> open_checkpointer() const;
  // A passive checkpoint: copies what no reader still needs, never waits.
  // Returns the frames of the WAL as it was when the checkpoint began that
  // are still to copy (a reader needs them); -1 when it failed.
  int checkpoint();

  // ---- Token registry. Hashes are the 64-digit hex BLAKE3 texts of the
  // bearer tokens; compared in constant time.
  // True only if the vault is registered under exactly this hash; any
  // database failure reads as false.
  bool verify_token(const http::Uuid& vault_id, std::string_view token_hash);
  // true: newly registered; false: already registered with this hash;
  // RelayError::Unauthorized: registered with another hash (nothing written);
  // RelayError::Db: the insert failed.
  RelayResult<bool> register_token(const http::Uuid& vault_id, std::string_view token_hash);

  // ---- Quota. Payload bytes the store holds for the vault over the five
  // record tables (plaintext lengths; blob lengths for legacy rows). Computed
  // from the tables once per vault, then kept up to date by this store's
  // writes and purges, and recomputed after another connection has written
  // to the database. RelayError::Db on failure.
  RelayResult<std::uint64_t> stored_bytes(const http::Uuid& vault_id);

  // Payload bytes of every vault (counted as above) and registered vaults,
  // read from the tables in one read transaction: time proportional to the
  // rows, so for a reader connection, never the writer. RelayError::Db.
  RelayResult<StoreTotals> totals();

  // Deletes ops, approvals and audits received more than ttl_ms ago, and
  // expired snapshots that a newer snapshot of the same device supersedes.
  // Checkpoints and registrations stay. Failures are ignored.
  void purge_expired();

  // ---- Reads behind a pull (reads.h for the keep and page tests). Each
  // returns its whole result or the first error (RelayError::Db for the
  // database or a bad column, RelayError::Internal for a payload that does
  // not open). Only rows that the keep test accepts are opened.
  RelayResult<std::vector<RelayOp>> read_ops(const http::Uuid& vault_id, const KeepTest& keep);
  RelayResult<CheckpointPage> read_checkpoints(const http::Uuid& vault_id, const KeepTest& keep,
                                               const PageFullTest& page_full);
  RelayResult<std::vector<RelaySnapshot>> read_latest_snapshots(const http::Uuid& vault_id);
  RelayResult<SeqMap> read_version_vector(const http::Uuid& vault_id);
  // All approvals, greatest updated_at first; equal updated_at by request_id.
  RelayResult<std::vector<RelayApproval>> pull_latest_approvals(const http::Uuid& vault_id);
  // The AUDIT_READ_LIMIT newest entries: timestamp, then audit_id, descending.
  RelayResult<std::vector<RelayAudit>> pull_latest_audits(const http::Uuid& vault_id);

  // Everything a store-and-forward pull returns, read in one transaction so
  // that the parts agree with each other (see read_pull in reads.h). When
  // `admit` is given it is asked first, in the same transaction, with the
  // shape of the answer measured from stored lengths; nothing (and no
  // payload opened) when it refuses.
  RelayResult<std::optional<PullOpsResponse>> read_pull(const http::Uuid& vault_id, const PullFilter& filter,
                                                        const AdmitTest& admit = {});

 private:
  RelayDb(std::unique_ptr<SqliteConnection> conn, SharedStorageKey key, std::uint64_t ttl_ms,
          std::uint64_t max_buffer_bytes, WallClockMs clock);

  RelayResult<void> sync_totals_with_file();
  RelayResult<RelayDb> open_sibling(int flags) const;
  RelayResult<std::uint64_t> stored_bytes_in_transaction(const std::string& vault_text);
  bool verify_token_unguarded(const std::string& vault_text, std::string_view token_hash);
  RelayResult<BatchCounts> run_batch(const http::Uuid& vault_id, const PushBatchView& batch);
  RelayResult<void> run_with_cutoff(const char* sql, std::uint64_t cutoff);
  // Payload bytes a purge step removes, per vault.
  using RemovedBytes = std::vector<std::pair<std::string, std::int64_t>>;
  std::optional<RemovedBytes> sum_removed_bytes(const char* sql, std::uint64_t cutoff);

  std::unique_ptr<SqliteConnection> conn_;
  // The store's one key in locked memory; its readers share it (open_reader).
  SharedStorageKey storage_key_;
  std::optional<SharedStorageKey> previous_key_;  // opens only (rotation)
  std::uint64_t ttl_ms_ = 0;
  std::uint64_t max_buffer_bytes_ = 0;
  WallClockMs clock_;
  std::unique_ptr<VaultTotals> totals_;
  std::unique_ptr<std::atomic<bool>> in_use_;
  std::unique_ptr<std::function<void(int)>> wal_grew_;  // stable address for SQLite's hook
  // Commits of other connections seen, and who is told first (heap: the
  // object moves).
  std::unique_ptr<std::atomic<std::uint64_t>> foreign_commits_;
  std::unique_ptr<std::function<void()>> on_foreign_commit_;
};

}  // namespace tarnwick::relay
