// Generated ringtones (the period they play, copies, missing files) and the tone manager: the tone
// document read from the provisioned or the defaults file, the tone preferences it fills, the ringtone
// chosen by account and purpose from a real settings file, the cache, and hostile locations.

#include "shared/Keychain/Impl/KeychainServiceImpl_Fixed.h"
#include "shared/PreferenceKeys/LibtessaraSharedKeysGroups.h"
#include "shared/PreferenceKeys/PrefKeySettingsService.h"
#include "shared/PreferenceKeys/Settings.h"
#include "shared/ToneGenerator/ToneGenerator.h"
#include "shared/ToneGenerator/WAVFileToneGenerator2.h"
#include "shared/ToneManager/Ringtone.h"
#include "shared/ToneManager/ToneManager.h"

#include "fuzz_seed_support.h"
#include "storage_test_support.h"

#include <gtest/gtest.h>

#include "settings_file_test_support.h"

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace tone_manager_test {


using storage_test::kstring;
using Samples = std::vector<std::int16_t>;

// The path type is built from a krel string, so the std::string the tests work with goes through
// kstring first.
krel::filesystem2::path pathOf(const std::string& text) {
    return krel::filesystem2::path(kstring(text));
}

// A string_ref carries its own length, so the copy takes size() bytes and doesn't look for a
// terminating zero.
std::string text(krel::string_ref s) {
    return std::string(s.data(), static_cast<std::size_t>(s.size()));
}

// A mono PCM WAV of `seconds` of a 500 Hz sine at amplitude 8000.
void writeSine(const std::string& path, double seconds, std::uint32_t rate = 8000) {
    // The cast truncates to whole samples: 3.0 s at 8000 Hz gives 24000, and 0.5 s gives 4000.
    const auto count = static_cast<std::uint32_t>(seconds * rate);
    std::ofstream out(path, std::ios::binary);
    const auto u32 = [&](std::uint32_t v) {
        // WAV numbers are little-endian; shifting out the lowest byte first gives that order
        // whatever the host's own byte order is.
        for (int i = 0; i < 4; ++i)
            out.put(static_cast<char>(v >> (8 * i)));
    };
    const auto u16 = [&](std::uint16_t v) {
        out.put(static_cast<char>(v));
        out.put(static_cast<char>(v >> 8));
    };
    out << "RIFF";
    // The RIFF size counts what follows it: 4 bytes of "WAVE", 24 of the fmt chunk and 8 of the
    // data chunk's header make 36, plus two bytes a sample. 24000 samples give 48036.
    u32(36 + count * 2);
    out << "WAVEfmt ";
    // The fmt chunk holds 16 bytes: format 1 (PCM), one channel, the rate, the bytes per second,
    // the bytes per sample frame and the bits per sample.
    u32(16);
    u16(1);
    u16(1);
    u32(rate);
    u32(rate * 2);
    u16(2);
    u16(16);
    out << "data";
    u32(count * 2);
    // The value goes through int16_t because converting a negative double straight to an unsigned
    // type is undefined. A full-scale stretch of this sine has an RMS of 8000 / sqrt(2), about
    // 5657, which the limits of 5000 and 4000 in the tests are set against.
    for (std::uint32_t i = 0; i < count; ++i)
        u16(static_cast<std::uint16_t>(static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * 500 * i / rate))));
}

// Pulls the samples in blocks of 160 (20 ms at 8000 Hz) with a shorter last one if needed, so a
// generator has to carry its position from one call to the next for the result to be continuous.
// It advances g: a second render goes on where the first stopped.
Samples render(ToneGenerator::Base& g, std::size_t count) {
    Samples out(count);
    for (std::size_t done = 0; done < count;) {
        const std::size_t n = std::min<std::size_t>(160, count - done);
        g.generate(out.data() + done, static_cast<std::int32_t>(n));
        done += n;
    }
    return out;
}

// Measures the half-open range from..to, which must not be empty, or the division is 0 / 0. The
// result is exactly 0 only when each sample in the range is 0, so comparing it with 0 tests for
// true silence and not just for a low level.
double rms(const Samples& s, std::size_t from, std::size_t to) {
    double sum = 0;
    for (std::size_t i = from; i < to; ++i)
        sum += double(s[i]) * s[i];
    return std::sqrt(sum / double(to - from));
}

