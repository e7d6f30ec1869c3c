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

// Appends v low byte first whatever the host's byte order, as RIFF stores its numbers: 0x12345678
// becomes 78 56 34 12.
void put32(Bytes& b, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        b.push_back(static_cast<unsigned char>(v >> (8 * i)));
}
void put16(Bytes& b, std::uint16_t v) {
    b.push_back(static_cast<unsigned char>(v));
    b.push_back(static_cast<unsigned char>(v >> 8));
}
// Appends the low `bytes` bytes of v with the highest first, the order CAF uses. A negative size
// cast to unsigned keeps its two's complement form, so -1 over 8 bytes becomes eight 0xFF bytes.
void putBE(Bytes& b, std::uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i)
        b.push_back(static_cast<unsigned char>(v >> (8 * i)));
}
void append(Bytes& b, const std::string& s) {
    b.insert(b.end(), s.begin(), s.end());
}

// One chunk for riff(). `declared` lets the size field disagree with the body, which is how the
// tests build lying headers; it is 64 bits wide so that sizes up to 0xFFFFFFFF stay apart from the
// -1 that means "tell the truth".
struct Chunk {
    std::string id;
    Bytes body;
    std::int64_t declared = -1; // -1: the body's size
};

// A RIFF/WAVE file of the chunks given, each padded to an even length.
Bytes riff(const std::vector<Chunk>& chunks) {
    Bytes b;
    append(b, "RIFF");
    // The RIFF size field stays 0 in every file built here, so the cases expected to be valid also
    // show that the source does not depend on it.
    put32(b, 0);
    append(b, "WAVE");
    for (const auto& c : chunks) {
        append(b, c.id);
        put32(b, static_cast<std::uint32_t>(c.declared >= 0 ? c.declared : std::int64_t(c.body.size())));
        b.insert(b.end(), c.body.begin(), c.body.end());
        // The pad byte follows the real body size, not the declared one, and is not counted in the
        // size field. A reader has to add it itself: a 5-byte LIST body takes 6 bytes before the
        // next chunk id.
        if (c.body.size() % 2)
            b.push_back(0);
    }
    return b;
}

// Builds the 16-byte fmt body, with the byte rate at offset 8 and the block align at offset 12.
// For 8000 Hz, mono, 16 bits the byte rate is 8000 * 1 * 16 / 8 = 16000. `extra` appends filler so
// that a reader taking more than the first 16 bytes would pick up 0xEE.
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

// Test payload in which a byte tells its offset: the step of 7 is odd, so the values 1, 8, 15, ...
// do not repeat within 256 bytes. A read that starts at the wrong place, or a wrap that is off by
// one, therefore shows up as a mismatch.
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
        // 1.3 seconds of sound is reported as 1000 ms, since the duration counts whole seconds:
        // 41,600 data bytes over 32,000 bytes per second gives 1 for the 16 kHz file.
        EXPECT_EQ(source.duration(), (DurationResult{c.durationMs, DurationResult::known}));
        const Samples reference = f.samples(std::string(c.name) + ".raw");
        if (c.tag == 1) {
            // The odd read size makes reads end in the middle of a 16-bit sample, so this also
            // checks that the source hands out plain bytes without aligning them to samples.
            const Bytes payload = drain(source, 999);
            EXPECT_EQ(asSamples(payload), reference);
            EXPECT_EQ(source.position(), source.length());
        } else {
            // sox expands u-law by the G.711 table (x 4); this chain scales to full 16 bits (x 32767/8158
            // in 14-bit units), so the two differ by that factor and its truncation.
            Player::ULawToLinear ulaw(&source);
            const Samples ours = asSamples(drain(ulaw, 1000));
            ASSERT_EQ(ours.size(), reference.size());
            // The reference is scaled up before the comparison: 8158 in 14-bit units times 4 is
            // 32632, which this chain maps to 32767. A reference sample of 16316 is thus expected
            // near 16383.5, and the tolerance of 2 takes up the rounding on both sides.
            for (std::size_t i = 0; i < ours.size(); ++i)
                ASSERT_NEAR(ours[i], reference[i] * (32767.0 / 32632.0), 2.0) << i;
            // Each u-law byte expands to one 16-bit sample, hence twice the bytes.
            EXPECT_EQ(ulaw.length(), 2 * source.length());
        }
    }
}

