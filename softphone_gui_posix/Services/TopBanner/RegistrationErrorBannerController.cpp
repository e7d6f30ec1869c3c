#include "Services/TopBanner/RegistrationErrorBannerController.h"

#include "Services/TopBanner/TopBannerService.h"
#include "shared/Account/AccountService.h"
#include "shared/Interface/Registration.h"
#include "shared/Interface/Rurezizer.h"
#include "shared/NetworkStatusService.h"
#include "shared/SdkServiceHolder.h"

#include <utility>

namespace Rurezizer {

namespace {

// The states that end a failure: the account works again, or it waits for a new password, which
// the password prompt asks for rather than the banner.
bool endsFailure(krel::optional<std::int32_t> state) {
    using C = RegistrationErrorBannerController;
    return state && (*state == C::registeredState || *state == C::unauthorizedState);
}

} // namespace

RegistrationErrorBannerController::Dependencies RegistrationErrorBannerController::Dependencies::fromRegistry(TextProvider textProvider) {
    Dependencies d;
    d.banners = SdkServiceHolder::get<TopBannerService>();
    d.network = SdkServiceHolder::get<NetworkStatusService>();
    d.accounts = SdkServiceHolder::get<Account::AccountService>();
    d.registrationState = [](krel::string_ref accountId) -> krel::optional<std::int32_t> {
        Instance* sdk = instance();
        if (sdk == nullptr || !sdk->registration)
            return {};
        return static_cast<std::int32_t>(sdk->registration->getRegistrationState(accountId));
    };
    d.textProvider = std::move(textProvider);
    return d;
}

RegistrationErrorBannerController::RegistrationErrorBannerController(Dependencies dependencies)
    : _dependencies(std::move(dependencies)) {
    // The enabled accounts at once and at every change of the list.
    if (const auto accounts = _dependencies.accounts.lock())
        add(accounts->getAccountIdsOnBelt(Account::enabledAccounts)
                .subscribe([this](const krel::array<krel::stable_array<char>>&) { refreshStates(); }));
    if (const auto network = _dependencies.network.lock())
        add(network->getNetworkTypeOnBelt().subscribe(
            [this](const Network::Type& type) { onNetworkTypeChanged(static_cast<std::int32_t>(type)); }));
}

void RegistrationErrorBannerController::dirizivStateChanged(const krel::string& accountId, Registrator::State::Type state) {
    // The facade has taken the change when it tells it: the list is made again first.
    refreshStates();
    onRegistrationStateChanged(accountId.view(), static_cast<std::int32_t>(state));
}

void RegistrationErrorBannerController::refreshStates() {
    const auto accounts = _dependencies.accounts.lock();
    if (!accounts)
        return;
    krel::array<AccountState> states;
    for (const krel::stable_array<char>& id : accounts->getAccountIds(Account::enabledAccounts)) {
        AccountState entry{krel::string(krel::string_ref(id.data(), id.size())), {}};
        if (_dependencies.registrationState)
            entry.state = _dependencies.registrationState(entry.accountId.view());
        states.push_back(std::move(entry));
    }
    onRegistrationStates(states);
}

RegistrationErrorBannerController::~RegistrationErrorBannerController() {
    _textSubscription.reset();
    if (!_shown.empty())
        if (const auto banners = _dependencies.banners.lock())
            banners->dismiss(TopBanner::Type::RegistrationFailed);
}

void RegistrationErrorBannerController::onRegistrationStates(const krel::array<AccountState>& states) {
    _states = states;
    krel::array<krel::string> kept;
    for (krel::string& id : _failing) {
        bool stillFailing = false;
        for (const AccountState& entry : _states)
            if (entry.accountId.view() == id.view() && !endsFailure(entry.state)) {
                stillFailing = true;
                break;
            }
        if (stillFailing)
            kept.push_back(std::move(id));
    }
    _failing = std::move(kept);
    updateBanner();
}

void RegistrationErrorBannerController::onRegistrationStateChanged(krel::string_ref accountId, std::int32_t state) {
    if (state == errorState) {
        if (isListed(accountId) && networkPresent())
            addFailing(accountId);
        else
            removeFailing(accountId);
        updateBanner();
    } else if (endsFailure(state)) {
        removeFailing(accountId);
        updateBanner();
    }
}

void RegistrationErrorBannerController::onNetworkTypeChanged(std::int32_t networkType) {
    if (networkType != 0) {
        for (const AccountState& entry : _states)
            if (entry.state && *entry.state == errorState)
                addFailing(entry.accountId.view());
    } else {
        _failing.clear();
    }
    updateBanner();
}

bool RegistrationErrorBannerController::networkPresent() const {
    // A network service that went away no longer says there is none.
    const auto service = _dependencies.network.lock();
    return !service || static_cast<std::int32_t>(service->getNetworkType()) != 0;
}

bool RegistrationErrorBannerController::isListed(krel::string_ref accountId) const {
    for (const AccountState& entry : _states)
        if (entry.accountId.view() == accountId)
            return true;
    return false;
}

void RegistrationErrorBannerController::addFailing(krel::string_ref accountId) {
    for (const krel::string& id : _failing)
        if (id.view() == accountId)
            return;
    _failing.push_back(krel::string(accountId));
}

void RegistrationErrorBannerController::removeFailing(krel::string_ref accountId) {
    krel::array<krel::string> kept;
    for (krel::string& id : _failing)
        if (id.view() != accountId)
            kept.push_back(std::move(id));
    _failing = std::move(kept);
}

void RegistrationErrorBannerController::updateBanner() {
    if (_dependencies.banners.expired())
        return;
    if (!_failing.empty()) {
        bool same = _failing.size() == _shown.size();
        for (std::int32_t i = 0; same && i < _failing.size(); ++i)
            same = _failing[i].view() == _shown[i].view();
        if (same)
            return;
        _shown = _failing;
        _textSubscription.reset();
        if (!_dependencies.textProvider)
            return;
        const krel::belts::belt<QString> texts = _dependencies.textProvider(_shown);
        if (!texts)
            return;
        _textSubscription = texts.distinct_until_changed().subscribe([this](const QString& text) {
            if (const auto banners = _dependencies.banners.lock())
                banners->show(TopBanner::Request{TopBanner::Type::RegistrationFailed, text, {}});
        });
        return;
    }
    if (!_shown.empty()) {
        _shown.clear();
        _textSubscription.reset();
        if (const auto banners = _dependencies.banners.lock())
            banners->dismiss(TopBanner::Type::RegistrationFailed);
    }
}

} // namespace Rurezizer
