// The encrypting SQLite file system: its files method by method, then whole databases checked by an
// independent Python reader of the format (data/confidential_sqlite_format.py) and the sqlite3 shell.

#include "krel_sqlite_confidential_vfs.h"

#include "command_test_support.h"
#include "krel_sqlite.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using krel::sqlite::confidential_vfs;
using krel_test::read_file;
using krel_test::run_command;
using krel_test::shell_quote;

// The directory macro is a string literal that the compiler joins with the file name.
const char* const format_script = KREL_TEST_DATA_DIR "/confidential_sqlite_format.py";
const std::string password = "correct horse battery staple";

krel::array_const_ref<char> view(const std::string& s) {
    return krel::array_const_ref<char>(s.data(), static_cast<std::int32_t>(s.size()));
}

// Repeatable bytes from 0 to 252 that differ by seed and position, with one more added for every
// 512 bytes. pattern(4, 5) starts from 5 * 17 = 85 and adds 31 each time: 85, 116, 147, 178, or 55
// 74 93 B2 in hex.
std::string pattern(std::size_t n, unsigned seed) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>((i * 31 + seed * 17 + (i >> 9)) % 253);
    return s;
}

// A file opened directly through a file system's methods, as SQLite would.
class vfs_file {
public:
    // The file system says how many bytes its file record needs. They are rounded up to whole
    // 64-bit words, so 121 bytes take 16 words, which also gives the record proper alignment. The
    // vector starts zeroed, so pMethods is null until xOpen sets it.
    vfs_file(sqlite3_vfs* vfs, const std::string& path,
             int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_MAIN_DB)
        : _storage(static_cast<std::size_t>(vfs->szOsFile + 7) / 8) {
        // The unix file system may look for URI parameters behind the name's terminator.
        _name.assign(path.begin(), path.end());
        // The extra zeros end the name and also end an empty parameter list behind it, so a search
        // there stays inside the buffer.
        _name.resize(_name.size() + 4, '\0');
        int out_flags = 0;
        // An empty path becomes a null name, which is how SQLite asks for a temporary file. The
        // name is kept in a member because SQLite promises file systems that it stays valid until
        // the file is closed.
        open_code = vfs->xOpen(vfs, path.empty() ? nullptr : _name.data(), file(), flags, &out_flags);
    }
    ~vfs_file() { close(); }
    vfs_file(const vfs_file&) = delete;
    vfs_file& operator=(const vfs_file&) = delete;

    sqlite3_file* file() { return reinterpret_cast<sqlite3_file*>(_storage.data()); }
    // SQLite's own rule: a file whose pMethods is null after xOpen was not opened and must not be
    // closed.
    bool is_open() { return file()->pMethods != nullptr; }

    int write(const std::string& bytes, sqlite3_int64 offset) {
        return file()->pMethods->xWrite(file(), bytes.data(), static_cast<int>(bytes.size()), offset);
    }
    int read(std::string& out, int amount, sqlite3_int64 offset) {
        // The buffer is filled with 0x55 first, so zeros found after a short read were written by
        // the read method and were not there before.
        out.assign(static_cast<std::size_t>(amount), '\x55');
        return file()->pMethods->xRead(file(), out.data(), amount, offset);
    }
    sqlite3_int64 size() {
        // Starts at -1, so a method that reports success without setting the size is noticed.
        sqlite3_int64 n = -1;
        EXPECT_EQ(file()->pMethods->xFileSize(file(), &n), SQLITE_OK);
        return n;
    }
    int truncate(sqlite3_int64 n) { return file()->pMethods->xTruncate(file(), n); }
    int close() {
        int rc = SQLITE_OK;
        if (is_open()) {
            rc = file()->pMethods->xClose(file());
            // Clearing the pointer turns the destructor's later call into a no-op after an
            // explicit close.
            file()->pMethods = nullptr;
        }
        return rc;
    }

    int open_code = -1;

private:
    std::vector<std::uint64_t> _storage;
    std::vector<char> _name;
};

