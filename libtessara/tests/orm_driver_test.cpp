// The object mapping's lower layer: value conversions, the SQLite driver and cursor, the query
// builder's transactions, and the process-wide temporary directory.

#include "shared/ORM/ORM.h"
#include "shared/ORM/SharedPlatformDriver.h"

#include "orm_test_support.h"
#include "sdk_test_support.h"
#include "storage_test_support.h"

#include "krel_formatter.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace {

using ORM::FieldValue;
using ORM::SQLitePrimitive;
using ORM::Database::Query;
using ORM::hidden::ParamMapper;
using orm_test::FolderPathService;
using orm_test::openPlain;
using orm_test::run;
using krel_test::run_command;
using krel_test::shell_quote;
using sdk_test::raised;
using storage_test::str;
using storage_test::TempFolder;

using bytes = krel::array<unsigned char>;

// Exercises the database layer from the bottom up: conversion between field values and SQLite's
// primitive types, then cursors and bound parameters on a plain database, then query builders run
// as transactions, and last the driver that opens files and registers file systems. Most database
// tests share a fixture that opens a fresh file, reads rows through a cursor and can hand the
// closed file to the sqlite3 shell for an outside opinion. The driver tests also watch
// process-wide state, namely the count of live drivers and SQLite's temporary directory, so they
// need earlier connections to be gone when they start.
bytes toBytes(std::string_view s) {
    return bytes(krel::array_const_ref<unsigned char>(reinterpret_cast<const unsigned char*>(s.data()),
                                                      static_cast<std::int32_t>(s.size())));
}

