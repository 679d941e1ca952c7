// StorageGuard: the store-wide limits that keep one host (or all of them)
// from filling the disk: --max-stored-bytes, the payload bytes the store
// may hold in all, and --min-free-disk, the free space kept on the file
// system of an SQLite database. Past either, registrations and pushes are
// refused (507) while reads, pairing and health go on.
//
// The free space is asked of the file system (statvfs) at most every
// `disk_reading_interval` for the checks, less the payload bytes stored
// since (twice: the WAL's frame and the page it is copied to), and asked
// again at once when that leaves less than DISK_READING_HEADROOM_SHARE of
// the space above the floor; free_disk_bytes() asks it each time. A file
// system that cannot be asked is not held against anyone. The stored
// total is the store's own (StoreTotals, as the quota counts payloads),
// read every `reading_interval`, plus the payload bytes of the pushes this
// instance took since that reading began: between readings it may run
// ahead of the store (duplicates count) and, in a cluster, behind it by
// what the other instances took meanwhile.
//
// Threads: shortage(), stored() and free_disk_bytes() from any thread;
// keep_reading() runs as one task.
#pragma once

#include "relay/store/relay_store.h"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::relay {

struct StorageLimits {
  std::uint64_t max_stored_bytes = 0;         // 0: no limit
  std::uint64_t min_free_disk = 64ull << 20;  // 0: no floor

  friend bool operator==(const StorageLimits&, const StorageLimits&) = default;
};

enum class StorageShortage { MaxStoredBytes, MinFreeDisk };

// "max_stored_bytes", "min_free_disk": the metrics label.
std::string_view to_string(StorageShortage shortage);

// The rule, on numbers taken by the caller: a write of `incoming` payload
// bytes is refused when the stored total has reached the maximum or would
// pass it, or when the free space would fall below the floor. nullopt for an unknown free
// space means no floor applies.
std::optional<StorageShortage> storage_shortage(const StorageLimits& limits, std::uint64_t stored,
                                                std::uint64_t incoming, std::optional<std::uint64_t> free_disk);

// The directory whose file system holds an SQLite database at `location`
// (a path or a "file:" URI): "." for a bare file name.
std::string database_directory(std::string_view location);

class StorageGuard {
 public:
  struct Options {
    StorageLimits limits;
    // A directory on the file system that holds the database; empty where
    // nothing is stored on this machine (PostgreSQL, stateless mode).
    std::string disk_path;
    // Where the stored total is read from; null: no maximum applies
    // (stateless mode stores nothing).
    std::shared_ptr<RelayStore> store;
    std::chrono::milliseconds reading_interval{5000};
    std::chrono::milliseconds disk_reading_interval{100};
  };
  // Part of the space above the floor at the last reading that pushes may
  // take before the next check reads the free space again.
  static constexpr std::uint64_t DISK_READING_HEADROOM_SHARE = 8;  // an eighth

  explicit StorageGuard(Options options);

  // Why a registration (0 bytes) or a push of `incoming` payload bytes must
  // be refused now, if it must.
  std::optional<StorageShortage> shortage(std::uint64_t incoming) const;
  // A push of up to `bytes` payload bytes was stored.
  void stored(std::uint64_t bytes);
  // Free bytes of the database's file system for an unprivileged writer;
  // nothing where it does not apply or cannot be asked.
  std::optional<std::uint64_t> free_disk_bytes() const;
  // The limits that apply here: the maximum only with a store to read, the
  // floor only with a local database.
  std::optional<std::uint64_t> max_stored_bytes() const;
  std::optional<std::uint64_t> min_free_disk() const;

  // Reads the stored total now and then every reading_interval, while a
  // maximum applies; returns at once otherwise. Never returns else.
  boost::asio::awaitable<void> keep_reading();

 private:
  // The free space for a check: the last reading while it is recent and
  // far enough above the floor, less what was stored since; else read now.
  std::optional<std::uint64_t> free_disk_for_check(std::uint64_t incoming) const;

  const Options options_;
  // The last reading of the free space for the checks (nothing: cannot be
  // asked), when it was taken, and the disk bytes pushes stored since.
  struct DiskReading {
    std::optional<std::uint64_t> free;
    std::chrono::steady_clock::time_point at;
  };
  mutable std::mutex disk_mutex_;
  mutable DiskReading disk_reading_;              // guarded by disk_mutex_
  mutable std::uint64_t disk_since_reading_ = 0;  // guarded by disk_mutex_
  std::atomic<std::uint64_t> read_total_{0};      // the last reading
  std::atomic<std::uint64_t> since_read_{0};      // taken by pushes since that reading began
};

}  // namespace tarnwick::relay