class confidential_vfs_test : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(folder.valid());
        // The empty base name selects SQLite's default file system, which the first test expects
        // to be "unix".
        vfs = confidential_vfs::create(view(password), "confidential:test", "");
        ASSERT_NE(vfs, nullptr);
        // Registering makes the name known to SQLite, which the database tests need to open files
        // by it.
        registration = krel::sqlite::vfs_registration(vfs->vfs());
    }

    std::string path(const std::string& name) { return folder.path(name); }

    // The raw length, header and whole encrypted sectors included; vfs_file::size() gives the
    // length SQLite sees.
    std::int64_t disk_size(const std::string& file) {
        return static_cast<std::int64_t>(read_file(file).size());
    }

    // The plain bytes of an encrypted file through the Python reader; the reader's exit status.
    int decrypt(const std::string& encrypted, std::string& plain, const std::string& pw = password) {
        const std::string out = encrypted + ".plain";
        // The password goes over as hex, so the shell has no special characters to interpret. The
        // result stays next to the encrypted file under the ".plain" suffix, where later checks
        // open it as an ordinary database.
        const auto r =
            run_command("/usr/bin/python3 " + shell_quote(format_script) + " decrypt " +
                        krel_test::hex_of(pw) + " " + shell_quote(encrypted) + " " + shell_quote(out));
        plain = read_file(out);
        return r.status;
    }

    // Declared first and so destroyed last: the folder outlives the file system working in it.
    krel_test::temp_folder folder;
    // The registration goes before the file system it names.
    std::unique_ptr<confidential_vfs> vfs;
    krel::sqlite::vfs_registration registration;
};

TEST_F(confidential_vfs_test, creation_and_record) {
    // An unknown base is reported by a null result, not by an exception or a silent use of the
    // default.
    EXPECT_EQ(confidential_vfs::create(view(password), "x", "no-such-base"), nullptr);
    EXPECT_EQ(krel::sqlite::vfs_of(std::unique_ptr<confidential_vfs>()), nullptr);
    sqlite3_vfs* record = krel::sqlite::vfs_of(vfs);
    ASSERT_NE(record, nullptr);
    EXPECT_STREQ(record->zName, "confidential:test");
    EXPECT_EQ(sqlite3_vfs_find("confidential:test"), record);
    EXPECT_STREQ(vfs->base()->zName, "unix");
    // SQLite allocates szOsFile bytes for each open file. The encrypting file keeps its own state
    // next to the base's record, so it has to ask for more than the base does.
    EXPECT_GT(record->szOsFile, vfs->base()->szOsFile);
    // The base's other methods serve unchanged.
    EXPECT_EQ(record->xAccess, vfs->base()->xAccess);
    EXPECT_EQ(record->xFullPathname, vfs->base()->xFullPathname);
}

TEST_F(confidential_vfs_test, sizes_on_disk) {
    const std::string a = path("a");
    vfs_file f(vfs->vfs(), a);
    ASSERT_EQ(f.open_code, SQLITE_OK);
    EXPECT_EQ(disk_size(a), 0);
    std::string got;
    // SQLite expects a read past the end to fill the rest of the buffer with zeros and to return
    // this code; other read errors would count as real failures.
    EXPECT_EQ(f.read(got, 100, 0), SQLITE_IOERR_SHORT_READ);
    EXPECT_EQ(got, std::string(100, '\0'));
    EXPECT_EQ(f.size(), 0);
    EXPECT_EQ(disk_size(a), 0) << "reading a new file must not write it";

    ASSERT_EQ(f.write(pattern(4096, 1), 0), SQLITE_OK);
    // 4096 bytes of data and the 512-byte header make 4608. The header arrives with the first
    // write, not when the file is opened.
    EXPECT_EQ(disk_size(a), 4608);
    EXPECT_EQ(f.size(), 4096);

    const std::string b = path("b");
    vfs_file g(vfs->vfs(), b);
    ASSERT_EQ(g.write(pattern(100, 2), 0), SQLITE_OK);
    // Data is stored in whole 512-byte sectors, so 100 bytes take one sector, and with the header
    // 1024 bytes. The reported size is then 512, not 100, since the padding cannot be told from
    // data.
    EXPECT_EQ(disk_size(b), 1024);
    EXPECT_EQ(g.size(), 512);
    ASSERT_EQ(g.truncate(0), SQLITE_OK);
    // Truncating to zero removes the data but keeps the header, so the file remains readable with
    // the same keys.
    EXPECT_EQ(disk_size(b), 512);
    EXPECT_EQ(g.size(), 0);
}

