#include "agent/memory/sqlite_wal_gather.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace kiv::sqlite {

namespace {

// A frame header of the log: page number, database size after a commit (0 for other frames),
// salts and checksums.
constexpr int kWalFrameHeaderBytes = 24;
// Frames kept back beyond this size go out at once (a transaction larger than the page cache).
constexpr size_t kMaxGatheredBytes = size_t{1} << 20;
// The most one write call of the base VFS takes: the system VFS writes at most 128 KiB - 1 bytes
// per call (it drops higher bits of the length).
constexpr size_t kMaxWriteBytes = 31 * 4096;
// A buffer grown past this is let go after its frames were written.
constexpr size_t kKeptBufferBytes = size_t{256} << 10;

// The VFS the gathering one lies over.
constexpr const char* kSystemVfs = "unix";

struct GatheringVfs {
  sqlite3_vfs vfs{};
  sqlite3_vfs* base = nullptr;
  std::string name;
};

// The writes of a log not yet made: `bytes` belong at `start` onwards.
struct GatheredWrites {
  std::vector<char> bytes;
  sqlite3_int64 start = 0;
  // Where the commit frame's page goes once its header was seen; -1 otherwise.
  sqlite3_int64 commit_page_at = -1;
  // Set from a commit frame's end until the next transaction's first frame: what is written then
  // (padding after a sync, rewritten checksums) goes out as it comes.
  bool writing_through = true;
};

// Every file opened through the VFS: a log file carries the gathering methods and its state;
// other files are the base VFS's own, opened in place at the front of the same memory.
struct GatheringFile {
  sqlite3_file base;
  sqlite3_file* real;
  GatheredWrites* gathered;
};

GatheringFile* gathering(sqlite3_file* file) { return reinterpret_cast<GatheringFile*>(file); }
sqlite3_file* real_of(sqlite3_file* file) { return gathering(file)->real; }

// Writes what was kept back, in one call. The kept writes are gone afterwards either way: after a
// failure the transaction that wrote them fails with it.
int write_gathered(GatheringFile* file) {
  GatheredWrites& gathered = *file->gathered;
  gathered.commit_page_at = -1;
  int rc = SQLITE_OK;
  for (size_t done = 0; done < gathered.bytes.size() && rc == SQLITE_OK;) {
    const size_t part = std::min(kMaxWriteBytes, gathered.bytes.size() - done);
    rc = file->real->pMethods->xWrite(file->real, gathered.bytes.data() + done,
                                      static_cast<int>(part),
                                      gathered.start + static_cast<sqlite3_int64>(done));
    done += part;
  }
  gathered.bytes.clear();
  if (gathered.bytes.capacity() > kKeptBufferBytes) std::vector<char>().swap(gathered.bytes);
  return rc;
}

bool is_commit_frame_header(const void* data, int amount) {
  if (amount != kWalFrameHeaderBytes) return false;
  const auto* bytes = static_cast<const unsigned char*>(data);
  return (bytes[4] | bytes[5] | bytes[6] | bytes[7]) != 0;
}

int gathering_write(sqlite3_file* f, const void* data, int amount, sqlite3_int64 offset) {
  GatheringFile* file = gathering(f);
  GatheredWrites& gathered = *file->gathered;
  if (!gathered.bytes.empty() &&
      offset != gathered.start + static_cast<sqlite3_int64>(gathered.bytes.size())) {
    if (int rc = write_gathered(file); rc != SQLITE_OK) return rc;
  }
  const bool frame_header = amount == kWalFrameHeaderBytes;
  const bool commit_header = is_commit_frame_header(data, amount);
  // A transaction's frames are gathered from its first frame that does not commit.
  if (frame_header && !commit_header) gathered.writing_through = false;
  if (commit_header && gathered.bytes.empty()) {
    // A commit frame's header that follows nothing kept goes out as it comes: a rewrite of the
    // checksums writes headers alone (each after a read), the commit frame's last, and nothing of
    // the log follows it before the commit is published.
    gathered.commit_page_at = offset + amount;
    return file->real->pMethods->xWrite(file->real, data, amount, offset);
  }
  if (gathered.writing_through && offset != gathered.commit_page_at)
    return file->real->pMethods->xWrite(file->real, data, amount, offset);
  if (gathered.bytes.empty()) gathered.start = offset;
  if (gathered.bytes.size() + static_cast<size_t>(amount) > gathered.bytes.capacity())
    gathered.bytes.reserve(std::max(gathered.bytes.size() + static_cast<size_t>(amount),
                                    2 * gathered.bytes.capacity()));
  const auto* bytes = static_cast<const char*>(data);
  gathered.bytes.insert(gathered.bytes.end(), bytes, bytes + amount);
  if (commit_header) {
    gathered.commit_page_at = offset + amount;
    return SQLITE_OK;
  }
  if (offset == gathered.commit_page_at) {
    // The commit frame is complete: the transaction's frames go out now, where a failure still
    // fails the commit.
    const int rc = write_gathered(file);
    gathered.writing_through = true;
    return rc;
  }
  if (gathered.bytes.size() >= kMaxGatheredBytes) return write_gathered(file);
  return SQLITE_OK;
}

int gathering_close(sqlite3_file* f) {
  GatheringFile* file = gathering(f);
  int rc = write_gathered(file);
  const int closed = file->real->pMethods->xClose(file->real);
  if (rc == SQLITE_OK) rc = closed;
  file->gathered->~GatheredWrites();
  sqlite3_free(file->gathered);
  file->gathered = nullptr;
  f->pMethods = nullptr;
  return rc;
}

// Everything but an appending write first writes what was kept back.
#define KIV_WAL_WRITE_FIRST() \
  if (int rc = write_gathered(gathering(f)); rc != SQLITE_OK) return rc

int gathering_read(sqlite3_file* f, void* data, int amount, sqlite3_int64 offset) {
  KIV_WAL_WRITE_FIRST();
  return real_of(f)->pMethods->xRead(real_of(f), data, amount, offset);
}
int gathering_truncate(sqlite3_file* f, sqlite3_int64 size) {
  KIV_WAL_WRITE_FIRST();
  return real_of(f)->pMethods->xTruncate(real_of(f), size);
}
int gathering_sync(sqlite3_file* f, int flags) {
  KIV_WAL_WRITE_FIRST();
  return real_of(f)->pMethods->xSync(real_of(f), flags);
}
int gathering_file_size(sqlite3_file* f, sqlite3_int64* size) {
  KIV_WAL_WRITE_FIRST();
  return real_of(f)->pMethods->xFileSize(real_of(f), size);
}
int gathering_lock(sqlite3_file* f, int lock) {
  KIV_WAL_WRITE_FIRST();
  return real_of(f)->pMethods->xLock(real_of(f), lock);
}
int gathering_unlock(sqlite3_file* f, int lock) {
  KIV_WAL_WRITE_FIRST();
  return real_of(f)->pMethods->xUnlock(real_of(f), lock);
}
int gathering_check_reserved(sqlite3_file* f, int* out) {
  KIV_WAL_WRITE_FIRST();
  return real_of(f)->pMethods->xCheckReservedLock(real_of(f), out);
}
int gathering_file_control(sqlite3_file* f, int op, void* arg) {
  KIV_WAL_WRITE_FIRST();
  return real_of(f)->pMethods->xFileControl(real_of(f), op, arg);
}
int gathering_sector_size(sqlite3_file* f) { return real_of(f)->pMethods->xSectorSize(real_of(f)); }
int gathering_device_characteristics(sqlite3_file* f) {
  return real_of(f)->pMethods->xDeviceCharacteristics(real_of(f));
}
int gathering_shm_map(sqlite3_file* f, int page, int size, int extend, void volatile** out) {
  KIV_WAL_WRITE_FIRST();
  return real_of(f)->pMethods->xShmMap(real_of(f), page, size, extend, out);
}
int gathering_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
  KIV_WAL_WRITE_FIRST();
  return real_of(f)->pMethods->xShmLock(real_of(f), offset, n, flags);
}
void gathering_shm_barrier(sqlite3_file* f) {
  (void)write_gathered(gathering(f));
  real_of(f)->pMethods->xShmBarrier(real_of(f));
}
int gathering_shm_unmap(sqlite3_file* f, int delete_flag) {
  KIV_WAL_WRITE_FIRST();
  return real_of(f)->pMethods->xShmUnmap(real_of(f), delete_flag);
}
int gathering_fetch(sqlite3_file* f, sqlite3_int64 offset, int amount, void** out) {
  KIV_WAL_WRITE_FIRST();
  return real_of(f)->pMethods->xFetch(real_of(f), offset, amount, out);
}
int gathering_unfetch(sqlite3_file* f, sqlite3_int64 offset, void* page) {
  KIV_WAL_WRITE_FIRST();
  return real_of(f)->pMethods->xUnfetch(real_of(f), offset, page);
}

