// Rurezizer::Call::CallControlFeaturesService: per account, whether incoming calls are answered
// automatically, which call forwarding is on, and the account's call feature level; each as the
// current value and as a belt (the value once its inputs have delivered, then on every change).
// Everything comes from the account's properties, the shared preference keys and the BroadSoft and
// MetaSwitch remote account services; the service stores no feature state.
//
// A returned belt does nothing until subscribed and does not keep the service alive. Without the
// account service or the preference-key service the reads answer "not set" (false, Disabled, the
// empty set, "basic") and the belts complete without a value; a preference whose key set has not
// loaded yet reads as off.
//
// Registration: the softphone GUI module's ContextFree stage, under this interface.
// Thread: the main thread (the core message loop); no lock.
#pragma once

#include "gui.softphone/shared/Call/CallControlFeatureTypes.h"
#include "krel_array.h"
#include "krel_belts.h"
#include "krel_service_locator.h"
#include "shared/Account/AccountService.h"

namespace Rurezizer::Call {

class CallControlFeaturesService : public virtual krel::service_base {
public:
    using AccountSelector = Account::AccountSelector;

    // ---- auto-answer: "sipInitiatedAutoAnswerEnabled" or "appInitiatedAutoAnswerEnabled" is true
    virtual bool isAutoAnswerEnabled(const AccountSelector& account) = 0;
    // Repeats of the flag are dropped.
    virtual krel::belts::belt<bool> isAutoAnswerEnabledOnBelt(const AccountSelector& account) = 0;
    // Every enabled account in the account service's order with its flag, once every flag is known
    // and again on each change; nothing while no account is enabled.
    virtual krel::belts::belt<krel::array<AccountWithAutoAnswer>> getAccountsWithAutoAnswerOnBelt() = 0;

    // ---- forwarding: the union of the account's own pairs, the remote services' records and the SDK's
    // forwarding preference
    virtual bool isForwardingEnabled(const AccountSelector& account) = 0;
    virtual krel::belts::belt<bool> isForwardingEnabledOnBelt(const AccountSelector& account) = 0;
    // Disabled for none, the one conditional kind when exactly one is on, else Always.
    virtual CallForwardingType getForwardingType(const AccountSelector& account) = 0;
    virtual krel::belts::belt<CallForwardingType> getForwardingTypeOnBelt(const AccountSelector& account) = 0;
    virtual CallForwardingTypes getForwardingTypes(const AccountSelector& account) = 0;
    virtual krel::belts::belt<CallForwardingTypes>
    getForwardingTypesOnBelt(const AccountSelector& account) = 0;

    // ---- feature level: "basic" unless "isBusiness"; then the account's "callFeaturesLevel" (letter
    // case ignored), "full" when it names no level
    virtual CallFeatureLevel getCallFeatureLevel(const AccountSelector& account) = 0;
    // Not suppressing repeats: two texts giving one level deliver it twice.
    virtual krel::belts::belt<CallFeatureLevel> getCallFeatureLevelOnBelt(const AccountSelector& account) = 0;
};

} // namespace Rurezizer::Call