TEST_F(confidential_vfs_test, unaligned_writes_read_back) {
    const std::string name = path("unaligned");
    // A plain copy that receives the same writes. After each step it holds what the encrypted file
    // should contain.
    std::string shadow;
    {
        vfs_file f(vfs->vfs(), name);
        // The cases mix whole sectors with partial ones. Two bytes at 511 touch the end of one
        // sector and the start of the next, and one byte at 300 must leave the other 511 bytes of
        // its sector alone. The furthest write ends at 1536 + 3000 = 4536.
        ASSERT_EQ(f.open_code, SQLITE_OK);
        // Each write starts at or before the current end, so the file never has a hole.
        const struct {
            int offset;
            int length;
        } writes[] = {{0, 100}, {100, 1000},  {511, 2},  {1024, 512},
                      {300, 1}, {1536, 3000}, {4095, 1}, {2000, 600}};
        unsigned seed = 0;
        for (const auto& w : writes) {
            SCOPED_TRACE(w.offset);
            const std::string data = pattern(static_cast<std::size_t>(w.length), ++seed);
            ASSERT_EQ(f.write(data, w.offset), SQLITE_OK);
            if (shadow.size() < static_cast<std::size_t>(w.offset + w.length))
                shadow.resize(static_cast<std::size_t>(w.offset + w.length), '\0');
            shadow.replace(static_cast<std::size_t>(w.offset), data.size(), data);
        }
        // The offsets aim at sector borders: 515 bytes from 510 take the last two bytes of the
        // first sector, all of the second and the first byte of the third.
        const struct {
            int offset;
            int length;
        } reads[] = {{0, 4536}, {1, 1}, {511, 2}, {510, 515}, {1023, 1026}, {4000, 536}, {100, 3000}};
        for (const auto& r : reads) {
            SCOPED_TRACE(r.offset);
            std::string got;
            ASSERT_EQ(f.read(got, r.length, r.offset), SQLITE_OK);
            EXPECT_EQ(got,
                      shadow.substr(static_cast<std::size_t>(r.offset), static_cast<std::size_t>(r.length)));
        }
        // Past the end: the bytes that exist, then zeros, reported as a short read.
        std::string tail;
        // 4536 bytes of data fill nine sectors, 4608 bytes. A read of 200 from 4500 therefore
        // finds 108 bytes and must set the other 92 to zero.
        EXPECT_EQ(f.read(tail, 200, 4500), SQLITE_IOERR_SHORT_READ);
        const std::string padded = shadow + std::string(4608 - shadow.size(), '\0');
        EXPECT_EQ(tail.substr(0, 108), padded.substr(4500, 108));
        EXPECT_EQ(tail.substr(108), std::string(92, '\0'));
    }
    // The first handle is closed by now, so this one has to get everything it needs from the
    // header on disk.
    vfs_file again(vfs->vfs(), name);
    ASSERT_EQ(again.open_code, SQLITE_OK);
    std::string got;
    ASSERT_EQ(again.read(got, static_cast<int>(shadow.size()), 0), SQLITE_OK);
    EXPECT_EQ(got, shadow);

    // The independent reader sees the same bytes, padded to whole sectors.
    std::string plain;
    ASSERT_EQ(decrypt(name, plain), 0);
    ASSERT_EQ(plain.size(), 4608u);
    EXPECT_EQ(plain.substr(0, shadow.size()), shadow);
    EXPECT_EQ(plain.substr(shadow.size()), std::string(plain.size() - shadow.size(), '\0'));
}

