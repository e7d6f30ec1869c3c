// One account's typed settings, read in one pass from its account document and the shared
// preferences. Each field is named after the document key it comes from (a key's "." and "-" become
// "_"); a key that is missing or does not parse leaves the field at its default. The record keeps its
// own copy of the whole document for the keys it does not model.
//
// The record describes one version of the document: an account change gives a new record. It has no
// virtual operations and holds every value it reads.
//
// A plain value; not synchronised.
#pragma once

#include <cstdint>

#include "krel_array.h"
#include "krel_shared_ptr.h"
#include "krel_network_address.h"
#include "krel_peer_address.h"
#include "krel_string.h"
#include "krel_xml_tree.h"
#include "shared/Contacts/IncomingCallsMode.h"
#include "shared/Registrator/AccountValues.h"
#include "shared/WebService/Definition.h"

// Codec, media, relay and XMPP settings, dump and comparison, number rewriting
#include "Rtp_Common.h"
#include "Rtp_Settings.h"

namespace Rurezizer::PreferenceKeys {
class LibtessaraSharedKeys;
}
namespace Rurezizer::Mergeable {
class MergedTree;
}
namespace NumberRewriting {
class Rewriter;
class Context;
}

namespace Registrator {

struct SipUserAgentSettings;

// Codec, media, relay and XMPP settings, dump and comparison, number rewriting
class CodecOrder;
struct XmppUserAgentSettings;

// The Opus encoder options of one kind of network: bandwidth (a sample rate), complexity, bit rate,
// expected loss, whether complexity and bit rate are given, FEC, DTX, VBR.
using OpusCodecOptions = Rtp::CodecOptions::Opus;

struct G722CodecOptions {
    Rtp::G722Implementation implementation = Rtp::G722Implementation::Itu;
    std::int32_t shiftValue = 2;
    bool squelchEnabled = false;

    friend bool operator==(const G722CodecOptions&, const G722CodecOptions&) = default;
};

// The global preferences that settings derived from a record read when they are derived (not when the
// record is built): the forced audio packet time, the local relay's HTTP port and the application's
// incoming-call mode.
struct CurrentPreferences {
    std::int32_t audioPacketFragmentation = 0;
    std::int32_t localPelsoHttpListeningPort = 5000;
    std::int32_t localPelsoListeningPort = 4998;
    Rurezizer::IncomingCallsMode icm{1};

    static CurrentPreferences take(const Rurezizer::PreferenceKeys::LibtessaraSharedKeys& keys);
    // The SDK's shared keys once they are loaded; the defaults above without them.
    static CurrentPreferences current();
};

// An XMPP address: local part, domain, resource.
struct XmppAddress {
    krel::string localPart;
    krel::string domain;
    krel::string resource;
};

// What the VoIP test bench probes of the relay.
struct RelayTestEndpoint {
    krel::string transport;
    krel::network::address address;
    std::int32_t prefixLengthInBits = 0;
    bool notTls = true;
    bool tls = false;
    bool alwaysSet = true;
    std::uint16_t port = 0;
    std::uint16_t secondPort = 0;
    std::uint16_t thirdPort = 0;
};

// What an account's settings take from outside the document and the preferences: the locale's
// language tag (Accept-Language rule), the device identity (GRUU instance), the SIP User-Agent text
// and the UTC day of the month (local UDP port). `fromServices` asks the SDK's services and the clock.
struct AccountEnvironment {
    krel::string languageTag;
    krel::string deviceIdentity;
    krel::string userAgent;
    std::int32_t utcDayOfMonth = 1;

