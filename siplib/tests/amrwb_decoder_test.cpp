// AMR-WB decoder: sample for sample against opencore's fixed-point decoder on frames vo-amrwbenc writes
// from real speech in every mode, with comfort noise (frames lost and missing in it too) and homing
// frames; concealment of lost speech frames against the tone chain (opencore's own concealment is faulty,
// so there it is a floor, not a reference) and on speech, where our decoder given opencore's two faulty
// gain-memory updates matches opencore exactly; then the frame interface's own rules (consumed sizes,
// damaged and reserved frames, short and random input).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include <opencore-amrwb/dec_if.h>

#include "amrwb_test_support.h"
#include "codec_test_support.h"
#include "codecs/amrwb/amrwb_core.h"
#include "codecs/amrwb/amrwb_decoder.h"

using namespace Codecs;

namespace {

using amrwb_test::frame_bytes;
using pcm_frame = std::array<std::int16_t, amrwb_frame_samples>;

using amrwb_test::peer_encode;

// Speech, then faint noise so that a DTX encoder sends SID frames, then speech again.
std::vector<std::int16_t> speech_with_pause() {
    const std::vector<std::int16_t> speech = codec_test::render_speech(16000);
    std::vector<std::int16_t> samples = speech;
    std::uint32_t state = 7;
    for (int i = 0; i < 2 * 16000; ++i) {
        state = state * 1664525u + 1013904223u;
        samples.push_back(static_cast<std::int16_t>(static_cast<int>(state >> 28) - 8));
    }
    samples.insert(samples.end(), speech.begin(), speech.begin() + std::min<std::size_t>(speech.size(), 16000));
    samples.resize(samples.size() / amrwb_frame_samples * amrwb_frame_samples);
    return samples;
}

// What happens to one frame on its way: delivered, lost (no bits) or never sent.
enum class fate { delivered, lost, none };

// Decodes `frames` with opencore and with ours, the fates applied alike, and returns the index of the
// first frame whose samples differ (frames.size() when none does).
std::size_t first_mismatch(const std::vector<frame_bytes>& frames, const std::vector<fate>& fates) {
    void* peer = D_IF_init();
    AmrwbDecoderCore ours;
    std::size_t mismatch = frames.size();
    for (std::size_t i = 0; i < frames.size() && mismatch == frames.size(); ++i) {
        pcm_frame expected{}, actual{};
        frame_bytes bytes = frames[i];
        bytes.resize(amrwb_max_frame_bytes + 1, 0);
        const fate f = fates.empty() ? fate::delivered : fates[i];
        if (f == fate::delivered) {
            D_IF_decode(peer, bytes.data(), expected.data(), 0);
            const int consumed = ours.decode(actual, std::span<std::uint8_t>(bytes.data(), frames[i].size()),
                                             static_cast<int>(amrwb_indication::good));
            EXPECT_EQ(consumed, static_cast<int>(frames[i].size()));
        } else if (f == fate::lost) {
            std::uint8_t lost_frame[2] = {0x74, 0};  // FT 14, speech lost
            D_IF_decode(peer, lost_frame, expected.data(), 0);
            EXPECT_EQ(ours.decode(actual, {}, static_cast<int>(amrwb_indication::lost)), 0);
        } else {
            D_IF_decode(peer, bytes.data(), expected.data(), 1);
            EXPECT_EQ(ours.decode(actual, {}, static_cast<int>(amrwb_indication::none)), 0);
        }
        if (expected != actual)
            mismatch = i;
    }
    D_IF_exit(peer);
    return mismatch;
}

// Random losses and missing frames among the comfort-noise frames (SID and no data) of a DTX stream,
// sparing the first of each run: lost there, it would be concealed as speech.
std::vector<fate> comfort_noise_fates(const std::vector<frame_bytes>& frames, std::uint32_t seed) {
    std::mt19937 random(seed);
    std::vector<fate> fates(frames.size(), fate::delivered);
    auto comfort_noise = [&](std::size_t i) {
        const int type = (frames[i][0] >> 3) & 15;
        return type == 9 || type == 15;
    };
    for (std::size_t i = 1; i < frames.size(); ++i) {
        if (!comfort_noise(i) || !comfort_noise(i - 1))
            continue;
        const unsigned roll = random() % 100;
        fates[i] = roll < 15 ? fate::lost : roll < 30 ? fate::none : fate::delivered;
    }
    return fates;
}

frame_bytes encoder_homing_frame(int mode) {
    const std::vector<std::int16_t> homing(amrwb_frame_samples, 0x0008);
    return peer_encode(homing, mode, false).front();
}

} // namespace

