#include "krel_zip_reader.h"

#include "filesystem_test_support.h"
#include "krel_file.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <zlib.h>

#include <cstdio>
#include <map>

using krel::serializer;
using krel::string;
using krel::test::read_file;
using krel::test::temp_folder;
using krel::test::write_file;
using krel::zip::reader;

namespace {

krel::string_ref kref(const std::string& s) {
    return krel::string_ref(std::string_view(s));
}

// A sink in memory, with room for `room` bytes when given.
class memory_sink final : public serializer {
public:
    explicit memory_sink(krel::optional<std::int64_t> room = nullptr) : _room(room) {}
    krel::seekable* as_seekable() override { return nullptr; }
    std::int32_t write(krel::array_const_ref<unsigned char> bytes) override {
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
    const int status = std::system(command.c_str());
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool have(const char* program) {
    return access(program, X_OK) == 0;
}

std::string name_of(const krel::zip::entry& e) {
    return std::string(e.name.c_str(), static_cast<std::size_t>(e.name.size()));
}

// Extracts every entry: name -> bytes (or "<failed>").
std::map<std::string, std::string> extract_all(reader& r) {
    std::map<std::string, std::string> out;
    for (const auto& e : r.entries()) {
        memory_sink sink;
        out[name_of(e)] = r.extract(e, sink) ? sink.data : "<failed>";
    }
    return out;
}

class ZipReaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir.ok());
        ASSERT_TRUE(fixtures.ok());
    }

    // The archives of the fixture script, made once per test.
    std::string fixture(const std::string& name) {
        if (!_made) {
            if (!have("/usr/bin/python3"))
                return {};
            _made = shell("/usr/bin/python3 " KREL_TEST_DATA_DIR "/make_zip_fixtures.py '" + fixtures.path() +
                          "'");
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
    EXPECT_FALSE(krel::zip::is_safe_entry_name(krel::string_ref("a\0b", 3)));
}

TEST_F(ZipReaderTest, ReadsWhatInfoZipWrites) {
    if (!have("/usr/bin/zip"))
        GTEST_SKIP() << "Info-ZIP zip is not installed";
    const std::string tree = dir / "tree";
    ASSERT_EQ(mkdir(tree.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((tree + "/sub").c_str(), 0700), 0);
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
    const std::string archives[] = {"stored.zip", "deflated.zip", "descriptors.zip", "plain.zip"};
    for (std::size_t k = 0; k < 4; ++k) {
        SCOPED_TRACE(kinds[k].label);
        ASSERT_TRUE(shell("cd '" + tree + "' && " + kinds[k].command));
        reader r;
        ASSERT_TRUE(r.open(kref(dir / archives[k])));
        std::map<std::string, std::string> expected = files;
        if (kinds[k].folders)
            expected["sub/"] = "";
        EXPECT_EQ(extract_all(r), expected);
        for (const auto& e : r.entries()) {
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
    krel::filesystem2::file::deserializer_<krel::filesystem2::file::file_handle&> source(f);
    reader r;
    ASSERT_TRUE(r.open(source));
    EXPECT_EQ(std::string(r.comment().c_str()).substr(0, 11), "the comment");
    EXPECT_EQ(extract_all(r), (std::map<std::string, std::string>{{"a.txt", "alpha"}}));
    const krel::zip::entry kept = r.entries()[0];
    r.close();
    EXPECT_TRUE(r.entries().empty());
    memory_sink sink;
    EXPECT_FALSE(r.extract(kept, sink)) << "a closed reader extracts nothing";
    EXPECT_FALSE(r.open(kref(dir / "missing.zip")));
    EXPECT_FALSE(r.open(kref(dir / "a.txt"))) << "not an archive";
}

TEST_F(ZipReaderTest, HostileArchivesAreRefused) {
    if (fixture("traversal.zip").empty())
        GTEST_SKIP() << "no python3";
    // Refused as a whole when opened: nothing can be extracted from them.
    for (const char* name : {"traversal.zip", "traversal_nested.zip", "traversal_last.zip", "absolute.zip",
                             "drive.zip", "backslash.zip", "good_then_bad.zip", "other_disk.zip",
                             "entries_mismatch.zip", "cut_end.zip", "cut_directory.zip"}) {
        SCOPED_TRACE(name);
        reader r;
        EXPECT_FALSE(r.open(kref(fixture(name))));
        EXPECT_TRUE(r.entries().empty());
    }
    // Opened, but the entry is refused; the sink gets at most the declared size.
    struct {
        const char* name;
        std::size_t most_output;
    } refused[] = {
        {"bomb.zip", 1000},       {"understated.zip", 8700},    {"overstated.zip", 8800},
        {"huge_declared.zip", 0}, {"compressed_beyond.zip", 0}, {"stored_size_mismatch.zip", 0},
        {"bad_crc.zip", 8800},    {"encrypted_flag.zip", 0},    {"bzip2.zip", 0},
        {"lzma.zip", 0},          {"bad_local_offset.zip", 0},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        reader r;
        ASSERT_TRUE(r.open(kref(fixture(c.name))));
        ASSERT_EQ(r.entries().size(), 1);
        memory_sink sink;
        EXPECT_FALSE(r.extract(r.entries()[0], sink));
        EXPECT_LE(sink.data.size(), c.most_output);
    }
}

TEST_F(ZipReaderTest, SinkWithoutRoomAndUnusualArchives) {
    if (fixture("honest_bomb.zip").empty())
        GTEST_SKIP() << "no python3";
    reader r;
    ASSERT_TRUE(r.open(kref(fixture("honest_bomb.zip"))));
    ASSERT_EQ(r.entries().size(), 1);
    EXPECT_EQ(r.entries()[0].uncompressed_size, 10'000'000u);
    // A sink that can take only a megabyte is refused before anything is read.
    memory_sink small(std::int64_t{1 << 20});
    EXPECT_FALSE(r.extract(r.entries()[0], small));
    EXPECT_EQ(small.calls, 0);
    memory_sink roomy;
    ASSERT_TRUE(r.extract(r.entries()[0], roomy));
    EXPECT_EQ(roomy.data, std::string(10'000'000, '\0'));

    reader c;
    ASSERT_TRUE(c.open(kref(fixture("comment.zip"))));
    EXPECT_EQ(std::string(c.comment().c_str()), "archive comment PK");
    EXPECT_EQ(extract_all(c), (std::map<std::string, std::string>{{"c.txt", "with a comment"}}));

    reader e;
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
