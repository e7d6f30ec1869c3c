// G.729 Annex A coder core: frame format, encoder and decoder against the bcg729 and libavcodec peers on
// real speech, frame-erasure concealment and damaged input.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <random>

#include "codecs/g729a/detail/g729a_dsp.h"
#include "g729a_test_support.h"

using namespace g729a_test;
using Codecs::g729a_core_state;
using Codecs::g729a_parameters;

namespace {

// Widths in bits of the 11 parameter words, in the order they are sent. They add up to 80, so a
// frame fills its 10 bytes with no spare bits, and a changed width moves every later field.
constexpr int field_bits[11] = {8, 10, 8, 1, 13, 4, 7, 5, 13, 4, 7};

// Sum of squares, not a mean; callers divide by the sample count where they need a power. Each
// product is taken in double because a long sum of 16-bit squares would overflow an int.
double energy(const std::int16_t* x, std::size_t n) {
    double e = 0.0;
    for (std::size_t i = 0; i < n; ++i) e += double(x[i]) * x[i];
    return e;
}

// Looks at the three signal histories and two of the gains, which is where a runaway or NaN feeds
// back into later frames. Other members of the state are not examined.
bool finite_state(const g729a_core_state& state) {
    for (float v : state.excitation) {
        if (!std::isfinite(v)) return false;
    }
    for (float v : state.synthesis) {
        if (!std::isfinite(v)) return false;
    }
    for (float v : state.postfilter_residual) {
        if (!std::isfinite(v)) return false;
    }
    return std::isfinite(state.gain_control_factor) && std::isfinite(state.previous_fixed_gain);
}

g729a_core_state fresh_decoder() {
    g729a_core_state state;
    Codecs::g729a_core_init_decoder(state);
    return state;
}

// Decodes one frame and advances the state by it, so calls must follow stream order. The frame
// span has no fixed length, which lets the tests pass frames that are not 10 bytes long.
std::array<std::int16_t, 80> decode_one(g729a_core_state& state, std::span<const std::uint8_t> frame) {
    std::array<std::int16_t, 80> pcm{};
    Codecs::g729a_core_decode(frame, pcm, state);
    return pcm;
}

} // namespace

// ---------------------------------------------------------------------------------------------------------
// Frame format

TEST(G729aFrame, FieldsSitAtTheirBitPositions) {
    // Each row sets one word and expects its bits most significant first from the given position.
    // Word 1, for example, covers bits 8-17: 0x3ff fills byte 1 with 0xff and spills two bits into
    // the top of byte 2, giving 0xc0.
    struct {
        int word;
        std::int32_t value;
        std::array<std::uint8_t, 10> bytes;
    } cases[] = {
        {0, 0x80, {0x80}},                                   // L0: the first bit sent
        {0, 0x7f, {0x7f}},                                   // L1
        {1, 0x3ff, {0, 0xff, 0xc0}},                         // L2, L3: bits 8-17
        {2, 0xff, {0, 0, 0x3f, 0xc0}},                       // P1: bits 18-25
        {3, 1, {0, 0, 0, 0x20}},                             // P0: bit 26
        {4, 0x1fff, {0, 0, 0, 0x1f, 0xff}},                  // C1: bits 27-39
        {5, 0xf, {0, 0, 0, 0, 0, 0xf0}},                     // S1: bits 40-43
        {6, 0x7f, {0, 0, 0, 0, 0, 0x0f, 0xe0}},              // GA1, GB1: bits 44-50
        {7, 0x1f, {0, 0, 0, 0, 0, 0, 0x1f}},                 // P2: bits 51-55
        {8, 0x1fff, {0, 0, 0, 0, 0, 0, 0, 0xff, 0xf8}},      // C2: bits 56-68
        {9, 0xf, {0, 0, 0, 0, 0, 0, 0, 0, 0x07, 0x80}},      // S2: bits 69-72
        {10, 0x7f, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0x7f}},       // GA2, GB2: bits 73-79
    };
    // The other words stay zero and the whole frame is compared, so a bit written outside the
    // field fails as surely as one missing inside it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.word);
        g729a_parameters words{};
        words[c.word] = c.value;
        std::array<std::uint8_t, 10> frame{};
        Codecs::g729a_core_pack(words, frame);
        EXPECT_EQ(frame, c.bytes);
        EXPECT_EQ(Codecs::g729a_core_unpack(frame), words);
    }
}

