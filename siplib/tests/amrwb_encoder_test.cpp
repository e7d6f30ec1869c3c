// AMR-WB encoder: frames from real speech in all nine modes, decoded by opencore and by our decoder
// (identical samples from both, speech quality against the input bounded and compared with the frames
// vo-amrwbenc writes); frame layout per mode; the encoder homing frame; the DTX schedule of SID and
// no-data frames over a pause and the return to speech after it; a tone through 5 % frame loss.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include <opencore-amrwb/dec_if.h>

#include "amrwb_test_support.h"
#include "codec_test_support.h"
#include "codecs/amrwb/amrwb_core.h"
#include "codecs/amrwb/amrwb_encoder.h"

using namespace Codecs;

namespace {

using amrwb_test::frame_bytes;

std::vector<frame_bytes> encode_all(const std::vector<std::int16_t>& samples, int mode, bool dtx) {
    AmrwbEncoderCore encoder;
    std::vector<frame_bytes> frames;
    for (std::size_t at = 0; at + amrwb_frame_samples <= samples.size(); at += amrwb_frame_samples) {
        std::array<std::int16_t, amrwb_frame_samples> input;
        std::copy_n(samples.begin() + static_cast<std::ptrdiff_t>(at), amrwb_frame_samples, input.begin());
        std::array<std::uint8_t, amrwb_max_frame_bytes> out{};
        const int size = encoder.encode(out, input, static_cast<std::int16_t>(mode), dtx ? 1 : 0);
        frames.emplace_back(out.begin(), out.begin() + size);
    }
    return frames;
}

using amrwb_test::peer_encode;

std::vector<std::int16_t> peer_decode(const std::vector<frame_bytes>& frames) {
    void* decoder = D_IF_init();
    std::vector<std::int16_t> out(frames.size() * amrwb_frame_samples);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        frame_bytes bytes = frames[i];
        bytes.resize(amrwb_max_frame_bytes + 1, 0);
        D_IF_decode(decoder, bytes.data(), out.data() + i * amrwb_frame_samples, 0);
    }
    D_IF_exit(decoder);
    return out;
}

std::vector<std::int16_t> our_decode(const std::vector<frame_bytes>& frames) {
    AmrwbDecoderCore decoder;
    std::vector<std::int16_t> out(frames.size() * amrwb_frame_samples);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        frame_bytes bytes = frames[i];
        std::span<std::int16_t, amrwb_frame_samples> pcm(out.data() + i * amrwb_frame_samples,
                                                         amrwb_frame_samples);
        decoder.decode(pcm, bytes, static_cast<int>(amrwb_indication::good));
    }
    return out;
}

// Samples from an input sample to its decoded copy: the encoder's look-ahead and both resamplers.
constexpr std::size_t codec_delay = 95;

std::vector<std::int16_t> silence(int frames) {
    return std::vector<std::int16_t>(frames * amrwb_frame_samples, 0);
}

int frame_type(const frame_bytes& frame) {
    return (frame[0] >> 3) & 15;
}

AmrwbEncoderHandle make_handle() {
    AmrwbEncoderHandle handle;
    handle.state = std::make_unique<AmrwbEncoderState>();
    amrwbEncoderReset(*handle.state, true);
    return handle;
}

} // namespace

