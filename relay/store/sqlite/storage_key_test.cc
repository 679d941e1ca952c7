/*
 * Tests how the storage key's file is named, created, read back and rejected, and how the loaded
 * key is held in memory. Each file test works in its own TempDir, so every
 * load_or_create_storage_key call meets a known state: no file, a prepared file or a path that
 * cannot be used. Expected bytes are read from or written to the disk directly, not through the
 * loader under test. Failures are compared by their full text, which makes those messages part of
 * the contract.
 */
#include "relay/store/storage_key.h"

#include "core/platform/sensitive_region.h"
#include "relay/store/sqlite/store_test_util.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

namespace tarnwick::relay {
namespace {

using testing::TempDir;

// A file that cannot be opened gives empty Bytes, so callers compare sizes or contents to notice
// it.
Bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Truncates an existing file; the stream's destructor flushes and closes it, so the contents are
// there once this returns.
void write_file(const std::string& path, const Bytes& contents) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(contents.data()), static_cast<std::streamsize>(contents.size()));
}

// The suffix is added to the final path component. Where there is no usable one, relay.db stands
// in for it: "/" gives "/relay.db.storage_key". A "file:" URI is handled like a plain name, query
// part included.
TEST(StorageKeyPath, NamedAfterTheDatabaseFile) {
  const struct {
    std::string db;
    std::string key;
  } cases[] = {
      {"relay.db", "relay.db.storage_key"},
      {"/srv/x/data.sqlite", "/srv/x/data.sqlite.storage_key"},
      {"/var/lib/relay/data.sqlite", "/var/lib/relay/data.sqlite.storage_key"},
      {"dir/relay.db/", "dir/relay.db.storage_key"},    // trailing separator
      {"dir/sub/.", "dir/sub.storage_key"},             // a trailing "." is no component
      {"/", "/relay.db.storage_key"},                   // root: no final component
      {"dir/..", "dir/../relay.db.storage_key"},        // ".." is no file name
      {"", "relay.db.storage_key"},                     // empty path
      {"dir/\xff\xfe.db", "dir/relay.db.storage_key"},  // not UTF-8
      {"file:relay.db?mode=rwc", "file:relay.db?mode=rwc.storage_key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.db);
    EXPECT_EQ(storage_key_path(c.db), c.key);
  }
}

TEST(StorageKeyFile, FirstStartCreates32BytesOwnerOnly) {
  TempDir dir;
  const std::string path = dir.file("relay.db.storage_key");
  auto loaded = load_or_create_storage_key(path);
  ASSERT_TRUE(loaded);
  const StorageKey& key = loaded->value();
  const Bytes on_disk = read_file(path);
  // Guards the comparison below, which would read past the end of a shorter file.
  ASSERT_EQ(on_disk.size(), 32u);
  EXPECT_TRUE(std::equal(key.begin(), key.end(), on_disk.begin()));
  EXPECT_NE(key, StorageKey{});
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Checks bits rather than the exact mode: the owner must be able to read and write, and nobody
  // else may have any access.
  EXPECT_EQ(st.st_mode & 0077, 0u);  // nothing for group or others
  EXPECT_EQ(st.st_mode & 0600, 0600u);
}

TEST(StorageKeyFile, LaterStartsReadTheSameKey) {
  TempDir dir;
  const std::string path = dir.file("k");
  auto first = load_or_create_storage_key(path);
  auto second = load_or_create_storage_key(path);
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  EXPECT_EQ(first->value(), second->value());
}

// One block per loaded key, locked and registered while a copy of the handle
// lives; copies share it rather than hold bytes of their own.
TEST(StorageKeyFile, TheKeyIsHeldOnceInProtectedMemorySharedByItsCopies) {
  TempDir dir;
  const std::string path = dir.file("k");
  // Compared against later instead of assuming an empty registry, as other code in the process may
  // hold regions.
  const auto before = core::SENSITIVE_REGIONS.snapshot();
  {
    auto loaded = load_or_create_storage_key(path);
    ASSERT_TRUE(loaded);
    const SharedStorageKey copy = *loaded;
    // Compares addresses, not contents: equal bytes in two places would fail here.
    EXPECT_EQ(&copy.value(), &loaded->value());
    const auto address = reinterpret_cast<std::uintptr_t>(loaded->value().data());
    EXPECT_EQ(loaded->guard().address(), address);
    EXPECT_EQ(loaded->guard().length(), 32u);
    auto now = core::SENSITIVE_REGIONS.snapshot();
    ASSERT_EQ(now.size(), before.size() + 1);
    // Expects the newest region at the end of the snapshot.
    EXPECT_EQ(now.back(), (core::SensitiveRegion{address, 32}));
  }
  // Runs after the block, when both `loaded` and `copy` are destroyed; either one would keep the
  // region registered.
  EXPECT_EQ(core::SENSITIVE_REGIONS.snapshot(), before) << "the last copy's end unregisters the key";
}

// Instances of a cluster started together on one key file: none may read the
// file while its creator is still writing it.
TEST(StorageKeyFile, SimultaneousFirstStartsAllGetTheOneKey) {
  // The race exists only while no file is there, so each round starts in a new directory.
  for (int round = 0; round < 20; ++round) {
    TempDir dir;
    const std::string path = dir.file("shared.storage_key");
    // Sized before the threads start, and each thread writes only its own index, so the results
    // need no lock.
    std::vector<std::optional<SharedStorageKey>> keys(8);
    std::vector<std::string> errors(keys.size());
    std::vector<std::thread> starts;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      // The index is captured by value because the loop changes it while the threads run.
      starts.emplace_back([&, i] {
        if (auto loaded = load_or_create_storage_key(path); !loaded) {
          errors[i] = loaded.error().text;
        } else {
          keys[i] = std::move(*loaded);
        }
      });
    }
    // All threads are joined before the first assertion, since an ASSERT that returns early would
    // destroy joinable threads and terminate the program.
    for (auto& t : starts) t.join();
    for (std::size_t i = 0; i < keys.size(); ++i) {
      EXPECT_EQ(errors[i], "") << "start " << i << " of round " << round;
      // Both optionals are checked before they are dereferenced below.
      ASSERT_TRUE(keys[i] && keys[0]) << "start " << i << " of round " << round;
      EXPECT_EQ(keys[i]->value(), keys[0]->value()) << "start " << i << " of round " << round;
    }
    const Bytes on_disk = read_file(path);
    EXPECT_TRUE(std::equal(on_disk.begin(), on_disk.end(), keys[0]->value().begin(), keys[0]->value().end()));
    // Counts the directory's entries: exactly one means that only the key file remains.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()), 1)
        << "a temporary file was left behind";
  }
}

