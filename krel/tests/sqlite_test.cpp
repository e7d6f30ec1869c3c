// The SQLite layer against an in-memory engine: code names, the exception text, stepping, binding, BLOB
// streaming in chunks and file-system registration.

#include "krel_sqlite.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using krel::sqlite::connection_handle;
using krel::sqlite::statement;

// Each call opens a private in-memory database of its own, gone once its connection closes. The
// code starts at -1, which is not SQLITE_OK, so an open that never writes its result fails the
// check as well.
connection_handle open_memory() {
    int code = -1;
    connection_handle db =
        krel::sqlite::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, "", &code);
    EXPECT_EQ(code, SQLITE_OK);
    return db;
}

// A failed ASSERT returns from this helper only; the calling test goes on after it.
void exec(sqlite3* db, const char* sql) {
    char* error = nullptr;
    ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
}

std::string message_of(const krel::exception& e) {
    krel::string text;
    e.message(text);
    return std::string(text.c_str());
}

// Copies by pointer and length, so the view needs no terminating zero. That matters for the rest
// of an SQL text as well as for code names.
std::string name(krel::array_const_ref<char> text) {
    return std::string(text.data(), static_cast<std::size_t>(text.size()));
}

// A sink that keeps every chunk it is offered and takes at most `limit` bytes of each.
struct recording_sink {
    // The size of each offer, recorded before the limit cuts it down; the bytes below hold only
    // what was taken.
    std::vector<int> chunks;
    std::string bytes;
    std::int32_t limit = 0x7FFFFFFF;

    // With nothing to offer here or in remaining_size, the code under test has only the results of
    // write to go by.
    krel::seekable* as_seekable() { return nullptr; }
    krel::optional<std::int64_t> remaining_size() { return nullptr; }
    std::int32_t write(krel::array_const_ref<unsigned char> data) {
        chunks.push_back(data.size());
        // With a limit of 100, an offer of 10240 bytes is recorded as 10240 but appends and
        // returns 100, which is how a test plays a short write.
        const std::int32_t n = std::min(limit, data.size());
        bytes.append(reinterpret_cast<const char*>(data.data()), static_cast<std::size_t>(n));
        return n;
    }
};

// A source that hands out its bytes, then either the end (0) or a failure (-1).
struct scripted_source {
    std::string bytes;
    std::size_t position = 0;
    bool fail_at_end = false;

    krel::seekable* as_seekable() { return nullptr; }
    krel::optional<std::int64_t> remaining_size() { return nullptr; }
    std::int32_t read(krel::array_ref<unsigned char> out) {
        // The position never passes the end of the bytes, so the unsigned subtraction cannot wrap.
        const std::size_t n =
            std::min<std::size_t>(static_cast<std::size_t>(out.size()), bytes.size() - position);
        // The scripted failure comes only once all bytes are handed out: 300 bytes with
        // fail_at_end give a good read of up to 300 first, and -1 afterwards.
        if (n == 0)
            return fail_at_end ? -1 : 0;
        std::memcpy(out.data(), bytes.data() + position, n);
        position += n;
        return static_cast<std::int32_t>(n);
    }
};

// The bytes run 3, 10, 17 and so on, and repeat after 251 places. As 10240 is 40 * 251 + 200,
// neighbouring chunks of that size start at different points of the cycle, so a chunk that is
// swapped or written twice shows up in a comparison.
std::string pattern(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>((i * 7 + 3) % 251);
    return s;
}

