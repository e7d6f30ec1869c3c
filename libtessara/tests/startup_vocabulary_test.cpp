// The start-up vocabularies, one table each: dial actions and push-processor names, Opus classes,
// translation members with the platform and plural-form names, placeholder functions, account
// property lists and sources, vCard properties, asset image options and the Office 365 query.

#include "shared/Account/OpusClass.h"
#include "shared/Account/PropertyLists.h"
#include "shared/Assets/AssetRequest.h"
#include "shared/DialAction/DialActionType.h"
#include "shared/Contacts/VCardProperty.h"
#include "shared/OAuth/Office365Queries.h"
#include "shared/Placeholders/FunctionNames.h"
#include "shared/PreferenceKeys/LibtessaraSharedKeys.h"
#include "shared/PushNotificationProcessor/ProcessorNames.h"
#include "shared/Translations/TranslationDefinitions.h"

#include "krel_formatter.h"
#include "krel_xml_tree.h"

#include "preference_keys_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace {

using prefs_test::str;
using strings = std::vector<std::string>;

TEST(StartupVocabulary, DialActionsAndPushProcessors) {
    namespace Ids = Rurezizer::DialAction::Ids;
    const strings expected = {"autoCall",   "autoMediaCall",   "voiceCall",     "videoCall",  "incomingOnlyVideoCall",
                              "gsmCall",    "forceOffnet",     "webCallback",   "callThrough", "text",
                              "jaxterText", "forceOffnetText", "options",       "gsmOptions", "customOptions",
                              "shareImage", "shareAudio",      "shareVideo",    "shareLocation", "copyNumber",
                              "openUrl",    "off"};
    strings all;
    for (std::string_view id : Ids::all)
        all.emplace_back(id);
    EXPECT_EQ(all, expected);
    EXPECT_EQ(std::set<std::string>(all.begin(), all.end()).size(), all.size());
    // Exact: letter case matters.
    EXPECT_FALSE(Rurezizer::DialAction::id("VoiceCall") == Rurezizer::DialAction::id(Ids::voiceCall));
    EXPECT_TRUE(Rurezizer::DialAction::id("voiceCall") == Rurezizer::DialAction::id(Ids::voiceCall));

    // "off" is what a double tap does by default.
    prefs_test::MemoryContainer ring;
    const Rurezizer::PreferenceKeys::LibtessaraSharedKeys keys(ring, {});
    const PreferenceKeys::BasicKey* doubleTaps[] = {&keys.dialActionOnDoubleTap, &keys.messageActionOnDoubleTap,
                                                    &keys.gsmDialActionOnDoubleTap};
    for (const PreferenceKeys::BasicKey* key : doubleTaps)
        EXPECT_EQ(str(key->defaultValue().view()), "off") << str(key->name().view());

    namespace Pnp = Rurezizer::PushNotificationProcessor;
    EXPECT_EQ(Pnp::directProcessorName, "pnpDirect");
    EXPECT_EQ(Pnp::relayProcessorName, "pnpPelso");
    EXPECT_TRUE(Pnp::takesPublicPushCallback(krel::string_ref("pnpPelso")));
    for (const char* other : {"pnpDirect", "PNPPELSO", "pnpPelso ", ""})
        EXPECT_FALSE(Pnp::takesPublicPushCallback(krel::string_ref(other))) << other;
}

TEST(StartupVocabulary, OpusClassesNameTheirPresetsExactly) {
    struct {
        const char* opusClass;
        std::int32_t rate; // 0: no preset
        std::int32_t bitRate;
    } cases[] = {{"nb", 8000, 15500}, {"wb", 16000, 24000}, {"fb", 48000, 64000},
                 {"FB", 0, 0},        {"swb", 0, 0},        {"", 0, 0},           {"fb ", 0, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.opusClass);
        const Rtp::CodecOptions::Opus* preset = Rurezizer::Account::opusPresetForClass(krel::string_ref(c.opusClass));
        if (c.rate == 0) {
            EXPECT_EQ(preset, nullptr);
            continue;
        }
        ASSERT_NE(preset, nullptr);
        EXPECT_EQ(preset->Bandwidth, c.rate);
        EXPECT_EQ(preset->BitRateInBitsPerSecond, c.bitRate);
        EXPECT_EQ(preset->Complexity, 0);
        EXPECT_EQ(preset->ExpectedPacketLossInPercents, 5);
        EXPECT_FALSE(preset->SetComplexity);
        EXPECT_TRUE(preset->SetBitRate && preset->UseInbandFec && preset->UseDtx && preset->UseVbr);
    }
}

