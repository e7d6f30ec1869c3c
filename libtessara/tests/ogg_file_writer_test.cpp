// The Ogg Opus writer and page reader: lacing and page layout against RFC 3533 and RFC 7845, then real
// recordings (libopus packets of a tone) checked by independent tools: ogginfo (CRCs, sequence and
// granule positions, end of stream), opusinfo (head, tags, granules) and opusdec (the decoded length
// must cover every packet written). Full disks: short sinks, and a child under RLIMIT_FSIZE.
#include "shared/Ogg/OggFileWriter.h"

#include "command_test_support.h"
#include "fuzz_seed_support.h"
#include "storage_test_support.h"

#include "krel_file.h"
#include "krel_serializer.h"

#include <gtest/gtest.h>
#include <opus/opus.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using Rurezizer::OggFileWriter;
using Rurezizer::OggPage;
using Bytes = std::vector<unsigned char>;

krel::array_const_ref<unsigned char> bytesRef(const Bytes& b) {
    return {b.data(), static_cast<std::int32_t>(b.size())};
}

// A sink into memory that takes at most `budget` bytes, like a disk that fills up.
class MemorySink final : public krel::serializer {
public:
    explicit MemorySink(std::size_t budget = SIZE_MAX) : _budget(budget) {}
    krel::seekable* as_seekable() override { return nullptr; }
    std::int32_t write(krel::array_const_ref<unsigned char> bytes) override {
        const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(bytes.size()), _budget - data.size());
        data.insert(data.end(), bytes.data(), bytes.data() + n);
        return static_cast<std::int32_t>(n);
    }
    krel::optional<std::int64_t> remaining_size() override { return nullptr; }
    Bytes data;

private:
    std::size_t _budget;
};

std::vector<OggPage> readPages(const Bytes& file, bool* allValid = nullptr) {
    krel::hidden::blob_deserializer<krel::array_const_ref<unsigned char>> source(bytesRef(file));
    std::vector<OggPage> pages;
    OggPage page;
    while (page.read(source))
        pages.push_back(page);
    if (allValid)
        *allValid = source.position() == static_cast<std::int64_t>(file.size());
    return pages;
}

// A 20 ms packet of a real CELT/SILK stream carries a TOC byte; this one says "20 ms, one frame"
// (config 19: CELT narrowband 20 ms), followed by filler bytes.
Bytes fakePacket(std::size_t size, unsigned char fill = 0x55) {
    Bytes p(size, fill);
    if (size > 0)
        p[0] = 19 << 3;
    return p;
}