// Each case is a small RIFF file with one thing changed. A declared data size beyond the file is
// cut to what is there, while a wrong order, a missing chunk, a short fmt or a skipped chunk that
// runs past the end makes the source invalid. An invalid source must still answer calls: length 0,
// no bytes read, and seeks that return 0.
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
        // The size passed is the real size of the bytes, which gives the source something to hold
        // the declared chunk sizes against.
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
    // 40,000 bytes over 16,000 per second is 2.5, which truncates to 2 seconds, so 2000 ms and not
    // 2500.
    EXPECT_EQ(wav.duration(), (DurationResult{2000, DurationResult::known}));
    // The byte rate is the divisor of the duration. Zero must not reach the division, and it must
    // not make the file invalid either: the samples can still be read, and just the duration is
    // undetermined.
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
    // Over 100 bytes a source that does not loop clamps to 0..99, so seeking to the length lands
    // on the last byte and not at the end. A looping one takes the target modulo the length: 250
    // becomes 50 and -201 becomes 99. As % keeps the sign in C++, a negative remainder needs the
    // length added, while -200 has remainder 0 and must stay 0 instead of becoming 100.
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
        // Reading a byte after the seek proves that the stream under the source moved too, and not
        // just the position it reports.
        unsigned char b = 0;
        ASSERT_EQ(source.read(&b, 1), 1);
        EXPECT_EQ(b, pcm[static_cast<std::size_t>(s.landed)]);
    }
    unsigned char buffer[64];
    WAVFileSource once(streamOf(file), static_cast<std::int64_t>(file.size()), false);
    // An empty read returns 0 and leaves the position alone, so the full drain that follows still
    // begins at the first byte.
    EXPECT_EQ(once.read(buffer, 0), 0);
    EXPECT_EQ(once.position(), 0);
    EXPECT_EQ(drain(once, 64), pcm);
    EXPECT_EQ(once.read(buffer, 64), 0);

    WAVFileSource looping(streamOf(file), static_cast<std::int64_t>(file.size()), true);
    // A read never passes the end; the one after it starts again.
    Bytes got = drain(looping, 64, 250);
    Bytes expect;
    // The expected bytes are whole copies of pcm cut to the size obtained, so the comparison does
    // not depend on where exactly the draining stops around 250 bytes.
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
    // One stereo input serves all the cases; ffmpeg mixes it down when a case asks for one
    // channel.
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
        // The table holds formatId as a plain pointer, which has lost the array size that fourCC
        // takes. The cast gives it back as five chars, four letters and the terminator, so every
        // formatId in the table must be a literal of exactly four letters.
        EXPECT_EQ(d.formatId, Player::CAFDescription::fourCC(*reinterpret_cast<const char(*)[5]>(c.formatId)));
        EXPECT_EQ(d.channelsPerFrame, static_cast<std::uint32_t>(c.channels));
        EXPECT_EQ(d.bitsPerChannel, c.bits);
        // The CAF source reports that it provides no duration, which differs from one that could
        // not be determined. The IMA4 stage above it has to pass that answer on unchanged.
        EXPECT_EQ(source.duration(), (DurationResult{0, DurationResult::notProvided}));
        Samples reference = f.samples(name + ".raw");
        Samples ours;
        if (std::string(c.formatId) == "lpcm") {
            ours = asSamples(drain(source, 777));
        } else if (std::string(c.formatId) == "ulaw") {
            Player::ULawToLinear ulaw(&source);
            ours = asSamples(drain(ulaw, 777));
            // Here the reference is scaled and rounded to the chain's range first, which leaves a
            // difference of at most 1 to allow for further down.
            for (auto& s : reference)
                s = static_cast<std::int16_t>(std::lround(s * (32767.0 / 32632.0)));
        } else {
            EXPECT_EQ(d.framesPerPacket, 64u);
            // An IMA4 packet holds 64 samples per channel in 34 bytes, so a stereo packet is 68
            // bytes long.
            EXPECT_EQ(d.bytesPerPacket, 34u * c.channels);
            Player::IMA4ToLinear ima(&source);
            EXPECT_EQ(ima.duration(), (DurationResult{0, DurationResult::notProvided}));
            ours = asSamples(drain(ima, 250));
            // 34 source bytes decode to 64 samples of 2 bytes, which is 128 bytes. One stereo
            // packet of 68 bytes therefore counts as 256.
            EXPECT_EQ(ima.length(), source.length() * 128 / 34);
            // ffmpeg interleaves the channels; this stage gives each packet's 64 samples in file order.
            if (c.channels == 2) {
                // Moves each interleaved sample to its place in blocks of 64 per channel. Index i
                // gives the channel as i % 2 and the frame as i / 2: for i = 131 that is channel
                // 1, frame 65, packet 1, so the sample goes to 1 * 128 + 64 + 1 = 193.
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
            // PCM has to match bit for bit. The tolerance of 1 for u-law covers the rounding of
            // the scaled reference.
            EXPECT_LE(maxDifference(ours, reference), std::string(c.formatId) == "ulaw" ? 1 : 0);
            continue;
        }
        // Each packet starts again from the predictor in its header; ffmpeg keeps its running
        // predictor when the header's is within 127 of it. So a packet decodes to ffmpeg's samples
        // shifted by one constant of at most 127 (the first packet by none), where nothing clamps.
        for (std::size_t start = 0; start < ours.size(); start += 64) {
            SCOPED_TRACE(start);
            const int shift = ours[start] - reference[start];
            // With two channels the first two blocks are the first packets of the left and the
            // right channel, and neither has an earlier predictor that ffmpeg could have kept.
            if (start < 64 * static_cast<std::size_t>(c.channels)) {
                EXPECT_EQ(shift, 0);
            }
            EXPECT_LE(std::abs(shift), 127);
            for (std::size_t i = start; i < start + 64 && i < ours.size(); ++i)
                ASSERT_EQ(ours[i] - reference[i], shift) << i;
        }
    }
}

// Builds a CAF file: the type, version 1 with flags 0, then chunks with 8-byte sizes and no
// padding between them. A `dataDeclared` other than 0 replaces the size of the data chunk alone,
// and -1 gives the open size that lets the data run to the end of the file.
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

