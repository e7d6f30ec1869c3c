// The preferences front end over the SDK's shared key set: each accessor reaches the key of its name,
// records default overrides in their text forms while the builder lives, and the two setters
// announce a changed key on the SDK event bus.

#include "shared/Interface/Preferences.h"

#include "sdk_start_test_support.h"

#include "shared/Events/GenericBus.h"
#include "shared/PreferenceKeys/KeyOverridesBuilder.h"
#include "shared/PreferenceKeys/LibtessaraSharedKeys.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace {

using Rurezizer::IncomingCallsMode;
using Rurezizer::Preferences;
using Rurezizer::RingerSetting;
using Rurezizer::Contacts::ContactSourceType;
using Rurezizer::PreferenceKeys::KeyOverridesBuilder;

// Returns the text recorded for a key, or nullopt if there is no entry. The two must stay distinct
// because an empty text is a valid override, as with an empty list of contact sources.
std::optional<std::string> overrideOf(const KeyOverridesBuilder& builder, const std::string& name) {
    for (const KeyOverridesBuilder::Entry& entry : builder.entries())
        if (sdk_test::text(entry.name.view()) == name)
            return sdk_test::text(entry.text.view());
    return std::nullopt;
}

TEST(SdkPreferences, EveryAccessorReachesTheKeyOfItsName) {
    sdk_test::inFreshProcess([] {
        const sdk_test::PrivateHome home;
        // Needed before the first key() call: the accessors look up the key service and raise an
        // error when it is not available.
        sdk_test::startSdkModule();
        // The builder passed here is gone after this statement, since the front end does not keep
        // it alive. That does no harm, as reading keys does not need it.
        const Preferences p(krel::make_shared<KeyOverridesBuilder>());
        // The key member is a reference, so the rows point at the live keys and no key is copied
        // into the table.
        const struct {
            const ::PreferenceKeys::BasicKey& key;
            const char* name;
            bool readOnly;
        } table[] = {
            {p.historyStorageType.key(), "historyStorageType", true},
            {p.sipTrafficLogging.key(), "sipTrafficLogging", false},
            {p.sipMessageCapture.key(), "sipMessageCapture", false},
            {p.icm.key(), "icm", false},
            {p.echoSuppressionEnabled.key(), "echoSuppressionEnabled", false},
            {p.wo.key(), "wo", false},
            {p.builtinDnsClientMinTtlSeconds.key(), "builtinDnsClientMinTtlSeconds", false},
            {p.preferPlatformDnsClient.key(), "preferPlatformDnsClient", false},
            {p.volumeBoostMicrophone.key(), "volumeBoostMicrophone", false},
            {p.volumeBoostPlayback.key(), "volumeBoostPlayback", false},
            {p.keypadVolume.key(), "keypadVolume", false},
            {p.userAgentOverride.key(), "userAgentOverride", false},
            {p.vmcheck.key(), "vmcheck", false},
            {p.rtpTosByte.key(), "rtpTosByte", false},
            {p.videoRtpTosByte.key(), "videoRtpTosByte", false},
            {p.rtcpTosByte.key(), "rtcpTosByte", false},
            {p.contactSourceType.key(), "contactSourceType", false},
            {p.contactSortOrder.key(), "contactSortOrder", false},
            {p.doNotDisturb.key(), "doNotDisturb", false},
            {p.immediateDnd.key(), "immediateDnd", false},
            {p.bnsIncoming.key(), "bnsIncoming", false},
            {p.bnsOutgoing.key(), "bnsOutgoing", false},
            {p.bnsOutgoingLevel.key(), "bnsOutgoingLevel", false},
            {p.bnsIncomingLevel.key(), "bnsIncomingLevel", false},
            {p.playDTMFEvenIfMuted.key(), "playDTMFEvenIfMuted", false},
            {p.instSalt.key(), "instSalt", false},
            {p.ringerSettingOverride.key(), "ringerSettingOverride", false},
            {p.verifyCerts.key(), "verifyCerts", false},
            {p.pelsoDisabled.key(), "pelsoDisabled", true},
            {p.pushNotificationsEnabled.key(), "pushNotificationsEnabled", true},
            {p.maxNumberOfConcurrentCalls.key(), "maxNumberOfConcurrentCalls", true},
            {p.recordWarningBeep.key(), "recordWarningBeep", false},
            {p.dtmfDuration.key(), "dtmfDuration", false},
            {p.dtmfGap.key(), "dtmfGap", false},
            {p.dtmfPause.key(), "dtmfPause", false},
            {p.useLegacyStream.key(), "useLegacyStream", true},
            {p.musicOnHoldEnabled.key(), "musicOnHoldEnabled", false},
            {p.locationPolicy.key(), "locationPolicy", false},
            {p.locationPolicyIntervalSeconds.key(), "locationPolicyIntervalSeconds", false},
            {p.networkMeterEnabled.key(), "networkMeterEnabled", false},
            {p.networkMeterStun.key(), "networkMeterStun", false},
            {p.networkMeterPacketCount.key(), "networkMeterPacketCount", false},
            {p.networkMeterTime.key(), "networkMeterTime", false},
            {p.networkMeterGracefulTime.key(), "networkMeterGracefulTime", false},
            {p.networkMeterCheckInterval.key(), "networkMeterCheckInterval", false},
            {p.networkChangeResetStrategy.key(), "networkChangeResetStrategy", false},
        };
        // Keeps a row from being dropped unnoticed. Whoever adds a row has to raise this number
        // too.
        EXPECT_EQ(std::size(table), 46u);
        for (const auto& row : table) {
            SCOPED_TRACE(row.name);
            // Catches an accessor wired to its neighbour: if dtmfGap reached the key of dtmfPause,
            // the type would still fit but the name would not.
            EXPECT_EQ(sdk_test::text(row.key.name().view()), row.name);
            EXPECT_EQ(row.key.readOnly(), row.readOnly);
        }
        // The live key of the running set, not a copy of it.
        EXPECT_EQ(&p.sipTrafficLogging.key(), &sdk_test::sharedKeys().sipTrafficLogging);
    });
}