    static AccountEnvironment fromServices(const krel::xml::tree& account);
};

// Kinds of account, from the root's "type" attribute.
enum class AccountKind : std::int32_t { Unknown = 0, Sip = 1, Xmpp = 2, Gsm = 3 };

// The global preferences an account's media security and incoming-call handling follow, copied when
// the record is built so that everything derived from one record sees one set of values.
struct PreferenceSnapshot {
    krel::string firstText;
    krel::string natBridgeUsername;
    krel::string natBridgePassword;
    krel::string instSalt;
    bool flag = false;
    bool preferBase256Sas = true;
    // 0 low, 1 high, 2 ultra high, 3 custom (the enabled/disabled lists below apply).
    std::int32_t zrtpAcceptableSecurityLevel = 1;
    bool keyAgreementEnablePreShared = false;
    bool keyAgreementEnableECC = false;
    std::int32_t zrtpMaxRetransmissionCount = 10;
    std::int32_t zrtProtocolTimeout = 15;
    Rurezizer::IncomingCallsMode icm{1};
    krel::string sdesEnabledCipherSuites, sdesDisabledCipherSuites;
    std::int32_t minRsaKeySize = 0, minDhKeySize = 0;
    krel::string dtlsEnabledCipherSuites, dtlsDisabledCipherSuites;
    krel::string dtlsEnabledNamedGroups, dtlsDisabledNamedGroups;
    krel::string dtlsEnabledSignatureSchemes, dtlsDisabledSignatureSchemes;
    krel::string maxDtlsVersion = krel::string("1.2");
    krel::string minDtlsVersion = krel::string("1.0");
    krel::string zrtpEnabledKeyAgreements, zrtpDisabledKeyAgreements;
    krel::string zrtpEnabledAuthentications, zrtpDisabledAuthentications;
    krel::string zrtpEnabledCiphers, zrtpDisabledCiphers;
    krel::string lastText1, lastText2;

    static PreferenceSnapshot take(const Rurezizer::PreferenceKeys::LibtessaraSharedKeys& keys);
    // Field by field, stopping at the first difference.
    friend bool operator==(const PreferenceSnapshot& a, const PreferenceSnapshot& b) noexcept;
};

// The preference's boolean reading ("1" or "on" in any case) and the ZRTP level's reading.
bool preferenceBoolean(std::string_view text) noexcept;
std::int32_t zrtpSecurityLevel(std::string_view text) noexcept;

// The media settings of one kind of network (Wi-Fi, or cellular).
struct AccountMediaSettings {
    krel::string codecOrder;
    krel::string videoCodecOrder;
    std::int32_t ptime = 20;
    bool forcePtime = true;
    bool honorTheirCodecList = true;
    std::int32_t jbMinDelay = 30;
    std::int32_t jbMaxDelay = 900;
    std::uint32_t videoMinKbps = 1890;
    std::uint32_t videoMaxKbps = 3780;
    // "sqcif" 1 ... "1080p" 8.
    std::int32_t videoDims = 6;
    std::int32_t videoFPS = 15;
    std::int32_t videoKeyFrameIntervalSeconds = 0;
    std::int32_t autoSendVideo = 0;
    std::int32_t autoReceiveVideo = 0;
    std::int32_t maxAutomaticDownloadContentSize = -1;
    // Codec options
    OpusCodecOptions opusOptions;
    G722CodecOptions g722Options;
};

// "sqcif" 1, "qcif" 2, "cif" 3, "vga" 4, "cif4" 5, "720p" 6, "cif16" 7, "1080p" 8 (case ignored); 0
// for any other text.
std::int32_t pictureSize(std::string_view text) noexcept;

class Account {
public:
    enum class DiversionHeaderToDisplayType : std::int32_t { First = 0, Latest = 1 };

    // A record holding only an identifier, for choosing agents by account.
    Account() = default;
    explicit Account(krel::string id);
    // Reads every key; never fails on content.
    Account(const krel::xml::tree& document, const Rurezizer::PreferenceKeys::LibtessaraSharedKeys& keys,
            const AccountEnvironment& environment = AccountEnvironment());
    // The same from a merged account document (its root element).
    Account(const Rurezizer::Mergeable::MergedTree& document, const Rurezizer::PreferenceKeys::LibtessaraSharedKeys& keys,
            const AccountEnvironment& environment = AccountEnvironment());

