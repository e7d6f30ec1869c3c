// ADPCM detection: WAV files sox writes in the three encodings, then hand-built data for the chunk walk,
// its limits and the fallback scan. The cases also seed the fuzz target of the walk.
#include "Utils/CodecTypeDetector.h"

#include "command_test_support.h"
#include "fuzz_seed_support.h"
#include "storage_test_support.h"

#include <QFile>
#include <QProcess>

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

namespace {

namespace fs = std::filesystem;

krel::filesystem2::path kpath(const fs::path& path) {
    return krel::filesystem2::path(krel::string_ref(path.string().c_str()));
}

// The braced list of chars keeps zero bytes, which a C string would end at. The low byte goes
// first: 4000 (0x0FA0) becomes A0 0F 00 00.
std::string le32(std::uint32_t v) {
    return std::string{char(v & 0xFF), char((v >> 8) & 0xFF), char((v >> 16) & 0xFF), char((v >> 24) & 0xFF)};
}

std::string le16(std::uint16_t v) {
    return std::string{char(v & 0xFF), char(v >> 8)};
}

// The size field counts the body alone; the zero byte that pads an odd body to an even length is
// not counted. A body of 25 bytes declares 25 and takes up 26.
std::string chunk(const std::string& id, const std::string& body) {
    return id + le32(std::uint32_t(body.size())) + body + (body.size() % 2 ? std::string(1, '\0') : std::string());
}

// Sixteen bytes: the format tag, one channel, 8000 Hz, 4000 bytes a second, blocks of 256 bytes
// and 4 bits a sample. The tag alone varies between cases, so it alone decides a different result.
std::string fmtBody(std::uint16_t tag) {
    return le16(tag) + le16(1) + le32(8000) + le32(4000) + le16(256) + le16(4);
}

// The declared size covers "WAVE" and the chunks but not the eight bytes before them, hence the 4.
std::string wave(const std::string& chunks) {
    return "RIFF" + le32(std::uint32_t(4 + chunks.size())) + "WAVE" + chunks;
}

std::optional<AdpcmType> detect(const std::string& data) {
    record_fuzz_seed("codec_type_detector_fuzz", data);
    return CodecTypeDetector::detectData(
        krel::array_const_ref<unsigned char>(reinterpret_cast<const unsigned char*>(data.data()), std::int32_t(data.size())));
}

// Expected both for plain PCM and for data with no usable format: the detector gives the same
// answer for the two.
constexpr std::optional<AdpcmType> none = std::nullopt;

TEST(CodecTypeDetector, WavFilesThatSoxWrites) {
    if (!krel_test::have_program("/usr/bin/sox"))
        GTEST_SKIP() << "sox is not installed (scripts/install-deps.sh)";
    storage_test::TempFolder folder;
    const struct {
        const char* encoding;
        std::optional<AdpcmType> expected;
    } cases[] = {
        {"ima-adpcm", AdpcmType::ImaAdpcm},
        {"ms-adpcm", AdpcmType::MicrosoftAdpcm},
        {"signed-integer", none},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.encoding);
        const fs::path file = folder.path() / (std::string(c.encoding) + ".wav");
        // -n is the null input, so the options after it describe the output file, and synth makes
        // the sound: 0.2 seconds of a 440 Hz sine.
        QStringList arguments = {"-n", "-r", "8000", "-c", "1", "-e", c.encoding};
        if (std::string(c.encoding) == "signed-integer")
            arguments << "-b" << "16";
        arguments << QString::fromStdString(file.string()) << "synth" << "0.2" << "sine" << "440";
        QProcess sox;
        sox.start("/usr/bin/sox", arguments);
        ASSERT_TRUE(sox.waitForFinished(30000));
        ASSERT_EQ(sox.exitCode(), 0) << sox.readAllStandardError().toStdString();
        EXPECT_EQ(CodecTypeDetector::detectFile(kpath(file)), c.expected);
        QFile read(QString::fromStdString(file.string()));
        ASSERT_TRUE(read.open(QIODevice::ReadOnly));
        // 0.2 seconds at 8000 Hz are 1600 samples, or 3200 bytes as 16-bit PCM, so 4096 bytes hold
        // the format chunk and the sound too.
        const QByteArray bytes = read.read(4096);
        EXPECT_EQ(detect(bytes.toStdString()), c.expected);
    }
}

