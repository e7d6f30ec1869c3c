// The blob store: what lands on disk (checked by Python's own AES-CTR and hashlib), content shared by
// digest, the start-up reconciliation of folder and table, encryption-mode changes, and failures that
// must leave every stored byte in place (an aborted update, a database locked by another process, a
// file that cannot be read for now).

#include "shared/Filesystem/BlobStore.h"
#include "shared/Filesystem/MimeTypes.h"

#include "fuzz_seed_support.h"
#include "orm_test_support.h"
#include "storage_test_support.h"

#include "krel_convert.h"
#include "krel_incident_dispatch.h"
#include "krel_message_pump.h"
#include "krel_result.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <set>
#include <string_view>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

using Rurezizer::Filesystem::BlobStore;
using krel_test::read_file;
using krel_test::shell_quote;
using storage_test::str;
using storage_test::TempFolder;
using storage_test::writeFile;
namespace fs = std::filesystem;

// The length is passed explicitly, so the conversion takes it from s.size() and does not stop at a
// zero byte in the name.
krel::array<char16_t> wide(const std::string& s) {
    return krel::convert::to_wide(krel::string_ref(s.data(), static_cast<std::int32_t>(s.size())));
}

// Undoes wide(), so a name read back from a record can be compared with the UTF-8 literal it was
// added under.
std::string narrow(const krel::array<char16_t>& s) {
    krel::string out;
    krel::convert::append_utf16_as_utf8(out, s);
    return str(out);
}

// The bytes are copied into an array that moves into the stream, so the stream does not depend on
// the argument and a temporary such as source(std::string(5000, 'C')) is fine. Reading uses a
// stream up, which is why the tests make a new one for each add or update, even for equal content.
krel::deserializer2 source(const std::string& bytes) {
    krel::array<unsigned char> copy(krel::array_const_ref<unsigned char>(
        reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<std::int32_t>(bytes.size())));
    return krel::deserializer2::make<krel::hidden::blob_deserializer<krel::array<unsigned char>>>(
        std::move(copy));
}

// Reads until read() returns zero or less. The buffer is smaller than the larger test contents, so
// 10000 bytes take at least ten reads and the reader must keep its position between them. A
// negative result ends the loop like the end of the data, so a failed read shows up as a short
// string in the caller's comparison.
std::string drain(krel::deserializer2& in) {
    std::string out;
    unsigned char buffer[1000];
    for (std::int32_t n; (n = in.read(krel::array_ref<unsigned char>(buffer, sizeof buffer))) > 0;)
        out.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n));
    return out;
}

std::string messageOf(const krel::exception& e) {
    krel::string text;
    e.message(text);
    return str(text);
}

// The text serves both as the key in the SQL of the tests and as a file name. As a file name it
// holds for a record that brought its own content in with addBlob. A record that shares content,
// or one that was updated, points through local_name to a file named otherwise.
std::string bucketOf(const BlobStore::Blob& b) {
    krel::string out;
    krel::uuid::to_string(out, b.bucket);
    return str(out);
}

std::string mimeOf(const BlobStore::Blob& b) {
    krel::string out;
    b.mimeType.append_to(out);
    return str(out);
}