// Both decoders must hear the same frames alike, and the speech must come through about as well as
// through vo-amrwbenc's frames (a fixed-point encoder; ours searches in floating point, so the frames
// differ but the quality must not).
TEST(AmrwbEncoder, SpeechInEveryModeDecodesAlikeInBothDecoders) {
    const std::vector<std::int16_t> speech = codec_test::render_speech(16000);
    ASSERT_GT(speech.size(), 3u * 16000) << codec_test::speech_tools_hint;
    // SNR against the input (dB) each mode reached at the first pass, less a margin of 1 dB.
    constexpr double bounds[9] = {5.7, 7.1, 8.5, 8.8, 9.0, 9.3, 9.4, 9.7, 9.6};
    for (int mode = 0; mode <= 8; ++mode) {
        const std::vector<frame_bytes> frames = encode_all(speech, mode, false);
        const std::vector<std::int16_t> ours = our_decode(frames);
        EXPECT_EQ(ours, peer_decode(frames)) << mode;
        const std::vector<std::int16_t> peer = peer_decode(peer_encode(speech, mode, false));
        const double snr = codec_test::snr_db(speech, ours, 1600, codec_delay);
        const double snr_peer = codec_test::snr_db(speech, peer, 1600, codec_delay);
        std::printf("mode %d: speech SNR %.2f dB (through vo-amrwbenc's frames %.2f dB)\n", mode, snr,
                    snr_peer);
        EXPECT_GT(snr, bounds[mode]) << mode;
        EXPECT_GT(snr, snr_peer - 0.75) << mode;
    }
}

// The excitation the encoder keeps for its pitch search must be the decoder's to the bit, in every mode,
// or the two drift apart from the first frame on; and no parameter may overflow its bits in the frame.
// Beside speech, full-scale signals drive the integer excitation into saturation.
TEST(AmrwbEncoder, EncoderAndDecoderExcitationsStayInStep) {
    const std::vector<std::int16_t> speech = codec_test::render_speech(16000);
    ASSERT_GT(speech.size(), 3u * 16000) << codec_test::speech_tools_hint;
    std::vector<std::int16_t> loud;
    std::uint32_t state = 3;
    for (int i = 0; i < 100 * amrwb_frame_samples; ++i) {
        state = state * 1664525u + 1013904223u;
        const int f = i / amrwb_frame_samples;
        std::int16_t v;
        if (f < 30)
            v = static_cast<std::int16_t>(state >> 16); // full-scale noise
        else if (f < 60)
            v = (i / 40) % 2 == 0 ? std::int16_t{32767} : std::int16_t{-32768}; // 200 Hz square wave
        else if (f < 70)
            v = 0;
        else
            v = static_cast<std::int16_t>(
                std::lround(32767 * std::sin(2 * codec_test::pi * 3000 * i / 16000.0)));
        loud.push_back(v);
    }
    for (const auto& [name, signal] :
         {std::pair{"speech", &speech},
          std::pair{"full scale", static_cast<const std::vector<std::int16_t>*>(&loud)}})
        for (int mode = 0; mode <= 8; ++mode) {
            SCOPED_TRACE(name);
            auto encoder = std::make_unique<AmrwbEncoderState>();
            amrwbEncoderReset(*encoder, true);
            auto decoder = std::make_unique<AmrwbDecoderState>();
            amrwbDecoderReset(*decoder, true);
            int out_of_step = 0;
            for (std::size_t at = 0; at + amrwb_frame_samples <= signal->size(); at += amrwb_frame_samples) {
                std::int16_t input[amrwb_frame_samples];
                for (int i = 0; i < amrwb_frame_samples; ++i)
                    input[i] = static_cast<std::int16_t>((*signal)[at + i] & ~3);
                amrwb_parameters parameters{};
                std::int16_t coded_mode = static_cast<std::int16_t>(mode);
                ASSERT_EQ(amrwbEncodeParameters(coded_mode, input, parameters.data(), *encoder, 0), 0);
                ASSERT_EQ(coded_mode, mode);
                // Every parameter fits its width: packed and read back, it comes out as it went in.
                std::uint8_t payload[amrwb_max_frame_bytes] = {};
                amrwb_pack_speech(mode, parameters.data(),
                                  std::span<std::uint8_t>(payload, amrwb_frame_size(mode) - 1));
                amrwb_parameters unpacked;
                amrwb_unpack_speech(mode, std::span<const std::uint8_t>(payload, amrwb_frame_size(mode) - 1),
                                    unpacked);
                EXPECT_EQ(unpacked, parameters) << mode;
                std::int16_t output[amrwb_frame_samples];
                amrwbDecodeFrame(*decoder, coded_mode, parameters.data(), amrwb_rx_type::speech_good, output);
                if (std::memcmp(encoder->excitation, decoder->past_excitation, sizeof encoder->excitation) !=
                        0 ||
                    encoder->excitation_scaling != decoder->excitation_scaling ||
                    encoder->code_tilt != decoder->code_tilt ||
                    std::memcmp(encoder->isf_residual, decoder->isf_residual, sizeof encoder->isf_residual) !=
                        0)
                    ++out_of_step;
            }
            EXPECT_EQ(out_of_step, 0) << mode;
        }
}