TEST(CodecTypeDetector, TheChunkWalkItsLimitsAndTheFallbackScan) {
    const std::string data = chunk("data", std::string(64, '\x11'));
    // The two JUNK cases sit on either side of the limit, 50 * 1024 * 1024 = 52428800. One byte
    // more ends the detection with no result, though a good fmt chunk follows; the limit itself is
    // accepted, leads past the end of the data, and the scan then finds that chunk. The last case
    // shows that the scan goes on after an fmt whose tag is not ADPCM.
    const struct {
        const char* what;
        std::string input;
        std::optional<AdpcmType> expected;
    } cases[] = {
        {"MS ADPCM right after the header", wave(chunk("fmt ", fmtBody(2)) + data), AdpcmType::MicrosoftAdpcm},
        {"IMA ADPCM", wave(chunk("fmt ", fmtBody(17)) + data), AdpcmType::ImaAdpcm},
        {"PCM", wave(chunk("fmt ", fmtBody(1)) + data), none},
        {"an odd LIST chunk before fmt", wave(chunk("LIST", std::string(25, 'x')) + chunk("fmt ", fmtBody(17)) + data),
         AdpcmType::ImaAdpcm},
        {"a chunk declaring more than 50 MiB", wave("JUNK" + le32(52428801) + chunk("fmt ", fmtBody(2))), none},
        {"a chunk of exactly 50 MiB runs off the end into the scan",
         wave("JUNK" + le32(52428800) + chunk("fmt ", fmtBody(2))), AdpcmType::MicrosoftAdpcm},
        {"no RIFF header, fmt with tag 17", std::string(100, 'z') + "fmt " + le32(16) + fmtBody(17),
         AdpcmType::ImaAdpcm},
        {"fmt at the very end without its tag", std::string(20, 'z') + "fmt " + le32(16), none},
        {"11 bytes", std::string("RIFF\0\0\0\0WAV", 11), none},
        {"12 bytes of nothing", std::string(12, '\0'), none},
        {"a short WAVE header goes to the scan", std::string("RIFF\4\0\0\0WAVEfmt ", 16), none},
        {"fmt with another tag, then a real one", std::string("fmt ") + le32(16) + le16(1) + "zzfmt " + le32(16) + le16(2),
         AdpcmType::MicrosoftAdpcm},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(detect(c.input), c.expected);
    }
}

TEST(CodecTypeDetector, FilesTooSmallTooLargeOrMissing) {
    storage_test::TempFolder folder;
    const fs::path small = folder.path() / "small.wav";
    const fs::path large = folder.path() / "large.wav";
    const fs::path limit = folder.path() / "limit.wav";
    const std::string header = wave(chunk("fmt ", fmtBody(2)));
    // The cast on 11 gives the three pairs one type, without which the braced list could not be
    // deduced. The header is 36 bytes long, so the small file gets its first 11 and the others get
    // all of it.
    for (const auto& [file, size] : {std::pair{small, std::int64_t(11)}, std::pair{large, CodecTypeDetector::maximumData + 1},
                                     std::pair{limit, CodecTypeDetector::maximumData}}) {
        QFile out(QString::fromStdString(file.string()));
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(header.substr(0, std::size_t(std::min<std::int64_t>(size, std::int64_t(header.size())))).data(),
                  std::min<std::int64_t>(size, std::int64_t(header.size())));
        // Growing the file adds zeros after the header without writing them, so 100 MiB costs next
        // to no disk space.
        ASSERT_TRUE(out.resize(size)) << "a sparse file";
    }
    EXPECT_EQ(CodecTypeDetector::detectFile(kpath(small)), none);
    EXPECT_EQ(CodecTypeDetector::detectFile(kpath(large)), none) << "one byte past 100 MiB";
    EXPECT_EQ(CodecTypeDetector::detectFile(kpath(limit)), AdpcmType::MicrosoftAdpcm) << "exactly 100 MiB";
    EXPECT_EQ(CodecTypeDetector::detectFile(kpath(folder.path() / "missing.wav")), none);
    EXPECT_EQ(CodecTypeDetector::detectFile(kpath(folder.path())), none) << "a folder is no file";
}

} // namespace
