// The one-call WAV writer: header fields byte for byte, sox reading the files back (format, rate,
// channels, length and the samples themselves), the refusals, the file mode, and a full disk in a child
// under RLIMIT_FSIZE that must show as a write error with sizes that describe what reached the disk.
#include "shared/Audio/WavFileWriter.h"

#include "command_test_support.h"
#include "storage_test_support.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using namespace Rurezizer;

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::uint32_t le32(const std::string& b, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = (v << 8) | static_cast<unsigned char>(b[at + static_cast<std::size_t>(i)]);
    return v;
}

std::uint16_t le16(const std::string& b, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8);
}

struct Header {
    std::uint32_t riffSize, fmtSize, sampleRate, byteRate, dataSize;
    std::uint16_t tag, channels, blockAlign, bits;
};

Header parse(const std::string& f) {
    EXPECT_GE(f.size(), 44u);
    EXPECT_EQ(f.substr(0, 4), "RIFF");
    EXPECT_EQ(f.substr(8, 8), "WAVEfmt ");
    EXPECT_EQ(f.substr(36, 4), "data");
    return {le32(f, 4), le32(f, 16), le32(f, 24), le32(f, 28), le32(f, 40),
            le16(f, 20), le16(f, 22), le16(f, 32), le16(f, 34)};
}

std::string soxi(const std::string& flag, const std::string& path) {
    const auto r = krel_test::run_command("soxi " + flag + " " + krel_test::shell_quote(path) + " 2>&1");
    EXPECT_EQ(r.status, 0) << r.output;
    // sox warns that a float file's 16-byte format chunk lacks the extended part; the layout is ours.
    std::string out = r.output;
    if (out.rfind("soxi WARN", 0) == 0)
        out.erase(0, out.find('\n') + 1);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
        out.pop_back();
    return out;
}

