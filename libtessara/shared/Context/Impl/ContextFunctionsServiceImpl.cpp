/*
 * Passes account saves on to whichever SDK context is current when the call comes, and holds no
 * state of its own.
 */
#include "shared/Context/Impl/ContextFunctionsServiceImpl.h"

#include "shared/SoftphoneContext.h"

namespace Rurezizer {

ContextFunctionsServiceImpl::ContextFunctionsServiceImpl() = default;
ContextFunctionsServiceImpl::~ContextFunctionsServiceImpl() = default;

void ContextFunctionsServiceImpl::registerService(krel::service_collection& bundle) {
    bundle.register_service(krel::service_definition::make<ContextFunctionsServiceImpl, ContextFunctionsService>(
        [] { return krel::shared_ptr<krel::service_base>(krel::make_shared<ContextFunctionsServiceImpl>()); }));
}

// With no current context the account stays unsaved, and the void return gives the caller no sign
// of it.
void ContextFunctionsServiceImpl::saveAccount(::PreferenceKeys::AccountTree& account) {
    // Looked up at each call: the service outlives every context it forwards to.
    if (Context* context = Context::currentOrNull())
        context->saveAccount(account);
}

} // namespace Rurezizer
