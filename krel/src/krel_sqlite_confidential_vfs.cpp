#include "krel_sqlite_confidential_vfs.h"

#include "detail/krel_runtime_log.h"
#include "krel_crypto_bytes.h"
#include "krel_exception.h"
#include "krel_block_cipher_mode_of_operation_xts.h"
#include "krel_constant_time.h"
#include "krel_hash_crc32.h"
#include "krel_hash_sha2.h"
#include "krel_key_derivation_function_pbkdf2.h"
#include "krel_random_fortuna.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace krel::sqlite {

namespace {

namespace bytes = krel::hidden::bytes;

// SQLite calls the file methods through C, so nothing may leave them: the exception being handled is
// logged (a bug or exhausted memory as much as an I/O failure) before SQLite gets its error code.
void log_failed_call(const char* function) noexcept {
    try {
        throw;
    } catch (const krel::exception& e) {
        krel::hidden::log_ignored_exception(KREL_LOCATION, function, &e);
    } catch (...) {
        krel::hidden::log_ignored_exception(KREL_LOCATION, function, nullptr);
    }
}
using xts = block_cipher_mode_of_operation::hidden::xts_runtime_selector;

constexpr char magic[] = "SqliteConfidential";
constexpr int magic_size = 18;
constexpr int header_body_offset = 64;
constexpr int header_body_size = 448;
constexpr int magic_offset = 64;
constexpr int version_offset = 82;
constexpr int data_key_offset = 256;
constexpr int crc_offset = 508;
constexpr std::uint16_t format_version = 1;

static_assert(sizeof(magic) - 1 == magic_size);

// Both directions of the data key's XTS, built once the key is known.
struct cipher_pair {
    explicit cipher_pair(const unsigned char* key)
        : encryptor(confidential_sector_size, key, confidential_key_size),
          decryptor(confidential_sector_size, key, confidential_key_size) {}

    xts::encryptor encryptor;
    xts::decryptor decryptor;
};

// The file object SQLite allocates for us; the base file system's object follows it directly. SQLite
// only promises 8-byte alignment for this memory, so the cipher pair (whose AES-NI key schedules want 16)
// lives on the heap.
struct confidential_file {
    sqlite3_file file; // io methods: ours only once the open succeeded
    sqlite3_file* base;
    confidential_vfs* owner;
    cipher_pair* ciphers;
    // The name SQLite opened the file by; SQLite keeps it valid until the close. Null for temporary files.
    const char* name;
    unsigned char sector[confidential_sector_size];
    unsigned char salt[confidential_salt_size];
    int flags;
};

constexpr int file_object_size = static_cast<int>((sizeof(confidential_file) + 7) & ~std::size_t{7});

confidential_file* file_of(sqlite3_file* file) noexcept {
    return reinterpret_cast<confidential_file*>(file);
}

sqlite3_file* base_file_of(confidential_file* f) noexcept {
    return reinterpret_cast<sqlite3_file*>(reinterpret_cast<unsigned char*>(f) + file_object_size);
}

void sector_tweak(unsigned char tweak[16], std::int64_t sector_number) noexcept {
    std::memset(tweak, 0, 8);
    bytes::store_be64(tweak + 8, static_cast<std::uint64_t>(sector_number));
}

int base_read(confidential_file* f, void* out, int amount, sqlite3_int64 offset) {
    return f->base->pMethods->xRead(f->base, out, amount, offset);
}

int base_write(confidential_file* f, const void* in, int amount, sqlite3_int64 offset) {
    return f->base->pMethods->xWrite(f->base, in, amount, offset);
}

void decrypt_sector(confidential_file* f, std::int64_t physical_offset) {
    unsigned char tweak[16];
    sector_tweak(tweak, physical_offset / confidential_sector_size);
    f->ciphers->decryptor.decrypt_in_place(f->sector, tweak, 16);
}

void encrypt_sector(confidential_file* f, std::int64_t physical_offset) {
    unsigned char tweak[16];
    sector_tweak(tweak, physical_offset / confidential_sector_size);
    f->ciphers->encryptor.encrypt_in_place(f->sector, tweak, 16);
}

void wipe_sector(confidential_file* f) noexcept {
    bytes::wipe(f->sector, sizeof f->sector);
}

// Decrypts the header body in the sector buffer and checks it; fills `out` when it is sound. The
// buffer then holds the plain header (the data key among it): the caller wipes it.
bool verify_header(confidential_key_cache& keys, unsigned char* sector, confidential_header& out) {
    const array_const_ref<unsigned char> header_key = keys.derive_key(sector);
    {
        xts::decryptor body(header_body_size, header_key.data(), static_cast<std::size_t>(header_key.size()));
        body.decrypt_in_place(sector + header_body_offset, nullptr, 0);
    }
    // The checks run to the end whatever fails first, so their timing says nothing about the password.
    hash::crc32 crc;
    crc.update(sector + header_body_offset, crc_offset - header_body_offset);
    unsigned char expected_crc[4];
    bytes::store_be32(expected_crc, crc.finish());
    const bool crc_ok = constant_time_equal(array_const_ref<unsigned char>(expected_crc, 4),
                                            array_const_ref<unsigned char>(sector + crc_offset, 4));
    const bool magic_ok = constant_time_equal(
        array_const_ref<unsigned char>(sector + magic_offset, magic_size),
        array_const_ref<unsigned char>(reinterpret_cast<const unsigned char*>(magic), magic_size));
    const std::uint16_t version =
        static_cast<std::uint16_t>((sector[version_offset] << 8) | sector[version_offset + 1]);
    if (!(crc_ok & magic_ok & (version == format_version)))
        return false;
    out.version = version;
    std::memcpy(out.salt, sector, confidential_salt_size);
    std::memcpy(out.data_key, sector + data_key_offset, confidential_key_size);
    return true;
}

} // namespace