// Upper-case hex SHA-256 through the system's own tool.
std::string sha256Of(const std::string& file) {
    int status = 0;
    // sha256sum prints the digest followed by the file name. cut keeps the 64 digits and tr raises
    // them to the upper case in which records hold their digests, so the result can be compared
    // directly once the line end is dropped.
    std::string out =
        storage_test::run("sha256sum " + shell_quote(file) + " | cut -c1-64 | tr a-f A-F", status);
    if (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

// Digest of zero bytes. Besides checking the empty blob, it serves the damage tests as a
// well-formed digest that none of their files has.
constexpr const char* emptySha = "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855";

// The store lives in a subfolder of the temporary folder, which leaves room beside it for files
// and links that must count as outside. Nothing here creates that subfolder: constructing the
// store does, also after a test has removed it.
struct BlobStoreTest : ::testing::Test {
    BlobStoreTest() {
        // Fills the key with 0xA0 up to 0xBF, so all 32 bytes differ.
        for (int i = 0; i < 32; ++i)
            key[i] = static_cast<unsigned char>(0xA0 + i);
    }

    std::string root() const { return folder / "blobs"; }
    std::string db() const { return root() + "/_blob_store"; }

    // Uses the key as it stands at the moment of the call, so a test can change a byte between two
    // calls to open the same folder with another key. With recreate at 1 a store of another
    // encryption mode is replaced by an empty one; with 0 the constructor throws.
    std::unique_ptr<BlobStore> open(BlobStore::EncryptionMode mode = BlobStore::EncryptionMode::Full,
                                    std::uint32_t recreate = 1) {
        return std::make_unique<BlobStore>(
            krel::filesystem2::path(krel::string_ref(root())), krel::array_const_ref<unsigned char>(key, 32),
            krel::weak_ptr<Rurezizer::Filesystem::PathService>(), BlobStore::Config{mode, recreate});
    }

    // Blob files in the root (the database's own files left out).
    std::set<std::string> blobFiles() const {
        // rfind with position 0 is a prefix test, so the database, its journal and databases put
        // aside under a longer name are all left out. Subfolders are not counted either. The set
        // makes the result independent of the order in which the folder is listed.
        std::set<std::string> out;
        for (const auto& e : fs::directory_iterator(root()))
            if (e.is_regular_file() && e.path().filename().string().rfind("_blob_store", 0) != 0)
                out.insert(e.path().filename().string());
        return out;
    }

    // Runs on the store's own connection, so no second one has to be opened with the key. An empty
    // result means success, which is what callers compare with when they change the table behind
    // the store's back.
    std::string sql(BlobStore& store, const std::string& statement) {
        return orm_test::run(*store.getDatabase(), statement.c_str());
    }

    // Gives the value as text, with an SQL NULL as the word NULL, so a missing mime_type can be
    // told from a stored one.
    std::string column(BlobStore& store, const std::string& query) {
        return orm_test::firstColumn(*store.getDatabase(), query);
    }

    TempFolder folder;
    unsigned char key[32];
};

TEST_F(BlobStoreTest, BytesComeBackInBothModesAndEmptyContentIsAFile) {
    for (auto mode : {BlobStore::EncryptionMode::Full, BlobStore::EncryptionMode::DbOnly}) {
        SCOPED_TRACE(static_cast<int>(mode));
        // Both rounds use the same folder. Without this the second round would start on a database
        // recorded in the other mode.
        fs::remove_all(root());
        auto store = open(mode);
        const std::string bytes(10000, 'x');
        auto in = source(bytes);
        const BlobStore::Blob blob = store->addBlob(wide("report.txt"), in);
        EXPECT_EQ(blob.size, 10000);
        const std::string file = root() + "/" + bucketOf(blob);
        // AES-CTR adds no padding and the file has no header, so an encrypted file is exactly as
        // long as its content.
        EXPECT_EQ(fs::file_size(file), 10000u);
        // Checks both directions in one line: in DbOnly the file must equal the content, in Full
        // it must differ from it.
        EXPECT_EQ(mode == BlobStore::EncryptionMode::DbOnly, read_file(file) == bytes);
        // The digest is that of the plain content. In Full mode the file holds ciphertext, so
        // hashing the file itself proves something in DbOnly mode alone.
        if (mode == BlobStore::EncryptionMode::DbOnly) {
            EXPECT_EQ(str(blob.sha256), sha256Of(file));
        }

        auto back = store->openBlob(blob.bucket);
        ASSERT_TRUE(back);
        EXPECT_EQ(drain(*back), bytes);
        // A path is of use to a caller only if the file behind it holds the plain bytes, so Full
        // mode must return none.
        auto path = store->getBlobPath(blob.bucket);
        EXPECT_EQ(static_cast<bool>(path), mode == BlobStore::EncryptionMode::DbOnly);
        if (path) {
            EXPECT_EQ(str(path->to_string()), file);
        }

        auto none = source("");
        const BlobStore::Blob empty = store->addBlob(wide(""), none);
        EXPECT_EQ(empty.size, 0);
        EXPECT_EQ(str(empty.sha256), emptySha);
        EXPECT_EQ(fs::file_size(root() + "/" + bucketOf(empty)), 0u);
        // An empty name has no extension, hence NULL in the column and not a default type.
        EXPECT_EQ(
            column(*store, "SELECT mime_type FROM blob_record WHERE bucket = '" + bucketOf(empty) + "'"),
            "NULL");

        // Everything survives a restart and its start-up check.
        store.reset();
        // The old store is reset first because the assignment alone would construct the new store
        // while the old one still had the database open.
        store = open(mode);
        EXPECT_EQ(store->getAllBlobs().size(), 2);
        auto again = store->openBlob(blob.bucket);
        ASSERT_TRUE(again);
        EXPECT_EQ(drain(*again), bytes);
        // A reader outlives its store.
        auto kept = store->openBlob(blob.bucket);
        store.reset();
        EXPECT_EQ(drain(*kept), bytes);
    }
}

TEST_F(BlobStoreTest, NamesGiveContentTypes) {
    // The column and the Blob's type differ where a name has no extension: the table keeps NULL
    // and the Blob reports application/octet-stream. An unknown extension such as xyz stores that
    // type itself, so the column tells the two cases apart. The last dot decides (a.b.png is a
    // PNG), letter case does not matter, and a leading dot or a dot at the end gives no extension.
    struct {
        const char* name;
        const char* column; // the stored mime_type
        const char* type;   // the Blob's
    } cases[] = {
        {"photo.JPG", "image/jpeg", "image/jpeg"},
        {"a.b.png", "image/png", "image/png"},
        {"notes", "NULL", "application/octet-stream"},
        {".hidden", "NULL", "application/octet-stream"},
        {"trailing.", "NULL", "application/octet-stream"},
        {"..", "NULL", "application/octet-stream"},
        {"archive.xyz", "application/octet-stream", "application/octet-stream"},
        {"sheet.xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet",
         "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
        {"\xc3\xa9t\xc3\xa9.Mp3", "audio/mpeg", "audio/mpeg"},
    };
    auto store = open();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The name doubles as the content, so the cases all have different bytes and none shares
        // the file of another.
        auto in = source(c.name);
        const BlobStore::Blob blob = store->addBlob(wide(c.name), in);
        EXPECT_EQ(narrow(blob.name), c.name);
        EXPECT_EQ(mimeOf(blob), c.type);
        EXPECT_EQ(column(*store, "SELECT mime_type FROM blob_record WHERE bucket = '" + bucketOf(blob) + "'"),
                  c.column);
        // The name column holds UTF-8, so the accented name must come back byte for byte.
        EXPECT_EQ(
            column(*store, "SELECT original_name FROM blob_record WHERE bucket = '" + bucketOf(blob) + "'"),
            c.name);
    }
    krel::mime::content_type unused;
    EXPECT_FALSE(Rurezizer::mimeTypeFromExtension(krel::string_ref(""), unused));
}

// Python decrypts every Full-mode file with its own AES-CTR under the per-file key and checks the
// digest and size the table records; the keystreams of equally long files must all differ.
TEST_F(BlobStoreTest, FullModeFilesAreReadByPythonAndNeverShareAKeystream) {
    auto store = open();
    const std::string first(5000, 'A');
    const std::string second(5000, 'B');
    // The third add repeats the first content and must reuse its file. Were it encrypted again
    // under a key already used for other bytes, the two files would share a keystream.
    for (const std::string* bytes : {&first, &second, &first}) {
        auto in = source(*bytes);
        (void)store->addBlob(wide("x.bin"), in);
    }
    // Updating rewrites the content under a fresh name, so it gets a fresh keystream too.
    auto in = source(std::string(5000, 'C'));
    const auto blob = store->addBlob(wide("y.bin"), in);
    auto changed = source(std::string(5000, 'D'));
    ASSERT_TRUE(store->updateBlob(blob.bucket, changed));
    // Four records and three files: the A content is shared by two records, B has its own file,
    // and the update has replaced the file with C by one with D.
    EXPECT_EQ(blobFiles().size(), 3u);

    const std::string script = folder / "check.py";
    // The key of a file is the HMAC-SHA256 of the store key over the text blob-file, a zero byte
    // and the file's name. The counter starts at zero for each file, so the name is all that
    // separates two keystreams, and a file renamed on disk could no longer be decrypted. The files
    // are equally long, so the XOR of ciphertext and plain text gives whole keystreams that can be
    // compared directly.
    writeFile(script, R"(import hashlib, hmac, os, sqlite3, sys
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
key = bytes.fromhex(sys.argv[1]); root = sys.argv[2]
streams = set()
for name in sorted(os.listdir(root)):
    if name.startswith('_blob_store'):
        continue
    data = open(os.path.join(root, name), 'rb').read()
    k = hmac.new(key, b'blob-file\x00' + name.encode(), hashlib.sha256).digest()
    d = Cipher(algorithms.AES(k), modes.CTR(bytes(16))).decryptor()
    plain = d.update(data) + d.finalize()
    stream = bytes(a ^ b for a, b in zip(data, plain))
    if stream in streams:
        print('reused keystream'); sys.exit(1)
    streams.add(stream)
    print(name, hashlib.sha256(plain).hexdigest().upper(), len(plain), chr(plain[0]))
)");
    std::string hexKey;
    // Two digits per byte, high half first, as bytes.fromhex reads them: 0xA0 becomes a0.
    for (unsigned char b : key) {
        static const char digits[] = "0123456789abcdef";
        hexKey += digits[b >> 4];
        hexKey += digits[b & 15];
    }
    int status = -1;
    const std::string out = storage_test::run(
        "/usr/bin/python3 " + shell_quote(script) + " " + hexKey + " " + shell_quote(root()), status);
    ASSERT_EQ(status, 0) << out;

    std::string expected;
    // The script prints one line per file, but two records share the A file and build the same
    // line, so the set brings four records down to three lines. It also sorts them, which matches
    // the script's sorted file names because each line starts with its file's name.
    std::set<std::string> lines;
    for (const auto& b : store->getAllBlobs()) {
        // The file name has to come from the table: the second A record uses the first one's file,
        // and the updated record's file has a new name, so neither is named after its bucket.
        const std::string local =
            column(*store, "SELECT local_name FROM blob_record WHERE bucket = '" + bucketOf(b) + "'");
        auto reader = store->openBlob(b.bucket);
        ASSERT_TRUE(reader);
        lines.insert(local + " " + str(b.sha256) + " " + std::to_string(b.size) + " " +
                     drain(*reader).substr(0, 1));
    }
    for (const auto& l : lines)
        expected += l + "\n";
    EXPECT_EQ(out, expected);
}

TEST_F(BlobStoreTest, EqualContentSharesOneFileUntilItsLastRecordGoes) {
    auto store = open(BlobStore::EncryptionMode::DbOnly);
    auto a = source("same bytes");
    auto b = source("same bytes");
    const auto first = store->addBlob(wide("one.txt"), a);
    const auto second = store->addBlob(wide("two.txt"), b);
    // A copy is a new record with its own bucket, and its type follows the new name. The content
    // is not written again.
    const auto copy = store->copyBlob(first.bucket, wide("three.pdf"));
    ASSERT_TRUE(copy);
    EXPECT_EQ(mimeOf(*copy), "application/pdf");
    EXPECT_FALSE(first.bucket == second.bucket);
    EXPECT_EQ(first.sha256.view(), second.sha256.view());
    // One file for three records, named after the bucket that brought the content in first. The
    // other two records refer to that name, as the path of the copy shows.
    EXPECT_EQ(blobFiles(), std::set<std::string>{bucketOf(first)});
    EXPECT_EQ(str(store->getBlobPath(copy->bucket)->to_string()), root() + "/" + bucketOf(first));

    // Works on a copy of the digest, which records keep in upper case. The lookup must find the
    // same three records from the lower-case form.
    krel::string lower = first.sha256;
    for (auto& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(store->findBlobsBySha256(lower).size(), 3);

    // The shared file carries the name of this first bucket and still has to stay, because two
    // records use it. It goes with the last of them, whichever that is. Removing the same bucket
    // twice reports false and must not count against the file a second time.
    EXPECT_TRUE(store->removeBlob(first.bucket));
    EXPECT_FALSE(store->removeBlob(first.bucket));
    EXPECT_TRUE(store->removeBlob(copy->bucket));
    EXPECT_EQ(blobFiles().size(), 1u);
    EXPECT_TRUE(store->removeBlob(second.bucket));
    EXPECT_TRUE(blobFiles().empty());
    EXPECT_FALSE(store->copyBlob(first.bucket, wide("x")));
}

TEST_F(BlobStoreTest, UpdatesMoveTheRecordAndLeaveNoStrayFile) {
    auto store = open();
    auto a = source("alpha");
    auto b = source("beta");
    const auto one = store->addBlob(wide("one"), a);
    const auto two = store->addBlob(wide("two"), b);

    auto same = source("alpha");
    // Updating with the bytes the record already has must neither add a file nor delete the one in
    // use, so there are still two files.
    const auto unchanged = store->updateBlob(one.bucket, same);
    ASSERT_TRUE(unchanged);
    EXPECT_EQ(unchanged->sha256.view(), one.sha256.view());
    EXPECT_EQ(blobFiles().size(), 2u);

    // New bytes equal to another blob's: the record takes over that file, its own goes.
    auto asTwo = source("beta");
    const auto merged = store->updateBlob(one.bucket, asTwo);
    ASSERT_TRUE(merged);
    EXPECT_TRUE(merged->bucket == one.bucket);
    EXPECT_EQ(narrow(merged->name), "one");
    EXPECT_EQ(merged->created, one.created);
    EXPECT_EQ(merged->sha256.view(), two.sha256.view());
    // The file with alpha lost its last record and is gone. The record one now points to the file
    // named after two, while its bucket, name and creation time stay as they were.
    EXPECT_EQ(blobFiles(), std::set<std::string>{bucketOf(two)});

    // A shared file stays for the other record.
    auto fresh = source("gamma");
    ASSERT_TRUE(store->updateBlob(one.bucket, fresh));
    // The record one gets a new file for gamma, and the beta file it shared must survive because
    // two still uses it. Deleting the old file without looking for other users would lose the
    // content of two.
    EXPECT_EQ(blobFiles().size(), 2u);
    auto reader = store->openBlob(two.bucket);
    EXPECT_EQ(drain(*reader), "beta");
    auto mine = store->openBlob(one.bucket);
    EXPECT_EQ(drain(*mine), "gamma");

    auto unknown = source("x");
    // An unknown bucket gives an empty result, not an exception, and creates no record.
    EXPECT_FALSE(store->updateBlob(krel::uuid::random(), unknown));
}

TEST_F(BlobStoreTest, AnUpdateRefusedByTheDatabaseLosesNothing) {
    auto store = open();
    auto a = source("original content");
    const auto blob = store->addBlob(wide("doc.txt"), a);
    // The trigger makes each UPDATE of the table fail, so the update breaks off at the point where
    // the record should move to the new content.
    ASSERT_EQ(
        sql(*store,
            "CREATE TRIGGER refuse BEFORE UPDATE ON blob_record BEGIN SELECT RAISE(ABORT, 'refused'); END;"),
        "");
    // Taken before the attempt. Equality afterwards means that the old file was not deleted early
    // and that no file with the replacement bytes was left behind.
    const auto before = blobFiles();

    auto replacement = source("replacement content");
    try {
        (void)store->updateBlob(blob.bucket, replacement);
        ADD_FAILURE() << "no exception";
    } catch (const krel::no_value_in_result_exception<krel::string>& e) {
        EXPECT_EQ(messageOf(e), "Failed to update record");
    }
    EXPECT_EQ(blobFiles(), before);
    auto reader = store->openBlob(blob.bucket);
    ASSERT_TRUE(reader);
    EXPECT_EQ(drain(*reader), "original content");

    // The same after a restart.
    store.reset();
    // The start-up check compares files with records, so a record and file that had come apart in
    // the failed update would be dropped here.
    store = open();
    auto again = store->openBlob(blob.bucket);
    ASSERT_TRUE(again);
    EXPECT_EQ(drain(*again), "original content");
}

// What the start-up check does with each kind of damage, in both modes.
TEST_F(BlobStoreTest, StartUpReconcilesTheFolderWithTheTable) {
    enum class Damage {
        none,
        stray,
        missing,
        shortened,
        sameSizeChanged,
        badBucket,
        subfolder,
        firstRecordDigest,
        secondRecordDigest,
        secondRecordSize,
    };
    // blob and twin share one file, blob's record coming first; the file stays while a record fits it.
    struct {
        const char* label;
        Damage damage;
        // Whether each of the two records should still be found after the restart. The file itself
        // is expected to exist as long as one of these is true. The bad bucket is given to the
        // third, unrelated record, so both stay true there.
        bool blobKept;
        bool twinKept;
    } cases[] = {
        {"intact", Damage::none, true, true},
        {"stray file", Damage::stray, true, true},
        {"file missing", Damage::missing, false, false},
        {"file cut short", Damage::shortened, false, false},
        {"bytes changed, size kept", Damage::sameSizeChanged, false, false},
        {"bucket not a uuid", Damage::badBucket, true, true},
        {"subfolder", Damage::subfolder, true, true},
        {"first record of a shared file with another digest", Damage::firstRecordDigest, false, true},
        {"second record of a shared file with another digest", Damage::secondRecordDigest, true, false},
        {"second record of a shared file with another size", Damage::secondRecordSize, true, false},
    };
    // The same cases for blob_store_fuzz, in its input form (a mode byte, then flag byte and name per
    // entry: bit 0 the file holds the name's bytes, bit 1 the record has its digest and size, bit 2 an
    // upper-case bucket, bit 3 the name as bucket), with shared content and hostile names beside them.
    using namespace std::string_view_literals;
    // The sv suffix takes the length from the literal, so seeds that start with a zero byte are
    // not cut to nothing. Some literals are split after a hex escape because the escape would
    // otherwise swallow the following hex digits: \x03 directly followed by a would be the single
    // character 0x3a.
    for (const std::string_view seed : {
             "\0\x03photo.jpg\n\x01stray\n\x02missing"sv,
             "\x01\x03" "a\n\x03" "a\n\x01" "b"sv,
             "\0\x0b" "0123e4567-e89b-12d3-a456-426614174000"sv,
             "\0\x02_blob_store\n\x02..\n\x02../outside"sv,
             "\0\x07" "ABC\n\x03" "abc\n\x01" "abc"sv,
             "\x01\x03" "a\n\x01" "a"sv,
             "\x01\x03" "ab\n\x01" "ab"sv,
             "\x01\x01" "ab\n\x03" "ab"sv,
         })
        record_fuzz_seed("blob_store_fuzz", seed);
    for (auto mode : {BlobStore::EncryptionMode::Full, BlobStore::EncryptionMode::DbOnly}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.label) +
                         (mode == BlobStore::EncryptionMode::Full ? " full" : " db_only"));
            fs::remove_all(root());
            auto store = open(mode);
            // Two sources with equal bytes, so blob and twin end up on one file named after blob's
            // bucket. The record other has content of its own and shows that damage to one file
            // does not spread to the next.
            auto a = source(std::string(3000, 'k'));
            auto b = source(std::string(3000, 'k'));
            const auto blob = store->addBlob(wide("a"), a);
            const auto twin = store->addBlob(wide("b"), b);
            auto o = source("other");
            const auto other = store->addBlob(wide("c"), o);
            const std::string file = root() + "/" + bucketOf(blob);
            switch (c.damage) {
            case Damage::none:
                break;
            case Damage::stray:
                writeFile(root() + "/stray.tmp", "junk");
                // Databases put aside earlier are the user's, not strays.
                writeFile(db() + ".unreadable-3", "old database");
                break;
            case Damage::missing:
                fs::remove(file);
                break;
            // Cuts 3000 bytes down to 100, so the size alone no longer fits either record.
            case Damage::shortened:
                fs::resize_file(file, 100);
                break;
            case Damage::sameSizeChanged: {
                std::string bytes = read_file(file);
                // Flips one bit, so the size still fits and the digest has to reveal the change.
                // In Full mode the same bit flips in the decrypted content, because CTR combines
                // the two by XOR: the k at position 10 reads as j.
                bytes[10] = static_cast<char>(bytes[10] ^ 1);
                writeFile(file, bytes);
                break;
            }
            case Damage::badBucket:
                ASSERT_EQ(sql(*store, "UPDATE blob_record SET bucket = 'not-a-uuid' WHERE bucket = '" +
                                          bucketOf(other) + "'"),
                          "");
                break;
            case Damage::subfolder:
                fs::create_directories(root() + "/keep/inner");
                writeFile(root() + "/keep/inner/f", "x");
                break;
            case Damage::firstRecordDigest:
            case Damage::secondRecordDigest:
                // The size in the record stays right, so the digest is all that is wrong. Both
                // positions are tried because the check must judge each record of a shared file by
                // itself, not let the first one decide for the rest.
                ASSERT_EQ(sql(*store, "UPDATE blob_record SET sha256 = '" + std::string(emptySha) +
                                          "' WHERE bucket = '" +
                                          bucketOf(c.damage == Damage::firstRecordDigest ? blob : twin) +
                                          "'"),
                          "");
                break;
            case Damage::secondRecordSize:
                // One byte less than the 3000 on disk, with the right digest, so the size has to
                // be compared for each record too.
                ASSERT_EQ(
                    sql(*store, "UPDATE blob_record SET size = 2999 WHERE bucket = '" + bucketOf(twin) + "'"),
                    "");
                break;
            }
            // The store is closed before it is opened again, so that the check runs on the damaged
            // folder with no other store using it.
            store.reset();
            store = open(mode);

            EXPECT_EQ(static_cast<bool>(store->getBlob(blob.bucket)), c.blobKept);
            EXPECT_EQ(static_cast<bool>(store->getBlob(twin.bucket)), c.twinKept);
            // A shared file may go only when neither record fits it. Dropping one bad record must
            // leave the file to the other.
            EXPECT_EQ(fs::exists(file), c.blobKept || c.twinKept);
            EXPECT_FALSE(fs::exists(root() + "/stray.tmp"));
            EXPECT_TRUE(fs::exists(db()));
            if (c.damage == Damage::badBucket) {
                EXPECT_EQ(store->getAllBlobs().size(), 2);
                // Its file has no record now and goes at the next start.
                EXPECT_TRUE(fs::exists(root() + "/" + bucketOf(other)));
                // The start that dropped the record left the file alone, as just checked. The file
                // counts as a stray from the next start on.
                store.reset();
                store = open(mode);
                EXPECT_FALSE(fs::exists(root() + "/" + bucketOf(other)));
            } else {
                EXPECT_TRUE(static_cast<bool>(store->getBlob(other.bucket)));
            }
            if (c.damage == Damage::stray) {
                EXPECT_EQ(read_file(db() + ".unreadable-3"), "old database");
            }
            if (c.damage == Damage::subfolder) {
                EXPECT_TRUE(fs::exists(root() + "/keep/inner/f"));
            }
            // What survives reads back the bytes its record describes.
            for (const auto& b : store->getAllBlobs()) {
                auto reader = store->openBlob(b.bucket);
                ASSERT_TRUE(reader);
                const std::string bytes = drain(*reader);
                EXPECT_EQ(static_cast<std::int64_t>(bytes.size()), b.size);
                EXPECT_EQ(bytes, b.bucket == other.bucket ? "other" : std::string(3000, 'k'));
            }
            for (const auto& b : store->getAllBlobs())
                EXPECT_EQ(str(b.sha256), str(b.bucket == other.bucket ? other.sha256 : blob.sha256));
        }
    }
}

