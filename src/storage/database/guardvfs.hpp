// The SQLite VFS every connection of this process opens its files through:
// SQLite's own unix VFS, with guards at the moments it opens a file by path
// or writes into the shared memory it maps.
//
// SQLite opens an index's files by path, and some long after the connection
// is made: the write-ahead log at the first read that finds one, the
// shared-memory file at the first access of the log's index, a staging file
// at an ATTACH. A check made by the caller before the connection opens
// cannot speak for those moments, so each is guarded here:
//  1. Every named file SQLite opens (a database, its log or journal) is
//     looked at right before the open and again right after it
//     (kit::index_file_refusal: no link, nothing but a regular file, one
//     name only). Refused: SQLITE_CANTOPEN, and the caller names the file.
//  2. The shared-memory file is looked at in the same way before SQLite
//     first opens and maps it, and again right after: SQLite truncates and
//     extends it in place, which a second name would carry into another
//     file.
//  3. A shared-memory file made immutable (chattr +i) while SQLite has it
//     mapped for writing makes the kernel end the whole process with SIGBUS
//     at the next write into a page of it: every repository of the daemon
//     would go with it. Its flags are read, on a descriptor kept open for
//     that, before every exclusive lock of the shared memory (SQLite writes
//     there only under one) and after every write and sync of the database
//     and its log (a commit's index entries and a checkpoint's mark follow
//     them). Found so: SQLITE_READONLY (the lock) or SQLITE_IOERR_WRITE (the
//     write), so that only that index's statements fail, with the cause, and
//     the process runs on. A flag set in the microseconds between one of
//     these looks and the write that follows it is beyond this: the kernel
//     gives no way to be told before.
// The looks at 1 and 2 bracket SQLite's own open: a name swapped back and
// forth in between is not seen. That takes a process that already writes
// as the user; a planted file is caught whole.
//
// Thread-safe: install_guard_vfs runs once; each file's guard state belongs
// to its SQLite file object, which SQLite uses under its own locks.
#pragma once

namespace zn {

// Registers the guarded VFS as SQLite's default (once per process; later
// calls do nothing). Called before the first connection opens.
void install_guard_vfs();

}  // namespace zn
