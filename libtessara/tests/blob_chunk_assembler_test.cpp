// The chunk assembler: completeness worked out from the stored indexes alone, the joined stream read in
// odd sizes across chunk borders, chunk rows and blob files that come and go together (also when a
// write or an insert fails), chunks kept encrypted on disk and found again by the next instance.

#include "shared/Filesystem/BlobChunkAssembler.h"

#include "orm_test_support.h"
#include "storage_test_support.h"

#include "krel_exception.h"
#include "krel_result.h"

#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

using krel_test::read_file;
using krel_test::shell_quote;
using Rurezizer::Filesystem::BlobChunkAssembler;
using Rurezizer::Filesystem::BlobStore;
using storage_test::str;
using storage_test::TempFolder;
using storage_test::writeFile;
namespace fs = std::filesystem;

krel::deserializer2 source(const std::string& bytes) {
    krel::array<unsigned char> copy(krel::array_const_ref<unsigned char>(
        reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<std::int32_t>(bytes.size())));
    return krel::deserializer2::make<krel::hidden::blob_deserializer<krel::array<unsigned char>>>(
        std::move(copy));
}

std::string drain(krel::deserializer2& in, std::int32_t step = 1000) {
    std::string out;
    std::string buffer(static_cast<std::size_t>(step), '\0');
    for (std::int32_t n; (n = in.read(krel::array_ref<unsigned char>(
                              reinterpret_cast<unsigned char*>(buffer.data()), step))) > 0;)
        out.append(buffer.data(), static_cast<std::size_t>(n));
    return out;
}

std::string messageOf(const krel::exception& e) {
    krel::string text;
    e.message(text);
    return str(text);
}

std::string textOf(const krel::uuid& id) {
    krel::string out;
    krel::uuid::to_string(out, id);
    return str(out);
}

// Bytes that tell every position apart, so a chunk read at the wrong offset shows.
std::string pattern(std::size_t size, char seed) {
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        out[i] = static_cast<char>(seed + 31 * i + (i >> 8));
    return out;
}

// A seekable source that fails after handing out some bytes, as a broken disk or pipe would.
class FailingSource final : public krel::seekable, public krel::deserializer {
public:
    std::int64_t seek_to(std::int64_t p) override { return _pos = p; }
    std::int64_t seek_by(std::int64_t d) override { return _pos += d; }
    std::int64_t seek_from_end(std::int64_t d) override { return _pos = 10000 + d; }
    krel::seekable* as_seekable() override { return this; }
    std::int32_t read(krel::array_ref<unsigned char> buffer) override {
        if (_pos >= 5000)
            krel::raise(krel::io_exception("read failed"), KREL_LOCATION);
        const std::int32_t n = std::min<std::int32_t>(buffer.size(), static_cast<std::int32_t>(5000 - _pos));
        for (std::int32_t i = 0; i < n; ++i)
            buffer[i] = 'z';
        _pos += n;
        return n;
    }
    krel::optional<std::int64_t> remaining_size() override { return 10000 - _pos; }

private:
    std::int64_t _pos = 0;
};

// A source that cannot seek.
class StreamOnly final : public krel::deserializer {
public:
    krel::seekable* as_seekable() override { return nullptr; }
    std::int32_t read(krel::array_ref<unsigned char>) override { return 0; }
    krel::optional<std::int64_t> remaining_size() override { return nullptr; }
};

struct ChunkAssemblerTest : ::testing::Test {
    ChunkAssemblerTest() {
        for (int i = 0; i < 32; ++i)
            key[i] = static_cast<unsigned char>(0x51 + 3 * i);
    }

    std::string root() const { return folder / "chunks"; }

    std::unique_ptr<BlobChunkAssembler> open(std::uint32_t recreate = 1,
                                             const unsigned char* withKey = nullptr) {
        return std::make_unique<BlobChunkAssembler>(
            krel::filesystem2::path(krel::string_ref(root())),
            krel::array_const_ref<unsigned char>(withKey ? withKey : key, 32),
            krel::weak_ptr<Rurezizer::Filesystem::PathService>(), recreate);
    }

