/*
 * Invites contacts for the signed-in user: invite gathers the current token and the web-service
 * address afresh, then starts one request with them. The SSO service is held weakly, so before
 * acquire_dependencies has run, or once that service is gone, there is no token and invite returns
 * null. Nothing about a request is stored here; the caller receives the reference.
 */
#include "shared/SmartContacts/Impl/SmartContactsServiceImpl.h"

#include <utility>

#include "shared/SoftphoneContext.h"
#include "shared/WebService/Definition.h"

namespace Rurezizer::SmartContacts {

// Passes the function itself, not its result, so the address is looked up at each invite and
// follows a context made or replaced later.
SmartContactsServiceImpl::SmartContactsServiceImpl() : SmartContactsServiceImpl(BaseAddress(&contextBaseAddress)) {}

SmartContactsServiceImpl::SmartContactsServiceImpl(BaseAddress baseAddress) : mBaseAddress(std::move(baseAddress)) {}

void SmartContactsServiceImpl::registerService(krel::service_collection& bundle) {
    bundle.register_service(krel::service_definition::make<SmartContactsServiceImpl, SmartContactsService>(
        [] { return krel::shared_ptr<krel::service_base>(krel::make_shared<SmartContactsServiceImpl>()); }));
}

krel::string SmartContactsServiceImpl::contextBaseAddress() {
    const Context* context = Context::currentOrNull();
    const WebService::Definition* definition = context != nullptr ? context->invitationWebService() : nullptr;
    return definition != nullptr ? definition->url : krel::string();
}

void SmartContactsServiceImpl::acquire_dependencies(const krel::service_resolver* resolver) {
    mSso = resolver->resolve<SSO::SSOService>();
    mNetwork = resolver->resolve<Net::NetworkService>();
}

krel::shared_ptr<Invite::Request> SmartContactsServiceImpl::invite(const krel::array<krel::string>& invitees,
                                                                   const krel::string& message,
                                                                   Invite::Request::Completion completion) {
    // Stays unset when the SSO service is gone, which the check below treats like an empty token.
    krel::optional<krel::string> token;
    if (const auto sso = mSso.lock())
        token = sso->currentToken();
    if (invitees.empty() || !completion || !token || token->empty())
        return nullptr;
    // Nothing is sent without an address: the path alone would go nowhere the user meant.
    krel::string base = mBaseAddress ? mBaseAddress() : krel::string();
    if (base.empty())
        return nullptr;
    // The network service is handed on as the weak reference, unchecked here.
    auto request = krel::make_shared<Invite::Request>(mNetwork, std::move(base));
    // The completion is moved only after every check above has passed.
    if (!request->start(*token, invitees, message, std::move(completion)))
        return nullptr;
    return request;
}

} // namespace Rurezizer::SmartContacts