    // Made once, in Account.cpp: the record has some 270 fields, and every file that copied or moved
    // one compiled the whole of it again (about 0.4 GiB of a sanitized compile each).
    Account(const Account&);
    Account& operator=(const Account&);
    Account(Account&&) noexcept;
    Account& operator=(Account&&) noexcept;
    ~Account();

    // The identifier and incoming-call mode of an account's settings tree alone, for the incoming-call
    // policy: the root's "id" and its "icm" field ("auto" takes the application's mode
    // `applicationMode`; an absent field, like any unknown text, reads "off").
    static Account fromSettings(const krel::xml::tree& root, Rurezizer::IncomingCallsMode applicationMode);

    const krel::string& id() const noexcept { return _id; }
    Rurezizer::IncomingCallsMode incomingCallsMode() const noexcept { return icm; }
    const krel::xml::tree& document() const noexcept { return _document; }
    // Puts `node` in place of the document's first child of its name (appended when there is none),
    // for values the record does not model, such as the saved registration state: no field is read
    // again.
    void replaceDocumentChild(const krel::xml::tree& node);
    const AccountEnvironment& environment() const noexcept { return _environment; }

    // The bundle the account's SIP user agent is created from.
    krel::auto_ptr<SipUserAgentSettings> createSipSettings() const;

    struct StunServer {
        krel::string server;
        krel::string username;
        krel::string password;
    };
    // `STUN` with its credentials, else the default STUN text, else the built-in STUN host (a setting,
    // empty on this platform).
    StunServer stunServer() const;
    // ((first two SHA-1 bytes of "selector:text" + UTC day) mod 8192) + 1024.
    std::uint16_t localSipPortFromSelector(std::string_view text) const;
    // Trims the text; a text that is not empty and not a port becomes the default's decimal text.
    static bool normalizeListeningPort(krel::string& text, std::uint16_t defaultPort);

    // The built-in STUN host used when an account names none; empty here.
    static krel::string builtInStunServer();

    // ---- Codec, media, relay and XMPP settings, dump and comparison, number rewriting ----

    // The stored audio codec order: every entry "107" removed when the text holds those characters.
    static krel::string cleanCodecOrder(std::string_view text);
    // The codec options under a key prefix ("opusOptions.", "g722Options3G.", ...) of the document,
    // over the options given; absent keys leave their fields.
    void readOpusOptions(std::string_view prefix, OpusCodecOptions& options) const;
    void readG722Options(std::string_view prefix, G722CodecOptions& options) const;

    // The media settings of the account's calls, with the current preferences and the process's
    // codecs. A forced packet time preference is written into the record's packet-time fields.
    void fillMediaSettings(Rtp::Settings& settings);
    // The same from given codecs and preferences; the record is left as it is (the forced packet time
    // applies to the settings only).
    void fillMediaSettings(Rtp::Settings& settings, const CodecOrder& codecs, const CurrentPreferences& preferences) const;
    void fillNatTraversal(Rtp::Settings::NatTraversal& nat) const;
    // A packet time above 0 becomes both packet times, enforced.
    void applyPacketTimePreference(std::int32_t audioPacketFragmentation) noexcept;