// The reference points into the generator that g owns, so it may be used only while that generator
// lives.
const ToneGenerator::Periodic& periodicOf(const std::unique_ptr<ToneGenerator::Base>& g) {
    const auto* periodic = dynamic_cast<const ToneGenerator::Periodic*>(g.get());
    EXPECT_TRUE(periodic);
    return *periodic;
}

// ---- generated ringtone

TEST(GeneratedRingtone, OneSecondOfSilenceThenTheFileThenTheTrailingSilence) {
    storage_test::TempFolder folder;
    const std::string file = folder.text() + "/three.wav";
    writeSine(file, 3.0);
    // Periods are in samples at 8000 Hz, 8 to the millisecond, and start with 8000 of silence. A
    // file time of 0 or below means the file's own length (24000); 1500 ms cuts it to 12000 and
    // 5000 ms stretches it to 40000. A trailing time of -1 adds nothing, just like 0.
    const struct {
        std::int32_t fileMs, trailingMs, period;
    } cases[] = {
        {0, 0, 8000 + 24000},
        {1500, 0, 8000 + 12000},
        {5000, 0, 8000 + 40000},
        {0, 2000, 8000 + 24000 + 16000},
        {-1, -1, 8000 + 24000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.fileMs << "/" << c.trailingMs);
        Ringtone::Generated ringtone(pathOf(file), c.fileMs, c.trailingMs);
        EXPECT_EQ(text(ringtone.kind()), "generated");
        auto g = ringtone.createGenerator(8000);
        const auto& periodic = periodicOf(g);
        // 120 samples are 15 ms at 8000 Hz.
        EXPECT_EQ(periodic.rampLength(), 120);
        EXPECT_EQ(periodic.periodLength(), c.period);
        // Two periods are rendered so that the second round shows the pattern starting over,
        // leading silence included.
        const Samples played = render(*g, static_cast<std::size_t>(c.period) * 2);
        for (int round = 0; round < 2; ++round) {
            const std::size_t start = static_cast<std::size_t>(round * c.period);
            EXPECT_EQ(rms(played, start, start + 8000), 0);
            // The file plays (looping to fill 5 s) between its ramps; the trailing silence is silent.
            const std::size_t fileEnd = start + static_cast<std::size_t>(c.period) - (c.trailingMs > 0 ? 16000 : 0);
            // Staying 200 samples away from both ends keeps the 120-sample ramps out of the
            // measurement, so the level should be near the sine's 5657.
            EXPECT_GT(rms(played, start + 8200, fileEnd - 200), 5000);
            if (c.trailingMs > 0) {
                EXPECT_EQ(rms(played, fileEnd, fileEnd + 16000), 0);
            }
        }
    }
}

TEST(GeneratedRingtone, CopiesShareTheFileAndAMissingFilePlaysSilence) {
    storage_test::TempFolder folder;
    const std::string file = folder.text() + "/one.wav";
    // The file is at 16000 Hz but is played at 48000 Hz below, so its length has to be converted
    // to the generator's rate.
    writeSine(file, 1.0, 16000);
    Ringtone::Generated ringtone(pathOf(file), 0, 0);
    const auto copy = ringtone.clone();
    const auto* generated = dynamic_cast<const Ringtone::Generated*>(copy.get());
    ASSERT_TRUE(generated);
    // Neither opening the file at construction nor cloning the ringtone counts as playing.
    EXPECT_FALSE(ringtone.isPlaying());
    EXPECT_FALSE(copy->isPlaying());
    EXPECT_TRUE(generated->hasStream());
    EXPECT_EQ(generated->path(), pathOf(file));
    // The file is still read through the stream opened at construction once its name is gone.
    std::filesystem::remove(file);
    auto g = copy->createGenerator(48000);
    // One second of silence and the one-second file, both counted at 48000 Hz and not at the
    // file's 16000.
    EXPECT_EQ(periodicOf(g).periodLength(), 48000 + 48000);
    EXPECT_GT(rms(render(*g, 96000), 48200, 95800), 4000);

    // The second name leads to the folder itself, a path that exists but can't be read as a sound
    // file.
    for (const char* name : {"/missing.wav", "/"}) {
        Ringtone::Generated missing(pathOf(folder.text() + name), 0, 0);
        EXPECT_FALSE(missing.hasStream());
        auto silent = missing.createGenerator(8000);
        // Without a stream there is still a generator, not a null pointer; its period is just the
        // leading second, so 20000 samples cover two and a half rounds of silence.
        EXPECT_EQ(periodicOf(silent).periodLength(), 8000);
        EXPECT_EQ(rms(render(*silent, 20000), 0, 20000), 0);
    }
    // A file of a type nobody plays gives a file part of 0 ms.
    std::ofstream(folder.text() + "/text.wav") << "not a sound";
    Ringtone::Generated text(pathOf(folder.text() + "/text.wav"), 0, 1000);
    // 1000 ms of trailing silence add 8000 samples to the leading 8000. The temporary generator
    // lives until the end of the whole expression, so the reference from periodicOf is still valid
    // when periodLength reads it.
    EXPECT_EQ(periodicOf(text.createGenerator(8000)).periodLength(), 8000 + 8000);
}