// Header 0x04 + 8 FT, the mode's size, zero padding, and the frame layer reads it back as good speech
// of that mode with the VAD flag as its first payload bit.
TEST(AmrwbEncoder, SpeechFramesAreWellFormed) {
    std::vector<std::int16_t> input = codec_test::render_speech(16000);
    ASSERT_GT(input.size(), 16000u) << codec_test::speech_tools_hint;
    input.resize(16000);
    const std::vector<std::int16_t> quiet = silence(10);
    input.insert(input.end(), quiet.begin(), quiet.end());
    for (int mode = 0; mode <= 8; ++mode) {
        const std::vector<frame_bytes> frames = encode_all(input, mode, false);
        int vad_ones = 0;
        for (const frame_bytes& frame : frames) {
            ASSERT_EQ(static_cast<int>(frame.size()), amrwb_frame_size(mode)) << mode;
            EXPECT_EQ(frame[0], 0x04 + 8 * mode);
            const int bits = amrwbFrameBits(frame[0]);
            if (bits % 8 != 0) {
                EXPECT_EQ(frame.back() & ((1 << (8 - bits % 8)) - 1), 0) << mode;
            }
            amrwb_parameters parameters;
            const amrwb_frame_reading reading =
                amrwb_read_frame(frame, static_cast<int>(amrwb_indication::good), 0, parameters);
            EXPECT_EQ(reading.rx_type, amrwb_rx_type::speech_good);
            EXPECT_EQ(reading.mode, mode);
            EXPECT_EQ(reading.consumed, amrwb_frame_size(mode));
            amrwb_unpack_speech(mode, std::span<const std::uint8_t>(frame).subspan(1), parameters);
            EXPECT_EQ(parameters[0], frame[1] >> 7);
            vad_ones += parameters[0];
        }
        // Speech sets the VAD flag, the closing digital silence clears it.
        EXPECT_GT(vad_ones, 10) << mode;
        EXPECT_EQ((frames.back()[1] >> 7), 0) << mode;
    }
}