// The cases run in order on one builder, so later ones for the same key show replacement:
// sipTrafficLogging goes from "1" to "0", and icm passes through four values but keeps one entry.
TEST(SdkPreferences, OverridesAreRecordedInTheirTextFormsAndReplaceEarlierOnes) {
    sdk_test::inFreshProcess([] {
        const sdk_test::PrivateHome home;
        sdk_test::startSdkModule();
        const auto builder = krel::make_shared<KeyOverridesBuilder>();
        const Preferences p(builder);

        // Builds a root named like the key, with one child node carrying one attribute: enough to
        // show that name, nesting and attributes survive being written as text.
        krel::xml::tree dnd(krel::stable_array<char>("doNotDisturb"));
        dnd.add_node(krel::stable_array<char>("rule")).attributes.set(krel::stable_array<char>("from"),
                                                                       krel::stable_array<char>("22:00"));
        // The setters are stored as functions and run only in the loop below, so each override is
        // checked before the next one is made. Among the modes, 3 and 7 both give "off". The
        // ringer texts match each number plus one, side by side: (2, 1) gives "32" and (0, 0)
        // gives "11", while (5, 0) leaves just "1".
        const struct {
            const char* name;
            std::function<void()> set;
            const char* key;
            const char* text;
        } cases[] = {
            {"bool true", [&] { p.sipTrafficLogging.setOverride(true); }, "sipTrafficLogging", "1"},
            {"bool false replaces it", [&] { p.sipTrafficLogging.setOverride(false); }, "sipTrafficLogging", "0"},
            {"read-only bool", [&] { p.pelsoDisabled.setOverride(true); }, "pelsoDisabled", "1"},
            {"int", [&] { p.keypadVolume.setOverride(-7); }, "keypadVolume", "-7"},
            {"read-only int", [&] { p.maxNumberOfConcurrentCalls.setOverride(3); }, "maxNumberOfConcurrentCalls", "3"},
            {"string", [&] { p.wo.setOverride(krel::string("prefer3G")); }, "wo", "prefer3G"},
            {"mode localPush", [&] { p.icm.setOverride(IncomingCallsMode{4}); }, "icm", "localPush"},
            {"mode auto", [&] { p.icm.setOverride(IncomingCallsMode{0}); }, "icm", "auto"},
            {"mode 3", [&] { p.icm.setOverride(IncomingCallsMode{3}); }, "icm", "off"},
            {"mode 7", [&] { p.icm.setOverride(IncomingCallsMode{7}); }, "icm", "off"},
            {"no sources",
             [&] { p.contactSourceType.setOverride(krel::array<ContactSourceType>()); }, "contactSourceType", ""},
            {"two sources",
             [&] {
                 // The push order matters: the text joins the sources with commas in the order of
                 // the array, giving "google,dav".
                 krel::array<ContactSourceType> sources;
                 sources.push_back(ContactSourceType::google());
                 sources.push_back(ContactSourceType::dav());
                 p.contactSourceType.setOverride(sources);
             },
             "contactSourceType", "google,dav"},
            {"ringer (0, 0)", [&] { p.ringerSettingOverride.setOverride(RingerSetting{0, 0}); }, "ringerSettingOverride", "11"},
            {"ringer (5, 0)", [&] { p.ringerSettingOverride.setOverride(RingerSetting{5, 0}); }, "ringerSettingOverride", "1"},
            {"ringer (2, 1)", [&] { p.ringerSettingOverride.setOverride(RingerSetting{2, 1}); }, "ringerSettingOverride", "32"},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            c.set();
            // The expected text is wrapped in an optional so that a missing entry fails even where
            // the text is empty: nullopt does not equal an optional holding "".
            EXPECT_EQ(overrideOf(*builder, c.key), std::optional<std::string>(c.text));
        }
        // One entry per key, whatever was written last.
        EXPECT_EQ(builder->entries().size(), 8);

        // A tree is written as XML that reads back as the same tree.
        p.doNotDisturb.setOverride(dnd);
        const std::optional<std::string> xml = overrideOf(*builder, "doNotDisturb");
        ASSERT_TRUE(xml);
        krel::xml::tree back;
        // The text is parsed back and the tree compared, so the test does not depend on the exact
        // spacing or quoting of the XML.
        ASSERT_TRUE(back.parse(krel::string_ref(*xml)));
        EXPECT_EQ(sdk_test::text(back.name.view()), "doNotDisturb");
        ASSERT_EQ(back.nodes.size(), 1);
        EXPECT_EQ(sdk_test::text(back.nodes[0].attributes.value_of("from").view()), "22:00");
    });
}

