#pragma once

// krel::sqlite::confidential_vfs: an SQLite file system that keeps every file of a database (the
// database, its rollback journal, temporary files) encrypted on top of another file system (SQLite's
// "unix" one by default).
//
// File layout (physical offsets): bytes 0-63 a random salt in clear; bytes 64-511 the header body,
// AES-XTS encrypted (data unit 448, zero tweak) under the header key PBKDF2-HMAC-SHA-512(password,
// salt, 1000 iterations, 64 bytes). The body holds "SqliteConfidential" at 64, the version 1 (16-bit
// big-endian) at 82, a random 64-byte data key at 256, zeros elsewhere, and at 508 the big-endian CRC-32
// of bytes 64-507. Then logical byte x sits at physical x + 512, in 512-byte sectors each AES-XTS
// encrypted under the data key with the tweak {8 zero bytes, sector number n = physical offset / 512 as
// 64-bit big-endian}. A 64-byte XTS key is the data half then the tweak half (AES-256 each).
//
// A file that was never written stays empty on disk. Opening an existing file with a wrong password, a
// damaged header or a file this system did not write fails with SQLITE_CANTOPEN, and such a file is
// never written to. Sectors are not authenticated: the format hides contents, it does not detect
// tampering.
//
// Write-ahead logging is not available: the file methods are of version 1 (no shared memory, no memory
// mapping).
//
// Threads: the file system takes no lock. Its key cache is shared by every connection opened on it and
// changed by open, first write, close and delete, so the owner drives all of its databases from one
// thread at a time (SQLite's own connection mutex still applies within each connection).

#include "krel_array.h"
#include "krel_byte_buffer.h"
#include "krel_stable_array.h"

#include <sqlite3.h>

#include <cstdint>
#include <memory>

namespace krel::sqlite {

inline constexpr std::int32_t confidential_salt_size = 64;
inline constexpr std::int32_t confidential_key_size = 64;
inline constexpr std::int32_t confidential_sector_size = 512;
inline constexpr std::int32_t confidential_pbkdf2_iterations = 1000;

// The decoded header of a file.
struct confidential_header {
    std::uint16_t version = 0;
    unsigned char salt[confidential_salt_size] = {};
    unsigned char data_key[confidential_key_size] = {};

    confidential_header() = default;
    confidential_header(const confidential_header&) = delete;
    confidential_header& operator=(const confidential_header&) = delete;
    ~confidential_header();
};

// Header keys by salt, and which file uses which salt. Slots are never removed; a slot whose file was
// deleted (or closed, for a delete-on-close file) is marked free and its salt, with its already derived
// key, goes to the next new file, so re-creating a journal costs no new derivation. Every key and salt
// block is wiped before it is freed; the password lives in a wiped buffer of its own.
class confidential_key_cache {
public:
    explicit confidential_key_cache(array_const_ref<unsigned char> password);
    confidential_key_cache(const confidential_key_cache&) = delete;
    confidential_key_cache& operator=(const confidential_key_cache&) = delete;

    // The header key of the salt (64 bytes), derived on first use and cached. The view stays valid until
    // the cache next changes. Throws std::bad_alloc or the capacity error when the cache cannot grow.
    array_const_ref<unsigned char> derive_key(const unsigned char* salt);
    // Records that the file `name` uses the salt.
    void remember_name(const unsigned char* salt, array_const_ref<char> name);
    // Takes the salt of the first free slot (copied to `salt`) and marks it used; false when none is free.
    bool take_free_salt(unsigned char* salt) noexcept;
    // The salt's slot loses its name and becomes free (a delete-on-close file was closed).
    void release_salt(const unsigned char* salt) noexcept;
    // Every slot named `name` loses its name and becomes free (the file was deleted).
    void release_name(array_const_ref<char> name) noexcept;

    // For tests: slots, key derivations run so far, and whether the salt's slot is free.
    std::int32_t slot_count() const noexcept { return _salts.size(); }
    std::int32_t derivation_count() const noexcept { return _derivations; }
    bool is_free_for_test(const unsigned char* salt) const noexcept;

private:
    struct block {
        unsigned char bytes[64];
    };
    static constexpr char derived = 1;
    static constexpr char free_salt = 2;

    std::int32_t find(const unsigned char* salt) const noexcept;
    std::int32_t find_or_append(const unsigned char* salt);

    // Parallel, one entry per slot.
    array<block> _salts;
    array<block> _keys;
    array<stable_array<char>> _names;
    array<char> _flags;
    sensitive_pod_buffer<unsigned char> _password;
    // Every file name seen, sorted; slots share these strings.
    array<stable_array<char>> _name_set;
    std::int32_t _derivations = 0;
};

class confidential_vfs {
public:
    // A file system named `vfs_name` over the registered one named `base_vfs_name` (SQLite's default when
    // empty), or null when SQLite knows no such base. The result is not registered: register it (see
    // krel::sqlite::vfs_registration) and open databases under its name; unregister it before it is
    // destroyed.
    static std::unique_ptr<confidential_vfs> create(array_const_ref<char> password,
                                                    array_const_ref<char> vfs_name,
                                                    array_const_ref<char> base_vfs_name);

    confidential_vfs(const confidential_vfs&) = delete;
    confidential_vfs& operator=(const confidential_vfs&) = delete;
    // Wipes the key cache.
    ~confidential_vfs();

    // The record to register; its name is the one given to create.
    sqlite3_vfs* vfs() noexcept { return &_vfs; }
    sqlite3_vfs* base() const noexcept { return _base; }
    confidential_key_cache& key_cache() noexcept { return _keys; }

private:
    confidential_vfs(sqlite3_vfs* base, array_const_ref<char> name, array_const_ref<unsigned char> password);
    friend struct confidential_vfs_access;

    sqlite3_vfs* _base;
    stable_array<char> _name;
    confidential_key_cache _keys;
    sqlite3_vfs _vfs;
};

// The record of a file system held by `owner`, null when it holds none.
inline sqlite3_vfs* vfs_of(const std::unique_ptr<confidential_vfs>& owner) noexcept {
    return owner ? owner->vfs() : nullptr;
}

} // namespace krel::sqlite
