// A provisioned account with every key the record reads set away from its default (data/
// account_full.xml), read into the record and written out field by field: the text must match the
// record's reading kept in data/account_full_record.txt, so a key that reads into the wrong field, is
// no longer read, or parses differently shows as a changed line. The field list here is written out
// apart from the record's own readers on purpose.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "preference_keys_test_support.h"
#include "shared/PreferenceKeys/LibtessaraSharedKeys.h"
#include "shared/Registrator/Account.h"
#include "krel_xml_writer.h"

namespace {

using Registrator::Account;

// A file that cannot be opened gives an empty string and no error: the stream fails and nothing is
// copied. EveryFieldReadsAsKept relies on this, with an assertion that stops on an empty document,
// while an absent kept text simply compares unequal to the record. Binary mode keeps line ends as
// they are on disk, so the comparison is byte for byte.
std::string fileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Takes the bare file name, so the kept text's name in the case table can serve both for reading
// it here and for naming the file written to the temporary directory on a mismatch.
std::string dataPath(const char* name) { return std::string(LIBTESSARA_SOURCE_DIR) + "/libtessara/tests/data/" + name; }

// Every value as one or more "name=text" lines.
class Writer {
public:
    // The overload that appends to `out`; the others turn their value into text, or into several
    // named parts, and end up here. The text is not escaped, so a value that holds a line break
    // spreads over more than one line of the record.
    void show(std::string_view name, std::string_view text) {
        out.append(name).append("=").append(text).append("\n");
    }
    void show(std::string_view name, const krel::string& v) { show(name, std::string_view(v.view())); }
    // The explicit string_view is needed: a plain `const char*` converts to bool by a built-in
    // conversion, which overload resolution prefers to building a string_view, so without it this
    // overload would call itself without end.
    void show(std::string_view name, bool v) { show(name, std::string_view(v ? "true" : "false")); }
    // The integer overloads are by exact width, so a field is written as a decimal number whatever
    // its size or sign; a std::uint16_t holding 5060 gives "5060", not a character.
    void show(std::string_view name, std::int32_t v) { show(name, std::to_string(v)); }
    void show(std::string_view name, std::uint32_t v) { show(name, std::to_string(v)); }
    void show(std::string_view name, std::uint16_t v) { show(name, std::to_string(v)); }
    void show(std::string_view name, std::int64_t v) { show(name, std::to_string(v)); }
    // Nine significant digits are enough to tell any two different floats apart, so a change in
    // the last bit still shows. The price is that 0.1f is written as 0.100000001. The longest
    // results, such as -1.17549435e-38 with 15 characters, fit the buffer easily.
    void show(std::string_view name, float v) {
        char text[32];
        std::snprintf(text, sizeof text, "%.9g", static_cast<double>(v));
        // Wrapped for the same reason as in the bool overload: the bare char array would pick
        // show(bool) and every float would read "true".
        show(name, std::string_view(text));
    }
    void show(std::string_view name, const krel::network::address& v) {
        krel::string text;
        v.append_to(text);
        show(name, text);
    }
    // The kind goes in front of the text, so two peers with equal text but different kinds stay
    // distinct: kind 2 with text "x" gives "2:x".
    void show(std::string_view name, const krel::generic_peer_address& v) {
        show(name, std::to_string(v.kind) + ":" + std::string(v.text.view()));
    }
    void show(std::string_view name, Rurezizer::IncomingCallsMode v) { show(name, std::to_string(v.value)); }
    // Enumerations are written as their numbers. Renaming an enumerator leaves the kept text
    // alone, while inserting or reordering enumerators can change it even though the account is
    // read the same way.
    void show(std::string_view name, Registrator::AccountKind v) { show(name, static_cast<std::int32_t>(v)); }
    void show(std::string_view name, Account::DiversionHeaderToDisplayType v) { show(name, static_cast<std::int32_t>(v)); }
    void show(std::string_view name, Rtp::G722Implementation v) { show(name, static_cast<std::int32_t>(v)); }
    void show(std::string_view name, Rurezizer::WebService::Definition::Method v) { show(name, static_cast<std::int32_t>(v)); }
    void show(std::string_view name, Rurezizer::WebService::Definition::Logging v) { show(name, static_cast<std::int32_t>(v)); }
    // The size line comes first, so an empty list still leaves "name.size=0" instead of vanishing.
    // Elements go back through overload resolution by their own type: for a list called `list`, a
    // string element gives "list[0]=...", and a HeaderRule element gives "list[0].method=...",
    // "list[0].name=..." and so on.
    template <class T> void show(std::string_view name, const krel::array<T>& list) {
        show(std::string(name) + ".size", static_cast<std::int32_t>(list.size()));
        for (std::int32_t i = 0; i < list.size(); ++i)
            show(std::string(name) + "[" + std::to_string(i) + "]", list[i]);
    }
    // The struct overloads are only declared here because their bodies are made by the field
    // macros, which are defined after the class. The template above can call them all the same,
    // since member bodies see the whole class.
    void show(std::string_view name, const Registrator::AccountValues::ClientCertificate& v);
    void show(std::string_view name, const Registrator::AccountValues::HeaderRule& v);
    void show(std::string_view name, const Registrator::AccountValues::Route& v);
    // Written by hand because the IPv6 entries have to be turned into text by append_ipv6 first.
    // Unlike the list template it writes no size line for them, so an empty IPv6 list leaves no
    // trace, and an added or dropped entry shows as an added or dropped line.
    void show(std::string_view name, const Registrator::AccountValues::KnownAddresses& v) {
        show(std::string(name) + ".ipv4", v.ipv4);
        for (std::int32_t i = 0; i < v.ipv6.size(); ++i) {
            krel::string text;
            krel::network::address::append_ipv6(text, v.ipv6[i]);
            show(std::string(name) + ".ipv6[" + std::to_string(i) + "]", text);
        }
    }
    void show(std::string_view name, const Rurezizer::WebService::Definition& v);
    void show(std::string_view name, const Registrator::OpusCodecOptions& v);
    void show(std::string_view name, const Registrator::G722CodecOptions& v);
    void show(std::string_view name, const Registrator::AccountMediaSettings& m);
    void show(std::string_view name, const Registrator::PreferenceSnapshot& p);
    void showRecord(const Account& v);

