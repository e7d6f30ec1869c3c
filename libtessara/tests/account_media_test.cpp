// An account's codec orders and options, the media settings of its calls, and its relay and XMPP
// settings.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "Rtp_CodecInfo.h"
#include "Rtp_CodecOptions.h"
#include "fuzz_seed_support.h"
#include "preference_keys_test_support.h"
#include "shared/NumberRewriting/NumberRewriter.h"
#include "shared/PreferenceKeys/LibtessaraSharedKeys.h"
#include "shared/Registrator/Account.h"
#include "shared/Registrator/CodecOrder.h"
#include "shared/Registrator/SipUserAgentSettings.h"
#include "shared/Registrator/XmppUserAgentSettings.h"

namespace {

using Registrator::Account;
using Registrator::CodecOrder;
using Registrator::CurrentPreferences;
using Mode = Rtp::Settings::SecurityMode;
using NatMode = Rtp::Settings::NatTraversal::Mode;

std::string s(krel::string_ref text) { return std::string(text.data(), static_cast<std::size_t>(text.size())); }
std::string s(const krel::string& text) { return s(text.view()); }

// Both members are views, so the text behind them must outlive the table that holds them. The
// tables here are filled from string literals, which last for the whole run.
struct Kv {
    std::string_view key;
    std::string_view value;
};

// Builds the text of one record, with each key as a child element of the account: {"ptime", "30"}
// gives <account id="acc1"><ptime>30</ptime></account>. The fixed id is what later checks for
// "acc1" rely on.
std::string documentText(const std::vector<Kv>& keys, std::string_view extra = {}) {
    std::string text = "<account id=\"acc1\">";
    for (const Kv& kv : keys) {
        text += "<" + std::string(kv.key) + ">";
        // Only the values are escaped, and only for the two characters that would start markup or
        // an entity. Keys are written as they are, so a key must be a valid element name.
        for (char c : kv.value)
            text += c == '<' ? std::string("&lt;") : c == '&' ? std::string("&amp;") : std::string(1, c);
        text += "</" + std::string(kv.key) + ">";
    }
    // The extra text goes in raw after the keys, still inside the account element. It must be
    // well-formed markup, as the certificate list and the rewriting rules in the later tests are.
    return text + std::string(extra) + "</account>";
}

// GoogleTest builds a new fixture object for each test, so a shared key set in one test is back to
// its initial state in the next. Within one test the keys keep their values until they are set
// again.
class AccountMedia : public ::testing::Test {
protected:
    // Goes through the real XML path instead of filling members by hand, so each test also covers
    // key names and value parsing. A text that does not parse is reported with its content, but
    // the test carries on and still constructs the account.
    Account make(const std::vector<Kv>& kv, std::string_view extra = {}) {
        const std::string text = documentText(kv, extra);
        // The tree dies when this method returns, while the account is still asked to read options
        // later. The account therefore cannot depend on this object staying alive.
        krel::xml::tree doc;
        EXPECT_TRUE(doc.parse_keeping_leaf_text(krel::string_ref(text))) << text;
        record_fuzz_seed("account_record_fuzz", text);
        return Account(doc, keys);
    }
    // Fills fresh settings from the engine's own codec table. With the default preferences no
    // packet time is forced, so the values seen come from the record unless a test passes its own
    // preferences.
    Rtp::Settings media(const Account& a, CurrentPreferences p = {}) {
        Rtp::Settings settings;
        a.fillMediaSettings(settings, CodecOrder(), p);
        return settings;
    }

    // Must stay declared before the keys, which are constructed over it: members are initialised
    // in declaration order and destroyed in reverse.
    prefs_test::MemoryContainer ring;
    Rurezizer::PreferenceKeys::LibtessaraSharedKeys keys{ring, {}};
};

// Keeps order and duplicates, so a comparison with the result checks the sequence of a codec list
// and not just its content.
std::vector<std::string> identifiers(const krel::array<Registrator::CodecDescriptor>& list) {
    std::vector<std::string> out;
    for (const auto& d : list)
        out.push_back(s(d.identifier));
    return out;
}

// A disabled algorithm keeps its place and gets a trailing "-", so "AES_256_CM-" means listed but
// switched off. One comparison thus covers order, presence and state.
std::vector<std::string> names(const Rtp::Settings::AlgorithmList& list) {
    std::vector<std::string> out;
    for (const auto& c : list)
        out.push_back(s(c.Identifier) + (c.Enabled ? "" : "-"));
    return out;
}

// ---- Codec orders ----

TEST(CodecOrder, OrderTextsPickTheEnginesCodecsInTheirOrder) {
    const CodecOrder codecs;
    // The engine's table is sorted by identifier, byte by byte.
    EXPECT_EQ(identifiers(codecs.supportedAudioCodecs()), (std::vector<std::string>{"0", "102", "103", "18", "3", "8", "9"}));
    // An empty audio order stands for the whole table, while an order that has only unknown or
    // blank entries, such as ",,", gives an empty list. Entries are compared as whole strings: "
    // 8" with its space matches nothing, which leaves just "0".
    struct Case {
        const char* order;
        std::vector<std::string> audio;
    } cases[] = {
        {"", {"0", "102", "103", "18", "3", "8", "9"}},
        {"8,0", {"8", "0"}},
        {"9,555,0", {"9", "0"}},   // unknown entries are left out
        {"8,8", {"8", "8"}},       // a repeated entry is taken twice
        {"107,8", {"8"}},          // the engine offers no AMR-WB
        {" 8,0", {"0"}},           // entries are not trimmed
        {",,", {}},
        {"10", {}},                // a prefix of "102" names nothing
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.order);
        EXPECT_EQ(identifiers(codecs.audioCodecs(c.order)), c.audio);
    }
    // A lookup needs the full identifier. "1" begins "102", "103" and "18", yet it finds none of
    // them.
    EXPECT_TRUE(codecs.findAudioCodec("103").has_value());
    EXPECT_FALSE(codecs.findAudioCodec("1").has_value());
    // No video codecs on this platform: any video order gives none.
    EXPECT_TRUE(codecs.videoCodecs("99,108").empty());
}