TEST(AmrwbDecoder, MatchesThePeerSampleForSampleInEveryMode) {
    const std::vector<std::int16_t> samples = speech_with_pause();
    ASSERT_GT(samples.size(), 3u * 16000) << codec_test::speech_tools_hint;
    for (int mode = 0; mode <= 8; ++mode) {
        for (bool dtx : {false, true}) {
            const std::vector<frame_bytes> frames = peer_encode(samples, mode, dtx);
            if (dtx) {
                // The pause must have produced comfort-noise frames, or the test would not cover them.
                const auto sid = std::count_if(frames.begin(), frames.end(),
                                               [](const frame_bytes& f) { return ((f[0] >> 3) & 15) == 9; });
                ASSERT_GT(sid, 3) << mode;
            }
            EXPECT_EQ(first_mismatch(frames, {}), frames.size()) << "mode " << mode << " dtx " << dtx;
        }
    }
}

// Lost and missing frames while the far end sends comfort noise take the comfort-noise path in both
// decoders, sample for sample.
TEST(AmrwbDecoder, MatchesThePeerWhenComfortNoiseFramesGoMissing) {
    const std::vector<std::int16_t> samples = speech_with_pause();
    ASSERT_GT(samples.size(), 3u * 16000) << codec_test::speech_tools_hint;
    for (int mode = 0; mode <= 8; ++mode) {
        const std::vector<frame_bytes> frames = peer_encode(samples, mode, true);
        const std::vector<fate> fates = comfort_noise_fates(frames, 100 + mode);
        ASSERT_GT(std::count(fates.begin(), fates.end(), fate::lost), 3) << mode;
        EXPECT_EQ(first_mismatch(frames, fates), frames.size()) << "mode " << mode;
    }
}

// The peer encoder answers the encoder homing frame with the decoder homing frame of the mode, which
// must be the stored one; mid-stream homing frames reset both decoders alike.
TEST(AmrwbDecoder, HomingFramesMatchTheStoredOnesAndResetLikeThePeer) {
    const std::vector<std::int16_t> speech = codec_test::render_speech(16000);
    ASSERT_GT(speech.size(), 16000u) << codec_test::speech_tools_hint;
    for (int mode = 0; mode <= 8; ++mode) {
        const frame_bytes homing = encoder_homing_frame(mode);
        amrwb_parameters parameters;
        amrwb_unpack_speech(mode, std::span<const std::uint8_t>(homing).subspan(1), parameters);
        const std::span<const std::int16_t> stored = amrwb_decoder_homing_frame(mode);
        ASSERT_EQ(static_cast<int>(stored.size()), amrwb_parameter_count(mode));
        // The encoder fills the 23.85 kbit/s high-band gains, which the stored frame leaves open.
        if (mode == 8) {
            for (int i : {19, 31, 43, 55})
                parameters[i] = stored[i];
        }
        EXPECT_TRUE(std::equal(stored.begin(), stored.end(), parameters.begin())) << mode;

        std::vector<frame_bytes> frames = peer_encode(speech, mode, false);
        frames.resize(std::min<std::size_t>(frames.size(), 60));
        std::vector<frame_bytes> stream{homing, homing};
        stream.insert(stream.end(), frames.begin(), frames.begin() + 30);
        stream.push_back(homing);
        stream.insert(stream.end(), frames.begin() + 30, frames.end());
        stream.push_back(homing);
        stream.push_back(homing);
        stream.insert(stream.end(), frames.begin(), frames.begin() + 10);
        EXPECT_EQ(first_mismatch(stream, {}), stream.size()) << mode;
    }
}

