// The SDK's shared key set: the preferences the SDK's own services read and watch. One set exists
// for each container that PreferenceKeysServiceImpl<LibtessaraSharedKeys> builds; consumers reach it
// through SdkServiceHolder::get<PreferenceKeysService<LibtessaraSharedKeys>>().keys() and through
// LibtessaraPrefKeyService.
//
// Each member is the key of the same name, declared (and so built and registered with the ring) in
// the order of the set's table; the names are what the settings file stores and must never change.
// After the last key come the groups (LibtessaraSharedKeysGroups.h), built in their declaration
// order with the same ring and destroyed, like the keys, last first.
// Read-only keys (ROKey) change only through default overrides. The constructor either builds every
// key or, when one throws (from the ring's addKey, a default that cannot be formatted, an
// allocation), destroys the keys built so far, last first, and passes the exception on with the
// failing key's context ("creating key %{}"): no partial key set exists.
//
// Secret-bearing keys (webAccessPIN, the OAuth tokens and client secrets) are recognised by their
// names (PreferenceKeys::isSecretKeyName) and never log their values.
//
// Thread: the thread that builds and destroys the container (the main thread); no lock.
#pragma once

#include "krel_array.h"
#include "krel_filesystem_path.h"
#include "krel_noncopyable.h"
#include "krel_shared_ptr.h"
#include "krel_small_string_map.h"
#include "krel_string.h"
#include "krel_xml_tree.h"

#include "shared/DialAction/DialActionType.h"
#include "shared/Contacts/ContactSourceType.h"
#include "shared/Contacts/IncomingCallsMode.h"
#include "shared/Media/RingerSetting.h"
#include "shared/PreferenceKeys/Key.h"
#include "shared/PreferenceKeys/KeyCollection.h"
#include "shared/PreferenceKeys/KeyRing.h"
#include "shared/PreferenceKeys/LibtessaraSharedKeysGroups.h"
#include "shared/PreferenceKeys/PreferenceKeysData.h"
#include "shared/Telephony/TelephonyService.h"

namespace Rurezizer::PreferenceKeys {

class LibtessaraSharedKeys final : public ::PreferenceKeys::KeyCollection {
public:
    template <class T> using Key = ::PreferenceKeys::Key<T>;
    template <class T> using ROKey = ::PreferenceKeys::ROKey<T>;

    // The telephony service may be empty (never resolved, or gone): the only default that asks it
    // is then built without it.
    LibtessaraSharedKeys(::PreferenceKeys::KeyRing& ring, krel::shared_ptr<Telephony::TelephonyService> telephony);
    ~LibtessaraSharedKeys() override;

    // The monthly call-statistics rollover, for the current month (1 to 12) of the process's clock
    // in UTC: when talkTimeMonth already holds it nothing is written; otherwise talkTimeMonth takes
    // the month, and this month's talk time and call count move into the previous month's keys and
    // are zeroed, in that order, each write validated and notifying as any text write does. The
    // totals stay as they are. The context runs it at the end of its initialisation and on every
    // change of the application's lifecycle state.
    void rollOverCallStatistics();

