#include "krel_concatenating_deserializer.h"

#include "krel_exception.h"
#include "krel_file.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using krel::array_ref;
using krel::concatenating_deserializer;
using krel::deserializer2;
using owned_blob = krel::hidden::blob_deserializer<krel::array<unsigned char>>;

krel::array<unsigned char> bytes_of(const std::string& s) {
    return krel::array<unsigned char>(krel::array_const_ref<unsigned char>(
        reinterpret_cast<const unsigned char*>(s.data()), static_cast<std::int32_t>(s.size())));
}

deserializer2 blob(const std::string& s) {
    return deserializer2::make<owned_blob>(bytes_of(s));
}

std::string read_some(krel::deserializer& source, std::int32_t n) {
    std::string buffer(static_cast<std::size_t>(n), '\xEE');
    const std::int32_t k =
        source.read(array_ref<unsigned char>(reinterpret_cast<unsigned char*>(buffer.data()), n));
    buffer.resize(static_cast<std::size_t>(k < 0 ? 0 : k));
    return buffer;
}

std::string message_of(const krel::exception& e) {
    krel::string text;
    e.message(text);
    return std::string(text.data(), static_cast<std::size_t>(text.size()));
}

// A piece whose sizes, seeking and delivery a test sets; it notes its destruction in a shared log.
class fake_piece final : public krel::seekable, public krel::deserializer {
public:
    struct options {
        std::string bytes;
        bool seekable = true;
        bool size_known = true;
        std::int64_t claimed_extra = 0; // remaining_size reports this many bytes more than it has
        char name = '?';
        std::string* destroyed = nullptr;
    };
    explicit fake_piece(options o) : _o(std::move(o)) {}
    ~fake_piece() override {
        if (_o.destroyed)
            _o.destroyed->push_back(_o.name);
    }
    std::int64_t seek_to(std::int64_t p) override { return _pos = p; }
    std::int64_t seek_by(std::int64_t d) override { return _pos += d; }
    std::int64_t seek_from_end(std::int64_t d) override {
        return _pos = static_cast<std::int64_t>(_o.bytes.size()) + d;
    }
    krel::seekable* as_seekable() override { return _o.seekable ? this : nullptr; }
    std::int32_t read(array_ref<unsigned char> buffer) override {
        const std::int64_t size = static_cast<std::int64_t>(_o.bytes.size());
        std::int32_t n = 0;
        while (n < buffer.size() && _pos < size)
            buffer[n++] = static_cast<unsigned char>(_o.bytes[static_cast<std::size_t>(_pos++)]);
        return n;
    }
    krel::optional<std::int64_t> remaining_size() override {
        if (!_o.size_known)
            return nullptr;
        return static_cast<std::int64_t>(_o.bytes.size()) + _o.claimed_extra - _pos;
    }

private:
    options _o;
    std::int64_t _pos = 0;
};

deserializer2 fake(fake_piece::options o) {
    return deserializer2::make<fake_piece>(std::move(o));
}

template <class... Pieces> deserializer2 joined(Pieces&&... parts) {
    krel::array<deserializer2> pieces;
    (pieces.push_back(std::move(parts)), ...);
    return deserializer2::make<concatenating_deserializer>(std::move(pieces));
}

std::string temp_file_with(const std::string& bytes) {
    const char* dir = std::getenv("TMPDIR");
    std::string name = std::string(dir && *dir ? dir : "/tmp") + "/krel_concat_XXXXXX";
    const int fd = ::mkstemp(name.data());
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
    return name;
}

} // namespace