TEST(AmrwbDecoder, HomedDecoderAnswersHomingFramesWithTheEncoderHomingFrame) {
    for (int mode = 0; mode <= 8; ++mode) {
        AmrwbDecoderCore decoder;
        frame_bytes homing = encoder_homing_frame(mode);
        for (int repeat = 0; repeat < 2; ++repeat) {
            pcm_frame out{};
            frame_bytes copy = homing;
            EXPECT_EQ(decoder.decode(out, copy, 0), amrwb_frame_size(mode));
            EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](std::int16_t s) { return s == 0x0008; })) << mode;
        }
    }
}

// A 23.85 kbit/s homing frame still homes a decoder that is not homed when its high-band gains differ.
TEST(AmrwbDecoder, HighBandGainsDoNotTakePartInTheHomingTest) {
    amrwb_parameters parameters{};
    const std::span<const std::int16_t> stored = amrwb_decoder_homing_frame(8);
    std::copy(stored.begin(), stored.end(), parameters.begin());
    for (int i : {19, 31, 43, 55})
        parameters[i] = static_cast<std::int16_t>(parameters[i] ^ 5);
    EXPECT_TRUE(amrwb_is_homing_frame(8, parameters, false));
    parameters[20] = static_cast<std::int16_t>(parameters[20] ^ 1);
    EXPECT_FALSE(amrwb_is_homing_frame(8, parameters, false));
    // The first-subframe test of the other modes looks no further than the first subframe.
    const std::span<const std::int16_t> mode2 = amrwb_decoder_homing_frame(2);
    std::copy(mode2.begin(), mode2.end(), parameters.begin());
    parameters[30] = static_cast<std::int16_t>(parameters[30] ^ 1);
    EXPECT_TRUE(amrwb_is_homing_frame(2, parameters, true));
    EXPECT_FALSE(amrwb_is_homing_frame(2, parameters, false));
}

TEST(AmrwbDecoder, ConsumedSizesAndDamagedOrReservedFrames) {
    const std::vector<std::int16_t> speech = codec_test::render_speech(16000);
    ASSERT_GT(speech.size(), 16000u) << codec_test::speech_tools_hint;
    const std::vector<frame_bytes> frames = peer_encode(speech, 2, false);
    ASSERT_GT(frames.size(), 40u);

    // Decoders fed the same history, then one frame in different ways.
    auto decoder_after = [&](std::size_t count) {
        auto decoder = std::make_unique<AmrwbDecoderCore>();
        for (std::size_t i = 0; i < count; ++i) {
            pcm_frame out{};
            frame_bytes copy = frames[i];
            decoder->decode(out, copy, 0);
        }
        return decoder;
    };
    const std::size_t at = 30;
    pcm_frame good{}, bad{}, lost{}, reserved{}, no_data{};
    frame_bytes copy = frames[at];
    EXPECT_EQ(decoder_after(at)->decode(good, copy, 0), 33);
    copy = frames[at];
    EXPECT_EQ(decoder_after(at)->decode(bad, copy, 1), 33);
    EXPECT_EQ(copy[0] & 0x04, 0);  // the damaged frame's Q bit is cleared
    EXPECT_EQ(decoder_after(at)->decode(lost, {}, 2), 0);
    frame_bytes ft12 = {0x64};
    EXPECT_EQ(decoder_after(at)->decode(reserved, ft12, 0), 1);
    frame_bytes ft15 = {0x7C};
    EXPECT_EQ(decoder_after(at)->decode(no_data, ft15, 0), 1);

    EXPECT_NE(good, bad);  // a damaged frame is concealed, not decoded as good speech
    EXPECT_EQ(reserved, lost);
    // Any indication other than good, bad and none is a lost frame.
    pcm_frame odd{};
    EXPECT_EQ(decoder_after(at)->decode(odd, copy, 7), 0);
    EXPECT_EQ(odd, lost);
    for (const pcm_frame* f : {&good, &bad, &lost, &reserved, &no_data})
        EXPECT_TRUE(std::all_of(f->begin(), f->end(), [](std::int16_t s) { return (s & 3) == 0; }));
}

