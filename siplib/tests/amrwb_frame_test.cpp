// AMR-WB frame layer: header and SID layouts against the frames vo-amrwbenc writes from real speech in
// every mode, and what damaged, reserved, short and missing frames turn into.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include <vo-amrwbenc/enc_if.h>

#include "codec_test_support.h"
#include "codecs/amrwb/amrwb_frame.h"

using namespace Codecs;

namespace {

struct peer_frame {
    std::vector<std::uint8_t> bytes;
};

// Encodes `samples` (whole 20 ms frames) with vo-amrwbenc in `mode`, one coded frame per entry.
std::vector<peer_frame> peer_encode(const std::vector<std::int16_t>& samples, int mode, bool dtx) {
    void* encoder = E_IF_init();
    std::vector<peer_frame> frames;
    for (std::size_t at = 0; at + amrwb_frame_samples <= samples.size(); at += amrwb_frame_samples) {
        std::uint8_t out[amrwb_max_frame_bytes + 4] = {};
        const int size = E_IF_encode(encoder, mode, samples.data() + at, out, dtx ? 1 : 0);
        frames.push_back({std::vector<std::uint8_t>(out, out + size)});
    }
    E_IF_exit(encoder);
    return frames;
}

// Speech followed by two seconds of faint noise, so a DTX encoder sends SID first, then updates.
std::vector<std::int16_t> speech_then_quiet() {
    std::vector<std::int16_t> samples = codec_test::render_speech(16000);
    std::uint32_t state = 7;
    for (int i = 0; i < 2 * 16000; ++i) {
        state = state * 1664525u + 1013904223u;
        samples.push_back(static_cast<std::int16_t>(static_cast<int>(state >> 29) - 4));
    }
    samples.resize(samples.size() / amrwb_frame_samples * amrwb_frame_samples);
    return samples;
}

amrwb_frame_reading read(const std::vector<std::uint8_t>& frame, int indication, std::int16_t previous_mode,
                         amrwb_parameters& parameters) {
    return amrwb_read_frame(std::span<const std::uint8_t>(frame.data(), frame.size()), indication, previous_mode,
                            parameters);
}

} // namespace

TEST(AmrwbFrame, PayloadBitsFollowTheFrameTypeOnly) {
    const int expected[16] = {132, 177, 253, 285, 317, 365, 397, 461, 477, 40, 0, 0, 0, 0, 0, 0};
    for (int ft = 0; ft < 16; ++ft) {
        for (std::uint8_t extra : {0x00, 0x04, 0x80, 0x87}) {
            EXPECT_EQ(amrwbFrameBits(static_cast<std::uint8_t>((ft << 3) | extra)), expected[ft]) << ft;
        }
    }
    EXPECT_EQ(amrwbFrameBits(0x44), 477);
    EXPECT_EQ(amrwbFrameBits(0x4C), 40);
    EXPECT_EQ(amrwbFrameBits(0x7C), 0);
    const int sizes[16] = {18, 24, 33, 37, 41, 47, 51, 59, 61, 6, 1, 1, 1, 1, 1, 1};
    for (int ft = 0; ft < 16; ++ft)
        EXPECT_EQ(amrwb_frame_size(ft), sizes[ft]) << ft;
}

// Every frame the peer writes from speech has our header layout and size, and reads as good speech of
// its mode consuming exactly its bytes.
TEST(AmrwbFrame, PeerSpeechFramesInEveryModeMatchTheLayout) {
    const std::vector<std::int16_t> speech = codec_test::render_speech(16000);
    ASSERT_GT(speech.size(), 16000u) << codec_test::speech_tools_hint;
    for (int mode = 0; mode <= 8; ++mode) {
        const std::vector<peer_frame> frames = peer_encode(speech, mode, false);
        ASSERT_FALSE(frames.empty());
        for (const peer_frame& frame : frames) {
            ASSERT_EQ(frame.bytes[0], 0x04 | (mode << 3)) << mode;
            ASSERT_EQ(static_cast<int>(frame.bytes.size()), amrwb_frame_size(mode));
            // The filler after the last payload bit is zero.
            const int spare = 8 * (amrwb_frame_size(mode) - 1) - amrwbFrameBits(frame.bytes[0]);
            ASSERT_EQ(frame.bytes.back() & ((1 << spare) - 1), 0) << mode;
            amrwb_parameters parameters;
            const amrwb_frame_reading reading = read(frame.bytes, 0, 3, parameters);
            EXPECT_EQ(reading.mode, mode);
            EXPECT_EQ(reading.rx_type, amrwb_rx_type::speech_good);
            EXPECT_EQ(reading.consumed, amrwb_frame_size(mode));
            EXPECT_TRUE(reading.speech_payload);
        }
    }
}