// The alternative a field already holds picks the conversion; the incoming value does not change
// the field's type. Starting values mostly differ from the expected ones, so a conversion that
// leaves the field untouched is noticed: "bool from 0" starts as true, and the out-of-range cases
// start at 5 and must end at 0.
TEST(ParamMapper, FillsTheFieldsAlternativeOrRefuses) {
    const std::string unknown = "Unknown conversion from sqlite type, this shouldn't happen.";
    struct Case {
        const char* name;
        FieldValue field;
        SQLitePrimitive value;
        FieldValue expected; // valueless when the conversion must raise
        std::string error;
    };
    const Case cases[] = {
        {"bool from 0", FieldValue(true), SQLitePrimitive(std::int64_t{0}), FieldValue(false), ""},
        {"bool from 7", FieldValue(false), SQLitePrimitive(std::int64_t{7}), FieldValue(true), ""},
        {"int in range", FieldValue(0), SQLitePrimitive(std::int64_t{-42}), FieldValue(-42), ""},
        {"int at its limits", FieldValue(0), SQLitePrimitive(std::int64_t{2147483647}), FieldValue(2147483647), ""},
        {"int at its lower limit", FieldValue(0), SQLitePrimitive(std::int64_t{-2147483648LL}),
         FieldValue(std::numeric_limits<int>::min()), ""},
        // Out of range reads 0, not the low 32 bits (which would give 1).
        {"int out of range", FieldValue(5), SQLitePrimitive(std::int64_t{4294967297LL}), FieldValue(0), ""},
        {"int just above range", FieldValue(5), SQLitePrimitive(std::int64_t{2147483648LL}), FieldValue(0), ""},
        {"int64", FieldValue(std::int64_t{0}), SQLitePrimitive(std::int64_t{1LL << 40}), FieldValue(std::int64_t{1LL << 40}),
         ""},
        {"timestamp", FieldValue(krel::time::unix_timestamp64{}), SQLitePrimitive(std::int64_t{4102444800LL}),
         FieldValue(krel::time::unix_timestamp64{4102444800LL}), ""},
        {"float rounded", FieldValue(0.0f), SQLitePrimitive(0.1), FieldValue(0.1f), ""},
        {"double", FieldValue(0.0), SQLitePrimitive(0.1), FieldValue(0.1), ""},
        {"text", FieldValue(krel::string()), SQLitePrimitive(krel::string("x")), FieldValue(krel::string("x")), ""},
        {"bytes", FieldValue(bytes()), SQLitePrimitive(toBytes("ab")), FieldValue(toBytes("ab")), ""},
        {"optional int from NULL", FieldValue(krel::optional<int>(3)), SQLitePrimitive(nullptr),
         FieldValue(krel::optional<int>()), ""},
        {"optional int from INTEGER", FieldValue(krel::optional<int>()), SQLitePrimitive(std::int64_t{9}),
         FieldValue(krel::optional<int>(9)), ""},
        {"optional text from NULL", FieldValue(krel::optional<krel::string>(krel::string("x"))),
         SQLitePrimitive(nullptr), FieldValue(krel::optional<krel::string>()), ""},
        {"optional bytes", FieldValue(krel::optional<bytes>()), SQLitePrimitive(toBytes("z")),
         FieldValue(krel::optional<bytes>(toBytes("z"))), ""},
        {"NULL into a plain int", FieldValue(0), SQLitePrimitive(nullptr), FieldValue(), unknown},
        {"INTEGER into a double", FieldValue(0.0), SQLitePrimitive(std::int64_t{1}), FieldValue(), unknown},
        {"REAL into an int", FieldValue(0), SQLitePrimitive(1.5), FieldValue(), unknown},
        {"text into bytes", FieldValue(bytes()), SQLitePrimitive(krel::string("x")), FieldValue(), unknown},
        {"bytes into text", FieldValue(krel::optional<krel::string>()), SQLitePrimitive(toBytes("x")), FieldValue(),
         unknown},
        {"into a valueless field", FieldValue(), SQLitePrimitive(std::int64_t{1}), FieldValue(), unknown},
        {"a valueless value", FieldValue(0), SQLitePrimitive(), FieldValue(), "Missing value, this shouldn't happen."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The conversion writes into the field in place, so it works on a copy of the constant
        // case.
        FieldValue field = c.field;
        // An empty string stands for "nothing was raised", which lets one comparison cover both
        // accepted and refused conversions.
        const std::string error = raised([&] { ParamMapper::fillPrimitive(c.value, field); });
        EXPECT_EQ(error, c.error);
        if (c.error.empty()) {
            // The index is compared as well as the value, because the field must keep its
            // alternative: an optional int filled from 9 stays an optional int.
            EXPECT_EQ(field.index(), c.expected.index());
            EXPECT_TRUE(field == c.expected);
        }
    }
}

TEST(ParamMapper, EveryFieldStateBinds) {
    const struct {
        FieldValue field;
        SQLitePrimitive expected;
    } cases[] = {
        {FieldValue(true), SQLitePrimitive(std::int64_t{1})},
        {FieldValue(false), SQLitePrimitive(std::int64_t{0})},
        {FieldValue(-5), SQLitePrimitive(std::int64_t{-5})},
        {FieldValue(std::int64_t{1LL << 50}), SQLitePrimitive(std::int64_t{1LL << 50})},
        {FieldValue(krel::time::unix_timestamp64{-1}), SQLitePrimitive(std::int64_t{-1})},
        {FieldValue(0.5f), SQLitePrimitive(0.5)},
        {FieldValue(0.25), SQLitePrimitive(0.25)},
        {FieldValue(krel::string("t")), SQLitePrimitive(krel::string("t"))},
        {FieldValue(toBytes("b")), SQLitePrimitive(toBytes("b"))},
        {FieldValue(krel::optional<bool>(true)), SQLitePrimitive(std::int64_t{1})},
        {FieldValue(krel::optional<float>()), SQLitePrimitive(nullptr)},
        {FieldValue(krel::optional<krel::string>()), SQLitePrimitive(nullptr)},
        {FieldValue(krel::optional<krel::time::unix_timestamp64>(krel::time::unix_timestamp64{7})),
         SQLitePrimitive(std::int64_t{7})},
        {FieldValue(), SQLitePrimitive(nullptr)},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(ParamMapper::toPrimitive(cases[i].field) == cases[i].expected);
    }
}

struct DbFixture : ::testing::Test {
    void SetUp() override {
        file = folder.text() + "/test.db";
        db = openPlain(file);
        ASSERT_TRUE(db);
    }
    // Every row of the statement.
    std::vector<ORM::Database::Row> rows(const char* sql, krel::array<SQLitePrimitive> params = {}) {
        std::vector<ORM::Database::Row> out;
        auto cursor = db->query(Query{sql, std::move(params)});
        while (cursor->next())
            out.push_back(cursor->getRow());
        EXPECT_TRUE(cursor->isOk()) << (cursor->getError() ? str(*cursor->getError()) : "");
        return out;
    }
    // Closes the fixture's connection before the shell reads the file, and does not reopen it.
    // Call it as the last step of a test: afterwards db is empty and rows() can no longer be used.
    std::string sqlite3(const std::string& sql) {
        db.reset();
        return run_command("/usr/bin/sqlite3 -batch " + shell_quote(file) + " " + shell_quote(sql)).output;
    }

    TempFolder folder;
    std::string file;
    // Declared after the folder on purpose of order: members are destroyed in reverse, so the
    // connection closes before the folder object goes.
    krel::auto_ptr<ORM::Database::Db> db;
};

TEST_F(DbFixture, CursorReportsFailuresWithoutRaising) {
    // A statement that cannot be compiled still yields a cursor. The failure is found by asking
    // it, not by catching an exception.
    auto cursor = db->query(Query{"SELEC 1;", {}});
    EXPECT_FALSE(cursor->next());
    EXPECT_FALSE(cursor->isOk());
    ASSERT_TRUE(cursor->getError());
    const std::string error = str(*cursor->getError());
    EXPECT_NE(error.find("Sqlite error: 1 (ERROR)"), std::string::npos) << error;
    EXPECT_NE(error.find(": near \"SELEC\": syntax error"), std::string::npos) << error;
    EXPECT_EQ(raised([&] { (void)cursor->getRow(); }), "No row to return");

    // Walks a cursor through its three states: before the first next() it is ok but has no row,
    // then it has one row, and past the end it has none again while still being ok.
    auto fresh = db->query(Query{"SELECT 1 AS one;", {}});
    EXPECT_TRUE(fresh->isOk());
    EXPECT_FALSE(fresh->getError());
    EXPECT_EQ(raised([&] { (void)fresh->getRow(); }), "No row to return");
    EXPECT_TRUE(fresh->next());
    EXPECT_TRUE(fresh->getRow().find(krel::string_ref("one"))->get<std::int64_t>() == 1);
    EXPECT_FALSE(fresh->next());
    EXPECT_EQ(raised([&] { (void)fresh->getRow(); }), "No row to return");
    EXPECT_TRUE(fresh->isOk());

    // A row that fails after an earlier one: the cursor keeps its row but refuses to give it.
    ASSERT_EQ(run(*db, "CREATE TABLE n (x INTEGER);"), "");
    ASSERT_EQ(run(*db, "INSERT INTO n VALUES (1);"), "");
    ASSERT_EQ(run(*db, "INSERT INTO n VALUES (2);"), "");
    // For x = 2 the inner sum is -9223372036854775806 - 2 = -9223372036854775808, the smallest
    // 64-bit integer, and its absolute value does not fit. The row with x = 1 takes the other
    // branch, so the failure comes on the second step.
    auto overflow =
        db->query(Query{"SELECT CASE WHEN x = 2 THEN abs(-9223372036854775806 - x) ELSE x END AS v FROM n;", {}});
    ASSERT_TRUE(overflow->next());
    EXPECT_FALSE(overflow->next());
    EXPECT_FALSE(overflow->isOk());
    EXPECT_NE(str(*overflow->getError()).find("integer overflow"), std::string::npos);
    // A different message from the one for a cursor without a row: the failed state is reported
    // first, although a row was delivered earlier.
    EXPECT_EQ(raised([&] { (void)overflow->getRow(); }), "Cursor is not ok");

    // A step that fails leaves the cursor failed for good.
    ASSERT_EQ(run(*db, "CREATE TABLE u (x INTEGER UNIQUE);"), "");
    ASSERT_EQ(run(*db, "INSERT INTO u VALUES (1);"), "");
    auto dup = db->query(Query{"INSERT INTO u VALUES (1);", {}});
    EXPECT_FALSE(dup->next());
    EXPECT_FALSE(dup->isOk());
    EXPECT_NE(str(*dup->getError()).find("UNIQUE constraint failed: u.x"), std::string::npos);
    // Asking again must not run the insert a second time with another outcome; the cursor stays at
    // false.
    EXPECT_FALSE(dup->next());
}

TEST_F(DbFixture, RowsAreKeyedByColumnNameInByteOrder) {
    // The columns are selected as b, a, ab but come back as a, ab, b, so a row's iteration order
    // says nothing about the order in the SELECT.
    auto r = rows("SELECT 1 AS b, 2 AS a, 3 AS ab;");
    ASSERT_EQ(r.size(), 1u);
    std::vector<std::string> keys;
    for (const auto& e : r[0])
        keys.push_back(str(e.first));
    EXPECT_EQ(keys, (std::vector<std::string>{"a", "ab", "b"}));

    // Two columns of one name: the later one's value.
    ASSERT_EQ(run(*db, "CREATE TABLE p2 (id INTEGER);"), "");
    ASSERT_EQ(run(*db, "INSERT INTO p2 VALUES (1);"), "");
    // The table's id is 1 and the literal is 5. Both columns are called "id", so the row has a
    // single entry, and it holds 5.
    r = rows("SELECT p2.id, 5 AS id FROM p2;");
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].size(), 1);
    EXPECT_TRUE(r[0].find(krel::string_ref("id"))->get<std::int64_t>() == 5);
}