// The encoder homing frame answers with the mode's decoder homing frame, leaves its input as it was and
// the encoder as new; any other frame loses its two low bits.
TEST(AmrwbEncoder, HomingFrameResetsTheEncoder) {
    const std::vector<std::int16_t> speech = codec_test::render_speech(16000);
    ASSERT_GT(speech.size(), 16000u) << codec_test::speech_tools_hint;
    for (int mode = 0; mode <= 8; ++mode) {
        AmrwbEncoderCore encoder;
        std::array<std::uint8_t, amrwb_max_frame_bytes> out{};
        std::array<std::int16_t, amrwb_frame_samples> input;
        for (std::size_t f = 0; f < 20; ++f) {
            std::copy_n(speech.begin() + static_cast<std::ptrdiff_t>(f * amrwb_frame_samples),
                        amrwb_frame_samples, input.begin());
            encoder.encode(out, input, static_cast<std::int16_t>(mode), 0);
            for (std::int16_t v : input)
                ASSERT_EQ(v & 3, 0);
        }
        input.fill(0x0008);
        const int size = encoder.encode(out, input, static_cast<std::int16_t>(mode), 0);
        ASSERT_EQ(size, amrwb_frame_size(mode));
        EXPECT_TRUE(std::all_of(input.begin(), input.end(), [](std::int16_t v) { return v == 0x0008; }));
        amrwb_parameters parameters;
        amrwb_unpack_speech(mode, std::span<const std::uint8_t>(out.data() + 1, size - 1), parameters);
        EXPECT_TRUE(amrwb_is_homing_frame(mode, parameters, false)) << mode;
        EXPECT_EQ(out[0], 0x04 + 8 * mode);
        // The frames after it are those of a new encoder.
        std::vector<std::int16_t> rest(speech.begin(), speech.begin() + 10 * amrwb_frame_samples);
        const std::vector<frame_bytes> fresh = encode_all(rest, mode, false);
        for (std::size_t f = 0; f < fresh.size(); ++f) {
            std::copy_n(rest.begin() + static_cast<std::ptrdiff_t>(f * amrwb_frame_samples),
                        amrwb_frame_samples, input.begin());
            const int n = encoder.encode(out, input, static_cast<std::int16_t>(mode), 0);
            EXPECT_EQ(frame_bytes(out.begin(), out.begin() + n), fresh[f]) << mode << " frame " << f;
        }
    }
    AmrwbEncoderCore encoder;
    std::array<std::uint8_t, amrwb_max_frame_bytes> out{};
    std::array<std::int16_t, amrwb_frame_samples> input;
    input.fill(0x0008);
    input[100] = 0x0009; // not the homing frame
    encoder.encode(out, input, 2, 0);
    EXPECT_EQ(input[100], 0x0008);
    EXPECT_EQ(input[0], 0x0008);
}