    bool add(BlobChunkAssembler& a, const krel::uuid& id, int index, const std::string& bytes) {
        auto in = source(bytes);
        return a.addChunk(id, index, in);
    }

    // The assembled file, or "<none>".
    std::string assembled(BlobChunkAssembler& a, const krel::uuid& id, int count, std::int32_t step = 1000) {
        auto stream = a.assemble(id, count);
        if (!stream)
            return "<none>";
        return drain(*stream, step);
    }

    std::string sql(BlobChunkAssembler& a, const std::string& statement) {
        return orm_test::run(*a.getDatabase(), statement.c_str());
    }

    // Outside any transaction, where a pragma takes effect.
    bool pragma(BlobChunkAssembler& a, const std::string& statement) {
        auto c = a.getDatabase()->query(ORM::Database::Query{krel::string(krel::string_ref(statement)), {}});
        while (c->next()) {
        }
        return c->isOk();
    }

    // The first column of the first row as text.
    std::string column(BlobChunkAssembler& a, const std::string& query) {
        return orm_test::firstColumn(*a.getDatabase(), query);
    }

    std::string count(BlobChunkAssembler& a, const std::string& table, const std::string& where = "") {
        return column(a, "SELECT count(*) FROM " + table + (where.empty() ? "" : " WHERE " + where));
    }

    std::set<std::string> blobFiles() const {
        std::set<std::string> out;
        for (const auto& e : fs::directory_iterator(root()))
            if (e.is_regular_file() && e.path().filename().string().rfind("_blob_store", 0) != 0)
                out.insert(e.path().filename().string());
        return out;
    }

    // The local file names the store's records name.
    std::set<std::string> recordedFiles(BlobChunkAssembler& a) {
        std::set<std::string> out;
        auto c = a.getDatabase()->query(
            ORM::Database::Query{krel::string("SELECT local_name FROM blob_record"), {}});
        while (c->next()) {
            const auto row = c->getRow();
            const auto& b = row.begin()->second.get<krel::array<unsigned char>>();
            out.insert(
                std::string(reinterpret_cast<const char*>(b.data()), static_cast<std::size_t>(b.size())));
        }
        return out;
    }

    TempFolder folder;
    unsigned char key[32];
    const krel::uuid fileA = krel::uuid::random();
    const krel::uuid fileB = krel::uuid::random();
};

// Chunks arrive in any order and come out in index order, the stream's size the sum of theirs, whatever
// the read size; chunks of another file sit between them in the table and change nothing.
TEST_F(ChunkAssemblerTest, ChunksInAnyOrderComeOutInIndexOrderAcrossBordersInOddReads) {
    auto a = open();
    const std::string c0 = pattern(4099, 'a'), c1 = pattern(1, 'q'), c2 = pattern(8195, 'A');
    ASSERT_TRUE(add(*a, fileA, 2, c2));
    ASSERT_TRUE(add(*a, fileB, 0, "other file"));
    ASSERT_TRUE(add(*a, fileA, 0, c0));
    ASSERT_TRUE(add(*a, fileB, 1, "more"));
    ASSERT_TRUE(add(*a, fileA, 1, c1));
    const std::string whole = c0 + c1 + c2;

    for (std::int32_t step : {1, 2, 3, 7, 1000, 4098, 4099, 4100, 4101, 8195, 12295, 100000}) {
        SCOPED_TRACE(step);
        auto stream = a->assemble(fileA, 3);
        ASSERT_TRUE(stream);
        EXPECT_EQ(stream->remaining_size(), static_cast<std::int64_t>(whole.size()));
        EXPECT_EQ(drain(*stream, step), whole);
        EXPECT_EQ(stream->remaining_size(), 0);
    }
    EXPECT_EQ(assembled(*a, fileB, 2), "other filemore");

    // Seeking the joined stream lands inside the right chunk.
    auto stream = a->assemble(fileA, 3);
    ASSERT_TRUE(stream);
    stream->as_seekable()->seek_to(4099);
    EXPECT_EQ(drain(*stream, 5), c1 + c2);
    stream->as_seekable()->seek_from_end(-8196);
    EXPECT_EQ(drain(*stream, 3), c1 + c2);
}