TEST(StartupVocabulary, TranslationMembersAndPlaceholderFunctions) {
    namespace Tr = Rurezizer::Translations;
    EXPECT_EQ(Tr::defaultKey, "_default");
    EXPECT_EQ(Tr::defaultOnlyKey, "_default_only");
    EXPECT_EQ(Tr::defaultLocale, "en");
    EXPECT_EQ(Tr::defaultOverrideKey, "_default_override");
    struct {
        const char* member;
        bool platform;
        bool plural;
    } names[] = {
        {"android", true, false}, {"ios", true, false},     {"desktop", true, false}, {"shared", true, false},
        {"singular", false, true}, {"other", false, true},  {"zero", false, true},    {"one", false, true},
        {"two", false, true},     {"few", false, true},     {"many", false, true},    {"IOS", false, false},
        {"Other", false, false},  {"de", false, false},     {"en_US", false, false},  {"_default", false, false},
        {"", false, false},
    };
    for (const auto& n : names) {
        SCOPED_TRACE(n.member);
        EXPECT_EQ(Tr::isPlatformName(krel::string_ref(n.member)), n.platform);
        EXPECT_EQ(Tr::isPluralityName(krel::string_ref(n.member)), n.plural);
    }
    EXPECT_EQ(str(Tr::Platform::desktop().to_string()), "desktop");
    EXPECT_EQ(Tr::Plurality::many().get(), Tr::Plurality::id::many);

    using Rurezizer::Placeholders::Function;
    struct {
        const char* name;
        krel::optional<Function> function;
    } functions[] = {
        {"sha1", Function::Sha1},          {"sha256", Function::Sha256},
        {"md5", Function::Md5},            {"base64", Function::Base64},
        {"replace", Function::Replace},    {"lower", Function::Lower},
        {"upper", Function::Upper},        {"store", Function::Store},
        {"load", Function::Load},          {"nonce", Function::Nonce},
        {"gmt_unix_timestamp", Function::GmtUnixTimestamp},
        {"gmtUnixTimestamp", Function::GmtUnixTimestamp},
        {"SHA1", {}},                      {"gmtunixtimestamp", {}},
        {"sha", {}},                       {"", {}},
    };
    for (const auto& f : functions) {
        SCOPED_TRACE(f.name);
        EXPECT_EQ(Rurezizer::Placeholders::functionNamed(krel::string_ref(f.name)), f.function);
    }
}

std::string typesOf(const Rurezizer::Account::PropertyList& list) {
    std::string out;
    for (Rurezizer::Account::PropType t : list.types)
        out += static_cast<char>('0' + static_cast<int>(t));
    return out;
}

