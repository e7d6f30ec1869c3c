// The audio file sources over files made by independent tools (sox for PCM and u-law WAV, ffmpeg for
// CAF lpcm/ulaw/ima4, opusenc and ffmpeg's libopus for Ogg Opus, lame for MP3), each compared with the
// tools' own decoding (sox, ffmpeg, opusdec, mpg123); then hand-made headers that are short, lying or
// out of order.
#include "shared/Audio/AudioFileSources.h"
#include "shared/Audio/DecodingStages.h"
#include "shared/Audio/OggOpusFileSource.h"
#include "shared/Audio/SampleStages.h"
#include "shared/Ogg/OggFileWriter.h"

#include "audio_chain_test_support.h"
#include "fuzz_seed_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

using namespace audio_test;
using Player::CAFFileSource;
using Player::DurationResult;
using Player::Mp3FileSource;
using Player::OggOpusFileSource;
using Player::WAVFileSource;

void put32(Bytes& b, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        b.push_back(static_cast<unsigned char>(v >> (8 * i)));
}
void put16(Bytes& b, std::uint16_t v) {
    b.push_back(static_cast<unsigned char>(v));
    b.push_back(static_cast<unsigned char>(v >> 8));
}
void putBE(Bytes& b, std::uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i)
        b.push_back(static_cast<unsigned char>(v >> (8 * i)));
}
void append(Bytes& b, const std::string& s) {
    b.insert(b.end(), s.begin(), s.end());
}

struct Chunk {
    std::string id;
    Bytes body;
    std::int64_t declared = -1; // -1: the body's size
};

// A RIFF/WAVE file of the chunks given, each padded to an even length.
Bytes riff(const std::vector<Chunk>& chunks) {
    Bytes b;
    append(b, "RIFF");
    put32(b, 0);
    append(b, "WAVE");
    for (const auto& c : chunks) {
        append(b, c.id);
        put32(b, static_cast<std::uint32_t>(c.declared >= 0 ? c.declared : std::int64_t(c.body.size())));
        b.insert(b.end(), c.body.begin(), c.body.end());
        if (c.body.size() % 2)
            b.push_back(0);
    }
    return b;
}

Bytes fmtBody(std::uint16_t tag, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits, std::size_t extra = 0) {
    Bytes b;
    put16(b, tag);
    put16(b, channels);
    put32(b, rate);
    put32(b, rate * channels * bits / 8);
    put16(b, static_cast<std::uint16_t>(channels * bits / 8));
    put16(b, bits);
    b.insert(b.end(), extra, 0xEE);
    return b;
}

Bytes ramp(std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i)
        b[i] = static_cast<unsigned char>(i * 7 + 1);
    return b;
}

// ---- WAV ----

