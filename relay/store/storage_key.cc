/*
 * Finds, reads and creates the file that holds the storage key, and keeps the loaded key in one
 * shared, guarded block. load_or_create_storage_key reads a file that is already there; otherwise
 * it generates a key and tries to create the file, and if another creator was faster it reads that
 * file instead. The path comes from storage_key_path, which works on the text alone and never
 * touches the disk.
 */
#include "relay/store/storage_key.h"

#include "core/crypto/random_key.h"
#include "core/platform/secret_file.h"
#include "core/platform/unique_fd.h"
#include "http/utf8.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <variant>

namespace tarnwick::relay {
namespace {

constexpr std::string_view DEFAULT_DB_NAME = "relay.db";

using core::os_error_text;

using Fd = core::UniqueFd;

RelayResult<SharedStorageKey> read_key_file(const std::string& key_path) {
  Fd fd(::open(key_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return RelayError::internal("read relay storage key: " + os_error_text(errno));
  // The first 32 bytes go straight to their place; the rest is only counted.
  core::ZeroizingKey key;
  std::size_t got = 0;
  std::uint8_t chunk[256];
  for (;;) {
    const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved at once, because the wipe or building the message could overwrite errno.
      const int err = errno;
      sodium_memzero(chunk, sizeof chunk);
      return RelayError::internal("read relay storage key: " + os_error_text(err));
    }
    if (n == 0) break;
    // Reads may return fewer bytes than asked: after 20 bytes and then 100, the second copy takes
    // only the 12 still needed. Without this check, key.size() - got would wrap once more than 32
    // bytes had been read.
    if (got < key.size()) {
      std::memcpy(key.value().data() + got, chunk, std::min(static_cast<std::size_t>(n), key.size() - got));
    }
    got += static_cast<std::size_t>(n);
  }
  sodium_memzero(chunk, sizeof chunk);
  // Reading to the end of the file makes a longer file an error with its true length, not a key
  // cut to 32 bytes.
  if (got != key.size()) {
    return RelayError::internal("invalid relay storage key length in '" + key_path + "': expected 32, got " +
                                std::to_string(got));
  }
  return SharedStorageKey(key.value());
}

// The key is created through create_secret_file: of several processes
// creating it at once exactly one wins, and the others only ever see a
// complete key file (never an empty one still being written).
RelayResult<core::CreateOutcome> create_key_file(const std::string& key_path, const StorageKey& fresh) {
  auto created = core::create_secret_file(key_path, fresh);
  if (auto* failure = std::get_if<core::FileFailure>(&created)) {
    if (failure->step == core::FileFailure::Step::Create) {
      return RelayError::internal("create relay storage key '" + key_path + "': " + os_error_text(failure->error));
    }
    return RelayError::internal("write relay storage key: " + os_error_text(failure->error));
  }
  return std::get<core::CreateOutcome>(created);
}

}  // namespace

// The guard protects an address, so the key must already be in its final place, and Held cannot be
// copied. The destructor body runs before any member is destroyed, so the wipe happens while the
// guard is still active.
SharedStorageKey::Held::Held(const StorageKey& value) : key(value) {
  guard.emplace(core::SensitiveMemoryGuard::protect(key.value().data(), key.size()));
}

SharedStorageKey::Held::~Held() { key.wipe(); }

SharedStorageKey::SharedStorageKey(const StorageKey& key) : held_(std::make_shared<const Held>(key)) {}

std::string storage_key_path(std::string_view db_path) {
  // Find the final component the way path normalisation sees it: trailing
  // separators and trailing "." components do not count.
  std::string_view rest = db_path;
  // "data/relay.db/." loses the dot, then the slash, and ends as "data/relay.db". The size checks
  // keep a lone "/" whole.
  for (;;) {
    while (rest.size() > 1 && rest.back() == '/') rest.remove_suffix(1);
    if (rest.size() >= 2 && rest.ends_with("/.")) {
      rest.remove_suffix(1);
      continue;
    }
    break;
  }
  const auto slash = rest.find_last_of('/');
  const std::string_view dir = slash == std::string_view::npos ? std::string_view{} : rest.substr(0, slash + 1);
  const std::string_view name = slash == std::string_view::npos ? rest : rest.substr(slash + 1);

  const std::string default_name = std::string(DEFAULT_DB_NAME) + std::string(STORAGE_KEY_SUFFIX);
  // The name is added to the path as given, not to the trimmed one: "data/.." gives
  // "data/../relay.db.storage_key", and an empty path just "relay.db.storage_key".
  if (name.empty() || name == "." || name == "..") {
    std::string out(db_path);
    if (!out.empty() && out.back() != '/') out += '/';
    return out + default_name;
  }
  if (!http::is_utf8(name)) return std::string(dir) + default_name;
  return std::string(dir) + std::string(name) + std::string(STORAGE_KEY_SUFFIX);
}

RelayResult<SharedStorageKey> read_storage_key(const std::string& key_path) { return read_key_file(key_path); }

RelayResult<SharedStorageKey> load_or_create_storage_key(const std::string& key_path) {
  struct stat st {};
  // Only a shortcut: the file may still appear after this check, so the outcome of the creation
  // decides whose key counts. Returning the fresh key after losing would seal data with a key that
  // no file holds.
  if (::stat(key_path.c_str(), &st) == 0) return read_key_file(key_path);

  const core::ZeroizingKey fresh = core::generate_random_key();
  auto created = create_key_file(key_path, fresh.value());
  if (!created) return created.error();
  if (*created == core::CreateOutcome::AlreadyExists) return read_key_file(key_path);  // another process won
  return SharedStorageKey(fresh.value());
}

}  // namespace tarnwick::relay