// The unnamed cases sit at the edges: 29 follows the last low code, 99 and 102 enclose ROW and
// DONE. The extended code 2067 must give no name either, although its low byte is 19: the lookup
// does not mask its argument.
TEST(sqlite, primary_code_names) {
    const struct {
        int code;
        const char* name;
    } cases[] = {{SQLITE_OK, "OK"},
                 {SQLITE_ERROR, "ERROR"},
                 {SQLITE_BUSY, "BUSY"},
                 {SQLITE_IOERR, "IOERR"},
                 {SQLITE_CANTOPEN, "CANTOPEN"},
                 {SQLITE_CONSTRAINT, "CONSTRAINT"},
                 {SQLITE_NOTADB, "NOTADB"},
                 {SQLITE_WARNING, "WARNING"},
                 {SQLITE_ROW, "ROW"},
                 {SQLITE_DONE, "DONE"},
                 {29, "???"},
                 {99, "???"},
                 {102, "???"},
                 {-1, "???"},
                 {SQLITE_CONSTRAINT_UNIQUE, "???"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(name(krel::sqlite::result_code_name(c.code)), c.name);
    }
    // Every primary code from 0 to 28 has a name.
    for (int code = 0; code <= 28; ++code)
        EXPECT_NE(name(krel::sqlite::result_code_name(code)), "???") << code;
}

// An extended code is its primary code plus a multiple of 256: 2067 is 19 + 8 * 256, and 8458 is
// 10 + 33 * 256. Plain primary codes such as 0 and 19 must have no name in this lookup.
TEST(sqlite, extended_code_names) {
    const struct {
        int code;
        const char* name;
    } cases[] = {{256, "OK_LOAD_PERMANENTLY"},
                 {522, "IOERR_SHORT_READ"},
                 {778, "IOERR_WRITE"},
                 {2067, "CONSTRAINT_UNIQUE"},
                 {8458, "IOERR_CORRUPTFS"},
                 {3091, "CONSTRAINT_DATATYPE"},
                 {2835, "CONSTRAINT_PINNED"},
                 {1550, "CANTOPEN_SYMLINK"},
                 {512, "???"},
                 {0, "???"},
                 {19, "???"},
                 {8714, "???"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(name(krel::sqlite::extended_result_code_name(c.code)), c.name);
    }
    // Each name starts with its primary code's name, and there are exactly 74 of them.
    int named = 0;
    // Walks all low bytes under the multipliers 0 to 63, so a name attached to an unexpected code
    // is found as well.
    for (int code = 0; code < (64 << 8); ++code) {
        const std::string n = name(krel::sqlite::extended_result_code_name(code));
        if (n == "???")
            continue;
        ++named;
        // The low byte is the primary code. For 522 it is 10, so the name must begin with
        // "IOERR_"; the underscore is compared too, so a name that merely starts with the same
        // letters does not pass.
        const std::string primary = name(krel::sqlite::result_code_name(code & 0xFF));
        EXPECT_EQ(n.substr(0, primary.size() + 1), primary + "_") << code;
        EXPECT_GE(code, 256);
    }
    // A name added to the lookup or taken from it has to change this count.
    EXPECT_EQ(named, 74);
}

TEST(sqlite, exception_texts) {
    connection_handle db = open_memory();
    statement s;
    try {
        // A syntax error surfaces while compiling, so the throw is expected from prepare and no
        // step is needed.
        krel::sqlite::prepare(db.get(), "SELEKT 1", s);
        FAIL() << "no exception";
    } catch (const krel::sqlite::exception& e) {
        // The extended code equals the primary one here, and the text then leaves out the extended
        // part.
        EXPECT_EQ(message_of(e), "Sqlite error: 1 (ERROR)");
        EXPECT_EQ(e.extended_result_code(), 1);
        EXPECT_FALSE(s.valid());
        EXPECT_NE(std::string(e.where().file), "");
    }

    exec(db.get(), "CREATE TABLE t(k TEXT UNIQUE)");
    exec(db.get(), "INSERT INTO t VALUES('a')");
    // Compiling succeeds, since the duplicate key is only met when the statement runs; the
    // exception has to come from step.
    krel::sqlite::prepare(db.get(), "INSERT INTO t VALUES('a')", s);
    try {
        (void)krel::sqlite::step(s);
        FAIL() << "no exception";
    } catch (const krel::sqlite::exception& e) {
        // 2067 & 0xFF is 19, so the two numbers belong together and both are printed.
        EXPECT_EQ(message_of(e), "Sqlite error: 19 (CONSTRAINT) extended: 2067 (CONSTRAINT_UNIQUE)");
        EXPECT_EQ(e.result_code(), 19);
    }

    // An extended code of 0 also drops the extended part.
    EXPECT_EQ(message_of(krel::sqlite::exception(14, 0)), "Sqlite error: 14 (CANTOPEN)");
    // Neither number has a name, and 12345 does not even have 77 as its low byte (it is 57); both
    // are printed as given. The backslashes keep the compiler from reading two question marks and
    // a parenthesis as a trigraph.
    EXPECT_EQ(message_of(krel::sqlite::exception(77, 12345)),
              "Sqlite error: 77 (?\?\?) extended: 12345 (?\?\?)");
}

TEST(sqlite, step_reports_rows_then_done) {
    connection_handle db = open_memory();
    exec(db.get(), "CREATE TABLE t(v INTEGER)");
    statement s;
    krel::sqlite::prepare(db.get(), "INSERT INTO t VALUES(1),(2),(3)", s);
    // True means the statement has finished, false that a row is ready. The INSERT yields no rows,
    // so one step stores all three values and reports the end.
    EXPECT_TRUE(krel::sqlite::step(s));

    krel::sqlite::prepare(db.get(), "SELECT v FROM t ORDER BY v", s);
    std::vector<int> seen;
    // The condition is negated because false announces a row; columns are read only inside the
    // loop, while there is one.
    while (!krel::sqlite::step(s))
        seen.push_back(sqlite3_column_int(s.get(), 0));
    EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));
}

