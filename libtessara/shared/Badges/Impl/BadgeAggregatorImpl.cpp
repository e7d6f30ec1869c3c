#include "shared/Badges/Impl/BadgeAggregatorImpl.h"

#include "shared/Account/AccountService.h"

#include "krel_duration.h"

namespace Rurezizer::Badges {

// The answers the SDK can give today: accounts from the account service; no unread totals and no
// voicemail summaries until the event store and the registration agents join.
class BadgeAggregatorImpl::ServiceSources final : public BadgeAggregatorSources {
public:
    krel::optional<unsigned> unreadMessageCount() override { return {}; }
    krel::array<krel::stable_array<char>> accountIds() override {
        const auto service = accounts.lock();
        return service ? service->getAccountIds(0) : krel::array<krel::stable_array<char>>();
    }
    bool accountEnabled(krel::array_const_ref<char> accountId) override {
        const auto service = accounts.lock();
        if (!service)
            return false;
        const krel::stable_array<char> id(accountId);
        if (!service->getAccountSettings(Account::AccountSelector(id)))
            return false;
        const Account::TypeErasedProp disabled =
            service->getTypeErasedProp("disabled", Account::PropType::Text, Account::AccountSelector(id));
        const krel::string* text = std::get_if<krel::string>(&disabled.value);
        return !(text && text->view() == krel::string_ref("1"));
    }
    krel::optional<krel::optional<unsigned>> voicemailSummary(krel::array_const_ref<char>) override { return {}; }

