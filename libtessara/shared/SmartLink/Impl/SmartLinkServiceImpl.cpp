/*
 * Parses a link into an action and offers it to the handlers registered for that kind of action,
 * synchronously, within the call to process. Each kind has its own handler list, and the action's
 * type selects both the dispatch overload and the describe function used for the log record.
 */
#include "shared/SmartLink/Impl/SmartLinkServiceImpl.h"

#include "krel_incident.h"
#include "shared/SmartLink/FunctionLink.h"
#include "shared/SmartLink/QuitLink.h"

namespace Rurezizer::SmartLink {

namespace {

// The flag keeps later handlers from being called once one has answered Handled; with an empty
// list the result is false.
template <class Action, class List> bool dispatchTo(List& handlers, const Action& action) {
    bool handled = false;
    handlers.forEach([&](auto& handler) {
        if (!handled && handler(action) == DidHandleAction::Handled)
            handled = true;
    });
    return handled;
}

} // namespace

void SmartLinkServiceImpl::registerService(krel::service_collection& bundle) {
    bundle.register_service(krel::service_definition::make<SmartLinkServiceImpl, SmartLinkService>(
        [] { return krel::shared_ptr<krel::service_base>(krel::make_shared<SmartLinkServiceImpl>()); }));
}

// Dispatch comes first because the record carries its outcome; an action that nobody handled is
// logged too.
template <class Action> bool SmartLinkServiceImpl::processAction(krel::string_ref link, const Action& action) {
    const bool dispatched = dispatch(action);
    if (auto s = krel::incident::log_info(KREL_LOCATION)) {
        s.message("Processed SmartLink");
        s.add_field("SmartLink", krel::string(link));
        s.add_field("ParsedAction", describe(action));
        s.add_field("Dispatched", krel::string(dispatched ? "1" : "0"));
    }
    return dispatched;
}

// The order of the two parsers does not change the result: the first "action" value cannot be both
// "quit" and "function", and the older quit commands have a path that function links refuse. A
// parsed quit link that no handler takes returns false at once.
bool SmartLinkServiceImpl::process(krel::string_ref link) {
    if (const krel::optional<QuitAction> quit = parseQuitLink(link))
        return processAction(link, *quit);
    if (const krel::optional<FunctionAction> function = parseFunctionLink(link))
        return processAction(link, *function);
    return false;
}

krel::handle2 SmartLinkServiceImpl::addBalanceUpdateActionHandler(BalanceUpdateActionHandler handler) {
    return krel::handle2(_balanceHandlers.add(std::move(handler)));
}

krel::handle2 SmartLinkServiceImpl::observeQuitAction(QuitActionHandler handler) {
    return krel::handle2(_quitHandlers.add(std::move(handler)));
}

bool SmartLinkServiceImpl::dispatch(const QuitAction& action) {
    return dispatchTo(_quitHandlers, action);
}

krel::handle2 SmartLinkServiceImpl::observeFunctionAction(FunctionActionHandler handler) {
    return krel::handle2(_functionHandlers.add(std::move(handler)));
}

bool SmartLinkServiceImpl::dispatch(const FunctionAction& action) {
    return dispatchTo(_functionHandlers, action);
}

// process never gets here, since it parses no balance link; this overload serves direct callers.
bool SmartLinkServiceImpl::dispatch(const BalanceUpdateAction& action) {
    return dispatchTo(_balanceHandlers, action);
}

} // namespace Rurezizer::SmartLink
