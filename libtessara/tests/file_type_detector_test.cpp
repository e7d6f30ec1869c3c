// The file type detector over real files (WAV, CAF and Ogg written by sox, PNG and BMP by Python's own
// encoders, GIF by Python as a format it must not claim) and literal headers, each through every
// form: bytes, a path, a seekable stream left where it stood, and a stream that hands out one byte a
// read. Then paths that are no regular file (a FIFO must not block), streams that fail, and the files of
// the usual encoders typed beside libmagic, whole and by their heads.

#include "shared/Filesystem/FileTypeDetector.h"
#include "shared/Filesystem/MimeTypes.h"

#include "fuzz_seed_support.h"
#include "storage_test_support.h"

#include "krel_exception.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using krel_test::read_file;
using krel_test::shell_quote;
using Rurezizer::Filesystem::FileType;
using Rurezizer::Filesystem::FileTypeDetector;
using storage_test::str;
using storage_test::TempFolder;
using storage_test::writeFile;
namespace fs = std::filesystem;

krel::array_const_ref<unsigned char> bytesOf(const std::string& s) {
    return krel::array_const_ref<unsigned char>(reinterpret_cast<const unsigned char*>(s.data()),
                                                static_cast<std::int32_t>(s.size()));
}

// The whole literal, NUL bytes included.
template <std::size_t N> std::string lit(const char (&s)[N]) {
    return std::string(s, N - 1);
}

krel::filesystem2::path pathOf(const std::string& s) {
    return krel::filesystem2::path(krel::string_ref(s.data(), static_cast<std::int32_t>(s.size())));
}

using Blob = krel::hidden::blob_deserializer<krel::array<unsigned char>>;

// Hands out the bytes one at a time and cannot seek, as a pipe or socket would.
class Trickle final : public krel::deserializer {
public:
    explicit Trickle(std::string bytes) : _bytes(std::move(bytes)) {}
    krel::seekable* as_seekable() override { return nullptr; }
    std::int32_t read(krel::array_ref<unsigned char> buffer) override {
        if (_next >= _bytes.size() || buffer.size() == 0)
            return 0;
        buffer[0] = static_cast<unsigned char>(_bytes[_next++]);
        return 1;
    }
    krel::optional<std::int64_t> remaining_size() override { return nullptr; }
    std::size_t consumed() const { return _next; }

private:
    std::string _bytes;
    std::size_t _next = 0;
};

// Seekable; hands out `good` bytes of a PNG header, then fails every read.
class BreaksAfter final : public krel::seekable, public krel::deserializer {
public:
    explicit BreaksAfter(std::int64_t good) : _good(good) {}
    std::int64_t seek_to(std::int64_t p) override { return _pos = p; }
    std::int64_t seek_by(std::int64_t d) override { return _pos += d; }
    std::int64_t seek_from_end(std::int64_t d) override { return _pos = 100 + d; }
    krel::seekable* as_seekable() override { return this; }
    std::int32_t read(krel::array_ref<unsigned char> buffer) override {
        static const char png[] = "\x89PNG\r\n\x1a\n";
        if (_pos >= _good)
            krel::raise(krel::io_exception("read failed"), KREL_LOCATION);
        std::int32_t n = 0;
        while (n < buffer.size() && _pos < _good)
            buffer[n++] = static_cast<unsigned char>(_pos < 8 ? png[_pos++] : (++_pos, 0));
        return n;
    }
    krel::optional<std::int64_t> remaining_size() override { return 100 - _pos; }
    std::int64_t position() const { return _pos; }

private:
    std::int64_t _good;
    std::int64_t _pos = 0;
};

std::string name(const krel::optional<FileType>& t) {
    if (!t)
        return "none";
    return str(t->extensions[0]);
}

std::string mimeText(const krel::mime::content_type& type) {
    krel::string out;
    type.append_to(out);
    return str(out);
}