// ---- tone manager

const unsigned char masterSecret[] = "the tone manager test's secret";

using SettingsService = settings_test::FileSettingsService;

// A settings file, the tone folders and a manager on top of them. The settings get the keychain
// and the manager gets the service only as weak pointers, so the fixture's shared pointers are
// what keeps both alive. The folders are declared first and so are removed last.
struct Fixture {
    storage_test::TempFolder settingsFolder, data, bundle;
    krel::shared_ptr<Rurezizer::Keychain::KeychainServiceImpl_Fixed> keychain =
        krel::make_shared<Rurezizer::Keychain::KeychainServiceImpl_Fixed>(
            krel::array_const_ref<unsigned char>(masterSecret, sizeof masterSecret - 1));
    krel::shared_ptr<SettingsService> service = krel::make_shared<SettingsService>();
    // A pointer, because the keys need a Settings object that exists only once the constructor
    // body has run.
    std::unique_ptr<Rurezizer::PreferenceKeys::SharedKeyGroups::TonesKeys> keys;
    // Members are initialised before the constructor body, so the manager is built while the
    // service has no file yet; the file is in place by the time a test calls loadTones.
    Tone::Manager manager{krel::weak_ptr<Rurezizer::PreferenceKeys::PrefKeySettingsService>(service),
                          pathOf(data.text()), pathOf(bundle.text())};

    // Both arguments are XML fragments placed as they are inside the accounts and preferences
    // elements, so a test can give any account its own tone settings.
    explicit Fixture(const std::string& accounts = "", const std::string& preferences = "") {
        service->file = krel::make_shared<::PreferenceKeys::Settings>(
            krel::weak_ptr<Rurezizer::Keychain::KeychainService>(keychain),
            krel::weak_ptr<Rurezizer::Runtime::RuntimeInfoService>(), pathOf(settingsFolder.text()));
        EXPECT_TRUE(service->file->load());
        krel::xml::tree document;
        EXPECT_TRUE(document.parse(kstring("<settings><accounts>" + accounts + "</accounts><preferences>" +
                                           preferences + "</preferences></settings>")));
        EXPECT_TRUE(service->file->replaceDocument(document, false));
        // The keys are bound to this Settings object, so they are made after it has been assigned
        // and filled.
        keys = std::make_unique<Rurezizer::PreferenceKeys::SharedKeyGroups::TonesKeys>(*service->file);
    }
    ~Fixture() {
        // The keys refer to the Settings object held by the service, so they are released first,
        // while it is surely still there.
        keys.reset();
    }

    // Opening the stream truncates, so a second call replaces the earlier document. The temporary
    // stream is closed at the end of its statement, which puts the whole text in the file before a
    // test loads it. The fragment isn't checked, so a test can also write broken XML.
    void provision(const std::string& tones) {
        std::filesystem::create_directories(data.text() + "/provisioned");
        std::ofstream(data.text() + "/provisioned/tones.xml") << "<tones>" << tones << "</tones>";
    }
    void defaults(const std::string& tones) { std::ofstream(bundle.text() + "/tonesDefaults.xml") << "<tones>" << tones << "</tones>"; }
    std::string callTone() const { return text(keys->callTone.getStringValue().view()); }
    std::string textTone() const { return text(keys->textTone.getStringValue().view()); }
    // The file a ringtone plays, relative to the read-only folder; "(none)" for no ringtone.
    std::string fileOf(const std::unique_ptr<Ringtone::Base>& ringtone) const {
        if (!ringtone)
            return "(none)";
        // Another kind of ringtone shows as "?", which keeps it apart from no ringtone at all.
        const auto* generated = dynamic_cast<const Ringtone::Generated*>(ringtone.get());
        if (!generated)
            return "?";
        const std::string full = text(generated->path().to_string().view());
        // rfind with position 0 tests for a prefix, and the + 1 drops the slash. A path outside
        // the folder is returned whole, so it can't pass for a relative one.
        return full.rfind(bundle.text() + "/", 0) == 0 ? full.substr(bundle.text().size() + 1) : full;
    }
};

