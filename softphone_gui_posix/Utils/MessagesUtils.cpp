#include "Utils/MessagesUtils.h"

#include "krel_incident.h"
#include "shared/Account/AccountService.h"
#include "shared/Interface/Registration.h"
#include "shared/Interface/Rurezizer.h"
#include "shared/PreferenceKeys/LibtessaraSharedKeys.h"
#include "shared/PreferenceKeys/PreferenceKeysService.h"
#include "shared/PreferenceKeys/ValueText.h"
#include "gui.softphone/shared/PreferenceKeys/SoftphoneGuiSharedKeys.h"
#include "shared/SdkServiceHolder.h"

namespace MessagesUtils {

namespace {

using Rurezizer::PreferenceKeys::LibtessaraSharedKeys;
using Rurezizer::PreferenceKeys::PreferenceKeysService;
using Rurezizer::PreferenceKeys::SoftphoneGuiSharedKeys;

template <class K> K* keysOf() {
    const auto service = Rurezizer::SdkServiceHolder::get<PreferenceKeysService<K>>().lock();
    return service ? service->keysPointer() : nullptr;
}

ActivationState currentState() {
    const auto service = Rurezizer::SdkServiceHolder::get<Rurezizer::Messaging::MessagingActivationService>().lock();
    return service ? service->activationState() : ActivationState::unknown();
}

krel::belts::belt<ActivationState> stateOnBelt() {
    const auto service = Rurezizer::SdkServiceHolder::get<Rurezizer::Messaging::MessagingActivationService>().lock();
    return service ? service->activationStateBelt() : krel::belts::just(ActivationState::unknown());
}

bool canMessage(krel::array_const_ref<char> accountId) {
    Rurezizer::Instance* sdk = Rurezizer::instance();
    return sdk != nullptr && sdk->registration && sdk->registration->isMessagingAvailable(accountId);
}

bool anyCanMessage(const krel::array<krel::stable_array<char>>& ids) {
    for (const auto& id : ids)
        if (canMessage(id.view()))
            return true;
    return false;
}

// The accounts' capability is asked again whenever the enabled accounts change.
krel::belts::belt<bool> anyAccountOnBelt() {
    const auto accounts = Rurezizer::SdkServiceHolder::get<Rurezizer::Account::AccountService>().lock();
    if (!accounts)
        return krel::belts::just(false);
    return accounts->getAccountIdsOnBelt(Rurezizer::Account::enabledAccounts).map(&anyCanMessage);
}

bool anyAccountNow() {
    const auto accounts = Rurezizer::SdkServiceHolder::get<Rurezizer::Account::AccountService>().lock();
    return accounts && anyCanMessage(accounts->getAccountIds(Rurezizer::Account::enabledAccounts));
}

} // namespace

bool evaluateShowSmsTabPolicy(Policy policy, const ActivationState& state, const bool& anyAccountCanMessage) {
    using krel::string_enum::string_enum_common;
    if (string_enum_common::compare(policy, Policy::always()) == 0)
        return true;
    if (string_enum_common::compare(policy, Policy::never()) == 0)
        return false;
    if (string_enum_common::compare(state, ActivationState::disabled()) == 0)
        return false;
    return anyAccountCanMessage;
}

Policy showSmsTabPolicyOf(krel::string_ref text) {
    if (const krel::optional<Policy> policy = Policy::from_string(text))
        return *policy;
    if (auto s = krel::incident::log_warning(KREL_LOCATION)) {
        s.message("MessagesUtils::shouldShowSmsTab - Unknown showSmsTab value, auto used");
        s.add_field("Value", text);
    }
    return Policy::automatic();
}

bool shouldShowSmsTab() {
    const LibtessaraSharedKeys* keys = keysOf<LibtessaraSharedKeys>();
    const Policy policy = keys != nullptr ? showSmsTabPolicyOf(keys->showSmsTab.getStringValue().view())
                                          : Policy::automatic();
    return evaluateShowSmsTabPolicy(policy, currentState(), anyAccountNow());
}

krel::belts::belt<bool> shouldShowSmsTabOnBelt(krel::belts::belt<krel::string> policyText,
                                               krel::belts::belt<ActivationState> state,
                                               krel::belts::belt<bool> anyAccountCanMessage) {
    return krel::belts::combine_latest(
        policyText.map([](const krel::string& text) { return showSmsTabPolicyOf(text.view()); }), state,
        anyAccountCanMessage, &evaluateShowSmsTabPolicy);
}

krel::belts::belt<bool> shouldShowSmsTabOnBelt() {
    const LibtessaraSharedKeys* keys = keysOf<LibtessaraSharedKeys>();
    krel::belts::belt<krel::string> policy =
        keys != nullptr ? keys->showSmsTab.getStringValueOnBelt() : krel::belts::just(krel::string("auto"));
    return shouldShowSmsTabOnBelt(policy, stateOnBelt(), anyAccountOnBelt());
}

krel::belts::belt<bool> shouldShowMessagingButtonOnKeypadOnBelt(krel::belts::belt<bool> smsTab,
                                                                krel::belts::belt<bool> contactFiltersSet) {
    return krel::belts::combine_latest(smsTab, contactFiltersSet,
                                       [](bool shown, bool filtered) { return shown && !filtered; });
}

krel::belts::belt<bool> shouldShowMessagingButtonOnKeypadOnBelt() {
    const SoftphoneGuiSharedKeys* keys = keysOf<SoftphoneGuiSharedKeys>();
    krel::belts::belt<bool> filtered =
        keys != nullptr ? keys->messagingContactFilters.getStringValueOnBelt().map([](const krel::string& text) {
            using List = krel::array<Rurezizer::Contacts::ContactSourceType>;
            return !::PreferenceKeys::ValueText<List>::parse(text.view()).empty();
        })
                        : krel::belts::just(false);
    return shouldShowMessagingButtonOnKeypadOnBelt(shouldShowSmsTabOnBelt(), filtered);
}

bool isJaxterMessagingAvailable() {
    return false;
}

krel::optional<krel::string> getJaxterMessagingUIHost() {
    const LibtessaraSharedKeys* keys = keysOf<LibtessaraSharedKeys>();
    if (keys == nullptr)
        return {};
    krel::string host = keys->jaxterMessagingUIHost.getStringValue();
    if (host.empty())
        return {};
    return host;
}

bool canDefaultAccountSendMessages() {
    const auto accounts = Rurezizer::SdkServiceHolder::get<Rurezizer::Account::AccountService>().lock();
    if (!accounts)
        return false;
    const auto id = accounts->getAccountId(Rurezizer::Account::DefaultAccountMarker{});
    if (!id || id->empty())
        return false;
    return canMessage(id->view());
}

} // namespace MessagesUtils
