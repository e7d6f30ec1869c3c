// The SQL stores' connection: its transactions with one level of nesting, the result codes it keeps,
// and a close that really lets go of the file after them (the transaction statements stay prepared
// for the connection, and SQLite keeps a connection with statements left open).

#include "shared/Storage/BaseSqliteStorage.h"

#include "storage_test_support.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

using Rurezizer::BaseSqliteStorage;
using storage_test::kstring;
using storage_test::TempFolder;

int countRows(BaseSqliteStorage& db) {
    int rows = -1;
    EXPECT_TRUE(db.exec(kstring("SELECT COUNT(*) FROM t"),
                        [&](const Rurezizer::SqlRow& row) { rows = std::stoi(row[0]); }));
    return rows;
}

// Descriptors of this process open on the path.
int openDescriptors(const std::string& path) {
    int count = 0;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        std::error_code ignored;
        if (std::filesystem::read_symlink(entry.path(), ignored).string() == path)
            ++count;
    }
    return count;
}

TEST(BaseSqliteStorage, TransactionsNestOnceAndTheCloseLetsGoOfTheFile) {
    TempFolder folder;
    const std::string path = std::filesystem::canonical(folder.text()).string() + "/t.db";
    BaseSqliteStorage db(true);
    EXPECT_FALSE(db.begin());
    EXPECT_EQ(db.last_result(), SQLITE_MISUSE);

    ASSERT_TRUE(db.open_connection(kstring(path)));
    ASSERT_TRUE(db.exec(kstring("CREATE TABLE t(x INTEGER PRIMARY KEY)")));
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        // A kept row, a savepoint's row undone, a whole transaction undone.
        ASSERT_TRUE(db.begin_nested());
        EXPECT_TRUE(db.in_transaction());
        EXPECT_FALSE(db.in_savepoint());
        ASSERT_TRUE(db.exec(kstring("INSERT INTO t VALUES(NULL)")));
        ASSERT_TRUE(db.begin_nested());
        EXPECT_TRUE(db.in_savepoint());
        ASSERT_TRUE(db.exec(kstring("INSERT INTO t VALUES(NULL)")));
        ASSERT_TRUE(db.rollback_nested());
        EXPECT_FALSE(db.in_savepoint());
        ASSERT_TRUE(db.begin_nested());
        ASSERT_TRUE(db.commit_nested());
        ASSERT_TRUE(db.commit_nested_or_roll_back());
        EXPECT_FALSE(db.in_transaction());
        EXPECT_EQ(db.last_result(), SQLITE_OK);

        ASSERT_TRUE(db.begin());
        ASSERT_TRUE(db.exec(kstring("INSERT INTO t VALUES(NULL)")));
        ASSERT_TRUE(db.rollback());
        EXPECT_EQ(countRows(db), round + 1);
    }

    // A COMMIT without a transaction is refused with SQLite's own code, and the next statements run.
    EXPECT_FALSE(db.commit());
    EXPECT_EQ(db.last_result(), SQLITE_ERROR);
    EXPECT_FALSE(db.in_transaction());
    ASSERT_TRUE(db.begin());
    ASSERT_TRUE(db.commit());

    EXPECT_EQ(openDescriptors(path), 1);
    db.close_connection();
    EXPECT_EQ(openDescriptors(path), 0);
    EXPECT_FALSE(db.begin());

    // Reopened, the connection prepares its statements anew.
    ASSERT_TRUE(db.open_connection(kstring(path)));
    ASSERT_TRUE(db.begin());
    ASSERT_TRUE(db.exec(kstring("INSERT INTO t VALUES(NULL)")));
    ASSERT_TRUE(db.commit());
    EXPECT_EQ(countRows(db), 4);
}

