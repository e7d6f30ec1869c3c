// The call-progress tones: the built-in ones rendered to WAV at 8, 16 and 48 kHz and measured by sox
// (frequency, level, band energy of keypad pairs), and the account's own tone descriptions over the
// built-in ones, read from a real settings file.

#include "shared/Keychain/Impl/KeychainServiceImpl_Fixed.h"
#include "shared/PreferenceKeys/PrefKeySettingsService.h"
#include "shared/PreferenceKeys/Settings.h"
#include "shared/ToneGenerator/FactoryBase.h"
#include "shared/ToneGenerator/ToneGenerator.h"
#include "shared/Tones/TonesFactory.h"

#include "storage_test_support.h"

#include <gtest/gtest.h>

#include "settings_file_test_support.h"
#include "wav_file_test_support.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace tones_factory_test {

using storage_test::kstring;
using Tone = Tones::Factory::Tone;
using Create = Tone (Tones::Factory::*)(std::string_view, std::int32_t);

const unsigned char masterSecret[] = "the tones factory test's secret";

using SettingsService = settings_test::FileSettingsService;

// A tones factory over a real settings file. The settings and the factory hold the keychain and
// the service weakly, so these members must outlive each use of the factory. The factory is built
// before the constructor body gives the service its file, so its tones can be asked for only after
// that.
struct Fixture {
    storage_test::TempFolder folder;
    krel::shared_ptr<Rurezizer::Keychain::KeychainServiceImpl_Fixed> keychain =
        krel::make_shared<Rurezizer::Keychain::KeychainServiceImpl_Fixed>(
            krel::array_const_ref<unsigned char>(masterSecret, sizeof masterSecret - 1));
    krel::shared_ptr<SettingsService> service = krel::make_shared<SettingsService>();
    Tones::Factory factory{krel::weak_ptr<Rurezizer::PreferenceKeys::PrefKeySettingsService>(service)};

    // The document's accounts and global preferences.
    explicit Fixture(const std::string& accounts = "", const std::string& preferences = "") {
        service->file = krel::make_shared<::PreferenceKeys::Settings>(
            krel::weak_ptr<Rurezizer::Keychain::KeychainService>(keychain),
            krel::weak_ptr<Rurezizer::Runtime::RuntimeInfoService>(), krel::filesystem2::path(kstring(folder.text())));
        EXPECT_TRUE(service->file->load());
        krel::xml::tree document;
        EXPECT_TRUE(document.parse(kstring("<settings><accounts>" + accounts + "</accounts><preferences>" +
                                           preferences + "</preferences></settings>")));
        EXPECT_TRUE(service->file->replaceDocument(document, false));
    }
};

// Turns a tone back into its description so that tests can compare strings. "(none)" stands for a
// null tone and "?" for one that describeTone can't put into words.
std::string described(const Tone& tone) {
    return tone ? ToneGenerator::describeTone(*tone).value_or("?") : "(none)";
}

// Sines read as milliseconds, amplitude and hertz. The order matters: other tests take entries by
// index, and the table of measured tones below is matched to this one by position, with the
// end-of-call tone at 2.
const struct Kind {
    const char* key;
    Create create;
    const char* builtIn; // as the built tree describes itself
} kinds[] = {
    {"tryingTone", &Tones::Factory::createTryingTone, "periodic(sine(50,500,440),silence(40))"},
    {"ringingTone", &Tones::Factory::createRingingTone, "periodic(sine(2000,2500,440),silence(4000))"},
    {"endCallTone", &Tones::Factory::createEndCallTone,
     "repeat(sine(300,1000,400),silence(400),sine(300,1000,400),silence(400),sine(300,1000,400),silence(20),1)"},
    {"busyTone", &Tones::Factory::createBusyTone, "periodic(sine(500,2000,400),silence(500))"},
    {"callWaitingTone", &Tones::Factory::createCallWaitingTone,
     "periodic(silence(1000),sine(300,7500,440),silence(9000))"},
    {"transferBeepTone", &Tones::Factory::createTransferBeepTone,
     "periodic(sine(400,2500,1600),silence(300),sine(400,2500,1600),silence(5000))"},
    {"switchedCallTone", &Tones::Factory::createSwitchedCallTone,
     "periodic(sine(150,2000,600),sine(150,2000,900),silence(60000))"},
    {"zrtpHandshakeTone", &Tones::Factory::createZrtpHandshakeTone,
     "periodic(compound(sine(50,500,400),sine(50,500,450)),silence(80))"},
};

