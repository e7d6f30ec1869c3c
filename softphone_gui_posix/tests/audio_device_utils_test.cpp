// Audio devices as the screens see them: the device in force per side, the lists sorted by Id, the
// sound values remembered per device and pair (fragments, damaged texts, the first-seen echo modes,
// the "saveSoundPreferences" gate) and the route menu, over an in-memory backend in place of the SDK.
#include "qt_app_test_support.h"
#include "source_log_test_support.h"

#include "Utils/AudioDeviceUtils.h"
#include "Qt/krel_qt_string.h"
#include "Rurezizer/Utils/Storage/QSettingsStorage.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QKeyEvent>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace {

using Rurezizer::AudioDevice;
using Rurezizer::AudioDeviceInput;
using Rurezizer::AudioDeviceOutput;
using Rurezizer::AudioDeviceSnapshot;

// Copies by explicit length instead of relying on a terminating zero, since the reference carries
// its own size.
std::string str(krel::array_const_ref<char> t) {
    return std::string(t.data(), static_cast<std::size_t>(t.size()));
}

// The reverse of str. The length is cast to the 32-bit size that string_ref takes, which is ample
// for the short texts used here.
krel::string kstr(const std::string& s) {
    return krel::string(krel::string_ref(s.data(), static_cast<std::int32_t>(s.size())));
}

// Tests fill the public members directly and then call AudioDeviceUtils, which reads and writes
// through the overrides. Direct writes leave no trace in the log, so whatever the log holds came
// from the code under test.
class MemoryBackend final : public AudioDeviceUtils::Backend {
public:
    std::map<std::string, std::string> keys;
    std::map<std::pair<std::string, std::string>, std::string> records;
    std::vector<std::string> log; // key writes and events, in order
    AudioDeviceSnapshot snapshot;
    // Keyed by the side, converted to int. It is separate from the preferred device in keys: the
    // route menu test takes its check marks from here.
    std::map<int, std::string> inUse;

    // A name that was never set reads as empty text. The lookup also inserts that empty entry, so
    // tests should compare single keys and not the size of the map.
    krel::string key(krel::string_ref name) override { return kstr(keys[str(name)]); }
    void setKey(krel::string_ref name, krel::string_ref value) override {
        keys[str(name)] = str(value);
        log.push_back("set " + str(name) + "=" + str(value));
    }
    // Uses find instead of operator[], so that asking for an unknown record does not create one.
    // The gate test depends on this when it checks that records is still empty after a restore.
    krel::string record(krel::string_ref section, krel::string_ref element) override {
        const auto it = records.find({str(section), str(element)});
        return it == records.end() ? krel::string() : kstr(it->second);
    }
    // Deliberately absent from the log's "key writes and events": a stored record shows there only
    // through the event published with it.
    void setRecord(krel::string_ref section, krel::string_ref element, krel::string_ref text) override {
        records[{str(section), str(element)}] = str(text);
    }
    // Events are told apart by their position in SdkEvent, so reordering its alternatives would
    // change the names logged here and break the expected logs.
    void publish(Events::SdkEvent event) override {
        log.push_back(event.index() == 1 ? "SettingsChanged" : event.index() == 2 ? "OnSettingsChanged" : "other");
    }
    AudioDeviceSnapshot devices() override { return snapshot; }
    // Fills in only the Id. A side missing from inUse gives an empty Id, which matches none of the
    // listed devices in these tests.
    AudioDevice deviceInUse(Rurezizer::AudioDeviceType side) override {
        AudioDevice d;
        d.Uid = kstr(inUse[side]);
        return d;
    }
    void navigateToSettings(const QString& path) override { log.push_back("navigate " + path.toStdString()); }
};

// Capability works as two bits in these tests: 1 is listed for output, 2 for input, 3 for both and
// 0 for neither. Without a name the device shows its Id, which uids() then prints only once.
AudioDevice device(const char* uid, std::int32_t capability, std::int32_t formFactor = 5, const char* product = "",
                   const char* name = nullptr) {
    AudioDevice d;
    d.Uid = krel::string(krel::string_ref(uid));
    d.DisplayName = krel::string(krel::string_ref(name != nullptr ? name : uid));
    d.Capability = capability;
    d.FormFactor = formFactor;
    d.ProductId = krel::string(krel::string_ref(product));
    return d;
}