TEST_F(DbFixture, ValuesTravelAsBoundParameters) {
    ASSERT_EQ(run(*db, "CREATE TABLE v (t TEXT, b BLOB, n);"), "");
    std::string big(1 << 20, 'x');
    // Puts a special character at every 997th byte. The codes run from 34 to 38, which are the
    // double quote, #, $, % and &, so the large value is not just one repeated letter.
    for (std::size_t i = 0; i < big.size(); i += 997)
        big[i] = static_cast<char>('"' + (i % 5));
    const struct {
        const char* name;
        std::string text;
    } hostile[] = {
        {"quotes", "'); DROP TABLE v; --\"\""},
        {"NUL inside", std::string("a\0b'\0", 5)},
        {"empty", ""},
        {"one mebibyte", big},
    };
    for (const auto& h : hostile) {
        SCOPED_TRACE(h.name);
        // The same bytes go in twice, once as text and once as a byte array, to check that both
        // arrive whole and keep their own storage type.
        krel::array<SQLitePrimitive> params;
        params.push_back(SQLitePrimitive(krel::string(std::string_view(h.text))));
        params.push_back(SQLitePrimitive(toBytes(h.text)));
        ORM::QueryBuilder b;
        // Clears the row of the previous round so that exactly one row is read back below.
        b.add("DELETE FROM v;", {});
        b.add("INSERT INTO v (t, b, n) VALUES (?, ?, ?);", std::move(params));
        auto done = b.execute(*db);
        ASSERT_TRUE(done) << str(done.error());
        // The count belongs to the INSERT alone. From the second round on, the DELETE also removes
        // one row, so a sum over the builder would give 2.
        EXPECT_EQ(done.value(), 1);
        auto r = rows("SELECT t, b, n, typeof(t) AS tt, typeof(b) AS tb FROM v;");
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(str(r[0].find(krel::string_ref("t"))->get<krel::string>()), h.text);
        EXPECT_TRUE(r[0].find(krel::string_ref("b"))->get<bytes>() == toBytes(h.text));
        // More "?" than values: the rest is NULL. An empty text or byte array is no NULL.
        EXPECT_TRUE(r[0].find(krel::string_ref("n"))->holds<std::nullptr_t>());
        // typeof() asks SQLite what was stored. This matters most for the empty value, which must
        // stay a text or a blob of length zero.
        EXPECT_EQ(str(r[0].find(krel::string_ref("tt"))->get<krel::string>()), "text");
        EXPECT_EQ(str(r[0].find(krel::string_ref("tb"))->get<krel::string>()), "blob");
    }
    // The quoted value contains a DROP TABLE for this very table. The table still being there
    // shows that the text was stored and not run.
    auto tables = rows("SELECT count(*) AS n FROM sqlite_master WHERE name = 'v';");
    EXPECT_TRUE(tables[0].find(krel::string_ref("n"))->get<std::int64_t>() == 1);
    // The shell sees what was stored: the last value, whole.
    EXPECT_EQ(sqlite3("SELECT length(t), length(b), typeof(n) FROM v;"), "1048576|1048576|null\n");
}