TEST(WAVFileSource, SoxFilesReadAsTheirSamples) {
    Fixtures f;
    struct {
        const char* name;
        const char* make;
        std::uint32_t tag, rate;
        int channels, bits;
        std::int64_t durationMs;
    } cases[] = {
        {"mono16k.wav", "-r 16000 -c 1 -b 16", 1, 16000, 1, 16, 1000},
        {"stereo44k.wav", "-r 44100 -c 2 -b 16", 1, 44100, 2, 16, 1000},
        {"ulaw8k.wav", "-r 8000 -c 1 -e u-law -b 8", 7, 8000, 1, 8, 1000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(f.run(std::string("sox -n ") + c.make + " " + f.q(c.name) +
                                      " synth 1.3 sine 440 sine 660 gain -3"));
        ASSERT_NO_FATAL_FAILURE(f.run("sox " + f.q(c.name) + " -t raw -e signed -b 16 " + f.q(std::string(c.name) + ".raw")));
        const Bytes file = f.bytes(c.name);
        record_fuzz_seed("audio_file_source_fuzz", fuzz_prefix(0), file);
        WAVFileSource source(streamOf(file), static_cast<std::int64_t>(file.size()), false);
        ASSERT_TRUE(source.isValid());
        EXPECT_EQ(source.format().formatTag, c.tag);
        EXPECT_EQ(source.format().sampleRate, c.rate);
        EXPECT_EQ(source.format().channels, c.channels);
        EXPECT_EQ(source.format().bitsPerSample, c.bits);
        EXPECT_EQ(source.duration(), (DurationResult{c.durationMs, DurationResult::known}));
        const Samples reference = f.samples(std::string(c.name) + ".raw");
        if (c.tag == 1) {
            const Bytes payload = drain(source, 999);
            EXPECT_EQ(asSamples(payload), reference);
            EXPECT_EQ(source.position(), source.length());
        } else {
            // sox expands u-law by the G.711 table (x 4); this chain scales to full 16 bits (x 32767/8158
            // in 14-bit units), so the two differ by that factor and its truncation.
            Player::ULawToLinear ulaw(&source);
            const Samples ours = asSamples(drain(ulaw, 1000));
            ASSERT_EQ(ours.size(), reference.size());
            for (std::size_t i = 0; i < ours.size(); ++i)
                ASSERT_NEAR(ours[i], reference[i] * (32767.0 / 32632.0), 2.0) << i;
            EXPECT_EQ(ulaw.length(), 2 * source.length());
        }
    }
}

TEST(WAVFileSource, HeadersFromOutsideAreCheckedBeforeUse) {
    const Bytes pcm = ramp(64);
    struct {
        const char* name;
        Bytes file;
        bool valid;
        std::int32_t length;
    } cases[] = {
        {"plain", riff({{"fmt ", fmtBody(1, 1, 8000, 16)}, {"data", pcm}}), true, 64},
        {"long fmt: first 16 bytes kept, rest skipped", riff({{"fmt ", fmtBody(1, 1, 8000, 16, 6)}, {"data", pcm}}), true, 64},
        {"odd-sized chunk before data is padded", riff({{"fmt ", fmtBody(1, 1, 8000, 16)}, {"LIST", Bytes(5, 'x')}, {"data", pcm}}), true, 64},
        {"data before fmt", riff({{"data", pcm}, {"fmt ", fmtBody(1, 1, 8000, 16)}}), false, 0},
        {"no data chunk", riff({{"fmt ", fmtBody(1, 1, 8000, 16)}, {"LIST", Bytes(8, 'x')}}), false, 0},
        {"fmt of 14 bytes", riff({{"fmt ", Bytes(14, 1)}, {"data", pcm}}), false, 0},
        {"data declares more than the file holds", riff({{"fmt ", fmtBody(1, 1, 8000, 16)}, {"data", pcm, 0xFFFFFFF0}}), true, 64},
        {"chunk size running past the end", riff({{"fmt ", fmtBody(1, 1, 8000, 16)}, {"LIST", Bytes(4, 'x'), 0x7FFFFFFF}, {"data", pcm}}), false, 0},
        {"not WAVE", [] { Bytes b = riff({{"fmt ", fmtBody(1, 1, 8000, 16)}, {"data", ramp(4)}}); b[8] = 'X'; return b; }(), false, 0},
        {"only RIFF", bytesOf("RIFF"), false, 0},
        {"empty", Bytes(), false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        record_fuzz_seed("audio_file_source_fuzz", fuzz_prefix(0), c.file);
        WAVFileSource source(streamOf(c.file), static_cast<std::int64_t>(c.file.size()), false);
        EXPECT_EQ(source.isValid(), c.valid);
        EXPECT_EQ(source.length(), c.length);
        const Bytes payload = drain(source, 10);
        if (c.valid)
            EXPECT_EQ(payload, pcm);
        else
            EXPECT_TRUE(payload.empty());
        EXPECT_EQ(source.seek(3), c.valid ? 3 : 0);
    }
}

TEST(WAVFileSource, DurationIsWholeSecondsOfTheByteRate) {
    // 2.5 s at 16,000 bytes per second.
    Bytes fmt = fmtBody(1, 1, 8000, 16);
    WAVFileSource wav(streamOf(riff({{"fmt ", fmt}, {"data", Bytes(40000, 0)}})), 40052, false);
    EXPECT_EQ(wav.duration(), (DurationResult{2000, DurationResult::known}));
    std::memset(fmt.data() + 8, 0, 4); // byte rate 0
    const Bytes zero = riff({{"fmt ", fmt}, {"data", Bytes(400, 0)}});
    WAVFileSource noRate(streamOf(zero), static_cast<std::int64_t>(zero.size()), false);
    ASSERT_TRUE(noRate.isValid());
    EXPECT_EQ(noRate.duration(), (DurationResult{0, DurationResult::undetermined}));
}

// The seek and loop rules shared by the WAV, CAF and MP3 sources.
TEST(PayloadFileSource, SeeksClampOrWrapAndLoopingReadsGoOnFromTheStart) {
    const Bytes pcm = ramp(100);
    const Bytes file = riff({{"fmt ", fmtBody(1, 1, 8000, 16)}, {"data", pcm}});
    struct {
        bool loop;
        std::int32_t to, landed;
    } seeks[] = {
        {false, 100, 99}, {false, -5, 0}, {false, 250, 99}, {false, 40, 40},
        {true, -1, 99},   {true, 100, 0}, {true, 250, 50},  {true, -200, 0}, {true, -201, 99},
    };
    for (const auto& s : seeks) {
        SCOPED_TRACE(testing::Message() << "loop " << s.loop << " seek " << s.to);
        WAVFileSource source(streamOf(file), static_cast<std::int64_t>(file.size()), s.loop);
        EXPECT_EQ(source.seek(s.to), s.landed);
        EXPECT_EQ(source.position(), s.landed);
        unsigned char b = 0;
        ASSERT_EQ(source.read(&b, 1), 1);
        EXPECT_EQ(b, pcm[static_cast<std::size_t>(s.landed)]);
    }
    unsigned char buffer[64];
    WAVFileSource once(streamOf(file), static_cast<std::int64_t>(file.size()), false);
    EXPECT_EQ(once.read(buffer, 0), 0);
    EXPECT_EQ(once.position(), 0);
    EXPECT_EQ(drain(once, 64), pcm);
    EXPECT_EQ(once.read(buffer, 64), 0);

    WAVFileSource looping(streamOf(file), static_cast<std::int64_t>(file.size()), true);
    // A read never passes the end; the one after it starts again.
    Bytes got = drain(looping, 64, 250);
    Bytes expect;
    while (expect.size() < got.size())
        expect.insert(expect.end(), pcm.begin(), pcm.end());
    expect.resize(got.size());
    EXPECT_EQ(got, expect);
}

// ---- CAF ----

TEST(CAFFileSource, FfmpegFilesDecodeAsFfmpegDecodesThem) {
    Fixtures f;
    struct {
        const char* codec;
        int channels;
        const char* formatId;
        std::uint32_t bits;
    } cases[] = {
        {"pcm_s16le", 1, "lpcm", 16}, {"pcm_s16le", 2, "lpcm", 16}, {"pcm_mulaw", 1, "ulaw", 8},
        {"adpcm_ima_qt", 1, "ima4", 4}, {"adpcm_ima_qt", 2, "ima4", 4},
    };
    ASSERT_NO_FATAL_FAILURE(f.run("sox -n -r 22050 -c 2 -b 16 " + f.q("in.wav") + " synth 0.7 sine 300 sine 1250 gain -2"));
    for (const auto& c : cases) {
        const std::string name = std::string(c.codec) + std::to_string(c.channels) + ".caf";
        SCOPED_TRACE(name);
        ASSERT_NO_FATAL_FAILURE(f.run("ffmpeg -loglevel error -y -i " + f.q("in.wav") + " -ac " + std::to_string(c.channels) +
                                      " -c:a " + c.codec + " -f caf " + f.q(name)));
        ASSERT_NO_FATAL_FAILURE(f.run("ffmpeg -loglevel error -y -i " + f.q(name) + " -f s16le " + f.q(name + ".raw")));
        const Bytes file = f.bytes(name);
        record_fuzz_seed("audio_file_source_fuzz", fuzz_prefix(1), file);
        CAFFileSource source(streamOf(file), static_cast<std::int64_t>(file.size()), false);
        ASSERT_TRUE(source.isValid());
        const auto& d = source.description();
        EXPECT_EQ(d.sampleRate, 22050.0);
        EXPECT_EQ(d.formatId, Player::CAFDescription::fourCC(*reinterpret_cast<const char(*)[5]>(c.formatId)));
        EXPECT_EQ(d.channelsPerFrame, static_cast<std::uint32_t>(c.channels));
        EXPECT_EQ(d.bitsPerChannel, c.bits);
        EXPECT_EQ(source.duration(), (DurationResult{0, DurationResult::notProvided}));
        Samples reference = f.samples(name + ".raw");
        Samples ours;
        if (std::string(c.formatId) == "lpcm") {
            ours = asSamples(drain(source, 777));
        } else if (std::string(c.formatId) == "ulaw") {
            Player::ULawToLinear ulaw(&source);
            ours = asSamples(drain(ulaw, 777));
            for (auto& s : reference)
                s = static_cast<std::int16_t>(std::lround(s * (32767.0 / 32632.0)));
        } else {
            EXPECT_EQ(d.framesPerPacket, 64u);
            EXPECT_EQ(d.bytesPerPacket, 34u * c.channels);
            Player::IMA4ToLinear ima(&source);
            EXPECT_EQ(ima.duration(), (DurationResult{0, DurationResult::notProvided}));
            ours = asSamples(drain(ima, 250));
            EXPECT_EQ(ima.length(), source.length() * 128 / 34);
            // ffmpeg interleaves the channels; this stage gives each packet's 64 samples in file order.
            if (c.channels == 2) {
                Samples blocks(reference.size());
                for (std::size_t i = 0; i < reference.size(); ++i) {
                    const std::size_t frame = i / 2, packet = frame / 64;
                    blocks[packet * 128 + (i % 2) * 64 + frame % 64] = reference[i];
                }
                reference = blocks;
            }
        }
        ASSERT_EQ(ours.size(), reference.size());
        if (std::string(c.formatId) != "ima4") {
            EXPECT_LE(maxDifference(ours, reference), std::string(c.formatId) == "ulaw" ? 1 : 0);
            continue;
        }
        // Each packet starts again from the predictor in its header; ffmpeg keeps its running
        // predictor when the header's is within 127 of it. So a packet decodes to ffmpeg's samples
        // shifted by one constant of at most 127 (the first packet by none), where nothing clamps.
        for (std::size_t start = 0; start < ours.size(); start += 64) {
            SCOPED_TRACE(start);
            const int shift = ours[start] - reference[start];
            if (start < 64 * static_cast<std::size_t>(c.channels)) {
                EXPECT_EQ(shift, 0);
            }
            EXPECT_LE(std::abs(shift), 127);
            for (std::size_t i = start; i < start + 64 && i < ours.size(); ++i)
                ASSERT_EQ(ours[i] - reference[i], shift) << i;
        }
    }
}

Bytes caf(const std::vector<std::pair<std::string, Bytes>>& chunks, std::int64_t dataDeclared = 0) {
    Bytes b;
    append(b, "caff");
    putBE(b, 0x00010000, 4);
    for (const auto& [type, body] : chunks) {
        append(b, type);
        const std::int64_t size = type == "data" && dataDeclared != 0 ? dataDeclared : std::int64_t(body.size());
        putBE(b, static_cast<std::uint64_t>(size), 8);
        b.insert(b.end(), body.begin(), body.end());
    }
    return b;
}

Bytes descBody(std::size_t extra = 0) {
    Bytes b;
    double rate = 8000;
    std::uint64_t bits;
    std::memcpy(&bits, &rate, 8);
    putBE(b, bits, 8);
    append(b, "lpcm");
    for (std::uint32_t v : {2u, 2u, 1u, 1u, 16u})
        putBE(b, v, 4);
    b.insert(b.end(), extra, 0);
    return b;
}

TEST(CAFFileSource, HeadersFromOutsideAreCheckedBeforeUse) {
    const Bytes audio = ramp(40);
    Bytes data(4, 0); // edit count
    data.insert(data.end(), audio.begin(), audio.end());
    struct {
        const char* name;
        Bytes file;
        bool valid;
        std::int32_t length;
    } cases[] = {
        {"plain", caf({{"desc", descBody()}, {"data", data}}), true, 40},
        {"long desc, free chunk between", caf({{"desc", descBody(8)}, {"free", Bytes(3, 0)}, {"data", data}}), true, 40},
        {"open data size runs to the end", caf({{"desc", descBody()}, {"data", data}}, -1), true, 40},
        {"data declares more than the file", caf({{"desc", descBody()}, {"data", data}}, 1 << 30), true, 40},
        {"data before desc", caf({{"data", data}, {"desc", descBody()}}), false, 0},
        {"short desc", caf({{"desc", Bytes(20, 0)}, {"data", data}}), false, 0},
        {"empty chunk between", caf({{"desc", descBody()}, {"free", Bytes()}, {"data", data}}), true, 40},
        {"data smaller than its edit count", caf({{"desc", descBody()}, {"data", Bytes(2, 0)}}), false, 0},
        {"not caff", bytesOf("cafe\1\0\0\0"), false, 0},
    };
    // A chunk whose 64-bit size is negative (not the open data size) stops the walk.
    Bytes negative = caf({{"desc", descBody()}});
    append(negative, "free");
    putBE(negative, 0xFFFFFFFFFFFFFF00ull, 8);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        record_fuzz_seed("audio_file_source_fuzz", fuzz_prefix(1), c.file);
        CAFFileSource source(streamOf(c.file), static_cast<std::int64_t>(c.file.size()), true);
        EXPECT_EQ(source.isValid(), c.valid);
        EXPECT_EQ(source.length(), c.length);
        const Bytes payload = drain(source, 16, 80);
        if (c.valid) {
            Bytes twice = audio;
            twice.insert(twice.end(), audio.begin(), audio.end());
            EXPECT_EQ(payload, twice);
        } else {
            EXPECT_TRUE(payload.empty());
        }
    }
    CAFFileSource refused(streamOf(negative), static_cast<std::int64_t>(negative.size()), false);
    EXPECT_FALSE(refused.isValid());
}

} // namespace