class AudioDeviceUtilsTest : public QtAppTest {
protected:
    MemoryBackend backend;
    // Must stay below backend: it is built from a reference to it, and members are destroyed in
    // reverse order, so the backend outlives the scope that uses it.
    AudioDeviceUtils::ScopedBackend scoped{backend};

    // Like key(), this inserts an empty record when there is none, so call it only where a record
    // is expected and not before a check that records is empty.
    std::string recordOf(const char* section, const char* key) { return backend.records[{section, element(key)}]; }
    // Asks the production code for the element name, so that only the one test that spells out the
    // hex form depends on the encoding.
    std::string element(const char* key) { return str(AudioDeviceUtils::elementNameOf(krel::string(krel::string_ref(key))).view()); }
};

// Prints "uid/name" where the name differs from the Id. That is how a test can tell which of two
// entries with the same Id was kept.
std::vector<std::string> uids(const krel::array<AudioDevice>& devices) {
    std::vector<std::string> out;
    for (const AudioDevice& d : devices)
        out.push_back(str(d.Uid.view()) + (d.DisplayName.view() == d.Uid.view() ? "" : "/" + str(d.DisplayName.view())));
    return out;
}

TEST_F(AudioDeviceUtilsTest, ListsAreSortedByIdOnePerIdForTheirSide) {
    backend.snapshot.devices = {device("b", 3), device("a", 1), device("ab", 2), device("a", 3, 5, "", "later a"),
                                device("z", 0), device("\xc3\xa9", 1)};
    // Both "a" entries can play, and the later one is kept. The last Id starts with byte 0xC3,
    // which is 195 unsigned and sorts after "b" (98); as a signed char it would be -61 and come
    // first.
    EXPECT_EQ(uids(AudioDeviceUtils::getAudioDevices(AudioDeviceOutput)),
              (std::vector<std::string>{"a/later a", "b", "\xc3\xa9"})) << "bytes compare unsigned";
    // "ab" only records and "z" has no capability, so the first appears just here and the second
    // on neither side.
    EXPECT_EQ(uids(AudioDeviceUtils::getAudioDevices(AudioDeviceInput)), (std::vector<std::string>{"a/later a", "ab", "b"}));
    // A side outside the enumeration gives an empty list, not the devices of some fallback side.
    EXPECT_TRUE(AudioDeviceUtils::getAudioDevices(static_cast<Rurezizer::AudioDeviceType>(7)).empty());
}

