// iLBC coder core: modes and frame format, encoder and decoder against libavcodec's decoder on real
// speech, concealment of lost and damaged frames, and the enhancer's blending after a loss.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "codec_test_support.h"
#include "libavcodec_peer.h"
#include "codecs/ilbc/detail/ilbc_dsp.h"
#include "codecs/ilbc/ilbc_core.h"
#include "krel_exception.h"

using Codecs::ilbc_decoder_state;
using Codecs::ilbc_encoder_state;
using Codecs::ilbc_frame_kind;
using Codecs::ilbc_frame_parameters;

namespace {

using samples_t = std::vector<std::int16_t>;
using frames_t = std::vector<std::vector<std::uint8_t>>;

// One encoder state runs through the whole signal, so each frame is coded against the history left
// by the ones before it. Samples after the last whole frame are dropped: 500 samples at 20 ms give
// 3 frames and leave 20 uncoded.
frames_t encode(const samples_t& in, int mode) {
    ilbc_encoder_state state;
    const int bytes = Codecs::ilbc_encoder_init(state, mode);
    const std::size_t length = mode == 20 ? 160 : 240;
    frames_t out;
    for (std::size_t at = 0; at + length <= in.size(); at += length) {
        // The encoder's init returned the mode's byte count, 38 or 50, and the output span must be
        // at least that long or encoding throws.
        std::vector<std::uint8_t> frame(static_cast<std::size_t>(bytes));
        Codecs::ilbc_encode_frame(frame, std::span<const std::int16_t>(in.data() + at, length), state);
        out.push_back(frame);
    }
    return out;
}

// Frames whose entry in `lost` is set are concealed instead of decoded.
samples_t decode(const frames_t& frames, int mode, const std::vector<bool>& lost = {}, int enhancer = 1) {
    ilbc_decoder_state state;
    // The decoder's init returns samples per frame, not bytes: 160 or 240.
    const std::size_t length = std::size_t(Codecs::ilbc_decoder_init(state, mode, enhancer));
    samples_t out(frames.size() * length);
    for (std::size_t f = 0; f < frames.size(); ++f) {
        // A pattern shorter than the frame list, or the empty default, leaves the remaining frames
        // received.
        const bool gone = f < lost.size() && lost[f];
        Codecs::ilbc_decode_frame(std::span<std::int16_t>(out.data() + f * length, length),
                                  gone ? std::span<const std::uint8_t>() : std::span<const std::uint8_t>(frames[f]),
                                  state, gone ? ilbc_frame_kind::lost : ilbc_frame_kind::received);
    }
    return out;
}

// libavcodec's iLBC decoder, one frame per packet; its mode follows the block alignment (38 or 50).
samples_t libavcodec_decode(const frames_t& frames, int mode) {
    // The peer helper takes one run of bytes plus a packet size, so the frames are joined here and
    // split again at 38 or 50 bytes.
    std::vector<std::uint8_t> bytes;
    for (const auto& frame : frames) bytes.insert(bytes.end(), frame.begin(), frame.end());
    const int size = mode == 20 ? 38 : 50;
    return codec_test::libavcodec_decode(AV_CODEC_ID_ILBC, bytes, std::size_t(size), size);
}

// The delay 0..max_delay at which the test signal matches the reference best.
std::size_t best_delay(const samples_t& reference, const samples_t& test, std::size_t max_delay = 120) {
    // The strict comparison below keeps the smallest delay when two match equally well.
    double best = -1e9;
    std::size_t at = 0;
    for (std::size_t d = 0; d <= max_delay; ++d) {
        const double snr = codec_test::snr_db(reference, test, 800, d);
        if (snr > best) {
            best = snr;
            at = d;
        }
    }
    return at;
}

std::size_t frame_length(int mode) { return mode == 20 ? 160 : 240; }

// Decodes a single frame on a state the caller owns, so a test can inspect the state's fields
// between frames. The output size comes from the state, which must therefore have been initialised
// first.
samples_t decode_one(ilbc_decoder_state& state, std::span<const std::uint8_t> bytes, ilbc_frame_kind kind) {
    samples_t out(std::size_t(state.mode.frame_length));
    Codecs::ilbc_decode_frame(out, bytes, state, kind);
    return out;
}

// Parameters with every field at a value of its own, within its width.
ilbc_frame_parameters sample_parameters(int mode, std::uint32_t seed) {
    std::mt19937 random(seed);
    const auto& m = Codecs::ilbc_mode(mode);
    ilbc_frame_parameters p = {};
    // Gives 0 to 2^bits - 1, so 6 bits give 0..63. The generator is seeded by the caller, and a
    // failing seed can be replayed.
    auto pick = [&](int bits) { return std::int32_t(random() % (1u << bits)); };
    // Each LSF set is three indices of 6, 7 and 7 bits.
    for (int k = 0; k < 3 * m.lsf_sets; ++k) p.lsf[k] = pick(k % 3 == 0 ? 6 : 7);
    // Runs from 1 to sub_blocks - 1. Zero is left out because unpacking refuses it, and the round
    // trip needs frames that unpack.
    p.start = 1 + std::int32_t(random() % std::uint32_t(m.sub_blocks - 1));
    p.state_first = pick(1);
    p.scale = pick(6);
    for (int k = 0; k < m.state_length; ++k) p.state_samples[k] = pick(3);
    for (int k = 0; k < 3; ++k) {
        // In 20 ms frames 126 and 127 fit the 7 bits but are refused on unpacking, so the range
        // stops at 125 there. The gains narrow with the stage: 5, 4, then 3 bits.
        p.remainder_index[k] = std::int32_t(random() % (mode == 20 ? 126u : 128u));
        p.remainder_gain[k] = pick(5 - k);
    }
    for (int i = 0; i < m.coded_sub_blocks; ++i) {
        for (int k = 0; k < 3; ++k) {
            p.sub_block_index[i][k] = pick(8);
            p.sub_block_gain[i][k] = pick(5 - k);
        }
    }
    // The first coded sub-block's later stages only take the values the 7-bit mapping covers.
    constexpr std::int32_t reachable[] = {0, 43, 108, 171, 236, 255, 17, 120, 140, 250};
    // The listed values lie in 0..43, 108..171 and 236..255, which is 44 + 64 + 20 = 128 values,
    // just what 7 bits can tell apart. Both ends of each range are among them. Any other value
    // would not survive the round trip.
    p.sub_block_index[0][1] = reachable[random() % 10];
    p.sub_block_index[0][2] = reachable[random() % 10];
    return p;
}

// Compares only the entries the mode uses, since the arrays are sized for the larger mode and the
// rest may hold anything after unpacking. The empty flag is not compared; the tests look at it in
// the last byte instead.
void expect_same_parameters(const ilbc_frame_parameters& a, const ilbc_frame_parameters& b, int mode) {
    const auto& m = Codecs::ilbc_mode(mode);
    for (int k = 0; k < 3 * m.lsf_sets; ++k) EXPECT_EQ(a.lsf[k], b.lsf[k]) << "lsf " << k;
    EXPECT_EQ(a.start, b.start);
    EXPECT_EQ(a.state_first, b.state_first);
    EXPECT_EQ(a.scale, b.scale);
    for (int k = 0; k < m.state_length; ++k) EXPECT_EQ(a.state_samples[k], b.state_samples[k]) << "sample " << k;
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(a.remainder_index[k], b.remainder_index[k]);
        EXPECT_EQ(a.remainder_gain[k], b.remainder_gain[k]);
    }
    for (int i = 0; i < m.coded_sub_blocks; ++i) {
        for (int k = 0; k < 3; ++k) {
            EXPECT_EQ(a.sub_block_index[i][k], b.sub_block_index[i][k]) << "sub-block " << i << " stage " << k;
            EXPECT_EQ(a.sub_block_gain[i][k], b.sub_block_gain[i][k]) << "sub-block " << i << " stage " << k;
        }
    }
}