TEST(SdkPreferences, AReleasedBuilderTakesNoOverridesWhileTheKeysStayReachable) {
    sdk_test::inFreshProcess([] {
        const sdk_test::PrivateHome home;
        sdk_test::startSdkModule();
        auto builder = krel::make_shared<KeyOverridesBuilder>();
        const Preferences p(builder);
        // The result is not stored, so the local builder is the only owner left when it is reset.
        // A kept copy would hold the object alive.
        EXPECT_EQ(p.overrides().get(), builder.get());
        builder.reset();
        EXPECT_FALSE(p.overrides()) << "the front end kept no hold on it";
        // An empty result from raised means that no error was thrown: with no builder left, the
        // override is dropped silently.
        EXPECT_EQ(sdk_test::raised([&] { p.sipTrafficLogging.setOverride(true); }), "");
        // The key comes from the running key service and not from the builder, so it can still be
        // reached.
        EXPECT_EQ(sdk_test::text(p.sipTrafficLogging.key().name().view()), "sipTrafficLogging");
    });
}

// Runs in the test process itself and starts no SDK module. It relies on the other tests starting
// theirs only inside inFreshProcess; a start outside it would make the key service available here.
TEST(SdkPreferences, WithoutTheKeyServiceNeitherKeysNorOverridesCanBeReached) {
    auto builder = krel::make_shared<KeyOverridesBuilder>();
    // Construction succeeds without the key service, because the lookup happens only when an
    // accessor is used.
    const Preferences p(builder);
    const std::string gone = "Requested key service is not available!";
    EXPECT_EQ(sdk_test::raised([&] { (void)p.sipTrafficLogging.key(); }), gone);
    EXPECT_EQ(sdk_test::raised([&] { (void)p.historyStorageType.key(); }), gone);
    // With a builder alive the override needs the key, so the missing service is reported just as
    // it is for key().
    EXPECT_EQ(sdk_test::raised([&] { p.sipTrafficLogging.setOverride(true); }), gone);
    // The error comes before anything is recorded, so a failed override leaves no partial entry.
    EXPECT_TRUE(builder->entries().empty());
    builder.reset();
    // The builder is looked at before the key service: once it is gone the call returns early, and
    // the missing service no longer raises an error.
    EXPECT_EQ(sdk_test::raised([&] { p.sipTrafficLogging.setOverride(true); }), "") << "nothing to record into";
}

TEST(SdkPreferences, SettingAValueAnnouncesTheKeyWhileItCarriesItsChangeMark) {
    sdk_test::inFreshProcess([] {
        const sdk_test::PrivateHome home;
        sdk_test::startSdkModule();
        const Preferences p(krel::make_shared<KeyOverridesBuilder>());
        const auto bus = Rurezizer::SdkServiceHolder::get<Events::SdkBus>().lock();
        ASSERT_TRUE(bus);
        int announced = 0;
        // The subscription is kept in a local so that it lasts for the whole test. It is declared
        // after bus and announced, so it is destroyed before either of them.
        const auto subscription = bus->onAny(Events::SdkBus::Callback([&](const Events::SdkEvent& e) {
            announced += e.index() == 1 ? 1 : 0; // SettingsChanged
        }));

        auto& logging = p.sipTrafficLogging.key();
        // Removes any mark left from start-up, so that the mark behind the announcement comes from
        // the set call alone.
        logging.clearChanged();
        Preferences::setBoolValue(p.sipTrafficLogging, true);
        EXPECT_EQ(sdk_test::text(logging.getStringValue().view()), "1");
        EXPECT_EQ(announced, 1);
        // The same value again, once a settings pass has handled the change: nothing to announce.
        logging.clearChanged();
        Preferences::setBoolValue(p.sipTrafficLogging, true);
        // The count stays at 1: the mark from the first call was cleared, and setting an equal
        // value puts no new one on the key.
        EXPECT_EQ(announced, 1);

        auto& mode = p.icm.key();
        mode.clearChanged();
        // The second setter follows the same path with a mode: 2 is stored as "keepAwake", and the
        // running count goes from 1 to 2.
        Preferences::setIncomingCallsModeValue(p.icm, IncomingCallsMode{2});
        EXPECT_EQ(sdk_test::text(mode.getStringValue().view()), "keepAwake");
        EXPECT_EQ(announced, 2);
    });
}

} // namespace
