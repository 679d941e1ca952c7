/*
 * Publishes a small file under its final name only once its contents are complete and synced, and
 * reads one back into a buffer that wipes itself. Creation goes through temporary file, write,
 * fsync, close, hard link and directory sync, and a failure at one step ends it there. The helpers
 * report failure through errno, so it has to be captured before another system call can change it.
 */
#include "core/platform/secret_file.h"

#include "core/platform/unique_fd.h"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

namespace tarnwick::core {
namespace {

using Fd = UniqueFd;

// Gives "." for "key", "/" for "/key" and "/etc/app" for "/etc/app/key". The root has its own case
// because cutting at position 0 would leave an empty path.
std::string directory_of(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

FileFailure write_failure() { return {FileFailure::Step::Write, errno}; }

bool write_all(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A return of 0 sets no errno, so one is supplied for write_failure() to report; giving up
    // here also keeps the loop from spinning without progress.
    if (n == 0) {
      errno = EIO;
      return false;
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

// Makes the new directory entry durable: without it a crash shortly after
// start-up could lose the file while what depends on it survives.
bool sync_directory(const std::string& path) {
  Fd dir(::open(directory_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return false;
  // EINVAL/ENOTSUP: the file system cannot sync directories; nothing to do.
  return ::fsync(dir.get()) == 0 || errno == EINVAL || errno == ENOTSUP;
}

}  // namespace

std::string os_error_text(int error) { return std::system_category().message(error); }

std::variant<CreateOutcome, FileFailure> create_secret_file(const std::string& path,
                                                            std::span<const std::uint8_t> bytes) {
  // mkostemp replaces the X's in place, so this string ends up holding the real name. It shares
  // the directory of path because link() cannot cross file systems.
  std::string temp_path = path + ".XXXXXX";
  Fd fd(::mkostemp(temp_path.data(), O_CLOEXEC));
  if (fd.get() < 0) return FileFailure{FileFailure::Step::Create, errno};
  // Removes the temporary name on every return below. The returned value, errno included, is built
  // before this destructor runs, so unlink cannot disturb it; after a successful link the data
  // lives on under path.
  struct TempFile {
    const std::string& path;
    ~TempFile() { ::unlink(path.c_str()); }
  } remove_temp{temp_path};
  if (!write_all(fd.get(), bytes)) return write_failure();
  if (::fsync(fd.get()) != 0) return write_failure();
  if (fd.close() != 0) return write_failure();
  if (::link(temp_path.c_str(), path.c_str()) != 0) {
    if (errno == EEXIST) return CreateOutcome::AlreadyExists;
    return FileFailure{FileFailure::Step::Create, errno};
  }
  if (!sync_directory(path)) return write_failure();
  return CreateOutcome::Created;
}

std::variant<SecureBytes, FileFailure> read_secret_file(const std::string& path, std::size_t limit) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return FileFailure{FileFailure::Step::Read, errno};
  // Sized once: the secret is never copied by a reallocation.
  std::vector<std::uint8_t> contents(limit + 1);
  std::size_t got = 0;
  while (got < contents.size()) {
    const ssize_t n = ::read(fd.get(), contents.data() + got, contents.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, since the wipe may change errno.
      const int err = errno;
      sodium_memzero(contents.data(), contents.size());
      return FileFailure{FileFailure::Step::Read, err};
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  sodium_memzero(contents.data() + got, contents.size() - got);
  contents.resize(got);  // shrinking never reallocates
  return SecureBytes::from_vec(std::move(contents));
}

}  // namespace tarnwick::core
