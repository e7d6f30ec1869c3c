#include "krel_tar_writer.h"

#include "filesystem_test_support.h"
#include "krel_file.h"
#include "krel_formatter.h"
#include "krel_time.h"
#include "python_test_support.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <zlib.h>

#include <cstdio>

namespace tar = krel::file_archive::tar;
namespace fs2 = krel::filesystem2;
using krel::array;
using krel::deserializer2;
using krel::string;
using krel::test::exists;
using krel::test::read_file;
using krel::test::temp_folder;
using krel::test::write_file;

namespace {

krel::string_ref kref(const std::string& s) {
    return krel::string_ref(std::string_view(s));
}

krel::array_const_ref<unsigned char> bytes_of(const std::string& s) {
    return {reinterpret_cast<const unsigned char*>(s.data()), static_cast<std::int32_t>(s.size())};
}

fs2::path path_of(const std::string& s) {
    return fs2::path(kref(s));
}

// The whole gzip stream decompressed by zlib itself.
std::string gunzip(const std::string& gz) {
    z_stream s{};
    EXPECT_EQ(inflateInit2(&s, 31), Z_OK);
    std::string out;
    char buffer[65536];
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
    s.avail_in = static_cast<uInt>(gz.size());
    int r;
    do {
        s.next_out = reinterpret_cast<Bytef*>(buffer);
        s.avail_out = sizeof buffer;
        r = inflate(&s, Z_NO_FLUSH);
        out.append(buffer, sizeof buffer - s.avail_out);
    } while (r == Z_OK);
    EXPECT_EQ(r, Z_STREAM_END);
    EXPECT_EQ(s.avail_in, 0u) << "one gzip stream, nothing after it";
    inflateEnd(&s);
    return out;
}

std::string errors_of(const tar::writer& w) {
    krel::error_stack errors;
    w.append_errors(errors);
    string text;
    errors.to_string(text);
    return text.c_str();
}

std::vector<std::string> notes_of(const tar::writer& w) {
    krel::error_stack errors;
    w.append_errors(errors);
    std::vector<std::string> out;
    for (const auto& e : errors)
        out.emplace_back(e.note.c_str());
    return out;
}

deserializer2 blob_source(const std::string& s) {
    return deserializer2::make<krel::hidden::blob_deserializer<array<unsigned char>>>(
        array<unsigned char>(bytes_of(s)));
}

// A source that tells a size of its own choosing and yields other bytes.
struct lying_source {
    std::int64_t told;
    std::string bytes;
    std::size_t at = 0;
    bool knows_size = true;
    krel::seekable* as_seekable() { return nullptr; }
    krel::optional<std::int64_t> remaining_size() {
        if (!knows_size)
            return nullptr;
        return told;
    }
    std::int32_t read(krel::array_ref<unsigned char> buffer) {
        const std::size_t n = std::min(bytes.size() - at, static_cast<std::size_t>(buffer.size()));
        std::memcpy(buffer.data(), bytes.data() + at, n);
        at += n;
        return static_cast<std::int32_t>(n);
    }
};

std::string run(const std::string& command, bool& ok) {
    std::string out;
    ok = false;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buffer[4096];
        std::size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0)
            out.append(buffer, n);
        const int status = pclose(p);
        ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    return out;
}

class TarWriterTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir.ok()); }
    temp_folder dir;
};

} // namespace

TEST_F(TarWriterTest, EmptyArchiveIsTwoZeroBlocks) {
    tar::writer w;
    w.write(path_of(dir / "empty.tar.gz"), 0);
    EXPECT_EQ(w.state(), tar::writer::finished) << errors_of(w);
    EXPECT_EQ(gunzip(read_file(dir / "empty.tar.gz")), std::string(1024, '\0'));
    EXPECT_EQ(krel::test::permissions_of(dir / "empty.tar.gz"), 0600u);
}

