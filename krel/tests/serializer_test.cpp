/*
 * Exercises byte streams over memory and over file descriptors, the type-erased handles that carry
 * them, and the descriptor handle underneath. The blob tests pin down position arithmetic, the
 * handle tests check that calls reach the wrapped stream, and the file tests write a temporary
 * file and read it back. A stream parameterised with file_handle owns its descriptor and one with
 * file_handle& borrows it; the tests tell them apart by probing whether the descriptor is still
 * open. Failed reads, writes and seeks are expected as exceptions.
 */
#include "krel_serializer.h"

#include "Posix/krel_platform_error_Posix.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>

using krel::array_ref;
using krel::deserializer2;
using krel::serializer2;
using krel::filesystem2::file::file_handle;

namespace {

using owned_blob = krel::hidden::blob_deserializer<krel::array<unsigned char>>;
using borrowed_blob = krel::hidden::blob_deserializer<krel::array_const_ref<unsigned char>>;

// Each byte equals its own index, so a value that was read also tells the position it came from.
krel::array<unsigned char> ten_bytes() {
    krel::array<unsigned char> bytes;
    for (unsigned char i = 0; i < 10; ++i)
        bytes.push_back(i);
    return bytes;
}

// Makes a single read of up to n bytes and trims the buffer to the count returned, so a short read
// shows in the length of the result. The 0xEE filler would reveal bytes that were counted but not
// written.
std::string read_some(krel::deserializer& source, std::int32_t n, std::int32_t* got = nullptr) {
    std::string buffer(static_cast<std::size_t>(n), '\xEE');
    const std::int32_t k =
        source.read(array_ref<unsigned char>(reinterpret_cast<unsigned char*>(buffer.data()), n));
    if (got)
        *got = k;
    buffer.resize(static_cast<std::size_t>(k));
    return buffer;
}

// mkstemp creates and opens the file; the descriptor is closed because the tests reopen the path
// with modes of their own. An unset or empty TMPDIR falls back to /tmp, and the caller unlinks the
// file.
std::string temp_file() {
    const char* dir = std::getenv("TMPDIR");
    std::string tmpl = std::string(dir && *dir ? dir : "/tmp") + "/krel_serializer_XXXXXX";
    const int fd = mkstemp(tmpl.data());
    if (fd >= 0)
        close(fd);
    return tmpl;
}

// F_GETFD changes nothing, so this is a pure probe. It answers for the number: a file opened later
// under the same number would count as open.
bool descriptor_open(int fd) {
    return fcntl(fd, F_GETFD) != -1 || errno != EBADF;
}

} // namespace

TEST(BlobDeserializer, ReadsInPiecesAndSeeksFromEveryOrigin) {
    owned_blob blob(ten_bytes());
    std::int32_t got = -1;
    // The length is passed because the expected text starts with a zero byte, which would
    // otherwise end the literal.
    EXPECT_EQ(read_some(blob, 4, &got), std::string("\0\1\2\3", 4));
    EXPECT_EQ(got, 4);
    read_some(blob, 4, &got);
    EXPECT_EQ(got, 4);
    EXPECT_EQ(*blob.remaining_size(), 2);
    EXPECT_EQ(read_some(blob, 4, &got), std::string("\x08\x09", 2));
    read_some(blob, 4, &got);
    EXPECT_EQ(got, 0);

    // 10 - 3 gives position 7, which leaves three bytes for the larger read that follows.
    EXPECT_EQ(blob.seek_from_end(-3), 7);
    EXPECT_EQ(read_some(blob, 10), std::string("\x07\x08\x09", 3));
    // Seeking past the end is allowed and keeps the position as asked, while the remaining size
    // stops at 0 instead of becoming -10.
    EXPECT_EQ(blob.seek_to(20), 20);
    EXPECT_EQ(*blob.remaining_size(), 0);
    read_some(blob, 4, &got);
    EXPECT_EQ(got, 0);
    EXPECT_EQ(blob.seek_to(0), 0);
    EXPECT_EQ(read_some(blob, 100).size(), 10u);
    // The full read left the position at 10, so -5 leads to 5 and +2 to 7.
    EXPECT_EQ(blob.seek_by(-5), 5);
    EXPECT_EQ(blob.seek_by(2), 7);
    EXPECT_EQ(read_some(blob, 1), "\x07");
}

