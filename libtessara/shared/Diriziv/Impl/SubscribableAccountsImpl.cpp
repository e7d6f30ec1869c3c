#include "shared/Diriziv/Impl/SubscribableAccountsImpl.h"

#include "Diriziv_UserAgent.h"

namespace Rurezizer::Diriziv {

namespace {

SubscribableAccount subscribable(krel::string_ref accountId, const DirizivWithState& record) {
    SubscribableAccount account{krel::string(accountId), {}, record.state};
    if (record.diriziv)
        account.diriziv = krel::make_shared<SipUserAgentDiriziv>(record.diriziv->core().sipUserAgent());
    return account;
}

} // namespace

void SubscribableAccountsImpl::registerService(krel::service_collection& bundle) {
    bundle.register_service(krel::service_definition::make<SubscribableAccountsImpl, SubscribableAccounts>(
        [] { return krel::shared_ptr<krel::service_base>(krel::make_shared<SubscribableAccountsImpl>()); }));
}

void SubscribableAccountsImpl::acquire_dependencies(const krel::service_resolver* resolver) {
    _repository = resolver->resolve<DirizivRepoService>();
}

krel::belts::belt<SubscribableAccount> SubscribableAccountsImpl::accountStates() const {
    if (krel::shared_ptr<DirizivRepoService> repository = _repository.lock())
        return repository->accountDirizivsBelt().map(
            [](const AccountWithDirizivState& a) { return subscribable(a.accountId, a.diriziv); });
    return _none.as_belt();
}

SubscribableAccount SubscribableAccountsImpl::lookup(const krel::string& accountId) const {
    if (krel::shared_ptr<DirizivRepoService> repository = _repository.lock())
        return subscribable(accountId, repository->dirizivForAccount(accountId));
    return SubscribableAccount{accountId, {}, Registrator::State::Type::None};
}

} // namespace Rurezizer::Diriziv