// Builds the 32-byte description of 8000 Hz mono 16-bit PCM: the rate, the format id and five
// 32-bit numbers. `extra` makes the chunk longer than that, which a reader must skip to find the
// next chunk.
Bytes descBody(std::size_t extra = 0) {
    Bytes b;
    double rate = 8000;
    std::uint64_t bits;
    // CAF stores the rate as a big-endian double. Copying its bits into an integer lets putBE
    // order them: 8000.0 is 0x40BF400000000000, so the byte 0x40 comes first.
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
    // The 4 bytes of edit count belong to the data chunk but not to the audio, so a chunk of 44
    // bytes must give a length of 40. A data chunk of 2 bytes cannot even hold the count and is
    // refused.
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
    // As a signed number this size is -256. Added to the position it would take the walk
    // backwards, so it has to be refused before it is used.
    putBE(negative, 0xFFFFFFFFFFFFFF00ull, 8);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        record_fuzz_seed("audio_file_source_fuzz", fuzz_prefix(1), c.file);
        CAFFileSource source(streamOf(c.file), static_cast<std::int64_t>(c.file.size()), true);
        EXPECT_EQ(source.isValid(), c.valid);
        EXPECT_EQ(source.length(), c.length);
        // The source loops over 40 bytes of audio, so 80 bytes are exactly two passes. The second
        // pass must start after the edit count and not at the chunk's body, or four zero bytes
        // would appear in the middle.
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

// ---- Ogg Opus ----

class MemorySink final : public krel::serializer {
public:
    krel::seekable* as_seekable() override { return nullptr; }
    std::int32_t write(krel::array_const_ref<unsigned char> bytes) override {
        data.insert(data.end(), bytes.data(), bytes.data() + bytes.size());
        return bytes.size();
    }
    krel::optional<std::int64_t> remaining_size() override { return nullptr; }
    Bytes data;
};

// Reads pages from the start until one fails to read, at the end of the bytes or at a page that
// does not parse. The same page object is filled again each time, so the vector keeps copies.
std::vector<Rurezizer::OggPage> pagesOf(const Bytes& file) {
    krel::hidden::blob_deserializer<krel::array_const_ref<unsigned char>> source(
        krel::array_const_ref<unsigned char>(file.data(), static_cast<std::int32_t>(file.size())));
    std::vector<Rurezizer::OggPage> pages;
    Rurezizer::OggPage page;
    while (page.read(source))
        pages.push_back(page);
    return pages;
}

Bytes fileOf(std::vector<Rurezizer::OggPage>& pages) {
    MemorySink sink;
    for (auto& p : pages)
        EXPECT_TRUE(p.write(sink));
    return sink.data;
}

// Samples per channel that the file's packets decode to, whole (before any pre-skip).
std::int64_t packetFrames(const Bytes& file) {
    std::int64_t total = 0;
    auto pages = pagesOf(file);
    // The first two pages carry the stream header and the comments, so audio starts at the third.
    // This counts on the comments fitting in a single page, as they do in these fixtures.
    for (std::size_t i = 2; i < pages.size(); ++i)
        for (const auto& p : pages[i].packets())
            total += Rurezizer::opusPacketSamples(p);
    return total;
}

// One encoder run. `name` is the file it writes, and `channels` also picks which of the two WAV
// inputs replaces %in.
struct OpusFixture {
    const char* name;
    const char* make; // the encoder command, with %in and %out
    int channels;
};

const OpusFixture opusFixtures[] = {
    {"mono20.opus", "opusenc --quiet --framesize 20 %in %out", 1},
    {"stereo60.opus", "opusenc --quiet --framesize 60 %in %out", 2},
    // This opusenc stops at 60 ms frames; ffmpeg's libopus encoder writes 120 ms packets, the size
    // whose decoded samples (11,520 in stereo) outgrow the 8,192-sample ring.
    {"stereo120.opus", "ffmpeg -loglevel error -y -i %in -c:a libopus -frame_duration 120 %out", 2},
};

class OggOpusFileSourceTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(f.run("sox -n -r 48000 -c 1 -b 16 " + f.q("mono.wav") + " synth 1.5 sine 440 gain -6"));
        ASSERT_NO_FATAL_FAILURE(f.run("sox -n -r 48000 -c 2 -b 16 " + f.q("stereo.wav") +
                                      " synth 1.5 sine 440 sine 700 gain -6"));
    }
    // Encodes the fixture and decodes it with opusdec (48 kHz, no dither) into `reference`.
    Bytes make(const OpusFixture& fixture, Samples& reference) {
        // This method returns a value, so it cannot use the fatal assertions itself, which need a
        // void function. A failed command is recorded all the same, and callers must test
        // HasFatalFailure() before they use the bytes.
        std::string command = fixture.make;
        const std::string in = f.q(fixture.channels == 1 ? "mono.wav" : "stereo.wav");
        // Both placeholders must be present in the command: find would otherwise give npos, and
        // replace throws on that. The 3 and 4 are the lengths of %in and %out.
        command.replace(command.find("%in"), 3, in);
        command.replace(command.find("%out"), 4, f.q(fixture.name));
        f.run(command);
        f.run(std::string("opusdec --quiet --no-dither --rate 48000 ") + f.q(fixture.name) + " " +
              f.q(std::string(fixture.name) + ".raw"));
        reference = f.samples(std::string(fixture.name) + ".raw");
        return f.bytes(fixture.name);
    }
    Fixtures f;
};