TEST(ToneManager, AProvisionedToneFillsThePreferencesAndRingsForEveryAccount) {
    Fixture f("<account id=\"a1\"><username>u</username></account>");
    // The tone names no default, so its usage list alone has to fill both preferences. The second
    // element has a handle and a usage too but isn't a tone, and must not become a record.
    f.provision("<tone handle=\"classic\" usage=\"call,text\" location=\"bundle:ringtones/classic.wav\">"
                "<name>Classic</name><name lang=\"de\">Klassisch</name></tone><other handle=\"x\" usage=\"call\"/>");
    // With a provisioned document that parses, this one must not be read; a single record below
    // proves it.
    f.defaults("<tone handle=\"unused\" usage=\"call\" location=\"bundle:u.wav\"/>");
    std::filesystem::create_directories(f.bundle.text() + "/ringtones");
    writeSine(f.bundle.text() + "/ringtones/classic.wav", 0.5);
    ASSERT_TRUE(f.manager.loadTones());
    EXPECT_EQ(f.callTone(), "classic");
    EXPECT_EQ(f.textTone(), "classic");
    ASSERT_EQ(f.manager.records().size(), 1u);
    const Tone::ToneRecord& record = *f.manager.records().at("classic");
    EXPECT_EQ(record.usages, (std::vector<std::string>{"call", "text"}));
    EXPECT_EQ(record.location, "bundle:ringtones/classic.wav");
    // A known account without a tone of its own, an unknown account and an empty id all end at the
    // global preference.
    for (const char* account : {"a1", "nobody", ""}) {
        SCOPED_TRACE(account);
        const auto ringtone = f.manager.ringtoneFor(account, "call");
        EXPECT_EQ(f.fileOf(ringtone), "ringtones/classic.wav");
        // It plays the file after its second of silence.
        auto g = ringtone->createGenerator(8000);
        // The half-second file fills samples 8000 to 12000; the window leaves out 200 at either
        // end.
        EXPECT_GT(rms(render(*g, 12000), 8200, 11800), 4000);
    }
    // Three requests leave one entry, so the cache is not kept per account.
    EXPECT_EQ(f.manager.cachedCount(), 1u);
    EXPECT_EQ(f.fileOf(f.manager.ringtoneFor("a1", "voicemail")), "(none)");
}

TEST(ToneManager, DefaultsWinOverUseAndSetPreferencesAndAccountsWinOverBoth) {
    // Neither text tone is marked as a default, so "second" gets that preference as the earlier of
    // the two in the document. "loud" has no usage and is never picked by itself; only a setting
    // can name it. The blanks in the usage list must be trimmed.
    const std::string tones = "<tone handle=\"first\" usage=\"call\" location=\"bundle:first.wav\"/>"
                              "<tone handle=\"second\" usage=\" call , text \" default=\"call\" location=\"bundle:second.wav\"/>"
                              "<tone handle=\"soft\" usage=\"text\" location=\"bundle:soft.wav\"/>"
                              "<tone handle=\"loud\" location=\"bundle:loud.wav\"/>";
    {
        Fixture f;
        f.provision(tones);
        ASSERT_TRUE(f.manager.loadTones());
        // "first" comes earlier and is also for calls, but the default mark outweighs the order.
        EXPECT_EQ(f.callTone(), "second");
        EXPECT_EQ(f.textTone(), "second");
    }
    {
        // A preference already set is left alone; an account's own setting comes before the global one.
        Fixture f("<account id=\"own\"><callTone>loud</callTone></account><account id=\"empty\"><callTone></callTone></account>",
                  "<callTone>soft</callTone>");
        f.provision(tones);
        ASSERT_TRUE(f.manager.loadTones());
        // "soft" is listed for text only, yet it stays the call tone: a handle that is already set
        // isn't checked against usages.
        EXPECT_EQ(f.callTone(), "soft");
        EXPECT_EQ(f.manager.toneHandleFor("own", "call"), "loud");
        EXPECT_EQ(f.fileOf(f.manager.ringtoneFor("own", "call")), "loud.wav");
        // An empty callTone element counts as unset, so the global "soft" applies.
        EXPECT_EQ(f.fileOf(f.manager.ringtoneFor("empty", "call")), "soft.wav");
        EXPECT_EQ(f.fileOf(f.manager.ringtoneFor("other", "call")), "soft.wav");
    }
}

