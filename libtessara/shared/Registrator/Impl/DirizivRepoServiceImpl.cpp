#include "shared/Registrator/Impl/DirizivRepoServiceImpl.h"

#include "krel_incident.h"

namespace Rurezizer::Diriziv {

DirizivRepoServiceImpl::DirizivRepoServiceImpl() {
    // The default account's belt always has a value, so that its subscribers learn at once that
    // there is nothing yet.
    _defaultBelt.next(DirizivWithState{});
}

// The disposer base releases the two subscriptions after the members are gone; releasing a
// subscription delivers nothing, and both services call in on this thread only.
DirizivRepoServiceImpl::~DirizivRepoServiceImpl() = default;

void DirizivRepoServiceImpl::registerService(krel::service_collection& bundle) {
    bundle.register_service(krel::service_definition::make<DirizivRepoServiceImpl, DirizivRepoService>(
        [] { return krel::shared_ptr<krel::service_base>(krel::make_shared<DirizivRepoServiceImpl>()); }));
}

void DirizivRepoServiceImpl::acquire_dependencies(const krel::service_resolver* resolver) {
    _accountService = resolver->resolve<Account::AccountService>();
    _registratorAgentService = resolver->resolve<Registrator::RegistratorAgentService>();
}

void DirizivRepoServiceImpl::services_started() {
    KREL_ASSERT_SEQUENCE(_sequence);
    // Both services belong to the same stage; one that has gone already leaves its half of the
    // directory unfed rather than failing the stage.
    if (const auto agents = _registratorAgentService.lock())
        add(agents->addRegistrationStateCallback(Registrator::RegistratorAgentService::RegistrationStateCallback(
            [this](const krel::array<char>& accountId, Registrator::State::Type state) {
                onRegistrationStateChanged(accountId.view(), state);
            })));
    // The belt hands over the current default at once, so the default belt is right before this
    // returns.
    if (const auto accounts = _accountService.lock())
        add(accounts->getAccountIdOnBelt(Account::AccountSelector(Account::DefaultAccountMarker{}))
                .subscribe([this](const krel::optional<krel::stable_array<char>>& accountId) {
                    onDefaultAccountChanged(accountId);
                }));
}

DirizivWithState DirizivRepoServiceImpl::dirizivForAccount(krel::string_ref accountId) {
    KREL_ASSERT_SEQUENCE(_sequence);
    return _dirizivs[accountId];
}

krel::belts::belt<DirizivWithState> DirizivRepoServiceImpl::dirizivBeltForAccount(krel::string_ref accountId) {
    KREL_ASSERT_SEQUENCE(_sequence);
    return accountBelt(accountId).as_belt();
}

DirizivWithState DirizivRepoServiceImpl::defaultDiriziv() const {
    KREL_ASSERT_SEQUENCE(_sequence);
    const auto& last = _defaultBelt.last();
    return last ? *last : DirizivWithState{};
}

krel::belts::belt<DirizivWithState> DirizivRepoServiceImpl::defaultDirizivBelt() const {
    return _defaultBelt.as_belt();
}

krel::belts::belt<AccountWithDirizivState> DirizivRepoServiceImpl::accountDirizivsBelt() const {
    return _allAccountsBelt.as_belt();
}

void DirizivRepoServiceImpl::setDiriziv(krel::string_ref accountId, SipUserAgent* diriziv) {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (auto s = krel::incident::log_info(KREL_LOCATION)) {
        if (diriziv != nullptr)
            s.message("Diriziv updated for account: %{}", accountId);
        else
            s.message("Diriziv reset for account %{}", accountId);
    }
    // A new or dropped user agent has not registered anything yet, whatever the old one reached.
    DirizivWithState& record = _dirizivs[accountId];
    record = DirizivWithState{diriziv, Registrator::State::Type::None};
    publish(accountId, record);
}

void DirizivRepoServiceImpl::onRegistrationStateChanged(krel::string_ref accountId, Registrator::State::Type state) {
    KREL_ASSERT_SEQUENCE(_sequence);
    DirizivWithState& record = _dirizivs[accountId];
    record.state = state;
    publish(accountId, record);
}

void DirizivRepoServiceImpl::onDefaultAccountChanged(const krel::optional<krel::stable_array<char>>& accountId) {
    KREL_ASSERT_SEQUENCE(_sequence);
    _defaultAccountId = accountId;
    if (!accountId) {
        _defaultBelt.next(DirizivWithState{});
        return;
    }
    // Only looked up: a default account that nothing has mentioned yet gets no entry from this.
    const DirizivWithState* record = _dirizivs.find(accountId->view());
    _defaultBelt.next(record != nullptr ? *record : DirizivWithState{});
}

DirizivRepoServiceImpl::Producer& DirizivRepoServiceImpl::accountBelt(krel::string_ref accountId) {
    return _accountBelts[accountId];
}

void DirizivRepoServiceImpl::publish(krel::string_ref accountId, const DirizivWithState& record) {
    // Subscribers run inside these pushes and may call back into the service, which can insert
    // entries and move the maps' elements: everything pushed is copied first.
    const DirizivWithState value = record;
    const krel::string id(accountId);
    Producer belt = accountBelt(id.view());
    belt.next(value);
    _allAccountsBelt.next(AccountWithDirizivState{id, value});
    if (_defaultAccountId && _defaultAccountId->view() == id.view())
        _defaultBelt.next(value);
}

} // namespace Rurezizer::Diriziv
