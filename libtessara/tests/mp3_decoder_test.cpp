// The Layer III decoder against streams made by lame and decoded by mpg123 (both run by the test on
// files it writes itself), against hand-made frame headers, and against damaged and hostile input.

#include "shared/Audio/Mp3Decoder.h"
#include "shared/Audio/WavFileWriter.h"

#include "fuzz_seed_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using namespace Rurezizer;
using Bytes = std::vector<unsigned char>;

constexpr const char* fuzzTarget = "mp3_decoder_fuzz";

Bytes readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool haveTool(const char* name) {
    const std::string command = std::string("command -v ") + name + " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "mp3-decoder-XXXXXX").string();
        if (::mkdtemp(pattern.data()))
            path_ = pattern;
    }
    ~TempDir() {
        std::error_code ec;
        if (!path_.empty())
            std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// A signal that exercises long and short blocks: a rising chirp on the first channel with a burst of
// noise every quarter second (encoders switch to short blocks there), a steady tone and faint noise on
// the second.
std::vector<std::int16_t> testSignal(int rate, int channels, double seconds) {
    std::vector<std::int16_t> pcm;
    const int frames = static_cast<int>(rate * seconds);
    const double pi = 3.14159265358979323846;
    const double top = rate / 2.5;
    unsigned seed = 1;
    auto noise = [&seed] {
        seed = seed * 1103515245u + 12345u;
        return static_cast<double>((seed >> 8) & 0xFFFF) / 32768.0 - 1.0;
    };
    for (int i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / rate;
        double a = 0.45 * std::sin(2 * pi * (200 * t + (top - 200) * t * t / (2 * seconds)));
        if (i % (rate / 4) < 40)
            a += 0.5 * noise();
        const double b = 0.3 * std::sin(2 * pi * 440 * t) + 0.05 * noise();
        pcm.push_back(static_cast<std::int16_t>(std::lround(a * 32767)));
        if (channels == 2)
            pcm.push_back(static_cast<std::int16_t>(std::lround(b * 32767)));
    }
    return pcm;
}

struct Decoded {
    std::vector<std::int16_t> pcm;
    int frames = 0;
    int undecodable = 0;
    int sampleRate = 0;
    int channels = 0;
    int firstFramePcmSamples = 0;
    bool firstFrameIsInfo = false; // the encoder's Xing/Info frame, which players do not play
};

enum class Kernels { asCreated, portable };

// Feeds a whole stream the way the file source does: from where the last frame ended, skipping 4 bytes
// when no frame could be decoded from the rest.
Decoded decodeAll(const Bytes& stream, Kernels kernels = Kernels::asCreated) {
    Decoded out;
    Mp3DecoderPtr decoder(mp3_decoder_create());
    EXPECT_NE(decoder, nullptr);
    if (kernels == Kernels::portable)
        hidden::mp3_decoder_use_wide_kernels(decoder.get(), false);
    std::size_t pos = 0;
    while (pos + 4 <= stream.size()) {
        std::int16_t pcm[mp3_max_samples_per_frame];
        mp3_frame_info info;
        const std::int32_t used = mp3_decoder_decode(decoder.get(), stream.data() + pos,
                                                     static_cast<std::int32_t>(stream.size() - pos), pcm, &info);
        if (used <= 0) {
            pos += 4;
            continue;
        }
        EXPECT_LE(static_cast<std::size_t>(used), stream.size() - pos);
        EXPECT_LE(info.frameSize, used);
        if (out.frames == 0) {
            const std::size_t frameStart = pos + static_cast<std::size_t>(used - info.frameSize);
            const std::string text(stream.begin() + static_cast<std::ptrdiff_t>(frameStart),
                                   stream.begin() + static_cast<std::ptrdiff_t>(frameStart + std::min(info.frameSize, 64)));
            out.firstFrameIsInfo = text.find("Xing") != std::string::npos || text.find("Info") != std::string::npos;
            out.firstFramePcmSamples = std::max(0, info.pcmBytes / 2);
        }
        ++out.frames;
        out.sampleRate = info.sampleRate;
        out.channels = info.channels;
        if (info.pcmBytes < 0)
            ++out.undecodable;
        else
            out.pcm.insert(out.pcm.end(), pcm, pcm + info.pcmBytes / 2);
        pos += static_cast<std::size_t>(used);
    }
    return out;
}

// --- Headers and frame search ---------------------------------------------------------------------------

// A frame of the given header whose side information and main data are all zero: it decodes to
// silence.
Bytes silentFrame(std::uint32_t header, int size) {
    Bytes frame(static_cast<std::size_t>(size), 0);
    frame[0] = static_cast<unsigned char>(header >> 24);
    frame[1] = static_cast<unsigned char>(header >> 16);
    frame[2] = static_cast<unsigned char>(header >> 8);
    frame[3] = static_cast<unsigned char>(header);
    return frame;
}

TEST(Mp3Decoder, FrameHeadersGiveSizeRateChannelsAndSamples) {
    struct Case {
        const char* name;
        std::uint32_t header;
        int frameSize;
        int sampleRate;
        int channels;
        int samplesPerChannel;
        int bitrate;
    } cases[] = {
        {"MPEG-1 128 kbit/s 44,100 Hz joint stereo", 0xFFFB9064, 417, 44100, 2, 1152, 128000},
        {"the same with padding", 0xFFFB9264, 418, 44100, 2, 1152, 128000},
        {"MPEG-1 mono", 0xFFFB90C4, 417, 44100, 1, 1152, 128000},
        {"MPEG-1 dual channel at 48,000 Hz", 0xFFFB9484, 384, 48000, 2, 1152, 128000},
        {"MPEG-1 with CRC at 32,000 Hz", 0xFFFA9800, 576, 32000, 2, 1152, 128000},
        {"MPEG-2 64 kbit/s 24,000 Hz", 0xFFF38444, 192, 24000, 2, 576, 64000},
        {"MPEG-2 16,000 Hz mono", 0xFFF388C0, 288, 16000, 1, 576, 64000},
        {"MPEG-2.5 8 kbit/s 8,000 Hz", 0xFFE31844, 72, 8000, 2, 576, 8000},
        {"MPEG-2.5 11,025 Hz", 0xFFE31044, 52, 11025, 2, 576, 8000},
        {"reserved version bits 01 read as MPEG-2.5", 0xFFEB1444, 48, 12000, 2, 576, 8000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes frame = silentFrame(c.header, c.frameSize);
        record_fuzz_seed(fuzzTarget, frame);
        Mp3DecoderPtr decoder(mp3_decoder_create());
        ASSERT_NE(decoder, nullptr);
        std::vector<std::int16_t> pcm(mp3_max_samples_per_frame, 0x5555);
        mp3_frame_info info;
        EXPECT_EQ(mp3_decoder_decode(decoder.get(), frame.data(), static_cast<std::int32_t>(frame.size()), pcm.data(), &info),
                  c.frameSize);
        EXPECT_EQ(info.frameSize, c.frameSize);
        EXPECT_EQ(info.sampleRate, c.sampleRate);
        EXPECT_EQ(info.channels, c.channels);
        EXPECT_EQ(info.bitrate, c.bitrate);
        ASSERT_EQ(info.pcmBytes, c.samplesPerChannel * c.channels * 2);
        const auto written = pcm.begin() + info.pcmBytes / 2;
        EXPECT_TRUE(std::all_of(pcm.begin(), written, [](std::int16_t s) { return s == 0; }));
        EXPECT_TRUE(std::all_of(written, pcm.end(), [](std::int16_t s) { return s == 0x5555; }))
            << "wrote past its frame's samples";
    }
}

TEST(Mp3Decoder, JunkBeforeAFrameIsSkippedAndCounted) {
    Bytes stream = {0x00, 0xFF, 0xFF, 0xF0, 0x12, 0xFF, 0xE0, 0xFF, 0xFB, 0xF0}; // near-headers, not headers
    const Bytes frame = silentFrame(0xFFFB9064, 417);
    stream.insert(stream.end(), frame.begin(), frame.end());
    Mp3DecoderPtr decoder(mp3_decoder_create());
    std::int16_t pcm[mp3_max_samples_per_frame];
    mp3_frame_info info;
    EXPECT_EQ(mp3_decoder_decode(decoder.get(), stream.data(), static_cast<std::int32_t>(stream.size()), pcm, &info), 417 + 10);
    EXPECT_EQ(info.frameSize, 417);
    record_fuzz_seed(fuzzTarget, stream);
}

TEST(Mp3Decoder, NoCompleteFrameGivesZero) {
    const Bytes frame = silentFrame(0xFFFB9064, 417);
    const Bytes freeFormat = silentFrame(0xFFFB0064, 417);
    const Bytes noSync = Bytes(600, 0x7F);
    struct Case {
        const char* name;
        const Bytes* bytes;
        std::int32_t length;
    } cases[] = {
        {"one byte short of the frame", &frame, 416},
        {"three bytes", &frame, 3},
        {"free format (bitrate index 0)", &freeFormat, 417},
        {"no header at all", &noSync, 600},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Mp3DecoderPtr decoder(mp3_decoder_create());
        std::int16_t pcm[mp3_max_samples_per_frame];
        mp3_frame_info info;
        info.frameSize = 1234;
        EXPECT_EQ(mp3_decoder_decode(decoder.get(), c.bytes->data(), c.length, pcm, &info), 0);
        EXPECT_EQ(info.frameSize, 1234) << "info is only filled for a frame";
    }
    std::int16_t pcm[mp3_max_samples_per_frame];
    EXPECT_EQ(mp3_decoder_decode(nullptr, frame.data(), 417, pcm, nullptr), 0);
}

// --- Streams made by an independent encoder ------------------------------------------------------------

struct Fixture {
    const char* name;
    int rate;
    int channels;
    const char* lameArguments;
};

// lame makes the stream, mpg123 its reference PCM (without gapless trimming, so that every frame after the
// encoder's information frame is compared).
class Mp3DecoderAgainstReference : public ::testing::TestWithParam<Fixture> {};

TEST_P(Mp3DecoderAgainstReference, MatchesTheReferenceWithinTolerance) {
    if (!haveTool("lame") || !haveTool("mpg123"))
        GTEST_SKIP() << "lame and mpg123 are not installed (scripts/install-deps.sh)";
    const Fixture& f = GetParam();
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    const auto wav = dir.path() / "in.wav", mp3 = dir.path() / "out.mp3", raw = dir.path() / "ref.raw";
    const auto signal = testSignal(f.rate, f.channels, 1.0);
    ASSERT_EQ(write_wav_file_pcm16(wav.c_str(), signal.data(), f.rate, signal.size(), f.channels), WavWriteResult::success);
    char resample[32];
    std::snprintf(resample, sizeof resample, "%g", f.rate / 1000.0);
    const std::string encode = std::string("lame --quiet --resample ") + resample + " " + f.lameArguments + " '" +
                               wav.string() + "' '" + mp3.string() + "'";
    ASSERT_EQ(std::system(encode.c_str()), 0) << encode;
    const std::string decode = "mpg123 -q --no-gapless -s '" + mp3.string() + "' > '" + raw.string() + "'";
    ASSERT_EQ(std::system(decode.c_str()), 0) << decode;
    const Bytes stream = readFile(mp3);
    const Bytes refBytes = readFile(raw);
    std::vector<std::int16_t> reference(refBytes.size() / 2);
    std::memcpy(reference.data(), refBytes.data(), reference.size() * 2);

    // Seeds: the stream's first frames and its ID3 tag, if any.
    record_fuzz_seed(fuzzTarget, Bytes(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(stream.size(), 3000))));

    const Decoded ours = decodeAll(stream);
    EXPECT_EQ(ours.undecodable, 0);
    EXPECT_EQ(ours.sampleRate, f.rate);
    EXPECT_EQ(ours.channels, f.channels);
    // Players do not play the encoder's information frame (not written when frames are too small to
    // hold it).
    const std::size_t skip = ours.firstFrameIsInfo ? static_cast<std::size_t>(ours.firstFramePcmSamples) : 0;
    ASSERT_EQ(ours.pcm.size() - skip, reference.size());
    double error = 0, energy = 0;
    int worst = 0;
    std::size_t worstAt = 0;
    for (std::size_t i = 0; i < reference.size(); ++i) {
        const int d = ours.pcm[skip + i] - reference[i];
        error += static_cast<double>(d) * d;
        energy += static_cast<double>(reference[i]) * reference[i];
        if (std::abs(d) > worst) {
            worst = std::abs(d);
            worstAt = i;
        }
    }
    const double rms = std::sqrt(error / static_cast<double>(reference.size()));
    EXPECT_GT(std::sqrt(energy / static_cast<double>(reference.size())), 3000.0) << "the fixture is nearly silent";
    // Fixed at first pass (worst 4, RMS 0.87 over these fixtures): the 16-bit synthesis history and its
    // error feedback against the reference's floating point.
    EXPECT_LE(worst, 6) << "at sample " << worstAt;
    EXPECT_LE(rms, 1.2);

    // The eight-lane kernels give the portable code's samples exactly, long and short blocks alike.
    if (hidden::mp3WideKernelsAvailable()) {
        EXPECT_TRUE(decodeAll(stream, Kernels::portable).pcm == ours.pcm);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Streams, Mp3DecoderAgainstReference,
    ::testing::Values(Fixture{"Mpeg1JointStereo44100", 44100, 2, "-b 128"},
                      Fixture{"Mpeg1MonoWithCrc48000", 48000, 1, "-b 64 -p"},
                      Fixture{"Mpeg1SimpleStereo32000", 32000, 2, "-b 128 -m s"},
                      Fixture{"Mpeg1DualMono44100", 44100, 2, "-b 160 -m d"},
                      Fixture{"Mpeg1Vbr48000", 48000, 2, "-V 2"},
                      // 24,000 Hz puts values into bands 17 to 19, where the band layout matters.
                      Fixture{"Mpeg2Stereo24000", 24000, 2, "-b 64"},
                      Fixture{"Mpeg2MonoVbr22050", 22050, 1, "-V 4"},
                      Fixture{"Mpeg2Stereo16000", 16000, 2, "-b 32"},
                      // Short blocks at 8,000 Hz, where region 0 ends at line 72.
                      Fixture{"Mpeg25Stereo8000", 8000, 2, "-b 16"},
                      Fixture{"Mpeg25Mono8000", 8000, 1, "-b 8"},
                      Fixture{"Mpeg25Mono11025", 11025, 1, "-b 16"},
                      Fixture{"Mpeg25Vbr12000", 12000, 2, "-V 6"},
                      Fixture{"Id3v2Tagged", 44100, 2, "-b 96 --id3v2-only --tt Fixture --ta Tester"}),
    [](const ::testing::TestParamInfo<Fixture>& info) { return std::string(info.param.name); });

// Mode extension bits only mean mid/side and intensity stereo in joint stereo: in a stereo-mode stream
// they change nothing (taking them at their word would lower both channels by 3 dB and matrix them).
TEST(Mp3Decoder, ModeExtensionOutsideJointStereoChangesNothing) {
    if (!haveTool("lame"))
        GTEST_SKIP() << "lame is not installed (scripts/install-deps.sh)";
    TempDir dir;
    const auto wav = dir.path() / "in.wav", mp3 = dir.path() / "out.mp3";
    const auto signal = testSignal(44100, 2, 0.3);
    ASSERT_EQ(write_wav_file_pcm16(wav.c_str(), signal.data(), 44100, signal.size(), 2), WavWriteResult::success);
    const std::string encode = "lame --quiet -b 128 -m s '" + wav.string() + "' '" + mp3.string() + "'";
    ASSERT_EQ(std::system(encode.c_str()), 0);
    const Bytes stream = readFile(mp3);
    // Set mode extension 2 (mid/side) in every frame header of the stereo-mode stream.
    Bytes marked = stream;
    int headers = 0;
    Mp3DecoderPtr decoder(mp3_decoder_create());
    std::size_t pos = 0;
    while (pos + 4 <= stream.size()) {
        std::int16_t pcm[mp3_max_samples_per_frame];
        mp3_frame_info info;
        const std::int32_t used = mp3_decoder_decode(decoder.get(), stream.data() + pos,
                                                     static_cast<std::int32_t>(stream.size() - pos), pcm, &info);
        if (used <= 0)
            break;
        const std::size_t header = pos + static_cast<std::size_t>(used - info.frameSize);
        ASSERT_EQ(marked[header + 3] >> 6, 0) << "lame -m s writes stereo mode";
        marked[header + 3] = static_cast<unsigned char>((marked[header + 3] & 0xCF) | 0x20);
        ++headers;
        pos += static_cast<std::size_t>(used);
    }
    ASSERT_GT(headers, 5);
    const Decoded plain = decodeAll(stream), withBits = decodeAll(marked);
    EXPECT_EQ(plain.pcm, withBits.pcm);
}

// --- Damaged and hostile input --------------------------------------------------------------------------

// One stream made once for the robustness tests.
const Bytes& encodedStream() {
    static const Bytes stream = [] {
        if (!haveTool("lame"))
            return Bytes();
        TempDir dir;
        const auto wav = dir.path() / "in.wav", mp3 = dir.path() / "out.mp3";
        const auto signal = testSignal(22050, 2, 0.4);
        if (write_wav_file_pcm16(wav.c_str(), signal.data(), 22050, signal.size(), 2) != WavWriteResult::success)
            return Bytes();
        const std::string encode = "lame --quiet --resample 22.05 -b 64 '" + wav.string() + "' '" + mp3.string() + "'";
        if (std::system(encode.c_str()) != 0)
            return Bytes();
        return readFile(mp3);
    }();
    return stream;
}

TEST(Mp3Decoder, DecodingIsDeterministicAndCutStreamsStayInBounds) {
    const Bytes& stream = encodedStream();
    if (stream.empty())
        GTEST_SKIP() << "lame is not installed (scripts/install-deps.sh)";
    const Decoded first = decodeAll(stream);
    const Decoded second = decodeAll(stream);
    EXPECT_EQ(first.pcm, second.pcm);
    EXPECT_GT(first.frames, 10);

    // Every cut of the stream (the decoder sees exactly the bytes it is given, on the heap so that the
    // address sanitizer sees a read past them) decodes to a prefix of the whole stream's frames.
    for (std::size_t cut = 0; cut < std::min<std::size_t>(stream.size(), 1400); cut += 7) {
        SCOPED_TRACE(cut);
        const Bytes part(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(cut));
        const Decoded d = decodeAll(part);
        ASSERT_LE(d.pcm.size(), first.pcm.size());
        EXPECT_TRUE(std::equal(d.pcm.begin(), d.pcm.end(), first.pcm.begin()));
    }
}

TEST(Mp3Decoder, DamagedStreamsDecodeWithoutLeavingTheirBuffers) {
    const Bytes& stream = encodedStream();
    if (stream.empty())
        GTEST_SKIP() << "lame is not installed (scripts/install-deps.sh)";
    unsigned seed = 7;
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        Bytes damaged = stream;
        // Flip bytes in side information and main data alike; every tenth round also smears a block of
        // 0xFF (sync-like bytes, maximal lengths and gains).
        for (int k = 0; k < 24; ++k) {
            seed = seed * 1103515245u + 12345u;
            damaged[(seed >> 8) % damaged.size()] ^= static_cast<unsigned char>(1u << ((seed >> 4) & 7));
        }
        if (round % 10 == 0) {
            const std::size_t at = (seed >> 3) % (damaged.size() - 64);
            std::fill(damaged.begin() + static_cast<std::ptrdiff_t>(at), damaged.begin() + static_cast<std::ptrdiff_t>(at + 64), 0xFF);
        }
        if (round < 4)
            record_fuzz_seed(fuzzTarget, Bytes(damaged.begin(), damaged.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(damaged.size(), 3000))));
        const Decoded d = decodeAll(damaged);
        EXPECT_GT(d.frames, 0);
        EXPECT_EQ(d.pcm.size() % 2, 0u);
        // Damaged values reach the clamps of every stage: both kernels clamp alike.
        if (hidden::mp3WideKernelsAvailable()) {
            EXPECT_TRUE(decodeAll(damaged, Kernels::portable).pcm == d.pcm);
        }
    }
}

