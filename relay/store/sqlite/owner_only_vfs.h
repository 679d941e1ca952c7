// The SQLite VFS that every store connection opens its file through: the
// default (unix) one, except that a database file it has to create is created
// owner-only, mode 0600, whatever the process umask. The database holds every
// vault's token hash; it gets the key file's rule.
//
// Only the creation of the main database file changes: it is made with
// O_CREAT | O_EXCL, mode 0600 (fchmod'ed to exactly that), just before SQLite
// opens it. SQLite itself gives the files it creates beside the database, the
// -wal and -journal files and the -shm index, the database file's mode, set
// exactly (umask or not), and its temporary files are 0600: so everything the
// store writes beside the database is owner-only too. No umask is changed: the
// umask is process-wide, and other threads create files (key files, sockets)
// while a store opens.
//
// An existing database file is opened as it is, mode untouched: who made it
// chose who may read it (a backup group, say). Its companions follow it.
//
// Its WAL files gather each commit's writes into one (wal_write_buffer.h).
//
// A URI's own "vfs=" parameter still picks another VFS.
#pragma once

namespace tarnwick::relay {

// The VFS's name for sqlite3_open_v2, registered (not as the default) on the
// first call; safe to call from any thread.
const char* owner_only_vfs();

}  // namespace tarnwick::relay