TEST(sqlite, prepare_hands_back_the_rest) {
    connection_handle db = open_memory();
    // The rest is a view into this text, so the string has to outlive its use.
    const std::string sql = "CREATE TABLE a(x); CREATE TABLE b(y);";
    krel::array_const_ref<char> rest;
    statement s;
    krel::sqlite::prepare(
        db.get(), krel::array_const_ref<char>(sql.data(), static_cast<std::int32_t>(sql.size())), s, &rest);
    // The first statement ends with its semicolon; the space behind it belongs to the rest.
    EXPECT_EQ(name(rest), " CREATE TABLE b(y);");
    EXPECT_TRUE(krel::sqlite::step(s));
    // The same view is the input and the place for the new rest, which is how a caller walks
    // through a script until the view is empty.
    krel::sqlite::prepare(db.get(), rest, s, &rest);
    EXPECT_TRUE(krel::sqlite::step(s));
    EXPECT_EQ(name(rest), "");

    // Text that holds no statement compiles to nothing.
    krel::sqlite::prepare(db.get(), "  -- nothing", s);
    // No exception is thrown for such text, so a caller has to ask valid() before stepping.
    EXPECT_FALSE(s.valid());
}

TEST(sqlite, binding_every_kind) {
    connection_handle db = open_memory();
    exec(db.get(), "CREATE TABLE t(a, b, c, d, e, f, g)");
    statement s;
    krel::sqlite::prepare(db.get(), "INSERT INTO t VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7)", s);
    // Text from outside stays data: it is bound, never spliced into the statement.
    const std::string hostile = "x'); DROP TABLE t; --";
    krel::sqlite::bind(s, 1, 2.5);
    krel::sqlite::bind(s, 2, 42);
    // 2 to the power of 40 needs more than 32 bits; cut down to an int it would come back as 0.
    krel::sqlite::bind(s, 3, std::int64_t{1} << 40);
    krel::sqlite::bind(
        s, 4, krel::array_const_ref<char>(hostile.data(), static_cast<std::int32_t>(hostile.size())));
    // An empty view must be stored as empty text, and the next one as an empty blob. SQLite itself
    // binds NULL when it is handed a null pointer, so the three kinds of nothing have to be kept
    // apart.
    krel::sqlite::bind(s, 5, krel::array_const_ref<char>());
    krel::sqlite::bind(s, 6, krel::array_const_ref<unsigned char>());
    krel::sqlite::bind(s, 7, nullptr);
    EXPECT_TRUE(krel::sqlite::step(s));

    krel::sqlite::prepare(
        db.get(), "SELECT a, b, c, d, typeof(e), length(e), typeof(f), length(f), typeof(g) FROM t", s);
    // The values below may be read only while the statement stands on a row, so the test ends here
    // without one.
    ASSERT_FALSE(krel::sqlite::step(s));
    EXPECT_EQ(sqlite3_column_double(s.get(), 0), 2.5);
    EXPECT_EQ(sqlite3_column_int(s.get(), 1), 42);
    EXPECT_EQ(sqlite3_column_int64(s.get(), 2), std::int64_t{1} << 40);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(sqlite3_column_text(s.get(), 3))), hostile);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(sqlite3_column_text(s.get(), 4))), "text");
    // A NULL length would also read as 0, so it is the type check before it that tells empty text
    // from NULL.
    EXPECT_EQ(sqlite3_column_int(s.get(), 5), 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(sqlite3_column_text(s.get(), 6))), "blob");
    EXPECT_EQ(sqlite3_column_int(s.get(), 7), 0);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(sqlite3_column_text(s.get(), 8))), "null");
    // Exactly one row was stored, and the table is still there after the hostile text.
    EXPECT_TRUE(krel::sqlite::step(s));

    // A parameter index out of range is a failure, not a silent no-op.
    krel::sqlite::prepare(db.get(), "SELECT ?1", s);
    try {
        // The statement has the single parameter 1, so index 2 is the first one out of range.
        krel::sqlite::bind(s, 2, 1);
        FAIL() << "no exception";
    } catch (const krel::sqlite::exception& e) {
        EXPECT_EQ(e.result_code(), SQLITE_RANGE);
    }
}

