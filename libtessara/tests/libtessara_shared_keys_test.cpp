/*
 * Checks the main table of a LibtessaraSharedKeys set: what each key is called, its type, access,
 * default and validator, and how values travel between typed keys and stored texts. Most tests
 * build a set on an in-memory container and compare stored texts with typed reads; others use a
 * recording container to follow registration and removal, or the real settings file to imitate a
 * restart. The expected rows stand in keyTable, whose order must match the order in which the set
 * registers its keys. The last test drives the monthly rollover of the call statistics with a fake
 * clock.
 */
#include "shared/PreferenceKeys/LibtessaraSharedKeys.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "krel_exception.h"
#include "krel_net_tls_options.h"
#include "krel_time.h"
#include "krel_time_common.h"

#include "krel_service_locator.h"

#include "shared/Keychain/Impl/KeychainServiceImpl_Fixed.h"
#include "shared/PreferenceKeys/Impl/LibtessaraSharedKeysFactoryImpl.h"
#include "shared/PreferenceKeys/Settings.h"

#include "fuzz_seed_support.h"
#include "preference_keys_test_support.h"
#include "storage_test_support.h"
#include "shared_key_groups_table.h"

namespace {

using Rurezizer::PreferenceKeys::LibtessaraSharedKeys;
using Rurezizer::PreferenceKeys::LibtessaraSharedKeysFactoryImpl;
using prefs_test::str;

using prefs_test::RecordingContainer;

// Returns a set without a telephony service, which is why defaultCC is expected to be empty in the
// table. The ring must outlive the set, because the keys take themselves out of it when they are
// destroyed.
krel::auto_ptr<LibtessaraSharedKeys> build(PreferenceKeys::KeyRing& ring) {
    return krel::auto_ptr<LibtessaraSharedKeys>(new LibtessaraSharedKeys(ring, {}));
}

// One expected key. The texts are compared exactly with what the key reports, so a row changes
// whenever a key's name, type, access or default changes on purpose.
struct Row {
    const char* name;
    // The name the key reports for its value type, including the element or enum in angle brackets
    // for lists and string enums.
    const char* type;
    // A read-only key ignores writes and stored texts alike; several tests below choose their
    // expectation by this flag.
    bool readOnly;
    // The default in its stored text form, so a true bool is 1 and a float has six decimals. The
    // one exception is the randomSalt marker, which is recognised by its address.
    const char* defaultText;
};

// Shared by the four dial-action rows, so that contact list and contact detail keep the same
// default order in both their plain and smart variants.
constexpr char dialActions[] = "voiceCall,videoCall,text,jaxterText";
// Stands for a default drawn anew for every key set: 16 letters and digits.
constexpr char randomSalt[] = "<random>";

// Accepts a text only by its form, since its content differs from set to set. The length test also
// rules out the empty text, for which all_of alone would return true. The cast to unsigned char is
// needed because isalnum is undefined for negative values other than EOF, which a plain char can
// hold.
bool isRandomSalt(const std::string& text) {
    return text.size() == 16 &&
           std::all_of(text.begin(), text.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); });
}

