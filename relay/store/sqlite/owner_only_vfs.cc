#include "relay/store/sqlite/owner_only_vfs.h"

#include "relay/store/sqlite/wal_write_buffer.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace tarnwick::relay {
namespace {

constexpr char NAME[] = "tarnwick-owner-only";

sqlite3_vfs* base_vfs = nullptr;  // set once, before the VFS is registered

// Made here, SQLite then opens an existing empty file, which it reads as an
// empty database. Any failure but EEXIST is left to SQLite's own open, which
// reports it in its words.
void create_owner_only(const char* path) {
  int fd = -1;
  do {
    fd = ::open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return;
  (void)::fchmod(fd, 0600);  // a umask such as 0277 would leave the owner without write
  ::close(fd);
}

int open_file(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  if (name != nullptr && (flags & SQLITE_OPEN_MAIN_DB) != 0 && (flags & SQLITE_OPEN_CREATE) != 0) {
    create_owner_only(name);
  }
  if ((flags & SQLITE_OPEN_WAL) != 0) return open_wal_write_buffered(base_vfs, name, file, flags, out_flags);
  return base_vfs->xOpen(base_vfs, name, file, flags, out_flags);
}

sqlite3_vfs* make_vfs() {
  base_vfs = sqlite3_vfs_find(nullptr);
  if (base_vfs == nullptr) throw std::runtime_error("sqlite has no default vfs");
  // Everything but the name and xOpen is the default VFS's own, pAppData
  // included (its methods read it); files opened are the default VFS's files.
  static sqlite3_vfs vfs = *base_vfs;
  vfs.pNext = nullptr;
  vfs.zName = NAME;
  vfs.xOpen = open_file;
  vfs.szOsFile = wal_write_buffered_file_size(base_vfs);
  if (sqlite3_vfs_register(&vfs, 0) != SQLITE_OK) throw std::runtime_error("cannot register the sqlite vfs");
  return &vfs;
}

}  // namespace

const char* owner_only_vfs() {
  static const sqlite3_vfs* vfs = make_vfs();
  return vfs->zName;
}

}  // namespace tarnwick::relay