TEST_F(AudioDeviceUtilsTest, TheDeviceInForceIsThePreferredOneElseTheDefault) {
    backend.snapshot.devices = {device("mic", 2), device("spk", 1), device("usb", 3)};
    // The default indexes count through the whole snapshot, not through one side's devices: among
    // the outputs alone, index 1 would be "usb" and not "spk".
    backend.snapshot.defaultInputIndex = 0;
    backend.snapshot.defaultOutputIndex = 1;
    const struct {
        const char* name;
        Rurezizer::AudioDeviceType side;
        const char* preferred;
        const char* expected; // null: none
    } cases[] = {
        {"preferred output present", AudioDeviceOutput, "usb", "usb"},
        {"preferred output found though it only records", AudioDeviceOutput, "mic", "mic"},
        {"preferred gone: the default", AudioDeviceOutput, "gone", "spk"},
        {"no preference: the default", AudioDeviceInput, "", "mic"},
        {"a prefix is no match", AudioDeviceInput, "us", "mic"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row overwrites only its own side's key and the other side keeps the value of an
        // earlier row, so the rows also rely on the two sides being looked up independently.
        backend.keys[c.side == AudioDeviceInput ? "preferredInputDeviceUid" : "preferredOutputDeviceUid"] = c.preferred;
        const auto found = AudioDeviceUtils::getCurrentAudioDevice(c.side);
        ASSERT_EQ(found.has_value(), c.expected != nullptr);
        EXPECT_EQ(str(found->Uid.view()), c.expected);
    }
    // An index of -1 means there is no default. With the preference emptied as well, the output
    // side has nothing to fall back on, while the input side still finds "mic" through its own
    // index.
    backend.snapshot.defaultOutputIndex = -1;
    backend.keys["preferredOutputDeviceUid"] = "";
    EXPECT_FALSE(AudioDeviceUtils::getCurrentAudioDevice(AudioDeviceOutput));
    EXPECT_FALSE(AudioDeviceUtils::getDefaultAudioDevice(AudioDeviceOutput));
    EXPECT_EQ(str(AudioDeviceUtils::getDefaultAudioDevice(AudioDeviceInput)->Uid.view()), "mic");
}

TEST_F(AudioDeviceUtilsTest, AnEmptyPreferenceIsLogged) {
    // Has to exist before the call, as it collects the lines logged while it is alive. The info
    // level lets both the warning and the summary line through.
    desktop_test::SourceLog log("AudioDeviceUtils.cpp", krel::incident::level::info);
    backend.snapshot.devices = {device("spk", 1)};
    backend.snapshot.defaultOutputIndex = 0;
    ASSERT_TRUE(AudioDeviceUtils::getCurrentAudioDevice(AudioDeviceOutput));
    // The preference was never set, so the backend returns empty text. The lookup by Id warns
    // first, then the summary reports the failed lookup and the default that was used, with
    // nothing after "PreferredDeviceUid=".
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "Warning AudioDeviceUtils::getAudioDevice UID is empty",
                               "Info AudioDeviceUtils::getCurrentAudioDevice AudioDeviceType=output PreferredDeviceUid= "
                               "PreferredDevice found=No DefaultDevice found=Yes"}));
}

TEST_F(AudioDeviceUtilsTest, RouteIdentifiers) {
    // Only the whole word "audioInput", in whatever case, selects the input side. The other texts
    // tried, including the empty one and the one with a trailing space, fall to output.
    const std::pair<const char*, Rurezizer::AudioDeviceType> cases[] = {
        {"audioInput", AudioDeviceInput},          {"AUDIOINPUT", AudioDeviceInput},
        {"audioinPut", AudioDeviceInput},          {"audioOutput", AudioDeviceOutput},
        {"ringtoneAudioOutput", AudioDeviceOutput}, {"", AudioDeviceOutput},
        {"audioInput ", AudioDeviceOutput},
    };
    for (const auto& [identifier, side] : cases)
        EXPECT_EQ(AudioDeviceUtils::audioDeviceTypeFromRouteIdentifier(identifier), side) << identifier;
}

TEST_F(AudioDeviceUtilsTest, RecordsAreFragmentsUnderElementsNamedByTheIdInHex) {
    const krel::string sink("bluez_sink.00:11");
    AudioDeviceUtils::setInputDeviceSettings(sink, {80, 2});
    // The name is a "d" followed by two hex digits for each byte of the Id: "b" gives 62, "_"
    // gives 5f, ":" gives 3a. The leading letter matters because an XML name may not begin with a
    // digit.
    EXPECT_EQ(element("bluez_sink.00:11"), "d626c75657a5f73696e6b2e30303a3131");
    EXPECT_EQ(recordOf("inputDeviceSettings", "bluez_sink.00:11"),
              "<inputDeviceSettings><volumeMicrophone>80</volumeMicrophone><volumeBoostMicrophone>2"
              "</volumeBoostMicrophone></inputDeviceSettings>");
    EXPECT_EQ(AudioDeviceUtils::getInputDeviceSettings(sink), (AudioDeviceUtils::InputDeviceSettings{80, 2}));
    // One event for one store, although the record has two fields, and none for the read that came
    // after it. The store also went through without "saveSoundPreferences", so the setters
    // themselves are not gated.
    EXPECT_EQ(backend.log, std::vector<std::string>{"OnSettingsChanged"});

    // Negative values must survive the round trip, since boosts can be below zero and -1 is a real
    // echo mode here.
    AudioDeviceUtils::setOutputDeviceSettings(sink, {-5, -8});
    EXPECT_EQ(AudioDeviceUtils::getOutputDeviceSettings(sink), (AudioDeviceUtils::OutputDeviceSettings{-5, -8}));
    // The pair's key is the input Id, an underscore and the output Id, as the next check shows, so
    // the order of the arguments decides which record is meant.
    AudioDeviceUtils::setCoupledDeviceSettings(AudioDeviceUtils::coupledDeviceKey(krel::string("in"), sink), {-1});
    EXPECT_EQ(recordOf("coupledDeviceSettings", "in_bluez_sink.00:11"),
              "<coupledDeviceSettings><aecMode>-1</aecMode></coupledDeviceSettings>");
    EXPECT_FALSE(AudioDeviceUtils::getCoupledDeviceSettings(AudioDeviceUtils::coupledDeviceKey(sink, krel::string("in"))))
        << "the same two devices in swapped roles are another pair";
    // No record gives no value at all, not zeros. A device seen for the first time can therefore
    // be told from one stored with zeros.
    EXPECT_FALSE(AudioDeviceUtils::getInputDeviceSettings(krel::string("never")));
}

