// The object mapping's typed layer: the SQL each statement builder writes with its parameters, the
// misuse it refuses, and declared tables used against a real database.

#include "shared/ORM/ORM.h"

#include "orm_test_support.h"
#include "storage_test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using ORM::SQLitePrimitive;
using orm_test::openPlain;
using storage_test::runCommand;
using storage_test::shellQuote;
using storage_test::str;
using storage_test::TempFolder;

// A table is a struct of ORM::Field members with a tableName and a columns() tuple, and the
// builders derive their SQL from these. The first tests need no database: they turn builders into
// queries and compare the text that shown() makes of them. The OrmTable tests create Record and
// Chunk in a fresh file, change them through QueryBuilder, whose execute() returns the number of
// changed rows, and read them with fetch and fetchAggregate. Failures take two forms: misuse and
// rows that don't fit a struct raise, while errors from SQLite come back as failed results.
struct T {
    static constexpr krel::meta::string_literal tableName = "t";
    ORM::Field<int, "a", "INTEGER NOT NULL"> a;
    ORM::Field<krel::string, "b", "TEXT NOT NULL"> b;
    ORM::Field<krel::optional<std::int64_t>, "c", "INTEGER"> c;
    // The tuple's order is the column order in CREATE TABLE and in INSERT, and so also the order
    // of the bound values: "a", "b", "c".
    static constexpr auto columns() { return std::tuple(&T::a, &T::b, &T::c); }
};

// The blob store's tables, as the store declares them.
struct MetaData {
    static constexpr krel::meta::string_literal tableName = "_blob_store_meta_data";
    // The second argument is the column's name, which gets quoted, and the third is copied as it
    // stands into the DDL: "key" TEXT PRIMARY KEY NOT NULL.
    ORM::Field<krel::string, "key", "TEXT PRIMARY KEY NOT NULL"> key;
    ORM::Field<krel::string, "value", "TEXT NOT NULL"> value;
    static constexpr auto columns() { return std::tuple(&MetaData::key, &MetaData::value); }
};

struct Record {
    static constexpr krel::meta::string_literal tableName = "blob_record";
    ORM::Field<krel::string, "bucket", "TEXT PRIMARY KEY NOT NULL"> bucket;
    ORM::Field<krel::string, "sha256", "TEXT NOT NULL"> sha256;
    ORM::Field<krel::array<unsigned char>, "payload", "BLOB NOT NULL"> payload;
    ORM::Field<std::int64_t, "size", "INTEGER NOT NULL"> size;
    // SQL uses the string original_name, not the member's name. The column may be NULL, so the
    // member type has to be optional.
    ORM::Field<krel::optional<krel::string>, "original_name", "TEXT"> originalName;
    static constexpr auto columns() {
        return std::tuple(&Record::bucket, &Record::sha256, &Record::payload, &Record::size, &Record::originalName);
    }
};

struct Chunk {
    static constexpr krel::meta::string_literal tableName = "blob_chunk";
    // This text follows the last column inside CREATE TABLE, and its identifiers carry their own
    // quotes. Tables without this member get only their columns.
    static constexpr krel::meta::string_literal tableConstraints =
        "FOREIGN KEY(\"bucket\") REFERENCES blob_record(\"bucket\") ON DELETE CASCADE, UNIQUE(\"id\", \"index\")";
    ORM::Field<krel::string, "id", "TEXT NOT NULL"> id;
    // INDEX is an SQL keyword, so this name works only because identifiers are written in quotes.
    ORM::Field<int, "index", "INTEGER NOT NULL"> index;
    ORM::Field<krel::string, "bucket", "TEXT NOT NULL"> bucket;
    static constexpr auto columns() { return std::tuple(&Chunk::id, &Chunk::index, &Chunk::bucket); }
};

// The same table seen with a column that it does not have.
struct ChunkWithExtra {
    // Sharing the name with Chunk lets a select reach the real table, whose rows have no "missing"
    // column.
    static constexpr krel::meta::string_literal tableName = "blob_chunk";
    ORM::Field<krel::string, "id", "TEXT NOT NULL"> id;
    ORM::Field<krel::string, "missing", "TEXT NOT NULL"> missing;
    static constexpr auto columns() { return std::tuple(&ChunkWithExtra::id, &ChunkWithExtra::missing); }
};