TEST(CodecOrder, VideoOrdersOverAnEnginesTablesAndAnEmptyVideoOrderMeansNone) {
    // A hand-made table stands in for the engine's, since the default one has no video codecs to
    // order. The identifiers go in unsorted on purpose so that the sort has something to do.
    auto tables = krel::make_shared<Registrator::CodecTables>();
    for (const char* id : {"99", "108", "100"})
        tables->video.push_back(Registrator::CodecDescriptor{krel::string(id), {}});
    tables->audio.push_back(Registrator::CodecDescriptor{krel::string("0"), Rtp::Codec::createAudioCodecInfo(0)});
    // Sorting has to come before the table is handed over, because the codec order receives it as
    // a pointer to const. The order is by bytes, not by number: "100" and "108" come before "99"
    // because '1' sorts before '9'.
    tables->sort();
    const CodecOrder codecs{krel::shared_ptr<const Registrator::CodecTables>(tables)};
    EXPECT_EQ(identifiers(codecs.supportedVideoCodecs()), (std::vector<std::string>{"100", "108", "99"}));
    // The result follows the order text and not the sorted table, and "7", which the table lacks,
    // is dropped.
    EXPECT_EQ(identifiers(codecs.videoCodecs("99,108,7")), (std::vector<std::string>{"99", "108"}));
    // The same empty text means opposite things for the two kinds: no codec for video, the full
    // table for audio. Code that shares a path between them has to keep this difference.
    EXPECT_TRUE(codecs.videoCodecs("").empty());
    EXPECT_EQ(identifiers(codecs.audioCodecs("")), (std::vector<std::string>{"0"}));
    EXPECT_TRUE(codecs.findVideoCodec("108").has_value());
}

TEST(CodecOrder, StoredAudioOrdersNeverKeep107) {
    // An entry is removed only when it is exactly "107", however often it occurs: "107,107,9"
    // leaves "9" with no stray comma. "1070", "1107" and " 107" are different strings and stay,
    // and the space in "0, 107" is kept as well.
    const struct {
        const char* in;
        const char* out;
    } cases[] = {{"0,107,8", "0,8"}, {"1070", "1070"}, {"107", ""}, {"107,107,9", "9"}, {"0,1107,107", "0,1107"},
                 {"0, 107", "0, 107"}, {"", ""}};
    for (const auto& c : cases)
        EXPECT_EQ(s(Account::cleanCodecOrder(c.in)), c.out) << c.in;
}

TEST_F(AccountMedia, CodecOrdersAndOptionsAreReadPerNetworkType) {
    // Plain names belong to Wi-Fi and names with "3G" to the cellular side. For grouped options
    // the suffix sits on the group, before the dot: "opusOptions3G.fec", not "opusOptions.fec3G".
    const Account a = make({{"codecOrder", "0,107,8"},
                            {"codecOrder3G", "1070"},
                            {"opusOptions.class", "wb"},
                            {"opusOptions.bitrate", "40000"},
                            {"opusOptions3G.bandwidth", "swb"},
                            {"opusOptions3G.complexity", ""},
                            {"opusOptions3G.bitrate", "12000"},
                            {"opusOptions3G.fec", "1"},
                            {"opusOptions3G.vbr", "no"},
                            {"opusOptions3G.dtx", "true"},
                            {"opusOptions3G.expectedPacketLoss", "x"},
                            {"g722Options.implementation", "itu"},
                            {"g722Options3G.implementation", "original"},
                            {"g722Options3G.shiftValue", "3"},
                            {"g722Options3G.squelchEnabled", "1"}});
    EXPECT_EQ(s(a.mediaWifi.codecOrder), "0,8");
    EXPECT_EQ(s(a.media3G.codecOrder), "1070");
    // The preset wins whole over the other keys.
    EXPECT_EQ(a.mediaWifi.opusOptions, Rtp::opusWidebandPreset);
    // No class is given on this side, so each option is read on its own, and a bad value costs
    // only its own field. The packet loss "x" is no number and gives 0, while the bit rate next to
    // it is still taken.
    const Registrator::OpusCodecOptions& o = a.media3G.opusOptions;
    EXPECT_EQ(o.Bandwidth, 16000);
    // A complexity key that is present but empty means "do not set it". The flag tells this apart
    // from a real complexity of 0, so the two fields must be read together.
    EXPECT_FALSE(o.SetComplexity);
    EXPECT_EQ(o.Complexity, 0);
    EXPECT_TRUE(o.SetBitRate);
    EXPECT_EQ(o.BitRateInBitsPerSecond, 12000);
    EXPECT_TRUE(o.UseInbandFec);
    EXPECT_TRUE(o.UseVbr);  // only "0" turns it off
    EXPECT_FALSE(o.UseDtx); // only "1" turns it on
    EXPECT_EQ(o.ExpectedPacketLossInPercents, 0);
    EXPECT_EQ(a.mediaWifi.g722Options.implementation, Rtp::G722Implementation::Itu);
    EXPECT_EQ(a.media3G.g722Options, (Registrator::G722CodecOptions{Rtp::G722Implementation::ReferenceModernized, 3, true}));

    // Defaults of a new account, and keys that fall back.
    const Account d = make({{"opusOptions.class", "FB"}, {"opusOptions.complexity", "7"}, {"opusOptions.bandwidth", "fb"},
                            {"g722Options.implementation", "fast"}, {"g722Options.shiftValue", "9999999999"}});
    // The class "FB" does not act as a preset the way "wb" does above, so the single keys count
    // and both the bandwidth and the complexity of 7 come through.
    EXPECT_EQ(d.mediaWifi.opusOptions.Bandwidth, 48000);
    EXPECT_TRUE(d.mediaWifi.opusOptions.SetComplexity);
    EXPECT_EQ(d.mediaWifi.opusOptions.Complexity, 7);
    // "fast" names no implementation, and 9999999999 is beyond the 32-bit range. Each falls back
    // to its default, so the whole group equals a default-constructed one.
    EXPECT_EQ(d.mediaWifi.g722Options, Registrator::G722CodecOptions{});
    // Only Wi-Fi keys were given to this account. The cellular options stay at their defaults and
    // do not inherit the Wi-Fi values.
    EXPECT_EQ(d.media3G.opusOptions, Registrator::OpusCodecOptions{});

    // The member readers read the record's own document copy.
    Registrator::OpusCodecOptions again;
    // The caller passes the whole prefix, with the network suffix and the trailing dot, and the
    // reader appends the option name to find the key.
    a.readOpusOptions("opusOptions3G.", again);
    EXPECT_EQ(again, a.media3G.opusOptions);
}