TEST_F(DbFixture, ReusedStatementsCarryNothingOver) {
    // Values of an earlier use are not bound again: the missing one reads NULL.
    for (int round = 0; round < 2; ++round) {
        // Both rounds use the same statement text, the second with one value fewer. Column b is
        // "second" in round 0 and must be NULL in round 1; a binding left over from the first use
        // would show up there.
        krel::array<SQLitePrimitive> params;
        params.push_back(SQLitePrimitive(krel::string("first")));
        if (round == 0)
            params.push_back(SQLitePrimitive(krel::string("second")));
        auto r = rows("SELECT ? AS a, ? AS b;", std::move(params));
        ASSERT_EQ(r.size(), 1u);
        EXPECT_EQ(r[0].find(krel::string_ref("b"))->holds<std::nullptr_t>(), round == 1);
    }

    // A cursor left on a row holds no lock once it is gone: the table can be dropped.
    ASSERT_EQ(run(*db, "CREATE TABLE r (x);"), "");
    ASSERT_EQ(run(*db, "INSERT INTO r VALUES (1);"), "");
    ASSERT_EQ(run(*db, "INSERT INTO r VALUES (2);"), "");
    {
        // The first cursor stands on row one of two while the second runs to its end. The first
        // must then still find its own second row, which fails if both share one SQLite statement.
        auto first = db->query(Query{"SELECT * FROM r;", {}});
        ASSERT_TRUE(first->next());
        // The same text while the first is still out: a statement of its own.
        auto second = db->query(Query{"SELECT * FROM r;", {}});
        ASSERT_TRUE(second->next());
        ASSERT_TRUE(second->next());
        EXPECT_FALSE(second->next());
        EXPECT_TRUE(first->next());
    }
    // A statement used before a schema change sees the new schema.
    ASSERT_EQ(run(*db, "ALTER TABLE r ADD COLUMN y DEFAULT 7;"), "");
    // The same text ran before the column was added. Existing rows read the column's default, 7,
    // so the value shows that the statement was compiled against the new schema.
    auto r = rows("SELECT * FROM r;");
    ASSERT_EQ(r.size(), 2u);
    EXPECT_TRUE(r[0].find(krel::string_ref("y"))->get<std::int64_t>() == 7);
    {
        // Left on row one of two when the block ends. SQLite refuses to drop a table while a
        // statement is still reading it, so the DROP below succeeds only if the cursor's end also
        // resets its statement.
        auto open = db->query(Query{"SELECT * FROM r;", {}});
        ASSERT_TRUE(open->next());
    }
    EXPECT_EQ(run(*db, "DROP TABLE r;"), "");

    // More texts than the cache keeps: each still runs, and the database closes cleanly.
    for (int i = 0; i < 40; ++i)
        EXPECT_EQ(rows(krel::string::format("SELECT %{d} AS n;", i).c_str()).size(), 1u);
}

