/*
 * Checks that the stream made by multipart::format_and_stream delivers byte for byte what
 * multipart::format writes, and that append_all reads sources of known, wrong and unknown size.
 * The fixture keeps a temporary file of 10000 bytes, fill builds a multipart that mixes memory,
 * file and stream bodies, and expected formats one such multipart as the reference. Tests then
 * drain the stream with read_with, seek in it, or change the file beneath it. A stream body can be
 * handed out only once, so a new multipart is filled for each formatting that has to succeed.
 * Small hand-written sources stand for streams that cannot seek, end early or do not know their
 * size.
 */
#include "krel_multipart_stream.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "krel_read_all.h"
#include "multipart_test_support.h"

namespace {

using krel::deserializer2;
using krel::mime::multipart;
using namespace krel::multipart_test;

using blob = krel::hidden::blob_deserializer<krel::array<unsigned char>>;

// The length is narrowed to 32 bits, so the text must be shorter than 2^31 bytes.
deserializer2 blob_stream(const std::string& bytes) {
    return deserializer2::make<blob>(krel::array<unsigned char>(krel::array_const_ref<unsigned char>(
        reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<std::int32_t>(bytes.size()))));
}

// A source that knows its size but cannot seek, like a pipe with a length header.
class forward_only {
public:
    explicit forward_only(std::string bytes) : _bytes(std::move(bytes)) {}
    // A null pointer is how a source says that it cannot seek.
    krel::seekable* as_seekable() { return nullptr; }
    std::int32_t read(krel::array_ref<unsigned char> buffer) {
        // Gives at most what is left, so a read at the end returns 0, which the readers here take
        // as the end of the data.
        const std::size_t n = std::min(_bytes.size() - _at, static_cast<std::size_t>(buffer.size()));
        std::copy_n(_bytes.data() + _at, n, buffer.data());
        _at += n;
        return static_cast<std::int32_t>(n);
    }
    // Counts down as bytes are read: the size is what remains, not the total.
    krel::optional<std::int64_t> remaining_size() { return static_cast<std::int64_t>(_bytes.size() - _at); }

private:
    std::string _bytes;
    std::size_t _at = 0;
};

// A source that promises more than it delivers.
class short_source {
public:
    krel::seekable* as_seekable() { return nullptr; }
    std::int32_t read(krel::array_ref<unsigned char> buffer) {
        // All or nothing: a buffer under four bytes gets 0, just like a read after the four bytes
        // were given.
        if (_given || buffer.size() < 4)
            return 0;
        std::copy_n("abcd", 4, buffer.data());
        _given = true;
        return 4;
    }
    // 10 before the read and 6 after it agree with the four bytes delivered, so the shortage shows
    // only when the next read returns 0.
    krel::optional<std::int64_t> remaining_size() { return _given ? 6 : 10; }

private:
    bool _given = false;
};

// A source whose size is not known.
class unsized {
public:
    krel::seekable* as_seekable() { return nullptr; }
    std::int32_t read(krel::array_ref<unsigned char>) { return 0; }
    // An empty optional means unknown, which differs from a known size of 0.
    krel::optional<std::int64_t> remaining_size() { return nullptr; }
};

// Equal byte strings, or where they first differ (the bodies are too long to print whole).
::testing::AssertionResult same_bytes(const std::string& got, const std::string& expected) {
    if (got == expected)
        return ::testing::AssertionSuccess();
    // If one string is a prefix of the other, the position stops at the shorter length: "abc"
    // against "abcd" reports 3.
    std::size_t at = 0;
    while (at < got.size() && at < expected.size() && got[at] == expected[at])
        ++at;
    return ::testing::AssertionFailure()
           << "sizes " << got.size() << " and " << expected.size() << ", first difference at " << at;
}

// Reads until the first 0 and appends only the n bytes each call returned, so short reads are
// fine. buffer_size must be positive, since an empty buffer could not make progress. Starting from
// the current position, it also returns the tail after a seek.
std::string read_with(deserializer2& stream, std::int32_t buffer_size) {
    std::string out;
    std::string buffer(static_cast<std::size_t>(buffer_size), '\0');
    for (;;) {
        const std::int32_t n = stream.read(
            krel::array_ref<unsigned char>(reinterpret_cast<unsigned char*>(buffer.data()), buffer_size));
        if (n == 0)
            return out;
        out.append(buffer.data(), static_cast<std::size_t>(n));
    }
}

class MultipartStream : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the generated name over the X characters, so this must be a writable
        // array and not a pointer to a literal.
        char folder[] = "/tmp/krel_multipart_XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        _folder = folder;
        // The output of mt19937 for a given seed is fixed by the C++ standard, so the file holds
        // the same bytes on each run. The cast keeps the low eight bits of each draw.
        std::mt19937 rng(7);
        for (int i = 0; i < 10000; ++i)
            _file_bytes.push_back(static_cast<char>(rng()));
        _file = _folder + "/attachment.bin";
        write_file(_file, _file_bytes);
    }
    void TearDown() override {
        // rmdir removes only an empty folder, so the file has to go first.
        unlink(_file.c_str());
        rmdir(_folder.c_str());
    }

    // Truncates and rewrites an existing file in place, which lets a test change it while a stream
    // is in use. A failed ASSERT leaves only this helper, not the calling test.
    static void write_file(const std::string& path, const std::string& bytes) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        ::close(fd);
    }

    // An in-memory part, a file part, a stream part and a part whose stream is an empty handle.
    void fill(multipart& m) {
        m.preamble.assign("preamble");
        m.epilogue.assign("epilogue");
        add_memory_part(m, {{"Content-Type", "text/plain"}}, "in memory");
        multipart::part& file =
            add_memory_part(m, {{"Content-Disposition", "form-data; name=f; filename=a.bin"}}, "");
        file.body_source.reset(new multipart::file_body_source(view(_file)));
        // The part has both a text and a body source. The source takes precedence, and
        // DeliversWhatFormatWrites checks that "ignored" does not appear in the output.
        multipart::part& stream = add_memory_part(m, {{"X-Stream", "1"}}, "ignored");
        stream.body_source.reset(new multipart::stream_body_source(blob_stream("streamed body")));
        multipart::part& none = add_memory_part(m, {{"X-None", "1"}}, "");
        none.body_source.reset(new multipart::stream_body_source(deserializer2()));
    }

    // Uses its own multipart, so the stream body consumed here is not the one a test reads later.
    // The boundary must be the one the tests pass, or the bytes would differ.
    std::string expected() {
        multipart m;
        fill(m);
        return formatted(m, "BOUNDARY");
    }

    std::string _folder, _file, _file_bytes;
};