// ---- Media settings ----

TEST_F(AccountMedia, CodecListsAndPerNetworkValuesReachTheSettings) {
    const Account a = make({{"codecOrder", "8,0"},
                            {"codecOrder3G", ""},
                            {"videoCodecOrder", ""},
                            {"ptime", "30"},
                            {"forcePtime3G", "0"},
                            {"jbMinDelay3G", "50"},
                            {"videoDimsWifi", "cif"},
                            {"videoDims3G", "bogus"},
                            {"videoMinKbpsWifi", "4294967"},
                            {"videoFPS3G", "25"},
                            {"honorTheirCodecList3G", "1"},
                            {"enableRtpJitterBufferLegacyShrink", "0"},
                            {"g722Options3G.shiftValue", "4"}});
    const Rtp::Settings m = media(a);
    const auto& wifi = m.perNetworkType(Rtp::NetworkType::Wifi);
    const auto& cell = m.perNetworkType(Rtp::NetworkType::ThreeG);
    // A fatal check, because the next lines index into the list and must not run when it is
    // shorter than two.
    ASSERT_EQ(wifi.AudioCodecs.size(), 2);
    EXPECT_EQ(s(wifi.AudioCodecs[0]->encodingName()), "PCMA/8000");
    EXPECT_EQ(s(wifi.AudioCodecs[1]->encodingName()), "PCMU/8000");
    // The empty cellular order gives all audio codecs of the engine. The count is taken from the
    // engine's table, so this line holds when a codec is added there.
    EXPECT_EQ(cell.AudioCodecs.size(), CodecOrder().supportedAudioCodecs().size());
    EXPECT_TRUE(wifi.VideoCodecs.empty());
    EXPECT_EQ(wifi.CodecOptions_.AudioPacketTimeInMilliSeconds, 30);
    // Wi-Fi has no key for this and shows the default, which is to enforce the packet time. Only
    // the explicit "0" for cellular turns it off.
    EXPECT_TRUE(wifi.CodecOptions_.AudioEnforceOurPacketTime);
    EXPECT_FALSE(cell.CodecOptions_.AudioEnforceOurPacketTime);
    // Only the minimum was given, so the maximum of 900 is the default. The shrink variant comes
    // from a key without a network suffix.
    EXPECT_EQ(cell.AudioJitterBuffer.Min, 50);
    EXPECT_EQ(cell.AudioJitterBuffer.Max, 900);
    EXPECT_EQ(cell.AudioJitterBuffer.ShrinkVariant_, Rtp::Settings::JitterBufferDelay::ShrinkVariant::New);
    EXPECT_EQ(wifi.CodecOptions_.VideoWidth, 352);
    EXPECT_EQ(wifi.CodecOptions_.VideoHeight, 288);
    EXPECT_EQ(cell.CodecOptions_.VideoWidth, 640); // unknown name: the cellular default "vga"
    // A rate too large for the media layer saturates instead of wrapping negative.
    EXPECT_EQ(wifi.CodecOptions_.VideoMinBitRateInBitsPerSecond, 2147483647);
    // No cellular minimum is in the record, so this is the default, already converted from 630
    // kbit/s.
    EXPECT_EQ(cell.CodecOptions_.VideoMinBitRateInBitsPerSecond, 630000);
    EXPECT_EQ(cell.CodecOptions_.VideoFramesPerSecond, 25);
    EXPECT_TRUE(wifi.HonorTheirCodecList);
    EXPECT_TRUE(cell.HonorTheirCodecList);
    EXPECT_EQ(cell.CodecOptions_.G722ShiftValue, 4);
    EXPECT_EQ(s(m.AccountId), "acc1");
    EXPECT_EQ(s(m.CName), "acc1");

    // The SIP settings bundle carries the same media part.
    const auto bundle = a.createSipSettings();
    // The bundle is built without passing a codec order or preferences. Two Wi-Fi codecs again
    // show that the record's "8,0" was applied there too, not the full table.
    EXPECT_EQ(s(bundle->media.AccountId), "acc1");
    EXPECT_EQ(bundle->media.perNetworkType(Rtp::NetworkType::Wifi).AudioCodecs.size(), 2);
}

TEST_F(AccountMedia, VideoPictureSizes) {
    // Each row goes through a new account, so a name that failed to match would show the default
    // size and not the size left by the row before.
    const struct {
        const char* name;
        std::int32_t width, height;
    } cases[] = {{"sqcif", 128, 96},  {"qcif", 176, 144},  {"cif", 352, 288},     {"vga", 640, 480},
                 {"cif4", 704, 576},  {"720p", 1280, 720}, {"cif16", 1408, 1152}, {"1080P", 1920, 1080}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Rtp::Settings m = media(make({{"videoDimsWifi", c.name}}));
        const auto& o = m.perNetworkType(Rtp::NetworkType::Wifi).CodecOptions_;
        EXPECT_EQ(o.VideoWidth, c.width);
        EXPECT_EQ(o.VideoHeight, c.height);
    }
}