// The key set's table in declaration order, as stored files and provisioning name the keys.
const Row keyTable[] = {
    {"showGSMButton", "bool", false, "0"},
    {"locationPolicy", "string", false, "none"},
    {"regLocationPolicy", "string", false, "none"},
    {"locationPermissionText", "string", false, ""},
    {"webAccessEnabled", "bool", false, "0"},
    {"webAccessPort", "uint", false, "6051"},
    {"webAccessPIN", "string", false, "2957"},
    {"recordAllCalls", "bool", false, "0"},
    {"recordMultichannel", "bool", false, "0"},
    {"deleteRecordedAudioAfterWeeks", "int", false, "0"},
    {"recordWarningBeep", "bool", false, "1"},
    {"sipTrafficLogging", "bool", false, "0"},
    {"sipMessageCapture", "bool", false, "0"},
    {"echoSuppressionEnabled", "bool", false, "0"},
    {"echoSuppressionForSpeakerEnabled", "bool", false, "1"},
    {"echoSuppressionForHandsetEnabled", "bool", false, "1"},
    {"autoSearchContacts", "bool", false, "0"},
    {"showContactsWithoutNumber", "bool", false, "1"},
    {"supportBluetooth", "bool", false, "1"},
    {"wo", "string", false, "off"},
    {"lastDialedUri", "string", false, ""},
    {"nrTestingNumber", "string", false, ""},
    {"countryCode", "string", false, ""},
    {"areaCode", "string", false, ""},
    {"ringTone", "string", false, ""},
    {"totalTalkTimeInSeconds", "int", false, "0"},
    {"prevMonthTalkTimeInSeconds", "int", false, "0"},
    {"thisMonthTalkTimeInSeconds", "int", false, "0"},
    {"prevMonthCallCount", "int", false, "0"},
    {"thisMonthCallCount", "int", false, "0"},
    {"totalCallCount", "int", false, "0"},
    {"talkTimeMonth", "int", false, "-1"},
    {"sanitizeLogs", "bool", false, "1"},
    {"webUserAgent", "string", false, ""},
    {"contactListDialActions", "string", false, dialActions},
    {"contactListDialActionsSmart", "string", false, dialActions},
    {"contactDetailDialActions", "string", false, dialActions},
    {"contactDetailDialActionsSmart", "string", false, dialActions},
    {"volumeBoostMicrophone", "int", false, "1"},
    {"volumeBoostPlayback", "int", false, "1"},
    {"quickdialMode", "StringEnum<QuickdialMode>", false, "editable"},
    {"keypadVolume", "int", false, "10"},
    {"autoAcceptTransfers", "bool", false, "1"},
    {"dnd", "bool", false, "0"},
    {"supportRemoteControl", "bool", false, "0"},
    {"userAgentOverride", "string", false, ""},
    {"allCodecs", "string", true, "0,8,9,3,102,18,103"},
    {"allVideoCodecs", "string", true, "99,108"},
    {"providerAPI", "string", true, "https://providers.rurezizer.com/api/v1/"},
    {"vmcheck", "bool", false, "0"},
    {"dtmfDuration", "int", false, "250"},
    {"dtmfGap", "int", false, "125"},
    {"dtmfPause", "int", false, "1000"},
    {"dtmfAmplitude", "int", false, "8192"},
    {"forwardingEnabled", "bool", false, "0"},
    {"forwardingNumber", "string", false, ""},
    {"adhocForwarding", "bool", false, "0"},
    {"showTarvento", "bool", false, "1"},

    {"verifyCerts", "bool", false, "1"},
    {"preferBase256Sas", "bool", false, "1"},
    {"zrtpAcceptableSecurityLevel", "string", false, "high"},
    {"keyAgreementEnablePreShared", "bool", false, "0"},
    {"keyAgreementEnableECC", "bool", false, "0"},
    {"zrtpMaxRetransmissionCount", "int", false, "10"},
    {"zrtProtocolTimeout", "int", false, "15"},
    {"noDNSCache", "bool", false, "0"},
    {"useLegacyRtpUdpSocket", "bool", false, "0"},
    {"rtpTosByte", "int", false, "184"},
    {"videoRtpTosByte", "int", false, "136"},
    {"rtcpTosByte", "int", false, "104"},
    {"sipTosByte", "int", false, "0"},
    {"icm", "IncomingCallsMode", false, "push"},
    {"bnsIncoming", "bool", false, "0"},
    {"bnsOutgoing", "bool", false, "1"},
    {"bnsOutgoingLevel", "int", false, "1"},
    {"bnsIncomingLevel", "int", false, "1"},
    {"playDTMFEvenIfMuted", "bool", false, "0"},
    {"agcf", "float", false, "1.000000"},
    {"audioPacketFragmentation", "int", false, "0"},
    {"allowWebViewPermissions", "bool", false, "0"},
    {"pgMode", "string", false, "always"},
    {"sipCallInterruptionBehavior", "string", false, "none"},
    {"noFlags", "bool", true, "0"},
    {"callInterceptPrefix", "string", false, ""},
    {"autoSendVideo", "bool", false, "0"},
    {"autoReceiveVideo", "bool", false, "1"},
    {"pelsoDisabled", "bool", true, "0"},
    {"pushAppIdPrefix", "string", true, ""},
    {"pushNotificationsEnabled", "bool", true, "1"},
    {"allowAutoAnswer", "bool", false, "0"},
    {"retryAfterForbidden", "bool", true, "1"},
    {"mohTone", "string", false, ""},
    {"mohFile", "path", false, ""},
    {"musicOnHoldEnabled", "bool", false, "0"},
    {"maxNumberOfConcurrentCalls", "int", true, "0"},
    {"activationCode", "string", true, ""},
    {"isBusiness", "bool", true, "0"},
    {"norec", "bool", false, "0"},
    {"tlsEnabledCipherSuites", "string", false,
     "TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384,TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384,"
     "TLS_DHE_RSA_WITH_AES_256_GCM_SHA384,TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256,"
     "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256,TLS_DHE_RSA_WITH_AES_128_GCM_SHA256,TLS_RSA_WITH_AES_256_GCM_SHA384,"
     "TLS_RSA_WITH_AES_128_GCM_SHA256,TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA384,"
     "TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA384,TLS_DHE_RSA_WITH_AES_256_CBC_SHA256,"
     "TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA256,TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA256,"
     "TLS_DHE_RSA_WITH_AES_128_CBC_SHA256,TLS_RSA_WITH_AES_256_CBC_SHA256,TLS_RSA_WITH_AES_128_CBC_SHA256,"
     "TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA,TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA,TLS_DHE_RSA_WITH_AES_256_CBC_SHA,"
     "TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA,TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA,TLS_DHE_RSA_WITH_AES_128_CBC_SHA,"
     "TLS_RSA_WITH_AES_256_CBC_SHA,TLS_RSA_WITH_AES_128_CBC_SHA"},
    {"tlsDisabledCipherSuites", "string", false,
     "TLS_ECDHE_ECDSA_WITH_3DES_EDE_CBC_SHA,TLS_ECDHE_RSA_WITH_3DES_EDE_CBC_SHA,TLS_DHE_RSA_WITH_3DES_EDE_CBC_SHA,"
     "TLS_RSA_WITH_3DES_EDE_CBC_SHA,TLS_ECDHE_ECDSA_WITH_RC4_128_SHA,TLS_ECDHE_RSA_WITH_RC4_128_SHA,"
     "TLS_RSA_WITH_RC4_128_SHA,TLS_RSA_WITH_RC4_128_MD5"},
    {"tlsEnabledNamedGroups", "string", false,
     "brainpoolP384r1,brainpoolP512r1,brainpoolP256r1,secp384r1,secp521r1,secp256r1"},
    {"tlsDisabledNamedGroups", "string", false,
     "secp256k1,mlkem768,mlkem1024,mlkem512,secp224k1,secp224r1,secp192k1,secp192r1,secp160k1,secp160r1,"
     "secp160r2"},
    {"tlsEnabledSignatureSchemes", "string", false,
     "ecdsa_brainpoolp384r1_sha384,ecdsa_secp384r1_sha384,rsa_pss_rsae_sha384,ecdsa_brainpoolp512r1_sha512,"
     "ecdsa_secp521r1_sha512,rsa_pss_rsae_sha512,ecdsa_brainpoolp256r1_sha256,ecdsa_secp256r1_sha256,"
     "rsa_pss_rsae_sha256,rsa_pkcs1_sha384,rsa_pkcs1_sha512,rsa_pkcs1_sha256,ecdsa_sha1,rsa_pkcs1_sha1"},
    {"tlsDisabledSignatureSchemes", "string", false, "mldsa65,mldsa87,mldsa44"},
    // The TLS layer's floors, not the 1024 bits and TLS 1.0 older settings files carried.
    {"minRsaKeySize", "int", false, "2048"},
    {"minDhKeySize", "int", false, "2048"},
    {"minTlsVersion", "string", false, "1.2"},
    {"maxTlsVersion", "string", false, "1.3"},

    {"useSecureStorage", "bool", false, "1"},
    {"rateAppEnabled", "bool", true, "0"},
    {"rateAfterCallCount", "int", true, "10"},
    {"allowCallsWithoutMicrophone", "bool", false, "1"},
    {"externalBrowserTab", "bool", false, "0"},
    {"smartContactsVideoFilter", "string", false, "smartOnly"},
    {"sentryDsn", "string", true, ""},
    {"invitationMode", "string", false, "none"},
    {"sdesEnabledCipherSuites", "string", false, "AES_CM_128_HMAC_SHA1_80,AES_CM_128_HMAC_SHA1_32"},
    {"sdesDisabledCipherSuites", "string", false,
     "AES_192_CM_HMAC_SHA1_80,AES_192_CM_HMAC_SHA1_32,AES_256_CM_HMAC_SHA1_80,AES_256_CM_HMAC_SHA1_32,"
     "AEAD_AES_128_GCM,AEAD_AES_256_GCM"},
    {"dtlsEnabledCipherSuites", "string", false,
     "AEAD_AES_256_GCM,AEAD_AES_128_GCM,AES_CM_128_HMAC_SHA1_80,AES_CM_128_HMAC_SHA1_32"},
    {"dtlsDisabledCipherSuites", "string", false, ""},
    {"dtlsEnabledNamedGroups", "string", false,
     "brainpoolP384r1,brainpoolP512r1,brainpoolP256r1,secp384r1,secp521r1,secp256r1"},
    {"dtlsDisabledNamedGroups", "string", false,
     "secp256k1,mlkem768,mlkem1024,mlkem512,secp224k1,secp224r1,secp192k1,secp192r1,secp160k1,secp160r1,"
     "secp160r2"},
    {"dtlsEnabledSignatureSchemes", "string", false,
     "ecdsa_brainpoolp384r1_sha384,ecdsa_secp384r1_sha384,rsa_pss_rsae_sha384,ecdsa_brainpoolp512r1_sha512,"
     "ecdsa_secp521r1_sha512,rsa_pss_rsae_sha512,ecdsa_brainpoolp256r1_sha256,ecdsa_secp256r1_sha256,"
     "rsa_pss_rsae_sha256,rsa_pkcs1_sha384,rsa_pkcs1_sha512,rsa_pkcs1_sha256,ecdsa_sha1,rsa_pkcs1_sha1"},
    {"dtlsDisabledSignatureSchemes", "string", false, "mldsa65,mldsa87,mldsa44"},
    // The DTLS endpoint's floor, not the DTLS 1.0 older settings files carried.
    {"minDtlsVersion", "string", false, "1.2"},
    {"maxDtlsVersion", "string", false, "1.2"},
    {"zrtpEnabledKeyAgreements", "string", false, "DH_P3072,ECDH_P384,ECDH_P256"},
    {"zrtpDisabledKeyAgreements", "string", false, "ECDH_P521,DH_P2048"},
    {"zrtpEnabledAuthentications", "string", false, "HMAC_SHA1_80,HMAC_SHA1_32"},
    {"zrtpDisabledAuthentications", "string", false, ""},
    {"zrtpEnabledCiphers", "string", false, "AES_256_CM,AES_192_CM,AES_128_CM"},
    {"zrtpDisabledCiphers", "string", false, ""},
    {"showSmsTab", "StringEnum<ShowSmsTabPolicy>", false, "auto"},
    {"lastMigr", "int", false, "0"},
    {"vibrateDuringRinging", "bool", false, "1"},
    {"ringerSettingOverride", "RingerSetting", false, "11"},
    {"dialActionOnTap", "DialActionId", false, "autoCall"},
    {"dialActionOnDoubleTap", "DialActionId", false, "off"},
    {"dialActionOnLongPress", "DialActionId", false, "options"},
    {"messageActionOnTap", "DialActionId", false, "text"},
    {"messageActionOnDoubleTap", "DialActionId", false, "off"},
    {"messageActionOnLongPress", "DialActionId", false, "options"},
    {"gsmDialActionOnTap", "DialActionId", false, "gsmCall"},
    {"gsmDialActionOnDoubleTap", "DialActionId", false, "off"},
    {"gsmDialActionOnLongPress", "DialActionId", false, "gsmOptions"},
    {"showGsmCallOption", "bool", false, "1"},
    {"networkMeterEnabled", "bool", false, "0"},
    {"networkMeterStun", "string", false, ""},
    {"networkMeterPacketCount", "int", false, "25"},
    {"networkMeterTime", "int", false, "1000"},
    {"networkMeterGracefulTime", "int", false, "500"},
    {"networkMeterCheckInterval", "int", false, "0"},
    {"enableDualStack", "bool", false, "0"},
    {"eulaAgreed", "bool", false, "0"},
    {"eulaUrl", "string", true, ""},
    {"instSalt", "string", false, randomSalt},
    {"editNumberField", "string", true, ""},
    {"sendReachabilityStatusHeader", "bool", true, "0"},
    {"iddPrefix", "string", false, ""},
    {"useLegacyStream", "bool", true, "1"},
    {"showDialerCallButtonAnimation", "bool", true, "0"},
    {"maxAccounts", "int", true, "65535"},
    {"allowAccountsManagement", "bool", true, "0"},
    {"displayContactsWithoutNumbers", "bool", false, "0"},
    {"allowUserToEditThemes", "bool", false, "1"},
    {"allowDoubleTapToAnswer", "bool", false, "1"},
    {"doNotDisturb", "xml", false, "<doNotDisturb/>"},
    {"immediateDnd", "bool", false, "0"},
    {"showImmediateDnd", "bool", false, "1"},

    {"allowedWiFiSSIDs", "string", false, ""},
    {"disallowedWifiSsids", "string", false, ""},
    {"t9ContactsSearch", "bool", false, "0"},
    {"minNumberSuffixForContactMatch", "int", false, "9"},
    {"incomingEventsUpdateStreamParty", "bool", false, "1"},
    {"showSendLogToTarvento", "bool", false, "1"},
    {"rfc2833EventEndFrames", "int", false, "1"},
    {"trustedRootCerts", "string", false, ""},
    {"builtinCertStoreStrictValidation", "bool", false, "1"},
    {"builtinCertStoreAcceptSha1", "bool", false, "1"},
    {"customDnsServers", "string", false, ""},
    {"builtinDnsClientMinTtlSeconds", "int", false, "0"},
    {"preferPlatformDnsClient", "bool", false, "1"},
    {"historyStorageType", "string", true, "sql"},
    {"iddFormattingMap", "small_string_map", true, "%2B=1%00%00;"},
    {"allowNativeContacts", "bool", true, "1"},
    {"contactSourceType", "array<StringEnum<ContactSourceType>>", false, "ab"},
    {"contactSortOrder", "string", false, "firstLast"},
    {"contactStorageLocale", "string", false, ""},
    {"syncContactSources", "array<StringEnum<ContactSourceType>>", false, ""},
    {"contactMatchOrder", "string", false, "contacts,smartContacts,buddies,qd,displayName"},
    {"followNativeSortOrder", "bool", false, "0"},
    {"smartContactsPermitted", "bool", false, "1"},
    {"longPress1CallsVoicemail", "bool", true, "1"},
    {"ssoHost", "string", false, ""},
    {"lastKnownSsoToken", "string", false, ""},
    {"contactSyncHost", "string", false, ""},
    // Built without a telephony service.
    {"defaultCC", "string", true, ""},
    {"contactIndexChecksum", "string", false, ""},
    {"reqContactIndexVersion", "int", true, "7"},
    {"curContactIndexVersion", "int", false, "0"},
    {"lastKnownContactSources", "array<StringEnum<ContactSourceType>>", false, ""},
    {"defaultUriDialAction", "string", false, ""},
    {"networkChangeResetStrategy", "string", false, "if_needed"},
    {"openLinksInBrowserTab", "bool", false, "0"},
    {"networkConstraint", "string", false, "unspecified"},
    {"peekPasswordOption", "string", true, ""},
    {"collectDiagnosticData", "bool", false, "1"},
    {"collectAnalyticsData", "bool", false, "0"},
    {"recordingFormat", "string", false, "ulaw"},
    {"voiceMessageFormat", "string", false, "opus"},
    {"recordingOpusBitrate", "int", false, "65536"},
    {"callBackUsingSameAccount", "bool", false, "0"},
    {"detectJailbreak", "bool", false, "0"},
    {"allowCommandPushes", "bool", false, "0"},
    {"showMissedCallNotifications", "bool", false, "1"},
    {"maxApplicationLogCount", "int", false, "16000"},
    {"rejectHereCode", "string", false, "486"},
    {"rejectHerePhrase", "string", false, "Busy Here"},
    {"rejectEverywhereCode", "string", false, "603"},
    {"rejectEverywherePhrase", "string", false, "Decline"},
    {"messageAutoDeleteEnabled", "bool", false, "0"},
    {"messageProtectionEnabled", "bool", false, "0"},
    {"jaxterMessagingEnabled", "bool", false, "0"},
    {"webviewDebug", "bool", false, "0"},
    {"globalCookieJarForNetworkRequests", "bool", false, "0"},
    {"jaxterMessagingUIHost", "string", false, ""},
    {"jaxterMessagingManagementHost", "string", false, ""},
    {"jaxterMessagingSendProvisioningRequests", "bool", false, "0"},
    {"enableContactIndexLogging", "bool", true, "0"},
    {"locationPolicyIntervalSeconds", "int", false, "2"},
    {"locationPolicyWaitSeconds", "int", false, "15"},
    {"regLocationPolicyIntervalSeconds", "int", false, "60"},
    {"maxActiveSipSubscribeTransactions", "int", false, "15"},
    {"allowedLocalizations", "array<string>", true, ""},
};