#undef KIV_WAL_WRITE_FIRST

// Only the methods the base file has: a version-1 file gets version-1 methods.
const sqlite3_io_methods* gathering_methods(int version) {
  static const sqlite3_io_methods methods[3] = {
      {1, gathering_close, gathering_read, gathering_write, gathering_truncate, gathering_sync,
       gathering_file_size, gathering_lock, gathering_unlock, gathering_check_reserved,
       gathering_file_control, gathering_sector_size, gathering_device_characteristics, nullptr,
       nullptr, nullptr, nullptr, nullptr, nullptr},
      {2, gathering_close, gathering_read, gathering_write, gathering_truncate, gathering_sync,
       gathering_file_size, gathering_lock, gathering_unlock, gathering_check_reserved,
       gathering_file_control, gathering_sector_size, gathering_device_characteristics,
       gathering_shm_map, gathering_shm_lock, gathering_shm_barrier, gathering_shm_unmap, nullptr,
       nullptr},
      {3, gathering_close, gathering_read, gathering_write, gathering_truncate, gathering_sync,
       gathering_file_size, gathering_lock, gathering_unlock, gathering_check_reserved,
       gathering_file_control, gathering_sector_size, gathering_device_characteristics,
       gathering_shm_map, gathering_shm_lock, gathering_shm_barrier, gathering_shm_unmap,
       gathering_fetch, gathering_unfetch},
  };
  return &methods[std::clamp(version, 1, 3) - 1];
}

