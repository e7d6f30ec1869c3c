#include "shared/DialerService/Impl/DialerServiceImpl.h"

#include <utility>

#include "shared/Call/CallHandler.h"
#include "shared/SoftphoneContext.h"

namespace Rurezizer {

namespace {

const krel::string_ref originKey("gui");

} // namespace

DialerServiceImpl::Environment DialerServiceImpl::sdkEnvironment() {
    Environment environment;
    environment.createEvent = [](krel::string_ref accountId, const EventHistory::StreamParty& party) {
        return createOutgoingCallEvent(accountId, party);
    };
    environment.callHandler = [] { return Context::currentCallHandler(); };
    environment.tapActions = [] { return DialAction::tapActions(); };
    return environment;
}

DialerServiceImpl::DialerServiceImpl() : DialerServiceImpl(sdkEnvironment()) {}

DialerServiceImpl::DialerServiceImpl(Environment environment) : _environment(std::move(environment)) {}

void DialerServiceImpl::registerService(krel::service_collection& bundle) {
    bundle.register_service(krel::service_definition::make<DialerServiceImpl, DialerService>(
        [] { return krel::shared_ptr<krel::service_base>(krel::make_shared<DialerServiceImpl>()); }));
}

bool DialerServiceImpl::call(EventHistory::StreamParty party, krel::string_ref accountId, krel::string_ref origin,
                             krel::optional<DialAction::IdMap> dialActions) {
    if (origin.empty())
        return false;
    EventHistory::CallEvent::Pointer event = _environment.createEvent(accountId, party);
    if (!event)
        return false;
    event->direction = EventHistory::DirectionOutgoing;
    event->markModified();
    event->setAttribute(originKey, origin);

    DialAction::IdMap actions = dialActions.has_value() ? std::move(*dialActions) : _environment.tapActions();
    CallHandler* handler = _environment.callHandler();
    // A context without a handler places no calls: the request is refused like any the handler refuses.
    return handler != nullptr && handler->placeCall(std::move(event), std::move(actions));
}

bool DialerServiceImpl::call(EventHistory::StreamParty party, krel::string_ref accountId, krel::string_ref origin) {
    DialerService& self = *this;
    return self.call(std::move(party), accountId, origin, krel::optional<DialAction::IdMap>());
}

bool DialerServiceImpl::call(krel::string_ref address, krel::string_ref accountId, krel::string_ref origin,
                             DialAction::IdMap dialActions) {
    DialerService& self = *this;
    return self.call(EventHistory::StreamParty(address), accountId, origin,
                     krel::optional<DialAction::IdMap>(std::move(dialActions)));
}

bool DialerServiceImpl::call(krel::string_ref address, krel::string_ref accountId, krel::string_ref origin) {
    DialerService& self = *this;
    return self.call(EventHistory::StreamParty(address), accountId, origin);
}

} // namespace Rurezizer