TEST_F(AccountMedia, AForcedPacketTimePreferenceAppliesToBothNetworksAndIsWrittenIntoTheRecord) {
    Account a = make({{"ptime", "20"}, {"ptime3G", "60"}, {"forcePtime3G", "0"}});
    // The first member of the preferences is the forced packet time in milliseconds. It replaces
    // both 20 and 60, and it also switches enforcement on for cellular although the record says
    // "0".
    const Rtp::Settings m = media(a, CurrentPreferences{40});
    for (const auto type : {Rtp::NetworkType::Wifi, Rtp::NetworkType::ThreeG}) {
        EXPECT_EQ(m.perNetworkType(type).CodecOptions_.AudioPacketTimeInMilliSeconds, 40);
        EXPECT_TRUE(m.perNetworkType(type).CodecOptions_.AudioEnforceOurPacketTime);
    }
    // The const form leaves the record; the write-back is the record's own step.
    EXPECT_EQ(a.media3G.ptime, 60);
    // Unlike filling the settings, this changes the account itself, on both networks and including
    // the enforcement flag.
    a.applyPacketTimePreference(40);
    EXPECT_EQ(a.mediaWifi.ptime, 40);
    EXPECT_EQ(a.media3G.ptime, 40);
    EXPECT_TRUE(a.media3G.forcePtime);
    // Zero means that no preference is set. The call then leaves the record alone, so the 40
    // written before stays and the earlier 60 does not come back.
    a.applyPacketTimePreference(0);
    EXPECT_EQ(a.media3G.ptime, 40);
    // Without the SDK's shared keys the preference is unset: the record's own packet times hold.
    Account plain = make({{"ptime3G", "60"}});
    Rtp::Settings own;
    plain.fillMediaSettings(own);
    EXPECT_EQ(own.perNetworkType(Rtp::NetworkType::ThreeG).CodecOptions_.AudioPacketTimeInMilliSeconds, 60);
    EXPECT_EQ(plain.media3G.ptime, 60);
    keys.audioPacketFragmentation.setStringValue("30");
    // Taking the preferences turns the text of the shared keys into numbers. Here the stored "30"
    // arrives as the integer 30.
    EXPECT_EQ(CurrentPreferences::take(keys).audioPacketFragmentation, 30);
}

TEST_F(AccountMedia, TelephoneEventsNeedTheExactMethodName) {
    // The method is looked for among the comma-separated entries and may stand in any position.
    // The comparison is case-sensitive, and without the key the events stay off.
    EXPECT_TRUE(media(make({{"dtmfOrder", "inband,rfc2833"}})).DtmfRfc2833_.Enabled);
    EXPECT_FALSE(media(make({{"dtmfOrder", "RFC2833"}})).DtmfRfc2833_.Enabled);
    EXPECT_FALSE(media(make({})).DtmfRfc2833_.Enabled);
    const Rtp::Settings m = media(make({{"dtmfOrder", "rfc2833"}, {"rfc2833Volume", "20"}, {"rfc2833NegotiateOnly8kHzClockRate", "0"}}));
    EXPECT_EQ(m.DtmfRfc2833_.Volume, 20);
    EXPECT_FALSE(m.DtmfRfc2833_.NegotiateOnly8kHzClockRate);
}

TEST_F(AccountMedia, SdesKeysNeedAnEncryptedChannelUnlessTheAccountAllowsOtherwise) {
    // The transport that counts is the outbound proxy's when that proxy is enabled, otherwise the
    // account's own. So udp behind a tls proxy keeps the keys on, and tls behind a tcp proxy turns
    // them off. "tls+sip:" counts as encrypted, "TLS" does not. The mode words are exact too:
    // "required" and "enabled" give Required and BestEffort, while "Required" gives Disabled.
    const struct {
        std::vector<Kv> keys;
        Mode outgoing, incoming;
    } cases[] = {
        {{{"transport", "udp"}, {"sdesOutgoing", "required"}, {"sdesIncoming", "enabled"}}, Mode::Disabled, Mode::Disabled},
        {{{"transport", "tls"}, {"sdesOutgoing", "required"}, {"sdesIncoming", "enabled"}}, Mode::Required, Mode::BestEffort},
        {{{"transport", "tls+sip:"}, {"sdesOutgoing", "enabled"}}, Mode::BestEffort, Mode::Disabled},
        {{{"transport", "TLS"}, {"sdesOutgoing", "enabled"}}, Mode::Disabled, Mode::Disabled},
        {{{"transport", "udp"}, {"outboundProxy_enabled", "1"}, {"outboundProxy_transport", "tls"}, {"sdesOutgoing", "required"}},
         Mode::Required, Mode::Disabled},
        {{{"transport", "tls"}, {"outboundProxy_enabled", "1"}, {"outboundProxy_transport", "tcp"}, {"sdesOutgoing", "required"}},
         Mode::Disabled, Mode::Disabled},
        {{{"transport", "udp"}, {"enableSdesOverUnencryptedChannel", "1"}, {"sdesIncoming", "required"}}, Mode::Disabled,
         Mode::Required},
        {{{"transport", "tls"}, {"sdesOutgoing", "Required"}}, Mode::Disabled, Mode::Disabled},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(documentText(c.keys));
        const Rtp::Settings m = media(make(c.keys));
        EXPECT_EQ(m.Srtp_.Outgoing.Sdes_.Mode, c.outgoing);
        EXPECT_EQ(m.Srtp_.Incoming.Sdes_.Mode, c.incoming);
    }
}

