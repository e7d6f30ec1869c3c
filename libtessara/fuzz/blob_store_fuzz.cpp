// libFuzzer target: the blob store's start-up check and look-ups over hostile records and files. The
// input describes records written straight into the table (any local_name bytes, any bucket text, a
// right or wrong digest and size) and files put into the root folder; then a store is built over them.
// Properties:
//  - the database, its companions, the folder and a file beside the folder are never deleted;
//  - every record that survives the check and can be looked up reads back bytes whose SHA-256 and size
//    are the record's (cross-checked with a digest computed here, apart from the store);
//  - removing every blob leaves no record and no blob file.
//
// Input: byte 0 chooses the mode (bit 0: DbOnly); then up to 8 entries separated by '\n', each a flag
// byte and a name. Flags: bit 0 a file of that name holds the name's bytes, bit 1 the record carries
// that file's digest and size, bit 2 the bucket is an upper-case UUID, bit 3 the bucket is the name.
// Seeds: the start-up table of blob_store_test.cpp, in this form.
#include "shared/Filesystem/BlobStore.h"

#include "fuzz_string_cache.h"
#include "fuzz_support.h"

#include "krel_folder.h"
#include "krel_hash_sha2.h"
#include "krel_hex.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace {

using Rurezizer::Filesystem::BlobStore;
namespace fs = std::filesystem;

const unsigned char key[32] = {9, 8, 7, 6,  5,  4,  3,  2,  1,  0,  1,  2,  3,  4,  5,  6,
                               7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22};

// The stores live on a memory file system when there is one: SQLite and the store flush to disk at
// every commit, which on a real disk costs more than everything else an input does.
std::string tempRoot() {
    std::error_code ignored;
    if (fs::is_directory("/dev/shm", ignored))
        return "/dev/shm";
    const char* tmp = std::getenv("TMPDIR");
    return tmp && *tmp ? tmp : "/tmp";
}

const std::string& base() {
    static const std::string folder = [] {
        std::string pattern = tempRoot() + "/blob_fuzz.XXXXXX";
        if (!::mkdtemp(pattern.data()))
            std::abort();
        return pattern;
    }();
    return folder;
}

krel::string_ref sref(const std::string& s) {
    return krel::string_ref(s.data(), static_cast<std::int32_t>(s.size()));
}

