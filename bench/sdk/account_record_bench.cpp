// An account of 270 keys (the texts, switches, numbers, addresses, header rules, route sets and web
// services a provisioned business account carries) turned into its typed record and the SIP user
// agent's settings, beside the floor: our XML reader parsing the same document. Goal: building the
// record and the settings at most 2 times the parse. Each benchmark first checks what it builds.

#include <benchmark/benchmark.h>

#include <stdexcept>
#include <string>

#include "krel_xml_tree.h"
#include "shared/PreferenceKeys/LibtessaraSharedKeys.h"
#include "shared/Registrator/Account.h"
#include "shared/Registrator/CodecOrder.h"
#include "shared/Registrator/SipUserAgentSettings.h"
#include "tests/preference_keys_test_support.h"

namespace {

// Writes an XML account text in memory, parses it once, and times three kinds of work on it:
// parsing the text, building an account with its SIP settings from the parsed tree, and filling
// the media settings of an account already built. The benchmarks share one Fixture, which is
// created by whichever of them runs first and reused by the others. Its constructor checks the key
// count, the parse and a handful of resulting settings, and throws before any timing if one is
// off. Inside the timed loops the results are only kept alive, not checked again.
void add(std::string& doc, const std::string& key, const std::string& value) {
    // Key and value go in verbatim, with no escaping. That lets the callers below pass nested
    // elements as a value, but a plain text containing & or < would have to arrive already
    // escaped.
    doc += "<" + key + " source=\"provisioning\" priority=\"10\">" + value + "</" + key + ">";
}

// Returns the document and reports through keys how many direct children the account element has;
// elements nested inside a value are not counted. Whatever keys held before is overwritten.
std::string accountDocument(int& keys) {
    std::string doc = "<account id=\"bench-1\">";
    keys = 0;
    // Adding through kv keeps the count in step with the document. A direct call to add does not,
    // so it needs its own correction.
    const auto kv = [&](const std::string& key, const std::string& value) {
        add(doc, key, value);
        ++keys;
    };
    static const char* const texts[][2] = {
        {"title", "Office line"}, {"username", "4711"}, {"password", "s3cret-pass"}, {"authUsername", "4711-auth"},
        {"userDisplayName", "Front Desk"}, {"host", "sip.example.com:5061"}, {"proxy", "proxy.example.com"},
        {"transport", "tls"}, {"STUN", "stun.example.com"}, {"STUNUsername", "st"}, {"STUNPassword", "stp"},
        {"contactIP", "external"}, {"expires", "600"}, {"subscriptionExpires", "1200"},
        {"usernameMatchingSpec", "nocase_suffix:4"}, {"userCallerId", "+4312345678"}, {"userCallerIdMethod", "pai"},
        {"voiceMailNumber", "*97"}, {"voiceMailSubscriptionUsername", "4711"}, {"blfMonitoredListUri", "sip:blf@example.com"},
        {"sdesIncoming", "enabled"}, {"sdesOutgoing", "required"}, {"zrtpIncoming", "enabled"}, {"zrtpOutgoing", "enabled"},
        {"dtlsIncoming", "disabled"}, {"dtlsOutgoing", "disabled"}, {"presenceMethod", "publish"},
        {"xcapUrl", "https://xcap.example.com/xcap-root"}, {"msrp_host", "msrp.example.com:2855"},
        {"codecOrder", "9,8,0,18,102"}, {"codecOrder3G", "102,18,9"}, {"videoCodecOrder", "99,108"},
        {"videoDimsWifi", "720p"}, {"videoDims3G", "vga"}, {"natTraversal", "ice"}, {"remoteContact", "pai,from"},
        {"outgoingRemoteContact", "pai,to"}, {"dtmfOrder", "rfc2833,info"}, {"callPickupPrefix", "*8"},
        {"forwardingNumber", "+43 1 234 5678"}, {"forwardingBusyNumber", "sip:mailbox@example.com"},
        {"pelsoHost", "relay.example.com"}, {"pelsoTunnelHost", "tunnel.example.com"},
        {"pelsoRegServer", "https://reg.example.com"}, {"icm", "push"}, {"selector", "bench-selector"},
        {"additionalResponseCodesForCalledPartyBusy", "600,603,480"}, {"additionalResponseCodesForUnauthorized", "403"},
        {"knownAddresses", "192.0.2.1, 192.0.2.2, 2001:db8::1"}, {"acceptedMessageContentTypes", "text/plain, text/html"},
        {"outboundProxy_host", "obp.example.com:5061"}, {"outboundProxy_transport", "tls"}, {"ciscoModelId", "7970"},
        {"imssms_serviceCentreNumber", "+43660000"}, {"trackingId", "track-1"}, {"X-Intercom-Hash", "abc"},
    };
    for (const auto& t : texts)
        kv(t[0], t[1]);
    static const char* const switches[] = {
        "useGruu", "keepAlive", "allowVideo", "enableRtcpMux", "useAvpf", "outboundProxy_enabled", "dtmfAll",
        "allowMessage", "subscribeForVoicemail", "callWaiting", "xcapUsesSipAuth", "msrpUsesSipAuth",
        "enableSdesOverUnencryptedChannel", "preferLongerAuthenticationTags", "includeRtpmapForWellKnownCodecs",
        "pushInfoInRegister", "sendAuthenticationPreemptively", "useSameFromTagInRegisterRequests", "staleVia",
        "enableSipViaAlias", "allowDnsAaaa", "avoidNat64IfPossible", "udpFromUnknownAddresses", "immediateDnd",
        "forwardingEnabled", "forwardingBusyEnabled", "nortelProxyRequire", "includeAcceptLanguage", "escapeHash",
        "allowToHeaderMismatch", "allowEarlySessionForIncomingCalls", "allowEarlySessionUpdates", "honorAllowHeader",
        "waitForTransferConfirmation", "enableDnsNaptrForInterdomainCalls", "zrtpMitm", "sendAudioBack",
        "ciscoHold", "ciscoSessionPersistency", "jaxterMessagingEnabled", "cth_ws_enabled", "wcb_enabled",
        "enableOpportunisticSrtp", "forcePtime", "forcePtime3G", "honorTheirCodecListWiFi", "rememberRegistrationState",
        "pelsoFailCallsOnTunnelLost", "autoHangupOnSuccessfulTransfer", "smartContactsEnabled2",
    };
    for (const char* key : switches)
        kv(key, "1");
    static const char* const numbers[][2] = {
        {"listeningPort", ""}, {"rtpPortRangeStart", "16000"}, {"rtpPortRangeEnd", "18000"},
        {"expiresRefreshFactor", "85"}, {"keepAlivePeriod", "25"}, {"ptime", "20"}, {"ptime3G", "40"},
        {"jbMinDelayWiFi", "40"}, {"jbMaxDelayWiFi", "600"}, {"videoMinKbpsWifi", "1000"}, {"videoMaxKbpsWifi", "3000"},
        {"videoFPSWifi", "25"}, {"pelsoExpires", "120"}, {"extProvInterval", "3600"}, {"balanceCheckIntervalInSeconds", "600"},
        {"incomingCallResponseOnDoNotDisturbCode", "603"}, {"rfc2833Volume", "12"}, {"packetLossSimulatorProbability", "0.05"},
        {"maxTimeToWaitForWorkingNetworkInMilliseconds", "20000"}, {"ciscoPauseBetweenActiveServerSelectionCycles", "12000"},
        {"pelsoTransportErrorTimeout", "30"}, {"undoIpv6SipAlgIpv4MatchPrefixSizeInBits", "16"},
    };
    for (const auto& n : numbers)
        kv(n[0], n[1]);
    // Each prefix is joined to four suffixes, giving 24 keys. The trailing underscore belongs to
    // the prefix: "cth_ws_" yields cth_ws_Url, beside the cth_ws_enabled switch set above.
    static const char* const services[] = {"genericBalanceCheck", "genericRateCheck", "pushTokenReporter",
                                           "extProv", "cth_ws_", "wcb_"};
    for (const char* prefix : services) {
        kv(std::string(prefix) + "Url", "https://ws.example.com/" + std::string(prefix));
        kv(std::string(prefix) + "PostData", "user=%account[username]%");
        kv(std::string(prefix) + "AuthUsername", "ws");
        kv(std::string(prefix) + "Logging", "basic");
    }
    // The three structured values go through add, so they are not counted here. Each is one key
    // however many elements it holds: headers has three header elements inside but still counts
    // once.
    add(doc, "headers",
        "<header method=\"REGISTER\" name=\"X-Site\" value=\"7\"/><header method=\"INVITE\" name=\"X-Line\" value=\"1\"/>"
        "<header method=\"*\" name=\"X-Device\" value=\"desk\" responseCode=\"2xx\"/>");
    add(doc, "clientCertificates", "<certificate host=\"sip.example.com\">PEM</certificate>");
    add(doc, "ciscoRedundantRouteSets",
        "<set><route host=\"b1.example.com:5060\" transport=\"tcp\"/></set><set><route host=\"b2.example.com\"/></set>");
    // Accounts for headers, clientCertificates and ciscoRedundantRouteSets. The count is then 56
    // texts + 50 switches + 22 numbers + 24 service keys + 3 = 155, so the loop below adds 115
    // fillers, extra0 to extra114. A key added to one of the lists above just takes the place of a
    // filler.
    keys += 3;
    // Keys the record leaves to other readers (codec sub-keys, state the services write): they are in
    // every look-up's way all the same.
    for (int i = 0; keys < 270; ++i)
        kv("opusOptions.extra" + std::to_string(i), std::to_string(i));
    doc += "</account>";
    return doc;
}

struct Fixture {
    // Passing keyCount while initialising document works because members are initialised in
    // declaration order: keyCount is already set to 0 by then, and accountDocument writes the real
    // count into it.
    Fixture() : document(accountDocument(keyCount)) {
        keys.instSalt.setStringValue("bench-salt");
        // The filler loop can only top the count up. If the lists outgrow 270 it adds nothing, and
        // the surplus is caught here.
        if (keyCount != 270)
            throw std::logic_error("the bench account must have 270 keys");
        // The tree's node count has to match the count kept while writing, which ties the parser's
        // view of the text to the generator's. It also shows that nodes holds the account's direct
        // children and not the nested header, certificate or route elements.
        if (!parsed.parse_keeping_leaf_text(krel::string_ref(document)) || parsed.nodes.size() != 270)
            throw std::logic_error("the bench account does not parse");
        // This trial account takes the same inputs as the timed ones, so what is verified here is
        // what the benchmarks build. It is dropped when the constructor ends.
        const Registrator::Account account(parsed, keys, environment);
        const auto settings = account.createSipSettings();
        // Samples the result instead of comparing all of it. The identity, for example, must be
        // the userCallerId text +4312345678 with tel: in front. The header rules must number five
        // although the document lists three header elements, so that figure is not a plain count
        // of the list. Changing the texts above can require changing these expectations.
        if (settings->sip.RouteSet.nodes.size() != 2 || std::string_view(settings->sip.Optional_.AssertedIdentity.view()) != "tel:+4312345678" ||
            !account.genericRateCheck.active() || account.customHeaderRules.size() != 5 || !settings->contactParameter("sip.instance"))
            throw std::logic_error("the bench account's settings are not what it says");
    }