// A file is complete when exactly the chunks 0 to count-1 are stored, each once. Indexes and counts
// from a peer may be anything a 32-bit int holds; they are bound, stored and compared as they are.
TEST_F(ChunkAssemblerTest, CompleteOnlyWithExactlyTheIndexesBelowTheCount) {
    struct {
        const char* label;
        std::vector<int> stored;
        int count;
        bool complete;
    } cases[] = {
        {"all three", {0, 1, 2}, 3, true},
        {"one more wanted", {0, 1, 2}, 4, false},
        {"one too many stored", {0, 1, 2}, 2, false},
        {"a gap", {0, 1, 3}, 3, false},
        {"no chunk 0", {1, 2, 3}, 3, false},
        {"none stored", {}, 1, false},
        {"single", {0}, 1, true},
        {"negative index beside", {-1, 0}, 1, false},
        {"negative index alone", {-1}, 1, false},
        {"extreme indexes", {INT_MIN, INT_MAX}, 2, false},
        {"negative count", {0}, -1, false},
        {"lowest count", {0}, INT_MIN, false},
        {"huge count", {0, 1}, INT_MAX, false},
        {"zero count with chunks", {0, 1}, 0, true},
        {"zero count without", {}, 0, true},
    };
    auto a = open();
    // Another file holding every index the cases use must never count for the file under test.
    for (int i : {INT_MIN, -1, 0, 1, 2, 3, INT_MAX})
        ASSERT_TRUE(add(*a, fileB, i, "B" + std::to_string(i)));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        a->removeChunks(fileA);
        std::string expected;
        for (int i : c.stored) {
            // Appended, not "<" + ...: g++ 12 -O3 sees a false overlap in the latter.
            std::string piece("<");
            piece.append(std::to_string(i)).append(">");
            ASSERT_TRUE(add(*a, fileA, i, piece));
            if (i >= 0 && i < c.count)
                expected += piece;
        }
        for (int i : c.stored)
            EXPECT_EQ(
                count(*a, "blob_chunk", "id = '" + textOf(fileA) + "' AND \"index\" = " + std::to_string(i)),
                "1");
        auto stream = a->assemble(fileA, c.count);
        ASSERT_EQ(static_cast<bool>(stream), c.complete);
        if (stream) {
            EXPECT_EQ(stream->remaining_size(), static_cast<std::int64_t>(expected.size()));
            EXPECT_EQ(drain(*stream), expected);
        }
    }
    EXPECT_EQ(count(*a, "blob_chunk", "id = '" + textOf(fileB) + "'"), "7");
}

TEST_F(ChunkAssemblerTest, ASecondChunkOfTheSameIndexIsRefusedUnread) {
    auto a = open();
    ASSERT_TRUE(add(*a, fileA, 0, "first"));
    auto again = source("second");
    EXPECT_FALSE(a->addChunk(fileA, 0, again));
    EXPECT_EQ(again.remaining_size(), 6);
    EXPECT_EQ(a->getAllBlobs().size(), 1);
    EXPECT_EQ(blobFiles().size(), 1u);
    EXPECT_EQ(count(*a, "blob_chunk"), "1");
    EXPECT_EQ(assembled(*a, fileA, 1), "first");
    // The table itself refuses a second row, whoever writes it.
    EXPECT_NE(sql(*a, "INSERT INTO blob_chunk VALUES ('" + textOf(fileA) + "', 0, '" +
                          textOf(a->getAllBlobs()[0].bucket) + "');"),
              "");
}

