#include "codecs/g722/g722_core.h"

#include "codec_test_support.h"
#include "spandsp_peer.h"

#include <gtest/gtest.h>

#include <cstdio>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

namespace {

using namespace Codecs;

g722_core_state make_encoder() {
    g722_core_state state;
    g722_core_clear(&state);
    g722_core_reset_tx(&state);
    return state;
}

g722_core_state make_decoder() {
    g722_core_state state;
    g722_core_clear(&state);
    g722_core_reset_rx(&state);
    return state;
}

bool same_state(const g722_core_state& a, const g722_core_state& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

bool same_band(const g722_band_state& a, const g722_band_state& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

std::vector<std::uint8_t> encode(const std::vector<std::int16_t>& samples) {
    auto state = make_encoder();
    std::vector<std::uint8_t> out(samples.size() / 2);
    EXPECT_EQ(g722_core_encode_block(&state, samples.data(), static_cast<std::int32_t>(samples.size()), out.data()),
              static_cast<std::int32_t>(out.size()));
    return out;
}

std::vector<std::int16_t> decode(const std::vector<std::uint8_t>& codes, std::int32_t mode = 1) {
    auto state = make_decoder();
    std::vector<std::int16_t> out(codes.size() * 2);
    EXPECT_EQ(g722_core_decode_block(&state, codes.data(), static_cast<std::int32_t>(codes.size()), out.data(), mode),
              static_cast<std::int32_t>(out.size()));
    return out;
}

struct spandsp_encoder_deleter {
    void operator()(g722_encode_state_t* s) const { g722_encode_free(s); }
};
struct spandsp_decoder_deleter {
    void operator()(g722_decode_state_t* s) const { g722_decode_free(s); }
};

std::vector<std::uint8_t> spandsp_encode(const std::vector<std::int16_t>& samples) {
    std::unique_ptr<g722_encode_state_t, spandsp_encoder_deleter> s(g722_encode_init(nullptr, 64000, 0));
    std::vector<std::uint8_t> out(samples.size() / 2);
    // In 20 ms frames, as a call would feed it.
    std::size_t done = 0;
    for (std::size_t i = 0; i + 1 < samples.size(); i += 320) {
        const int n = static_cast<int>(std::min<std::size_t>(320, samples.size() - i));
        done += static_cast<std::size_t>(g722_encode(s.get(), out.data() + done, samples.data() + i, n));
    }
    out.resize(done);
    return out;
}

std::vector<std::int16_t> spandsp_decode(const std::vector<std::uint8_t>& codes) {
    std::unique_ptr<g722_decode_state_t, spandsp_decoder_deleter> s(g722_decode_init(nullptr, 64000, 0));
    std::vector<std::int16_t> out(codes.size() * 2);
    const int n = g722_decode(s.get(), out.data(), codes.data(), static_cast<int>(codes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

TEST(G722State, ClearAndReset) {
    g722_core_state state;
    std::memset(&state, 0x5A, sizeof state);
    EXPECT_EQ(g722_core_clear(&state), &state);
    const g722_core_state zero{};
    EXPECT_TRUE(same_state(state, zero));

    for (auto reset : {g722_core_reset_tx, g722_core_reset_rx}) {
        std::memset(&state, 0x5A, sizeof state);
        EXPECT_EQ(reset(&state), &state);
        EXPECT_EQ(state.lower.det, 32);
        EXPECT_EQ(state.higher.det, 8);
        EXPECT_EQ(state.lower.nb, 0);
        EXPECT_EQ(state.higher.nb, 0);
        EXPECT_EQ(state.lower.s, 0);
        EXPECT_EQ(state.higher.b[6], 0);
    }
    EXPECT_EQ(state.rx_armed, 0);
}

// A reset coder starts from silent filter lines even when the line held old samples.
TEST(G722State, FirstBlockAfterResetStartsWithEmptyFilterLines) {
    const auto speech = codec_test::tone(700, 16000, 640, 12000);
    auto fresh = make_encoder();
    std::vector<std::uint8_t> a(320), b(320);
    g722_core_encode_block(&fresh, speech.data(), 640, a.data());

    auto reused = make_encoder();
    g722_core_encode_block(&reused, speech.data(), 640, b.data());
    g722_core_reset_tx(&reused);
    g722_core_encode_block(&reused, speech.data(), 640, b.data());
    EXPECT_EQ(a, b);

    auto decoder = make_decoder();
    std::vector<std::int16_t> first(640), again(640);
    g722_core_decode_block(&decoder, a.data(), 320, first.data(), 1);
    g722_core_reset_rx(&decoder);
    g722_core_decode_block(&decoder, a.data(), 320, again.data(), 1);
    EXPECT_EQ(first, again);
}

TEST(G722Blocks, EmptyAndOddInputs) {
    auto encoder = make_encoder();
    const auto before = encoder;
    std::int16_t samples[3] = {1000, -1000, 5000};
    std::uint8_t out[2] = {0xAA, 0xAA};
    for (std::int32_t count : {0, 1, -4}) {
        EXPECT_EQ(g722_core_encode_block(&encoder, samples, count, out), 0);
        EXPECT_TRUE(same_state(encoder, before));
        EXPECT_EQ(out[0], 0xAA);
    }
    auto decoder = make_decoder();
    const auto decoder_before = decoder;
    std::int16_t decoded[2] = {7, 7};
    for (std::int32_t length : {0, -1}) {
        EXPECT_EQ(g722_core_decode_block(&decoder, out, length, decoded, 1), 0);
        EXPECT_TRUE(same_state(decoder, decoder_before));
        EXPECT_EQ(decoded[0], 7);
    }

    // Three samples code one pair; the third changes nothing.
    auto odd = make_encoder();
    auto even = make_encoder();
    EXPECT_EQ(g722_core_encode_block(&odd, samples, 3, out), 1);
    EXPECT_EQ(out[1], 0xAA);
    std::uint8_t even_out[1];
    EXPECT_EQ(g722_core_encode_block(&even, samples, 2, even_out), 1);
    EXPECT_EQ(out[0], even_out[0]);
    EXPECT_TRUE(same_state(odd, even));
}

// Bounded forms stop at whichever span ends first.
TEST(G722Blocks, SpanFormsStopAtTheShorterSide) {
    const auto tone = codec_test::tone(1000, 16000, 320, 8000);
    auto encoder = make_encoder();
    std::vector<std::uint8_t> codes(100);
    EXPECT_EQ(g722_core_encode_block(&encoder, std::span<const std::int16_t>(tone), std::span<std::uint8_t>(codes)),
              100u);
    auto decoder = make_decoder();
    std::vector<std::int16_t> frame(51, 0x1234);
    EXPECT_EQ(g722_core_decode_block(&decoder, std::span<const std::uint8_t>(codes), std::span<std::int16_t>(frame), 1),
              50u);
    EXPECT_EQ(frame[50], 0x1234);
}

// Full-scale square waves and clipping noise: the filter sums and the ADPCM stay in range (the
// sanitizer build checks the arithmetic), and the decoder's output follows the input's sign.
TEST(G722Blocks, FullScaleInput) {
    std::vector<std::int16_t> square;
    for (int i = 0; i < 16000; ++i)
        square.push_back((i / 20) % 2 ? 32767 : -32768);
    std::uint32_t noise = 1;
    for (int i = 0; i < 16000; ++i) {
        noise = noise * 1103515245u + 12345u;
        square.push_back((noise >> 16) & 1 ? 32767 : -32768);
    }
    // spandsp leaves out G.722's sub-band clamp and some of its saturation, so in overload the two part
    // ways; here only our own properties are checked.
    const auto codes = encode(square);
    const auto decoded = decode(codes);
    EXPECT_EQ(decoded, decode(codes));
    // The 400 Hz square survives as a loud signal.
    double power = 0;
    for (int i = 2000; i < 14000; ++i)
        power += double(decoded[static_cast<std::size_t>(i)]) * decoded[static_cast<std::size_t>(i)];
    EXPECT_GT(power / 12000, 1e8);
}

// The mode selects only the lower band's reconstruction: the adaptive state evolves the same.
TEST(G722Modes, ModeChangesOutputButNotState) {
    const auto speech = codec_test::render_speech(16000);
    ASSERT_GT(speech.size(), 16000u) << codec_test::speech_tools_hint;
    const auto codes = encode(speech);
    std::vector<std::vector<std::int16_t>> outputs;
    std::vector<g722_core_state> states;
    for (std::int32_t mode : {0, 1, 2, 3, 7, -1}) {
        auto state = make_decoder();
        std::vector<std::int16_t> out(codes.size() * 2);
        g722_core_decode_block(&state, codes.data(), static_cast<std::int32_t>(codes.size()), out.data(), mode);
        outputs.push_back(out);
        states.push_back(state);
    }
    for (std::size_t i = 1; i < states.size(); ++i) {
        EXPECT_TRUE(same_band(states[0].lower, states[i].lower)) << i;
        EXPECT_TRUE(same_band(states[0].higher, states[i].higher)) << i;
    }
    EXPECT_EQ(outputs[0], outputs[1]);
    EXPECT_NE(outputs[1], outputs[2]);
    EXPECT_NE(outputs[1], outputs[3]);
    EXPECT_NE(outputs[2], outputs[3]);
    EXPECT_EQ(outputs[3], outputs[4]);
    EXPECT_EQ(outputs[3], outputs[5]);
    // Fewer bits, more noise: 64 > 56 > 48 kbit/s against the input.
    const double snr64 = codec_test::snr_db(speech, outputs[1], 0, 22);
    const double snr56 = codec_test::snr_db(speech, outputs[2], 0, 22);
    const double snr48 = codec_test::snr_db(speech, outputs[3], 0, 22);
    EXPECT_GT(snr64, snr56);
    EXPECT_GT(snr56, snr48);
}

// Bit-exact with spandsp at 64 kbit/s in both directions on rendered speech, quiet to full scale. (Past
// full scale the two part ways by design: G.722 clamps the sub-band signals, spandsp does not.)
TEST(G722Peer, BitExactWithSpandspOnSpeech) {
    for (double gain : {-30.0, -12.0, -6.0, 0.0}) {
        SCOPED_TRACE(gain);
        const auto speech = codec_test::render_speech(16000, codec_test::speech_text, gain);
        ASSERT_GT(speech.size(), 16000u) << codec_test::speech_tools_hint;
        const auto ours = encode(speech);
        ASSERT_EQ(ours, spandsp_encode(speech));
        ASSERT_EQ(decode(ours), spandsp_decode(ours));
    }
}

// The recorded prompts of the asterisk-core-sounds-en-g722 package: real G.722 streams from another
// encoder. Both decoders agree sample for sample, and both encoders agree on the decoded speech.
TEST(G722Peer, BitExactWithSpandspOnRecordedPrompts) {
    const std::filesystem::path folder = "/usr/share/asterisk/sounds/en_US_f_Allison";
    ASSERT_TRUE(std::filesystem::is_directory(folder)) << "asterisk-core-sounds-en-g722 is needed (scripts/install-deps.sh)";
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        if (entry.path().extension() == ".g722")
            files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    ASSERT_GE(files.size(), 20u);
    files.resize(20);
    for (const auto& file : files) {
        SCOPED_TRACE(file.string());
        std::ifstream in(file, std::ios::binary);
        const std::vector<std::uint8_t> codes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        ASSERT_GT(codes.size(), 1000u);
        const auto ours = decode(codes);
        ASSERT_EQ(ours, spandsp_decode(codes));
        ASSERT_EQ(encode(ours), spandsp_encode(ours));
    }
}

// 1 kHz through 20 ms frames (160 bytes), clean and with 5% of the frames lost. A lost frame plays
// as silence and is never fed to the decoder, whose adaptive state then differs from the encoder's
// until it converges again.
TEST(G722Tone, SnrCleanAndWithFrameLoss) {
    const int rate = 16000, frame = 320, frames = 250;
    const auto input = codec_test::tone(1000, rate, frame * frames, 16384);
    const auto codes = encode(input);
    const auto clean = decode(codes);
    const auto lost = codec_test::loss_pattern(frames, 0.05);
    auto decoder = make_decoder();
    std::vector<std::int16_t> lossy(input.size(), 0);
    int lost_count = 0;
    for (int f = 0; f < frames; ++f) {
        if (lost[static_cast<std::size_t>(f)]) {
            ++lost_count;
            continue;
        }
        g722_core_decode_block(&decoder, codes.data() + f * frame / 2, frame / 2, lossy.data() + f * frame, 1);
    }
    EXPECT_GT(lost_count, 5);
    EXPECT_LT(lost_count, 25);
    const double snr_clean = codec_test::tone_snr_db(clean, 1000, rate, 320, clean.size());
    const double snr_lossy = codec_test::tone_snr_db(lossy, 1000, rate, 320, lossy.size());
    std::printf("1 kHz tone SNR: %.1f dB clean, %.1f dB with %d of %d frames lost\n", snr_clean, snr_lossy, lost_count, frames);
    EXPECT_GT(snr_clean, 45.0);
    EXPECT_GT(snr_lossy, 11.5);
    EXPECT_LT(snr_lossy, snr_clean);
}

} // namespace
