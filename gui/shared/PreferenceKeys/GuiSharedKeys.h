// The key set of the shared GUI library: user-interface preferences every edition shares. Most are
// provisioned and read-only for the user (legal, provider, support and sharing addresses, the
// moderation and account-list switches, the keys functions may set); a few belong to the user or the
// application (screen blurring, the on-screen text tone, the current theme); one group describes the
// call-survey web request.
//
// Consumers reach it through SdkServiceHolder::get<PreferenceKeysService<GuiSharedKeys>>().keys(), or
// find any of its keys by name in the settings container's ring. The key names are what the settings
// file and provisioning use and must never change.
//
// Construction builds every key in declaration order, each registering with the ring; when one throws
// (the ring refusing it, an allocation), the keys built so far are destroyed, last first, and leave the
// ring, and the exception goes on with the failing key's context ("creating key %{}"): no partial key
// set exists. Read-only keys (ROKey) change only through default overrides. The survey's method takes
// only the names of its enumeration, in any letter case: a write or override cannot store a text
// whose typed read would raise.
//
// Thread: the thread that builds and destroys the container (the main thread); no lock.
#pragma once

#include "krel_array.h"
#include "krel_noncopyable.h"
#include "krel_string.h"

#include "gui/shared/PreferenceKeys/HttpMethod.h"
#include "shared/PreferenceKeys/Key.h"
#include "shared/PreferenceKeys/KeyCollection.h"
#include "shared/PreferenceKeys/KeyRing.h"

namespace Rurezizer::PreferenceKeys {

class GuiSharedKeys final : public ::PreferenceKeys::KeyCollection {
public:
    template <class T> using Key = ::PreferenceKeys::Key<T>;
    template <class T> using ROKey = ::PreferenceKeys::ROKey<T>;

    // One web request, stored under "callSurvey" followed by the member's name with a capital
    // ("callSurveyUrl"). The body template names the placeholders %callId%, %stars% and
    // %customMessage%. The password is a secret key: its values stay out of the logs.
    struct CallSurveyKeys : krel::noncopyable {
        explicit CallSurveyKeys(::PreferenceKeys::KeyRing& ring);

        Key<krel::string> url;
        Key<Data::HttpMethod> method;
        Key<krel::string> postData;
        Key<krel::string> contentType;
        Key<krel::string> customHeaders;
        Key<krel::string> authUsername;
        Key<krel::string> authPassword;
        Key<int> timeout;
    };

    explicit GuiSharedKeys(::PreferenceKeys::KeyRing& ring);
    ~GuiSharedKeys() override;

    // Interface
    ROKey<krel::string> legalUrl;
    ROKey<bool> hideGSMAcct;
    Key<bool> blurScreenWhenInactive;
    Key<krel::string> onScreenTextTone;
    // The call survey
    CallSurveyKeys callSurvey;
    // Provider, support and appearance
    ROKey<krel::string> urlKey;
    ROKey<krel::string> supportEmail;
    // Shown as a line of the About screen; an empty address hides the line.
    ROKey<krel::string> providerWebUrl;
    ROKey<krel::string> siplogEmail;
    ROKey<bool> enableModerationActions;
    ROKey<krel::string> facebookShareUrl;
    // The name of the theme in use.
    Key<krel::string> currentTheme;
    // The names of the preference keys a function's set-preference action may set, compared exactly;
    // the empty list lets functions set none.
    ROKey<krel::array<krel::string>> functionsEditableKeys;
};

} // namespace Rurezizer::PreferenceKeys