// Collects the warnings logged while it lives.
class WarningRecorder final : public krel::incident::consumer {
public:
    // The filter lets all entries through; consume() picks out the warnings by their level.
    WarningRecorder()
        : consumer(krel::make_shared<krel::incident::filter_function>(
              [](const krel::incident::filter_input&) { return krel::incident::filter_result::deliver; })) {}
    void consume(krel::shared_ptr<const krel::incident::entry> e) override {
        // Copies the text with its explicit length, so the strings stay usable without the log
        // entry.
        if (e->level == static_cast<std::int32_t>(krel::incident::level::warning))
            messages.emplace_back(e->message.view().data(),
                                  static_cast<std::size_t>(e->message.view().size()));
    }
    std::vector<std::string> messages;
};

TEST_F(BlobStoreTest, TheStartUpCheckSaysWhatItRemovesAndDeletesRecordsInBucketOrder) {
    krel::message_pump pump;
    std::vector<std::string> buckets;
    std::string damaged, sound;
    {
        auto store = open();
        // Three records on one file. Damage to that file must cost all three, which gives enough
        // deletions to show an order.
        for (int i = 0; i < 3; ++i) {
            auto in = source("shared bytes");
            buckets.push_back(bucketOf(store->addBlob(wide("n"), in)));
        }
        // Kept before the list is sorted below: the shared file is named after the first bucket
        // added.
        damaged = buckets[0];
        // A record whose digest is not that of the sound file it shares goes; the file stays.
        auto in = source("sound bytes");
        sound = bucketOf(store->addBlob(wide("s"), in));
        auto again = source("sound bytes");
        // This second record is the one to be dropped, so it joins the expected deletions. The
        // first record of the sound file is left out of the list because it stays.
        buckets.push_back(bucketOf(store->addBlob(wide("s"), again)));
        ASSERT_EQ(sql(*store, "UPDATE blob_record SET sha256 = '" + std::string(emptySha) +
                                  "' WHERE bucket = '" + buckets.back() + "'"),
                  "");
    }
    // The block above has closed the store, so the file and the folder are changed while nothing
    // has them open. One flipped bit is enough to break the digest and leaves the size alone.
    std::string bytes = read_file(root() + "/" + damaged);
    bytes[0] = static_cast<char>(bytes[0] ^ 1);
    writeFile(root() + "/" + damaged, bytes);
    writeFile(root() + "/stray.tmp", "junk");
    // Deletions are expected in the order of the bucket text, not in the order in which the blobs
    // were added.
    std::sort(buckets.begin(), buckets.end());

    // Created after the set-up, so that the messages come from the start that follows.
    WarningRecorder log;
    (void)open();
    // Queued log work has to run before the messages are read; otherwise the list could still be
    // incomplete.
    pump.run_until_idle();
    std::vector<std::string> deleting;
    bool hash = false, stray = false, record = false;
    // The deletions are collected in the order they were logged, since their order is tested. For
    // the other three messages it is enough that they occur.
    for (const std::string& m : log.messages) {
        if (m.rfind("Deleting ", 0) == 0)
            deleting.push_back(m);
        hash = hash || m == "Hash mismatch for " + damaged + "; removing file";
        stray = stray || m == "No record found for stray.tmp; removing";
        record = record || m == "Hash mismatch for " + sound + "; removing record";
    }
    EXPECT_TRUE(hash);
    EXPECT_TRUE(stray);
    EXPECT_TRUE(record);
    EXPECT_TRUE(fs::exists(root() + "/" + sound));
    // Three records of the damaged file and one with the wrong digest on the sound file.
    ASSERT_EQ(deleting.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i)
        EXPECT_EQ(deleting[i], "Deleting " + buckets[i] + " from DB");
}