TEST(TonesFactory, AccountsWithoutTonesGetTheBuiltInOnes) {
    // The busy tone here is a global preference, not an account's setting. It must have no effect,
    // because the factory looks only at the account's own descriptions.
    Fixture f("<account id=\"plain\"><username>u</username></account>",
              "<busyTone>periodic(sine(250ms,3000,425Hz),silence(250ms))</busyTone>");
    for (const Kind& kind : kinds) {
        SCOPED_TRACE(kind.key);
        for (const char* account : {"plain", "nobody", ""})
            EXPECT_EQ(described((f.factory.*kind.create)(account, 8000)), kind.builtIn) << account;
    }
    const auto busy = f.factory.createBusyTone("plain", 8000);
    const auto* periodic = dynamic_cast<const ToneGenerator::Periodic*>(busy.get());
    ASSERT_TRUE(periodic);
    EXPECT_EQ(periodic->rampLength(), 125);
    // 500 ms of tone and 500 ms of silence at 8000 Hz; the ramp of 125 samples is not added to the
    // period.
    EXPECT_EQ(periodic->periodLength(), 8000);
    // The end-of-call tone plays 1720 ms once, then zeros.
    const auto end = f.factory.createEndCallTone("plain", 8000);
    // The block starts out full of ones, so the zeros counted at the end must have been written by
    // generate.
    std::vector<std::int16_t> block(16000, 1);
    end->generate(block.data(), 16000);
    // Sample 13000 is at 1625 ms, inside the third beep, which runs from 1400 to 1700 ms.
    EXPECT_NE(block[13000], 0);
    // 300 + 400 + 300 + 400 + 300 + 20 ms make 1720 ms, or 13760 samples; the remaining 2240 must
    // all be zero.
    EXPECT_EQ(std::count(block.begin() + 13760, block.end(), 0), 16000 - 13760);

    // No settings at all reads as an account without tones.
    Tones::Factory orphan{krel::weak_ptr<Rurezizer::PreferenceKeys::PrefKeySettingsService>()};
    EXPECT_EQ(described(orphan.createBusyTone("plain", 8000)), kinds[3].builtIn);
    // The missing service shows as an empty description and not as an error.
    EXPECT_EQ(orphan.toneDescriptionFor("plain", "busyTone").size(), 0);
}