TEST_F(MultipartStream, DeliversWhatFormatWrites) {
    const std::string whole = expected();
    // Looks at the reference itself first: if format and the stream both dropped a body, comparing
    // them with each other would still succeed.
    ASSERT_NE(whole.find(_file_bytes), std::string::npos);
    ASSERT_NE(whole.find("streamed body"), std::string::npos);
    EXPECT_EQ(whole.find("ignored"), std::string::npos);
    // Size 1 stops at each byte, so the stream must resume at every position; 7 and 4096 cut
    // across part borders and need several reads for the 10000-byte file; the last size is 10
    // bytes larger than the whole body.
    for (std::int32_t buffer_size : {1, 7, 4096, static_cast<std::int32_t>(whole.size()) + 10}) {
        SCOPED_TRACE(buffer_size);
        multipart m;
        fill(m);
        deserializer2 stream = m.format_and_stream("BOUNDARY");
        EXPECT_EQ(stream.remaining_size().value(), static_cast<std::int64_t>(whole.size()));
        EXPECT_NE(stream.as_seekable(), nullptr);
        EXPECT_TRUE(same_bytes(read_with(stream, buffer_size), whole));
        EXPECT_EQ(stream.remaining_size().value(), 0);
    }
    // append_all takes the known size in one go.
    multipart m;
    fill(m);
    deserializer2 stream = m.format_and_stream("BOUNDARY");
    krel::string all;
    ASSERT_TRUE(krel::append_all(stream, all));
    EXPECT_TRUE(same_bytes(text_of(all), whole));
}

