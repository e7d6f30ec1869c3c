// Smart links: "app:" links turned into actions that other services handle. Only the balance-update
// action is known so far; the services that handle an action register for it and keep the handle.
//
// Thread: the main thread; handlers run there.
#pragma once

#include <cstdint>

#include "krel_array.h"
#include "krel_callback.h"
#include "krel_handle.h"
#include "krel_optional.h"
#include "krel_service_locator.h"
#include "krel_stable_array.h"

namespace Rurezizer::SmartLink {

// What a handler answers for an action it was given.
enum class DidHandleAction : std::int32_t {
    Handled = 0,
    NotHandled = 1,
};

// "Refresh the balance": of the named accounts, or of every enabled account when `accounts` is
// absent.
struct BalanceUpdateAction {
    krel::optional<krel::array<krel::stable_array<char>>> accounts;
};

class SmartLinkService : public virtual krel::service_base {
public:
    using BalanceUpdateActionHandler = krel::callback<DidHandleAction(const BalanceUpdateAction&)>;

    // The handler gets every balance-update action the service dispatches until the returned handle
    // is released.
    [[nodiscard]] virtual krel::handle2 addBalanceUpdateActionHandler(BalanceUpdateActionHandler handler) = 0;
};

} // namespace Rurezizer::SmartLink