// Frames from the network may be cut short or be noise: such input is concealed, never read past.
TEST(AmrwbDecoder, ShortAndRandomFramesStayInsideTheirBuffers) {
    std::mt19937 random(5);
    AmrwbDecoderCore decoder;
    for (int i = 0; i < 3000; ++i) {
        const std::size_t size = random() % (amrwb_max_frame_bytes + 2);
        std::vector<std::uint8_t> frame(size);
        for (auto& b : frame)
            b = static_cast<std::uint8_t>(random());
        pcm_frame out{};
        const int consumed = decoder.decode(out, frame, static_cast<int>(random() % 5));
        ASSERT_GE(consumed, 0);
        ASSERT_LE(consumed, static_cast<int>(size));
        ASSERT_TRUE(std::all_of(out.begin(), out.end(), [](std::int16_t s) { return (s & 3) == 0; }));
    }
}

// The lossy chain the other codecs' tests run: a 1 kHz tone through the peer encoder, 5 % of the frames
// lost, our decoder concealing them. Bounds measured at the first run.
TEST(AmrwbDecoder, ToneSurvivesFivePercentFrameLoss) {
    constexpr int rate = 16000;
    constexpr int frames = 100;
    const std::vector<std::int16_t> input = codec_test::tone(1000, rate, frames * amrwb_frame_samples, 8000);
    const auto lost = codec_test::loss_pattern(frames, 0.05);
    // Mode and the clean SNR it reaches (17.4, 31.5, 32.0 dB measured; lossy 6.8 to 7.3 dB).
    for (auto [mode, clean_bound] : {std::pair{0, 15.0}, std::pair{2, 28.0}, std::pair{8, 28.0}}) {
        const std::vector<frame_bytes> coded = peer_encode(input, mode, false);
        AmrwbDecoderCore clean_decoder, lossy_decoder, damaged_decoder;
        void* peer = D_IF_init();
        std::vector<std::int16_t> clean(input.size()), lossy(input.size()), damaged(input.size()),
            peer_lossy(input.size());
        int lost_count = 0;
        for (int f = 0; f < frames; ++f) {
            frame_bytes copy = coded[static_cast<std::size_t>(f)];
            auto clean_out = std::span<std::int16_t, amrwb_frame_samples>(clean.data() + f * amrwb_frame_samples,
                                                                           amrwb_frame_samples);
            auto lossy_out = std::span<std::int16_t, amrwb_frame_samples>(lossy.data() + f * amrwb_frame_samples,
                                                                           amrwb_frame_samples);
            clean_decoder.decode(clean_out, copy, 0);
            copy = coded[static_cast<std::size_t>(f)];
            auto damaged_out = std::span<std::int16_t, amrwb_frame_samples>(
                damaged.data() + f * amrwb_frame_samples, amrwb_frame_samples);
            frame_bytes padded = coded[static_cast<std::size_t>(f)];
            padded.resize(amrwb_max_frame_bytes + 1, 0);
            if (lost[static_cast<std::size_t>(f)])
                padded[0] = 0x74;  // speech lost
            D_IF_decode(peer, padded.data(), peer_lossy.data() + f * amrwb_frame_samples, 0);
            if (lost[static_cast<std::size_t>(f)]) {
                ++lost_count;
                lossy_decoder.decode(lossy_out, {}, static_cast<int>(amrwb_indication::lost));
                // The same frames arriving damaged take the concealment that still uses their bits.
                damaged_decoder.decode(damaged_out, copy, static_cast<int>(amrwb_indication::bad));
            } else {
                lossy_decoder.decode(lossy_out, copy, 0);
                copy = coded[static_cast<std::size_t>(f)];
                damaged_decoder.decode(damaged_out, copy, 0);
            }
        }
        D_IF_exit(peer);
        EXPECT_GT(lost_count, 2);
        EXPECT_LT(lost_count, 12);
        const double snr_clean = codec_test::tone_snr_db(clean, 1000, rate, 1600, clean.size());
        const double snr_lossy = codec_test::tone_snr_db(lossy, 1000, rate, 1600, lossy.size());
        const double snr_damaged = codec_test::tone_snr_db(damaged, 1000, rate, 1600, damaged.size());
        const double snr_peer = codec_test::tone_snr_db(peer_lossy, 1000, rate, 1600, peer_lossy.size());
        std::printf("mode %d: 1 kHz tone SNR %.1f dB clean, %.1f dB with %d of %d frames lost (opencore %.1f dB), "
                    "%.1f dB damaged\n", mode, snr_clean, snr_lossy, lost_count, frames, snr_peer, snr_damaged);
        // opencore's concealment goes silent (its gain histories never fill); ours carries the tone on at
        // about its level.
        auto concealed_level = [&](const std::vector<std::int16_t>& decoded) {
            double concealed = 0, reference = 0;
            for (int f = 0; f < frames; ++f) {
                if (!lost[static_cast<std::size_t>(f)])
                    continue;
                for (std::size_t i = 0; i < amrwb_frame_samples; ++i) {
                    concealed += std::pow(decoded[f * amrwb_frame_samples + i], 2);
                    reference += std::pow(clean[f * amrwb_frame_samples + i], 2);
                }
            }
            return std::sqrt(concealed / reference);
        };
        const double ours_level = concealed_level(lossy), peer_level = concealed_level(peer_lossy);
        std::printf("mode %d: concealed frames at %.2f of the clean level (opencore %.2f)\n", mode, ours_level,
                    peer_level);
        EXPECT_GT(ours_level, 0.6) << mode;  // 0.68 to 0.93 measured, opencore 0.35 to 0.53
        EXPECT_GT(ours_level, peer_level + 0.25) << mode;
        EXPECT_GE(snr_lossy, snr_peer) << mode;
        EXPECT_GT(snr_damaged, 5.5) << mode;
        EXPECT_LT(snr_damaged, snr_clean) << mode;
        EXPECT_GT(snr_clean, clean_bound) << mode;
        EXPECT_GT(snr_lossy, 5.5) << mode;
        EXPECT_LT(snr_lossy, snr_clean) << mode;
    }
}