TEST(OggPage, LacingFollowsRfc3533) {
    struct {
        std::size_t length;
        Bytes lacing;
    } cases[] = {
        {0, {0}},           {1, {1}},           {254, {254}},          {255, {255, 0}},
        {256, {255, 1}},    {510, {255, 255, 0}}, {512, {255, 255, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        OggPage page;
        ASSERT_EQ(page.addPacket(bytesRef(Bytes(c.length, 7))), 1);
        EXPECT_EQ(Bytes(page.segments().data(), page.segments().data() + page.segments().size()), c.lacing);
        EXPECT_EQ(page.header().data()[26], c.lacing.size());
        EXPECT_EQ(static_cast<std::size_t>(page.body().size()), c.length);
        ASSERT_EQ(page.packets().size(), 1u);
        EXPECT_EQ(static_cast<std::size_t>(page.packets()[0].size()), c.length);
    }
}

TEST(OggPage, FullSegmentTableRefusesAndKeepsThePage) {
    OggPage page;
    // 85 packets of 3 lacing values fill all 255 entries.
    for (int i = 0; i < 85; ++i)
        ASSERT_EQ(page.addPacket(bytesRef(Bytes(510, static_cast<unsigned char>(i)))), 1);
    const std::int32_t bodyBefore = page.body().size();
    EXPECT_EQ(page.addPacket(bytesRef(Bytes())), 0);
    EXPECT_EQ(page.segments().size(), 255);
    EXPECT_EQ(page.body().size(), bodyBefore);
    EXPECT_EQ(page.header().data()[26], 255);
    EXPECT_EQ(page.packets().size(), 85u);
}

TEST(OggPage, WrittenPageReadsBackAndDamageIsRefused) {
    OggPage page;
    page.reset(7);
    page.setSerialNumber(0x01020304);
    page.setGranulePosition(0x1122334455667788ull);
    page.setHeaderType(OggPage::endOfStream);
    ASSERT_EQ(page.addPacket(bytesRef(fakePacket(300))), 1);
    ASSERT_EQ(page.addPacket(bytesRef(fakePacket(17, 0xAA))), 1);
    MemorySink sink;
    ASSERT_TRUE(page.write(sink));
    record_fuzz_seed("ogg_page_fuzz", sink.data);

    bool whole = false;
    const auto pages = readPages(sink.data, &whole);
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_TRUE(whole);
    const OggPage& back = pages[0];
    EXPECT_EQ(back.sequenceNumber(), 7u);
    EXPECT_EQ(back.serialNumber(), 0x01020304u);
    EXPECT_EQ(back.granulePosition(), 0x1122334455667788ull);
    EXPECT_EQ(back.headerType(), OggPage::endOfStream);
    ASSERT_EQ(back.packets().size(), 2u);
    EXPECT_EQ(back.packets()[1].size(), 17);

    // Every kind of damage the reader must see: a flipped checksum bit, a flipped body bit, a wrong
    // capture pattern, and cuts inside the header, the segment table and the body.
    struct {
        const char* name;
        std::size_t flipAt; // byte to flip, or SIZE_MAX
        std::size_t cutTo;  // length to keep
    } damage[] = {
        {"checksum bit", 22, SIZE_MAX},
        {"body bit", sink.data.size() - 1, SIZE_MAX},
        {"capture pattern", 0, SIZE_MAX},
        {"short header", SIZE_MAX, 26},
        {"short segment table", SIZE_MAX, 28},
        {"short body", SIZE_MAX, sink.data.size() - 1},
    };
    for (const auto& d : damage) {
        SCOPED_TRACE(d.name);
        Bytes bad = sink.data;
        if (d.flipAt != SIZE_MAX)
            bad[d.flipAt] ^= 1;
        if (d.cutTo != SIZE_MAX)
            bad.resize(d.cutTo);
        record_fuzz_seed("ogg_page_fuzz", bad);
        EXPECT_TRUE(readPages(bad).empty());
    }
}

TEST(OggOpus, HeadAndTagsPackets) {
    const Bytes head = Rurezizer::makeOpusHead(2, 48000, 312);
    const Bytes expectHead = {'O', 'p', 'u', 's', 'H', 'e', 'a', 'd', 1, 2, 0x38, 1, 0x80, 0xBB, 0, 0, 0, 0, 0};
    EXPECT_EQ(head, expectHead);
    EXPECT_TRUE(Rurezizer::parseOpusHead(bytesRef(head)));
    EXPECT_FALSE(Rurezizer::parseOpusHead(bytesRef(Bytes(head.begin(), head.end() - 1))));
    Bytes notHead = head;
    notHead[0] = 'o';
    EXPECT_FALSE(Rurezizer::parseOpusHead(bytesRef(notHead)));

    const Bytes tags = Rurezizer::makeOpusTags();
    ASSERT_EQ(tags.size(), 54u);
    const std::string text(tags.begin(), tags.end());
    EXPECT_EQ(text.substr(0, 8), "OpusTags");
    EXPECT_EQ(text.substr(12, 8), "Tarvento");
    EXPECT_EQ(text.substr(28), "DESCRIPTION=Call Recording");
    EXPECT_EQ(tags[8], 8);
    EXPECT_EQ(tags[20], 1);
    EXPECT_EQ(tags[24], 26);
}

TEST(OggOpus, PacketDurationFromToc) {
    struct {
        Bytes packet;
        std::int32_t samples;
    } cases[] = {
        {{}, 0},
        {{0 << 3}, 480},             // SILK NB 10 ms
        {{3 << 3}, 2880},            // SILK NB 60 ms
        {{(3 << 3) | 1}, 5760},      // two 60 ms frames
        {{13 << 3}, 960},            // hybrid 20 ms
        {{16 << 3}, 120},            // CELT 2.5 ms
        {{(19 << 3) | 2, 1, 2}, 1920}, // two 20 ms frames of different sizes
        {{(19 << 3) | 3, 6}, 5760},  // six 20 ms frames
        {{(19 << 3) | 3, 7}, 0},     // 140 ms: over the limit
        {{(19 << 3) | 3}, 0},        // frame count byte missing
        {{(19 << 3) | 3, 0}, 0},     // no frames
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.packet));
        EXPECT_EQ(Rurezizer::opusPacketSamples(bytesRef(c.packet)), c.samples);
    }
}