TEST_F(MultipartStream, Seeking) {
    const std::string whole = expected();
    multipart m;
    fill(m);
    deserializer2 stream = m.format_and_stream("BOUNDARY");
    // The seekable view and the stream share one position: a seek through seek decides where the
    // next stream.read starts.
    krel::seekable& seek = *stream.as_seekable();
    // Draining everything first means the seek to 0 has to rewind bodies that were already read to
    // their end.
    ASSERT_TRUE(same_bytes(read_with(stream, 333), whole));

    EXPECT_EQ(seek.seek_to(0), 0);
    EXPECT_TRUE(same_bytes(read_with(stream, 1000), whole));

    // Into the middle of the file body, then back before it, then into the stream body.
    const std::int64_t middle = static_cast<std::int64_t>(whole.find(_file_bytes)) + 5000;
    // 5000 bytes into the 10000-byte file body, so the rest must begin with the second half of the
    // file.
    EXPECT_EQ(seek.seek_to(middle), middle);
    EXPECT_TRUE(same_bytes(read_with(stream, 64), whole.substr(static_cast<std::size_t>(middle))));
    EXPECT_EQ(seek.seek_to(3), 3);
    EXPECT_TRUE(same_bytes(read_with(stream, 10), whole.substr(3)));
    const std::int64_t in_stream = static_cast<std::int64_t>(whole.find("streamed body")) + 3;
    // The offset from the end is negative: if the whole were 11000 bytes and the target 10800, it
    // would be -200. The result is still reported as a position from the start.
    EXPECT_EQ(seek.seek_from_end(in_stream - static_cast<std::int64_t>(whole.size())), in_stream);
    EXPECT_TRUE(same_bytes(read_with(stream, 5), whole.substr(static_cast<std::size_t>(in_stream))));
    EXPECT_EQ(seek.seek_from_end(-5), static_cast<std::int64_t>(whole.size()) - 5);
    EXPECT_TRUE(same_bytes(read_with(stream, 2), whole.substr(whole.size() - 5)));

    // Relative moves, a partial read, then a move back over the file body.
    EXPECT_EQ(seek.seek_to(middle), middle);
    std::string some(10, '\0');
    ASSERT_EQ(stream.read(krel::array_ref<unsigned char>(reinterpret_cast<unsigned char*>(some.data()), 10)),
              10);
    EXPECT_EQ(some, whole.substr(static_cast<std::size_t>(middle), 10));
    // The ten bytes just read left the position at middle + 10, so moving by -20 lands on middle -
    // 10, which is byte 4990 of the file body.
    EXPECT_EQ(seek.seek_by(-20), middle - 10);
    EXPECT_TRUE(same_bytes(read_with(stream, 4096), whole.substr(static_cast<std::size_t>(middle - 10))));

    // Before the start: refused, nothing moves. Past the end: nothing to read.
    EXPECT_EQ(seek.seek_to(0), 0);
    // The position is 0, so each of these three calls aims below the start: at -1, at -7, and at
    // size - size - 1 = -1.
    expect_general_exception([&] { seek.seek_by(-1); }, "Negative seek");
    expect_general_exception([&] { seek.seek_to(-7); }, "Negative seek");
    expect_general_exception([&] { seek.seek_from_end(-static_cast<std::int64_t>(whole.size()) - 1); },
                             "Negative seek");
    // Reading the whole body from here proves that the refused seeks left the position at 0.
    EXPECT_TRUE(same_bytes(read_with(stream, 100), whole));
    // The position past the end is accepted and returned unchanged, but the remaining size is 0
    // and not -100. The seek back to 0 below shows that the stream can still be used afterwards.
    EXPECT_EQ(seek.seek_to(static_cast<std::int64_t>(whole.size()) + 100),
              static_cast<std::int64_t>(whole.size()) + 100);
    EXPECT_EQ(stream.remaining_size().value(), 0);
    EXPECT_TRUE(same_bytes(read_with(stream, 100), ""));
    EXPECT_EQ(seek.seek_to(0), 0);
    EXPECT_TRUE(same_bytes(read_with(stream, 100), whole));
}

