/*
 * Decides whether a write still fits under the store's maximum and above the disk's floor.
 * shortage() gathers the numbers and storage_shortage() applies the rule to them. Both numbers are
 * a periodic reading corrected by what stored() reported since, so stored() has to follow each
 * push that was kept. keep_reading() must be running for the stored total to follow the store.
 */
#include "relay/limits/storage_guard.h"

#include "http/use_tuple.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/statvfs.h>

#include <filesystem>

namespace tarnwick::relay {

std::string_view to_string(StorageShortage shortage) {
  return shortage == StorageShortage::MaxStoredBytes ? "max_stored_bytes" : "min_free_disk";
}

std::optional<StorageShortage> storage_shortage(const StorageLimits& limits, std::uint64_t stored,
                                                std::uint64_t incoming, std::optional<std::uint64_t> free_disk) {
  // Reached: no room for another byte, or not for these.
  const std::uint64_t max = limits.max_stored_bytes;
  // Comparing with what is left avoids overflow in stored + incoming, and the first test keeps the
  // subtraction from wrapping. With a maximum of 100 and 90 stored, 10 more pass and 11 do not; at
  // 100 even a write of 0 bytes is refused.
  if (max != 0 && (stored >= max || incoming > max - stored)) {
    return StorageShortage::MaxStoredBytes;
  }
  if (limits.min_free_disk != 0 && free_disk &&
      (*free_disk < limits.min_free_disk || *free_disk - limits.min_free_disk < incoming)) {
    return StorageShortage::MinFreeDisk;
  }
  return std::nullopt;
}

std::string database_directory(std::string_view location) {
  std::string_view path = location;
  if (path.substr(0, 5) == "file:") {
    // Only a URI has a query or fragment to cut; in a plain path '?' and '#' belong to the name.
    // "file:/data/r.db?mode=ro" gives "/data".
    path.remove_prefix(5);
    if (const auto query = path.find_first_of("?#"); query != std::string_view::npos) path = path.substr(0, query);
  }
  std::string directory = std::filesystem::path(path).parent_path().string();
  return directory.empty() ? "." : directory;
}

StorageGuard::StorageGuard(Options options) : options_(std::move(options)) {}

std::optional<std::uint64_t> StorageGuard::max_stored_bytes() const {
  if (!options_.store || options_.limits.max_stored_bytes == 0) return std::nullopt;
  return options_.limits.max_stored_bytes;
}

std::optional<std::uint64_t> StorageGuard::min_free_disk() const {
  if (options_.disk_path.empty() || options_.limits.min_free_disk == 0) return std::nullopt;
  return options_.limits.min_free_disk;
}

std::optional<std::uint64_t> StorageGuard::free_disk_bytes() const {
  if (options_.disk_path.empty()) return std::nullopt;
  struct statvfs fs {};
  if (::statvfs(options_.disk_path.c_str(), &fs) != 0) return std::nullopt;
  // f_bavail leaves out blocks reserved for root and counts in units of f_frsize; widening first
  // keeps the product in 64 bits.
  return static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
}

std::optional<StorageShortage> StorageGuard::shortage(std::uint64_t incoming) const {
  StorageLimits limits;
  limits.max_stored_bytes = max_stored_bytes().value_or(0);
  limits.min_free_disk = min_free_disk().value_or(0);
  if (limits.max_stored_bytes == 0 && limits.min_free_disk == 0) return std::nullopt;
  const std::uint64_t stored = read_total_.load() + since_read_.load();
  return storage_shortage(limits, stored, incoming,
                          limits.min_free_disk ? free_disk_for_check(incoming) : std::nullopt);
}

std::optional<std::uint64_t> StorageGuard::free_disk_for_check(std::uint64_t incoming) const {
  const auto now = std::chrono::steady_clock::now();
  const std::uint64_t floor = options_.limits.min_free_disk;
  const std::lock_guard lock(disk_mutex_);
  const DiskReading& last = disk_reading_;
  // A zero time point means no reading was taken yet. A failed reading is kept for the interval
  // too.
  if (last.at != std::chrono::steady_clock::time_point{} && now - last.at < options_.disk_reading_interval) {
    if (!last.free) return std::nullopt;
    // A stored byte takes about twice its size on disk until the WAL is
    // copied back; this push counts alike.
    const std::uint64_t taken = 2 * (disk_since_reading_ + incoming);
    const std::uint64_t headroom = *last.free > floor ? *last.free - floor : 0;
    // With a floor of 64 MiB and 144 MiB last read, the headroom is 80 and its eighth 10: after 3
    // MiB stored, a push of 1 takes 8, so 138 is answered. The push itself is left out, as
    // storage_shortage() weighs it. At or below the floor the headroom is 0 and each check reads
    // afresh.
    if (taken < headroom / DISK_READING_HEADROOM_SHARE) return *last.free - 2 * disk_since_reading_;
  }
  // The mutex stays held during the reading, so concurrent checks wait for it and share its
  // result.
  disk_reading_ = {free_disk_bytes(), now};
  disk_since_reading_ = 0;
  return disk_reading_.free;
}

void StorageGuard::stored(std::uint64_t bytes) {
  // Without a maximum keep_reading() has returned and nothing would ever bring this counter down.
  if (max_stored_bytes()) since_read_.fetch_add(bytes);
  if (min_free_disk()) {
    const std::lock_guard lock(disk_mutex_);
    disk_since_reading_ += bytes;
  }
}

boost::asio::awaitable<void> StorageGuard::keep_reading() {
  // This also covers a null store, which the loop below dereferences.
  if (!max_stored_bytes()) co_return;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (;;) {
    // What was taken before this reading began is in it (or in a later
    // one); what comes while it runs stays counted until the next.
    const std::uint64_t taken_before = since_read_.load();
    if (auto totals = co_await options_.store->totals()) {
      read_total_.store(totals->stored_bytes);
      // Subtracting instead of zeroing keeps pushes that came during the reading: 500 bytes before
      // and 200 during leave 200. If the reading fails, both numbers stay and the next one catches
      // up.
      since_read_.fetch_sub(taken_before);
    }
    timer.expires_after(options_.reading_interval);
    co_await timer.async_wait(http::use_tuple);
  }
}

}  // namespace tarnwick::relay