    // Relay credentials and addresses
    const krel::string& pelsoUsername() const noexcept { return usernameForPelso.empty() ? username : usernameForPelso; }
    const krel::string& pelsoAuthUsername() const noexcept {
        return authUsernameForPelso.empty() ? authUsername : authUsernameForPelso;
    }
    const krel::string& pelsoPassword() const noexcept { return passwordForPelso.empty() ? password : passwordForPelso; }
    krel::string pelsoClientCertificate() const;
    krel::string pushProxyOrProxy() const;
    bool isLocalPelso() const noexcept;
    bool keepAliveOnPelsoInEffect() const noexcept { return isLocalPelso() || keepAliveOnPelso; }
    krel::string pelsoRegistrationServer(const CurrentPreferences& preferences = CurrentPreferences::current()) const;
    krel::string pelsoHostPrefix() const;
    krel::network::address pelsoHostAddress(const CurrentPreferences& preferences = CurrentPreferences::current()) const;
    krel::network::address pelsoTunnelHostAddress(const CurrentPreferences& preferences = CurrentPreferences::current()) const;
    krel::string pelsoTransport() const;
    RelayTestEndpoint pelsoTestEndpoint(const CurrentPreferences& preferences = CurrentPreferences::current()) const;
    // The relay's registration host when the account names none: nothing on this platform.
    static krel::string builtInPelsoRegistrationServer();

    // XMPP
    krel::auto_ptr<XmppUserAgentSettings> createXmppSettings() const;
    XmppAddress xmppAddressOf(const ::NumberRewriting::Rewriter& rewriter, const krel::generic_peer_address& target) const;
    XmppAddress xmppAddressOf(const ::NumberRewriting::Rewriter& rewriter, const krel::generic_peer_address& target,
                              const ::NumberRewriting::Context& context) const;

    // One Info entry "Account dump" with the connection settings; no secret in it.
    void dump() const;
    // The dump's fields, in order, as names and texts.
    krel::array<std::pair<krel::string, krel::string>> dumpFields(const CurrentPreferences& preferences) const;
    // Whether the agents may keep what they built from `other`: the keys the SDK writes back while it
    // runs are not compared.
    bool isSameAs(const Account& other) const;

    // Number rewriting with the account's own rules (its "rewriting" element), read anew for every call.
    krel::string rewriteNumber(std::string_view number, const ::NumberRewriting::Context& context) const;
    krel::string dialTargetText(const ::NumberRewriting::Rewriter& rewriter, const krel::generic_peer_address& target,
                                const ::NumberRewriting::Context& context) const;
    bool rewriteDialsOut(std::string_view number, bool& parameterIsOne) const;
    bool rewriteDialAction(std::string_view number, krel::string& dialAction) const;
    bool rewriteLocationPolicy(std::string_view number, krel::string& policy) const;
    bool rewriteRecordsCall(std::string_view number) const;

private:
    krel::xml::tree _document;
    AccountEnvironment _environment;
    krel::string _id;

public:
    AccountKind kind = AccountKind::Sip;

    // Identity and credentials
    krel::string clientCertificate;
    krel::array<AccountValues::ClientCertificate> clientCertificates;
    krel::string title;
    krel::string userDisplayName;
    krel::string authUsername;
    krel::string username;
    krel::string password;
    krel::network::address host;
    krel::network::address proxy;
    krel::string STUN;
    krel::string defaultStunServer;
    krel::string listeningPort;
    krel::string allowedAttachments;
    bool ignoreSymmetricNat = false;
    krel::network::address symmetricNatSubstituteAddress;
    std::uint16_t rtpPortRangeStart = 10000;
    std::uint16_t rtpPortRangeEnd = 65530;