TEST_F(OggOpusFileSourceTest, DecodesEveryPacketAsOpusdecDoesWhateverTheReadSize) {
    for (const auto& fixture : opusFixtures) {
        SCOPED_TRACE(fixture.name);
        Samples reference;
        const Bytes file = make(fixture, reference);
        ASSERT_FALSE(HasFatalFailure());
        record_fuzz_seed("audio_file_source_fuzz", fuzz_prefix(2), file);
        const std::int64_t frames = packetFrames(file);
        // 7 and 3001 are odd and split samples between reads, and 7 also spreads one packet over
        // many reads. 65,536 bytes is more than the 16,384 bytes of the ring, so one read has to
        // be filled in several rounds.
        for (std::int32_t chunk : {7, 3001, 1 << 16}) {
            SCOPED_TRACE(chunk);
            OggOpusFileSource source(streamOf(file), static_cast<std::int64_t>(file.size()), false);
            ASSERT_TRUE(source.isValid());
            EXPECT_EQ(source.channels(), fixture.channels);
            EXPECT_EQ(source.preSkip(), 312);
            const std::int64_t lastGranule = source.pages().back().granulePosition;
            // Granule positions count samples per channel at 48 kHz, so two bytes and the channel
            // count turn them into bytes. Dividing by 48 gives milliseconds: a last granule of
            // 72,312 would be reported as 1506 ms.
            EXPECT_EQ(source.length(), lastGranule * fixture.channels * 2);
            EXPECT_EQ(source.duration(), (DurationResult{lastGranule / 48, DurationResult::known}));
            const Samples ours = asSamples(drain(source, chunk));
            // Every packet, the last one whole, less the pre-skip: none lost when the ring wraps.
            EXPECT_EQ(static_cast<std::int64_t>(ours.size()), (frames - source.preSkip()) * fixture.channels);
            // opusdec ends at the last granule position; up to there the samples agree (its float
            // decoder against libopus's 16-bit one).
            ASSERT_GE(ours.size(), reference.size());
            EXPECT_LE(maxDifference(ours, reference), 2);
            EXPECT_EQ(source.position(), source.length());
            unsigned char b[4];
            EXPECT_EQ(source.read(b, 4), 0);
        }
    }
}

TEST_F(OggOpusFileSourceTest, SeeksLandOnPagesAndLoopingGoesOnFromTheFirstPage) {
    Samples reference;
    const OpusFixture& fixture = opusFixtures[1];
    const Bytes file = make(fixture, reference);
    ASSERT_FALSE(HasFatalFailure());
    const std::int32_t ch = fixture.channels;
    OggOpusFileSource source(streamOf(file), static_cast<std::int64_t>(file.size()), false);
    ASSERT_TRUE(source.isValid());
    ASSERT_GE(source.pages().size(), 2u);

    // Into the second page: the position reached is that page's start, the first page's granule.
    const std::int64_t firstGranule = source.pages()[0].granulePosition;
    // The target lies 100 frames into the second audio page. Seeks go to page starts, so the
    // source returns where it really landed, and a caller must go by that value and not by the one
    // it asked for.
    const std::int32_t reached = source.seek(static_cast<std::int32_t>((firstGranule + 100) * ch * 2));
    EXPECT_EQ(reached, firstGranule * ch * 2);
    EXPECT_EQ(source.position(), reached);
    // After the seek the pre-skip is dropped again, so the samples line up with the reference's from
    // the page's start. Like any decoder joining a stream in its middle, libopus needs about 200 ms
    // before its band energies match the encoder's again; from there the samples agree.
    const Samples after = asSamples(drain(source, 4000));
    // The reference begins after the pre-skip, and the source drops 312 frames again after the
    // seek. Both are therefore 312 frames behind the granule count, and the page's granule can be
    // used directly as a frame index into the reference.
    const std::size_t from = static_cast<std::size_t>(firstGranule) * ch;
    Samples tail(reference.begin() + static_cast<std::ptrdiff_t>(from), reference.end());
    // The comparison leaves out the first 18,000 frames, 36,000 samples in stereo or 375 ms, for
    // the decoder to settle. The tail must be longer than that, or nothing would be compared.
    ASSERT_GT(tail.size(), 48000u);
    EXPECT_GE(after.size(), tail.size());
    EXPECT_LE(maxDifference(after, tail, 18000 * ch), 2);

    // Past the last granule nothing changes.
    OggOpusFileSource again(streamOf(file), static_cast<std::int64_t>(file.size()), false);
    unsigned char b[400];
    // The read first moves the position away from 0, so that a refused seek can be told from one
    // that went back to the start.
    ASSERT_EQ(again.read(b, 400), 400);
    const std::int32_t before = again.position();
    EXPECT_EQ(again.seek(again.length() + 1000), before);

    // A looping source wraps to its first page and never reports an end.
    OggOpusFileSource looping(streamOf(file), static_cast<std::int64_t>(file.size()), true);
    // Bytes of the first pass: all decoded frames less the pre-skip, which is dropped just once at
    // the start. Later passes are longer by those 312 frames.
    const std::size_t onePass = static_cast<std::size_t>(packetFrames(file) - looping.preSkip()) * ch * 2;
    const Bytes twoAndAHalf = drain(looping, 5000, onePass * 5 / 2);
    ASSERT_GE(twoAndAHalf.size(), onePass * 5 / 2);
    // The second pass starts with the first packet again (its pre-skip frames are kept this time).
    const Samples all = asSamples(twoAndAHalf);
    Samples second(all.begin() + static_cast<std::ptrdiff_t>(onePass / 2), all.end());
    // Since the second pass keeps its pre-skip frames, the reference has to start 312 frames later
    // to line up. The zeros put in front are no real expectation: they lie within the first 2000
    // frames, which the comparison leaves out.
    Samples shifted(reference.size() + 312 * ch, 0);
    std::copy(reference.begin(), reference.end(), shifted.begin() + 312 * ch);
    // The stream's start is a start for the decoder too: it settles within a few milliseconds.
    EXPECT_LE(maxDifference(second, shifted, 2000 * ch, 60000), 2);
}