// A table with no NOT NULL, read as if its columns could not be NULL.
struct Loose {
    static constexpr krel::meta::string_literal tableName = "loose";
    // The DDL text allows NULL but the member is a plain string, so nothing in the declaration
    // catches the mismatch before a row is read.
    ORM::Field<krel::string, "key", "TEXT"> key;
    ORM::Field<krel::string, "value", "TEXT"> value;
    static constexpr auto columns() { return std::tuple(&Loose::key, &Loose::value); }
};

// The prefix shows the type a value is held as, so a number bound as text is told apart: 1 gives
// "i1", the string 1 gives "s1". Byte arrays show only their size.
std::string paramText(const SQLitePrimitive& p) {
    if (p.holds<std::nullptr_t>())
        return "null";
    if (const std::int64_t* i = p.get_if<std::int64_t>())
        return std::string("i").append(std::to_string(*i));
    if (const double* d = p.get_if<double>())
        return std::string("d").append(std::to_string(*d));
    if (const krel::string* s = p.get_if<krel::string>())
        return std::string("s").append(str(*s));
    if (p.holds<krel::array<unsigned char>>())
        return std::string("bytes").append(std::to_string(p.get<krel::array<unsigned char>>().size()));
    // Reached only when the value holds none of the five types tested above.
    return "valueless";
}

// The statement as "SQL | param param ...".
std::string shown(const ORM::Database::Query& q) {
    std::string out = str(q.sql);
    // The bar is left out when nothing is bound, so an expected text without it also states that
    // there are no parameters.
    if (!q.params.empty()) {
        out += " |";
        for (const SQLitePrimitive& p : q.params)
            out.append(" ").append(paramText(p));
    }
    return out;
}

std::string messageOf(const krel::exception& e) {
    krel::string text;
    e.message(text);
    return str(text);
}

// An empty result means that nothing was raised. Only ORMError is caught; an exception outside
// that type goes on and fails the test.
template <class F> std::string raisedOrm(F&& f) {
    try {
        f();
    } catch (const ORM::ORMError& e) {
        return messageOf(e);
    }
    return {};
}

// Leaving out c gives an empty optional, which is bound as null: row(1, "x") shows as i1 sx null.
T row(int a, const char* b, krel::optional<std::int64_t> c = {}) {
    T r = ORM::defaults<T>();
    r.a = a;
    r.b = krel::string(b);
    r.c = c;
    return r;
}