// DTX over a pause: seven frames of hangover, SID first, two no-data frames, SID update, then a SID
// update every eighth frame; speech after it is speech again, coded from a cleared excitation. With
// DTX off the same input gives speech frames only. Both decoders decode the DTX stream alike.
TEST(AmrwbEncoder, DtxScheduleOverAPause) {
    const std::vector<std::int16_t> speech = codec_test::render_speech(16000);
    ASSERT_GT(speech.size(), 3u * 16000) << codec_test::speech_tools_hint;
    std::vector<std::int16_t> input(speech.begin(), speech.begin() + 150 * amrwb_frame_samples);
    // Make sure the speech runs up to the pause.
    const std::vector<std::int16_t> tail = codec_test::tone(300, 16000, 10 * amrwb_frame_samples, 6000);
    input.insert(input.end(), tail.begin(), tail.end());
    const int pause_start = static_cast<int>(input.size() / amrwb_frame_samples);
    const std::vector<std::int16_t> quiet = silence(40);
    input.insert(input.end(), quiet.begin(), quiet.end());
    const int resume = static_cast<int>(input.size() / amrwb_frame_samples);
    input.insert(input.end(), speech.begin(), speech.begin() + 50 * amrwb_frame_samples);

    for (int mode : {0, 2, 8}) {
        AmrwbEncoderHandle handle = make_handle();
        std::vector<frame_bytes> frames;
        bool cleared_after_sid = true;
        for (std::size_t at = 0; at < input.size(); at += amrwb_frame_samples) {
            std::int16_t pcm[amrwb_frame_samples];
            std::copy_n(input.begin() + static_cast<std::ptrdiff_t>(at), amrwb_frame_samples, pcm);
            std::uint8_t out[amrwb_max_frame_bytes] = {};
            const int n = amrwbEncodeFrame(handle, mode, pcm, out, 1);
            frames.emplace_back(out, out + n);
            if (frame_type(frames.back()) >= 9) {
                const AmrwbEncoderState& st = *handle.state;
                cleared_after_sid = cleared_after_sid && st.first_frame == 1 &&
                                    std::all_of(std::begin(st.excitation), std::end(st.excitation),
                                                [](std::int16_t v) { return v == 0; }) &&
                                    std::all_of(std::begin(st.isf_residual), std::end(st.isf_residual),
                                                [](std::int16_t v) { return v == 0; });
            }
        }
        EXPECT_TRUE(cleared_after_sid) << mode;
        // The detector's own hangover and the filters' tails keep the VAD flag up for a frame or two.
        int quiet_start = pause_start;
        while (quiet_start < pause_start + 4 && frame_type(frames[quiet_start]) == mode &&
               (frames[quiet_start][1] >> 7) == 1)
            ++quiet_start;
        ASSERT_LT(quiet_start, pause_start + 4) << mode;
        for (int f = quiet_start; f < quiet_start + 7; ++f) {
            EXPECT_EQ(frame_type(frames[f]), mode) << mode << " hangover frame " << f - quiet_start;
            EXPECT_EQ(frames[f][1] >> 7, 0) << mode << " hangover frame " << f - quiet_start;
        }
        const int first_sid = quiet_start + 7;
        ASSERT_EQ(frame_type(frames[first_sid]), 9) << mode;
        ASSERT_EQ(frames[first_sid].size(), 6u);
        EXPECT_EQ(frames[first_sid][0], 0x4c);
        EXPECT_EQ((frames[first_sid][5] >> 4) & 1, 0); // STI: SID first
        EXPECT_EQ(frames[first_sid][5] & 15, mode);    // mode indication
        for (int f = first_sid + 1; f < resume; ++f) {
            const int k = f - first_sid;
            const bool update = k % 8 == 3;
            ASSERT_EQ(frame_type(frames[f]), update ? 9 : 15) << mode << " pause frame " << k;
            if (update) {
                EXPECT_EQ((frames[f][5] >> 4) & 1, 1);
                EXPECT_EQ(frames[f][5] & 15, mode);
            } else {
                EXPECT_EQ(frames[f], frame_bytes{0x7c});
            }
        }
        int speech_after = 0;
        for (std::size_t f = resume; f < frames.size(); ++f)
            speech_after += frame_type(frames[f]) == mode ? 1 : 0;
        EXPECT_GT(speech_after, 30) << mode;
        EXPECT_EQ(frame_type(frames[resume + 2]), mode) << mode;
        EXPECT_EQ(our_decode(frames), peer_decode(frames)) << mode;

        for (const frame_bytes& frame : encode_all(input, mode, false))
            ASSERT_EQ(frame_type(frame), mode);
    }
}

// The lossy chain the other codecs' tests run: a 1 kHz tone through our encoder, 5 % of the frames lost,
// our decoder concealing them. Bounds measured at the first run.
TEST(AmrwbEncoder, ToneSurvivesFivePercentFrameLoss) {
    constexpr int rate = 16000;
    constexpr int frames = 100;
    const std::vector<std::int16_t> input = codec_test::tone(1000, rate, frames * amrwb_frame_samples, 8000);
    const auto lost = codec_test::loss_pattern(frames, 0.05);
    // Clean and lossy SNR bounds (dB) below the first pass's 16.5/8.2, 33.7/11.4 and 35.1/8.7.
    for (auto [mode, clean_bound, lossy_bound] :
         {std::tuple{0, 15.0, 7.0}, std::tuple{2, 31.0, 10.0}, std::tuple{8, 32.0, 7.5}}) {
        const std::vector<frame_bytes> coded = encode_all(input, mode, false);
        AmrwbDecoderCore clean_decoder, lossy_decoder;
        std::vector<std::int16_t> clean(input.size()), lossy(input.size());
        for (int f = 0; f < frames; ++f) {
            frame_bytes copy = coded[static_cast<std::size_t>(f)];
            auto clean_out = std::span<std::int16_t, amrwb_frame_samples>(
                clean.data() + f * amrwb_frame_samples, amrwb_frame_samples);
            auto lossy_out = std::span<std::int16_t, amrwb_frame_samples>(
                lossy.data() + f * amrwb_frame_samples, amrwb_frame_samples);
            clean_decoder.decode(clean_out, copy, 0);
            copy = coded[static_cast<std::size_t>(f)];
            if (lost[static_cast<std::size_t>(f)])
                lossy_decoder.decode(lossy_out, {}, static_cast<int>(amrwb_indication::lost));
            else
                lossy_decoder.decode(lossy_out, copy, 0);
        }
        const double snr_clean = codec_test::tone_snr_db(clean, 1000, rate, 1600, clean.size());
        const double snr_lossy = codec_test::tone_snr_db(lossy, 1000, rate, 1600, lossy.size());
        const double snr_peer = codec_test::tone_snr_db(peer_decode(peer_encode(input, mode, false)), 1000,
                                                        rate, 1600, clean.size());
        std::printf("mode %d: 1 kHz tone SNR %.1f dB clean (vo-amrwbenc %.1f dB), %.1f dB with 5 %% loss\n",
                    mode, snr_clean, snr_peer, snr_lossy);
        EXPECT_GT(snr_clean, clean_bound) << mode;
        EXPECT_GT(snr_clean, snr_peer - 2.0) << mode;
        EXPECT_GT(snr_lossy, lossy_bound) << mode;
        EXPECT_LT(snr_lossy, snr_clean) << mode;
    }
}