TEST_F(TarWriterTest, BlocksHeadersAndPadding) {
    const std::string member(513, 'm');
    tar::writer w;
    const std::int64_t before = krel::time::now_seconds64().value;
    w.add(fs2::path("dir/empty.txt"), tar::entry_source::from_text(string("")));
    w.add(fs2::path("dir/member.bin"), tar::entry_source::from_bytes(array<unsigned char>(bytes_of(member))));
    w.write(path_of(dir / "a.tar"), 0);
    const std::int64_t after = krel::time::now_seconds64().value;
    ASSERT_EQ(w.state(), tar::writer::finished) << errors_of(w);
    const std::string raw = gunzip(read_file(dir / "a.tar"));
    // Header, header + two data blocks, two zero blocks.
    ASSERT_EQ(raw.size(), 512u * 6);
    const std::string h1 = raw.substr(0, 512);
    const std::string h2 = raw.substr(512, 512);
    EXPECT_EQ(h1.substr(0, 14), std::string("dir/empty.txt\0", 14));
    EXPECT_EQ(h1.substr(100, 8), std::string("0000600\0", 8));
    EXPECT_EQ(h1.substr(108, 16), std::string("0000000\0"
                                              "0000000\0",
                                              16));
    EXPECT_EQ(h1.substr(124, 12), std::string("00000000000\0", 12));
    EXPECT_EQ(h2.substr(124, 12), std::string("00000001001\0", 12)); // 513
    const std::int64_t mtime = std::stoll(h2.substr(136, 11), nullptr, 8);
    EXPECT_GE(mtime, before);
    EXPECT_LE(mtime, after);
    EXPECT_EQ(h2[156], '0');
    // The checksum: seven octal digits and a space, the sum of the header with the field as spaces.
    for (const std::string& h : {h1, h2}) {
        std::string blank = h;
        blank.replace(148, 8, 8, ' ');
        unsigned sum = 0;
        for (unsigned char c : blank)
            sum += c;
        char expected[9];
        std::snprintf(expected, sizeof expected, "%07o ", sum);
        EXPECT_EQ(h.substr(148, 8), std::string(expected, 8));
    }
    EXPECT_EQ(raw.substr(1024, 513), member);
    EXPECT_EQ(raw.substr(1024 + 513, 511), std::string(511, '\0'));
    EXPECT_EQ(raw.substr(2048), std::string(1024, '\0'));
}

TEST_F(TarWriterTest, StandardReadersListAndExtractWhatWeWrite) {
    const std::string big = krel::test::pattern_bytes(200000, 5);
    ASSERT_TRUE(write_file(dir / "on_disk.log", big));
    const std::string stream_bytes = krel::test::pattern_bytes(40000, 9);
    tar::writer w;
    w.add(fs2::path("report/description.txt"), tar::entry_source::from_text(string("What happened.\n")));
    w.add(fs2::path("report/log.txt"), tar::entry_source::from_file(path_of(dir / "on_disk.log")));
    w.add(fs2::path("report/stream.bin"), tar::entry_source::from_stream(blob_source(stream_bytes)));
    w.add(fs2::path("report/caf\xC3\xA9.txt"),
          tar::entry_source::from_bytes(array<unsigned char>(bytes_of("x"))));
    w.write(path_of(dir / "report.tar"), 0);
    ASSERT_EQ(w.state(), tar::writer::finished) << errors_of(w);

    bool ok = false;
    if (access("/usr/bin/tar", X_OK) == 0) {
        const std::string listing = run("LC_ALL=C tar -tvf '" + dir / "report.tar" + "' 2>&1", ok);
        ASSERT_TRUE(ok) << listing;
        EXPECT_NE(listing.find("-rw------- 0/0          200000 "), std::string::npos) << listing;
        EXPECT_NE(listing.find("report/log.txt"), std::string::npos) << listing;
        EXPECT_NE(listing.find("report/stream.bin"), std::string::npos) << listing;
        EXPECT_NE(listing.find("report/description.txt"), std::string::npos) << listing;
    }

    if (!krel::test::have_python3())
        GTEST_SKIP() << "no python3";
    const std::string out = krel::test::run_python3(R"(
import sys, tarfile, hashlib
with tarfile.open(sys.argv[1], 'r:gz') as t:
    for m in t.getmembers():
        data = t.extractfile(m).read()
        print(m.name, m.size, oct(m.mode), m.uid, m.gid, m.type.decode(), hashlib.sha256(data).hexdigest())
)",
                                                    read_file(dir / "report.tar"), ok);
    ASSERT_TRUE(ok) << out;
    auto sha = [](const std::string& data) {
        bool fine = false;
        const std::string hex = krel::test::run_python3(
            "import sys, hashlib\nprint(hashlib.sha256(open(sys.argv[1],'rb').read()).hexdigest())\n", data,
            fine);
        return hex.substr(0, 64);
    };
    const std::vector<std::string> lines = krel::test::lines_of(out);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "report/description.txt 15 0o600 0 0 0 " + sha("What happened.\n"));
    EXPECT_EQ(lines[1], "report/log.txt 200000 0o600 0 0 0 " + sha(big));
    EXPECT_EQ(lines[2], "report/stream.bin 40000 0o600 0 0 0 " + sha(stream_bytes));
    EXPECT_EQ(lines[3], "report/caf\xC3\xA9.txt 1 0o600 0 0 0 " + sha("x"));
}