    // Registration and SIP behaviour
    krel::string expires;
    krel::string subscriptionExpires;
    krel::string usernameMatchingSpec;
    std::int32_t expiresRefreshFactor = 100;
    bool useSameFromTagInRegisterRequests = false;
    krel::string contactIP;
    bool keepAlive = false;
    bool keepAliveOnPelso = false;
    Rurezizer::IncomingCallsMode icm{3};
    bool pushNAT = true;
    bool pushDebug = false;
    bool pushVoicemail = false;
    bool pushBlockReg = false;
    bool outgoingCallsThroughPelso = false;
    bool allowDiversionHeader = false;
    bool allowDiversionHeaderMatching = false;
    krel::string transport;
    bool pelsoMustUnregister = false;
    krel::string dtmfOrder;
    bool dtmfAll = false;
    std::int32_t balanceCheckIntervalInSeconds = 300;
    std::int32_t balanceCheckDelayInSeconds = 5;
    bool sendAuthenticationPreemptively = true;
    krel::string userCallerId;
    krel::string userCallerIdMethod;
    krel::string voiceMailNumber;
    krel::string voiceMailSubscriptionUsername;
    krel::string forcedContact;
    bool subscribeForVoicemail = true;
    krel::string blfMonitoredListUri;
    krel::string customActionUrl;
    bool enableSdesOverUnencryptedChannel = false;
    bool preferLongerAuthenticationTags = false;
    bool freeswitchZrtpCompatibility = false;
    bool includeRtpmapForWellKnownCodecs = false;
    bool includeAllAcceptableCodecsInAnswers = false;
    krel::string sdesIncoming, sdesOutgoing, zrtpIncoming, zrtpOutgoing, dtlsIncoming, dtlsOutgoing;
    krel::string dtlsCertificateAndPrivateKey;
    krel::string dtlsCertificateType;
    krel::string dtlsCertificateEllipticCurve;
    bool dtlsUseRtpSavpTransportByDefault = false;
    // 0 none, 1 publish, 2 p2p.
    std::int32_t presenceMethod = 0;
    krel::string contactListStorage;
    krel::string xcapUrl;
    bool xcapUsesSipAuth = true;
    krel::string xcapUsername, xcapPassword, xcapUserIdentifier, xcapResourceListDoc, xcapPresenceRulesDoc,
        xcapRlsServicesDoc, xcapResourceListAuid, xcapPresenceRulesAuid, xcapRlsServicesAuid,
        xcapDefaultSubscribeListName, xcapDefaultSubscribeListUri;
    bool xcapRlsVariant = false;
    krel::string zortaHost;
    krel::string zortaPort;
    krel::string msrp_host;
    bool msrpUsesSipAuth = true;
    krel::string msrpUsername;
    krel::string msrpPassword;
    bool msrpUsesTcp = false;
    krel::string durationAccounting;
    bool pushInfoInRegister = false;
    bool useGruu = false;
    krel::string gruuUuid;
    krel::string gruuRegId;
    std::int32_t periodicRingtonePeriod = 0;
    krel::string periodicRingtone;
    krel::string morvaneMediaUploadUrl;
    krel::string cth_contact_title;
    bool zrtpMitm = true;
    bool displayCacheMismatchInMitm = true;
    bool zrtpCallerIdFeature = true;
    bool enableWmsSemantic = false;
    bool enableRtcpMux = false;
    bool enableReinviteOnSuddenIncomingPacketLoss = true;
    bool enablePacketLossSimulator = false;
    float packetLossSimulatorProbability = 0.1f;
    std::int32_t packetLossSimulatorMinBurstSize = 1;
    std::int32_t packetLossSimulatorMaxBurstSize = 10;
    bool enableRtpJitterBufferLogging = false;
    bool enableRtpJitterBufferLegacyShrink = true;
    bool enableRtpConsolidatedInputLogging = false;
    std::int32_t rtpLoggedFirstPacketsCount = 100;
    bool useLegacySipStreamChannel = false;
    bool useDiscoveredNamesToVerifyCertificates = false;
    AccountValues::KnownAddresses knownAddresses;
    bool udpFromUnknownAddresses = false;
    bool udpPingsToAllKnownAddresses = false;
    bool enableSipViaAlias = true;
    bool callWaiting = true;
    krel::string callPickupPrefix;
    krel::string callPickupMethod;
    krel::string trackingId;
    krel::string X_Intercom_Hash;
    bool jaxterMessagingEnabled = true;
    bool revavConferencingServicesLogging = false;
    bool overrideGlobalSsidLists = false;
    krel::string allowedWifiSsids;
    krel::string disallowedWifiSsids;
    krel::string networkConstraint;
    DiversionHeaderToDisplayType diversionHeaderToDisplay = DiversionHeaderToDisplayType::Latest;
    std::int32_t isComposingRefreshInterval = 0;
    krel::array<krel::string> acceptedMessageContentTypes;
    bool enableDispositionNotifications = false;
    bool msgLocalDeleteSupported = false;
    bool msgRemoteDeleteSupported = false;
    bool msgDeleteTrusted = false;
    std::int32_t maxMessageBodySize = 0;
    bool rfc2833EnforceDurationIn8KHzTimestampUnits = false;
    bool rfc2833NegotiateOnly8kHzClockRate = true;
    std::int32_t rfc2833Volume = 10;
    bool ignoreRfc7714Errata4938 = false;
    bool enableOpportunisticSrtp = false;
    std::int32_t vintelImageResolution = 0;
    std::int32_t vintelMaxImageSizeInKilobytes = 0;
    std::int32_t vintelMaxUploadSizeInKilobytes = 0;
    bool enableRemoteControlViaNotify = false;
    bool useDialogId = false;

