// The counter-mode stream adapters, against an independent Python model of the keystream
// (data/encrypting_serializer_reader.py over python3-cryptography's AES-CTR).

#include "krel_encrypting_serializer.h"

#include "command_test_support.h"
#include "krel_exception.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

using krel::deserializer2;
using krel::serializer2;
using krel::filesystem2::file::file_handle;
using krel_test::read_file;
using krel_test::shell_quote;

const char* const reader_script = KREL_TEST_DATA_DIR "/encrypting_serializer_reader.py";

using byte_view = krel::array_const_ref<unsigned char>;

byte_view view(const std::string& s) {
    return byte_view(reinterpret_cast<const unsigned char*>(s.data()), static_cast<std::int32_t>(s.size()));
}

std::string pattern(std::size_t n, unsigned seed = 1) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>((i * 13 + seed * 101) % 256);
    return s;
}

std::string key_of(std::size_t n) {
    std::string k(n, '\0');
    for (std::size_t i = 0; i < n; ++i)
        k[i] = static_cast<char>(0xA0 + i);
    return k;
}

// A sink over a string: takes at most `limit` bytes of the next write (then the limit is lifted), cannot
// seek.
struct string_sink {
    std::string* bytes;
    std::int32_t limit = 0x7FFFFFFF;

    krel::seekable* as_seekable() { return nullptr; }
    krel::optional<std::int64_t> remaining_size() { return nullptr; }
    std::int32_t write(byte_view data) {
        const std::int32_t n = std::min(limit, data.size());
        limit = 0x7FFFFFFF;
        bytes->append(reinterpret_cast<const char*>(data.data()), static_cast<std::size_t>(n));
        return n;
    }
};

// A source over a string that answers the reads listed in `script` first (0: nothing, -1: failure), then
// hands out its bytes.
struct scripted_source {
    std::string bytes;
    std::vector<std::int32_t> script;
    std::size_t position = 0;

    krel::seekable* as_seekable() { return nullptr; }
    krel::optional<std::int64_t> remaining_size() { return nullptr; }
    std::int32_t read(krel::array_ref<unsigned char> out) {
        if (!script.empty()) {
            const std::int32_t r = script.front();
            script.erase(script.begin());
            return r;
        }
        const std::size_t n =
            std::min<std::size_t>(static_cast<std::size_t>(out.size()), bytes.size() - position);
        std::memcpy(out.data(), bytes.data() + position, n);
        position += n;
        return static_cast<std::int32_t>(n);
    }
};

deserializer2 blob(const std::string& bytes) {
    return deserializer2::make<krel::hidden::blob_deserializer<krel::array<unsigned char>>>(
        krel::array<unsigned char>(view(bytes)));
}

// Everything the adapter gives, read in chunks of `chunk` bytes.
template <class Adapter> std::string drain(Adapter& a, std::int32_t chunk = 33) {
    std::string out;
    std::vector<unsigned char> buffer(static_cast<std::size_t>(chunk));
    for (;;) {
        const std::int32_t n = a.read(krel::array_ref<unsigned char>(buffer.data(), chunk));
        if (n <= 0)
            return out;
        out.append(reinterpret_cast<const char*>(buffer.data()), static_cast<std::size_t>(n));
    }
}

class encrypting_serializer_test : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(folder.valid()); }

    serializer2 file_sink(const std::string& path) {
        file_handle fd(open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
        EXPECT_TRUE(fd.valid());
        return serializer2::make<krel::filesystem2::file::serializer_<file_handle>>(std::move(fd));
    }

    // The Python model applied to the file from stream position `position`.
    std::string model(const std::string& key, const std::string& path, std::int64_t position = 0) {
        const std::string out = path + ".model";
        const auto r = krel_test::run_command("/usr/bin/python3 " + shell_quote(reader_script) + " " +
                                              krel_test::hex_of(key) + " " + shell_quote(path) + " " +
                                              shell_quote(out) + " " + std::to_string(position));
        EXPECT_EQ(r.status, 0);
        return read_file(out);
    }

    krel_test::temp_folder folder;
};