TEST_F(TarWriterTest, NameLimitInUtf8Bytes) {
    struct {
        std::string name;
        bool ok;
    } cases[] = {
        {std::string(99, 'n'), true},
        {std::string(100, 'n'), false},
        {"d/" + std::string(97, 'n'), true},
        {[] {
             std::string s;
             for (int i = 0; i < 50; ++i)
                 s += "\xC3\xA9"; // 50 characters, 100 bytes
             return s;
         }(),
         false},
    };
    int i = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tar::writer w;
        w.add(fs2::path(kref(c.name)), tar::entry_source::from_text(string("x")));
        const std::string out = dir / ("n" + std::to_string(i++) + ".tar");
        w.write(path_of(out), 0);
        EXPECT_EQ(w.state(), c.ok ? tar::writer::finished : tar::writer::failed);
        EXPECT_EQ(exists(out), c.ok) << "a failed write leaves no file";
        if (!c.ok) {
            const auto notes = notes_of(w);
            ASSERT_EQ(notes.size(), 2u);
            EXPECT_EQ(notes[0],
                      c.name + "\nThe archive entry name is too long  (100 bytes; the limit is 99 bytes)");
            EXPECT_EQ(notes[1], "Failed to create archive.\n" + out);
        }
    }
}

TEST_F(TarWriterTest, SourcesThatDoNotMatchTheirSize) {
    struct {
        const char* label;
        lying_source source;
        std::string first_note;
    } cases[] = {
        {"more", {10, std::string(20, 'x')}, "big\nInput data size mismatch."},
        {"fewer", {30, std::string(20, 'x')}, "big\nInput data size mismatch."},
        {"too long",
         {0x200000000LL, "x"},
         "big\nThe archive entry is too long (8589934592 bytes; the limit is 8589934591 bytes)"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.label);
        tar::writer w;
        w.add(fs2::path("small"), tar::entry_source::from_text(string("fine")));
        w.add(fs2::path("big"), tar::entry_source::from_stream(deserializer2::make<lying_source>(c.source)));
        w.write(path_of(dir / "lying.tar"), 0);
        EXPECT_EQ(w.state(), tar::writer::failed);
        const auto notes = notes_of(w);
        ASSERT_EQ(notes.size(), 2u);
        EXPECT_EQ(notes[0], c.first_note);
        EXPECT_FALSE(exists(dir / "lying.tar"));
    }

    // A source that cannot tell its size fails the write with the exception's report.
    tar::writer w;
    lying_source unknown{0, "x"};
    unknown.knows_size = false;
    w.add(fs2::path("unknown"), tar::entry_source::from_stream(deserializer2::make<lying_source>(unknown)));
    w.write(path_of(dir / "unknown.tar"), 0);
    EXPECT_EQ(w.state(), tar::writer::failed);
    EXPECT_NE(errors_of(w).find("Optional value is null"), std::string::npos) << errors_of(w);
    EXPECT_FALSE(exists(dir / "unknown.tar"));

    // A file that grows between the size pass and its reading: the entry before it appends to it.
    struct growing_trigger {
        std::string path;
        bool done = false;
        krel::seekable* as_seekable() { return nullptr; }
        krel::optional<std::int64_t> remaining_size() { return 3; }
        std::int32_t read(krel::array_ref<unsigned char> buffer) {
            if (done)
                return 0;
            done = true;
            std::ofstream(path, std::ios::app) << "def";
            std::memcpy(buffer.data(), "abc", 3);
            return 3;
        }
    };
    ASSERT_TRUE(write_file(dir / "grows.log", "abc"));
    tar::writer g;
    g.add(fs2::path("trigger"), tar::entry_source::from_stream(deserializer2::make<growing_trigger>(
                                    growing_trigger{dir / "grows.log"})));
    g.add(fs2::path("grows"), tar::entry_source::from_file(path_of(dir / "grows.log")));
    g.write(path_of(dir / "grows.tar"), 0);
    EXPECT_EQ(g.state(), tar::writer::failed);
    EXPECT_EQ(notes_of(g).front(), "grows\nInput data size mismatch.");
    EXPECT_FALSE(exists(dir / "grows.tar"));
}