TEST(G729aFrame, PackingRoundTripsEveryValueWithinTheFieldWidths) {
    std::mt19937 random(729);
    for (int round = 0; round < 2000; ++round) {
        g729a_parameters words{};
        // The mask keeps each value inside its field: 13 bits allow 0 to 8191. The generator has a
        // fixed seed, so a failing round comes back on the next run.
        for (int i = 0; i < 11; ++i) words[i] = std::int32_t(random() & ((1u << field_bits[i]) - 1));
        std::array<std::uint8_t, 10> frame{};
        Codecs::g729a_core_pack(words, frame);
        ASSERT_EQ(Codecs::g729a_core_unpack(frame), words);
        std::array<std::uint8_t, 10> again{};
        // The reverse direction: since all 80 bits belong to some field, unpacking and packing
        // again must restore the bytes exactly.
        Codecs::g729a_core_pack(Codecs::g729a_core_unpack(frame), again);
        ASSERT_EQ(again, frame);
    }
    // Each field at its extremes on its own, so that no field leaks into a neighbour.
    for (int i = 0; i < 11; ++i) {
        // Zero, lowest bit, all bits and highest bit: a 13-bit field gets 0, 1, 8191 and 4096. For
        // the 1-bit parity word the last three coincide.
        for (std::int32_t value : {0, 1, (1 << field_bits[i]) - 1, 1 << (field_bits[i] - 1)}) {
            g729a_parameters words{};
            words[i] = value;
            std::array<std::uint8_t, 10> frame{};
            Codecs::g729a_core_pack(words, frame);
            EXPECT_EQ(Codecs::g729a_core_unpack(frame), words) << "word " << i << " value " << value;
        }
    }
}

TEST(G729aFrame, FirstDelayCodingAndParity) {
    using namespace Codecs::G729aDetail;
    // Up to 85 the index counts thirds of a sample, 3 * (delay - 19) + frac - 1, so 84 with frac 1
    // gives 3 * 65 + 1 - 1 = 195. From 86 on delays are whole and the index is delay + 112, so 143
    // gives 255, the last 8-bit value. The rows around 85 and 86 hold the two ranges together
    // without a gap.
    struct {
        int delay;
        int frac;
        std::int32_t index;
    } cases[] = {
        {20, -1, 1}, {20, 0, 2}, {20, 1, 3}, {84, 1, 195}, {85, 0, 197}, {86, 0, 198}, {143, 0, 255},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.delay);
        EXPECT_EQ(encode_first_delay(c.delay, c.frac), c.index);
    }
    for (std::int32_t index = 0; index < 256; ++index) {
        int ones = 0;
        // Only the six upper bits of the delay index are protected, and the parity bit makes the
        // number of ones odd. Index 3 has none of those bits set and gets parity 1; index 4 has
        // one and gets 0.
        for (int bit = 2; bit <= 7; ++bit) ones += (index >> bit) & 1;
        EXPECT_EQ(pitch_parity(index), (1 + ones) % 2) << index;
    }
}