// Sets or clears the empty flag, the lowest bit of the last byte. The frame is taken by value, so
// the caller's copy stays as it was.
std::vector<std::uint8_t> with_last_bit(std::vector<std::uint8_t> frame, bool set) {
    frame.back() = static_cast<std::uint8_t>(set ? frame.back() | 1u : frame.back() & ~1u);
    return frame;
}

// The parameter is the frame duration in ms. The fixture holds no state, and each test builds its
// own coders.
class IlbcModes : public ::testing::TestWithParam<int> {};

} // namespace

INSTANTIATE_TEST_SUITE_P(BothModes, IlbcModes, ::testing::Values(20, 30),
                         [](const auto& info) { return std::to_string(info.param) + "ms"; });

// ---------------------------------------------------------------------------------------------------------
// Modes and frame format

TEST(IlbcCore, InitialisationGivesTheModeSizesAndRefusesOtherModes) {
    ilbc_encoder_state encoder;
    ilbc_decoder_state decoder;
    EXPECT_EQ(Codecs::ilbc_encoder_init(encoder, 20), 38);
    EXPECT_EQ(Codecs::ilbc_encoder_init(encoder, 30), 50);
    EXPECT_EQ(Codecs::ilbc_decoder_init(decoder, 20, 1), 160);
    EXPECT_EQ(Codecs::ilbc_decoder_init(decoder, 30, 1), 240);
    // The list holds zero, a negative value and lengths below, between and above the two modes, so
    // a check for a mere range would not pass.
    for (int bad : {0, 10, 25, 40, -20}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(Codecs::ilbc_encoder_init(encoder, bad), krel::general_exception);
        EXPECT_THROW(Codecs::ilbc_decoder_init(decoder, bad, 1), krel::general_exception);
    }
    // Buffers shorter than the mode's frame are the caller's fault.
    Codecs::ilbc_encoder_init(encoder, 20);
    // These sizes are exactly one 20 ms frame, so each refused call below is short by a single
    // element, first in samples and then in bytes.
    std::vector<std::int16_t> samples(160);
    std::vector<std::uint8_t> bytes(38);
    EXPECT_THROW(Codecs::ilbc_encode_frame(bytes, std::span<const std::int16_t>(samples.data(), 159), encoder),
                 krel::general_exception);
    EXPECT_THROW(Codecs::ilbc_encode_frame(std::span<std::uint8_t>(bytes.data(), 37), samples, encoder),
                 krel::general_exception);
    // The same state and buffers at full size must work after the two refusals; an exception here
    // would fail the test.
    Codecs::ilbc_encode_frame(bytes, samples, encoder);
}