// The peer's SID frames read back to parameters, type and mode indication that our writer turns into
// the very same bytes; a damaged SID reads as SID bad.
TEST(AmrwbFrame, PeerSidFramesReadAndRewriteIdentically) {
    const std::vector<std::int16_t> samples = speech_then_quiet();
    ASSERT_GT(samples.size(), 3u * 16000) << codec_test::speech_tools_hint;
    for (int mode : {0, 2, 8}) {
        int firsts = 0, updates = 0, no_data = 0;
        for (const peer_frame& frame : peer_encode(samples, mode, true)) {
            amrwb_parameters parameters;
            const amrwb_frame_reading reading = read(frame.bytes, 0, 0, parameters);
            if (frame.bytes[0] == 0x7C) {
                ++no_data;
                EXPECT_EQ(reading.rx_type, amrwb_rx_type::no_data);
                EXPECT_EQ(reading.consumed, 1);
                continue;
            }
            if (frame.bytes[0] != 0x4C)
                continue;
            ASSERT_EQ(frame.bytes.size(), 6u);
            EXPECT_EQ(reading.consumed, 6);
            EXPECT_EQ(reading.mode, mode);
            EXPECT_FALSE(reading.speech_payload);
            const bool update = reading.rx_type == amrwb_rx_type::sid_update;
            ASSERT_TRUE(update || reading.rx_type == amrwb_rx_type::sid_first);
            (update ? updates : firsts)++;
            std::uint8_t again[6];
            amrwb_write_sid(std::span<const std::int16_t, amrwb_sid_parameters>(parameters.data(), amrwb_sid_parameters),
                            update, reading.mode, again);
            EXPECT_EQ(std::memcmp(again, frame.bytes.data(), 6), 0) << mode;
            for (int i = amrwb_sid_parameters; i < amrwb_max_parameters; ++i)
                ASSERT_EQ(parameters[i], 0);

            std::vector<std::uint8_t> damaged = frame.bytes;
            EXPECT_EQ(read(damaged, 1, 0, parameters).rx_type, amrwb_rx_type::sid_bad);
            damaged[0] &= ~0x04;
            EXPECT_EQ(read(damaged, 0, 0, parameters).rx_type, amrwb_rx_type::sid_bad);
        }
        EXPECT_GT(firsts, 0) << mode;
        EXPECT_GT(updates, 0) << mode;
        EXPECT_GT(no_data, 0) << mode;
    }
}

TEST(AmrwbFrame, SidWriterPlacesEveryFieldMostSignificantBitFirst) {
    const std::int16_t parameters[amrwb_sid_parameters] = {0x3F, 0x00, 0x2A, 0x11, 0x1F, 0x15, 1};
    std::uint8_t frame[6];
    EXPECT_EQ(amrwb_write_sid(parameters, true, 8, frame), 6);
    // 111111 000000 101010 10001 11111 010101 1 | STI 1 | mode 1000
    const std::uint8_t expected[6] = {0x4C, 0xFC, 0x0A, 0xA3, 0xF5, 0x78};
    EXPECT_EQ(std::memcmp(frame, expected, 6), 0);
    std::uint8_t none[1];
    EXPECT_EQ(amrwb_write_no_data(none), 1);
    EXPECT_EQ(none[0], 0x7C);
}

