/*
 * Turns one account's XML document, together with the shared preferences and the environment, into
 * the fields of an Account. The main constructor runs in phases: a constexpr table of member
 * pointers is walked by a visitor and fills the fields that depend on one key or key prefix, then
 * hand-written steps read the structured children, and last come the values derived from fields
 * already filled. Account's member initializers act as the defaults for many typed readings, so a
 * field's value before its read matters. PreferenceSnapshot uses the same table idea, with one set
 * of tables serving both its copying and its comparison. The document stays in the account, where
 * later calls read it or replace one of its children.
 */
#include "shared/Registrator/Account.h"

#include <algorithm>
#include <ctime>
#include <limits>
#include <variant>

#include "krel_hash_sha1.h"
#include "shared/Mergeable/MergedTree.h"
#include "shared/PreferenceKeys/LibtessaraSharedKeys.h"
#include "shared/Registrator/RelayAddress.h"
#include "shared/Registrator/AccountCodecOptions.h"

namespace Registrator {

namespace {

using namespace AccountValues;

// The view borrows the string's characters, so it must not outlive the string or a change to it.
// Calls on a temporary below are fine only because the view is used up within the same full
// expression.
std::string_view sv(const krel::string& text) noexcept { return std::string_view(text.view()); }


bool equalsNocase(std::string_view a, std::string_view b) noexcept {
    return krel::equals_nocase(krel::string_ref(a), krel::string_ref(b));
}

// std::clamp returns a reference and wants all three arguments of one type. Going through plain
// int32 parameters and a value return lets callers mix literals and fields without either concern.
// As with std::clamp, `least` must not exceed `greatest`.
std::int32_t clampInt(std::int32_t value, std::int32_t least, std::int32_t greatest) noexcept {
    return std::clamp(value, least, greatest);
}

// One reader over the document: key texts and the typed readers with the field's default.
class Reader {
public:
    explicit Reader(const krel::xml::tree& document) : _index(document) {}