    // Grows with each call and is not cleared, so one Writer serves for one record; recordText
    // makes a new one each time.
    std::string out;
};

// Applies `macro` to each argument (up to 256 of them).
#define FULL_RECORD_PARENS ()
// Each level passes its arguments through the level below four times, so the preprocessor rescans
// them at least 4 * 4 * 4 * 4 = 256 times, and each rescan lets FULL_RECORD_STEP take one more
// argument. A list too long for this leaves a stray FULL_RECORD_AGAIN behind, which does not
// compile, so such a list has to be split.
#define FULL_RECORD_EXPAND(...) FULL_RECORD_EXPAND4(FULL_RECORD_EXPAND4(FULL_RECORD_EXPAND4(FULL_RECORD_EXPAND4(__VA_ARGS__))))
#define FULL_RECORD_EXPAND4(...) FULL_RECORD_EXPAND3(FULL_RECORD_EXPAND3(FULL_RECORD_EXPAND3(FULL_RECORD_EXPAND3(__VA_ARGS__))))
#define FULL_RECORD_EXPAND3(...) FULL_RECORD_EXPAND2(FULL_RECORD_EXPAND2(FULL_RECORD_EXPAND2(FULL_RECORD_EXPAND2(__VA_ARGS__))))
#define FULL_RECORD_EXPAND2(...) FULL_RECORD_EXPAND1(FULL_RECORD_EXPAND1(FULL_RECORD_EXPAND1(FULL_RECORD_EXPAND1(__VA_ARGS__))))
#define FULL_RECORD_EXPAND1(...) __VA_ARGS__
// The __VA_OPT__ makes an empty list expand to nothing instead of calling `macro` with an empty
// argument.
#define FULL_RECORD_FOR_EACH(macro, ...) __VA_OPT__(FULL_RECORD_EXPAND(FULL_RECORD_STEP(macro, __VA_ARGS__)))
// Handles one argument and leaves a call for the rest. A macro is not expanded again inside its
// own expansion, so the recursion is put off: FULL_RECORD_AGAIN is not yet followed by a
// parenthesis when it is scanned, as FULL_RECORD_PARENS only becomes "()" afterwards. With (host,
// certificate) the first scan gives macro(host) FULL_RECORD_AGAIN ()(macro, certificate), and the
// next turns that tail into FULL_RECORD_STEP(macro, certificate), whose __VA_OPT__ is empty and
// ends the chain.
#define FULL_RECORD_STEP(macro, first, ...) macro(first) __VA_OPT__(FULL_RECORD_AGAIN FULL_RECORD_PARENS(macro, __VA_ARGS__))
#define FULL_RECORD_AGAIN() FULL_RECORD_STEP
// Needs a std::string `prefix` and the value `v` in scope, and must stand inside a Writer member,
// as it calls show unqualified. The line's name is the member's own spelling, so renaming a member
// also changes the kept text. The semicolon is part of the macro, which is why uses of
// FULL_RECORD_FIELDS have none.
#define FULL_RECORD_SHOW(field) show(prefix + #field, v.field);
#define FULL_RECORD_FIELDS(...) FULL_RECORD_FOR_EACH(FULL_RECORD_SHOW, __VA_ARGS__)

void Writer::show(std::string_view name, const Registrator::AccountValues::ClientCertificate& v) {
    const std::string prefix = std::string(name) + ".";
    FULL_RECORD_FIELDS(host, certificate)
}

void Writer::show(std::string_view name, const Registrator::AccountValues::HeaderRule& v) {
    const std::string prefix = std::string(name) + ".";
    // The field `name` expands to show(prefix + "name", v.name), so it does not clash with the
    // parameter `name`, which is used only for the prefix.
    FULL_RECORD_FIELDS(method, name, value, responseCode)
}

void Writer::show(std::string_view name, const Registrator::AccountValues::Route& v) {
    const std::string prefix = std::string(name) + ".";
    FULL_RECORD_FIELDS(host, transport)
}

void Writer::show(std::string_view name, const Rurezizer::WebService::Definition& v) {
    const std::string prefix = std::string(name) + ".";
    // The order of the list is the order of the lines. The texts are compared whole, so moving a
    // field here calls for the same move in the kept files.
    FULL_RECORD_FIELDS(url, postData, contentType, customHeaders, method, timeout, authUsername, authPassword, authType,
                       builtInBody, logging, badTokenStatusCode, logOutStatusCode, replacementMissingCode)
}

void Writer::show(std::string_view name, const Registrator::OpusCodecOptions& v) {
    const std::string prefix = std::string(name) + ".";
    FULL_RECORD_FIELDS(Bandwidth, Complexity, BitRateInBitsPerSecond, ExpectedPacketLossInPercents, SetComplexity,
                       SetBitRate, UseInbandFec, UseDtx, UseVbr)
}

void Writer::show(std::string_view name, const Registrator::G722CodecOptions& v) {
    const std::string prefix = std::string(name) + ".";
    FULL_RECORD_FIELDS(implementation, shiftValue, squelchEnabled)
}

void Writer::show(std::string_view name, const Registrator::AccountMediaSettings& v) {
    const std::string prefix = std::string(name) + ".";
    // Members that are structs or lists extend the dotted name through their own overloads: for a
    // value called `m`, the Opus options come out as "m.opusOptions.Bandwidth=..." and so on down
    // that struct's list.
    FULL_RECORD_FIELDS(codecOrder, videoCodecOrder, ptime, forcePtime, honorTheirCodecList, jbMinDelay, jbMaxDelay,
                       videoMinKbps, videoMaxKbps, videoDims, videoFPS, videoKeyFrameIntervalSeconds, autoSendVideo,
                       autoReceiveVideo, maxAutomaticDownloadContentSize, opusOptions, g722Options)
}

// Used twice, for writing the snapshot and for the test that changes one field at a time. A member
// added to PreferenceSnapshot must be added here too, or neither would notice it, and its type
// needs both a show and a change overload.
#define PREFERENCE_SNAPSHOT_FIELDS                                                                                \
    firstText, natBridgeUsername, natBridgePassword, instSalt, flag, preferBase256Sas, zrtpAcceptableSecurityLevel,   \
        keyAgreementEnablePreShared, keyAgreementEnableECC, zrtpMaxRetransmissionCount, zrtProtocolTimeout, icm,      \
        sdesEnabledCipherSuites, sdesDisabledCipherSuites, minRsaKeySize, minDhKeySize, dtlsEnabledCipherSuites,      \
        dtlsDisabledCipherSuites, dtlsEnabledNamedGroups, dtlsDisabledNamedGroups, dtlsEnabledSignatureSchemes,       \
        dtlsDisabledSignatureSchemes, maxDtlsVersion, minDtlsVersion, zrtpEnabledKeyAgreements,                       \
        zrtpDisabledKeyAgreements, zrtpEnabledAuthentications, zrtpDisabledAuthentications, zrtpEnabledCiphers,       \
        zrtpDisabledCiphers, lastText1, lastText2

void Writer::show(std::string_view name, const Registrator::PreferenceSnapshot& v) {
    const std::string prefix = std::string(name) + ".";
    // The list macro is expanded while it is still an argument, before FULL_RECORD_STEP splits it
    // at the commas, so the fields arrive one by one and not as a single name.
    FULL_RECORD_FIELDS(PREFERENCE_SNAPSHOT_FIELDS)
}

// The id and the document are reached through accessors and so are written by hand; of the
// document only the number of top-level nodes is shown, not its content. The empty prefix leaves
// the record's own fields with plain names. The fields come in three lists, each of which must
// stay within what FULL_RECORD_FOR_EACH can take, and a field missing from them is not checked at
// all.
void Writer::showRecord(const Account& v) {
    show("id", v.id());
    show("document.children", static_cast<std::int32_t>(v.document().nodes.size()));
    const std::string prefix;
    // Identity, registration and SIP behaviour
    FULL_RECORD_FIELDS(
        kind, clientCertificate, clientCertificates, title, userDisplayName, authUsername, username, password, host,
        proxy, STUN, defaultStunServer, listeningPort, allowedAttachments, ignoreSymmetricNat,
        symmetricNatSubstituteAddress, rtpPortRangeStart, rtpPortRangeEnd, expires, subscriptionExpires,
        usernameMatchingSpec, expiresRefreshFactor, useSameFromTagInRegisterRequests, contactIP, keepAlive,
        keepAliveOnPelso, icm, pushNAT, pushDebug, pushVoicemail, pushBlockReg, outgoingCallsThroughPelso,
        allowDiversionHeader, allowDiversionHeaderMatching, transport, pelsoMustUnregister, dtmfOrder, dtmfAll,
        balanceCheckIntervalInSeconds, balanceCheckDelayInSeconds, sendAuthenticationPreemptively, userCallerId,
        userCallerIdMethod, voiceMailNumber, voiceMailSubscriptionUsername, forcedContact, subscribeForVoicemail,
        blfMonitoredListUri, customActionUrl, enableSdesOverUnencryptedChannel, preferLongerAuthenticationTags,
        freeswitchZrtpCompatibility, includeRtpmapForWellKnownCodecs, includeAllAcceptableCodecsInAnswers,
        sdesIncoming, sdesOutgoing, zrtpIncoming, zrtpOutgoing, dtlsIncoming, dtlsOutgoing,
        dtlsCertificateAndPrivateKey, dtlsCertificateType, dtlsCertificateEllipticCurve,
        dtlsUseRtpSavpTransportByDefault, presenceMethod, contactListStorage, xcapUrl, xcapUsesSipAuth, xcapUsername,
        xcapPassword, xcapUserIdentifier, xcapResourceListDoc, xcapPresenceRulesDoc, xcapRlsServicesDoc,
        xcapResourceListAuid, xcapPresenceRulesAuid, xcapRlsServicesAuid, xcapDefaultSubscribeListName,
        xcapDefaultSubscribeListUri, xcapRlsVariant, zortaHost, zortaPort, msrp_host, msrpUsesSipAuth, msrpUsername,
        msrpPassword, msrpUsesTcp, durationAccounting, pushInfoInRegister, useGruu, gruuUuid, gruuRegId,
        periodicRingtonePeriod, periodicRingtone, morvaneMediaUploadUrl, cth_contact_title, zrtpMitm,
        displayCacheMismatchInMitm, zrtpCallerIdFeature, enableWmsSemantic, enableRtcpMux,
        enableReinviteOnSuddenIncomingPacketLoss, enablePacketLossSimulator, packetLossSimulatorProbability,
        packetLossSimulatorMinBurstSize, packetLossSimulatorMaxBurstSize, enableRtpJitterBufferLogging,
        enableRtpJitterBufferLegacyShrink, enableRtpConsolidatedInputLogging, rtpLoggedFirstPacketsCount,
        useLegacySipStreamChannel, useDiscoveredNamesToVerifyCertificates, knownAddresses, udpFromUnknownAddresses,
        udpPingsToAllKnownAddresses, enableSipViaAlias, callWaiting, callPickupPrefix, callPickupMethod, trackingId,
        X_Intercom_Hash, jaxterMessagingEnabled, revavConferencingServicesLogging, overrideGlobalSsidLists,
        allowedWifiSsids, disallowedWifiSsids, networkConstraint, diversionHeaderToDisplay,
        isComposingRefreshInterval, acceptedMessageContentTypes, enableDispositionNotifications,
        msgLocalDeleteSupported, msgRemoteDeleteSupported, msgDeleteTrusted, maxMessageBodySize,
        rfc2833EnforceDurationIn8KHzTimestampUnits, rfc2833NegotiateOnly8kHzClockRate, rfc2833Volume,
        ignoreRfc7714Errata4938, enableOpportunisticSrtp, vintelImageResolution, vintelMaxImageSizeInKilobytes,
        vintelMaxUploadSizeInKilobytes, enableRemoteControlViaNotify, useDialogId)
    // Provisioning, servers, forwarding, media and web services
    FULL_RECORD_FIELDS(
        extProvInterval, extProvType, bsftDeviceProfile, bsftConfigFileName, initialProvisioning, extProv,
        ciscoRegisterRefresh, ciscoHold, ciscoModelId, ciscoSessionPersistency, ciscoRedundantRouteSets,
        ciscoPauseBetweenActiveServerSelectionCycles, ciscoPauseBetweenStandbyServerSelectionCycles,
        ciscoPauseBetweenStandbyServerVerificationCycles, ciscoPauseBetweenFallbackServerSelectionCycles,
        ciscoTransportErrorMinReactionDelay, ciscoTransportErrorMaxReactionDelay,
        additionalResponseCodesForCalledPartyBusy, additionalResponseCodesForUnauthorized, outboundProxy_enabled,
        outboundProxy_host, outboundProxy_transport, pelsoRegServer, immediateDnd,
        incomingCallResponseOnDoNotDisturbCode, incomingCallResponseOnDoNotDisturbPhrase,
        incomingCallNotAnsweredMaxAgeOnPelsoInSeconds, vpnStartupUrl, forwardingEnabled, forwardingNumber,
        forwardingNoAnswerEnabled, forwardingNoAnswerNumber, forwardingBusyEnabled, forwardingBusyNumber,
        STUNUsername, STUNPassword, allowMessage, uriSchemeForNumbers, useGSM0338, customHeaderRules,
        keepAlivePeriod, rememberRegistrationState, staleVia, restrictUserAgent, restrictServer, cth_enabled,
        cth_dialString, cth_ws_enabled, cth_ws_, smartContactsEnabled2, allowVideo, mediaWifi, media3G,
        remoteContact, outgoingRemoteContact, needsRegistrationToCallOut, natTraversal,
        iceMaxCandidatePairCountPerMediaStream, iceDefaultCandidateOrder, sendAudioBack,
        sendJustInCaseRtpPrimingPackets, maxNonceChangeCountWithoutStaleFlag,
        maxTimeToWaitForWorkingNetworkInMilliseconds, dfks, preferences, genericBalanceCheck, wcb_enabled, wcb_,
        pushTokenReporter, genericRateCheck, pushNotificationReporter, genericMediaUploader, genericWebAuthenticator,
        reportAccountRemoval, tarventoReportAccountRemoval, tarventoPushTokenReporter)
    // Answering, DNS, dialogs, SMS and the relay
    FULL_RECORD_FIELDS(
        sipInitiatedAutoAnswerEnabled, appInitiatedAutoAnswerEnabled, autoAnswerTimeoutInSeconds, escapeHash,
        allowDnsAaaa, allowDnsAaaaOnPelso, avoidNat64IfPossible, undoIpv6SipAlgIpv4MatchPrefixSizeInBits,
        undoIpv6SipAlgInSip, undoIpv6SipAlgInSdp, allowToHeaderMismatch, allowEarlySessionForIncomingCalls,
        allowEarlySessionUpdates, allowLiveOutgoingDataDuringOutgoingEarlySession, useAvpf, messagePreview,
        ignoreRemoteUserDomain, rateCheckMinNumberLength, createCallthroughContact,
        requiresRegistrationForOutgoingCalls, waitForRegistrationBeforeOtherRequests, waitForTransferConfirmation,
        honorAllowHeader, enableIncorrectLegacy2xxAckBehavior,
        enableRetryOnNetworkParametersChangeWhileInitiatingOutgoingCall, enableDnsNaptrForInterdomainCalls,
        enableChangingRemoteContactViaUpdateRequest, addressSubstitute_ipv4, siplibInterop, imssms_serviceCentreUri,
        imssms_serviceCentreNumber, imssms_nationalLanguageIdentifier, imssms_requestStatusReport,
        imssms_enableDataCodingUcs2, saveAndNotifyCallsAnsweredElseWhere, pelsoTransportErrorTimeout,
        pelsoFailCallsOnTunnelLost, pelsoIncomingCollectionRecovery, passAttTransferSourceCallerId,
        autoHangupOnSuccessfulTransfer, attTransferReferDirection, usernameForPelso, authUsernameForPelso,
        passwordForPelso, clientCertificateForPelso, pelsoHost, pelsoHostPrefixBitLength, pelsoTunnelHost,
        relayTransport, pelsoExpires)
}

// The value next to the given one.
void change(krel::string& v) { v.append(krel::string_ref("+")); }
// The overloads take non-const references, so nothing converts on the way in: a snapshot field of
// a type not covered here fails to compile instead of being changed as some other type. Each must
// leave a value that compares unequal to the one before.
void change(bool& v) { v = !v; }
void change(std::int32_t& v) { ++v; }
// Wraps around to stay within 0 to 4: 3 becomes 4, and 4 becomes 0.
void change(Rurezizer::IncomingCallsMode& v) { v.value = (v.value + 1) % 5; }

// The agents rebuild an account whose snapshot differs: a field the comparison skipped would keep
// settings made under the preferences before.
TEST(AccountFullRecord, EveryFieldOfThePreferenceSnapshotCounts) {
    // The common starting point; each field is changed in a fresh copy of it, so exactly one field
    // differs at a time.
    const Registrator::PreferenceSnapshot snapshot;
// The first check shows that the untouched copy is equal, without which the later inequality would
// prove nothing about this field. The comparison is then tried with the operands both ways round.
// The braces give each field its own `changed`, and the message names the field, since all the
// expansions share one source line.
#define SNAPSHOT_CHANGED(field)                                                                                       \
    {                                                                                                                 \
        Registrator::PreferenceSnapshot changed = snapshot;                                                           \
        EXPECT_TRUE(changed == snapshot) << #field;                                                                   \
        change(changed.field);                                                                                        \
        EXPECT_FALSE(changed == snapshot) << #field;                                                                  \
        EXPECT_FALSE(snapshot == changed) << #field;                                                                  \
    }
    FULL_RECORD_FOR_EACH(SNAPSHOT_CHANGED, PREFERENCE_SNAPSHOT_FIELDS)
#undef SNAPSHOT_CHANGED
}

#undef FULL_RECORD_FIELDS
#undef FULL_RECORD_SHOW

std::string recordText(const Account& account) {
    Writer w;
    w.showRecord(account);
    return w.out;
}

// The shared preferences the snapshot copies, each away from its default.
void setPreferences(Rurezizer::PreferenceKeys::LibtessaraSharedKeys& keys) {
    // Pointers to the common base let keys of different value types share one table, each being
    // set from text.
    const std::pair<::PreferenceKeys::BasicKey*, const char*> values[] = {
        {&keys.natBridge.username, "bridge-user"}, {&keys.natBridge.password, "bridge-pass"},
        {&keys.instSalt, "full-salt"}, {&keys.preferBase256Sas, "0"}, {&keys.zrtpAcceptableSecurityLevel, "ultra"},
        {&keys.keyAgreementEnablePreShared, "1"}, {&keys.keyAgreementEnableECC, "1"},
        {&keys.zrtpMaxRetransmissionCount, "17"}, {&keys.zrtProtocolTimeout, "23"}, {&keys.icm, "push"},
        {&keys.minRsaKeySize, "2048"}, {&keys.minDhKeySize, "1536"}, {&keys.minDtlsVersion, "1.1"},
        {&keys.maxDtlsVersion, "1.3"},
    };
    for (const auto& [key, text] : values)
        key->setStringValue(text);
    // Numbers the list keys in the order below, from "suite-1" for sdesEnabledCipherSuites to
    // "suite-14" for zrtpDisabledCiphers. As no two share a text, a snapshot that mixed up two
    // lists, such as enabled and disabled, would show. Add new keys at the end, since one put in
    // the middle renumbers those after it and changes the kept text.
    int n = 0;
    for (auto* key : {&keys.sdesEnabledCipherSuites, &keys.sdesDisabledCipherSuites, &keys.dtlsEnabledCipherSuites,
                      &keys.dtlsDisabledCipherSuites, &keys.dtlsEnabledNamedGroups, &keys.dtlsDisabledNamedGroups,
                      &keys.dtlsEnabledSignatureSchemes, &keys.dtlsDisabledSignatureSchemes,
                      &keys.zrtpEnabledKeyAgreements, &keys.zrtpDisabledKeyAgreements,
                      &keys.zrtpEnabledAuthentications, &keys.zrtpDisabledAuthentications, &keys.zrtpEnabledCiphers,
                      &keys.zrtpDisabledCiphers})
        key->setStringValue(krel::string(std::string_view("suite-" + std::to_string(++n))));
}

// A full account, and a bare one whose every field keeps the default its missing key leaves.
TEST(AccountFullRecord, EveryFieldReadsAsKept) {
    struct Case {
        const char* document; // a file under data/, or the document itself
        bool preferencesSet;
        const char* kept;
    } cases[] = {
        {"account_full.xml", true, "account_full_record.txt"},
        {"<account id=\"bare\"/>", false, "account_bare_record.txt"},
    };
    for (const Case& c : cases) {
        // Names the case in each failure message, as both cases run through the same lines.
        SCOPED_TRACE(c.kept);
        // A leading '<' marks the document itself; anything else is taken as a file name under
        // data/.
        const std::string document = c.document[0] == '<' ? std::string(c.document) : fileText(dataPath(c.document));
        // Stops the test on an unreadable file, before a parse failure could hide the cause. Being
        // fatal, it also skips the cases that follow.
        ASSERT_FALSE(document.empty());
        // The order of these locals matters for lifetimes: the text outlives the tree, the ring
        // outlives the keys, and all of them outlive the accounts built further down.
        krel::xml::tree tree;
        ASSERT_TRUE(tree.parse_keeping_leaf_text(krel::string_ref(document)));
        // New for each case, so the preferences set for the full account do not carry over into
        // the bare one, which has to show defaults.
        prefs_test::MemoryContainer ring;
        Rurezizer::PreferenceKeys::LibtessaraSharedKeys keys{ring, {}};
        if (c.preferencesSet)
            setPreferences(keys);
        // Fixed values, the same for both cases, so that whatever the record takes from its
        // environment is the same on every machine and run. Changing them may call for new kept
        // texts.
        const Registrator::AccountEnvironment environment{krel::string("de-AT"), krel::string("0123456789abcdef"),
                                                          krel::string("Softphone/1.0"), 7};
        const Account account(tree, keys, environment);
        const std::string actual = recordText(account);
        // A kept file that cannot be read comes back empty and ends up here as well, so the text
        // for a new case can be taken from the file written below, once its lines have been
        // checked.
        if (actual != fileText(dataPath(c.kept))) {
            const std::string written = ::testing::TempDir() + c.kept;
            // The stream is a temporary that is closed at the end of this statement, so the file
            // is complete before the failure names it. The failure is not fatal: the copy and move
            // checks and the next case still run.
            std::ofstream(written, std::ios::binary) << actual;
            ADD_FAILURE() << "the record reads otherwise than kept; it reads as " << written;
        }
        // A copy and a move carry every field.
        Account copy(account);
        // Compared with the text just read and not with the kept file, so a record that reads
        // differently does not also fail here; only a field lost in copying does.
        EXPECT_EQ(recordText(copy), actual);
        // Takes its content from `copy`, which is not read again after this, and leaves `account`
        // as it was.
        const Account moved(std::move(copy));
        EXPECT_EQ(recordText(moved), actual);
    }
}

} // namespace