// A chunk whose bytes could not be stored leaves no row naming it, and no file; the chunk can be sent
// again afterwards.
TEST_F(ChunkAssemblerTest, AChunkWhoseWriteFailedLeavesNoRowAndNoFile) {
    auto a = open();
    ASSERT_TRUE(add(*a, fileA, 0, "zero"));
    const auto before = blobFiles();

    krel::deserializer2 broken = krel::deserializer2::make<FailingSource>();
    EXPECT_THROW(a->addChunk(fileA, 1, broken), krel::io_exception);
    krel::deserializer2 unseekable = krel::deserializer2::make<StreamOnly>();
    try {
        (void)a->addChunk(fileA, 1, unseekable);
        ADD_FAILURE() << "no exception";
    } catch (const krel::runtime_exception& e) {
        EXPECT_EQ(messageOf(e), "Source is not seekable");
    }
    EXPECT_EQ(count(*a, "blob_chunk"), "1");
    EXPECT_EQ(count(*a, "blob_record"), "1");
    EXPECT_EQ(blobFiles(), before);
    EXPECT_EQ(assembled(*a, fileA, 2), "<none>");

    ASSERT_TRUE(add(*a, fileA, 1, "one"));
    EXPECT_EQ(assembled(*a, fileA, 2), "zeroone");
}

// A row that could not be inserted takes its new blob back with it, and never content another chunk
// shares.
TEST_F(ChunkAssemblerTest, AChunkWhoseRowFailedLeavesNoBlob) {
    auto a = open();
    ASSERT_TRUE(add(*a, fileB, 0, "shared bytes"));
    const auto before = blobFiles();
    ASSERT_EQ(
        sql(*a,
            "CREATE TRIGGER refuse BEFORE INSERT ON blob_chunk BEGIN SELECT RAISE(ABORT, 'refused'); END;"),
        "");
    for (const char* bytes : {"own bytes", "shared bytes"}) {
        SCOPED_TRACE(bytes);
        auto in = source(bytes);
        try {
            (void)a->addChunk(fileA, 0, in);
            ADD_FAILURE() << "no exception";
        } catch (const krel::no_value_in_result_exception<krel::string>& e) {
            EXPECT_EQ(messageOf(e), "Failed to insert chunk");
            const auto notes = e.context_texts();
            ASSERT_EQ(notes.size(), 1);
            EXPECT_NE(str(notes[0]).find("refused"), std::string::npos) << str(notes[0]);
        }
        EXPECT_EQ(a->getAllBlobs().size(), 1);
        EXPECT_EQ(blobFiles(), before);
    }
    EXPECT_EQ(assembled(*a, fileB, 1), "shared bytes");
}

// Removing a transfer takes its rows, its records and its files in one go, and nothing of another
// transfer, not even content the two share.
TEST_F(ChunkAssemblerTest, RemovingAFileTakesItsRowsAndFilesTogether) {
    auto a = open();
    EXPECT_FALSE(a->removeChunks(fileA));
    a->removeAllChunks();

    ASSERT_TRUE(add(*a, fileB, 0, "bee zero"));
    ASSERT_TRUE(add(*a, fileB, 1, "common"));
    const auto filesOfB = blobFiles();
    ASSERT_TRUE(add(*a, fileA, 0, "ay zero"));
    ASSERT_TRUE(add(*a, fileA, 1, "common"));
    ASSERT_TRUE(add(*a, fileA, 2, "ay two"));
    ASSERT_TRUE(add(*a, fileA, 3, "ay two")); // the same content twice in one file
    EXPECT_EQ(blobFiles().size(), 4u);

    EXPECT_FALSE(a->removeChunks(krel::uuid::random()));
    EXPECT_TRUE(a->removeChunks(fileA));
    EXPECT_EQ(count(*a, "blob_chunk", "id = '" + textOf(fileA) + "'"), "0");
    EXPECT_EQ(count(*a, "blob_record"), "2");
    EXPECT_EQ(blobFiles(), filesOfB);
    EXPECT_EQ(recordedFiles(*a), filesOfB);
    for (int n : {1, 2, 4})
        EXPECT_EQ(assembled(*a, fileA, n), "<none>");
    EXPECT_EQ(assembled(*a, fileB, 2), "bee zerocommon");
    EXPECT_FALSE(a->removeChunks(fileA));

    ASSERT_TRUE(add(*a, fileA, 0, "again"));
    a->removeAllChunks();
    EXPECT_EQ(count(*a, "blob_chunk"), "0");
    EXPECT_EQ(count(*a, "blob_record"), "0");
    EXPECT_TRUE(blobFiles().empty());
    a->removeAllChunks();
}