TEST(ToneManager, TheCacheHandsOutCopiesUntilALoadReplacesTheRecord) {
    Fixture f;
    f.provision("<tone handle=\"classic\" usage=\"call\" location=\"bundle:classic.wav\"/>");
    ASSERT_TRUE(f.manager.loadTones());
    // No sound file is written in this test. A ringtone for a missing file still exists and knows
    // its path, which is enough to tell the records apart.
    const auto first = f.manager.ringtoneFor("", "call");
    ASSERT_TRUE(first);
    EXPECT_EQ(f.manager.cachedCount(), 1u);
    // The second request is served from the cache: the record may even be gone meanwhile.
    f.provision("<tone handle=\"classic\" usage=\"call\" location=\"bundle:changed.wav\"/>");
    const auto second = f.manager.ringtoneFor("", "call");
    // A different object on each request means the caller owns its copy and can't disturb the
    // cached one.
    EXPECT_NE(second.get(), first.get());
    EXPECT_EQ(f.fileOf(second), "classic.wav");
    // A load replaces the record and drops its cached ringtone.
    ASSERT_TRUE(f.manager.loadTones());
    // If the entry survived the load, the next request would still give classic.wav.
    EXPECT_EQ(f.manager.cachedCount(), 0u);
    EXPECT_EQ(f.fileOf(f.manager.ringtoneFor("", "call")), "changed.wav");
    // A reload forgets records the new document lacks.
    f.provision("<tone handle=\"other\" location=\"bundle:o.wav\"/>");
    ASSERT_TRUE(f.manager.reloadTones());
    EXPECT_EQ(f.manager.cachedCount(), 0u);
    // The preference still says "classic", since a load leaves set preferences alone, but that
    // handle has no record any more.
    EXPECT_EQ(f.fileOf(f.manager.ringtoneFor("", "call")), "(none)");
}

TEST(ToneManager, DocumentsFallBackToTheDefaultsAndThenToNothing) {
    Fixture f;
    // With neither document on disk the load reports failure and leaves the records and
    // preferences empty.
    EXPECT_FALSE(f.manager.loadTones());
    EXPECT_TRUE(f.manager.records().empty());
    EXPECT_EQ(f.callTone(), "");
    f.defaults("<tone handle=\"d\" usage=\"call\" location=\"bundle:d.wav\"/>");
    ASSERT_TRUE(f.manager.loadTones());
    EXPECT_EQ(f.fileOf(f.manager.ringtoneFor("", "call")), "d.wav");
    // A provisioned document that does not parse falls back too; one that parses is used alone.
    f.provision("<tone handle=");
    ASSERT_TRUE(f.manager.reloadTones());
    // The one record is "d", read again from the defaults after the broken document was given up.
    EXPECT_EQ(f.manager.records().size(), 1u);
    f.provision("<tone handle=\"p\" location=\"bundle:p.wav\"/>");
    ASSERT_TRUE(f.manager.reloadTones());
    // "p" alone: the defaults are not merged into a document that parses.
    EXPECT_EQ(f.manager.records().size(), 1u);
    EXPECT_EQ(f.manager.records().count("p"), 1u);
    // Without settings nothing is filled and nothing is chosen, but the records are read.
    Tone::Manager orphan{krel::weak_ptr<Rurezizer::PreferenceKeys::PrefKeySettingsService>(), pathOf(f.data.text()),
                         pathOf(f.bundle.text())};
    EXPECT_TRUE(orphan.loadTones());
    // The record comes from the provisioned file, which the orphan reads from the same folders as
    // the fixture's manager.
    EXPECT_EQ(orphan.records().size(), 1u);
    EXPECT_FALSE(orphan.ringtoneFor("", "call"));
}

