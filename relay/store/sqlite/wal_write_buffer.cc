/*
 * Puts a write-gathering layer around a base VFS file. open_wal_write_buffered places a
 * BufferedWal at the front of SQLite's file block and the base file behind it, then installs a
 * method table through which SQLite makes its later calls. write_file appends to one contiguous
 * run in memory, and flush() hands that run to the base file. Calls that depend on the file's
 * content or length flush first and stop on a flush error, so the base file sees them in the order
 * SQLite issued them. Lock and shared-memory calls leave the gathered bytes where they are.
 */
#include "relay/store/sqlite/wal_write_buffer.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

namespace tarnwick::relay {
namespace {

// SQLite hands out `szOsFile` bytes per file: this, then the base file.
struct BufferedWal {
  sqlite3_file file;  // first: SQLite sees a sqlite3_file
  sqlite3_file* base;
  // A raw pointer because SQLite supplies the struct as plain memory and runs no constructor or
  // destructor on it: allocated at open, deleted in close_file.
  std::vector<unsigned char>* pending;  // contiguous bytes not yet written
  // Means something only while `pending` is non-empty; write_file sets it anew when a run starts.
  sqlite3_int64 pending_at;             // their offset in the file
};

// Rounds the struct's size up so that the base file behind it is aligned for any type: 40 bytes at
// alignment 16 would give 55 / 16 * 16 = 48.
constexpr std::size_t base_offset() {
  const std::size_t align = alignof(std::max_align_t);
  return (sizeof(BufferedWal) + align - 1) / align * align;
}

BufferedWal* self(sqlite3_file* file) { return reinterpret_cast<BufferedWal*>(file); }
const sqlite3_io_methods* base_methods(BufferedWal* w) { return w->base->pMethods; }

// The unix VFS writes at most 128 KiB - 1 bytes per call (a length that is
// a multiple of 128 KiB it reads as 0, and reports as a full disk): the
// gathered bytes go out in pieces of 64 KiB.
constexpr std::size_t WRITE_PIECE_BYTES = std::size_t{64} << 10;

int flush(BufferedWal* w) {
  std::vector<unsigned char>& pending = *w->pending;
  int rc = SQLITE_OK;
  // 150,000 gathered bytes go out as 65,536, 65,536 and 18,928. With nothing gathered the loop
  // does not run and the result is SQLITE_OK.
  for (std::size_t done = 0; done < pending.size() && rc == SQLITE_OK; done += WRITE_PIECE_BYTES) {
    const std::size_t piece = std::min(WRITE_PIECE_BYTES, pending.size() - done);
    rc = base_methods(w)->xWrite(w->base, pending.data() + done, static_cast<int>(piece),
                                 w->pending_at + static_cast<sqlite3_int64>(done));
  }
  pending.clear();  // written, or dropped with the failed commit
  return rc;
}

int close_file(sqlite3_file* file) {
  BufferedWal* w = self(file);
  // A failed flush does not stop the close: the base file is still closed and the vector freed,
  // and the flush error is reported ahead of the close's own.
  const int flushed = flush(w);
  const int closed = base_methods(w)->xClose(w->base);
  delete w->pending;
  w->pending = nullptr;
  return flushed != SQLITE_OK ? flushed : closed;
}

int read_file(sqlite3_file* file, void* out, int amount, sqlite3_int64 offset) {
  BufferedWal* w = self(file);
  if (const int rc = flush(w); rc != SQLITE_OK) return rc;
  return base_methods(w)->xRead(w->base, out, amount, offset);
}

int write_file(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
  BufferedWal* w = self(file);
  std::vector<unsigned char>& pending = *w->pending;
  const auto size = static_cast<std::size_t>(amount);
  // With pending_at 4096 and 24 bytes gathered, only a write at 4120 follows. A rewrite of an
  // offset already gathered does not, so the older bytes go out first and the newer ones land over
  // them.
  const bool follows = !pending.empty() && offset == w->pending_at + static_cast<sqlite3_int64>(pending.size());
  // Flushing before the append keeps the buffer within its limit, unless a single write is larger
  // than that: it is then gathered alone.
  if (!follows || pending.size() + size > WAL_WRITE_BUFFER_BYTES) {
    if (const int rc = flush(w); rc != SQLITE_OK) return rc;
    w->pending_at = offset;
  }
  const auto* bytes = static_cast<const unsigned char*>(data);
  pending.insert(pending.end(), bytes, bytes + size);
  return SQLITE_OK;
}

int truncate_file(sqlite3_file* file, sqlite3_int64 size) {
  BufferedWal* w = self(file);
  // Flushed after the truncation instead, the gathered bytes could extend the file again.
  if (const int rc = flush(w); rc != SQLITE_OK) return rc;
  return base_methods(w)->xTruncate(w->base, size);
}

int sync_file(sqlite3_file* file, int flags) {
  BufferedWal* w = self(file);
  if (const int rc = flush(w); rc != SQLITE_OK) return rc;
  return base_methods(w)->xSync(w->base, flags);
}

int file_size(sqlite3_file* file, sqlite3_int64* size) {
  BufferedWal* w = self(file);
  // The gathered bytes may lie past the base file's end, which its size would then leave out.
  if (const int rc = flush(w); rc != SQLITE_OK) return rc;
  return base_methods(w)->xFileSize(w->base, size);
}

int file_control(sqlite3_file* file, int op, void* arg) {
  BufferedWal* w = self(file);
  // The opcode is not looked at, so even a plain query flushes.
  if (const int rc = flush(w); rc != SQLITE_OK) return rc;
  return base_methods(w)->xFileControl(w->base, op, arg);
}

// The rest only forwards.
int lock(sqlite3_file* f, int level) { return base_methods(self(f))->xLock(self(f)->base, level); }
int unlock(sqlite3_file* f, int level) { return base_methods(self(f))->xUnlock(self(f)->base, level); }
int check_reserved_lock(sqlite3_file* f, int* out) {
  return base_methods(self(f))->xCheckReservedLock(self(f)->base, out);
}
int sector_size(sqlite3_file* f) { return base_methods(self(f))->xSectorSize(self(f)->base); }
int device_characteristics(sqlite3_file* f) { return base_methods(self(f))->xDeviceCharacteristics(self(f)->base); }
int shm_map(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
  return base_methods(self(f))->xShmMap(self(f)->base, region, size, extend, out);
}
int shm_lock(sqlite3_file* f, int offset, int n, int flags) {
  return base_methods(self(f))->xShmLock(self(f)->base, offset, n, flags);
}
void shm_barrier(sqlite3_file* f) { base_methods(self(f))->xShmBarrier(self(f)->base); }
int shm_unmap(sqlite3_file* f, int remove) { return base_methods(self(f))->xShmUnmap(self(f)->base, remove); }
int fetch(sqlite3_file* f, sqlite3_int64 offset, int amount, void** out) {
  BufferedWal* w = self(f);
  // A mapped page comes from the base file and would lack gathered bytes. unfetch only gives a
  // page back, so it needs no flush.
  if (const int rc = flush(w); rc != SQLITE_OK) return rc;
  return base_methods(w)->xFetch(w->base, offset, amount, out);
}
int unfetch(sqlite3_file* f, sqlite3_int64 offset, void* page) {
  return base_methods(self(f))->xUnfetch(self(f)->base, offset, page);
}

// The methods for a base file of `version` (1 to 3): the same version, so
// that SQLite never asks for what the base file lacks.
constexpr sqlite3_io_methods methods_of_version(int version) {
  // Zeroed first, so methods above the given version stay null.
  sqlite3_io_methods m{};
  m.iVersion = version;
  m.xClose = close_file;
  m.xRead = read_file;
  m.xWrite = write_file;
  m.xTruncate = truncate_file;
  m.xSync = sync_file;
  m.xFileSize = file_size;
  m.xLock = lock;
  m.xUnlock = unlock;
  m.xCheckReservedLock = check_reserved_lock;
  m.xFileControl = file_control;
  m.xSectorSize = sector_size;
  m.xDeviceCharacteristics = device_characteristics;
  if (version >= 2) {
    m.xShmMap = shm_map;
    m.xShmLock = shm_lock;
    m.xShmBarrier = shm_barrier;
    m.xShmUnmap = shm_unmap;
  }
  if (version >= 3) {
    m.xFetch = fetch;
    m.xUnfetch = unfetch;
  }
  return m;
}

// Indexed by version minus one; static, since each open file keeps a pointer into it.
constexpr sqlite3_io_methods METHODS[] = {methods_of_version(1), methods_of_version(2), methods_of_version(3)};

}  // namespace

int wal_write_buffered_file_size(const sqlite3_vfs* base) { return static_cast<int>(base_offset()) + base->szOsFile; }

int open_wal_write_buffered(sqlite3_vfs* base, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  auto* w = reinterpret_cast<BufferedWal*>(file);
  auto* inner = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + base_offset());
  // Lets the failure path below tell by a null pMethods that the base open set no methods.
  std::memset(inner, 0, static_cast<std::size_t>(base->szOsFile));
  w->file.pMethods = nullptr;  // until the base file is open: SQLite then closes nothing
  const int rc = base->xOpen(base, name, inner, flags, out_flags);
  if (rc != SQLITE_OK) {
    // SQLite calls xClose on a failed open only when pMethods is set.
    if (inner->pMethods != nullptr) inner->pMethods->xClose(inner);
    return rc;
  }
  auto* pending = new (std::nothrow) std::vector<unsigned char>();
  if (pending == nullptr) {
    // The base file is open by now, but the outer pMethods is still null, so SQLite would not
    // close it.
    inner->pMethods->xClose(inner);
    return SQLITE_NOMEM;
  }
  // clear() keeps the capacity, so later commits reuse whatever the vector has grown to.
  pending->reserve(std::size_t{256} << 10);
  w->base = inner;
  w->pending = pending;
  w->pending_at = 0;
  // Set last, once the fields the methods use are in place. A base version of 2 picks index 1; a
  // version above 3 is treated as 3.
  w->file.pMethods = &METHODS[std::clamp(inner->pMethods->iVersion, 1, 3) - 1];
  return SQLITE_OK;
}

}  // namespace tarnwick::relay