TEST_F(AccountMedia, ZrtpAlgorithmsFollowTheSecurityLevel) {
    // Each higher level narrows the lists: "high" drops DH_P2048, and "ultra" keeps only the
    // largest of each kind. Switching elliptic curves off removes the ECDH entries and leaves the
    // order of the others. Order matters in these comparisons: "ultra" puts ECDH_P384 ahead of
    // DH_P3072, while "high" has them the other way round.
    const struct {
        const char* level;
        const char* ecc;
        std::vector<std::string> agreements, authentications, ciphers;
    } cases[] = {
        {"low", "1", {"DH_P2048", "ECDH_P256", "DH_P3072", "ECDH_P384"}, {"HMAC_SHA1_32", "HMAC_SHA1_80"},
         {"AES_256_CM", "AES_192_CM", "AES_128_CM"}},
        {"low", "0", {"DH_P2048", "DH_P3072"}, {"HMAC_SHA1_32", "HMAC_SHA1_80"}, {"AES_256_CM", "AES_192_CM", "AES_128_CM"}},
        {"high", "1", {"ECDH_P256", "DH_P3072", "ECDH_P384"}, {"HMAC_SHA1_32", "HMAC_SHA1_80"},
         {"AES_256_CM", "AES_192_CM", "AES_128_CM"}},
        {"ultra", "0", {"DH_P3072"}, {"HMAC_SHA1_80"}, {"AES_256_CM"}},
        {"ultra", "1", {"ECDH_P384", "DH_P3072"}, {"HMAC_SHA1_80"}, {"AES_256_CM"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.level) + c.ecc);
        // Both keys are set in every pass because the fixture's keys live on between passes. They
        // have to be set before the account is made and its settings are filled.
        keys.zrtpAcceptableSecurityLevel.setStringValue(c.level);
        keys.keyAgreementEnableECC.setStringValue(c.ecc);
        const Rtp::Settings m = media(make({}));
        // The algorithms come from shared keys and have no direction, so incoming and outgoing
        // must show the same lists. Only the modes differ by direction.
        for (const auto* z : {&m.Srtp_.Incoming.Zrtp_, &m.Srtp_.Outgoing.Zrtp_}) {
            EXPECT_EQ(names(z->KeyAgreements), c.agreements);
            EXPECT_EQ(names(z->Authentications), c.authentications);
            EXPECT_EQ(names(z->Ciphers), c.ciphers);
        }
    }
    // Custom: the enabled/disabled names adjust the media layer's own lists.
    keys.zrtpAcceptableSecurityLevel.setStringValue("custom");
    // Enabled names move to the front and disabled names stay in place, marked as off. From 256,
    // 192, 128 this gives 128, then 256 switched off, then 192, which neither key mentions and
    // which stays enabled.
    keys.zrtpEnabledCiphers.setStringValue("AES_128_CM");
    keys.zrtpDisabledCiphers.setStringValue("AES_256_CM");
    // With the preference off, Base32 is the only scheme left in the list.
    keys.preferBase256Sas.setStringValue("0");
    keys.zrtpMaxRetransmissionCount.setStringValue("3");
    const Rtp::Settings m = media(make({{"zrtpOutgoing", "required"}, {"zrtpIncoming", "enabled"}, {"freeswitchZrtpCompatibility", "1"}}));
    EXPECT_EQ(names(m.Srtp_.Outgoing.Zrtp_.Ciphers), (std::vector<std::string>{"AES_128_CM", "AES_256_CM-", "AES_192_CM"}));
    EXPECT_EQ(names(m.Srtp_.Outgoing.Zrtp_.Sases), (std::vector<std::string>{"Base32"}));
    EXPECT_EQ(m.Srtp_.Outgoing.Zrtp_.Mode, Mode::Required);
    EXPECT_EQ(m.Srtp_.Incoming.Zrtp_.Mode, Mode::BestEffort);
    EXPECT_EQ(m.Srtp_.Incoming.Zrtp_.MaxPacketRetransmissionCount, 3);
    EXPECT_TRUE(m.Srtp_.Incoming.Zrtp_.FreeswitchCompatibility);
}

TEST_F(AccountMedia, DtlsModesOptionsAndIdentity) {
    keys.sdesDisabledCipherSuites.setStringValue("AES_CM_128_HMAC_SHA1_32");
    keys.minDtlsVersion.setStringValue("1.0");
    // "9.9" names no known version, so the upper limit stays at the media layer's default. The
    // lower limit is read separately and still becomes 1.0.
    keys.maxDtlsVersion.setStringValue("9.9");
    keys.minRsaKeySize.setStringValue("3072");
    const Rtp::Settings m = media(make({{"dtlsIncoming", "required"},
                                        {"dtlsOutgoing", "enabled"},
                                        {"dtlsCertificateAndPrivateKey", "not pem at all"},
                                        {"dtlsCertificateType", "rsa"},
                                        {"dtlsCertificateEllipticCurve", "secp384r1"}}));
    EXPECT_EQ(m.Srtp_.Incoming.Dtls_.Mode, Mode::Required);
    EXPECT_EQ(m.Srtp_.Outgoing.Dtls_.Mode, Mode::BestEffort);
    // The two directions have different modes, but certificate type, curve, version limits and key
    // size belong to the account and must be equal in both.
    for (const auto* d : {&m.Srtp_.Incoming, &m.Srtp_.Outgoing}) {
        EXPECT_EQ(d->Dtls_.CertificateType_, Rtp::Settings::Srtp::Dtls::CertificateType::Rsa);
        EXPECT_EQ(s(d->Dtls_.CertificateEllipticCurve), "secp384r1");
        EXPECT_FALSE(d->Dtls_.Certificate); // text that is no PEM: the session makes its own
        EXPECT_EQ(d->Dtls_.TlsOptions.min_version, krel::protocol::tls::dtls_1_0);
        EXPECT_EQ(d->Dtls_.TlsOptions.max_version, Rtp::Settings::Srtp::Dtls::defaultTlsOptions().max_version);
        EXPECT_EQ(d->Dtls_.TlsOptions.min_rsa_modulus_bits, 3072);
        // Disabling a suite by name marks its entry as off. The loop compares identifiers because
        // the position of the suite in the list is not part of the rule.
        for (const auto& c : d->Sdes_.CipherSuites) {
            if (s(c.Identifier) == "AES_CM_128_HMAC_SHA1_32") {
                EXPECT_FALSE(c.Enabled);
            }
        }
    }
    // A PEM text: its sections, shared by both directions.
    const Rtp::Settings pem = media(make({{"dtlsCertificateAndPrivateKey", "-----BEGIN CERTIFICATE-----\nAAECAw==\n-----END CERTIFICATE-----\n"}}));
    // Both fatal checks guard what follows: the pointer is dereferenced next, and then the first
    // entry is indexed.
    ASSERT_TRUE(pem.Srtp_.Incoming.Dtls_.Certificate);
    ASSERT_EQ(pem.Srtp_.Incoming.Dtls_.Certificate->entries.size(), 1);
    // The body is base64: 8 characters, two of them padding, decode to 8 / 4 * 3 - 2 = 4 bytes. So
    // few bytes are no real certificate, which shows that the text is only split into sections and
    // decoded at this stage.
    EXPECT_EQ(pem.Srtp_.Incoming.Dtls_.Certificate->entries[0].data.size(), 4);
    // Compares the pointers and not the contents: both directions must refer to one and the same
    // object.
    EXPECT_EQ(pem.Srtp_.Outgoing.Dtls_.Certificate.get(), pem.Srtp_.Incoming.Dtls_.Certificate.get());
    EXPECT_FALSE(media(make({})).Srtp_.Incoming.Dtls_.Certificate);
    // An unset key size keeps the TLS layer's floor.
    keys.minRsaKeySize.setStringValue("0");
    EXPECT_EQ(media(make({})).Srtp_.Incoming.Dtls_.TlsOptions.min_rsa_modulus_bits,
              Rtp::Settings::Srtp::Dtls::defaultTlsOptions().min_rsa_modulus_bits);
}

