// Rurezizer::Call::CallControlFeaturesServiceImpl: the call control features over the account
// service, the SDK's preference keys and the BroadSoft and MetaSwitch remote account services
// (weak references; either remote service may be missing). The rules are plain functions shared by
// the reads and the belts, so that a value read now and the belt's value agree.
//
// Registration: registerService, from the softphone GUI module's ContextFree stage.
// Thread: the main thread (the core message loop); no lock.
#pragma once

#include "gui.softphone/shared/Call/CallControlFeaturesService.h"
#include "krel_shared_ptr.h"
#include "shared/Account/AccountService.h"
#include "shared/BroadSoft/BroadSoftRemoteAccountService.h"
#include "shared/MetaSwitch/MetaSwitchRemoteAccountService.h"

namespace Rurezizer::PreferenceKeys {
class LibtessaraPrefKeyService;
}

namespace Rurezizer::Call {

// The account properties the service reads.
using AppAutoAnswerProp = Account::Prop<"appInitiatedAutoAnswerEnabled", bool, Account::PropType::Bool>;
using SipAutoAnswerProp = Account::Prop<"sipInitiatedAutoAnswerEnabled", bool, Account::PropType::Bool>;
using CallFeaturesLevelProp =
    Account::Prop<"callFeaturesLevel", krel::stable_array<char>, Account::PropType::Text>;
using DfksProp = Account::Prop<"dfks", bool, Account::PropType::Bool>;
using ForwardingEnabledProp = Account::Prop<"forwardingEnabled", bool, Account::PropType::Bool>;
using ForwardingNumberProp =
    Account::Prop<"forwardingNumber", krel::stable_array<char>, Account::PropType::Text>;
using ForwardingBusyEnabledProp = Account::Prop<"forwardingBusyEnabled", bool, Account::PropType::Bool>;
using ForwardingBusyNumberProp =
    Account::Prop<"forwardingBusyNumber", krel::stable_array<char>, Account::PropType::Text>;
using ForwardingNoAnswerEnabledProp =
    Account::Prop<"forwardingNoAnswerEnabled", bool, Account::PropType::Bool>;
using ForwardingNoAnswerNumberProp =
    Account::Prop<"forwardingNoAnswerNumber", krel::stable_array<char>, Account::PropType::Text>;

// ---- the rules
// "basic" without "isBusiness"; then the named level (equal bytes, or equal length and equal after
// ASCII lower-casing); "full" for no text or one naming no level.
CallFeatureLevel callFeatureLevelFrom(bool isBusiness, const CallFeaturesLevelProp& level);
// Present when the flag is true and the number holds more than ASCII blanks: a number of blanks
// dials nothing, so it does not switch forwarding on.
krel::optional<krel::generic_peer_address>
makeForwardingTarget(const krel::optional<bool>& enabled,
                     const krel::optional<krel::stable_array<char>>& number);
CallForwardingTypes forwardingTypesFromInfo(const krel::optional<BroadSoft::CallForwardingInfo>& info);
CallForwardingTypes forwardingTypesFromInfo(const krel::optional<MetaSwitch::CallForwardingInfo>& info);
CallForwardingTypes combineForwardingTypes(const AccountPropsPack& props, const AccountDfksProps& dfks,
                                           const CallForwardingTypes& broadSoft,
                                           const CallForwardingTypes& metaSwitch, bool global);
CallForwardingType forwardingTypeFromSet(const CallForwardingTypes& types);

class CallControlFeaturesServiceImpl final
    : public CallControlFeaturesService,
      public krel::enable_shared_from_this<CallControlFeaturesServiceImpl> {
public:
    static void registerService(krel::service_collection& bundle);

    // CallControlFeaturesService
    bool isAutoAnswerEnabled(const AccountSelector& account) override;
    krel::belts::belt<bool> isAutoAnswerEnabledOnBelt(const AccountSelector& account) override;
    krel::belts::belt<krel::array<AccountWithAutoAnswer>> getAccountsWithAutoAnswerOnBelt() override;
    bool isForwardingEnabled(const AccountSelector& account) override;
    krel::belts::belt<bool> isForwardingEnabledOnBelt(const AccountSelector& account) override;
    CallForwardingType getForwardingType(const AccountSelector& account) override;
    krel::belts::belt<CallForwardingType> getForwardingTypeOnBelt(const AccountSelector& account) override;
    CallForwardingTypes getForwardingTypes(const AccountSelector& account) override;
    krel::belts::belt<CallForwardingTypes> getForwardingTypesOnBelt(const AccountSelector& account) override;
    CallFeatureLevel getCallFeatureLevel(const AccountSelector& account) override;
    krel::belts::belt<CallFeatureLevel> getCallFeatureLevelOnBelt(const AccountSelector& account) override;

protected:
    // krel::service_base
    void acquire_dependencies(const krel::service_resolver* resolver) override;

private:
    krel::weak_ptr<Account::AccountService> _accountService;
    krel::weak_ptr<PreferenceKeys::LibtessaraPrefKeyService> _prefKeyService;
    krel::weak_ptr<BroadSoft::BroadSoftRemoteAccountService> _broadSoftService;
    krel::weak_ptr<MetaSwitch::MetaSwitchRemoteAccountService> _metaSwitchService;
};

} // namespace Rurezizer::Call