// A header that cannot be used or an audio page without a granule refuses the whole file. Damage
// further on just ends the index, and the pages before it stay playable.
TEST_F(OggOpusFileSourceTest, DamagedOrIncompleteFilesAreRefusedOrCutAtTheDamage) {
    Samples reference;
    const Bytes good = make(opusFixtures[0], reference);
    ASSERT_FALSE(HasFatalFailure());
    const auto pages = pagesOf(good);
    ASSERT_GE(pages.size(), 4u);

    // Applies one change to a copy of the parsed pages and writes them out again, so that a case
    // differs from the good file in that one respect and `pages` stays as it was for the next.
    auto edited = [&](auto change) {
        auto copy = pages;
        change(copy);
        return fileOf(copy);
    };
    Bytes badCrc = good;
    // Byte offset of the page with index 3, the fourth: the sizes of the three pages before it,
    // each with its fixed header, its segment table and its body.
    const std::size_t third = [&] {
        std::size_t at = 0;
        for (int i = 0; i < 3; ++i)
            at += pages[static_cast<std::size_t>(i)].header().size() + pages[static_cast<std::size_t>(i)].segments().size() +
                  pages[static_cast<std::size_t>(i)].body().size();
        return at;
    }();
    // 40 bytes in is past the 27 bytes of the fixed page header, so the page still begins like a
    // good one and the checksum is what shows the damage. Of the audio pages just the one with
    // index 2 comes before it, so one page is indexed.
    badCrc[third + 40] ^= 0x55;
    struct {
        const char* name;
        Bytes file;
        bool valid;
        std::size_t indexed;
    } cases[] = {
        {"whole", good, true, pages.size() - 2},
        {"only the two header pages", edited([](auto& p) { p.resize(2); }), false, 0},
        {"an audio page with granule -1", edited([](auto& p) { p[3].setGranulePosition(~0ull); }), false, 0},
        {"first page not the beginning of the stream", edited([](auto& p) { p[0].setHeaderType(0); }), false, 0},
        {"three channels", edited([](auto& p) {
             // A well-formed header packet in a first page that is otherwise right, so the channel
             // count is the one reason left to refuse the file.
             auto head = Rurezizer::makeOpusHead(3, 48000, 312);
             p[0].reset(0);
             p[0].setHeaderType(Rurezizer::OggPage::beginningOfStream);
             EXPECT_EQ(p[0].addPacket({head.data(), static_cast<std::int32_t>(head.size())}), 1);
         }), false, 0},
        {"damaged CRC in the fourth page: the index stops there", badCrc, true, 1},
        {"cut inside the last page", Bytes(good.begin(), good.end() - 10), true, pages.size() - 3},
        {"empty", Bytes(), false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        record_fuzz_seed("audio_file_source_fuzz", fuzz_prefix(2), c.file);
        OggOpusFileSource source(streamOf(c.file), static_cast<std::int64_t>(c.file.size()), true);
        EXPECT_EQ(source.isValid(), c.valid);
        EXPECT_EQ(source.pages().size(), c.indexed);
        if (!c.valid) {
            EXPECT_EQ(source.length(), 0);
            EXPECT_EQ(source.duration(), (DurationResult{0, DurationResult::undetermined}));
        }
        // 1.5 seconds of mono is about 144,000 bytes, so 200,000 can be reached just by looping.
        // The files with a shortened index must therefore wrap at their last good page and carry
        // on instead of ending at the damage.
        const Bytes got = drain(source, 999, 200000);
        if (!c.valid) {
            EXPECT_TRUE(got.empty());
            EXPECT_EQ(source.seek(1000), 0);
        } else {
            EXPECT_GE(got.size(), 200000u);
        }
    }
}

// ---- MP3 ----

// lame without its information frame (-t), so that mpg123 and this chain play the same frames.
class Mp3SourceTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(f.run("sox -D -n -r 44100 -c 2 -b 16 " + f.q("in.wav") + " synth 1.2 sine 440 sine 550 gain -6"));
    }
    // --no-gapless keeps the encoder's delay and padding in mpg123's output. This chain plays
    // every frame in full, so without that option the two sample counts would differ. As in the
    // Opus fixture, callers check HasFatalFailure() afterwards.
    Bytes make(const std::string& name, const std::string& lame, Samples& reference) {
        f.run("lame --quiet -t " + lame + " " + f.q("in.wav") + " " + f.q(name));
        f.run("mpg123 -q --no-gapless -s " + f.q(name) + " > " + f.q(name + ".raw"));
        reference = f.samples(name + ".raw");
        return f.bytes(name);
    }
    Fixtures f;
};