// Infinity and NaN are listed because converting a float that does not fit the integer type is
// undefined in C++, so the limits and the NaN case must be settled before the cast.
TEST(G729aFrame, OutputRoundsHalfAwayFromZeroAndClamps) {
    struct {
        float in;
        std::int16_t out;
    } cases[] = {
        {2.5f, 3}, {-2.5f, -3}, {2.49f, 2}, {-2.49f, -2}, {0.0f, 0}, {32766.6f, 32767}, {40000.0f, 32767},
        {-32768.4f, -32768}, {-1e9f, -32768}, {INFINITY, 32767}, {NAN, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(Codecs::G729aDetail::to_sample(c.in), c.out);
    }
}

// ---------------------------------------------------------------------------------------------------------
// Encoder

TEST(G729aEncoder, SilenceAndFullScaleCodeToFiniteFramesThatDecodeQuietly) {
    const samples_t silence(80 * 50, 0);
    const frames_t frames = our_encode(silence);
    const samples_t decoded = our_decode(frames);
    // The peer has to accept every frame of coded silence; here its output is compared by length
    // alone.
    EXPECT_EQ(bcg729_decode(frames).size(), decoded.size());
    // A mean square below 1.0 allows a little residual noise around zero but nothing louder than
    // about one quantisation step.
    EXPECT_LT(energy(decoded.data(), decoded.size()) / double(decoded.size()), 1.0);

    // A clipped square wave at full scale: the analysis must stay finite and the peer must hear a loud signal.
    samples_t square(80 * 50);
    // The sign flips every 20 samples, a period of 40, so each 80-sample frame holds two full
    // periods at the extremes of the 16-bit range.
    for (std::size_t n = 0; n < square.size(); ++n) square[n] = (n / 20) % 2 ? 32767 : -32768;
    g729a_core_state state;
    Codecs::g729a_core_init_encoder(state);
    // 80 samples become 10 bytes, hence the division by 8: 4000 samples give 500 bytes, or 50
    // frames.
    frames_t loud(square.size() / 8);
    for (std::size_t f = 0; f < square.size() / 80; ++f) {
        // One state runs through all frames in order, because the encoder predicts from its own
        // past excitation. Encoding frame by frame here, instead of through our_encode, gives
        // access to that state after each frame.
        Codecs::g729a_core_encode(std::span<const std::int16_t, 80>(square.data() + f * 80, 80),
                                  std::span<std::uint8_t, 10>(loud.data() + f * 10, 10), state);
        for (float v : state.excitation) ASSERT_TRUE(std::isfinite(v)) << "frame " << f;
    }
    const samples_t heard = bcg729_decode(loud);
    // The first 800 samples, ten frames, are left out as start-up. The bound on the mean square
    // corresponds to an RMS of about 3160.
    EXPECT_GT(energy(heard.data() + 800, heard.size() - 800) / double(heard.size() - 800), 1e7);
}

// Compares two encodes byte for byte; a result that depended on uninitialised memory or on
// leftovers from an earlier run would show up as a difference.
TEST(G729aEncoder, SameInputGivesSameFrames) {
    const samples_t& in = speech();
    ASSERT_GT(in.size(), 16000u) << "espeak-ng and sox render the test speech";
    EXPECT_EQ(our_encode(in), our_encode(in));
}

// ---------------------------------------------------------------------------------------------------------
// Interoperation on real speech. Bounds were fixed at first pass from the measured values (in brackets)
// with a margin: CELP at 8 kbit/s keeps the waveform only roughly, so the SNR against the input is low
// for every coder; the decoders of the same frames, though, must agree closely.

TEST(G729aInterop, OurFramesDecodeWithBcg729AsWellAsItsOwn) {
    const samples_t& in = speech();
    ASSERT_GT(in.size(), 16000u);
    const frames_t ours = our_encode(in);
    const frames_t theirs = bcg729_encode(in);
    // Both streams go through the same decoder, so a difference in the scores comes from the
    // encoders and not from the decoding side.
    const samples_t ours_heard = bcg729_decode(ours);
    const samples_t theirs_heard = bcg729_decode(theirs);
    const double ours_snr = best_snr_db(in, ours_heard);
    const double theirs_snr = best_snr_db(in, theirs_heard);
    EXPECT_GT(ours_snr, 4.5);                 // [5.43]
    EXPECT_GT(ours_snr, theirs_snr - 0.5);    // [5.53]
    // The decoded signal trails the input by 40 samples, half a frame. The spectral comparisons
    // use the same 40, so a change in the codec delay has to be carried over to them.
    EXPECT_EQ(best_delay(in, ours_heard), 40u);
    const double ours_lsd = spectral_distance_db(in, ours_heard, 40);
    const double theirs_lsd = spectral_distance_db(in, theirs_heard, 40);
    EXPECT_LT(ours_lsd, 11.5);                // [10.77]
    EXPECT_LT(ours_lsd, theirs_lsd + 0.5);    // [10.89]
}

TEST(G729aInterop, Bcg729FramesDecodeLikeBcg729DecodesThem) {
    const samples_t& in = speech();
    ASSERT_GT(in.size(), 16000u);
    const frames_t theirs = bcg729_encode(in);
    const samples_t ours = our_decode(theirs);
    const samples_t reference = bcg729_decode(theirs);
    // Both decoders work from identical frames, so their outputs are compared with each other
    // directly and a far tighter bound applies than against the input: at 38 dB the difference has
    // about 1/6300 of the signal's power.
    EXPECT_GT(snr_db(reference, ours, 0), 38.0);                 // [44.3]
    EXPECT_GT(best_snr_db(in, ours), 4.5);                       // [5.54]
    EXPECT_LT(spectral_distance_db(in, ours, 40), 11.5);         // [10.88]
    // And the same agreement on our own frames.
    const frames_t own = our_encode(in);
    EXPECT_GT(snr_db(bcg729_decode(own), our_decode(own), 0), 40.0);  // [45.8]
}

TEST(G729aInterop, LibavcodecDecodesOurFrames) {
    const samples_t& in = speech();
    ASSERT_GT(in.size(), 16000u);
    const frames_t ours = our_encode(in);
    const samples_t heard = ffmpeg_decode(ours);
    // Checked before the scores, since a dropped or extra frame would shift everything after it.
    ASSERT_EQ(heard.size(), in.size());
    EXPECT_GT(best_snr_db(in, heard), 4.5);                      // [5.40]
    // This decoder is held to a looser agreement than bcg729: 18 dB allows a difference of about
    // 1/63 of the signal's power.
    EXPECT_GT(snr_db(our_decode(ours), heard, 0), 18.0);         // [21.5]
}

// ---------------------------------------------------------------------------------------------------------
// Frame erasure

TEST(G729aConcealment, LossyChainKeepsATone) {
    const samples_t in = tone(1000.0, 8000.0, 500);
    const frames_t frames = our_encode(in);
    std::mt19937 random(5);
    std::vector<bool> lost(frames.size() / 10);
    int count = 0;
    // The first ten frames always arrive, so every loss hits a decoder that already has a signal
    // history to conceal from.
    for (std::size_t f = 10; f < lost.size(); ++f) {
        lost[f] = random() % 100 < 5;
        count += lost[f];
    }
    // Guards the loss pattern itself: with 490 frames at 5% about 25 losses are expected, and with
    // hardly any the comparison below would prove little.
    ASSERT_GT(count, 10);
    const samples_t clean = our_decode(frames);
    const samples_t lossy = our_decode(frames, lost);
    const samples_t peer = bcg729_decode(frames, lost);
    // [clean 11.12, lossy 4.01, bcg729 concealing the same losses 4.00]
    EXPECT_GT(best_snr_db(in, clean), 10.0);
    EXPECT_GT(best_snr_db(in, lossy), 3.5);
    // The same loss map went to the peer, so this compares the concealment under equal conditions,
    // whereas the fixed bound above guards the absolute level.
    EXPECT_GT(best_snr_db(in, lossy), best_snr_db(in, peer) - 0.5);
}

TEST(G729aConcealment, LostFrameAfterInitialisationIsSilent) {
    g729a_core_state state = fresh_decoder();
    std::array<std::int16_t, 80> pcm;
    // Filled with a nonzero value so that the test fails if the decoder leaves the buffer
    // untouched instead of writing silence.
    pcm.fill(7);
    Codecs::g729a_core_decode_lost(pcm, state);
    EXPECT_EQ(energy(pcm.data(), 80), 0.0);
    // The silent synthesis leaves the gain control at 0; the delay rose from 60 by one per subframe.
    EXPECT_EQ(state.gain_control_factor, 0.0f);
    // One lost frame has two subframes: 60 becomes 61, then 62.
    EXPECT_EQ(state.previous_pitch_delay, 62);
}

TEST(G729aConcealment, FramesOfTheWrongLengthAreConcealed) {
    const frames_t frames = our_encode(tone(440.0, 6000.0, 30));
    g729a_core_state state = fresh_decoder();
    // Twenty good frames give the state a real signal, so that concealment yields something other
    // than the silence of a fresh decoder.
    for (std::size_t f = 0; f < 20; ++f) decode_one(state, std::span<const std::uint8_t>(frames.data() + f * 10, 10));
    // Lengths on both sides of the valid 10. Even 20 bytes, the size of two frames, counts as one
    // damaged frame and yields 80 samples.
    for (std::size_t length : {std::size_t(0), std::size_t(1), std::size_t(9), std::size_t(11), std::size_t(20)}) {
        SCOPED_TRACE(length);
        std::vector<std::uint8_t> odd(length, 0x5a);
        g729a_core_state a = state;
        g729a_core_state b = state;
        const auto concealed = decode_one(a, odd);
        std::array<std::int16_t, 80> expected{};
        Codecs::g729a_core_decode_lost(expected, b);
        EXPECT_EQ(concealed, expected);
        // Equal output is not enough: a state that had taken in part of the odd bytes would only
        // diverge in later frames, so the two copies must match bit for bit.
        EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0);
    }
}