// Parameters follow the place of their clause in the text, not the order of calls:
// offset(20).limit(10) gives i10 i20, since LIMIT is written first. Columns within SET and ORDER
// BY do keep the order of calls.
TEST(OrmStatements, WriteTheirSqlWithParametersInPlaceholderOrder) {
    using namespace ORM;
    // These clauses are const and reused in several cases, so combining them must not use them up.
    const auto a1 = equals(&T::a, 1);
    const auto b2 = equals(&T::b, krel::string("two"));
    const auto c3 = compare(&T::c, ">=", std::int64_t{3});
    // An empty clause drops out when joined with another, so allOf(a1, none) is just ("a" = ?).
    // Two empty ones stay empty, and where() writes that as (true).
    const WhereClause<T> none;
    // SQLite's grammar has no OFFSET without LIMIT, so an offset alone also binds -1, which means
    // no limit. IN () with an empty list is valid in SQLite and matches no row. Comparing with an
    // empty optional keeps "=" and binds null; it does not turn into IS NULL.
    const struct {
        const char* name;
        Database::Query query;
        const char* expected;
    } cases[] = {
        {"plain select", select<T>().toQuery(), "SELECT * FROM \"t\";"},
        {"offset alone", select<T>().offset(20).toQuery(), "SELECT * FROM \"t\" LIMIT ? OFFSET ?; | i-1 i20"},
        {"limit and offset", select<T>().offset(20).limit(10).toQuery(),
         "SELECT * FROM \"t\" LIMIT ? OFFSET ?; | i10 i20"},
        {"where, order, limit",
         select<T>().where(a1).orderBy(&T::b, true).orderBy(&T::c, false).limit(5).toQuery(),
         "SELECT * FROM \"t\" WHERE (\"a\" = ?) ORDER BY \"b\" DESC, \"c\" ASC LIMIT ?; | i1 i5"},
        {"two empty clauses", select<T>().where(allOf(none, none)).toQuery(), "SELECT * FROM \"t\" WHERE (true);"},
        {"a clause and an empty one", select<T>().where(allOf(a1, none)).toQuery(),
         "SELECT * FROM \"t\" WHERE (\"a\" = ?); | i1"},
        {"an empty clause and a clause", select<T>().where(anyOf(none, b2)).toQuery(),
         "SELECT * FROM \"t\" WHERE (\"b\" = ?); | stwo"},
        {"nesting shows", select<T>().where(anyOf(allOf(a1, b2), c3)).toQuery(),
         "SELECT * FROM \"t\" WHERE (((\"a\" = ?) AND (\"b\" = ?)) OR (\"c\" >= ?)); | i1 stwo i3"},
        {"membership", select<T>().where(isIn(&T::a, krel::array<int>{4, 5, 6})).toQuery(),
         "SELECT * FROM \"t\" WHERE (\"a\" IN (?, ?, ?)); | i4 i5 i6"},
        {"empty membership", select<T>().where(isIn(&T::a, krel::array<int>{})).toQuery(),
         "SELECT * FROM \"t\" WHERE (\"a\" IN ());"},
        {"optional compared with nothing", select<T>().where(equals(&T::c, krel::optional<std::int64_t>())).toQuery(),
         "SELECT * FROM \"t\" WHERE (\"c\" = ?); | null"},
        {"two rows", insert(InsertValues<T>().add(row(1, "x")).add(row(2, "y", 9))),
         "INSERT INTO \"t\" (\"a\", \"b\", \"c\") VALUES (?, ?, ?), (?, ?, ?); | i1 sx null i2 sy i9"},
        {"update every row", update<T>().set(&T::b, krel::string("z")).toQuery(), "UPDATE \"t\" SET \"b\" = ?; | sz"},
        {"update with condition",
         update<T>().set(&T::b, krel::string("z")).set(&T::a, 7).where(c3).toQuery(),
         "UPDATE \"t\" SET \"b\" = ?, \"a\" = ? WHERE (\"c\" >= ?); | sz i7 i3"},
        {"delete every row", deleteFrom<T>().toQuery(), "DELETE FROM \"t\";"},
        {"delete with condition", deleteFrom<T>().where(b2).toQuery(), "DELETE FROM \"t\" WHERE (\"b\" = ?); | stwo"},
        {"count", count<T>().toQuery(), "SELECT COUNT(*) AS result FROM \"t\";"},
        {"count with condition", count<T>().where(a1).toQuery(),
         "SELECT COUNT(*) AS result FROM \"t\" WHERE (\"a\" = ?); | i1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Text and parameters are compared as one string, so a value bound in the wrong place
        // fails even when the SQL is right.
        EXPECT_EQ(shown(c.query), c.expected);
    }
}

TEST(OrmStatements, DdlFollowsTheDeclarations) {
    using ORM::QueryBuilder;
    // Each call adds one statement, and queries() lists them in that order without a database. An
    // index comes after its table, because SQLite can't create it earlier.
    const QueryBuilder ddl = QueryBuilder()
                                 .createTable<MetaData>()
                                 .createTable<Record>()
                                 .createIndex<Record>(false, &Record::sha256)
                                 .createTable<Chunk>()
                                 .createIndex<Chunk>(true, &Chunk::id, &Chunk::index, &Chunk::bucket);
    std::vector<std::string> sql;
    for (const auto& q : ddl.queries())
        sql.push_back(shown(q));
    // An index is named after its table and columns joined with underscores, as in
    // blob_record_sha256, and the bool argument selects UNIQUE. IF NOT EXISTS lets the same DDL
    // run again over existing objects.
    EXPECT_EQ(sql, (std::vector<std::string>{
                       "CREATE TABLE IF NOT EXISTS \"_blob_store_meta_data\" (\"key\" TEXT PRIMARY KEY NOT NULL, "
                       "\"value\" TEXT NOT NULL);",
                       "CREATE TABLE IF NOT EXISTS \"blob_record\" (\"bucket\" TEXT PRIMARY KEY NOT NULL, \"sha256\" "
                       "TEXT NOT NULL, \"payload\" BLOB NOT NULL, \"size\" INTEGER NOT NULL, \"original_name\" TEXT);",
                       "CREATE INDEX IF NOT EXISTS \"blob_record_sha256\" ON \"blob_record\" (\"sha256\");",
                       "CREATE TABLE IF NOT EXISTS \"blob_chunk\" (\"id\" TEXT NOT NULL, \"index\" INTEGER NOT NULL, "
                       "\"bucket\" TEXT NOT NULL, FOREIGN KEY(\"bucket\") REFERENCES blob_record(\"bucket\") ON DELETE "
                       "CASCADE, UNIQUE(\"id\", \"index\"));",
                       "CREATE UNIQUE INDEX IF NOT EXISTS \"blob_chunk_id_index_bucket\" ON \"blob_chunk\" (\"id\", "
                       "\"index\", \"bucket\");",
                   }));
}

TEST(OrmStatements, MisuseRaisesAndLeavesTheOperandAlone) {
    using namespace ORM;
    // s is const and each call on it returns a new builder, so the refused calls below can all
    // start from the same statement.
    const auto s = select<T>().where(equals(&T::a, 1)).limit(1).offset(2);
    EXPECT_EQ(raisedOrm([&] { (void)s.where(equals(&T::a, 2)); }), "WHERE clause already set");
    EXPECT_EQ(raisedOrm([&] { (void)s.limit(3); }), "LIMIT clause already set");
    EXPECT_EQ(raisedOrm([&] { (void)s.offset(4); }), "OFFSET clause already set");
    // None of the refused values 2, 3 and 4 got in: the parameters are still a = 1, limit 1 and
    // offset 2.
    EXPECT_EQ(shown(s.toQuery()), "SELECT * FROM \"t\" WHERE (\"a\" = ?) LIMIT ? OFFSET ?; | i1 i1 i2");
    // An empty clause counts as set.
    const auto u = update<T>().set(&T::a, 1).where(WhereClause<T>{});
    EXPECT_EQ(raisedOrm([&] { (void)u.where(equals(&T::a, 2)); }), "WHERE clause already set");
    // The empty clause is written as WHERE (true), unlike an update without where(), which has no
    // WHERE at all. Both reach every row.
    EXPECT_EQ(shown(u.toQuery()), "UPDATE \"t\" SET \"a\" = ? WHERE (true); | i1");
    EXPECT_EQ(raisedOrm([&] { (void)deleteFrom<T>().where({}).where({}); }), "WHERE clause already set");
    EXPECT_EQ(raisedOrm([&] { (void)count<T>().where({}).where({}); }), "WHERE clause already set");
    // An insert without rows is refused as soon as it is built, whereas an update without set() is
    // refused only when toQuery() writes it.
    EXPECT_EQ(raisedOrm([&] { (void)insert(InsertValues<T>()); }), "No values to insert");
    EXPECT_EQ(raisedOrm([&] { (void)update<T>().toQuery(); }), "No values to update");
}

struct OrmTable : ::testing::Test {
    void SetUp() override {
        file = folder.text() + "/typed.db";
        db = openPlain(file);
        ASSERT_TRUE(db);
        // The tables and the index go through one execute(). Record comes before its index, which
        // needs the table, and before Chunk, whose foreign key refers to it.
        auto created = ORM::QueryBuilder()
                           .createTable<Record>()
                           .createIndex<Record>(false, &Record::sha256)
                           .createTable<Chunk>()
                           .execute(*db);
        ASSERT_TRUE(created) << str(created.error());
    }
    Record record(const char* bucket, const char* sha, std::int64_t size, krel::optional<krel::string> name = {}) {
        // payload is not set here and keeps its default, an empty array. It is stored as an empty
        // blob, not as NULL, so the NOT NULL column accepts it.
        Record r = ORM::defaults<Record>();
        r.bucket = krel::string(bucket);
        r.sha256 = krel::string(sha);
        r.size = size;
        r.originalName = std::move(name);
        return r;
    }
    void store(ORM::InsertValues<Record> values) {
        // The ASSERT below leaves only this helper, so a test goes on after a failed insert,
        // though it is already marked as failed.
        auto done = ORM::QueryBuilder().with(ORM::insert(values)).execute(*db);
        ASSERT_TRUE(done) << str(done.error());
    }
    std::vector<std::string> buckets(const ORM::hidden::SelectQuery<Record>& q) {
        auto rows = ORM::fetch(*db, q);
        // EXPECT and not ASSERT, because ASSERT can't be used in a function that returns a value.
        // A failed fetch returns an empty vector, but the failure is recorded, so it can't pass
        // for a query without matches.
        EXPECT_TRUE(rows) << (rows ? "" : str(rows.error()));
        std::vector<std::string> out;
        if (rows)
            for (const Record& r : rows.value())
                out.push_back(str(r.bucket.get()));
        return out;
    }

    // Members are destroyed in reverse order, so the database goes before the folder that holds
    // its file.
    TempFolder folder;
    std::string file;
    krel::auto_ptr<ORM::Database::Db> db;
};

TEST_F(OrmTable, RowsGoInAndComeBackByColumnName) {
    using namespace ORM;
    store(InsertValues<Record>()
               .add(record("b1", "AA", 10, krel::string("one.txt")))
               .add(record("b2", "BB", 20))
               .add(record("b3", "AA", 30)));
    auto all = fetch(*db, select<Record>().orderBy(&Record::size, true));
    ASSERT_TRUE(all);
    ASSERT_EQ(all.value().size(), 3);
    // Sorted by size downwards the rows are 30, 20 and 10, so index 2 is b1, the one stored with a
    // name.
    const Record& last = all.value()[2];
    EXPECT_EQ(str(last.bucket.get()), "b1");
    EXPECT_EQ(last.size.get(), 10);
    ASSERT_TRUE(last.originalName.get());
    EXPECT_EQ(str(*last.originalName.get()), "one.txt");
    // Index 1 is b2, stored without a name: the NULL comes back as an empty optional, not as an
    // empty string.
    EXPECT_FALSE(all.value()[1].originalName.get());

    // The order is asked for because SQLite promises none without ORDER BY, and the vectors are
    // compared element by element.
    EXPECT_EQ(buckets(select<Record>().where(equals(&Record::sha256, krel::string("AA"))).orderBy(&Record::bucket, false)),
              (std::vector<std::string>{"b1", "b3"}));
    // "zz" has no row and adds nothing, and the result follows ORDER BY, not the order of the
    // values in the list.
    EXPECT_EQ(buckets(select<Record>().where(isIn(&Record::bucket, krel::array<krel::string>{"b3", "b2", "zz"}))
                          .orderBy(&Record::bucket, false)),
              (std::vector<std::string>{"b2", "b3"}));
    // Of b1, b2 and b3, the offset skips the first and the limit keeps one, which leaves b2.
    EXPECT_EQ(buckets(select<Record>().orderBy(&Record::bucket, false).limit(1).offset(1)),
              (std::vector<std::string>{"b2"}));
    // No match is an empty success; NULL matches nothing, not even NULL.
    EXPECT_TRUE(buckets(select<Record>().where(equals(&Record::bucket, krel::string("none")))).empty());
    EXPECT_TRUE(buckets(select<Record>().where(equals(&Record::originalName, krel::optional<krel::string>()))).empty());

    // Sizes 20 and 30 match. fetchAggregate gives its result as a floating-point number, hence
    // 2.0.
    auto counted = fetchAggregate(*db, count<Record>().where(compare(&Record::size, ">=", std::int64_t{20})));
    ASSERT_TRUE(counted);
    EXPECT_EQ(counted.value(), 2.0);

    // b1 and b3 have the hash AA, so two rows change, and execute() returns that number.
    auto updated = QueryBuilder()
                       .with(update<Record>().set(&Record::size, std::int64_t{99}).where(equals(&Record::sha256, krel::string("AA"))).toQuery())
                       .execute(*db);
    ASSERT_TRUE(updated);
    EXPECT_EQ(updated.value(), 2);
    // Removing b2 leaves b1 and b3, the two rows that the counts below expect.
    auto removed = QueryBuilder().with(deleteFrom<Record>().where(equals(&Record::bucket, krel::string("b2"))).toQuery()).execute(*db);
    ASSERT_TRUE(removed);
    EXPECT_EQ(removed.value(), 1);
    EXPECT_EQ(fetchAggregate(*db, count<Record>()).value(), 2.0);
    // Counting an empty table still yields a row holding 0, so it is a success with a value.
    EXPECT_EQ(fetchAggregate(*db, count<Chunk>()).value(), 0.0);

    // A failed modification is a failed result and changes nothing.
    auto duplicate = QueryBuilder().with(insert(InsertValues<Record>().add(record("b1", "CC", 1)))).execute(*db);
    ASSERT_FALSE(duplicate);
    EXPECT_NE(str(duplicate.error()).find("UNIQUE constraint failed: blob_record.bucket"), std::string::npos);
    EXPECT_EQ(fetchAggregate(*db, count<Record>()).value(), 2.0);
}

TEST_F(OrmTable, RowsThatDoNotFitTheSchemaRaise) {
    using namespace ORM;
    store(InsertValues<Record>().add(record("b1", "AA", 1)));
    // SELECT * names no column, so SQLite accepts the query for ChunkWithExtra, and the missing
    // column can show up only in a returned row. That is why a chunk is stored first, and a record
    // before it for the foreign key.
    auto chunk = QueryBuilder()
                     .with(insert(InsertValues<Chunk>().add([] {
                         // The lambda is called on the spot, so that the row can be filled in
                         // field by field inside the chain.
                         Chunk c = defaults<Chunk>();
                         c.id = krel::string("c");
                         c.index = 0;
                         c.bucket = krel::string("b1");
                         return c;
                     }())))
                     .execute(*db);
    ASSERT_TRUE(chunk) << str(chunk.error());
    EXPECT_EQ(raisedOrm([&] { (void)fetch(*db, select<ChunkWithExtra>()); }),
              "Invalid query schema! Column missing not found in row.");

    // NULL in a column the schema holds as plain text.
    ASSERT_EQ(orm_test::run(*db, "CREATE TABLE loose (\"key\" TEXT, \"value\" TEXT);"), "");
    ASSERT_EQ(orm_test::run(*db, "INSERT INTO loose VALUES ('k', NULL);"), "");
    // Caught by hand because this is expected as a krel::runtime_exception, while raisedOrm()
    // handles only ORMError.
    try {
        (void)fetch(*db, select<Loose>());
        ADD_FAILURE() << "no exception";
    } catch (const krel::runtime_exception& e) {
        EXPECT_EQ(messageOf(e), "Unknown conversion from sqlite type, this shouldn't happen.");
    }

    // A failing select is a failed result with SQLite's text.
    ASSERT_EQ(orm_test::run(*db, "DROP TABLE loose;"), "");
    // The same select that raised before now fails inside SQLite, before there is a row to
    // convert, so it returns an error and does not raise.
    auto gone = fetch(*db, select<Loose>());
    ASSERT_FALSE(gone);
    EXPECT_NE(str(gone.error()).find("no such table: loose"), std::string::npos);
    auto gone2 = fetchAggregate(*db, count<Loose>());
    ASSERT_FALSE(gone2);
    EXPECT_NE(str(gone2.error()).find("no such table: loose"), std::string::npos);
}

TEST_F(OrmTable, DeclaredTableConstraintsHold) {
    using namespace ORM;
    // The record has to exist before chunks can refer to its bucket.
    store(InsertValues<Record>().add(record("b1", "AA", 1)));
    auto chunk = [](const char* id, int index, const char* bucket) {
        Chunk c = defaults<Chunk>();
        c.id = krel::string(id);
        c.index = index;
        c.bucket = krel::string(bucket);
        return c;
    };
    // Both rows share the id "c" and differ in index, which is allowed because UNIQUE covers the
    // pair.
    ASSERT_TRUE(QueryBuilder().with(insert(InsertValues<Chunk>().add(chunk("c", 0, "b1")).add(chunk("c", 1, "b1")))).execute(*db));
    // No record has the bucket "nobody". SQLite by default checks foreign keys only on connections
    // that turn them on, so this also shows that the connection from openPlain() does.
    auto orphan = QueryBuilder().with(insert(InsertValues<Chunk>().add(chunk("d", 0, "nobody")))).execute(*db);
    ASSERT_FALSE(orphan);
    EXPECT_NE(str(orphan.error()).find("FOREIGN KEY constraint failed"), std::string::npos);
    // The bucket exists, so the foreign key holds and only the repeated pair ("c", 1) can be the
    // cause.
    auto twice = QueryBuilder().with(insert(InsertValues<Chunk>().add(chunk("c", 1, "b1")))).execute(*db);
    ASSERT_FALSE(twice);
    EXPECT_NE(str(twice.error()).find("UNIQUE constraint failed: blob_chunk.id, blob_chunk.index"), std::string::npos)
        << str(twice.error());
    // Removing the record removes its chunks.
    ASSERT_TRUE(QueryBuilder().with(deleteFrom<Record>().where(equals(&Record::bucket, krel::string("b1"))).toQuery()).execute(*db));
    // Both chunks of b1 are gone through ON DELETE CASCADE, though only the record was deleted.
    EXPECT_EQ(fetchAggregate(*db, count<Chunk>()).value(), 0.0);
}

// The values contain what would end a literal or start a new statement if they were pasted into
// the SQL. They must come back byte for byte, with both rows still there.
TEST_F(OrmTable, HostileValuesStayValues) {
    using namespace ORM;
    std::string big(1 << 20, '\'');
    // The length is given because the constructor without it would stop at the NUL byte. The four
    // bytes are x, NUL, a double quote and y.
    const std::string nul("x\0\"y", 4);
    const std::string injection = "x'); DELETE FROM blob_record; --";
    // The name goes through a string_view, which carries its length and so keeps the NUL. c_str()
    // is enough for the bucket, as that text has no NUL inside.
    Record r = record(injection.c_str(), "S", 1, krel::string(std::string_view(nul)));
    // The same 1048576 quote characters are stored once as a blob and once as text, so both ways
    // of binding are tried at this size.
    r.payload = krel::array<unsigned char>(
        krel::array_const_ref<unsigned char>(reinterpret_cast<const unsigned char*>(big.data()), 1 << 20));
    r.sha256 = krel::string(std::string_view(big));
    store(InsertValues<Record>().add(r).add(record("other", "S", 2)));
    // The injection text is also used as a search value, so the condition has to bind it as well.
    auto back = fetch(*db, select<Record>().where(equals(&Record::bucket, krel::string(std::string_view(injection)))));
    ASSERT_TRUE(back);
    ASSERT_EQ(back.value().size(), 1);
    EXPECT_EQ(str(back.value()[0].sha256.get()), big);
    EXPECT_EQ(back.value()[0].payload.get().size(), 1 << 20);
    EXPECT_EQ(str(*back.value()[0].originalName.get()), nul);
    // Closes the connection first, so that the command-line tool opens a file that this test no
    // longer holds.
    db.reset();
    // integrity_check prints ok and foreign_key_check prints nothing when there are no violations.
    // The last line is two rows and 1048576 payload bytes, since the payload of "other" is empty
    // and adds 0.
    EXPECT_EQ(runCommand("/usr/bin/sqlite3 -batch " + shellQuote(file) +
                         " 'PRAGMA integrity_check; PRAGMA foreign_key_check; SELECT count(*), sum(length(payload)) "
                         "FROM blob_record;'")
                  .output,
              "ok\n2|1048576\n");
}

} // namespace