// Walks the table once for the properties of each key and gathers the names for the order check at
// the end. The same loop therefore fails on a wrong default under the key's trace, while a moved
// key shows in the final comparison.
TEST(LibtessaraSharedKeys, EveryKeyHasItsNameTypeAccessAndDefaultInDeclarationOrder) {
    RecordingContainer ring;
    const auto keys = build(ring);
    std::vector<std::string> expectedOrder;
    for (const Row& row : keyTable) {
        SCOPED_TRACE(row.name);
        expectedOrder.push_back(row.name);
        PreferenceKeys::BasicKey* key = ring.findKey(krel::string_ref(row.name));
        // Fatal, because the checks after it read through the pointer. A renamed key thus ends the
        // test at its row, with the expected name in the trace.
        ASSERT_NE(key, nullptr);
        EXPECT_EQ(str(key->typeName().view()), row.type);
        EXPECT_EQ(key->readOnly(), row.readOnly);
        // Compares pointers, not texts: the row holds the address of the randomSalt array itself.
        // A key whose default really read <random> would still be compared as ordinary text.
        if (row.defaultText == randomSalt)
            EXPECT_TRUE(isRandomSalt(str(key->defaultValue().view()))) << str(key->defaultValue().view());
        else
            EXPECT_EQ(str(key->defaultValue().view()), row.defaultText);
    }
    // The groups follow the main table (their own test checks their keys).
    for (const shared_keys_test::GroupRow& row : shared_keys_test::groupKeyTable)
        expectedOrder.push_back(row.name);
    // The ring recorded names as the keys were registered, so this catches keys that were moved,
    // added without a row or dropped.
    EXPECT_EQ(ring.order, expectedOrder);
    EXPECT_EQ(ring.keyCount(), static_cast<std::int32_t>(expectedOrder.size()));
    // The storage keeps one text per name: two keys of one name would read and write each other's.
    EXPECT_EQ(std::set<std::string>(expectedOrder.begin(), expectedOrder.end()).size(), expectedOrder.size());
}