TEST_F(DbFixture, ACursorOutlivesItsQuery) {
    const std::string text(5000, 'q');
    krel::array<SQLitePrimitive> params;
    params.push_back(SQLitePrimitive(krel::string(std::string_view(text))));
    params.push_back(SQLitePrimitive(toBytes(text)));
    // The query is a temporary: the cursor's values must not point into it.
    auto cursor = db->query(Query{"SELECT ? AS t, ? AS b;", std::move(params)});
    ASSERT_TRUE(cursor->next());
    const ORM::Database::Row row = cursor->getRow();
    // The values are compared in full after the query object is gone, so parameters that were
    // bound by pointer to its memory could come back changed.
    EXPECT_EQ(str(row.find(krel::string_ref("t"))->get<krel::string>()), text);
    EXPECT_TRUE(row.find(krel::string_ref("b"))->get<bytes>() == toBytes(text));
}

// A primitive that holds nothing is not the same as NULL, which binds normally. The cursor is
// already failed when query() returns, before the first step, and next() then gives false.
TEST_F(DbFixture, AValuelessParameterFailsTheCursor) {
    krel::array<SQLitePrimitive> params;
    params.push_back(SQLitePrimitive());
    auto cursor = db->query(Query{"SELECT ?;", std::move(params)});
    EXPECT_FALSE(cursor->isOk());
    EXPECT_EQ(str(*cursor->getError()).rfind("Unsupported SQLitePrimitive type: ", 0), 0u);
    EXPECT_FALSE(cursor->next());
}

TEST_F(DbFixture, BuilderRunsAsOneTransaction) {
    ORM::QueryBuilder empty;
    // Runs on a connection that has changed nothing yet, so the count is 0. The same empty builder
    // gives 2 further down, after two rows were inserted.
    auto none = empty.execute(*db);
    ASSERT_TRUE(none);
    EXPECT_EQ(none.value(), 0);
    // No statements means no frame either: BEGIN and COMMIT are left out too.
    EXPECT_TRUE(empty.wrapInTransaction().queries().empty());

    ASSERT_EQ(run(*db, "CREATE TABLE t (k TEXT PRIMARY KEY NOT NULL, v INTEGER);"), "");
    ORM::QueryBuilder seed;
    seed.add("INSERT INTO t VALUES ('a', 1), ('b', 2);", {});
    ASSERT_TRUE(seed.execute(*db));
    // An empty builder gives the last data statement's count.
    EXPECT_EQ(empty.execute(*db).value(), 2);

    ORM::QueryBuilder failing;
    // The first insert is fine by itself, the second repeats the key 'a', and the third comes
    // after the failure. The table must still have its 2 earlier rows, so the insert of 'c' has to
    // be rolled back with the rest.
    failing.add("INSERT INTO t VALUES ('c', 3);", {});
    failing.add("INSERT INTO t VALUES ('a', 4);", {});
    failing.add("INSERT INTO t VALUES ('d', 5);", {});
    auto failed = failing.execute(*db);
    ASSERT_FALSE(failed);
    EXPECT_NE(str(failed.error()).find("UNIQUE constraint failed: t.k"), std::string::npos) << str(failed.error());
    EXPECT_EQ(rows("SELECT * FROM t;").size(), 2u);
    // Nothing is left open: the next builder starts its own transaction.
    ORM::QueryBuilder update;
    update.add("UPDATE t SET v = v + 1;", {});
    // Running a builder does not use it up. Two runs take the value for 'a' from 1 to 2 to 3, and
    // the builder still lists one query, so the transaction frame is not added to it.
    auto once = update.execute(*db);
    auto twice = update.execute(*db);
    ASSERT_TRUE(once && twice);
    EXPECT_EQ(twice.value(), 2);
    EXPECT_EQ(update.queries().size(), 1);
    EXPECT_TRUE(rows("SELECT v FROM t WHERE k = 'a';")[0].find(krel::string_ref("v"))->get<std::int64_t>() == 3);

    // The frame the run uses.
    const ORM::QueryBuilder framed = update.wrapInTransaction();
    // BEGIN, the one update, and COMMIT make three.
    ASSERT_EQ(framed.queries().size(), 3);
    EXPECT_EQ(str(framed.queries()[0].sql), "BEGIN TRANSACTION;");
    EXPECT_EQ(str(framed.queries()[2].sql), "COMMIT;");
}

