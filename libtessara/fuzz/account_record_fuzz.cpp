// libFuzzer target: an account document from outside (provisioning, a restored settings file) through
// the account record, the SIP user agent's settings built from it, and their log dump.
//
// Input: the XML text of an "account" element. Properties:
//  - building the record and the settings never fails, and building them twice gives the same dump;
//  - the record keeps the document whole: its copy writes as the parsed input does;
//  - no identity header text and no header rule holds CR, LF or NUL;
//  - the clamped values stay in their ranges, and the local SIP port is the listening port when the
//    account names one, else 0 or a port derived from the selector (1024 to 9215);
//  - the route set has at most two entries, the outbound proxy first exactly when it is enabled;
//  - the dump is well-formed XML that reads back as it was written;
//  - the media settings: codec lists no longer than their order texts (an empty audio order: every
//    supported codec), SDES keys only over an encrypted channel unless the account allows it,
//    non-negative video rates; the XMPP settings carry the same media part;
//  - an account equals its own rebuild, the support dump has its fixed fields and a short selector
//    tag, rewriting a number with the account's own rules gives the same answer twice, and the
//    summary reads the same id and disabled flag.
#include "fuzz_support.h"

#include <cstdint>
#include <string>
#include <string_view>

#include "krel_xml_tree.h"
#include "krel_xml_writer.h"
#include "preference_keys_test_support.h"
#include "shared/PreferenceKeys/LibtessaraSharedKeys.h"
#include "shared/Registrator/Account.h"
#include "shared/Registrator/AccountValues.h"
#include "shared/Registrator/SipUserAgentSettings.h"
#include "shared/NumberRewriting/NumberRewriter.h"
#include "shared/Registrator/AccountInfo.h"
#include "shared/Registrator/CodecOrder.h"
#include "shared/Registrator/XmppUserAgentSettings.h"

