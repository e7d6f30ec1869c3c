// Migrations: where a run resumes, what it records, and that a failing run leaves no trace.

#include "shared/ORM/Migration.h"

#include "orm_test_support.h"
#include "storage_test_support.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

using ORM::Migrations;
using ORM::QueryBuilder;
using orm_test::openPlain;
using orm_test::run;
using storage_test::str;
using storage_test::TempFolder;

// Each test gets its own folder and database file, and list() builds steps whose callbacks log
// their name in called and queue one CREATE TABLE. After run() the tests compare three views of
// the outcome: called shows which callbacks ran, tables() what reached the schema, and stored()
// which version was recorded. These can differ, because a callback only adds SQL to a builder and
// creates nothing itself. store() puts a database into a chosen earlier state without touching
// called, since it runs an empty list.
struct MigrationFixture : ::testing::Test {
    void SetUp() override {
        db = openPlain(folder.text() + "/m.db");
        ASSERT_TRUE(db);
    }
    // A step that creates table "s<name>" and notes that its callback ran.
    krel::callback<void(QueryBuilder&)> creates(std::string name) {
        // The name is captured by value because the argument is gone by the time run() calls the
        // step. The captured this ties the step to the fixture, which must still exist then.
        return [this, name](QueryBuilder& b) {
            called.push_back(name);
            b.add(krel::string(std::string_view("CREATE TABLE \"s" + name + "\" (x);")), {});
        };
    }
    Migrations list(std::vector<std::string> versions) {
        Migrations m;
        // add() leaves its operand alone and returns a longer list, so the result has to be
        // assigned back or the step is lost.
        for (const std::string& v : versions)
            m = m.add(krel::string(std::string_view(v)), creates(v));
        return m;
    }
    std::set<std::string> tables() {
        // A set, because sqlite_master promises no order. The migration table itself is part of
        // the result.
        std::set<std::string> out;
        auto c = db->query(ORM::Database::Query{"SELECT name FROM sqlite_master WHERE type = 'table';", {}});
        while (c->next())
            out.insert(str(c->getRow().find(krel::string_ref("name"))->get<krel::string>()));
        return out;
    }
    // The migration table's rows.
    std::vector<std::string> stored() {
        // All rows are returned, so comparing with a one-element vector also proves that the table
        // holds exactly one row.
        std::vector<std::string> out;
        auto c = db->query(ORM::Database::Query{
            "SELECT version FROM _migrations_table_internal_please_dont_collide_with_anything_else;", {}});
        while (c->next())
            out.push_back(str(c->getRow().find(krel::string_ref("version"))->get<krel::string>()));
        return out;
    }
    void store(const char* version) {
        // The empty run creates the migration table and its row, which the UPDATE below needs:
        // without a row it would succeed and change nothing. A failed ASSERT here leaves only this
        // helper, not the calling test.
        ASSERT_TRUE(Migrations().run(*db));
        krel::array<ORM::SQLitePrimitive> params;
        params.push_back(ORM::SQLitePrimitive(krel::string(version)));
        ORM::QueryBuilder b;
        b.add("UPDATE _migrations_table_internal_please_dont_collide_with_anything_else SET version = ?;",
              std::move(params));
        ASSERT_TRUE(b.execute(*db));
    }

    // Declared before db, so that db is destroyed first and the folder outlives the open database.
    TempFolder folder;
    krel::auto_ptr<ORM::Database::Db> db;
    std::vector<std::string> called;
};

// The SQL in stored() and store() spells out the same name, so all of them have to change
// together.
const char* const table = "_migrations_table_internal_please_dont_collide_with_anything_else";

TEST_F(MigrationFixture, ANewDatabaseRunsEveryStepAndRecordsTheLast) {
    ASSERT_TRUE(list({"1", "2"}).run(*db));
    EXPECT_EQ(called, (std::vector<std::string>{"1", "2"}));
    EXPECT_EQ(tables(), (std::set<std::string>{table, "s1", "s2"}));
    // One row holds the last version; there is no row for each step.
    EXPECT_EQ(stored(), (std::vector<std::string>{"2"}));

    // Again: nothing is applied, nothing rewritten.
    called.clear();
    // The callbacks append to the same vector in each run, so it was cleared first. A second
    // attempt at creating s1 would also fail, as the table exists.
    ASSERT_TRUE(list({"1", "2"}).run(*db));
    EXPECT_TRUE(called.empty());
    EXPECT_EQ(stored(), (std::vector<std::string>{"2"}));
}

TEST_F(MigrationFixture, ExistingSchemaObjectsTakeTheBaseVersion) {
    // run() returns the error text, so an empty string means success.
    ASSERT_EQ(run(*db, "CREATE TABLE earlier (x);"), "");
    // There are tables but no recorded version, so the run starts after the base version "1" and
    // applies "2" alone.
    ASSERT_TRUE(list({"1", "2"}).withBaseVersion("1").run(*db));
    EXPECT_EQ(called, (std::vector<std::string>{"2"}));
    EXPECT_EQ(stored(), (std::vector<std::string>{"2"}));
}

TEST_F(MigrationFixture, ExistingSchemaObjectsWithoutABaseVersionRunEveryStep) {
    ASSERT_EQ(run(*db, "CREATE TABLE earlier (x);"), "");
    ASSERT_TRUE(list({"1", "2"}).run(*db));
    EXPECT_EQ(called, (std::vector<std::string>{"1", "2"}));
}

