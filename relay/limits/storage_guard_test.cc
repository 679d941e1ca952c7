/*
 * Pins down when the relay turns a write away for lack of storage. The decision function is
 * checked first, through a table of limits, usage and free space; then the step from a database
 * location to its directory; then StorageGuard, which applies the same limits to a live reading of
 * the file system. That last test reads the real disk, so its limits are extremes that do not
 * depend on the machine's exact free space.
 */
#include "relay/limits/storage_guard.h"

#include <gtest/gtest.h>

namespace tarnwick::relay {
namespace {

TEST(StorageShortage, RefusesAtTheMaximumAndBelowTheFloor) {
  constexpr std::uint64_t MiB = 1 << 20;
  const struct {
    const char* why;
    StorageLimits limits;
    // Usage may reach the maximum but not pass it: 600 + 400 fits in 1000, 600 + 401 does not.
    // With nothing incoming, 999 passes and 1000 is refused.
    std::uint64_t stored;
    std::uint64_t incoming;
    // Unset means unknown and lifts the floor check, while 0 is a real reading. A push must leave
    // the floor intact: 65 MiB less 1 MiB leaves exactly 64 and passes; one byte more is refused.
    std::optional<std::uint64_t> free_disk;
    std::optional<StorageShortage> expected;
  } cases[] = {
      {"room left", {.max_stored_bytes = 1000, .min_free_disk = 0}, 600, 400, std::nullopt, std::nullopt},
      {"one byte past the maximum",
       {.max_stored_bytes = 1000, .min_free_disk = 0},
       600,
       401,
       std::nullopt,
       StorageShortage::MaxStoredBytes},
      {"a registration once the maximum is reached",
       {.max_stored_bytes = 1000, .min_free_disk = 0},
       1000,
       0,
       std::nullopt,
       StorageShortage::MaxStoredBytes},
      {"a registration just below it",
       {.max_stored_bytes = 1000, .min_free_disk = 0},
       999,
       0,
       std::nullopt,
       std::nullopt},
      {"a total past the maximum (other instances)",
       {.max_stored_bytes = 1000, .min_free_disk = 0},
       5000,
       1,
       std::nullopt,
       StorageShortage::MaxStoredBytes},
      {"no maximum", {.max_stored_bytes = 0, .min_free_disk = 0}, UINT64_MAX, UINT64_MAX, 0, std::nullopt},
      {"free space above the floor and the push",
       {.max_stored_bytes = 0, .min_free_disk = 64 * MiB},
       0,
       MiB,
       65 * MiB,
       std::nullopt},
      {"the push would dig into the floor",
       {.max_stored_bytes = 0, .min_free_disk = 64 * MiB},
       0,
       MiB + 1,
       65 * MiB,
       StorageShortage::MinFreeDisk},
      {"below the floor already",
       {.max_stored_bytes = 0, .min_free_disk = 64 * MiB},
       0,
       0,
       64 * MiB - 1,
       StorageShortage::MinFreeDisk},
      {"free space unknown", {.max_stored_bytes = 0, .min_free_disk = 64 * MiB}, 0, 0, std::nullopt, std::nullopt},
      {"no floor", {.max_stored_bytes = 0, .min_free_disk = 0}, 0, 10, 0, std::nullopt},
      {"both: the maximum is named first",
       {.max_stored_bytes = 10, .min_free_disk = 64 * MiB},
       10,
       0,
       0,
       StorageShortage::MaxStoredBytes},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(storage_shortage(c.limits, c.stored, c.incoming, c.free_disk), c.expected);
  }
}

TEST(StorageShortage, TheDatabaseDirectoryOfAPathOrAFileUri) {
  // The file: scheme and the query are dropped before the directory is taken; a bare file name
  // gives the current directory.
  const std::pair<const char*, const char*> cases[] = {
      {"relay.db", "."},         {"/var/lib/tarnwick-relay/relay.db", "/var/lib/tarnwick-relay"},
      {"data/relay.db", "data"}, {"file:/srv/relay.db?mode=rwc", "/srv"},
      {"file:relay.db", "."},
  };
  for (const auto& [location, directory] : cases) {
    SCOPED_TRACE(location);
    EXPECT_EQ(database_directory(location), directory);
  }
}

TEST(StorageGuardFreeDisk, IsReadFromTheFileSystemWhereADatabaseIsLocal) {
  StorageGuard local({.limits = {}, .disk_path = "."});
  // ASSERT rather than EXPECT, because the next line dereferences the optional.
  ASSERT_TRUE(local.free_disk_bytes().has_value());
  EXPECT_GT(*local.free_disk_bytes(), 0u);
  EXPECT_EQ(local.min_free_disk(), 64u << 20);
  EXPECT_EQ(local.max_stored_bytes(), std::nullopt) << "no store to read: no maximum";

  StorageGuard remote({.limits = {.max_stored_bytes = 5, .min_free_disk = 1}, .disk_path = ""});
  EXPECT_EQ(remote.free_disk_bytes(), std::nullopt);
  EXPECT_EQ(remote.min_free_disk(), std::nullopt);
  // Passes although 1000 exceeds the configured maximum of 5: without a store there is no usage to
  // compare.
  EXPECT_EQ(remote.shortage(1000), std::nullopt);

  // A floor above any disk: everything that writes is refused.
  StorageGuard full({.limits = {.max_stored_bytes = 0, .min_free_disk = UINT64_MAX}, .disk_path = "."});
  EXPECT_EQ(full.shortage(0), StorageShortage::MinFreeDisk);
  // A path that cannot be asked holds nobody back.
  StorageGuard gone({.limits = {.max_stored_bytes = 0, .min_free_disk = UINT64_MAX}, .disk_path = "/nonexistent/x"});
  EXPECT_EQ(gone.shortage(0), std::nullopt);
}

}  // namespace
}  // namespace tarnwick::relay