TEST_F(confidential_vfs_test, refused_files_stay_as_they_are) {
    const std::string good = path("good");
    {
        vfs_file f(vfs->vfs(), good);
        ASSERT_EQ(f.write(pattern(2048, 3), 0), SQLITE_OK);
    }
    // Kept to prove that a refused open changes nothing, and as the source of the damaged copies
    // below.
    const std::string original = read_file(good);

    auto other = confidential_vfs::create("another password", "confidential:other", "");
    // Declared after the file system it names, so it is unregistered before that one is destroyed.
    krel::sqlite::vfs_registration other_registration(other->vfs());
    {
        vfs_file f(other->vfs(), good);
        EXPECT_EQ(f.open_code, SQLITE_CANTOPEN);
        // A refused open must leave pMethods null; otherwise SQLite would call xClose on a file
        // that was never set up.
        EXPECT_FALSE(f.is_open());
    }
    EXPECT_EQ(read_file(good), original);

    // Damage anywhere in the header (salt, magic, version, data key, checksum) is refused.
    for (int offset : {0, 63, 64, 81, 83, 200, 256, 319, 508, 511}) {
        SCOPED_TRACE(offset);
        std::string damaged = original;
        // Flipping a single bit is the smallest possible damage. The offsets include the first and
        // last byte of the header, 0 and 511.
        damaged[static_cast<std::size_t>(offset)] ^= 0x01;
        const std::string name = path("damaged");
        ASSERT_TRUE(krel_test::write_file(name, damaged));
        vfs_file f(vfs->vfs(), name);
        EXPECT_EQ(f.open_code, SQLITE_CANTOPEN);
        EXPECT_EQ(read_file(name), damaged);
    }
    // Files cut inside the header, and files this system did not write. (The unix file system reports a
    // 1-byte file as empty, so the shortest cut file tried here has 2 bytes.)
    for (std::size_t size : {2u, 100u, 511u}) {
        SCOPED_TRACE(size);
        const std::string name = path("short");
        ASSERT_TRUE(krel_test::write_file(name, original.substr(0, size)));
        vfs_file f(vfs->vfs(), name);
        EXPECT_EQ(f.open_code, SQLITE_CANTOPEN);
        EXPECT_EQ(read_file(name), original.substr(0, size));
    }
    const std::string plain_db = path("plain.db");
    // The file has a full 4096 bytes, so it is refused for its content and not for being too short
    // to hold a header.
    ASSERT_TRUE(krel_test::write_file(plain_db, "SQLite format 3" + std::string(4096 - 15, '\0')));
    vfs_file f(vfs->vfs(), plain_db);
    EXPECT_EQ(f.open_code, SQLITE_CANTOPEN);

    // The right password still opens the undamaged file.
    vfs_file ok(vfs->vfs(), good);
    // Shows that the refusals above came from the files or the password, and that they left the
    // file system usable.
    EXPECT_EQ(ok.open_code, SQLITE_OK);
}