TEST(G729aConcealment, LostStretchDecaysGainsAndRecovers) {
    const samples_t in = tone(300.0, 8000.0, 200);
    const frames_t frames = our_encode(in);
    g729a_core_state state = fresh_decoder();
    for (std::size_t f = 0; f < 50; ++f) decode_one(state, std::span<const std::uint8_t>(frames.data() + f * 10, 10));
    float pitch_gain = state.previous_pitch_gain;
    float fixed_gain = state.previous_fixed_gain;
    int delay = state.previous_pitch_delay;
    double block_energy[6] = {};
    for (int f = 0; f < 60; ++f) {
        std::array<std::int16_t, 80> pcm{};
        Codecs::g729a_core_decode_lost(pcm, state);
        // Replays the expected decay once per subframe, two per frame. The factor comes before the
        // cap: a pitch gain of 1.2 gives 1.08, is cut to 0.9, and is 0.81 after the next subframe.
        // The fixed gain has no cap and falls to about 9% over the 120 subframes.
        for (int s = 0; s < 2; ++s) {
            pitch_gain = std::min(0.9f * pitch_gain, 0.9f);
            fixed_gain = 0.98f * fixed_gain;
            delay = std::min(delay + 1, 143);
        }
        // The comparison is exact, so the decoder must do the same single-precision steps in the
        // same order as the loop above; an equivalent but reordered formula could differ in the
        // last bit.
        ASSERT_EQ(state.previous_pitch_gain, pitch_gain);
        ASSERT_EQ(state.previous_fixed_gain, fixed_gain);
        ASSERT_EQ(state.previous_pitch_delay, delay);
        // The predictor memory may sink during the loss but never below -14, so the gain
        // prediction starts from a bounded value when good frames return.
        for (float e : state.gain_predictor_memory) ASSERT_GE(e, -14.0f);
        block_energy[f / 10] += energy(pcm.data(), 80);
    }
    // Growing by one per subframe, the delay gains at most 120 over the stretch, so it reaches the
    // cap if it started at 23 or more. A test tone with a shorter coded delay would fail here.
    EXPECT_EQ(state.previous_pitch_delay, 143);
    // The concealed signal fades: every 100 ms carries less than the 100 ms before, and the last a
    // hundredth of the first.
    for (int b = 1; b < 6; ++b) EXPECT_LT(block_energy[b], block_energy[b - 1]) << "block " << b;
    EXPECT_LT(block_energy[5], block_energy[0] / 100.0);

    // Good frames after the stretch decode normally from the decayed state.
    samples_t after;
    // Starts at 110 because 50 frames were decoded and 60 concealed; the frames of the gap are
    // skipped, as they would be on a real link.
    for (std::size_t f = 110; f < 200; ++f) {
        const auto pcm = decode_one(state, std::span<const std::uint8_t>(frames.data() + f * 10, 10));
        after.insert(after.end(), pcm.begin(), pcm.end());
    }
    // The decoder output lags by 40 samples, so the matching input begins 40 samples before frame
    // 110. Both sides then hold 90 frames, 7200 samples.
    const samples_t reference(in.begin() + 110 * 80 - 40, in.begin() + 200 * 80 - 40);
    EXPECT_GT(snr_db(reference, after, 0, 2400), 6.0);
}