confidential_header::~confidential_header() {
    bytes::wipe(data_key, sizeof data_key);
    bytes::wipe(salt, sizeof salt);
}

// ---- key cache

confidential_key_cache::confidential_key_cache(array_const_ref<unsigned char> password)
    : _password(password) {}

std::int32_t confidential_key_cache::find(const unsigned char* salt) const noexcept {
    for (std::int32_t i = 0; i < _salts.size(); ++i)
        if (std::memcmp(_salts[i].bytes, salt, confidential_salt_size) == 0)
            return i;
    return -1;
}

std::int32_t confidential_key_cache::find_or_append(const unsigned char* salt) {
    const std::int32_t found = find(salt);
    if (found >= 0)
        return found;
    // Room first, so the parallel arrays never get out of step.
    const std::int32_t n = _salts.size() + 1;
    _salts.reserve(n);
    _keys.reserve(n);
    _names.reserve(n);
    _flags.reserve(n);
    block entry;
    std::memcpy(entry.bytes, salt, confidential_salt_size);
    _salts.push_back(entry);
    std::memset(entry.bytes, 0, sizeof entry.bytes);
    _keys.push_back(entry);
    _names.emplace_back();
    _flags.push_back(0);
    return n - 1;
}

array_const_ref<unsigned char> confidential_key_cache::derive_key(const unsigned char* salt) {
    const std::int32_t slot = find_or_append(salt);
    if ((_flags[slot] & derived) == 0) {
        key_derivation_function_pbkdf2<hash::sha512::computer_optimized> kdf(
            _password.view(), array_const_ref<unsigned char>(salt, confidential_salt_size),
            confidential_pbkdf2_iterations);
        unsigned char key[confidential_key_size];
        kdf.generate(array_ref<unsigned char>(key, confidential_key_size));
        std::memcpy(_keys[slot].bytes, key, confidential_key_size);
        bytes::wipe(key, sizeof key);
        _flags[slot] = static_cast<char>(_flags[slot] | derived);
        ++_derivations;
    }
    return array_const_ref<unsigned char>(_keys[slot].bytes, confidential_key_size);
}

