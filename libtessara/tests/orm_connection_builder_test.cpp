// The database connection builder: key lengths, folders, and what each failure policy does with a
// file that will not open -- a definite mismatch is moved aside and replaced, anything that may be
// transient leaves the file exactly as it was.

#include "shared/ORM/DatabaseConnectionBuilder.h"
#include "shared/ORM/SharedPlatformDriver.h"

#include "orm_test_support.h"
#include "sdk_test_support.h"
#include "storage_test_support.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

using krel_test::read_file;
using ORM::DatabaseConnectionBuilder;
using orm_test::run;
using sdk_test::raised;
using storage_test::TempFolder;

// Runs the connection builder against real files in a temporary folder and checks both the result
// and what is left on disk. The fixture names one path two missing folders deep, hands out
// builders with a given failure policy, and can plant a database that holds the table "kept";
// tests then reopen the path and look for that table to tell the old file from a fresh one. Key
// bytes count up from the seed, so two keys of one seed share their leading bytes whatever their
// sizes, while seeds 1 and 100 give different keys.
krel::sensitive_pod_buffer<unsigned char> key(int size, unsigned char seed) {
    krel::sensitive_pod_buffer<unsigned char> k;
    k.resize(size);
    for (int i = 0; i < size; ++i)
        k[i] = static_cast<unsigned char>(seed + i);
    return k;
}

struct Builder : ::testing::Test {
    std::string file() const { return folder.text() + "/sub/dir/store.db"; }
    DatabaseConnectionBuilder builder(int policy) {
        DatabaseConnectionBuilder b(krel::filesystem2::path(std::string_view(file())), 0);
        b.setFailurePolicy(policy);
        return b;
    }
    // Creates the database under the key with one row in it.
    void seed(const krel::sensitive_pod_buffer<unsigned char>& k) {
        // Policy 0 makes a failed open an error here, so a leftover file cannot be replaced
        // unnoticed while the test is being set up.
        auto opened = builder(0).setKey(k).build();
        ASSERT_TRUE(opened) << orm_test::errorText(opened.error());
        auto db = opened.take_value();
        ASSERT_EQ(run(*db, "CREATE TABLE kept (v TEXT);"), "");
        ASSERT_EQ(run(*db, "INSERT INTO kept VALUES ('old data');"), "");
    }
    // Counts schema entries named "kept", not the rows inside that table: 1 if the table exists, 0
    // in a fresh database. Asking the schema lets the query succeed in both cases.
    std::int64_t rowsIn(ORM::Database::Db& db) {
        auto c = db.query(ORM::Database::Query{"SELECT count(*) AS n FROM sqlite_master WHERE name = 'kept';", {}});
        EXPECT_TRUE(c->next());
        return c->getRow().find(krel::string_ref("n"))->get<std::int64_t>();
    }

    TempFolder folder;
};

TEST_F(Builder, KeysOfThirtyTwoBytesOpenUnderEitherPolicyAndFoldersAreMade) {
    for (int policy : {0, 1}) {
        SCOPED_TRACE(policy);
        // Without this the second policy would open the file made by the first, and folder
        // creation would be tested once instead of twice.
        std::filesystem::remove_all(folder.path() / "sub");
        auto opened = builder(policy).setKey(key(32, 1)).build();
        ASSERT_TRUE(opened) << orm_test::errorText(opened.error());
        EXPECT_TRUE(std::filesystem::is_directory(folder.path() / "sub" / "dir"));
    }
}

TEST_F(Builder, KeyLengthsAreCheckedBeforeAnythingIsTouched) {
    const struct {
        int policy;
        int keySize;
        const char* message;
    } refusals[] = {
        {1, 31, "Key is too short required is at least 32 bytes"},
        {0, 48, "Key is too long required is at most 32 bytes"},
    };
    for (const auto& c : refusals) {
        SCOPED_TRACE(c.keySize);
        EXPECT_EQ(raised<krel::general_exception>([&] { (void)builder(c.policy).setKey(key(c.keySize, 1)).build(); }),
                  c.message);
        // The exception has to come before the folders are made, so a refused key leaves no trace
        // on disk.
        EXPECT_FALSE(std::filesystem::exists(folder.path() / "sub"));
    }

    // Under policy 1 a longer key is cut to its first 32 bytes: those alone open the file again.
    {
        // The key holds the bytes 1 to 48, and its first 32 are exactly key(32, 1). The block
        // closes this connection before the file is opened again.
        auto opened = builder(1).setKey(key(48, 1)).build();
        ASSERT_TRUE(opened);
        ASSERT_EQ(run(*opened.value(), "CREATE TABLE kept (v TEXT);"), "");
    }
    auto again = builder(0).setKey(key(32, 1)).build();
    // Reopening under policy 0 matters: had the cut key differed, this would be an error and not a
    // silently recreated database.
    ASSERT_TRUE(again);
    EXPECT_EQ(rowsIn(*again.value()), 1);
}