TEST(G729aConcealment, ParityErrorTakesTheFirstDelayFromThePreviousOne) {
    const frames_t frames = our_encode(speech());
    ASSERT_GT(frames.size(), 2000u);
    g729a_core_state state = fresh_decoder();
    int checked = 0;
    for (std::size_t f = 0; f < frames.size() / 10 && checked < 40; ++f) {
        std::array<std::uint8_t, 10> frame;
        std::copy_n(frames.begin() + std::ptrdiff_t(f * 10), 10, frame.begin());
        // Damages every seventh frame, starting with frame 3, so good frames in between keep
        // supplying a fresh delay to fall back on.
        if (f % 7 == 3) {
            // Must be read before decoding, which overwrites it with the delay of the second
            // subframe.
            const int previous = state.previous_pitch_delay;
            // The copy decodes the intact frame from the same starting point, which leaves the
            // flipped bit as the sole cause of any difference between the two states.
            g729a_core_state clean = state;
            const auto clean_pcm = decode_one(clean, frame);
            // P0 is bit 26 of the frame: byte 3, third bit from the top. Flipping it leaves the
            // delay index as sent but makes the parity check fail.
            frame[3] ^= 0x20;  // P0
            const auto damaged_pcm = decode_one(state, frame);
            const g729a_parameters words = Codecs::g729a_core_unpack(frame);
            // The second delay is coded relative to a window around the first, which after the
            // error is the previous delay. With 60 before, the window starts at 55, and a second
            // index of 14 gives (14 + 2) / 3 - 1 + 55 = 59. The clamp keeps the window inside the
            // delay range at both ends.
            const int start = std::clamp(previous - 5, 20, 134);
            EXPECT_EQ(state.previous_pitch_delay, (words[7] + 2) / 3 - 1 + start) << "frame " << f;
            // Everything but the first delay decodes as sent, so the subframe's LSPs, gains and code agree.
            EXPECT_EQ(std::memcmp(clean.lsf_predictor_memory, state.lsf_predictor_memory, sizeof state.lsf_predictor_memory), 0);
            EXPECT_EQ(std::memcmp(clean.gain_predictor_memory, state.gain_predictor_memory, sizeof state.gain_predictor_memory), 0);
            EXPECT_TRUE(finite_state(state));
            (void)clean_pcm;
            (void)damaged_pcm;
            ++checked;
        } else {
            decode_one(state, frame);
        }
    }
    // The 40th damaged frame is number 276, so the rendered speech must supply at least 277 frames
    // for the count to be reached.
    EXPECT_EQ(checked, 40);
}

