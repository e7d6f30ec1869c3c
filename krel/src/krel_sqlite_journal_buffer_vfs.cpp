#include "krel_sqlite_journal_buffer_vfs.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

namespace krel::sqlite {

namespace {

// Past this the bytes go out at once: a transaction that large spills pages to the database anyway.
constexpr std::size_t buffer_limit = 1u << 18;
// The largest write handed to the base: SQLite's own writes never exceed a page, and its unix file
// system keeps only the low 17 bits of a write's length.
constexpr std::size_t write_limit = 1u << 16;

struct journal {
    std::mutex lock;
    std::string name;
    sqlite3_file* real = nullptr;
    sqlite3_int64 start = 0;
    std::vector<char> bytes;

    // With `lock` held.
    int flush() {
        int rc = SQLITE_OK;
        for (std::size_t at = 0; at < bytes.size() && rc == SQLITE_OK; at += write_limit) {
            const std::size_t n = std::min(write_limit, bytes.size() - at);
            rc = real->pMethods->xWrite(real, bytes.data() + at, static_cast<int>(n),
                                        start + static_cast<sqlite3_int64>(at));
        }
        bytes.clear();
        return rc;
    }

    // With `lock` held.
    int write(const void* data, int amount, sqlite3_int64 offset) {
        const auto size = static_cast<sqlite3_int64>(bytes.size());
        if (!bytes.empty() && (offset < start || offset > start + size)) {
            // Not adjacent to what is held: what is held goes first, so that the file sees the writes
            // in their order.
            if (const int rc = flush(); rc != SQLITE_OK)
                return rc;
        }
        if (bytes.empty()) {
            start = offset;
            // A call step's journal is a few pages: one block for it, not one per doubling.
            if (bytes.capacity() == 0)
                bytes.reserve(write_limit);
        }
        const auto at = static_cast<std::size_t>(offset - start);
        const std::size_t end = at + static_cast<std::size_t>(amount);
        if (end > bytes.size())
            bytes.resize(end);
        std::memcpy(bytes.data() + at, data, static_cast<std::size_t>(amount));
        return bytes.size() > buffer_limit ? flush() : SQLITE_OK;
    }
};

} // namespace

struct journal_buffer_vfs::state {
    sqlite3_vfs vfs{};
    sqlite3_vfs* base = nullptr;
    std::string name;
    sqlite3_io_methods methods[3]{};
    std::mutex lock;
    std::vector<journal*> journals;