// The SID energy index follows the mean log energy, clipped to 0..63; identical buffered ISFs are
// averaged unchanged and give no dithering.
TEST(AmrwbEncoder, SidParametersFromTheBufferedFrames) {
    for (auto [log_energy, index] : {std::pair{-5.0f, 0}, std::pair{-2.0f, 0}, std::pair{10.0f, 31},
                                     std::pair{22.0f, 63}, std::pair{40.0f, 63}}) {
        AmrwbDtxState dtx;
        amrwbDtxReset(&dtx);
        std::fill(std::begin(dtx.log_energy), std::end(dtx.log_energy), log_energy);
        std::int16_t parameters[amrwb_sid_parameters];
        amrwbDtxSid(dtx, parameters);
        EXPECT_EQ(parameters[5], index) << log_energy;
        EXPECT_EQ(parameters[6], 0) << log_energy;
    }
    // Identical vectors: the SID ISFs are the nearest codebook entries to that vector.
    AmrwbDtxState a, b;
    amrwbDtxReset(&a);
    amrwbDtxReset(&b);
    float isf[amrwb_order];
    for (int i = 0; i < amrwb_order; ++i)
        isf[i] = 300.0f + 370.0f * static_cast<float>(i);
    for (int k = 0; k < 8; ++k)
        amrwbDtxBuffer(a, isf, 1e6f, 2);
    std::int16_t pa[amrwb_sid_parameters], pb[amrwb_sid_parameters];
    amrwbDtxSid(a, pa);
    // One far-off entry among them is replaced by the closest one, so it changes nothing.
    for (int k = 0; k < 7; ++k)
        amrwbDtxBuffer(b, isf, 1e6f, 2);
    float far[amrwb_order];
    for (int i = 0; i < amrwb_order; ++i)
        far[i] = isf[i] + 200.0f;
    amrwbDtxBuffer(b, far, 1e6f, 2);
    amrwbDtxSid(b, pb);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(pa[i], pb[i]) << i;
}

// Digital silence clears the VAD flag at once; speech sets it.
TEST(AmrwbEncoder, VadFlagsSilenceAndSpeech) {
    AmrwbVadState vad;
    amrwbVadReset(&vad);
    const float zeros[amrwb_core_frame] = {};
    EXPECT_EQ(amrwbVad(vad, zeros), 0);
    EXPECT_EQ(amrwbVad(vad, zeros), 0);
    EXPECT_EQ(vad.burst_count, 0);
    EXPECT_EQ(vad.hangover_count, 0);
    const std::vector<std::int16_t> speech = codec_test::render_speech(12800);
    ASSERT_GT(speech.size(), 12800u) << codec_test::speech_tools_hint;
    int active = 0, frames = 0;
    for (std::size_t at = 0; at + amrwb_core_frame <= speech.size(); at += amrwb_core_frame, ++frames) {
        float x[amrwb_core_frame];
        for (int i = 0; i < amrwb_core_frame; ++i)
            x[i] = speech[at + i];
        active += amrwbVad(vad, x);
    }
    EXPECT_GT(active, frames / 2);
    EXPECT_LT(active, frames);
}

