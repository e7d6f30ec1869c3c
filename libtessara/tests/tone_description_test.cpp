// Tone descriptions: the structure check, the tokens, and what valid and hostile texts build (as the
// description the built tree gives back, with the sequence details that matter to the ear).

#include "Desktop/ToneGenerator/Factory.h"
#include "shared/ToneGenerator/FactoryBase.h"

#include "fuzz_seed_support.h"
#include "storage_test_support.h"

#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <string>
#include <vector>

namespace tone_description_test {

using namespace ToneGenerator;

// File elements stand for themselves here: a keypad tone of 250 ms (which no description names), or
// nothing for "wav(none)".
class Reader final : public FactoryBase {
public:
    // The element is noted before it is judged, so `files` also lists elements that yield no tone.
    // A null result drops the element from its parent rather than failing the whole text:
    // "periodic(wav(none),sine(1,1,1))" still builds, with the sine alone and a duration of 1 ms.
    std::unique_ptr<Base> createFileTone(std::int32_t, std::string_view element) override {
        files.emplace_back(element);
        if (element == "wav(none)")
            return nullptr;
        auto tone = std::make_unique<DTMF>('1', 100.0f, 8000.0f);
        // A parent sequence sizes the segment from this value. In the 48000 Hz case below, 250 ms
        // gives 12000 samples, and silence(250) as many again, which makes the expected period of
        // 24000.
        tone->durationMs = 250;
        return tone;
    }
    // Holds the whole element text, keyword and quotes included, in call order. It grows for as
    // long as the reader lives, so a test that compares it must account for each text built
    // earlier with the same reader.
    std::vector<std::string> files;
};

// Puts one zero byte before the text. The count-and-character constructor is needed because a "\0"
// literal would convert to an empty string and lose the byte.
std::string seed(std::string_view text) {
    return std::string(1, '\0') + std::string(text);
}

TEST(ToneDescription, StructureCheck) {
    const struct {
        // An owning string, since the nested and oversized cases are put together at run time.
        std::string text;
        bool valid;
    } cases[] = {
        {"", true},
        {"periodic(sine(500ms,2000,400Hz),silence(500ms))", true},
        {"repeat(sine(100,1000,400)*3)", true},
        {"compound(sine(1,1,1),wav(\"a.wav\"))", true},
        {"sine(100,1000,400),silence(100)", true},
        {"periodic(sine(100, 1000, 400))", true}, // white space inside a leaf is fine
        {"periodic( sine(100,1000,400))", false}, // ...but not before a keyword
        {"Periodic(sine(100,1000,400))", false},
        {"periodic (sine(100,1000,400))", false},
        {"periodic(sine(100,1000,400)", false},
        {"periodic(sine(100,1000,400)))", false},
        {")(", false},
        {"beep(100)", false},
        {"(sine(1,1,1))", false},
        {std::string(32, '(') , false},
        {[] {
             // Nests 32 levels, the deepest case expected to pass.
             std::string t;
             for (int i = 0; i < 32; ++i)
                 t += "periodic(";
             return t + std::string(32, ')');
         }(),
         true},
        {[] {
             // One level more than the case above, with the brackets still balanced, so the depth
             // alone separates the two results.
             std::string t;
             for (int i = 0; i < 33; ++i)
                 t += "periodic(";
             return t + std::string(33, ')');
         }(),
         false},
        {"periodic(" + std::string(maxToneDescriptionLength, 'x') + ")", false},
    };
    for (const auto& c : cases) {
        // Cut to 80 characters because the oversized case would otherwise flood a failure message.
        SCOPED_TRACE(c.text.substr(0, 80));
        EXPECT_EQ(isValidToneDescription(c.text), c.valid);
        record_fuzz_seed("tone_description_fuzz", seed(c.text));
    }
}

// A leaf keeps its arguments and becomes one token, while a container is split into keyword,
// brackets and children. Commas between children vanish and leave no empty token, so "a,,b" gives
// two. The star stands alone after a leaf's closing bracket, but "sine*3" stays whole.
TEST(ToneDescription, Tokens) {
    using tokens = std::vector<std::string>;
    const struct {
        const char* text;
        tokens expect;
    } cases[] = {
        {"periodic(sine(500ms,2000,400Hz),silence(500ms))",
         {"periodic", "(", "sine(500ms,2000,400Hz)", "silence(500ms)", ")"}},
        {"repeat(sine(100,1000,400)*3)", {"repeat", "(", "sine(100,1000,400)", "*", "3", ")"}},
        {"compound(wav(\"x.wav\"),2)", {"compound", "(", "wav(\"x.wav\")", "2", ")"}},
        {"sine*3", {"sine*3"}},
        {"a,,b", {"a", "b"}},
        {"", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(tokenizeToneDescription(c.text), c.expect);
        record_fuzz_seed("tone_description_fuzz", seed(c.text));
    }
}

// Durations add up in periodic and repeat (300 + 20 = 320), with the repeat count left out, and
// compound takes its longest part. A negative level counts as decibels below 32767: -6 gives 32767
// * 10^(-6/20), about 16422.4, while positive levels stop at 32767. In a repeat the last number
// wins, and -1 reads back as no count. Of several top-level elements only the first is built.
TEST(ToneDescription, WhatTextsBuild) {
    // Sums of durations stop here: two parts of 2147483647 ms still report this value.
    constexpr auto int32Max = std::numeric_limits<std::int32_t>::max();
    const struct {
        const char* text;
        const char* built; // nullptr: nothing, or a tree no description names (a file tone)
        // Compared only where a description is expected, so the nullptr rows leave it at 0.
        std::int32_t durationMs = 0;
    } cases[] = {
        {"periodic(sine(500ms,2000,400Hz),silence(500ms))", "periodic(sine(500,2000,400),silence(500))", 1000},
        {"sine(50ms,500,400Hz,450Hz)", "compound(sine(50,500,400),sine(50,500,450))", 50},
        {"sine(10,-6,400)", "sine(10,16422.40234375,400)", 10},
        {"sine(10,0,400)", "sine(10,0,400)", 10},
        {"repeat(sine(300ms,1000,400Hz),silence(20ms),1)", "repeat(sine(300,1000,400),silence(20),1)", 320},
        {"repeat(sine(300ms,1000,400Hz),silence(20ms))", "repeat(sine(300,1000,400),silence(20))", 320},
        {"repeat(sine(100,1000,400),0)", "repeat(sine(100,1000,400),0)", 100},
        {"repeat(sine(100,1000,400),-1)", "repeat(sine(100,1000,400))", 100},
        {"repeat(2,sine(100,1000,400),x,5)", "repeat(sine(100,1000,400),5)", 100},
        {"repeat(sine(100,1000,400)*3)", "repeat(sine(100,1000,400),3)", 100},
        {"compound(sine(100,1,400),silence(300),7)", "compound(sine(100,1,400),silence(300))", 300},
        {"periodic(compound(sine(100,1,400),silence(300)),sine(5,2,3))",
         "periodic(compound(sine(100,1,400),silence(300)),sine(5,2,3))", 305},
        {"sine(100,1000,400),silence(100)", "sine(100,1000,400)", 100},
        {"silence(100),sine(100,1000,400)", "silence(100)", 100},
        {"wav(\"ring.wav\")", nullptr},        // the reader's silence has no description
        {"periodic(wav(\"ring.wav\"),sine(1,1,1))", nullptr},
        {"periodic(wav(none),sine(1,1,1))", "periodic(sine(1,1,1))", 1},
        // Hostile texts: nothing, or the elements that do build.
        {"", nullptr},
        {"periodic()", nullptr},
        {"repeat(3)", nullptr},
        {"periodic(silence(0))", nullptr},
        {"periodic(periodic(),silence(0),sine(100,1000,400))", "periodic(sine(100,1000,400))", 100},
        {"compound()", "compound()", 0},
        {"silence(0)", nullptr},
        {"silence(-3)", nullptr},
        {"silence(ms)", nullptr},
        {"silence(1,2)", "silence(1)", 1},
        {"sine(-5,1000,400)", nullptr},
        {"sine(100,1000)", nullptr},
        {"sine(2147483648,1000,400)", nullptr},
        {"sine(99999999999999999999,1000,400)", nullptr},
        {"sine(2147483647,1000,400)", "sine(2147483647,1000,400)", int32Max},
        {"periodic(sine(2147483647,1,1),silence(2147483647))", "periodic(sine(2147483647,1,1),silence(2147483647))",
         int32Max},
        {"sine(10,1e30,400)", "sine(10,32767,400)", 10},
        {"sine(10,1e999,400)", "sine(10,32767,400)", 10},
        {"sine(10,-1e999,400)", "sine(10,0,400)", 10},
        {"sine(10,loud,400)", "sine(10,0,400)", 10},
        {"sine(10,  500,  1e3)", "sine(10,500,1000)", 10},
        {"periodic( sine(100,1000,400))", nullptr},
        {"Periodic(sine(100,1000,400))", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Recorded before the build, because a failing ASSERT below leaves the test at once and
        // would skip it.
        record_fuzz_seed("tone_description_fuzz", seed(c.text));
        Reader reader;
        const auto tone = reader.createTone(c.text, 8000);
        // Two outcomes pass here: no tone at all, or a tone that has no description. The message
        // dereferences the description only when the expectation has failed, which means there is
        // one.
        if (!c.built) {
            if (tone) {
                EXPECT_FALSE(describeTone(*tone)) << *describeTone(*tone);
            }
            continue;
        }
        ASSERT_TRUE(tone);
        EXPECT_EQ(describeTone(*tone).value_or("?"), c.built);
        EXPECT_EQ(tone->durationMs, c.durationMs);
        // What the description gives back builds the same tone again.
        const auto again = reader.createTone(*describeTone(*tone), 8000);
        ASSERT_TRUE(again);
        // Sameness is judged through the text. The decibel case reads back as a positive linear
        // level, so the second pass must keep 16422.40234375 unchanged.
        EXPECT_EQ(describeTone(*again), describeTone(*tone));
    }
}

TEST(ToneDescription, SequencesGetTheirRampAndFilesTheReader) {
    Reader reader;
    auto tone = reader.createTone("periodic(sine(500ms,2000,400Hz),silence(500ms))", 8000);
    auto* periodic = dynamic_cast<Periodic*>(tone.get());
    ASSERT_TRUE(periodic);
    // The ramp lasts 1/64 of a second: 8000 / 64 = 125 here and 48000 / 64 = 750 for the repeat
    // below.
    EXPECT_EQ(periodic->rampLength(), 125);
    EXPECT_EQ(periodic->periodLength(), 8000);
    ASSERT_EQ(periodic->segments().size(), 2u);
    // 500 ms at 8 samples per millisecond.
    EXPECT_EQ(periodic->segments()[0].end, 4000);
    EXPECT_EQ(periodic->sampleRate(), 8000.0f);

    // Assigning destroys the first tone, so `periodic` must not be used from here on.
    tone = reader.createTone("repeat(wav(\"ring.wav\"),silence(250),2)", 48000);
    auto* repeat = dynamic_cast<Repeat*>(tone.get());
    ASSERT_TRUE(repeat);
    EXPECT_EQ(repeat->rampLength(), 750);
    EXPECT_EQ(repeat->maxRepetitions, 2);
    EXPECT_EQ(repeat->periodLength(), 24000);
    EXPECT_EQ(reader.files, std::vector<std::string>{"wav(\"ring.wav\")"});

    // The end-of-call shape plays once, 320 ms, and then stays silent.
    tone = reader.createTone("repeat(sine(300ms,1000,400Hz),silence(20ms),1)", 8000);
    // Filled with ones so that the zeros counted below can only come from generate.
    std::vector<std::int16_t> block(8000, 1);
    tone->generate(block.data(), 8000);
    EXPECT_NE(block[100], 0);
    // 320 ms at 8000 Hz is 2560 samples, and the remaining 5440 must all be zero.
    EXPECT_EQ(std::count(block.begin() + 2560, block.end(), 0), 8000 - 2560);
}

// An accepted name has exactly one dot with text on both sides, no slash, and quotes that directly
// meet the brackets, with nothing after the closing one. The keyword need not be wav, as the
// "file" row shows.
TEST(ToneDescription, PlatformFileNamesAreOnePlainName) {
    const struct {
        const char* element;
        const char* name; // nullptr: refused
    } cases[] = {
        {"wav(\"ring.wav\")", "ring.wav"},
        {"wav(\"ring.tone.wav\")", nullptr},
        {"wav(\"ring\")", nullptr},
        {"wav(\".wav\")", nullptr},
        {"wav(\"ring.\")", nullptr},
        {"wav(\"..\")", nullptr},
        {"wav(\"../x.wav\")", nullptr},
        {"wav(\"a/b.wav\")", nullptr},
        {"wav(\"/etc.passwd\")", nullptr},
        {"wav(ring.wav)", nullptr},
        {"wav(\"a.wav\"\"b\")", nullptr},
        {"wav(\"a.wav\"\"b\"\")", nullptr},
        {"wav( \"a.wav\")", nullptr},
        {"wav(x\"a.wav\")", nullptr},
        {")wav(\"a.wav\"", nullptr},
        {"wav(\"a.wav\"", nullptr},
        {"wav(\"a.wav\"))", nullptr},
        {"wav.x(\"a.wav\")", nullptr},
        {"file(\"tone.caf\")", "tone.caf"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.element);
        const auto name = Factory::fileName(c.element);
        EXPECT_EQ(name.has_value(), c.name != nullptr);
        // Both sides may be absent, and neither may be dereferenced then.
        if (name && c.name) {
            EXPECT_EQ(*name, c.name);
        }
    }
    storage_test::TempFolder data, bundle;
    const krel::filesystem2::path dataPath(storage_test::kstring(data.text()));
    const krel::filesystem2::path bundlePath(storage_test::kstring(bundle.text()));
    // The bundle path is the fallback and comes back even though the test has put no such file
    // there.
    EXPECT_EQ(Factory::fileLocation("ring.wav", dataPath, bundlePath), bundlePath / "ring.wav");
    // The temporary stream closes at the end of this statement, so the file is on disk before the
    // next lookup.
    std::ofstream(data.text() + "/ring.wav") << "RIFF";
    // The same name now resolves to the data folder, which takes precedence once it holds the
    // file.
    EXPECT_EQ(Factory::fileLocation("ring.wav", dataPath, bundlePath), dataPath / "ring.wav");
}

} // namespace tone_description_test