TEST_F(DbFixture, AFailedBeginLeavesTheCallersTransactionAlone) {
    ASSERT_EQ(run(*db, "CREATE TABLE t (k TEXT);"), "");
    // Runs a single statement directly on the connection, with no builder around it, so the
    // transaction opened here stays open between calls.
    auto step = [&](const char* sql) {
        auto c = db->query(Query{sql, {}});
        (void)c->next();
        return c->isOk();
    };
    ASSERT_TRUE(step("BEGIN;"));
    ASSERT_TRUE(step("INSERT INTO t VALUES ('outer');"));
    ORM::QueryBuilder nested;
    nested.add("INSERT INTO t VALUES ('inner');", {});
    // SQLite does not nest transactions, so the builder's own BEGIN is refused. Rolling back at
    // that point would end the caller's transaction and lose its row.
    auto failed = nested.execute(*db);
    ASSERT_FALSE(failed);
    EXPECT_NE(str(failed.error()).find("cannot start a transaction within a transaction"), std::string::npos);
    // Succeeds only while the outer transaction is still open; a COMMIT without one is an error in
    // SQLite.
    ASSERT_TRUE(step("COMMIT;"));
    auto r = rows("SELECT k FROM t;");
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(str(r[0].find(krel::string_ref("k"))->get<krel::string>()), "outer");
}

// with() and concat() return a new builder and leave their operands alone, while append() changes
// its target. Traced through: a is A; b is A B; c is b then a, so A B A; d is a copy of a followed
// by c, so A A B A. The checks come last, so a change to a by one of the later calls would be
// seen.
TEST(QueryBuilder, OperationsAreValues) {
    ORM::QueryBuilder a;
    a.add("A;", {});
    const ORM::QueryBuilder b = a.with(Query{"B;", {}});
    const ORM::QueryBuilder c = b.concat(a);
    ORM::QueryBuilder d = a;
    d.append(c);
    auto sqls = [](const ORM::QueryBuilder& q) {
        std::vector<std::string> out;
        for (const auto& s : q.queries())
            out.push_back(str(s.sql));
        return out;
    };
    EXPECT_EQ(sqls(a), (std::vector<std::string>{"A;"}));
    EXPECT_EQ(sqls(b), (std::vector<std::string>{"A;", "B;"}));
    EXPECT_EQ(sqls(c), (std::vector<std::string>{"A;", "B;", "A;"}));
    EXPECT_EQ(sqls(d), (std::vector<std::string>{"A;", "A;", "B;", "A;"}));
}

TEST_F(DbFixture, PlainDatabasesAreOrdinarySqliteFilesWithForeignKeysEnforced) {
    ASSERT_EQ(run(*db, "CREATE TABLE parent (id TEXT PRIMARY KEY NOT NULL);"), "");
    ASSERT_EQ(run(*db, "CREATE TABLE child (p TEXT NOT NULL REFERENCES parent(id) ON DELETE CASCADE);"), "");
    ASSERT_EQ(run(*db, "INSERT INTO parent VALUES ('x');"), "");
    ASSERT_EQ(run(*db, "INSERT INTO child VALUES ('x');"), "");
    // SQLite leaves foreign keys off unless a connection turns them on, so this refusal shows that
    // the open does so.
    EXPECT_NE(run(*db, "INSERT INTO child VALUES ('nobody');").find("FOREIGN KEY constraint failed"),
              std::string::npos);
    // foreign_key_check prints a line per violation and nothing if there are none. That leaves
    // "ok" from the integrity check and the count of 1, the refused child row not being among
    // them.
    EXPECT_EQ(sqlite3("PRAGMA integrity_check; PRAGMA foreign_key_check; SELECT count(*) FROM child;"), "ok\n1\n");
}

TEST(SharedPlatformDriver, NewDatabaseFilesAreTheUsersAlone) {
    TempFolder folder;
    const std::string file = folder.text() + "/private.db";
    unsigned char key[32] = {9};
    for (bool encrypted : {false, true}) {
        SCOPED_TRACE(encrypted);
        // The permissions under test are those given at creation, so the file of the previous
        // round has to go first.
        std::filesystem::remove(file);
        auto opened = encrypted ? ORM::Database::openEncryptedDatabase(krel::string(std::string_view(file)), key, {})
                                : ORM::Database::openDatabase(krel::string(std::string_view(file)), {});
        ASSERT_TRUE(opened);
        ASSERT_EQ(run(*opened.value(), "CREATE TABLE t (x);"), "");
        // The mask leaves out special bits such as set-user-ID. What remains must be exactly read
        // and write for the owner, with nothing for group or others.
        EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
                  std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    }
    // An existing file keeps its permissions.
    std::filesystem::permissions(file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                                           std::filesystem::perms::group_read);
    // The file comes from the last round of the loop, the encrypted one, so it has to be opened
    // the encrypted way and with the same key.
    auto again = ORM::Database::openEncryptedDatabase(krel::string(std::string_view(file)), key, {});
    ASSERT_TRUE(again);
    EXPECT_TRUE((std::filesystem::status(file).permissions() & std::filesystem::perms::group_read) !=
                std::filesystem::perms::none);
}