std::string sha256Hex(std::string_view bytes) {
    krel::hash::sha256::computer_optimized sha;
    sha.update(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    unsigned char digest[32];
    sha.finish(digest);
    krel::string out;
    krel::hex::append_encoded(out, krel::array_const_ref<unsigned char>(digest, 32), false);
    return std::string(out.data(), static_cast<std::size_t>(out.size()));
}

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::unique_ptr<BlobStore> open(const std::string& root, BlobStore::EncryptionMode mode) {
    return std::make_unique<BlobStore>(
        krel::filesystem2::path(sref(root)), krel::array_const_ref<unsigned char>(key, 32),
        krel::weak_ptr<Rurezizer::Filesystem::PathService>(), BlobStore::Config{mode, 1});
}

bool plainName(const std::string& name) {
    return !name.empty() && name.find('/') == std::string::npos && name.find('\0') == std::string::npos &&
           name != "." && name != ".." && name.size() < 200 &&
           !Rurezizer::Filesystem::isDatabaseFileName(sref(name));
}

// One store per mode kept open for the whole run, whose database is the template of every input's:
// its table is refilled and the file copied under the root. A store opened afresh per input would
// derive the header keys of a new database and its first journal (PBKDF2) on top of those the store
// under test derives.
std::string writerRoot(BlobStore::EncryptionMode mode) {
    return base() + (mode == BlobStore::EncryptionMode::DbOnly ? "/writer-db_only" : "/writer-full");
}

BlobStore& writer(BlobStore::EncryptionMode mode) {
    static BlobStore* stores[2] = {};
    BlobStore*& store = stores[mode == BlobStore::EncryptionMode::DbOnly ? 1 : 0];
    if (!store)
        store = open(writerRoot(mode), mode).release();
    return *store;
}

// Whether the statement ran without an error.
bool run(ORM::Database::Db& db, const ORM::Database::Query& query) {
    krel::auto_ptr<ORM::Database::Cursor> cursor = db.query(query);
    (void)cursor->next();
    return cursor->isOk();
}

void removeBase() {
    std::error_code ignored;
    fs::remove_all(base(), ignored);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    (void)base();
    std::atexit(removeBase);
    (void)writer(BlobStore::EncryptionMode::Full);
    (void)writer(BlobStore::EncryptionMode::DbOnly);
    fuzz::fillStringCache();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1 || size > 2048)
        return 0;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto mode = (input[0] & 1) ? BlobStore::EncryptionMode::DbOnly : BlobStore::EncryptionMode::Full;
    const std::string root = base() + "/store";
    const std::string beside = base() + "/outside";
    std::error_code ignored;
    fs::remove_all(root, ignored);
    fs::create_directory(root, ignored);
    fs::permissions(root, fs::perms::owner_all, ignored);
    { std::ofstream(beside, std::ios::binary | std::ios::trunc) << "outside"; }

    {
        ORM::Database::Db& db = *writer(mode).getDatabase();
        // One transaction for all rows: a row clashing on its bucket fails alone and is simply not stored.
        FUZZ_CHECK(run(db, {krel::string("BEGIN TRANSACTION;"), {}}));
        FUZZ_CHECK(run(db, {krel::string("DELETE FROM blob_record;"), {}}));
        std::size_t at = 1;
        for (int n = 0; n < 8 && at < input.size(); ++n) {
            std::size_t end = input.find('\n', at);
            if (end == std::string_view::npos)
                end = input.size();
            const unsigned char flags = static_cast<unsigned char>(input[at]);
            const std::string name(input.substr(at + 1, end > at ? end - at - 1 : 0));
            at = end + 1;
            if (flags & 1 && plainName(name)) {
                std::ofstream(root + "/" + name, std::ios::binary | std::ios::trunc) << name;
            }
            krel::string bucket;
            if (flags & 8) {
                bucket = krel::string(sref(name));
            } else {
                krel::uuid::to_string(bucket, krel::uuid::random());
                if (flags & 4)
                    for (auto& c : bucket)
                        if (c >= 'a' && c <= 'f')
                            c = static_cast<char>(c - 'a' + 'A');
            }
            BlobStore::BlobRecord::Schema row;
            row.bucket = bucket;
            row.sha256 = krel::string(sref(flags & 2 ? sha256Hex(name) : std::string(64, '0')));
            row.localName = krel::array<unsigned char>(krel::array_const_ref<unsigned char>(
                reinterpret_cast<const unsigned char*>(name.data()), static_cast<std::int32_t>(name.size())));
            row.size = flags & 2 ? static_cast<std::int64_t>(name.size()) : 1;
            row.created = krel::time::unix_timestamp64{0};
            const ORM::QueryBuilder insert =
                ORM::QueryBuilder().with(ORM::insert(ORM::InsertValues<BlobStore::BlobRecord::Schema>().add(row)));
            for (const auto& q : insert.queries())
                (void)run(db, q);
        }
        FUZZ_CHECK(run(db, {krel::string("COMMIT;"), {}}));
        // Committed in rollback-journal mode, the file alone is the whole database.
        std::error_code copied;
        fs::copy_file(writerRoot(mode) + "/_blob_store", root + "/_blob_store", fs::copy_options::overwrite_existing,
                      copied);
        FUZZ_CHECK(!copied);
    }

    auto store = open(root, mode);
    FUZZ_CHECK(fs::is_regular_file(root + "/_blob_store"));
    for (const auto& blob : store->getAllBlobs()) {
        auto found = store->getBlob(blob.bucket);
        if (!found)
            continue;
        auto reader = store->openBlob(blob.bucket);
        FUZZ_CHECK(reader.has_value());
        std::string bytes;
        unsigned char buffer[512];
        for (std::int32_t n; (n = reader->read(krel::array_ref<unsigned char>(buffer, sizeof buffer))) > 0;)
            bytes.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n));
        FUZZ_CHECK(static_cast<std::int64_t>(bytes.size()) == found->size);
        FUZZ_CHECK(
            sha256Hex(bytes) ==
            std::string(found->sha256.data(), static_cast<std::size_t>(found->sha256.size())));
    }
    for (const auto& blob : store->getAllBlobs())
        (void)store->removeBlob(blob.bucket);
    // Records under an upper-case bucket cannot be looked up, so they are not removable one by one.
    store->removeAllBlobs();
    FUZZ_CHECK(store->getAllBlobs().empty());
    for (const auto& e : fs::directory_iterator(root))
        FUZZ_CHECK(Rurezizer::Filesystem::isDatabaseFileName(sref(e.path().filename().string())));
    FUZZ_CHECK(fs::is_regular_file(root + "/_blob_store"));
    FUZZ_CHECK(readAll(beside) == "outside");
    return 0;
}