TEST_F(encrypting_serializer_test, pieces_equal_the_whole_and_the_model) {
    const std::string plain = pattern(140);
    for (std::size_t key_size : {16u, 24u, 32u}) {
        SCOPED_TRACE(key_size);
        const std::string key = key_of(key_size);
        const std::string pieces = folder.path("pieces" + std::to_string(key_size));
        const std::string whole = folder.path("whole" + std::to_string(key_size));
        {
            krel::encrypting_serializer e(file_sink(pieces), view(key));
            EXPECT_EQ(e.write(view(plain.substr(0, 10))), 10);
            EXPECT_EQ(e.write(view(plain.substr(10, 30))), 30);
            EXPECT_EQ(e.write(view(plain.substr(40))), 100);
            EXPECT_EQ(e.position(), 140);
        }
        {
            krel::encrypting_serializer e(file_sink(whole), view(key));
            EXPECT_EQ(e.write(view(plain)), 140);
        }
        const std::string cipher = read_file(pieces);
        EXPECT_EQ(cipher, read_file(whole));
        EXPECT_NE(cipher, plain);
        EXPECT_EQ(model(key, pieces), plain);
    }
}

TEST_F(encrypting_serializer_test, starts_at_the_streams_position) {
    const std::string path = folder.path("offset");
    const std::string prefix = pattern(1000, 7);
    ASSERT_TRUE(krel_test::write_file(path, prefix));
    const std::string key = key_of(16);
    const std::string plain = pattern(77, 3);
    {
        serializer2 sink = file_sink(path);
        ASSERT_EQ(sink.as_seekable()->seek_from_end(0), 1000);
        krel::encrypting_serializer e(std::move(sink), view(key));
        EXPECT_EQ(e.position(), 1000);
        EXPECT_EQ(e.write(view(plain)), 77);
        EXPECT_EQ(e.position(), 1077);
    }
    const std::string written = read_file(path);
    ASSERT_EQ(written.size(), 1077u);
    EXPECT_EQ(written.substr(0, 1000), prefix);
    // Byte 1000 takes keystream byte 8 of counter block 62.
    const std::string tail = folder.path("tail");
    ASSERT_TRUE(krel_test::write_file(tail, written.substr(1000)));
    EXPECT_EQ(model(key, tail, 1000), plain);
}

TEST_F(encrypting_serializer_test, seeking_then_reading_matches_reading_in_order) {
    const std::string key = key_of(32);
    const std::string plain = pattern(300, 5);
    std::string cipher;
    {
        krel::encrypting_deserializer e(blob(plain), view(key));
        cipher = drain(e);
    }
    ASSERT_EQ(cipher.size(), plain.size());
    const std::string cipher_file = folder.path("cipher");
    ASSERT_TRUE(krel_test::write_file(cipher_file, cipher));
    EXPECT_EQ(model(key, cipher_file), plain);

    krel::decrypting_deserializer d(blob(cipher), view(key));
    ASSERT_NE(d.as_seekable(), nullptr);
    EXPECT_EQ(d.seek_to(37), 37);
    EXPECT_EQ(d.position(), 37);
    EXPECT_EQ(drain(d, 50), plain.substr(37));
    EXPECT_EQ(d.seek_from_end(-5), 295);
    EXPECT_EQ(drain(d), plain.substr(295));
    EXPECT_EQ(d.seek_to(100), 100);
    EXPECT_EQ(d.seek_by(-99), 1);
    EXPECT_EQ(drain(d, 7), plain.substr(1));
}

TEST_F(encrypting_serializer_test, short_writes_keep_the_keystream_aligned) {
    const std::string key = key_of(16);
    const std::string plain = pattern(20, 9);
    std::string reference, got;
    {
        krel::encrypting_serializer e(serializer2::make<string_sink>(string_sink{&reference}), view(key));
        ASSERT_EQ(e.write(view(plain)), 20);
    }
    krel::encrypting_serializer e(serializer2::make<string_sink>(string_sink{&got, 7}), view(key));
    EXPECT_EQ(e.write(view(plain)), 7);
    EXPECT_EQ(e.position(), 7);
    EXPECT_EQ(e.write(view(plain.substr(7))), 13);
    EXPECT_EQ(e.position(), 20);
    EXPECT_EQ(got, reference);
}