TEST_F(AccountMedia, TheAddressSubstituteReplacesOurIpv6AddressTowardsIpv4Peers) {
    using Sdp = Rtp::Settings::Sdp;
    // Asks what happens to our own IPv6 address for a given kind of peer. The local side is fixed
    // here so that the checks vary only the remote kind.
    const auto rule = [](const Rtp::Settings& m, Sdp::RemoteAddressKind remote) {
        return m.Sdp_.transformation(Sdp::LocalAddressKind::LocalIpv6, remote);
    };
    const Rtp::Settings byDefault = media(make({}));
    EXPECT_EQ(rule(byDefault, Sdp::RemoteAddressKind::RemoteIpv4), Sdp::Transformation::PrivateIpv4);
    // A peer of unknown kind is treated like an IPv4 one. Only a peer known to use IPv6 gets our
    // address unchanged.
    EXPECT_EQ(rule(byDefault, Sdp::RemoteAddressKind::RemoteUnknown), Sdp::Transformation::PrivateIpv4);
    EXPECT_EQ(rule(byDefault, Sdp::RemoteAddressKind::RemoteIpv6), Sdp::Transformation::None);
    EXPECT_EQ(byDefault.Sdp_.PrivateIpv4Address, 0x0A141E28u); // 10.20.30.40
    // The address is held as one number with the first octet highest: 192, 0, 2, 9 are C0, 00, 02,
    // 09.
    EXPECT_EQ(media(make({{"addressSubstitute.ipv4", "192.0.2.9"}})).Sdp_.PrivateIpv4Address, 0xC0000209u);
    // A host name has no IPv4 value to write: no substitution rather than 0.0.0.0.
    const Rtp::Settings named = media(make({{"addressSubstitute.ipv4", "sub.example"}}));
    EXPECT_EQ(rule(named, Sdp::RemoteAddressKind::RemoteIpv4), Sdp::Transformation::None);
}

TEST_F(AccountMedia, NatTraversalModes) {
    // TURN needs both a server and a password: "turnAlways" without the password ends as plain
    // STUN. "auto" picks TurnOrStun with both, Stun with a server alone, and Disabled with
    // neither. The server list is a separate matter: outside "off" these rows get one entry even
    // when the record names no server, as with "auto" alone.
    const struct {
        std::vector<Kv> keys;
        NatMode mode;
        std::int32_t turnServers;
    } cases[] = {
        {{{"natTraversal", "off"}, {"STUN", "stun.example"}}, NatMode::Disabled, 0},
        {{}, NatMode::Disabled, 0}, // "off" is the default
        {{{"natTraversal", "ice"}}, NatMode::IceWithStun, 1},
        {{{"natTraversal", "ice"}, {"STUN", "turn.example"}, {"STUNPassword", "pw"}}, NatMode::IceWithTurn, 1},
        {{{"natTraversal", "auto"}}, NatMode::Disabled, 1},
        {{{"natTraversal", "auto"}, {"STUN", "stun.example"}}, NatMode::Stun, 1},
        {{{"natTraversal", "auto"}, {"STUN", "turn.example"}, {"STUNPassword", "pw"}}, NatMode::TurnOrStun, 1},
        {{{"natTraversal", "turnAlways"}, {"STUN", "turn.example"}, {"STUNPassword", "pw"}}, NatMode::TurnAlways, 1},
        {{{"natTraversal", "turnAlways"}, {"STUN", "turn.example"}}, NatMode::Stun, 1},
        {{{"natTraversal", "turn"}, {"STUN", "turn.example"}, {"STUNPassword", "pw"}}, NatMode::Stun, 1},
        {{{"natTraversal", "stun"}, {"STUNPassword", "pw"}}, NatMode::Stun, 1}, // a password alone is no credential
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(documentText(c.keys));
        const Rtp::Settings m = media(make(c.keys));
        EXPECT_EQ(m.NatTraversal_.Mode_, c.mode);
        EXPECT_EQ(m.NatTraversal_.TurnServers.size(), c.turnServers);
    }
    const Rtp::Settings turn = media(make({{"natTraversal", "stun"}, {"STUN", "turn.example:3479"}, {"STUNUsername", "u"},
                                           {"STUNPassword", "pw"}, {"ignoreSymmetricNat", "1"}, {"sendAudioBack", "0"}}));
    // The port is split off the stored server text. The reference points into the settings object
    // above, so that object has to stay in scope while it is used.
    const auto& server = turn.NatTraversal_.TurnServers[0];
    EXPECT_EQ(s(server.Address.host), "turn.example");
    EXPECT_EQ(server.Address.port, 3479);
    EXPECT_EQ(s(server.UserName), "u");
    EXPECT_EQ(s(server.Password), "pw");
    EXPECT_TRUE(turn.NatTraversal_.IgnoreSymmetricNat);
    EXPECT_FALSE(turn.NatTraversal_.UseIncomingMediaAddressForOutgoingMedia);
    // Off: the symmetric-NAT items keep their defaults.
    EXPECT_FALSE(media(make({{"ignoreSymmetricNat", "1"}})).NatTraversal_.IgnoreSymmetricNat);
}

TEST_F(AccountMedia, IceCandidateOrderGivesTheDefaultCandidateMerits) {
    // With n entries the first gets merit n and the last gets 1: "relay,srflx,host" gives 3, 2, 1.
    // An unknown name still uses up its place, so in "srflx,bogus,host" srflx has 3 and host 1. A
    // type that is not named gets 0. Unlike in codec orders, blanks around an entry are ignored,
    // as "host, relay" shows.
    const struct {
        const char* order;
        std::int32_t host, srflx, relay;
    } cases[] = {
        {"relay,srflx,host", 1, 2, 3},
        {"relay", 0, 0, 1},
        {"host, relay", 2, 0, 1},
        {"srflx,bogus,host", 1, 3, 0},
        {"host,srflx,relay,host", 3, 2, 0}, // at most three entries: the third is "relay,host"
        {"", 0, 1, 2},                      // no entry: the media layer's merits stay
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.order);
        const Rtp::Settings m = media(make({{"natTraversal", "ice"}, {"iceDefaultCandidateOrder", c.order}}));
        const auto& n = m.NatTraversal_;
        EXPECT_EQ(n.MeritOfTypeOfDefaultCandidate.host, c.host);
        EXPECT_EQ(n.MeritOfTypeOfDefaultCandidate.server_reflexive, c.srflx);
        EXPECT_EQ(n.MeritOfTypeOfDefaultCandidate.relayed, c.relay);
    }
    EXPECT_EQ(media(make({{"natTraversal", "ice"}, {"iceMaxCandidatePairCountPerMediaStream", "64"}}))
                  .NatTraversal_.MaxCandidatePairCountPerMediaStream, 64);
    // A number with trailing characters is rejected as a whole, not read as 64, so the default of
    // 512 holds.
    EXPECT_EQ(media(make({{"natTraversal", "ice"}, {"iceMaxCandidatePairCountPerMediaStream", "64x"}}))
                  .NatTraversal_.MaxCandidatePairCountPerMediaStream, 512);
}

