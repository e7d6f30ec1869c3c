/*
 * Checks that a ZIP reader gives back what was packed and refuses damaged or dishonest archives
 * with a definite reason. Archives come from three places: the zip program, a Python fixture
 * script, and a builder that writes ZIP fields by hand in memory. A test opens one from a path or
 * a seekable source, walks the entry list and extracts into a sink that keeps the bytes and counts
 * its calls. Refusals are judged by the return value, the recorded failure and how much reached
 * the sink. Tests that need zip or Python skip themselves when the program is absent; the others
 * use in-memory data alone.
 */
#include "krel_zip_reader.h"

#include "filesystem_test_support.h"
#include "fuzz_seed_support.h"
#include "krel_file.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <zlib.h>

#include <cstdio>
#include <functional>
#include <map>
#include <new>
#include <set>

using krel::serializer;
using krel::string;
using krel::test::read_file;
using krel::test::temp_folder;
using krel::test::write_file;
using krel::zip::failure_reason;
using krel::zip::reader;

namespace {

// The result is a view into `s` and owns nothing, so `s` must outlive it. A temporary such as `dir
// / "a.txt"` in the argument is fine, since it lives until the full call has returned.
krel::string_ref kref(const std::string& s) {
    return krel::string_ref(std::string_view(s));
}

// A sink in memory, with room for `room` bytes when given.
class memory_sink final : public serializer {
public:
    // Leaving `room` out makes remaining_size() return an empty optional, which stands for a sink
    // that does not know its limit.
    explicit memory_sink(krel::optional<std::int64_t> room = nullptr) : _room(room) {}
    krel::seekable* as_seekable() override { return nullptr; }
    // Takes all bytes even when they exceed `_room`, so a test with a small room shows whether the
    // reader asked beforehand and not whether the sink pushed back.
    std::int32_t write(krel::array_const_ref<unsigned char> bytes) override {
        // Counted apart from the data, because an empty `data` alone could not tell "never called"
        // from "called with no bytes".
        ++calls;
        data.append(reinterpret_cast<const char*>(bytes.data()), static_cast<std::size_t>(bytes.size()));
        return bytes.size();
    }
    krel::optional<std::int64_t> remaining_size() override { return _room; }