TEST(G729aConcealment, HostileFramesKeepTheDecoderFiniteAndBounded) {
    // Random frames, then frames that ask for the largest pitch gain at the shortest delay for minutes:
    // the excitation must stay bounded and the decoder must still decode speech afterwards.
    g729a_core_state state = fresh_decoder();
    std::mt19937 random(21);
    for (int f = 0; f < 3000; ++f) {
        std::array<std::uint8_t, 10> frame;
        for (auto& b : frame) b = std::uint8_t(random());
        decode_one(state, frame);
        ASSERT_TRUE(finite_state(state)) << "frame " << f;
    }
    g729a_parameters words{};
    words[2] = 3;  // delay 20 + 1/3
    // The parity must be right, or the decoder would take the previous delay in place of the short
    // one this frame asks for.
    words[3] = Codecs::G729aDetail::pitch_parity(3);
    words[6] = 0x7f;
    words[10] = 0x7f;
    std::array<std::uint8_t, 10> greedy;
    // Walks through all 128 gain words, so the largest gain is reached whichever index holds it.
    // At 200 frames of 10 ms each, the decoder spends over four minutes in this feedback loop
    // without a reset.
    for (int gain_word = 0; gain_word < 128; gain_word += 1) {
        words[6] = words[10] = gain_word;
        Codecs::g729a_core_pack(words, greedy);
        for (int f = 0; f < 200; ++f) decode_one(state, greedy);
        ASSERT_TRUE(finite_state(state)) << "gain word " << gain_word;
    }
    const frames_t speech_frames = our_encode(speech());
    const samples_t reference = our_decode(speech_frames);
    samples_t after;
    for (std::size_t f = 0; f < speech_frames.size() / 10; ++f) {
        const auto pcm = decode_one(state, std::span<const std::uint8_t>(speech_frames.data() + f * 10, 10));
        after.insert(after.end(), pcm.begin(), pcm.end());
    }
    // The reference comes from a separate decode of the same frames, while this state still
    // carries the abuse above. Reaching 20 dB means the leftover difference has at most a
    // hundredth of the signal's power.
    EXPECT_GT(snr_db(reference, after, 0, 8000), 20.0);
}

