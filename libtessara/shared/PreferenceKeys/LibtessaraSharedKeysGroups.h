// The groups of the SDK's shared key set: one structure for each service or feature whose keys
// belong together (the server call log, the NAT bridge, the contact sources, provisioning, the
// recordings uploader, tones, messaging activation, the local relay). LibtessaraSharedKeys holds one
// of each after its last key.
//
// A group's constructor builds its keys in the order of their declaration, each registering with the
// ring under its full name (the group's prefix and the member's own name: "cardDavRefresh"); the
// names are what the settings file stores and must never change. Every group key is read-write. A
// key that throws while it is built (from the ring's addKey, an allocation) takes the keys of its
// group already built with it, last first, and the key set's constructor then destroys every key and
// group built before; destruction runs the other way round.
//
// Four groups describe one HTTP request each and share WebRequestKeys: the same suffixes in the same
// order, with the rows, defaults and accepted texts of each group.
//
// Thread: the thread that builds and destroys the key set's container (the main thread); no lock.
#pragma once

#include <span>
#include <type_traits>

#include "krel_array.h"
#include "krel_noncopyable.h"
#include "krel_small_string_map.h"
#include "krel_string.h"

#include "shared/PreferenceKeys/Key.h"
#include "shared/PreferenceKeys/KeyRing.h"
#include "shared/WebService/WebServiceDefinition.h"

namespace Rurezizer::PreferenceKeys::SharedKeyGroups {

template <class T> using Key = ::PreferenceKeys::Key<T>;
using KeyRing = ::PreferenceKeys::KeyRing;

// Where a request group lacks a row of the common pattern: no key exists and nothing registers, so
// the ring and the settings file never see the name.
struct NoKey {
    template <class... Arguments> explicit NoKey(Arguments&&...) noexcept {}
};

template <bool Present, class T> using KeyIf = std::conditional_t<Present, Key<T>, NoKey>;

// What sets one request group apart from the others of the common pattern.
struct WebRequestShape {
    // The keys' names are the prefix followed by a fixed suffix ("Url", "Method", ...).
    const char* prefix;
    const char* defaultMethod;
    // The texts the method key accepts, compared exactly (letter case included).
    std::span<const char* const> methods;
    const char* defaultContentType;
    // The texts the content-type key accepts; none listed: any text.
    std::span<const char* const> contentTypes;
    // Header lines ("Name:value") separated by line feeds.
    const char* defaultCustomHeaders;
    int defaultTimeout;
};

// The keys of one HTTP request, in their order: URL, method, post data (when PostData), content type,
// custom headers, credentials, then (when ServiceCodes) the authentication type, the status codes
// that mean a bad token or a log-out, the replacement-missing code and the built-in body, and last
// the time-out. The method key always has a validator; the content-type key has one when its shape
// lists texts. Units of the time-out are the request's consumer's.
template <bool PostData, bool ServiceCodes> struct WebRequestKeys : krel::noncopyable {
    WebRequestKeys(KeyRing& ring, const WebRequestShape& shape);

    Key<krel::string> url;
    Key<krel::string> method;
    [[no_unique_address]] KeyIf<PostData, krel::string> postData;
    Key<krel::string> contentType;
    Key<krel::string> customHeaders;
    Key<krel::string> authUsername;
    Key<krel::string> authPassword;
    [[no_unique_address]] KeyIf<ServiceCodes, WebService::AuthType> authType;
    [[no_unique_address]] KeyIf<ServiceCodes, krel::string> badTokenStatusCode;
    [[no_unique_address]] KeyIf<ServiceCodes, krel::string> logOutStatusCode;
    [[no_unique_address]] KeyIf<ServiceCodes, krel::string> replacementMissingCode;
    [[no_unique_address]] KeyIf<ServiceCodes, krel::string> builtInBody;
    Key<int> timeout;
};

extern template struct WebRequestKeys<true, true>;
extern template struct WebRequestKeys<true, false>;
extern template struct WebRequestKeys<false, false>;

// The call history and voicemails the server keeps, each list fetched from its own URL.
struct ServerCallLogKeys : krel::noncopyable {
    // One server-side list: where it is fetched, how much the first fetch takes, how often it is
    // refreshed and when it last was (the consumer's clock).
    struct Feed : krel::noncopyable {
        Feed(KeyRing& ring, const char* prefix);

        Key<krel::string> url;
        Key<int> initialFetchSize;
        Key<int> autoRefreshSeconds;
        Key<long long> lastRefreshedAt;
    };