class sqlite_blob : public ::testing::Test {
protected:
    void SetUp() override {
        db = open_memory();
        exec(db.get(), "CREATE TABLE files(id INTEGER PRIMARY KEY, content BLOB)");
    }

    // Inserts a zero blob of n bytes; returns its row id.
    std::int64_t insert_zero_blob(int n) {
        statement s;
        krel::sqlite::prepare(db.get(), "INSERT INTO files(content) VALUES(?1)", s);
        // SQLite's incremental BLOB access cannot change the size of a value, so the row gets its
        // full length before anything is streamed into it.
        krel::sqlite::bind(s, 1, krel::sqlite::zero_blob{n});
        EXPECT_TRUE(krel::sqlite::step(s));
        // The id column is an INTEGER PRIMARY KEY and thus the row id itself, so this number
        // serves both the SELECT in content and the blob location.
        return sqlite3_last_insert_rowid(db.get());
    }

    // Reads through an ordinary SELECT rather than read_blob, so the writing tests do not depend
    // on the reading code. The row must exist.
    std::string content(std::int64_t row) {
        statement s;
        krel::sqlite::prepare(db.get(), "SELECT content FROM files WHERE id = ?1", s);
        krel::sqlite::bind(s, 1, row);
        EXPECT_FALSE(krel::sqlite::step(s));
        const void* p = sqlite3_column_blob(s.get(), 0);
        const int n = sqlite3_column_bytes(s.get(), 0);
        // The bytes belong to the statement, which ends with this function, so they are copied out
        // first.
        return std::string(static_cast<const char*>(p), static_cast<std::size_t>(n));
    }

    krel::sqlite::blob_location at(std::int64_t row) { return {"main", "files", "content", row}; }

    connection_handle db;
};