TEST_F(TarWriterTest, OutputModes) {
    const std::string out = dir / "out.tar.gz";
    ASSERT_TRUE(write_file(out, "existing archive"));
    {
        tar::writer w;
        w.add(fs2::path("a"), tar::entry_source::from_text(string("a")));
        w.write(path_of(out), 0);
        EXPECT_EQ(w.state(), tar::writer::failed);
        krel::error_stack errors;
        w.append_errors(errors);
        ASSERT_EQ(errors.size(), 2);
        EXPECT_EQ(errors[0].error, krel::filesystem2::file::open_result::to_error_code(
                                       krel::filesystem2::file::open_result::already_exists));
        EXPECT_EQ(std::string(errors[0].note.c_str()), out);
        EXPECT_EQ(std::string(errors[1].note.c_str()), "Failed to create archive.\n" + out);
        EXPECT_EQ(read_file(out), "existing archive") << "neither changed nor deleted";
    }
    {
        // Mode 1 replaces it, and a failed write leaves the old archive as it was.
        tar::writer failing;
        failing.add(fs2::path("x"),
                    tar::entry_source::from_stream(deserializer2::make<lying_source>(lying_source{5, "1"})));
        failing.write(path_of(out), 1);
        EXPECT_EQ(failing.state(), tar::writer::failed);
        EXPECT_EQ(read_file(out), "existing archive");
        EXPECT_EQ(dir.names(), std::vector<std::string>{"out.tar.gz"}) << "no temporary file stays";

        tar::writer w;
        w.add(fs2::path("a"), tar::entry_source::from_text(string("a")));
        w.write(path_of(out), 1);
        EXPECT_EQ(w.state(), tar::writer::finished) << errors_of(w);
        EXPECT_EQ(gunzip(read_file(out)).substr(512, 1), "a");
        EXPECT_EQ(dir.names(), std::vector<std::string>{"out.tar.gz"});

        // Used once: a second write and a later add change nothing.
        w.add(fs2::path("b"), tar::entry_source::from_text(string("b")));
        w.write(path_of(dir / "second.tar"), 1);
        EXPECT_FALSE(exists(dir / "second.tar"));
        EXPECT_EQ(w.state(), tar::writer::finished);
    }
    {
        tar::writer none;
        none.write(krel::optional<fs2::path>(), 1);
        EXPECT_EQ(none.state(), tar::writer::failed);
        EXPECT_EQ(notes_of(none), std::vector<std::string>{"Failed to create archive."});
    }
    {
        tar::writer missing;
        missing.add(fs2::path("m"), tar::entry_source::from_file(path_of(dir / "missing.log")));
        missing.add(fs2::path("n"), tar::entry_source());
        missing.write(path_of(dir / "m.tar"), 0);
        EXPECT_EQ(missing.state(), tar::writer::failed);
        EXPECT_FALSE(exists(dir / "m.tar"));
    }
}

TEST_F(TarWriterTest, FullDiskFailsAndKeepsTheOldArchive) {
    krel::test::tiny_tmpfs small(256 << 10);
    if (!small.ok())
        GTEST_SKIP() << "cannot mount a tmpfs here";
    const std::string out = small / "diag.tar.gz";
    ASSERT_TRUE(write_file(out, "previous archive"));
    tar::writer w;
    // Incompressible bytes, more than the disk holds.
    w.add(fs2::path("noise.bin"), tar::entry_source::from_bytes(array<unsigned char>(
                                      bytes_of(krel::test::pattern_bytes(1 << 20, 77)))));
    w.write(path_of(out), 1);
    EXPECT_EQ(w.state(), tar::writer::failed);
    EXPECT_NE(errors_of(w).find("Partial write; possibly out of disk space."), std::string::npos)
        << errors_of(w);
    EXPECT_EQ(read_file(out), "previous archive");
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(small.path()))
        left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"diag.tar.gz"});
}

TEST_F(TarWriterTest, NoticesOnStateChanges) {
    auto dispatcher = krel::make_shared<krel::message::testing_dispatcher>();
    tar::writer w{krel::shared_ptr<krel::message::dispatcher>(dispatcher)};
    w.notice() = krel::make_message([] {});
    w.add(fs2::path("a"), tar::entry_source::from_text(string("a")));
    w.write(path_of(dir / "n.tar"), 0);
    EXPECT_EQ(w.state(), tar::writer::finished);
    // The held message went out on the first change; the holder was empty for the second.
    EXPECT_EQ(dispatcher->immediate().size(), 1u);
    EXPECT_FALSE(w.notice().holds());
}
