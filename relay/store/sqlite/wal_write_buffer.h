// The store's WAL files, written in one piece per commit.
//
// SQLite writes a commit's frames to the WAL one write at a time, a 24-byte
// header and then the page, each its own system call (two per page, every
// page straddling two of the kernel's), and syncs the file when the commit
// is complete. Here the writes that follow each other in the file are
// gathered in memory and written in one call, before anything else is done
// with the file: before a sync (so a commit is on disk exactly as before),
// a read, a size query or change, a file control, the close, a write
// elsewhere in the file, or once WAL_WRITE_BUFFER_BYTES have gathered.
//
// Nothing else can read the frames meanwhile: they lie past the end that
// the WAL's index publishes, which moves only once the commit has synced,
// and the writer holds the WAL's write lock until then. That needs every
// commit to sync the WAL, as synchronous=FULL does (RelayDb::open sets it):
// with NORMAL a commit's frames could still be here once it is published.
//
// Errors: a failed write comes back from the call that flushed it (the
// sync of the commit, mostly) with the write's own code (SQLITE_FULL,
// SQLITE_IOERR_WRITE), and what was gathered is dropped: the failed
// commit's frames are past the published end and written again by the next.
//
// Thread safety: as any sqlite3_file, used by its connection's thread only.
#pragma once

#include <sqlite3.h>

#include <cstddef>

namespace tarnwick::relay {

inline constexpr std::size_t WAL_WRITE_BUFFER_BYTES = std::size_t{4} << 20;

// The bytes a VFS must reserve per file (szOsFile) for files opened with
// open_wal_write_buffered on top of `base`.
int wal_write_buffered_file_size(const sqlite3_vfs* base);

// Opens a WAL file (SQLITE_OPEN_WAL in `flags`) through `base` into
// `file`, whose size is wal_write_buffered_file_size(base): the base file
// lives inside it, behind the buffer.
int open_wal_write_buffered(sqlite3_vfs* base, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags);

}  // namespace tarnwick::relay