TEST(WavFileWriter, FilesReadBackBySox) {
    storage_test::TempFolder folder;
    // One second of 8 kHz mono, a stereo float buffer at 48 kHz, and an odd byte count's pad byte
    // (never for 16-bit samples, so shown with the size fields of a float file instead).
    std::vector<std::int16_t> mono(8000);
    for (std::size_t i = 0; i < mono.size(); ++i)
        mono[i] = static_cast<std::int16_t>(12000 * std::sin(2 * M_PI * 1000 * static_cast<double>(i) / 8000));
    std::vector<float> stereo(480);
    for (std::size_t i = 0; i < stereo.size(); ++i)
        stereo[i] = static_cast<float>((i % 2 ? 0.25 : -0.5) * std::sin(static_cast<double>(i)));

    const std::string pcmPath = folder / "mono.wav";
    ASSERT_EQ(write_wav_file_pcm16(pcmPath.c_str(), mono.data(), 8000, mono.size(), 1), WavWriteResult::success);
    const std::string pcm = readAll(pcmPath);
    ASSERT_EQ(pcm.size(), 16044u);
    const Header h = parse(pcm);
    EXPECT_EQ(h.riffSize, 16036u);
    EXPECT_EQ(h.fmtSize, 16u);
    EXPECT_EQ(h.tag, 1);
    EXPECT_EQ(h.channels, 1);
    EXPECT_EQ(h.sampleRate, 8000u);
    EXPECT_EQ(h.byteRate, 16000u);
    EXPECT_EQ(h.blockAlign, 2);
    EXPECT_EQ(h.bits, 16);
    EXPECT_EQ(h.dataSize, 16000u);
    EXPECT_EQ(std::memcmp(pcm.data() + 44, mono.data(), 16000), 0);
    EXPECT_EQ(soxi("-r", pcmPath), "8000");
    EXPECT_EQ(soxi("-c", pcmPath), "1");
    EXPECT_EQ(soxi("-s", pcmPath), "8000");
    EXPECT_EQ(soxi("-e", pcmPath), "Signed Integer PCM");
    // sox's own reading of the samples: its raw output is the buffer we gave.
    const auto raw = krel_test::run_command("sox " + krel_test::shell_quote(pcmPath) + " -t raw -");
    EXPECT_EQ(raw.output, pcm.substr(44));

    const std::string floatPath = folder / "stereo.wav";
    ASSERT_EQ(write_wav_file_float32(floatPath.c_str(), stereo.data(), 48000, stereo.size(), 2),
              WavWriteResult::success);
    const std::string flt = readAll(floatPath);
    ASSERT_EQ(flt.size(), 44u + 1920u);
    const Header f = parse(flt);
    EXPECT_EQ(f.tag, 3);
    EXPECT_EQ(f.channels, 2);
    EXPECT_EQ(f.byteRate, 384000u);
    EXPECT_EQ(f.blockAlign, 8);
    EXPECT_EQ(f.bits, 32);
    EXPECT_EQ(f.dataSize, 1920u);
    EXPECT_EQ(f.riffSize, 36u + 1920u);
    EXPECT_EQ(soxi("-s", floatPath), "240");
    EXPECT_EQ(soxi("-e", floatPath), "Floating Point PCM");
    const auto rawFloat = krel_test::run_command("sox " + krel_test::shell_quote(floatPath) +
                                                 " -t raw -e floating-point -b 32 - 2>/dev/null");
    ASSERT_EQ(rawFloat.output.size(), 1920u);
    std::vector<float> back(480);
    std::memcpy(back.data(), rawFloat.output.data(), 1920);
    // sox carries samples as 32-bit integers inside, so floats come back within its step.
    for (std::size_t i = 0; i < back.size(); ++i)
        EXPECT_NEAR(back[i], stereo[i], 1e-6) << i;
    EXPECT_EQ(std::memcmp(flt.data() + 44, stereo.data(), 1920), 0);

    // Recordings are the user's alone.
    struct stat st {};
    ASSERT_EQ(::stat(pcmPath.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(WavFileWriter, RefusalsAndEmptyData) {
    storage_test::TempFolder folder;
    const std::int16_t one[1] = {5};
    const std::string empty = folder / "empty.wav";
    const std::string nullSamples = folder / "null.wav";
    struct {
        const char* name;
        std::string path;
        const std::int16_t* samples;
        std::uint64_t count;
        std::int32_t result;
        bool fileMade;
    } cases[] = {
        {"no path", "", one, 1, WavWriteResult::openFailed, false},
        {"missing folder", folder / "no/such/folder.wav", one, 1, WavWriteResult::openFailed, false},
        {"a folder", folder.text(), one, 1, WavWriteResult::openFailed, true},
        {"no samples", empty, one, 0, WavWriteResult::noData, true},
        {"null samples", nullSamples, nullptr, 10, WavWriteResult::noData, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const char* path = c.path.empty() ? nullptr : c.path.c_str();
        EXPECT_EQ(write_wav_file_pcm16(path, c.samples, 8000, c.count, 1), c.result);
        EXPECT_EQ(std::filesystem::exists(c.path), c.fileMade);
        if (c.result == WavWriteResult::noData) {
            const std::string f = readAll(c.path);
            ASSERT_EQ(f.size(), 44u);
            EXPECT_EQ(parse(f).riffSize, 36u);
            EXPECT_EQ(parse(f).dataSize, 0u);
            EXPECT_EQ(soxi("-s", c.path), "0");
        }
    }
}

// A full disk as a file-size limit in a child (SIGXFSZ ignored so that write fails with EFBIG): the
// writer reports a write error (no data at all when only the header fit), and the sizes in the header describe what reached the file.
TEST(WavFileWriter, FileSizeLimitGivesWriteError) {
    storage_test::TempFolder folder;
    struct {
        const char* name;
        rlim_t limit;
        std::int32_t result;
    } cases[] = {
        {"limit inside the data", 1044, WavWriteResult::writeError},
        {"limit at the end of the header", 44, WavWriteResult::noData},
        {"limit inside the header", 20, WavWriteResult::writeError},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = folder / "full.wav";
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            std::signal(SIGXFSZ, SIG_IGN);
            const rlimit limit{c.limit, c.limit};
            setrlimit(RLIMIT_FSIZE, &limit);
            std::vector<std::int16_t> samples(4000, 1234);
            _exit(write_wav_file_pcm16(path.c_str(), samples.data(), 8000, samples.size(), 1));
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), c.result);
        const std::string f = readAll(path);
        EXPECT_EQ(f.size(), c.limit);
        if (f.size() >= 44) {
            EXPECT_EQ(parse(f).dataSize, f.size() - 44);
            EXPECT_EQ(parse(f).riffSize, f.size() - 8);
            EXPECT_EQ(soxi("-s", path), std::to_string((f.size() - 44) / 2));
        }
    }
}

} // namespace