// What a writer made from `packets` 20 ms packets (positions 0, 960, ...) looks like.
Bytes writeRecording(int packets, std::size_t packetSize = 40) {
    MemorySink sink;
    OggFileWriter writer(sink, 1, 48000);
    for (int i = 0; i < packets; ++i)
        EXPECT_EQ(writer.addOpusChunk(static_cast<std::uint64_t>(i) * 960, bytesRef(fakePacket(packetSize))), 1);
    EXPECT_TRUE(writer.close());
    EXPECT_FALSE(writer.failed());
    return sink.data;
}

TEST(OggFileWriter, PageLayoutOfShortAndLongRecordings) {
    struct Expected {
        std::uint32_t sequence;
        std::uint8_t type;
        std::uint64_t granule;
        std::size_t packets;
    };
    struct {
        int packets;
        std::vector<Expected> pages;
    } cases[] = {
        // Stopped before any packet: an empty end page at 0.
        {0, {{0, 2, 0, 1}, {1, 0, 0, 1}, {2, 4, 0, 0}}},
        // Under a second: everything on the end page, which ends where the last packet ends.
        {3, {{0, 2, 0, 1}, {1, 0, 0, 1}, {2, 4, 3 * 960, 3}}},
        {50, {{0, 2, 0, 1}, {1, 0, 0, 1}, {2, 4, 48000, 50}}},
        // The 51st packet starts at 48000: the first audio page goes out with 50 packets at 48000.
        {51, {{0, 2, 0, 1}, {1, 0, 0, 1}, {2, 0, 48000, 50}, {3, 4, 51 * 960, 1}}},
        {130, {{0, 2, 0, 1}, {1, 0, 0, 1}, {2, 0, 48000, 50}, {3, 0, 96000, 50}, {4, 4, 130 * 960, 30}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.packets);
        const Bytes file = writeRecording(c.packets);
        record_fuzz_seed("ogg_page_fuzz", file);
        bool whole = false;
        const auto pages = readPages(file, &whole);
        EXPECT_TRUE(whole);
        ASSERT_EQ(pages.size(), c.pages.size());
        for (std::size_t i = 0; i < pages.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(pages[i].sequenceNumber(), c.pages[i].sequence);
            EXPECT_EQ(pages[i].headerType(), c.pages[i].type);
            EXPECT_EQ(pages[i].granulePosition(), c.pages[i].granule);
            EXPECT_EQ(pages[i].packets().size(), c.pages[i].packets);
            EXPECT_EQ(pages[i].serialNumber(), OggFileWriter::serialNumber);
            EXPECT_EQ(pages[i].version(), 0);
        }
        ASSERT_GE(pages.size(), 2u);
        EXPECT_TRUE(Rurezizer::parseOpusHead(pages[0].packets()[0]));
        EXPECT_EQ(pages[1].packets()[0].size(), 54);
    }
}

TEST(OggFileWriter, ShortWritesAreReported) {
    const std::size_t whole = writeRecording(60).size();
    // Cut inside the head page, inside the tags page, inside the first audio page and in the end page.
    for (std::size_t budget : {std::size_t{10}, std::size_t{60}, std::size_t{200}, whole - 1}) {
        SCOPED_TRACE(budget);
        MemorySink sink(budget);
        OggFileWriter writer(sink, 1, 48000);
        for (int i = 0; i < 60; ++i)
            (void)writer.addOpusChunk(static_cast<std::uint64_t>(i) * 960, bytesRef(fakePacket(40)));
        EXPECT_FALSE(writer.close());
        EXPECT_TRUE(writer.failed());
        EXPECT_EQ(sink.data.size(), budget);
    }
    MemorySink sink;
    OggFileWriter writer(sink, 1, 48000);
    ASSERT_TRUE(writer.close());
    EXPECT_TRUE(writer.close()) << "a second close writes nothing more and keeps the outcome";
    EXPECT_EQ(writer.addOpusChunk(0, bytesRef(fakePacket(40))), 0) << "closed writers take no packet";
}

// Encodes `seconds` of a 440 Hz tone (stereo: 660 Hz on the right) with libopus as the recorder does
// (VOIP, 20 ms, packets of at most 512 bytes) into an Ogg file; returns the packet count.
int writeOpusFile(const std::string& path, int channels, double seconds) {
    int error = 0;
    OpusEncoder* encoder = opus_encoder_create(48000, channels, OPUS_APPLICATION_VOIP, &error);
    EXPECT_EQ(error, OPUS_OK);
    opus_encoder_ctl(encoder, OPUS_SET_BITRATE(32000));
    opus_encoder_ctl(encoder, OPUS_SET_SIGNAL(OPUS_SIGNAL_VOICE));
    opus_encoder_ctl(encoder, OPUS_SET_VBR(0));
    opus_int32 lookahead = 0;
    opus_encoder_ctl(encoder, OPUS_GET_LOOKAHEAD(&lookahead));
    EXPECT_EQ(lookahead, OggFileWriter::defaultPreSkip) << "the pre-skip the writer assumes is libopus's delay";
    krel::filesystem2::file::file_handle handle = krel::filesystem2::file::open(
        krel::string_ref(path.c_str()), krel::filesystem2::file::create_always | krel::filesystem2::file::access_write);
    EXPECT_TRUE(handle.valid());
    krel::filesystem2::file::serializer_<krel::filesystem2::file::file_handle&> sink(handle);
    OggFileWriter writer(sink, channels, 48000);
    const int packets = static_cast<int>(seconds * 50);
    std::vector<opus_int16> pcm(960 * static_cast<std::size_t>(channels));
    unsigned char packet[512];
    for (int p = 0; p < packets; ++p) {
        for (int i = 0; i < 960; ++i) {
            const double t = (p * 960 + i) / 48000.0;
            pcm[static_cast<std::size_t>(i * channels)] = static_cast<opus_int16>(10000 * std::sin(2 * M_PI * 440 * t));
            if (channels == 2)
                pcm[static_cast<std::size_t>(i * 2 + 1)] = static_cast<opus_int16>(10000 * std::sin(2 * M_PI * 660 * t));
        }
        const opus_int32 n = opus_encode(encoder, pcm.data(), 960, packet, sizeof packet);
        EXPECT_GT(n, 0);
        EXPECT_EQ(writer.addOpusChunk(static_cast<std::uint64_t>(p) * 960,
                                      krel::array_const_ref<unsigned char>(packet, n)),
                  1);
    }
    EXPECT_TRUE(writer.close());
    opus_encoder_destroy(encoder);
    (void)krel::filesystem2::file::close(handle);
    return packets;
}

TEST(OggFileWriter, IndependentToolsAcceptRecordings) {
    storage_test::TempFolder folder;
    struct {
        int channels;
        double seconds;
    } cases[] = {{1, 0.5}, {1, 3.3}, {2, 2.02}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.channels << " channels, " << c.seconds << " s");
        const std::string path = folder / "rec.ogg";
        const int packets = writeOpusFile(path, c.channels, c.seconds);
        const std::string q = krel_test::shell_quote(path);

        const auto ogginfo = krel_test::run_command("ogginfo " + q + " 2>&1");
        EXPECT_EQ(ogginfo.status, 0) << ogginfo.output;
        EXPECT_EQ(ogginfo.output.find("WARNING"), std::string::npos) << ogginfo.output;
        EXPECT_EQ(ogginfo.output.find("ERROR"), std::string::npos) << ogginfo.output;

        const auto opusinfo = krel_test::run_command("opusinfo " + q + " 2>&1");
        EXPECT_EQ(opusinfo.status, 0) << opusinfo.output;
        EXPECT_EQ(opusinfo.output.find("WARNING"), std::string::npos) << opusinfo.output;
        EXPECT_EQ(opusinfo.output.find("ERROR"), std::string::npos) << opusinfo.output;
        EXPECT_NE(opusinfo.output.find("Channels: " + std::to_string(c.channels)), std::string::npos)
            << opusinfo.output;
        EXPECT_NE(opusinfo.output.find("DESCRIPTION=Call Recording"), std::string::npos) << opusinfo.output;
        EXPECT_NE(opusinfo.output.find("Tarvento"), std::string::npos) << opusinfo.output;

        // The decoded length is the packets' length less the encoder's delay: the end page's position
        // must not trim the last packet away.
        const std::string wav = folder / "rec.wav";
        const auto opusdec = krel_test::run_command("opusdec --quiet --rate 48000 " + q + " " +
                                                    krel_test::shell_quote(wav) + " 2>&1");
        ASSERT_EQ(opusdec.status, 0) << opusdec.output;
        const auto soxi = krel_test::run_command("soxi -s " + krel_test::shell_quote(wav));
        EXPECT_EQ(std::stol(soxi.output), packets * 960L - OggFileWriter::defaultPreSkip);
        const auto channels = krel_test::run_command("soxi -c " + krel_test::shell_quote(wav));
        EXPECT_EQ(std::stoi(channels.output), c.channels);
        // The tone survives: its level on the left channel is near the 10,000 written (RMS ≈ 7,071).
        const auto stat = krel_test::run_command("sox " + krel_test::shell_quote(wav) + " -n remix 1 stat 2>&1");
        const auto at = stat.output.find("RMS     amplitude:");
        ASSERT_NE(at, std::string::npos) << stat.output;
        const double rms = std::stod(stat.output.substr(at + 18)) * 32768;
        EXPECT_NEAR(rms, 7071, 1000) << stat.output;
    }
}