// Positions before the start would make a read copy from memory before the blob: they are refused.
TEST(BlobDeserializer, RefusesPositionsBeforeTheStart) {
    const unsigned char bytes[] = {1, 2, 3};
    borrowed_blob blob{krel::array_const_ref<unsigned char>(bytes)};
    blob.seek_to(2);
    // From position 2 in three bytes the first three targets are -1, 2 - 3 = -1 and 3 - 4 = -1;
    // the last step is the most negative one possible. The unary plus turns each lambda into a
    // function pointer, giving the list one element type.
    for (auto seek :
         {+[](borrowed_blob& b) { b.seek_to(-1); }, +[](borrowed_blob& b) { b.seek_by(-3); },
          +[](borrowed_blob& b) { b.seek_from_end(-4); }, +[](borrowed_blob& b) { b.seek_by(INT64_MIN); }}) {
        try {
            seek(blob);
            ADD_FAILURE() << "no exception";
        } catch (const krel::general_exception& e) {
            EXPECT_EQ(std::string(e.message_text()), "Negative seek");
        }
        // A refused seek leaves the position where it was, so each round starts from 2 again.
        EXPECT_EQ(blob.position(), 2);
    }
    // 2 + INT64_MAX does not fit in 64 bits, so the sum has to be capped rather than wrap to a
    // negative position.
    blob.seek_by(INT64_MAX);
    EXPECT_EQ(*blob.remaining_size(), 0) << "a saturated position reads nothing";
    EXPECT_EQ(read_some(blob, 4).size(), 0u);
}

TEST(Deserializer2, HandlesForwardToTheStreamTheyCarry) {
    deserializer2 empty;
    EXPECT_FALSE(empty);

    deserializer2 owned = deserializer2::make<owned_blob>(ten_bytes());
    ASSERT_TRUE(owned);
    // The downcast is valid because make<owned_blob> is what put the model into this handle.
    auto* model = static_cast<deserializer2::model<owned_blob>*>(owned.get());
    EXPECT_EQ(owned.as_seekable(), static_cast<krel::seekable*>(&model->stream()))
        << "a model forwards as_seekable to the wrapped stream";
    EXPECT_EQ(*owned.remaining_size(), 10);
    unsigned char buffer[3];
    EXPECT_EQ(owned.read(array_ref<unsigned char>(buffer, 3)), 3);
    EXPECT_EQ(buffer[2], 2);

    deserializer2 moved = std::move(owned);
    // Moving empties the source handle, and the stream travels with its position: 10 - 3 leaves 7.
    EXPECT_FALSE(owned);
    EXPECT_EQ(*moved.remaining_size(), 7);

    owned_blob outside(ten_bytes());
    {
        deserializer2 ref = deserializer2::make_ref(outside);
        EXPECT_EQ(ref.as_seekable(), static_cast<krel::seekable*>(&outside));
        EXPECT_EQ(ref.read(array_ref<unsigned char>(buffer, 3)), 3);
    }
    EXPECT_EQ(*outside.remaining_size(), 7) << "the referenced stream outlives its handle";
}

