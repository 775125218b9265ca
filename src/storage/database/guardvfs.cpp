// The guarded VFS (see guardvfs.hpp): a shim over SQLite's unix VFS. Each
// file SQLite opens through it is a Guard record followed, in the same
// allocation, by the unix VFS's own file; every method forwards to that
// file, and the guarded ones look at the files first or afterwards.
//
// SQLite calls these from C: nothing may throw out of them. The looks go
// through kit::index_file_refusal, which may allocate; a failure to look
// counts as nothing found (SQLite's own open then decides).
#include "storage/database/guardvfs.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <mutex>
#include <new>
#include <optional>
#include <string>

#include "kit/files.hpp"
#include "kit/indexfolder.hpp"

namespace zn {

namespace {

constexpr const char* kVfsName = "zn-guarded";

sqlite3_vfs* real_vfs = nullptr;

// One open file. Plain data: SQLite owns the memory (szOsFile bytes) and
// frees it after xClose, or after a failed xOpen that left pMethods null.
struct Guard {
  sqlite3_file base;  // first: the pointer SQLite holds is this record's
  sqlite3_file* real;  // the unix VFS's file, after this record
  // The shared-memory file of the database this file is, or is the log of
  // (sqlite3_malloc'd; null for other files).
  char* shm_path;
  // A path-only descriptor of that file for reading its flags: opened when
  // SQLite first maps it (the database) or at the first write (the log);
  // -1 while there is none. Never one open for reading: SQLite's locks on
  // the file belong to the process, and closing any descriptor of it opened
  // for reading would release them all.
  int watch;
  bool watch_tried;
  // The database file: SQLite has the shared memory open for this
  // connection (from the first xShmMap to xShmUnmap).
  bool shm_mapped;
};

constexpr size_t kRealOffset = (sizeof(Guard) + 7) & ~static_cast<size_t>(7);

Guard* guard_of(sqlite3_file* file) { return reinterpret_cast<Guard*>(file); }
const sqlite3_io_methods* real_methods(Guard* g) { return g->real->pMethods; }

// Whether the file at `path` must not be opened by SQLite: the index folder
// it lies in is refused, or the file is a link, no regular file, or one
// with a second name.
bool refused(const char* path) {
  try {
    const std::filesystem::path file(path);
    if (const std::optional<std::filesystem::path> root = kit::index_folder_root(file)) {
      if (kit::index_folder_refused(*root) || kit::index_folder_refusal(*root)) return true;
    }
    return kit::index_file_refusal(file).has_value();
  } catch (...) {
    return false;
  }
}

void open_watch(Guard* g) {
  if (g->watch >= 0 || g->shm_path == nullptr) return;
  g->watch_tried = true;
  int fd;
  do {
    fd = ::open(g->shm_path, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  g->watch = fd;
}

void close_watch(Guard* g) {
  if (g->watch >= 0) ::close(g->watch);
  g->watch = -1;
  g->watch_tried = false;
}

// Whether the shared-memory file has been made immutable: a write into its
// mapping would end the process. A file system without the flags says no.
bool shm_immutable(Guard* g) {
  if (g->shm_path == nullptr) return false;
  if (g->watch < 0 && !g->watch_tried) open_watch(g);
  if (g->watch < 0) return false;
  return kit::file_flags_of(g->watch).immutable;
}

void release(Guard* g) {
  close_watch(g);
  sqlite3_free(g->shm_path);
  g->shm_path = nullptr;
}

// ---- io methods: forwarded, the guarded ones with their looks ---------------

int guard_close(sqlite3_file* file) {
  Guard* g = guard_of(file);
  const int rc = real_methods(g)->xClose(g->real);
  release(g);
  return rc;
}

int guard_read(sqlite3_file* file, void* buffer, int amount, sqlite3_int64 offset) {
  Guard* g = guard_of(file);
  return real_methods(g)->xRead(g->real, buffer, amount, offset);
}

// A write or sync of the database or its log is what a commit's index
// entries and a checkpoint's mark in the shared memory follow: looked at
// after it, so that the look is as late as it can be.
int guard_write(sqlite3_file* file, const void* buffer, int amount, sqlite3_int64 offset) {
  Guard* g = guard_of(file);
  const int rc = real_methods(g)->xWrite(g->real, buffer, amount, offset);
  if (rc == SQLITE_OK && shm_immutable(g)) return SQLITE_IOERR_WRITE;
  return rc;
}

int guard_truncate(sqlite3_file* file, sqlite3_int64 size) {
  Guard* g = guard_of(file);
  const int rc = real_methods(g)->xTruncate(g->real, size);
  if (rc == SQLITE_OK && shm_immutable(g)) return SQLITE_IOERR_TRUNCATE;
  return rc;
}

int guard_sync(sqlite3_file* file, int flags) {
  Guard* g = guard_of(file);
  const int rc = real_methods(g)->xSync(g->real, flags);
  if (rc == SQLITE_OK && shm_immutable(g)) return SQLITE_IOERR_FSYNC;
  return rc;
}

int guard_file_size(sqlite3_file* file, sqlite3_int64* size) {
  Guard* g = guard_of(file);
  return real_methods(g)->xFileSize(g->real, size);
}

int guard_lock(sqlite3_file* file, int level) {
  Guard* g = guard_of(file);
  return real_methods(g)->xLock(g->real, level);
}

int guard_unlock(sqlite3_file* file, int level) {
  Guard* g = guard_of(file);
  return real_methods(g)->xUnlock(g->real, level);
}

int guard_check_reserved_lock(sqlite3_file* file, int* out) {
  Guard* g = guard_of(file);
  return real_methods(g)->xCheckReservedLock(g->real, out);
}

int guard_file_control(sqlite3_file* file, int op, void* arg) {
  Guard* g = guard_of(file);
  return real_methods(g)->xFileControl(g->real, op, arg);
}

int guard_sector_size(sqlite3_file* file) {
  Guard* g = guard_of(file);
  return real_methods(g)->xSectorSize(g->real);
}

int guard_device_characteristics(sqlite3_file* file) {
  Guard* g = guard_of(file);
  return real_methods(g)->xDeviceCharacteristics(g->real);
}

// The first map of a connection is where SQLite opens the shared-memory
// file by path, truncates or extends it, and maps it: the file is looked at
// before and after.
int guard_shm_map(sqlite3_file* file, int region, int size, int extend, void volatile** out) {
  Guard* g = guard_of(file);
  const bool first = !g->shm_mapped;
  if (first && g->shm_path != nullptr && refused(g->shm_path)) {
    *out = nullptr;
    return SQLITE_CANTOPEN;
  }
  const int rc = real_methods(g)->xShmMap(g->real, region, size, extend, out);
  if (!first || (rc != SQLITE_OK && (rc & 0xff) != SQLITE_READONLY)) return rc;
  if (g->shm_path != nullptr && refused(g->shm_path)) {
    // SQLite keeps the pointer it is given even on failure: it must not
    // keep one into a mapping that is gone.
    real_methods(g)->xShmUnmap(g->real, 0);
    *out = nullptr;
    return SQLITE_CANTOPEN;
  }
  g->shm_mapped = true;
  open_watch(g);
  return rc;
}

// The shared-memory locks of SQLite's log: the writer's, the
// checkpointer's and the recovery's come first, then the readers' (the
// first reader slot, then those a reader may mark).
constexpr int kFirstMarkedReaderLock = 4;

// SQLite writes into the shared memory only while it holds one of its
// exclusive locks: refused while the file is immutable. A reader asks for
// one only to record where it reads from; told that the slot is busy, it
// reads from a mark already recorded (as when other readers hold every
// slot), so reads go on while writes fail.
int guard_shm_lock(sqlite3_file* file, int offset, int count, int flags) {
  Guard* g = guard_of(file);
  if ((flags & SQLITE_SHM_LOCK) != 0 && (flags & SQLITE_SHM_EXCLUSIVE) != 0 && shm_immutable(g))
    return offset >= kFirstMarkedReaderLock ? SQLITE_BUSY : SQLITE_READONLY;
  return real_methods(g)->xShmLock(g->real, offset, count, flags);
}

void guard_shm_barrier(sqlite3_file* file) {
  Guard* g = guard_of(file);
  real_methods(g)->xShmBarrier(g->real);
}

int guard_shm_unmap(sqlite3_file* file, int delete_flag) {
  Guard* g = guard_of(file);
  const int rc = real_methods(g)->xShmUnmap(g->real, delete_flag);
  g->shm_mapped = false;
  // The file may be gone now: no descriptor keeps it.
  close_watch(g);
  return rc;
}

int guard_fetch(sqlite3_file* file, sqlite3_int64 offset, int amount, void** out) {
  Guard* g = guard_of(file);
  if (real_methods(g)->iVersion < 3) {
    *out = nullptr;
    return SQLITE_OK;
  }
  return real_methods(g)->xFetch(g->real, offset, amount, out);
}

int guard_unfetch(sqlite3_file* file, sqlite3_int64 offset, void* page) {
  Guard* g = guard_of(file);
  if (real_methods(g)->iVersion < 3) return SQLITE_OK;
  return real_methods(g)->xUnfetch(g->real, offset, page);
}

const sqlite3_io_methods kGuardMethods = {
    3,
    guard_close,
    guard_read,
    guard_write,
    guard_truncate,
    guard_sync,
    guard_file_size,
    guard_lock,
    guard_unlock,
    guard_check_reserved_lock,
    guard_file_control,
    guard_sector_size,
    guard_device_characteristics,
    guard_shm_map,
    guard_shm_lock,
    guard_shm_barrier,
    guard_shm_unmap,
    guard_fetch,
    guard_unfetch,
};

// ---- the VFS ------------------------------------------------------------------

// The shared-memory file of a database (its name with "-shm") or of its log
// (the log's name with "-wal" replaced); null for other files.
char* shm_path_for(const char* name, int flags) {
  if ((flags & SQLITE_OPEN_MAIN_DB) != 0) return sqlite3_mprintf("%s-shm", name);
  if ((flags & SQLITE_OPEN_WAL) != 0) {
    const size_t length = std::strlen(name);
    if (length > 4 && std::strcmp(name + length - 4, "-wal") == 0)
      return sqlite3_mprintf("%.*s-shm", static_cast<int>(length - 4), name);
  }
  return nullptr;
}

int guard_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  Guard* g = new (file) Guard{};
  g->base.pMethods = nullptr;
  g->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + kRealOffset);
  g->real->pMethods = nullptr;
  g->watch = -1;
  // Temporary files have no name: nothing of anyone's can stand there.
  if (name != nullptr && refused(name)) return SQLITE_CANTOPEN;
  int rc = real_vfs->xOpen(real_vfs, name, g->real, flags, out_flags);
  if (rc == SQLITE_OK && name != nullptr && refused(name)) rc = SQLITE_CANTOPEN;
  if (rc != SQLITE_OK) {
    if (g->real->pMethods != nullptr) g->real->pMethods->xClose(g->real);
    return rc;
  }
  if (name != nullptr) g->shm_path = shm_path_for(name, flags);
  g->base.pMethods = &kGuardMethods;
  return SQLITE_OK;
}

int guard_delete(sqlite3_vfs*, const char* name, int sync_dir) { return real_vfs->xDelete(real_vfs, name, sync_dir); }

int guard_access(sqlite3_vfs*, const char* name, int flags, int* out) {
  return real_vfs->xAccess(real_vfs, name, flags, out);
}

int guard_full_pathname(sqlite3_vfs*, const char* name, int size, char* out) {
  return real_vfs->xFullPathname(real_vfs, name, size, out);
}

void* guard_dl_open(sqlite3_vfs*, const char* name) { return real_vfs->xDlOpen(real_vfs, name); }
void guard_dl_error(sqlite3_vfs*, int size, char* out) { real_vfs->xDlError(real_vfs, size, out); }
void (*guard_dl_sym(sqlite3_vfs*, void* handle, const char* symbol))(void) {
  return real_vfs->xDlSym(real_vfs, handle, symbol);
}
void guard_dl_close(sqlite3_vfs*, void* handle) { real_vfs->xDlClose(real_vfs, handle); }
int guard_randomness(sqlite3_vfs*, int size, char* out) { return real_vfs->xRandomness(real_vfs, size, out); }
int guard_sleep(sqlite3_vfs*, int microseconds) { return real_vfs->xSleep(real_vfs, microseconds); }
int guard_current_time(sqlite3_vfs*, double* out) { return real_vfs->xCurrentTime(real_vfs, out); }
int guard_get_last_error(sqlite3_vfs*, int size, char* out) { return real_vfs->xGetLastError(real_vfs, size, out); }
int guard_current_time_int64(sqlite3_vfs*, sqlite3_int64* out) { return real_vfs->xCurrentTimeInt64(real_vfs, out); }
int guard_set_system_call(sqlite3_vfs*, const char* name, sqlite3_syscall_ptr call) {
  return real_vfs->xSetSystemCall(real_vfs, name, call);
}
sqlite3_syscall_ptr guard_get_system_call(sqlite3_vfs*, const char* name) {
  return real_vfs->xGetSystemCall(real_vfs, name);
}
const char* guard_next_system_call(sqlite3_vfs*, const char* name) {
  return real_vfs->xNextSystemCall(real_vfs, name);
}

sqlite3_vfs guard_vfs;

}  // namespace

void install_guard_vfs() {
  static std::once_flag once;
  std::call_once(once, [] {
    real_vfs = sqlite3_vfs_find("unix");
    if (real_vfs == nullptr || real_vfs->iVersion < 3) return;  // SQLite's own then serves
    guard_vfs = sqlite3_vfs{};
    guard_vfs.iVersion = 3;
    guard_vfs.szOsFile = static_cast<int>(kRealOffset) + real_vfs->szOsFile;
    guard_vfs.mxPathname = real_vfs->mxPathname;
    guard_vfs.zName = kVfsName;
    guard_vfs.xOpen = guard_open;
    guard_vfs.xDelete = guard_delete;
    guard_vfs.xAccess = guard_access;
    guard_vfs.xFullPathname = guard_full_pathname;
    guard_vfs.xDlOpen = guard_dl_open;
    guard_vfs.xDlError = guard_dl_error;
    guard_vfs.xDlSym = guard_dl_sym;
    guard_vfs.xDlClose = guard_dl_close;
    guard_vfs.xRandomness = guard_randomness;
    guard_vfs.xSleep = guard_sleep;
    guard_vfs.xCurrentTime = guard_current_time;
    guard_vfs.xGetLastError = guard_get_last_error;
    guard_vfs.xCurrentTimeInt64 = guard_current_time_int64;
    guard_vfs.xSetSystemCall = guard_set_system_call;
    guard_vfs.xGetSystemCall = guard_get_system_call;
    guard_vfs.xNextSystemCall = guard_next_system_call;
    sqlite3_vfs_register(&guard_vfs, 1);
  });
}

}  // namespace zn
