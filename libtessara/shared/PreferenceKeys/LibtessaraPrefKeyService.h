// A small fixed set of facts derived from the SDK shared key set, for services that should not see
// the key set itself: web-view debugging, the OAuth redirect URLs, push, the user agreement,
// forwarding, business mode, immediate do-not-disturb, the account limit and the do-not-disturb
// plan; and the three writes the do-not-disturb and single-sign-on services make.
//
// Plain reads and writes take the key set at the moment of the call. While the key set is not
// reachable (its service gone) reads give the fixed values named below and writes do nothing;
// before the key set has loaded, every operation but the four *OnBelt streams over the published
// key set raises krel::runtime_exception "Trying to access keys before they are loaded".
//
// Registration: the first service of the SDK module's ContextFree stage, under this interface.
// Thread: the main thread (the SDK context's); no lock; every notification runs inside the write or
// the context's notice that causes it.
#pragma once

#include "krel_array.h"
#include "krel_belts.h"
#include "krel_optional.h"
#include "krel_service_locator.h"
#include "krel_string.h"
#include "krel_string_enum.h"
#include "krel_xml_tree.h"

namespace Rurezizer::PreferenceKeys {

// The state of the user agreement.
KREL_STRING_ENUM(EulaState, (NotRequired, 0, "NotRequired"), (NotAgreed, 1, "NotAgreed"), (Agreed, 2, "Agreed"));

class LibtessaraPrefKeyService : public virtual krel::service_base {
public:
    // webviewDebug; false without a key set.
    virtual bool isWebviewDebugEnabled() = 0;
    // Writes lastKnownSsoToken (a secret: never logged).
    virtual void setLastKnownSsoToken(krel::array_const_ref<char> token) = 0;
    // The key's text, possibly empty; the empty optional only without a key set.
    virtual krel::optional<krel::string> getOffice365RedirectUrl() = 0;
    virtual krel::optional<krel::string> getGoogleRedirectUrl() = 0;
    // pushNotificationsEnabled; false without a key set.
    virtual bool isPushNotificationsEnabled() = 0;
    // NotRequired while eulaUrl is empty (or without a key set); otherwise Agreed or NotAgreed as
    // eulaAgreed says.
    virtual EulaState getEulaState() = 0;
    // forwardingEnabled with a non-empty forwardingNumber; false without a key set.
    virtual bool isForwardingEnabled() = 0;
    // The same as a stream over the key set of the moment of the call: one value once both keys have
    // given theirs (inside subscribe), then one for every change of either, equal results included.
    // Without a key set, a belt that completes at once; a key set published later is not picked up.
    virtual krel::belts::belt<bool> isForwardingEnabledOnBelt() const = 0;
    // isBusiness; false without a key set.
    virtual bool isBusiness() = 0;
    // The four streams below follow the key set as the context publishes and withdraws it: while one
    // is published, the key's value at once and then every different value; a newly published key
    // set delivers its value again even when equal; nothing while none is published.
    virtual krel::belts::belt<bool> isBusinessOnBelt() = 0;
    // immediateDnd; false without a key set.
    virtual bool isImmediateDndEnabled() = 0;
    virtual krel::belts::belt<bool> isImmediateDndEnabledOnBelt() = 0;
    // Writes "1" or "0" into immediateDnd.
    virtual void setImmediateDndEnabled(bool enabled) = 0;
    // maxAccounts (a text that is no whole number in range reads 0); 1 without a key set.
    virtual int getMaxAccounts() = 0;
    virtual krel::belts::belt<int> getMaxAccountsOnBelt() = 0;
    // doNotDisturb; a text that does not parse, or no key set, gives an empty tree.
    virtual krel::xml::tree getDoNotDisturb() = 0;
    virtual krel::belts::belt<krel::xml::tree> getDoNotDisturbOnBelt() = 0;
    // Writes the plan's compact XML text into doNotDisturb.
    virtual void setDoNotDisturb(const krel::xml::tree& plan) = 0;
};

} // namespace Rurezizer::PreferenceKeys
