#include "shared/PreferenceKeys/LibtessaraSharedKeys.h"

#include <initializer_list>
#include <utility>

#include "krel_net_interface.h"
#include "krel_net_nat64_detector.h"
#include "krel_net_tls_options.h"
#include "krel_random_string.h"
#include "krel_time.h"
#include "krel_time_common.h"

#include "Rtp_Settings.h"

#include "shared/PreferenceKeys/KeyValidator.h"

namespace Rurezizer::PreferenceKeys {

namespace {

using ::PreferenceKeys::CollectionValidator;
using ::PreferenceKeys::KeyValidator;
using ::PreferenceKeys::SetValidator;
using ::PreferenceKeys::StringEnumValidator;
using Validator = krel::auto_ptr<KeyValidator>;

Validator oneOf(std::initializer_list<const char*> texts) {
    return Validator(new SetValidator<krel::default_compare_functor>(texts));
}

// A location policy is a list: a registration may need several ways of finding the location.
Validator locationPolicyList() {
    return Validator(new CollectionValidator(true, oneOf({"required", "optionalWithWait", "optional", "none"})));
}

// Which entries of a default algorithm list a default names.
enum class Selection { enabled, disabled };

// The names of the selected entries in list order, joined with "," and nothing else; no entry gives
// the empty text. `parts` gives an entry's name and enabled flag.
template <class Entry, class Parts>
krel::string nameListText(krel::array_const_ref<Entry> list, Selection selection, Parts parts) {
    krel::string text;
    for (const Entry& entry : list) {
        const auto [name, enabled] = parts(entry);
        if (enabled != (selection == Selection::enabled))
            continue;
        if (!text.empty())
            text.push_back(',');
        text.append(name);
    }
    return text;
}

krel::string tlsNameListText(krel::array_const_ref<krel::network::tls_options::entry> list, Selection selection) {
    return nameListText(list, selection, [](const krel::network::tls_options::entry& entry) {
        return std::pair(entry.name.view(), entry.enabled);
    });
}

krel::string rtpNameListText(const Rtp::Settings::AlgorithmList& list, Selection selection) {
    return nameListText(list.view(), selection, [](const Rtp::Settings::AlgorithmChoice& choice) {
        return std::pair(choice.Identifier.view(), choice.Enabled);
    });
}

// The TLS defaults follow the TLS layer's built-in options, so that a fresh settings file offers
// exactly what a connection would offer without one.
const krel::network::tls_options& defaultTlsOptions() {
    static const krel::network::tls_options* const options = new krel::network::tls_options();
    return *options;
}

const Data::QuickdialMode& defaultQuickdialMode() {
    static const Data::QuickdialMode* const mode = new Data::QuickdialMode(Data::QuickdialMode::editable());
    return *mode;
}

// The media-security defaults follow the media layer's own lists in the same way: a fresh settings
// file offers what a call without one would. The DTLS groups and schemes are those of the options a
// DTLS endpoint starts from.
const krel::network::tls_options& defaultDtlsOptions() {
    static const krel::network::tls_options* const options =
        new krel::network::tls_options(Rtp::Settings::Srtp::Dtls::defaultTlsOptions());
    return *options;
}

const Data::ShowSmsTabPolicy& defaultShowSmsTab() {
    static const Data::ShowSmsTabPolicy* const policy = new Data::ShowSmsTabPolicy(Data::ShowSmsTabPolicy::automatic());
    return *policy;
}

// The dial-action identifiers the action keys default to; several keys share one.
struct DialActionIds {
    DialAction::Id autoCall = DialAction::id(DialAction::Ids::autoCall);
    DialAction::Id off = DialAction::id(DialAction::Ids::off);
    DialAction::Id options = DialAction::id(DialAction::Ids::options);
    DialAction::Id text = DialAction::id(DialAction::Ids::text);
    DialAction::Id gsmCall = DialAction::id(DialAction::Ids::gsmCall);
    DialAction::Id gsmOptions = DialAction::id(DialAction::Ids::gsmOptions);
};

const DialActionIds& dialActionIds() {
    static const DialActionIds* const ids = new DialActionIds();
    return *ids;
}

const Contacts::ContactSourceType& addressBookSource() {
    static const Contacts::ContactSourceType* const source =
        new Contacts::ContactSourceType(Contacts::ContactSourceType::ab());
    return *source;
}

krel::array<Contacts::ContactSourceType> sourceList(std::initializer_list<Contacts::ContactSourceType> sources) {
    krel::array<Contacts::ContactSourceType> list;
    list.reserve(static_cast<std::int32_t>(sources.size()));
    for (const Contacts::ContactSourceType& source : sources)
        list.push_back(source);
    return list;
}

// A contact-source list holds source names only: the type reads any other name by raising, so a
// list the key took without this check could no longer be read at all.
Validator contactSourceList() {
    return Validator(new CollectionValidator(true, Validator(new StringEnumValidator<Contacts::ContactSourceType>())));
}

using ResetStrategy = krel::network::network_change_reset_strategy;

krel::string resetStrategyName(std::int32_t value) {
    return krel::string(ResetStrategy::to_string(value));
}

Validator resetStrategies() {
    const krel::string names[] = {resetStrategyName(ResetStrategy::always), resetStrategyName(ResetStrategy::if_different),
                                  resetStrategyName(ResetStrategy::if_needed)};
    return Validator(new SetValidator<krel::default_compare_functor>(krel::array_const_ref<krel::string>(names, 3)));
}

Validator audioFormats() {
    return oneOf({"ulaw", "pcm16", "opus"});
}

// "+" followed by the digit 1 and two zero characters: the international prefix written out for the
// number formatter, in the map's stored form.
krel::small_string_map defaultIddFormatting() {
    return ::PreferenceKeys::ValueText<krel::small_string_map>::parse("%2B=1%00%00");
}

krel::string countryCallingCode(const krel::shared_ptr<Telephony::TelephonyService>& telephony) {
    return telephony ? telephony->countryCallingCode() : krel::string();
}

krel::xml::tree defaultDoNotDisturbPlan() {
    return krel::xml::tree(krel::stable_array<char>("doNotDisturb"));
}

constexpr char dialActions[] = "voiceCall,videoCall,text,jaxterText";

} // namespace

LibtessaraSharedKeys::LibtessaraSharedKeys(::PreferenceKeys::KeyRing& ring,
                                           krel::shared_ptr<Telephony::TelephonyService> telephony)
    : showGSMButton(ring, "showGSMButton", false),
      locationPolicy(ring, "locationPolicy", krel::string("none"), locationPolicyList()),
      regLocationPolicy(ring, "regLocationPolicy", krel::string("none"), locationPolicyList()),
      locationPermissionText(ring, "locationPermissionText", krel::string()),
      webAccessEnabled(ring, "webAccessEnabled", false), webAccessPort(ring, "webAccessPort", 6051u),
      webAccessPIN(ring, "webAccessPIN", krel::string("2957")), recordAllCalls(ring, "recordAllCalls", false),
      recordMultichannel(ring, "recordMultichannel", false),
      deleteRecordedAudioAfterWeeks(ring, "deleteRecordedAudioAfterWeeks", 0),
      recordWarningBeep(ring, "recordWarningBeep", true), sipTrafficLogging(ring, "sipTrafficLogging", false),
      sipMessageCapture(ring, "sipMessageCapture", false),
      echoSuppressionEnabled(ring, "echoSuppressionEnabled", false),
      echoSuppressionForSpeakerEnabled(ring, "echoSuppressionForSpeakerEnabled", true),
      echoSuppressionForHandsetEnabled(ring, "echoSuppressionForHandsetEnabled", true),
      autoSearchContacts(ring, "autoSearchContacts", false),
      showContactsWithoutNumber(ring, "showContactsWithoutNumber", true),
      supportBluetooth(ring, "supportBluetooth", true),
      wo(ring, "wo", krel::string("off"), oneOf({"off", "on", "prefer3G"})),
      lastDialedUri(ring, "lastDialedUri", krel::string()), nrTestingNumber(ring, "nrTestingNumber", krel::string()),
      countryCode(ring, "countryCode", krel::string()), areaCode(ring, "areaCode", krel::string()),
      ringTone(ring, "ringTone", krel::string()), totalTalkTimeInSeconds(ring, "totalTalkTimeInSeconds", 0),
      prevMonthTalkTimeInSeconds(ring, "prevMonthTalkTimeInSeconds", 0),
      thisMonthTalkTimeInSeconds(ring, "thisMonthTalkTimeInSeconds", 0),
      prevMonthCallCount(ring, "prevMonthCallCount", 0), thisMonthCallCount(ring, "thisMonthCallCount", 0),
      totalCallCount(ring, "totalCallCount", 0),
      // -1 is no month at all, so that the first rollover after a fresh start always runs.
      talkTimeMonth(ring, "talkTimeMonth", -1), sanitizeLogs(ring, "sanitizeLogs", true),
      webUserAgent(ring, "webUserAgent", krel::string()),
      contactListDialActions(ring, "contactListDialActions", krel::string(dialActions)),
      contactListDialActionsSmart(ring, "contactListDialActionsSmart", krel::string(dialActions)),
      contactDetailDialActions(ring, "contactDetailDialActions", krel::string(dialActions)),
      contactDetailDialActionsSmart(ring, "contactDetailDialActionsSmart", krel::string(dialActions)),
      volumeBoostMicrophone(ring, "volumeBoostMicrophone", 1), volumeBoostPlayback(ring, "volumeBoostPlayback", 1),
      quickdialMode(ring, "quickdialMode", defaultQuickdialMode(),
                    Validator(new StringEnumValidator<Data::QuickdialMode>())),
      keypadVolume(ring, "keypadVolume", 10), autoAcceptTransfers(ring, "autoAcceptTransfers", true),
      dnd(ring, "dnd", false), supportRemoteControl(ring, "supportRemoteControl", false),
      userAgentOverride(ring, "userAgentOverride", krel::string()),
      allCodecs(ring, "allCodecs", krel::string("0,8,9,3,102,18,103")),
      allVideoCodecs(ring, "allVideoCodecs", krel::string("99,108")),
      providerAPI(ring, "providerAPI", krel::string("https://providers.rurezizer.com/api/v1/")),
      vmcheck(ring, "vmcheck", false), dtmfDuration(ring, "dtmfDuration", 250), dtmfGap(ring, "dtmfGap", 125),
      dtmfPause(ring, "dtmfPause", 1000), dtmfAmplitude(ring, "dtmfAmplitude", 0x2000),
      forwardingEnabled(ring, "forwardingEnabled", false), forwardingNumber(ring, "forwardingNumber", krel::string()),
      adhocForwarding(ring, "adhocForwarding", false), showTarvento(ring, "showTarvento", true),