    // Writes out every journal of the database whose journal is named `journal_name`.
    int flush_journals(const std::string& journal_name) {
        std::lock_guard<std::mutex> guard(lock);
        int result = SQLITE_OK;
        for (journal* j : journals)
            if (j->name == journal_name) {
                std::lock_guard<std::mutex> held(j->lock);
                if (const int rc = j->flush(); rc != SQLITE_OK && result == SQLITE_OK)
                    result = rc;
            }
        return result;
    }
};

namespace {

using state = journal_buffer_vfs::state;

// Ours, with the base file system's file right behind it in the block SQLite allocates.
struct shim_file {
    sqlite3_file base;
    state* owner;
    sqlite3_file* real;
    // A main journal's buffer; null for every other file.
    journal* pending;
    // A main database's journal name; null for every other file.
    std::string* journal_name;
};

constexpr int shim_size = static_cast<int>((sizeof(shim_file) + 7) & ~static_cast<std::size_t>(7));

shim_file* shim(sqlite3_file* f) { return reinterpret_cast<shim_file*>(f); }
sqlite3_file* real(sqlite3_file* f) { return shim(f)->real; }

// Before the database changes on disk, its journal must be there.
int flush_before_database_change(shim_file* f) {
    return f->journal_name ? f->owner->flush_journals(*f->journal_name) : SQLITE_OK;
}

int x_close(sqlite3_file* file) {
    shim_file* f = shim(file);
    int flushed = SQLITE_OK;
    if (journal* j = f->pending) {
        {
            std::lock_guard<std::mutex> guard(f->owner->lock);
            auto& all = f->owner->journals;
            all.erase(std::remove(all.begin(), all.end(), j), all.end());
        }
        {
            std::lock_guard<std::mutex> held(j->lock);
            flushed = j->flush();
        }
        delete j;
        f->pending = nullptr;
    }
    delete f->journal_name;
    f->journal_name = nullptr;
    const int closed = f->real->pMethods->xClose(f->real);
    return flushed != SQLITE_OK ? flushed : closed;
}

int x_read(sqlite3_file* file, void* data, int amount, sqlite3_int64 offset) {
    shim_file* f = shim(file);
    if (journal* j = f->pending) {
        std::lock_guard<std::mutex> held(j->lock);
        if (const int rc = j->flush(); rc != SQLITE_OK)
            return rc;
    }
    return f->real->pMethods->xRead(f->real, data, amount, offset);
}

int x_write(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
    shim_file* f = shim(file);
    if (journal* j = f->pending) {
        std::lock_guard<std::mutex> held(j->lock);
        return j->write(data, amount, offset);
    }
    if (const int rc = flush_before_database_change(f); rc != SQLITE_OK)
        return rc;
    return f->real->pMethods->xWrite(f->real, data, amount, offset);
}

// A journal's own buffered writes go out before it is cut or synced; a database's journal goes
// out before the database is.
int flush_before_cut_or_sync(shim_file* f) {
    if (journal* j = f->pending) {
        std::lock_guard<std::mutex> held(j->lock);
        return j->flush();
    }
    return flush_before_database_change(f);
}

int x_truncate(sqlite3_file* file, sqlite3_int64 size) {
    shim_file* f = shim(file);
    if (const int rc = flush_before_cut_or_sync(f); rc != SQLITE_OK)
        return rc;
    return f->real->pMethods->xTruncate(f->real, size);
}

int x_sync(sqlite3_file* file, int flags) {
    shim_file* f = shim(file);
    if (const int rc = flush_before_cut_or_sync(f); rc != SQLITE_OK)
        return rc;
    return f->real->pMethods->xSync(f->real, flags);
}

int x_file_size(sqlite3_file* file, sqlite3_int64* size) {
    shim_file* f = shim(file);
    if (journal* j = f->pending) {
        std::lock_guard<std::mutex> held(j->lock);
        if (const int rc = j->flush(); rc != SQLITE_OK)
            return rc;
    }
    return f->real->pMethods->xFileSize(f->real, size);
}

int x_lock(sqlite3_file* file, int level) { return real(file)->pMethods->xLock(real(file), level); }
int x_unlock(sqlite3_file* file, int level) { return real(file)->pMethods->xUnlock(real(file), level); }
int x_check_reserved_lock(sqlite3_file* file, int* out) {
    return real(file)->pMethods->xCheckReservedLock(real(file), out);
}

// The controls that may change a database on disk.
bool changes_file(int op) {
    switch (op) {
    case SQLITE_FCNTL_SIZE_HINT:
    case SQLITE_FCNTL_SYNC:
    case SQLITE_FCNTL_COMMIT_PHASETWO:
    case SQLITE_FCNTL_OVERWRITE:
    case SQLITE_FCNTL_BEGIN_ATOMIC_WRITE:
    case SQLITE_FCNTL_COMMIT_ATOMIC_WRITE:
        return true;
    default:
        return false;
    }
}

int x_file_control(sqlite3_file* file, int op, void* arg) {
    shim_file* f = shim(file);
    if (journal* j = f->pending) {
        std::lock_guard<std::mutex> held(j->lock);
        if (const int rc = j->flush(); rc != SQLITE_OK)
            return rc;
    } else if (changes_file(op)) {
        if (const int rc = flush_before_database_change(f); rc != SQLITE_OK)
            return rc;
    }
    return f->real->pMethods->xFileControl(f->real, op, arg);
}

int x_sector_size(sqlite3_file* file) { return real(file)->pMethods->xSectorSize(real(file)); }
int x_device_characteristics(sqlite3_file* file) {
    return real(file)->pMethods->xDeviceCharacteristics(real(file));
}

// Shared memory and memory mapping serve write-ahead logs and reads; they pass through.
int x_shm_map(sqlite3_file* file, int region, int size, int extend, void volatile** out) {
    return real(file)->pMethods->xShmMap(real(file), region, size, extend, out);
}
int x_shm_lock(sqlite3_file* file, int offset, int n, int flags) {
    return real(file)->pMethods->xShmLock(real(file), offset, n, flags);
}
void x_shm_barrier(sqlite3_file* file) { real(file)->pMethods->xShmBarrier(real(file)); }
int x_shm_unmap(sqlite3_file* file, int remove) { return real(file)->pMethods->xShmUnmap(real(file), remove); }
int x_fetch(sqlite3_file* file, sqlite3_int64 offset, int amount, void** out) {
    return real(file)->pMethods->xFetch(real(file), offset, amount, out);
}
int x_unfetch(sqlite3_file* file, sqlite3_int64 offset, void* page) {
    return real(file)->pMethods->xUnfetch(real(file), offset, page);
}

void fill_methods(sqlite3_io_methods& m, int version) {
    m.iVersion = version;
    m.xClose = x_close;
    m.xRead = x_read;
    m.xWrite = x_write;
    m.xTruncate = x_truncate;
    m.xSync = x_sync;
    m.xFileSize = x_file_size;
    m.xLock = x_lock;
    m.xUnlock = x_unlock;
    m.xCheckReservedLock = x_check_reserved_lock;
    m.xFileControl = x_file_control;
    m.xSectorSize = x_sector_size;
    m.xDeviceCharacteristics = x_device_characteristics;
    if (version >= 2) {
        m.xShmMap = x_shm_map;
        m.xShmLock = x_shm_lock;
        m.xShmBarrier = x_shm_barrier;
        m.xShmUnmap = x_shm_unmap;
    }
    if (version >= 3) {
        m.xFetch = x_fetch;
        m.xUnfetch = x_unfetch;
    }
}

state* owner(sqlite3_vfs* vfs) { return static_cast<state*>(vfs->pAppData); }
sqlite3_vfs* base(sqlite3_vfs* vfs) { return owner(vfs)->base; }

int x_open(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* out_flags) {
    state* s = owner(vfs);
    shim_file* f = shim(file);
    f->base.pMethods = nullptr;
    f->owner = s;
    f->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + shim_size);
    f->pending = nullptr;
    f->journal_name = nullptr;
    f->real->pMethods = nullptr;
    const int rc = s->base->xOpen(s->base, name, f->real, flags, out_flags);
    if (rc != SQLITE_OK) {
        if (f->real->pMethods)
            f->real->pMethods->xClose(f->real);
        return rc;
    }
    try {
        if ((flags & SQLITE_OPEN_MAIN_JOURNAL) && name) {
            auto* j = new journal;
            j->name = name;
            j->real = f->real;
            try {
                std::lock_guard<std::mutex> guard(s->lock);
                s->journals.push_back(j);
            } catch (...) {
                delete j;
                throw;
            }
            f->pending = j;
        } else if ((flags & SQLITE_OPEN_MAIN_DB) && name) {
            f->journal_name = new std::string(std::string(name) + "-journal");
        }
    } catch (...) {
        f->real->pMethods->xClose(f->real);
        return SQLITE_NOMEM;
    }
    const int version = std::clamp(f->real->pMethods->iVersion, 1, 3);
    f->base.pMethods = &s->methods[version - 1];
    return SQLITE_OK;
}

int x_delete(sqlite3_vfs* vfs, const char* name, int sync_dir) { return base(vfs)->xDelete(base(vfs), name, sync_dir); }
int x_access(sqlite3_vfs* vfs, const char* name, int flags, int* out) {
    return base(vfs)->xAccess(base(vfs), name, flags, out);
}
int x_full_pathname(sqlite3_vfs* vfs, const char* name, int size, char* out) {
    return base(vfs)->xFullPathname(base(vfs), name, size, out);
}
void* x_dl_open(sqlite3_vfs* vfs, const char* name) { return base(vfs)->xDlOpen(base(vfs), name); }
void x_dl_error(sqlite3_vfs* vfs, int size, char* out) { base(vfs)->xDlError(base(vfs), size, out); }
void (*x_dl_sym(sqlite3_vfs* vfs, void* handle, const char* symbol))(void) {
    return base(vfs)->xDlSym(base(vfs), handle, symbol);
}
void x_dl_close(sqlite3_vfs* vfs, void* handle) { base(vfs)->xDlClose(base(vfs), handle); }
int x_randomness(sqlite3_vfs* vfs, int size, char* out) { return base(vfs)->xRandomness(base(vfs), size, out); }
int x_sleep(sqlite3_vfs* vfs, int microseconds) { return base(vfs)->xSleep(base(vfs), microseconds); }
int x_current_time(sqlite3_vfs* vfs, double* out) { return base(vfs)->xCurrentTime(base(vfs), out); }
int x_get_last_error(sqlite3_vfs* vfs, int size, char* out) {
    return base(vfs)->xGetLastError ? base(vfs)->xGetLastError(base(vfs), size, out) : 0;
}
int x_current_time_int64(sqlite3_vfs* vfs, sqlite3_int64* out) {
    return base(vfs)->xCurrentTimeInt64(base(vfs), out);
}
int x_set_system_call(sqlite3_vfs* vfs, const char* name, sqlite3_syscall_ptr call) {
    return base(vfs)->xSetSystemCall(base(vfs), name, call);
}
sqlite3_syscall_ptr x_get_system_call(sqlite3_vfs* vfs, const char* name) {
    return base(vfs)->xGetSystemCall(base(vfs), name);
}
const char* x_next_system_call(sqlite3_vfs* vfs, const char* name) {
    return base(vfs)->xNextSystemCall(base(vfs), name);
}

} // namespace

