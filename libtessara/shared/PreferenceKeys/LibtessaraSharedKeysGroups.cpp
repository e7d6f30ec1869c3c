#include "shared/PreferenceKeys/LibtessaraSharedKeysGroups.h"

#include "shared/PreferenceKeys/KeyValidator.h"

namespace Rurezizer::PreferenceKeys::SharedKeyGroups {

namespace {

using ::PreferenceKeys::KeyValidator;
using ::PreferenceKeys::SetValidator;
using Validator = krel::auto_ptr<KeyValidator>;

Validator oneOf(std::span<const char* const> texts) {
    krel::array<krel::string> list;
    list.reserve(static_cast<std::int32_t>(texts.size()));
    for (const char* text : texts)
        list.push_back(krel::string(krel::string_ref(text)));
    return Validator(new SetValidator<krel::default_compare_functor>(list.view()));
}

Validator oneOfOrAny(std::span<const char* const> texts) {
    return texts.empty() ? Validator() : oneOf(texts);
}

krel::string keyName(const char* prefix, const char* suffix) {
    krel::string name{krel::string_ref(prefix)};
    name.append(krel::string_ref(suffix));
    return name;
}

// The empty method lets the request's consumer choose: GET without post data, POST with it.
constexpr const char* getOrPost[] = {"", "GET", "POST"};
constexpr const char* uploadMethods[] = {"POST", "PUT"};
constexpr const char* uploadContentTypes[] = {"audio/wav", "multipart/form-data"};
constexpr const char* activationStates[] = {"unknown", "disabled", "active", "inactive"};

// Each line names one recording's detail for the server; the uploader replaces the "%name%" texts.
constexpr char uploadHeaders[] = "X-CallId:%call_id%\n"
                                 "X-Direction:%direction%\n"
                                 "X-DateTime:%datetime%\n"
                                 "X-ContactName:%contact_name%\n"
                                 "X-Account:%account%\n"
                                 "X-ContentType:%content_type%\n"
                                 "X-FileName:%filename%";

// The contacts request's time-out starts unset (0) where the other requests start at 30: stored files
// and the contacts service rely on the difference.
constexpr WebRequestShape wsContactsShape{"wsContacts", "", getOrPost, "", {}, "", 0};
constexpr WebRequestShape globalExtProvShape{"globalExtProv", "", getOrPost, "", {}, "", 30};
constexpr WebRequestShape msgActivationEndpointShape{"msgActivationEndpoint", "", getOrPost, "", {}, "", 30};
constexpr WebRequestShape callRecordingsUploaderShape{
    "callRecordingsUploader", "POST", uploadMethods, "audio/wav", uploadContentTypes, uploadHeaders, 30};

} // namespace

template <bool PostData, bool ServiceCodes>
WebRequestKeys<PostData, ServiceCodes>::WebRequestKeys(KeyRing& ring, const WebRequestShape& shape)
    : url(ring, keyName(shape.prefix, "Url").view(), krel::string()),
      method(ring, keyName(shape.prefix, "Method").view(),
             krel::string(krel::string_ref(shape.defaultMethod)), oneOf(shape.methods)),
      postData(ring, keyName(shape.prefix, "PostData").view(), krel::string()),
      contentType(ring, keyName(shape.prefix, "ContentType").view(),
                  krel::string(krel::string_ref(shape.defaultContentType)), oneOfOrAny(shape.contentTypes)),
      customHeaders(ring, keyName(shape.prefix, "CustomHeaders").view(),
                    krel::string(krel::string_ref(shape.defaultCustomHeaders))),
      authUsername(ring, keyName(shape.prefix, "AuthUsername").view(), krel::string()),
      authPassword(ring, keyName(shape.prefix, "AuthPassword").view(), krel::string()),
      authType(ring, keyName(shape.prefix, "AuthType").view(), WebService::defaultAuthType()),
      badTokenStatusCode(ring, keyName(shape.prefix, "BadTokenStatusCode").view(), krel::string()),
      logOutStatusCode(ring, keyName(shape.prefix, "LogOutStatusCode").view(), krel::string()),
      replacementMissingCode(ring, keyName(shape.prefix, "ReplacementMissingCode").view(), krel::string()),
      builtInBody(ring, keyName(shape.prefix, "BuiltInBody").view(), krel::string()),
      timeout(ring, keyName(shape.prefix, "Timeout").view(), shape.defaultTimeout) {}

template struct WebRequestKeys<true, true>;
template struct WebRequestKeys<true, false>;
template struct WebRequestKeys<false, false>;

ServerCallLogKeys::Feed::Feed(KeyRing& ring, const char* prefix)
    : url(ring, keyName(prefix, "Url").view(), krel::string()),
      initialFetchSize(ring, keyName(prefix, "InitialFetchSize").view(), 1000),
      autoRefreshSeconds(ring, keyName(prefix, "AutoRefreshSeconds").view(), 900),
      lastRefreshedAt(ring, keyName(prefix, "LastRefreshedAt").view(), 0LL) {}

ServerCallLogKeys::ServerCallLogKeys(KeyRing& ring)
    : calls(ring, "serverCallLogCalls"), voicemails(ring, "serverCallLogVoicemails") {}

NatBridgeKeys::NatBridgeKeys(KeyRing& ring)
    : receipt(ring, "natBridgeReceipt", krel::array<unsigned char>()),
      username(ring, "natBridgeUsername", krel::string()),
      password(ring, "natBridgePassword", krel::string()) {}

CardDavKeys::CardDavKeys(KeyRing& ring)
    : username(ring, "cardDavUsername", krel::string()), password(ring, "cardDavPassword", krel::string()),
      principalUrl(ring, "cardDavPrincipalUrl", krel::string()), refresh(ring, "cardDavRefresh", 180) {}

WsContactsKeys::WsContactsKeys(KeyRing& ring)
    : WebRequestKeys(ring, wsContactsShape), xPath(ring, "wsContactsXPath", krel::string()),
      nodeName(ring, "wsContactNodeName", krel::string("contact")),
      keywordMapping(ring, "wsContactsKeywordMapping", krel::string()),
      refresh(ring, "wsContactsRefresh", 180), logging(ring, "wsContactsLogging", false) {}

// The map keys start from the map the empty text reads as, so that the default is what a reset
// stores and what the consumers test for emptiness.
Office365Keys::Office365Keys(KeyRing& ring)
    : clientId(ring, "office365ClientId", krel::string("5b0f6e2a-3c1d-4f8e-9a27-8d4c1e6b2f90")),
      redirectUrl(ring, "office365RedirectUrl", krel::string("rurezizer-office365://auth")),
      authorizationCode(ring, "office365AuthorizationCode", krel::string()),
      accessToken(ring, "office365AccessToken", krel::string()),
      refreshToken(ring, "office365RefreshToken", krel::string()),
      accessTokenExpiry(ring, "office365AccessTokenExpiry", 0.0), refresh(ring, "office365Refresh", 3600),
      askForLogin(ring, "office365AskForLogin", false),
      contactsDeltaUpdateToken(
          ring, "office365ContactsDeltaUpdateToken",
          ::PreferenceKeys::ValueText<krel::small_string_map>::parse(krel::string_ref(""))),
      calendarEventsDeltaUpdateToken(
          ring, "office365CalendarEventsDeltaUpdateToken",
          ::PreferenceKeys::ValueText<krel::small_string_map>::parse(krel::string_ref(""))) {}

GoogleKeys::GoogleKeys(KeyRing& ring)
    : clientId(ring, "googleClientId",
               krel::string("318402975561-r4k2v9qe7h1m3s8t0b6n5c2x.apps.googleusercontent.com")),
      redirectUrl(
          ring, "googleRedirectUrl",
          krel::string("com.googleusercontent.apps.318402975561-r4k2v9qe7h1m3s8t0b6n5c2x:/oauth2redirect")),
      authorizationCode(ring, "googleAuthorizationCode", krel::string()),
      codeVerifier(ring, "googleCodeVerifier", krel::string()),
      clientSecret(ring, "googleClientSecret", krel::string("RqZ_bnLe5vTa2WmCdYk8JsGf")),
      accessToken(ring, "googleAccessToken", krel::string()),
      refreshToken(ring, "googleRefreshToken", krel::string()),
      accessTokenExpiry(ring, "googleAccessTokenExpiry", 0.0), refresh(ring, "googleRefresh", 3600),
      askForLogin(ring, "googleAskForLogin", false) {
    // Its name carries none of the words that mark a secret key.
    codeVerifier.setSecret(true);
}

BsftContactsKeys::BsftContactsKeys(KeyRing& ring) : refresh(ring, "bsftContactsRefresh", 3600) {}

BlfKeys::BlfKeys(KeyRing& ring)
    : contactsEnabled(ring, "blfContactsEnabled", false), enableLogging(ring, "enableBlfLogging", false) {}

GlobalExtProvKeys::GlobalExtProvKeys(KeyRing& ring) : WebRequestKeys(ring, globalExtProvShape) {}

CallRecordingsUploaderKeys::CallRecordingsUploaderKeys(KeyRing& ring)
    : WebRequestKeys(ring, callRecordingsUploaderShape) {}

TonesKeys::TonesKeys(KeyRing& ring)
    : callTone(ring, "callTone", krel::string()), textTone(ring, "textTone", krel::string()) {}

MsgActivationKeys::MsgActivationKeys(KeyRing& ring)
    : endpoint(ring, msgActivationEndpointShape), pageUrl(ring, "msgActivationPageUrl", krel::string()),
      state(ring, "msgActivationState", krel::string("unknown"), oneOf(activationStates)) {}

LocalPelsoKeys::LocalPelsoKeys(KeyRing& ring)
    : listeningPort(ring, "localPelsoListeningPort", 4998),
      httpListeningPort(ring, "localPelsoHttpListeningPort", 5000),
      commProtectionKey(ring, "localPelsoCommProtectionKey", krel::array<unsigned char>()) {}

} // namespace Rurezizer::PreferenceKeys::SharedKeyGroups
