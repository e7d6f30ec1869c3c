// The journal-buffering SQLite file system: a database written through it must come out of every
// ending of a transaction (commit, rollback, a process killed in its middle) as it would through the
// file system below, also when SQLite spills pages into the database before the commit and when it
// does not sync the journal at all.

#include "krel_sqlite_journal_buffer_vfs.h"

#include "command_test_support.h"
#include "krel_sqlite.h"
#include "krel_sqlite_confidential_vfs.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>

namespace {

using krel::sqlite::confidential_vfs;
using krel::sqlite::journal_buffer_vfs;

krel::array_const_ref<char> view(const std::string& s) {
    return krel::array_const_ref<char>(s.data(), static_cast<std::int32_t>(s.size()));
}

const std::string password = "journal buffer test";

struct connection {
    sqlite3* db = nullptr;
    connection(const std::string& path, const char* vfs) {
        EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, vfs), SQLITE_OK);
    }
    ~connection() { sqlite3_close(db); }
    int exec(const std::string& sql) { return sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr); }
    std::string text(const std::string& sql) {
        sqlite3_stmt* s = nullptr;
        std::string out = "<none>";
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW) {
            const unsigned char* t = sqlite3_column_text(s, 0);
            out = t ? reinterpret_cast<const char*>(t) : "<null>";
        }
        sqlite3_finalize(s);
        return out;
    }
};

std::int64_t size_on_disk(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<std::int64_t>(st.st_size) : -1;
}

enum class ending { commit, rollback, killed };

struct case_row {
    const char* name;
    bool confidential;
    const char* synchronous;
    const char* journal_mode;
    // Small enough that the change spills pages into the database before its end.
    int cache_pages;
    ending end;
};

class journal_buffer_vfs_test : public ::testing::TestWithParam<case_row> {
protected:
    void SetUp() override {
        ASSERT_TRUE(folder.valid());
        if (GetParam().confidential) {
            below = confidential_vfs::create(view(password), "confidential:jbuf-test", "");
            ASSERT_NE(below, nullptr);
            below_registration = krel::sqlite::vfs_registration(below->vfs());
        }
        const std::string base_name = below ? below->vfs()->zName : "";
        buffered = journal_buffer_vfs::create("jbuf-test", view(base_name));
        ASSERT_NE(buffered, nullptr);
        registration = krel::sqlite::vfs_registration(buffered->vfs());
    }

    const char* base_name() const { return below ? below->vfs()->zName : nullptr; }

    krel_test::temp_folder folder;
    std::unique_ptr<confidential_vfs> below;
    krel::sqlite::vfs_registration below_registration;
    std::unique_ptr<journal_buffer_vfs> buffered;
    krel::sqlite::vfs_registration registration;
};

// The committed content: 400 rows of 300 bytes (some 30 pages), then a change to every row.
constexpr const char* fill = "CREATE TABLE t(k INTEGER PRIMARY KEY, v TEXT);"
                             "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 400) "
                             "INSERT INTO t SELECT i, printf('%0300d', i) FROM n;";
constexpr const char* change = "UPDATE t SET v = printf('%0300d', k * 7); DELETE FROM t WHERE k % 3 = 0;";
constexpr const char* digest = "SELECT count(*) || ':' || sum(length(v)) || ':' || sum(substr(v, 290) + 0) FROM t";