TEST(BaseSqliteStorage, WithoutTheTransactionalFlagTransactionsDoNothing) {
    TempFolder folder;
    BaseSqliteStorage db(false);
    ASSERT_TRUE(db.open_connection(kstring(folder / "plain.db")));
    ASSERT_TRUE(db.exec(kstring("CREATE TABLE t(x)")));
    EXPECT_TRUE(db.begin());
    EXPECT_FALSE(db.in_transaction());
    ASSERT_TRUE(db.exec(kstring("INSERT INTO t VALUES(1)")));
    EXPECT_TRUE(db.rollback());
    EXPECT_EQ(countRows(db), 1);
}

// A file written often keeps its journal between commits. Through the encrypting file system too, whose
// journal keeps its header when emptied: the journal is the same file from one commit to the next, a
// rollback still restores, the close removes it, and a process that dies inside a transaction leaves a
// journal the next opening rolls back.
TEST(BaseSqliteStorage, AKeptJournalIsEmptiedAtCommitsRemovedAtTheCloseAndStillRollsBackACrash) {
    const std::vector<unsigned char> key(32, 0x5a);
    for (const bool encrypted : {false, true}) {
        SCOPED_TRACE(encrypted ? "encrypted" : "plain");
        TempFolder folder;
        const std::string path = folder / "kept.db";
        const std::string journal = path + "-journal";
        const auto open = [&](BaseSqliteStorage& db) {
            if (encrypted) {
                ASSERT_TRUE(db.use_encryption_key({key.data(), static_cast<std::int32_t>(key.size())}));
            }
            ASSERT_TRUE(db.open_connection(kstring(path)));
        };
        {
            BaseSqliteStorage db(true);
            open(db);
            ASSERT_TRUE(db.keep_journal_between_commits());
            ASSERT_TRUE(db.exec(kstring("CREATE TABLE t(x INTEGER PRIMARY KEY, v TEXT)")));
            struct stat first {};
            ASSERT_EQ(::stat(journal.c_str(), &first), 0);
            for (int round = 0; round < 3; ++round) {
                ASSERT_TRUE(db.begin());
                ASSERT_TRUE(db.exec(kstring("INSERT INTO t(v) VALUES(hex(randomblob(3000)))")));
                ASSERT_TRUE(db.commit());
                struct stat now {};
                ASSERT_EQ(::stat(journal.c_str(), &now), 0);
                EXPECT_EQ(now.st_ino, first.st_ino);
                EXPECT_LE(now.st_size, encrypted ? 4096 : 0) << "an emptied journal holds at most its header";
            }
            ASSERT_TRUE(db.begin());
            ASSERT_TRUE(db.exec(kstring("DELETE FROM t")));
            ASSERT_TRUE(db.rollback());
            EXPECT_EQ(countRows(db), 3);
            db.close_connection();
            EXPECT_FALSE(std::filesystem::exists(journal));
        }

        // A child fills a transaction past its page cache, so that the file itself is written, and dies.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            BaseSqliteStorage db(true);
            if (encrypted && !db.use_encryption_key({key.data(), static_cast<std::int32_t>(key.size())}))
                ::_exit(2);
            if (!db.open_connection(kstring(path)) || !db.keep_journal_between_commits() ||
                !db.exec(kstring("PRAGMA cache_size=2")) || !db.begin() ||
                !db.exec(kstring("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<200) "
                                 "INSERT INTO t(v) SELECT hex(randomblob(2000)) FROM n")) ||
                !db.exec(kstring("DELETE FROM t WHERE x<=3")))
                ::_exit(3);
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        ASSERT_EQ(WEXITSTATUS(status), 0);
        ASSERT_TRUE(std::filesystem::exists(journal));
        BaseSqliteStorage db(true);
        open(db);
        EXPECT_EQ(countRows(db), 3);
        std::string check;
        EXPECT_TRUE(db.exec(kstring("PRAGMA integrity_check"),
                            [&](const Rurezizer::SqlRow& row) { check += row[0]; }));
        EXPECT_EQ(check, "ok");
    }
}

} // namespace