TEST(G729aEncoder, PitchDelayFollowsAPulseTrainAcrossTheRange) {
    // Decaying pulse trains at periods from the shortest to the longest delay, on both sides of the
    // subframe-1 coding switch at 85/86. The delay sent most often must be the period, and the pitch
    // index must mostly be the one bcg729 sends for the same input.
    for (int period : {20, 33, 57, 85, 86, 120, 143}) {
        SCOPED_TRACE(period);
        samples_t in(80 * 40);
        for (std::size_t n = 0; n < in.size(); ++n) {
            const int phase = int(n % std::size_t(period));
            // Each pulse shrinks by about 30% per sample and is down to roughly a thousandth after
            // 19 samples, so even at period 20 the pulses hardly overlap and the period stays the
            // clearest repetition.
            in[n] = std::int16_t(9000.0 * std::exp(-0.35 * phase) * std::cos(0.9 * phase));
        }
        const frames_t frames = our_encode(in);
        const frames_t peer = bcg729_encode(in);
        std::map<int, int> delays;
        int same_as_peer = 0;
        for (std::size_t f = 10; f < 40; ++f) {
            const auto ours = Codecs::g729a_core_unpack(std::span<const std::uint8_t, 10>(frames.data() + f * 10, 10));
            const auto theirs = Codecs::g729a_core_unpack(std::span<const std::uint8_t, 10>(peer.data() + f * 10, 10));
            const int index = ours[2];
            // Undoes the first-delay coding and drops the fraction: index 195 gives 197 / 3 + 19 =
            // 84, index 197 gives 85 and index 255 gives 143. Fractions around one whole delay are
            // thereby counted together.
            ++delays[index < 197 ? (index + 2) / 3 + 19 : index - 112];
            same_as_peer += index == theirs[2];
            EXPECT_EQ(ours[3], Codecs::G729aDetail::pitch_parity(index));
        }
        const auto most = std::max_element(delays.begin(), delays.end(),
                                           [](const auto& a, const auto& b) { return a.second < b.second; });
        EXPECT_EQ(most->first, period);
        // Here the full index has to match, fraction included, in at least 12 of the 30 frames
        // counted.
        EXPECT_GE(same_as_peer, 12);
    }
}