    std::string data;
    int calls = 0;

private:
    krel::optional<std::int64_t> _room;
};

bool shell(const std::string& command) {
    // std::system gives a wait status, not an exit code: on Linux, exit code 1 arrives as 256.
    // WIFEXITED also makes a command killed by a signal count as failed.
    const int status = std::system(command.c_str());
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// `program` must be a full path, since access() does not search PATH.
bool have(const char* program) {
    return access(program, X_OK) == 0;
}

// Copies by length, so the text needs no terminating zero.
std::string text_of(krel::string_ref text) {
    return std::string(text.data(), static_cast<std::size_t>(text.size()));
}

// The last failure's reason and offset, for test messages.
std::string why(const reader& r) {
    return text_of(krel::zip::describe(r.last_failure().reason)) + " at " +
           std::to_string(r.last_failure().offset);
}

// Uses the stored size instead of stopping at the first zero byte, so a name with a zero inside
// would show up whole in a comparison.
std::string name_of(const krel::zip::entry& e) {
    return std::string(e.name.c_str(), static_cast<std::size_t>(e.name.size()));
}

// Extracts every entry: name -> bytes (or "<failed>").
std::map<std::string, std::string> extract_all(reader& r) {
    // Keyed by name: if two entries shared a name, the later one would replace the earlier, and a
    // comparison with an expected map would show one entry too few.
    std::map<std::string, std::string> out;
    for (const auto& e : r.entries()) {
        memory_sink sink;
        // A new sink for each entry keeps their bytes apart, and partial output of a failed
        // extraction is dropped in favour of the marker.
        out[name_of(e)] = r.extract(e, sink) ? sink.data : "<failed>";
    }
    return out;
}

// Low byte first, as ZIP stores its numbers. Bits above the lowest 16 are dropped without notice,
// so lengths passed here must be below 65536.
void put16(std::string& out, std::uint32_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>((v >> 8) & 0xFF));
}

// Low half first: 0x04034b50 becomes put16(0x4b50) and put16(0x0403), which leaves the bytes 50 4b
// 03 04, the "PK" start of a local header.
void put32(std::string& out, std::uint32_t v) {
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}

std::uint32_t crc_of(const std::string& data) {
    return static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

// Raw Deflate with a flush of the given kind after every `piece` bytes, as a streaming compressor writes.
std::string deflate_flushing(const std::string& data, int flush, std::size_t piece) {
    // Zeroing the struct leaves the allocator pointers null, which tells zlib to use its own
    // defaults.
    z_stream s{};
    // Negative window bits ask for raw Deflate with a 32 KiB window and no zlib header or
    // checksum, the form ZIP's method 8 holds.
    EXPECT_EQ(deflateInit2(&s, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
    std::string out;
    unsigned char buffer[4096];
    std::size_t at = 0;
    for (;;) {
        // With 7 bytes and a piece of 3 the chunks are 3, 3 and 1; with 6 bytes they are 3 and 3,
        // with no empty chunk after them. Empty data goes straight to the last chunk and still
        // yields a complete stream. `piece` must not be 0, or `at` would never advance.
        const bool last = at + piece >= data.size();
        const std::size_t n = last ? data.size() - at : piece;
        // zlib declares its input pointer non-const but does not write through it, hence the
        // const_cast.
        s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + at));
        s.avail_in = static_cast<uInt>(n);
        at += n;
        int r = Z_OK;
        // A full buffer means zlib may hold more output, so it is called again with the same flush
        // value. The last chunk goes on until Z_STREAM_END, without which the stream would lack
        // its end.
        do {
            s.next_out = buffer;
            s.avail_out = sizeof buffer;
            r = deflate(&s, last ? Z_FINISH : flush);
            out.append(reinterpret_cast<const char*>(buffer), sizeof buffer - s.avail_out);
        } while (s.avail_out == 0 || (last && r != Z_STREAM_END));
        if (last)
            break;
    }
    deflateEnd(&s);
    return out;
}

// Writes archives field by field, so that tests can give the central directory any values.
class zip_builder {
public:
    // What the central directory will say about an entry. The local header is already in `bytes`
    // when a test gets hold of a record, so changing a field here makes the two disagree, which
    // several tests rely on.
    struct record {
        std::string name;
        std::uint16_t method = 0;
        std::uint32_t crc = 0;
        std::uint32_t compressed_size = 0;
        std::uint32_t uncompressed_size = 0;
        std::uint32_t offset = 0;
    };

    // A local header with `extra` bytes of extra field, then the data (`stored` as given: compressed data
    // for method 8). Returns the record the central directory will hold for it.
    record& add(const std::string& name, const std::string& data, std::uint16_t method,
                const std::string& stored, std::uint16_t extra = 0) {
        // The CRC and uncompressed size come from `data`, the compressed size from `stored`.
        // `offset` is taken before anything is appended, so it points at this entry's local
        // header.
        record r{name,
                 method,
                 crc_of(data),
                 static_cast<std::uint32_t>(stored.size()),
                 static_cast<std::uint32_t>(data.size()),
                 static_cast<std::uint32_t>(bytes.size())};
        // The fixed part of a local header is 30 bytes, followed by name, extra field and data.
        // Tests that compute offsets inside an archive depend on this layout.
        put32(bytes, 0x04034b50);
        put16(bytes, 20);
        put16(bytes, 0);
        put16(bytes, method);
        // One 32-bit zero covers two 16-bit fields, the modification time and date.
        put32(bytes, 0);
        put32(bytes, r.crc);
        put32(bytes, r.compressed_size);
        put32(bytes, r.uncompressed_size);
        put16(bytes, static_cast<std::uint32_t>(name.size()));
        put16(bytes, extra);
        bytes += name;
        // The extra field is filled with zeros as a placeholder that a test can overwrite in
        // `bytes` afterwards.
        bytes.append(extra, '\0');
        bytes += stored;
        directory.push_back(r);
        // The reference points into a vector, so the next add() or push_back on `directory` may
        // invalidate it. Change the record at once, or copy it.
        return directory.back();
    }
    record& add_stored(const std::string& name, const std::string& data) { return add(name, data, 0, data); }

    // The central directory of `directory` and the end record, placed at `offset` (the end of the bytes
    // written so far by default).
    std::string finish(std::int64_t offset = -1) const {
        std::string d;
        for (const record& r : directory) {
            put32(d, 0x02014b50);
            put16(d, 20);
            put16(d, 20);
            put16(d, 0);
            put16(d, r.method);
            put32(d, 0);
            put32(d, r.crc);
            put32(d, r.compressed_size);
            put32(d, r.uncompressed_size);
            put16(d, static_cast<std::uint32_t>(r.name.size()));
            // The extra field length is 0 here even when the local header has an extra field. A
            // reader must therefore take the start of the data from the local header and not from
            // the directory.
            put16(d, 0);
            put16(d, 0);
            put16(d, 0);
            put16(d, 0);
            put32(d, 0);
            put32(d, r.offset);
            d += r.name;
        }
        const std::uint32_t at = static_cast<std::uint32_t>(offset < 0 ? bytes.size() : offset);
        put32(d, 0x06054b50);
        put16(d, 0);
        put16(d, 0);
        // The entry count is written twice, for this disk and for the whole archive; with a single
        // disk the two agree.
        put16(d, static_cast<std::uint32_t>(directory.size()));
        put16(d, static_cast<std::uint32_t>(directory.size()));
        put32(d, static_cast<std::uint32_t>(d.size()));
        put32(d, at);
        put16(d, 0);
        // Without an offset the caller gets the entries and the directory in one string. With one,
        // just the directory and end record come back, and the caller has to place them at that
        // offset.
        return offset < 0 ? bytes + d : d;
    }

    std::string bytes;
    std::vector<record> directory;
};

// A seekable source of `size` bytes: `head` at the start, `tail` at the end, zeros between (never
// stored, so an archive can claim gigabytes). `on_read` runs before every read.
class sparse_source final : public krel::deserializer, public krel::seekable {
public:
    sparse_source(std::string head, std::int64_t size, std::string tail)
        : _head(std::move(head)), _tail(std::move(tail)), _size(size) {}
    // The whole archive becomes the head and the tail stays empty, so no zeros are put in. The
    // string is copied, so a temporary may be passed.
    explicit sparse_source(const std::string& whole)
        : sparse_source(whole, static_cast<std::int64_t>(whole.size()), {}) {}

    krel::seekable* as_seekable() override { return this; }
    krel::optional<std::int64_t> remaining_size() override { return _size - _pos; }
    std::int32_t read(krel::array_ref<unsigned char> buffer) override {
        if (on_read)
            on_read();
        // Seeks are not checked, so the position may lie past the end; the difference is then
        // negative and the read gives 0 bytes.
        const std::int64_t n = std::max<std::int64_t>(0, std::min<std::int64_t>(buffer.size(), _size - _pos));
        // Zeros go in first and the stored parts are laid over them, so whatever neither part
        // covers reads as zero.
        std::memset(buffer.data(), 0, static_cast<std::size_t>(n));
        const std::int64_t tail_start = _size - static_cast<std::int64_t>(_tail.size());
        copy_part(buffer.data(), n, _head, 0);
        copy_part(buffer.data(), n, _tail, tail_start);
        _pos += n;
        return static_cast<std::int32_t>(n);
    }
    std::int64_t seek_to(std::int64_t position) override { return _pos = position; }
    std::int64_t seek_by(std::int64_t offset) override { return _pos += offset; }
    // The offset is added to the size, so positions before the end need a negative one.
    std::int64_t seek_from_end(std::int64_t offset) override { return _pos = _size + offset; }

    // May be empty. It runs before the position moves and may throw, which is how tests simulate a
    // failing disk; set after open(), it strikes during extraction alone.
    std::function<void()> on_read;

private:
    // Copies what of `part` (placed at `part_start`) falls into the n bytes from the position.
    void copy_part(unsigned char* out, std::int64_t n, const std::string& part,
                   std::int64_t part_start) const {
        // Intersects the read window with the part. At position 10 with n = 8 and a 4-byte part at
        // 12, `from` is 12 and `to` is 16, so 4 bytes land at out + 2. Without an overlap `from`
        // is not below `to` and nothing is copied.
        const std::int64_t from = std::max(_pos, part_start);
        const std::int64_t to = std::min(_pos + n, part_start + static_cast<std::int64_t>(part.size()));
        if (from < to)
            std::memcpy(out + (from - _pos), part.data() + (from - part_start),
                        static_cast<std::size_t>(to - from));
    }

    std::string _head;
    std::string _tail;
    std::int64_t _size;
    std::int64_t _pos = 0;
};

// GoogleTest builds a new object for each test, so both folders and the `_made` flag start fresh.
// A failed assertion in SetUp keeps the test body from running.
class ZipReaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.ok());
        ASSERT_TRUE(fixtures.ok());
    }

    // The archives of the fixture script, made once per test.
    std::string fixture(const std::string& name) {
        // The script runs on the first request and later calls just build the path. Without Python
        // the result is an empty string, which the tests take as the signal to skip.
        if (!_made) {
            if (!have("/usr/bin/python3"))
                return {};
            // The path is put in single quotes for the shell, so it may contain spaces but no
            // single quote.
            _made = shell("/usr/bin/python3 " KREL_TEST_DATA_DIR "/make_zip_fixtures.py '" + fixtures.path() +
                          "'");
            // Not fatal: a failing script marks the test as failed, a path is still returned, and
            // the next call runs the script again.
            EXPECT_TRUE(_made);
        }
        return fixtures / name;
    }

    temp_folder dir;
    temp_folder fixtures;