// A name that the TLS options know but neither default list mentions could not be found by someone
// reading the settings, and a name in both lists would be contradictory. The test takes each
// enabled and disabled pair together and requires that they divide the options' entries between
// them.
TEST(LibtessaraSharedKeys, EachTlsListsDefaultsNameEveryEntryOfTheOptionsOnce) {
    prefs_test::MemoryContainer ring;
    const auto keys = build(ring);
    // Default-constructed options supply the reference lists. The table below only refers to their
    // arrays, so the object has to stay alive through the loop.
    const krel::network::tls_options options;
    // Each row joins two keys with the options list they must cover. The DTLS cipher-suite keys
    // have no row, since their defaults name SRTP profiles such as AEAD_AES_128_GCM and not the
    // suites of the TLS options.
    const struct {
        const PreferenceKeys::BasicKey& enabled;
        const PreferenceKeys::BasicKey& disabled;
        const krel::array<krel::network::tls_options::entry>& list;
    } lists[] = {
        {keys->tlsEnabledCipherSuites, keys->tlsDisabledCipherSuites, options.cipher_suites},
        {keys->tlsEnabledNamedGroups, keys->tlsDisabledNamedGroups, options.groups},
        {keys->tlsEnabledSignatureSchemes, keys->tlsDisabledSignatureSchemes, options.signature_schemes},
        // A DTLS endpoint offers the TLS layer's groups and schemes.
        {keys->dtlsEnabledNamedGroups, keys->dtlsDisabledNamedGroups, options.groups},
        {keys->dtlsEnabledSignatureSchemes, keys->dtlsDisabledSignatureSchemes, options.signature_schemes},
    };
    for (const auto& list : lists) {
        SCOPED_TRACE(str(list.enabled.name().view()));
        // Counts how often a name occurs across both keys of the pair. A new map entry starts at
        // 0, so the first sighting makes it 1 and a repeat in either list makes it 2.
        std::map<std::string, int> seen;
        for (const krel::string& name : PreferenceKeys::splitListText(list.enabled.defaultValue().view()))
            ++seen[str(name.view())];
        for (const krel::string& name : PreferenceKeys::splitListText(list.disabled.defaultValue().view()))
            ++seen[str(name.view())];
        // Must come before the loop below, whose lookups add an entry for a name not seen and
        // would change the size. For the signature schemes, 14 enabled and 3 disabled names give
        // 17 entries. Equal sizes together with a count of 1 for each option leave no room for a
        // name the options do not know.
        EXPECT_EQ(seen.size(), static_cast<std::size_t>(list.list.size()));
        for (const auto& entry : list.list)
            EXPECT_EQ(seen[str(entry.name.view())], 1) << str(entry.name.view());
    }
}