    // External provisioning
    std::int32_t extProvInterval = 0;
    bool extProvType = false;
    krel::string bsftDeviceProfile;
    krel::string bsftConfigFileName;
    Rurezizer::WebService::Definition initialProvisioning;
    Rurezizer::WebService::Definition extProv;

    // Cisco registration
    bool ciscoRegisterRefresh = false;
    bool ciscoHold = false;
    krel::string ciscoModelId;
    bool ciscoSessionPersistency = false;
    AccountValues::RouteSetList ciscoRedundantRouteSets;
    std::int32_t ciscoPauseBetweenActiveServerSelectionCycles = 0;
    std::int32_t ciscoPauseBetweenStandbyServerSelectionCycles = 0;
    std::int32_t ciscoPauseBetweenStandbyServerVerificationCycles = 0;
    std::int32_t ciscoPauseBetweenFallbackServerSelectionCycles = 0;
    std::int32_t ciscoTransportErrorMinReactionDelay = 0;
    std::int32_t ciscoTransportErrorMaxReactionDelay = 0;

    krel::array<krel::string> additionalResponseCodesForCalledPartyBusy;
    krel::array<krel::string> additionalResponseCodesForUnauthorized;

    bool outboundProxy_enabled = false;
    krel::network::address outboundProxy_host;
    krel::string outboundProxy_transport;

    krel::string pelsoRegServer;
    bool immediateDnd = false;
    std::int32_t incomingCallResponseOnDoNotDisturbCode = 486;
    krel::string incomingCallResponseOnDoNotDisturbPhrase;
    std::int32_t incomingCallNotAnsweredMaxAgeOnPelsoInSeconds = 120;
    krel::string vpnStartupUrl;

    bool forwardingEnabled = false;
    krel::generic_peer_address forwardingNumber;
    bool forwardingNoAnswerEnabled = false;
    krel::generic_peer_address forwardingNoAnswerNumber;
    bool forwardingBusyEnabled = false;
    krel::generic_peer_address forwardingBusyNumber;

    krel::string STUNUsername;
    krel::string STUNPassword;
    bool allowMessage = false;
    krel::string uriSchemeForNumbers;
    bool useGSM0338 = false;
    krel::array<AccountValues::HeaderRule> customHeaderRules;
    std::int32_t keepAlivePeriod = 5;
    bool rememberRegistrationState = true;
    bool staleVia = false;
    krel::string restrictUserAgent;
    krel::string restrictServer;

    bool cth_enabled = false;
    krel::string cth_dialString;
    bool cth_ws_enabled = false;
    Rurezizer::WebService::Definition cth_ws_;