private:
    bool _made = false;
};

} // namespace

// ".." counts only as a whole path component, so "a..b" and "..a/b" pass while "a/.." does not. A
// colon is refused after a single letter, as in a drive name, but "1:x" passes. Backslashes are
// refused because some systems treat them as separators.
TEST(ZipNames, SafeAndUnsafeNames) {
    struct {
        const char* name;
        bool safe;
    } cases[] = {
        {"file.txt", true}, {"dir/", true},    {"dir/sub/file", true}, {"a..b", true},
        {"..a/b", true},    {".hidden", true}, {"./x", true},          {"", false},
        {"..", false},      {"../x", false},   {"a/../b", false},      {"a/..", false},
        {"/etc/x", false},  {"a\\b", false},   {"..\\x", false},       {"C:/x", false},
        {"c:x", false},     {"1:x", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(krel::zip::is_safe_entry_name(c.name), c.safe);
    }
    // Given with an explicit length, since a plain C string would end at the zero byte and be
    // checked as just "a".
    EXPECT_FALSE(krel::zip::is_safe_entry_name(krel::string_ref("a\0b", 3)));
}

TEST_F(ZipReaderTest, ReadsWhatInfoZipWrites) {
    if (!have("/usr/bin/zip"))
        GTEST_SKIP() << "Info-ZIP zip is not installed";
    const std::string tree = dir / "tree";
    ASSERT_EQ(mkdir(tree.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((tree + "/sub").c_str(), 0700), 0);
    // The mix covers output longer than one 32 KiB window, an empty file, a one-byte file and
    // files in a subfolder.
    std::map<std::string, std::string> files = {
        {"text.txt", std::string(200000, 'x') + "end"},
        {"noise.bin", krel::test::pattern_bytes(300000, 4)},
        {"empty.txt", ""},
        {"sub/meta.json", "{\"name\": \"theme\"}\n"},
        {"sub/one.txt", "1"},
    };
    for (const auto& [name, data] : files)
        ASSERT_TRUE(write_file(tree + "/" + name, data));

    struct {
        const char* label;
        std::string command;
        bool folders;
    } kinds[] = {
        {"stored", "zip -q -r -0 ../stored.zip .", true},
        {"deflated", "zip -q -r -9 ../deflated.zip .", true},
        {"data descriptors", "zip -q -r -fd ../descriptors.zip .", true},
        {"no folder entries", "zip -q -r -D ../plain.zip .", false},
    };
    // Matched to `kinds` by index, so both lists must keep the same order; the checks on k == 0
    // and k == 2 below depend on it too.
    const std::string archives[] = {"stored.zip", "deflated.zip", "descriptors.zip", "plain.zip"};
    for (std::size_t k = 0; k < 4; ++k) {
        SCOPED_TRACE(kinds[k].label);
        // zip runs inside the tree, so names are relative, and writes one level up, so the archive
        // does not end up among its own input.
        ASSERT_TRUE(shell("cd '" + tree + "' && " + kinds[k].command));
        reader r;
        ASSERT_TRUE(r.open(kref(dir / archives[k])));
        std::map<std::string, std::string> expected = files;
        // With -r, zip adds an entry for the folder itself, which extracts as no bytes; -D leaves
        // it out.
        if (kinds[k].folders)
            expected["sub/"] = "";
        EXPECT_EQ(extract_all(r), expected);
        for (const auto& e : r.entries()) {
            // Checked on the two large files only, because zip stores a file when compression
            // would not make it smaller, as with the one-byte file.
            if (name_of(e) == "noise.bin" || name_of(e) == "text.txt") {
                EXPECT_EQ(e.method, k == 0 ? 0 : 8);
            }
            if (k == 2 && e.method == 8) {
                EXPECT_NE(e.flags & 8, 0) << "written with a data descriptor";
            }
        }
    }

    // Streamed through pipes: the sizes follow the data in descriptors.
    ASSERT_TRUE(
        shell("cat '" + tree + "/text.txt' | zip -q -fz- - - | cat > '" + dir / "streamed.zip" + "'"));
    // zip cannot know the size of piped input beforehand. The -fz- in the command keeps it from
    // using ZIP64 fields for that reason.
    reader s;
    ASSERT_TRUE(s.open(kref(dir / "streamed.zip")));
    ASSERT_EQ(s.entries().size(), 1);
    EXPECT_NE(s.entries()[0].flags & 8, 0);
    memory_sink sink;
    ASSERT_TRUE(s.extract(s.entries()[0], sink));
    EXPECT_EQ(sink.data, files["text.txt"]);
    // Output passes in whole 32 KiB windows, the rest at the end.
    EXPECT_EQ(sink.calls, static_cast<int>((files["text.txt"].size() + 32767) / 32768));
}

TEST_F(ZipReaderTest, OpensFromASourceAndCloses) {
    if (!have("/usr/bin/zip"))
        GTEST_SKIP() << "Info-ZIP zip is not installed";
    ASSERT_TRUE(write_file(dir / "a.txt", "alpha"));
    ASSERT_TRUE(shell("cd '" + dir.path() + "' && echo 'the comment' | zip -q -z src.zip a.txt"));
    krel::filesystem2::file::file_handle f = krel::filesystem2::file::open(
        kref(dir / "src.zip"), krel::filesystem2::file::open_existing | krel::filesystem2::file::access_read);
    // Wraps the handle by reference, so `f` has to stay alive for as long as the reader uses
    // `source`.
    krel::filesystem2::file::deserializer_<krel::filesystem2::file::file_handle&> source(f);
    reader r;
    ASSERT_TRUE(r.open(source));
    // Compares 11 characters only, the length of "the comment", so whatever line ending echo and
    // zip leave behind does not matter.
    EXPECT_EQ(std::string(r.comment().c_str()).substr(0, 11), "the comment");
    EXPECT_EQ(extract_all(r), (std::map<std::string, std::string>{{"a.txt", "alpha"}}));
    // A copy, because close() empties the list and a reference into it would dangle.
    const krel::zip::entry kept = r.entries()[0];
    r.close();
    EXPECT_TRUE(r.entries().empty());
    memory_sink sink;
    EXPECT_FALSE(r.extract(kept, sink)) << "a closed reader extracts nothing";
    EXPECT_FALSE(r.open(kref(dir / "missing.zip")));
    EXPECT_FALSE(r.open(kref(dir / "a.txt"))) << "not an archive";
}

TEST_F(ZipReaderTest, HostileArchivesAreRefused) {
    // This first call also runs the script that makes the archives used below.
    if (fixture("traversal.zip").empty())
        GTEST_SKIP() << "no python3";
    // Refused as a whole when opened: nothing can be extracted from them.
    struct {
        const char* name;
        failure_reason reason;
    } refused_archives[] = {
        {"traversal.zip", failure_reason::unsafe_name},
        {"traversal_nested.zip", failure_reason::unsafe_name},
        {"traversal_last.zip", failure_reason::unsafe_name},
        {"absolute.zip", failure_reason::unsafe_name},
        {"drive.zip", failure_reason::unsafe_name},
        {"backslash.zip", failure_reason::unsafe_name},
        {"good_then_bad.zip", failure_reason::unsafe_name},
        {"other_disk.zip", failure_reason::several_disks},
        {"entries_mismatch.zip", failure_reason::several_disks},
        {"cut_end.zip", failure_reason::no_end_record},
        {"cut_directory.zip", failure_reason::bad_directory},
    };
    for (const auto& c : refused_archives) {
        SCOPED_TRACE(c.name);
        record_fuzz_seed("zip_fuzz", fixture(c.name));
        reader r;
        EXPECT_FALSE(r.open(kref(fixture(c.name))));
        // A refusal must leave no entries behind, not even those listed before the bad one.
        EXPECT_TRUE(r.entries().empty());
        EXPECT_EQ(r.last_failure().reason, c.reason) << why(r);
        EXPECT_GE(r.last_failure().offset, 0);
    }
    // Opened, but the entry is refused; the sink gets at most the declared size.
    struct {
        const char* name;
        std::size_t most_output;
        failure_reason reason;
    } refused[] = {
        {"bomb.zip", 1000, failure_reason::wrong_size},
        {"understated.zip", 8700, failure_reason::wrong_size},
        {"overstated.zip", 8800, failure_reason::wrong_size},
        {"huge_declared.zip", 0, failure_reason::impossible_size},
        {"compressed_beyond.zip", 0, failure_reason::data_beyond_archive},
        {"stored_size_mismatch.zip", 0, failure_reason::impossible_size},
        {"bad_crc.zip", 8800, failure_reason::wrong_crc},
        {"encrypted_flag.zip", 0, failure_reason::unsupported},
        {"bzip2.zip", 0, failure_reason::unsupported},
        {"lzma.zip", 0, failure_reason::unsupported},
        {"bad_local_offset.zip", 0, failure_reason::bad_local_header},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        record_fuzz_seed("zip_fuzz", fixture(c.name));
        reader r;
        ASSERT_TRUE(r.open(kref(fixture(c.name))));
        // A successful open reports no failure, so the reason checked after extract() must come
        // from the extraction.
        EXPECT_EQ(r.last_failure().reason, failure_reason::none);
        ASSERT_EQ(r.entries().size(), 1);
        memory_sink sink;
        EXPECT_FALSE(r.extract(r.entries()[0], sink));
        // An upper bound, not an exact count. It is 0 where the entry must be refused before any
        // output, but 8800 for the bad CRC, since a checksum can be judged only after all the data
        // has passed.
        EXPECT_LE(sink.data.size(), c.most_output);
        EXPECT_EQ(r.last_failure().reason, c.reason) << why(r);
        EXPECT_GE(r.last_failure().offset, 0);
    }
}

TEST_F(ZipReaderTest, SinkWithoutRoomAndUnusualArchives) {
    if (fixture("honest_bomb.zip").empty())
        GTEST_SKIP() << "no python3";
    reader r;
    ASSERT_TRUE(r.open(kref(fixture("honest_bomb.zip"))));
    ASSERT_EQ(r.entries().size(), 1);
    EXPECT_EQ(r.entries()[0].uncompressed_size, 10'000'000);
    // A sink that can take only a megabyte is refused before anything is read.
    memory_sink small(std::int64_t{1 << 20});
    EXPECT_FALSE(r.extract(r.entries()[0], small));
    EXPECT_EQ(small.calls, 0);
    memory_sink roomy;
    // The same reader is used again on purpose: a refused extraction must not spoil the next one.
    ASSERT_TRUE(r.extract(r.entries()[0], roomy));
    EXPECT_EQ(roomy.data, std::string(10'000'000, '\0'));

    reader c;
    ASSERT_TRUE(c.open(kref(fixture("comment.zip"))));
    // The comment holds "PK", the letters that begin ZIP signatures, so a search for the end
    // record must not mistake it for one.
    EXPECT_EQ(std::string(c.comment().c_str()), "archive comment PK");
    EXPECT_EQ(extract_all(c), (std::map<std::string, std::string>{{"c.txt", "with a comment"}}));

    reader e;
    // An empty archive and a refused one both show no entries; the result of open() is what tells
    // them apart.
    EXPECT_TRUE(e.open(kref(fixture("empty.zip"))));
    EXPECT_TRUE(e.entries().empty());
}

TEST_F(ZipReaderTest, CrcIsCheckedAgainstZlib) {
    if (fixture("bad_crc.zip").empty())
        GTEST_SKIP() << "no python3";
    // The CRC-32 the reader accepts is zlib's: the good archive's entry matches zlib's crc32 of the
    // data it gives.
    reader r;
    ASSERT_TRUE(r.open(kref(fixture("comment.zip"))));
    memory_sink sink;
    ASSERT_TRUE(r.extract(r.entries()[0], sink));
    EXPECT_EQ(r.entries()[0].crc32, crc32(0, reinterpret_cast<const Bytef*>(sink.data.data()),
                                          static_cast<uInt>(sink.data.size())));
}

TEST(ZipReader, EntriesWrittenWithFlushPointsExtract) {
    // Streaming compressors flush often; each flush leaves an empty stored block in the entry's data.
    const std::string data = krel::test::pattern_bytes(3000, 9) + std::string(20000, 'r') +
                             "the quick brown fox jumps over the lazy dog " +
                             krel::test::pattern_bytes(500, 10);
    // The flush kinds leave different traces. A sync flush aligns the stream to a byte with an
    // empty stored block, a full flush also drops the history for back references, and a partial
    // flush adds an empty fixed-code block without aligning. At 7 bytes a piece, the 20000
    // repeated characters alone give over 2800 flushes.
    struct {
        const char* label;
        int flush;
        std::size_t piece;
    } const cases[] = {
        {"sync every 7 bytes", Z_SYNC_FLUSH, 7},
        {"sync every 1000 bytes", Z_SYNC_FLUSH, 1000},
        {"full every 333 bytes", Z_FULL_FLUSH, 333},
        {"partial every 50 bytes", Z_PARTIAL_FLUSH, 50},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        zip_builder b;
        b.add("flushed.bin", data, 8, deflate_flushing(data, c.flush, c.piece));
        b.add_stored("after.txt", "next entry");
        sparse_source source(b.finish());
        reader r;
        ASSERT_TRUE(r.open(source));
        EXPECT_EQ(extract_all(r),
                  (std::map<std::string, std::string>{{"flushed.bin", data}, {"after.txt", "next entry"}}));
    }
}

TEST(ZipReader, EntriesSharingBytesAreRefused) {
    // The piece is as long as the data, so the first chunk is also the last and the whole stream
    // is written with Z_FINISH; the flush value given here is never used.
    const std::string kernel = deflate_flushing(std::string(100000, '\0'), Z_NO_FLUSH, 100000);
    struct {
        const char* label;
        std::function<void(zip_builder&)> make;
        bool opens;
    } const cases[] = {
        {"two entries, disjoint",
         [&](zip_builder& b) {
             // Equal content is no overlap: each add() writes its own copy of the kernel at its
             // own place.
             b.add("a.bin", std::string(100000, '\0'), 8, kernel);
             b.add("b.bin", std::string(100000, '\0'), 8, kernel);
         },
         true},
        {"empty entries side by side",
         [](zip_builder& b) {
             b.add_stored("a/", "");
             b.add_stored("b/", "");
         },
         true},
        {"two directory entries, one local entry",
         [&](zip_builder& b) {
             // Copied by value, because push_back may move the vector's elements. Both directory
             // records then point to the local header at offset 0.
             zip_builder::record copy = b.add("a.bin", std::string(100000, '\0'), 8, kernel);
             copy.name = "b.bin";
             b.directory.push_back(copy);
         },
         false},
        {"a second entry inside the first one's data",
         [&](zip_builder& b) {
             zip_builder inner;
             inner.add("b.bin", std::string(100000, '\0'), 8, kernel);
             // All of the inner entry, header included, becomes the stored data of a.bin, so those
             // bytes belong to two entries.
             b.add_stored("a.bin", inner.bytes);
             zip_builder::record nested = inner.directory.back();
             // a.bin starts at 0 and its header takes 30 bytes plus 5 for the name, so the nested
             // header sits at 35.
             nested.offset = static_cast<std::uint32_t>(30 + std::string("a.bin").size());
             b.directory.push_back(nested);
         },
         false},
        {"headers apart, extra fields leading to one kernel",
         [&](zip_builder& b) {
             // The first header's extra field holds the second header; both headers' data are the kernel.
             zip_builder inner;
             inner.add("b.bin", std::string(100000, '\0'), 8, kernel);
             // What remains without the kernel is the inner header and name: 30 + 5 = 35 bytes.
             const std::uint16_t extra = static_cast<std::uint16_t>(inner.bytes.size() - kernel.size());
             zip_builder::record& a = b.add("a.bin", std::string(100000, '\0'), 8, "", extra);
             // The entry was added with no data, so its local header says 0. Only the directory
             // record gets the kernel's size, and it must be set before the push_back below can
             // invalidate `a`.
             a.compressed_size = static_cast<std::uint32_t>(kernel.size());
             b.bytes.replace(b.bytes.size() - extra, extra, inner.bytes.substr(0, extra));
             b.bytes += kernel;
             zip_builder::record second = inner.directory.back();
             // The first header and name fill bytes 0 to 34, the extra field with the second
             // header 35 to 69, and the kernel starts at 70. The second offset is thus 35, and its
             // data (35 + 35) also starts at 70.
             second.offset = static_cast<std::uint32_t>(b.bytes.size() - kernel.size() - extra);
             b.directory.push_back(second);
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        zip_builder b;
        c.make(b);
        sparse_source source(b.finish());
        reader r;
        EXPECT_EQ(r.open(source), c.opens);
        if (c.opens) {
            for (const auto& e : r.entries()) {
                memory_sink sink;
                EXPECT_TRUE(r.extract(e, sink));
            }
        } else {
            EXPECT_TRUE(r.entries().empty());
            EXPECT_EQ(r.last_failure().reason, failure_reason::overlapping_entries);
            EXPECT_GT(r.last_failure().offset, -1);
        }
    }
}

TEST(ZipReader, TotalOutputLimit) {
    zip_builder b;
    for (const char* name : {"one", "two", "three"})
        b.add(name, std::string(40000, 'z'), 8, deflate_flushing(std::string(40000, 'z'), Z_NO_FLUSH, 40000));
    const std::string archive = b.finish();
    reader r;
    EXPECT_EQ(r.output_limit(), krel::zip::default_output_limit);
    EXPECT_GE(krel::zip::default_output_limit, std::int64_t{1} << 32) << "room for any entry without ZIP64";
    EXPECT_THROW(r.set_output_limit(-1), krel::general_exception);
    // Leaves room for two entries of 40000 bytes: the total is then 80000, and a third would bring
    // it to 120000.
    r.set_output_limit(100000);
    sparse_source source(archive);
    ASSERT_TRUE(r.open(source));
    memory_sink first, second, third;
    EXPECT_TRUE(r.extract(r.entries()[0], first));
    EXPECT_TRUE(r.extract(r.entries()[1], second));
    EXPECT_EQ(r.output_total(), 80000);
    // The third would pass the limit: refused before anything of it reaches the sink.
    EXPECT_FALSE(r.extract(r.entries()[2], third));
    EXPECT_EQ(r.last_failure().reason, failure_reason::output_limit);
    EXPECT_EQ(third.calls, 0);
    // Extracting an entry again counts again; a fresh open starts from zero and keeps the limit.
    EXPECT_FALSE(r.extract(r.entries()[0], third));
    sparse_source again(archive);
    ASSERT_TRUE(r.open(again));
    EXPECT_EQ(r.output_total(), 0);
    EXPECT_EQ(r.output_limit(), 100000);
    // `third` can be used again because the refused attempts wrote nothing to it; otherwise the
    // comparison below would see extra bytes.
    EXPECT_TRUE(r.extract(r.entries()[2], third));
    EXPECT_EQ(third.data, std::string(40000, 'z'));
}

TEST(ZipReader, SizesOfTwoGigabytesStayPositive) {
    // An archive that claims 2 GiB + 4 KiB (zeros in the middle are never stored): the local header at 0,
    // the central directory at the end.
    const std::int64_t size = (std::int64_t{1} << 31) + 4096;
    struct {
        const char* label;
        std::uint16_t method;
        std::uint32_t compressed;
        std::uint32_t uncompressed;
        // Deflate expands at most about 1032 to 1, so 10 bytes cannot give 2^31 and the size is
        // called impossible. From 2^31 bytes, 2^32 - 1 is a plausible ratio, so that entry is
        // refused as too large instead.
        failure_reason reason;
    } const cases[] = {
        {"stored 2^31", 0, 0x80000000u, 0x80000000u, failure_reason::too_large},
        {"stored 2^32 - 1", 0, 0xFFFFFFFFu, 0xFFFFFFFFu, failure_reason::too_large},
        {"deflated 2^31 from 10 bytes", 8, 10, 0x80000000u, failure_reason::impossible_size},
        {"deflated 2^32 - 1 from 2^31", 8, 0x80000000u, 0xFFFFFFFFu, failure_reason::too_large},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        zip_builder b;
        b.add("big.bin", "", c.method, "");
        // Changed in the directory record only; the local header keeps its zero sizes.
        b.directory.back().compressed_size = c.compressed;
        b.directory.back().uncompressed_size = c.uncompressed;
        const std::string head = b.bytes;
        // The first finish() is there to learn the length, which does not depend on the offset.
        // One record takes 46 + 7 bytes and the end record 22, so 75 in all, and the directory
        // starts at 2147487744 - 75 = 2147487669, just where sparse_source puts its tail.
        const std::string tail = b.finish(size - static_cast<std::int64_t>(b.finish(0).size()));
        sparse_source source(head, size, tail);
        reader r;
        ASSERT_TRUE(r.open(source)) << why(r);
        ASSERT_EQ(r.entries().size(), 1);
        // Compared as 64-bit values: 0x80000000 read into a signed 32-bit number would turn
        // negative.
        EXPECT_EQ(r.entries()[0].compressed_size, std::int64_t{c.compressed});
        EXPECT_EQ(r.entries()[0].uncompressed_size, std::int64_t{c.uncompressed});
        EXPECT_GT(r.entries()[0].uncompressed_size, 0);
        memory_sink sink;
        EXPECT_FALSE(r.extract(r.entries()[0], sink));
        EXPECT_EQ(r.last_failure().reason, c.reason);
        EXPECT_EQ(r.last_failure().offset, 0);
        EXPECT_EQ(sink.calls, 0);
    }
}

TEST(ZipReader, FailingSourcesAndUnexpectedExceptions) {
    zip_builder b;
    b.add_stored("a.txt", "alpha");
    const std::string archive = b.finish();
    // A source that reports an I/O failure: not an archive to read, with the reason.
    {
        sparse_source source(archive);
        source.on_read = [] { krel::raise(krel::io_exception("disk gone"), KREL_LOCATION); };
        reader r;
        EXPECT_FALSE(r.open(source));
        EXPECT_EQ(r.last_failure().reason, failure_reason::read_failed);
    }
    {
        sparse_source source(archive);
        reader r;
        ASSERT_TRUE(r.open(source));
        // Set after open() has succeeded, so the failure comes from reading the entry and not from
        // reading the directory.
        source.on_read = [] { krel::raise(krel::io_exception("disk gone"), KREL_LOCATION); };
        memory_sink sink;
        EXPECT_FALSE(r.extract(r.entries()[0], sink));
        EXPECT_EQ(r.last_failure().reason, failure_reason::read_failed);
    }
    // Running out of memory, or a fault in the code, is no verdict on the archive: it is passed on.
    {
        sparse_source source(archive);
        source.on_read = [] { throw std::bad_alloc(); };
        reader r;
        EXPECT_THROW((void)r.open(source), std::bad_alloc);
        // An exception passing through open() must leave the reader without entries, just as a
        // refusal does.
        EXPECT_TRUE(r.entries().empty());
    }
    {
        sparse_source source(archive);
        reader r;
        ASSERT_TRUE(r.open(source));
        // A general_exception passes through, while the io_exception above became a failure
        // reason. Code that catches more broadly inside the reader would break this.
        source.on_read = [] { krel::throw_general_exception("a fault", KREL_LOCATION); };
        memory_sink sink;
        EXPECT_THROW((void)r.extract(r.entries()[0], sink), krel::general_exception);
    }
    // Not seekable, and not open.
    {
        class stream_only final : public krel::deserializer {
        public:
            krel::seekable* as_seekable() override { return nullptr; }
            std::int32_t read(krel::array_ref<unsigned char>) override { return 0; }
            krel::optional<std::int64_t> remaining_size() override { return nullptr; }
        } stream;
        reader r;
        EXPECT_FALSE(r.open(stream));
        EXPECT_EQ(r.last_failure().reason, failure_reason::not_seekable);
        // Never came from an archive. After the failed open above, the reader must report that it
        // is not open.
        krel::zip::entry e;
        memory_sink sink;
        EXPECT_FALSE(r.extract(e, sink));
        EXPECT_EQ(r.last_failure().reason, failure_reason::not_open);
    }
    // Every reason has its own text.
    std::set<std::string> texts;
    // Relies on the reasons being numbered from 0 without gaps and on sink_failed being the last;
    // one added after it would go untested. The set merges equal texts, so its size shows whether
    // two reasons share one.
    for (std::int32_t i = 0; i <= static_cast<std::int32_t>(failure_reason::sink_failed); ++i)
        texts.insert(text_of(krel::zip::describe(static_cast<failure_reason>(i))));
    EXPECT_EQ(texts.size(), static_cast<std::size_t>(failure_reason::sink_failed) + 1);
    // A value outside the enumeration must still give a text.
    EXPECT_EQ(text_of(krel::zip::describe(static_cast<failure_reason>(99))), "unknown");
}
