// Rurezizer::Filesystem::BlobStore: files ("blobs") kept in one folder of their own, each described by
// a row of an encrypted SQLite database "_blob_store" in the same folder. A blob is known by its
// bucket, a random UUID; blobs with the same SHA-256 share one file, which goes with its last record.
//
// Folder: "_blob_store" (and SQLite's companions "-journal", "-wal", "-shm", and databases the
// connection builder moved aside as "_blob_store.unreadable*", which are never deleted here), then one
// file per distinct content named by the lower-case text of the bucket it was first stored under.
// Folders are made 0700, files 0600; every written blob file is flushed to disk with its folder before
// its record is made.
//
// Full mode: each blob file is AES-256-CTR over the bytes, no header, the length of the bytes. The key
// of one file is HMAC-SHA256(store key, "blob-file\0" + the file's name in UTF-8). Every write goes to
// a freshly drawn name, so no two contents are ever enciphered under the same keystream. DbOnly keeps
// the files in the clear and can hand out their paths.
//
// Start-up: the database's recorded encryption mode is compared with the configuration (an unknown
// recorded value counts as a mismatch), then the folder is reconciled with the table: a file is deleted
// only when no record names it or when it reads back with another digest or size; a file that cannot
// be read at all (permissions, I/O) is left in place together with its records.
//
// Failures raise: krel::runtime_exception and krel::no_value_in_result_exception<krel::string> with the
// messages listed per operation ("Failed to load records", ...), the SQLite text attached as the
// context entry "Err: %{}"; krel::no_value_in_result_exception<ORM::ORMError> "Failed to open database".
//
// Thread: none of its own; a store lives on the thread that first uses it (its owner's; checked in
// debug builds), and each store needs a root folder of its own.
#pragma once

#include "shared/ORM/ORM.h"

#include "krel_array.h"
#include "krel_byte_buffer.h"
#include "krel_filesystem_path.h"
#include "krel_mime.h"
#include "krel_optional.h"
#include "krel_sequence_checker.h"
#include "krel_serializer.h"
#include "krel_shared_ptr.h"
#include "krel_string.h"
#include "krel_time_common.h"
#include "krel_uuid.h"

#include <cstdint>

namespace Rurezizer::Filesystem {

class PathService;

class BlobStore {
public:
    enum class EncryptionMode : std::uint32_t {
        Full = 0,   // stored as "full": database and blob files encrypted
        DbOnly = 1, // stored as "db_only": blob files in the clear
    };

    struct Config {
        EncryptionMode encryptionMode = EncryptionMode::Full;
        // 1: a database that is definitely not one of this key, or that records another (or an
        // unknown) encryption mode, is put aside and the store starts empty. 0: those are errors.
        std::uint32_t recreateOnMismatch = 1;
    };

    struct BlobRecord {
        struct Schema {
            static constexpr krel::meta::string_literal tableName = "blob_record";
            ORM::Field<krel::string, "bucket", "TEXT PRIMARY KEY NOT NULL"> bucket;
            ORM::Field<krel::string, "sha256", "TEXT NOT NULL"> sha256;
            ORM::Field<krel::array<unsigned char>, "local_name", "BLOB NOT NULL"> localName;
            ORM::Field<krel::array<unsigned char>, "original_name", "BLOB NOT NULL"> originalName;
            ORM::Field<std::int64_t, "size", "INTEGER NOT NULL"> size;
            ORM::Field<krel::optional<krel::string>, "mime_type", "TEXT"> mimeType;
            ORM::Field<krel::time::unix_timestamp64, "created", "INTEGER NOT NULL"> created;
            static constexpr auto columns() {
                return std::tuple(&Schema::bucket, &Schema::sha256, &Schema::localName, &Schema::originalName,
                                  &Schema::size, &Schema::mimeType, &Schema::created);
            }
        };
    };

    struct MetaData {
        struct Schema {
            static constexpr krel::meta::string_literal tableName = "_blob_store_meta_data";
            ORM::Field<krel::string, "key", "TEXT PRIMARY KEY NOT NULL"> key;
            ORM::Field<krel::string, "value", "TEXT NOT NULL"> value;
            static constexpr auto columns() { return std::tuple(&Schema::key, &Schema::value); }
        };
    };

    // A record as callers see it; the local file name stays inside the store.
    struct Blob {
        krel::uuid bucket;
        krel::string sha256; // 64 upper-case hexadecimal digits of the unencrypted bytes
        krel::array<char16_t> name;
        std::int64_t size = 0;
        krel::mime::content_type mimeType; // application/octet-stream when none was recorded
        krel::time::unix_timestamp64 created{};
    };

    // One file examined by the start-up check.
    struct FileInfo {
        krel::filesystem2::path path;
        krel::string sha256;
        std::int64_t size = 0;
    };

    // Makes the root folder (0700), opens or creates the database, checks the encryption mode and runs
    // the start-up check. Raises "Invalid root path", "Root path is not a folder", "Failed to open
    // database", "Failed to create tables", "Encryption mode mismatch" (recreateOnMismatch 0), "Failed
    // to load records", "Failed to insert record", "Failed to delete records", "Failed to remove file".
    // What it did on disk before a failure stays. The key must have 32 bytes.
    BlobStore(krel::filesystem2::path root, krel::array_const_ref<unsigned char> key,
              krel::weak_ptr<PathService> pathService, Config config);
    BlobStore(const BlobStore&) = delete;
    BlobStore& operator=(const BlobStore&) = delete;
    // Closes the database first.
    ~BlobStore();