// Frames whose side information claims what the data cannot hold: each still gives its byte count, and
// either its samples or −1, never a read outside the frame, the reservoir or the tables.
TEST(Mp3Decoder, HostileSideInformationIsBoundedOrRefused) {
    constexpr int undecodable = -1, either = 0;
    struct Case {
        const char* name;
        std::uint32_t header;
        int frameSize;
        std::vector<unsigned char> side; // bytes after the header
        int pcmBytes;                    // expected, or `either`
    } cases[] = {
        // main_data_begin 511 with an empty reservoir, part2_3_length 4095, big_values 511, the largest
        // tables, maximal gains and subblock gains.
        {"MPEG-1 stereo, every side bit set", 0xFFFB9064, 417, std::vector<unsigned char>(32, 0xFF), either},
        {"MPEG-1 mono, every side bit set", 0xFFFB90C4, 417, std::vector<unsigned char>(17, 0xFF), either},
        // The window-switching flag is bit 51 of the mono side information; block type 0 follows.
        {"MPEG-1 window switching with block type 0", 0xFFFB90C4, 417,
         {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
         undecodable},
        {"MPEG-2 joint stereo with intensity, every side bit set", 0xFFF38474, 192, std::vector<unsigned char>(17, 0xFF), either},
        {"MPEG-2.5 mono, every side bit set", 0xFFE318C4, 72, std::vector<unsigned char>(9, 0xFF), either},
        {"MPEG-1 stereo with CRC at 32 kbit/s, every side bit set", 0xFFFA1000, 104, std::vector<unsigned char>(34, 0xFF), either},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes frame = silentFrame(c.header, c.frameSize);
        std::copy(c.side.begin(), c.side.end(), frame.begin() + 4);
        // Main data of ones: every Huffman code as long as it gets, every sign negative.
        std::fill(frame.begin() + 4 + static_cast<std::ptrdiff_t>(c.side.size()), frame.end(), 0xFF);
        record_fuzz_seed(fuzzTarget, frame);
        Mp3DecoderPtr decoder(mp3_decoder_create());
        Mp3DecoderPtr portable(mp3_decoder_create());
        hidden::mp3_decoder_use_wide_kernels(portable.get(), false);
        mp3_frame_info info;
        // Three times: the later frames reach back into the reservoir the first one filled.
        for (int i = 0; i < 3; ++i) {
            // Exactly the frame's bytes on the heap, so that the address sanitizer sees any read past them.
            const Bytes copy = frame;
            std::vector<std::int16_t> pcm(mp3_max_samples_per_frame), pcmPortable(mp3_max_samples_per_frame);
            ASSERT_EQ(mp3_decoder_decode(decoder.get(), copy.data(), static_cast<std::int32_t>(copy.size()), pcm.data(), &info),
                      c.frameSize);
            // Maximal gains and values: the clamps decide every sample, in both kernels alike.
            mp3_frame_info portableInfo;
            ASSERT_EQ(mp3_decoder_decode(portable.get(), copy.data(), static_cast<std::int32_t>(copy.size()),
                                         pcmPortable.data(), &portableInfo),
                      c.frameSize);
            EXPECT_EQ(portableInfo.pcmBytes, info.pcmBytes);
            EXPECT_TRUE(pcm == pcmPortable);
            if (c.pcmBytes == either)
                EXPECT_TRUE(info.pcmBytes == -1 || info.pcmBytes == (c.header & 0x00080000 ? 1152 : 576) * info.channels * 2)
                    << info.pcmBytes;
            else
                EXPECT_EQ(info.pcmBytes, c.pcmBytes);
        }
    }
}

} // namespace
