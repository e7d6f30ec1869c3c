#include "shared/PreferenceKeys/LibtessaraSharedKeys.h"

#include <initializer_list>

#include "krel_net_tls_options.h"
#include "krel_time.h"
#include "krel_time_common.h"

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

// Which entries of one of the TLS options' name lists a default names.
enum class Selection { enabled, disabled };

krel::string tlsNameListText(krel::array_const_ref<krel::network::tls_options::entry> list, Selection selection) {
    krel::string text;
    for (const krel::network::tls_options::entry& entry : list) {
        if (entry.enabled != (selection == Selection::enabled))
            continue;
        if (!text.empty())
            text.push_back(',');
        text.append(entry.name.view());
    }
    return text;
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

      eulaAgreed(ring, "eulaAgreed", false), eulaUrl(ring, "eulaUrl", krel::string()),
      maxAccounts(ring, "maxAccounts", 0xFFFF), doNotDisturb(ring, "doNotDisturb", defaultDoNotDisturbPlan()),
      immediateDnd(ring, "immediateDnd", false), lastKnownSsoToken(ring, "lastKnownSsoToken", krel::string()),
      webviewDebug(ring, "webviewDebug", false),

      serverCallLog(ring), natBridge(ring), cardDav(ring), wsContacts(ring), office365(ring), google(ring),
      bsftContacts(ring), blf(ring), globalExtProv(ring), callRecordingsUploader(ring), tones(ring),
      msgActivation(ring), localPelso(ring) {
    // The telephony service serves only the default of the country code key of a later table.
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
