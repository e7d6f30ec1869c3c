// The SQL stores' connection: its transactions with one level of nesting, the result codes it keeps,
// and a close that really lets go of the file after them (the transaction statements stay prepared
// for the connection, and SQLite keeps a connection with statements left open).

#include "shared/Storage/BaseSqliteStorage.h"

#include "storage_test_support.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>

namespace {

using Rurezizer::BaseSqliteStorage;
using storage_test::kstring;
using storage_test::TempFolder;

int countRows(BaseSqliteStorage& db) {
    int rows = -1;
    EXPECT_TRUE(db.exec(
        kstring("SELECT COUNT(*) FROM t"),
        [](void* out, int, char** values, char**) {
            *static_cast<int*>(out) = std::stoi(values[0]);
            return 0;
        },
        &rows));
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

} // namespace