TEST(SharedPlatformDriver, OpeningFailuresAreResults) {
    TempFolder folder;
    // Opening at this level does not create folders, so a path below a missing one fails with
    // SQLite's own code and text kept in the result.
    auto missing = ORM::Database::openDatabase(krel::string(std::string_view(folder.text() + "/no/such/dir/x.db")), {});
    ASSERT_FALSE(missing);
    EXPECT_EQ(orm_test::errorText(missing.error()).rfind("Failed to create database, because: Sqlite error: 14 (CANTOPEN)", 0),
              0u)
        << orm_test::errorText(missing.error());
    EXPECT_EQ(missing.error().sqliteCode(), SQLITE_CANTOPEN);

    // A file that is no database fails at the open, not at the first query.
    const std::string garbage = folder.text() + "/garbage.db";
    std::ofstream(garbage) << std::string(4096, 'g');
    auto notADb = ORM::Database::openDatabase(krel::string(std::string_view(garbage)), {});
    ASSERT_FALSE(notADb);
    EXPECT_EQ(notADb.error().sqliteCode(), SQLITE_NOTADB);
    // Both failed results are still in scope here, so a count of 0 shows that an error does not
    // keep its driver alive.
    EXPECT_EQ(ORM::Database::SharedPlatformDriver::liveDriverCount(), 0);
}

TEST(SharedPlatformDriver, EncryptedDatabasesNeedTheirKey) {
    TempFolder folder;
    const std::string file = folder.text() + "/secret.db";
    const krel::string path{std::string_view(file)};
    unsigned char key[32];
    // Gives the bytes 1, 8, 15 and so on up to 31 * 7 + 1 = 218, which are distinct and fit in a
    // byte without wrapping.
    for (int i = 0; i < 32; ++i)
        key[i] = static_cast<unsigned char>(i * 7 + 1);
    unsigned char other[32] = {};
    {
        auto opened = ORM::Database::openEncryptedDatabase(path, key, {});
        ASSERT_TRUE(opened);
        auto db = opened.take_value();
        ASSERT_EQ(run(*db, "CREATE TABLE s (v TEXT);"), "");
        ASSERT_EQ(run(*db, "INSERT INTO s VALUES ('hidden words');"), "");
        // Another encrypted database at the same time has its own file system.
        auto second = ORM::Database::openEncryptedDatabase(krel::string(std::string_view(file + "2")), other, {});
        ASSERT_TRUE(second);
        // Two open connections, two drivers. Both end with the block, which is why the count drops
        // back to 0 right after it.
        EXPECT_EQ(ORM::Database::SharedPlatformDriver::liveDriverCount(), 2);
    }
    EXPECT_EQ(ORM::Database::SharedPlatformDriver::liveDriverCount(), 0);

    // Each driver registers its file system under a name of its own and unregisters it when it goes.
    std::string name;
    {
        ORM::Database::SharedPlatformDriver driver(path, key, {});
        // Copied into a string of the test's own, because the name is looked up again after the
        // driver has gone.
        name = str(driver.vfsName());
        EXPECT_EQ(name.rfind("confidential:", 0), 0u);
        // The prefix is 13 characters long, which leaves 4 for the part that follows it.
        EXPECT_EQ(name.size(), 17u);
        EXPECT_NE(sqlite3_vfs_find(name.c_str()), nullptr);
    }
    EXPECT_EQ(sqlite3_vfs_find(name.c_str()), nullptr);

    std::ifstream in(file, std::ios::binary);
    const std::string disk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Neither the stored text nor the header that opens an ordinary SQLite file may appear in the
    // raw bytes.
    EXPECT_EQ(disk.find("hidden words"), std::string::npos);
    EXPECT_EQ(disk.find("SQLite format 3"), std::string::npos);

    auto wrong = ORM::Database::openEncryptedDatabase(path, other, {});
    ASSERT_FALSE(wrong);
    // A wrong key is reported as "cannot open" and not as "not a database", so callers have to
    // allow for both codes when they judge a file.
    EXPECT_EQ(wrong.error().sqliteCode(), SQLITE_CANTOPEN);
    auto plain = ORM::Database::openDatabase(path, {});
    EXPECT_FALSE(plain);

    // Opens after two failed attempts on the same file, so those attempts must have left it
    // unchanged.
    auto again = ORM::Database::openEncryptedDatabase(path, key, {});
    ASSERT_TRUE(again);
    auto db = again.take_value();
    auto cursor = db->query(Query{"SELECT count(*) AS n FROM s;", {}});
    ASSERT_TRUE(cursor->next());
    EXPECT_TRUE(cursor->getRow().find(krel::string_ref("n"))->get<std::int64_t>() == 1);
    // The cursor is released before its connection, and both before outside programs read the
    // file.
    cursor.reset();
    db.reset();

    // The format's independent reader decrypts the file into one the shell accepts.
    std::string hex;
    // Two digits per byte, the high half first, so 8 becomes "08" and 218 becomes "da".
    for (unsigned char b : key) {
        static const char digits[] = "0123456789abcdef";
        hex += digits[b >> 4];
        hex += digits[b & 15];
    }
    const std::string script = std::string(LIBTESSARA_SOURCE_DIR) + "/krel/tests/data/confidential_sqlite_format.py";
    const std::string decrypted = folder.text() + "/plain.db";
    // The exit status alone is checked here; the content of the decrypted copy is judged by the
    // shell below.
    ASSERT_EQ(run_command("/usr/bin/python3 " + shell_quote(script) + " decrypt " + hex + " " + shell_quote(file) + " " +
                          shell_quote(decrypted))
                  .status,
              0);
    EXPECT_EQ(run_command("/usr/bin/sqlite3 -batch " + shell_quote(decrypted) +
                         " 'PRAGMA integrity_check; PRAGMA foreign_key_check; SELECT v FROM s;'")
                  .output,
              "ok\nhidden words\n");
}