// A file that cannot be read for now (here: denied to an unprivileged user) is no evidence of damage:
// it stays with its record, and the next start that can read it serves it again.
TEST_F(BlobStoreTest, AFileThatCannotBeReadIsKeptWithItsRecord) {
    std::string file;
    krel::uuid bucket;
    {
        auto store = open();
        auto a = source("precious");
        const auto blob = store->addBlob(wide("p"), a);
        file = root() + "/" + bucketOf(blob);
        bucket = blob.bucket;
    }
    ::chmod(file.c_str(), 0);
    const bool root_user = ::geteuid() == 0;
    if (root_user) {
        // Mode 000 denies nothing to root: run the start as "nobody", owner of the store.
        ASSERT_EQ(std::system(("chown -R 65534:65534 " + shell_quote(folder.text())).c_str()), 0);
        // The change of user happens in a child because a root process cannot take it back, and
        // the rest of the test still needs its rights.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The group goes first: once setuid has given up root, setgid would no longer be
            // allowed.
            if (::setgid(65534) != 0 || ::setuid(65534) != 0)
                ::_exit(2);
            // The child reports through its exit code and leaves with _exit, so it does not run on
            // into the rest of the test. 0 means the record is still there, 3 that it was dropped,
            // 4 that the start threw, and 2 above that the user could not be changed.
            try {
                auto store = open();
                ::_exit(store->getBlob(bucket) ? 0 : 3);
            } catch (...) {
                ::_exit(4);
            }
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
    } else {
        auto store = open();
        EXPECT_TRUE(store->getBlob(bucket));
    }
    EXPECT_TRUE(fs::exists(file));
    ::chmod(file.c_str(), 0600);
    // Now that the file can be read again, this start checks it and must serve the old content.
    auto store = open();
    auto reader = store->openBlob(bucket);
    ASSERT_TRUE(reader);
    EXPECT_EQ(drain(*reader), "precious");
}