    // The view belongs to the indexed document, so the texts a Reader hands out are good only
    // while that document is alive and unchanged.
    std::string_view text(std::string_view key) const noexcept { return _index.text(key); }
    krel::string string(std::string_view key) const { return krel::string(text(key)); }
    // Only an empty text selects `whenEmpty`. A text that is present but senseless for the field
    // is taken as it stands.
    krel::string string(std::string_view key, std::string_view whenEmpty) const {
        const std::string_view t = text(key);
        return krel::string(t.empty() ? whenEmpty : t);
    }
    // The overloads for switches and numbers pass the field's present value as the fallback, so a
    // field must hold its default before it is read. The overload is picked by the field's type:
    // giving a field another type also changes how its text is parsed, as with uint16, which goes
    // through readPort.
    void read(std::string_view key, bool& field) const noexcept { field = readBoolean(_index, key, field); }
    // Strings have no fallback: a key without text makes the field empty and wipes out whatever
    // its initializer gave. A string field with a default therefore needs a TextOr row in the
    // table, or the two-argument form of string().
    void read(std::string_view key, krel::string& field) const { field = string(key); }
    void read(std::string_view key, std::int32_t& field) const noexcept { field = readInt32(text(key), field); }
    void read(std::string_view key, std::uint32_t& field) const noexcept { field = readUInt32(text(key), field); }
    void read(std::string_view key, std::uint16_t& field) const noexcept { field = readPort(text(key), field); }
    void read(std::string_view key, std::int64_t& field) const noexcept { field = readInt64(text(key), field); }
    void read(std::string_view key, float& field) const noexcept { field = readLeadingFloat(text(key), field); }
    // The two address readings also ignore the field's former value and overwrite it with whatever
    // the parser returns.
    void read(std::string_view key, krel::network::address& field) const { field = readAddress(text(key)); }
    void read(std::string_view key, krel::generic_peer_address& field) const { field = readPeerAddress(text(key)); }
    Rurezizer::WebService::Definition webService(std::string_view prefix) const { return readWebService(_index, prefix); }
    // Null when the document has no such child, which is what has() relies on. The callers below
    // hand the pointer on unchecked, so the functions that take it deal with null themselves.
    const krel::xml::tree* child(std::string_view key) const noexcept { return _index.child(key); }
    bool has(std::string_view key) const noexcept { return child(key) != nullptr; }
    const KeyIndex& index() const noexcept { return _index; }

private:
    KeyIndex _index;
};

// How a key's text becomes its field where the field's type alone does not say (see Reader::read for
// the plain readings).
struct TextOr { // an empty or missing text reads as `whenEmpty`
    krel::string Account::*field;
    std::string_view whenEmpty;
};
// With the range 1 to 100, a number of 250 becomes 100 and 0 becomes 1. Out-of-range numbers are
// thus moved to the nearest bound and do not fall back to the default.
struct Within { // the number, or the field's default, brought into the range
    std::int32_t Account::*field;
    std::int32_t least;
    std::int32_t greatest;
};
// 0 and negative numbers leave the default in place, unlike Within, which would move them to its
// lower bound.
struct Positive { // only a number above 0 replaces the field's default
    std::int32_t Account::*field;
};
// The comparison is case-sensitive and always writes the field: for the text "rcs", both "RCS" and
// a missing key give false, whatever the initializer said.
struct Is { // whether the text is exactly `text`
    bool Account::*field;
    std::string_view text;
};
// Here the row's key is a prefix and not a whole key, so one row covers several keys of the
// document.
struct Service { // the web service whose keys begin with the key
    Rurezizer::WebService::Definition Account::*field;
};

using Reading = std::variant<bool Account::*, krel::string Account::*, std::int32_t Account::*, std::int64_t Account::*,
                             float Account::*, krel::network::address Account::*, krel::generic_peer_address Account::*,
                             TextOr, Within, Positive, Is, Service>;

// One row of the table below. The key is a view of a string literal and the reading holds only
// member pointers, numbers and literals, which is what lets the whole table be constexpr.
struct Field {
    std::string_view key;
    Reading reading;
};

// Every key the record takes from its own text alone, one row a key. The constructor reads these
// first; the keys whose fields depend on other keys, on the preferences or on the environment, and
// the structured children, come after them there.
constexpr Field fields[] = {
    // Identity, servers and transport
    {"clientCertificate", &Account::clientCertificate},
    {"title", &Account::title},
    {"userDisplayName", &Account::userDisplayName},
    {"authUsername", &Account::authUsername},
    {"username", &Account::username},
    {"password", &Account::password},
    {"host", &Account::host},
    {"proxy", &Account::proxy},
    {"STUN", &Account::STUN},
    {"listeningPort", &Account::listeningPort},
    {"allowedAttachments", &Account::allowedAttachments},
    {"ignoreSymmetricNat", &Account::ignoreSymmetricNat},
    {"symmetricNatSubstituteAddress", &Account::symmetricNatSubstituteAddress},
    // Registration and SIP behaviour
    {"expires", &Account::expires},
    {"subscriptionExpires", &Account::subscriptionExpires},
    {"usernameMatchingSpec", &Account::usernameMatchingSpec},
    {"expiresRefreshFactor", Within{&Account::expiresRefreshFactor, 1, 100}},
    {"useSameFromTagInRegisterRequests", &Account::useSameFromTagInRegisterRequests},
    {"contactIP", &Account::contactIP},
    {"keepAlive", &Account::keepAlive},
    {"keepAliveOnPelso", &Account::keepAliveOnPelso},
    {"pushNAT", &Account::pushNAT},
    {"pushDebug", &Account::pushDebug},
    {"pushVoicemail", &Account::pushVoicemail},
    {"pushBlockReg", &Account::pushBlockReg},
    {"outgoingCallsThroughPelso", &Account::outgoingCallsThroughPelso},
    {"allowDiversionHeader", &Account::allowDiversionHeader},
    {"allowDiversionHeaderMatching", &Account::allowDiversionHeaderMatching},
    {"transport", TextOr{&Account::transport, "udp"}},
    {"pelsoMustUnregister", &Account::pelsoMustUnregister},
    {"dtmfOrder", &Account::dtmfOrder},
    {"dtmfAll", &Account::dtmfAll},
    {"balanceCheckIntervalInSeconds", &Account::balanceCheckIntervalInSeconds},
    {"balanceCheckDelayInSeconds", &Account::balanceCheckDelayInSeconds},
    {"sendAuthenticationPreemptively", &Account::sendAuthenticationPreemptively},
    {"userCallerId", &Account::userCallerId},
    {"userCallerIdMethod", &Account::userCallerIdMethod},
    {"voiceMailNumber", &Account::voiceMailNumber},
    {"voiceMailSubscriptionUsername", &Account::voiceMailSubscriptionUsername},
    {"forcedContact", &Account::forcedContact},
    {"subscribeForVoicemail", &Account::subscribeForVoicemail},
    {"blfMonitoredListUri", &Account::blfMonitoredListUri},
    {"customActionUrl", &Account::customActionUrl},
    {"enableSdesOverUnencryptedChannel", &Account::enableSdesOverUnencryptedChannel},
    {"preferLongerAuthenticationTags", &Account::preferLongerAuthenticationTags},
    {"freeswitchZrtpCompatibility", &Account::freeswitchZrtpCompatibility},
    {"includeRtpmapForWellKnownCodecs", &Account::includeRtpmapForWellKnownCodecs},
    {"includeAllAcceptableCodecsInAnswers", &Account::includeAllAcceptableCodecsInAnswers},
    {"sdesIncoming", &Account::sdesIncoming},
    {"sdesOutgoing", &Account::sdesOutgoing},
    {"zrtpIncoming", &Account::zrtpIncoming},
    {"zrtpOutgoing", &Account::zrtpOutgoing},
    {"dtlsIncoming", &Account::dtlsIncoming},
    {"dtlsOutgoing", &Account::dtlsOutgoing},
    {"dtlsCertificateAndPrivateKey", &Account::dtlsCertificateAndPrivateKey},
    {"dtlsCertificateType", TextOr{&Account::dtlsCertificateType, "Ecc"}},
    {"dtlsCertificateEllipticCurve", TextOr{&Account::dtlsCertificateEllipticCurve, "secp256r1"}},
    {"dtlsUseRtpSavpTransportByDefault", &Account::dtlsUseRtpSavpTransportByDefault},
    {"contactListStorage", &Account::contactListStorage},
    {"xcapUrl", &Account::xcapUrl},
    {"xcapUsesSipAuth", &Account::xcapUsesSipAuth},
    {"xcapUsername", &Account::xcapUsername},
    {"xcapPassword", &Account::xcapPassword},
    {"xcapUserIdentifier", &Account::xcapUserIdentifier},
    {"xcapResourceListDoc", &Account::xcapResourceListDoc},
    {"xcapPresenceRulesDoc", &Account::xcapPresenceRulesDoc},
    {"xcapRlsServicesDoc", &Account::xcapRlsServicesDoc},
    {"xcapResourceListAuid", &Account::xcapResourceListAuid},
    {"xcapPresenceRulesAuid", &Account::xcapPresenceRulesAuid},
    {"xcapRlsServicesAuid", &Account::xcapRlsServicesAuid},
    {"xcapDefaultSubscribeListName", &Account::xcapDefaultSubscribeListName},
    {"xcapDefaultSubscribeListUri", &Account::xcapDefaultSubscribeListUri},
    {"xcapRlsVariant", Is{&Account::xcapRlsVariant, "rcs"}},
    {"zortaHost", &Account::zortaHost},
    {"zortaPort", &Account::zortaPort},
    {"msrp_host", &Account::msrp_host},
    {"msrpUsesSipAuth", &Account::msrpUsesSipAuth},
    {"msrpUsername", &Account::msrpUsername},
    {"msrpPassword", &Account::msrpPassword},
    {"msrpUsesTcp", &Account::msrpUsesTcp},
    {"durationAccounting", &Account::durationAccounting},
    {"pushInfoInRegister", &Account::pushInfoInRegister},
    {"useGruu", &Account::useGruu},
    {"gruuUuid", &Account::gruuUuid},
    {"gruuRegId", &Account::gruuRegId},
    {"periodicRingtonePeriod", &Account::periodicRingtonePeriod},
    {"periodicRingtone", &Account::periodicRingtone},
    {"morvaneMediaUploadUrl", &Account::morvaneMediaUploadUrl},
    {"cth_contact_title", TextOr{&Account::cth_contact_title, "Callthrough"}},
    {"zrtpMitm", &Account::zrtpMitm},
    {"displayCacheMismatchInMitm", &Account::displayCacheMismatchInMitm},
    {"zrtpCallerIdFeature", &Account::zrtpCallerIdFeature},
    {"enableWmsSemantic", &Account::enableWmsSemantic},
    {"enableRtcpMux", &Account::enableRtcpMux},
    {"enableReinviteOnSuddenIncomingPacketLoss", &Account::enableReinviteOnSuddenIncomingPacketLoss},
    {"enablePacketLossSimulator", &Account::enablePacketLossSimulator},
    {"packetLossSimulatorProbability", &Account::packetLossSimulatorProbability},
    {"packetLossSimulatorMinBurstSize", &Account::packetLossSimulatorMinBurstSize},
    {"packetLossSimulatorMaxBurstSize", &Account::packetLossSimulatorMaxBurstSize},
    {"enableRtpJitterBufferLogging", &Account::enableRtpJitterBufferLogging},
    {"enableRtpJitterBufferLegacyShrink", &Account::enableRtpJitterBufferLegacyShrink},
    {"enableRtpConsolidatedInputLogging", &Account::enableRtpConsolidatedInputLogging},
    {"rtpLoggedFirstPacketsCount", &Account::rtpLoggedFirstPacketsCount},
    {"useLegacySipStreamChannel", &Account::useLegacySipStreamChannel},
    {"useDiscoveredNamesToVerifyCertificates", &Account::useDiscoveredNamesToVerifyCertificates},
    {"udpFromUnknownAddresses", &Account::udpFromUnknownAddresses},
    {"udpPingsToAllKnownAddresses", &Account::udpPingsToAllKnownAddresses},
    {"enableSipViaAlias", &Account::enableSipViaAlias},
    {"callWaiting", &Account::callWaiting},
    {"callPickupPrefix", &Account::callPickupPrefix},
    {"callPickupMethod", TextOr{&Account::callPickupMethod, "prepend"}},
    {"trackingId", &Account::trackingId},
    {"X-Intercom-Hash", &Account::X_Intercom_Hash},
    {"jaxterMessagingEnabled", &Account::jaxterMessagingEnabled},
    {"revavConferencingServicesLogging", &Account::revavConferencingServicesLogging},
    {"overrideGlobalSsidLists", &Account::overrideGlobalSsidLists},
    {"allowedWifiSsids", &Account::allowedWifiSsids},
    {"disallowedWifiSsids", &Account::disallowedWifiSsids},
    {"networkConstraint", TextOr{&Account::networkConstraint, "auto"}},
    {"isComposingRefreshInterval", &Account::isComposingRefreshInterval},
    {"enableDispositionNotifications", &Account::enableDispositionNotifications},
    {"msgLocalDeleteSupported", &Account::msgLocalDeleteSupported},
    {"msgRemoteDeleteSupported", &Account::msgRemoteDeleteSupported},
    {"msgDeleteTrusted", &Account::msgDeleteTrusted},
    {"maxMessageBodySize", &Account::maxMessageBodySize},
    {"rfc2833EnforceDurationIn8KHzTimestampUnits", &Account::rfc2833EnforceDurationIn8KHzTimestampUnits},
    {"rfc2833NegotiateOnly8kHzClockRate", &Account::rfc2833NegotiateOnly8kHzClockRate},
    {"rfc2833Volume", &Account::rfc2833Volume},
    {"ignoreRfc7714Errata4938", &Account::ignoreRfc7714Errata4938},
    {"enableOpportunisticSrtp", &Account::enableOpportunisticSrtp},
    {"vintelImageResolution", &Account::vintelImageResolution},
    {"vintelMaxImageSizeInKilobytes", &Account::vintelMaxImageSizeInKilobytes},
    {"vintelMaxUploadSizeInKilobytes", &Account::vintelMaxUploadSizeInKilobytes},
    {"enableRemoteControlViaNotify", &Account::enableRemoteControlViaNotify},
    {"useDialogId", &Account::useDialogId},
    // External provisioning
    {"extProvInterval", &Account::extProvInterval},
    {"extProvType", Is{&Account::extProvType, "bsft"}},
    {"bsftDeviceProfile", &Account::bsftDeviceProfile},
    {"bsftConfigFileName", &Account::bsftConfigFileName},
    {"initialProvisioning", Service{&Account::initialProvisioning}},
    {"extProv", Service{&Account::extProv}},
    // Cisco registration
    {"ciscoRegisterRefresh", &Account::ciscoRegisterRefresh},
    {"ciscoHold", &Account::ciscoHold},
    {"ciscoModelId", &Account::ciscoModelId},
    {"ciscoSessionPersistency", &Account::ciscoSessionPersistency},
    {"ciscoPauseBetweenActiveServerSelectionCycles", Positive{&Account::ciscoPauseBetweenActiveServerSelectionCycles}},
    {"ciscoPauseBetweenStandbyServerSelectionCycles", Positive{&Account::ciscoPauseBetweenStandbyServerSelectionCycles}},
    {"ciscoPauseBetweenStandbyServerVerificationCycles", Positive{&Account::ciscoPauseBetweenStandbyServerVerificationCycles}},
    {"ciscoPauseBetweenFallbackServerSelectionCycles", Positive{&Account::ciscoPauseBetweenFallbackServerSelectionCycles}},
    {"ciscoTransportErrorMinReactionDelay", Positive{&Account::ciscoTransportErrorMinReactionDelay}},
    {"ciscoTransportErrorMaxReactionDelay", Positive{&Account::ciscoTransportErrorMaxReactionDelay}},
    // Servers, do-not-disturb and forwarding
    {"outboundProxy_enabled", &Account::outboundProxy_enabled},
    {"outboundProxy_host", &Account::outboundProxy_host},
    {"immediateDnd", &Account::immediateDnd},
    {"incomingCallResponseOnDoNotDisturbCode", &Account::incomingCallResponseOnDoNotDisturbCode},
    {"incomingCallResponseOnDoNotDisturbPhrase", TextOr{&Account::incomingCallResponseOnDoNotDisturbPhrase, "Busy Here"}},
    {"incomingCallNotAnsweredMaxAgeOnPelsoInSeconds", Within{&Account::incomingCallNotAnsweredMaxAgeOnPelsoInSeconds, 10, 3600}},
    {"vpnStartupUrl", &Account::vpnStartupUrl},
    {"forwardingEnabled", &Account::forwardingEnabled},
    {"forwardingNumber", &Account::forwardingNumber},
    {"forwardingNoAnswerEnabled", &Account::forwardingNoAnswerEnabled},
    {"forwardingNoAnswerNumber", &Account::forwardingNoAnswerNumber},
    {"forwardingBusyEnabled", &Account::forwardingBusyEnabled},
    {"forwardingBusyNumber", &Account::forwardingBusyNumber},
    {"STUNUsername", &Account::STUNUsername},
    {"STUNPassword", &Account::STUNPassword},
    {"allowMessage", &Account::allowMessage},
    {"useGSM0338", &Account::useGSM0338},
    {"keepAlivePeriod", Within{&Account::keepAlivePeriod, 5, std::numeric_limits<std::int32_t>::max()}},
    {"rememberRegistrationState", &Account::rememberRegistrationState},
    {"staleVia", &Account::staleVia},
    {"restrictUserAgent", &Account::restrictUserAgent},
    {"restrictServer", &Account::restrictServer},
    {"cth_enabled", &Account::cth_enabled},
    {"cth_dialString", &Account::cth_dialString},
    {"cth_ws_enabled", &Account::cth_ws_enabled},
    // Media, NAT traversal and web services
    {"smartContactsEnabled2", &Account::smartContactsEnabled2},
    {"allowVideo", &Account::allowVideo},
    {"remoteContact", &Account::remoteContact},
    {"outgoingRemoteContact", &Account::outgoingRemoteContact},
    {"needsRegistrationToCallOut", &Account::needsRegistrationToCallOut},
    {"natTraversal", TextOr{&Account::natTraversal, "off"}},
    {"iceMaxCandidatePairCountPerMediaStream", &Account::iceMaxCandidatePairCountPerMediaStream},
    {"iceDefaultCandidateOrder", &Account::iceDefaultCandidateOrder},
    {"sendAudioBack", &Account::sendAudioBack},
    {"sendJustInCaseRtpPrimingPackets", &Account::sendJustInCaseRtpPrimingPackets},
    {"maxNonceChangeCountWithoutStaleFlag", &Account::maxNonceChangeCountWithoutStaleFlag},
    {"maxTimeToWaitForWorkingNetworkInMilliseconds", &Account::maxTimeToWaitForWorkingNetworkInMilliseconds},
    {"dfks", &Account::dfks},
    {"genericBalanceCheck", Service{&Account::genericBalanceCheck}},
    {"wcb_enabled", &Account::wcb_enabled},
    {"pushTokenReporter", Service{&Account::pushTokenReporter}},
    {"genericRateCheck", Service{&Account::genericRateCheck}},
    {"pushNotificationReporter", Service{&Account::pushNotificationReporter}},
    {"genericMediaUploader", Service{&Account::genericMediaUploader}},
    {"genericWebAuthenticator", Service{&Account::genericWebAuthenticator}},
    {"reportAccountRemoval", Service{&Account::reportAccountRemoval}},
    {"tarventoReportAccountRemoval", Service{&Account::tarventoReportAccountRemoval}},
    {"tarventoPushTokenReporter", Service{&Account::tarventoPushTokenReporter}},
    // Answering, DNS and dialogs
    {"sipInitiatedAutoAnswerEnabled", &Account::sipInitiatedAutoAnswerEnabled},
    {"appInitiatedAutoAnswerEnabled", &Account::appInitiatedAutoAnswerEnabled},
    {"autoAnswerTimeoutInSeconds", &Account::autoAnswerTimeoutInSeconds},
    {"escapeHash", &Account::escapeHash},
    {"allowDnsAaaa", &Account::allowDnsAaaa},
    {"allowDnsAaaaOnPelso", &Account::allowDnsAaaaOnPelso},
    {"avoidNat64IfPossible", &Account::avoidNat64IfPossible},
    {"undoIpv6SipAlgInSip", &Account::undoIpv6SipAlgInSip},
    {"undoIpv6SipAlgInSdp", &Account::undoIpv6SipAlgInSdp},
    {"allowToHeaderMismatch", &Account::allowToHeaderMismatch},
    {"allowEarlySessionForIncomingCalls", &Account::allowEarlySessionForIncomingCalls},
    {"allowEarlySessionUpdates", &Account::allowEarlySessionUpdates},
    {"allowLiveOutgoingDataDuringOutgoingEarlySession", &Account::allowLiveOutgoingDataDuringOutgoingEarlySession},
    {"useAvpf", &Account::useAvpf},
    {"messagePreview", TextOr{&Account::messagePreview, "full"}},
    {"ignoreRemoteUserDomain", &Account::ignoreRemoteUserDomain},
    {"rateCheckMinNumberLength", &Account::rateCheckMinNumberLength},
    {"createCallthroughContact", &Account::createCallthroughContact},
    {"requiresRegistrationForOutgoingCalls", &Account::requiresRegistrationForOutgoingCalls},
    {"waitForRegistrationBeforeOtherRequests", &Account::waitForRegistrationBeforeOtherRequests},
    {"waitForTransferConfirmation", &Account::waitForTransferConfirmation},
    {"honorAllowHeader", &Account::honorAllowHeader},
    {"enableIncorrectLegacy2xxAckBehavior", &Account::enableIncorrectLegacy2xxAckBehavior},
    {"enableRetryOnNetworkParametersChangeWhileInitiatingOutgoingCall", &Account::enableRetryOnNetworkParametersChangeWhileInitiatingOutgoingCall},
    {"enableDnsNaptrForInterdomainCalls", &Account::enableDnsNaptrForInterdomainCalls},
    {"enableChangingRemoteContactViaUpdateRequest", &Account::enableChangingRemoteContactViaUpdateRequest},
    // SMS over IMS and the relay
    {"imssms_serviceCentreUri", &Account::imssms_serviceCentreUri},
    {"imssms_serviceCentreNumber", &Account::imssms_serviceCentreNumber},
    {"imssms_nationalLanguageIdentifier", &Account::imssms_nationalLanguageIdentifier},
    {"imssms_requestStatusReport", &Account::imssms_requestStatusReport},
    {"imssms_enableDataCodingUcs2", &Account::imssms_enableDataCodingUcs2},
    {"saveAndNotifyCallsAnsweredElseWhere", &Account::saveAndNotifyCallsAnsweredElseWhere},
    {"pelsoTransportErrorTimeout", &Account::pelsoTransportErrorTimeout},
    {"pelsoFailCallsOnTunnelLost", &Account::pelsoFailCallsOnTunnelLost},
    {"pelsoIncomingCollectionRecovery", &Account::pelsoIncomingCollectionRecovery},
    {"passAttTransferSourceCallerId", &Account::passAttTransferSourceCallerId},
    {"autoHangupOnSuccessfulTransfer", &Account::autoHangupOnSuccessfulTransfer},
    {"attTransferReferDirection", &Account::attTransferReferDirection},
    {"usernameForPelso", &Account::usernameForPelso},
    {"authUsernameForPelso", &Account::authUsernameForPelso},
    {"passwordForPelso", &Account::passwordForPelso},
    {"clientCertificateForPelso", &Account::clientCertificateForPelso},
    {"pelsoHost", &Account::pelsoHost},
    {"pelsoTunnelHost", &Account::pelsoTunnelHost},
    {"pelsoExpires", Within{&Account::pelsoExpires, 10, 3600}},
};

// The visitor that carries out one row's reading on one account. std::visit must be able to call
// it for each alternative of Reading, so a new alternative without a matching overload here, or
// without a matching Reader::read for a plain member pointer, stops the build and is not skipped
// at run time.
class ReadField {
public:
    // Holds references to the reader and the account, so it is meant to live no longer than the
    // visit it is made for.
    ReadField(const Reader& r, std::string_view key, Account& account) : _r(r), _key(key), _account(account) {}