// Whatever takes a chunk's blob away takes its row along, and the file is incomplete from then on; a
// row left naming no blob at all still goes with its transfer.
TEST_F(ChunkAssemblerTest, ABlobThatGoesTakesItsChunkAlong) {
    auto a = open();
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(add(*a, fileA, i, "chunk " + std::to_string(i)));
    const auto rows = [&] { return count(*a, "blob_chunk", "id = '" + textOf(fileA) + "'"); };

    // Through the blob store itself.
    const std::string bucket1 = column(*a, "SELECT bucket FROM blob_chunk WHERE \"index\" = 1");
    krel::uuid parsed;
    ASSERT_TRUE(krel::uuid::parse(krel::string_ref(bucket1), parsed));
    EXPECT_TRUE(a->removeBlob(parsed));
    EXPECT_EQ(rows(), "2");
    EXPECT_EQ(assembled(*a, fileA, 3), "<none>");
    ASSERT_TRUE(add(*a, fileA, 1, "chunk 1"));
    EXPECT_EQ(assembled(*a, fileA, 3), "chunk 0chunk 1chunk 2");

    // A file deleted behind the store's back: the look-up drops its record, and the row with it.
    const std::string local2 = column(*a, "SELECT r.local_name FROM blob_chunk c JOIN blob_record r ON "
                                          "r.bucket = c.bucket WHERE c.\"index\" = 2");
    ASSERT_TRUE(fs::remove(root() + "/" + local2));
    EXPECT_EQ(assembled(*a, fileA, 3), "<none>");
    EXPECT_EQ(rows(), "2");

    // A row that names no stored blob (written while the database did not check its keys).
    ASSERT_TRUE(pragma(*a, "PRAGMA foreign_keys = OFF;"));
    ASSERT_EQ(sql(*a, "INSERT INTO blob_chunk VALUES ('" + textOf(fileA) + "', 2, '" +
                          textOf(krel::uuid::random()) + "');"),
              "");
    ASSERT_TRUE(pragma(*a, "PRAGMA foreign_keys = ON;"));
    EXPECT_EQ(assembled(*a, fileA, 3), "<none>");
    EXPECT_TRUE(a->removeChunks(fileA));
    EXPECT_EQ(count(*a, "blob_chunk"), "0");
    EXPECT_EQ(count(*a, "blob_record"), "0");
    EXPECT_TRUE(blobFiles().empty());

    // Every blob removed at once takes every row.
    ASSERT_TRUE(add(*a, fileA, 0, "x"));
    ASSERT_TRUE(add(*a, fileB, 0, "y"));
    a->removeAllBlobs();
    EXPECT_EQ(count(*a, "blob_chunk"), "0");
}