TEST_P(IlbcModes, PackingRoundTripsEveryParameter) {
    const int mode = GetParam();
    const auto& m = Codecs::ilbc_mode(mode);
    for (std::uint32_t seed = 1; seed <= 40; ++seed) {
        SCOPED_TRACE(seed);
        const ilbc_frame_parameters p = sample_parameters(mode, seed);
        // The fill is not zero, so a packer that only sets bits and never clears them would be
        // caught. 0xA5 also has its lowest bit set, which makes the flag check after packing show
        // that the flag was really written.
        std::vector<std::uint8_t> bytes(std::size_t(m.bytes_per_frame), 0xA5);
        Codecs::ilbc_pack_frame(p, m, bytes);
        EXPECT_EQ(bytes.back() & 1, 0);
        ilbc_frame_parameters back;
        // Without a successful unpack there is nothing to compare, so this stops the test rather
        // than adding a row of follow-up failures.
        ASSERT_TRUE(Codecs::ilbc_unpack_frame(bytes, m, back));
        expect_same_parameters(p, back, mode);
    }
}

TEST_P(IlbcModes, EveryBitOfTheFrameCarriesAParameterAndTheFlagIsLast) {
    const int mode = GetParam();
    const auto& m = Codecs::ilbc_mode(mode);
    // Every field at its largest value fills all bits but the flag: 304 or 400 bits in all.
    ilbc_frame_parameters p = {};
    for (int k = 0; k < 3 * m.lsf_sets; ++k) p.lsf[k] = k % 3 == 0 ? 63 : 127;
    // The start field has 2 bits at 20 ms and 3 bits at 30 ms. A start of 7 could not be decoded,
    // but packing does not check it and this test never unpacks.
    p.start = mode == 20 ? 3 : 7;
    p.state_first = 1;
    p.scale = 63;
    for (int k = 0; k < m.state_length; ++k) p.state_samples[k] = 7;
    for (int k = 0; k < 3; ++k) {
        p.remainder_index[k] = 127;
        // The largest values for 5, 4 and 3 bits: 31, 15 and 7.
        p.remainder_gain[k] = (1 << (5 - k)) - 1;
    }
    for (int i = 0; i < m.coded_sub_blocks; ++i) {
        for (int k = 0; k < 3; ++k) {
            p.sub_block_index[i][k] = 255;
            p.sub_block_gain[i][k] = (1 << (5 - k)) - 1;
        }
    }
    // Starting from zero, a bit that no field reaches stays clear and shows up in the comparison
    // with 0xFF.
    std::vector<std::uint8_t> bytes(std::size_t(m.bytes_per_frame), 0);
    Codecs::ilbc_pack_frame(p, m, bytes);
    for (std::size_t i = 0; i + 1 < bytes.size(); ++i) EXPECT_EQ(bytes[i], 0xFF) << i;
    // The flag was zeroed with the other parameters, so only the lowest bit is missing from the
    // last byte.
    EXPECT_EQ(bytes.back(), 0xFE);
    p.empty_flag = 1;
    Codecs::ilbc_pack_frame(p, m, bytes);
    EXPECT_EQ(bytes.back(), 0xFF);
    // A short buffer throws when packing, whereas unpacking a frame of the wrong size just returns
    // false: the first is a caller's mistake, the second can arrive from the network.
    EXPECT_THROW(Codecs::ilbc_pack_frame(p, m, std::span<std::uint8_t>(bytes.data(), bytes.size() - 1)),
                 krel::general_exception);
}

TEST_P(IlbcModes, FrameCheckRejectsFlaggedFramesImpossibleStartsAndWrongSizes) {
    const int mode = GetParam();
    const auto& m = Codecs::ilbc_mode(mode);
    ilbc_frame_parameters p = sample_parameters(mode, 7);
    std::vector<std::uint8_t> bytes(std::size_t(m.bytes_per_frame));
    // Starts 1 to 3 are decodable in both modes, 4 and 5 only at 30 ms. The values 6 and 7 fit the
    // 3-bit field but name no position.
    struct {
        int start;
        bool decodable;
    } starts[] = {{0, false}, {1, true}, {3, true}, {4, mode == 30}, {5, mode == 30}, {6, false}, {7, false}};
    for (const auto& c : starts) {
        if (mode == 20 && c.start > 3) continue; // two bits: the 20 ms frame cannot say more than 3
        SCOPED_TRACE(c.start);
        p.start = c.start;
        Codecs::ilbc_pack_frame(p, m, bytes);
        ilbc_frame_parameters back;
        EXPECT_EQ(Codecs::ilbc_unpack_frame(bytes, m, back), c.decodable);
        // The flag alone must be enough for refusal, also for starts that were decodable a line
        // earlier.
        EXPECT_FALSE(Codecs::ilbc_unpack_frame(with_last_bit(bytes, true), m, back));
    }
    // The loop leaves start at 7 in the 30 ms mode. Going back to a valid start makes sure the
    // refusals below come from the size and nothing else.
    p.start = 1;
    Codecs::ilbc_pack_frame(p, m, bytes);
    ilbc_frame_parameters back;
    std::vector<std::uint8_t> longer = bytes;
    longer.push_back(0);
    EXPECT_TRUE(Codecs::ilbc_unpack_frame(bytes, m, back));
    EXPECT_FALSE(Codecs::ilbc_unpack_frame(longer, m, back));
    EXPECT_FALSE(Codecs::ilbc_unpack_frame(std::span<const std::uint8_t>(bytes.data(), bytes.size() - 1), m, back));
    EXPECT_FALSE(Codecs::ilbc_unpack_frame({}, m, back));
    // The 20 ms remainder codebook has 126 vectors behind its 7 bits.
    p.remainder_index[1] = 126;
    Codecs::ilbc_pack_frame(p, m, bytes);
    // 126 is the first index past the 20 ms codebook's 0..125, while the 30 ms codebook has 128
    // vectors and accepts it.
    EXPECT_EQ(Codecs::ilbc_unpack_frame(bytes, m, back), mode == 30);
}