    // Serves the plain member pointers. The type of the field it points to picks the Reader::read
    // overload, so a bool row and an int row look the same in the table and are still parsed
    // differently.
    template <class T> void operator()(T Account::*field) const { _r.read(_key, _account.*field); }
    void operator()(const TextOr& f) const { _account.*f.field = _r.string(_key, f.whenEmpty); }
    // The clamp comes after the fallback, so the field's own default is also brought into the
    // range if it lies outside.
    void operator()(const Within& f) const {
        _account.*f.field = clampInt(readInt32(_r.text(_key), _account.*f.field), f.least, f.greatest);
    }
    // 0 is passed as the fallback in place of the field's default, so that text which gives no
    // number fails the same test as an explicit 0 and the field keeps what it had.
    void operator()(const Positive& f) const {
        const std::int32_t value = readInt32(_r.text(_key), 0);
        if (value > 0)
            _account.*f.field = value;
    }
    void operator()(const Is& f) const { _account.*f.field = _r.text(_key) == f.text; }
    void operator()(const Service& f) const { _account.*f.field = _r.webService(_key); }

private:
    const Reader& _r;
    std::string_view _key;
    Account& _account;
};

// Fills one of the two media records. `wifi` chooses both the key names and the defaults, so the
// constructor calls it twice, once for each network kind. A new setting needs its pair of keys
// here and, where the two networks differ, its pair of defaults.
void readMedia(const Reader& r, AccountMediaSettings& m, bool wifi) {
    // Picks one of two literals, so the returned view stays valid for the whole program. The two
    // names follow no single pattern (some Wi-Fi keys have a suffix, some have none), which is why
    // both are spelled out at each use.
    const auto key = [wifi](const char* wifiKey, const char* cellularKey) { return std::string_view(wifi ? wifiKey : cellularKey); };
    // The audio order goes through cleanCodecOrder, while the video order on the next line is
    // stored just as written.
    m.codecOrder = Account::cleanCodecOrder(r.text(key("codecOrder", "codecOrder3G")));
    r.read(key("videoCodecOrder", "videoCodecOrder3G"), m.videoCodecOrder);
    r.read(key("ptime", "ptime3G"), m.ptime);
    r.read(key("forcePtime", "forcePtime3G"), m.forcePtime);
    // Must be set before the read that follows, which takes the field's present value as its
    // fallback: without the key, Wi-Fi ends up with true and cellular with false.
    m.honorTheirCodecList = wifi;
    r.read(key("honorTheirCodecListWiFi", "honorTheirCodecList3G"), m.honorTheirCodecList);
    // Treats 0 as "not set". The reader's own fallback covers a missing or unreadable text, and
    // this covers a written 0: a jbMinDelay of 0 becomes 30, while 45 stays 45. Both arguments
    // should have the same type, since the lambda is used for signed and unsigned values.
    const auto orDefault = [](auto value, auto fallback) { return value == 0 ? fallback : value; };
    m.jbMinDelay = orDefault(readInt32(r.text(key("jbMinDelayWiFi", "jbMinDelay3G")), 30), 30);
    m.jbMaxDelay = orDefault(readInt32(r.text(key("jbMaxDelayWiFi", "jbMaxDelay3G")), 900), 900);
    // The cellular defaults are a third of the Wi-Fi ones (630 against 1890, 1260 against 3780),
    // and on both networks the maximum is twice the minimum.
    const std::uint32_t minKbps = wifi ? 1890 : 630;
    const std::uint32_t maxKbps = wifi ? 3780 : 1260;
    m.videoMinKbps = orDefault(readUInt32(r.text(key("videoMinKbpsWifi", "videoMinKbps3G")), minKbps), minKbps);
    m.videoMaxKbps = orDefault(readUInt32(r.text(key("videoMaxKbpsWifi", "videoMaxKbps3G")), maxKbps), maxKbps);
    // The default is chosen after the lookup because pictureSize answers 0 for an empty or unknown
    // name. By its numbering 6 is "720p" and 4 is "vga", so these two numbers must move along if
    // that list is ever reordered.
    const std::int32_t dims = pictureSize(r.text(key("videoDimsWifi", "videoDims3G")));
    m.videoDims = dims != 0 ? dims : (wifi ? 6 : 4);
    m.videoFPS = orDefault(readInt32(r.text(key("videoFPSWifi", "videoFPS3G")), 15), 15);
    // Unlike the settings above, 0 is a value of its own here and is not replaced by a default.
    // Negative numbers become 0 and anything above 30 becomes 30.
    m.videoKeyFrameIntervalSeconds =
        clampInt(readInt32(r.text(key("videoKeyFrameIntervalSecondsWifi", "videoKeyFrameIntervalSeconds3G")), 0), 0, 30);
    m.autoSendVideo = triState(r.text(key("autoSendVideoWifi", "autoSendVideo3G")));
    m.autoReceiveVideo = triState(r.text(key("autoReceiveVideoWifi", "autoReceiveVideo3G")));
    // Again the default goes in before the read. The cellular figure is 5 * 1024 * 1024; on Wi-Fi
    // a missing key leaves -1.
    m.maxAutomaticDownloadContentSize = wifi ? -1 : 5242880;
    r.read(key("maxAutomaticDownloadContentSize", "maxAutomaticDownloadContentSize3G"), m.maxAutomaticDownloadContentSize);
    // These two readers get the index itself and a key prefix, final dot included, in place of a
    // single text. The dot keeps the prefix "opusOptions." from also fitting keys that begin with
    // "opusOptions3G.".
    readOpusOptions(r.index(), key("opusOptions.", "opusOptions3G."), m.opusOptions);
    readG722Options(r.index(), key("g722Options.", "g722Options3G."), m.g722Options);
}

} // namespace

// The result is the name's place in the list counted from 1, so "qcif" gives 2, "VGA" gives 4 and
// "cif4" gives 5. The order of the names is therefore part of the contract: inserting one in the
// middle renumbers those behind it, and readMedia has two of these numbers written out as
// defaults.
std::int32_t pictureSize(std::string_view text) noexcept {
    static constexpr std::string_view names[] = {"sqcif", "qcif", "cif", "vga", "cif4", "720p", "cif16", "1080p"};
    for (std::size_t i = 0; i < std::size(names); ++i)
        if (equalsNocase(text, names[i]))
            return static_cast<std::int32_t>(i + 1);
    // Since counting starts at 1, 0 is free to mean that no name matched, which includes the empty
    // text.
    return 0;
}

// Only "1" and "on", in upper or lower case, count as true. Everything else is false, so "true"
// and "yes" do not switch a preference on.
bool preferenceBoolean(std::string_view text) noexcept { return text == "1" || equalsNocase(text, "on"); }

// Matches exact lower-case names, with "ultra" and "ultrahigh" as two spellings of one level.
std::int32_t zrtpSecurityLevel(std::string_view text) noexcept {
    if (text == "low")
        return 0;
    if (text == "high")
        return 1;
    if (text == "ultra" || text == "ultrahigh")
        return 2;
    // Any other text lands here, the empty one and "High" with its capital included, so 3 is also
    // the answer when the preference holds nothing.
    return 3;
}

namespace {

using SharedKeys = Rurezizer::PreferenceKeys::LibtessaraSharedKeys;
using Snapshot = PreferenceSnapshot;

// Pairs a snapshot field with the preference it is copied from. A null key does not make a row
// useless: operator== still compares the field. A field added to the snapshot without a row here
// would go unnoticed by the comparison, unless it is added there by hand as `icm` is.
template <class Value, class KeyValue> struct SnapshotField {
    Value Snapshot::*field;
    // The shared key whose text the field copies; none where take fills the field otherwise or not
    // at all.
    ::PreferenceKeys::Key<KeyValue> SharedKeys::*key;
};

// Every field of the snapshot by type, in declaration order: take copies those with a key, and ==
// compares them all.
constexpr SnapshotField<krel::string, krel::string> snapshotTexts[] = {
    {&Snapshot::firstText, nullptr},
    {&Snapshot::natBridgeUsername, nullptr}, // from the NAT bridge's group of keys
    {&Snapshot::natBridgePassword, nullptr},
    {&Snapshot::instSalt, &SharedKeys::instSalt},
    {&Snapshot::sdesEnabledCipherSuites, &SharedKeys::sdesEnabledCipherSuites},
    {&Snapshot::sdesDisabledCipherSuites, &SharedKeys::sdesDisabledCipherSuites},
    {&Snapshot::dtlsEnabledCipherSuites, &SharedKeys::dtlsEnabledCipherSuites},
    {&Snapshot::dtlsDisabledCipherSuites, &SharedKeys::dtlsDisabledCipherSuites},
    {&Snapshot::dtlsEnabledNamedGroups, &SharedKeys::dtlsEnabledNamedGroups},
    {&Snapshot::dtlsDisabledNamedGroups, &SharedKeys::dtlsDisabledNamedGroups},
    {&Snapshot::dtlsEnabledSignatureSchemes, &SharedKeys::dtlsEnabledSignatureSchemes},
    {&Snapshot::dtlsDisabledSignatureSchemes, &SharedKeys::dtlsDisabledSignatureSchemes},
    {&Snapshot::maxDtlsVersion, &SharedKeys::maxDtlsVersion},
    {&Snapshot::minDtlsVersion, &SharedKeys::minDtlsVersion},
    {&Snapshot::zrtpEnabledKeyAgreements, &SharedKeys::zrtpEnabledKeyAgreements},
    {&Snapshot::zrtpDisabledKeyAgreements, &SharedKeys::zrtpDisabledKeyAgreements},
    {&Snapshot::zrtpEnabledAuthentications, &SharedKeys::zrtpEnabledAuthentications},
    {&Snapshot::zrtpDisabledAuthentications, &SharedKeys::zrtpDisabledAuthentications},
    {&Snapshot::zrtpEnabledCiphers, &SharedKeys::zrtpEnabledCiphers},
    {&Snapshot::zrtpDisabledCiphers, &SharedKeys::zrtpDisabledCiphers},
    {&Snapshot::lastText1, nullptr},
    {&Snapshot::lastText2, nullptr},
};
// The level has no key because its preference holds a name such as "high" and not a number. The
// generic reading in take would turn it into its fallback 0, which is the level for "low".
constexpr SnapshotField<std::int32_t, int> snapshotNumbers[] = {
    {&Snapshot::zrtpAcceptableSecurityLevel, nullptr}, // from a level's name
    {&Snapshot::zrtpMaxRetransmissionCount, &SharedKeys::zrtpMaxRetransmissionCount},
    {&Snapshot::zrtProtocolTimeout, &SharedKeys::zrtProtocolTimeout},
    {&Snapshot::minRsaKeySize, &SharedKeys::minRsaKeySize},
    {&Snapshot::minDhKeySize, &SharedKeys::minDhKeySize},
};
// These rows are read with preferenceBoolean, so the texts "1" and "on" are what sets them.
constexpr SnapshotField<bool, bool> snapshotSwitches[] = {
    {&Snapshot::flag, nullptr},
    {&Snapshot::preferBase256Sas, &SharedKeys::preferBase256Sas},
    {&Snapshot::keyAgreementEnablePreShared, &SharedKeys::keyAgreementEnablePreShared},
    {&Snapshot::keyAgreementEnableECC, &SharedKeys::keyAgreementEnableECC},
};

// The exact match wins over the template below for strings, which are then compared character by
// character through their views, case included.
bool sameValue(const krel::string& a, const krel::string& b) noexcept { return sv(a) == sv(b); }
template <class T> bool sameValue(const T& a, const T& b) noexcept { return a == b; }

// Works for all three tables because their rows share the member name `field`. It stops at the
// first difference, and `a` and `b` are reached through the same member pointer, so a row can't
// compare two different fields.
template <class Table> bool sameFields(const Table& table, const Snapshot& a, const Snapshot& b) noexcept {
    return std::all_of(std::begin(table), std::end(table), [&](const auto& f) { return sameValue(a.*f.field, b.*f.field); });
}

} // namespace

// Copies the preferences into a value of its own, so that later changes to the keys do not reach
// an account already built. The loops fill the rows that have a key, then the rest is filled by
// hand. firstText, lastText1, lastText2 and flag are not touched here and keep their initial
// values.
PreferenceSnapshot PreferenceSnapshot::take(const SharedKeys& keys) {
    PreferenceSnapshot s;
    // Reads each key as text, also for numbers and switches, which the loops then parse
    // themselves. It must be called only for a row with a key: going through a null member pointer
    // is undefined behaviour, hence the test before each call.
    const auto text = [&keys](const auto& f) { return (keys.*f.key).getStringValue(); };
    for (const auto& f : snapshotTexts)
        if (f.key)
            s.*f.field = text(f);
    // text(f) returns a temporary that lives to the end of the statement, long enough for
    // readInt32 to turn it into a number. Keeping the view in a variable would leave it dangling.
    // An unreadable number becomes 0 and not the field's initial value.
    for (const auto& f : snapshotNumbers)
        if (f.key)
            s.*f.field = readInt32(sv(text(f)), 0);
    for (const auto& f : snapshotSwitches)
        if (f.key)
            s.*f.field = preferenceBoolean(sv(text(f)));
    // The NAT bridge's keys sit in a nested group, which a pointer to a member of SharedKeys
    // itself can't name. That is why these two rows have no key and are copied by hand.
    s.natBridgeUsername = keys.natBridge.username.getStringValue();
    s.natBridgePassword = keys.natBridge.password.getStringValue();
    s.zrtpAcceptableSecurityLevel = zrtpSecurityLevel(sv(keys.zrtpAcceptableSecurityLevel.getStringValue()));
    // The mode is a type of its own and is in none of the tables, so it has to be handled by hand
    // both here and in operator==.
    s.icm = Rurezizer::IncomingCallsMode::fromText(keys.icm.getStringValue().view());
    return s;
}

// Together the three tables and the mode make up the comparison. The order of the terms affects
// only how soon a difference is found.
bool operator==(const PreferenceSnapshot& a, const PreferenceSnapshot& b) noexcept {
    return sameFields(snapshotTexts, a, b) && sameFields(snapshotNumbers, a, b) && sameFields(snapshotSwitches, a, b) &&
           a.icm == b.icm;
}

// Sets nothing but the id: the other fields keep their initializers and no document is read.
// fromSettings builds on this.
Account::Account(krel::string id) : _id(std::move(id)) {}

// Delegates to the constructor that takes a tree, so a merged document is read by exactly the same
// steps as a plain one.
Account::Account(const Rurezizer::Mergeable::MergedTree& document,
                 const Rurezizer::PreferenceKeys::LibtessaraSharedKeys& keys, const AccountEnvironment& environment)
    : Account(document.root(), keys, environment) {}

Account::Account(const Account&) = default;
Account& Account::operator=(const Account&) = default;
// noexcept matters to containers: std::vector moves its elements when it grows only if the move
// can't throw, and otherwise copies those that can be copied.
Account::Account(Account&&) noexcept = default;
Account& Account::operator=(Account&&) noexcept = default;
Account::~Account() = default;

// The order of the steps is part of the logic. The table comes first, as later steps use fields
// such as transport, cth_dialString and pelsoHost; the preference snapshot comes before the
// incoming-calls mode that may be taken from it; the relay cleanup comes near the end, when the
// mode and all three relay texts are settled.
Account::Account(const krel::xml::tree& document, const Rurezizer::PreferenceKeys::LibtessaraSharedKeys& keys,
                 const AccountEnvironment& environment)
    : _document(document), _environment(environment) {
    // Built over the account's own document and not over the argument, so the views used below
    // come from the member that stays with the account.
    const Reader r(_document);
    const std::string_view type(_document.attributes.value_of("type").view());
    // A missing type counts as "sip". The names are case-sensitive, so "SIP" gives Unknown.
    kind = type.empty() || type == "sip" ? AccountKind::Sip
           : type == "xmpp"              ? AccountKind::Xmpp
           : type == "gsm"               ? AccountKind::Gsm
                                         : AccountKind::Unknown;
    _id = krel::string(std::string_view(_document.attributes.value_of("id").view()));

    // Each row looks at its own key or prefix and writes its own field, so the order of the rows
    // does not matter. What matters is that the whole loop runs before the steps below, several of
    // which correct or build on what it stored.
    for (const Field& f : fields)
        std::visit(ReadField(r, f.key, *this), f.reading);

    clientCertificates = readClientCertificates(r.child("clientCertificates"));
    // A port that can't be used is replaced by port 0. The returned flag is of no interest here,
    // as the account is only being built.
    normalizeListeningPort(listeningPort, 0);
    // Both ends start at 0, so when neither key is present the range is 0 to 0, which the test
    // below rejects, and the default range is used.
    std::uint16_t portStart = 0;
    std::uint16_t portEnd = 0;
    r.read("rtpPortRangeStart", portStart);
    r.read("rtpPortRangeEnd", portEnd);
    // The two ends are replaced together, never one alone. 5000 to 5001 is too narrow (difference
    // 1) and becomes 10000 to 65530; 5000 to 5002 is kept. The subtraction is done in int after
    // promotion, so it does not wrap around as 16-bit numbers would.
    if (portEnd < portStart || portEnd - portStart < 2) {
        portStart = 10000;
        portEnd = 65530;
    }
    rtpPortRangeStart = portStart;
    rtpPortRangeEnd = portEnd;

    // Must come before the mode below, which reads preferences.icm.
    preferences = PreferenceSnapshot::take(keys);
    const std::string_view icmText = r.text("icm");
    // Only the exact text "auto" defers to the preference. Any other text, an empty one included,
    // is left to fromText.
    icm = icmText == "auto" ? preferences.icm : Rurezizer::IncomingCallsMode::fromText(krel::string_ref(icmText));

    // The caller identity goes into header lines: one that could split a header is not taken.
    if (!isHeaderSafe(sv(userCallerId)))
        userCallerId = krel::string();
    // As with the caller id, the whole name is dropped rather than cleaned, and the account is
    // still built.
    if (!isHeaderSafe(sv(userDisplayName)))
        userDisplayName = krel::string();
    const std::string_view presence = r.text("presenceMethod");
    // Exact names only: any other text, an empty one included, gives 0.
    presenceMethod = presence == "p2p" ? 2 : presence == "publish" ? 1 : 0;
    if (rtpLoggedFirstPacketsCount < 1)
        rtpLoggedFirstPacketsCount = 0;
    knownAddresses = readKnownAddresses(r.text("knownAddresses"));
    const std::string_view diversion = r.text("diversionHeaderToDisplay");
    // "first" is accepted in any case. The test against "Latest" merely saves the slower
    // comparison for that common text; the field keeps its default for it and for everything else
    // that is not "first".
    if (diversion == "First" || (diversion != "Latest" && equalsNocase(diversion, "first")))
        diversionHeaderToDisplay = DiversionHeaderToDisplayType::First;
    // The check for text is what keeps the default list: without it a missing key would replace
    // the list with the result of splitting nothing.
    if (!r.text("acceptedMessageContentTypes").empty())
        acceptedMessageContentTypes = commaList(r.text("acceptedMessageContentTypes"));

    // Negative numbers become 0, 0 stays 0, and 1 to 29 are raised to 30, so an interval of 10 is
    // stored as 30. The result is either 0 or at least 30.
    if (extProvInterval < 0)
        extProvInterval = 0;
    else if (extProvInterval > 0 && extProvInterval < 30)
        extProvInterval = 30;
    ciscoRedundantRouteSets = readRouteSets(r.child("ciscoRedundantRouteSets"));
    additionalResponseCodesForCalledPartyBusy = responseCodeSet(r.text("additionalResponseCodesForCalledPartyBusy"));
    additionalResponseCodesForUnauthorized = responseCodeSet(r.text("additionalResponseCodesForUnauthorized"));

    // Falls back to the account's transport, which the table has already filled and which is "udp"
    // if the document names none. Reading this key before the table would pick up an unset
    // transport.
    outboundProxy_transport = r.string("outboundProxy_transport", sv(transport));
    pelsoRegServer = krel::string(withoutSecureWebScheme(r.text("pelsoRegServer")));
    // The default follows the account's own transport, compared exactly with "tls", and not the
    // outbound proxy's. A scheme written in the document wins over it.
    uriSchemeForNumbers = r.string("uriSchemeForNumbers", sv(transport) == "tls" ? "sips" : "sip");

    // These two switches are not kept as fields. Their whole effect is the header rule each may
    // add.
    bool nortelProxyRequire = false;
    bool includeAcceptLanguage = false;
    r.read("nortelProxyRequire", nortelProxyRequire);
    r.read("includeAcceptLanguage", includeAcceptLanguage);
    // The built-in rules are pushed before the document's own headers are read, so they stand
    // ahead of those in the list.
    if (nortelProxyRequire)
        customHeaderRules.push_back(AccountValues::HeaderRule{krel::string("*"), krel::string("Proxy-Require"),
                                                              krel::string("com.nortelnetworks.firewall"), krel::string()});
    // The tag comes from the environment and not from the document, so it is checked here: an
    // empty tag would give an empty header, and an unsuitable one could split the header line.
    if (includeAcceptLanguage && !_environment.languageTag.empty() && isHeaderSafe(sv(_environment.languageTag)))
        customHeaderRules.push_back(AccountValues::HeaderRule{krel::string("*"), krel::string("Accept-Language"),
                                                              _environment.languageTag, krel::string()});
    appendHeaderRules(r.child("headers"), customHeaderRules);

    // The service's keys are read only when the switch, filled by the table, is on. Otherwise the
    // definition stays as its initializer made it, even if the document holds such keys.
    if (cth_ws_enabled) {
        cth_ws_ = r.webService("cth_ws_");
        // A service without a timeout gets 10 only if there is a dial string as well. An explicit
        // timeout other than 0 is left alone.
        if (cth_ws_.timeout == 0 && !cth_dialString.empty())
            cth_ws_.timeout = 10;
    }
    readMedia(r, mediaWifi, true);
    readMedia(r, media3G, false);
    if (wcb_enabled)
        wcb_ = r.webService("wcb_");

    // readInteger writes to a 64-bit number, hence the local. It starts as the field's default,
    // which is thus written back if the reader sets nothing, and the range 1 to 32 makes the cast
    // back to 32 bits lossless.
    std::int64_t prefix = undoIpv6SipAlgIpv4MatchPrefixSizeInBits;
    (void)readInteger(r.text("undoIpv6SipAlgIpv4MatchPrefixSizeInBits"), 1, 32, prefix);
    undoIpv6SipAlgIpv4MatchPrefixSizeInBits = static_cast<std::int32_t>(prefix);
    // A missing text is replaced before parsing, so the default address and a written one pass
    // through the same reader.
    addressSubstitute_ipv4 = readAddress(r.text("addressSubstitute.ipv4").empty() ? std::string_view("10.20.30.40")
                                                                                   : r.text("addressSubstitute.ipv4"));
    const std::string_view interop = r.text("siplibInterop");
    // Numbers stand in for the names here too: "ims" gives 2, "cisco" gives 1 and anything else 0.
    siplibInterop = interop == "ims" ? 2 : interop == "cisco" ? 1 : 0;
    // The presence of the bit-length key decides, not its text: if it is there but unreadable, the
    // field keeps its default and pelsoHostPrefixLength is not consulted. That second key counts
    // in units of 4 bits, so 8 means 32 bits, and with neither key the result is 1 * 4 = 4.
    if (r.has("pelsoHostPrefixBitLength"))
        r.read("pelsoHostPrefixBitLength", pelsoHostPrefixBitLength);
    else
        pelsoHostPrefixBitLength = readInt32(r.text("pelsoHostPrefixLength"), 1) * 4;

    // Derived values, after the keys they depend on.
    const std::string_view effective = sv(outboundProxy_enabled ? outboundProxy_transport : transport);
    // Follows the proxy's transport when the outbound proxy is enabled and the account's own
    // otherwise, so it can be computed only after both texts are final.
    relayTransport = Relay::transportFor(effective);
    // The decision is made once, before the loop, because the loop may empty the very pelsoHost it
    // is based on.
    if (Relay::usesLocalRelay(icm, sv(pelsoHost))) {
        // Goes through pointers so that the fields themselves are changed. With the local relay in
        // use, any of the three that does not name a loopback address is emptied.
        for (krel::string* relay : {&pelsoHost, &pelsoTunnelHost, &pelsoRegServer})
            if (!Relay::isLoopback(sv(*relay)))
                *relay = krel::string();
    }
    // Overrides the document's own rememberRegistrationState, and in one direction only: turning
    // useGruu off does not clear it.
    if (useGruu)
        rememberRegistrationState = true;
}

// Brings the port text into a clean form and returns true only when it had to put the default in
// its place. " 5060 " becomes "5060" and returns false, an empty text stays empty and returns
// false, and "70000" becomes the default port and returns true.
bool Account::normalizeListeningPort(krel::string& text, std::uint16_t defaultPort) {
    const std::string_view trimmed = trim(sv(text));
    // Only readInteger's verdict counts. The number itself is dropped, as the field stays a text.
    std::int64_t port = 0;
    if (trimmed.empty() || readInteger(trimmed, 0, 65535, port)) {
        // Trimming can only shorten, so equal sizes mean there is nothing to store. `trimmed`
        // points into `text`, so the new string must be complete before the assignment replaces
        // those characters, as it is here.
        if (trimmed.size() != static_cast<std::size_t>(text.size()))
            text = krel::string(trimmed);
        return false;
    }
    // The port is written into a fresh string because append_port adds to what is there; passing
    // `text` would leave the rejected characters in front.
    krel::string replacement;
    krel::network::append_port(replacement, defaultPort);
    text = std::move(replacement);
    return true;
}

// There is no built-in server: the result is empty, and stunServer passes that on when nothing
// else is configured.
krel::string Account::builtInStunServer() { return krel::string(); }

// The account's own server comes first, then defaultStunServer, then the built-in one. The host in
// the result can be empty, so callers have to allow for that.
Account::StunServer Account::stunServer() const {
    if (!STUN.empty())
        return StunServer{STUN, STUNUsername, STUNPassword};
    // The account's STUN user name and password are left out here, so they go only with the server
    // the account itself names.
    return StunServer{defaultStunServer.empty() ? builtInStunServer() : defaultStunServer, krel::string(), krel::string()};
}

// Derives a port from the selector, the given text and the day of the month. The same inputs give
// the same port all day, and the next day's is normally one higher.
std::uint16_t Account::localSipPortFromSelector(std::string_view text) const {
    // Taken from the document at each call and not from a field, so replacing the "selector" child
    // through replaceDocumentChild changes the ports that follow.
    const std::string_view selector = keyText(_document, "selector");
    krel::hash::sha1::computer_optimized sha;
    sha.update(reinterpret_cast<const unsigned char*>(selector.data()), selector.size());
    // The separator keeps the two parts apart: "ab" with "c" and "a" with "bc" would otherwise
    // feed the hash the same characters.
    sha.put(static_cast<unsigned char>(':'));
    sha.update(reinterpret_cast<const unsigned char*>(text.data()), text.size());
    unsigned char digest[krel::hash::sha1::computer_optimized::digest_size];
    sha.finish(digest);
    // The first two digest bytes, low byte first, give a number from 0 to 65535. Bytes 16 and 32,
    // for example, give 16 + 256 * 32 = 8208.
    const std::uint32_t h = digest[0] + 256u * digest[1];
    // A day outside the calendar, such as 0 in an environment that was not filled in, is brought
    // into 1 to 31. This also keeps the conversion to unsigned from turning a negative number into
    // a huge one.
    const std::uint32_t day = static_cast<std::uint32_t>(std::clamp(_environment.utcDayOfMonth, 1, 31));
    // The remainder is 0 to 8191, so the port lies between 1024 and 9215, above the well-known
    // ports. With h = 8208 and day 5, 8213 % 8192 = 21, and the port is 1045.
    return static_cast<std::uint16_t>((h + day) % 8192 + 1024);
}

// Makes a light account that carries just the id and the incoming-calls mode. The table is not run
// and the tree is not kept, so the other fields show their defaults and not what the settings say.
Account Account::fromSettings(const krel::xml::tree& root, Rurezizer::IncomingCallsMode applicationMode) {
    const std::int32_t index = root.find_node_index("icm");
    // A negative index means there is no such child; it must be ruled out before it is used on
    // `nodes`, and an empty text then stands in for the missing one.
    Rurezizer::IncomingCallsMode mode = Rurezizer::IncomingCallsMode::fromText(
        index < 0 ? krel::string_ref() : krel::string_ref(root.nodes[index].data.view()));
    // Resolved here, so the account holds "auto" only if the application's own mode is that as
    // well.
    if (mode.value == 0) // "auto"
        mode = applicationMode;
    Account account(krel::string(root.attributes.value_of("id").view()));
    account.icm = mode;
    return account;
}

// Puts the node in place of the child of the same name, at the same position, or adds it if there
// is none. Only the document changes: fields the constructor has already read keep their values
// until an account is built anew from it.
void Account::replaceDocumentChild(const krel::xml::tree& node) {
    const std::int32_t at = _document.find_node_index(node.name.view());
    if (at >= 0) {
        // The copy is finished before the document is touched, so a failure while copying leaves
        // the old child in place. After the swap the old child is destroyed with `copy` at the end
        // of the block.
        krel::xml::tree copy(node);
        _document.nodes[at].swap(copy);
    } else
        _document.add_node(node);
}

} // namespace Registrator