TEST_F(Builder, WithoutAKeyThePolicyIsNeverReadAndNothingIsDeleted) {
    std::filesystem::create_directories(folder.path() / "sub" / "dir");
    // The stream is a temporary, closed at the end of the statement, so the bytes are on disk
    // before the builder looks at the file.
    std::ofstream(file()) << std::string(2048, 'x');
    // Made without the fixture's helper because that one sets a policy. Here the policy stays
    // unset, and since there is no key, the build returns an error instead of raising over the
    // empty optional.
    DatabaseConnectionBuilder b(krel::filesystem2::path(std::string_view(file())), 0);
    int recreated = 0;
    b.setOnRecreate([&] { ++recreated; });
    auto opened = b.build();
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().sqliteCode(), SQLITE_NOTADB);
    EXPECT_EQ(read_file(file()), std::string(2048, 'x'));
    EXPECT_EQ(recreated, 0);
}

TEST_F(Builder, DefiniteMismatchesAreMovedAsideAndReplaced) {
    const struct {
        const char* name;
        std::function<void(Builder&)> prepare;
    } cases[] = {
        {"another key", [](Builder& f) { f.seed(key(32, 100)); }},
        {"a plain database",
         [](Builder& f) {
             // The plain open gets no help with folders, so they are made first. A fatal assertion
             // inside this lambda leaves the lambda alone, which is why the loop checks afterwards
             // that the file has content.
             std::filesystem::create_directories(f.folder.path() / "sub" / "dir");
             auto db = orm_test::openPlain(f.file());
             ASSERT_EQ(run(*db, "CREATE TABLE kept (v TEXT);"), "");
         }},
        {"a cut header",
         [](Builder& f) {
             std::filesystem::create_directories(f.folder.path() / "sub" / "dir");
             std::ofstream(f.file()) << std::string(100, 'c');
         }},
        {"garbage",
         [](Builder& f) {
             std::filesystem::create_directories(f.folder.path() / "sub" / "dir");
             std::ofstream(f.file()) << std::string(8192, 'g');
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Also clears the ".unreadable" file of the previous case. Otherwise the next one would be
        // moved to a numbered name and the comparison at the end would read the wrong file.
        std::filesystem::remove_all(folder.path() / "sub");
        c.prepare(*this);
        const std::string before = read_file(file());
        ASSERT_FALSE(before.empty());

        // Policy 0: an error, the file as it was.
        auto refused = builder(0).setKey(key(32, 1)).build();
        ASSERT_FALSE(refused);
        EXPECT_EQ(orm_test::errorText(refused.error()).rfind("Failed to create database, because: ", 0), 0u);
        EXPECT_EQ(read_file(file()), before);

        // Policy 1: moved aside whole, the callback once, a new empty database.
        int recreated = 0;
        auto opened = builder(1).setKey(key(32, 1)).setOnRecreate([&] { ++recreated; }).build();
        ASSERT_TRUE(opened) << orm_test::errorText(opened.error());
        EXPECT_EQ(recreated, 1);
        // Zero shows that the new database took over nothing, even where the old file did contain
        // the table.
        EXPECT_EQ(rowsIn(*opened.value()), 0);
        EXPECT_EQ(read_file(file() + ".unreadable"), before);
    }
}

// Feeds made-up errors straight to the classifier. SQLite keeps the primary code in the low 8 bits
// and details above them, so SQLITE_CORRUPT | (1 << 8) is 11 + 256 = 267 and still counts as
// corrupt. SQLITE_CANTOPEN alone depends on the file: a mismatch if it can be read and has
// content, otherwise not.
TEST_F(Builder, OnlyDefiniteMismatchesCountAsSuch) {
    std::filesystem::create_directories(folder.path() / "sub" / "dir");
    const std::string full = file();
    std::ofstream(full) << std::string(1024, 'r');
    const std::string empty = folder.text() + "/empty.db";
    // Opening the stream creates the file; nothing is written, so its length stays zero.
    std::ofstream(empty).flush();
    const std::string missing = folder.text() + "/missing.db";
    const struct {
        const char* name;
        int code;
        const std::string* path;
        bool mismatch;
    } cases[] = {
        {"not a database", SQLITE_NOTADB, &full, true},
        {"corrupt", SQLITE_CORRUPT, &full, true},
        {"corrupt, extended code", SQLITE_CORRUPT | (1 << 8), &full, true},
        {"refused by the encrypting layer, file readable", SQLITE_CANTOPEN, &full, true},
        {"cannot open, file empty", SQLITE_CANTOPEN, &empty, false},
        {"cannot open, file unreadable", SQLITE_CANTOPEN, &missing, false},
        {"I/O error", SQLITE_IOERR, &full, false},
        {"short read", SQLITE_IOERR | (2 << 8), &full, false},
        {"busy", SQLITE_BUSY, &full, false},
        {"locked", SQLITE_LOCKED, &full, false},
        {"disk full", SQLITE_FULL, &full, false},
        {"permission", SQLITE_PERM, &full, false},
        {"read-only", SQLITE_READONLY, &full, false},
        {"out of memory", SQLITE_NOMEM, &full, false},
        {"no code (not an SQLite failure)", 0, &full, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ORM::ORMError error("Failed to create database, because: x", c.code, c.code);
        EXPECT_EQ(ORM::hidden::definiteMismatch(error, krel::string(std::string_view(*c.path))), c.mismatch);
    }
}

TEST_F(Builder, MovedAsideFilesAreNeverOverwritten) {
    // Seed 100 against the seed 1 used below gives the mismatch that triggers the move.
    seed(key(32, 100));
    std::ofstream(file() + ".unreadable") << "earlier";
    auto opened = builder(1).setKey(key(32, 1)).build();
    ASSERT_TRUE(opened);
    EXPECT_EQ(read_file(file() + ".unreadable"), "earlier");
    // The plain suffix is taken, so the file goes to the next name, with "-1" added.
    EXPECT_FALSE(read_file(file() + ".unreadable-1").empty());
}

TEST_F(Builder, ABusyDatabaseIsAnErrorAndStaysAsItWas) {
    seed(key(32, 1));
    // Another connection holds the file exclusively: the open cannot read it, which says nothing
    // about the file.
    auto holder = ORM::Database::openEncryptedDatabase(krel::string(std::string_view(file())), key(32, 1).view(), {});
    ASSERT_TRUE(holder);
    // In this mode SQLite keeps its file locks after a transaction ends, so the lock lasts as long
    // as the connection does.
    ASSERT_EQ(run(*holder.value(), "PRAGMA locking_mode = EXCLUSIVE;"), "");
    auto lock = holder.value()->query(ORM::Database::Query{"BEGIN EXCLUSIVE;", {}});
    // A statement without rows returns false on success too; isOk() is what tells success from
    // failure.
    ASSERT_FALSE(lock->next());
    ASSERT_TRUE(lock->isOk());
    lock.reset();
    const std::string before = read_file(file());

    int recreated = 0;
    auto busy = builder(1).setKey(key(32, 1)).setOnRecreate([&] { ++recreated; }).build();
    ASSERT_FALSE(busy);
    // The mask drops any extended part of the code and leaves the primary one to compare.
    EXPECT_EQ(busy.error().sqliteCode() & 0xFF, SQLITE_BUSY) << orm_test::errorText(busy.error());
    EXPECT_EQ(recreated, 0);
    EXPECT_EQ(read_file(file()), before);
    EXPECT_FALSE(std::filesystem::exists(file() + ".unreadable"));

    auto commit = holder.value()->query(ORM::Database::Query{"COMMIT;", {}});
    (void)commit->next();
    ASSERT_TRUE(commit->isOk());
    commit.reset();
    // The commit is not enough in exclusive locking mode. The connection itself has to go before
    // another one can open the file.
    holder.value().reset();
    auto later = builder(1).setKey(key(32, 1)).build();
    ASSERT_TRUE(later);
    // The table is still there, so policy 1 opened the original file and did not replace it.
    EXPECT_EQ(rowsIn(*later.value()), 1);
}

TEST_F(Builder, AFolderInPlaceOfTheFileRaisesUnderPolicyOne) {
    // Creates a directory at the very path where the database file belongs.
    std::filesystem::create_directories(file());
    EXPECT_EQ(raised<krel::general_exception>([&] { (void)builder(1).setKey(key(32, 1)).build(); }),
              "File was expected at " + file() + ", but was Folder");
    EXPECT_TRUE(std::filesystem::is_directory(file()));

    // Unset policy with a key: the empty optional's error.
    DatabaseConnectionBuilder unset(krel::filesystem2::path(std::string_view(file())), 0);
    unset.setKey(key(32, 1));
    // With a key set, the build does read the policy, and reading the unset optional raises.
    EXPECT_THROW((void)unset.build(), krel::optional_is_null_exception);
}

} // namespace
