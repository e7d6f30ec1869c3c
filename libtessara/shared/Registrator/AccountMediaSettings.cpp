// The media settings of an account's calls (SIP and XMPP alike).

#include <algorithm>
#include <limits>

#include "krel_pem.h"
#include "shared/Account/NameLists.h"
#include "shared/Registrator/Account.h"
#include "shared/Registrator/CodecOrder.h"

namespace Registrator {

namespace {

using Settings = Rtp::Settings;
using Mode = Settings::SecurityMode;

// Borrows the string's storage, so the view must not outlive the string or a change to it.
std::string_view sv(const krel::string& text) noexcept { return std::string_view(text.view()); }

// Matches exactly, case included; an empty or unknown text gives Disabled.
Mode securityMode(std::string_view text) noexcept {
    return text == "enabled" ? Mode::BestEffort : text == "required" ? Mode::Required : Mode::Disabled;
}

// kbit/s from the document, in bit/s; a value too large for the media layer's field saturates instead
// of wrapping into a negative rate.
std::int32_t bitsPerSecond(std::uint32_t kbps) noexcept {
    // The product is formed in 64 bits, where no 32-bit input can overflow it. 2147483 gives
    // 2147483000, while 2147484 would exceed the signed 32-bit maximum and gives 2147483647.
    const std::uint64_t bits = static_cast<std::uint64_t>(kbps) * 1000u;
    return static_cast<std::int32_t>(std::min<std::uint64_t>(bits, std::numeric_limits<std::int32_t>::max()));
}

struct Dimensions {
    std::int32_t width;
    std::int32_t height;
};

// Kinds count from 1, so kind 4 reads table[3], 640x480. Kinds outside 1 to 8 give 0x0 instead of
// reading beyond the table; a new row needs the upper bound raised with it.
Dimensions videoDimensions(std::int32_t kind) noexcept {
    static constexpr Dimensions table[] = {{128, 96},   {176, 144},  {352, 288},   {640, 480},
                                           {704, 576},  {1280, 720}, {1408, 1152}, {1920, 1080}};
    return kind >= 1 && kind <= 8 ? table[kind - 1] : Dimensions{0, 0};
}

// The enabled/disabled rule over an RTP algorithm list.
void applyNames(std::string_view enabled, std::string_view disabled, Settings::AlgorithmList& list) {
    if (enabled.empty() && disabled.empty())
        return; // every entry keeps its state and place
    // The list's current state goes into both state fields of an entry, so the result depends on
    // what the list holds on arrival, not on the preference texts alone.
    krel::array<Rurezizer::Account::NamedEntry<krel::string>> entries;
    for (const Settings::AlgorithmChoice& c : list)
        entries.push_back(Rurezizer::Account::NamedEntry<krel::string>{c.Identifier, c.Enabled, c.Enabled});
    Rurezizer::Account::applyLists(enabled, disabled, entries);
    // Rebuilt from the entries rather than patched in place, so that their order after applyLists
    // carries over as well as their state.
    Settings::AlgorithmList out;
    for (auto& e : entries)
        out.push_back(Settings::AlgorithmChoice{std::move(e.name), e.state});
    list = std::move(out);
}

// The same over a TLS options list.
void applyNames(std::string_view enabled, std::string_view disabled,
                krel::array<krel::network::tls_options::entry>& list) {
    if (enabled.empty() && disabled.empty())
        return;
    krel::array<Rurezizer::Account::NamedEntry<krel::stable_array<char>>> entries;
    // The names are copied here, which leaves the old list intact for the lookup by name further
    // down.
    for (const auto& e : list)
        entries.push_back(Rurezizer::Account::NamedEntry<krel::stable_array<char>>{e.name, e.enabled, e.enabled});
    Rurezizer::Account::applyLists(enabled, disabled, entries);
    krel::array<krel::network::tls_options::entry> out;
    for (std::int32_t i = 0; i < entries.size(); ++i) {
        krel::network::tls_options::entry e;
        e.name = std::move(entries[i].name);
        e.enabled = entries[i].state;
        // Keep each name's built-in state for the settings layer's changed-or-default tell.
        for (const auto& old : list)
            if (old.name.view() == e.name.view()) {
                // Found by name because an entry's position may differ after applyLists. A name
                // the old list lacks keeps the value of a freshly made entry.
                e.default_enabled = old.default_enabled;
                break;
            }
        out.push_back(std::move(e));
    }
    list = std::move(out);
}

// Order counts: the same entries in another sequence are different lists. The built-in state is
// compared too, because fillMediaSettings copies whole entries from one direction to the other
// when this holds.
bool sameEntries(const krel::array<krel::network::tls_options::entry>& a,
                 const krel::array<krel::network::tls_options::entry>& b) noexcept {
    if (a.size() != b.size())
        return false;
    for (std::int32_t i = 0; i < a.size(); ++i)
        if (a[i].enabled != b[i].enabled || a[i].default_enabled != b[i].default_enabled ||
            a[i].name.view() != b[i].name.view())
            return false;
    return true;
}

// Builds a list in the order given, with every entry enabled.
Settings::AlgorithmList names(std::initializer_list<const char*> identifiers) {
    Settings::AlgorithmList list;
    for (const char* id : identifiers)
        list.push_back(Settings::AlgorithmChoice{krel::string(id), true});
    return list;
}

// DTLS versions by their names: "1.0", "1.2", "1.3". Anything else keeps the given bound.
krel::protocol::tls::protocol_version dtlsVersion(std::string_view text, krel::protocol::tls::protocol_version fallback) noexcept {
    if (text == "1.0")
        return krel::protocol::tls::dtls_1_0;
    if (text == "1.2")
        return krel::protocol::tls::dtls_1_2;
    if (text == "1.3")
        return krel::protocol::tls::dtls_1_3;
    return fallback;
}

} // namespace

// Overwrites the packet times of both networks and forces them: 30 makes both 30, whatever the
// document said. Zero or a negative value counts as no preference and leaves the account's own
// times and flags.
void Account::applyPacketTimePreference(std::int32_t audioPacketFragmentation) noexcept {
    if (audioPacketFragmentation <= 0)
        return;
    mediaWifi.ptime = media3G.ptime = audioPacketFragmentation;
    mediaWifi.forcePtime = media3G.forcePtime = true;
}

// Unlike the const overload, this one also writes the packet-time preference into the account
// itself, so the change outlasts the call. One preference snapshot serves both steps, which keeps
// the account and the settings in agreement.
void Account::fillMediaSettings(Rtp::Settings& settings) {
    const CurrentPreferences preferences = CurrentPreferences::current();
    applyPacketTimePreference(preferences.audioPacketFragmentation);
    fillMediaSettings(settings, CodecOrder(), preferences);
}

// Leaves the account untouched and writes into settings that must already hold their built-in
// algorithm lists and TLS bounds, since several steps below modify those instead of creating them.
// Use a fresh object for each fill: fillNatTraversal appends its TURN server, so a second fill of
// the same settings would add another.
void Account::fillMediaSettings(Rtp::Settings& s, const CodecOrder& codecs, const CurrentPreferences& preferences) const {
    // 1. Identity and session
    s.AccountId = _id;
    s.CName = _id;
    s.RtpPortRange.Start = rtpPortRangeStart;
    s.RtpPortRange.End = rtpPortRangeEnd;
    s.EnableWmsSemantic = enableWmsSemantic;
    s.EnableRtcpMux = enableRtcpMux;
    s.EnableReinviteOnSuddenIncomingPacketLoss = enableReinviteOnSuddenIncomingPacketLoss;
    s.PacketLossSimulator_.Enabled = enablePacketLossSimulator;
    s.PacketLossSimulator_.Probability = packetLossSimulatorProbability;
    s.PacketLossSimulator_.MinBurstSize = packetLossSimulatorMinBurstSize;
    s.PacketLossSimulator_.MaxBurstSize = packetLossSimulatorMaxBurstSize;
    s.MaxTimeToWaitForWorkingNetworkInMilliSeconds = maxTimeToWaitForWorkingNetworkInMilliseconds;

    // 2. Telephone events
    s.DtmfRfc2833_.Enabled = sv(dtmfOrder).find("rfc2833") != std::string_view::npos;
    s.DtmfRfc2833_.EnforceDurationIn8kHzTimestampUnits = rfc2833EnforceDurationIn8KHzTimestampUnits;
    s.DtmfRfc2833_.NegotiateOnly8kHzClockRate = rfc2833NegotiateOnly8kHzClockRate;
    s.DtmfRfc2833_.Volume = rfc2833Volume;

    // 3.-7. Codecs and per-network media
    const std::int32_t forcedPacketTime = preferences.audioPacketFragmentation;
    const bool legacyShrink = enableRtpJitterBufferLegacyShrink;
    // Run once for each network, so a setting added here reaches both Wi-Fi and 3G.
    const auto perNetwork = [&](const AccountMediaSettings& m, Settings::PerNetworkType& n) {
        n.AudioCodecs = CodecOrder::codecList(codecs.audioCodecs(sv(m.codecOrder)));
        n.VideoCodecs = CodecOrder::codecList(codecs.videoCodecs(sv(m.videoCodecOrder)));
        n.HonorTheirCodecList = m.honorTheirCodecList;
        Rtp::CodecOptions& o = n.CodecOptions_;
        // A positive preference beats the account's time and is always enforced: 30 over a ptime
        // of 20 sends 30. With 0 the 20 stays, and the account's own forcePtime decides whether it
        // is enforced.
        o.AudioPacketTimeInMilliSeconds = forcedPacketTime > 0 ? forcedPacketTime : m.ptime;
        o.AudioEnforceOurPacketTime = forcedPacketTime > 0 || m.forcePtime;
        n.AudioJitterBuffer.Min = m.jbMinDelay;
        n.AudioJitterBuffer.Max = m.jbMaxDelay;
        n.AudioJitterBuffer.ShrinkVariant_ =
            legacyShrink ? Rtp::Settings::JitterBufferDelay::ShrinkVariant::Legacy : Rtp::Settings::JitterBufferDelay::ShrinkVariant::New;
        o.VideoMinBitRateInBitsPerSecond = bitsPerSecond(m.videoMinKbps);
        o.VideoMaxBitRateInBitsPerSecond = bitsPerSecond(m.videoMaxKbps);
        const Dimensions d = videoDimensions(m.videoDims);
        o.VideoWidth = d.width;
        o.VideoHeight = d.height;
        o.VideoFramesPerSecond = m.videoFPS;
        o.VideoKeyFrameIntervalInSeconds = m.videoKeyFrameIntervalSeconds;
        o.Opus_ = m.opusOptions;
        o.G722Implementation_ = m.g722Options.implementation;
        o.G722ShiftValue = m.g722Options.shiftValue;
        o.G722SquelchEnabled = m.g722Options.squelchEnabled;
    };
    perNetwork(mediaWifi, s.perNetworkType(Rtp::NetworkType::Wifi));
    perNetwork(media3G, s.perNetworkType(Rtp::NetworkType::ThreeG));
    fillNatTraversal(s.NatTraversal_);

    // 8. SRTP switches; every mode starts disabled.
    for (Settings::Srtp* d : {&s.Srtp_.Incoming, &s.Srtp_.Outgoing}) {
        d->Dtls_.UseRtpSavpTransportByDefault = dtlsUseRtpSavpTransportByDefault;
        d->IgnoreRfc7714Errata4938 = ignoreRfc7714Errata4938;
        d->EnableOpportunisticSrtp = enableOpportunisticSrtp;
        // Needed because the SDES modes are assigned only under a condition below; without this
        // reset, a skipped assignment would leave whatever mode the settings came with.
        d->Dtls_.Mode = d->Zrtp_.Mode = d->Sdes_.Mode = Mode::Disabled;
    }

    // 9. SDES keys travel in the SDP, so only over an encrypted signalling channel unless the account
    // allows it.
    const std::string_view effective = sv(outboundProxy_enabled ? outboundProxy_transport : transport);
    // With the outbound proxy enabled its transport decides, not the account's: a "udp" proxy
    // keeps SDES off even when the account's transport is "tls", unless the override is set.
    if (effective == "tls" || effective == "tls+sip:" || enableSdesOverUnencryptedChannel) {
        s.Srtp_.Outgoing.Sdes_.Mode = securityMode(sv(sdesOutgoing));
        s.Srtp_.Incoming.Sdes_.Mode = securityMode(sv(sdesIncoming));
    }

    // 10. ZRTP
    s.Srtp_.Outgoing.Zrtp_.Mode = securityMode(sv(zrtpOutgoing));
    s.Srtp_.Incoming.Zrtp_.Mode = securityMode(sv(zrtpIncoming));
    // The parameter called preferences hides the member of that name, so this-> is required to
    // reach the account's own snapshot.
    const PreferenceSnapshot& p = this->preferences;
    for (Settings::Srtp* d : {&s.Srtp_.Incoming, &s.Srtp_.Outgoing}) {
        d->Zrtp_.EnablePreShared = p.keyAgreementEnablePreShared;
        d->Zrtp_.MaxPacketRetransmissionCount = p.zrtpMaxRetransmissionCount;
        d->Zrtp_.ProtocolTimeoutInSeconds = p.zrtProtocolTimeout;
        d->Zrtp_.FreeswitchCompatibility = freeswitchZrtpCompatibility;
    }

    // 11. SDES suites, 12. DTLS options. The rule is a function of the list it starts from, so a
    // direction that starts from the same lists as the other takes the other's result.
    Settings::Srtp& first = s.Srtp_.Incoming;
    // The loop below must handle first before second, since second may copy the finished lists of
    // first.
    Settings::Srtp& second = s.Srtp_.Outgoing;
    // Element by element: the arrays' own == is ambiguous under C++20's reversed candidates.
    const auto& firstSuites = first.Sdes_.CipherSuites;
    const auto& secondSuites = second.Sdes_.CipherSuites;
    // Has to be computed before the loop, which rewrites the lists being compared. It takes all
    // four lists to match; a single difference makes both directions go through applyNames.
    const bool alike = std::equal(firstSuites.begin(), firstSuites.end(), secondSuites.begin(), secondSuites.end()) &&
                       sameEntries(first.Dtls_.TlsOptions.cipher_suites, second.Dtls_.TlsOptions.cipher_suites) &&
                       sameEntries(first.Dtls_.TlsOptions.groups, second.Dtls_.TlsOptions.groups) &&
                       sameEntries(first.Dtls_.TlsOptions.signature_schemes, second.Dtls_.TlsOptions.signature_schemes);
    for (Settings::Srtp* d : {&first, &second}) {
        krel::network::tls_options& t = d->Dtls_.TlsOptions;
        // Only the four lists are copied. The version bounds and key sizes after this branch are
        // set for each direction separately, because their fallback is that direction's own
        // current value.
        if (d == &second && alike) {
            const krel::network::tls_options& done = first.Dtls_.TlsOptions;
            d->Sdes_.CipherSuites = first.Sdes_.CipherSuites;
            t.cipher_suites = done.cipher_suites;
            t.groups = done.groups;
            t.signature_schemes = done.signature_schemes;
        } else {
            applyNames(sv(p.sdesEnabledCipherSuites), sv(p.sdesDisabledCipherSuites), d->Sdes_.CipherSuites);
            applyNames(sv(p.dtlsEnabledCipherSuites), sv(p.dtlsDisabledCipherSuites), t.cipher_suites);
            applyNames(sv(p.dtlsEnabledNamedGroups), sv(p.dtlsDisabledNamedGroups), t.groups);
            applyNames(sv(p.dtlsEnabledSignatureSchemes), sv(p.dtlsDisabledSignatureSchemes), t.signature_schemes);
        }
        // An empty or unknown version text passes the bound already in the options back unchanged.
        t.min_version = dtlsVersion(sv(p.minDtlsVersion), t.min_version);
        t.max_version = dtlsVersion(sv(p.maxDtlsVersion), t.max_version);
        // 0 (the preference's unset value) keeps the TLS layer's floor rather than accepting any size.
        if (p.minRsaKeySize > 0)
            t.min_rsa_modulus_bits = p.minRsaKeySize;
        if (p.minDhKeySize > 0)
            t.min_dh_modulus_bits = p.minDhKeySize;
    }

    // 13. ZRTP algorithms by security level; the outgoing lists copy the incoming ones.
    Settings::Srtp::Zrtp& in = s.Srtp_.Incoming.Zrtp_;
    const bool ecc = p.keyAgreementEnableECC;
    // Levels 0 to 2 replace the lists outright and do not look at the enabled and disabled name
    // preferences; any other level applies those names to the lists the settings came with. The
    // ECC switch affects only the key agreements of levels 0 to 2, so without it levels 1 and 2
    // both offer just DH_P3072.
    switch (p.zrtpAcceptableSecurityLevel) {
    case 0:
        in.KeyAgreements = ecc ? names({"DH_P2048", "ECDH_P256", "DH_P3072", "ECDH_P384"}) : names({"DH_P2048", "DH_P3072"});
        in.Authentications = names({"HMAC_SHA1_32", "HMAC_SHA1_80"});
        in.Ciphers = names({"AES_256_CM", "AES_192_CM", "AES_128_CM"});
        break;
    case 1:
        in.KeyAgreements = ecc ? names({"ECDH_P256", "DH_P3072", "ECDH_P384"}) : names({"DH_P3072"});
        in.Authentications = names({"HMAC_SHA1_32", "HMAC_SHA1_80"});
        in.Ciphers = names({"AES_256_CM", "AES_192_CM", "AES_128_CM"});
        break;
    case 2:
        // Here ECDH_P384 leads, whereas level 1 lists it after DH_P3072.
        in.KeyAgreements = ecc ? names({"ECDH_P384", "DH_P3072"}) : names({"DH_P3072"});
        in.Authentications = names({"HMAC_SHA1_80"});
        in.Ciphers = names({"AES_256_CM"});
        break;
    default:
        // The ECC preference is not consulted on this path; the name lists alone decide which key
        // agreements are on.
        applyNames(sv(p.zrtpEnabledKeyAgreements), sv(p.zrtpDisabledKeyAgreements), in.KeyAgreements);
        applyNames(sv(p.zrtpEnabledAuthentications), sv(p.zrtpDisabledAuthentications), in.Authentications);
        applyNames(sv(p.zrtpEnabledCiphers), sv(p.zrtpDisabledCiphers), in.Ciphers);
        break;
    }
    // Independent of the security level. Base32 is in both variants, so the list is never empty.
    in.Sases = p.preferBase256Sas ? names({"Base256", "Base32"}) : names({"Base32"});
    Settings::Srtp::Zrtp& out = s.Srtp_.Outgoing.Zrtp_;
    // Whatever lists the outgoing direction arrived with are discarded, including at the levels
    // that use the name preferences.
    out.KeyAgreements = in.KeyAgreements;
    out.Authentications = in.Authentications;
    out.Ciphers = in.Ciphers;
    out.Sases = in.Sases;

    // 14. DTLS modes, 15. identity
    s.Srtp_.Incoming.Dtls_.Mode = securityMode(sv(dtlsIncoming));
    // Unlike SDES, the DTLS modes do not depend on the signalling transport.
    s.Srtp_.Outgoing.Dtls_.Mode = securityMode(sv(dtlsOutgoing));
    krel::shared_ptr<const Settings::CertificateSections> certificate;
    // The text is decoded once, and both directions then share the one immutable result.
    if (!dtlsCertificateAndPrivateKey.empty()) {
        auto sections = krel::make_shared<Settings::CertificateSections>();
        krel::public_key_cryptography::pem::decode(*sections, dtlsCertificateAndPrivateKey.view());
        // Text without a PEM block gives no certificate, so that the session makes its own rather
        // than offering an empty one.
        if (!sections->entries.empty())
            certificate = krel::shared_ptr<const Settings::CertificateSections>(std::move(sections));
    }
    // A null certificate is not assigned, so any certificate already in the settings stays.
    for (Settings::Srtp* d : {&s.Srtp_.Incoming, &s.Srtp_.Outgoing}) {
        if (certificate)
            d->Dtls_.Certificate = certificate;
        (void)Settings::Srtp::Dtls::parseCertificateType(dtlsCertificateType.view(), d->Dtls_.CertificateType_);
        d->Dtls_.CertificateEllipticCurve = dtlsCertificateEllipticCurve;
    }

    // 16. SDP
    s.Sdp_.IncludeRtpmapForWellKnownCodecs = includeRtpmapForWellKnownCodecs;
    s.Sdp_.IncludeAllAcceptableCodecsInAnswers = includeAllAcceptableCodecsInAnswers;
    using Sdp = Settings::Sdp;
    // Selects the rules for a local IPv6 address; the rows for other local kinds are not touched.
    auto& rules = s.Sdp_.AddressTransformation[static_cast<std::size_t>(Sdp::LocalAddressKind::LocalIpv6)];
    // Only an IPv4 value can stand in an IPv4 SDP line: a substitute given as an unresolved host
    // name would put 0.0.0.0 there, so it counts as none.
    const bool substitute = addressSubstitute_ipv4.ipv4 != 0;
    // None is written out as well, so that a transformation already in the settings does not
    // survive when the account has no substitute.
    const Sdp::Transformation t = substitute ? Sdp::Transformation::PrivateIpv4 : Sdp::Transformation::None;
    // A remote of unknown kind gets the same rule as an IPv4 one; the other remote kinds in this
    // row keep theirs.
    rules[static_cast<std::size_t>(Sdp::RemoteAddressKind::RemoteUnknown)] = t;
    rules[static_cast<std::size_t>(Sdp::RemoteAddressKind::RemoteIpv4)] = t;
    if (substitute)
        s.Sdp_.PrivateIpv4Address = addressSubstitute_ipv4.ipv4;

    // 17. Remaining switches
    s.Profile_ = useAvpf ? Settings::Profile::Avpf : Settings::Profile::Avp;
    s.EnableLiveOutgoingDataDuringOutgoingEarlySession = allowLiveOutgoingDataDuringOutgoingEarlySession;
    s.DetailedLogging_.JitterBuffer = enableRtpJitterBufferLogging;
    s.DetailedLogging_.ConsolidatedInput = enableRtpConsolidatedInputLogging;
    s.DetailedLogging_.LoggedPacketsCount = rtpLoggedFirstPacketsCount;
}

// Picks the traversal mode from the account's text and from which servers and credentials it has.
// The two switches for incoming media and priming packets are set even when traversal is off.
void Account::fillNatTraversal(Rtp::Settings::NatTraversal& nat) const {
    using Mode = Rtp::Settings::NatTraversal::Mode;
    nat.UseIncomingMediaAddressForOutgoingMedia = sendAudioBack;
    nat.SendJustInCasePrimingPackets = sendJustInCaseRtpPrimingPackets;
    // Stays in force for "off", and for "auto" when neither the account nor the defaults name a
    // STUN server.
    nat.Mode_ = Mode::Disabled;
    const std::string_view mode = sv(natTraversal);
    // Returns before the server is added, so "off" contributes no TURN server.
    if (mode == "off")
        return;

    nat.IgnoreSymmetricNat = ignoreSymmetricNat;
    nat.SubstituteForLocalPublicIpv4Address = symmetricNatSubstituteAddress.ipv4;
    nat.SubstituteForLocalPublicIpv6Address = symmetricNatSubstituteAddress.ipv6;

    const StunServer stun = stunServer();
    Rtp::Settings::NatTraversal::TurnServer server;
    // 3478 is the standard STUN and TURN port. Without a server text the address stays empty, yet
    // the entry is still appended; the mode chosen below does not depend on this address.
    server.Address = stun.server.empty() ? krel::network::address() : krel::network::address::parse(stun.server.view(), 3478, true);
    server.UserName = stun.username;
    server.Password = stun.password;
    server.UserAgent = _environment.userAgent;
    nat.TurnServers.push_back(std::move(server));
    // Looks at the account's own server and password, not at what stunServer() returned, so a
    // default server alone never selects a TURN mode. A user name is not required.
    const bool credentials = !STUN.empty() && !STUNPassword.empty();
    // Here the default server does count, which lets "auto" use STUN for an account that names no
    // server.
    const bool stunKnown = !STUN.empty() || !defaultStunServer.empty();

    if (mode == "ice") {
        nat.Mode_ = credentials ? Mode::IceWithTurn : Mode::IceWithStun;
        nat.IceVariant_ = Rtp::Settings::NatTraversal::IceVariant::Standard;
        std::int64_t pairs = 0;
        // When the text is not accepted, the limit already in the settings stays.
        if (AccountValues::readInteger(sv(iceMaxCandidatePairCountPerMediaStream), std::numeric_limits<std::int32_t>::min(),
                                       std::numeric_limits<std::int32_t>::max(), pairs))
            nat.MaxCandidatePairCountPerMediaStream = static_cast<std::int32_t>(pairs);
        // Splits the text into at most three trimmed names. The third takes all the remaining
        // text, commas included, so in "host,srflx,relay,x" it is "relay,x" and matches no type.
        krel::array<std::string_view> order;
        const std::string_view text = sv(iceDefaultCandidateOrder);
        std::size_t from = 0;
        // An empty text yields no entries at all, and the merits then keep their present values.
        // The inclusive bound gives a trailing comma an empty entry, which still counts towards
        // the number of places.
        while (!text.empty() && order.size() < 3 && from <= text.size()) {
            const std::size_t comma = order.size() == 2 ? std::string_view::npos : text.find(',', from);
            const std::size_t to = comma == std::string_view::npos ? text.size() : comma;
            order.push_back(AccountValues::trim(text.substr(from, to - from)));
            from = to + 1;
        }
        if (!order.empty()) {
            // Cleared first, so that a type the text does not name ends at 0 rather than keeping
            // an earlier merit.
            nat.MeritOfTypeOfDefaultCandidate = krel::ice::default_candidate_merits{0, 0, 0};
            const std::int32_t n = order.size();
            // Earlier places earn more: "relay,host" gives relay 2, host 1 and srflx 0. An unknown
            // name uses up its place without earning anything, so "x,host" gives host 1, and for a
            // repeated name the later, lower merit holds.
            for (std::int32_t i = 0; i < n; ++i) {
                if (order[i] == "host")
                    nat.MeritOfTypeOfDefaultCandidate.host = n - i;
                else if (order[i] == "srflx")
                    nat.MeritOfTypeOfDefaultCandidate.server_reflexive = n - i;
                else if (order[i] == "relay")
                    nat.MeritOfTypeOfDefaultCandidate.relayed = n - i;
            }
        }
    } else if (mode == "auto") {
        // Without credentials a known server gives plain STUN; with no server either, no branch
        // applies and the mode stays Disabled.
        if (credentials)
            nat.Mode_ = stunKnown ? Mode::TurnOrStun : Mode::Turn;
        else if (stunKnown)
            nat.Mode_ = Mode::Stun;
    } else if (mode == "turnAlways" && credentials) {
        nat.Mode_ = Mode::TurnAlways;
    } else {
        // Reached by any text not matched above, an empty one included, and by "turnAlways"
        // without credentials, which falls back to STUN instead of disabling traversal.
        nat.Mode_ = Mode::Stun;
    }
}

} // namespace Registrator