// The bad-frame state deepens by one per bad frame up to 6, halves on good frames, and starts at 5 on
// the first speech frame after comfort noise; a lost frame right after a reset is near silence.
TEST(AmrwbDecoder, BadFrameStateFollowsLossesAndComfortNoise) {
    const std::vector<std::int16_t> samples = speech_with_pause();
    ASSERT_GT(samples.size(), 3u * 16000) << codec_test::speech_tools_hint;
    const std::vector<frame_bytes> frames = peer_encode(samples, 2, true);

    auto state = std::make_unique<AmrwbDecoderState>();
    amrwbDecoderReset(*state, true);
    pcm_frame out{};
    amrwb_parameters parameters{};
    amrwbDecodeFrame(*state, 0, parameters.data(), amrwb_rx_type::speech_lost, out.data());
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](std::int16_t s) { return s > -64 && s < 64; }));

    auto decode = [&](const frame_bytes& frame) {
        amrwb_parameters p{};
        frame_bytes copy = frame;
        const amrwb_frame_reading reading = amrwb_read_frame(copy, 0, 2, p);
        if (reading.speech_payload)
            amrwb_unpack_speech(reading.mode, std::span<const std::uint8_t>(copy).subspan(1), p);
        amrwbDecodeFrame(*state, reading.mode, p.data(), reading.rx_type, out.data());
    };
    amrwbDecoderReset(*state, true);
    for (int i = 0; i < 20; ++i)
        decode(frames[static_cast<std::size_t>(i)]);
    EXPECT_EQ(state->bad_frame_state, 0);
    for (int i = 0; i < 7; ++i)
        amrwbDecodeFrame(*state, 2, parameters.data(), amrwb_rx_type::speech_lost, out.data());
    EXPECT_EQ(state->bad_frame_state, 6);
    decode(frames[27]);
    EXPECT_EQ(state->bad_frame_state, 3);

    // Through the pause: the first speech frame after the comfort noise is good, yet leaves state 5 (set
    // after the good frame's halving).
    std::size_t at = 28;
    while (at < frames.size() && ((frames[at][0] >> 3) & 15) != 9)
        decode(frames[at++]);
    while (at < frames.size() && ((frames[at][0] >> 3) & 15) >= 9)
        decode(frames[at++]);
    ASSERT_LT(at, frames.size());
    decode(frames[at]);
    EXPECT_EQ(state->bad_frame_state, 5);
}