// Chunk files are AES-CTR under the blob store's per-file keys (Python deciphers them to the chunks'
// bytes), the database is no plain SQLite file, and the next instance over the folder finds every
// chunk; one with another key finds none, and without recreation refuses to start and touches nothing.
TEST_F(ChunkAssemblerTest, ChunksAreKeptEncryptedAndFoundAgain) {
    std::map<std::string, std::string> bytesOfFile; // local name -> chunk bytes
    const std::string c0 = pattern(3000, 'k'), c1 = pattern(77, 'm');
    {
        auto a = open();
        ASSERT_TRUE(add(*a, fileA, 1, c1));
        ASSERT_TRUE(add(*a, fileA, 0, c0));
        for (int i : {0, 1}) {
            const std::string local =
                column(*a, "SELECT r.local_name FROM blob_chunk c JOIN blob_record r ON r.bucket = c.bucket "
                           "WHERE c.\"index\" = " +
                               std::to_string(i));
            bytesOfFile[local] = i == 0 ? c0 : c1;
        }
        EXPECT_EQ(a->config().encryptionMode, BlobStore::EncryptionMode::Full);
        EXPECT_FALSE(a->getBlobPath(a->getAllBlobs()[0].bucket));
        // A stream outlives its assembler.
        auto stream = a->assemble(fileA, 2);
        ASSERT_TRUE(stream);
        a.reset();
        EXPECT_EQ(drain(*stream, 501), c0 + c1);
    }
    EXPECT_NE(read_file(root() + "/_blob_store").substr(0, 15), "SQLite format 3");
    for (const auto& [local, bytes] : bytesOfFile)
        EXPECT_NE(read_file(root() + "/" + local), bytes);

    const std::string script = folder / "decipher.py";
    writeFile(script, R"(import hashlib, hmac, os, sys
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
key = bytes.fromhex(sys.argv[1]); root = sys.argv[2]
for name in sorted(os.listdir(root)):
    if name.startswith('_blob_store'):
        continue
    data = open(os.path.join(root, name), 'rb').read()
    k = hmac.new(key, b'blob-file\x00' + name.encode(), hashlib.sha256).digest()
    d = Cipher(algorithms.AES(k), modes.CTR(bytes(16))).decryptor()
    print(name, (d.update(data) + d.finalize()).hex())
)");
    std::string hexKey, expected;
    static const char digits[] = "0123456789abcdef";
    for (unsigned char b : key)
        hexKey += {digits[b >> 4], digits[b & 15]};
    for (const auto& [local, bytes] : bytesOfFile) {
        expected += local + " ";
        for (unsigned char b : bytes)
            expected += {digits[b >> 4], digits[b & 15]};
        expected += "\n";
    }
    int status = -1;
    const std::string out = storage_test::run(
        "/usr/bin/python3 " + shell_quote(script) + " " + hexKey + " " + shell_quote(root()), status);
    ASSERT_EQ(status, 0) << out;
    EXPECT_EQ(out, expected);

    {
        auto again = open();
        EXPECT_EQ(assembled(*again, fileA, 2, 64), c0 + c1);
    }

    unsigned char otherKey[32];
    for (int i = 0; i < 32; ++i)
        otherKey[i] = static_cast<unsigned char>(i);
    const auto filesBefore = blobFiles();
    try {
        (void)open(0, otherKey);
        ADD_FAILURE() << "no exception";
    } catch (const krel::exception& e) {
        EXPECT_EQ(messageOf(e), "Failed to open database");
    }
    EXPECT_EQ(blobFiles(), filesBefore);
    {
        auto again = open();
        EXPECT_EQ(again->getAllBlobs().size(), 2);
    }
    auto other = open(1, otherKey);
    EXPECT_EQ(assembled(*other, fileA, 2), "<none>");
    EXPECT_EQ(count(*other, "blob_chunk"), "0");
    EXPECT_TRUE(blobFiles().empty());
}

// The table and its index as stored in the database: a file another version of the program opens.
TEST_F(ChunkAssemblerTest, TheChunkTableIsStoredAsDeclared) {
    auto a = open();
    EXPECT_EQ(
        column(*a, "SELECT sql FROM sqlite_master WHERE name = 'blob_chunk'"),
        "CREATE TABLE \"blob_chunk\" (\"id\" TEXT NOT NULL, \"index\" INTEGER NOT NULL, \"bucket\" TEXT NOT "
        "NULL, FOREIGN KEY(\"bucket\") REFERENCES blob_record(\"bucket\") ON DELETE CASCADE, UNIQUE(\"id\", "
        "\"index\"))");
    EXPECT_EQ(column(*a, "SELECT sql FROM sqlite_master WHERE name = 'blob_chunk_id_index_bucket'"),
              "CREATE UNIQUE INDEX \"blob_chunk_id_index_bucket\" ON \"blob_chunk\" (\"id\", \"index\", "
              "\"bucket\")");
    ASSERT_TRUE(add(*a, fileA, 7, "x"));
    EXPECT_EQ(column(*a, "SELECT id FROM blob_chunk"), textOf(fileA));
    EXPECT_EQ(column(*a, "SELECT typeof(\"index\") || ' ' || \"index\" FROM blob_chunk"), "integer 7");
    EXPECT_EQ(column(*a, "SELECT bucket FROM blob_chunk"), textOf(a->getAllBlobs()[0].bucket));
}