    // The store's database, for owners that keep tables of their own in it; the store keeps it.
    ORM::Database::Db* getDatabase() noexcept { return _db.get(); }
    const Config& config() const noexcept { return _config; }

    // ---- blob operations ----

    // Stores the bytes (rewound to their start; the source must be seekable, else
    // krel::runtime_exception "Source is not seekable") under a new bucket. Raises "Failed to count
    // records", "Failed to insert record" and the file layer's errors.
    Blob addBlob(const krel::array<char16_t>& name, krel::deserializer2& bytes);
    // Stores the file's bytes under its last path segment. Raises "Invalid path", "Blob is from inside
    // BlobStore" (the path, symbolic links resolved, lies in the root folder), "Failed to open file".
    Blob addFile(const krel::filesystem2::path& file);
    // A new record sharing the blob's stored bytes under another name; empty for an unknown blob.
    krel::optional<Blob> copyBlob(const krel::uuid& bucket, const krel::array<char16_t>& name);
    krel::optional<Blob> getBlob(const krel::uuid& bucket);
    // Every record in the table's order; files are not looked at.
    krel::array<Blob> getAllBlobs();
    // The records with the digest (any letter case); files are not looked at.
    krel::array<Blob> findBlobsBySha256(const krel::string& sha256);
    // A reader over the unencrypted bytes that owns its file and outlives the store; empty for an
    // unknown blob or one whose file is gone. Raises "Failed to open file" when the file is there but
    // cannot be opened.
    krel::optional<krel::deserializer2> openBlob(const krel::uuid& bucket);
    // The blob file's path; always empty under Full.
    krel::optional<krel::filesystem2::path> getBlobPath(const krel::uuid& bucket);
    // Replaces the blob's bytes, keeping bucket, name, type and creation time; empty for an unknown
    // blob. The record moves to the new file before the old file goes, so a failure ("Failed to
    // update record", "Failed to count records", a write error) leaves the blob with its old bytes.
    krel::optional<Blob> updateBlob(const krel::uuid& bucket, krel::deserializer2& bytes);
    // False for an unknown blob. The record goes first; the file follows when no record names it any
    // more. Raises "Failed to count records", "Failed to delete record".
    bool removeBlob(const krel::uuid& bucket);
    // Deletes every record and every file and subfolder of the root except the database's own files.
    // Raises "Failed to delete records".
    void removeAllBlobs();

private:
    void createTables();
    void checkEncryptionMode();
    // What "_blob_store_meta_data" says: no entry, a known mode, or a value of no known mode.
    struct StoredMode {
        bool present = false;
        krel::optional<EncryptionMode> mode;
    };
    StoredMode loadEncryptionMode();
    void storeEncryptionMode(EncryptionMode mode);
    void synchronizeRecords();
    krel::uuid generateBucket();
    // Writes the bytes to root / name (0600, flushed with its folder); the digest text and the size.
    struct Written {
        krel::string sha256;
        std::int64_t size = 0;
    };
    Written writeFile(const krel::string& name, krel::deserializer2& bytes);
    krel::optional<BlobRecord::Schema> loadRecord(const krel::uuid& bucket);
    krel::array<BlobRecord::Schema> recordsWithDigest(const krel::string& sha256, const char* failure);
    enum class FileCheck { examined, unreadable, notAFile };
    FileCheck loadFileInfo(const krel::filesystem2::path& file, FileInfo& out);
    static Blob toBlob(const BlobRecord::Schema& row);
    BlobRecord::Schema makeRecord(const krel::string& bucket, const krel::string& sha256,
                                  krel::array<unsigned char> localName, const krel::array<char16_t>& name,
                                  std::int64_t size) const;
    // The per-file key of Full mode.
    krel::sensitive_pod_buffer<unsigned char> fileKey(krel::string_ref localName) const;
    krel::deserializer2 readerFor(krel::string_ref localName,
                                  krel::filesystem2::file::file_handle file) const;
    krel::filesystem2::path filePath(krel::string_ref localName) const;

    Config _config;
    krel::sensitive_pod_buffer<unsigned char> _key;
    krel::filesystem2::path _root;
    krel::weak_ptr<PathService> _pathService;
    // Closed first on destruction; replaced when the database is recreated.
    krel::auto_ptr<ORM::Database::Db> _db;
    krel::sequence_checker _sequence;
};

// Opens root / "_blob_store" through the connection builder under the key; with recreateOnMismatch a
// database that is definitely not one of this key is put aside and the root's blob files deleted.
// Raises krel::no_value_in_result_exception<ORM::ORMError> "Failed to open database".
krel::auto_ptr<ORM::Database::Db> createDbConnection(const krel::filesystem2::path& root,
                                                     krel::sensitive_pod_buffer<unsigned char> key,
                                                     krel::weak_ptr<PathService> pathService,
                                                     const BlobStore::Config& config);

// Deletes every file directly in the folder except the database's own ("_blob_store", its SQLite
// companions and the databases put aside as "_blob_store.unreadable*"); subfolders stay. False when the
// path is not a folder or a deletion failed.
bool removeAllFilesInDirectory(const krel::filesystem2::path& folder);

// Whether a name in a blob store's root belongs to the database (see removeAllFilesInDirectory).
bool isDatabaseFileName(krel::string_ref name);

} // namespace Rurezizer::Filesystem
