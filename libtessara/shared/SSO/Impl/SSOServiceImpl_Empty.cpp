#include "shared/SSO/Impl/SSOServiceImpl_Empty.h"

#include "krel_message.h"
#include "krel_shared_ptr.h"

namespace Rurezizer::SSO {

namespace {

// The posted "none" answer lives in the handle's object, so releasing the handle cancels it.
struct PendingAnswer {
    SSOService::TokenCallback callback;
    krel::message::source messages; // last: cancels the answer before the callback goes
};

} // namespace

void SSOServiceImpl_Empty::registerService(krel::service_collection& bundle) {
    bundle.register_service(krel::service_definition::make<SSOServiceImpl_Empty, SSOService>(
        [] { return krel::shared_ptr<krel::service_base>(krel::make_shared<SSOServiceImpl_Empty>()); }));
}

krel::optional<krel::string> SSOServiceImpl_Empty::currentToken() {
    return {};
}

bool SSOServiceImpl_Empty::hasAgent() {
    return false;
}

krel::handle2 SSOServiceImpl_Empty::requestToken(TokenCallback callback) {
    auto pending = krel::make_shared<PendingAnswer>();
    pending->callback = std::move(callback);
    // The source cancels the message with the object, so the plain pointer never dangles.
    pending->messages.post(krel::make_message([answer = pending.get()] {
        if (answer->callback)
            answer->callback(krel::optional<krel::string>());
    }));
    return krel::handle2(pending);
}

} // namespace Rurezizer::SSO