// A no-data frame in active speech is concealed as a loss and leaves the far end's assumed hangover
// alone; after seven VAD-0 frames the same frame counts as the far end's DTX, and as the first one since
// the reset (long past the 30-frame analysis period) it marks a hangover as added. The frame itself,
// being bad, extends the VAD-0 run.
TEST(AmrwbDecoder, NoDataDuringSpeechDoesNotStartTheHangoverCountDown) {
    const std::vector<std::int16_t> speech = codec_test::render_speech(16000);
    ASSERT_GT(speech.size(), 16000u) << codec_test::speech_tools_hint;
    const std::vector<frame_bytes> frames = peer_encode(speech, 2, false);
    struct case_ {
        int vad0_frames, hangover_count, hangover_added;
    };
    for (auto [vad0_frames, hangover_count, hangover_added] : {case_{3, 7, 0}, case_{7, 0, 1}}) {
        auto state = std::make_unique<AmrwbDecoderState>();
        amrwbDecoderReset(*state, true);
        pcm_frame out{};
        for (int i = 0; i < 10 + vad0_frames; ++i) {
            amrwb_parameters p{};
            amrwb_unpack_speech(2, std::span<const std::uint8_t>(frames[static_cast<std::size_t>(i)]).subspan(1), p);
            p[0] = i < 10 ? 1 : 0;
            amrwbDecodeFrame(*state, 2, p.data(), amrwb_rx_type::speech_good, out.data());
        }
        amrwb_parameters none{};
        amrwbDecodeFrame(*state, 2, none.data(), amrwb_rx_type::no_data, out.data());
        EXPECT_EQ(state->comfort_noise.hangover_count, hangover_count) << vad0_frames;
        EXPECT_EQ(state->comfort_noise.hangover_added, hangover_added) << vad0_frames;
        EXPECT_EQ(state->comfort_noise.global_state, amrwb_dtx_speech) << vad0_frames;
        EXPECT_EQ(state->comfort_noise.vad0_count, vad0_frames + 1) << vad0_frames;
    }
}

namespace {

// Our decoder driven below its frame holder, so that a test can rewrite its gain memory between frames.
// With `peer_gain_memory` on, the memory is set after every frame to what opencore's gain decoder leaves
// there (see the test below for the two places where that departs from the standard).
class gain_memory_decoder {
public:
    explicit gain_memory_decoder(bool peer_gain_memory) : peer_gain_memory_(peer_gain_memory) {
        amrwbDecoderReset(state_, true);
    }