TEST(FileStreams, SinkAndSourceOverADescriptor) {
    const std::string path = temp_file();
    {
        file_handle out(open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
        ASSERT_TRUE(out.valid());
        serializer2 sink =
            serializer2::make<krel::filesystem2::file::serializer_<file_handle>>(std::move(out));
        EXPECT_FALSE(sink.remaining_size().has_value()) << "a file sink is unlimited";
        const std::string text = "hello, file";
        EXPECT_EQ(
            sink.write(krel::array_const_ref<unsigned char>(
                reinterpret_cast<const unsigned char*>(text.data()), static_cast<std::int32_t>(text.size()))),
            11);
        ASSERT_NE(sink.as_seekable(), nullptr);
        // Offset 7 is the "f" of "hello, file". Overwriting that one byte leaves the length at 11,
        // and the reading half below expects "File".
        EXPECT_EQ(sink.as_seekable()->seek_to(7), 7);
        sink.write(krel::array_const_ref<unsigned char>(reinterpret_cast<const unsigned char*>("F"), 1));
    }
    file_handle in(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(in.valid());
    {
        krel::filesystem2::file::deserializer_<file_handle&> source(in);
        EXPECT_EQ(*source.remaining_size(), 11);
        EXPECT_EQ(read_some(source, 5), "hello");
        EXPECT_EQ(*source.remaining_size(), 6);
        // 11 - 4 gives 7, the offset of the byte that was overwritten.
        EXPECT_EQ(source.seek_from_end(-4), 7);
        EXPECT_EQ(read_some(source, 100), "File");
        EXPECT_EQ(*source.remaining_size(), 0);
        EXPECT_EQ(read_some(source, 100), "");
        // The position is 11 after reading everything, and a file offset may lie beyond the end,
        // so 111 is accepted.
        EXPECT_EQ(source.seek_by(100), 111);
        EXPECT_EQ(*source.remaining_size(), 0) << "never below zero";
        EXPECT_EQ(source.as_seekable(), static_cast<krel::seekable*>(&source));
        EXPECT_THROW(source.seek_to(-1), krel::posix::platform_exception);
    }
    EXPECT_TRUE(descriptor_open(in.get())) << "a borrowed descriptor stays open";

    // release() gives up the descriptor without closing it, so the stream below becomes its only
    // owner.
    const int raw = in.release();
    { krel::filesystem2::file::deserializer_<file_handle> owning{file_handle(raw)}; }
    EXPECT_FALSE(descriptor_open(raw)) << "an owned descriptor is closed with its stream";
    unlink(path.c_str());
}

TEST(FileStreams, FailedCallsRaiseWithTheCallNamed) {
    const std::string path = temp_file();
    // Reading from a write-only descriptor fails with EBADF, which is number 9 on Linux and
    // appears as such in the rendered message.
    file_handle write_only(open(path.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(write_only.valid());
    krel::filesystem2::file::deserializer_<file_handle&> source(write_only);
    try {
        read_some(source, 4);
        ADD_FAILURE() << "no exception";
    } catch (const krel::posix::platform_exception& e) {
        krel::string rendered;
        e.message(rendered);
        const std::string text(rendered.data(), static_cast<std::size_t>(rendered.size()));
        EXPECT_NE(text.find("::read("), std::string::npos) << text;
        EXPECT_NE(text.find("ERRNO(9)"), std::string::npos) << text;
    }
    file_handle read_only(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    krel::filesystem2::file::serializer_<file_handle&> sink(read_only);
    EXPECT_THROW(
        sink.write(krel::array_const_ref<unsigned char>(reinterpret_cast<const unsigned char*>("x"), 1)),
        krel::posix::platform_exception);
    unlink(path.c_str());
}

TEST(AutoGenericHandle, ClosesWhatItOwnsExactlyOnce) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    {
        file_handle a(fds[0]);
        // Ownership goes from a to b to c without a close on the way, so fds[0] is still open
        // after both moves.
        file_handle b(std::move(a));
        EXPECT_FALSE(a.valid());
        EXPECT_EQ(b.get(), fds[0]);
        file_handle c;
        c = std::move(b);
        EXPECT_TRUE(descriptor_open(fds[0]));
        // reset() closes the descriptor held so far, here fds[0], and takes over fds[1].
        c.reset(fds[1]);
        EXPECT_FALSE(descriptor_open(fds[0]));
        EXPECT_TRUE(c.close());
        EXPECT_FALSE(descriptor_open(fds[1]));
        EXPECT_TRUE(c.close()) << "nothing left to close";
    }
}