TEST(StartupVocabulary, AccountPropertyListsAndSources) {
    namespace L = Rurezizer::Account::PropertyLists;
    struct {
        const char* owner;
        const Rurezizer::Account::PropertyList& list;
        strings names;
        const char* types;
    } lists[] = {
        {"badges", L::badgeAggregator(), {"voiceMailSubscriptionUsername"}, "0"},
        {"certificates",
         L::certificateVerifier(),
         {"host", "proxy", "outboundProxy_enabled", "outboundProxy_host", "clientCertificate"},
         "00200"},
        {"context", L::softphoneContext(), {"rewriting"}, "3"},
        {"metaswitch session",
         L::metaSwitchSession(),
         {"metaswitch.apiEndpoint", "metaswitch.commportalToken", "metaswitch.maxSessionAgeSeconds"},
         "001"},
        {"metaswitch forwarding",
         L::metaSwitchForwarding(),
         {"metaswitch.forwardingEnabled", "metaswitch.forwardingNumber", "metaswitch.forwardingBusyEnabled",
          "metaswitch.forwardingBusyNumber", "metaswitch.forwardingNoAnswerEnabled",
          "metaswitch.forwardingNoAnswerNumber", "metaswitch.forwardingNotReachableEnabled",
          "metaswitch.forwardingNotReachableNumber"},
         "20202020"},
        {"broadsoft locations",
         L::broadSoftLocations(),
         {"broadsoft.location[0].active", "broadsoft.location[0].locationUri", "broadsoft.location[0].phoneNumber",
          "broadsoft.location[0].description", "broadsoft.location[0].callControl",
          "broadsoft.location[0].diversionInhibitor", "broadsoft.location[0].answerConfirmation",
          "broadsoft.location[0].outboundAlternateNumber"},
         "20002220"},
        {"broadsoft forwarding",
         L::broadSoftForwarding(),
         {"broadsoft.callForwardingAlways", "broadsoft.callForwardingAlwaysNumber", "broadsoft.callForwardingBusy",
          "broadsoft.callForwardingBusyNumber", "broadsoft.callForwardingNoAnswer",
          "broadsoft.callForwardingNoAnswerNumber", "broadsoft.callForwardingNotReachable",
          "broadsoft.callForwardingNotReachableNumber"},
         "20202020"},
        {"broadsoft alerting",
         L::broadSoftAlerting(),
         {"broadsoft.alertAllLocationsForClickToDialCalls", "broadsoft.alertAllLocationsForGroupPagingCalls"},
         "22"},
        {"broadsoft credentials",
         L::broadSoftCredentials(),
         {"broadsoft.url", "broadsoft.username", "broadsoft.password"},
         "000"},
        {"messaging",
         L::messagingTransport(),
         {"type", "host", "tarventoMessagingUrl", "genericSmsSendUrl", "allowMessage"},
         "00002"},
        {"messaging url", L::messagingTransportUrl(), {"tarventoMessagingUrl"}, "0"},
        {"push host", L::pushClientHost(), {"zortaHost"}, "0"},
        {"push port", L::pushClientPort(), {"zortaPort"}, "0"},
        {"push sso", L::pushClientRequiresSso(), {"zortaRequiresSso"}, "2"},
    };
    for (const auto& l : lists) {
        SCOPED_TRACE(l.owner);
        strings names;
        for (krel::string_ref n : l.list.names)
            names.push_back(str(n));
        EXPECT_EQ(names, l.names);
        EXPECT_EQ(l.list.types.size(), l.list.names.size());
        EXPECT_EQ(typesOf(l.list), l.types);
    }
    // The names used on their own are those of the lists.
    EXPECT_EQ(str(L::broadSoftCredentials().names[1]), L::broadsoftUsername);
    EXPECT_EQ(str(L::broadSoftLocations().names[2]), L::broadsoftLocationPhoneNumber);
    EXPECT_EQ(str(L::certificateVerifier().names[0]), L::host);

    // Sources and their priorities; a node stamped by the BroadSoft source keeps what it has.
    namespace S = Rurezizer::Account::Sources;
    struct {
        Rurezizer::Mergeable::Source source;
        const char* name;
        std::int32_t priority;
    } sources[] = {{S::defaults(), "default", 0},  {S::legacy(), "legacy", 1},  {S::provisioning(), "provisioning", 10},
                   {S::extProv(), "extProv", 20}, {S::gui(), "gui", 40},       {S::broadsoft(), "broadsoft", 40},
                   {S::system(), "system", 100}};
    for (const auto& s : sources) {
        EXPECT_EQ(str(s.source.name.view()), s.name);
        EXPECT_EQ(s.source.priority, s.priority) << s.name;
    }
    krel::xml::tree fresh(krel::stable_array<char>("forwarding"));
    const krel::xml::tree stamped = Rurezizer::Mergeable::stampNode(std::move(fresh), S::broadsoft());
    EXPECT_EQ(str(stamped.attributes.value_of(krel::string_ref("source")).view()), "broadsoft");
    EXPECT_EQ(str(stamped.attributes.value_of(krel::string_ref("priority")).view()), "40");
    krel::xml::tree owned(krel::stable_array<char>("forwarding"));
    owned.attributes.set(krel::stable_array<char>("source"), krel::stable_array<char>("gui"));
    const krel::xml::tree kept = Rurezizer::Mergeable::stampNode(std::move(owned), S::broadsoft());
    EXPECT_EQ(str(kept.attributes.value_of(krel::string_ref("source")).view()), "gui");
    EXPECT_EQ(str(kept.attributes.value_of(krel::string_ref("priority")).view()), "40");
}