// The walk through 3, 0 and 5 bytes: the empty piece is passed over, a position on a border belongs
// to the next piece, and seeks from every origin land where they say.
TEST(ConcatenatingDeserializer, ReadsOverPiecesOfThreeZeroAndFive) {
    deserializer2 s = joined(blob("abc"), blob(""), blob("12345"));
    EXPECT_EQ(s.remaining_size(), 8);
    EXPECT_EQ(read_some(*s.get(), 4), "abc1");
    EXPECT_EQ(s.remaining_size(), 4);
    EXPECT_EQ(s.as_seekable()->seek_to(3), 3);
    EXPECT_EQ(read_some(*s.get(), 10), "12345");
    EXPECT_EQ(s.as_seekable()->seek_from_end(-2), 6);
    EXPECT_EQ(read_some(*s.get(), 10), "45");
    EXPECT_EQ(read_some(*s.get(), 10), "");
    EXPECT_EQ(s.remaining_size(), 0);
    EXPECT_EQ(s.as_seekable()->seek_by(-5), 3);
    EXPECT_EQ(read_some(*s.get(), 2), "12");
    EXPECT_EQ(read_some(*s.get(), 0), "");
    EXPECT_EQ(s.remaining_size(), 3);
}

// Whatever the read size, the bytes come out exactly once and in order across every border, from
// memory pieces, file pieces and a piece handed over part-way.
TEST(ConcatenatingDeserializer, OddReadSizesGiveExactlyTheBytes) {
    const std::string a = "0123456789A";        // 11
    const std::string b = "bcdefghijklmnopqrs"; // 18, from a file
    const std::string c = "T";
    const std::string d = "uvwxyzUVWXYZ#"; // 13, from a file read from its 4th byte on
    const std::string file_b = temp_file_with(b);
    const std::string file_d = temp_file_with("....." + d);
    const std::string whole = a + b + c + d;
    using file_reader = krel::filesystem2::file::deserializer_<krel::filesystem2::file::file_handle>;
    const std::uint32_t mode = krel::filesystem2::file::open_existing | krel::filesystem2::file::access_read;

    for (std::int32_t size : {1, 2, 3, 4, 5, 7, 10, 11, 12, 13, 17, 29, 30, 42, 43, 44, 1000}) {
        SCOPED_TRACE(size);
        deserializer2 from_b = deserializer2::make<file_reader>(krel::filesystem2::file::open(
            krel::string_ref(file_b.data(), static_cast<std::int32_t>(file_b.size())), mode));
        deserializer2 from_d = deserializer2::make<file_reader>(krel::filesystem2::file::open(
            krel::string_ref(file_d.data(), static_cast<std::int32_t>(file_d.size())), mode));
        from_d.as_seekable()->seek_to(5);
        deserializer2 s = joined(blob(a), blob(""), std::move(from_b), blob(c), blob(""), std::move(from_d));
        ASSERT_EQ(s.remaining_size(), static_cast<std::int64_t>(whole.size()));
        std::string out;
        for (std::string part; !(part = read_some(*s.get(), size)).empty();) {
            EXPECT_LE(part.size(), static_cast<std::size_t>(size));
            out += part;
            EXPECT_EQ(s.remaining_size(), static_cast<std::int64_t>(whole.size() - out.size()));
        }
        EXPECT_EQ(out, whole);

        // And from the middle of every piece after a seek back.
        for (std::size_t from : {std::size_t{5}, std::size_t{11}, std::size_t{28}, std::size_t{30}}) {
            s.as_seekable()->seek_to(static_cast<std::int64_t>(from));
            std::string rest;
            for (std::string part; !(part = read_some(*s.get(), size)).empty();)
                rest += part;
            EXPECT_EQ(rest, whole.substr(from)) << from;
        }
    }
    ::unlink(file_b.c_str());
    ::unlink(file_d.c_str());
}

// Reads position their pieces themselves: someone moving a piece between two reads changes nothing.
TEST(ConcatenatingDeserializer, PiecesMovedBetweenReadsChangeNothing) {
    owned_blob first(bytes_of("hello "));
    owned_blob second(bytes_of("world"));
    krel::array<deserializer2> pieces;
    pieces.push_back(deserializer2::make_ref(first));
    pieces.push_back(deserializer2::make_ref(second));
    concatenating_deserializer s(std::move(pieces));
    EXPECT_EQ(read_some(s, 4), "hell");
    first.seek_to(0);
    second.seek_to(3);
    EXPECT_EQ(read_some(s, 4), "o wo");
    first.seek_from_end(0);
    second.seek_to(100);
    EXPECT_EQ(read_some(s, 10), "rld");
}