TEST_F(BlobStoreTest, AnotherEncryptionModeOrAnUnknownOneRecreatesOnlyWhenAsked) {
    struct {
        const char* label;
        const char* stored; // the value written into the meta data
    } cases[] = {{"db_only recorded", "db_only"}, {"unknown value", "rot13"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove_all(root());
        krel::uuid bucket;
        {
            auto store = open();
            auto a = source("bytes");
            bucket = store->addBlob(wide("a"), a).bucket;
            // The store was created in Full mode; just the recorded value is changed. The files
            // are therefore still sound and the refusal rests on the record of the mode alone.
            ASSERT_EQ(sql(*store, std::string("UPDATE _blob_store_meta_data SET value = '") + c.stored +
                                      "' WHERE key = 'encryption_mode';"),
                      "");
        }
        // Both snapshots are taken with the store closed. With recreate at 0 the refused start
        // must leave the set of files and the database byte for byte as they were.
        const auto files = blobFiles();
        const std::string database = read_file(db());
        try {
            (void)open(BlobStore::EncryptionMode::Full, 0);
            ADD_FAILURE() << "no exception";
        } catch (const krel::runtime_exception& e) {
            EXPECT_EQ(messageOf(e), "Encryption mode mismatch");
        }
        EXPECT_EQ(blobFiles(), files);
        EXPECT_EQ(read_file(db()), database);

        // With recreate at 1 the same folder gives an empty store with the current mode recorded.
        // The blob files go because the new table has no records for them.
        auto store = open(BlobStore::EncryptionMode::Full, 1);
        EXPECT_TRUE(store->getAllBlobs().empty());
        EXPECT_TRUE(blobFiles().empty());
        EXPECT_EQ(column(*store, "SELECT value FROM _blob_store_meta_data WHERE key = 'encryption_mode'"),
                  "full");
        // The old database is put aside, not deleted.
        EXPECT_EQ(read_file(db() + ".unreadable"), database);
        auto again = source("again");
        (void)store->addBlob(wide("b"), again);
        store.reset();
        // The new database must open normally: had the mode not been recorded properly, this start
        // would recreate the store once more and find no blobs.
        EXPECT_EQ(open()->getAllBlobs().size(), 1);
    }
}

TEST_F(BlobStoreTest, ADatabaseOfAnotherKeyIsPutAsideAndItsFilesGo) {
    {
        auto store = open();
        auto a = source("bytes");
        (void)store->addBlob(wide("a"), a);
        // Occupies the first name for databases put aside, so the next one has to move on to a
        // numbered name and not overwrite this one.
        writeFile(db() + ".unreadable", "an earlier database");
    }
    const std::string database = read_file(db());
    // Changes one byte of the key, 0xA0 to 0x5F, which is enough to make the existing database
    // unreadable for the next open.
    key[0] ^= 0xFF;
    auto store = open();
    EXPECT_TRUE(store->getAllBlobs().empty());
    // The blob files belong to records that can no longer be read, so they are removed, while the
    // database itself is kept under another name.
    EXPECT_TRUE(blobFiles().empty());
    EXPECT_EQ(read_file(db() + ".unreadable"), "an earlier database");
    EXPECT_EQ(read_file(db() + ".unreadable-1"), database);
}

// Another process holds SQLite's locks on the database file: the start cannot read it, which says
// nothing about the file, so nothing may be recreated or deleted. The sqlite3 shell cannot take those
// locks itself (the encrypted file is no database to it and it gives its locks up at the first read),
// so a Python process takes the very byte-range locks SQLite's Unix layer uses (the pending, reserved
// and shared bytes at 1 GiB) the way a writer in its exclusive phase holds them.
TEST_F(BlobStoreTest, ADatabaseLockedByAnotherProcessIsAnErrorAndTheFilesStay) {
    krel::uuid bucket;
    {
        auto store = open();
        auto a = source("locked away");
        bucket = store->addBlob(wide("a"), a).bucket;
    }
    const auto files = blobFiles();
    const std::string database = read_file(db());
    // The pipe becomes the standard input of the holder, which keeps its lock until a line
    // arrives. The test thus decides when the lock ends, without relying on timing.
    const std::string fifo = folder / "holder.in";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string ready = folder / "holder.ready";
    const std::string script = folder / "hold.py";
    // The ready file is created after the lock has been obtained, so its existence proves that the
    // lock is held. The locked range may lie past the end of the file; such locks need no bytes
    // behind them.
    writeFile(script, R"(import fcntl, os, sys
fd = os.open(sys.argv[1], os.O_RDWR)
fcntl.lockf(fd, fcntl.LOCK_EX, 512, 0x40000000, os.SEEK_SET)
open(sys.argv[2], 'w').close()
sys.stdin.readline()
)");
    const pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        // exec makes Python take the place of the shell, so the process id from fork is that of
        // the lock holder itself, and waitpid below waits for its end and gets its status.
        const std::string command = "exec /usr/bin/python3 " + shell_quote(script) + " " + shell_quote(db()) +
                                    " " + shell_quote(ready) + " < " + shell_quote(fifo);
        ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // Opening a pipe for writing waits until someone opens it for reading, and the shell waits the
    // same way before it starts Python. This must therefore come before the loop that waits for
    // the ready file, or the holder would never start.
    FILE* in = std::fopen(fifo.c_str(), "w");
    ASSERT_NE(in, nullptr);
    // Gives up after 2000 rounds of 5 ms, about ten seconds.
    for (int i = 0; i < 2000 && !fs::exists(ready); ++i)
        ::usleep(5000); // waits for the holder to have its lock, never for a time-out of the store
    ASSERT_TRUE(fs::exists(ready));

    try {
        (void)open();
        ADD_FAILURE() << "no exception";
    } catch (const krel::exception& e) {
        const std::string message = messageOf(e);
        // The lock may be noticed while the database is opened or with the first statement on the
        // tables, so either message will do.
        EXPECT_TRUE(message == "Failed to open database" || message == "Failed to create tables") << message;
    }
    EXPECT_EQ(blobFiles(), files);
    // These locks are advisory, so a plain read of the file still works while the holder has them.
    EXPECT_EQ(read_file(db()), database);
    EXPECT_FALSE(fs::exists(db() + ".unreadable"));

    // The line lets the script's readline return, and the script ends. Its locks go with the
    // process, so the store is opened again only after waitpid.
    std::fprintf(in, "done\n");
    std::fclose(in);
    int status = 0;
    ASSERT_EQ(::waitpid(holder, &status, 0), holder);
    EXPECT_EQ(status, 0);
    auto store = open();
    auto reader = store->openBlob(bucket);
    ASSERT_TRUE(reader);
    EXPECT_EQ(drain(*reader), "locked away");
}

TEST_F(BlobStoreTest, FilesFromInsideTheStoreAreRefused) {
    auto store = open();
    auto a = source("inner");
    const auto blob = store->addBlob(wide("a"), a);
    const std::string outside = folder / "outside.txt";
    writeFile(outside, "from outside");
    // One link leads to the store's folder and one straight to a blob file. Neither path lies
    // under the root as written, so the links have to be resolved before the place of a file is
    // judged.
    fs::create_symlink(root(), folder / "link");
    fs::create_symlink(root() + "/" + bucketOf(blob), folder / "file-link");

    // The place is judged before the file is opened: a missing file inside the root is refused for
    // where it is, not as a file that failed to open. The path with sub/.. must be recognised
    // although no folder sub exists, and the root counts as inside itself, with or without a slash
    // at the end.
    struct {
        std::string path;
        const char* error; // nullptr: added
    } cases[] = {
        {root(), "Blob is from inside BlobStore"},
        {root() + "/", "Blob is from inside BlobStore"},
        {root() + "/" + bucketOf(blob), "Blob is from inside BlobStore"},
        {root() + "/_blob_store", "Blob is from inside BlobStore"},
        {root() + "/sub/../" + bucketOf(blob), "Blob is from inside BlobStore"},
        {folder / "link" + "/" + bucketOf(blob), "Blob is from inside BlobStore"},
        {folder / "file-link", "Blob is from inside BlobStore"},
        {root() + "/missing", "Blob is from inside BlobStore"},
        // Letter case tells names apart here: this is another folder, and it does not exist.
        {folder / "BLOBS" + "/" + bucketOf(blob), "Failed to open file"},
        {folder / "missing.txt", "Failed to open file"},
        {outside, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        try {
            const auto added = store->addFile(krel::filesystem2::path(krel::string_ref(c.path)));
            // Fails if a file that should have been refused was added. The handler below covers
            // the opposite case, an exception for the file that should go in.
            EXPECT_EQ(c.error, nullptr);
            // The blob takes the last part of the path as its name, and its content type follows
            // from that name as in addBlob.
            EXPECT_EQ(narrow(added.name), "outside.txt");
            EXPECT_EQ(mimeOf(added), "text/plain");
            auto reader = store->openBlob(added.bucket);
            EXPECT_EQ(drain(*reader), "from outside");
        } catch (const krel::runtime_exception& e) {
            ASSERT_NE(c.error, nullptr) << messageOf(e);
            EXPECT_EQ(messageOf(e), c.error);
        }
    }
}

// Records are read from a file that anyone holding the key can write: a local_name that names the
// database or leaves the folder must never be deleted or served.
TEST_F(BlobStoreTest, RecordsNamingTheDatabaseOrOtherFoldersAreDroppedAndTouchNothing) {
    // Seen from the store's root, the name ../victim leads exactly here, so an unchecked deletion
    // would hit this file.
    const std::string outside = folder / "victim";
    for (const char* local : {"_blob_store", "..", "../victim", "_blob_store-journal"}) {
        SCOPED_TRACE(local);
        writeFile(outside, "keep me");
        auto store = open();
        const krel::uuid bucket = krel::uuid::random();
        krel::string text;
        krel::uuid::to_string(text, bucket);
        // Written straight into the table, because the store chooses its own file names and would
        // not produce such a record. Both names are stored as blobs.
        ASSERT_EQ(sql(*store, "INSERT INTO blob_record VALUES ('" + str(text) + "', '" + emptySha +
                                  "', CAST('" + local + "' AS BLOB), CAST('n' AS BLOB), 0, NULL, 0);"),
                  "");
        // The result is false although the table has a row for this bucket. The checks that follow
        // make sure that the database, the folder and the file outside are all still there.
        EXPECT_FALSE(store->removeBlob(bucket));
        EXPECT_FALSE(store->openBlob(bucket));
        EXPECT_TRUE(fs::exists(db()));
        EXPECT_EQ(read_file(outside), "keep me");
        EXPECT_TRUE(fs::is_directory(root()));
    }
}

TEST_F(BlobStoreTest, LookupsDropRecordsWhoseFileWentAndRemoveAllKeepsTheDatabase) {
    auto store = open();
    auto a = source("a");
    auto b = source("b");
    const auto one = store->addBlob(wide("one"), a);
    const auto two = store->addBlob(wide("two"), b);
    // Takes the file away while the store is open, so the loss is found by the lookup and not by
    // the start-up check. The lookup must return nothing and also delete the record.
    fs::remove(root() + "/" + bucketOf(one));
    EXPECT_FALSE(store->openBlob(one.bucket));
    EXPECT_EQ(column(*store, "SELECT count(*) FROM blob_record WHERE bucket = '" + bucketOf(one) + "'"), "0");

    // A bucket is looked up by its lower-case text.
    std::string upper = bucketOf(two);
    for (auto& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Needs no WHERE clause, since two is the only record left after the lookup above dropped the
    // other.
    ASSERT_EQ(sql(*store, "UPDATE blob_record SET bucket = '" + upper + "';"), "");
    EXPECT_FALSE(store->getBlob(two.bucket));

    // A table of the application that refers to the blobs. Its row must disappear along with the
    // blob's, which works only if the records are deleted as rows with foreign keys enforced on
    // this connection.
    ASSERT_EQ(sql(*store, "CREATE TABLE owner (bucket TEXT, FOREIGN KEY(bucket) REFERENCES "
                          "blob_record(bucket) ON DELETE CASCADE);"),
              "");
    auto c = source("c");
    const auto three = store->addBlob(wide("three"), c);
    ASSERT_EQ(sql(*store, "INSERT INTO owner VALUES ('" + bucketOf(three) + "');"), "");
    // Nested, so the removal has to go down through the levels. Unlike the start-up check, which
    // leaves subfolders alone, removing all blobs clears them too.
    fs::create_directories(root() + "/sub/deeper");
    writeFile(root() + "/sub/deeper/x", "x");
    writeFile(db() + ".unreadable", "old database");
    store->removeAllBlobs();
    EXPECT_EQ(read_file(db() + ".unreadable"), "old database");
    EXPECT_TRUE(store->getAllBlobs().empty());
    EXPECT_EQ(column(*store, "SELECT count(*) FROM owner"), "0");
    EXPECT_TRUE(blobFiles().empty());
    EXPECT_FALSE(fs::exists(root() + "/sub"));
    EXPECT_TRUE(fs::exists(db()));
    // The store must go on working after everything was removed: the table is still in place and
    // takes a new record.
    auto d = source("d");
    EXPECT_TRUE(store->getBlob(store->addBlob(wide("d"), d).bucket));
}

TEST_F(BlobStoreTest, FoldersArePrivateAndFilesOwnerOnly) {
    auto store = open(BlobStore::EncryptionMode::DbOnly);
    auto a = source("a");
    const auto blob = store->addBlob(wide("a"), a);
    struct stat st {};
    ASSERT_EQ(::stat(root().c_str(), &st), 0);
    // The mask keeps the permission bits and drops the file type that st_mode also holds. Nobody
    // but the owner may list the folder or, below, read a blob, which matters in this mode because
    // the files hold plain content.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((root() + "/" + bucketOf(blob)).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(BlobStoreTest, ConstructionRefusesRootsThatAreNoFolders) {
    writeFile(folder / "plain", "x");
    struct {
        std::string root;
        const char* error;
    } cases[] = {{folder / "plain", "Root path is not a folder"}, {"/..", "Invalid root path"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.root);
        try {
            // The constructor itself must throw, so no store comes into being. The message tells
            // an existing file that is no folder from a path that is invalid as a root.
            BlobStore store(krel::filesystem2::path(krel::string_ref(c.root)),
                            krel::array_const_ref<unsigned char>(key, 32), {}, BlobStore::Config{});
            ADD_FAILURE() << "no exception";
        } catch (const krel::runtime_exception& e) {
            EXPECT_EQ(messageOf(e), c.error);
        }
    }
    // A default-constructed stream has no data source behind it. Adding from it must throw and not
    // quietly store an empty blob.
    auto unseekable = krel::deserializer2();
    auto store = open();
    EXPECT_THROW((void)store->addBlob(wide("x"), unseekable), krel::runtime_exception);
}

} // namespace