// The reader against pages another writer made: opusenc's file of a sox tone (60 ms frames, stereo,
// with its own pre-skip, padding and page sizes) reads page by page to its very end.
TEST(OggPage, ReadsWhatOpusencWrote) {
    storage_test::TempFolder folder;
    const std::string wav = krel_test::shell_quote(folder / "tone.wav");
    const std::string ogg = folder / "tone.opus";
    ASSERT_EQ(krel_test::run_command("sox -n -r 48000 -b 16 -c 2 " + wav + " synth 1.5 sine 440 2>&1").status, 0);
    ASSERT_EQ(krel_test::run_command("opusenc --quiet --framesize 60 " + wav + " " + krel_test::shell_quote(ogg) +
                                     " 2>&1")
                  .status,
              0);
    std::ifstream in(ogg, std::ios::binary);
    const Bytes file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    record_fuzz_seed("ogg_page_fuzz", file);
    bool whole = false;
    const auto pages = readPages(file, &whole);
    EXPECT_TRUE(whole);
    ASSERT_GE(pages.size(), 3u);
    EXPECT_EQ(pages.front().headerType(), OggPage::beginningOfStream);
    EXPECT_TRUE(Rurezizer::parseOpusHead(pages.front().packets().at(0)));
    EXPECT_NE(pages.back().headerType() & OggPage::endOfStream, 0);
    std::int64_t samples = 0;
    for (std::size_t i = 2; i < pages.size(); ++i)
        for (const auto& p : pages[i].packets())
            samples += Rurezizer::opusPacketSamples(p);
    // Every audio packet is 60 ms; together they cover the stream's final position.
    EXPECT_GE(samples, static_cast<std::int64_t>(pages.back().granulePosition()));
    EXPECT_LT(samples, static_cast<std::int64_t>(pages.back().granulePosition()) + 2880);
}