TEST_F(confidential_vfs_test, freed_salt_goes_to_the_next_file_with_a_new_data_key) {
    const std::string journal = path("db-journal");
    const std::string content = pattern(512, 9);
    {
        vfs_file f(vfs->vfs(), journal);
        ASSERT_EQ(f.write(content, 0), SQLITE_OK);
    }
    const std::string first = read_file(journal);
    const std::int32_t derivations = vfs->key_cache().derivation_count();
    const std::int32_t slots = vfs->key_cache().slot_count();
    // One derivation serves the whole life of the file: it happens when the salt is first used,
    // not at every read or write.
    EXPECT_EQ(derivations, 1);
    ASSERT_EQ(vfs->vfs()->xDelete(vfs->vfs(), journal.c_str(), 0), SQLITE_OK);
    // The salt is the first 64 bytes of the file. Deleting through the file system has to mark it
    // free in the cache, which a deletion behind its back would not do.
    EXPECT_TRUE(vfs->key_cache().is_free_for_test(reinterpret_cast<const unsigned char*>(first.data())));
    {
        vfs_file f(vfs->vfs(), journal);
        ASSERT_EQ(f.write(content, 0), SQLITE_OK);
    }
    const std::string second = read_file(journal);
    // Deriving a key from a password is slow by design, and SQLite creates and deletes journals
    // all the time. Taking the freed salt again lets the next file use the header key already in
    // the cache.
    EXPECT_EQ(second.substr(0, 64), first.substr(0, 64)) << "the freed salt is taken again";
    EXPECT_EQ(vfs->key_cache().derivation_count(), derivations) << "its header key is not derived again";
    EXPECT_EQ(vfs->key_cache().slot_count(), slots);
    // The content, its position and the salt are the same in both files, so only a fresh data key
    // can make the encrypted bytes differ. The first 512 bytes are left out because they are the
    // header.
    EXPECT_NE(second.substr(512), first.substr(512)) << "each file has its own data key";

    std::string plain;
    ASSERT_EQ(decrypt(journal, plain), 0);
    EXPECT_EQ(plain, content);

    // A delete-on-close file frees its salt when it closes.
    {
        // The empty path gives a null name, so there will be no later xDelete call by name to free
        // the salt; closing must do it.
        vfs_file temp(vfs->vfs(), "",
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_DELETEONCLOSE |
                          SQLITE_OPEN_TEMP_JOURNAL);
        ASSERT_EQ(temp.open_code, SQLITE_OK);
        ASSERT_EQ(temp.write(content, 0), SQLITE_OK);
    }
    const std::int32_t after_temp = vfs->key_cache().slot_count();
    {
        vfs_file f(vfs->vfs(), path("next"));
        ASSERT_EQ(f.write(content, 0), SQLITE_OK);
    }
    // An unchanged count means that the new file took the salt the temporary file gave back. If
    // the close had not freed it, a new slot would have been added.
    EXPECT_EQ(vfs->key_cache().slot_count(), after_temp);
}

TEST_F(confidential_vfs_test, truncating_an_unwritten_file_keeps_it_openable) {
    const std::string name = path("empty");
    {
        vfs_file f(vfs->vfs(), name);
        ASSERT_EQ(f.truncate(0), SQLITE_OK);
        // The truncation must not write a header either. An empty file counts as new and can be
        // opened, whereas a file of 2 to 511 bytes is refused as a cut header.
        EXPECT_EQ(disk_size(name), 0);
    }
    vfs_file again(vfs->vfs(), name);
    EXPECT_EQ(again.open_code, SQLITE_OK);
}

TEST_F(confidential_vfs_test, a_second_handle_takes_over_the_header_of_a_new_file) {
    const std::string name = path("shared");
    vfs_file first(vfs->vfs(), name);
    // Both handles open the file while it is still empty, so neither finds a header to read. The
    // keys are settled only by the first write.
    vfs_file second(vfs->vfs(), name);
    ASSERT_EQ(first.open_code, SQLITE_OK);
    ASSERT_EQ(second.open_code, SQLITE_OK);
    const std::string a = pattern(1024, 4);
    ASSERT_EQ(first.write(a, 0), SQLITE_OK);
    const std::string header = read_file(name).substr(0, 512);
    std::string got;
    // The second handle has to notice the header that appeared after it was opened and use its
    // key, or it would return garbage here.
    ASSERT_EQ(second.read(got, 1024, 0), SQLITE_OK);
    EXPECT_EQ(got, a);
    // Writing is the riskier case: if this handle still thought the file new, it would put its own
    // header over the first one and make the earlier data unreadable.
    ASSERT_EQ(second.write(pattern(10, 5), 2000), SQLITE_OK);
    EXPECT_EQ(read_file(name).substr(0, 512), header) << "the header must never be replaced";
    // The first handle's data must still decrypt after a write through the other one.
    ASSERT_EQ(first.read(got, 1024, 0), SQLITE_OK);
    EXPECT_EQ(got, a);
}

// ---- whole databases

class confidential_database_test : public confidential_vfs_test {
protected:
    void SetUp() override {
        // The base set-up comes first, since it creates and registers the file system that open_db
        // names.
        confidential_vfs_test::SetUp();
        ASSERT_TRUE(krel_test::have_program("/usr/bin/sqlite3"));
        ASSERT_TRUE(krel_test::have_program("/usr/bin/python3"));
    }

