#include "shared/Registrator/Account.h"

#include <algorithm>
#include <ctime>

#include "krel_hash_sha1.h"
#include "shared/Mergeable/MergedTree.h"
#include "shared/PreferenceKeys/LibtessaraSharedKeys.h"
#include "shared/Registrator/RelayAddress.h"
#include "shared/Registrator/AccountCodecOptions.h"

namespace Registrator {

namespace {

using namespace AccountValues;

std::string_view sv(const krel::string& text) noexcept { return std::string_view(text.view()); }


bool equalsNocase(std::string_view a, std::string_view b) noexcept {
    return krel::equals_nocase(krel::string_ref(a), krel::string_ref(b));
}

std::int32_t clampInt(std::int32_t value, std::int32_t least, std::int32_t greatest) noexcept {
    return std::clamp(value, least, greatest);
}

// One reader over the document: key texts and the typed readers with the field's default.
class Reader {
public:
    explicit Reader(const krel::xml::tree& document) : _index(document) {}

    std::string_view text(std::string_view key) const noexcept { return _index.text(key); }
    krel::string string(std::string_view key) const { return krel::string(text(key)); }
    krel::string string(std::string_view key, std::string_view whenEmpty) const {
        const std::string_view t = text(key);
        return krel::string(t.empty() ? whenEmpty : t);
    }
    void read(std::string_view key, bool& field) const noexcept { field = readBoolean(_index, key, field); }
    void read(std::string_view key, krel::string& field) const { field = string(key); }
    void read(std::string_view key, std::int32_t& field) const noexcept { field = readInt32(text(key), field); }
    void read(std::string_view key, std::uint32_t& field) const noexcept { field = readUInt32(text(key), field); }
    void read(std::string_view key, std::uint16_t& field) const noexcept { field = readPort(text(key), field); }
    void read(std::string_view key, std::int64_t& field) const noexcept { field = readInt64(text(key), field); }
    void read(std::string_view key, krel::network::address& field) const { field = readAddress(text(key)); }
    void read(std::string_view key, krel::generic_peer_address& field) const { field = readPeerAddress(text(key)); }
    Rurezizer::WebService::Definition webService(std::string_view prefix) const { return readWebService(_index, prefix); }
    const krel::xml::tree* child(std::string_view key) const noexcept { return _index.child(key); }
    bool has(std::string_view key) const noexcept { return child(key) != nullptr; }
    const KeyIndex& index() const noexcept { return _index; }

private:
    KeyIndex _index;
};

void readMedia(const Reader& r, AccountMediaSettings& m, bool wifi) {
    const auto key = [wifi](const char* wifiKey, const char* cellularKey) { return std::string_view(wifi ? wifiKey : cellularKey); };
    m.codecOrder = Account::cleanCodecOrder(r.text(key("codecOrder", "codecOrder3G")));
    r.read(key("videoCodecOrder", "videoCodecOrder3G"), m.videoCodecOrder);
    r.read(key("ptime", "ptime3G"), m.ptime);
    r.read(key("forcePtime", "forcePtime3G"), m.forcePtime);
    m.honorTheirCodecList = wifi;
    r.read(key("honorTheirCodecListWiFi", "honorTheirCodecList3G"), m.honorTheirCodecList);
    const auto orDefault = [](auto value, auto fallback) { return value == 0 ? fallback : value; };
    m.jbMinDelay = orDefault(readInt32(r.text(key("jbMinDelayWiFi", "jbMinDelay3G")), 30), 30);
    m.jbMaxDelay = orDefault(readInt32(r.text(key("jbMaxDelayWiFi", "jbMaxDelay3G")), 900), 900);
    const std::uint32_t minKbps = wifi ? 1890 : 630;
    const std::uint32_t maxKbps = wifi ? 3780 : 1260;
    m.videoMinKbps = orDefault(readUInt32(r.text(key("videoMinKbpsWifi", "videoMinKbps3G")), minKbps), minKbps);
    m.videoMaxKbps = orDefault(readUInt32(r.text(key("videoMaxKbpsWifi", "videoMaxKbps3G")), maxKbps), maxKbps);
    const std::int32_t dims = pictureSize(r.text(key("videoDimsWifi", "videoDims3G")));
    m.videoDims = dims != 0 ? dims : (wifi ? 6 : 4);
    m.videoFPS = orDefault(readInt32(r.text(key("videoFPSWifi", "videoFPS3G")), 15), 15);
    m.videoKeyFrameIntervalSeconds =
        clampInt(readInt32(r.text(key("videoKeyFrameIntervalSecondsWifi", "videoKeyFrameIntervalSeconds3G")), 0), 0, 30);
    m.autoSendVideo = triState(r.text(key("autoSendVideoWifi", "autoSendVideo3G")));
    m.autoReceiveVideo = triState(r.text(key("autoReceiveVideoWifi", "autoReceiveVideo3G")));
    m.maxAutomaticDownloadContentSize = wifi ? -1 : 5242880;
    r.read(key("maxAutomaticDownloadContentSize", "maxAutomaticDownloadContentSize3G"), m.maxAutomaticDownloadContentSize);
    readOpusOptions(r.index(), key("opusOptions.", "opusOptions3G."), m.opusOptions);
    readG722Options(r.index(), key("g722Options.", "g722Options3G."), m.g722Options);
}

} // namespace

std::int32_t pictureSize(std::string_view text) noexcept {
    static constexpr std::string_view names[] = {"sqcif", "qcif", "cif", "vga", "cif4", "720p", "cif16", "1080p"};
    for (std::size_t i = 0; i < std::size(names); ++i)
        if (equalsNocase(text, names[i]))
            return static_cast<std::int32_t>(i + 1);
    return 0;
}

bool preferenceBoolean(std::string_view text) noexcept { return text == "1" || equalsNocase(text, "on"); }

std::int32_t zrtpSecurityLevel(std::string_view text) noexcept {
    if (text == "low")
        return 0;
    if (text == "high")
        return 1;
    if (text == "ultra" || text == "ultrahigh")
        return 2;
    return 3;
}

PreferenceSnapshot PreferenceSnapshot::take(const Rurezizer::PreferenceKeys::LibtessaraSharedKeys& keys) {
    PreferenceSnapshot s;
    const auto text = [](const auto& key) { return key.getStringValue(); };
    const auto integer = [](const auto& key) { return readInt32(std::string_view(key.getStringValue().view()), 0); };
    const auto boolean = [](const auto& key) { return preferenceBoolean(std::string_view(key.getStringValue().view())); };
    s.natBridgeUsername = text(keys.natBridge.username);
    s.natBridgePassword = text(keys.natBridge.password);
    s.instSalt = text(keys.instSalt);
    s.preferBase256Sas = boolean(keys.preferBase256Sas);
    s.zrtpAcceptableSecurityLevel = zrtpSecurityLevel(std::string_view(keys.zrtpAcceptableSecurityLevel.getStringValue().view()));
    s.keyAgreementEnablePreShared = boolean(keys.keyAgreementEnablePreShared);
    s.keyAgreementEnableECC = boolean(keys.keyAgreementEnableECC);
    s.zrtpMaxRetransmissionCount = integer(keys.zrtpMaxRetransmissionCount);
    s.zrtProtocolTimeout = integer(keys.zrtProtocolTimeout);
    s.icm = Rurezizer::IncomingCallsMode::fromText(keys.icm.getStringValue().view());
    s.sdesEnabledCipherSuites = text(keys.sdesEnabledCipherSuites);
    s.sdesDisabledCipherSuites = text(keys.sdesDisabledCipherSuites);
    s.minRsaKeySize = integer(keys.minRsaKeySize);
    s.minDhKeySize = integer(keys.minDhKeySize);
    s.dtlsEnabledCipherSuites = text(keys.dtlsEnabledCipherSuites);
    s.dtlsDisabledCipherSuites = text(keys.dtlsDisabledCipherSuites);
    s.dtlsEnabledNamedGroups = text(keys.dtlsEnabledNamedGroups);
    s.dtlsDisabledNamedGroups = text(keys.dtlsDisabledNamedGroups);
    s.dtlsEnabledSignatureSchemes = text(keys.dtlsEnabledSignatureSchemes);
    s.dtlsDisabledSignatureSchemes = text(keys.dtlsDisabledSignatureSchemes);
    s.maxDtlsVersion = text(keys.maxDtlsVersion);
    s.minDtlsVersion = text(keys.minDtlsVersion);
    s.zrtpEnabledKeyAgreements = text(keys.zrtpEnabledKeyAgreements);
    s.zrtpDisabledKeyAgreements = text(keys.zrtpDisabledKeyAgreements);
    s.zrtpEnabledAuthentications = text(keys.zrtpEnabledAuthentications);
    s.zrtpDisabledAuthentications = text(keys.zrtpDisabledAuthentications);
    s.zrtpEnabledCiphers = text(keys.zrtpEnabledCiphers);
    s.zrtpDisabledCiphers = text(keys.zrtpDisabledCiphers);
    return s;
}

bool operator==(const PreferenceSnapshot& a, const PreferenceSnapshot& b) noexcept {
    const auto t = [](const krel::string& x) { return std::string_view(x.view()); };
    return t(a.firstText) == t(b.firstText) && t(a.natBridgeUsername) == t(b.natBridgeUsername) &&
           t(a.natBridgePassword) == t(b.natBridgePassword) && t(a.instSalt) == t(b.instSalt) && a.flag == b.flag &&
           a.preferBase256Sas == b.preferBase256Sas && a.zrtpAcceptableSecurityLevel == b.zrtpAcceptableSecurityLevel &&
           a.keyAgreementEnablePreShared == b.keyAgreementEnablePreShared &&
           a.keyAgreementEnableECC == b.keyAgreementEnableECC &&
           a.zrtpMaxRetransmissionCount == b.zrtpMaxRetransmissionCount && a.zrtProtocolTimeout == b.zrtProtocolTimeout &&
           a.icm == b.icm && t(a.sdesEnabledCipherSuites) == t(b.sdesEnabledCipherSuites) &&
           t(a.sdesDisabledCipherSuites) == t(b.sdesDisabledCipherSuites) && a.minRsaKeySize == b.minRsaKeySize &&
           a.minDhKeySize == b.minDhKeySize && t(a.dtlsEnabledCipherSuites) == t(b.dtlsEnabledCipherSuites) &&
           t(a.dtlsDisabledCipherSuites) == t(b.dtlsDisabledCipherSuites) &&
           t(a.dtlsEnabledNamedGroups) == t(b.dtlsEnabledNamedGroups) &&
           t(a.dtlsDisabledNamedGroups) == t(b.dtlsDisabledNamedGroups) &&
           t(a.dtlsEnabledSignatureSchemes) == t(b.dtlsEnabledSignatureSchemes) &&
           t(a.dtlsDisabledSignatureSchemes) == t(b.dtlsDisabledSignatureSchemes) &&
           t(a.maxDtlsVersion) == t(b.maxDtlsVersion) && t(a.minDtlsVersion) == t(b.minDtlsVersion) &&
           t(a.zrtpEnabledKeyAgreements) == t(b.zrtpEnabledKeyAgreements) &&
           t(a.zrtpDisabledKeyAgreements) == t(b.zrtpDisabledKeyAgreements) &&
           t(a.zrtpEnabledAuthentications) == t(b.zrtpEnabledAuthentications) &&
           t(a.zrtpDisabledAuthentications) == t(b.zrtpDisabledAuthentications) &&
           t(a.zrtpEnabledCiphers) == t(b.zrtpEnabledCiphers) && t(a.zrtpDisabledCiphers) == t(b.zrtpDisabledCiphers) &&
           t(a.lastText1) == t(b.lastText1) && t(a.lastText2) == t(b.lastText2);
}

Account::Account(krel::string id) : _id(std::move(id)) {}

Account::Account(const Rurezizer::Mergeable::MergedTree& document,
                 const Rurezizer::PreferenceKeys::LibtessaraSharedKeys& keys, const AccountEnvironment& environment)
    : Account(document.root(), keys, environment) {}

Account::Account(const Account&) = default;
Account& Account::operator=(const Account&) = default;
Account::Account(Account&&) noexcept = default;
Account& Account::operator=(Account&&) noexcept = default;
Account::~Account() = default;

Account::Account(const krel::xml::tree& document, const Rurezizer::PreferenceKeys::LibtessaraSharedKeys& keys,
                 const AccountEnvironment& environment)
    : _document(document), _environment(environment) {
    const Reader r(_document);
    const std::string_view type(_document.attributes.value_of("type").view());
    kind = type.empty() || type == "sip" ? AccountKind::Sip
           : type == "xmpp"              ? AccountKind::Xmpp
           : type == "gsm"               ? AccountKind::Gsm
                                         : AccountKind::Unknown;
    _id = krel::string(std::string_view(_document.attributes.value_of("id").view()));

    // Identity, servers and transport
    r.read("clientCertificate", clientCertificate);
    clientCertificates = readClientCertificates(r.child("clientCertificates"));
    r.read("title", title);
    r.read("userDisplayName", userDisplayName);
    r.read("authUsername", authUsername);
    r.read("username", username);
    r.read("password", password);
    r.read("host", host);
    r.read("proxy", proxy);
    r.read("STUN", STUN);
    listeningPort = r.string("listeningPort");
    normalizeListeningPort(listeningPort, 0);
    r.read("allowedAttachments", allowedAttachments);
    r.read("ignoreSymmetricNat", ignoreSymmetricNat);
    r.read("symmetricNatSubstituteAddress", symmetricNatSubstituteAddress);
    std::uint16_t portStart = 0;
    std::uint16_t portEnd = 0;
    r.read("rtpPortRangeStart", portStart);
    r.read("rtpPortRangeEnd", portEnd);
    if (portEnd < portStart || portEnd - portStart < 2) {
        portStart = 10000;
        portEnd = 65530;
    }
    rtpPortRangeStart = portStart;
    rtpPortRangeEnd = portEnd;

    r.read("expires", expires);
    r.read("subscriptionExpires", subscriptionExpires);
    r.read("usernameMatchingSpec", usernameMatchingSpec);
    r.read("expiresRefreshFactor", expiresRefreshFactor);
    expiresRefreshFactor = clampInt(expiresRefreshFactor, 1, 100);
    r.read("useSameFromTagInRegisterRequests", useSameFromTagInRegisterRequests);
    r.read("contactIP", contactIP);
    r.read("keepAlive", keepAlive);
    r.read("keepAliveOnPelso", keepAliveOnPelso);

    preferences = PreferenceSnapshot::take(keys);
    const std::string_view icmText = r.text("icm");
    icm = icmText == "auto" ? preferences.icm : Rurezizer::IncomingCallsMode::fromText(krel::string_ref(icmText));

    r.read("pushNAT", pushNAT);
    r.read("pushDebug", pushDebug);
    r.read("pushVoicemail", pushVoicemail);
    r.read("pushBlockReg", pushBlockReg);
    r.read("outgoingCallsThroughPelso", outgoingCallsThroughPelso);
    r.read("allowDiversionHeader", allowDiversionHeader);
    r.read("allowDiversionHeaderMatching", allowDiversionHeaderMatching);
    transport = r.string("transport", "udp");
    r.read("pelsoMustUnregister", pelsoMustUnregister);
    r.read("dtmfOrder", dtmfOrder);
    r.read("dtmfAll", dtmfAll);
    r.read("balanceCheckIntervalInSeconds", balanceCheckIntervalInSeconds);
    r.read("balanceCheckDelayInSeconds", balanceCheckDelayInSeconds);
    r.read("sendAuthenticationPreemptively", sendAuthenticationPreemptively);
    // The caller identity goes into header lines: one that could split a header is not taken.
    userCallerId = r.string("userCallerId");
    if (!isHeaderSafe(sv(userCallerId)))
        userCallerId = krel::string();
    r.read("userCallerIdMethod", userCallerIdMethod);
    if (!isHeaderSafe(sv(userDisplayName)))
        userDisplayName = krel::string();
    r.read("voiceMailNumber", voiceMailNumber);
    r.read("voiceMailSubscriptionUsername", voiceMailSubscriptionUsername);
    r.read("forcedContact", forcedContact);
    r.read("subscribeForVoicemail", subscribeForVoicemail);
    r.read("blfMonitoredListUri", blfMonitoredListUri);
    r.read("customActionUrl", customActionUrl);
    r.read("enableSdesOverUnencryptedChannel", enableSdesOverUnencryptedChannel);
    r.read("preferLongerAuthenticationTags", preferLongerAuthenticationTags);
    r.read("freeswitchZrtpCompatibility", freeswitchZrtpCompatibility);
    r.read("includeRtpmapForWellKnownCodecs", includeRtpmapForWellKnownCodecs);
    r.read("includeAllAcceptableCodecsInAnswers", includeAllAcceptableCodecsInAnswers);
    r.read("sdesIncoming", sdesIncoming);
    r.read("sdesOutgoing", sdesOutgoing);
    r.read("zrtpIncoming", zrtpIncoming);
    r.read("zrtpOutgoing", zrtpOutgoing);
    r.read("dtlsIncoming", dtlsIncoming);
    r.read("dtlsOutgoing", dtlsOutgoing);
    r.read("dtlsCertificateAndPrivateKey", dtlsCertificateAndPrivateKey);
    dtlsCertificateType = r.string("dtlsCertificateType", "Ecc");
    dtlsCertificateEllipticCurve = r.string("dtlsCertificateEllipticCurve", "secp256r1");
    r.read("dtlsUseRtpSavpTransportByDefault", dtlsUseRtpSavpTransportByDefault);
    const std::string_view presence = r.text("presenceMethod");
    presenceMethod = presence == "p2p" ? 2 : presence == "publish" ? 1 : 0;
    r.read("contactListStorage", contactListStorage);
    r.read("xcapUrl", xcapUrl);
    r.read("xcapUsesSipAuth", xcapUsesSipAuth);
    r.read("xcapUsername", xcapUsername);
    r.read("xcapPassword", xcapPassword);
    r.read("xcapUserIdentifier", xcapUserIdentifier);
    r.read("xcapResourceListDoc", xcapResourceListDoc);
    r.read("xcapPresenceRulesDoc", xcapPresenceRulesDoc);
    r.read("xcapRlsServicesDoc", xcapRlsServicesDoc);
    r.read("xcapResourceListAuid", xcapResourceListAuid);
    r.read("xcapPresenceRulesAuid", xcapPresenceRulesAuid);
    r.read("xcapRlsServicesAuid", xcapRlsServicesAuid);
    r.read("xcapDefaultSubscribeListName", xcapDefaultSubscribeListName);
    r.read("xcapDefaultSubscribeListUri", xcapDefaultSubscribeListUri);
    xcapRlsVariant = r.text("xcapRlsVariant") == "rcs";
    r.read("zortaHost", zortaHost);
    r.read("zortaPort", zortaPort);
    r.read("msrp_host", msrp_host);
    r.read("msrpUsesSipAuth", msrpUsesSipAuth);
    r.read("msrpUsername", msrpUsername);
    r.read("msrpPassword", msrpPassword);
    r.read("msrpUsesTcp", msrpUsesTcp);
    r.read("durationAccounting", durationAccounting);
    r.read("pushInfoInRegister", pushInfoInRegister);
    r.read("useGruu", useGruu);
    r.read("gruuUuid", gruuUuid);
    r.read("gruuRegId", gruuRegId);
    r.read("periodicRingtonePeriod", periodicRingtonePeriod);
    r.read("periodicRingtone", periodicRingtone);
    r.read("morvaneMediaUploadUrl", morvaneMediaUploadUrl);
    cth_contact_title = r.string("cth_contact_title", "Callthrough");
    r.read("zrtpMitm", zrtpMitm);
    r.read("displayCacheMismatchInMitm", displayCacheMismatchInMitm);
    r.read("zrtpCallerIdFeature", zrtpCallerIdFeature);
    r.read("enableWmsSemantic", enableWmsSemantic);
    r.read("enableRtcpMux", enableRtcpMux);
    r.read("enableReinviteOnSuddenIncomingPacketLoss", enableReinviteOnSuddenIncomingPacketLoss);
    r.read("enablePacketLossSimulator", enablePacketLossSimulator);
    packetLossSimulatorProbability = readLeadingFloat(r.text("packetLossSimulatorProbability"), 0.1f);
    r.read("packetLossSimulatorMinBurstSize", packetLossSimulatorMinBurstSize);
    r.read("packetLossSimulatorMaxBurstSize", packetLossSimulatorMaxBurstSize);
    r.read("enableRtpJitterBufferLogging", enableRtpJitterBufferLogging);
    r.read("enableRtpJitterBufferLegacyShrink", enableRtpJitterBufferLegacyShrink);
    r.read("enableRtpConsolidatedInputLogging", enableRtpConsolidatedInputLogging);
    r.read("rtpLoggedFirstPacketsCount", rtpLoggedFirstPacketsCount);
    if (rtpLoggedFirstPacketsCount < 1)
        rtpLoggedFirstPacketsCount = 0;
    r.read("useLegacySipStreamChannel", useLegacySipStreamChannel);
    r.read("useDiscoveredNamesToVerifyCertificates", useDiscoveredNamesToVerifyCertificates);
    knownAddresses = readKnownAddresses(r.text("knownAddresses"));
    r.read("udpFromUnknownAddresses", udpFromUnknownAddresses);
    r.read("udpPingsToAllKnownAddresses", udpPingsToAllKnownAddresses);
    r.read("enableSipViaAlias", enableSipViaAlias);
    r.read("callWaiting", callWaiting);
    r.read("callPickupPrefix", callPickupPrefix);
    callPickupMethod = r.string("callPickupMethod", "prepend");
    r.read("trackingId", trackingId);
    r.read("X-Intercom-Hash", X_Intercom_Hash);
    r.read("jaxterMessagingEnabled", jaxterMessagingEnabled);
    r.read("revavConferencingServicesLogging", revavConferencingServicesLogging);
    r.read("overrideGlobalSsidLists", overrideGlobalSsidLists);
    r.read("allowedWifiSsids", allowedWifiSsids);
    r.read("disallowedWifiSsids", disallowedWifiSsids);
    networkConstraint = r.string("networkConstraint", "auto");
    const std::string_view diversion = r.text("diversionHeaderToDisplay");
    if (diversion == "First" || (diversion != "Latest" && equalsNocase(diversion, "first")))
        diversionHeaderToDisplay = DiversionHeaderToDisplayType::First;
    r.read("isComposingRefreshInterval", isComposingRefreshInterval);
    if (!r.text("acceptedMessageContentTypes").empty())
        acceptedMessageContentTypes = commaList(r.text("acceptedMessageContentTypes"));
    r.read("enableDispositionNotifications", enableDispositionNotifications);
    r.read("msgLocalDeleteSupported", msgLocalDeleteSupported);
    r.read("msgRemoteDeleteSupported", msgRemoteDeleteSupported);
    r.read("msgDeleteTrusted", msgDeleteTrusted);
    r.read("maxMessageBodySize", maxMessageBodySize);
    r.read("rfc2833EnforceDurationIn8KHzTimestampUnits", rfc2833EnforceDurationIn8KHzTimestampUnits);
    r.read("rfc2833NegotiateOnly8kHzClockRate", rfc2833NegotiateOnly8kHzClockRate);
    r.read("rfc2833Volume", rfc2833Volume);
    r.read("ignoreRfc7714Errata4938", ignoreRfc7714Errata4938);
    r.read("enableOpportunisticSrtp", enableOpportunisticSrtp);
    r.read("vintelImageResolution", vintelImageResolution);
    r.read("vintelMaxImageSizeInKilobytes", vintelMaxImageSizeInKilobytes);
    r.read("vintelMaxUploadSizeInKilobytes", vintelMaxUploadSizeInKilobytes);
    r.read("enableRemoteControlViaNotify", enableRemoteControlViaNotify);
    r.read("useDialogId", useDialogId);

    // External provisioning
    r.read("extProvInterval", extProvInterval);
    if (extProvInterval < 0)
        extProvInterval = 0;
    else if (extProvInterval > 0 && extProvInterval < 30)
        extProvInterval = 30;
    extProvType = r.text("extProvType") == "bsft";
    r.read("bsftDeviceProfile", bsftDeviceProfile);
    r.read("bsftConfigFileName", bsftConfigFileName);
    initialProvisioning = r.webService("initialProvisioning");
    extProv = r.webService("extProv");

    // Cisco registration
    r.read("ciscoRegisterRefresh", ciscoRegisterRefresh);
    r.read("ciscoHold", ciscoHold);
    r.read("ciscoModelId", ciscoModelId);
    r.read("ciscoSessionPersistency", ciscoSessionPersistency);
    ciscoRedundantRouteSets = readRouteSets(r.child("ciscoRedundantRouteSets"));
    const auto pause = [&r](std::string_view key, std::int32_t& field) {
        const std::int32_t value = readInt32(r.text(key), 0);
        if (value > 0)
            field = value;
    };
    pause("ciscoPauseBetweenActiveServerSelectionCycles", ciscoPauseBetweenActiveServerSelectionCycles);
    pause("ciscoPauseBetweenStandbyServerSelectionCycles", ciscoPauseBetweenStandbyServerSelectionCycles);
    pause("ciscoPauseBetweenStandbyServerVerificationCycles", ciscoPauseBetweenStandbyServerVerificationCycles);
    pause("ciscoPauseBetweenFallbackServerSelectionCycles", ciscoPauseBetweenFallbackServerSelectionCycles);
    pause("ciscoTransportErrorMinReactionDelay", ciscoTransportErrorMinReactionDelay);
    pause("ciscoTransportErrorMaxReactionDelay", ciscoTransportErrorMaxReactionDelay);

    additionalResponseCodesForCalledPartyBusy = responseCodeSet(r.text("additionalResponseCodesForCalledPartyBusy"));
    additionalResponseCodesForUnauthorized = responseCodeSet(r.text("additionalResponseCodesForUnauthorized"));

    r.read("outboundProxy_enabled", outboundProxy_enabled);
    r.read("outboundProxy_host", outboundProxy_host);
    outboundProxy_transport = r.string("outboundProxy_transport", sv(transport));

    pelsoRegServer = krel::string(withoutSecureWebScheme(r.text("pelsoRegServer")));
    r.read("immediateDnd", immediateDnd);
    r.read("incomingCallResponseOnDoNotDisturbCode", incomingCallResponseOnDoNotDisturbCode);
    incomingCallResponseOnDoNotDisturbPhrase = r.string("incomingCallResponseOnDoNotDisturbPhrase", "Busy Here");
    r.read("incomingCallNotAnsweredMaxAgeOnPelsoInSeconds", incomingCallNotAnsweredMaxAgeOnPelsoInSeconds);
    incomingCallNotAnsweredMaxAgeOnPelsoInSeconds = clampInt(incomingCallNotAnsweredMaxAgeOnPelsoInSeconds, 10, 3600);
    r.read("vpnStartupUrl", vpnStartupUrl);

    r.read("forwardingEnabled", forwardingEnabled);
    r.read("forwardingNumber", forwardingNumber);
    r.read("forwardingNoAnswerEnabled", forwardingNoAnswerEnabled);
    r.read("forwardingNoAnswerNumber", forwardingNoAnswerNumber);
    r.read("forwardingBusyEnabled", forwardingBusyEnabled);
    r.read("forwardingBusyNumber", forwardingBusyNumber);

    r.read("STUNUsername", STUNUsername);
    r.read("STUNPassword", STUNPassword);
    r.read("allowMessage", allowMessage);
    uriSchemeForNumbers = r.string("uriSchemeForNumbers", sv(transport) == "tls" ? "sips" : "sip");
    r.read("useGSM0338", useGSM0338);

    bool nortelProxyRequire = false;
    bool includeAcceptLanguage = false;
    r.read("nortelProxyRequire", nortelProxyRequire);
    r.read("includeAcceptLanguage", includeAcceptLanguage);
    if (nortelProxyRequire)
        customHeaderRules.push_back(AccountValues::HeaderRule{krel::string("*"), krel::string("Proxy-Require"),
                                                              krel::string("com.nortelnetworks.firewall"), krel::string()});
    if (includeAcceptLanguage && !_environment.languageTag.empty() && isHeaderSafe(sv(_environment.languageTag)))
        customHeaderRules.push_back(AccountValues::HeaderRule{krel::string("*"), krel::string("Accept-Language"),
                                                              _environment.languageTag, krel::string()});
    appendHeaderRules(r.child("headers"), customHeaderRules);

    keepAlivePeriod = readInt32(r.text("keepAlivePeriod"), 5);
    if (keepAlivePeriod < 5)
        keepAlivePeriod = 5;
    r.read("rememberRegistrationState", rememberRegistrationState);
    r.read("staleVia", staleVia);
    r.read("restrictUserAgent", restrictUserAgent);
    r.read("restrictServer", restrictServer);

    r.read("cth_enabled", cth_enabled);
    r.read("cth_dialString", cth_dialString);
    r.read("cth_ws_enabled", cth_ws_enabled);
    if (cth_ws_enabled) {
        cth_ws_ = r.webService("cth_ws_");
        if (cth_ws_.timeout == 0 && !cth_dialString.empty())
            cth_ws_.timeout = 10;
    }

    r.read("smartContactsEnabled2", smartContactsEnabled2);
    r.read("allowVideo", allowVideo);
    readMedia(r, mediaWifi, true);
    readMedia(r, media3G, false);
    r.read("remoteContact", remoteContact);
    r.read("outgoingRemoteContact", outgoingRemoteContact);
    r.read("needsRegistrationToCallOut", needsRegistrationToCallOut);
    natTraversal = r.string("natTraversal", "off");
    r.read("iceMaxCandidatePairCountPerMediaStream", iceMaxCandidatePairCountPerMediaStream);
    r.read("iceDefaultCandidateOrder", iceDefaultCandidateOrder);
    r.read("sendAudioBack", sendAudioBack);
    r.read("sendJustInCaseRtpPrimingPackets", sendJustInCaseRtpPrimingPackets);
    r.read("maxNonceChangeCountWithoutStaleFlag", maxNonceChangeCountWithoutStaleFlag);
    r.read("maxTimeToWaitForWorkingNetworkInMilliseconds", maxTimeToWaitForWorkingNetworkInMilliseconds);
    r.read("dfks", dfks);

    genericBalanceCheck = r.webService("genericBalanceCheck");
    r.read("wcb_enabled", wcb_enabled);
    if (wcb_enabled)
        wcb_ = r.webService("wcb_");
    pushTokenReporter = r.webService("pushTokenReporter");
    genericRateCheck = r.webService("genericRateCheck");
    pushNotificationReporter = r.webService("pushNotificationReporter");
    genericMediaUploader = r.webService("genericMediaUploader");
    genericWebAuthenticator = r.webService("genericWebAuthenticator");
    reportAccountRemoval = r.webService("reportAccountRemoval");
    tarventoReportAccountRemoval = r.webService("tarventoReportAccountRemoval");
    tarventoPushTokenReporter = r.webService("tarventoPushTokenReporter");

    r.read("sipInitiatedAutoAnswerEnabled", sipInitiatedAutoAnswerEnabled);
    r.read("appInitiatedAutoAnswerEnabled", appInitiatedAutoAnswerEnabled);
    r.read("autoAnswerTimeoutInSeconds", autoAnswerTimeoutInSeconds);
    r.read("escapeHash", escapeHash);
    r.read("allowDnsAaaa", allowDnsAaaa);
    r.read("allowDnsAaaaOnPelso", allowDnsAaaaOnPelso);
    r.read("avoidNat64IfPossible", avoidNat64IfPossible);
    std::int64_t prefix = undoIpv6SipAlgIpv4MatchPrefixSizeInBits;
    (void)readInteger(r.text("undoIpv6SipAlgIpv4MatchPrefixSizeInBits"), 1, 32, prefix);
    undoIpv6SipAlgIpv4MatchPrefixSizeInBits = static_cast<std::int32_t>(prefix);
    r.read("undoIpv6SipAlgInSip", undoIpv6SipAlgInSip);
    r.read("undoIpv6SipAlgInSdp", undoIpv6SipAlgInSdp);
    r.read("allowToHeaderMismatch", allowToHeaderMismatch);
    r.read("allowEarlySessionForIncomingCalls", allowEarlySessionForIncomingCalls);
    r.read("allowEarlySessionUpdates", allowEarlySessionUpdates);
    r.read("allowLiveOutgoingDataDuringOutgoingEarlySession", allowLiveOutgoingDataDuringOutgoingEarlySession);
    r.read("useAvpf", useAvpf);
    messagePreview = r.string("messagePreview", "full");
    r.read("ignoreRemoteUserDomain", ignoreRemoteUserDomain);
    r.read("rateCheckMinNumberLength", rateCheckMinNumberLength);
    r.read("createCallthroughContact", createCallthroughContact);
    r.read("requiresRegistrationForOutgoingCalls", requiresRegistrationForOutgoingCalls);
    r.read("waitForRegistrationBeforeOtherRequests", waitForRegistrationBeforeOtherRequests);
    r.read("waitForTransferConfirmation", waitForTransferConfirmation);
    r.read("honorAllowHeader", honorAllowHeader);
    r.read("enableIncorrectLegacy2xxAckBehavior", enableIncorrectLegacy2xxAckBehavior);
    r.read("enableRetryOnNetworkParametersChangeWhileInitiatingOutgoingCall",
           enableRetryOnNetworkParametersChangeWhileInitiatingOutgoingCall);
    r.read("enableDnsNaptrForInterdomainCalls", enableDnsNaptrForInterdomainCalls);
    r.read("enableChangingRemoteContactViaUpdateRequest", enableChangingRemoteContactViaUpdateRequest);
    addressSubstitute_ipv4 = readAddress(r.text("addressSubstitute.ipv4").empty() ? std::string_view("10.20.30.40")
                                                                                   : r.text("addressSubstitute.ipv4"));
    const std::string_view interop = r.text("siplibInterop");
    siplibInterop = interop == "ims" ? 2 : interop == "cisco" ? 1 : 0;

    r.read("imssms_serviceCentreUri", imssms_serviceCentreUri);
    r.read("imssms_serviceCentreNumber", imssms_serviceCentreNumber);
    r.read("imssms_nationalLanguageIdentifier", imssms_nationalLanguageIdentifier);
    r.read("imssms_requestStatusReport", imssms_requestStatusReport);
    r.read("imssms_enableDataCodingUcs2", imssms_enableDataCodingUcs2);

    r.read("saveAndNotifyCallsAnsweredElseWhere", saveAndNotifyCallsAnsweredElseWhere);
    r.read("pelsoTransportErrorTimeout", pelsoTransportErrorTimeout);
    r.read("pelsoFailCallsOnTunnelLost", pelsoFailCallsOnTunnelLost);
    r.read("pelsoIncomingCollectionRecovery", pelsoIncomingCollectionRecovery);
    r.read("passAttTransferSourceCallerId", passAttTransferSourceCallerId);
    r.read("autoHangupOnSuccessfulTransfer", autoHangupOnSuccessfulTransfer);
    r.read("attTransferReferDirection", attTransferReferDirection);
    r.read("usernameForPelso", usernameForPelso);
    r.read("authUsernameForPelso", authUsernameForPelso);
    r.read("passwordForPelso", passwordForPelso);
    r.read("clientCertificateForPelso", clientCertificateForPelso);
    r.read("pelsoHost", pelsoHost);
    if (r.has("pelsoHostPrefixBitLength"))
        r.read("pelsoHostPrefixBitLength", pelsoHostPrefixBitLength);
    else
        pelsoHostPrefixBitLength = readInt32(r.text("pelsoHostPrefixLength"), 1) * 4;
    r.read("pelsoTunnelHost", pelsoTunnelHost);
    r.read("pelsoExpires", pelsoExpires);
    pelsoExpires = clampInt(pelsoExpires, 10, 3600);

    // Derived values, after the keys they depend on.
    const std::string_view effective = sv(outboundProxy_enabled ? outboundProxy_transport : transport);
    relayTransport = Relay::transportFor(effective);
    if (Relay::usesLocalRelay(icm, sv(pelsoHost))) {
        for (krel::string* relay : {&pelsoHost, &pelsoTunnelHost, &pelsoRegServer})
            if (!Relay::isLoopback(sv(*relay)))
                *relay = krel::string();
    }
    if (useGruu)
        rememberRegistrationState = true;
}

bool Account::normalizeListeningPort(krel::string& text, std::uint16_t defaultPort) {
    const std::string_view trimmed = trim(sv(text));
    std::int64_t port = 0;
    if (trimmed.empty() || readInteger(trimmed, 0, 65535, port)) {
        if (trimmed.size() != static_cast<std::size_t>(text.size()))
            text = krel::string(trimmed);
        return false;
    }
    krel::string replacement;
    krel::network::append_port(replacement, defaultPort);
    text = std::move(replacement);
    return true;
}

krel::string Account::builtInStunServer() { return krel::string(); }

Account::StunServer Account::stunServer() const {
    if (!STUN.empty())
        return StunServer{STUN, STUNUsername, STUNPassword};
    return StunServer{defaultStunServer.empty() ? builtInStunServer() : defaultStunServer, krel::string(), krel::string()};
}

std::uint16_t Account::localSipPortFromSelector(std::string_view text) const {
    const std::string_view selector = keyText(_document, "selector");
    krel::hash::sha1::computer_optimized sha;
    sha.update(reinterpret_cast<const unsigned char*>(selector.data()), selector.size());
    sha.put(static_cast<unsigned char>(':'));
    sha.update(reinterpret_cast<const unsigned char*>(text.data()), text.size());
    unsigned char digest[krel::hash::sha1::computer_optimized::digest_size];
    sha.finish(digest);
    const std::uint32_t h = digest[0] + 256u * digest[1];
    const std::uint32_t day = static_cast<std::uint32_t>(std::clamp(_environment.utcDayOfMonth, 1, 31));
    return static_cast<std::uint16_t>((h + day) % 8192 + 1024);
}

Account Account::fromSettings(const krel::xml::tree& root, Rurezizer::IncomingCallsMode applicationMode) {
    const std::int32_t index = root.find_node_index("icm");
    Rurezizer::IncomingCallsMode mode = Rurezizer::IncomingCallsMode::fromText(
        index < 0 ? krel::string_ref() : krel::string_ref(root.nodes[index].data.view()));
    if (mode.value == 0) // "auto"
        mode = applicationMode;
    Account account(krel::string(root.attributes.value_of("id").view()));
    account.icm = mode;
    return account;
}

void Account::replaceDocumentChild(const krel::xml::tree& node) {
    const std::int32_t at = _document.find_node_index(node.name.view());
    if (at >= 0) {
        krel::xml::tree copy(node);
        _document.nodes[at].swap(copy);
    } else
        _document.add_node(node);
}

} // namespace Registrator