// The file sink raises when the file cannot grow; the writer marks itself failed before that escapes,
// so the recorder that catches it still sees the failure. Run in a child so the limit stays there.
TEST(OggFileWriter, FileSizeLimitIsNeverTakenForSuccess) {
    storage_test::TempFolder folder;
    const std::string path = folder / "full.ogg";
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{4000, 4000};
        setrlimit(RLIMIT_FSIZE, &limit);
        int outcome = 1; // 1: no failure seen, 0: failure reported
        krel::filesystem2::file::file_handle handle = krel::filesystem2::file::open(
            krel::string_ref(path.c_str()), krel::filesystem2::file::create_always | krel::filesystem2::file::access_write);
        krel::filesystem2::file::serializer_<krel::filesystem2::file::file_handle&> sink(handle);
        OggFileWriter writer(sink, 1, 48000);
        try {
            for (int i = 0; i < 300; ++i)
                (void)writer.addOpusChunk(static_cast<std::uint64_t>(i) * 960, bytesRef(fakePacket(60)));
            if (!writer.close())
                outcome = 0;
        } catch (const krel::exception&) {
            outcome = writer.failed() ? 0 : 2;
        }
        _exit(outcome);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // What fit is still a readable run of whole pages.
    std::ifstream in(path, std::ios::binary);
    const Bytes file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_LE(file.size(), 4000u);
    EXPECT_GE(readPages(file).size(), 2u);
}

} // namespace