TEST_F(Mp3SourceTest, FramesDecodeAsMpg123DecodesThemAfterAnyTag) {
    struct {
        const char* name;
        const char* lame;
        int channels, rate, bitrate;
        std::int64_t tagged; // bytes before the first frame
        DurationResult duration;
    } cases[] = {
        {"plain.mp3", "-b 128", 2, 44100, 128000, 0, {}},
        {"mono.mp3", "-b 64 -m m --resample 22.05", 1, 22050, 64000, 0, {}},
        // lame writes a TLEN frame of its own with the real length.
        {"tlen.mp3", "-b 96 --resample 44.1 --id3v2-only --tt Fixture", 2, 44100, 96000, -1, {1200, DurationResult::known}},
    };
    // The cases are not const because the expected duration of the untagged files is filled in
    // below, once their size is known.
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        Samples reference;
        const Bytes file = make(c.name, c.lame, reference);
        ASSERT_FALSE(HasFatalFailure());
        record_fuzz_seed("audio_file_source_fuzz", fuzz_prefix(3), Bytes(file.begin(), file.begin() + std::min<std::ptrdiff_t>(file.size(), 6000)));
        Mp3FileSource source(streamOf(file), static_cast<std::int64_t>(file.size()), false);
        ASSERT_TRUE(source.isValid());
        EXPECT_EQ(source.channels(), c.channels);
        EXPECT_EQ(source.sampleRate(), c.rate);
        EXPECT_EQ(source.bitrate(), c.bitrate);
        if (c.tagged < 0) {
            // The ID3v2 tag: 10 bytes and its synchsafe size.
            const std::int64_t tag = 10 + ((file[6] & 0x7F) << 21 | (file[7] & 0x7F) << 14 | (file[8] & 0x7F) << 7 | (file[9] & 0x7F));
            EXPECT_EQ(source.startOffset(), tag);
        } else {
            EXPECT_EQ(source.startOffset(), c.tagged);
            // Bytes times 8 bits times 1000 ms over the bitrate: 19,200 bytes at 128,000 bit/s are
            // 1200 ms.
            c.duration = {static_cast<std::int64_t>(file.size()) * 8000 / c.bitrate, DurationResult::known};
        }
        EXPECT_EQ(source.length(), static_cast<std::int32_t>(file.size() - source.startOffset()));

        Player::Mp3ToLinear mp3(&source);
        // A duration asked in the middle leaves the reading where it was.
        Bytes first(10000);
        // The first 10,000 bytes are joined with the rest after the duration call. If looking for
        // a TLEN frame had moved the source, the samples from there on would no longer match the
        // reference.
        ASSERT_EQ(mp3.read(first.data(), 10000), 10000);
        EXPECT_EQ(mp3.duration(), c.duration);
        Bytes rest = drain(mp3, 3333);
        first.insert(first.end(), rest.begin(), rest.end());
        const Samples ours = asSamples(first);
        ASSERT_EQ(ours.size(), reference.size());
        // The decoder's own tolerance against mpg123 (16-bit synthesis with error feedback).
        EXPECT_LE(maxDifference(ours, reference), 6);
        unsigned char b[8];
        // At its end the decoding stage returns -1, where the file sources return 0.
        EXPECT_EQ(mp3.read(b, 8), -1);
        // The estimated positions follow the source's bytes.
        EXPECT_EQ(mp3.position(), mp3.length());
        // The length is an estimate from the source's bytes and the bitrate, not a count of
        // frames, so it is held to within 2% of the real size.
        EXPECT_NEAR(mp3.length(), static_cast<double>(reference.size() * 2), reference.size() * 2 * 0.02);
    }
}

TEST_F(Mp3SourceTest, TaggedFilesLoopAndTrailingJunkEndsTheStream) {
    Samples reference;
    Bytes file = make("tagged.mp3", "-b 128 --id3v2-only --tt Loop", reference);
    ASSERT_FALSE(HasFatalFailure());
    // Looping a tagged file wraps at the end of the stream back to its first frame, not silence.
    {
        Mp3FileSource source(streamOf(file), static_cast<std::int64_t>(file.size()), true);
        ASSERT_TRUE(source.isValid());
        Player::Mp3ToLinear mp3(&source);
        // The reference counts samples, so one pass is twice that in bytes and two passes are four
        // times. The 8192 bytes on top make sure the second pass is complete.
        const Samples twice = asSamples(drain(mp3, 4096, reference.size() * 4 + 8192));
        ASSERT_GE(twice.size(), reference.size() * 2);
        // The second pass decodes its first frame from the end's reservoir, then settles.
        Samples second(twice.begin() + static_cast<std::ptrdiff_t>(reference.size()), twice.end());
        // The first two frames of the second pass are left out, 1152 samples for each of two
        // channels, or 4608 values in all.
        EXPECT_LE(maxDifference(second, reference, 1152 * 2 * 2, reference.size() - 1152 * 4), 6);
    }
    // Three bytes of junk after the last frame: every frame, then -1, nothing read past the buffers.
    for (const Bytes& junk : {Bytes{0xFF, 0xFB, 0x90}, Bytes{1, 2, 3}}) {
        Bytes damaged = file;
        damaged.insert(damaged.end(), junk.begin(), junk.end());
        Mp3FileSource source(streamOf(damaged), static_cast<std::int64_t>(damaged.size()), false);
        ASSERT_TRUE(source.isValid());
        Player::Mp3ToLinear mp3(&source);
        const Samples ours = asSamples(drain(mp3, 5000));
        EXPECT_EQ(ours.size(), reference.size());
        EXPECT_LE(maxDifference(ours, reference), 6);
        unsigned char b[4];
        EXPECT_EQ(mp3.read(b, 4), -1);
        // Even after the end an empty read gives 0 and not -1.
        EXPECT_EQ(mp3.read(b, 0), 0);
    }
    // A seek lands near the byte the bitrate estimates and decoding goes on from a frame there.
    {
        Mp3FileSource source(streamOf(file), static_cast<std::int64_t>(file.size()), false);
        Player::Mp3ToLinear mp3(&source);
        // The number of 16-bit samples equals half the number of bytes, so used as a byte position
        // it is the middle of the decoded stream.
        const std::int32_t half = static_cast<std::int32_t>(reference.size());
        const std::int32_t landed = mp3.seek(half);
        // At 128 kbit/s one source byte stands for about 11 decoded bytes (176,400 over 16,000 per
        // second), so a landing cannot be exact to the byte. 64 allows for a handful of source
        // bytes.
        EXPECT_NEAR(landed, half, 64);
        const Bytes rest = drain(mp3, 4000);
        // The other half should remain, give or take two decoded frames of 1152 * 2 channels * 2
        // bytes = 4608 bytes each, because decoding resumes at a frame boundary.
        EXPECT_NEAR(static_cast<double>(rest.size()), static_cast<double>(reference.size()), 1152 * 2 * 2 * 2);
    }
    // Not MP3 at all, or a tag that claims the whole file.
    Bytes noFrames(5000, 0x20);
    Bytes allTag = file;
    // Four bytes of 0x7F are the largest synchsafe size, 268,435,455, far beyond the end of the
    // file, which leaves no room for a frame. Both sources loop, so the read below also shows that
    // an invalid one returns 0 and does not keep wrapping.
    allTag[6] = allTag[7] = allTag[8] = allTag[9] = 0x7F;
    for (const Bytes* bad : {&noFrames, &allTag}) {
        Mp3FileSource source(streamOf(*bad), static_cast<std::int64_t>(bad->size()), true);
        EXPECT_FALSE(source.isValid());
        unsigned char b[4];
        EXPECT_EQ(source.read(b, 4), 0);
    }
}