TEST_P(journal_buffer_vfs_test, every_ending_leaves_the_database_as_the_base_would) {
    const case_row& row = GetParam();
    const std::string path = folder.path("db.sqlite");
    std::string before, changed;
    {
        connection c(path, buffered->vfs()->zName);
        ASSERT_EQ(c.exec(std::string("PRAGMA journal_mode=") + row.journal_mode), SQLITE_OK);
        ASSERT_EQ(c.exec(fill), SQLITE_OK);
        before = c.text(digest);
    }
    {
        // What the change gives, through the base alone.
        const std::string copy = folder.path("reference.sqlite");
        connection c(copy, base_name());
        ASSERT_EQ(c.exec(fill), SQLITE_OK);
        ASSERT_EQ(c.exec(change), SQLITE_OK);
        changed = c.text(digest);
    }
    ASSERT_NE(before, changed);

    const auto open_and_change = [&](connection& c) {
        ASSERT_EQ(c.exec(std::string("PRAGMA synchronous=") + row.synchronous), SQLITE_OK);
        ASSERT_EQ(c.exec(std::string("PRAGMA journal_mode=") + row.journal_mode), SQLITE_OK);
        ASSERT_EQ(c.exec("PRAGMA cache_size=" + std::to_string(row.cache_pages)), SQLITE_OK);
        ASSERT_EQ(c.exec("BEGIN IMMEDIATE"), SQLITE_OK);
        ASSERT_EQ(c.exec(change), SQLITE_OK);
        ASSERT_EQ(c.text(digest), changed);
    };

    const std::int64_t journal_before = size_on_disk(path + "-journal");
    if (row.end == ending::killed) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Killed in the middle: nothing closed, nothing written out.
            connection c(path, buffered->vfs()->zName);
            open_and_change(c);
            ::_exit(::testing::Test::HasFailure() ? 3 : 0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        ASSERT_EQ(WEXITSTATUS(status), 0);
    } else {
        connection c(path, buffered->vfs()->zName);
        open_and_change(c);
        if (row.cache_pages > 100) {
            // The whole change still in SQLite's cache: the journal has not reached the disk yet.
            EXPECT_LE(size_on_disk(path + "-journal"), std::max<std::int64_t>(journal_before, 0));
        }
        ASSERT_EQ(c.exec(row.end == ending::commit ? "COMMIT" : "ROLLBACK"), SQLITE_OK);
        EXPECT_EQ(c.text(digest), row.end == ending::commit ? changed : before);
    }

    // A fresh connection through the base alone reads what the transaction's ending promises, and a
    // sound file; a hot journal left by the killed process is rolled back here.
    connection c(path, base_name());
    EXPECT_EQ(c.text("PRAGMA integrity_check"), "ok");
    EXPECT_EQ(c.text(digest), row.end == ending::commit ? changed : before);
}

INSTANTIATE_TEST_SUITE_P(
    endings, journal_buffer_vfs_test,
    ::testing::Values(case_row{"commit_in_cache", false, "FULL", "TRUNCATE", 2000, ending::commit},
                      case_row{"commit_spilled", false, "FULL", "DELETE", 5, ending::commit},
                      case_row{"rollback_in_cache", false, "FULL", "TRUNCATE", 2000, ending::rollback},
                      case_row{"rollback_spilled", false, "NORMAL", "TRUNCATE", 5, ending::rollback},
                      case_row{"rollback_spilled_unsynced", false, "OFF", "DELETE", 5, ending::rollback},
                      case_row{"killed_spilled", false, "FULL", "TRUNCATE", 5, ending::killed},
                      case_row{"killed_spilled_unsynced", false, "OFF", "TRUNCATE", 5, ending::killed},
                      case_row{"killed_spilled_unsynced_delete", false, "OFF", "DELETE", 5, ending::killed},
                      case_row{"confidential_commit_in_cache", true, "FULL", "TRUNCATE", 2000, ending::commit},
                      case_row{"confidential_killed_spilled_unsynced", true, "OFF", "TRUNCATE", 5, ending::killed}),
    [](const ::testing::TestParamInfo<case_row>& info) { return std::string(info.param.name); });

TEST(journal_buffer_vfs, needs_a_known_base) {
    EXPECT_EQ(journal_buffer_vfs::create("jbuf-none", "no-such-base"), nullptr);
    const auto made = journal_buffer_vfs::create("jbuf-default", "");
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->base(), sqlite3_vfs_find(nullptr));
    EXPECT_STREQ(made->vfs()->zName, "jbuf-default");
}

} // namespace
