#include "gui.softphone/shared/Call/Impl/CallControlFeaturesServiceImpl.h"

#include "krel_exception.h"
#include "shared/PreferenceKeys/LibtessaraPrefKeyService.h"

#include <utility>

namespace Rurezizer::Call {

namespace {

using Account::AccountSelector;
using Target = krel::optional<krel::generic_peer_address>;

template <class T> krel::weak_ptr<T> resolveOptional(const krel::service_resolver* resolver) {
    try {
        return resolver->resolve<T>();
    } catch (const krel::service_not_found_exception&) {
        return {};
    }
}

// ---- account properties, read now and as belts (one conversion for both)

template <class P> P propFromTypeErased(const Account::TypeErasedProp& erased) {
    return Account::detail::typedProp<P>(erased);
}

template <class P> P readAccountProp(Account::AccountService& accounts, const AccountSelector& account) {
    return propFromTypeErased<P>(accounts.getTypeErasedProp(P::name(), P::kind, account));
}

template <class P>
krel::belts::belt<P> accountPropOnBelt(Account::AccountService& accounts, const AccountSelector& account) {
    return accounts.getTypeErasedPropOnBelt(P::name(), P::kind, account).map(&propFromTypeErased<P>);
}

bool autoAnswerFrom(const SipAutoAnswerProp& sip, const AppAutoAnswerProp& app) {
    return sip.value.value_or(false) || app.value.value_or(false);
}

bool isAsciiSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

char asciiLower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool sameTarget(const Target& a, const Target& b) {
    if (!a || !b)
        return !a && !b;
    return a->kind == b->kind && a->text.view() == b->text.view();
}

template <class Info> CallForwardingTypes typesFromInfo(const krel::optional<Info>& info) {
    CallForwardingTypes types;
    if (!info)
        return types;
    if (info->alwaysNumber)
        types.insert(CallForwardingType::Always());
    if (info->busyNumber)
        types.insert(CallForwardingType::Busy());
    if (info->noAnswerNumber)
        types.insert(CallForwardingType::NoAnswer());
    if (info->notReachableNumber)
        types.insert(CallForwardingType::NotReachable());
    return types;
}

Target targetFrom(const ForwardingEnabledProp& enabled, const ForwardingNumberProp& number) {
    return makeForwardingTarget(enabled.value, number.value);
}
Target busyTargetFrom(const ForwardingBusyEnabledProp& enabled, const ForwardingBusyNumberProp& number) {
    return makeForwardingTarget(enabled.value, number.value);
}
Target noAnswerTargetFrom(const ForwardingNoAnswerEnabledProp& enabled,
                          const ForwardingNoAnswerNumberProp& number) {
    return makeForwardingTarget(enabled.value, number.value);
}

AccountPropsPack propsPackFrom(const Target& forwarding, const bool& dfks) {
    return AccountPropsPack{forwarding, dfks};
}
AccountDfksProps dfksPropsFrom(const Target& forwarding, const Target& busy, const Target& noAnswer) {
    return AccountDfksProps{forwarding, busy, noAnswer};
}

bool dfksFrom(const DfksProp& dfks) {
    return dfks.value.value_or(false);
}

// Each pair is followed without repeats: an edit that parses to the same address goes no further.
template <class EnabledProp, class NumberProp>
krel::belts::belt<Target> targetOnBelt(Account::AccountService& accounts, const AccountSelector& account,
                                       Target (*make)(const EnabledProp&, const NumberProp&)) {
    return krel::belts::combine_latest(accountPropOnBelt<EnabledProp>(accounts, account),
                                       accountPropOnBelt<NumberProp>(accounts, account), make)
        .distinct_until_changed(&sameTarget);
}

template <class Service>
krel::belts::belt<CallForwardingTypes> remoteTypesOnBelt(const krel::shared_ptr<Service>& service,
                                                         const AccountSelector& account) {
    if (!service)
        return krel::belts::just(CallForwardingTypes());
    return service->getCallForwardingInfoOnBelt(account).map(
        [](const auto& info) { return forwardingTypesFromInfo(info); });
}

// The SDK's preference-key service raises while its key set has not loaded: no flag is on then.
bool preferenceNow(PreferenceKeys::LibtessaraPrefKeyService& prefs,
                   bool (PreferenceKeys::LibtessaraPrefKeyService::*read)()) {
    try {
        return (prefs.*read)();
    } catch (const krel::exception&) {
        return false;
    }
}

template <class Service>
CallForwardingTypes remoteTypesNow(const krel::shared_ptr<Service>& service, const AccountSelector& account) {
    return service ? forwardingTypesFromInfo(service->getCallForwardingInfo(account)) : CallForwardingTypes();
}

} // namespace

// ---- rules

CallFeatureLevel callFeatureLevelFrom(bool isBusiness, const CallFeaturesLevelProp& level) {
    if (!isBusiness)
        return CallFeatureLevel::basic();
    if (!level.value)
        return CallFeatureLevel::full();
    const krel::string_ref text = level.value->view();
    for (const CallFeatureLevel& candidate :
         {CallFeatureLevel::basic(), CallFeatureLevel::no_transfer(), CallFeatureLevel::full()}) {
        const krel::array_const_ref<char> name = candidate.to_string();
        if (name.size() != text.size())
            continue;
        bool same = true;
        for (std::int32_t i = 0; same && i < name.size(); ++i)
            same = asciiLower(name[i]) == asciiLower(text[i]);
        if (same)
            return candidate;
    }
    return CallFeatureLevel::full();
}

Target makeForwardingTarget(const krel::optional<bool>& enabled,
                            const krel::optional<krel::stable_array<char>>& number) {
    if (!enabled.value_or(false) || !number)
        return {};
    const krel::string_ref text = number->view();
    bool blank = true;
    for (const char c : text)
        blank = blank && isAsciiSpace(c);
    if (blank)
        return {};
    krel::generic_peer_address address = krel::generic_peer_address::parse(krel::string(text));
    // Nothing dialable is left once the parser has dropped what is not text (direction marks).
    if (address.kind == krel::generic_peer_address::none)
        return {};
    return address;
}

CallForwardingTypes forwardingTypesFromInfo(const krel::optional<BroadSoft::CallForwardingInfo>& info) {
    return typesFromInfo(info);
}

CallForwardingTypes forwardingTypesFromInfo(const krel::optional<MetaSwitch::CallForwardingInfo>& info) {
    return typesFromInfo(info);
}

CallForwardingTypes combineForwardingTypes(const AccountPropsPack& props, const AccountDfksProps& dfks,
                                           const CallForwardingTypes& broadSoft,
                                           const CallForwardingTypes& metaSwitch, bool global) {
    CallForwardingTypes types;
    if (props.forwardingTarget)
        types.insert(CallForwardingType::Always());
    if (props.dfks && dfks.forwardingBusyTarget)
        types.insert(CallForwardingType::Busy());
    if (props.dfks && dfks.forwardingNoAnswerTarget)
        types.insert(CallForwardingType::NoAnswer());
    for (const CallForwardingType& type : broadSoft)
        types.insert(type);
    for (const CallForwardingType& type : metaSwitch)
        types.insert(type);
    if (global)
        types.insert(CallForwardingType::Always());
    return types;
}

CallForwardingType forwardingTypeFromSet(const CallForwardingTypes& types) {
    if (types.empty())
        return CallForwardingType::Disabled();
    CallForwardingTypes conditional;
    for (const CallForwardingType& type : types)
        if (type != CallForwardingType::Always())
            conditional.insert(type);
    return conditional.size() == 1 ? conditional[0] : CallForwardingType::Always();
}

// ---- the service

void CallControlFeaturesServiceImpl::registerService(krel::service_collection& bundle) {
    bundle.register_service(
        krel::service_definition::make<CallControlFeaturesServiceImpl, CallControlFeaturesService>([] {
            return krel::shared_ptr<krel::service_base>(krel::make_shared<CallControlFeaturesServiceImpl>());
        }));
}

void CallControlFeaturesServiceImpl::acquire_dependencies(const krel::service_resolver* resolver) {
    _accountService = resolveOptional<Account::AccountService>(resolver);
    _prefKeyService = resolveOptional<PreferenceKeys::LibtessaraPrefKeyService>(resolver);
    _broadSoftService = resolveOptional<BroadSoft::BroadSoftRemoteAccountService>(resolver);
    _metaSwitchService = resolveOptional<MetaSwitch::MetaSwitchRemoteAccountService>(resolver);
}

// ---- auto-answer

bool CallControlFeaturesServiceImpl::isAutoAnswerEnabled(const AccountSelector& account) {
    const auto accounts = _accountService.lock();
    if (!accounts)
        return false;
    const AppAutoAnswerProp app = readAccountProp<AppAutoAnswerProp>(*accounts, account);
    const SipAutoAnswerProp sip = readAccountProp<SipAutoAnswerProp>(*accounts, account);
    return autoAnswerFrom(sip, app);
}

krel::belts::belt<bool>
CallControlFeaturesServiceImpl::isAutoAnswerEnabledOnBelt(const AccountSelector& account) {
    const auto accounts = _accountService.lock();
    if (!accounts)
        return krel::belts::empty<bool>();
    auto app = accountPropOnBelt<AppAutoAnswerProp>(*accounts, account);
    auto sip = accountPropOnBelt<SipAutoAnswerProp>(*accounts, account);
    return krel::belts::combine_latest(std::move(sip), std::move(app), &autoAnswerFrom)
        .distinct_until_changed();
}

krel::belts::belt<krel::array<AccountWithAutoAnswer>>
CallControlFeaturesServiceImpl::getAccountsWithAutoAnswerOnBelt() {
    using List = krel::array<AccountWithAutoAnswer>;
    const auto accounts = _accountService.lock();
    if (!accounts)
        return krel::belts::empty<List>();
    // A kept list belt must not keep the service: the builder holds it weakly.
    const krel::weak_ptr<CallControlFeaturesServiceImpl> weakSelf = weak_from_this();
    return krel::belts::switch_on_next(
        accounts->getAccountIdsOnBelt(Account::enabledAccounts)
            .map([weakSelf](const krel::array<krel::stable_array<char>>& ids) {
                const auto self = weakSelf.lock();
                if (!self || ids.empty())
                    return krel::belts::empty<List>();
                krel::array<krel::belts::belt<AccountWithAutoAnswer>> entries;
                entries.reserve(ids.size());
                for (const krel::stable_array<char>& id : ids) {
                    CallControlFeaturesService& service = *self;
                    entries.push_back(service
                                          .isAutoAnswerEnabledOnBelt(AccountSelector(
                                              std::in_place_type<krel::stable_array<char>>, id))
                                          .map([id](const bool& flag) {
                                              return AccountWithAutoAnswer{id, flag};
                                          }));
                }
                return krel::belts::combine_latest(entries, [](const List& all) { return all; });
            }));
}

// ---- forwarding

bool CallControlFeaturesServiceImpl::isForwardingEnabled(const AccountSelector& account) {
    CallControlFeaturesService& service = *this;
    return service.getForwardingType(account) != CallForwardingType::Disabled();
}

krel::belts::belt<bool>
CallControlFeaturesServiceImpl::isForwardingEnabledOnBelt(const AccountSelector& account) {
    CallControlFeaturesService& service = *this;
    return service.getForwardingTypeOnBelt(account).map(
        [](const CallForwardingType& type) { return type != CallForwardingType::Disabled(); });
}

CallForwardingType CallControlFeaturesServiceImpl::getForwardingType(const AccountSelector& account) {
    CallControlFeaturesService& service = *this;
    return forwardingTypeFromSet(service.getForwardingTypes(account));
}

krel::belts::belt<CallForwardingType>
CallControlFeaturesServiceImpl::getForwardingTypeOnBelt(const AccountSelector& account) {
    CallControlFeaturesService& service = *this;
    return service.getForwardingTypesOnBelt(account).map(&forwardingTypeFromSet);
}

CallForwardingTypes CallControlFeaturesServiceImpl::getForwardingTypes(const AccountSelector& account) {
    const auto accounts = _accountService.lock();
    const auto prefs = _prefKeyService.lock();
    if (!accounts || !prefs)
        return {};
    const bool global = preferenceNow(*prefs, &PreferenceKeys::LibtessaraPrefKeyService::isForwardingEnabled);
    const CallForwardingTypes broadSoft = remoteTypesNow(_broadSoftService.lock(), account);
    const CallForwardingTypes metaSwitch = remoteTypesNow(_metaSwitchService.lock(), account);
    const Target forwarding = targetFrom(readAccountProp<ForwardingEnabledProp>(*accounts, account),
                                         readAccountProp<ForwardingNumberProp>(*accounts, account));
    const Target busy = busyTargetFrom(readAccountProp<ForwardingBusyEnabledProp>(*accounts, account),
                                       readAccountProp<ForwardingBusyNumberProp>(*accounts, account));
    const Target noAnswer =
        noAnswerTargetFrom(readAccountProp<ForwardingNoAnswerEnabledProp>(*accounts, account),
                           readAccountProp<ForwardingNoAnswerNumberProp>(*accounts, account));
    const bool dfks = dfksFrom(readAccountProp<DfksProp>(*accounts, account));
    return combineForwardingTypes(propsPackFrom(forwarding, dfks), dfksPropsFrom(forwarding, busy, noAnswer),
                                  broadSoft, metaSwitch, global);
}

krel::belts::belt<CallForwardingTypes>
CallControlFeaturesServiceImpl::getForwardingTypesOnBelt(const AccountSelector& account) {
    const auto accounts = _accountService.lock();
    const auto prefs = _prefKeyService.lock();
    if (!accounts || !prefs)
        return krel::belts::empty<CallForwardingTypes>();
    auto pack = krel::belts::combine_latest(targetOnBelt(*accounts, account, &targetFrom),
                                            accountPropOnBelt<DfksProp>(*accounts, account).map(&dfksFrom),
                                            &propsPackFrom);
    auto dfksProps = krel::belts::combine_latest(
        targetOnBelt(*accounts, account, &targetFrom), targetOnBelt(*accounts, account, &busyTargetFrom),
        targetOnBelt(*accounts, account, &noAnswerTargetFrom), &dfksPropsFrom);
    return krel::belts::combine_latest(std::move(pack), std::move(dfksProps),
                                       remoteTypesOnBelt(_broadSoftService.lock(), account),
                                       remoteTypesOnBelt(_metaSwitchService.lock(), account),
                                       prefs->isForwardingEnabledOnBelt(), &combineForwardingTypes);
}

// ---- feature level

CallFeatureLevel CallControlFeaturesServiceImpl::getCallFeatureLevel(const AccountSelector& account) {
    const auto prefs = _prefKeyService.lock();
    const auto accounts = _accountService.lock();
    if (!prefs || !accounts)
        return CallFeatureLevel::basic();
    const bool business = preferenceNow(*prefs, &PreferenceKeys::LibtessaraPrefKeyService::isBusiness);
    return callFeatureLevelFrom(business, readAccountProp<CallFeaturesLevelProp>(*accounts, account));
}

krel::belts::belt<CallFeatureLevel>
CallControlFeaturesServiceImpl::getCallFeatureLevelOnBelt(const AccountSelector& account) {
    const auto prefs = _prefKeyService.lock();
    const auto accounts = _accountService.lock();
    if (!prefs || !accounts)
        return krel::belts::empty<CallFeatureLevel>();
    return krel::belts::combine_latest(prefs->isBusinessOnBelt(),
                                       accountPropOnBelt<CallFeaturesLevelProp>(*accounts, account),
                                       &callFeatureLevelFrom);
}

} // namespace Rurezizer::Call
