/*
 * Keeps each blob's content in a file of one root folder and its description in a database beside
 * the files, so that several records can share one file when their content is equal. The
 * constructor opens the database, settles the encryption mode and then reconciles files with
 * records; the blob operations rely on that order. New content is written and hashed first,
 * compared with the digests already stored, and only then named by a record, while removal drops
 * the record before the file. Look-ups by bucket go through loadRecord, which also deletes records
 * whose file has gone. The blob operations share one database connection and assert that they run
 * on one sequence.
 */
#include "shared/Filesystem/BlobStore.h"

#include "shared/Filesystem/MimeTypes.h"
#include "shared/Filesystem/PathService.h"
#include "shared/Filesystem/Posix/BlobFiles_Posix.h"
#include "shared/ORM/DatabaseConnectionBuilder.h"

#include "krel_convert.h"
#include "krel_crypto_bytes.h"
#include "krel_encrypting_serializer.h"
#include "krel_exception.h"
#include "krel_file.h"
#include "krel_folder.h"
#include "krel_hash_hmac.h"
#include "krel_hash_sha2.h"
#include "krel_hex.h"
#include "krel_incident.h"
#include "krel_sequence_checker.h"
#include "krel_time.h"

#include <array>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace Rurezizer::Filesystem {

namespace {

using Record = BlobStore::BlobRecord::Schema;
using Meta = BlobStore::MetaData::Schema;

// Buffer size for reading and writing content: a 10000-byte source read in full buffers arrives as
// 4096, 4096 and 1808 bytes.
constexpr std::int32_t chunkSize = 4096;
// The database lives in the same folder as the blob files, so each sweep over the root has to
// leave this name and its companions out; isDatabaseFileName decides that.
constexpr std::string_view databaseName = "_blob_store";
constexpr std::string_view modeKey = "encryption_mode";
// Read and write modes of blob files; sharing bits are accepted and mean nothing here.
constexpr std::uint32_t readMode = krel::filesystem2::file::open_existing |
                                   krel::filesystem2::file::access_read | krel::filesystem2::file::share_read;
// create_always empties a file that already has the name, so writeFile must be given a fresh name
// and never that of stored content.
constexpr std::uint32_t writeMode = krel::filesystem2::file::create_always |
                                    krel::filesystem2::file::access_write |
                                    krel::filesystem2::file::share_read;

krel::string_ref sv(std::string_view s) {
    return krel::string_ref(s.data(), static_cast<std::int32_t>(s.size()));
}

// Local and original names are kept in the database as raw bytes; textOf and bytesOf convert
// between the two forms without checking or changing a byte.
krel::string textOf(const krel::array<unsigned char>& bytes) {
    return krel::string(krel::string_ref(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

krel::array<unsigned char> bytesOf(krel::string_ref text) {
    return krel::array<unsigned char>(krel::array_const_ref<unsigned char>(
        reinterpret_cast<const unsigned char*>(text.data()), text.size()));
}

krel::string bucketText(const krel::uuid& id) {
    krel::string out;
    krel::uuid::to_string(out, id);
    return out;
}

// Compares bytes, so letter case counts. The test for size 0 keeps memcmp from being handed the
// pointer of an empty reference, which may be null.
bool same(krel::string_ref a, krel::string_ref b) {
    return a.size() == b.size() &&
           (a.size() == 0 || std::memcmp(a.data(), b.data(), static_cast<std::size_t>(a.size())) == 0);
}

void warn(const char* message) {
    if (auto s = krel::incident::log_warning(KREL_LOCATION))
        s.message(krel::string_ref(message));
}

// The text is formatted only when the log hands out an entry, so a suppressed warning costs no
// formatting.
void warn(const char* format, krel::string_ref argument) {
    if (auto s = krel::incident::log_warning(KREL_LOCATION))
        s.message(krel::string::format(format, argument));
}

// The location is a parameter so that the exception carries the caller's KREL_LOCATION rather than
// a line of this helper.
[[noreturn]] void fail(const char* message, const krel::location& where) {
    krel::raise(krel::runtime_exception(message), where);
}

// These words are stored in the database and compared literally by loadEncryptionMode. Changing
// one here makes existing stores look like a mode mismatch at their next start.
const char* modeText(BlobStore::EncryptionMode mode) {
    return mode == BlobStore::EncryptionMode::DbOnly ? "db_only" : "full";
}

// A name the store may turn into a path of its root: one plain segment that is not the database's.
// Records are read back from a file anyone with the key can edit, so a local_name such as ".." or
// "_blob_store" must never lead a removal or a read elsewhere.
bool usableLocalName(krel::string_ref name) {
    // "." and ".." are tested by hand because they would lead to the root itself or its parent;
    // the database test keeps a record from naming the file it is stored in.
    return krel::filesystem2::is_valid_name(name) && !same(name, ".") && !same(name, "..") &&
           !isDatabaseFileName(name);
}

// For clean-up where a failure must not hide the real outcome. A file left behind without a record
// is found by synchronizeRecords at the next start.
void deleteQuietly(const krel::filesystem2::path& file) {
    (void)krel::filesystem2::delete_file(file.to_string());
}

// False when the file is still there afterwards.
bool deleteFile(const krel::filesystem2::path& file) {
    // A file that was already gone counts as success, since the callers need its absence, not the
    // act of deleting it.
    const krel::filesystem2::delete_result r = krel::filesystem2::delete_file(file.to_string());
    return r == krel::filesystem2::delete_result::success || r == krel::filesystem2::delete_result::not_found;
}

// Gives 64 characters for the 32 bytes. Digests are stored and compared in this form byte for
// byte, so findBlobsBySha256 raises its argument to upper case first.
krel::string upperHex(const unsigned char (&digest)[32]) {
    krel::string out;
    krel::hex::append_encoded(out, krel::array_const_ref<unsigned char>(digest, 32), false);
    return out;
}

// The content type column of a name: NULL without an extension (no ".", a leading last ".", "..", or a
// trailing ".").
krel::optional<krel::string> mimeColumn(krel::string_ref name) {
    // The last dot decides: in "photo.jpg" it is at 5 of 9 characters, so the extension starts at
    // 6 and has 9 - 5 - 1 = 3 characters, "jpg". ".profile" has its dot at 0 and yields nothing,
    // as does an extension without a known type.
    std::int32_t dot = -1;
    for (std::int32_t i = name.size() - 1; i >= 0; --i)
        if (name[i] == '.') {
            dot = i;
            break;
        }
    if (dot <= 0 || dot == name.size() - 1 || same(name, ".."))
        return {};
    krel::mime::content_type type;
    if (!mimeTypeFromExtension(krel::string_ref(name.data() + dot + 1, name.size() - dot - 1), type))
        return {};
    krel::string text;
    type.append_to(text);
    return text;
}

// Unwraps a database result or raises with the given message. The result is taken as an rvalue and
// its value moved out, so the caller must not use it again.
template <class T>
T takeOrRaise(krel::result<T, krel::string>&& result, const char* message, const krel::location& where) {
    return std::move(result.value(message, where));
}

} // namespace

// Tells whether a name belongs to the database rather than to a blob. After the base name,
// "_blob_store-wal" leaves "-wal" and matches, "_blob_store2" leaves "2" and does not, and
// "_blob_store.unreadable-3-wal" matches by its first 11 remaining characters. The size test comes
// first so that memcmp stays within a shorter name.
bool isDatabaseFileName(krel::string_ref name) {
    const krel::string_ref base = sv(databaseName);
    if (name.size() < base.size() ||
        std::memcmp(name.data(), base.data(), static_cast<std::size_t>(base.size())) != 0)
        return false;
    const krel::string_ref rest(name.data() + base.size(), name.size() - base.size());
    if (rest.empty() || same(rest, "-journal") || same(rest, "-wal") || same(rest, "-shm"))
        return true;
    // Databases the connection builder could not open are kept for the user as "<name>.unreadable" or
    // "<name>.unreadable-N", with their own companions.
    return rest.size() >= 11 && std::memcmp(rest.data(), ".unreadable", 11) == 0;
}

// Removes the blob files directly in the folder and leaves subfolders and database files alone.
// Returns false when the path is no folder or when an entry could not be removed.
bool removeAllFilesInDirectory(const krel::filesystem2::path& folder) {
    if (krel::filesystem2::get_kind(folder.to_string()) != krel::filesystem2::kind::folder)
        return false;
    const std::int32_t failures = krel::filesystem2::folder::remove_contents(
        folder, [](const krel::filesystem2::path&, const krel::filesystem2::folder::entry& e) {
            if (e.kind != krel::filesystem2::folder::entry::file || isDatabaseFileName(e.name))
                return krel::filesystem2::folder::remove_entry_action::skip;
            return krel::filesystem2::folder::remove_entry_action::remove;
        });
    return failures == 0;
}

// Opens the database under the root with the store's key, or raises "Failed to open database".
// Only a recreateOnMismatch of exactly 1 allows a new database in place of one that cannot be
// opened; with another value the failure reaches the constructor's caller.
krel::auto_ptr<ORM::Database::Db> createDbConnection(const krel::filesystem2::path& root,
                                                     krel::sensitive_pod_buffer<unsigned char> key,
                                                     krel::weak_ptr<PathService> pathService,
                                                     const BlobStore::Config& config) {
    ORM::DatabaseConnectionBuilder builder(root / sv(databaseName), 0);
    builder.setPathService(std::move(pathService));
    if (config.recreateOnMismatch == 1) {
        // The callback holds its own copy of the root, so it does not depend on the lifetime of
        // the reference passed in.
        builder.setFailurePolicy(1);
        // The builder has put the old database aside by now; its blob files mean nothing without it.
        builder.setOnRecreate([root] { (void)removeAllFilesInDirectory(root); });
    } else {
        builder.setFailurePolicy(0);
    }
    builder.setKey(key);
    auto built = builder.build();
    return std::move(built.value("Failed to open database", KREL_LOCATION));
}

// ---- construction and start-up ----------------------------------------------------------------------

BlobStore::BlobStore(krel::filesystem2::path root, krel::array_const_ref<unsigned char> key,
                     krel::weak_ptr<PathService> pathService, Config config)
    : _config(config), _key(key), _root(std::move(root)), _pathService(std::move(pathService)) {
    // Checked before anything is created, so that a path climbing out of its root makes no folder.
    if (!_root.is_valid())
        fail("Invalid root path", KREL_LOCATION);
    (void)posix::makePrivateFolders(_root.to_string());
    // The result of creating the folders is ignored because this check decides: an existing folder
    // passes, while a plain file at that path or a failed creation ends here.
    if (krel::filesystem2::get_kind(_root.to_string()) != krel::filesystem2::kind::folder)
        fail("Root path is not a folder", KREL_LOCATION);
    // The order matters. The mode check needs the tables, and the reconciliation reads files
    // through readerFor, which decrypts according to the configured mode. Run under the wrong
    // mode, it would compute foreign digests and delete intact files as mismatches.
    createTables();
    checkEncryptionMode();
    synchronizeRecords();
}

// A derived class's own destructor has run by now, so a borrowed connection pointer such as
// BlobChunkAssembler's is out of use when the connection goes.
BlobStore::~BlobStore() {
    _db.reset();
}

// Replaces _db, which would leave an earlier raw pointer to the connection dangling. It runs
// during construction, possibly twice when the mode check rebuilds the store, before a derived
// class can fetch its pointer. The digest index is not unique, because blobs with equal content
// each have a record.
void BlobStore::createTables() {
    _db = createDbConnection(_root, _key, _pathService, _config);
    auto created = ORM::QueryBuilder()
                       .createTable<Record>()
                       .createTable<Meta>()
                       .createIndex<Record>(false, &Record::sha256)
                       .createIndex<Record>(false, &Record::originalName)
                       .execute(*_db);
    (void)takeOrRaise(std::move(created), "Failed to create tables", KREL_LOCATION);
}

// Distinguishes three cases: no row (present is false, a new store), a known word (present with a
// mode), and an unknown word (present without a mode). checkEncryptionMode treats the last like a
// mismatch instead of taking the store for new.
BlobStore::StoredMode BlobStore::loadEncryptionMode() {
    auto rows = takeOrRaise(
        ORM::fetch(*_db,
                   ORM::select<Meta>().where(ORM::equals(&Meta::key, krel::string(sv(modeKey)))).limit(1)),
        "Failed to load records", KREL_LOCATION);
    StoredMode out;
    if (rows.empty())
        return out;
    out.present = true;
    const krel::string& value = rows[0].value.get();
    if (same(value, "full"))
        out.mode = EncryptionMode::Full;
    else if (same(value, "db_only"))
        out.mode = EncryptionMode::DbOnly;
    return out;
}

// A plain insert, not an update: it is meant for a table without a mode row, which is what
// checkEncryptionMode has in front of it for a new or rebuilt database.
void BlobStore::storeEncryptionMode(EncryptionMode mode) {
    Meta row;
    row.key = krel::string(sv(modeKey));
    row.value = krel::string(modeText(mode));
    auto inserted = ORM::QueryBuilder().with(ORM::insert(ORM::InsertValues<Meta>().add(row))).execute(*_db);
    (void)takeOrRaise(std::move(inserted), "Failed to insert record", KREL_LOCATION);
}

// Makes the stored mode agree with the configured one or raises. A match changes nothing, a
// missing row is filled in, and a mismatch either refuses the start or rebuilds the store,
// depending on recreateOnMismatch.
void BlobStore::checkEncryptionMode() {
    const StoredMode stored = loadEncryptionMode();
    if (stored.present && stored.mode && *stored.mode == _config.encryptionMode)
        return;
    if (stored.present) {
        // Another mode, or a value this store does not know: the files cannot be read as configured.
        if (_config.recreateOnMismatch != 1)
            fail("Encryption mode mismatch", KREL_LOCATION);
        warn("Encryption mode mismatch, recreating database");
        // The connection is closed before the database file is moved, so that nothing still works
        // on the old file under its new name.
        _db.reset();
        // The old database is kept beside the new one rather than deleted; only when it cannot move is
        // the start refused, since a new one cannot be made in its place.
        if (!ORM::hidden::moveAside((_root / sv(databaseName)).to_string()))
            fail("Encryption mode mismatch", KREL_LOCATION);
        (void)removeAllFilesInDirectory(_root);
        // Opens a new, empty database under the old name; the blob files had to go first, since no
        // record in it will name them.
        createTables();
    }
    // Reached with no mode row in the table, either because the store is new or because it has
    // just been rebuilt.
    storeEncryptionMode(_config.encryptionMode);
}

// Brings files and records into agreement in three steps: each listed file is examined and kept or
// deleted, each record is checked against the kept names, and the records found wanting are
// deleted together at the end. Afterwards a remaining record names a file that matched it or that
// could not be read this time.
void BlobStore::synchronizeRecords() {
    const krel::array<Record> records =
        takeOrRaise(ORM::fetch(*_db, ORM::select<Record>()), "Failed to load records", KREL_LOCATION);

    krel::filesystem2::delete_result listed = krel::filesystem2::delete_result::success;
    const auto entries = krel::filesystem2::folder::list(
        _root,
        [](const krel::filesystem2::folder::entry& e) {
            return e.kind == krel::filesystem2::folder::entry::file && !isDatabaseFileName(e.name);
        },
        &listed);
    if (listed != krel::filesystem2::delete_result::success) {
        // Without a complete listing every record would look as if its file were gone.
        warn("Failed to list %{}; records kept", _root.to_string());
        return;
    }

    // Groups the records by file name, since copies and equal content share one file. The pointers
    // lead into the records array above, which must stay unchanged while they are in use.
    std::map<std::string, std::vector<const Record*>> byName;
    for (const Record& r : records) {
        const krel::array<unsigned char>& local = r.localName.get();
        byName[std::string(reinterpret_cast<const char*>(local.data()),
                           static_cast<std::size_t>(local.size()))]
            .push_back(&r);
    }

    // Names of files that stay: examined and matching, or present but unreadable for now.
    krel::array<krel::string> kept;
    // Buckets of records to delete. A set, because one record can be condemned for more than one
    // reason and should be deleted once.
    std::set<std::string> doomed;
    for (const auto& e : entries) {
        const krel::filesystem2::path file = _root / e.name;
        FileInfo info;
        const FileCheck check = loadFileInfo(file, info);
        // The records need no attention here: the name stays out of kept, so the pass over the
        // records below condemns those that use it.
        if (check == FileCheck::notAFile) {
            warn("Failed to load info for %{}", e.name);
            deleteQuietly(file);
            continue;
        }
        if (check == FileCheck::unreadable) {
            // A permission or I/O failure says nothing about the content: keep the file and its
            // records, and look again at the next start.
            warn("Failed to load info for %{}; kept", e.name);
            kept.push_back(e.name);
            continue;
        }
        const auto named = byName.find(std::string(e.name.data(), static_cast<std::size_t>(e.name.size())));
        // Such a file can remain from a write that was cut off before its record was inserted, or
        // from a quiet delete that failed.
        if (named == byName.end()) {
            warn("No record found for %{}; removing", e.name);
            if (!deleteFile(file))
                fail("Failed to remove file", KREL_LOCATION);
            continue;
        }
        // Every record naming the file is held to it, not only the first: a record whose digest or size
        // is not the file's would otherwise read back bytes that are not its own.
        const auto matches = [&info](const Record& r) {
            // The digest covers the decrypted content, as it did when writeFile recorded it, so
            // the comparison holds in both modes.
            return same(r.sha256.get(), info.sha256) && r.size.get() == info.size;
        };
        const auto sameDigest = [&info](const Record& r) { return same(r.sha256.get(), info.sha256); };
        bool matched = false;
        // One fitting record is enough to keep the file. If a file has 10 bytes and two records
        // with its digest say 10 and 12, the file stays for the first and the second is condemned
        // below.
        for (const Record* r : named->second)
            matched = matched || matches(*r);
        if (!matched) {
            warn(sameDigest(*named->second.front()) ? "Size mismatch for %{}; removing file"
                                                    : "Hash mismatch for %{}; removing file",
                 e.name);
            if (!deleteFile(file))
                fail("Failed to remove file", KREL_LOCATION);
            continue;
        }
        kept.push_back(e.name);
        for (const Record* r : named->second) {
            if (matches(*r))
                continue;
            // The file stays for the records it fits; this one goes as if its file were gone.
            warn(sameDigest(*r) ? "Size mismatch for %{}; removing record"
                                : "Hash mismatch for %{}; removing record",
                 e.name);
            doomed.insert(
                std::string(r->bucket.get().data(), static_cast<std::size_t>(r->bucket.get().size())));
        }
    }

    // A bucket that does not parse is condemned even if its file is fine: toBlob raises on it, so
    // one such row would make getAllBlobs fail altogether. Its file, if no other record names it,
    // is deleted at the next start.
    for (const Record& r : records) {
        const krel::string& bucket = r.bucket.get();
        krel::uuid parsed;
        if (!krel::uuid::parse(bucket, parsed))
            doomed.insert(std::string(bucket.data(), static_cast<std::size_t>(bucket.size())));
        // Only names from the listing are in kept, so a record whose local name is "..", a
        // database file or something in a subfolder finds no match and is removed without its path
        // being touched.
        const krel::string local = textOf(r.localName.get());
        bool found = false;
        for (const krel::string& name : kept)
            if (same(name, local)) {
                found = true;
                break;
            }
        if (!found) {
            warn("No file found for %{}; removing record", local);
            doomed.insert(std::string(bucket.data(), static_cast<std::size_t>(bucket.size())));
        }
    }

    // The deletions are gathered in one builder and executed once. Where a table refers to the
    // records with a cascade, as blob_chunk does, its rows go along with them.
    ORM::QueryBuilder deletions;
    for (const std::string& bucket : doomed) {
        const krel::string text(sv(bucket));
        warn("Deleting %{} from DB", text);
        deletions = std::move(deletions).with(
            ORM::deleteFrom<Record>().where(ORM::equals(&Record::bucket, text)).toQuery());
    }
    (void)takeOrRaise(deletions.execute(*_db), "Failed to delete records", KREL_LOCATION);
}

// ---- private steps ----------------------------------------------------------------------------------

krel::sensitive_pod_buffer<unsigned char> BlobStore::fileKey(krel::string_ref localName) const {
    // Each file gets a key of its own, so that two files never share a keystream although the cipher
    // has no nonce: the names are fresh random UUIDs, one per written file.
    krel::hash::hmac::computer<krel::hash::sha256::computer_optimized> mac(_key.view());
    // The label, with its closing zero byte, separates this use of the store key from others and
    // marks where the name begins. It is part of every file's key, so changing it makes existing
    // encrypted files unreadable.
    static constexpr unsigned char label[] = {'b', 'l', 'o', 'b', '-', 'f', 'i', 'l', 'e', 0};
    mac.update(label, sizeof label);
    mac.update(reinterpret_cast<const unsigned char*>(localName.data()),
               static_cast<std::size_t>(localName.size()));
    krel::sensitive_pod_buffer<unsigned char> out;
    // HMAC-SHA256 yields 32 bytes, and finish writes through the bare pointer, so the room must
    // exist beforehand.
    out.resize(32);
    mac.finish(out.data());
    return out;
}

// Only joins, checking nothing. Names read from a record must have passed usableLocalName first;
// loadRecord sees to that for the records it returns.
krel::filesystem2::path BlobStore::filePath(krel::string_ref localName) const {
    return _root / localName;
}

// Takes over the file handle and returns a stream that owns it. In Full mode the name must be the
// one the file was written under, because the key derives from it; records sharing a file
// therefore pass its local name, not their own bucket.
krel::deserializer2 BlobStore::readerFor(krel::string_ref localName,
                                         krel::filesystem2::file::file_handle file) const {
    using FileReader = krel::filesystem2::file::deserializer_<krel::filesystem2::file::file_handle>;
    krel::deserializer2 reader = krel::deserializer2::make<FileReader>(std::move(file));
    if (_config.encryptionMode != EncryptionMode::Full)
        return reader;
    const krel::sensitive_pod_buffer<unsigned char> k = fileKey(localName);
    return krel::deserializer2::make<krel::decrypting_deserializer>(std::move(reader), k.view());
}

// Computes digest and size of a file's plain content. The result separates what may be deleted
// (notAFile) from what must be kept for now (unreadable), and out is filled only for examined.
BlobStore::FileCheck BlobStore::loadFileInfo(const krel::filesystem2::path& file, FileInfo& out) {
    if (!file.is_valid())
        return FileCheck::notAFile;
    const krel::string text = file.to_string();
    switch (posix::entryState(text)) {
    case posix::EntryState::regular:
        break;
    case posix::EntryState::unknown:
        return FileCheck::unreadable;
    case posix::EntryState::missing:
    case posix::EntryState::other:
        return FileCheck::notAFile;
    }
    krel::filesystem2::file::open_result opened;
    krel::filesystem2::file::file_handle handle = krel::filesystem2::file::open(text, readMode, &opened);
    // The file can vanish between the look at its entry and the open; that counts as missing,
    // while other failures, such as a lack of permission, leave its content undecided.
    if (!handle)
        return opened == krel::filesystem2::file::open_result::not_found ? FileCheck::notAFile
                                                                         : FileCheck::unreadable;
    try {
        const krel::string name = file.segments().back();
        krel::deserializer2 reader = readerFor(name, std::move(handle));
        krel::hash::sha256::computer_optimized sha;
        std::array<unsigned char, chunkSize> buffer;
        std::int64_t size = 0;
        for (;;) {
            const std::int32_t n = reader.read(krel::array_ref<unsigned char>(buffer.data(), chunkSize));
            if (n <= 0)
                break;
            sha.update(buffer.data(), static_cast<std::size_t>(n));
            size += n;
        }
        // The buffer last held plain content, which should not linger on the stack.
        krel::hidden::bytes::wipe(buffer.data(), buffer.size());
        unsigned char digest[32];
        sha.finish(digest);
        out.path = file;
        out.sha256 = upperHex(digest);
        out.size = size;
        return FileCheck::examined;
    } catch (const krel::exception&) {
        return FileCheck::unreadable;
    }
}

// Draws random identifiers until one is not in use as a bucket. Nothing is reserved: the
// identifier is taken only once the caller has inserted its record.
krel::uuid BlobStore::generateBucket() {
    for (;;) {
        const krel::uuid candidate = krel::uuid::random();
        const double taken =
            takeOrRaise(ORM::fetchAggregate(*_db, ORM::count<Record>().where(
                                                      ORM::equals(&Record::bucket, bucketText(candidate)))),
                        "Failed to count records", KREL_LOCATION);
        if (taken < 1)
            return candidate;
    }
}

// Writes the stream's whole content to a new file under the given name and returns the digest and
// size of the plain bytes. The stream must be seekable. On failure an exception leaves and the
// partial file is deleted, so callers need no clean-up of their own for this step.
BlobStore::Written BlobStore::writeFile(const krel::string& name, krel::deserializer2& bytes) {
    krel::seekable* rewind = bytes ? bytes.as_seekable() : nullptr;
    if (!rewind)
        fail("Source is not seekable", KREL_LOCATION);
    // The caller may have read from the stream already; without this, the blob would hold only the
    // remainder.
    rewind->seek_to(0);

    const krel::filesystem2::path file = filePath(name);
    krel::filesystem2::file::open_result opened;
    krel::filesystem2::file::file_handle handle = krel::filesystem2::file::open(file, writeMode, &opened);
    if (!handle)
        fail("Failed to open file", KREL_LOCATION);

    Written out;
    // The inner block ends the writer before the file is synced and closed. The writer holds the
    // handle by reference, so the handle outlives it.
    try {
        {
            using FileWriter = krel::filesystem2::file::serializer_<krel::filesystem2::file::file_handle&>;
            krel::serializer2 sink = krel::serializer2::make<FileWriter>(handle);
            if (_config.encryptionMode == EncryptionMode::Full) {
                const krel::sensitive_pod_buffer<unsigned char> k = fileKey(name);
                sink = krel::serializer2::make<krel::encrypting_serializer>(std::move(sink), k.view());
            }
            krel::hash::sha256::computer_optimized sha;
            std::array<unsigned char, chunkSize> buffer;
            for (;;) {
                const std::int32_t n = bytes.read(krel::array_ref<unsigned char>(buffer.data(), chunkSize));
                if (n <= 0)
                    break;
                // A short write counts as a failure. Carrying on would leave a gap that the
                // digest, taken from the source bytes, does not show until the next start.
                if (sink.write(krel::array_const_ref<unsigned char>(buffer.data(), n)) != n)
                    fail("Failed to write file", KREL_LOCATION);
                sha.update(buffer.data(), static_cast<std::size_t>(n));
                out.size += n;
            }
            krel::hidden::bytes::wipe(buffer.data(), buffer.size());
            unsigned char digest[32];
            sha.finish(digest);
            out.sha256 = upperHex(digest);
        }
        // The record that follows must never name bytes still in the page cache only.
        if (posix::syncFileAndFolder(handle.get(), _root.to_string()) != 0)
            fail("Failed to write file", KREL_LOCATION);
        // Closing can still report a write error, so its status is checked before the content is
        // declared stored.
        if (krel::filesystem2::file::close(handle) != krel::filesystem2::file::close_status::closed)
            fail("Failed to write file", KREL_LOCATION);
    } catch (...) {
        (void)krel::filesystem2::file::close(handle);
        // The file is incomplete or not known to be on disk, and no record names it yet, so it can
        // go before the exception travels on.
        deleteQuietly(file);
        throw;
    }
    return out;
}

// Fetches the record of a bucket and checks its file, which makes it more than a look-up: a record
// with an unusable name or without a file is deleted and reported as absent. A returned record
// therefore has a local name fit for filePath.
krel::optional<BlobStore::BlobRecord::Schema> BlobStore::loadRecord(const krel::uuid& bucket) {
    const krel::string text = bucketText(bucket);
    auto rows = takeOrRaise(
        ORM::fetch(*_db, ORM::select<Record>().where(ORM::equals(&Record::bucket, text)).limit(1)),
        "Failed to load records", KREL_LOCATION);
    if (rows.empty())
        return {};
    Record row = std::move(rows[0]);
    const krel::string local = textOf(row.localName.get());
    // An unusable name is treated as no file at all without being turned into a path, so the
    // record goes and nothing on disk is touched.
    const bool usable = usableLocalName(local);
    const posix::EntryState state =
        usable ? posix::entryState(filePath(local).to_string()) : posix::EntryState::other;
    // A file that cannot be examined right now may well be intact: only a missing file or something
    // that is no file at all drops the record.
    if (state == posix::EntryState::regular || state == posix::EntryState::unknown)
        return row;
    warn("File %{} is missing or corrupt", local);
    auto dropped = ORM::QueryBuilder()
                       .with(ORM::deleteFrom<Record>().where(ORM::equals(&Record::bucket, text)).toQuery())
                       .execute(*_db);
    (void)takeOrRaise(std::move(dropped), "Failed to delete record", KREL_LOCATION);
    // Something other than a regular file sits under a valid blob name and would block nothing but
    // the clean state of the folder, so its removal is attempted. A missing file needs no delete.
    if (usable && state == posix::EntryState::other)
        deleteQuietly(filePath(local));
    return {};
}

// The digest must be in upper case, as stored. The failure text is a parameter because callers
// report the same query under different messages.
krel::array<BlobStore::BlobRecord::Schema> BlobStore::recordsWithDigest(const krel::string& sha256,
                                                                        const char* failure) {
    return takeOrRaise(ORM::fetch(*_db, ORM::select<Record>().where(ORM::equals(&Record::sha256, sha256))),
                       failure, KREL_LOCATION);
}

// Turns a database row into the caller's view of a blob. The local name is not carried over, which
// updateBlob relies on; a bucket that is no UUID raises.
BlobStore::Blob BlobStore::toBlob(const BlobRecord::Schema& row) {
    Blob out;
    if (!krel::uuid::parse(row.bucket.get(), out.bucket))
        fail("Failed to parse bucket", KREL_LOCATION);
    out.sha256 = row.sha256.get();
    const krel::array<unsigned char>& name = row.originalName.get();
    krel::convert::append_utf8_as_utf16(
        out.name, krel::array_const_ref<char>(reinterpret_cast<const char*>(name.data()), name.size()));
    out.size = row.size.get();
    out.created = row.created.get();
    const krel::optional<krel::string>& mime = row.mimeType.get();
    // The column is empty for names without a known extension, and a stored text may fail to
    // parse; both cases give the general binary type.
    if (!mime || !out.mimeType.parse(*mime))
        (void)out.mimeType.parse(krel::string_ref("application/octet-stream"));
    return out;
}

// Builds a row without inserting it. Bucket and local name are separate arguments because they
// differ when the content is shared with an older blob. The content type is derived from the name
// alone, never from the content.
BlobStore::BlobRecord::Schema BlobStore::makeRecord(const krel::string& bucket, const krel::string& sha256,
                                                    krel::array<unsigned char> localName,
                                                    const krel::array<char16_t>& name,
                                                    std::int64_t size) const {
    krel::string utf8;
    krel::convert::append_utf16_as_utf8(utf8, name);
    Record row;
    row.bucket = bucket;
    row.sha256 = sha256;
    row.localName = std::move(localName);
    row.mimeType = mimeColumn(utf8);
    row.originalName = bytesOf(utf8);
    row.size = size;
    row.created = krel::time::now_seconds64();
    return row;
}

// ---- blob operations --------------------------------------------------------------------------------

namespace {

// Inserts one record; "Failed to insert record" on failure.
void insertRecord(ORM::Database::Db& db, const Record& row) {
    auto inserted = ORM::QueryBuilder().with(ORM::insert(ORM::InsertValues<Record>().add(row))).execute(db);
    (void)takeOrRaise(std::move(inserted), "Failed to insert record", KREL_LOCATION);
}

// The local name of stored content with this digest whose file is still there, if any. Content whose
// file went missing behind the store's back must not swallow the new bytes: the new file is kept then,
// and the stale records go at their next look-up.
krel::optional<krel::array<unsigned char>> presentLocalName(const krel::array<Record>& withDigest,
                                                            const krel::filesystem2::path& root) {
    // Records with one digest can name different files, for instance after one went missing and
    // the content was added again, so the search goes on until a file is found. A file in an
    // unknown state counts as present, as in loadRecord.
    for (const Record& r : withDigest) {
        const krel::string local = textOf(r.localName.get());
        if (!usableLocalName(local))
            continue;
        const posix::EntryState state = posix::entryState((root / local).to_string());
        if (state == posix::EntryState::regular || state == posix::EntryState::unknown)
            return r.localName.get();
    }
    return {};
}

} // namespace

// The digest is known only after the whole stream has been read, so the content is always written
// first and compared afterwards. If new file U turns out to equal stored file L, U is deleted and
// the new record gets bucket U with local name L.
BlobStore::Blob BlobStore::addBlob(const krel::array<char16_t>& name, krel::deserializer2& bytes) {
    KREL_ASSERT_SEQUENCE(_sequence);
    const krel::string bucket = bucketText(generateBucket());
    const Written written = writeFile(bucket, bytes);
    krel::array<unsigned char> local = bytesOf(bucket);
    // True while the file just written is the only copy this call may rely on. Once a shared file
    // is used, the error path must not delete anything.
    bool ownFile = true;
    try {
        const auto shared =
            presentLocalName(recordsWithDigest(written.sha256, "Failed to count records"), _root);
        if (shared) {
            deleteQuietly(filePath(bucket));
            ownFile = false;
            local = *shared;
        }
        const Record row = makeRecord(bucket, written.sha256, std::move(local), name, written.size);
        insertRecord(*_db, row);
        return toBlob(row);
    } catch (...) {
        // A file without a record would only wait for the next start to be deleted.
        if (ownFile)
            deleteQuietly(filePath(bucket));
        throw;
    }
}

// Adds a file from outside the store under its last path segment as name. The source is only read
// and stays where it is.
BlobStore::Blob BlobStore::addFile(const krel::filesystem2::path& file) {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (!file.is_valid() || file.segments().empty())
        fail("Invalid path", KREL_LOCATION);
    // Both sides with their links resolved and compared byte for byte: this file system tells letter
    // cases apart, and a link from outside into the store must count as inside.
    const krel::optional<krel::string> where = posix::absolutePath(file.to_string());
    const krel::optional<krel::string> rootText = posix::absolutePath(_root.to_string());
    if (!where || !rootText)
        fail("Invalid path", KREL_LOCATION);
    const krel::filesystem2::path resolved(*where);
    const krel::filesystem2::path resolvedRoot(*rootText);
    // Whole segments are compared, so a store at /data/blobs does not claim a file in
    // /data/blobs2.
    if (resolved.same_root(resolvedRoot) && resolved.starts_with_segments(resolvedRoot))
        fail("Blob is from inside BlobStore", KREL_LOCATION);

    krel::filesystem2::file::open_result opened;
    krel::filesystem2::file::file_handle handle = krel::filesystem2::file::open(file, readMode, &opened);
    if (!handle)
        fail("Failed to open file", KREL_LOCATION);
    using FileReader = krel::filesystem2::file::deserializer_<krel::filesystem2::file::file_handle>;
    krel::deserializer2 reader = krel::deserializer2::make<FileReader>(std::move(handle));
    // The name comes from the path as given, not from the resolved one, so a link keeps its own
    // name while its target's content is stored.
    return addBlob(krel::convert::to_wide(file.segments().back()), reader);
}

// Copies the record only: the new bucket names the same file, digest and size, while name, content
// type and creation time are new. No content is read or written, and the file stays until the last
// record with its digest is removed.
krel::optional<BlobStore::Blob> BlobStore::copyBlob(const krel::uuid& bucket,
                                                    const krel::array<char16_t>& name) {
    KREL_ASSERT_SEQUENCE(_sequence);
    const krel::optional<Record> found = loadRecord(bucket);
    if (!found)
        return {};
    const Record row = makeRecord(bucketText(generateBucket()), found->sha256.get(), found->localName.get(),
                                  name, found->size.get());
    insertRecord(*_db, row);
    return toBlob(row);
}

// Nothing is returned for an unknown bucket, nor for one whose file has gone; the latter loses its
// record in the process.
krel::optional<BlobStore::Blob> BlobStore::getBlob(const krel::uuid& bucket) {
    KREL_ASSERT_SEQUENCE(_sequence);
    const krel::optional<Record> found = loadRecord(bucket);
    if (!found)
        return {};
    return toBlob(*found);
}

// Lists the records as they are without looking at their files, so a listed blob may still turn
// out missing when it is opened.
krel::array<BlobStore::Blob> BlobStore::getAllBlobs() {
    KREL_ASSERT_SEQUENCE(_sequence);
    const auto rows =
        takeOrRaise(ORM::fetch(*_db, ORM::select<Record>()), "Failed to load records", KREL_LOCATION);
    krel::array<Blob> out;
    out.reserve(rows.size());
    for (const Record& r : rows)
        out.push_back(toBlob(r));
    return out;
}

krel::array<BlobStore::Blob> BlobStore::findBlobsBySha256(const krel::string& sha256) {
    KREL_ASSERT_SEQUENCE(_sequence);
    krel::string upper = sha256;
    // Only a to f need raising in a hex digest: "ab12" becomes "AB12". Without this, a digest in
    // lower case would find nothing.
    for (std::int32_t i = 0; i < upper.size(); ++i)
        if (upper[i] >= 'a' && upper[i] <= 'z')
            upper[i] = static_cast<char>(upper[i] - 'a' + 'A');
    const auto rows = recordsWithDigest(upper, "Failed to load records");
    krel::array<Blob> out;
    out.reserve(rows.size());
    for (const Record& r : rows)
        out.push_back(toBlob(r));
    return out;
}

// Gives a stream of the plain content that owns its open file. An absent blob yields nothing,
// while a file that exists but cannot be opened raises.
krel::optional<krel::deserializer2> BlobStore::openBlob(const krel::uuid& bucket) {
    KREL_ASSERT_SEQUENCE(_sequence);
    const krel::optional<Record> found = loadRecord(bucket);
    if (!found)
        return {};
    const krel::string local = textOf(found->localName.get());
    krel::filesystem2::file::open_result opened;
    krel::filesystem2::file::file_handle handle =
        krel::filesystem2::file::open(filePath(local), readMode, &opened);
    if (!handle)
        fail("Failed to open file", KREL_LOCATION);
    return readerFor(local, std::move(handle));
}

krel::optional<krel::filesystem2::path> BlobStore::getBlobPath(const krel::uuid& bucket) {
    KREL_ASSERT_SEQUENCE(_sequence);
    // In Full mode the file holds encrypted bytes, which would be of no use to someone opening the
    // path directly.
    if (_config.encryptionMode == EncryptionMode::Full)
        return {};
    const krel::optional<Record> found = loadRecord(bucket);
    if (!found)
        return {};
    return filePath(textOf(found->localName.get()));
}

// Replaces a blob's content while its bucket, name, content type and creation time stay. The new
// bytes go into a new file rather than over the old one, which other records may share and whose
// key belongs to its name.
krel::optional<BlobStore::Blob> BlobStore::updateBlob(const krel::uuid& bucket, krel::deserializer2& bytes) {
    KREL_ASSERT_SEQUENCE(_sequence);
    const krel::optional<Record> found = loadRecord(bucket);
    if (!found)
        return {};
    const krel::string name = bucketText(generateBucket());
    const Written written = writeFile(name, bytes);
    // Equal digests mean nothing changes: the new copy is dropped and the record stays as it was.
    if (same(written.sha256, found->sha256.get())) {
        deleteQuietly(filePath(name));
        return toBlob(*found);
    }

    // The record moves to the new content first; the old file goes only once nothing names it, so a
    // failure anywhere before leaves the blob readable with its old bytes.
    krel::array<unsigned char> local = bytesOf(name);
    // As in addBlob, the error path may delete only the file written by this call, never one
    // shared with other records.
    bool ownFile = true;
    try {
        const auto shared =
            presentLocalName(recordsWithDigest(written.sha256, "Failed to count records"), _root);
        if (shared) {
            deleteQuietly(filePath(name));
            ownFile = false;
            local = *shared;
        }
        auto updated = ORM::QueryBuilder()
                           .with(ORM::update<Record>()
                                     .set(&Record::sha256, written.sha256)
                                     .set(&Record::localName, local)
                                     .set(&Record::size, written.size)
                                     .where(ORM::equals(&Record::bucket, found->bucket.get()))
                                     .toQuery())
                           .execute(*_db);
        (void)takeOrRaise(std::move(updated), "Failed to update record", KREL_LOCATION);
    } catch (...) {
        if (ownFile)
            deleteQuietly(filePath(name));
        throw;
    }

    const krel::string oldLocal = textOf(found->localName.get());
    if (usableLocalName(oldLocal)) {
        // Run after the update, so this blob no longer counts under its old digest unless others
        // do. Searching by digest is enough, because records come to share a file only through
        // equal content; the local names then tell whether this very file is still in use.
        auto remaining =
            ORM::fetch(*_db, ORM::select<Record>().where(ORM::equals(&Record::sha256, found->sha256.get())));
        if (remaining) {
            bool stillNamed = false;
            for (const Record& r : remaining.value())
                stillNamed = stillNamed || same(textOf(r.localName.get()), oldLocal);
            if (!stillNamed)
                deleteQuietly(filePath(oldLocal));
        }
        // When the count fails the update has still happened: the old file is left for the next
        // start-up check, which deletes it once no record names it.
    }

    // The returned view is built from the old row with the new digest and size. The local name in
    // it is out of date, but toBlob does not read it.
    Record row = *found;
    row.sha256 = written.sha256;
    row.size = written.size;
    return toBlob(row);
}

// Returns false when the bucket is unknown or its file had already gone, in which case loadRecord
// has removed the record.
bool BlobStore::removeBlob(const krel::uuid& bucket) {
    KREL_ASSERT_SEQUENCE(_sequence);
    const krel::optional<Record> found = loadRecord(bucket);
    if (!found)
        return false;
    // Counted before the delete, so this record is included: 1 means nobody else has the content.
    // With two copies the first removal counts 2 and leaves the file, and the second counts 1 and
    // deletes it.
    const double users =
        takeOrRaise(ORM::fetchAggregate(
                        *_db, ORM::count<Record>().where(ORM::equals(&Record::sha256, found->sha256.get()))),
                    "Failed to count records", KREL_LOCATION);
    // The record goes first: a failed delete then leaves the blob whole instead of a record without
    // its file.
    auto dropped =
        ORM::QueryBuilder()
            .with(
                ORM::deleteFrom<Record>().where(ORM::equals(&Record::bucket, found->bucket.get())).toQuery())
            .execute(*_db);
    (void)takeOrRaise(std::move(dropped), "Failed to delete record", KREL_LOCATION);
    const krel::string local = textOf(found->localName.get());
    if (users < 2 && usableLocalName(local))
        deleteQuietly(filePath(local));
    return true;
}

// Empties the record table and then the folder, subfolders included. The table holding the
// encryption mode is not touched, so the store remains usable in the same mode.
void BlobStore::removeAllBlobs() {
    KREL_ASSERT_SEQUENCE(_sequence);
    auto dropped = ORM::QueryBuilder().with(ORM::deleteFrom<Record>().toQuery()).execute(*_db);
    (void)takeOrRaise(std::move(dropped), "Failed to delete records", KREL_LOCATION);
    // A path one segment longer than the root lies directly in it, and only there is a database
    // name spared. With a root of 3 segments, a "_blob_store" at 4 segments stays and one at 5 is
    // removed.
    const std::int32_t depth = _root.segment_count();
    (void)krel::filesystem2::folder::remove_contents(
        _root, [depth](const krel::filesystem2::path& p, const krel::filesystem2::folder::entry& e) {
            if (e.kind == krel::filesystem2::folder::entry::folder)
                return krel::filesystem2::folder::remove_entry_action::recurse_and_remove_if_empty;
            if (p.segment_count() == depth + 1 && isDatabaseFileName(e.name))
                return krel::filesystem2::folder::remove_entry_action::skip;
            return krel::filesystem2::folder::remove_entry_action::remove;
        });
}

} // namespace Rurezizer::Filesystem