    // Without a code pointer the open has to succeed. Tests that expect a refusal pass one and
    // judge the result themselves.
    krel::sqlite::connection_handle open_db(const std::string& file, int* code = nullptr) {
        int rc = -1;
        auto db = krel::sqlite::open(file.c_str(),
                                     SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                                     "confidential:test", &rc);
        if (code != nullptr)
            *code = rc;
        else
            EXPECT_EQ(rc, SQLITE_OK);
        return db;
    }

    // Runs several statements from one text: each prepare compiles the first statement and moves
    // rest behind it. Trailing blanks compile to no statement, which ends the loop.
    static void exec(sqlite3* db, const std::string& sql) {
        krel::array_const_ref<char> rest(sql.data(), static_cast<std::int32_t>(sql.size()));
        while (!rest.empty()) {
            krel::sqlite::statement s;
            krel::sqlite::prepare(db, rest, s, &rest);
            if (!s.valid())
                break;
            // step returns false while it delivers a row and true when the statement is done, so
            // this loop runs it to the end and drops its rows.
            while (!krel::sqlite::step(s)) {
            }
        }
    }

    // Gives rows in the form the sqlite3 shell prints, columns split by "|" and a line break after
    // each row, as in "500|value 99". A NULL becomes empty text. Only the first statement of the
    // text is run.
    static std::string query_text(sqlite3* db, const std::string& sql) {
        krel::sqlite::statement s;
        krel::sqlite::prepare(
            db, krel::array_const_ref<char>(sql.data(), static_cast<std::int32_t>(sql.size())), s);
        std::string out;
        while (!krel::sqlite::step(s)) {
            for (int c = 0; c < sqlite3_column_count(s.get()); ++c) {
                if (c > 0)
                    out += "|";
                const unsigned char* t = sqlite3_column_text(s.get(), c);
                out += t ? reinterpret_cast<const char*>(t) : "";
            }
            out += "\n";
        }
        return out;
    }

    static std::string marker(int i) { return "confidential-marker-" + std::to_string(i); }

    // 300 rows with text and a 700-byte BLOB each, inserted through bound parameters.
    static void fill(sqlite3* db) {
        exec(db, "CREATE TABLE people(id INTEGER PRIMARY KEY, name TEXT NOT NULL, photo BLOB);"
                 "CREATE INDEX people_name ON people(name);");
        // One transaction for all the rows saves a journal and a sync for every single insert.
        exec(db, "BEGIN");
        krel::sqlite::statement s;
        krel::sqlite::prepare(db, "INSERT INTO people(id, name, photo) VALUES(?1, ?2, ?3)", s);
        for (int i = 1; i <= 300; ++i) {
            const std::string name = marker(i);
            const std::string photo = pattern(700, static_cast<unsigned>(i));
            // SQLite refuses new bindings on a statement that has run and was not reset. On the
            // first round the reset has nothing to do and reports success.
            ASSERT_EQ(sqlite3_reset(s.get()), SQLITE_OK);
            krel::sqlite::bind(s, 1, i);
            krel::sqlite::bind(
                s, 2, krel::array_const_ref<char>(name.data(), static_cast<std::int32_t>(name.size())));
            krel::sqlite::bind(
                s, 3,
                krel::array_const_ref<unsigned char>(reinterpret_cast<const unsigned char*>(photo.data()),
                                                     static_cast<std::int32_t>(photo.size())));
            EXPECT_TRUE(krel::sqlite::step(s));
        }
        // Releases the insert statement before the commit, so it is no longer in use when the
        // transaction ends.
        s.reset();
        exec(db, "COMMIT");
    }

    std::string shell(const std::string& db_file, const std::string& sql) {
        const auto r =
            run_command("/usr/bin/sqlite3 -batch " + shell_quote(db_file) + " " + shell_quote(sql));
        EXPECT_EQ(r.status, 0) << sql;
        return r.output;
    }
};