    krel::weak_ptr<Account::AccountService> accounts;
};

BadgeAggregatorImpl::BadgeAggregatorImpl() : _sources(krel::make_shared<ServiceSources>()) {}

void BadgeAggregatorImpl::registerService(krel::service_collection& bundle) {
    bundle.register_service(krel::service_definition::make<BadgeAggregatorImpl, BadgeAggregator>(
        [] { return krel::shared_ptr<krel::service_base>(krel::make_shared<BadgeAggregatorImpl>()); }));
}

void BadgeAggregatorImpl::acquire_dependencies(const krel::service_resolver* resolver) {
    _badgeManager = resolver->resolve<BadgeManager>();
    _contextCallbacks = resolver->resolve<ContextCallbacksService>();
    if (auto* sources = dynamic_cast<ServiceSources*>(_sources.get()))
        sources->accounts = resolver->resolve<Account::AccountService>();
    _preferenceKeys = resolver->resolve<PreferenceKeys::PreferenceKeysService<PreferenceKeys::LibtessaraSharedKeys>>();
}

void BadgeAggregatorImpl::services_started() {
    const auto callbacks = _contextCallbacks.lock();
    if (!callbacks)
        return;
    _contextHandles.push_back(callbacks->addSoftphoneContextInitializedCallback([this] {
        contextInitialized(voicemailBadgeEnabled(), krel::belts::just(true), krel::belts::just(true));
    }));
}

krel::belts::belt<bool> BadgeAggregatorImpl::voicemailBadgeEnabled() {
    const auto keys = _preferenceKeys.lock();
    if (!keys || !keys->isLoaded())
        return krel::belts::just(false);
    return keys->keys().vmcheck.getCurrentValueBelt();
}

BadgeAggregatorImpl::BadgeAggregatorImpl(krel::weak_ptr<BadgeManager> badgeManager,
                                         krel::shared_ptr<BadgeAggregatorSources> sources,
                                         krel::shared_ptr<krel::message::dispatcher> dispatcher)
    : _badgeManager(std::move(badgeManager)), _sources(std::move(sources)), _dispatcher(std::move(dispatcher)) {}

BadgeAggregatorImpl::~BadgeAggregatorImpl() = default;

void BadgeAggregatorImpl::contextInitialized(krel::belts::belt<bool> voicemailEnabled,
                                             krel::belts::belt<bool> callsEnabled,
                                             krel::belts::belt<bool> messagesEnabled) {
    // Each switch is watched before it is fed, so that its first value (given at once by the
    // sources) already clears or refreshes its channel.
    add(_callsEnabled.subscribe([this](const bool& on) {
        if (!on)
            if (const auto manager = _badgeManager.lock())
                manager->clearChannel(callsChannel);
    }));
    add(callsEnabled.subscribe([this](const bool& on) { _callsEnabled.next(on); }));
    add(_voicemailEnabled.subscribe([this](const bool& on) {
        if (on) {
            if (_sources)
                for (const krel::stable_array<char>& account : _sources->accountIds())
                    refreshVoicemail(account.view());
        } else if (const auto manager = _badgeManager.lock()) {
            manager->clearChannel(voicemailChannel);
        }
    }));
    add(voicemailEnabled.subscribe([this](const bool& on) { _voicemailEnabled.next(on); }));
    add(_messagesEnabled.subscribe([this](const bool& on) {
        if (!on)
            if (const auto manager = _badgeManager.lock())
                manager->clearChannel(messagesChannel);
    }));
    add(messagesEnabled.subscribe([this](const bool& on) { _messagesEnabled.next(on); }));
    // One storage query per burst of changes, however many streams changed.
    add(_messagesChanged
            .debounce(0, krel::time::duration::from_microseconds(recountQuietMicroseconds), _dispatcher)
            .subscribe([this](const bool&) { recountMessages(); }));
    _voicemailSubchannels.clear();
    if (const auto manager = _badgeManager.lock())
        for (const krel::string& subchannel : manager->getSubchannels(voicemailChannel))
            if (!subchannel.empty())
                _voicemailSubchannels.push_back(krel::stable_array<char>(subchannel.view()));
}

void BadgeAggregatorImpl::onIncomingRejected(krel::array_const_ref<char> accountId,
                                             krel::array_const_ref<char> pushCallId,
                                             krel::optional<bool> rejectedByUser) {
    if (!rejectedByUser.has_value() || *rejectedByUser)
        return;
    countMissedCall(accountId, pushCallId);
}

void BadgeAggregatorImpl::onPushCallEvent(krel::array_const_ref<char> accountId, krel::array_const_ref<char> pushCallId) {
    countMissedCall(accountId, pushCallId);
}

void BadgeAggregatorImpl::countMissedCall(krel::array_const_ref<char> accountId, krel::array_const_ref<char> pushCallId) {
    if (!callsOn())
        return;
    if (const auto manager = _badgeManager.lock())
        (void)manager->incrementBadge(BadgeKey{krel::string(callsChannel), krel::string(accountId)},
                                      krel::string(pushCallId), {});
}

void BadgeAggregatorImpl::onUnreadCountChanged() {
    if (messagesOn())
        _messagesChanged.next(true);
}

void BadgeAggregatorImpl::recountMessages() {
    if (!messagesOn() || !_sources)
        return;
    const auto manager = _badgeManager.lock();
    if (!manager)
        return;
    // Without a store there is nothing to count, and the loaded counter stays.
    const krel::optional<unsigned> total = _sources->unreadMessageCount();
    if (!total.has_value())
        return;
    (void)manager->setBadge(BadgeKey{krel::string(messagesChannel), krel::string()}, BadgeValue{*total, {}}, true);
}

void BadgeAggregatorImpl::refreshVoicemail(krel::array_const_ref<char> accountId) {
    krel::optional<unsigned> count;
    if (!voicemailOn() || !_sources || !_sources->accountEnabled(accountId)) {
        count = 0u;
    } else {
        const krel::optional<krel::optional<unsigned>> summary = _sources->voicemailSummary(accountId);
        if (summary.has_value())
            count = summary->has_value() ? **summary : 0u;
    }
    if (!count.has_value())
        return;
    if (const auto manager = _badgeManager.lock())
        (void)manager->setBadge(BadgeKey{krel::string(voicemailChannel), krel::string(accountId)},
                                BadgeValue{*count, {}}, false);
}

void BadgeAggregatorImpl::onEnabledAccounts(const krel::array<krel::stable_array<char>>& accountIds) {
    const krel::array<krel::stable_array<char>> known = _voicemailSubchannels;
    for (const krel::stable_array<char>& account : known) {
        bool listed = false;
        for (const krel::stable_array<char>& id : accountIds)
            listed = listed || id.view() == account.view();
        if (!listed)
            refreshVoicemail(account.view());
    }
    _voicemailSubchannels = accountIds;
}

} // namespace Rurezizer::Badges