    void decode(const frame_bytes* frame, pcm_frame& out) {
        amrwb_parameters parameters;
        frame_bytes copy = frame ? *frame : frame_bytes{};
        const int indication = static_cast<int>(frame ? amrwb_indication::good : amrwb_indication::lost);
        const amrwb_frame_reading reading = amrwb_read_frame(copy, indication, previous_mode_, parameters);
        if (reading.speech_payload)
            amrwb_unpack_speech(reading.mode, std::span<const std::uint8_t>(copy).subspan(1), parameters);
        std::int16_t before[23];
        std::memcpy(before, state_.gain_memory, sizeof before);
        amrwbDecodeFrame(state_, reading.mode, parameters.data(), reading.rx_type, out.data());
        if (peer_gain_memory_)
            rewrite_as_peer(before, reading.rx_type);
        for (std::int16_t& sample : out)
            sample = static_cast<std::int16_t>(sample & ~3);
        previous_mode_ = reading.mode;
    }

private:
    // gain_memory: four past quantised energies, then (from 7) the pitch, code and lag-concealment pitch
    // gain histories of five subframes each. Each of the frame's four subframes updates them once.
    void rewrite_as_peer(const std::int16_t* before, amrwb_rx_type rx_type) {
        std::int16_t* energy = state_.gain_memory;
        if (rx_type == amrwb_rx_type::speech_lost) {
            // A lost subframe: the new energy is the sum of the four over 8 (half their mean), 3 dB down,
            // and the oldest entry is not moved on.
            std::memcpy(energy, before, 4 * sizeof energy[0]);
            for (int sub = 0; sub < 4; ++sub) {
                const std::int32_t sum = std::int32_t{energy[0]} + energy[1] + energy[2] + energy[3];
                energy[2] = energy[1];
                energy[1] = energy[0];
                energy[0] = static_cast<std::int16_t>(
                    std::max<std::int32_t>(static_cast<std::int16_t>(sum >> 3) - 3072, -14336));
            }
        } else if (rx_type == amrwb_rx_type::speech_good) {
            // A good subframe: the shift reads each entry after writing the one below it, so the second
            // entry is copied into the first, the third and fourth stay, and only the fifth takes the new
            // gain; after four subframes the fifth holds the frame's last.
            for (int history : {7, 12, 17}) {
                std::int16_t* h = state_.gain_memory + history;
                const std::int16_t* old = before + history;
                h[0] = old[1];
                h[1] = old[1];
                h[2] = old[2];
                h[3] = old[3];
            }
        }
    }

    bool peer_gain_memory_;
    std::int16_t previous_mode_ = 0;
    AmrwbDecoderState state_{};
};

double frames_snr_db(const std::vector<std::int16_t>& reference, const std::vector<std::int16_t>& test,
                     const std::vector<bool>& pick, bool picked) {
    double signal = 0, noise = 0;
    for (std::size_t i = 0; i < reference.size(); ++i) {
        if (pick[i / amrwb_frame_samples] != picked)
            continue;
        signal += double(reference[i]) * reference[i];
        noise += (double(test[i]) - reference[i]) * (double(test[i]) - reference[i]);
    }
    return noise == 0 ? 200.0 : 10 * std::log10(signal / noise);
}

} // namespace

