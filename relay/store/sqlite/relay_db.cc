#include "relay/store/sqlite/relay_db.h"

#include "relay/store/previous_key.h"

#include "core/crypto/random_key.h"
#include "relay/base/logging.h"
#include "relay/store/sqlite/sqlite_stmt.h"
#include "relay/store/sqlite/use_guard.h"
#include "relay/store/sqlite/vault_totals.h"
#include "relay/store/storage_key.h"

#include <fmt/format.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <limits>
#include <optional>

namespace tarnwick::relay {
namespace {

// Only this exact text selects the fresh key without a key file; other paths load or create one.
constexpr std::string_view MEMORY_PATH = ":memory:";

// One batch: per table its CREATE TABLE, then the vault index and the TTL
// index; the token registry last.
constexpr const char SCHEMA[] = R"sql(
CREATE TABLE IF NOT EXISTS relay_ops (
    vault_id TEXT NOT NULL,
    device_id TEXT NOT NULL,
    seq INTEGER NOT NULL,
    payload BLOB NOT NULL,
    payload_len INTEGER NOT NULL DEFAULT 0,
    received_at INTEGER NOT NULL,
    PRIMARY KEY (vault_id, device_id, seq)
);
CREATE INDEX IF NOT EXISTS idx_relay_ops_vault ON relay_ops(vault_id, device_id, seq);
CREATE INDEX IF NOT EXISTS idx_relay_ops_ttl ON relay_ops(received_at);

CREATE TABLE IF NOT EXISTS relay_checkpoints (
    vault_id TEXT NOT NULL,
    device_id TEXT NOT NULL,
    timestamp INTEGER NOT NULL,
    payload BLOB NOT NULL,
    payload_len INTEGER NOT NULL DEFAULT 0,
    device_seq INTEGER NOT NULL DEFAULT 0,
    received_at INTEGER NOT NULL,
    PRIMARY KEY (vault_id, device_id, timestamp)
);
CREATE INDEX IF NOT EXISTS idx_relay_checkpoints_vault ON relay_checkpoints(vault_id, device_id, timestamp DESC);
CREATE INDEX IF NOT EXISTS idx_relay_checkpoints_ttl ON relay_checkpoints(received_at);

CREATE TABLE IF NOT EXISTS relay_snapshots (
    vault_id TEXT NOT NULL,
    device_id TEXT NOT NULL,
    created_at INTEGER NOT NULL,
    payload BLOB NOT NULL,
    payload_len INTEGER NOT NULL DEFAULT 0,
    received_at INTEGER NOT NULL,
    PRIMARY KEY (vault_id, device_id, created_at)
);
CREATE INDEX IF NOT EXISTS idx_relay_snapshots_vault ON relay_snapshots(vault_id, device_id, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_relay_snapshots_ttl ON relay_snapshots(received_at);

CREATE TABLE IF NOT EXISTS relay_approvals (
    vault_id TEXT NOT NULL,
    request_id TEXT NOT NULL,
    updated_at INTEGER NOT NULL,
    payload BLOB NOT NULL,
    payload_len INTEGER NOT NULL DEFAULT 0,
    received_at INTEGER NOT NULL,
    PRIMARY KEY (vault_id, request_id)
);
CREATE INDEX IF NOT EXISTS idx_relay_approvals_vault ON relay_approvals(vault_id, updated_at DESC);
CREATE INDEX IF NOT EXISTS idx_relay_approvals_ttl ON relay_approvals(received_at);

CREATE TABLE IF NOT EXISTS relay_audits (
    vault_id TEXT NOT NULL,
    audit_id TEXT NOT NULL,
    timestamp INTEGER NOT NULL,
    payload BLOB NOT NULL,
    payload_len INTEGER NOT NULL DEFAULT 0,
    received_at INTEGER NOT NULL,
    PRIMARY KEY (vault_id, audit_id)
);
CREATE INDEX IF NOT EXISTS idx_relay_audits_vault ON relay_audits(vault_id, timestamp DESC);
CREATE INDEX IF NOT EXISTS idx_relay_audits_ttl ON relay_audits(received_at);

CREATE TABLE IF NOT EXISTS vault_auth (
    vault_id TEXT PRIMARY KEY,
    token_hash TEXT NOT NULL,
    registered_at INTEGER NOT NULL
);
)sql";

// Brings databases written before payload_len and device_seq existed up to
// date. On a current database every ALTER fails (duplicate column) and every
// UPDATE changes nothing, so failures are ignored.
constexpr const char* UPGRADES[] = {
    "ALTER TABLE relay_ops ADD COLUMN payload_len INTEGER",
    "ALTER TABLE relay_checkpoints ADD COLUMN payload_len INTEGER",
    "ALTER TABLE relay_checkpoints ADD COLUMN device_seq INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE relay_snapshots ADD COLUMN payload_len INTEGER",
    "ALTER TABLE relay_approvals ADD COLUMN payload_len INTEGER",
    "ALTER TABLE relay_audits ADD COLUMN payload_len INTEGER",
    "UPDATE relay_ops SET payload_len = length(payload) WHERE payload_len IS NULL",
    "UPDATE relay_checkpoints SET payload_len = length(payload) WHERE payload_len IS NULL",
    "UPDATE relay_snapshots SET payload_len = length(payload) WHERE payload_len IS NULL",
    "UPDATE relay_approvals SET payload_len = length(payload) WHERE payload_len IS NULL",
    "UPDATE relay_audits SET payload_len = length(payload) WHERE payload_len IS NULL",
};

// What SQLite's "unable to open database file" leaves out, when the cause is
// the database's directory: missing (a state directory that only the service
// manager creates, say), not a directory, or not writable. Plain paths only:
// a URI names its file in its own syntax.
std::optional<std::string> directory_problem(std::string_view path) {
  if (path.starts_with("file:")) return std::nullopt;
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  const std::string dir = parent.empty() ? std::string(".") : parent.string();
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return fmt::format("the directory '{}' does not exist", dir);
    return std::nullopt;
  }
  if (!S_ISDIR(st.st_mode)) return fmt::format("'{}' is not a directory", dir);
  if (::access(dir.c_str(), W_OK | X_OK) != 0) return fmt::format("the directory '{}' is not writable", dir);
  return std::nullopt;
}

// A database file made before the relay created them owner-only (or by
// hand) keeps its mode, and SQLite gives its -wal and -shm files the same:
// say so once at start-up rather than change what someone may have chosen.
void warn_if_shared(const char* file) {
  struct stat st {};
  if (file == nullptr || *file == '\0' || ::stat(file, &st) != 0 || (st.st_mode & 077) == 0) return;
  log_warn("database file '{}' is open to group or others (mode {:04o}), and so are its -wal and -shm files: "
           "chmod 600 them unless that is deliberate",
           file, st.st_mode & 07777);
}

}  // namespace