// ---- Relay and XMPP ----

TEST_F(AccountMedia, RelayCredentialsFallBackToTheAccountsOwn) {
    // The relay's user name and password come from the account when the relay has none of its own.
    // The authentication name is given as empty here to show that it does not go on to borrow
    // "alice".
    const Account plain = make({{"username", "alice"}, {"password", "pw"}, {"authUsername", ""}});
    EXPECT_EQ(s(plain.pelsoUsername()), "alice");
    EXPECT_EQ(s(plain.pelsoAuthUsername()), ""); // no fall-back to the user name
    EXPECT_EQ(s(plain.pelsoPassword()), "pw");
    const Account own = make({{"username", "alice"}, {"usernameForPelso", "r"}, {"authUsername", "a"},
                              {"authUsernameForPelso", "ra"}, {"passwordForPelso", "rp"}});
    EXPECT_EQ(s(own.pelsoUsername()), "r");
    EXPECT_EQ(s(own.pelsoAuthUsername()), "ra");
    EXPECT_EQ(s(own.pelsoPassword()), "rp");
    // The push proxy wins when it is set, and its port stays part of the returned text.
    EXPECT_EQ(s(make({{"proxy", "p.example"}, {"pushProxy", "push.example:5070"}}).pushProxyOrProxy()), "push.example:5070");
    EXPECT_EQ(s(make({{"proxy", "p.example"}}).pushProxyOrProxy()), "p.example");
}

TEST_F(AccountMedia, RelayHostPrefixFromTheSelector) {
    // Every 4 bits take one selector character as it is, and the bits left over take the top bits
    // of the next hex digit. For 10 bits of "abc" that is "ab" plus the top two bits of c (1100),
    // which is 3. A character that is no hex digit counts as 0, a short selector ends the prefix
    // early, and zero or negative lengths give none.
    const struct {
        const char* bits;
        const char* selector;
        const char* prefix;
    } cases[] = {{"8", "abcdef", "ab"}, {"6", "afxx", "a3"}, {"2", "f", "3"},   {"10", "abc", "ab3"},
                 {"8", "a", "a"},       {"2", "z", "0"},    {"0", "abc", ""},   {"4", "", ""},
                 {"-4", "abc", ""},     {"3", "F", "7"},    {"12", "A1B", "A1B"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.bits) + "/" + c.selector);
        EXPECT_EQ(s(make({{"pelsoHostPrefixBitLength", c.bits}, {"selector", c.selector}}).pelsoHostPrefix()), c.prefix);
    }
    const Account a = make({{"pelsoHostPrefixBitLength", "8"}, {"selector", "abcdef"}, {"pelsoHost", "relay.example"},
                            {"pelsoTunnelHost", ""}, {"transport", "tls"}});
    // The prefix becomes a label of its own in front of the host: "s-" + "ab" + "." +
    // "relay.example".
    EXPECT_EQ(s(a.pelsoHostAddress().host), "s-ab.relay.example");
    EXPECT_EQ(a.pelsoHostAddress().port, 4998);
    EXPECT_EQ(s(a.pelsoTunnelHostAddress().host), "s-ab.relay.example"); // falls back to the relay host
    EXPECT_EQ(a.pelsoTunnelHostAddress().port, 24998);
    EXPECT_EQ(s(a.pelsoTransport()), "tls");
    const Registrator::RelayTestEndpoint e = a.pelsoTestEndpoint();
    EXPECT_EQ(s(e.address.host), "relay.example"); // the test endpoint has no prefix
    // This endpoint reports the prefix length next to the bare host, so whoever uses it has to
    // apply the prefix.
    EXPECT_EQ(e.prefixLengthInBits, 8);
    EXPECT_TRUE(e.tls);
    EXPECT_FALSE(e.notTls);
    EXPECT_EQ(e.port, 4998);
    EXPECT_EQ(e.secondPort, 4998);
    EXPECT_EQ(e.thirdPort, 0);
}

TEST_F(AccountMedia, ALocalRelayUsesTcpKeepAliveAndTheLocalPorts) {
    // The members are, in order, the forced packet time (0, so unset), the local HTTP port and the
    // local relay port. The last two differ from the defaults, so the checks below can tell which
    // value was used.
    const CurrentPreferences p{0, 6001, 4999};
    const Account a = make({{"icm", "localPush"}, {"transport", "tls"}, {"keepAliveOnPelso", "0"},
                            {"pelsoHostPrefixBitLength", "8"}, {"selector", "abcdef"}});
    // The "localPush" mode alone makes the relay local. It then overrides the record: tls becomes
    // tcp, and keep-alive is on although its key says "0".
    EXPECT_TRUE(a.isLocalPelso());
    EXPECT_EQ(s(a.pelsoTransport()), "tcp");
    EXPECT_TRUE(a.keepAliveOnPelsoInEffect());
    EXPECT_EQ(s(a.pelsoRegistrationServer(p)), "127.0.0.1:6001");
    // Without preferences the local HTTP port falls back to 5000.
    EXPECT_EQ(s(a.pelsoRegistrationServer()), "127.0.0.1:5000");
    const krel::network::address relay = a.pelsoHostAddress(p);
    EXPECT_EQ(relay.ipv4, 0x7F000001u); // no prefix for a local relay
    EXPECT_EQ(relay.port, 4999);
    // The record asks for 8 bits, but a local relay has a single fixed address, so the length is
    // reported as 0.
    EXPECT_EQ(a.pelsoTestEndpoint(p).prefixLengthInBits, 0);
    EXPECT_FALSE(make({{"icm", "push"}, {"pelsoHost", "relay.example"}}).isLocalPelso());
    // A loopback address as relay host also makes the relay local, even when the mode is not
    // "localPush".
    EXPECT_TRUE(make({{"icm", "push"}, {"pelsoHost", "127.0.0.2"}}).isLocalPelso());
    // The host from the record is kept, but for a local relay the current port replaces the stored
    // one: 7000 becomes 6001.
    EXPECT_EQ(s(make({{"icm", "localPush"}, {"pelsoRegServer", "127.0.0.5:7000"}}).pelsoRegistrationServer(p)), "127.0.0.5:6001");
    // For a remote server the scheme is removed and the local port is not added.
    EXPECT_EQ(s(make({{"pelsoRegServer", "https://reg.example"}}).pelsoRegistrationServer(p)), "reg.example");
    EXPECT_EQ(s(make({}).pelsoRegistrationServer(p)), ""); // no built-in registration host here
    keys.localPelso.httpListeningPort.setStringValue("7001");
    EXPECT_EQ(CurrentPreferences::take(keys).localPelsoHttpListeningPort, 7001);
}