// Lost speech frames at two fixed patterns, decoded by opencore and by ours. After the first loss the two
// part, and stay apart for many frames after each loss (the concealed excitation feeds every later frame
// through the pitch memory). The whole difference lies in two updates of opencore's gain decoder that
// depart from the standard's reference (3GPP TS 26.173, whose concealment TS 26.191 describes: a lost
// frame takes the median of the gains of the last five subframes, and moves the gain predictor's memory
// on by the mean of its four energies, 3 dB down):
//  - in a good subframe its shift of the three five-entry gain histories freezes the middle entries, so
//    its "last five" hold stale gains (zeros after a reset) and its first concealed frame is nearly silent;
//  - in a lost subframe it takes half the mean of the four past energies and does not move the oldest.
// We keep the reference's updates. The test shows that nothing else differs: our decoder, given
// opencore's two updates, matches opencore sample for sample on every pattern and mode.
//
// Waveform SNR against the loss-free decode (the same for both decoders, bit-exact) does not favour
// either decoder clearly, because a near-silent concealed frame scores better against the true waveform
// than a plausible one of the wrong phase. Measured (ours / opencore, whole signal):
//   8 % lost (every 20th, and 3 in a row every 100): mode 0 3.99 / 4.46 dB, mode 2 5.01 / 5.23 dB,
//     mode 5 5.14 / 5.30 dB, mode 8 4.98 / 5.30 dB;
//   2 % lost (every 50th): mode 0 9.08 / 8.88 dB, mode 2 9.92 / 9.44 dB, mode 5 9.89 / 9.40 dB,
//     mode 8 10.14 / 9.57 dB; on the lost frames alone 1.55 to 2.00 dB ours, 0.89 to 0.99 dB opencore.
// The bounds below hold those figures with some room.
TEST(AmrwbDecoder, LostSpeechDiffersFromThePeerOnlyThroughItsGainMemory) {
    const std::vector<std::int16_t> samples = codec_test::render_speech(16000);
    ASSERT_GT(samples.size(), 2u * 16000) << codec_test::speech_tools_hint;
    struct pattern {
        const char* name;
        bool (*lost)(std::size_t);
        double snr_floor; // dB, whole signal, both decoders
        bool sparse;      // losses far enough apart for the concealment's start to show on its own
    };
    const pattern patterns[] = {
        {"every 20th, and 3 in a row every 100",
         [](std::size_t i) { return i % 20 == 10 || (i % 100 >= 55 && i % 100 < 58); }, 3.5, false},
        {"every 50th", [](std::size_t i) { return i % 50 == 25; }, 8.5, true},
    };
    for (const pattern& pat : patterns) {
        for (int mode : {0, 2, 5, 8}) {
            SCOPED_TRACE(pat.name);
            SCOPED_TRACE(mode);
            const std::vector<frame_bytes> frames = peer_encode(samples, mode, false);
            void* peer = D_IF_init();
            gain_memory_decoder ours(false), ours_with_peer_memory(true), clean(false);
            std::vector<std::int16_t> clean_out, peer_out, ours_out;
            std::vector<bool> lost(frames.size());
            std::size_t emulation_mismatches = 0, differing = 0, last_loss = 0, longest_to_peer = 0,
                        longest_to_clean = 0;
            for (std::size_t i = 0; i < frames.size(); ++i) {
                lost[i] = pat.lost(i);
                pcm_frame c{}, p{}, o{}, e{};
                clean.decode(&frames[i], c);
                const frame_bytes* frame = lost[i] ? nullptr : &frames[i];
                ours.decode(frame, o);
                ours_with_peer_memory.decode(frame, e);
                frame_bytes bytes = lost[i] ? frame_bytes{0x74, 0} : frames[i]; // FT 14: speech lost
                bytes.resize(amrwb_max_frame_bytes + 1, 0);
                D_IF_decode(peer, bytes.data(), p.data(), 0);
                if (lost[i])
                    last_loss = i;
                if (e != p)
                    ++emulation_mismatches;
                if (o != p) {
                    ++differing;
                    longest_to_peer = std::max(longest_to_peer, i - last_loss + 1);
                }
                if (o != c && last_loss > 0)
                    longest_to_clean = std::max(longest_to_clean, i - last_loss + 1);
                clean_out.insert(clean_out.end(), c.begin(), c.end());
                peer_out.insert(peer_out.end(), p.begin(), p.end());
                ours_out.insert(ours_out.end(), o.begin(), o.end());
            }
            D_IF_exit(peer);
            const double snr_ours = codec_test::snr_db(clean_out, ours_out);
            const double snr_peer = codec_test::snr_db(clean_out, peer_out);
            const double lost_ours = frames_snr_db(clean_out, ours_out, lost, true);
            const double lost_peer = frames_snr_db(clean_out, peer_out, lost, true);
            std::printf(
                "%s, mode %d: %zu frames, %zu differ from opencore (up to %zu from a loss; from the clean "
                "decode up to %zu); SNR against the loss-free decode: all %.2f / %.2f dB, lost frames %.2f / "
                "%.2f dB, received frames %.2f / %.2f dB (ours / opencore)\n",
                pat.name, mode, frames.size(), differing, longest_to_peer, longest_to_clean, snr_ours,
                snr_peer, lost_ours, lost_peer, frames_snr_db(clean_out, ours_out, lost, false),
                frames_snr_db(clean_out, peer_out, lost, false));
            EXPECT_EQ(emulation_mismatches, 0u);
            EXPECT_GT(differing, 0u);
            EXPECT_GT(snr_ours, pat.snr_floor);
            EXPECT_GT(snr_peer, pat.snr_floor);
            EXPECT_LT(std::abs(snr_ours - snr_peer), 1.0);
            if (pat.sparse) {
                EXPECT_GT(lost_ours, lost_peer + 0.3);  // opencore's first concealed frame is nearly silent
            }
        }
    }
}