namespace {

using fuzz::view;

bool headerSafe(const krel::stable_array<char>& text) {
    return Registrator::AccountValues::isHeaderSafe(view(text.view()));
}
bool headerSafe(const krel::string& text) { return Registrator::AccountValues::isHeaderSafe(view(text)); }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 1 << 16)
        return 0;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    krel::xml::tree document;
    if (!document.parse_keeping_leaf_text(krel::string_ref(input)))
        return 0;

    static prefs_test::MemoryContainer ring;
    static Rurezizer::PreferenceKeys::LibtessaraSharedKeys keys(ring, {});
    static const bool salted = (keys.instSalt.setStringValue("fuzz-salt"), true);
    (void)salted;
    Registrator::AccountEnvironment environment{krel::string("en-GB"), krel::string("00112233445566778899aabbccddeeff"),
                                                krel::string("Softphone/1.0"), 17};

    const Registrator::Account account(document, keys, environment);
    const krel::auto_ptr<Registrator::SipUserAgentSettings> settings = account.createSipSettings();
    const std::string dump(view(krel::xml::to_string(settings->dump())));

    // Deterministic, and the document is kept whole.
    const Registrator::Account again(account.document(), keys, environment);
    FUZZ_CHECK(view(krel::xml::to_string(again.createSipSettings()->dump())) == dump);
    FUZZ_CHECK(view(krel::xml::to_string(account.document())) == view(krel::xml::to_string(document)));

    // Nothing that becomes a header line can split one.
    const Sip::Settings::Optional& o = settings->sip.Optional_;
    FUZZ_CHECK(headerSafe(o.RemotePartyId) && headerSafe(o.AssertedIdentity) && headerSafe(o.PreferredIdentity));
    FUZZ_CHECK(headerSafe(o.InviteUserName) && headerSafe(o.UserDisplayName));
    for (const Registrator::AccountValues::HeaderRule& rule : account.customHeaderRules) {
        FUZZ_CHECK(!rule.method.empty() && !rule.name.empty());
        FUZZ_CHECK(headerSafe(rule.method) && headerSafe(rule.name) && headerSafe(rule.value) && headerSafe(rule.responseCode));
    }

    // Ranges after clamping.
    FUZZ_CHECK(account.expiresRefreshFactor >= 1 && account.expiresRefreshFactor <= 100);
    FUZZ_CHECK(account.pelsoExpires >= 10 && account.pelsoExpires <= 3600);
    FUZZ_CHECK(account.keepAlivePeriod >= 5);
    FUZZ_CHECK(account.rtpPortRangeEnd >= account.rtpPortRangeStart + 2);
    FUZZ_CHECK(account.extProvInterval == 0 || account.extProvInterval >= 30);
    FUZZ_CHECK(account.undoIpv6SipAlgIpv4MatchPrefixSizeInBits >= 1 && account.undoIpv6SipAlgIpv4MatchPrefixSizeInBits <= 32);

    // The local port: the account's own, or derived, or none.
    const std::uint16_t port = o.TransportLayer_.LocalAddress.port;
    if (!account.listeningPort.empty()) {
        std::int64_t named = -1;
        FUZZ_CHECK(Registrator::AccountValues::readInteger(view(account.listeningPort), 0, 65535, named));
        FUZZ_CHECK(port == named);
    } else {
        FUZZ_CHECK(port == 0 || (port >= 1024 && port <= 9215));
    }

    // Routes.
    const std::int32_t routes = settings->sip.RouteSet.nodes.size();
    FUZZ_CHECK(routes <= 2);
    if (routes > 0)
        FUZZ_CHECK(Sip::RouteSet::isOutboundProxy(settings->sip.RouteSet, 0) == account.outboundProxy_enabled);
    if (account.outboundProxy_enabled)
        FUZZ_CHECK(routes >= 1);

    // The dump reads back as written.
    krel::xml::tree reread;
    FUZZ_CHECK(reread.parse(krel::string_ref(dump)));
    FUZZ_CHECK(view(krel::xml::to_string(reread)) == dump);

    // Media settings.
    const Registrator::CodecOrder codecs;
    const auto entries = [](const krel::string& order) {
        std::int32_t n = 1;
        for (char c : view(order))
            n += c == ',' ? 1 : 0;
        return n;
    };
    const Rtp::Settings& media = settings->media;
    const auto& wifi = media.perNetworkType(Rtp::NetworkType::Wifi);
    if (account.mediaWifi.codecOrder.empty())
        FUZZ_CHECK(wifi.AudioCodecs.size() == codecs.supportedAudioCodecs().size());
    else
        FUZZ_CHECK(wifi.AudioCodecs.size() <= entries(account.mediaWifi.codecOrder));
    for (const krel::string* order : {&account.mediaWifi.codecOrder, &account.media3G.codecOrder}) {
        std::string_view rest = view(*order);
        for (;;) {
            const std::size_t comma = rest.find(',');
            FUZZ_CHECK(rest.substr(0, comma) != "107");
            if (comma == std::string_view::npos)
                break;
            rest.remove_prefix(comma + 1);
        }
    }
    for (const auto type : {Rtp::NetworkType::Wifi, Rtp::NetworkType::ThreeG}) {
        const Rtp::CodecOptions& options = media.perNetworkType(type).CodecOptions_;
        FUZZ_CHECK(options.VideoMinBitRateInBitsPerSecond >= 0 && options.VideoMaxBitRateInBitsPerSecond >= 0);
    }
    const std::string_view effective = view(account.outboundProxy_enabled ? account.outboundProxy_transport : account.transport);
    if (effective != "tls" && effective != "tls+sip:" && !account.enableSdesOverUnencryptedChannel)
        FUZZ_CHECK(media.Srtp_.Outgoing.Sdes_.Mode == Rtp::Settings::SecurityMode::Disabled &&
                   media.Srtp_.Incoming.Sdes_.Mode == Rtp::Settings::SecurityMode::Disabled);
    FUZZ_CHECK(view(account.createXmppSettings()->media.AccountId) == view(account.id()));

    // Comparison, support dump, rewriting, summary.
    FUZZ_CHECK(account.isSameAs(again) && again.isSameAs(account));
    const auto fields = account.dumpFields(Registrator::CurrentPreferences{});
    FUZZ_CHECK(fields.size() == (account.outboundProxy_enabled ? 26 : 25));
    for (const auto& [name, value] : fields)
        if (view(name) == "sel")
            FUZZ_CHECK(value.size() <= 8);
    const NumberRewriting::Context context;
    for (const char* number : {"+4930123456", "00123", "sip:bob@example.com"})
        FUZZ_CHECK(view(account.rewriteNumber(number, context)) == view(again.rewriteNumber(number, context)));
    const Registrator::AccountInfo info(document, Rurezizer::IncomingCallsMode{1});
    FUZZ_CHECK(view(info.id) == view(account.id()));
    FUZZ_CHECK(info.disabled == (view(document.attributes.value_of("disabled").view()) == "1"));
    return 0;
}
