// Tone generators sample by sample: the resonator's offset sine, wrap-around mixing against the
// compound's clamped sum, fades, keypad pairs, sequences with ramps, rate changes and limits, the
// recording warning, hostile values (empty and zero-length periods, huge durations, levels and runaway
// frequencies) and the adapter that hands a generator to the media stack.

#include "shared/ToneGenerator/IndependentAudioSourceAdapter.h"
#include "shared/ToneGenerator/ToneGenerator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

namespace tone_generator_test {

using namespace ToneGenerator;

std::vector<std::int16_t> render(Base& g, std::int32_t count) {
    std::vector<std::int16_t> out(static_cast<std::size_t>(count), 12345);
    EXPECT_EQ(g.generate(out.data(), count), count);
    return out;
}

// A constant source, for exact arithmetic on mixes and ramps.
class Constant final : public Base {
public:
    explicit Constant(std::int16_t v) : value(v) {}
    std::int16_t nextSample() override { return value; }
    std::int16_t value;
};

TEST(ToneGenerator, SineKeepsItsOffsetFormula) {
    RecurentSine sine(8000, 440, 1000);
    const auto samples = render(sine, 8000);
    const std::int16_t first[] = {-882, -662, -365, -25};
    for (int i = 0; i < 4; ++i)
        EXPECT_NEAR(samples[static_cast<std::size_t>(i)], first[i], 1) << i;
    const auto [lo, hi] = std::minmax_element(samples.begin(), samples.end());
    EXPECT_NEAR(*lo, -1014, 3);
    EXPECT_GE(*hi, 980);
    EXPECT_LE(*hi, 1014);
    // Upward zero crossings come about every 8000 / 440 = 18.2 samples.
    int crossings = 0;
    for (std::size_t i = 1; i < samples.size(); ++i)
        crossings += samples[i - 1] < 0 && samples[i] >= 0;
    EXPECT_NEAR(crossings, 440, 2);

    // nextSample and generate give the same wave; a new rate restarts it.
    RecurentSine again(8000, 440, 1000);
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(again.nextSample(), samples[static_cast<std::size_t>(i)]) << i;
    again.setSampleRate(8000);
    EXPECT_EQ(again.nextSample(), samples[0]);

    // 1477 Hz swings unevenly around a negative mean; 0 Hz is the constant -amplitude.
    RecurentSine high(8000, 1477, 1000);
    const auto h = render(high, 8000);
    const auto [hlo, hhi] = std::minmax_element(h.begin(), h.end());
    EXPECT_NEAR(*hlo, -1173, 5);
    EXPECT_NEAR(*hhi, 943, 5);
    double mean = 0;
    for (auto s : h)
        mean += s;
    EXPECT_NEAR(mean / static_cast<double>(h.size()), -114, 3);
    RecurentSine flat(8000, 0, 700);
    for (auto s : render(flat, 50))
        ASSERT_EQ(s, -700);
}

TEST(ToneGenerator, BlocksWrapAroundWhileTheCompoundsSampleClamps) {
    const struct {
        std::int16_t a, b, wrapped, clamped;
    } cases[] = {
        {32767, 32767, -2, 32767}, {-32768, -32768, 0, -32768}, {30000, 5000, -30536, 32767},
        {1000, -3000, -2000, -2000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.a << " + " << c.b);
        Compound sum;
        sum.addChild(std::make_unique<Constant>(c.a));
        sum.addChild(std::make_unique<Constant>(c.b));
        EXPECT_EQ(render(sum, 3)[2], c.wrapped);
        std::vector<std::int16_t> block(3, c.a);
        Constant b(c.b);
        b.mixInto(block.data(), 3);
        EXPECT_EQ(block[0], c.wrapped);
        EXPECT_EQ(sum.nextSample(), c.clamped);
    }
    Compound empty;
    EXPECT_EQ(empty.nextSample(), 0);
    EXPECT_EQ(render(empty, 4), std::vector<std::int16_t>(4, 0));
}

TEST(ToneGenerator, FadesScaleFromTheFirstSampleAndTheSmallerGainWins) {
    Constant tone(8000);
    tone.setSampleRate(8000);
    tone.fadeIn(100); // 1/800 a sample
    tone.fadeIn(10);  // ignored while the first is set
    auto s = render(tone, 400);
    EXPECT_EQ(s[0], 10);   // 8000 / 800
    EXPECT_NEAR(s[399], 4000, 1);
    // The fade-out freezes the fade-in at one half and falls from 1.0 by 1/400 a sample: the fade-in
    // decides until the fade-out drops below it.
    tone.fadeOut(50);
    s = render(tone, 400);
    EXPECT_NEAR(s[0], 4000, 1);
    EXPECT_NEAR(s[198], 4000, 1);
    EXPECT_NEAR(s[300], 8000 * (1.0 - 301.0 / 400), 1);
    EXPECT_EQ(render(tone, 10).back(), 0);

    // A compound and a DTMF pair mixing with a fade scale their sum, not each part.
    Compound sum;
    sum.setSampleRate(8000);
    sum.addChild(std::make_unique<Constant>(100));
    sum.addChild(std::make_unique<Constant>(300));
    sum.fadeIn(1000); // 1/8000
    std::vector<std::int16_t> block(8000, 5);
    sum.mixInto(block.data(), 8000);
    EXPECT_NEAR(block[3999], 5 + 200, 1);
    EXPECT_NEAR(block[7999], 5 + 400, 1);
}

TEST(ToneGenerator, DtmfIsTheKeypadPair) {
    const struct {
        char digit;
        float low, high;
    } cases[] = {{'1', 697, 1209}, {'5', 770, 1336}, {'9', 852, 1477}, {'0', 941, 1336},
                 {'*', 941, 1209}, {'#', 941, 1477}, {'A', 697, 1633}, {'D', 941, 1633},
                 {'a', 0, 0},      {'x', 0, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.digit);
        DTMF key(c.digit, 1000, 8000);
        EXPECT_EQ(key.low().frequency(), c.low);
        EXPECT_EQ(key.high().frequency(), c.high);
        RecurentSine low(8000, c.low, 1000), high(8000, c.high, 1000);
        const auto samples = render(key, 200);
        for (std::size_t i = 0; i < samples.size(); ++i)
            ASSERT_EQ(samples[i], wrapAdd(low.nextSample(), high.nextSample())) << i;
    }
    DTMF lower('a', 600, 8000);
    EXPECT_EQ(render(lower, 5), std::vector<std::int16_t>(5, -1200));
}

// Generators that render before they add do so in pieces of a buffer of their own: a block longer
// than a piece, with a fade running across the piece boundaries, adds exactly what rendering gives.
TEST(ToneGenerator, LongBlocksAddWhatRenderingGivesAcrossThePieces) {
    using Make = std::unique_ptr<Base> (*)();
    const struct {
        const char* name;
        Make make;
    } kinds[] = {
        {"dtmf", [] { return std::unique_ptr<Base>(std::make_unique<DTMF>('#', 8000.0f, 48000.0f)); }},
        {"compound",
         [] {
             auto c = std::make_unique<Compound>();
             c->addChild(std::make_unique<DTMF>('1', 4000.0f, 48000.0f));
             c->addChild(std::make_unique<Constant>(300));
             return std::unique_ptr<Base>(std::move(c));
         }},
        {"periodic",
         [] {
             auto p = std::make_unique<Periodic>(48000, 0);
             p->addSegment(std::make_unique<Constant>(1000), 30);
             p->addSegment(std::make_unique<Constant>(-700), 20);
             return std::unique_ptr<Base>(std::move(p));
         }},
    };
    for (const auto& kind : kinds) {
        SCOPED_TRACE(kind.name);
        std::unique_ptr<Base> rendered = kind.make();
        std::unique_ptr<Base> mixed = kind.make();
        for (Base* g : {rendered.get(), mixed.get()}) {
            g->setSampleRate(48000.0f);
            g->fadeIn(50); // 2400 samples: the ramp spans several pieces
        }
        const std::int32_t count = 5000;
        const std::vector<std::int16_t> expected = render(*rendered, count);
        std::vector<std::int16_t> block(static_cast<std::size_t>(count), 0);
        EXPECT_EQ(mixed->mixInto(block.data(), count), count);
        EXPECT_EQ(block, expected);
    }
}

TEST(ToneGenerator, PeriodicRescalesItsPositionAndRampsEverySegment) {
    Periodic plain(8000, 0);
    plain.addSegment(std::make_unique<Constant>(1000), 500);
    plain.addSegment(std::make_unique<Constant>(-1000), 500);
    EXPECT_EQ(plain.periodLength(), 8000);
    auto s = render(plain, 3000);
    EXPECT_EQ(s[2999], 1000);
    plain.setSampleRate(16000);
    EXPECT_EQ(plain.periodLength(), 16000);
    EXPECT_EQ(plain.periodPosition(), 6000);
    s = render(plain, 12000); // 2000 more of the first half, 8000 of the second, 2000 of the next period
    EXPECT_EQ(s[1999], 1000);
    EXPECT_EQ(s[2000], -1000);
    EXPECT_EQ(s[9999], -1000);
    EXPECT_EQ(s[10000], 1000);

    Periodic ramped(8000, 125);
    ramped.addSegment(std::make_unique<Constant>(1000), 500);
    ramped.addSegment(std::make_unique<Constant>(2000), 500);
    s = render(ramped, 16000);
    for (std::size_t start : {0u, 4000u, 8000u, 12000u}) {
        const std::int16_t level = (start / 4000) % 2 ? 2000 : 1000;
        EXPECT_EQ(s[start], 0) << start;
        EXPECT_EQ(s[start + 125], level) << start;
        EXPECT_EQ(s[start + 62], level * 62 / 125) << start;
        EXPECT_EQ(s[start + 2000], level) << start;
        EXPECT_EQ(s[start + 3999], level / 125) << start; // one sample before the end
    }
    // One sample at a time follows the same period (its ramp reads the position after the sample).
    Periodic single(8000, 0);
    single.addSegment(std::make_unique<Constant>(7), 1);
    single.addSegment(std::make_unique<Constant>(9), 1);
    std::vector<std::int16_t> one;
    for (int i = 0; i < 32; ++i)
        one.push_back(single.nextSample());
    EXPECT_EQ(one[7], 7);
    EXPECT_EQ(one[8], 9);
    EXPECT_EQ(one[16], 7);
}

TEST(ToneGenerator, RepeatPlaysItsLimitAndStaysSilent) {
    const auto repeat = [](std::int32_t limit) {
        auto r = std::make_unique<Repeat>(8000, 0);
        r->addSegment(std::make_unique<Constant>(500), 10); // 80 samples
        r->addSegment(std::make_unique<Constant>(600), 10);
        r->maxRepetitions = limit;
        return r;
    };
    auto once = repeat(1);
    auto s = render(*once, 200);
    EXPECT_EQ(s[159], 600);
    EXPECT_EQ(std::count(s.begin() + 160, s.end(), 0), 40);
    EXPECT_EQ(render(*once, 100), std::vector<std::int16_t>(100, 0));
    once->restart();
    EXPECT_EQ(render(*once, 10), std::vector<std::int16_t>(10, 0));

    EXPECT_EQ(render(*repeat(0), 50), std::vector<std::int16_t>(50, 0));
    auto forever = repeat(-1);
    s = render(*forever, 8000);
    EXPECT_EQ(s[7999], 600);
    EXPECT_EQ(forever->repetitions(), 0);

    // A restart counts the interrupted period.
    auto twice = repeat(2);
    render(*twice, 40);
    twice->restart();
    EXPECT_EQ(twice->repetitions(), 1);
    s = render(*twice, 200);
    EXPECT_EQ(s[159], 600);
    EXPECT_EQ(s[160], 0);
    // Sample by sample the limit holds the same way.
    auto single = repeat(1);
    std::vector<std::int16_t> one;
    for (int i = 0; i < 170; ++i)
        one.push_back(single->nextSample());
    EXPECT_EQ(one[159], 600);
    EXPECT_EQ(one[160], 0);
}

TEST(ToneGenerator, RecorderWarningBeepsHalfASecondEveryFifteenAndAHalf) {
    Phone::RecorderWarning warning(3000, 8000);
    ASSERT_EQ(warning.segments().size(), 2u);
    EXPECT_EQ(warning.periodLength(), 8000 * 31 / 2);
    const auto s = render(warning, 8000 * 16);
    const auto beep = [&](std::size_t from, std::size_t to) {
        return std::any_of(s.begin() + static_cast<std::ptrdiff_t>(from), s.begin() + static_cast<std::ptrdiff_t>(to),
                           [](std::int16_t v) { return v != 0; });
    };
    EXPECT_TRUE(beep(0, 4000));
    EXPECT_FALSE(beep(4000, 124000));
    EXPECT_TRUE(beep(124000, 128000));
}

TEST(ToneGenerator, HostileSequencesAndValuesStayDefined) {
    // No segments, and segments shorter than one sample: silence, not a hang or a division by zero.
    Periodic empty(8000, 125);
    Repeat emptyRepeat(8000, 125);
    Periodic tiny(100, 0);
    tiny.addSegment(std::make_unique<Constant>(5), 1); // 0.1 samples
    tiny.addSegment(std::make_unique<Constant>(6), 2);
    EXPECT_EQ(tiny.periodLength(), 0);
    for (Periodic* p : {&empty, static_cast<Periodic*>(&emptyRepeat), &tiny}) {
        EXPECT_EQ(render(*p, 256), std::vector<std::int16_t>(256, 0));
        EXPECT_EQ(p->nextSample(), 0);
        std::vector<std::int16_t> block(16, 3);
        p->mixInto(block.data(), 16);
        EXPECT_EQ(block, std::vector<std::int16_t>(16, 3));
        p->setSampleRate(48000);
    }
    // ...while a zero-length segment among others is passed over.
    Periodic skip(8000, 0);
    skip.addSegment(std::make_unique<Constant>(1), 0.01f);
    skip.addSegment(std::make_unique<Constant>(2), 1);
    EXPECT_EQ(render(skip, 20), std::vector<std::int16_t>(20, 2));

    // Durations beyond the 32-bit sample range saturate instead of overflowing.
    Periodic huge(384000, 6000);
    huge.addSegment(std::make_unique<Constant>(100), 3e9f);
    huge.addSegment(std::make_unique<Constant>(200), 3e9f);
    EXPECT_EQ(huge.periodLength(), std::numeric_limits<std::int32_t>::max());
    EXPECT_EQ(huge.segments()[1].end - huge.segments()[1].start, 0);
    EXPECT_EQ(render(huge, 7000)[6500], 100);
    huge.setSampleRate(1e30f);
    EXPECT_EQ(huge.periodLength(), std::numeric_limits<std::int32_t>::max());
    render(huge, 64);

    // Levels are clamped to full scale; a resonator at the sample rate runs away, and what it yields is
    // still a defined sample.
    RecurentSine loud(8000, 400, 1e30f);
    EXPECT_EQ(loud.amplitude(), 32767.0f);
    RecurentSine runaway(8000, 8000, 32767);
    std::vector<std::int16_t> block(1 << 16);
    for (int i = 0; i < 40; ++i)
        runaway.generate(block.data(), static_cast<std::int32_t>(block.size()));
    RecurentSine nan(8000, std::nanf(""), 1000);
    EXPECT_EQ(render(nan, 4), std::vector<std::int16_t>(4, 0));
    RecurentSine noRate(0, 400, 1000);
    render(noRate, 4);

    const struct {
        float value;
        std::int16_t sample;
    } conversions[] = {{1.9f, 1},      {-1.9f, -1},    {40000.0f, -25536}, {-40000.0f, 25536},
                       {1e10f, -1},    {-1e10f, 0},    {std::nanf(""), 0}, {INFINITY, -1}};
    for (const auto& c : conversions)
        EXPECT_EQ(truncateToSample(c.value), c.sample) << c.value;
    EXPECT_NEAR(render(loud, 1)[0], -29585, 2); // K - amplitude at full scale
}

TEST(ToneGenerator, AdapterFeedsTheMediaStack) {
    IndependentAudioSourceAdapter none(nullptr);
    std::vector<std::int16_t> block(160, 7);
    EXPECT_EQ(none.independentAudioDataSourceRead(8000, block, 100, 0), 100);
    EXPECT_EQ(std::count(block.begin(), block.end(), 0), 100);
    EXPECT_EQ(none.independentAudioDataSourceRead(8000, block, 1000, 0), 160);
    EXPECT_EQ(none.mix(block), 0);

    auto periodic = std::make_unique<Periodic>(8000, 0);
    periodic->addSegment(std::make_unique<Constant>(11), 10); // 80 samples at 8 kHz
    periodic->addSegment(std::make_unique<Constant>(22), 10);
    IndependentAudioSourceAdapter adapter(std::move(periodic));
    adapter.independentAudioDataSourceSetBandwidth(16000); // 160 samples each
    adapter.independentAudioDataSourceSetBandwidth(0);     // ignored
    EXPECT_EQ(adapter.independentAudioDataSourceRead(16000, block, 160, 0), 160);
    EXPECT_EQ(block.back(), 11);
    std::fill(block.begin(), block.end(), 1);
    EXPECT_EQ(adapter.mix(block), 160);
    EXPECT_EQ(block.front(), 23);
    adapter.independentAudioDataSourceReset();
}

} // namespace tone_generator_test