// The validators differ in strictness, and the rows pin down each kind. A list validator such as
// the one of locationPolicy takes an empty text and blanks after a comma, but the empty item
// behind a trailing comma is refused. Plain sets such as that of wo compare exactly, string enums
// such as quickdialMode ignore letter case, and keys without a validator take anything, even words
// for a number.
TEST(LibtessaraSharedKeys, ValidatorsAcceptExactlyTheirTexts) {
    prefs_test::MemoryContainer ring;
    const auto keys = build(ring);
    // Keys of different value types are held through their common base, where validation works on
    // the text form alone. That is how an int key can be offered the words not a number.
    const struct {
        const PreferenceKeys::BasicKey& key;
        const char* text;
        bool accepted;
    } cases[] = {
        {keys->locationPolicy, "", true},
        {keys->locationPolicy, "none", true},
        {keys->locationPolicy, "required,optionalWithWait", true},
        {keys->locationPolicy, "optional, none", true},
        {keys->locationPolicy, "required,sometimes", false},
        {keys->locationPolicy, "required,", false},
        {keys->locationPolicy, "None", false},
        {keys->regLocationPolicy, "optionalWithWait", true},
        {keys->regLocationPolicy, "always", false},
        {keys->wo, "prefer3G", true},
        {keys->wo, "Prefer3G", false},
        {keys->wo, "on", true},
        {keys->wo, "", false},
        {keys->quickdialMode, "blfReadOnly", true},
        {keys->quickdialMode, "disabled", true},
        {keys->quickdialMode, "writable", false},
        {keys->quickdialMode, "EDITABLE", true},
        {keys->zrtpAcceptableSecurityLevel, "custom", true},
        {keys->zrtpAcceptableSecurityLevel, "medium", false},
        {keys->icm, "localPush", true},
        {keys->icm, "keepAwake", true},
        {keys->icm, "auto", false},
        {keys->bnsOutgoingLevel, "0", true},
        {keys->bnsOutgoingLevel, "3", true},
        {keys->bnsOutgoingLevel, "4", false},
        {keys->bnsIncomingLevel, "-1", false},
        {keys->pgMode, "idle", true},
        {keys->pgMode, "never", false},
        {keys->sipCallInterruptionBehavior, "reject", true},
        {keys->sipCallInterruptionBehavior, "busy", false},
        {keys->minTlsVersion, "1.0", true},
        {keys->maxTlsVersion, "anything", true},
        {keys->dtmfAmplitude, "not a number", true},
        {keys->smartContactsVideoFilter, "excludeLong", true},
        {keys->smartContactsVideoFilter, "allowAll", true},
        {keys->smartContactsVideoFilter, "", false},
        {keys->smartContactsVideoFilter, "SmartOnly", false},
        {keys->invitationMode, "sms", true},
        {keys->invitationMode, "none", true},
        {keys->invitationMode, "email", false},
        {keys->showSmsTab, "never", true},
        {keys->showSmsTab, "always", true},
        // The policy's own reader takes its names in any letter case, and so does its validator.
        {keys->showSmsTab, "Auto", true},
        {keys->showSmsTab, "sometimes", false},
        {keys->showSmsTab, "", false},
        {keys->contactSortOrder, "lastFirst", true},
        {keys->contactSortOrder, "", false},
        {keys->networkChangeResetStrategy, "if_different", true},
        {keys->networkChangeResetStrategy, "always", true},
        {keys->networkChangeResetStrategy, "if-different", false},
        {keys->networkChangeResetStrategy, "bug", false},
        {keys->networkConstraint, "anything at all", true},
        {keys->recordingFormat, "pcm16", true},
        {keys->recordingFormat, "wav", false},
        {keys->voiceMessageFormat, "pcm16", true},
        {keys->voiceMessageFormat, "Opus", false},
        {keys->minDtlsVersion, "1.0", true},
        // A contact-source list takes source names only, so that whatever it holds reads back.
        {keys->contactSourceType, "ab", true},
        {keys->contactSourceType, "google, office365,dav", true},
        {keys->contactSourceType, "", true},
        {keys->contactSourceType, "ab,fax", false},
        {keys->contactSourceType, "ab,", false},
        {keys->syncContactSources, "QD", true},
        {keys->lastKnownContactSources, "broadsoft,ws", true},
        {keys->lastKnownContactSources, "addressbook", false},
        {keys->dialActionOnTap, "anything", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(str(c.key.name().view()) + " <- \"" + c.text + "\"");
        // Also hands each case to the fuzz corpus as key name, zero byte and text. The separator
        // is built as a one-character string because a "\0" literal would be appended as nothing.
        record_fuzz_seed("shared_keys_fuzz", str(c.key.name().view()) + std::string(1, '\0') + c.text);
        // Validation is only asked here and nothing is written, so the rows do not depend on each
        // other or on their order.
        EXPECT_EQ(c.key.validateValue(krel::string(c.text)), c.accepted);
    }
}

// The storage begins empty, so the first half can demand that it is still empty after three
// refusals. The second half writes through text setters and typed setters and reads some values
// back in the other form.
TEST(LibtessaraSharedKeys, ARefusedWriteChangesNothingAndAnAcceptedOneIsStoredAndReadBack) {
    prefs_test::MemoryContainer ring;
    const auto keys = build(ring);
    keys->wo.setStringValue("Prefer3G");
    keys->icm.setStringValue("auto");
    // A typed write goes through the same validator as a text: the number 4 becomes the text 4,
    // which is outside the accepted levels 0 to 3.
    keys->bnsOutgoingLevel.setValue(4);
    EXPECT_EQ(ring.writes, 0);
    EXPECT_TRUE(ring.stored.empty());

    keys->wo.setStringValue("prefer3G");
    // The typed mode is stored under its name and not as its number, so value 4 appears in the
    // storage as localPush and must turn into the same mode when read.
    keys->icm.setValue(Rurezizer::IncomingCallsMode{4});
    keys->quickdialMode.setValue(Rurezizer::PreferenceKeys::Data::QuickdialMode::readOnly());
    // The defaults of 1.2 and 2048 are not limits of the keys. Lower values are stored and
    // returned unchanged, so code that uses them must not assume that a key has applied a minimum.
    keys->minTlsVersion.setStringValue("1.0");
    keys->minRsaKeySize.setValue(1024);
    keys->webAccessPort.setValue(8080u);
    // A float is stored with six decimals. The value 2.5 has an exact binary form and survives
    // this; a value needing more decimals would come back rounded.
    keys->agcf.setValue(2.5f);
    EXPECT_EQ(ring.stored["wo"], "prefer3G");
    EXPECT_EQ(ring.stored["icm"], "localPush");
    EXPECT_EQ(keys->icm.getCurrentValue(), Rurezizer::IncomingCallsMode{4});
    EXPECT_EQ(keys->quickdialMode.getCurrentValue(), Rurezizer::PreferenceKeys::Data::QuickdialMode::readOnly());
    EXPECT_EQ(ring.stored["minTlsVersion"], "1.0");
    EXPECT_EQ(keys->minRsaKeySize.getCurrentValue(), 1024);
    EXPECT_EQ(keys->webAccessPort.getCurrentValue(), 8080u);
    EXPECT_EQ(ring.stored["agcf"], "2.500000");
    EXPECT_FLOAT_EQ(keys->agcf.getCurrentValue(), 2.5f);
}

// Writing to a read-only key is silently ignored, with no exception and no call to the storage.
// Only overrideDefault changes what such a key returns.
TEST(LibtessaraSharedKeys, ReadOnlyKeysIgnoreWritesAndFollowOverrides) {
    prefs_test::MemoryContainer ring;
    const auto keys = build(ring);
    keys->allCodecs.setStringValue("0,8");
    keys->isBusiness.setStringValue("1");
    EXPECT_EQ(str(keys->allCodecs.getStringValue().view()), "0,8,9,3,102,18,103");
    EXPECT_FALSE(keys->isBusiness.getCurrentValue());
    EXPECT_EQ(ring.writes, 0);

    // The override is given in text form whatever the key's type, so 1 must read back as true and
    // 3 as a number.
    keys->allCodecs.overrideDefault("0,8");
    keys->isBusiness.overrideDefault("1");
    keys->maxAccounts.overrideDefault("3");
    EXPECT_EQ(str(keys->allCodecs.getStringValue().view()), "0,8");
    EXPECT_TRUE(keys->isBusiness.getCurrentValue());
    EXPECT_EQ(keys->maxAccounts.getCurrentValue(), 3);
}

// Every stored text stands in for a value provisioning or an old file left behind: read-write keys
// read it, read-only keys keep their defaults whatever the storage holds under their names.
TEST(LibtessaraSharedKeys, OnlyReadWriteKeysReadWhatTheStorageHolds) {
    // The keys are built first and the storage filled afterwards, which also shows that a key
    // looks into the storage on reading and does not keep a copy from its construction.
    prefs_test::MemoryContainer ring;
    const auto keys = build(ring);
    for (const Row& row : keyTable)
        ring.stored[row.name] = "stored";
    // The word stored is no valid value for a bool, a number or most enums, yet getStringValue has
    // to return it for read-write keys. Reading as text neither parses nor validates; only a typed
    // read has to make sense of the content.
    for (const Row& row : keyTable) {
        SCOPED_TRACE(row.name);
        const PreferenceKeys::BasicKey* key = ring.findKey(krel::string_ref(row.name));
        ASSERT_NE(key, nullptr);
        const std::string read = str(key->getStringValue().view());
        // The expectation for read-only keys comes from the key itself and not from the row.
        EXPECT_EQ(read, row.readOnly ? str(key->defaultValue().view()) : "stored");
    }
}

// Every key holds its default text, as after the settings file's first load.
void storeDefaults(prefs_test::MemoryContainer& ring) {
    // Unlike an assignment, emplace leaves a text that is already stored alone, so only absent
    // keys get their default. It goes past the key setters, so validators are not asked and the
    // write counter stays put.
    ring.forEachKey([&](const PreferenceKeys::BasicKey& key) {
        ring.stored.emplace(str(key.name().view()), str(key.defaultValue().view()));
    });
}

// The table test compares default texts only. Here the same texts are parsed by the typed readers,
// which would expose a default that looks right but that its own type cannot read as intended.
TEST(LibtessaraSharedKeys, DefaultsReadBackAsTheirTypedValues) {
    using Rurezizer::Contacts::ContactSourceType;
    prefs_test::MemoryContainer ring;
    const auto keys = build(ring);
    storeDefaults(ring);

    const krel::array<ContactSourceType> sources = keys->contactSourceType.getCurrentValue();
    // Fatal, because the next line reads the first element.
    ASSERT_EQ(sources.size(), 1);
    EXPECT_EQ(sources[0], ContactSourceType::ab());
    // An empty text must become a list without elements, not a list with one unnamed source.
    EXPECT_EQ(keys->syncContactSources.getCurrentValue().size(), 0);
    EXPECT_EQ(keys->lastKnownContactSources.getCurrentValue().size(), 0);
    EXPECT_EQ(keys->allowedLocalizations.getCurrentValue().size(), 0);

    // The international prefix: "+" becomes "1" and two zero characters.
    const krel::small_string_map idd = keys->iddFormattingMap.getCurrentValue();
    // The stored form is %2B=1%00%00; with percent codes for characters that are special or
    // unprintable. %2B is the plus sign and each %00 a zero byte, so one entry maps + to a
    // three-byte text.
    ASSERT_EQ(idd.size(), 1);
    const krel::string* plus = idd.find(krel::string_ref("+"));
    ASSERT_NE(plus, nullptr);
    // The length 3 is given because the expected text contains zero bytes; a std::string made from
    // the literal alone would end after the 1.
    EXPECT_EQ(str(plus->view()), std::string("1\0\0", 3));

    // The default text is 11 although both fields are 0: each digit is the field's value plus one.
    // The same rule turns {2, 1} into 32 in the round-trip test below.
    EXPECT_EQ(keys->ringerSettingOverride.getCurrentValue(), (Rurezizer::RingerSetting{0, 0}));
    // The enum value called automatic is stored as auto, so the name in the code and the text in
    // the storage differ here.
    EXPECT_EQ(keys->showSmsTab.getCurrentValue(), Rurezizer::PreferenceKeys::Data::ShowSmsTabPolicy::automatic());
    EXPECT_EQ(str(keys->dialActionOnLongPress.getCurrentValue().text.view()), "options");
    EXPECT_EQ(str(keys->gsmDialActionOnLongPress.getCurrentValue().text.view()), "gsmOptions");
    for (const auto* key : {&keys->dialActionOnDoubleTap, &keys->messageActionOnDoubleTap, &keys->gsmDialActionOnDoubleTap})
        EXPECT_EQ(str(key->getCurrentValue().text.view()), "off") << str(key->name().view());

    // The default is an element with a name and nothing else. Checking nodes, attributes and data
    // separately makes sure that the parser adds no blank content of its own.
    const krel::xml::tree plan = keys->doNotDisturb.getCurrentValue();
    EXPECT_EQ(str(plan.name.view()), "doNotDisturb");
    EXPECT_EQ(plan.nodes.size(), 0);
    EXPECT_EQ(plan.attributes.size(), 0);
    EXPECT_EQ(plan.data.size(), 0);

    // Refers to the read-only base of the int keys, so read-only keys such as maxAccounts and
    // writable ones such as networkMeterTime fit into one table.
    const struct {
        const PreferenceKeys::GenericBasicROKey<int>& key;
        int value;
    } numbers[] = {
        {keys->maxAccounts, 65535},
        {keys->rateAfterCallCount, 10},
        {keys->networkMeterTime, 1000},
        {keys->networkMeterGracefulTime, 500},
        {keys->networkMeterPacketCount, 25},
        {keys->minNumberSuffixForContactMatch, 9},
        {keys->reqContactIndexVersion, 7},
        {keys->recordingOpusBitrate, 65536},
        {keys->maxApplicationLogCount, 16000},
        {keys->regLocationPolicyIntervalSeconds, 60},
        {keys->maxActiveSipSubscribeTransactions, 15},
    };
    // The key's name is added to the message because the loop sets no trace, and the bare numbers
    // would not tell which row failed.
    for (const auto& n : numbers)
        EXPECT_EQ(n.key.getCurrentValue(), n.value) << str(n.key.name().view());
    // Status codes are texts, as the SIP layer writes them.
    EXPECT_EQ(str(keys->rejectHereCode.getCurrentValue().view()), "486");
    EXPECT_EQ(str(keys->rejectEverywhereCode.getCurrentValue().view()), "603");
}

// A typed write stores the type's text form, and that text reads back as the value written.
TEST(LibtessaraSharedKeys, TypedWritesOfTheNewValueTypesRoundTrip) {
    using Rurezizer::Contacts::ContactSourceType;
    prefs_test::MemoryContainer ring;
    const auto keys = build(ring);
    // Filling in the defaults first makes each write below replace an existing text, and gives the
    // refused write at the end something to keep.
    storeDefaults(ring);

    // The list is deliberately not in alphabetical order by accident of its type: it is stored as
    // google,qd in the order of insertion and has to compare equal, order included, when read
    // back.
    krel::array<ContactSourceType> sources;
    sources.push_back(ContactSourceType::google());
    sources.push_back(ContactSourceType::qd());
    keys->syncContactSources.setValue(sources);
    EXPECT_EQ(ring.stored["syncContactSources"], "google,qd");
    EXPECT_EQ(keys->syncContactSources.getCurrentValue(), sources);

    keys->showSmsTab.setValue(Rurezizer::PreferenceKeys::Data::ShowSmsTabPolicy::never());
    EXPECT_EQ(ring.stored["showSmsTab"], "never");
    keys->ringerSettingOverride.setValue(Rurezizer::RingerSetting{2, 1});
    // Each field is stored as one digit that is one higher than its value: 2 gives 3 and 1 gives
    // 2.
    EXPECT_EQ(ring.stored["ringerSettingOverride"], "32");
    EXPECT_EQ(keys->ringerSettingOverride.getCurrentValue(), (Rurezizer::RingerSetting{2, 1}));
    // The id is a wrapper around a text and is stored as that text, without a fixed list of names
    // to check it against.
    keys->dialActionOnTap.setValue(Rurezizer::DialAction::Id{krel::string("videoCall")});
    EXPECT_EQ(ring.stored["dialActionOnTap"], "videoCall");

    // A refused list leaves the stored one as it was.
    keys->contactSourceType.setStringValue("ab,fax");
    // One unknown name refuses the whole list; the valid ab in front of it is not stored on its
    // own. The text seen here is the default from the start of the test.
    EXPECT_EQ(ring.stored["contactSourceType"], "ab");
    EXPECT_EQ(keys->contactSourceType.getCurrentValue().size(), 1);
}

// A telephony service with a fixed answer that counts how often it is asked, so a test can tell a
// lazy, remembered lookup from an eager or repeated one.
class FixedTelephony final : public Rurezizer::Telephony::TelephonyService {
public:
    // Only the pointer is kept, so the text must outlive the object; the test passes a string
    // literal, which does.
    explicit FixedTelephony(const char* code) : code(code) {}
    krel::string countryCallingCode() override {
        ++calls;
        return krel::string(code);
    }
    const char* code;
    // Goes up by one for each question. The test reads it before and after the first use of the
    // key.
    int calls = 0;
};

// The calling code of the system's location, asked once per key set and only when the key is first
// read (it loads the numbering plan's tables, which a start need not wait for); a configuration
// without a telephony service (none registered, or the factory never resolved) reads the key empty.
TEST(LibtessaraSharedKeys, DefaultCountryCodeComesFromTheTelephonyServiceTheFactoryFound) {
    using Factory = Rurezizer::PreferenceKeys::KeyContainerFactory<LibtessaraSharedKeys>;
    // Runs the same steps with and without the service registered. In the second run the service
    // object still exists, and its counter must remain at 0.
    for (const bool withTelephony : {true, false}) {
        SCOPED_TRACE(withTelephony);
        const auto telephony = krel::make_shared<FixedTelephony>("93");
        krel::service_collection bundle;
        // The factory is registered under its interface type, and the test resolves it by that
        // interface, the way other users of the locator would.
        bundle.register_service(krel::service_definition::make<LibtessaraSharedKeysFactoryImpl, Factory>(
            [] { return krel::shared_ptr<krel::service_base>(krel::make_shared<LibtessaraSharedKeysFactoryImpl>()); }));
        // The creator lambda holds a copy of the shared pointer and hands out that very object. If
        // it made a new one, the counter checked below would belong to an instance nobody asks.
        if (withTelephony)
            bundle.register_service(
                krel::service_definition::make<FixedTelephony, Rurezizer::Telephony::TelephonyService>(
                    [telephony] { return krel::shared_ptr<krel::service_base>(telephony); }));
        const krel::auto_ptr<krel::service_locator> locator = krel::service_locator::create(std::move(bundle), {});
        // Has to happen before the factory creates a set, because this is where a resolved service
        // gets the others it depends on. A factory left out of this step would behave as if there
        // were no telephony service.
        locator->acquire_dependencies();
        const auto factory = locator->resolve<Factory>().lock();
        ASSERT_TRUE(factory);

        prefs_test::MemoryContainer ring;
        const krel::auto_ptr<LibtessaraSharedKeys> keys = factory->create(ring);
        // Building the complete set must not have asked the service yet.
        EXPECT_EQ(telephony->calls, 0);
        // The first read is what triggers the question, and the second read on the next line must
        // be served from the remembered answer. Two reads and one call is what the count
        // afterwards confirms.
        EXPECT_EQ(str(keys->defaultCC.getStringValue().view()), withTelephony ? "93" : "");
        EXPECT_EQ(str(keys->defaultCC.defaultValue().view()), withTelephony ? "93" : "");
        EXPECT_EQ(telephony->calls, withTelephony ? 1 : 0);
    }
}

// instSalt's default is drawn anew for every key set; the settings file stores the one of the key
// set it first served, and every later key set reads that stored text.
TEST(LibtessaraSharedKeys, TheSettingsFileKeepsTheFirstInstallationSalt) {
    // The folder is shared by both openings and is the only thing that carries the salt from the
    // first key set to the second.
    storage_test::TempFolder folder;
    // Settings takes the keychain as a weak pointer, so this owner must live until the end of the
    // test. Both openings use the same keychain, as a restarted installation would.
    const auto keychain = krel::make_shared<Rurezizer::Keychain::KeychainServiceImpl_Fixed>(
        krel::array_const_ref<unsigned char>(reinterpret_cast<const unsigned char*>("0123456789abcdef"), 16));
    // Each call gives a separate Settings object on the same folder, with no runtime information
    // service.
    const auto open = [&] {
        return krel::make_shared<PreferenceKeys::Settings>(krel::weak_ptr<Rurezizer::Keychain::KeychainService>(keychain),
                                                           krel::weak_ptr<Rurezizer::Runtime::RuntimeInfoService>(),
                                                           krel::filesystem2::path(storage_test::kstring(folder.text())));
    };
    // Declared outside the inner scope because the second run compares against it after the first
    // key set is gone.
    std::string firstSalt;
    {
        const auto settings = open();
        const auto keys = build(*settings);
        // Read before load, while the key can only report its own default. After the load on the
        // fresh file, the stored text must be this same value.
        firstSalt = str(keys->instSalt.defaultValue().view());
        ASSERT_TRUE(settings->load());
        EXPECT_EQ(str(keys->instSalt.getStringValue().view()), firstSalt);
        EXPECT_EQ(keys->curContactIndexVersion.getCurrentValue(), 0);
        EXPECT_EQ(str(keys->networkChangeResetStrategy.getStringValue().view()), "if_needed");
        // Saving is what makes the salt last. The inner scope then destroys keys and settings, so
        // nothing of the first run stays in memory.
        ASSERT_TRUE(settings->save());
    }
    const auto settings = open();
    const auto keys = build(*settings);
    EXPECT_TRUE(isRandomSalt(str(keys->instSalt.defaultValue().view())));
    // Shows that the second set drew its own salt, without which the last check could pass with
    // nothing read from the file. It relies on two draws of 16 characters not coinciding.
    EXPECT_NE(str(keys->instSalt.defaultValue().view()), firstSalt);
    ASSERT_TRUE(settings->load());
    // The stored text wins over the new default, so the salt of the first run is the one in use
    // from now on.
    EXPECT_EQ(str(keys->instSalt.getStringValue().view()), firstSalt);
}

// Covers the secret keys of the main table together with tokens and codes of two sign-in groups.
// The port and the cipher list at the end are ordinary settings and must stay unmarked.
TEST(LibtessaraSharedKeys, SecretBearingKeysAreMarkedSecret) {
    prefs_test::MemoryContainer ring;
    const auto keys = build(ring);
    const PreferenceKeys::BasicKey* const secrets[] = {
        &keys->webAccessPIN,       &keys->lastKnownSsoToken,   &keys->office365.authorizationCode,
        &keys->office365.accessToken, &keys->office365.refreshToken, &keys->google.clientSecret,
        &keys->google.accessToken, &keys->google.refreshToken, &keys->google.authorizationCode};
    for (const PreferenceKeys::BasicKey* key : secrets)
        EXPECT_TRUE(key->isSecret()) << str(key->name().view());
    EXPECT_FALSE(keys->webAccessPort.isSecret());
    EXPECT_FALSE(keys->tlsEnabledCipherSuites.isSecret());
}

// The ring refuses one key after another: whatever was built before leaves the ring, last first,
// and the exception names the key.
TEST(LibtessaraSharedKeys, AKeyThatCannotBeBuiltLeavesNoKeyBehind) {
    // The positions count from 1 and cover the first key, several in the middle and the last of
    // the main table. For 30 the ring refuses thisMonthCallCount, which is row 29 of the table,
    // after 29 keys were registered; for 1 nothing had been registered at all.
    for (const int failAt : {1, 30, 59, 109, 170, static_cast<int>(std::size(keyTable))}) {
        SCOPED_TRACE(failAt);
        RecordingContainer ring;
        ring.failAt = failAt;
        try {
            // The set's constructor throws, so its destructor does not run. Members that were
            // already complete are destroyed by the language and take their keys out of the ring
            // on the way.
            build(ring);
            ADD_FAILURE() << "no exception";
        } catch (const krel::runtime_exception& e) {
            const krel::array<krel::string> notes = e.context_texts();
            // Fatal, since the next line reads the first note.
            ASSERT_FALSE(notes.empty());
            EXPECT_EQ(str(notes[0].view()), std::string("creating key ") + keyTable[failAt - 1].name);
        }
        EXPECT_EQ(ring.keyCount(), 0);
        // The order list keeps names even after removal, so it tells how far the construction got:
        // the refused key is not in it and no later key was tried.
        EXPECT_EQ(ring.order.size(), static_cast<std::size_t>(failAt - 1));
    }
}

// Microseconds for one hour past midnight on the given day: the day number times 86'400'000'000,
// plus 3'600'000'000 for the hour. The first factor is too large for 32 bits, so the product is
// calculated in 64 bits. March 14 and March 31 come out 17 days, or 1'468'800'000'000
// microseconds, apart.
std::int64_t realtimeUsOf(int year, int month, int day) {
    return krel::time::days_from_civil(year, month, day) * 86'400'000'000 + 3'600'000'000;
}

// Goes through the three situations of the rollover in sequence on one set: no month recorded yet,
// the same month again, and a change of year. Each part continues from the storage the previous
// one left, so the order of the parts matters.
TEST(LibtessaraSharedKeys, RolloverMovesThisMonthsFiguresOnceAMonth) {
    // The clock is not handed to the key set; it takes effect by existing and must therefore stay
    // alive through all the rollovers.
    krel::time::fake_clock clock;
    clock.set_realtime_us(realtimeUsOf(2026, 3, 14));
    prefs_test::MemoryContainer ring;
    const auto keys = build(ring);
    // Assigned directly, so neither the write counter nor the change notifications react. The
    // count for the previous month is left out on purpose of the first rollover, which has to
    // create it.
    ring.stored = {{"thisMonthTalkTimeInSeconds", "120"}, {"thisMonthCallCount", "4"},
                   {"prevMonthTalkTimeInSeconds", "99"}, {"totalTalkTimeInSeconds", "500"},
                   {"totalCallCount", "9"}};
    // Filled by the subscriber through a reference. It is declared before the subscription handle
    // and so is destroyed after it.
    std::vector<std::string> published;
    const krel::handle2 watch =
        ring.changedKeyNames().subscribe([&](const krel::string& name) { published.push_back(str(name.view())); });

    // A fresh start (no month yet, -1) always rolls over.
    ring.stored["talkTimeMonth"] = "-1";
    keys->rollOverCallStatistics();
    EXPECT_EQ(ring.stored["talkTimeMonth"], "3");
    // The 120 seconds of the running month replace the old 99 and are not added to them. The
    // running figure then starts again at 0.
    EXPECT_EQ(ring.stored["prevMonthTalkTimeInSeconds"], "120");
    EXPECT_EQ(ring.stored["thisMonthTalkTimeInSeconds"], "0");
    EXPECT_EQ(ring.stored["prevMonthCallCount"], "4");
    EXPECT_EQ(ring.stored["thisMonthCallCount"], "0");
    // The totals cover the whole life of the installation and take no part in the rollover.
    EXPECT_EQ(ring.stored["totalTalkTimeInSeconds"], "500");
    EXPECT_EQ(ring.stored["totalCallCount"], "9");
    // The order is part of the expectation: the month comes first, then for each figure the
    // previous value before the current one. The current figure has to be copied before it is
    // cleared, or a zero would be moved.
    EXPECT_EQ(published, (std::vector<std::string>{"talkTimeMonth", "prevMonthTalkTimeInSeconds",
                                                   "thisMonthTalkTimeInSeconds", "prevMonthCallCount",
                                                   "thisMonthCallCount"}));

    // Later the same month: nothing is written, nobody is told.
    published.clear();
    const int writes = ring.writes;
    // A changed figure within the month must stay where it is. It is also the value that the
    // January rollover later has to move.
    ring.stored["thisMonthCallCount"] = "2";
    clock.set_realtime_us(realtimeUsOf(2026, 3, 31));
    keys->rollOverCallStatistics();
    // The counter was read before the clock moved, so any write would show, even one that stored
    // an unchanged text.
    EXPECT_EQ(ring.writes, writes);
    EXPECT_TRUE(published.empty());

    // December into January: the month number wraps, the figures move.
    ring.stored["talkTimeMonth"] = "12";
    // The new month 1 is smaller than the stored 12, so the decision has to rest on the months
    // being different and not on the new one being greater.
    clock.set_realtime_us(realtimeUsOf(2027, 1, 1));
    keys->rollOverCallStatistics();
    EXPECT_EQ(ring.stored["talkTimeMonth"], "1");
    // The count of 2 put in during March has replaced the 4 that the first rollover left here.
    EXPECT_EQ(ring.stored["prevMonthCallCount"], "2");
    EXPECT_EQ(ring.stored["thisMonthCallCount"], "0");
}

} // namespace