TEST(Mp3FileSource, DurationWithoutTlenComesFromSizeAndBitrate) {
    // One MPEG-1 Layer III frame header (128 kbit/s, 44.1 kHz, 417 bytes) at the start of 960,000 bytes.
    Bytes file(960000, 0);
    const unsigned char header[] = {0xFF, 0xFB, 0x90, 0x64};
    std::memcpy(file.data(), header, 4);
    // The second header sits where the first frame ends: 144 * 128000 / 44100 is 417 without
    // padding. A search that wants a following frame to confirm the first one finds it there.
    std::memcpy(file.data() + 417, header, 4);
    Mp3FileSource source(streamOf(file), static_cast<std::int64_t>(file.size()), false);
    ASSERT_TRUE(source.isValid());
    EXPECT_EQ(source.bitrate(), 128000);
    // 960,000 bytes * 8 / 128,000 bit/s is 60 seconds.
    EXPECT_EQ(source.duration(), (DurationResult{60000, DurationResult::known}));
    // A tag without TLEN gives the same estimate over the whole file.
    Bytes tagged = {'I', 'D', '3', 3, 0, 0, 0, 0, 0, 20};
    append(tagged, "TIT2");
    tagged.insert(tagged.end(), {0, 0, 0, 3, 0, 0, 0, 'a', 'b'});
    tagged.resize(30, 0);
    // Dropping 30 bytes at the end keeps the file at 960,000 bytes, so the estimate stays at
    // 60,000 ms.
    tagged.insert(tagged.end(), file.begin(), file.end() - 30);
    Mp3FileSource withTag(streamOf(tagged), static_cast<std::int64_t>(tagged.size()), false);
    ASSERT_TRUE(withTag.isValid());
    EXPECT_EQ(withTag.startOffset(), 30);
    EXPECT_EQ(withTag.duration(), (DurationResult{60000, DurationResult::known}));

    // A TLEN frame (encoding byte, then the decimal milliseconds) after another frame, in ID3v2.3 and
    // v2.4 (synchsafe frame sizes), and one whose text is no number.
    struct {
        unsigned char version;
        std::string text;
        DurationResult expect;
    } tlens[] = {
        {3, "183000", {183000, DurationResult::known}},
        {4, "183000", {183000, DurationResult::known}},
        {3, "x", {60000, DurationResult::known}},
    };
    for (const auto& t : tlens) {
        SCOPED_TRACE(t.text);
        Bytes body;
        append(body, "TIT2");
        body.insert(body.end(), {0, 0, 0, 3, 0, 0, 0, 'a', 'b'});
        append(body, "TLEN");
        // The size counts the encoding byte and the text, 7 for "183000". Sizes below 128 are
        // written the same way plain and synchsafe, so one layout serves both versions.
        body.insert(body.end(), {0, 0, 0, static_cast<unsigned char>(t.text.size() + 1), 0, 0, 0});
        append(body, t.text);
        // The tag size is written as a single byte, which holds as long as the frames stay under
        // 128 bytes; here they take 30 at most.
        Bytes withTlen = {'I', 'D', '3', t.version, 0, 0, 0, 0, 0, static_cast<unsigned char>(body.size())};
        withTlen.insert(withTlen.end(), body.begin(), body.end());
        // The total is kept at 960,000 bytes again, so the case whose text is no number falls back
        // to the 60,000 ms estimate.
        withTlen.insert(withTlen.end(), file.begin(), file.end() - static_cast<std::ptrdiff_t>(withTlen.size()));
        record_fuzz_seed("audio_file_source_fuzz", fuzz_prefix(3), Bytes(withTlen.begin(), withTlen.begin() + 1000));
        Mp3FileSource source(streamOf(withTlen), static_cast<std::int64_t>(withTlen.size()), false);
        ASSERT_TRUE(source.isValid());
        EXPECT_EQ(source.duration(), t.expect);
    }
}