struct FileTypeDetectorTest : ::testing::Test {
    // Samples written by real encoders into the folder.
    void makeSamples() {
        int status = -1;
        for (const char* ext : {"wav", "caf", "ogg"}) {
            const std::string out = storage_test::run(
                "sox -n -r 8000 -c 1 " + shell_quote(folder / (std::string("sound.") + ext)) +
                    " synth 0.02 sine 440 2>&1",
                status);
            ASSERT_EQ(status, 0) << out;
        }
        const std::string script = folder / "images.py";
        writeFile(script, R"(import struct, sys, zlib
root = sys.argv[1]
def chunk(kind, data):
    return struct.pack('>I', len(data)) + kind + data + struct.pack('>I', zlib.crc32(kind + data))
png = b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', 1, 1, 8, 2, 0, 0, 0)) \
    + chunk(b'IDAT', zlib.compress(b'\x00\xff\x00\x00')) + chunk(b'IEND', b'')
open(root + '/image.png', 'wb').write(png)
pixels = b'\x00\x00\xff\x00'
bmp = b'BM' + struct.pack('<IHHI', 54 + len(pixels), 0, 0, 54) \
    + struct.pack('<IiiHHIIiiII', 40, 1, 1, 1, 24, 0, len(pixels), 2835, 2835, 0, 0) + pixels
open(root + '/image.bmp', 'wb').write(bmp)
gif = b'GIF89a' + struct.pack('<HHBBB', 1, 1, 0x80, 0, 0) + b'\x00\x00\x00\xff\xff\xff' \
    + b',' + struct.pack('<HHHHB', 0, 0, 1, 1, 0) + b'\x02\x02\x44\x01\x00;'
open(root + '/image.gif', 'wb').write(gif)
)");
        const std::string out = storage_test::run(
            "/usr/bin/python3 " + shell_quote(script) + " " + shell_quote(folder.text()) + " 2>&1", status);
        ASSERT_EQ(status, 0) << out;
    }

    TempFolder folder;
};