TEST_F(confidential_database_test, independent_reader_and_sqlite_shell_check_the_database) {
    const std::string file = path("people.db");
    {
        auto db = open_db(file);
        fill(db.get());
        // 42 of the ids from 1 to 300 are divisible by 7, which leaves 258 rows; 1 and 300 are not
        // among them. VACUUM then rewrites the database, so the file is read and written again as
        // a whole.
        exec(db.get(), "DELETE FROM people WHERE id % 7 = 0; VACUUM;");
        // The file is read from disk next, so the close must succeed and leave nothing pending.
        EXPECT_TRUE(db.close());
    }
    const std::string raw = read_file(file);
    // The searches below prove little on a tiny file; this makes sure that the rows really reached
    // the disk.
    ASSERT_GT(raw.size(), 100000u);
    EXPECT_EQ(raw.find("SQLite format 3"), std::string::npos);
    EXPECT_EQ(raw.find("confidential-marker"), std::string::npos);
    EXPECT_EQ(raw.find("CREATE TABLE"), std::string::npos);
    // The first 32 photo bytes of row 5. The text searches would miss BLOB data left in the clear.
    EXPECT_EQ(raw.find(pattern(700, 5).substr(0, 32)), std::string::npos);

    std::string plain;
    ASSERT_EQ(decrypt(file, plain), 0);
    // The length of 16 takes in the zero byte that ends SQLite's file header text; a plain literal
    // would stop before it.
    EXPECT_EQ(plain.substr(0, 16), std::string("SQLite format 3\0", 16));
    EXPECT_EQ(shell(file + ".plain", "PRAGMA integrity_check;"), "ok\n");
    EXPECT_EQ(shell(file + ".plain", "SELECT count(*), min(id), max(id) FROM people;"), "258|1|300\n");
    EXPECT_EQ(
        shell(file + ".plain",
              "SELECT name, length(photo), hex(substr(photo, 1, 4)) FROM people WHERE id = 5;"),
        marker(5) + "|700|" +
            [] {
                // Builds what SQLite's hex() returns for the first four photo bytes of row 5, from
                // the same generator: "557493B2".
                std::string h;
                const std::string p = pattern(4, 5);
                for (unsigned char c : p) {
                    static const char d[] = "0123456789ABCDEF";
                    h += d[c >> 4];
                    h += d[c & 15];
                }
                return h;
            }() +
            "\n");

    // The wrong password is refused by the reader too.
    EXPECT_EQ(decrypt(file, plain, "wrong"), 2);
}