TEST(ConcatenatingDeserializer, SeeksOutsideTheStream) {
    deserializer2 s = joined(blob("abc"), blob("de"));
    krel::seekable& seek = *s.as_seekable();
    EXPECT_EQ(seek.seek_to(2), 2);
    try {
        seek.seek_by(-3);
        ADD_FAILURE() << "no exception";
    } catch (const krel::general_exception& e) {
        EXPECT_EQ(message_of(e), "Negative seek");
    }
    EXPECT_THROW(seek.seek_from_end(-6), krel::general_exception);
    EXPECT_EQ(read_some(*s.get(), 10), "cde");
    EXPECT_EQ(seek.seek_to(9), 9);
    EXPECT_EQ(s.remaining_size(), 0);
    EXPECT_EQ(read_some(*s.get(), 10), "");
    EXPECT_EQ(seek.seek_by(INT64_MAX), INT64_MAX);
    EXPECT_EQ(s.remaining_size(), 0);
    EXPECT_EQ(read_some(*s.get(), 10), "");

    deserializer2 none = joined();
    EXPECT_EQ(none.remaining_size(), 0);
    EXPECT_EQ(read_some(*none.get(), 10), "");
}

// Pieces that cannot serve are refused at once, and everything handed over is released, the last
// piece first, on failure as on destruction.
TEST(ConcatenatingDeserializer, RefusesPiecesItCouldNotReadAndReleasesThemLastFirst) {
    const std::string unknown = "Unknown size in concatenating deserializer";
    const std::string no_seek = "Seek not implemented in concatenating deserializer";
    struct {
        const char* label;
        fake_piece::options bad;
        bool empty_holder;
        std::string message;
    } cases[] = {
        {"size unknown", {"xyz", true, false}, false, unknown},
        {"size unknown and not seekable", {"xyz", false, false}, false, unknown},
        {"negative size", {"", true, true, -1}, false, unknown},
        {"not seekable", {"xyz", false, true}, false, no_seek},
        {"empty holder", {}, true, no_seek},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::string destroyed;
        krel::array<deserializer2> pieces;
        pieces.push_back(fake({"ab", true, true, 0, 'a', &destroyed}));
        pieces.push_back(fake({"cd", true, true, 0, 'b', &destroyed}));
        c.bad.name = 'x';
        c.bad.destroyed = &destroyed;
        pieces.push_back(c.empty_holder ? deserializer2() : fake(c.bad));
        pieces.push_back(fake({"ef", true, true, 0, 'c', &destroyed}));
        try {
            concatenating_deserializer s(std::move(pieces));
            ADD_FAILURE() << "no exception";
        } catch (const krel::general_exception& e) {
            EXPECT_EQ(message_of(e), c.message);
        }
        EXPECT_EQ(destroyed, c.empty_holder ? "cba" : "cxba");
    }

    std::string destroyed;
    {
        deserializer2 s =
            joined(fake({"ab", true, true, 0, 'a', &destroyed}), fake({"cd", true, true, 0, 'b', &destroyed}),
                   fake({"", true, true, 0, 'c', &destroyed}));
        EXPECT_EQ(read_some(*s.get(), 3), "abc");
    }
    EXPECT_EQ(destroyed, "cba");
}

// A piece that turns out shorter than it said ends the read there; when it has nothing at all the
// read raises instead of giving 0, which would look like the end of the whole stream.
TEST(ConcatenatingDeserializer, APieceThatEndsEarlyIsAnErrorNotTheEnd) {
    deserializer2 s = joined(blob("abc"), fake({"de", true, true, 3}), blob("fgh"));
    EXPECT_EQ(s.remaining_size(), 11);
    EXPECT_EQ(read_some(*s.get(), 4), "abcd");
    EXPECT_EQ(read_some(*s.get(), 4), "e");
    try {
        (void)read_some(*s.get(), 4);
        ADD_FAILURE() << "no exception";
    } catch (const krel::io_exception& e) {
        EXPECT_EQ(message_of(e), "Piece ended early in concatenating deserializer");
    }
    // The bytes after the broken piece are still where they belong.
    s.as_seekable()->seek_to(8);
    EXPECT_EQ(read_some(*s.get(), 4), "fgh");
}