TEST(SharedPlatformDriver, FirstDriverSetsTheTemporaryDirectoryAndTheLastClearsIt) {
    // The directory is a global of the SQLite library. A connection still open from another test
    // would make the rest of this one meaningless, so the test stops here if it is set.
    ASSERT_EQ(sqlite3_temp_directory, nullptr);
    TempFolder folder;
    auto paths = krel::make_shared<FolderPathService>(folder.text() + "/tmp-a");
    auto otherPaths = krel::make_shared<FolderPathService>(folder.text() + "/tmp-b");
    {
        auto first = openPlain(folder.text() + "/a.db", paths);
        ASSERT_NE(sqlite3_temp_directory, nullptr);
        EXPECT_EQ(std::string(sqlite3_temp_directory), folder.text() + "/tmp-a");
        // A second driver with another path service does not change the directory while the first
        // is alive; the choice belongs to the first one.
        auto second = openPlain(folder.text() + "/b.db", otherPaths);
        EXPECT_EQ(std::string(sqlite3_temp_directory), folder.text() + "/tmp-a");
    }
    EXPECT_EQ(sqlite3_temp_directory, nullptr);
    {
        // A path service that is gone leaves SQLite with its own choice.
        krel::weak_ptr<Rurezizer::Filesystem::PathService> gone;
        {
            auto temporary = krel::make_shared<FolderPathService>(folder.text());
            gone = krel::weak_ptr<Rurezizer::Filesystem::PathService>(temporary);
        }
        // The weak pointer has expired by now. Opening still works, and the global stays null.
        auto db = openPlain(folder.text() + "/c.db", gone);
        EXPECT_EQ(sqlite3_temp_directory, nullptr);
    }
    {
        // The next first driver sets it anew.
        auto db = openPlain(folder.text() + "/d.db", otherPaths);
        ASSERT_NE(sqlite3_temp_directory, nullptr);
        // Takes the second service's folder, the one that was ignored earlier, so nothing of the
        // first choice was remembered.
        EXPECT_EQ(std::string(sqlite3_temp_directory), folder.text() + "/tmp-b");
    }
    EXPECT_EQ(sqlite3_temp_directory, nullptr);
}

TEST(SharedPlatformDriver, DriversOpenAndCloseOnManyThreads) {
    TempFolder folder;
    auto paths = krel::make_shared<FolderPathService>(folder.text());
    // The threads share a weak pointer; the strong one above outlives them because they are joined
    // before the test returns.
    krel::weak_ptr<Rurezizer::Filesystem::PathService> weak(paths);
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < 4; ++t) {
        // The thread number is captured by value, since the loop changes it while the threads run.
        // The other captures are references to objects that last until the join.
        threads.emplace_back([&, t] {
            unsigned char key[32] = {static_cast<unsigned char>(t)};
            for (int i = 0; i < 10; ++i) {
                // Thread and round are both part of the name, as in "t2-7.db", so the 40 files are
                // distinct and the threads compete for process-wide state, not for a file.
                const std::string file = folder.text() + "/t" + std::to_string(t) + "-" + std::to_string(i) + ".db";
                // Odd rounds open an encrypted file and even ones a plain file, five of each per
                // thread. The result is dropped at the end of the round, so drivers come and go
                // while other threads are opening theirs.
                auto opened = (i % 2) ? ORM::Database::openEncryptedDatabase(krel::string(std::string_view(file)), key, weak)
                                      : ORM::Database::openDatabase(krel::string(std::string_view(file)), weak);
                // Counted in an atomic because several threads may fail at the same time.
                if (!opened)
                    ++failures;
            }
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(failures.load(), 0);
    // After the join no driver may be left, and the temporary directory must be cleared again
    // however the openings and closings overlapped.
    EXPECT_EQ(ORM::Database::SharedPlatformDriver::liveDriverCount(), 0);
    EXPECT_EQ(sqlite3_temp_directory, nullptr);
}

} // namespace