RelayResult<RelayDb> RelayDb::open(std::string_view path, std::uint64_t ttl_hours, std::uint64_t max_buffer_bytes,
                                   WallClockMs clock, std::string_view key_path) {
  // No per-connection mutex: a connection has one user at a time, the store
  // service thread it was given to (relay_db.h).
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  auto conn = SqliteConnection::open(std::string(path), flags);
  if (!conn) {
    if (auto problem = directory_problem(path))
      return RelayError::db(fmt::format("{} ({})", conn.error().text, *problem));
    return conn.error();
  }
  sqlite3_extended_result_codes((*conn)->raw(), 1);
  sqlite3_busy_timeout((*conn)->raw(), SQLITE_BUSY_TIMEOUT_MS);
  warn_if_shared(sqlite3_db_filename((*conn)->raw(), "main"));

  if (auto schema = (*conn)->exec(SCHEMA); !schema) return schema.error();
  for (const char* upgrade : UPGRADES) (void)(*conn)->exec(upgrade);

  auto key = path == MEMORY_PATH
                 ? RelayResult<SharedStorageKey>(SharedStorageKey(core::generate_random_key().value()))
                 : load_or_create_storage_key(key_path.empty() ? storage_key_path(path) : std::string(key_path));
  if (!key) return key.error();

  // An in-memory database keeps its own journal mode; that is fine.
  (void)(*conn)->exec("PRAGMA journal_mode = WAL");
  // SQLite's default, said out loud: every commit syncs the WAL before it
  // is answered, and the WAL's write buffer (wal_write_buffer.h) is written
  // out by that sync.
  (void)(*conn)->exec("PRAGMA synchronous = FULL");

  if (!clock) clock = system_wall_clock_ms;
  return RelayDb(std::move(*conn), std::move(*key), ttl_hours_to_ms(ttl_hours), max_buffer_bytes, std::move(clock));
}

RelayDb::RelayDb(std::unique_ptr<SqliteConnection> conn, SharedStorageKey key, std::uint64_t ttl_ms,
                 std::uint64_t max_buffer_bytes, WallClockMs clock)
    : conn_(std::move(conn)),
      storage_key_(std::move(key)),
      ttl_ms_(ttl_ms),
      max_buffer_bytes_(max_buffer_bytes),
      clock_(std::move(clock)),
      totals_(std::make_unique<VaultTotals>()),
      in_use_(std::make_unique<std::atomic<bool>>(false)),
      foreign_commits_(std::make_unique<std::atomic<std::uint64_t>>(0)),
      on_foreign_commit_(std::make_unique<std::function<void()>>()) {}

// Defined here, where SqliteConnection is complete.
RelayDb::RelayDb(RelayDb&& other) noexcept = default;
RelayDb& RelayDb::operator=(RelayDb&& other) noexcept = default;
RelayDb::~RelayDb() = default;

RelayResult<void> RelayDb::accept_previous_key(const std::string& path) {
  auto previous = load_previous_storage_key(path, storage_key_);
  if (!previous) return previous.error();
  previous_key_ = std::move(*previous);
  return {};
}

void RelayDb::on_foreign_commit(std::function<void()> seen) { *on_foreign_commit_ = std::move(seen); }

std::uint64_t RelayDb::foreign_commits() const { return foreign_commits_->load(std::memory_order_acquire); }