// Comfort noise from our SID frames comes out at the level vo-amrwbenc's SID frames give for the same
// background noise, and both decoders decode the stream alike.
TEST(AmrwbEncoder, ComfortNoiseLevelMatchesThePeer) {
    const std::vector<std::int16_t> speech = codec_test::render_speech(16000);
    ASSERT_GT(speech.size(), 3u * 16000) << codec_test::speech_tools_hint;
    for (int amplitude : {8, 24}) {
        std::vector<std::int16_t> input(speech.begin(), speech.begin() + 100 * amrwb_frame_samples);
        std::uint32_t state = 7;
        for (int i = 0; i < 150 * amrwb_frame_samples; ++i) {
            state = state * 1664525u + 1013904223u;
            input.push_back(
                static_cast<std::int16_t>(static_cast<int>(state >> 16) % (2 * amplitude + 1) - amplitude));
        }
        for (int mode : {0, 4, 8}) {
            const std::vector<frame_bytes> ours = encode_all(input, mode, true);
            const std::vector<frame_bytes> peer = peer_encode(input, mode, true);
            const std::vector<std::int16_t> ours_decoded = peer_decode(ours);
            EXPECT_EQ(our_decode(ours), ours_decoded) << mode;
            const std::vector<std::int16_t> peer_decoded = peer_decode(peer);
            auto energy = [&](const std::vector<std::int16_t>& x) {
                double e = 0;
                for (std::size_t i = 180 * amrwb_frame_samples; i < x.size(); ++i)
                    e += double(x[i]) * x[i];
                return e;
            };
            int sid = 0;
            for (std::size_t f = 180; f < ours.size(); ++f)
                sid += frame_type(ours[f]) >= 9 ? 1 : 0;
            const double ratio_db = 10 * std::log10((energy(ours_decoded) + 1) / (energy(peer_decoded) + 1));
            std::printf("noise %d, mode %d: %d of %zu frames comfort noise, level %.1f dB from the peer's\n",
                        amplitude, mode, sid, ours.size() - 180, ratio_db);
            EXPECT_EQ(sid, static_cast<int>(ours.size() - 180)) << mode;
            EXPECT_LT(std::fabs(ratio_db), 1.5) << amplitude << " " << mode; // within 0.1 dB measured
        }
    }
}

// Encoders on different threads share nothing but read-only tables: each writes the frames it writes
// alone.
TEST(AmrwbEncoder, EncodersOnSeparateThreadsDoNotInterfere) {
    const std::vector<std::int16_t> speech = codec_test::render_speech(16000);
    ASSERT_GT(speech.size(), 16000u) << codec_test::speech_tools_hint;
    const std::vector<std::int16_t> input(speech.begin(), speech.begin() + 100 * amrwb_frame_samples);
    constexpr int modes[4] = {0, 2, 7, 8};
    std::vector<frame_bytes> alone[4], together[4];
    for (int k = 0; k < 4; ++k)
        alone[k] = encode_all(input, modes[k], k % 2 == 1);
    std::vector<std::thread> threads;
    for (int k = 0; k < 4; ++k)
        threads.emplace_back([&, k] { together[k] = encode_all(input, modes[k], k % 2 == 1); });
    for (std::thread& t : threads)
        t.join();
    for (int k = 0; k < 4; ++k)
        EXPECT_EQ(together[k], alone[k]) << modes[k];
}