void confidential_key_cache::remember_name(const unsigned char* salt, array_const_ref<char> name) {
    const std::int32_t slot = find_or_append(salt);
    // Binary search of the sorted set (byte order, the shorter text first on a common prefix).
    std::int32_t low = 0, high = _name_set.size();
    while (low < high) {
        const std::int32_t mid = low + (high - low) / 2;
        if (krel::compare(_name_set[mid].view(), name) < 0)
            low = mid + 1;
        else
            high = mid;
    }
    if (low == _name_set.size() || _name_set[low].view() != name)
        _name_set.insert(low, stable_array<char>(name));
    _names[slot] = _name_set[low];
}

bool confidential_key_cache::take_free_salt(unsigned char* salt) noexcept {
    for (std::int32_t i = 0; i < _flags.size(); ++i) {
        if ((_flags[i] & free_salt) != 0) {
            std::memcpy(salt, _salts[i].bytes, confidential_salt_size);
            _flags[i] = static_cast<char>(_flags[i] & ~free_salt);
            return true;
        }
    }
    return false;
}

void confidential_key_cache::release_salt(const unsigned char* salt) noexcept {
    const std::int32_t slot = find(salt);
    if (slot < 0)
        return;
    _names[slot].release();
    _flags[slot] = static_cast<char>(_flags[slot] | free_salt);
}

void confidential_key_cache::release_name(array_const_ref<char> name) noexcept {
    // Only a real name can match: unnamed slots belong to temporary files still in use.
    if (name.empty())
        return;
    for (std::int32_t i = _names.size() - 1; i >= 0; --i) {
        if (!_names[i].empty() && _names[i].view() == name) {
            _names[i].release();
            _flags[i] = static_cast<char>(_flags[i] | free_salt);
        }
    }
}

bool confidential_key_cache::is_free_for_test(const unsigned char* salt) const noexcept {
    const std::int32_t slot = find(salt);
    return slot >= 0 && (_flags[slot] & free_salt) != 0;
}

// ---- the file system's methods

// SQLite calls these through C function pointers: no exception may leave them.
struct confidential_vfs_access {
    static const sqlite3_io_methods io_methods;

    static confidential_vfs* owner_of(sqlite3_vfs* vfs) noexcept {
        return static_cast<confidential_vfs*>(vfs->pAppData);
    }

    // Builds the cipher pair from a verified header and takes its salt.
    static void adopt(confidential_file* f, const confidential_header& header) {
        f->ciphers = new cipher_pair(header.data_key);
        std::memcpy(f->salt, header.salt, confidential_salt_size);
    }

    // Reads and verifies the header at the start of the base file into `header`. SQLITE_CANTOPEN when it
    // is short or does not verify, the base's code when the read fails.
    static int load_header(confidential_file* f, confidential_header& header) {
        int rc = base_read(f, f->sector, confidential_sector_size, 0);
        if (rc == SQLITE_OK && !verify_header(f->owner->_keys, f->sector, header))
            rc = SQLITE_CANTOPEN;
        else if (rc == SQLITE_IOERR_SHORT_READ)
            rc = SQLITE_CANTOPEN;
        wipe_sector(f);
        return rc;
    }

    // A file that was empty when this handle opened it may have been given its header by another
    // handle on the same file (a second connection) since: that header must be taken over, never
    // replaced, or the other handle's data would become unreadable. SQLITE_OK with the cipher pair built,
    // SQLITE_NOTFOUND when the file is still empty, an error code otherwise (SQLITE_CORRUPT for a header
    // that does not verify).
    static int adopt_written_header(confidential_file* f) {
        sqlite3_int64 size = 0;
        int rc = f->base->pMethods->xFileSize(f->base, &size);
        if (rc != SQLITE_OK)
            return rc;
        if (size == 0)
            return SQLITE_NOTFOUND;
        confidential_header header;
        rc = load_header(f, header);
        if (rc == SQLITE_CANTOPEN)
            return SQLITE_CORRUPT;
        if (rc != SQLITE_OK)
            return rc;
        adopt(f, header);
        if (f->name != nullptr && (f->flags & SQLITE_OPEN_DELETEONCLOSE) == 0)
            f->owner->_keys.remember_name(f->salt, f->name);
        return SQLITE_OK;
    }