// A file that cannot be opened fails the upload: format and the stream both raise, naming the file.
TEST_F(MultipartStream, MissingFileFailsTheBody) {
    // The second path is the folder itself. open(2) can open a directory for reading, so a
    // successful open alone would not be enough to accept a body file.
    for (const std::string& path : {_folder + "/missing.bin", _folder}) {
        SCOPED_TRACE(path);
        multipart m;
        add_memory_part(m, {{"Content-Type", "text/plain"}}, "in memory");
        multipart::part& file = add_memory_part(m, {{"X-File", "1"}}, "");
        file.body_source.reset(new multipart::file_body_source(view(path)));
        krel::string out;
        EXPECT_THROW(m.format(out, "BOUNDARY"), krel::io_exception);
        try {
            (void)m.format_and_stream("BOUNDARY");
            // Reached only when no exception was thrown; without it the test would pass silently
            // in that case.
            ADD_FAILURE() << "no exception";
        } catch (const krel::io_exception& e) {
            krel::string text;
            e.message(text);
            EXPECT_NE(text_of(text).find("Cannot open body source file " + path), std::string::npos)
                << text_of(text);
        }
    }
}

// A file that shrinks after the stream took its size fails the read instead of ending the body short;
// one that grows gives only the bytes counted in the stream's size.
TEST_F(MultipartStream, FileChangingUnderTheStream) {
    // Taken while the file still has its original 10000 bytes; both cases below rely on that
    // content.
    const std::string whole = expected();
    {
        multipart m;
        fill(m);
        deserializer2 stream = m.format_and_stream("BOUNDARY");
        // The stream has already counted 10000 bytes for this body, so the file now runs out 6000
        // bytes early.
        ASSERT_EQ(truncate(_file.c_str(), 4000), 0);
        try {
            (void)read_with(stream, 1000);
            ADD_FAILURE() << "no exception";
        } catch (const krel::io_exception& e) {
            krel::string text;
            e.message(text);
            EXPECT_EQ(text_of(text), "Body source ended before its recorded size");
        }
    }
    // Restores the full content, because the second case compares with whole, which was built from
    // it.
    write_file(_file, _file_bytes);
    {
        multipart m;
        fill(m);
        deserializer2 stream = m.format_and_stream("BOUNDARY");
        // The file now has 10005 bytes. The stream must stop after 10000 and go on with the next
        // part, or "GROWN" would push the remaining bytes out of place.
        write_file(_file, _file_bytes + "GROWN");
        EXPECT_TRUE(same_bytes(read_with(stream, 777), whole));
    }
}