int gathering_open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* f, int flags,
                   int* out_flags) {
  sqlite3_vfs* base = static_cast<GatheringVfs*>(vfs->pAppData)->base;
  if ((flags & SQLITE_OPEN_WAL) == 0) return base->xOpen(base, name, f, flags, out_flags);
  GatheringFile* file = gathering(f);
  file->real = reinterpret_cast<sqlite3_file*>(file + 1);
  file->real->pMethods = nullptr;
  file->gathered = nullptr;
  f->pMethods = nullptr;
  const int rc = base->xOpen(base, name, file->real, flags, out_flags);
  if (file->real->pMethods == nullptr) return rc;
  void* state = sqlite3_malloc(sizeof(GatheredWrites));
  if (state == nullptr) {
    file->real->pMethods->xClose(file->real);
    return SQLITE_NOMEM;
  }
  file->gathered = new (state) GatheredWrites();
  f->pMethods = gathering_methods(file->real->pMethods->iVersion);
  return rc;
}

// The rest of the VFS is the base's, called with the base itself.
sqlite3_vfs* base_of(sqlite3_vfs* vfs) { return static_cast<GatheringVfs*>(vfs->pAppData)->base; }

GatheringVfs* make_gathering_vfs(sqlite3_vfs* base, std::string name) {
  auto* made = new GatheringVfs;  // registered for the life of the process
  made->base = base;
  made->name = std::move(name);
  sqlite3_vfs& vfs = made->vfs;
  vfs.iVersion = std::min(base->iVersion, 3);
  vfs.szOsFile = static_cast<int>(sizeof(GatheringFile)) + base->szOsFile;
  vfs.mxPathname = base->mxPathname;
  vfs.zName = made->name.c_str();
  vfs.pAppData = made;
  vfs.xOpen = gathering_open;
  vfs.xDelete = [](sqlite3_vfs* v, const char* path, int sync) {
    return base_of(v)->xDelete(base_of(v), path, sync);
  };
  vfs.xAccess = [](sqlite3_vfs* v, const char* path, int flags, int* out) {
    return base_of(v)->xAccess(base_of(v), path, flags, out);
  };
  vfs.xFullPathname = [](sqlite3_vfs* v, const char* path, int size, char* out) {
    return base_of(v)->xFullPathname(base_of(v), path, size, out);
  };
  vfs.xDlOpen = [](sqlite3_vfs* v, const char* path) {
    return base_of(v)->xDlOpen(base_of(v), path);
  };
  vfs.xDlError = [](sqlite3_vfs* v, int size, char* out) {
    base_of(v)->xDlError(base_of(v), size, out);
  };
  vfs.xDlSym = [](sqlite3_vfs* v, void* handle, const char* symbol) {
    return base_of(v)->xDlSym(base_of(v), handle, symbol);
  };
  vfs.xDlClose = [](sqlite3_vfs* v, void* handle) { base_of(v)->xDlClose(base_of(v), handle); };
  vfs.xRandomness = [](sqlite3_vfs* v, int size, char* out) {
    return base_of(v)->xRandomness(base_of(v), size, out);
  };
  vfs.xSleep = [](sqlite3_vfs* v, int micros) { return base_of(v)->xSleep(base_of(v), micros); };
  vfs.xCurrentTime = [](sqlite3_vfs* v, double* out) {
    return base_of(v)->xCurrentTime(base_of(v), out);
  };
  vfs.xGetLastError = [](sqlite3_vfs* v, int size, char* out) {
    return base_of(v)->xGetLastError ? base_of(v)->xGetLastError(base_of(v), size, out) : 0;
  };
  if (vfs.iVersion >= 2) {
    vfs.xCurrentTimeInt64 = [](sqlite3_vfs* v, sqlite3_int64* out) {
      return base_of(v)->xCurrentTimeInt64(base_of(v), out);
    };
  }
  if (vfs.iVersion >= 3) {
    vfs.xSetSystemCall = [](sqlite3_vfs* v, const char* call, sqlite3_syscall_ptr fn) {
      return base_of(v)->xSetSystemCall(base_of(v), call, fn);
    };
    vfs.xGetSystemCall = [](sqlite3_vfs* v, const char* call) {
      return base_of(v)->xGetSystemCall(base_of(v), call);
    };
    vfs.xNextSystemCall = [](sqlite3_vfs* v, const char* call) {
      return base_of(v)->xNextSystemCall(base_of(v), call);
    };
  }
  return made;
}

}  // namespace

const char* wal_gathering_vfs_name() {
  // Only over the system's own VFS, which is never unregistered: a VFS a caller installed as the
  // default is used as it is (it may go away while a VFS over it would stay registered).
  sqlite3_vfs* system = sqlite3_vfs_find(kSystemVfs);
  if (system == nullptr || sqlite3_vfs_find(nullptr) != system) return nullptr;
  static GatheringVfs* const made = [system]() -> GatheringVfs* {
    GatheringVfs* vfs = make_gathering_vfs(system, "kiv-wal-gather");
    if (sqlite3_vfs_register(&vfs->vfs, /*makeDflt=*/0) == SQLITE_OK) return vfs;
    delete vfs;
    return nullptr;
  }();
  return made ? made->name.c_str() : nullptr;
}

}  // namespace kiv::sqlite