      verifyCerts(ring, "verifyCerts", true), preferBase256Sas(ring, "preferBase256Sas", true),
      zrtpAcceptableSecurityLevel(ring, "zrtpAcceptableSecurityLevel", krel::string("high"),
                                  oneOf({"low", "high", "ultra", "custom"})),
      keyAgreementEnablePreShared(ring, "keyAgreementEnablePreShared", false),
      keyAgreementEnableECC(ring, "keyAgreementEnableECC", false),
      zrtpMaxRetransmissionCount(ring, "zrtpMaxRetransmissionCount", 10),
      zrtProtocolTimeout(ring, "zrtProtocolTimeout", 15), noDNSCache(ring, "noDNSCache", false),
      useLegacyRtpUdpSocket(ring, "useLegacyRtpUdpSocket", false), rtpTosByte(ring, "rtpTosByte", 0xB8),
      videoRtpTosByte(ring, "videoRtpTosByte", 0x88), rtcpTosByte(ring, "rtcpTosByte", 0x68),
      sipTosByte(ring, "sipTosByte", 0),
      // The type also reads and writes "auto", which the setting does not offer.
      icm(ring, "icm", IncomingCallsMode{1}, oneOf({"push", "keepAwake", "off", "localPush"})),
      bnsIncoming(ring, "bnsIncoming", false), bnsOutgoing(ring, "bnsOutgoing", true),
      bnsOutgoingLevel(ring, "bnsOutgoingLevel", 1, oneOf({"0", "1", "2", "3"})),
      bnsIncomingLevel(ring, "bnsIncomingLevel", 1, oneOf({"0", "1", "2", "3"})),
      playDTMFEvenIfMuted(ring, "playDTMFEvenIfMuted", false), agcf(ring, "agcf", 1.0f),
      audioPacketFragmentation(ring, "audioPacketFragmentation", 0),
      allowWebViewPermissions(ring, "allowWebViewPermissions", false),
      pgMode(ring, "pgMode", krel::string("always"), oneOf({"always", "idle", "off"})),
      sipCallInterruptionBehavior(ring, "sipCallInterruptionBehavior", krel::string("none"),
                                  oneOf({"none", "reject"})),
      noFlags(ring, "noFlags", false), callInterceptPrefix(ring, "callInterceptPrefix", krel::string()),
      autoSendVideo(ring, "autoSendVideo", false), autoReceiveVideo(ring, "autoReceiveVideo", true),
      pelsoDisabled(ring, "pelsoDisabled", false), pushAppIdPrefix(ring, "pushAppIdPrefix", krel::string()),
      pushNotificationsEnabled(ring, "pushNotificationsEnabled", true),
      allowAutoAnswer(ring, "allowAutoAnswer", false), retryAfterForbidden(ring, "retryAfterForbidden", true),
      mohTone(ring, "mohTone", krel::string()), mohFile(ring, "mohFile", krel::filesystem2::path()),
      musicOnHoldEnabled(ring, "musicOnHoldEnabled", false),
      maxNumberOfConcurrentCalls(ring, "maxNumberOfConcurrentCalls", 0),
      activationCode(ring, "activationCode", krel::string()), isBusiness(ring, "isBusiness", false),
      norec(ring, "norec", false),
      tlsEnabledCipherSuites(ring, "tlsEnabledCipherSuites",
                             tlsNameListText(defaultTlsOptions().cipher_suites.view(), Selection::enabled)),
      tlsDisabledCipherSuites(ring, "tlsDisabledCipherSuites",
                              tlsNameListText(defaultTlsOptions().cipher_suites.view(), Selection::disabled)),
      tlsEnabledNamedGroups(ring, "tlsEnabledNamedGroups",
                            tlsNameListText(defaultTlsOptions().groups.view(), Selection::enabled)),
      tlsDisabledNamedGroups(ring, "tlsDisabledNamedGroups",
                             tlsNameListText(defaultTlsOptions().groups.view(), Selection::disabled)),
      tlsEnabledSignatureSchemes(ring, "tlsEnabledSignatureSchemes",
                                 tlsNameListText(defaultTlsOptions().signature_schemes.view(), Selection::enabled)),
      tlsDisabledSignatureSchemes(ring, "tlsDisabledSignatureSchemes",
                                  tlsNameListText(defaultTlsOptions().signature_schemes.view(), Selection::disabled)),
      // The TLS layer's own floors (2048-bit moduli, TLS 1.2): a fresh settings file must not loosen
      // what a connection without one would demand. Older servers still get lower values set.
      minRsaKeySize(ring, "minRsaKeySize", defaultTlsOptions().default_min_rsa_modulus_bits),
      minDhKeySize(ring, "minDhKeySize", defaultTlsOptions().default_min_dh_modulus_bits),
      minTlsVersion(ring, "minTlsVersion", krel::string("1.2")),
      maxTlsVersion(ring, "maxTlsVersion", krel::string("1.3")),