    bool smartContactsEnabled2 = false;
    bool allowVideo = true;
    AccountMediaSettings mediaWifi;
    AccountMediaSettings media3G;
    krel::string remoteContact;
    krel::string outgoingRemoteContact;
    bool needsRegistrationToCallOut = false;
    krel::string natTraversal;
    krel::string iceMaxCandidatePairCountPerMediaStream;
    krel::string iceDefaultCandidateOrder;
    bool sendAudioBack = true;
    bool sendJustInCaseRtpPrimingPackets = false;
    std::int32_t maxNonceChangeCountWithoutStaleFlag = 0;
    std::int32_t maxTimeToWaitForWorkingNetworkInMilliseconds = 15000;
    bool dfks = false;

    PreferenceSnapshot preferences;

    Rurezizer::WebService::Definition genericBalanceCheck;
    bool wcb_enabled = false;
    Rurezizer::WebService::Definition wcb_;
    Rurezizer::WebService::Definition pushTokenReporter;
    Rurezizer::WebService::Definition genericRateCheck;
    Rurezizer::WebService::Definition pushNotificationReporter;
    Rurezizer::WebService::Definition genericMediaUploader;
    Rurezizer::WebService::Definition genericWebAuthenticator;
    Rurezizer::WebService::Definition reportAccountRemoval;
    Rurezizer::WebService::Definition tarventoReportAccountRemoval;
    Rurezizer::WebService::Definition tarventoPushTokenReporter;

    bool sipInitiatedAutoAnswerEnabled = false;
    bool appInitiatedAutoAnswerEnabled = false;
    std::int32_t autoAnswerTimeoutInSeconds = 0;
    bool escapeHash = false;
    bool allowDnsAaaa = true;
    bool allowDnsAaaaOnPelso = false;
    bool avoidNat64IfPossible = true;
    std::int32_t undoIpv6SipAlgIpv4MatchPrefixSizeInBits = 24;
    bool undoIpv6SipAlgInSip = false;
    bool undoIpv6SipAlgInSdp = false;
    bool allowToHeaderMismatch = true;
    bool allowEarlySessionForIncomingCalls = false;
    bool allowEarlySessionUpdates = false;
    bool allowLiveOutgoingDataDuringOutgoingEarlySession = false;
    bool useAvpf = false;
    krel::string messagePreview;
    bool ignoreRemoteUserDomain = true;
    std::int32_t rateCheckMinNumberLength = 2;
    bool createCallthroughContact = true;
    bool requiresRegistrationForOutgoingCalls = false;
    bool waitForRegistrationBeforeOtherRequests = false;
    bool waitForTransferConfirmation = true;
    bool honorAllowHeader = false;
    bool enableIncorrectLegacy2xxAckBehavior = false;
    bool enableRetryOnNetworkParametersChangeWhileInitiatingOutgoingCall = true;
    bool enableDnsNaptrForInterdomainCalls = false;
    bool enableChangingRemoteContactViaUpdateRequest = true;
    krel::network::address addressSubstitute_ipv4;
    // 0 none, 1 Cisco, 2 IMS.
    std::int32_t siplibInterop = 0;

    krel::string imssms_serviceCentreUri;
    krel::string imssms_serviceCentreNumber;
    std::int32_t imssms_nationalLanguageIdentifier = 0;
    bool imssms_requestStatusReport = false;
    bool imssms_enableDataCodingUcs2 = true;

    bool saveAndNotifyCallsAnsweredElseWhere = true;
    std::int64_t pelsoTransportErrorTimeout = 15;
    bool pelsoFailCallsOnTunnelLost = true;
    bool pelsoIncomingCollectionRecovery = true;
    bool passAttTransferSourceCallerId = false;
    bool autoHangupOnSuccessfulTransfer = true;
    krel::string attTransferReferDirection;
    krel::string usernameForPelso;
    krel::string authUsernameForPelso;
    krel::string passwordForPelso;
    krel::string clientCertificateForPelso;
    krel::string pelsoHost;
    std::int32_t pelsoHostPrefixBitLength = 4;
    krel::string pelsoTunnelHost;
    // "tls" or "tcp", from the transport in effect.
    krel::string relayTransport;
    std::int32_t pelsoExpires = 60;
};

} // namespace Registrator
