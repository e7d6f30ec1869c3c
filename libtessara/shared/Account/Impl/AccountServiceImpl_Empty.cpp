#include "shared/Account/Impl/AccountServiceImpl_Empty.h"

namespace Rurezizer::Account {

void AccountServiceImpl_Empty::registerService(krel::service_collection& bundle) {
    bundle.register_service(krel::service_definition::make<AccountServiceImpl_Empty, AccountService>(
        [] { return krel::shared_ptr<krel::service_base>(krel::make_shared<AccountServiceImpl_Empty>()); }));
}

} // namespace Rurezizer::Account