TEST(ToneManager, LocationsStayInsideTheReadOnlyFolder) {
    const krel::filesystem2::path bundle = pathOf("/opt/app");
    // A location needs the exact lower-case prefix and then a relative path in which no part is
    // empty, "." or "..". The rule goes by parts and not by where the path ends up: "ringtones/.."
    // would stay inside the folder and is still refused.
    const struct {
        const char* location;
        const char* file; // nullptr: no ringtone
    } cases[] = {
        {"bundle:classic.wav", "/opt/app/classic.wav"},
        {"bundle:ringtones/classic.wav", "/opt/app/ringtones/classic.wav"},
        {"bundle:", nullptr},
        {"bundle", nullptr},
        {"Bundle:x.wav", nullptr},
        {"file:///opt/app/classic.wav", nullptr},
        {"/opt/app/classic.wav", nullptr},
        {"bundle:/etc/passwd", nullptr},
        {"bundle:../secret.wav", nullptr},
        {"bundle:ringtones/../../secret.wav", nullptr},
        {"bundle:ringtones/..", nullptr},
        {"bundle:./x.wav", nullptr},
        {"bundle:a//b.wav", nullptr},
        {"bundle:a/", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.location);
        // Each location is also handed to record_fuzz_seed, wrapped in a complete document, since
        // that is what a tone reader takes in.
        record_fuzz_seed("tone_document_fuzz", std::string("<tones><tone handle=\"h\" usage=\"call\" location=\"") +
                                                   c.location + "\"/></tones>");
        const auto file = Tone::bundleLocation(c.location, bundle);
        ASSERT_EQ(file.has_value(), c.file != nullptr);
        if (file && c.file) {
            EXPECT_EQ(text(file->to_string().view()), c.file);
        }
    }
    // The explicit length carries the string past its embedded zero. Built from the plain literal
    // it would end at "bundle:a", which is an acceptable location.
    EXPECT_FALSE(Tone::bundleLocation(std::string("bundle:a\0b.wav", 15), bundle));
    // A single name of 256 characters, one more than the 255 that common Linux file systems allow.
    EXPECT_FALSE(Tone::bundleLocation("bundle:" + std::string(256, 'a'), bundle));

    // Through the manager: a record with a hostile location gives no ringtone.
    Fixture f;
    f.provision("<tone handle=\"up\" usage=\"call\" location=\"bundle:../../etc/passwd\"/>");
    ASSERT_TRUE(f.manager.loadTones());
    // The handle still fills the preference: the location is judged only when a ringtone is asked
    // for, and a refusal isn't cached.
    EXPECT_EQ(f.callTone(), "up");
    EXPECT_FALSE(f.manager.ringtoneFor("", "call"));
    EXPECT_EQ(f.manager.cachedCount(), 0u);
}

TEST(ToneManager, TheDocumentReader) {
    // The root's name doesn't matter, but "Tone" with a capital is passed over. The lists hold
    // blanks and empty items on purpose, and two tones share a handle.
    const char* document =
        "<anything><tone handle=\"a\" usage=\" call ,, text,\" default=\"call, \" location=\"bundle:a.wav\">"
        "<name>Plain</name><name lang=\"de\">Deutsch</name><name lang=\"pt\">Portugues</name></tone>"
        "<Tone handle=\"upper\"/><tone/><tone handle=\"a\" location=\"x\"/></anything>";
    record_fuzz_seed("tone_document_fuzz", document);
    krel::xml::tree root;
    ASSERT_TRUE(root.parse(kstring(document)));
    // "pt-BR" finds the name marked "pt" through its language part; "fr" matches none and gets the
    // name without a language.
    const struct {
        const char* app;
        const char* platform;
        const char* name;
    } languages[] = {{"de", "de", "Deutsch"}, {"pt-BR", "pt_BR", "Portugues"}, {"fr", "fr", "Plain"}};
    for (const auto& l : languages) {
        const auto entries = Tone::readToneDocument(root, l.app, l.platform);
        ASSERT_EQ(entries.size(), 3u);
        EXPECT_EQ(entries[0].record.name, l.name);
    }
    const auto entries = Tone::readToneDocument(root, "en", "en");
    EXPECT_EQ(entries[0].handle, "a");
    EXPECT_EQ(entries[0].record.usages, (std::vector<std::string>{"call", "text"}));
    EXPECT_EQ(entries[0].defaults, (std::vector<std::string>{"call"}));
    // A tone without attributes isn't skipped: it yields an entry equal to a default one and so
    // keeps its place in the list.
    EXPECT_EQ(entries[1], Tone::ToneEntry{});
    EXPECT_EQ(entries[2].record.location, "x");

    // The later record of a handle replaces the earlier one.
    Fixture f;
    f.manager.applyToneDocument(root);
    // Three entries make two records, "a" and the one with the empty handle.
    EXPECT_EQ(f.manager.records().size(), 2u);
    EXPECT_EQ(f.manager.records().at("a")->location, "x");
    // The record that remains lists no usage, so the preference comes from the earlier entry of
    // "a", whose default still counts though its record was replaced.
    EXPECT_EQ(f.callTone(), "a");
}

} // namespace tone_manager_test