TEST_F(sqlite_blob, write_then_read_in_chunks) {
    const std::string data = pattern(25000);
    const std::int64_t row = insert_zero_blob(25000);
    EXPECT_EQ(krel::sqlite::write_blob(db.get(), at(row),
                                       krel::deserializer2::make<scripted_source>(scripted_source{data})),
              SQLITE_OK);
    EXPECT_EQ(content(row), data);

    // The sink is handed over by reference, so what it recorded can be examined after the call.
    recording_sink sink;
    EXPECT_EQ(krel::sqlite::read_blob(db.get(), at(row), krel::serializer2::make_ref(sink)), SQLITE_OK);
    // Two full chunks of 10240 bytes and the remaining 4520 make up 25000; changing the chunk size
    // of read_blob breaks this line.
    EXPECT_EQ(sink.chunks, (std::vector<int>{10240, 10240, 4520}));
    EXPECT_EQ(sink.bytes, data);
}

TEST_F(sqlite_blob, empty_blob_and_empty_source) {
    const std::int64_t empty_row = insert_zero_blob(0);
    recording_sink sink;
    EXPECT_EQ(krel::sqlite::read_blob(db.get(), at(empty_row), krel::serializer2::make_ref(sink)), SQLITE_OK);
    // The sink is not called even once, not even with an empty chunk.
    EXPECT_TRUE(sink.chunks.empty());

    const std::int64_t row = insert_zero_blob(100);
    // A source that ends before the blob is full counts as success, and the part it did not reach
    // keeps its zeros.
    EXPECT_EQ(krel::sqlite::write_blob(db.get(), at(row), krel::deserializer2::make<scripted_source>()),
              SQLITE_OK);
    EXPECT_EQ(content(row), std::string(100, '\0'));
}

// Two codes are told apart: trouble with the sink or source gives SQLITE_IOERR, while a refusal by
// SQLite itself gives SQLITE_ERROR.
TEST_F(sqlite_blob, failures_are_reported) {
    const std::int64_t row = insert_zero_blob(20000);
    {
        SCOPED_TRACE("a sink that takes less than offered");
        recording_sink sink;
        sink.limit = 100;
        EXPECT_EQ(krel::sqlite::read_blob(db.get(), at(row), krel::serializer2::make_ref(sink)),
                  SQLITE_IOERR);
        // Reading stops at the first short write: 100 of 10240 bytes taken, and no second offer
        // for the rest of the 20000.
        EXPECT_EQ(sink.chunks.size(), 1u);
    }
    {
        SCOPED_TRACE("no sink, no source");
        EXPECT_EQ(krel::sqlite::read_blob(db.get(), at(row), krel::serializer2()), SQLITE_IOERR);
        EXPECT_EQ(krel::sqlite::write_blob(db.get(), at(row), krel::deserializer2()), SQLITE_IOERR);
    }
    {
        SCOPED_TRACE("a source longer than the blob");
        // One byte more than the blob holds is enough for the failure; the surplus is not silently
        // dropped.
        EXPECT_EQ(krel::sqlite::write_blob(
                      db.get(), at(row),
                      krel::deserializer2::make<scripted_source>(scripted_source{pattern(20001)})),
                  SQLITE_ERROR);
    }
    {
        SCOPED_TRACE("a source whose read fails");
        scripted_source failing{pattern(300)};
        // The 300 good bytes before the failure must not turn the result into a success.
        failing.fail_at_end = true;
        EXPECT_EQ(
            krel::sqlite::write_blob(db.get(), at(row), krel::deserializer2::make<scripted_source>(failing)),
            SQLITE_IOERR);
    }
    {
        SCOPED_TRACE("a row that does not exist");
        recording_sink sink;
        EXPECT_EQ(krel::sqlite::read_blob(db.get(), at(row + 100), krel::serializer2::make_ref(sink)),
                  SQLITE_ERROR);
        // An empty source would give SQLITE_OK on an existing row, so this error can only come
        // from the missing row.
        EXPECT_EQ(
            krel::sqlite::write_blob(db.get(), at(row + 100), krel::deserializer2::make<scripted_source>()),
            SQLITE_ERROR);
    }
    {
        SCOPED_TRACE("a column that does not exist");
        recording_sink sink;
        EXPECT_EQ(krel::sqlite::read_blob(db.get(), {"main", "files", "nope", row},
                                          krel::serializer2::make_ref(sink)),
                  SQLITE_ERROR);
    }
}