      useSecureStorage(ring, "useSecureStorage", true), rateAppEnabled(ring, "rateAppEnabled", false),
      rateAfterCallCount(ring, "rateAfterCallCount", 10),
      allowCallsWithoutMicrophone(ring, "allowCallsWithoutMicrophone", true),
      externalBrowserTab(ring, "externalBrowserTab", false),
      smartContactsVideoFilter(ring, "smartContactsVideoFilter", krel::string("smartOnly"),
                               oneOf({"allowAll", "excludeLong", "smartOnly"})),
      sentryDsn(ring, "sentryDsn", krel::string()),
      invitationMode(ring, "invitationMode", krel::string("none"), oneOf({"none", "sms"})),
      sdesEnabledCipherSuites(ring, "sdesEnabledCipherSuites",
                              rtpNameListText(Rtp::Settings::Srtp::Sdes::defaultCryptoSuites(), Selection::enabled)),
      sdesDisabledCipherSuites(ring, "sdesDisabledCipherSuites",
                               rtpNameListText(Rtp::Settings::Srtp::Sdes::defaultCryptoSuites(), Selection::disabled)),
      dtlsEnabledCipherSuites(ring, "dtlsEnabledCipherSuites",
                              rtpNameListText(Rtp::Settings::Srtp::Dtls::defaultSrtpProfiles(), Selection::enabled)),
      dtlsDisabledCipherSuites(ring, "dtlsDisabledCipherSuites",
                               rtpNameListText(Rtp::Settings::Srtp::Dtls::defaultSrtpProfiles(), Selection::disabled)),
      dtlsEnabledNamedGroups(ring, "dtlsEnabledNamedGroups",
                             tlsNameListText(defaultDtlsOptions().groups.view(), Selection::enabled)),
      dtlsDisabledNamedGroups(ring, "dtlsDisabledNamedGroups",
                              tlsNameListText(defaultDtlsOptions().groups.view(), Selection::disabled)),
      dtlsEnabledSignatureSchemes(ring, "dtlsEnabledSignatureSchemes",
                                  tlsNameListText(defaultDtlsOptions().signature_schemes.view(), Selection::enabled)),
      dtlsDisabledSignatureSchemes(ring, "dtlsDisabledSignatureSchemes",
                                   tlsNameListText(defaultDtlsOptions().signature_schemes.view(), Selection::disabled)),
      // DTLS 1.2, the DTLS endpoint's own floor: DTLS 1.0 lacks the AEAD suites and SHA-256
      // handshake hashes. Old peers still get 1.0 set on purpose.
      minDtlsVersion(ring, "minDtlsVersion", krel::string("1.2")),
      maxDtlsVersion(ring, "maxDtlsVersion", krel::string("1.2")),
      zrtpEnabledKeyAgreements(ring, "zrtpEnabledKeyAgreements",
                               rtpNameListText(Rtp::Settings::Srtp::Zrtp::defaultKeyAgreements(), Selection::enabled)),
      zrtpDisabledKeyAgreements(ring, "zrtpDisabledKeyAgreements",
                                rtpNameListText(Rtp::Settings::Srtp::Zrtp::defaultKeyAgreements(), Selection::disabled)),
      zrtpEnabledAuthentications(
          ring, "zrtpEnabledAuthentications",
          rtpNameListText(Rtp::Settings::Srtp::Zrtp::defaultAuthentications(), Selection::enabled)),
      zrtpDisabledAuthentications(
          ring, "zrtpDisabledAuthentications",
          rtpNameListText(Rtp::Settings::Srtp::Zrtp::defaultAuthentications(), Selection::disabled)),
      zrtpEnabledCiphers(ring, "zrtpEnabledCiphers",
                         rtpNameListText(Rtp::Settings::Srtp::Zrtp::defaultCiphers(), Selection::enabled)),
      zrtpDisabledCiphers(ring, "zrtpDisabledCiphers",
                          rtpNameListText(Rtp::Settings::Srtp::Zrtp::defaultCiphers(), Selection::disabled)),
      showSmsTab(ring, "showSmsTab", defaultShowSmsTab(), Validator(new StringEnumValidator<Data::ShowSmsTabPolicy>())),
      lastMigr(ring, "lastMigr", 0), vibrateDuringRinging(ring, "vibrateDuringRinging", true),
      ringerSettingOverride(ring, "ringerSettingOverride", RingerSetting{}),
      dialActionOnTap(ring, "dialActionOnTap", dialActionIds().autoCall),
      dialActionOnDoubleTap(ring, "dialActionOnDoubleTap", dialActionIds().off),
      dialActionOnLongPress(ring, "dialActionOnLongPress", dialActionIds().options),
      messageActionOnTap(ring, "messageActionOnTap", dialActionIds().text),
      messageActionOnDoubleTap(ring, "messageActionOnDoubleTap", dialActionIds().off),
      messageActionOnLongPress(ring, "messageActionOnLongPress", dialActionIds().options),
      gsmDialActionOnTap(ring, "gsmDialActionOnTap", dialActionIds().gsmCall),
      gsmDialActionOnDoubleTap(ring, "gsmDialActionOnDoubleTap", dialActionIds().off),
      gsmDialActionOnLongPress(ring, "gsmDialActionOnLongPress", dialActionIds().gsmOptions),
      showGsmCallOption(ring, "showGsmCallOption", true), networkMeterEnabled(ring, "networkMeterEnabled", false),
      networkMeterStun(ring, "networkMeterStun", krel::string()),
      networkMeterPacketCount(ring, "networkMeterPacketCount", 25), networkMeterTime(ring, "networkMeterTime", 1000),
      networkMeterGracefulTime(ring, "networkMeterGracefulTime", 500),
      networkMeterCheckInterval(ring, "networkMeterCheckInterval", 0), enableDualStack(ring, "enableDualStack", false),
      eulaAgreed(ring, "eulaAgreed", false), eulaUrl(ring, "eulaUrl", krel::string()),
      instSalt(ring, "instSalt", krel::generate_random_string(16)),
      editNumberField(ring, "editNumberField", krel::string()),
      sendReachabilityStatusHeader(ring, "sendReachabilityStatusHeader", false),
      iddPrefix(ring, "iddPrefix", krel::string()), useLegacyStream(ring, "useLegacyStream", true),
      showDialerCallButtonAnimation(ring, "showDialerCallButtonAnimation", false),
      maxAccounts(ring, "maxAccounts", 0xFFFF), allowAccountsManagement(ring, "allowAccountsManagement", false),
      displayContactsWithoutNumbers(ring, "displayContactsWithoutNumbers", false),
      allowUserToEditThemes(ring, "allowUserToEditThemes", true),
      allowDoubleTapToAnswer(ring, "allowDoubleTapToAnswer", true),
      doNotDisturb(ring, "doNotDisturb", defaultDoNotDisturbPlan()), immediateDnd(ring, "immediateDnd", false),
      showImmediateDnd(ring, "showImmediateDnd", true),