// Every form gives the same answer for the same bytes, and the seekable stream is left where it stood.
TEST_F(FileTypeDetectorTest, RealFilesAndHeadersThroughEveryForm) {
    ASSERT_NO_FATAL_FAILURE(makeSamples());
    const std::string riff = lit("RIFF\x24\x00\x00\x00");
    // An Ogg page whose first packet is an Opus header, as every Ogg Opus file starts.
    const std::string oggOpus = lit("OggS\x00\x02") + std::string(20, '\x00') + "\x01\x13" +
                                lit("OpusHead\x01\x01\x38\x01\x80\xbb\x00\x00\x00\x00\x00");
    struct {
        const char* label;
        std::string bytes;
        const FileType* expected;
    } cases[] = {
        {"sox WAV", read_file(folder / "sound.wav"), &FileType::Wav},
        {"sox CAF", read_file(folder / "sound.caf"), &FileType::Caf},
        {"sox Ogg Vorbis", read_file(folder / "sound.ogg"), &FileType::Ogg},
        {"python PNG", read_file(folder / "image.png"), &FileType::Png},
        {"python BMP", read_file(folder / "image.bmp"), &FileType::Bmp},
        {"python GIF", read_file(folder / "image.gif"), nullptr},
        {"JFIF", lit("\xFF\xD8\xFF\xE0\x00\x10JFIF\x00\x01\x01\x00\x00\x01"), &FileType::Jpeg},
        {"JFIF of another version", lit("\xFF\xD8\xFF\xE0\x00\x10JFIF\x00\x02"), &FileType::Jpeg},
        {"bare APP0", lit("\xFF\xD8\xFF\xE0"), &FileType::Jpeg},
        {"Exif",
         lit("\xFF\xD8\xFF\xE1\x1F\xFE"
             "Exif\x00\x00MM\x00*"),
         &FileType::Jpeg},
        {"APP1 without Exif", lit("\xFF\xD8\xFF\xE1\x01\x00http://ns"), nullptr},
        {"quantisation table first", lit("\xFF\xD8\xFF\xDB\x00\x43"), &FileType::Jpeg},
        {"Adobe", lit("\xFF\xD8\xFF\xEE\x00\x0E"), &FileType::Jpeg},
        {"three JPEG bytes", lit("\xFF\xD8\xFF"), nullptr},
        {"WebP", riff + "WEBPVP8 ", &FileType::Webp},
        {"RIFF of another kind", riff + "AVI LIST", nullptr},
        {"RIFF alone", "RIFF", nullptr},
        {"WAVE too short", riff + "WAV", nullptr},
        {"Ogg Opus", oggOpus, &FileType::Ogg},
        {"raw Opus header", "OpusHead\x01\x02", &FileType::Ogg},
        {"BM alone", "BM", &FileType::Bmp},
        {"BM one byte in", "xBM", nullptr},
        {"caff", lit("caff\x00\x01\x00\x00"), &FileType::Caf},
        {"caf", "caf", nullptr},
        {"ID3", lit("ID3\x04\x00\x00\x00\x00\x00\x00"), &FileType::Mp3},
        {"MPEG-1 layer III", lit("\xFF\xFB\x90\x64"), &FileType::Mp3},
        {"MPEG-2 layer III", lit("\xFF\xF3"), &FileType::Mp3},
        {"MPEG-2 without CRC", lit("\xFF\xF2\x10"), &FileType::Mp3},
        {"MPEG-2.5", lit("\xFF\xE3\x18"), &FileType::Mp3},
        {"MPEG-1 with CRC", lit("\xFF\xFA\x90"), &FileType::Mp3},
        {"one sync byte", "\xFF", nullptr},
        {"text", "hello world, not an image", nullptr},
        {"PDF", "%PDF-1.7\n", nullptr},
        {"empty", "", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        record_fuzz_seed("file_type_fuzz", c.bytes);
        const std::string expected = c.expected ? str(c.expected->extensions[0]) : "none";

        const auto fromBytes = FileTypeDetector::detect(bytesOf(c.bytes));
        EXPECT_EQ(name(fromBytes), expected);
        if (c.expected && fromBytes) {
            EXPECT_TRUE(*fromBytes == *c.expected);
        }

        const std::string file = folder / "sample";
        writeFile(file, c.bytes);
        EXPECT_EQ(name(FileTypeDetector::detect(pathOf(file))), expected);

        Blob stream{krel::array<unsigned char>(bytesOf(c.bytes))};
        stream.seek_to(3);
        EXPECT_EQ(name(FileTypeDetector::detect(stream)), expected);
        EXPECT_EQ(stream.position(), 3);

        Trickle trickle(c.bytes);
        EXPECT_EQ(name(FileTypeDetector::detect(trickle)), expected);
        EXPECT_LE(trickle.consumed(), 12u);
    }
    EXPECT_EQ(FileTypeDetector::detect(bytesOf(oggOpus))->mimeTypes[0].subtype, "opus");
}

// The table as callers rely on it: preferred names first, lower-case extensions that the store's own
// extension table never contradicts, and equality that tells the types apart.
TEST_F(FileTypeDetectorTest, TypesNameThemselvesConsistently) {
    const FileTypeDetector& d = FileTypeDetector::instance();
    const FileType* constants[] = {&FileType::Jpeg, &FileType::Png, &FileType::Webp, &FileType::Bmp,
                                   &FileType::Wav,  &FileType::Caf, &FileType::Ogg,  &FileType::Mp3};
    ASSERT_EQ(d.types().size(), 8);
    EXPECT_EQ(d.maxHeaderLength(), 12);
    for (std::int32_t i = 0; i < 8; ++i) {
        const FileType& t = *constants[i];
        SCOPED_TRACE(str(t.extensions[0]));
        EXPECT_TRUE(d.types()[i] == t);
        for (std::int32_t j = 0; j < 8; ++j)
            EXPECT_EQ(t == *constants[j], i == j);
        ASSERT_FALSE(t.mimeTypes.empty());
        for (const auto& m : t.mimeTypes) {
            EXPECT_TRUE(m.is_valid());
            EXPECT_TRUE(m.is_image() || m.is_audio());
            EXPECT_EQ(m.is_image(), t.mimeTypes[0].is_image());
        }
        for (const krel::string& e : t.extensions) {
            for (char ch : e)
                EXPECT_TRUE((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9')) << str(e);
            krel::mime::content_type fromName;
            ASSERT_TRUE(Rurezizer::mimeTypeFromExtension(e, fromName));
            const std::string text = mimeText(fromName);
            bool listed = text == "application/octet-stream";
            for (const auto& m : t.mimeTypes)
                listed = listed || mimeText(m) == text;
            EXPECT_TRUE(listed) << str(e) << " is " << text;
        }
        // A signature is found again in the bytes it describes, its wildcards filled with anything.
        for (const auto& s : t.signatures) {
            std::string sample;
            for (const auto& b : s.pattern)
                sample.push_back(static_cast<char>(b ? *b : 0x5A));
            EXPECT_TRUE(FileTypeDetector::detect(bytesOf(sample)) == t) << sample;
        }
    }
    EXPECT_EQ(mimeText(FileType::Ogg.mimeTypes[0]), "audio/opus");
    FileType changed = FileType::Png;
    (void)changed.mimeTypes[0].parse(krel::string_ref("image/png; x=1"));
    EXPECT_FALSE(changed == FileType::Png);
    changed = FileType::Png;
    changed.signatures[0].pattern[7] = krel::optional<unsigned char>();
    EXPECT_FALSE(changed == FileType::Png);
}

// A path that names no regular file gives nothing, and at once: above all a FIFO nobody writes to,
// whose plain open would wait for ever.
TEST_F(FileTypeDetectorTest, PathsThatAreNoRegularFileGiveNothingAtOnce) {
    const std::string png = lit("\x89PNG\r\n\x1a\n") + "rest of it";
    writeFile(folder / "real.png", png);
    writeFile(folder / "empty", "");
    writeFile(folder / "text.txt", "just some text that is longer than any header");
    ASSERT_EQ(::mkfifo((folder / "fifo").c_str(), 0600), 0);
    fs::create_symlink(folder / "real.png", folder / "link.png");
    fs::create_symlink(folder / "fifo", folder / "link-to-fifo");
    fs::create_directory(folder / "sub.png");
    struct {
        std::string path;
        const char* expected;
    } cases[] = {
        {folder / "real.png", "png"},
        {folder / "link.png", "png"},
        {folder / "empty", "none"},
        {folder / "text.txt", "none"},
        {folder / "missing", "none"},
        {folder / "fifo", "none"},
        {folder / "link-to-fifo", "none"},
        {folder / "sub.png", "none"},
        {"/dev/zero", "none"},
        {folder / "real.png/below", "none"},
        {"", "none"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(name(FileTypeDetector::detect(pathOf(c.path))), c.expected);
    }
}

// A read that fails gives nothing, and a seekable stream goes back where it stood all the same; a
// stream that cannot seek is read from where it is.
TEST_F(FileTypeDetectorTest, StreamsThatFailOrCannotSeek) {
    for (std::int64_t good : {0, 4, 11}) {
        SCOPED_TRACE(good);
        BreaksAfter broken(good);
        broken.seek_to(2);
        EXPECT_EQ(name(FileTypeDetector::detect(broken)), "none");
        EXPECT_EQ(broken.position(), 2);
    }
    BreaksAfter whole(12);
    whole.seek_to(5);
    EXPECT_EQ(name(FileTypeDetector::detect(whole)), "png");
    EXPECT_EQ(whole.position(), 5);

    Trickle rest(lit("xx\x89PNG\r\n\x1a\n"));
    unsigned char skipped[2];
    ASSERT_EQ(rest.read(krel::array_ref<unsigned char>(skipped, 2)), 1);
    ASSERT_EQ(rest.read(krel::array_ref<unsigned char>(skipped, 2)), 1);
    EXPECT_EQ(name(FileTypeDetector::detect(rest)), "png");
}

} // namespace

namespace {

// Samples written by the encoders people make these files with, typed by the detector and by
// libmagic (`file`), whose answer must name one of the detected type's extensions; then every head of
// each file: too short a head gives nothing, and once the head is long enough the type stays.
TEST_F(FileTypeDetectorTest, EncodersFilesAgreeWithLibmagicAndTheirHeads) {
    const std::string wav = folder / "tone.wav";
    struct Sample {
        const char* name;
        std::string command; // writes folder/name
        const FileType* expected;
    } samples[] = {
        {"tone.wav", "sox -n -r 8000 -b 16 -c 1 " + shell_quote(wav) + " synth 0.05 sine 440", &FileType::Wav},
        {"tone.opus", "opusenc --quiet " + shell_quote(wav) + " " + shell_quote(folder / "tone.opus"), &FileType::Ogg},
        {"red.png", "/usr/bin/convert -size 4x4 xc:red " + shell_quote(folder / "red.png"), &FileType::Png},
        {"red.jpg", "/usr/bin/convert -size 4x4 xc:red " + shell_quote(folder / "red.jpg"), &FileType::Jpeg},
        {"red.bmp", "/usr/bin/convert -size 4x4 xc:red " + shell_quote(folder / "red.bmp"), &FileType::Bmp},
        {"red.webp", "cwebp -quiet " + shell_quote(folder / "red.png") + " -o " + shell_quote(folder / "red.webp"),
         &FileType::Webp},
        {"tone.mp3", "ffmpeg -loglevel error -y -i " + shell_quote(wav) + " " + shell_quote(folder / "tone.mp3"),
         &FileType::Mp3},
        // No ID3 tag: the file starts with a frame's sync bytes.
        {"bare.mp3",
         "ffmpeg -loglevel error -y -i " + shell_quote(wav) + " -id3v2_version 0 -write_xing 0 " +
             shell_quote(folder / "bare.mp3"),
         &FileType::Mp3},
        {"tone.caf", "ffmpeg -loglevel error -y -i " + shell_quote(wav) + " -f caf " + shell_quote(folder / "tone.caf"),
         &FileType::Caf},
    };
    for (const Sample& s : samples) {
        SCOPED_TRACE(s.name);
        int status = -1;
        const std::string out = storage_test::run(s.command + " 2>&1", status);
        ASSERT_EQ(status, 0) << out;
        const std::string bytes = read_file(folder / s.name);
        ASSERT_FALSE(bytes.empty());
        record_fuzz_seed("file_type_fuzz", bytes.substr(0, 64));

        EXPECT_EQ(name(FileTypeDetector::detect(pathOf(folder / s.name))), str(s.expected->extensions[0]));

        std::string magic = storage_test::run("file -b --mime-type " + shell_quote(folder / s.name), status);
        ASSERT_EQ(status, 0);
        while (!magic.empty() && (magic.back() == '\n' || magic.back() == ' '))
            magic.pop_back();
        krel::mime::content_type magicType;
        ASSERT_TRUE(magicType.parse(krel::string_ref(magic))) << magic;
        krel::string extension;
        ASSERT_TRUE(Rurezizer::extensionForContentType(magicType, extension));
        bool named = false;
        for (const krel::string& e : s.expected->extensions)
            named = named || e.view() == extension.view();
        // libmagic of this release has no rule for CAF and calls it a stream of bytes.
        if (s.expected == &FileType::Caf && magic == "application/octet-stream")
            named = true;
        EXPECT_TRUE(named) << "libmagic says " << magic;

        bool seen = false;
        const std::int32_t longest = FileTypeDetector::instance().maxHeaderLength();
        for (std::int32_t n = 0; n <= longest && n <= static_cast<std::int32_t>(bytes.size()); ++n) {
            SCOPED_TRACE(n);
            const std::string head = bytes.substr(0, static_cast<std::size_t>(n));
            const std::string typed = name(FileTypeDetector::detect(bytesOf(head)));
            if (seen) {
                EXPECT_EQ(typed, str(s.expected->extensions[0]));
            } else {
                EXPECT_TRUE(typed == "none" || typed == str(s.expected->extensions[0])) << typed;
            }
            seen = seen || typed != "none";
            if (n < 2) {
                EXPECT_EQ(typed, "none");
            }
        }
        EXPECT_TRUE(seen);
    }
}

} // namespace

namespace {

std::string hexOf(const Rurezizer::Filesystem::FileSignature& s) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (const auto& b : s.pattern) {
        if (!out.empty())
            out += ' ';
        if (!b) {
            out += "??";
        } else {
            out += digits[*b >> 4];
            out += digits[*b & 15];
        }
    }
    return out;
}

// The eight descriptors as the formats define them: extensions and MIME types, the preferred first,
// and every signature in order from the start of the data.
TEST_F(FileTypeDetectorTest, DescriptorsHoldTheFormatsTables) {
    using strings = std::vector<std::string>;
    struct {
        const FileType& type;
        strings extensions;
        strings mimeTypes;
        strings signatures;
    } rows[] = {
        {FileType::Jpeg,
         {"jpg", "jpeg"},
         {"image/jpeg"},
         {"FF D8 FF DB", "FF D8 FF E0 00 10 4A 46 49 46 00 01", "FF D8 FF EE", "FF D8 FF E1 ?? ?? 45 78 69 66 00 00",
          "FF D8 FF E0"}},
        {FileType::Png, {"png"}, {"image/png"}, {"89 50 4E 47 0D 0A 1A 0A"}},
        {FileType::Webp, {"webp"}, {"image/webp"}, {"52 49 46 46 ?? ?? ?? ?? 57 45 42 50"}},
        {FileType::Bmp, {"bmp", "dib"}, {"image/bmp"}, {"42 4D"}},
        {FileType::Wav, {"wav"}, {"audio/wav"}, {"52 49 46 46 ?? ?? ?? ?? 57 41 56 45"}},
        {FileType::Caf, {"caf"}, {"audio/x-caf"}, {"63 61 66 66"}},
        {FileType::Ogg, {"opus", "ogg", "oga", "ogv"}, {"audio/opus", "audio/ogg"}, {"4F 70 75 73 48 65 61 64", "4F 67 67 53"}},
        {FileType::Mp3, {"mp3"}, {"audio/mpeg"}, {"FF FB", "FF F3", "FF F2", "49 44 33", "FF E3", "FF FA"}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.extensions[0]);
        strings extensions, mimeTypes, signatures;
        for (const krel::string& e : r.type.extensions)
            extensions.push_back(str(e));
        for (const auto& m : r.type.mimeTypes)
            mimeTypes.push_back(mimeText(m));
        for (const auto& s : r.type.signatures) {
            signatures.push_back(hexOf(s));
            EXPECT_EQ(s.offset, 0);
        }
        EXPECT_EQ(extensions, r.extensions);
        EXPECT_EQ(mimeTypes, r.mimeTypes);
        EXPECT_EQ(signatures, r.signatures);
    }
}

} // namespace