TEST_F(encrypting_serializer_test, empty_and_failed_reads_transform_nothing) {
    const std::string key = key_of(24);
    const std::string plain = pattern(64, 2);
    std::string cipher;
    {
        krel::encrypting_deserializer e(blob(plain), view(key));
        cipher = drain(e);
    }
    krel::decrypting_deserializer d(deserializer2::make<scripted_source>(scripted_source{cipher, {0, -1}}),
                                    view(key));
    unsigned char buffer[64];
    std::memset(buffer, 0x5A, sizeof buffer);
    EXPECT_EQ(d.read(krel::array_ref<unsigned char>(buffer, 64)), 0);
    EXPECT_EQ(d.read(krel::array_ref<unsigned char>(buffer, 64)), -1);
    EXPECT_EQ(d.position(), 0);
    EXPECT_EQ(buffer[0], 0x5A);
    EXPECT_EQ(drain(d), plain);
}

TEST_F(encrypting_serializer_test, all_four_directions) {
    const std::string key = key_of(16);
    const std::string plain = pattern(1000, 4);
    std::string via_encrypting_sink, via_decrypting_sink;
    {
        krel::encrypting_serializer e(serializer2::make<string_sink>(string_sink{&via_encrypting_sink}),
                                      view(key));
        ASSERT_EQ(e.write(view(plain)), 1000);
    }
    {
        krel::decrypting_serializer d(serializer2::make<string_sink>(string_sink{&via_decrypting_sink}),
                                      view(key));
        ASSERT_EQ(d.write(view(via_encrypting_sink)), 1000);
    }
    EXPECT_EQ(via_decrypting_sink, plain);
    krel::encrypting_deserializer e(blob(plain), view(key));
    EXPECT_EQ(drain(e, 100), via_encrypting_sink);
    krel::decrypting_deserializer d(blob(via_encrypting_sink), view(key));
    EXPECT_EQ(drain(d, 100), plain);
}

TEST_F(encrypting_serializer_test, keys) {
    for (std::int32_t size : {16, 24, 32}) {
        SCOPED_TRACE(size);
        const auto a = krel::encrypting_serializer::generate_key(size);
        const auto b = krel::encrypting_serializer::generate_key(size);
        EXPECT_EQ(a.size(), size);
        EXPECT_FALSE(a.view() == b.view());
    }
    for (std::int32_t size : {0, 15, 17, 33, -1}) {
        SCOPED_TRACE(size);
        try {
            (void)krel::encrypting_serializer::generate_key(size);
            ADD_FAILURE() << "no exception";
        } catch (const krel::general_exception& e) {
            EXPECT_EQ(std::string(e.message_text()), "!is_valid_key_size(key_size)");
            EXPECT_NE(std::string(e.where().file).find("krel_encrypting_serializer"), std::string::npos);
        }
    }
    std::string sink;
    const std::string bad_key = key_of(20);
    EXPECT_THROW(
        krel::encrypting_serializer(serializer2::make<string_sink>(string_sink{&sink}), view(bad_key)),
        krel::general_exception);
    EXPECT_THROW(krel::encrypting_serializer(serializer2(), view(key_of(16))), krel::general_exception);
}

TEST_F(encrypting_serializer_test, streams_that_cannot_seek) {
    std::string sink;
    krel::encrypting_serializer e(serializer2::make<string_sink>(string_sink{&sink}), view(key_of(16)));
    EXPECT_EQ(e.as_seekable(), nullptr);
    EXPECT_EQ(e.position(), 0);
    EXPECT_THROW(e.seek_to(5), krel::general_exception);
}

TEST_F(encrypting_serializer_test, through_the_type_erased_handles) {
    const std::string path = folder.path("erased");
    const std::string key = key_of(32);
    const std::string plain = pattern(5000, 8);
    {
        serializer2 s = serializer2::make<krel::encrypting_serializer>(file_sink(path), view(key));
        ASSERT_NE(s.as_seekable(), nullptr);
        EXPECT_EQ(s.write(view(plain)), 5000);
    }
    EXPECT_EQ(model(key, path), plain);
    file_handle fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    deserializer2 d = deserializer2::make<krel::decrypting_deserializer>(
        deserializer2::make<krel::filesystem2::file::deserializer_<file_handle>>(std::move(fd)), view(key));
    EXPECT_EQ(d.remaining_size(), krel::optional<std::int64_t>(5000));
    d.as_seekable()->seek_to(4000);
    std::string tail;
    unsigned char buffer[4096];
    for (std::int32_t n; (n = d.read(krel::array_ref<unsigned char>(buffer, 4096))) > 0;)
        tail.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n));
    EXPECT_EQ(tail, plain.substr(4000));
}

} // namespace
