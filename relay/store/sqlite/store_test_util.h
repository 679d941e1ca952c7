// Helpers shared by the store's unit tests: a scratch directory, a settable
// clock, direct SQLite access to inspect or tamper with rows, and record
// builders.
#pragma once

#include "http/uuid.h"
#include "relay/store/sqlite/relay_db.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace tarnwick::relay::testing {

// A fresh directory under TMPDIR, removed with everything in it afterwards.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "relay-store-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::string file(const std::string& name) const { return (path_ / name).string(); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A wall clock the test moves by hand.
struct FakeClock {
  std::shared_ptr<std::uint64_t> now_ms = std::make_shared<std::uint64_t>(1'700'000'000'000ULL);
  WallClockMs fn() const {
    return [now = now_ms] { return *now; };
  }
  void set(std::uint64_t ms) { *now_ms = ms; }
};

inline http::Uuid uuid(std::uint8_t last) {
  http::Uuid id;
  for (std::size_t i = 0; i < id.bytes.size(); ++i) id.bytes[i] = static_cast<std::uint8_t>(0x10 + i);
  id.bytes[15] = last;
  return id;
}

inline Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }
inline Bytes filled(std::size_t n, std::uint8_t value = 0xab) { return Bytes(n, value); }

// A second, raw connection to the same file for inspection and tampering.
class RawDb {
 public:
  explicit RawDb(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << "open " << path << ": " << sqlite3_errmsg(db_);
    }
    sqlite3_busy_timeout(db_, 5000);
  }
  ~RawDb() { sqlite3_close_v2(db_); }
  RawDb(const RawDb&) = delete;
  RawDb& operator=(const RawDb&) = delete;

  void exec(const std::string& sql) {
    char* message = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << (message ? message : "?");
    }
    sqlite3_free(message);
  }

  // First column of the first row as an integer (0 when there is no row).
  std::int64_t integer(const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
      return -1;
    }
    std::int64_t value = 0;
    if (sqlite3_step(stmt) == SQLITE_ROW) value = sqlite3_column_int64(stmt, 0);
    sqlite3_finalize(stmt);
    return value;
  }

  // First column of every row as bytes (blob or text).
  std::vector<Bytes> blobs(const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    std::vector<Bytes> out;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
      return out;
    }
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt, 0));
      out.emplace_back(p, p + sqlite3_column_bytes(stmt, 0));
    }
    sqlite3_finalize(stmt);
    return out;
  }

  // Runs one statement with a blob bound as ?1.
  void exec_with_blob(const std::string& sql, const Bytes& blob) {
    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr), SQLITE_OK) << sqlite3_errmsg(db_);
    static const std::uint8_t empty = 0;
    sqlite3_bind_blob(stmt, 1, blob.empty() ? &empty : blob.data(), static_cast<int>(blob.size()), SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(stmt), SQLITE_DONE) << sql << ": " << sqlite3_errmsg(db_);
    sqlite3_finalize(stmt);
  }

 private:
  sqlite3* db_ = nullptr;
};

// The quota as the five table sums give it, computed independently.
inline std::int64_t five_sums(RawDb& raw, const http::Uuid& vault) {
  const std::string v = "'" + vault.to_string() + "'";
  std::int64_t total = 0;
  for (const char* table : {"relay_ops", "relay_checkpoints", "relay_snapshots", "relay_approvals", "relay_audits"}) {
    total += raw.integer(std::string("SELECT COALESCE(SUM(COALESCE(payload_len, length(payload))), 0) FROM ") + table +
                         " WHERE vault_id = " + v);
  }
  return total;
}

inline RelayDb open_db(const std::string& path, const FakeClock& clock, std::uint64_t ttl_hours = DEFAULT_TTL_HOURS,
                       std::uint64_t max_buffer = DEFAULT_MAX_BUFFER_BYTES) {
  auto db = RelayDb::open(path, ttl_hours, max_buffer, clock.fn());
  if (!db) {
    ADD_FAILURE() << diagnostic(db.error());
    std::abort();
  }
  return std::move(*db);
}

}  // namespace tarnwick::relay::testing