TEST(StartupVocabulary, VCardPropertiesByName) {
    using Rurezizer::Contacts::VCardProperty;
    const auto& map = Rurezizer::Contacts::vCardProperties();
    ASSERT_EQ(map.size(), 22);
    const char* names[] = {"FN",   "X_PHONETIC_FIRST_NAME", "X_PHONETIC_MIDDLE_NAME", "X_PHONETIC_LAST_NAME",
                           "UID",  "N",     "NOTE",  "NICKNAME", "ADR",  "ORG",      "TEL",
                           "EMAIL", "PHOTO", "RINGTONE", "CLIENTPIDMAP", "GENDER", "CATEGORIES", "BEGIN",
                           "END",  "VERSION", "BDAY", "TITLE"};
    for (std::int32_t id = 0; id < 22; ++id)
        EXPECT_EQ(Rurezizer::Contacts::vCardPropertyNamed(krel::string_ref(names[id])), static_cast<VCardProperty>(id))
            << names[id];
    for (const char* missing : {"Fn", "fn", "NOTES", "NICK", "", "X-PHONETIC-FIRST-NAME"})
        EXPECT_FALSE(Rurezizer::Contacts::vCardPropertyNamed(krel::string_ref(missing))) << missing;
    // A prefix sorts first: N before NICKNAME and NOTE.
    strings order;
    for (const auto& entry : map)
        order.push_back(str(entry.first.view()));
    const auto at = [&](const char* n) { return std::find(order.begin(), order.end(), n) - order.begin(); };
    EXPECT_LT(at("N"), at("NICKNAME"));
    EXPECT_LT(at("NICKNAME"), at("NOTE"));
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
}

TEST(StartupVocabulary, AssetImageOptionsAndCalendarsQuery) {
    using Rurezizer::Assets::AssetRequest;
    const AssetRequest::ImageOptions& defaults = AssetRequest::defaultImageOptions();
    EXPECT_EQ(str(defaults.fit.to_string()), "fill");
    EXPECT_FALSE(defaults.background || defaults.subImage || defaults.tint);

    using Rurezizer::Assets::Color;
    using Rurezizer::Assets::ColorRequest;
    struct {
        const char* label;
        AssetRequest::ImageOptions options;
        const char* json;
    } cases[] = {
        {"default", AssetRequest::ImageOptions{}, "{}"},
        {"cover", AssetRequest::ImageOptions{AssetRequest::Fit::cover(), {}, {}, {}}, R"({"fit":"cover"})"},
        {"contain, tinted",
         AssetRequest::ImageOptions{AssetRequest::Fit::contain(), {}, {}, ColorRequest(Color{255, 255, 255, 255})},
         R"({"fit":"contain","tint":"#fff"})"},
        {"fill with the rest",
         AssetRequest::ImageOptions{AssetRequest::Fit::fill(), ColorRequest(krel::stable_array<char>("red")),
                                    AssetRequest::SubImage{Rurezizer::Assets::Rect{0, 0, 8, 8}}, {}},
         R"({"background":{"id":"red"},"subImage":{"height":8,"width":8,"x":0,"y":0}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        krel::json2::dictionary out;
        AssetRequest::writeImageOptions(c.options, out);
        EXPECT_EQ(str(krel::string::format("%{}", krel::json2::object(std::move(out)))), c.json);
    }

    EXPECT_EQ(str(Rurezizer::OAuth::office365CalendarsQuery()),
              "https://graph.microsoft.com/v1.0/me/calendars?$filter=canEdit%20eq%20true&$select=id,name,owner");
    EXPECT_EQ(str(Rurezizer::OAuth::office365CalendarsQuery(krel::string_ref("https://graph.example"))),
              "https://graph.example/v1.0/me/calendars?$filter=canEdit%20eq%20true&$select=id,name,owner");
}

} // namespace