// What each kind of trouble becomes: damage keeps the mode and consumes the frame; lost and missing
// frames consume nothing and conceal in the previous mode; a frame cut short of its type's size, or an
// empty one, is lost without a byte beyond it being read (the buffers are exactly as long as given).
TEST(AmrwbFrame, DamagedLostReservedAndShortFrames) {
    std::vector<std::uint8_t> good(18, 0x5A);
    good[0] = 0x04;  // FT 0, Q 1
    struct row {
        const char* name;
        std::vector<std::uint8_t> frame;
        int indication;
        amrwb_rx_type rx_type;
        int mode;
        int consumed;
    };
    auto header_only = [](std::uint8_t h) { return std::vector<std::uint8_t>{h}; };
    std::vector<std::uint8_t> q0 = good;
    q0[0] = 0x00;
    std::vector<std::uint8_t> padded = good;
    padded[0] = 0x87;  // padding bits set, FT 0, Q 1
    const row rows[] = {
        {"good", good, 0, amrwb_rx_type::speech_good, 0, 18},
        {"padding ignored", padded, 0, amrwb_rx_type::speech_good, 0, 18},
        {"indication bad", good, 1, amrwb_rx_type::speech_bad, 0, 18},
        {"quality bit clear", q0, 0, amrwb_rx_type::speech_bad, 0, 18},
        {"longer buffer", std::vector<std::uint8_t>(good.begin(), good.end()), 0, amrwb_rx_type::speech_good, 0, 18},
        {"reserved type", header_only(0x64), 0, amrwb_rx_type::speech_lost, 5, 1},
        {"reserved, Q clear", header_only(0x50), 0, amrwb_rx_type::speech_lost, 5, 1},
        {"speech lost type", header_only(0x74), 0, amrwb_rx_type::speech_lost, 5, 1},
        {"no data type", header_only(0x7C), 0, amrwb_rx_type::no_data, 5, 1},
        {"indication lost", good, 2, amrwb_rx_type::speech_lost, 5, 0},
        {"indication none", good, 3, amrwb_rx_type::no_data, 5, 0},
        {"indication out of range", good, 7, amrwb_rx_type::speech_lost, 5, 0},
        {"negative indication", good, -1, amrwb_rx_type::speech_lost, 5, 0},
        {"short speech frame", std::vector<std::uint8_t>(good.begin(), good.begin() + 17), 0,
         amrwb_rx_type::speech_lost, 5, 0},
        {"header of 23.85 only", header_only(0x44), 1, amrwb_rx_type::speech_lost, 5, 0},
        {"short SID", std::vector<std::uint8_t>{0x4C, 0, 0, 0, 0}, 0, amrwb_rx_type::speech_lost, 5, 0},
        {"empty", {}, 0, amrwb_rx_type::speech_lost, 5, 0},
        {"empty, no frame", {}, 3, amrwb_rx_type::no_data, 5, 0},
    };
    for (const row& r : rows) {
        // A fresh heap copy of exactly the given length, so a read past it is caught by the sanitizer.
        std::vector<std::uint8_t> exact(r.frame);
        exact.shrink_to_fit();
        amrwb_parameters parameters;
        parameters.fill(9);
        const amrwb_frame_reading reading = read(exact, r.indication, 5, parameters);
        EXPECT_EQ(reading.rx_type, r.rx_type) << r.name;
        EXPECT_EQ(reading.mode, r.mode) << r.name;
        EXPECT_EQ(reading.consumed, r.consumed) << r.name;
        for (std::int16_t p : parameters)
            ASSERT_EQ(p, 0) << r.name;
    }
}

// A SID whose mode indication is out of the speech range still reports it, for the caller to keep as
// the previous mode.
TEST(AmrwbFrame, SidModeIndicationIsReportedAsItStands) {
    const std::int16_t parameters[amrwb_sid_parameters] = {};
    std::uint8_t frame[6];
    amrwb_write_sid(parameters, false, 13, frame);
    amrwb_parameters read_back;
    const amrwb_frame_reading reading = amrwb_read_frame(frame, 0, 2, read_back);
    EXPECT_EQ(reading.rx_type, amrwb_rx_type::sid_first);
    EXPECT_EQ(reading.mode, 13);
    EXPECT_EQ(reading.consumed, 6);
}