      allowedWiFiSSIDs(ring, "allowedWiFiSSIDs", krel::string()),
      disallowedWifiSsids(ring, "disallowedWifiSsids", krel::string()),
      t9ContactsSearch(ring, "t9ContactsSearch", false),
      minNumberSuffixForContactMatch(ring, "minNumberSuffixForContactMatch", 9),
      incomingEventsUpdateStreamParty(ring, "incomingEventsUpdateStreamParty", true),
      showSendLogToTarvento(ring, "showSendLogToTarvento", true),
      rfc2833EventEndFrames(ring, "rfc2833EventEndFrames", 1), trustedRootCerts(ring, "trustedRootCerts", krel::string()),
      builtinCertStoreStrictValidation(ring, "builtinCertStoreStrictValidation", true),
      builtinCertStoreAcceptSha1(ring, "builtinCertStoreAcceptSha1", true),
      customDnsServers(ring, "customDnsServers", krel::string()),
      builtinDnsClientMinTtlSeconds(ring, "builtinDnsClientMinTtlSeconds", 0),
      preferPlatformDnsClient(ring, "preferPlatformDnsClient", true),
      historyStorageType(ring, "historyStorageType", krel::string("sql")),
      iddFormattingMap(ring, "iddFormattingMap", defaultIddFormatting()),
      allowNativeContacts(ring, "allowNativeContacts", true),
      contactSourceType(ring, "contactSourceType", sourceList({addressBookSource()}), contactSourceList()),
      contactSortOrder(ring, "contactSortOrder", krel::string("firstLast"), oneOf({"firstLast", "lastFirst"})),
      contactStorageLocale(ring, "contactStorageLocale", krel::string()),
      syncContactSources(ring, "syncContactSources", sourceList({}), contactSourceList()),
      contactMatchOrder(ring, "contactMatchOrder", krel::string("contacts,smartContacts,buddies,qd,displayName")),
      followNativeSortOrder(ring, "followNativeSortOrder", false),
      smartContactsPermitted(ring, "smartContactsPermitted", true),
      longPress1CallsVoicemail(ring, "longPress1CallsVoicemail", true), ssoHost(ring, "ssoHost", krel::string()),
      lastKnownSsoToken(ring, "lastKnownSsoToken", krel::string()),
      contactSyncHost(ring, "contactSyncHost", krel::string()),
      defaultCC(ring, "defaultCC",
                ::PreferenceKeys::DeferredDefault<krel::string>{
                    [weak = krel::weak_ptr<Telephony::TelephonyService>(telephony)] {
                        return countryCallingCode(weak.lock());
                    }}),
      contactIndexChecksum(ring, "contactIndexChecksum", krel::string()),
      reqContactIndexVersion(ring, "reqContactIndexVersion", 7),
      curContactIndexVersion(ring, "curContactIndexVersion", 0),
      lastKnownContactSources(ring, "lastKnownContactSources", sourceList({}), contactSourceList()),
      defaultUriDialAction(ring, "defaultUriDialAction", krel::string()),
      networkChangeResetStrategy(ring, "networkChangeResetStrategy", resetStrategyName(ResetStrategy::if_needed),
                                 resetStrategies()),
      openLinksInBrowserTab(ring, "openLinksInBrowserTab", false),
      networkConstraint(ring, "networkConstraint",
                        krel::string(krel::network::kind_name(krel::network::interface_kind::unspecified))),
      peekPasswordOption(ring, "peekPasswordOption", krel::string()),
      collectDiagnosticData(ring, "collectDiagnosticData", true),
      collectAnalyticsData(ring, "collectAnalyticsData", false),
      recordingFormat(ring, "recordingFormat", krel::string("ulaw"), audioFormats()),
      voiceMessageFormat(ring, "voiceMessageFormat", krel::string("opus"), audioFormats()),
      recordingOpusBitrate(ring, "recordingOpusBitrate", 0x10000),
      callBackUsingSameAccount(ring, "callBackUsingSameAccount", false),
      detectJailbreak(ring, "detectJailbreak", false), allowCommandPushes(ring, "allowCommandPushes", false),
      showMissedCallNotifications(ring, "showMissedCallNotifications", true),
      maxApplicationLogCount(ring, "maxApplicationLogCount", 16000),
      rejectHereCode(ring, "rejectHereCode", krel::string("486")),
      rejectHerePhrase(ring, "rejectHerePhrase", krel::string("Busy Here")),
      rejectEverywhereCode(ring, "rejectEverywhereCode", krel::string("603")),
      rejectEverywherePhrase(ring, "rejectEverywherePhrase", krel::string("Decline")),
      messageAutoDeleteEnabled(ring, "messageAutoDeleteEnabled", false),
      messageProtectionEnabled(ring, "messageProtectionEnabled", false),
      jaxterMessagingEnabled(ring, "jaxterMessagingEnabled", false), webviewDebug(ring, "webviewDebug", false),
      globalCookieJarForNetworkRequests(ring, "globalCookieJarForNetworkRequests", false),
      jaxterMessagingUIHost(ring, "jaxterMessagingUIHost", krel::string()),
      jaxterMessagingManagementHost(ring, "jaxterMessagingManagementHost", krel::string()),
      jaxterMessagingSendProvisioningRequests(ring, "jaxterMessagingSendProvisioningRequests", false),
      enableContactIndexLogging(ring, "enableContactIndexLogging", false),
      locationPolicyIntervalSeconds(ring, "locationPolicyIntervalSeconds", 2),
      locationPolicyWaitSeconds(ring, "locationPolicyWaitSeconds", 15),
      regLocationPolicyIntervalSeconds(ring, "regLocationPolicyIntervalSeconds", 60),
      maxActiveSipSubscribeTransactions(ring, "maxActiveSipSubscribeTransactions", 15),
      allowedLocalizations(ring, "allowedLocalizations", krel::array<krel::string>()),

