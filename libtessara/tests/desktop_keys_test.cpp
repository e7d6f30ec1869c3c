#include "Desktop/PreferenceKeys/LibtessaraKeys_Desktop.h"
#include "Posix/PreferenceKeys/LibtessaraKeys_Posix.h"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "krel_exception.h"
#include "krel_service_locator.h"

#include "shared/Modules/HierarchicalModuleRegistry.h"
#include "shared/Modules/LibTessaraModule.h"
#include "shared/PreferenceKeys/LibtessaraSharedKeys.h"
#include "shared/PreferenceKeys/PrefKeySettingsService.h"
#include "shared/PreferenceKeys/PreferenceKeysServiceImpl.h"
#include "shared/PreferenceKeys/Settings.h"
#include "shared/SdkServiceHolder.h"

#include "preference_keys_test_support.h"
#include "sdk_test_support.h"

namespace {

using prefs_test::str;
using Rurezizer::PreferenceKeys::LibtessaraKeys_Desktop;
using Rurezizer::PreferenceKeys::LibtessaraKeys_Posix;

using prefs_test::RecordingContainer;

// One expected key, held as text so that keys of different value types fit in one table. The
// default is its stored form, so a bool reads "0" or "1" and an empty list reads "".
struct Row {
    const char* name;
    const char* type;
    const char* defaultText;
};

// The adjacent literals join into one text without breaks, so each piece but the last has to end
// with its own comma.
const char wizardSteps[] =
    "AgeVerification,EULA,DefaultApplication,LocationPermission,MicrophonePermission,"
    "CameraPermission,ScreenSharingPermission,NotificationPermission,ContactsPermission,"
    "BluetoothPermission";

// The desktop set in declaration order, as stored files and provisioning name the keys.
const Row desktopTable[] = {
    {"preferredInputDeviceUid", "string", ""},
    {"preferredInputDeviceName", "string", ""},
    {"preferredOutputDeviceUid", "string", ""},
    {"preferredOutputDeviceName", "string", ""},
    {"preferredRingtoneDeviceUid", "string", ""},
    {"preferredRingtoneDeviceName", "string", ""},
    {"volumePlayback", "int", "100"},
    {"volumeRingtone", "int", "100"},
    {"volumeMicrophone", "int", "100"},
    {"genericSmsFetchInterval", "int", "8000"},
    {"genericSmsFetchInBackgroundInterval", "int", "30000"},
    {"applicationWindowAlwaysOnTop", "bool", "0"},
    {"vmButtonAlwaysVisible", "bool", "0"},
    {"noQuickDial", "bool", "0"},
    {"initialTab", "string", "Keypad"},
    {"headsetIntegrationEnabled", "bool", "1"},
    {"eposEnabled", "bool", "0"},
    {"eposPort", "ushort", "8001"},
    {"eposTimeout", "uint", "5000"},
    {"downloadUpdatesAutomatically", "bool", "0"},
    {"audioDebug", "bool", "0"},
    {"audioDebugLogging", "bool", "0"},
    {"audioClient2Features", "bool", "1"},
    {"useAudioCategories", "bool", "1"},
    {"diagnosticRecSavePeriodInSec", "int", "60"},
    {"setAsDefaultCallingApp", "bool", "1"},
    {"webviewNavBarMode", "string", "off"},
    {"webviewNavBarActions", "string", "back,next,refresh,home"},
    {"welcomeWizardVersion", "string", ""},
    {"upgradeURLs", "string", ""},
    {"upgradeCheckHours", "string", ""},
    {"incomingCallDisplayMode", "string", "all"},
    {"holdBtnTimeout", "int", "1"},
    {"activeCallsSectionOrder", "string", "active,onHold,incoming,transfer"},
    {"initialWizardSteps", "string", wizardSteps},
    {"audioBufferDurationCapture", "int", "100"},
    {"saveSoundPreferences", "bool", "0"},
    {"tabOrder2", "string", ""},
    {"showIgnoreButtonWithHeadset", "bool", "0"},
    {"accessibilityAvailable", "bool", "0"},
    {"emergencyNumbers", "array<string>", ""},
    {"emergencyLocations", "string", ""},
};

// The platform audio set in declaration order.
const Row posixTable[] = {
    {"muteEveryoneElse", "bool", "0"},
    {"aecType", "StringEnum<AecType>", "AEC3"},
    {"aecMode", "int", "-1"},
    {"eventDrivenAudioOutput", "bool", "1"},
    {"audioThreadPriority", "int", "2"},
    {"msSoundCardI2OLatency", "int", "30"},
    {"audioUseDefaultSoundFormat", "bool", "1"},
    {"inputLowpassCutoff", "int", "45"},
    {"inputHighpassCutoff", "int", "0"},
    {"outputLowpassCutoff", "int", "45"},
    {"outputHighpassCutoff", "int", "0"},
    {"useSystemSampleRate", "bool", "1"},
    {"inputSystemEnhancements", "bool", "1"},
    {"outputSystemEnhancements", "bool", "1"},
    {"bypassEnhancements", "bool", "0"},
    {"inputAudioBufferTimeout", "int", "-1"},
    {"outputAudioBufferTimeout", "int", "-1"},
};

// Builds the key set K over an empty container and compares it with the table in both directions:
// the order and count catch missing, extra or swapped keys, and the loop checks each key's
// details. N comes from the array itself, so a new row raises the expected count without further
// edits.
template <class K, std::size_t N> void expectTable(const Row (&table)[N]) {
    RecordingContainer ring;
    K keys(ring);
    std::vector<std::string> expectedOrder;
    for (const Row& row : table)
        expectedOrder.push_back(row.name);
    // Comparing whole lists makes the declaration order part of the contract: moving a key within
    // its set fails here even when its details are unchanged.
    EXPECT_EQ(ring.order, expectedOrder);
    EXPECT_EQ(ring.keyCount(), static_cast<std::int32_t>(N));
    for (const Row& row : table) {
        SCOPED_TRACE(row.name);
        const PreferenceKeys::BasicKey* key = ring.findKey(krel::string_ref(row.name));
        // An ASSERT leaves the function at the first missing name, which keeps the checks below
        // from following a null pointer.
        ASSERT_NE(key, nullptr);
        EXPECT_EQ(str(key->typeName().view()), row.type);
        EXPECT_EQ(str(key->defaultValue().view()), row.defaultText);
        // Holds for every row of both tables, so a read-only or secret key could not be added to
        // them without giving Row a field for it.
        EXPECT_FALSE(key->readOnly());
        EXPECT_FALSE(key->isSecret());
    }
}

TEST(DesktopKeys, EveryKeyHasItsNameTypeAndDefaultInDeclarationOrder) {
    expectTable<LibtessaraKeys_Desktop>(desktopTable);
}

TEST(PosixKeys, EveryKeyHasItsNameTypeAndDefaultInDeclarationOrder) {
    expectTable<LibtessaraKeys_Posix>(posixTable);
}

// Once the settings file has written the defaults, the typed reads give the table's values (the one
// unsigned short key of the system included).
TEST(DesktopKeys, DefaultsReadBackTypedOnceWritten) {
    RecordingContainer ring;
    LibtessaraKeys_Desktop keys(ring);
    // Has to come before the reads below, which go through the container's stored texts.
    ring.writeDefaults();
    EXPECT_EQ(keys.eposPort.getCurrentValue(), 8001);
    // The number is kept as decimal text, the same form as in the table.
    EXPECT_EQ(ring.stored["eposPort"], "8001");
    EXPECT_EQ(keys.eposTimeout.getCurrentValue(), 5000u);
    EXPECT_EQ(keys.genericSmsFetchInterval.getCurrentValue(), 8000);
    EXPECT_EQ(keys.genericSmsFetchInBackgroundInterval.getCurrentValue(), 30000);
    EXPECT_EQ(str(keys.initialTab.getCurrentValue().view()), "Keypad");
    EXPECT_EQ(str(keys.incomingCallDisplayMode.getCurrentValue().view()), "all");
    EXPECT_EQ(str(keys.webviewNavBarMode.getCurrentValue().view()), "off");
    // An empty stored text reads as a list with no entries, not as a list holding one empty
    // string.
    EXPECT_EQ(keys.emergencyNumbers.getCurrentValue().size(), 0);

    std::vector<std::string> trueBooleans;
    // Collects by name the bool keys whose stored default parses as true, in table order. A
    // changed default therefore shows up as a key name in the failure message. The four expected
    // names are the bool rows with "1".
    for (const Row& row : desktopTable)
        if (std::string(row.type) == "bool" &&
            PreferenceKeys::ValueText<bool>::parse(
                ring.findKey(krel::string_ref(row.name))->getStringValue().view()))
            trueBooleans.push_back(row.name);
    EXPECT_EQ(trueBooleans, (std::vector<std::string>{"headsetIntegrationEnabled", "audioClient2Features",
                                                      "useAudioCategories", "setAsDefaultCallingApp"}));

    // The port is a 16-bit value: what lies outside reads 0 rather than its low bits.
    keys.eposPort.setStringValue("65535");
    // 65535 is the largest value that 16 bits can hold, so it still reads back unchanged, and
    // 65536 is the first number beyond the range.
    EXPECT_EQ(keys.eposPort.getCurrentValue(), 65535);
    keys.eposPort.setStringValue("65536");
    EXPECT_EQ(keys.eposPort.getCurrentValue(), 0);
    // A typed write joins the list with commas: the entries "112" and "911" are stored as the
    // single text "112,911".
    keys.emergencyNumbers.setValue(krel::array<krel::string>{krel::string("112"), krel::string("911")});
    EXPECT_EQ(ring.stored["emergencyNumbers"], "112,911");
}

TEST(PosixKeys, DefaultsReadBackTypedOnceWritten) {
    RecordingContainer ring;
    LibtessaraKeys_Posix keys(ring);
    ring.writeDefaults();
    // The enum default is stored as the name "AEC3" and turned back into the enum value by the
    // typed read.
    EXPECT_EQ(keys.aecType.getCurrentValue(), WebRTC::AecType::AEC3());
    // Negative defaults have to survive the trip through text; the two buffer timeouts below are
    // stored as "-1" in the same way.
    EXPECT_EQ(keys.aecMode.getCurrentValue(), -1);
    EXPECT_EQ(keys.audioThreadPriority.getCurrentValue(), 2);
    EXPECT_EQ(keys.msSoundCardI2OLatency.getCurrentValue(), 30);
    EXPECT_EQ(keys.inputLowpassCutoff.getCurrentValue(), 45);
    EXPECT_EQ(keys.outputLowpassCutoff.getCurrentValue(), 45);
    EXPECT_EQ(keys.inputHighpassCutoff.getCurrentValue(), 0);
    EXPECT_EQ(keys.outputHighpassCutoff.getCurrentValue(), 0);
    EXPECT_EQ(keys.inputAudioBufferTimeout.getCurrentValue(), -1);
    EXPECT_EQ(keys.outputAudioBufferTimeout.getCurrentValue(), -1);
    // The seven flags from here on are the bool rows of posixTable: five with "1", then two with
    // "0".
    EXPECT_TRUE(keys.eventDrivenAudioOutput.getCurrentValue());
    EXPECT_TRUE(keys.audioUseDefaultSoundFormat.getCurrentValue());
    EXPECT_TRUE(keys.useSystemSampleRate.getCurrentValue());
    EXPECT_TRUE(keys.inputSystemEnhancements.getCurrentValue());
    EXPECT_TRUE(keys.outputSystemEnhancements.getCurrentValue());
    EXPECT_FALSE(keys.muteEveryoneElse.getCurrentValue());
    EXPECT_FALSE(keys.bypassEnhancements.getCurrentValue());
}

// The three validated keys: what each lets through, and that a refused write keeps the stored text.
TEST(DesktopKeys, ValidatedKeysAcceptExactlyTheirTexts) {
    RecordingContainer ring;
    LibtessaraKeys_Desktop desktop(ring);
    LibtessaraKeys_Posix posix(ring);
    // Refers to the key through its base type, so string keys and the enum key, from either set,
    // fit in one array. The sets are declared first because the cases only refer to their keys.
    struct Case {
        PreferenceKeys::BasicKey& key;
        const char* text;
        bool accepted;
    };
    // The navigation bar key takes a comma-separated list: pieces are trimmed and may repeat, but
    // letter case counts. An empty text passes as a whole, while the empty piece after "sticky,"
    // does not. The echo canceller key takes exactly one name in any letter case, with no
    // trimming, no empty text and no number.
    const Case cases[] = {
        {desktop.webviewNavBarMode, "", true},
        {desktop.webviewNavBarMode, "sticky", true},
        {desktop.webviewNavBarMode, "sticky,revealing", true},
        {desktop.webviewNavBarMode, " off , sticky ", true},
        {desktop.webviewNavBarMode, "off,off", true},
        {desktop.webviewNavBarMode, "Sticky", false},
        {desktop.webviewNavBarMode, "sticky,hidden", false},
        {desktop.webviewNavBarMode, "sticky,", false},
        {desktop.incomingCallDisplayMode, "all,none", true},
        {desktop.incomingCallDisplayMode, "notification", true},
        {desktop.incomingCallDisplayMode, "", true},
        {desktop.incomingCallDisplayMode, "ALL", false},
        {desktop.incomingCallDisplayMode, "all;none", false},
        {posix.aecType, "AECM", true},
        {posix.aecType, "aecm", true},
        {posix.aecType, "aEc3", true},
        {posix.aecType, "Undefined", true},
        {posix.aecType, "", false},
        {posix.aecType, "AEC2", false},
        {posix.aecType, " AECM", false},
        {posix.aecType, "1", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(str(c.key.name().view()) + " <- \"" + c.text + "\"");
        // validateValue gives the verdict without a write; the steps below check that
        // setStringValue follows the same verdict.
        EXPECT_EQ(c.key.validateValue(krel::string(krel::string_ref(c.text))), c.accepted);
        const std::string name = str(c.key.name().view());
        // Puts a marker straight into the store, so that a refused write can be told from an
        // accepted one. Without it, an accepted empty text would look like no write at all.
        ring.stored[name] = "keep";
        c.key.setStringValue(krel::string_ref(c.text));
        // An accepted text is stored exactly as given: " off , sticky " keeps its spaces and
        // "aecm" its lower case, so normalising is left to the reader of the value.
        EXPECT_EQ(ring.stored[name], c.accepted ? c.text : "keep");
    }
}

TEST(PosixKeys, EchoCancellerTypeReadsAnyLetterCaseAndRefusesOtherNames) {
    RecordingContainer ring;
    LibtessaraKeys_Posix keys(ring);
    keys.aecType.setStringValue("aecm");
    EXPECT_EQ(keys.aecType.getCurrentValue(), WebRTC::AecType::AECM());
    // AECM has the value 0, so a zero here is a real choice and cannot be used to mean that none
    // was made.
    EXPECT_EQ(keys.aecType.getCurrentValue().value(), 0);
    keys.aecType.setValue(WebRTC::AecType::Undefined());
    // A typed write stores the spelling of the enum's own name, whereas a text write keeps the
    // caller's letter case.
    EXPECT_EQ(ring.stored["aecType"], "Undefined");
    EXPECT_EQ(keys.aecType.getCurrentValue().value(), 2);
    // A stored text outside the table (an old file, a hand edit) raises on a typed read, with the key
    // named, rather than standing for some echo canceller.
    ring.stored["aecType"] = "AEC9";
    // The bad text was put straight into the store, because setStringValue would have refused it.
    // The typed read is therefore the step that meets it.
    const std::string message = sdk_test::raised<krel::string_enum::invalid_string_enum_value_exception>(
        [&] { (void)keys.aecType.getCurrentValue(); });
    EXPECT_EQ(message, "Could not create AecType from string 'AEC9'");
    // The opposite direction raises too: a value without a name, such as 7, has no text to return.
    EXPECT_EQ(sdk_test::raised<krel::string_enum::invalid_string_enum_value_exception>(
                  [] { (void)WebRTC::AecType(7).to_string(); }),
              "Could not find string value for EnumName");
}

// A key that cannot be built, at any position, leaves no key of the set in the ring.
TEST(DesktopKeys, AKeyThatCannotBeBuiltLeavesNoKeyBehind) {
    // Positions count from 1: the first two keys, the last of the 42, and between them eposPort at
    // 18 and webviewNavBarMode at 27. A longer table needs a new last position to keep the end
    // covered.
    for (int failAt : {1, 2, 18, 27, 42}) {
        SCOPED_TRACE(failAt);
        RecordingContainer ring;
        ring.failAt = failAt;
        // Serves only as a flag after the handler: the exception it points to ends with the catch
        // block, so the pointer may be compared with null but not followed.
        krel::exception* caught = nullptr;
        try {
            // When the constructor throws, the set's own destructor does not run; the language
            // destroys only the keys already built. Each of those has to take itself out of the
            // container, or the container would be left pointing at dead keys.
            LibtessaraKeys_Desktop keys(ring);
        } catch (krel::exception& e) {
            caught = &e;
            const std::vector<std::string> notes = sdk_test::notesOf(e);
            ASSERT_FALSE(notes.empty());
            // The last note on the exception names the key being built. With failAt 18 the index
            // is 17, and the expected text is "creating key eposPort".
            EXPECT_EQ(notes.back(), "creating key " + std::string(desktopTable[failAt - 1].name));
        }
        EXPECT_NE(caught, nullptr);
        EXPECT_EQ(ring.keyCount(), 0);
    }
    // The first, second and last positions of the 17 rows in posixTable.
    for (int failAt : {1, 2, 17}) {
        SCOPED_TRACE(failAt);
        RecordingContainer ring;
        ring.failAt = failAt;
        EXPECT_THROW(LibtessaraKeys_Posix keys(ring), krel::exception);
        EXPECT_EQ(ring.keyCount(), 0);
    }
}

// Built over one ring beside the SDK's shared keys, no name shadows another set's key: every key of
// the three sets is found by its own name and leads to its own key.
TEST(DesktopKeys, NoNameIsSharedWithAnotherKeySet) {
    RecordingContainer ring;
    Rurezizer::PreferenceKeys::LibtessaraSharedKeys shared(ring, {});
    // Taken before the other sets are built, so the shared set may grow without changing this
    // test.
    const std::int32_t sharedCount = ring.keyCount();
    LibtessaraKeys_Posix posix(ring);
    LibtessaraKeys_Desktop desktop(ring);
    // 17 and 42 are the row counts of posixTable and desktopTable; adding a key to either set
    // means changing the number here as well.
    EXPECT_EQ(ring.keyCount(), sharedCount + 17 + 42);
    // Compares addresses, since an equal name alone would not show which set's key was found.
    EXPECT_EQ(ring.findKey("aecType"), &posix.aecType);
    EXPECT_EQ(ring.findKey("emergencyLocations"), &desktop.emergencyLocations);
}

// The settings service the key-set services build over, answering with a container of its own.
class StandInSettings final : public ::PreferenceKeys::Settings {
public:
    // Values go to the map below through readValue and writeValue, and not to the path passed
    // here.
    StandInSettings() : Settings({}, {}, krel::filesystem2::path("/nonexistent")) {}
    // A name that was never written reads as an empty text, so it cannot be told from one stored
    // as empty.
    krel::string readValue(krel::string_ref name, const ::PreferenceKeys::BasicKey&) override {
        const auto found = stored.find(str(name));
        return found == stored.end() ? krel::string() : krel::string(std::string_view(found->second));
    }
    void writeValue(krel::string_ref name, krel::string_ref text) override { stored[str(name)] = str(text); }
    bool isLoaded() const override { return true; }
    std::map<std::string, std::string> stored;
};

// One object answers both as the settings and as the account state owner. It is a member held by
// value, so the pointers handed out are good only while the service lives.
class StandInSettingsService final : public Rurezizer::PreferenceKeys::PrefKeySettingsService {
public:
    ::PreferenceKeys::Settings* settings() override { return &file; }
    ::PreferenceKeys::AccountStateOwner* accountStateOwner() override { return &file; }
    // Settings count as created and loaded from the start, so the key set services have no loading
    // step to wait for.
    bool settingsCreated() override { return true; }
    bool loadSettings() override { return true; }
    bool settingsLoaded() override { return true; }
    bool restoreSettings(const krel::xml::tree&, bool) override { return false; }
    StandInSettings file;
};

// What the desktop registration step adds: each set's service, then its factory, platform set first;
// a locator over them builds both sets over the settings file's container.
TEST(DesktopKeys, RegisteredServicesBuildBothSetsOverTheSettingsContainer) {
    using namespace Rurezizer::PreferenceKeys;
    krel::service_collection bundle;
    bundle.register_service(krel::service_definition::make<StandInSettingsService, PrefKeySettingsService>(
        [] { return krel::shared_ptr<krel::service_base>(krel::make_shared<StandInSettingsService>()); }));
    LibtessaraKeys_Posix::registerServices(bundle);
    LibtessaraKeys_Desktop::registerServices(bundle);
    ASSERT_EQ(bundle.size(), 5);
    const std::vector<krel::type_id_t> interfaces = {
        krel::type_id_of<PreferenceKeysService<LibtessaraKeys_Posix>>(),
        krel::type_id_of<KeyContainerFactory<LibtessaraKeys_Posix>>(),
        krel::type_id_of<PreferenceKeysService<LibtessaraKeys_Desktop>>(),
        krel::type_id_of<KeyContainerFactory<LibtessaraKeys_Desktop>>(),
    };
    for (std::size_t i = 0; i < interfaces.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(bundle[static_cast<std::int32_t>(i) + 1].interfaces.size(), 1);
        EXPECT_EQ(bundle[static_cast<std::int32_t>(i) + 1].interfaces[0].value, interfaces[i].value);
    }

    // The bundle is moved into the locator, so the checks on its entries have to come before this
    // line.
    krel::auto_ptr<krel::service_locator> locator = krel::service_locator::create(std::move(bundle), {});
    locator->acquire_dependencies();
    const auto settings = locator->resolve<PrefKeySettingsService>().lock();
    const auto desktop = locator->resolve<PreferenceKeysService<LibtessaraKeys_Desktop>>().lock();
    const auto posix = locator->resolve<PreferenceKeysService<LibtessaraKeys_Posix>>().lock();
    ASSERT_TRUE(settings && desktop && posix);
    ASSERT_TRUE(desktop->isLoaded());
    ASSERT_TRUE(posix->isLoaded());
    ::PreferenceKeys::Settings& file = *settings->settings();
    // Equal addresses show that the service's own key member is the one entered in the settings'
    // container, and not a second key with the same name.
    EXPECT_EQ(file.findKey("eposPort"), &desktop->keys().eposPort);
    EXPECT_EQ(file.findKey("aecMode"), &posix->keys().aecMode);
    desktop->keys().volumeRingtone.setValue(40);
    EXPECT_EQ(static_cast<StandInSettingsService&>(*settings).file.stored["volumeRingtone"], "40");
}

// The SDK module's desktop step: its platform services, then the platform audio set's service and
// factory, then the desktop set's.
TEST(DesktopKeys, TheSdkModulesDesktopStepAddsBothSetsAfterItsPlatformServices) {
    using namespace Rurezizer::PreferenceKeys;
    krel::service_collection bundle;
    // Calls the registration step directly on an empty bundle, so positions can be compared
    // without building a locator.
    Rurezizer::LibTessaraModuleServiceRegistrar().registerPlatformContextFreeServices(bundle);
    // Gives the position of the first entry that answers for the interface, or -1 when there is
    // none.
    const auto indexOf = [&bundle](krel::type_id_t interface) {
        for (std::int32_t i = 0; i < bundle.size(); ++i)
            for (const krel::type_id_t& answered : bundle[i].interfaces)
                if (answered.value == interface.value)
                    return i;
        return -1;
    };
    const std::int32_t paths = indexOf(krel::type_id_of<Rurezizer::Filesystem::PathService>());
    const std::int32_t first = indexOf(krel::type_id_of<PreferenceKeysService<LibtessaraKeys_Posix>>());
    ASSERT_GE(paths, 0);
    // Since paths is at least 0, this also rules out the -1 of a missing service. The next three
    // checks then ask for neighbouring positions, so an entry added between the two sets would
    // fail them.
    EXPECT_GT(first, paths);
    EXPECT_EQ(indexOf(krel::type_id_of<KeyContainerFactory<LibtessaraKeys_Posix>>()), first + 1);
    EXPECT_EQ(indexOf(krel::type_id_of<PreferenceKeysService<LibtessaraKeys_Desktop>>()), first + 2);
    EXPECT_EQ(indexOf(krel::type_id_of<KeyContainerFactory<LibtessaraKeys_Desktop>>()), first + 3);
}

// Through the SDK's own module, with the settings file's service given by a module above it, both
// sets are reached as consumers reach them and share the settings file's container.
TEST(DesktopKeys, ConsumersReachBothSetsThroughTheServiceHolder) {
    // The module registry is one instance for the whole process, so modules registered here would
    // otherwise remain for other tests.
    sdk_test::inFreshProcess([] {
        using namespace Rurezizer::PreferenceKeys;
        // Registered first because the module below names it as the one it builds on.
        Rurezizer::registerLibTessaraModule(Rurezizer::Modules::HierarchicalModuleRegistry::instance());
        // The slots are static and belong to the module type, so they are filled before that type
        // is registered.
        sdk_test::ScriptedModule<40>::slots = sdk_test::ScriptedSlots{
            .contextFree =
                [](krel::service_collection& b) {
                    b.register_service(
                        krel::service_definition::make<StandInSettingsService, PrefKeySettingsService>([] {
                            return krel::shared_ptr<krel::service_base>(
                                krel::make_shared<StandInSettingsService>());
                        }));
                },
        };
        Rurezizer::Modules::HierarchicalModuleRegistry::instance()
            .registerModule<sdk_test::ScriptedModule<40>>(
                krel::array<krel::type_id_t>{krel::type_id_of<Rurezizer::LibTessaraModule>()});
        const auto desktop =
            Rurezizer::SdkServiceHolder::get<PreferenceKeysService<LibtessaraKeys_Desktop>>().lock();
        const auto posix =
            Rurezizer::SdkServiceHolder::get<PreferenceKeysService<LibtessaraKeys_Posix>>().lock();
        const auto settings = Rurezizer::SdkServiceHolder::get<PrefKeySettingsService>().lock();
        ASSERT_TRUE(desktop && posix && settings);
        // The settings come from the upper module and the key sets from the SDK's own, so equal
        // addresses show that the key services found the settings across modules.
        EXPECT_EQ(settings->settings()->findKey("headsetIntegrationEnabled"),
                  &desktop->keys().headsetIntegrationEnabled);
        EXPECT_EQ(settings->settings()->findKey("aecType"), &posix->keys().aecType);
    });
}

} // namespace