// ---- Failing and changing streams ----

// A stream over bytes that raises (as a file stream does when its system call fails) once `budget`
// bytes have been read, or on every seek once `failSeeks` is set.
class FailingStream final : public krel::seekable, public krel::deserializer {
public:
    FailingStream(Bytes bytes, std::int64_t budget) : _bytes(std::move(bytes)), _budget(budget) {}
    // The other two seeks go through this one, so failSeeks covers all three. The position is not
    // checked against the size; read() deals with one past the end.
    std::int64_t seek_to(std::int64_t p) override {
        if (failSeeks)
            krel::raise(krel::general_exception("seek failed"), KREL_LOCATION);
        _position = p;
        return p;
    }
    std::int64_t seek_by(std::int64_t offset) override { return seek_to(_position + offset); }
    std::int64_t seek_from_end(std::int64_t offset) override {
        return seek_to(static_cast<std::int64_t>(_bytes.size()) + offset);
    }
    krel::seekable* as_seekable() override { return this; }
    std::int32_t read(krel::array_ref<unsigned char> buffer) override {
        // The budget is spent across all reads, the header's included. The read that uses it up is
        // merely short, and the one after it raises, even if no data would be left anyway.
        if (_budget <= 0)
            krel::raise(krel::general_exception("read failed"), KREL_LOCATION);
        const std::int64_t left = std::max<std::int64_t>(0, static_cast<std::int64_t>(_bytes.size()) - _position);
        const std::int32_t n = static_cast<std::int32_t>(std::min<std::int64_t>({left, buffer.size(), _budget}));
        std::memcpy(buffer.data(), _bytes.data() + _position, static_cast<std::size_t>(n));
        _position += n;
        _budget -= n;
        return n;
    }
    krel::optional<std::int64_t> remaining_size() override { return nullptr; }
    bool failSeeks = false;

private:
    Bytes _bytes;
    std::int64_t _budget;
    std::int64_t _position = 0;
};

TEST(AudioFileSources, AFailingStreamEndsReadsShortInsteadOfRaising) {
    Fixtures f;
    ASSERT_NO_FATAL_FAILURE(f.run("sox -n -r 48000 -c 1 -b 16 " + f.q("tone.wav") + " synth 0.5 sine 440"));
    ASSERT_NO_FATAL_FAILURE(f.run("opusenc --quiet " + f.q("tone.wav") + " " + f.q("tone.opus")));
    const Bytes wav = f.bytes("tone.wav");
    const Bytes opus = f.bytes("tone.opus");
    // The budgets fail at the first read, inside the header, and 1000 bytes into the samples. The
    // WAV header sox writes here is 44 bytes long, so just the last budget gives a valid source,
    // which then delivers exactly 1000 bytes.
    for (std::int64_t budget : {0, 20, 44 + 1000}) {
        SCOPED_TRACE(budget);
        auto stream = std::make_unique<FailingStream>(wav, budget);
        // The source takes over the stream, so this pointer is good for as long as `source` lives.
        // It is kept to switch on the failing seeks after construction.
        FailingStream* raw = stream.get();
        WAVFileSource source(krel::deserializer2(krel::auto_ptr<krel::deserializer>(stream.release())),
                             static_cast<std::int64_t>(wav.size()), true);
        EXPECT_EQ(source.isValid(), budget > 44);
        // The source loops, so a failed read must count as an end. If it were taken for the end of
        // the data, the source would try to wrap and go on.
        const Bytes got = drain(source, 300);
        EXPECT_EQ(got.size(), budget > 44 ? 1000u : 0u);
        raw->failSeeks = true;
        // A seek whose stream raises reports 0 and lets no exception out.
        EXPECT_EQ(source.seek(100), 0);
    }
    // The Ogg source indexes the whole file first; a stream that fails later ends the decoding.
    {
        // Indexing uses up the size of the file, which leaves 3000 bytes for decoding. Half a
        // second of mono is 48,000 bytes, so getting fewer, though more than none, shows that
        // decoding began and then stopped at the failure even with looping on.
        auto stream = std::make_unique<FailingStream>(opus, static_cast<std::int64_t>(opus.size()) + 3000);
        OggOpusFileSource source(krel::deserializer2(krel::auto_ptr<krel::deserializer>(stream.release())),
                                 static_cast<std::int64_t>(opus.size()), true);
        ASSERT_TRUE(source.isValid());
        const Bytes got = drain(source, 4000, 1 << 20);
        EXPECT_GT(got.size(), 0u);
        EXPECT_LT(got.size(), 48000u);
    }
    // Without a seekable side nothing is valid.
    class Unseekable final : public krel::deserializer {
    public:
        krel::seekable* as_seekable() override { return nullptr; }
        std::int32_t read(krel::array_ref<unsigned char>) override { return 0; }
        krel::optional<std::int64_t> remaining_size() override { return nullptr; }
    };
    WAVFileSource wavSource(krel::deserializer2(krel::auto_ptr<krel::deserializer>(new Unseekable)), 100, false);
    OggOpusFileSource oggSource(krel::deserializer2(krel::auto_ptr<krel::deserializer>(new Unseekable)), 100, false);
    EXPECT_FALSE(wavSource.isValid());
    EXPECT_FALSE(oggSource.isValid());
}

} // namespace