// A database whose chunk table cannot take the index (here a view of that name) fails the construction, and
// what the blob store holds stays.
TEST_F(ChunkAssemblerTest, AChunkTableThatCannotBeIndexedFailsTheStart) {
    {
        auto a = open();
        ASSERT_TRUE(add(*a, fileA, 0, "kept"));
        ASSERT_EQ(sql(*a, "DROP TABLE blob_chunk;"), "");
        ASSERT_EQ(sql(*a, "CREATE VIEW blob_chunk AS SELECT bucket AS id FROM blob_record;"), "");
    }
    const auto before = blobFiles();
    try {
        (void)open();
        ADD_FAILURE() << "no exception";
    } catch (const krel::no_value_in_result_exception<krel::string>& e) {
        EXPECT_EQ(messageOf(e), "Failed to create table");
    }
    EXPECT_EQ(blobFiles(), before);
    BlobStore store(krel::filesystem2::path(krel::string_ref(root())),
                    krel::array_const_ref<unsigned char>(key, 32),
                    krel::weak_ptr<Rurezizer::Filesystem::PathService>(),
                    BlobStore::Config{BlobStore::EncryptionMode::Full, 0});
    EXPECT_EQ(store.getAllBlobs().size(), 1);
}

// A removal that fails part-way says so; what went before it stays gone, rows and files alike, and
// the removal can be repeated. Rows the cascade did not take are reported, never passed over.
TEST_F(ChunkAssemblerTest, ARemovalThatFailsSaysSoAndCanBeRepeated) {
    auto a = open();
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(add(*a, fileA, i, "part " + std::to_string(i)));
    const std::string last = column(*a, "SELECT bucket FROM blob_chunk ORDER BY rowid DESC LIMIT 1");
    ASSERT_EQ(sql(*a, "CREATE TRIGGER keep BEFORE DELETE ON blob_record WHEN old.bucket = '" + last +
                          "' BEGIN SELECT RAISE(ABORT, 'kept'); END;"),
              "");
    EXPECT_THROW(a->removeChunks(fileA), krel::exception);
    EXPECT_EQ(count(*a, "blob_chunk"), "1");
    EXPECT_EQ(count(*a, "blob_record"), "1");
    EXPECT_EQ(blobFiles(), recordedFiles(*a));
    EXPECT_EQ(blobFiles().size(), 1u);
    ASSERT_EQ(sql(*a, "DROP TRIGGER keep;"), "");
    EXPECT_TRUE(a->removeChunks(fileA));
    EXPECT_TRUE(blobFiles().empty());

    ASSERT_TRUE(add(*a, fileA, 0, "zero"));
    ASSERT_TRUE(pragma(*a, "PRAGMA foreign_keys = OFF;"));
    for (auto remove : {+[](BlobChunkAssembler&x, const krel::uuid&id) { (void)x.removeChunks(id); },
                        +[](BlobChunkAssembler&x, const krel::uuid&) { x.removeAllChunks(); }}) {
        ASSERT_TRUE(add(*a, fileB, 0, "stays"));
        try {
            remove(*a, fileB);
            ADD_FAILURE() << "no exception";
        } catch (const krel::runtime_exception& e) {
            EXPECT_EQ(messageOf(e), "Failed to remove all chunks");
        }
        ASSERT_EQ(sql(*a, "DELETE FROM blob_chunk WHERE id = '" + textOf(fileB) + "';"), "");
    }
    ASSERT_TRUE(pragma(*a, "PRAGMA foreign_keys = ON;"));
}

} // namespace