journal_buffer_vfs::journal_buffer_vfs() : _state(std::make_unique<state>()) {}

journal_buffer_vfs::~journal_buffer_vfs() = default;

sqlite3_vfs* journal_buffer_vfs::vfs() noexcept { return &_state->vfs; }
sqlite3_vfs* journal_buffer_vfs::base() const noexcept { return _state->base; }

std::unique_ptr<journal_buffer_vfs> journal_buffer_vfs::create(array_const_ref<char> vfs_name,
                                                               array_const_ref<char> base_vfs_name) {
    const std::string base_name(base_vfs_name.data(), static_cast<std::size_t>(base_vfs_name.size()));
    sqlite3_vfs* under = sqlite3_vfs_find(base_name.empty() ? nullptr : base_name.c_str());
    if (!under)
        return nullptr;
    std::unique_ptr<journal_buffer_vfs> out(new journal_buffer_vfs);
    state& s = *out->_state;
    s.base = under;
    s.name.assign(vfs_name.data(), static_cast<std::size_t>(vfs_name.size()));
    for (int v = 1; v <= 3; ++v)
        fill_methods(s.methods[v - 1], v);
    sqlite3_vfs& v = s.vfs;
    v.iVersion = std::min(under->iVersion, 3);
    v.szOsFile = shim_size + under->szOsFile;
    v.mxPathname = under->mxPathname;
    v.zName = s.name.c_str();
    v.pAppData = &s;
    v.xOpen = x_open;
    v.xDelete = x_delete;
    v.xAccess = x_access;
    v.xFullPathname = x_full_pathname;
    v.xDlOpen = under->xDlOpen ? x_dl_open : nullptr;
    v.xDlError = under->xDlError ? x_dl_error : nullptr;
    v.xDlSym = under->xDlSym ? x_dl_sym : nullptr;
    v.xDlClose = under->xDlClose ? x_dl_close : nullptr;
    v.xRandomness = x_randomness;
    v.xSleep = x_sleep;
    v.xCurrentTime = x_current_time;
    v.xGetLastError = x_get_last_error;
    if (v.iVersion >= 2)
        v.xCurrentTimeInt64 = under->xCurrentTimeInt64 ? x_current_time_int64 : nullptr;
    if (v.iVersion >= 3) {
        v.xSetSystemCall = under->xSetSystemCall ? x_set_system_call : nullptr;
        v.xGetSystemCall = under->xGetSystemCall ? x_get_system_call : nullptr;
        v.xNextSystemCall = under->xNextSystemCall ? x_next_system_call : nullptr;
    }
    return out;
}

} // namespace krel::sqlite