    // Interface and location
    Key<bool> showGSMButton;
    Key<krel::string> locationPolicy;
    Key<krel::string> regLocationPolicy;
    Key<krel::string> locationPermissionText;
    // Web access
    Key<bool> webAccessEnabled;
    Key<unsigned int> webAccessPort;
    Key<krel::string> webAccessPIN;
    // Call recording
    Key<bool> recordAllCalls;
    Key<bool> recordMultichannel;
    Key<int> deleteRecordedAudioAfterWeeks;
    Key<bool> recordWarningBeep;
    // Logging and capture
    Key<bool> sipTrafficLogging;
    Key<bool> sipMessageCapture;
    // Echo suppression, contacts, Bluetooth and network use
    Key<bool> echoSuppressionEnabled;
    Key<bool> echoSuppressionForSpeakerEnabled;
    Key<bool> echoSuppressionForHandsetEnabled;
    Key<bool> autoSearchContacts;
    Key<bool> showContactsWithoutNumber;
    Key<bool> supportBluetooth;
    Key<krel::string> wo;
    // Dialing state and ring tone
    Key<krel::string> lastDialedUri;
    Key<krel::string> nrTestingNumber;
    Key<krel::string> countryCode;
    Key<krel::string> areaCode;
    Key<krel::string> ringTone;
    // Call statistics
    Key<int> totalTalkTimeInSeconds;
    Key<int> prevMonthTalkTimeInSeconds;
    Key<int> thisMonthTalkTimeInSeconds;
    Key<int> prevMonthCallCount;
    Key<int> thisMonthCallCount;
    Key<int> totalCallCount;
    Key<int> talkTimeMonth;
    // Logs, web user agent and dial actions
    Key<bool> sanitizeLogs;
    Key<krel::string> webUserAgent;
    Key<krel::string> contactListDialActions;
    Key<krel::string> contactListDialActionsSmart;
    Key<krel::string> contactDetailDialActions;
    Key<krel::string> contactDetailDialActionsSmart;
    // Volume, quick dial and call handling
    Key<int> volumeBoostMicrophone;
    Key<int> volumeBoostPlayback;
    Key<Data::QuickdialMode> quickdialMode;
    Key<int> keypadVolume;
    Key<bool> autoAcceptTransfers;
    Key<bool> dnd;
    Key<bool> supportRemoteControl;
    // User agent, codecs and provider service
    Key<krel::string> userAgentOverride;
    ROKey<krel::string> allCodecs;
    ROKey<krel::string> allVideoCodecs;
    ROKey<krel::string> providerAPI;
    Key<bool> vmcheck;
    // DTMF
    Key<int> dtmfDuration;
    Key<int> dtmfGap;
    Key<int> dtmfPause;
    Key<int> dtmfAmplitude;
    // Forwarding and branding
    Key<bool> forwardingEnabled;
    Key<krel::string> forwardingNumber;
    Key<bool> adhocForwarding;
    Key<bool> showTarvento;

    // Certificates and ZRTP
    Key<bool> verifyCerts;
    Key<bool> preferBase256Sas;
    Key<krel::string> zrtpAcceptableSecurityLevel;
    Key<bool> keyAgreementEnablePreShared;
    Key<bool> keyAgreementEnableECC;
    Key<int> zrtpMaxRetransmissionCount;
    Key<int> zrtProtocolTimeout;
    // Network and quality of service
    Key<bool> noDNSCache;
    Key<bool> useLegacyRtpUdpSocket;
    Key<int> rtpTosByte;
    Key<int> videoRtpTosByte;
    Key<int> rtcpTosByte;
    Key<int> sipTosByte;
    // Incoming calls
    Key<IncomingCallsMode> icm;
    // Audio
    Key<bool> bnsIncoming;
    Key<bool> bnsOutgoing;
    Key<int> bnsOutgoingLevel;
    Key<int> bnsIncomingLevel;
    Key<bool> playDTMFEvenIfMuted;
    Key<float> agcf;
    Key<int> audioPacketFragmentation;
    // Web view, call interruption and interception
    Key<bool> allowWebViewPermissions;
    Key<krel::string> pgMode;
    Key<krel::string> sipCallInterruptionBehavior;
    ROKey<bool> noFlags;
    Key<krel::string> callInterceptPrefix;
    // Video
    Key<bool> autoSendVideo;
    Key<bool> autoReceiveVideo;
    // Push, relay and answering
    ROKey<bool> pelsoDisabled;
    ROKey<krel::string> pushAppIdPrefix;
    ROKey<bool> pushNotificationsEnabled;
    Key<bool> allowAutoAnswer;
    ROKey<bool> retryAfterForbidden;
    // Music on hold
    Key<krel::string> mohTone;
    Key<krel::filesystem2::path> mohFile;
    Key<bool> musicOnHoldEnabled;
    // Limits and flags
    ROKey<int> maxNumberOfConcurrentCalls;
    ROKey<krel::string> activationCode;
    ROKey<bool> isBusiness;
    Key<bool> norec;
    // TLS: the name lists' defaults follow the TLS layer's default options.
    Key<krel::string> tlsEnabledCipherSuites;
    Key<krel::string> tlsDisabledCipherSuites;
    Key<krel::string> tlsEnabledNamedGroups;
    Key<krel::string> tlsDisabledNamedGroups;
    Key<krel::string> tlsEnabledSignatureSchemes;
    Key<krel::string> tlsDisabledSignatureSchemes;
    Key<int> minRsaKeySize;
    Key<int> minDhKeySize;
    Key<krel::string> minTlsVersion;
    Key<krel::string> maxTlsVersion;