TEST(sqlite, open_with_file_systems) {
    // mkdtemp writes the generated name over the six X characters, so this has to be a writable
    // array.
    char folder[] = "/tmp/krel_sqlite_XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string path = std::string(folder) + "/open.db";
    int code = -1;
    connection_handle db =
        krel::sqlite::open(path.c_str(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, "", &code);
    EXPECT_EQ(code, SQLITE_OK);
    ASSERT_TRUE(db.valid());
    const char* vfs_name = nullptr;
    // SQLite allocates the name for the caller, hence the sqlite3_free after the comparison.
    ASSERT_EQ(sqlite3_file_control(db.get(), "main", SQLITE_FCNTL_VFSNAME, &vfs_name), SQLITE_OK);
    // An empty file-system name selects SQLite's default one.
    EXPECT_EQ(std::string(vfs_name), sqlite3_vfs_find(nullptr)->zName);
    sqlite3_free(const_cast<char*>(vfs_name));

    // An unknown file system is reported through the code, without throwing.
    code = -1;
    connection_handle bad =
        krel::sqlite::open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, "no-such-vfs", &code);
    EXPECT_EQ(code, SQLITE_ERROR);

    // Without a place for the code, a failure gives no connection rather than one that looks open.
    connection_handle quiet = krel::sqlite::open("/nonexistent-folder/x.db", SQLITE_OPEN_READWRITE, "");
    EXPECT_FALSE(quiet.valid());

    // The connection is closed before its file is unlinked, and the file goes before the folder
    // because rmdir removes only an empty one.
    EXPECT_TRUE(db.close());
    unlink(path.c_str());
    rmdir(folder);
}

TEST(sqlite, closing_reports_a_refusal) {
    connection_handle db = open_memory();
    statement s;
    krel::sqlite::prepare(db.get(), "SELECT 1", s);
    // Ownership moves to the second handle, while the raw pointer is kept for the plain close at
    // the end.
    sqlite3* raw = db.release();
    connection_handle again(raw);
    // A live statement keeps the connection open, and the close says so.
    EXPECT_FALSE(again.close());
    // With its last statement gone, the connection that refused to close can be closed through the
    // raw pointer.
    s.reset();
    EXPECT_EQ(sqlite3_close(raw), SQLITE_OK);
}

TEST(sqlite, vfs_registration_lasts_for_the_holder) {
    // The copy shares the default file system's functions and differs in its name. SQLite keeps
    // the pointer it is given, so the copy is declared outside the block and outlives its
    // registration.
    sqlite3_vfs copy = *sqlite3_vfs_find(nullptr);
    copy.zName = "krel-test-copy";
    {
        krel::sqlite::vfs_registration registration(&copy);
        EXPECT_EQ(sqlite3_vfs_find("krel-test-copy"), &copy);
        // It is not the default.
        EXPECT_NE(sqlite3_vfs_find(nullptr), &copy);
        // The move empties the first holder, leaving a single one to undo the registration when
        // the block ends.
        krel::sqlite::vfs_registration moved(std::move(registration));
        EXPECT_EQ(registration.get(), nullptr);
        EXPECT_EQ(moved.get(), &copy);
    }
    EXPECT_EQ(sqlite3_vfs_find("krel-test-copy"), nullptr);

    // A null file system is accepted and gives a holder of nothing.
    krel::sqlite::vfs_registration none(nullptr);
    EXPECT_EQ(none.get(), nullptr);
}

} // namespace