// ---------------------------------------------------------------------------------------------------------
// Reconstruction routines both directions share

TEST(IlbcReconstruction, StabilityCheckSpreadsCloseLsfsAndClampsAllButTheLast) {
    using Codecs::IlbcDetail::lsf_check;
    // Steps of 0.3 are far wider than the separation the check enforces, so in each case only the
    // altered pair can move.
    const float spread[10] = {0.3f, 0.6f, 0.9f, 1.2f, 1.5f, 1.8f, 2.1f, 2.4f, 2.7f, 3.0f};
    struct {
        const char* name;
        int position;
        float lower, upper;        // the pair at position, position + 1
        float want_lower, want_upper;
    } cases[] = {
        {"equal neighbours move apart", 4, 1.5f, 1.5f, 1.5f - 0.0195f, 1.5f + 0.0195f},
        // The first pass puts the upper 0.0195 above the lower, the second spreads that gap like any other.
        {"a reversed pair ends in order", 4, 1.5f, 1.49f, 1.5f - 0.0195f, 1.5f + 0.0195f + 0.0195f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        float lsf[10];
        std::copy(spread, spread + 10, lsf);
        lsf[c.position] = c.lower;
        lsf[c.position + 1] = c.upper;
        // True means that something was changed. In the reversed case 1.49 is first raised to
        // 1.5195; the pair is still too close, so the second pass gives 1.4805 and 1.539.
        EXPECT_TRUE(lsf_check(lsf, 1));
        EXPECT_FLOAT_EQ(lsf[c.position], c.want_lower);
        EXPECT_FLOAT_EQ(lsf[c.position + 1], c.want_upper);
    }
    float lsf[20];
    std::copy(spread, spread + 10, lsf);
    std::copy(spread, spread + 10, lsf + 10);
    // Well-spaced sets must pass untouched and report no change. Both values altered next belong
    // to the second set, so the check has to reach beyond the first ten entries.
    EXPECT_FALSE(lsf_check(lsf, 2));
    lsf[10] = 0.005f;
    lsf[19] = 3.5f;
    EXPECT_TRUE(lsf_check(lsf, 2));
    EXPECT_FLOAT_EQ(lsf[10], 0.01f);
    // 3.5 lies above pi and still stays, since the last LSF of a set is not clamped.
    EXPECT_FLOAT_EQ(lsf[19], 3.5f);
}

TEST(IlbcReconstruction, OutputSamplesAreClippedAndTruncated) {
    // Covers both clipping ends, rounding towards zero on either side of it, and the non-finite
    // values. Converting a NaN or an out-of-range float to an integer is undefined in C++, so
    // these have to be handled before the cast.
    struct {
        float in;
        std::int16_t out;
    } cases[] = {{40000.0f, 32767}, {-40000.0f, -32768}, {32767.9f, 32767}, {-32768.5f, -32768}, {1.9f, 1},
                 {-1.9f, -1}, {0.4f, 0}, {std::nanf(""), 0}, {INFINITY, 32767}, {-INFINITY, -32768}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(Codecs::IlbcDetail::to_sample(c.in), c.out);
    }
}

TEST(IlbcReconstruction, IllConditionedLsfsAreRespacedBeforeConversion) {
    using namespace Codecs::IlbcDetail;
    // A first LSF of 0 gives the same polynomial as the evenly respaced set from 0.022.
    float lsf[10];
    for (int i = 0; i < 10; ++i) lsf[i] = float(i) * 0.3f;
    float respaced[10];
    respaced[0] = 0.022f;
    // The factor is 1 / (2 pi), which turns radians into a fraction of the sampling rate. Here 2.7
    // becomes about 0.4297, and the nine equal steps up from 0.022 are about 0.0453 each.
    const float last = lsf[9] * 0.15915494f;
    for (int i = 1; i < 10; ++i) respaced[i] = respaced[i - 1] + (last - 0.022f) / 9.0f;
    for (float& f : respaced) f = f / 0.15915494f;
    float a[11];
    float b[11];
    lsf_to_lpc(a, lsf);
    lsf_to_lpc(b, respaced);
    EXPECT_EQ(a[0], 1.0f);
    // The two sets take different paths through floating-point arithmetic, so the coefficients are
    // compared within a tolerance, not exactly.
    for (int k = 1; k < 11; ++k) EXPECT_NEAR(a[k], b[k], 1e-4) << k;
    // Well-spaced LSFs give a minimum-phase polynomial: its synthesis filter's impulse response decays.
    float good[10];
    std::copy(lsf_mean, lsf_mean + 10, good);
    lsf_to_lpc(a, good);
    // The filter works in place and reads its ten previous outputs from just before the pointer it
    // is given. Those ten zeros are its empty history, and the impulse is the first input.
    float impulse[10 + 400] = {};
    impulse[10] = 1.0f;
    all_pole_filter(impulse + 10, a, 400);
    EXPECT_LT(std::fabs(impulse[409]), 1e-3f);
}

TEST(IlbcReconstruction, CodebookVectorsGainsAndIndexSpace) {
    using namespace Codecs::IlbcDetail;
    // Each cell holds its own position, so a value read back tells which cell it came from.
    float memory[147];
    for (int i = 0; i < 147; ++i) memory[i] = float(i);
    float v[40];
    codebook_vector(memory, 147, 0, 40, v);
    // Index 0 is the newest 40 samples, starting at 147 - 40 = 107. Each further index starts one
    // sample earlier, so 107 reaches the oldest sample.
    EXPECT_EQ(v[0], 107.0f);
    EXPECT_EQ(v[39], 146.0f);
    codebook_vector(memory, 147, 107, 40, v);
    EXPECT_EQ(v[0], 0.0f);
    // Index 127 is the augmented vector of lag 39: the last 39 samples, then their start again, faded.
    codebook_vector(memory, 147, 127, 40, v);
    // The read starts at 147 - 39 = 108. Near the end of the lag the vector fades towards the
    // samples 39 places earlier: at position 35 it mixes 143 with 104 and gives 135.2. Position 39
    // is then the start of the lag again.
    EXPECT_EQ(v[0], 108.0f);
    EXPECT_EQ(v[33], 141.0f);
    EXPECT_FLOAT_EQ(v[35], 0.8f * 143.0f + 0.2f * 104.0f);
    EXPECT_EQ(v[39], 108.0f);
    // Index 128 opens the filtered half: an impulse at 140 comes out as the eight filter taps.
    float impulse[147] = {};
    impulse[140] = 1.0f;
    codebook_vector(impulse, 147, 128, 40, v);
    for (int j = 0; j < 40; ++j) {
        // Unfiltered, the impulse would sit at position 140 - 107 = 33. The eight taps spread it
        // over positions 29 to 36, and everything else must stay zero.
        const float want = j >= 29 && j <= 36 ? codebook_filter[j - 29] : 0.0f;
        EXPECT_FLOAT_EQ(v[j], want) << j;
    }
    // The start-block remainder's codebooks: 126 vectors for 23 samples, 128 for 22.
    float r[23];
    // 85 samples hold 85 - 23 + 1 = 63 plain vectors, indices 0 to 62, and as many filtered ones.
    // Index 62 therefore starts at cell 0. Index 63 opens the filtered half, where a plain read of
    // the newest vector would have given 62.
    codebook_vector(memory, 85, 62, 23, r);
    EXPECT_EQ(r[0], 0.0f);
    codebook_vector(memory, 85, 63, 23, r);
    EXPECT_NE(r[0], 62.0f);

    // The last argument is the number of levels: 32, 16 and 8 belong to the 5, 4 and 3-bit gains.
    // A count that has no table, such as 12, gives zero.
    EXPECT_FLOAT_EQ(gain_dequantise(0, 1.0f, 32), 0.037476f);
    EXPECT_FLOAT_EQ(gain_dequantise(15, 0.037476f, 16), 0.1f * 1.200012f); // a small gain scales by 0.1
    EXPECT_FLOAT_EQ(gain_dequantise(0, -0.5f, 8), -0.5f);
    EXPECT_EQ(gain_dequantise(3, 1.0f, 12), 0.0f);
}

// ---------------------------------------------------------------------------------------------------------
// Coding

TEST_P(IlbcModes, SpeechThroughOurCoderAndThroughLibavcodecsDecoder) {
    const int mode = GetParam();
    const samples_t in = codec_test::render_speech(8000);
    // Stops when the rendered speech is missing or not longer than two seconds, with a hint about
    // the tools, because the bounds below would mean nothing on such input.
    ASSERT_GT(in.size(), 16000u) << codec_test::speech_tools_hint;
    const frames_t frames = encode(in, mode);
    // A set flag would make a decoder conceal the frame, and the comparison would then measure
    // concealment instead of coding.
    for (const auto& frame : frames) ASSERT_EQ(frame.back() & 1, 0);
    // libavcodec's decoder has no enhancer: ours without it must decode the same frames alike, and with it
    // (our decoders' setting) the same speech 40 or 80 samples later.
    const samples_t ours = decode(frames, mode);
    const samples_t plain = decode(frames, mode, {}, 0);
    const samples_t theirs = libavcodec_decode(frames, mode);
    ASSERT_EQ(theirs.size(), ours.size());
    // Our enhancer delays the output by this many samples. Comparing without the shift would pair
    // each sample with the wrong one and ruin the SNR, although the decoding is right.
    const std::size_t delay = mode == 20 ? 40 : 80;
    EXPECT_GT(codec_test::snr_db(theirs, plain, 800), 36.0);          // [39.8, 39.8]
    EXPECT_GT(codec_test::snr_db(theirs, ours, 800, delay), 13.0);    // [15.1, 15.1]
    EXPECT_GT(codec_test::snr_db(in, ours, 800, delay), 4.5);         // [5.02, 5.06]
    EXPECT_GT(codec_test::snr_db(in, plain, 800), 4.8);               // [5.33, 5.32]
    EXPECT_GT(codec_test::snr_db(in, theirs, 800), 4.8);              // [5.36, 5.35]
    // The delay is exactly the enhancer's.
    EXPECT_EQ(best_delay(in, ours), delay);
}

TEST_P(IlbcModes, SameInputGivesSameFramesAndSilenceCodesQuietly) {
    const int mode = GetParam();
    const samples_t tone = codec_test::tone(440.0, 8000, 4800, 8000.0);
    // The two runs use separate encoder states, so a field that init leaves unset could show up as
    // a difference.
    EXPECT_EQ(encode(tone, mode), encode(tone, mode));

    // Digital silence: the start state's maximum is raised to 10 (scale index 0), and equal energies keep
    // the first start block and put the state last.
    const samples_t silence(frame_length(mode) * 4, 0);
    const frames_t frames = encode(silence, mode);
    const auto& m = Codecs::ilbc_mode(mode);
    for (const auto& frame : frames) {
        ilbc_frame_parameters p;
        ASSERT_TRUE(Codecs::ilbc_unpack_frame(frame, m, p));
        EXPECT_EQ(p.scale, 0);
        EXPECT_EQ(p.start, 1);
        EXPECT_EQ(p.state_first, 0);
    }
    // The start state has no zero level, so silence decodes to a faint hiss of a sample or two.
    for (std::int16_t s : decode(frames, mode)) EXPECT_LE(std::abs(s), 2);
}

// ---------------------------------------------------------------------------------------------------------
// Concealment and the enhancer

TEST_P(IlbcModes, LossyChainKeepsATone) {
    const int mode = GetParam();
    const samples_t in = codec_test::tone(1000.0, 8000, 8000 * 4, 8000.0);
    const frames_t frames = encode(in, mode);
    // The first ten frames are then kept, so that concealment has a settled tone to continue, and
    // at least four losses are required for the comparison to carry weight.
    std::vector<bool> lost = codec_test::loss_pattern(int(frames.size()), 0.05);
    for (std::size_t f = 0; f < 10; ++f) lost[f] = false;
    ASSERT_GE(std::count(lost.begin(), lost.end(), true), 4);
    const samples_t clean = decode(frames, mode);
    const samples_t lossy = decode(frames, mode, lost);
    // Measured from sample 1600, which leaves out the decoder's start-up; none of the protected
    // first ten frames is lost in either mode.
    const double clean_snr = codec_test::tone_snr_db(clean, 1000.0, 8000.0, 1600, clean.size());
    const double lossy_snr = codec_test::tone_snr_db(lossy, 1000.0, 8000.0, 1600, lossy.size());
    // Silence in place of the lost frames, what a decoder without concealment would play.
    samples_t gaps = clean;
    for (std::size_t f = 0; f < lost.size(); ++f) {
        if (lost[f]) std::fill_n(gaps.begin() + std::ptrdiff_t(f * frame_length(mode)), frame_length(mode), 0);
    }
    const double gaps_snr = codec_test::tone_snr_db(gaps, 1000.0, 8000.0, 1600, gaps.size());
    // Concealment does not depend on the enhancer.
    const samples_t plain = decode(frames, mode, lost, 0);
    const double plain_snr = codec_test::tone_snr_db(plain, 1000.0, 8000.0, 1600, plain.size());

    // Besides its absolute bound, the concealed output must beat plain gaps by 8 dB: with gaps at
    // 12.4 dB it has to exceed 20.4 dB.
    EXPECT_GT(clean_snr, 25.0);            // [27.9, 26.9]
    EXPECT_GT(lossy_snr, 23.0);            // [26.2, 26.0]
    EXPECT_GT(lossy_snr, gaps_snr + 8.0);  // [gaps 12.4, 12.8]
    EXPECT_GT(plain_snr, gaps_snr + 8.0);  // [25.1, 23.1]
}

TEST_P(IlbcModes, FirstFrameLostGivesSilenceAndReinitialisingRestoresTheHistory) {
    const int mode = GetParam();
    ilbc_decoder_state state;
    Codecs::ilbc_decoder_init(state, mode, 1);
    // With no history to extend, concealment has only zeros to repeat, and the output must be
    // exact silence rather than noise.
    for (std::int16_t s : decode_one(state, {}, ilbc_frame_kind::lost)) EXPECT_EQ(s, 0);
    EXPECT_EQ(state.concealment_lag, 17);
    EXPECT_EQ(state.periodicity, 0.0f);
    // Concealing a frame advances the random seed even when the output is silent. The second init
    // must bring back the seed, both lags and the cleared enhancer flag, or a reused decoder would
    // carry the old stream's loss into the new one.
    EXPECT_NE(state.seed, 777u);
    Codecs::ilbc_decoder_init(state, mode, 1);
    EXPECT_EQ(state.seed, 777u);
    EXPECT_EQ(state.last_pitch_lag, 20);
    EXPECT_EQ(state.concealment_lag, 120);
    EXPECT_EQ(state.enhancer_after_concealment, 0);
}

TEST_P(IlbcModes, DamagedAndMissizedFramesAreConcealedLikeLostOnes) {
    const int mode = GetParam();
    const frames_t frames = encode(codec_test::tone(300.0, 8000, int(frame_length(mode)) * 12, 6000.0), mode);
    const std::vector<std::uint8_t>& good = frames[10];
    std::vector<std::uint8_t> longer = good;
    longer.push_back(0x55);
    // In order: the flag set, one byte short, one byte long, and empty. All are passed as
    // received, so the decoder itself has to notice the damage.
    const std::vector<std::vector<std::uint8_t>> bad = {
        with_last_bit(good, true), std::vector<std::uint8_t>(good.begin(), good.end() - 1), longer, {}};
    for (std::size_t b = 0; b < bad.size(); ++b) {
        SCOPED_TRACE(b);
        ilbc_decoder_state reference;
        ilbc_decoder_state tested;
        Codecs::ilbc_decoder_init(reference, mode, 1);
        Codecs::ilbc_decoder_init(tested, mode, 1);
        // Both decoders get the same ten frames and hold the same history, so any later difference
        // comes from how the bad frame was treated.
        for (std::size_t f = 0; f < 10; ++f) {
            decode_one(reference, frames[f], ilbc_frame_kind::received);
            decode_one(tested, frames[f], ilbc_frame_kind::received);
        }
        EXPECT_EQ(decode_one(tested, bad[b], ilbc_frame_kind::received), decode_one(reference, {}, ilbc_frame_kind::lost));
        EXPECT_EQ(tested.enhancer_after_concealment, 1);
        // Equal output on the next good frame shows that the state left behind matches too, not
        // just the concealed samples.
        EXPECT_EQ(decode_one(tested, frames[11], ilbc_frame_kind::received),
                  decode_one(reference, frames[11], ilbc_frame_kind::received));
    }
    // Too small an output span is the caller's fault, not the network's.
    ilbc_decoder_state state;
    Codecs::ilbc_decoder_init(state, mode, 1);
    // The frame itself is good and the output is one sample short, so the exception can only be
    // about the span.
    samples_t short_output(frame_length(mode) - 1);
    EXPECT_THROW(Codecs::ilbc_decode_frame(short_output, good, state, ilbc_frame_kind::received),
                 krel::general_exception);
}

TEST_P(IlbcModes, BlendingAfterALossSearchesAroundHalfTheNewPeriod) {
    const int mode = GetParam();
    // The entries checked below sit one place later in the period array at 20 ms than at 30 ms.
    const int o = mode == 20 ? 1 : 0;
    const frames_t frames = encode(codec_test::tone(220.0, 8000, int(frame_length(mode)) * 20, 9000.0), mode);
    ilbc_decoder_state state;
    Codecs::ilbc_decoder_init(state, mode, 1);
    // Frames 0 to 11 build the history, frame 12 is replaced by a loss and frame 13 is the first
    // one received after it.
    for (std::size_t f = 0; f < 12; ++f) decode_one(state, frames[f], ilbc_frame_kind::received);
    decode_one(state, {}, ilbc_frame_kind::lost);
    ASSERT_EQ(state.enhancer_after_concealment, 1);
    decode_one(state, frames[13], ilbc_frame_kind::received);
    // The flag lasts for one received frame: the blend that it asks for happens while that frame
    // is decoded.
    EXPECT_EQ(state.enhancer_after_concealment, 0);
    // The division is truncated and one step either way is allowed. A new period of 73 gives 36,
    // so 35 to 37 pass, and the lag kept for later is twice the chosen value, 70 to 74.
    const int half = int(state.enhancer_periods[5 + o] / 2.0f);
    const int chosen = int(state.enhancer_periods[4 + o]);
    EXPECT_GE(chosen, half - 1);
    EXPECT_LE(chosen, half + 1);
    EXPECT_EQ(state.last_pitch_lag, 2 * chosen);
    // Without a loss before it, the last lag is the last new block's coarse period.
    decode_one(state, frames[14], ilbc_frame_kind::received);
    // Frame 14 follows a received frame, so there is no blending search and the lag is taken from
    // the period array directly, without doubling.
    EXPECT_EQ(float(state.last_pitch_lag), state.enhancer_periods[7]);
}

TEST_P(IlbcModes, HostileFramesKeepTheDecoderFinite) {
    const int mode = GetParam();
    const auto& m = Codecs::ilbc_mode(mode);
    ilbc_decoder_state state;
    Codecs::ilbc_decoder_init(state, mode, 1);
    std::mt19937 random(3);
    for (int f = 0; f < 300; ++f) {
        std::vector<std::uint8_t> bytes(std::size_t(m.bytes_per_frame));
        // Ten of each fifty frames have all bits set except the flag. Their start of 7 at 30 ms,
        // or remainder index of 127 at 20 ms, is refused, so they give long runs of concealment.
        // The others are random and may reach the parameter decoding.
        for (auto& b : bytes) b = static_cast<std::uint8_t>(f % 50 < 10 ? 0xFF : random());
        bytes.back() &= 0xFE;
        decode_one(state, bytes, f % 7 == 3 ? ilbc_frame_kind::lost : ilbc_frame_kind::received);
        // The buffers are checked because the output cannot show the trouble: conversion to
        // samples turns NaN into 0 and clips infinities.
        for (float v : state.enhancer_buffer) ASSERT_TRUE(std::isfinite(v)) << f;
        for (float v : state.synthesis_memory) ASSERT_TRUE(std::isfinite(v)) << f;
    }
}

// The decoder's float code is tuned for speed with every sum kept in its order: a change that moves a single
// output sample (speech, losses and hostile frames, with and without the enhancer) changes these hashes.
TEST_P(IlbcModes, DecodedSamplesStayBitExact) {
    const int mode = GetParam();
    // Rendered speech is dithered afresh on every run, so the input is made here: voiced stretches with a
    // gliding pitch and a moving spectrum, noise bursts and pauses, the same on every run.
    std::mt19937 noise(11);
    samples_t in(8000 * 6);
    double phase = 0.0;
    for (std::size_t n = 0; n < in.size(); ++n) {
        const double t = double(n) / 8000.0;
        // Each stretch lasts 0.4 s and the pattern repeats every 2 s: three voiced stretches, one
        // of noise, one of silence. At t = 1.3 s, 3.25 truncates to 3, which is noise.
        const int stretch = int(t * 2.5) % 5;
        double v = 0.0;
        if (stretch < 3) {
            // The phase is summed sample by sample, so the pitch can glide without jumps in the
            // waveform.
            phase += 2.0 * M_PI * (110.0 + 60.0 * std::sin(2.0 * M_PI * 0.7 * t) + 25.0 * stretch) / 8000.0;
            for (int k = 1; k <= 12; ++k) {
                const double formant = 1.0 + std::cos(2.0 * M_PI * (t * 1.3 + double(k) / 5.0));
                v += std::sin(double(k) * phase) * formant / k;
            }
            v *= 3000.0;
        } else if (stretch == 3) {
            // Uses the generator's raw output, whose sequence the C++ standard fixes. The results
            // of the standard distributions may differ between libraries and would change the
            // hashes.
            v = double(int(noise() % 4001u) - 2000);
        }
        in[n] = static_cast<std::int16_t>(std::lround(std::clamp(v, -32000.0, 32000.0)));
    }
    // The frames come from our own encoder, so a change in its output moves the hashes as well,
    // even if the decoder is untouched.
    frames_t frames = encode(in, mode);
    // The pattern is made before the random frames are appended. Those 40 frames lie past its end
    // and count as received in the lossy run too.
    std::vector<bool> lost = codec_test::loss_pattern(int(frames.size()), 0.08);
    std::mt19937 random(5);
    for (int f = 0; f < 40; ++f) {
        std::vector<std::uint8_t> bytes(std::size_t(Codecs::ilbc_mode(mode).bytes_per_frame));
        // The last bit clear: a flagged frame would only be concealed.
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            bytes[i] = static_cast<std::uint8_t>(random() & (i + 1 == bytes.size() ? 0xFEu : 0xFFu));
        }
        frames.push_back(bytes);
    }
    auto hash = [](const samples_t& samples) {
        std::uint64_t h = 14695981039346656037ull;
        for (std::int16_t s : samples) {
            // The cast to 16 unsigned bits keeps a negative sample from being sign-extended over
            // the upper bits: -1 enters as 0xFFFF. The multiplication wraps modulo 2^64, and the
            // result depends on the order of the samples.
            h = (h ^ std::uint16_t(s)) * 1099511628211ull;
        }
        return h;
    };
    struct expected {
        int mode;
        int enhancer;
        std::uint64_t clean;
        std::uint64_t lossy;
    };
    constexpr expected table[] = {
        {20, 1, 0x2aaba4a42b953422ull, 0x096d98f45257c920ull},
        {20, 0, 0x02af24103cc9c39bull, 0x10e0e8cad797439eull},
        {30, 1, 0x658cde0d3b612ec6ull, 0x12c0ec4f69063417ull},
        {30, 0, 0x169cd52050beaa19ull, 0xb101abdafcfdde76ull},
    };
    for (const expected& e : table) {
        // Two rows remain for each mode, one with the enhancer and one without; each is decoded
        // once without losses and once with the pattern.
        if (e.mode != mode) continue;
        SCOPED_TRACE(e.enhancer);
        EXPECT_EQ(hash(decode(frames, mode, {}, e.enhancer)), e.clean);
        EXPECT_EQ(hash(decode(frames, mode, lost, e.enhancer)), e.lossy);
    }
}