    // App rating, browser and reporting
    Key<bool> useSecureStorage;
    ROKey<bool> rateAppEnabled;
    ROKey<int> rateAfterCallCount;
    Key<bool> allowCallsWithoutMicrophone;
    Key<bool> externalBrowserTab;
    Key<krel::string> smartContactsVideoFilter;
    ROKey<krel::string> sentryDsn;
    Key<krel::string> invitationMode;
    // Media security: each Enabled key's default names the entries of its list that are on, its
    // Disabled twin those that are off, both following the media layer's own default lists.
    Key<krel::string> sdesEnabledCipherSuites;
    Key<krel::string> sdesDisabledCipherSuites;
    Key<krel::string> dtlsEnabledCipherSuites;
    Key<krel::string> dtlsDisabledCipherSuites;
    Key<krel::string> dtlsEnabledNamedGroups;
    Key<krel::string> dtlsDisabledNamedGroups;
    Key<krel::string> dtlsEnabledSignatureSchemes;
    Key<krel::string> dtlsDisabledSignatureSchemes;
    Key<krel::string> minDtlsVersion;
    Key<krel::string> maxDtlsVersion;
    Key<krel::string> zrtpEnabledKeyAgreements;
    Key<krel::string> zrtpDisabledKeyAgreements;
    Key<krel::string> zrtpEnabledAuthentications;
    Key<krel::string> zrtpDisabledAuthentications;
    Key<krel::string> zrtpEnabledCiphers;
    Key<krel::string> zrtpDisabledCiphers;
    // SMS tab, migration and ringing
    Key<Data::ShowSmsTabPolicy> showSmsTab;
    Key<int> lastMigr;
    Key<bool> vibrateDuringRinging;
    Key<RingerSetting> ringerSettingOverride;
    // Dial and message actions
    Key<DialAction::Id> dialActionOnTap;
    Key<DialAction::Id> dialActionOnDoubleTap;
    Key<DialAction::Id> dialActionOnLongPress;
    Key<DialAction::Id> messageActionOnTap;
    Key<DialAction::Id> messageActionOnDoubleTap;
    Key<DialAction::Id> messageActionOnLongPress;
    Key<DialAction::Id> gsmDialActionOnTap;
    Key<DialAction::Id> gsmDialActionOnDoubleTap;
    Key<DialAction::Id> gsmDialActionOnLongPress;
    // Cellular call option and network meter
    Key<bool> showGsmCallOption;
    Key<bool> networkMeterEnabled;
    Key<krel::string> networkMeterStun; // "host" or "host:port" (IPv6 in brackets); empty: no server
    Key<int> networkMeterPacketCount;
    Key<int> networkMeterTime;
    Key<int> networkMeterGracefulTime;
    Key<int> networkMeterCheckInterval;
    // Dual stack and user agreement: an empty eulaUrl means no agreement is required.
    Key<bool> enableDualStack;
    Key<bool> eulaAgreed;
    ROKey<krel::string> eulaUrl;
    // Installation, dialer and accounts. instSalt's default is drawn anew for every key set; the
    // settings file stores the first one it sees, and from then on that text is what the key reads.
    Key<krel::string> instSalt;
    ROKey<krel::string> editNumberField;
    ROKey<bool> sendReachabilityStatusHeader;
    Key<krel::string> iddPrefix;
    ROKey<bool> useLegacyStream;
    ROKey<bool> showDialerCallButtonAnimation;
    ROKey<int> maxAccounts;
    ROKey<bool> allowAccountsManagement;
    Key<bool> displayContactsWithoutNumbers;
    Key<bool> allowUserToEditThemes;
    Key<bool> allowDoubleTapToAnswer;
    // Do not disturb
    Key<krel::xml::tree> doNotDisturb;
    Key<bool> immediateDnd;
    Key<bool> showImmediateDnd;