TEST(StorageKeyFile, AnExistingFileIsReadNotReplaced) {
  // Also what happens when another process creates the file first.
  TempDir dir;
  const std::string path = dir.file("k");
  Bytes existing(32);
  // Gives 0, 7, 14 and so on up to 217, 32 different values that fit a byte, so shifted or
  // reordered bytes would show.
  for (std::size_t i = 0; i < existing.size(); ++i) existing[i] = static_cast<std::uint8_t>(i * 7);
  write_file(path, existing);
  auto key = load_or_create_storage_key(path);
  ASSERT_TRUE(key);
  EXPECT_TRUE(std::equal(key->value().begin(), key->value().end(), existing.begin()));
  EXPECT_EQ(read_file(path), existing);
}

TEST(StorageKeyFile, WrongLengthStopsWithThePathAndLength) {
  // An empty file, one byte too few, one too many and twice the length: a longer file is refused,
  // not cut to 32 bytes.
  for (std::size_t length : {0u, 31u, 33u, 64u}) {
    SCOPED_TRACE(length);
    TempDir dir;
    const std::string path = dir.file("relay.db.storage_key");
    write_file(path, Bytes(length, 1));
    auto loaded = load_or_create_storage_key(path);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().kind, RelayErrorKind::Internal);
    EXPECT_EQ(loaded.error().text,
              "invalid relay storage key length in '" + path + "': expected 32, got " + std::to_string(length));
    // A file of the wrong length must be neither repaired nor replaced, since a new key could not
    // open what an earlier one sealed.
    EXPECT_EQ(read_file(path).size(), length);  // left as found
  }
}

TEST(StorageKeyFile, UncreatableFileReportsTheOsError) {
  TempDir dir;
  // The parent directory does not exist and the loader is expected not to create it, so creating
  // the file fails.
  const std::string path = dir.file("missing-dir/relay.db.storage_key");
  auto loaded = load_or_create_storage_key(path);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().kind, RelayErrorKind::Internal);
  EXPECT_EQ(loaded.error().text, "create relay storage key '" + path + "': No such file or directory");
}

TEST(StorageKeyFile, UnreadableFileReportsTheOsError) {
  TempDir dir;
  const std::string path = dir.file("k");
  // Permission bits would not stop a test run as root; a directory in the file's place fails for
  // every user.
  std::filesystem::create_directory(path);  // exists, but reading it fails
  auto loaded = load_or_create_storage_key(path);
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().text, "read relay storage key: Is a directory");
}

}  // namespace
}  // namespace tarnwick::relay
