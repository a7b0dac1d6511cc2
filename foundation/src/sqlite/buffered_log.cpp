#include "foundation/src/sqlite/buffered_log.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

namespace foundation::sqlite::detail {
namespace {

constexpr const char* kName = "foundation-buffered-log";
// A log frame's header; bytes 4..7 hold the database's size after a commit frame, 0 in others.
constexpr int kFrameHeader = 24;
// Gathered bytes are written out past this (a batch of a few thousand pages fits).
constexpr std::size_t kGatherLimit = std::size_t{8} << 20;
// The most one write call of the default layer takes (it writes at most 128 KiB - 1 at once).
constexpr std::size_t kWriteChunk = 124 * 1024;

sqlite3_vfs* g_base = nullptr;

struct File {
  sqlite3_file base;  // first: SQLite sees this
  sqlite3_file* real;
  // A connection's database file and its log know each other (`partner`); a log whose database
  // was not found gathers nothing. `name`: a database file's name as SQLite passed it (its log's
  // name leads back to that very text).
  bool log;
  sqlite3_filename name;
  File* partner;
  // Frames not yet written: `gathered` belongs at offset `at`. `page_due`: the last gathered
  // write was a frame header, so its page is the next write (at the gathered end).
  std::vector<unsigned char>* gathered;
  sqlite3_int64 at;
  bool page_due;
};

File* as_file(sqlite3_file* f) {
  return reinterpret_cast<File*>(f);
}

// The open database files, for their logs to find. Never destroyed: a connection may still be
// closed on another thread while the process runs its static destructors at exit.
std::mutex& open_mu() {
  static auto* mu = new std::mutex;
  return *mu;
}
std::vector<File*>& open_databases() {
  static auto* databases = new std::vector<File*>;
  return *databases;
}

bool commit_frame(const unsigned char* header) {
  return (header[4] | header[5] | header[6] | header[7]) != 0;
}

int write_out(File* f) {
  f->page_due = false;
  if (f->gathered == nullptr || f->gathered->empty()) return SQLITE_OK;
  int rc = SQLITE_OK;
  const std::size_t size = f->gathered->size();
  for (std::size_t done = 0; done < size && rc == SQLITE_OK; done += kWriteChunk) {
    const std::size_t n = std::min(kWriteChunk, size - done);
    rc = f->real->pMethods->xWrite(f->real, f->gathered->data() + done, static_cast<int>(n),
                                   f->at + static_cast<sqlite3_int64>(done));
  }
  // Written or not, they are gone: a failed write fails the transaction that wrote them.
  f->gathered->clear();
  return rc;
}

int gather(File* f, const void* data, int amount, sqlite3_int64 offset) {
  if (f->gathered == nullptr) {
    f->gathered = new (std::nothrow) std::vector<unsigned char>();
    if (f->gathered == nullptr) return f->real->pMethods->xWrite(f->real, data, amount, offset);
  }
  if (f->gathered->empty()) f->at = offset;
  const auto* bytes = static_cast<const unsigned char*>(data);
  try {
    f->gathered->insert(f->gathered->end(), bytes, bytes + amount);
  } catch (const std::bad_alloc&) {
    if (const int rc = write_out(f); rc != SQLITE_OK) return rc;
    return f->real->pMethods->xWrite(f->real, data, amount, offset);
  }
  return SQLITE_OK;
}

int x_close(sqlite3_file* file) {
  File* f = as_file(file);
  const int written = f->log ? write_out(f) : SQLITE_OK;
  {
    std::lock_guard lock(open_mu());
    if (f->partner != nullptr) f->partner->partner = nullptr;
    f->partner = nullptr;
    std::erase(open_databases(), f);
  }
  const int rc = f->real->pMethods->xClose(f->real);
  delete f->gathered;
  f->gathered = nullptr;
  return written != SQLITE_OK ? written : rc;
}

int x_read(sqlite3_file* file, void* data, int amount, sqlite3_int64 offset) {
  File* f = as_file(file);
  if (f->log) {
    if (const int rc = write_out(f); rc != SQLITE_OK) return rc;
  }
  return f->real->pMethods->xRead(f->real, data, amount, offset);
}

int x_write(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
  File* f = as_file(file);
  if (!f->log) return f->real->pMethods->xWrite(f->real, data, amount, offset);
  const bool follows = f->gathered != nullptr && !f->gathered->empty() &&
                       offset == f->at + static_cast<sqlite3_int64>(f->gathered->size());
  if (amount == kFrameHeader && !commit_frame(static_cast<const unsigned char*>(data))) {
    // A frame of a transaction not yet committed: kept until its commit frame comes.
    const bool fits = f->gathered == nullptr ||
                      f->gathered->size() + static_cast<std::size_t>(amount) <= kGatherLimit;
    if (!follows || !fits) {
      if (const int rc = write_out(f); rc != SQLITE_OK) return rc;
    }
    const int rc = gather(f, data, amount, offset);
    f->page_due = rc == SQLITE_OK;
    return rc;
  }
  if (f->page_due && follows &&
      f->gathered->size() + static_cast<std::size_t>(amount) <= kGatherLimit) {
    f->page_due = false;
    return gather(f, data, amount, offset);
  }
  // A commit frame (written after everything before it, before SQLite publishes it) or anything
  // else.
  if (const int rc = write_out(f); rc != SQLITE_OK) return rc;
  return f->real->pMethods->xWrite(f->real, data, amount, offset);
}

int x_truncate(sqlite3_file* file, sqlite3_int64 size) {
  File* f = as_file(file);
  if (f->log) {
    if (const int rc = write_out(f); rc != SQLITE_OK) return rc;
  }
  return f->real->pMethods->xTruncate(f->real, size);
}

int x_sync(sqlite3_file* file, int flags) {
  File* f = as_file(file);
  if (f->log) {
    if (const int rc = write_out(f); rc != SQLITE_OK) return rc;
  }
  return f->real->pMethods->xSync(f->real, flags);
}

int x_file_size(sqlite3_file* file, sqlite3_int64* size) {
  File* f = as_file(file);
  if (f->log) {
    if (const int rc = write_out(f); rc != SQLITE_OK) return rc;
  }
  return f->real->pMethods->xFileSize(f->real, size);
}

int x_lock(sqlite3_file* file, int level) {
  return as_file(file)->real->pMethods->xLock(as_file(file)->real, level);
}
int x_unlock(sqlite3_file* file, int level) {
  return as_file(file)->real->pMethods->xUnlock(as_file(file)->real, level);
}
int x_check_reserved_lock(sqlite3_file* file, int* out) {
  return as_file(file)->real->pMethods->xCheckReservedLock(as_file(file)->real, out);
}

int x_file_control(sqlite3_file* file, int op, void* arg) {
  File* f = as_file(file);
  if (f->log) {
    if (const int rc = write_out(f); rc != SQLITE_OK) return rc;
  }
  if (op == SQLITE_FCNTL_VFSNAME) {
    // The layer's name before the one below it, as SQLite's own shims answer.
    const int rc = f->real->pMethods->xFileControl(f->real, op, arg);
    if (rc == SQLITE_OK) {
      auto** name = static_cast<char**>(arg);
      char* both = sqlite3_mprintf("%s/%z", kName, *name);
      *name = both;
    }
    return rc;
  }
  return f->real->pMethods->xFileControl(f->real, op, arg);
}

int x_sector_size(sqlite3_file* file) {
  return as_file(file)->real->pMethods->xSectorSize(as_file(file)->real);
}
int x_device_characteristics(sqlite3_file* file) {
  return as_file(file)->real->pMethods->xDeviceCharacteristics(as_file(file)->real);
}

int x_shm_map(sqlite3_file* file, int region, int size, int extend, void volatile** out) {
  sqlite3_file* real = as_file(file)->real;
  if (real->pMethods->iVersion < 2 || real->pMethods->xShmMap == nullptr) return SQLITE_IOERR;
  return real->pMethods->xShmMap(real, region, size, extend, out);
}
int x_shm_lock(sqlite3_file* file, int offset, int n, int flags) {
  File* f = as_file(file);
  sqlite3_file* real = f->real;
  if (real->pMethods->iVersion < 2 || real->pMethods->xShmLock == nullptr) return SQLITE_IOERR;
  // The connection lets go of the log's write lock (slot 0 of the lock protocol). Frames still
  // gathered then are of a transaction that did not commit (a commit writes them out with its
  // commit frame): dropped, for once another connection writes its frames at those places, they
  // must never be written over them.
  if ((flags & SQLITE_SHM_UNLOCK) != 0 && offset == 0 && f->partner != nullptr &&
      f->partner->gathered != nullptr) {
    f->partner->gathered->clear();
    f->partner->page_due = false;
  }
  return real->pMethods->xShmLock(real, offset, n, flags);
}
void x_shm_barrier(sqlite3_file* file) {
  sqlite3_file* real = as_file(file)->real;
  if (real->pMethods->iVersion >= 2 && real->pMethods->xShmBarrier != nullptr) {
    real->pMethods->xShmBarrier(real);
  }
}
int x_shm_unmap(sqlite3_file* file, int remove) {
  sqlite3_file* real = as_file(file)->real;
  if (real->pMethods->iVersion < 2 || real->pMethods->xShmUnmap == nullptr) return SQLITE_OK;
  return real->pMethods->xShmUnmap(real, remove);
}
int x_fetch(sqlite3_file* file, sqlite3_int64 offset, int amount, void** out) {
  sqlite3_file* real = as_file(file)->real;
  if (real->pMethods->iVersion < 3 || real->pMethods->xFetch == nullptr) {
    *out = nullptr;
    return SQLITE_OK;
  }
  return real->pMethods->xFetch(real, offset, amount, out);
}
int x_unfetch(sqlite3_file* file, sqlite3_int64 offset, void* page) {
  sqlite3_file* real = as_file(file)->real;
  if (real->pMethods->iVersion < 3 || real->pMethods->xUnfetch == nullptr) return SQLITE_OK;
  return real->pMethods->xUnfetch(real, offset, page);
}

const sqlite3_io_methods kMethods = {
    3,
    x_close,
    x_read,
    x_write,
    x_truncate,
    x_sync,
    x_file_size,
    x_lock,
    x_unlock,
    x_check_reserved_lock,
    x_file_control,
    x_sector_size,
    x_device_characteristics,
    x_shm_map,
    x_shm_lock,
    x_shm_barrier,
    x_shm_unmap,
    x_fetch,
    x_unfetch,
};

int x_open(sqlite3_vfs* /*vfs*/, sqlite3_filename name, sqlite3_file* file, int flags,
           int* out_flags) {
  File* f = as_file(file);
  f->base.pMethods = nullptr;
  f->real = reinterpret_cast<sqlite3_file*>(f + 1);
  f->log = false;
  f->name = nullptr;
  f->partner = nullptr;
  f->gathered = nullptr;
  f->at = 0;
  f->page_due = false;
  std::memset(f->real, 0, static_cast<std::size_t>(g_base->szOsFile));
  const int rc = g_base->xOpen(g_base, name, f->real, flags, out_flags);
  if (rc != SQLITE_OK) {
    if (f->real->pMethods != nullptr) f->real->pMethods->xClose(f->real);
    return rc;
  }
  f->base.pMethods = &kMethods;
  std::lock_guard lock(open_mu());
  if ((flags & SQLITE_OPEN_MAIN_DB) != 0 && name != nullptr) {
    f->name = name;
    open_databases().push_back(f);
  } else if ((flags & SQLITE_OPEN_WAL) != 0 && name != nullptr) {
    const sqlite3_filename database = sqlite3_filename_database(name);
    for (File* d : open_databases()) {
      if (d->name == database && d->partner == nullptr) {
        d->partner = f;
        f->partner = d;
        f->log = true;
        break;
      }
    }
  }
  return SQLITE_OK;
}

// The rest is the default layer's own.
int x_delete(sqlite3_vfs*, const char* name, int sync_dir) {
  return g_base->xDelete(g_base, name, sync_dir);
}
int x_access(sqlite3_vfs*, const char* name, int flags, int* out) {
  return g_base->xAccess(g_base, name, flags, out);
}
int x_full_pathname(sqlite3_vfs*, const char* name, int size, char* out) {
  return g_base->xFullPathname(g_base, name, size, out);
}
void* x_dl_open(sqlite3_vfs*, const char* name) {
  return g_base->xDlOpen(g_base, name);
}
void x_dl_error(sqlite3_vfs*, int size, char* out) {
  g_base->xDlError(g_base, size, out);
}
void (*x_dl_sym(sqlite3_vfs*, void* handle, const char* symbol))(void) {
  return g_base->xDlSym(g_base, handle, symbol);
}
void x_dl_close(sqlite3_vfs*, void* handle) {
  g_base->xDlClose(g_base, handle);
}
int x_randomness(sqlite3_vfs*, int size, char* out) {
  return g_base->xRandomness(g_base, size, out);
}
int x_sleep(sqlite3_vfs*, int micros) {
  return g_base->xSleep(g_base, micros);
}
int x_current_time(sqlite3_vfs*, double* out) {
  return g_base->xCurrentTime(g_base, out);
}
int x_get_last_error(sqlite3_vfs*, int size, char* out) {
  return g_base->xGetLastError ? g_base->xGetLastError(g_base, size, out) : 0;
}
int x_current_time_int64(sqlite3_vfs*, sqlite3_int64* out) {
  return g_base->xCurrentTimeInt64(g_base, out);
}

sqlite3_vfs g_vfs;

}  // namespace

const char* buffered_log_vfs() {
  static const char* registered = []() -> const char* {
    if (sqlite3_initialize() != SQLITE_OK) return nullptr;
    g_base = sqlite3_vfs_find(nullptr);
    // The layer needs the default's shared memory and 64-bit clock (every unix build has both).
    if (g_base == nullptr || g_base->iVersion < 2 || g_base->xCurrentTimeInt64 == nullptr) {
      return nullptr;
    }
    g_vfs = sqlite3_vfs{};
    g_vfs.iVersion = 2;
    g_vfs.szOsFile = static_cast<int>(sizeof(File)) + g_base->szOsFile;
    g_vfs.mxPathname = g_base->mxPathname;
    g_vfs.zName = kName;
    g_vfs.xOpen = x_open;
    g_vfs.xDelete = x_delete;
    g_vfs.xAccess = x_access;
    g_vfs.xFullPathname = x_full_pathname;
    g_vfs.xDlOpen = x_dl_open;
    g_vfs.xDlError = x_dl_error;
    g_vfs.xDlSym = x_dl_sym;
    g_vfs.xDlClose = x_dl_close;
    g_vfs.xRandomness = x_randomness;
    g_vfs.xSleep = x_sleep;
    g_vfs.xCurrentTime = x_current_time;
    g_vfs.xGetLastError = x_get_last_error;
    g_vfs.xCurrentTimeInt64 = x_current_time_int64;
    if (sqlite3_vfs_register(&g_vfs, 0) != SQLITE_OK) return nullptr;
    return kName;
  }();
  return registered;
}

}  // namespace foundation::sqlite::detail