TEST_F(MultipartStream, StreamSources) {
    // Handed out once: writing the multipart again raises instead of sending that body empty.
    multipart m;
    fill(m);
    (void)m.format_and_stream("BOUNDARY");
    // The first stream was dropped without being read, yet its source counts as used: handing it
    // out is what matters, not reading it.
    expect_general_exception([&] { (void)m.format_and_stream("BOUNDARY"); }, "Body source already used");
    krel::string out;
    expect_general_exception([&] { m.format(out, "BOUNDARY"); }, "Body source already used");

    // A source that cannot seek reads straight through; a seek that would move it is refused and
    // leaves the stream where it was.
    multipart forward;
    add_memory_part(forward, {{"X", "1"}}, "head");
    multipart::part& p = add_memory_part(forward, {{"X", "2"}}, "");
    p.body_source.reset(
        new multipart::stream_body_source(deserializer2::make<forward_only>("forward only bytes")));
    // The reference is built from memory parts with the same text, since formatting forward itself
    // would use up its only source.
    const std::string whole = [&] {
        multipart copy;
        add_memory_part(copy, {{"X", "1"}}, "head");
        add_memory_part(copy, {{"X", "2"}}, "forward only bytes");
        return formatted(copy, "BOUNDARY");
    }();
    deserializer2 stream = forward.format_and_stream("BOUNDARY");
    // Three bytes into the source's text, so "for" has been consumed and the source stands in its
    // middle when the seeks are tried.
    const std::int64_t inside = static_cast<std::int64_t>(whole.find("forward only")) + 3;
    std::string first(static_cast<std::size_t>(inside), '\0');
    // One read has to fill the whole buffer although it crosses from the in-memory text into the
    // source.
    ASSERT_EQ(stream.read(krel::array_ref<unsigned char>(reinterpret_cast<unsigned char*>(first.data()),
                                                         static_cast<std::int32_t>(inside))),
              inside);
    krel::seekable& seek = *stream.as_seekable();
    // Going to 0 would need the source rewound, and moving by 1 would need it to skip a byte; it
    // can do neither. The checks below show that no byte was lost or repeated.
    expect_general_exception([&] { seek.seek_to(0); }, "Body source cannot seek");
    expect_general_exception([&] { seek.seek_by(1); }, "Body source cannot seek");
    EXPECT_EQ(stream.remaining_size().value(), static_cast<std::int64_t>(whole.size()) - inside);
    EXPECT_TRUE(same_bytes(first + read_with(stream, 3), whole));

    // Body streams must know their size.
    multipart bad;
    multipart::part& u = add_memory_part(bad, {{"X", "1"}}, "");
    u.body_source.reset(new multipart::stream_body_source(deserializer2::make<unsized>()));
    // The failure comes while the stream is being built, before anything is read, because the
    // total size needs the size of each body.
    EXPECT_THROW((void)bad.format_and_stream("BOUNDARY"), krel::optional_is_null_exception);
}

TEST(ReadAll, KnownAndUnknownSizes) {
    // An empty handle counts as a source with no data: the call succeeds and leaves the existing
    // text alone.
    deserializer2 none;
    krel::string out("x");
    EXPECT_TRUE(krel::append_all(none, out));
    EXPECT_EQ(text_of(out), "x");

    deserializer2 known = blob_stream("0123456789");
    krel::string all;
    ASSERT_TRUE(krel::append_all(known, all));
    EXPECT_EQ(text_of(all), "0123456789");

    // Without seeking, the size has to come from remaining_size alone.
    deserializer2 sized = deserializer2::make<forward_only>(std::string(200000, 'z'));
    krel::string big;
    ASSERT_TRUE(krel::append_all(sized, big));
    EXPECT_EQ(big.size(), 200000);

    deserializer2 promised = deserializer2::make<short_source>();
    krel::string part("x");
    // The result is false because 10 bytes were promised and 4 came, but those four stay appended
    // after the "x" that was already there. A caller that gets false must expect partial data.
    EXPECT_FALSE(krel::append_all(promised, part));
    EXPECT_EQ(text_of(part), "xabcd");

    // format reports the short body instead of writing it.
    multipart m;
    multipart::part& p = add_memory_part(m, {{"X", "1"}}, "");
    p.body_source.reset(new multipart::stream_body_source(deserializer2::make<short_source>()));
    krel::string body;
    expect_general_exception([&] { m.format(body, "B"); }, "Failed to read all data from source");

    deserializer2 unknown = deserializer2::make<unsized>();
    krel::string nothing;
    // With no known size there is no promise to break, so an immediate end is a success with
    // nothing appended.
    EXPECT_TRUE(krel::append_all(unknown, nothing));
    EXPECT_TRUE(nothing.empty());
}

} // namespace