TEST_F(confidential_database_test, reopen_and_wrong_password) {
    const std::string file = path("reopen.db");
    {
        auto db = open_db(file);
        fill(db.get());
    }
    {
        // A new connection after the first is closed, so the pages come from the encrypted file
        // and not from the earlier connection's cache.
        auto db = open_db(file);
        EXPECT_EQ(query_text(db.get(), "PRAGMA integrity_check"), "ok\n");
        EXPECT_EQ(query_text(db.get(), "SELECT name FROM people WHERE id = 42"), marker(42) + "\n");
    }
    const std::string before = read_file(file);

    auto other = confidential_vfs::create("not the password", "confidential:wrong", "");
    krel::sqlite::vfs_registration other_registration(other->vfs());
    int code = -1;
    auto db = krel::sqlite::open(file.c_str(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                                 "confidential:wrong", &code);
    EXPECT_EQ(code, SQLITE_CANTOPEN);
    // The connection is released before the comparison, so a write made while closing would be
    // caught as well.
    db.reset();
    EXPECT_EQ(read_file(file), before) << "a refused database is never written";
}

TEST_F(confidential_database_test, databases_written_by_the_independent_writer_open) {
    const std::string plain = path("plain.db");
    // The ordinary sqlite3 shell makes the database, so neither its pages nor their encryption
    // come from the code under test.
    shell(plain, "CREATE TABLE t(k INTEGER PRIMARY KEY, v TEXT);"
                 "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 500) "
                 "INSERT INTO t SELECT i, 'value ' || i FROM n;");
    const std::string encrypted = path("encrypted.db");
    const auto r =
        run_command("/usr/bin/python3 " + shell_quote(format_script) + " encrypt " +
                    krel_test::hex_of(password) + " " + shell_quote(plain) + " " + shell_quote(encrypted));
    ASSERT_EQ(r.status, 0);

    int code = -1;
    auto db = open_db(encrypted, &code);
    ASSERT_EQ(code, SQLITE_OK);
    // max(v) compares text, not numbers: "value 99" sorts after "value 500" because 9 is greater
    // than 5, and after "value 9" because it is longer.
    EXPECT_EQ(query_text(db.get(), "SELECT count(*), max(v) FROM t"), "500|value 99\n");
    // Writing must work too: the file system has to go on with the header and key that the other
    // writer chose.
    exec(db.get(), "INSERT INTO t(v) VALUES('added')");
    EXPECT_TRUE(db.close());

    // An ordinary database opened through the encrypting file system is refused.
    auto plain_db = open_db(plain, &code);
    // The same file opens in the shell, so the refusal is about the absent header and not about a
    // broken database.
    EXPECT_EQ(code, SQLITE_CANTOPEN);
}

TEST_F(confidential_database_test, journal_is_encrypted_and_rollback_works) {
    const std::string file = path("journal.db");
    auto db = open_db(file);
    // In this mode SQLite keeps the journal file after a commit, so it can be examined. The
    // default mode would delete it.
    EXPECT_EQ(query_text(db.get(), "PRAGMA journal_mode=PERSIST"), "persist\n");
    fill(db.get());
    // Changing existing rows makes SQLite save the old pages to the journal first. Those pages
    // hold the names as they were.
    exec(db.get(), "UPDATE people SET name = 'renamed' WHERE id <= 50");
    const std::string journal = file + "-journal";
    ASSERT_TRUE(krel_test::file_exists(journal));
    const std::string raw = read_file(journal);
    EXPECT_EQ(raw.find("confidential-marker"), std::string::npos);
    std::string plain;
    ASSERT_EQ(decrypt(journal, plain), 0);
    // The raw journal showed no marker, while its decrypted form does. Together the two checks
    // show that the text is there and is encrypted.
    EXPECT_NE(plain.find("confidential-marker-1"), std::string::npos) << "the journal holds the old pages";

    exec(db.get(), "BEGIN; DELETE FROM people; INSERT INTO people(name) VALUES('x'); ROLLBACK;");
    // A count of 300, not 1, shows that the rollback undid the deletion and the insert.
    EXPECT_EQ(query_text(db.get(), "SELECT count(*) FROM people"), "300\n");
    EXPECT_EQ(query_text(db.get(), "PRAGMA integrity_check"), "ok\n");

    // No write-ahead log: the file methods offer no shared memory.
    EXPECT_NE(query_text(db.get(), "PRAGMA journal_mode=WAL"), "wal\n");
}

TEST_F(confidential_database_test, two_connections_on_a_new_database) {
    const std::string file = path("two.db");
    auto first = open_db(file);
    // Opened before any table exists, so the second connection meets a header and pages that the
    // first one writes later.
    auto second = open_db(file);
    exec(first.get(), "CREATE TABLE t(v); INSERT INTO t VALUES('from the first');");
    EXPECT_EQ(query_text(second.get(), "SELECT v FROM t"), "from the first\n");
    exec(second.get(), "INSERT INTO t VALUES('from the second')");
    // Each connection reads what the other wrote, so both must be working with the same data key.
    EXPECT_EQ(query_text(first.get(), "SELECT count(*) FROM t"), "2\n");
    EXPECT_TRUE(first.close());
    EXPECT_TRUE(second.close());

    std::string plain;
    ASSERT_EQ(decrypt(file, plain), 0);
    // The shell runs both statements in turn, so the integrity result comes first and the rows
    // follow in the order of insertion.
    EXPECT_EQ(shell(file + ".plain", "PRAGMA integrity_check; SELECT v FROM t ORDER BY rowid;"),
              "ok\nfrom the first\nfrom the second\n");
}

} // namespace