TEST_F(AccountMedia, RelayClientCertificate) {
    // The wildcard stands before the exact entry on purpose, so that a search taking the first
    // match would give the wrong answer for "s.b.c". The last entry has no host attribute, and its
    // text must not turn up in any result.
    const std::string list =
        "<clientCertificates><certificate host=\"*.B.C\">wild</certificate><certificate host=\"s.b.c\">exact</certificate>"
        "<certificate host=\"p.b.c\"></certificate><certificate>nohost</certificate></clientCertificates>";
    // The relay's own certificate wins over the list, and the account's general one is used only
    // when the list has no match. Hosts compare without regard to case, and "*" covers exactly one
    // label: "x.b.c" matches, "a.x.b.c" and "b.c" do not. When the account host finds nothing, the
    // proxy, without its port, and then the push proxy are tried. An enabled outbound proxy
    // without a host leaves the account host in charge.
    const struct {
        std::vector<Kv> keys;
        const char* certificate;
    } cases[] = {
        {{{"host", "S.b.c"}}, "exact"},
        {{{"host", "x.b.c"}}, "wild"},
        {{{"host", "p.b.c"}}, "wild"}, // an empty certificate is skipped
        {{{"host", "a.x.b.c"}, {"clientCertificate", "fallback"}}, "fallback"},
        {{{"host", "b.c"}}, ""},
        {{{"host", "other"}, {"proxy", "s.b.c:5061"}}, "exact"},
        {{{"host", "other"}, {"proxy", "other"}, {"pushProxy", "x.b.c"}}, "wild"},
        {{{"host", "other"}, {"outboundProxy_enabled", "1"}, {"outboundProxy_host", "s.b.c"}}, "exact"},
        {{{"host", "s.b.c"}, {"outboundProxy_enabled", "1"}}, "exact"},
        {{{"host", "s.b.c"}, {"clientCertificateForPelso", "relay"}}, "relay"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(documentText(c.keys));
        EXPECT_EQ(s(make(c.keys, list).pelsoClientCertificate()), c.certificate);
    }
}

TEST_F(AccountMedia, XmppSettingsAndAddresses) {
    // Host and proxy both carry a port so that the checks can show what becomes of each one.
    const Account a = make({{"username", "alice"}, {"password", "secret"}, {"host", "chat.example:5223"}, {"proxy", "px.example:5222"},
                            {"codecOrder", "0"}},
                           "<rewriting><rule><conditions><condition type=\"startsWith\" param=\"+\"/></conditions>"
                           "<actions><action type=\"replace\" param=\"00\"/></actions></rule></rewriting>");
    const auto x = a.createXmppSettings();
    EXPECT_EQ(s(x->accountId), "acc1");
    EXPECT_EQ(s(x->username), "alice");
    // The domain loses the port of the host, whereas the proxy's port is kept in a field of its
    // own, as text. That field is empty when the proxy has none.
    EXPECT_EQ(s(x->domain), "chat.example");
    EXPECT_EQ(s(x->password), "secret");
    EXPECT_EQ(s(x->proxyHost), "px.example");
    EXPECT_EQ(s(x->proxyPort), "5222");
    EXPECT_EQ(x->media.perNetworkType(Rtp::NetworkType::Wifi).AudioCodecs.size(), 1);
    EXPECT_FALSE(x->reserved);
    EXPECT_EQ(s(make({{"proxy", "px.example"}}).createXmppSettings()->proxyPort), "");

    // The caller's rules first ("1" becomes "+1"), then the account's ("+" becomes "00").
    NumberRewriting::Rewriter global;
    krel::xml::tree rules;
    // This rule has no conditions, so it applies to whatever number reaches it. The account's rule
    // needs a leading "+", which only the rule here supplies, so the result depends on the order
    // of the two.
    ASSERT_TRUE(rules.parse(krel::string_ref("<rewriting><rule><actions><action type=\"prepend\" param=\"+\"/></actions></rule></rewriting>")));
    global.loadFromXml(rules);
    const NumberRewriting::Context none;
    // "1234" becomes "+1234" and then "001234", and it takes the account's domain. A lone word
    // such as "bob" is read as a domain, not as a user. Names written with "@" are not rewritten,
    // although the global rule has no condition, and an empty part after "@" is filled with the
    // account's domain. An empty target stays empty throughout and does not get that domain.
    const struct {
        const char* target;
        const char* local;
        const char* domain;
        const char* resource;
    } cases[] = {
        {"1234", "001234", "chat.example", ""},
        {"bob", "", "bob", ""},
        {"bob@other.example/phone", "bob", "other.example", "phone"},
        {"bob@", "bob", "chat.example", ""},
        {"", "", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        const Registrator::XmppAddress r = a.xmppAddressOf(global, krel::generic_peer_address::parse(krel::string(c.target)), none);
        EXPECT_EQ(s(r.localPart), c.local);
        EXPECT_EQ(s(r.domain), c.domain);
        EXPECT_EQ(s(r.resource), c.resource);
    }
}

} // namespace