      serverCallLog(ring), natBridge(ring), cardDav(ring), wsContacts(ring), office365(ring), google(ring),
      bsftContacts(ring), blf(ring), globalExtProv(ring), callRecordingsUploader(ring), tones(ring),
      msgActivation(ring), localPelso(ring) {
    // The telephony service serves only defaultCC's default, taken above.
    telephony = krel::shared_ptr<Telephony::TelephonyService>();
}

LibtessaraSharedKeys::~LibtessaraSharedKeys() = default;

void LibtessaraSharedKeys::rollOverCallStatistics() {
    const std::int64_t realtimeUs = krel::time::current_clock().realtime_us();
    // Floor division, so that an instant before 1970 falls on the day it belongs to.
    const std::int64_t day = realtimeUs / 86'400'000'000 - (realtimeUs % 86'400'000'000 < 0 ? 1 : 0);
    std::int64_t year = 0;
    int month = 0;
    int dayOfMonth = 0;
    krel::time::civil_from_days(day, year, month, dayOfMonth);
    if (talkTimeMonth.getCurrentValue() == month)
        return;
    using Text = ::PreferenceKeys::ValueText<int>;
    talkTimeMonth.setStringValue(Text::format(month).view());
    prevMonthTalkTimeInSeconds.setStringValue(Text::format(thisMonthTalkTimeInSeconds.getCurrentValue()).view());
    thisMonthTalkTimeInSeconds.setStringValue(Text::format(0).view());
    prevMonthCallCount.setStringValue(Text::format(thisMonthCallCount.getCurrentValue()).view());
    thisMonthCallCount.setStringValue(Text::format(0).view());
}

} // namespace Rurezizer::PreferenceKeys