    // Wi-Fi networks; the two names differ in their letter case, and stored files rely on both.
    Key<krel::string> allowedWiFiSSIDs;
    Key<krel::string> disallowedWifiSsids;
    // Contact search and event streams
    Key<bool> t9ContactsSearch;
    Key<int> minNumberSuffixForContactMatch;
    Key<bool> incomingEventsUpdateStreamParty;
    // Log sending and DTMF events
    Key<bool> showSendLogToTarvento;
    Key<int> rfc2833EventEndFrames;
    // Certificates and DNS
    Key<krel::string> trustedRootCerts;
    Key<bool> builtinCertStoreStrictValidation;
    Key<bool> builtinCertStoreAcceptSha1;
    Key<krel::string> customDnsServers;
    Key<int> builtinDnsClientMinTtlSeconds;
    Key<bool> preferPlatformDnsClient;
    // History storage and number formatting
    ROKey<krel::string> historyStorageType;
    ROKey<krel::small_string_map> iddFormattingMap;
    // Contacts. The contact-source lists take only names of the source type, so that every text
    // they hold reads back as a list.
    ROKey<bool> allowNativeContacts;
    Key<krel::array<Contacts::ContactSourceType>> contactSourceType;
    Key<krel::string> contactSortOrder;
    Key<krel::string> contactStorageLocale;
    Key<krel::array<Contacts::ContactSourceType>> syncContactSources;
    Key<krel::string> contactMatchOrder;
    Key<bool> followNativeSortOrder;
    Key<bool> smartContactsPermitted;
    // Voicemail, single sign-on and contact synchronisation. defaultCC is the calling code of the
    // system's location when the key set was built, or empty without a telephony service.
    ROKey<bool> longPress1CallsVoicemail;
    Key<krel::string> ssoHost;
    Key<krel::string> lastKnownSsoToken;
    Key<krel::string> contactSyncHost;
    ROKey<krel::string> defaultCC;
    Key<krel::string> contactIndexChecksum;
    ROKey<int> reqContactIndexVersion;
    Key<int> curContactIndexVersion;
    Key<krel::array<Contacts::ContactSourceType>> lastKnownContactSources;
    Key<krel::string> defaultUriDialAction;
    // Network behaviour
    Key<krel::string> networkChangeResetStrategy;
    Key<bool> openLinksInBrowserTab;
    Key<krel::string> networkConstraint; // any text: no validator
    ROKey<krel::string> peekPasswordOption;
    // Data collection and recording formats
    Key<bool> collectDiagnosticData;
    Key<bool> collectAnalyticsData;
    Key<krel::string> recordingFormat;
    Key<krel::string> voiceMessageFormat;
    Key<int> recordingOpusBitrate;
    // Call behaviour and application logs
    Key<bool> callBackUsingSameAccount;
    Key<bool> detectJailbreak;
    Key<bool> allowCommandPushes;
    Key<bool> showMissedCallNotifications;
    Key<int> maxApplicationLogCount;
    // Call rejection responses; the codes are SIP status codes held as texts.
    Key<krel::string> rejectHereCode;
    Key<krel::string> rejectHerePhrase;
    Key<krel::string> rejectEverywhereCode;
    Key<krel::string> rejectEverywherePhrase;
    // Messaging and web views
    Key<bool> messageAutoDeleteEnabled;
    Key<bool> messageProtectionEnabled;
    Key<bool> jaxterMessagingEnabled;
    Key<bool> webviewDebug;
    Key<bool> globalCookieJarForNetworkRequests;
    Key<krel::string> jaxterMessagingUIHost;
    Key<krel::string> jaxterMessagingManagementHost;
    Key<bool> jaxterMessagingSendProvisioningRequests;
    // Contact index logging, location policy timing, subscriptions and languages
    ROKey<bool> enableContactIndexLogging;
    Key<int> locationPolicyIntervalSeconds;
    // How long a call waits for its first position, in seconds; below 1 (or unreadable) waits 15.
    Key<int> locationPolicyWaitSeconds;
    Key<int> regLocationPolicyIntervalSeconds;
    Key<int> maxActiveSipSubscribeTransactions;
    ROKey<krel::array<krel::string>> allowedLocalizations;

    // Group sub-tables, after the last key (LibtessaraSharedKeysGroups.h).
    SharedKeyGroups::ServerCallLogKeys serverCallLog;
    SharedKeyGroups::NatBridgeKeys natBridge;
    SharedKeyGroups::CardDavKeys cardDav;
    SharedKeyGroups::WsContactsKeys wsContacts;
    SharedKeyGroups::Office365Keys office365;
    SharedKeyGroups::GoogleKeys google;
    SharedKeyGroups::BsftContactsKeys bsftContacts;
    SharedKeyGroups::BlfKeys blf;
    SharedKeyGroups::GlobalExtProvKeys globalExtProv;
    SharedKeyGroups::CallRecordingsUploaderKeys callRecordingsUploader;
    SharedKeyGroups::TonesKeys tones;
    SharedKeyGroups::MsgActivationKeys msgActivation;
    SharedKeyGroups::LocalPelsoKeys localPelso;
};

} // namespace Rurezizer::PreferenceKeys