    // Must stay declared before document. In the other order its initialiser would run after the
    // count had been written and set it back to 0.
    int keyCount = 0;
    std::string document;
    krel::xml::tree parsed;
    // Declared before keys, which is constructed on it, so that it exists first and is destroyed
    // last.
    prefs_test::MemoryContainer ring;
    Rurezizer::PreferenceKeys::LibtessaraSharedKeys keys{ring, {}};
    Registrator::AccountEnvironment environment{krel::string("en-GB"), krel::string("00112233445566778899aabbccddeeff"),
                                                krel::string("Softphone/1.0"), 20};
};

// The static is constructed on the first call and lives until the program exits. If the
// constructor throws, the exception leaves through the calling benchmark and a later call would
// try the construction again.
Fixture& fixture() {
    static Fixture f;
    return f;
}

// The floor: the document text into a tree, as the settings storage reads it.
void BM_AccountXmlParse(benchmark::State& state) {
    // Fetched ahead of the loop so that building and checking the fixture stays out of the timing;
    // the other benchmarks do the same.
    Fixture& f = fixture();
    for (auto _ : state) {
        // A new tree each time, so an iteration pays for its allocation and destruction as well
        // and cannot gain from storage left by the previous parse.
        krel::xml::tree doc;
        // The parse result is only consumed here, since the fixture has already parsed this same
        // text successfully.
        benchmark::DoNotOptimize(doc.parse_keeping_leaf_text(krel::string_ref(f.document)));
        benchmark::DoNotOptimize(doc.nodes.size());
    }
}
BENCHMARK(BM_AccountXmlParse);

// The record (it copies the document) and the SIP user agent's settings from the parsed tree.
void BM_AccountRecordAndSipSettings(benchmark::State& state) {
    Fixture& f = fixture();
    for (auto _ : state) {
        // Starts from the tree the fixture parsed, so no parsing is included and the time can be
        // divided directly by that of BM_AccountXmlParse. Destroying the record and the settings
        // at the end of each iteration does count.
        const Registrator::Account account(f.parsed, f.keys, f.environment);
        const auto settings = account.createSipSettings();
        benchmark::DoNotOptimize(settings.get());
    }
}
BENCHMARK(BM_AccountRecordAndSipSettings);

// The media settings alone (part of the settings above): codec lists, security lists, NAT traversal.
void BM_AccountMediaSettings(benchmark::State& state) {
    Fixture& f = fixture();
    // The account and the codec order are built once, outside the loop, leaving only the filling
    // to be timed.
    const Registrator::Account account(f.parsed, f.keys, f.environment);
    const Registrator::CodecOrder codecs;
    for (auto _ : state) {
        // Fresh settings for every iteration, so that each fill starts from the same default state
        // and not from lists the previous one filled.
        Rtp::Settings media;
        account.fillMediaSettings(media, codecs, Registrator::CurrentPreferences{});
        benchmark::DoNotOptimize(media.AccountId.size());
    }
}
BENCHMARK(BM_AccountMediaSettings);

} // namespace