// SQLite reports a database without a file as either a null pointer or an empty name, so both are
// tested.
bool RelayDb::has_file() const {
  const char* file = sqlite3_db_filename(conn_->raw(), "main");
  return file != nullptr && *file != '\0';
}

std::string RelayDb::file_name() const {
  const char* file = sqlite3_db_filename(conn_->raw(), "main");
  return file != nullptr ? std::string(file) : std::string();
}

RelayResult<RelayDb> RelayDb::open_sibling(int flags) const {
  if (!has_file()) return RelayError::db("an in-memory store has no second connection");
  auto conn = SqliteConnection::open(sqlite3_db_filename(conn_->raw(), "main"), flags | SQLITE_OPEN_NOMUTEX);
  if (!conn) return conn.error();
  sqlite3_extended_result_codes((*conn)->raw(), 1);
  sqlite3_busy_timeout((*conn)->raw(), SQLITE_BUSY_TIMEOUT_MS);
  RelayDb sibling(std::move(*conn), storage_key_, ttl_ms_, max_buffer_bytes_, clock_);
  sibling.previous_key_ = previous_key_;
  return sibling;
}

RelayResult<RelayDb> RelayDb::open_reader(std::uint64_t cache_bytes) const {
  auto db = open_sibling(SQLITE_OPEN_READONLY);
  if (db && cache_bytes != 0) {
    // A negative size is in KiB.
    const std::string pragma = "PRAGMA cache_size = -" + std::to_string(std::max<std::uint64_t>(1, cache_bytes >> 10));
    (void)db->conn_->exec(pragma.c_str());
  }
  // A connection opens the WAL at its first read and keeps it: a reader
  // does so now, so that start-up counts it among the descriptors the
  // relay holds rather than meeting it later at the open-file limit.
  if (db) (void)db->conn_->query_int64("PRAGMA schema_version");
  return db;
}

RelayResult<RelayDb> RelayDb::open_checkpointer() const {
  auto db = open_sibling(SQLITE_OPEN_READWRITE);
  if (db) {
    // A connection learns the journal mode when it first reads the file;
    // until then a checkpoint does nothing.
    (void)db->conn_->exec("PRAGMA journal_mode = WAL");
    (void)db->conn_->exec("PRAGMA wal_autocheckpoint = 0");  // it checkpoints only when asked
  }
  return db;
}

// Call this on the connection that commits, with a callable that is not empty. The callback runs
// on the committing thread before the commit call returns, so it should only pass the number on.
// Setting wal_autocheckpoint on this connection afterwards would replace the hook.
void RelayDb::hand_off_checkpoints(std::function<void(int wal_pages)> wal_grew) {
  StoreUseGuard guard(*in_use_);
  // SQLite keeps only a raw pointer to the function, so it needs an address that stays the same
  // when the store is moved.
  wal_grew_ = std::make_unique<std::function<void(int)>>(std::move(wal_grew));
  // Replaces the automatic checkpoint, which is itself a WAL hook.
  sqlite3_wal_hook(
      conn_->raw(),
      [](void* grew, sqlite3*, const char*, int pages) {
        (*static_cast<std::function<void(int)>*>(grew))(pages);
        // Another value would make the committing statement report an error although the commit
        // has already happened.
        return SQLITE_OK;
      },
      wal_grew_.get());
}

int RelayDb::checkpoint() {
  StoreUseGuard guard(*in_use_);
  int log_frames = 0;
  int copied_frames = 0;
  const int rc = sqlite3_wal_checkpoint_v2(conn_->raw(), "main", SQLITE_CHECKPOINT_PASSIVE, &log_frames,
                                           &copied_frames);
  if (rc != SQLITE_OK) return -1;
  return std::max(0, log_frames - copied_frames);
}

// The qualifier is needed: without it the name would find this member itself, and the call would
// never end.
Bytes RelayDb::build_storage_aad(const http::Uuid& vault_id, RecordKind kind) {
  return relay::build_storage_aad(vault_id, kind);
}

RelayResult<Bytes> RelayDb::encrypt_payload(const http::Uuid& vault_id, RecordKind kind,
                                            std::span<const std::uint8_t> plaintext) const {
  return seal_envelope(storage_key_.value(), vault_id, kind, plaintext);
}

RelayResult<Bytes> RelayDb::decrypt_payload(const http::Uuid& vault_id, RecordKind kind,
                                            std::span<const std::uint8_t> stored) const {
  return open_envelope_either(storage_key_, previous_key_, vault_id, kind, stored);
}

RelayResult<void> RelayDb::sync_totals_with_file() {
  auto version = conn_->query_int64("PRAGMA data_version");
  if (!version) return version.error();
  if (totals_->data_version != *version) {
    // Registrations may have changed too (an erased vault): whoever
    // remembers them forgets first, then the count moves on.
    if (*on_foreign_commit_) (*on_foreign_commit_)();
    foreign_commits_->fetch_add(1, std::memory_order_acq_rel);
  }
  totals_->observe_data_version(*version);
  return {};
}

}  // namespace tarnwick::relay