TEST_F(MigrationFixture, RunsResumeAfterTheStoredVersion) {
    // stored is the version before the run, list the steps offered, applied the callbacks expected
    // and after the row left behind. With "01" stored and steps 1, 01, x, only x runs; comparing
    // as numbers would have stopped at "1" and run "01" as well.
    const struct {
        const char* name;
        const char* stored;
        std::vector<std::string> list;
        std::vector<std::string> applied;
        const char* after;
    } cases[] = {
        {"from 1 to 3", "1", {"1", "2", "3"}, {"2", "3"}, "3"},
        {"at the last", "3", {"1", "2", "3"}, {}, "3"},
        {"the empty version counts as none", "", {"1", "2"}, {"1", "2"}, "2"},
        {"versions are exact texts", "01", {"1", "01", "x"}, {"x"}, "x"},
        {"a repeated version resumes after its first place", "1", {"1", "2", "1b", "3"}, {"2", "1b", "3"}, "3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The connection must be closed before its file is removed. Each case needs a new file,
        // since a leftover s2 would make the next CREATE TABLE fail.
        db.reset();
        std::filesystem::remove(folder.path() / "m.db");
        db = openPlain(folder.text() + "/m.db");
        store(c.stored);
        called.clear();
        auto m = list(c.list);
        auto done = m.run(*db);
        ASSERT_TRUE(done) << str(done.error());
        EXPECT_EQ(called, c.applied);
        EXPECT_EQ(stored(), (std::vector<std::string>{c.after}));
    }
}

TEST_F(MigrationFixture, AnUnknownStoredVersionIsANewerDatabase) {
    store("3");
    // "3" is not in the list, so there is no place to resume from: the run returns a failed result
    // before calling a step.
    auto done = list({"1", "2"}).run(*db);
    ASSERT_FALSE(done);
    EXPECT_EQ(str(done.error()), "Existing database is newer than the current migrations");
    EXPECT_TRUE(called.empty());
    EXPECT_EQ(stored(), (std::vector<std::string>{"3"}));

    // An empty list accepts any stored version and changes nothing.
    ASSERT_TRUE(Migrations().run(*db));
    EXPECT_EQ(stored(), (std::vector<std::string>{"3"}));
}

TEST_F(MigrationFixture, AFailingStepLeavesNoTrace) {
    store("1");
    // Step "2" is valid and comes first, so a missing s2 afterwards shows that its work was undone
    // with the failing step. The version stays at "1", so a later run starts at "2" again.
    auto m = list({"1", "2"}).add("3", [](QueryBuilder& b) { b.add("CREATE TABLE broken (;", {}); });
    auto done = m.run(*db);
    ASSERT_FALSE(done);
    EXPECT_NE(str(done.error()).find("syntax error"), std::string::npos) << str(done.error());
    EXPECT_EQ(tables().count("s2"), 0u);
    EXPECT_EQ(stored(), (std::vector<std::string>{"1"}));

    // A raising callback leaves before anything ran.
    auto raising = list({"1", "2"}).add("3", [](QueryBuilder&) {
        krel::raise(krel::runtime_exception("step failed"), KREL_LOCATION);
    });
    // The callback's exception passes through run() unchanged and does not become a failed result.
    EXPECT_THROW((void)raising.run(*db), krel::runtime_exception);
    EXPECT_EQ(tables().count("s2"), 0u);
    EXPECT_EQ(stored(), (std::vector<std::string>{"1"}));
}

TEST_F(MigrationFixture, InvalidStepsAreRefusedAndTheListKept) {
    const Migrations one = list({"1"});
    // An empty version is refused here, as the empty text stands for no version when a run looks
    // for its place.
    EXPECT_THROW((void)one.add("", creates("x")), krel::runtime_exception);
    EXPECT_THROW((void)one.add("2", krel::callback<void(QueryBuilder&)>()), krel::runtime_exception);
    EXPECT_EQ(one.steps().size(), 1);
    // withBaseVersion() also returns a new list. A base that names no step, like "7" here, is
    // accepted at this point.
    const Migrations based = one.withBaseVersion("7");
    EXPECT_EQ(one.steps().size(), based.steps().size());
}

TEST_F(MigrationFixture, TableFailuresRaiseWithSqlitesText) {
    // A view in the migration table's place makes creating the table a no-op and inserting its row fail.
    ASSERT_EQ(run(*db, "CREATE VIEW _migrations_table_internal_please_dont_collide_with_anything_else AS SELECT 1 AS version WHERE 0;"), "");
    try {
        (void)list({"1"}).run(*db);
        ADD_FAILURE() << "no exception";
    } catch (const krel::no_value_in_result_exception<krel::string>& e) {
        // The view has a version column but no rows, so there is no stored version to find, and
        // the failure comes from writing.
        krel::string message;
        e.message(message);
        EXPECT_EQ(str(message), "Failed to save migration version");
        ASSERT_EQ(e.context_texts().size(), 1);
        // SQLite's own text travels in the exception's context, apart from the fixed message.
        EXPECT_NE(str(e.context_texts()[0]).find("Err: "), std::string::npos);
        EXPECT_NE(str(e.context_texts()[0]).find("cannot modify"), std::string::npos) << str(e.context_texts()[0]);
    }
}

} // namespace
