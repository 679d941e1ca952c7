#include "relay/store/storage_key.h"

#include "core/crypto/random_key.h"
#include "http/utf8.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <vector>

namespace tarnwick::relay {
namespace {

constexpr std::string_view DEFAULT_DB_NAME = "relay.db";

std::string os_error_text(int err) { return std::system_category().message(err); }

// Closes a file descriptor on scope exit.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now and reports the result (a deferred write error can show here).
  int close() {
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

std::string directory_of(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

RelayResult<void> read_key_file(const std::string& key_path, StorageKey& key) {
  Fd fd(::open(key_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return RelayError::internal("read relay storage key: " + os_error_text(errno));
  std::vector<std::uint8_t> contents;
  std::uint8_t chunk[256];
  for (;;) {
    const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      sodium_memzero(contents.data(), contents.size());
      return RelayError::internal("read relay storage key: " + os_error_text(err));
    }
    if (n == 0) break;
    contents.insert(contents.end(), chunk, chunk + n);
  }
  sodium_memzero(chunk, sizeof chunk);
  if (contents.size() != key.size()) {
    const std::size_t got = contents.size();
    sodium_memzero(contents.data(), contents.size());
    return RelayError::internal("invalid relay storage key length in '" + key_path + "': expected 32, got " +
                                std::to_string(got));
  }
  std::memcpy(key.data(), contents.data(), key.size());
  sodium_memzero(contents.data(), contents.size());
  return {};
}

RelayResult<void> write_all(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return RelayError::internal("write relay storage key: " + os_error_text(errno));
    }
    if (n == 0) return RelayError::internal("write relay storage key: failed to write whole buffer");
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

// Makes the new directory entry durable: without it a crash shortly after
// start-up could lose the key file while rows sealed under it survive.
RelayResult<void> sync_directory(const std::string& key_path) {
  Fd dir(::open(directory_of(key_path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return RelayError::internal("write relay storage key: " + os_error_text(errno));
  if (::fsync(dir.get()) != 0 && errno != EINVAL && errno != ENOTSUP) {
    // EINVAL/ENOTSUP: the file system cannot sync directories; nothing to do.
    return RelayError::internal("write relay storage key: " + os_error_text(errno));
  }
  return {};
}

enum class CreateOutcome { Created, AlreadyExists };

// The key is written and synced under a temporary name, then linked to its
// own name: link() never replaces an existing file, so of several processes
// creating the key at once exactly one wins, and the others only ever see a
// complete key file (never an empty one still being written).
RelayResult<CreateOutcome> create_key_file(const std::string& key_path, const StorageKey& fresh) {
  std::string temp_path = key_path + ".XXXXXX";
  Fd fd(::mkostemp(temp_path.data(), O_CLOEXEC));
  if (fd.get() < 0) return RelayError::internal("create relay storage key '" + key_path + "': " + os_error_text(errno));
  struct TempFile {
    const std::string& path;
    ~TempFile() { ::unlink(path.c_str()); }
  } remove_temp{temp_path};
  if (auto written = write_all(fd.get(), fresh); !written) return written.error();
  if (::fsync(fd.get()) != 0) return RelayError::internal("write relay storage key: " + os_error_text(errno));
  if (fd.close() != 0) return RelayError::internal("write relay storage key: " + os_error_text(errno));
  if (::link(temp_path.c_str(), key_path.c_str()) != 0) {
    if (errno == EEXIST) return CreateOutcome::AlreadyExists;
    return RelayError::internal("create relay storage key '" + key_path + "': " + os_error_text(errno));
  }
  if (auto synced = sync_directory(key_path); !synced) return synced.error();
  return CreateOutcome::Created;
}

}  // namespace

std::string storage_key_path(std::string_view db_path) {
  // Find the final component the way path normalisation sees it: trailing
  // separators and trailing "." components do not count.
  std::string_view rest = db_path;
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
  if (name.empty() || name == "." || name == "..") {
    std::string out(db_path);
    if (!out.empty() && out.back() != '/') out += '/';
    return out + default_name;
  }
  if (!http::is_utf8(name)) return std::string(dir) + default_name;
  return std::string(dir) + std::string(name) + std::string(STORAGE_KEY_SUFFIX);
}

RelayResult<void> load_or_create_storage_key(const std::string& key_path, StorageKey& key) {
  key.fill(0);
  struct stat st{};
  if (::stat(key_path.c_str(), &st) == 0) return read_key_file(key_path, key);

  const core::ZeroizingKey fresh = core::generate_random_key();
  auto created = create_key_file(key_path, fresh.value());
  if (!created) return created.error();
  if (*created == CreateOutcome::AlreadyExists) return read_key_file(key_path, key);  // another process won
  key = fresh.value();
  return {};
}

}  // namespace tarnwick::relay