    // The first write to a new file: a random data key sealed in a header under the file's salt.
    static int create_header(confidential_file* f) {
        confidential_header header;
        header.version = format_version;
        std::memcpy(header.salt, f->salt, confidential_salt_size);
        random::secure_bytes(header.data_key, confidential_key_size);

        unsigned char* s = f->sector;
        std::memset(s, 0, confidential_sector_size);
        std::memcpy(s, header.salt, confidential_salt_size);
        std::memcpy(s + magic_offset, magic, magic_size);
        s[version_offset] = static_cast<unsigned char>(header.version >> 8);
        s[version_offset + 1] = static_cast<unsigned char>(header.version);
        std::memcpy(s + data_key_offset, header.data_key, confidential_key_size);
        hash::crc32 crc;
        crc.update(s + header_body_offset, crc_offset - header_body_offset);
        bytes::store_be32(s + crc_offset, crc.finish());
        const array_const_ref<unsigned char> header_key = f->owner->_keys.derive_key(f->salt);
        {
            xts::encryptor body(header_body_size, header_key.data(),
                                static_cast<std::size_t>(header_key.size()));
            body.encrypt_in_place(s + header_body_offset, nullptr, 0);
        }
        auto* ciphers = new cipher_pair(header.data_key);
        const int rc = base_write(f, s, confidential_sector_size, 0);
        wipe_sector(f);
        if (rc != SQLITE_OK) {
            delete ciphers;
            return rc;
        }
        f->ciphers = ciphers;
        return SQLITE_OK;
    }