    explicit ServerCallLogKeys(KeyRing& ring);

    Feed calls;
    Feed voicemails;
};

// The NAT bridge service: its receipt (opaque bytes the service issued) and its credentials.
struct NatBridgeKeys : krel::noncopyable {
    explicit NatBridgeKeys(KeyRing& ring);

    Key<krel::array<unsigned char>> receipt;
    Key<krel::string> username;
    Key<krel::string> password;
};

// The CardDAV contact source.
struct CardDavKeys : krel::noncopyable {
    explicit CardDavKeys(KeyRing& ring);

    Key<krel::string> username;
    Key<krel::string> password;
    Key<krel::string> principalUrl;
    Key<int> refresh;
};

// The web-service contact source: its request, then how contacts are found in the answer.
struct WsContactsKeys : WebRequestKeys<true, true> {
    explicit WsContactsKeys(KeyRing& ring);

    Key<krel::string> xPath;
    // Stored as "wsContactNodeName", without the plural of the other keys.
    Key<krel::string> nodeName;
    Key<krel::string> keywordMapping;
    Key<int> refresh;
    Key<bool> logging;
};

// The app registration and the OAuth state of the Office 365 contacts and calendar source.
struct Office365Keys : krel::noncopyable {
    explicit Office365Keys(KeyRing& ring);

    Key<krel::string> clientId;
    Key<krel::string> redirectUrl;
    Key<krel::string> authorizationCode;
    Key<krel::string> accessToken;
    Key<krel::string> refreshToken;
    Key<double> accessTokenExpiry;
    Key<int> refresh;
    Key<bool> askForLogin;
    Key<krel::small_string_map> contactsDeltaUpdateToken;
    Key<krel::small_string_map> calendarEventsDeltaUpdateToken;
};

// The app registration and the OAuth state of the Google contacts source.
struct GoogleKeys : krel::noncopyable {
    explicit GoogleKeys(KeyRing& ring);

    Key<krel::string> clientId;
    Key<krel::string> redirectUrl;
    Key<krel::string> authorizationCode;
    // The proof key of the sign-in under way: with the authorization code it buys the tokens, so its
    // values stay out of the logs like theirs.
    Key<krel::string> codeVerifier;
    Key<krel::string> clientSecret;
    Key<krel::string> accessToken;
    Key<krel::string> refreshToken;
    Key<double> accessTokenExpiry;
    Key<int> refresh;
    Key<bool> askForLogin;
};

// The BroadSoft directory contact source.
struct BsftContactsKeys : krel::noncopyable {
    explicit BsftContactsKeys(KeyRing& ring);

    Key<int> refresh;
};

// Busy-lamp fields of contacts ("blfContactsEnabled", "enableBlfLogging").
struct BlfKeys : krel::noncopyable {
    explicit BlfKeys(KeyRing& ring);

    Key<bool> contactsEnabled;
    Key<bool> enableLogging;
};

// The request that fetches the external provisioning document for every account.
struct GlobalExtProvKeys : WebRequestKeys<true, false> {
    explicit GlobalExtProvKeys(KeyRing& ring);
};

// The upload of each finished call recording: the file is the body, so there is no post data. The
// custom headers' "%name%" texts are filled by the uploader for each recording.
struct CallRecordingsUploaderKeys : WebRequestKeys<false, false> {
    explicit CallRecordingsUploaderKeys(KeyRing& ring);
};

// The tones of incoming calls and messages.
struct TonesKeys : krel::noncopyable {
    explicit TonesKeys(KeyRing& ring);

    Key<krel::string> callTone;
    Key<krel::string> textTone;
};

// Activation of messaging: the endpoint asked for the state, the page that explains it, and the
// state last learnt ("unknown", "disabled", "active", "inactive").
struct MsgActivationKeys : krel::noncopyable {
    explicit MsgActivationKeys(KeyRing& ring);

    // Stored under "msgActivationEndpoint" and the request suffixes.
    WebRequestKeys<true, false> endpoint;
    Key<krel::string> pageUrl;
    Key<krel::string> state;
};

// The local relay: its two listening ports and the key that protects its traffic.
struct LocalPelsoKeys : krel::noncopyable {
    explicit LocalPelsoKeys(KeyRing& ring);

    Key<int> listeningPort;
    Key<int> httpListeningPort;
    Key<krel::array<unsigned char>> commProtectionKey;
};

} // namespace Rurezizer::PreferenceKeys::SharedKeyGroups
