// The Diriziv repository over the account service (which names the default account) and the
// registration agent service (which reports every account's registration state).
//
// Entries, belts included, are made on first mention of an account and kept while the service
// lives: a subscriber of an account that has not appeared yet is served once it does.
//
// A change of account A is published on A's belt, then on the all-accounts belt, then, when A is
// the default account, on the default belt, in that order.
//
// Registered (by the SDK module) under DirizivRepoService in the ContextBound stage, one shared
// instance. Its subscriptions to the two services end with it.
//
// Thread: the main thread; no lock.
#pragma once

#include "krel_array_map.h"
#include "krel_belts.h"
#include "krel_handle.h"
#include "krel_optional.h"
#include "krel_sequence_checker.h"
#include "krel_shared_ptr.h"
#include "krel_stable_array.h"
#include "shared/Account/AccountService.h"
#include "shared/Registrator/DirizivRepoService.h"
#include "shared/Registrator/RegistratorAgentService.h"

namespace Rurezizer::Diriziv {

class DirizivRepoServiceImpl final : public DirizivRepoService, public krel::enable_handle2_disposer {
public:
    DirizivRepoServiceImpl();
    ~DirizivRepoServiceImpl() override;

    static void registerService(krel::service_collection& bundle);

    // DirizivRepoService
    DirizivWithState dirizivForAccount(krel::string_ref accountId) override;
    krel::belts::belt<DirizivWithState> dirizivBeltForAccount(krel::string_ref accountId) override;
    DirizivWithState defaultDiriziv() const override;
    krel::belts::belt<DirizivWithState> defaultDirizivBelt() const override;
    krel::belts::belt<AccountWithDirizivState> accountDirizivsBelt() const override;
    void setDiriziv(krel::string_ref accountId, SipUserAgent* diriziv) override;

protected:
    // krel::service_base
    void acquire_dependencies(const krel::service_resolver* resolver) override;
    void services_started() override;

private:
    using Producer = krel::belts::stateful_producer<DirizivWithState>;

    void onRegistrationStateChanged(krel::string_ref accountId, Registrator::State::Type state);
    void onDefaultAccountChanged(const krel::optional<krel::stable_array<char>>& accountId);

    Producer& accountBelt(krel::string_ref accountId);
    void publish(krel::string_ref accountId, const DirizivWithState& record);

    [[no_unique_address]] krel::sequence_checker _sequence;
    krel::weak_ptr<Account::AccountService> _accountService;
    krel::weak_ptr<Registrator::RegistratorAgentService> _registratorAgentService;
    krel::array_map<krel::stable_array<char>, Producer> _accountBelts;
    Producer _defaultBelt;
    krel::belts::stateful_producer<AccountWithDirizivState> _allAccountsBelt;
    krel::optional<krel::stable_array<char>> _defaultAccountId;
    krel::array_map<krel::stable_array<char>, DirizivWithState> _dirizivs;
};

} // namespace Rurezizer::Diriziv