    static int open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
        confidential_vfs* self = owner_of(vfs);
        auto* f = new (file) confidential_file{};
        f->file.pMethods = nullptr;
        f->base = base_file_of(f);
        f->owner = self;
        f->ciphers = nullptr;
        f->name = name;
        f->flags = flags;
        sqlite3_vfs* base = self->_base;
        int rc = base->xOpen(base, name, f->base, flags, out_flags);
        if (rc != SQLITE_OK)
            return rc;
        try {
            sqlite3_int64 size = 0;
            rc = f->base->pMethods->xFileSize(f->base, &size);
            if (rc != SQLITE_OK || size != 0) {
                confidential_header header;
                if (load_header(f, header) != SQLITE_OK) {
                    // A wrong password or a foreign file: refuse it, and leave it exactly as it is.
                    (void)f->base->pMethods->xClose(f->base);
                    return SQLITE_CANTOPEN;
                }
                adopt(f, header);
            } else if (!self->_keys.take_free_salt(f->salt)) {
                random::secure_bytes(f->salt, confidential_salt_size);
            }
            if (name != nullptr && (flags & SQLITE_OPEN_DELETEONCLOSE) == 0)
                self->_keys.remember_name(f->salt, name);
        } catch (...) {
            log_failed_call("krel::sqlite::confidential_vfs::open");
            delete f->ciphers;
            f->ciphers = nullptr;
            wipe_sector(f);
            (void)f->base->pMethods->xClose(f->base);
            return SQLITE_CANTOPEN;
        }
        f->file.pMethods = &io_methods;
        return SQLITE_OK;
    }

    static int remove(sqlite3_vfs* vfs, const char* name, int sync_directory) {
        confidential_vfs* self = owner_of(vfs);
        const int rc = self->_base->xDelete(self->_base, name, sync_directory);
        if (rc != SQLITE_OK)
            return rc;
        self->_keys.release_name(name);
        return SQLITE_OK;
    }

    static int close(sqlite3_file* file) {
        confidential_file* f = file_of(file);
        const int rc = f->base->pMethods->xClose(f->base);
        // SQLite forgets the file whatever the answer, so the keys go now in any case.
        delete f->ciphers;
        f->ciphers = nullptr;
        if (rc == SQLITE_OK && (f->flags & SQLITE_OPEN_DELETEONCLOSE) != 0)
            f->owner->_keys.release_salt(f->salt);
        wipe_sector(f);
        bytes::wipe(f->salt, sizeof f->salt);
        return rc;
    }

    static int read(sqlite3_file* file, void* buffer, int amount, sqlite3_int64 offset) {
        confidential_file* f = file_of(file);
        auto* out = static_cast<unsigned char*>(buffer);
        if (amount <= 0)
            return SQLITE_OK;
        try {
            if (f->ciphers == nullptr) {
                const int rc = adopt_written_header(f);
                if (rc != SQLITE_OK) {
                    std::memset(out, 0, static_cast<std::size_t>(amount));
                    // Nothing written yet: SQLite reads an empty file as zeros.
                    return rc == SQLITE_NOTFOUND ? SQLITE_IOERR_SHORT_READ : rc;
                }
            }
            std::int64_t p = offset + confidential_sector_size;
            int remaining = amount;
            while (remaining > 0) {
                const int within = static_cast<int>(p % confidential_sector_size);
                const std::int64_t start = p - within;
                const int rc = base_read(f, f->sector, confidential_sector_size, start);
                if (rc != SQLITE_OK) {
                    wipe_sector(f);
                    std::memset(out, 0, static_cast<std::size_t>(remaining));
                    return rc;
                }
                decrypt_sector(f, start);
                const int n = std::min(confidential_sector_size - within, remaining);
                std::memcpy(out, f->sector + within, static_cast<std::size_t>(n));
                out += n;
                remaining -= n;
                p += n;
            }
            wipe_sector(f);
            return SQLITE_OK;
        } catch (...) {
            log_failed_call("krel::sqlite::confidential_vfs::read");
            wipe_sector(f);
            std::memset(buffer, 0, static_cast<std::size_t>(amount));
            return SQLITE_IOERR_READ;
        }
    }

    // Brings the sector at `start` into the buffer, plain, to merge a partial write into. Past the end
    // of the file the buffer is what the short read left (zeros).
    static int read_for_merge(confidential_file* f, std::int64_t start) {
        const int rc = base_read(f, f->sector, confidential_sector_size, start);
        if (rc == SQLITE_OK) {
            decrypt_sector(f, start);
            return SQLITE_OK;
        }
        if (rc == SQLITE_IOERR_SHORT_READ)
            return SQLITE_OK;
        return SQLITE_IOERR_WRITE;
    }

    static int write(sqlite3_file* file, const void* buffer, int amount, sqlite3_int64 offset) {
        confidential_file* f = file_of(file);
        auto* in = static_cast<const unsigned char*>(buffer);
        try {
            if (f->ciphers == nullptr) {
                int rc = adopt_written_header(f);
                if (rc == SQLITE_NOTFOUND)
                    rc = create_header(f);
                if (rc != SQLITE_OK)
                    return rc == SQLITE_CORRUPT ? SQLITE_IOERR_WRITE : rc;
            }
            std::int64_t p = offset + confidential_sector_size;
            int remaining = amount;
            while (remaining > 0) {
                const int within = static_cast<int>(p % confidential_sector_size);
                const std::int64_t start = p - within;
                const int n = std::min(confidential_sector_size - within, remaining);
                // Only a sector that is not wholly replaced is read first.
                if (n < confidential_sector_size) {
                    const int rc = read_for_merge(f, start);
                    if (rc != SQLITE_OK) {
                        wipe_sector(f);
                        return rc;
                    }
                }
                std::memcpy(f->sector + within, in, static_cast<std::size_t>(n));
                encrypt_sector(f, start);
                const int rc = base_write(f, f->sector, confidential_sector_size, start);
                if (rc != SQLITE_OK) {
                    wipe_sector(f);
                    return rc;
                }
                in += n;
                remaining -= n;
                p += n;
            }
            wipe_sector(f);
            return SQLITE_OK;
        } catch (...) {
            log_failed_call("krel::sqlite::confidential_vfs::write");
            wipe_sector(f);
            return SQLITE_IOERR_WRITE;
        }
    }

    static int truncate(sqlite3_file* file, sqlite3_int64 size) {
        confidential_file* f = file_of(file);
        try {
            if (f->ciphers == nullptr) {
                // Cutting a file that holds no header would leave zeros where the header belongs, and the
                // file could never be opened again: an empty file stays empty, a longer one gets its header
                // first.
                int rc = adopt_written_header(f);
                if (rc == SQLITE_NOTFOUND) {
                    if (size <= 0)
                        return SQLITE_OK;
                    rc = create_header(f);
                }
                if (rc != SQLITE_OK)
                    return rc == SQLITE_CORRUPT ? SQLITE_IOERR_TRUNCATE : rc;
            }
        } catch (...) {
            log_failed_call("krel::sqlite::confidential_vfs::truncate");
            return SQLITE_IOERR_TRUNCATE;
        }
        return f->base->pMethods->xTruncate(f->base, size + confidential_sector_size);
    }

    static int file_size(sqlite3_file* file, sqlite3_int64* size) {
        confidential_file* f = file_of(file);
        sqlite3_int64 base_size = 0;
        const int rc = f->base->pMethods->xFileSize(f->base, &base_size);
        if (rc != SQLITE_OK)
            return rc;
        *size = base_size > confidential_sector_size ? base_size - confidential_sector_size : 0;
        return SQLITE_OK;
    }

    static int sync(sqlite3_file* file, int flags) {
        sqlite3_file* b = file_of(file)->base;
        return b->pMethods->xSync(b, flags);
    }
    static int lock(sqlite3_file* file, int level) {
        sqlite3_file* b = file_of(file)->base;
        return b->pMethods->xLock(b, level);
    }
    static int unlock(sqlite3_file* file, int level) {
        sqlite3_file* b = file_of(file)->base;
        return b->pMethods->xUnlock(b, level);
    }
    static int check_reserved_lock(sqlite3_file* file, int* out) {
        sqlite3_file* b = file_of(file)->base;
        return b->pMethods->xCheckReservedLock(b, out);
    }
    static int file_control(sqlite3_file* file, int op, void* argument) {
        sqlite3_file* b = file_of(file)->base;
        return b->pMethods->xFileControl(b, op, argument);
    }
    static int sector_size(sqlite3_file* file) {
        sqlite3_file* b = file_of(file)->base;
        return b->pMethods->xSectorSize(b);
    }
    static int device_characteristics(sqlite3_file* file) {
        sqlite3_file* b = file_of(file)->base;
        return b->pMethods->xDeviceCharacteristics(b);
    }
};