TEST_F(AudioDeviceUtilsTest, DamagedRecordsReadAsZerosOrFallBacks) {
    // Two kinds of damage differ for aecMode: text that does not parse gives 0, while a
    // well-formed record without the element gives -1. For volumes both give 0. A field must be a
    // whole 32-bit integer: "12a", "4.0" and 2147483648 (one past the maximum) become 0, but
    // -2147483648 is the minimum and is kept.
    const struct {
        const char* name;
        const char* section;
        const char* text;
        std::int32_t first, second; // the coupled record has only the first
    } cases[] = {
        {"not XML: zeros", "inputDeviceSettings", "<inputDeviceSettings><volumeMicrophone>8", 0, 0},
        {"not XML: aecMode 0 too", "coupledDeviceSettings", "garbage", 0, 0},
        {"no aecMode element", "coupledDeviceSettings", "<coupledDeviceSettings/>", -1, 0},
        {"a number and a letter, a missing field", "inputDeviceSettings",
         "<inputDeviceSettings><volumeMicrophone>12a</volumeMicrophone></inputDeviceSettings>", 0, 0},
        {"out of the 32-bit range", "outputDeviceSettings",
         "<outputDeviceSettings><volumePlayback>2147483648</volumePlayback><volumeBoostPlayback>-2147483648"
         "</volumeBoostPlayback></outputDeviceSettings>",
         0, -2147483647 - 1},
        {"the document's own name is not checked", "outputDeviceSettings",
         "<other><volumeBoostPlayback>3</volumeBoostPlayback><volumePlayback>4.0</volumePlayback></other>", 0, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Puts the text straight into the map, because the setters would only ever write
        // well-formed records.
        backend.records[{c.section, element("dev")}] = c.text;
        const krel::string dev("dev");
        // The section picks the getter, as each section has its own result type. The coupled one
        // has a single field, so second is unused there.
        if (std::string(c.section) == "inputDeviceSettings") {
            EXPECT_EQ(AudioDeviceUtils::getInputDeviceSettings(dev), (AudioDeviceUtils::InputDeviceSettings{c.first, c.second}));
        } else if (std::string(c.section) == "outputDeviceSettings") {
            EXPECT_EQ(AudioDeviceUtils::getOutputDeviceSettings(dev), (AudioDeviceUtils::OutputDeviceSettings{c.first, c.second}));
        } else {
            EXPECT_EQ(AudioDeviceUtils::getCoupledDeviceSettings(dev), (AudioDeviceUtils::CoupledDeviceSettings{c.first}));
        }
    }
}

TEST_F(AudioDeviceUtilsTest, NothingIsRestoredOrStoredUnlessSoundPreferencesAreSaved) {
    // Only "1" and "on" in any case count as set; "true" and "yes" do not.
    const struct {
        const char* value;
        bool restores;
    } cases[] = {{"1", true}, {"on", true}, {"ON", true}, {"On", true}, {"0", false}, {"", false},
                 {"true", false}, {"yes", false}, {"off", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        backend.records.clear();
        backend.log.clear();
        // Replacing the map directly keeps the setup out of the log, so an entry found there
        // afterwards comes from the restore.
        backend.keys = {{"saveSoundPreferences", c.value}, {"volumeMicrophone", "70"}};
        AudioDeviceUtils::restoreDeviceSettings(device("in", 2, 2), device("out", 1, 0));
        // Neither device has a record yet, so an allowed restore has to store their current
        // values. A record is thus the sign that the gate was open, and an empty log shows that a
        // closed gate neither writes a key nor publishes an event.
        EXPECT_EQ(!backend.records.empty(), c.restores);
        EXPECT_EQ(!backend.log.empty(), c.restores);
    }
}

TEST_F(AudioDeviceUtilsTest, FirstSeenDevicesAreRememberedWithAStartingEchoMode) {
    // The form factor codes used by the rows below; they go into FormFactor as plain numbers.
    constexpr std::int32_t speakers = 0, headphones = 1, microphone = 2, headset = 3, other = 5;
    const struct {
        const char* name;
        AudioDevice input, output;
        const char* aecMode;
        const char* latency;
    } cases[] = {
        {"one headset on both sides", device("hs-in", 2, headset, "0x1234"), device("hs-out", 1, headset, "0x1234"), "-1",
         "30"},
        {"two headsets of other products", device("a", 2, headset, "0x1"), device("b", 1, headset, "0x2"), "7", "30"},
        {"a headset without product ids", device("a", 2, headset), device("b", 1, headset), "7", "30"},
        {"speakers", device("in", 2, other), device("spk", 1, speakers), "4", "30"},
        {"headphones", device("in", 2, other), device("hp", 1, headphones), "0", "30"},
        {"a microphone", device("mic", 2, microphone), device("out", 1, other), "7", "20"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        backend.records.clear();
        // 7 is none of the starting modes (-1, 4 and 0) and 30 is not the microphone's 20, so a
        // row that expects 7 or 30 proves that the value was left alone. Headsets get -1 only if
        // both sides name the same product; two empty product ids do not count as the same.
        backend.keys = {{"saveSoundPreferences", "1"}, {"aecMode", "7"}, {"msSoundCardI2OLatency", "30"},
                        {"volumeMicrophone", "60"}, {"volumeBoostMicrophone", "1"}, {"volumePlayback", "90"},
                        {"volumeBoostPlayback", "-2"}};
        AudioDeviceUtils::restoreDeviceSettings(c.input, c.output);
        EXPECT_EQ(backend.keys["aecMode"], c.aecMode);
        EXPECT_EQ(backend.keys["msSoundCardI2OLatency"], c.latency);
        // For a device without a record the current keys are the source: they are stored under its
        // Id and not replaced by defaults.
        EXPECT_EQ(AudioDeviceUtils::getInputDeviceSettings(c.input.Uid), (AudioDeviceUtils::InputDeviceSettings{60, 1}));
        EXPECT_EQ(AudioDeviceUtils::getOutputDeviceSettings(c.output.Uid),
                  (AudioDeviceUtils::OutputDeviceSettings{90, -2}));
        const auto pair = AudioDeviceUtils::getCoupledDeviceSettings(AudioDeviceUtils::coupledDeviceKey(c.input.Uid, c.output.Uid));
        // Stops the test here when no pair was stored, because the next line dereferences the
        // result.
        ASSERT_TRUE(pair);
        EXPECT_EQ(std::to_string(pair->aecMode), c.aecMode) << "the starting mode is remembered for the pair";
    }
}

TEST_F(AudioDeviceUtilsTest, AKnownDeviceGetsItsValuesBack) {
    const AudioDevice headsetIn = device("hs-in", 2, 3, "0x1234");
    const AudioDevice headsetOut = device("hs-out", 1, 3, "0x1234");
    const AudioDevice speakers = device("spk", 1, 0);
    backend.keys = {{"saveSoundPreferences", "on"}, {"aecMode", "0"},        {"volumeMicrophone", "40"},
                    {"volumeBoostMicrophone", "3"},  {"volumePlayback", "55"}, {"volumeBoostPlayback", "-4"}};
    // Nothing is known yet, so this stores 40 and 3 for the input, 55 and -4 for the output, and
    // the starting mode -1 for the pair, as both sides share a product.
    AudioDeviceUtils::restoreDeviceSettings(headsetIn, headsetOut);
    // The user turns the echo canceller on for the headset, then moves to the speakers and changes
    // the playback there.
    backend.keys["aecMode"] = "0";
    // Reads the mode from the aecMode key at this moment, so the key has to be changed before the
    // call. The pair's record goes from -1 to 0.
    AudioDeviceUtils::saveCurrentCoupledDeviceSettings(headsetIn.Uid, headsetOut.Uid);
    // The speakers are new, so they first inherit the headset's 55 and -4, and the new pair starts
    // with mode 4. The input is already known and gets its own values back.
    AudioDeviceUtils::restoreDeviceSettings(headsetIn, speakers);
    EXPECT_EQ(backend.keys["aecMode"], "4");
    backend.keys["volumePlayback"] = "100";
    backend.keys["volumeBoostPlayback"] = "8";
    // Saves 100 and 8 under the speakers' Id only; the headset's record keeps 55 and -4, which the
    // next restore relies on.
    AudioDeviceUtils::saveCurrentOutputDeviceSettings(speakers.Uid);

    backend.log.clear();
    AudioDeviceUtils::restoreDeviceSettings(headsetIn, headsetOut);
    EXPECT_EQ(backend.keys["volumePlayback"], "55");
    EXPECT_EQ(backend.keys["volumeBoostPlayback"], "-4");
    EXPECT_EQ(backend.keys["aecMode"], "0") << "the stored mode wins over the headset's starting mode";
    // Input, output and pair are restored in this order, each as its keys followed by one
    // SettingsChanged, so a listener finds the group complete. No OnSettingsChanged appears,
    // because known devices are read and not stored again.
    EXPECT_EQ(backend.log, (std::vector<std::string>{"set volumeMicrophone=40", "set volumeBoostMicrophone=3",
                                                     "SettingsChanged", "set volumePlayback=55",
                                                     "set volumeBoostPlayback=-4", "SettingsChanged", "set aecMode=0",
                                                     "SettingsChanged"}));
    // Going back to the speakers brings their saved 100 and mode 4, which shows that restoring the
    // headset did not overwrite their records.
    AudioDeviceUtils::restoreDeviceSettings(headsetIn, speakers);
    EXPECT_EQ(backend.keys["volumePlayback"], "100");
    EXPECT_EQ(backend.keys["aecMode"], "4");
}

// Turns each action into one line: "*" if checked, the text, the action type from its data map,
// and " disabled" if it cannot be picked. A separator becomes "--".
std::vector<std::string> entries(const QMenu& menu) {
    std::vector<std::string> out;
    for (const QAction* action : menu.actions()) {
        if (action->isSeparator()) {
            out.push_back("--");
            continue;
        }
        const QVariantMap data = action->data().toMap();
        std::string line = (action->isChecked() ? "*" : "") + action->text().toStdString() + " " +
                           data.value("MENU_ACTION_TYPE").toString().toStdString();
        if (!action->isEnabled())
            line += " disabled";
        out.push_back(line);
    }
    return out;
}

TEST_F(AudioDeviceUtilsTest, TheRouteMenuListsBothSidesWithTheDevicesInUseChecked) {
    // Sink B comes first in the snapshot but second in the menu, because the order follows the Ids
    // and not the snapshot.
    backend.snapshot.devices = {device("null_sink_b", 1, 0, "", "Sink B"), device("null_sink_a", 1, 3, "", "Sink A"),
                                device("usb", 3, 3, "", "USB headset"), device("src", 2, 2, "", "Source")};
    // The input in use is not among the listed devices, so no input gets a check mark; the menu
    // does not fall back to marking another one.
    backend.inUse = {{AudioDeviceOutput, "null_sink_b"}, {AudioDeviceInput, "elsewhere"}};
    QWidget window;
    auto* button = new QPushButton(&window);
    QPointer<QMenu> menu = AudioDeviceUtils::showAudioRoutePickerMenu(button, nullptr, nullptr);
    ASSERT_TRUE(menu);
    EXPECT_EQ(menu->objectName().toStdString(), "audioRouteSelectionMenu");
    EXPECT_EQ(entries(*menu), (std::vector<std::string>{"speaker AUDIO_DEVICES_SECTION disabled", "Sink A AUDIO_OUTPUT",
                                                        "*Sink B AUDIO_OUTPUT", "USB headset AUDIO_OUTPUT", "--",
                                                        "microphone AUDIO_DEVICES_SECTION disabled", "Source AUDIO_INPUT",
                                                        "USB headset AUDIO_INPUT", "--",
                                                        "sound_settings SHOW_AUDIO_SETTINGS"}));
    // With no devices the titles, the separators and the settings entry all remain, so the menu
    // still leads to the sound settings.
    backend.snapshot.devices = krel::array<AudioDevice>();
    QPointer<QMenu> empty = AudioDeviceUtils::showAudioRoutePickerMenu(button, nullptr, nullptr);
    EXPECT_EQ(entries(*empty), (std::vector<std::string>{"speaker AUDIO_DEVICES_SECTION disabled", "--",
                                                         "microphone AUDIO_DEVICES_SECTION disabled", "--",
                                                         "sound_settings SHOW_AUDIO_SETTINGS"}));
}

TEST_F(AudioDeviceUtilsTest, PicksBecomeThePreferredDevicesIdFirst) {
    backend.snapshot.devices = {device("spk", 1, 0, "", "Speakers"), device("mic", 2, 2, "", "Microphone")};
    QWidget window;
    auto* button = new QPushButton(&window);
    QMenu* menu = AudioDeviceUtils::showAudioRoutePickerMenu(button, nullptr, nullptr);
    // The test makes this connection itself. The log below holds each pick once, so a second
    // connection to the same handler would show up as doubled entries.
    QObject::connect(menu, &QMenu::triggered, menu, &AudioDeviceUtils::handleAudioRoutePickerMenuItem);
    // Triggers the whole menu in order, titles and separators included, so the exact log also
    // proves that those write nothing.
    for (QAction* action : menu->actions())
        action->trigger();
    // The event follows both keys of a pick, so a listener that reads them on SettingsChanged gets
    // the new Id together with the new name.
    EXPECT_EQ(backend.log, (std::vector<std::string>{"set preferredOutputDeviceUid=spk",
                                                     "set preferredOutputDeviceName=Speakers", "SettingsChanged",
                                                     "set preferredInputDeviceUid=mic",
                                                     "set preferredInputDeviceName=Microphone", "SettingsChanged",
                                                     "navigate @sound"}))
        << "the section titles do nothing";

    backend.log.clear();
    // Action types are matched without regard to case. Only the first log entry is compared, which
    // suffices because a pick writes the Id before anything else.
    const struct {
        const char* type;
        const char* expected; // null: nothing
    } types[] = {{"audio_output", "set preferredOutputDeviceUid=x"},
                 {"Audio_Input", "set preferredInputDeviceUid=x"},
                 {"show_audio_settings", "navigate @sound"},
                 {"AUDIO_DEVICES_SECTION", nullptr},
                 {"", nullptr}};
    for (const auto& t : types) {
        SCOPED_TRACE(t.type);
        backend.log.clear();
        QAction action;
        action.setData(QVariantMap{{"MENU_ACTION_TYPE", t.type}, {"DEVICE_UID", "x"}});
        AudioDeviceUtils::handleAudioRoutePickerMenuItem(&action);
        if (t.expected == nullptr) {
            EXPECT_TRUE(backend.log.empty());
        } else {
            // Must come before front(), which is undefined on an empty vector.
            ASSERT_FALSE(backend.log.empty());
            EXPECT_EQ(backend.log.front(), t.expected);
        }
    }
    // An action of another menu (no data at all) and no action mean nothing.
    backend.log.clear();
    // An action without data yields an empty map and so an empty type, which ends like the last
    // row of the table.
    QAction stranger(QStringLiteral("other"));
    AudioDeviceUtils::handleAudioRoutePickerMenuItem(&stranger);
    AudioDeviceUtils::handleAudioRoutePickerMenuItem(nullptr);
    EXPECT_TRUE(backend.log.empty());
}

TEST_F(AudioDeviceUtilsTest, EscapeClosesTheMenuWithoutAPickAndTheMenuEndsWithItsAnchor) {
    backend.snapshot.devices = {device("spk", 1)};
    auto window = std::make_unique<QWidget>();
    auto* button = new QPushButton(window.get());
    window->show();
    QPointer<QMenu> menu = AudioDeviceUtils::showAudioRoutePickerMenu(button, nullptr, nullptr);
    QSignalSpy triggered(menu.data(), &QMenu::triggered);
    ASSERT_TRUE(menu->isVisible());
    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    // sendEvent delivers the key before it returns, so the visibility can be checked at once
    // without running the event loop.
    QCoreApplication::sendEvent(menu, &escape);
    EXPECT_FALSE(menu->isVisible());
    EXPECT_EQ(triggered.count(), 0);
    // Takes whichever child object the search finds first. It is held in a QPointer because that
    // turns null when the object is deleted, which makes the last check possible.
    QPointer<QObject> watcher = menu->findChild<QObject*>();
    // Deleting the window deletes the button, its child, and the menu must go with that anchor
    // although the test never deletes it.
    window.reset();
    EXPECT_TRUE(menu.isNull());
    EXPECT_TRUE(watcher.isNull());
}

} // namespace

namespace {

// Older versions kept a map per device in the desktop's settings file; maps of the three shapes
// become records and leave the file, anything else stays.
TEST_F(AudioDeviceUtilsTest, LegacyMapsBecomeRecords) {
    // Declared before the storage so that it is destroyed after it: the folder is removed only
    // once nothing uses the file inside.
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    QSettingsStorage legacy(krel::filesystem2::path(krel::qt::to_string(folder.filePath("legacy.ini"))));
    // One value is a number and the other is text, and both must arrive as integers, 70 and 3.
    legacy.setMapValue("usb-mic", QVariantMap{{"volumeMicrophone", 70}, {"volumeBoostMicrophone", "3"}});
    legacy.setMapValue("spk", QVariantMap{{"volumePlayback", 55}, {"volumeBoostPlayback", -2}});
    // The name already has the form that coupledDeviceKey builds, input Id, underscore, output Id,
    // so it is looked up below unchanged.
    legacy.setMapValue("usb-mic_spk", QVariantMap{{"aecMode", 0}});
    // A map with none of the sound fields, and below it a plain string: neither may be turned into
    // a record or removed.
    legacy.setMapValue("window", QVariantMap{{"width", 300}});
    legacy.setStringValue("language", "de");
    AudioDeviceUtils::migrateLegacyDeviceSettings(legacy);
    // "saveSoundPreferences" is not set in this test, so the migration stores its records
    // regardless of that gate.
    EXPECT_EQ(AudioDeviceUtils::getInputDeviceSettings(krel::string("usb-mic")), (AudioDeviceUtils::InputDeviceSettings{70, 3}));
    EXPECT_EQ(AudioDeviceUtils::getOutputDeviceSettings(krel::string("spk")), (AudioDeviceUtils::OutputDeviceSettings{55, -2}));
    EXPECT_EQ(AudioDeviceUtils::getCoupledDeviceSettings(krel::string("usb-mic_spk")), (AudioDeviceUtils::CoupledDeviceSettings{0}));
    QStringList left = legacy.allKeys();
    // Sorted so that the comparison does not depend on the order in which the storage returns its
    // keys.
    left.sort();
    EXPECT_EQ(left.join(",").toStdString(), "language,window");
}

} // namespace
