#pragma once

// The keys of the shared key set's groups, in the order the set builds them, as stored files and
// provisioning name them. Every group key is read-write.

namespace shared_keys_test {

struct GroupRow {
    const char* name;
    const char* type;
    const char* defaultText;
    // Whether a validator guards the key's writes.
    bool validated;
};

inline constexpr char uploadHeaders[] = "X-CallId:%call_id%\nX-Direction:%direction%\nX-DateTime:%datetime%\n"
                                        "X-ContactName:%contact_name%\nX-Account:%account%\n"
                                        "X-ContentType:%content_type%\nX-FileName:%filename%";

inline constexpr GroupRow groupKeyTable[] = {
    // Server call log: the calls, then the voicemails.
    {"serverCallLogCallsUrl", "string", "", false},
    {"serverCallLogCallsInitialFetchSize", "int", "1000", false},
    {"serverCallLogCallsAutoRefreshSeconds", "int", "900", false},
    {"serverCallLogCallsLastRefreshedAt", "long", "0", false},
    {"serverCallLogVoicemailsUrl", "string", "", false},
    {"serverCallLogVoicemailsInitialFetchSize", "int", "1000", false},
    {"serverCallLogVoicemailsAutoRefreshSeconds", "int", "900", false},
    {"serverCallLogVoicemailsLastRefreshedAt", "long", "0", false},
    // NAT bridge
    {"natBridgeReceipt", "blob", "", false},
    {"natBridgeUsername", "string", "", false},
    {"natBridgePassword", "string", "", false},
    // CardDAV
    {"cardDavUsername", "string", "", false},
    {"cardDavPassword", "string", "", false},
    {"cardDavPrincipalUrl", "string", "", false},
    {"cardDavRefresh", "int", "180", false},
    // Web-service contacts
    {"wsContactsUrl", "string", "", false},
    {"wsContactsMethod", "string", "", true},
    {"wsContactsPostData", "string", "", false},
    {"wsContactsContentType", "string", "", false},
    {"wsContactsCustomHeaders", "string", "", false},
    {"wsContactsAuthUsername", "string", "", false},
    {"wsContactsAuthPassword", "string", "", false},
    {"wsContactsAuthType", "StringEnum<AuthType>", "default", false},
    {"wsContactsBadTokenStatusCode", "string", "", false},
    {"wsContactsLogOutStatusCode", "string", "", false},
    {"wsContactsReplacementMissingCode", "string", "", false},
    {"wsContactsBuiltInBody", "string", "", false},
    {"wsContactsTimeout", "int", "0", false},
    {"wsContactsXPath", "string", "", false},
    {"wsContactNodeName", "string", "contact", false},
    {"wsContactsKeywordMapping", "string", "", false},
    {"wsContactsRefresh", "int", "180", false},
    {"wsContactsLogging", "bool", "0", false},
    // Office 365
    {"office365ClientId", "string", "5b0f6e2a-3c1d-4f8e-9a27-8d4c1e6b2f90", false},
    {"office365RedirectUrl", "string", "rurezizer-office365://auth", false},
    {"office365AuthorizationCode", "string", "", false},
    {"office365AccessToken", "string", "", false},
    {"office365RefreshToken", "string", "", false},
    {"office365AccessTokenExpiry", "double", "0.000000", false},
    {"office365Refresh", "int", "3600", false},
    {"office365AskForLogin", "bool", "0", false},
    {"office365ContactsDeltaUpdateToken", "small_string_map", "", false},
    {"office365CalendarEventsDeltaUpdateToken", "small_string_map", "", false},
    // Google
    {"googleClientId", "string", "318402975561-r4k2v9qe7h1m3s8t0b6n5c2x.apps.googleusercontent.com", false},
    {"googleRedirectUrl", "string",
     "com.googleusercontent.apps.318402975561-r4k2v9qe7h1m3s8t0b6n5c2x:/oauth2redirect", false},
    {"googleAuthorizationCode", "string", "", false},
    {"googleCodeVerifier", "string", "", false},
    {"googleClientSecret", "string", "RqZ_bnLe5vTa2WmCdYk8JsGf", false},
    {"googleAccessToken", "string", "", false},
    {"googleRefreshToken", "string", "", false},
    {"googleAccessTokenExpiry", "double", "0.000000", false},
    {"googleRefresh", "int", "3600", false},
    {"googleAskForLogin", "bool", "0", false},
    // BroadSoft contacts, BLF
    {"bsftContactsRefresh", "int", "3600", false},
    {"blfContactsEnabled", "bool", "0", false},
    {"enableBlfLogging", "bool", "0", false},
    // Global external provisioning
    {"globalExtProvUrl", "string", "", false},
    {"globalExtProvMethod", "string", "", true},
    {"globalExtProvPostData", "string", "", false},
    {"globalExtProvContentType", "string", "", false},
    {"globalExtProvCustomHeaders", "string", "", false},
    {"globalExtProvAuthUsername", "string", "", false},
    {"globalExtProvAuthPassword", "string", "", false},
    {"globalExtProvTimeout", "int", "30", false},
    // Call-recordings uploader
    {"callRecordingsUploaderUrl", "string", "", false},
    {"callRecordingsUploaderMethod", "string", "POST", true},
    {"callRecordingsUploaderContentType", "string", "audio/wav", true},
    {"callRecordingsUploaderCustomHeaders", "string", uploadHeaders, false},
    {"callRecordingsUploaderAuthUsername", "string", "", false},
    {"callRecordingsUploaderAuthPassword", "string", "", false},
    {"callRecordingsUploaderTimeout", "int", "30", false},
    // Tones
    {"callTone", "string", "", false},
    {"textTone", "string", "", false},
    // Messaging activation
    {"msgActivationEndpointUrl", "string", "", false},
    {"msgActivationEndpointMethod", "string", "", true},
    {"msgActivationEndpointPostData", "string", "", false},
    {"msgActivationEndpointContentType", "string", "", false},
    {"msgActivationEndpointCustomHeaders", "string", "", false},
    {"msgActivationEndpointAuthUsername", "string", "", false},
    {"msgActivationEndpointAuthPassword", "string", "", false},
    {"msgActivationEndpointTimeout", "int", "30", false},
    {"msgActivationPageUrl", "string", "", false},
    {"msgActivationState", "string", "unknown", true},
    // Local relay
    {"localPelsoListeningPort", "int", "4998", false},
    {"localPelsoHttpListeningPort", "int", "5000", false},
    {"localPelsoCommProtectionKey", "blob", "", false},
};

// Where each group's keys begin in groupKeyTable, in the set's order.
struct GroupStart {
    const char* group;
    int first;
};

inline constexpr GroupStart groupStarts[] = {
    {"serverCallLog", 0},  {"natBridge", 8},
    {"cardDav", 11},       {"wsContacts", 15},
    {"office365", 33},     {"google", 43},
    {"bsftContacts", 53},  {"blf", 54},
    {"globalExtProv", 56}, {"callRecordingsUploader", 64},
    {"tones", 71},         {"msgActivation", 73},
    {"localPelso", 83},
};

} // namespace shared_keys_test