// Version 1: no shared-memory methods, so SQLite offers no write-ahead log on these files, and no
// memory mapping, so every byte passes through read and write.
const sqlite3_io_methods confidential_vfs_access::io_methods = {
    1,
    &confidential_vfs_access::close,
    &confidential_vfs_access::read,
    &confidential_vfs_access::write,
    &confidential_vfs_access::truncate,
    &confidential_vfs_access::sync,
    &confidential_vfs_access::file_size,
    &confidential_vfs_access::lock,
    &confidential_vfs_access::unlock,
    &confidential_vfs_access::check_reserved_lock,
    &confidential_vfs_access::file_control,
    &confidential_vfs_access::sector_size,
    &confidential_vfs_access::device_characteristics,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// ---- the file system object

confidential_vfs::confidential_vfs(sqlite3_vfs* base, array_const_ref<char> name,
                                   array_const_ref<unsigned char> password)
    : _base(base), _name(name), _keys(password), _vfs(*base) {
    _vfs.szOsFile = base->szOsFile + file_object_size;
    _vfs.zName = _name.c_str();
    _vfs.pAppData = this;
    _vfs.pNext = nullptr;
    _vfs.xOpen = &confidential_vfs_access::open;
    _vfs.xDelete = &confidential_vfs_access::remove;
}

confidential_vfs::~confidential_vfs() = default;

std::unique_ptr<confidential_vfs> confidential_vfs::create(array_const_ref<char> password,
                                                           array_const_ref<char> vfs_name,
                                                           array_const_ref<char> base_vfs_name) {
    const string base_name(base_vfs_name);
    sqlite3_vfs* base = sqlite3_vfs_find(base_name.empty() ? nullptr : base_name.c_str());
    if (base == nullptr)
        return nullptr;
    const array_const_ref<unsigned char> password_bytes(
        reinterpret_cast<const unsigned char*>(password.data()), password.size());
    return std::unique_ptr<confidential_vfs>(new confidential_vfs(base, vfs_name, password_bytes));
}

} // namespace krel::sqlite