TEST(TonesFactory, TheAccountsOwnDescriptionComesFirst) {
    // "own" overrides two tones correctly, "bad" gathers the ways a description can fail, such as
    // an unknown word or a missing closing bracket, and "beep" has text left over after a complete
    // sine.
    Fixture f("<account id=\"own\"><busyTone>periodic(sine(250ms,3000,425Hz),silence(250ms))</busyTone>"
              "<ringingTone>periodic(sine(1000ms,100,425Hz),silence(40ms))</ringingTone></account>"
              "<account id=\"bad\"><busyTone>ring(sine(1,1,1))</busyTone><transferBeepTone>ring(sine(1,1,1))"
              "</transferBeepTone><tryingTone>periodic()</tryingTone><endCallTone>silence(0)</endCallTone>"
              "<ringingTone></ringingTone><callWaitingTone>periodic(sine(1,1,1)</callWaitingTone></account>"
              "<account id=\"beep\"><transferBeepTone>sine(100,1000,800),x</transferBeepTone></account>");
    // The expected strings are in describeTone's form, without units: 250ms comes back as 250 and
    // 425Hz as 425. For "beep" the part that could be read is built and the trailing ",x" is
    // dropped.
    const struct {
        const char* account;
        Create create;
        std::string expect;
    } cases[] = {
        {"own", &Tones::Factory::createBusyTone, "periodic(sine(250,3000,425),silence(250))"},
        {"own", &Tones::Factory::createRingingTone, "periodic(sine(1000,100,425),silence(40))"},
        {"own", &Tones::Factory::createTryingTone, kinds[0].builtIn},
        // Malformed: the built-in tone, except for the transfer beep, which is taken unchecked.
        {"bad", &Tones::Factory::createBusyTone, kinds[3].builtIn},
        {"bad", &Tones::Factory::createCallWaitingTone, kinds[4].builtIn},
        {"bad", &Tones::Factory::createTransferBeepTone, "(none)"},
        // Well-formed but building nothing: no tone, no fall-back.
        {"bad", &Tones::Factory::createTryingTone, "(none)"},
        {"bad", &Tones::Factory::createEndCallTone, "(none)"},
        // An empty setting reads as a missing one.
        {"bad", &Tones::Factory::createRingingTone, kinds[1].builtIn},
        {"beep", &Tones::Factory::createTransferBeepTone, "sine(100,1000,800)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.account);
        EXPECT_EQ(described((f.factory.*c.create)(c.account, 8000)), c.expect);
    }
    // This is the setting's raw text, with its units, and not the form describeTone gives.
    EXPECT_EQ(std::string(f.factory.toneDescriptionFor("own", "busyTone").data()),
              "periodic(sine(250ms,3000,425Hz),silence(250ms))");
}

// ---- rendered and measured by sox

void writeWav(const std::string& path, const std::vector<std::int16_t>& samples, std::int32_t rate) {
    wav_test::writeWav(path, samples, static_cast<std::uint32_t>(rate));
}

// sox's "stat" figures of the file, after an optional effect (a band-pass "sinc lo-hi").
std::map<std::string, double> soxStat(const std::string& path, const std::string& effect = "") {
    // sox prints its statistics to the error stream, so that is joined to the output popen reads;
    // -n means no audio file is written.
    const std::string command = "sox '" + path + "' -n " + effect + " stat 2>&1";
    std::FILE* pipe = ::popen(command.c_str(), "r");
    EXPECT_TRUE(pipe);
    std::map<std::string, double> figures;
    char line[256];
    while (pipe && std::fgets(line, sizeof line, pipe)) {
        std::string text(line);
        const auto colon = text.find(':');
        // Lines without a colon hold no name and value pair.
        if (colon == std::string::npos)
            continue;
        // sox pads its names with blanks, so all of them are dropped: "Maximum amplitude" is
        // stored as "Maximumamplitude", the key peakLevel looks up.
        std::string name;
        for (char c : text.substr(0, colon))
            if (c != ' ')
                name += c;
        figures[name] = std::atof(text.c_str() + colon + 1);
    }
    if (pipe) {
        // pclose hands back the shell's exit status, so a sox that is missing or fails is reported
        // here with its command.
        EXPECT_EQ(::pclose(pipe), 0) << command;
    }
    return figures;
}

// The samples of the tone's segment `index`, period after period, until there are at least `wanted`
// (the segment's generator runs on across periods, so they join into one steady tone).
std::vector<std::int16_t> segmentSamples(ToneGenerator::Base& tone, std::size_t index, std::size_t wanted) {
    // The cast to a reference throws if the tone isn't periodic, and at() throws for an index out
    // of range, so a wrong table entry can't read stray memory.
    auto& sequence = dynamic_cast<ToneGenerator::Periodic&>(tone);
    const auto& segment = sequence.segments().at(index);
    const auto period = static_cast<std::int64_t>(sequence.periodLength());
    std::vector<std::int16_t> kept, block(4096);
    // n counts samples across blocks, and its remainder is the place within the period. For the
    // busy tone at 8000 Hz the segment is 0 to 4000 of 8000, so 16384 samples need four whole
    // periods and 384 samples of the fifth. The segment must not be empty, or the loop never ends.
    for (std::int64_t n = 0; kept.size() < wanted;) {
        tone.generate(block.data(), static_cast<std::int32_t>(block.size()));
        for (std::int16_t s : block) {
            const std::int64_t position = n++ % period;
            if (position >= segment.start && position < segment.end)
                kept.push_back(s);
        }
    }
    // The last block can bring more than was asked for; the surplus is cut off.
    kept.resize(wanted);
    return kept;
}

// sox's power spectrum ("stat -freq"), summed over its windows: frequency -> power.
std::map<double, double> soxSpectrum(const std::string& path) {
    const std::string command = "sox '" + path + "' -n stat -freq 2>&1";
    std::FILE* pipe = ::popen(command.c_str(), "r");
    EXPECT_TRUE(pipe);
    std::map<double, double> spectrum;
    double frequency = 0, power = 0;
    char line[256];
    // sox repeats the same frequencies for each window, so their powers add up. Lines that don't
    // hold two numbers, such as the closing statistics, are skipped.
    while (pipe && std::fgets(line, sizeof line, pipe))
        if (std::sscanf(line, "%lf %lf", &frequency, &power) == 2)
            spectrum[frequency] += power;
    if (pipe) {
        EXPECT_EQ(::pclose(pipe), 0) << command;
    }
    return spectrum;
}

// The `count` strongest peaks above 100 Hz, at least 25 Hz apart, lowest first.
std::vector<double> peaks(const std::map<double, double>& spectrum, std::size_t count) {
    std::vector<std::pair<double, double>> bins; // power, frequency
    // Leaving out everything up to 100 Hz keeps a constant offset or slow drift from being taken
    // for a tone.
    for (const auto& [frequency, power] : spectrum)
        if (frequency > 100)
            bins.emplace_back(power, frequency);
    // Sorting through reverse iterators puts the greatest power first, since pairs compare by
    // their first member.
    std::sort(bins.rbegin(), bins.rend());
    std::vector<double> found;
    for (const auto& [power, frequency] : bins) {
        if (found.size() == count)
            break;
        // A strong peak spills into the bins beside it, which could outrank the second tone. At
        // 48000 Hz the bins are about 11.7 Hz apart, so the two nearest on each side are dropped,
        // while 400 and 450 Hz still count as two peaks.
        if (std::none_of(found.begin(), found.end(), [&](double f) { return std::abs(f - frequency) < 25; }))
            found.push_back(frequency);
    }
    // Back to order of frequency, so that the peaks line up one by one with the expected list.
    std::sort(found.begin(), found.end());
    return found;
}

// Looks 15 Hz to either side, which takes in at least two bins even at 48000 Hz, where they lie
// furthest apart. With no bin in reach the result is 0.
double powerNear(const std::map<double, double>& spectrum, double frequency) {
    double most = 0;
    for (const auto& [f, power] : spectrum)
        if (std::abs(f - frequency) < 15)
            most = std::max(most, power);
    return most;
}

// A peak within two of sox's frequency bins (4096 a window) or 1 %.
void expectPeaks(const std::vector<double>& found, const std::vector<double>& expected, std::int32_t rate) {
    ASSERT_EQ(found.size(), expected.size());
    // Two bins are 3.9 Hz at 8000 Hz, where 1 % of 440 Hz (4.4) is the wider limit, but 23.4 Hz at
    // 48000 Hz. The expected list must be in ascending order and not empty, as its last entry is
    // taken for the highest.
    const double tolerance = std::max(2.0 * rate / 4096, 0.01 * expected.back());
    for (std::size_t i = 0; i < found.size(); ++i)
        EXPECT_NEAR(found[i], expected[i], tolerance);
}

double peakLevel(const std::string& path) {
    auto stat = soxStat(path);
    // sox gives amplitudes as fractions of full scale, with the minimum negative; the factor
    // brings them back to 16-bit sample values.
    return std::max(stat["Maximumamplitude"], -stat["Minimumamplitude"]) * 32768;
}

TEST(TonesFactory, BuiltInTonesMeasureRightInSox) {
    Fixture f;
    storage_test::TempFolder out;
    // The rows follow the order of kinds, which supplies their names. Segments count the silences
    // too: the call-waiting tone starts with one, so its sine is number 1, and number 2 of the
    // transfer beep is its second beep. The end-of-call row only holds the place.
    const struct {
        Create create;
        std::size_t segment;
        std::vector<double> frequencies;
        double amplitude; // of each sine
    } cases[] = {
        {&Tones::Factory::createTryingTone, 0, {440}, 500},
        {&Tones::Factory::createRingingTone, 0, {440}, 2500},
        {&Tones::Factory::createEndCallTone, 2, {400}, 1000},
        {&Tones::Factory::createBusyTone, 0, {400}, 2000},
        {&Tones::Factory::createCallWaitingTone, 1, {440}, 7500},
        {&Tones::Factory::createTransferBeepTone, 2, {1600}, 2500},
        {&Tones::Factory::createSwitchedCallTone, 1, {900}, 2000},
        {&Tones::Factory::createZrtpHandshakeTone, 0, {400, 450}, 500},
    };
    for (std::int32_t rate : {8000, 16000, 48000}) {
        for (std::size_t i = 0; i < std::size(cases); ++i) {
            const auto& c = cases[i];
            SCOPED_TRACE(testing::Message() << kinds[i].key << " at " << rate);
            if (i == 2)
                continue; // played once: measured below
            auto tone = (f.factory.*c.create)("", rate);
            ASSERT_TRUE(tone);
            const std::string path = out.text() + "/" + kinds[i].key + std::to_string(rate) + ".wav";
            // 4 * 4096 samples fill four of sox's windows.
            writeWav(path, segmentSamples(*tone, c.segment, 4 * 4096), rate);
            expectPeaks(peaks(soxSpectrum(path), c.frequencies.size()), c.frequencies, rate);
            const double peak = peakLevel(path);
            // Sines that sound together add up at their peaks: the handshake tone's two of 500 can
            // reach 1000, so its peak must lie between 900 and 1250.
            const double amplitude = c.amplitude * static_cast<double>(c.frequencies.size());
            EXPECT_GT(peak, amplitude * 0.9);
            EXPECT_LT(peak, amplitude * 1.25);
        }
        // The end-of-call tone, once: its third beep is 400 Hz at 1000.
        SCOPED_TRACE(rate);
        auto end = f.factory.createEndCallTone("", rate);
        auto& sequence = dynamic_cast<ToneGenerator::Periodic&>(*end);
        // Twice the period: the first half holds the beeps, the second must stay silent.
        std::vector<std::int16_t> all(static_cast<std::size_t>(sequence.periodLength()) * 2);
        end->generate(all.data(), static_cast<std::int32_t>(all.size()));
        // Beeps and silences alternate from segment 0, so the third beep is number 4.
        const auto& third = sequence.segments()[4];
        const std::string path = out.text() + "/end" + std::to_string(rate) + ".wav";
        writeWav(path, std::vector<std::int16_t>(all.begin() + third.start, all.begin() + third.end), rate);
        expectPeaks(peaks(soxSpectrum(path), 1), {400}, rate);
        EXPECT_NEAR(peakLevel(path), 1000, 150);
        // The tone isn't taken up again after its one pass, and the samples are exactly zero, not
        // just quiet.
        EXPECT_TRUE(std::all_of(all.begin() + sequence.periodLength(), all.end(), [](std::int16_t s) { return s == 0; }));
    }
}

TEST(TonesFactory, KeypadPairsAndTheRecordingWarningMeasureRightInSox) {
    storage_test::TempFolder out;
    for (std::int32_t rate : {8000, 16000, 48000}) {
        SCOPED_TRACE(rate);
        const auto r = static_cast<float>(rate);
        // '5': 770 and 1336 Hz, next to nothing at the neighbouring rows and columns.
        ToneGenerator::DTMF five('5', 4000, r);
        std::vector<std::int16_t> samples(4 * 4096);
        five.generate(samples.data(), static_cast<std::int32_t>(samples.size()));
        const std::string path = out.text() + "/dtmf" + std::to_string(rate) + ".wav";
        writeWav(path, samples, rate);
        const auto spectrum = soxSpectrum(path);
        expectPeaks(peaks(spectrum, 2), {770, 1336}, rate);
        // The weaker of the two tones sets the bar, so each neighbour must lie at least 20 dB
        // below both. 697 and 852 Hz are the rows next to 770, and 1209 and 1477 the columns next
        // to 1336.
        const double weaker = std::min(powerNear(spectrum, 770), powerNear(spectrum, 1336));
        for (double neighbour : {697.0, 852.0, 1209.0, 1477.0})
            EXPECT_LT(powerNear(spectrum, neighbour), weaker / 100) << neighbour;
        // Both sines have an amplitude of 4000, so the sum peaks near 8000; the margin is 15 %.
        EXPECT_NEAR(peakLevel(path), 8000, 1200);

        ToneGenerator::Phone::RecorderWarning warning(3000, r);
        // The first segment, the beep, ends after half a second.
        EXPECT_EQ(warning.segments()[0].end, rate / 2);
        // Half a second of samples is just what one pass of the segment gives, so the measured
        // tone has no joins between periods.
        writeWav(path, segmentSamples(warning, 0, static_cast<std::size_t>(rate / 2)), rate);
        expectPeaks(peaks(soxSpectrum(path), 1), {1400}, rate);
        // The accepted range is 2700 to 3900, centred a tenth above the amplitude passed in.
        EXPECT_NEAR(peakLevel(path), 3000 * 1.1, 3000 * 0.2);
    }
}

} // namespace tones_factory_test
