// The SDK's smart-link service as far as its links are known: quit links are parsed and dispatched
// to the quit handlers (QuitLink.h), function links to the function handlers (FunctionLink.h);
// balance-update handlers are kept for the actions dispatched to
// them, and every other link is left to its caller. Registered by the SDK module in the ContextFree
// stage under SmartLinkService.
//
// Thread: the main thread; no lock.
#pragma once

#include "krel_service_locator.h"
#include "shared/SmartLink/SmartLinkService.h"
#include "shared/WeakCallbackList.h"

namespace Rurezizer::SmartLink {

class SmartLinkServiceImpl final : public SmartLinkService {
public:
    static void registerService(krel::service_collection& bundle);

    // SmartLinkService
    bool process(krel::string_ref link) override;
    krel::handle2 addBalanceUpdateActionHandler(BalanceUpdateActionHandler handler) override;
    krel::handle2 observeQuitAction(QuitActionHandler handler) override;
    krel::handle2 observeFunctionAction(FunctionActionHandler handler) override;

    // Hands the action to its handlers until one handles it; true when one did.
    bool dispatch(const QuitAction& action);
    bool dispatch(const BalanceUpdateAction& action);
    bool dispatch(const FunctionAction& action);

private:
    template <class Action> bool processAction(krel::string_ref link, const Action& action);

    WeakCallbackList<DidHandleAction(const BalanceUpdateAction&)> _balanceHandlers;
    WeakCallbackList<DidHandleAction(const QuitAction&)> _quitHandlers;
    WeakCallbackList<DidHandleAction(const FunctionAction&)> _functionHandlers;
};

} // namespace Rurezizer::SmartLink
