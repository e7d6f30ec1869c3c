// Smart links: "app:" links turned into actions that other services handle. The balance-update,
// function and quit actions are known so far; the services that handle an action register for it
// and keep the handle. Function links are app:?action=function&id=ID with param[NAME]=VALUE
// arguments (FunctionLink.h). Quit links are app:?action=quit with an optional "mode" ("soft" when
// absent), and the older app:softquit, app:forcequit and app:restart (QuitLink.h).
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
#include "krel_string.h"
#include "krel_string_enum.h"

namespace Rurezizer::SmartLink {

// What a handler answers for an action it was given.
enum class DidHandleAction : std::int32_t {
    Handled = 0,
    NotHandled = 1,
};

// "Run the configured function": its id and the link's arguments, one value per name (the first the
// link gives), ordered by name.
struct FunctionAction {
    struct Parameter {
        krel::stable_array<char> key;
        krel::stable_array<char> value;
    };
    krel::stable_array<char> id;
    krel::array<Parameter> parameters;
};

// "Refresh the balance": of the named accounts, or of every enabled account when `accounts` is
// absent.
struct BalanceUpdateAction {
    krel::optional<krel::array<krel::stable_array<char>>> accounts;
};

// "End the program": quit softly (the agents unregister first), kill it at once, or restart it.
struct QuitAction {
    KREL_STRING_ENUM(QuitMode, (soft, 0, "soft"), (force, 1, "force"), (restart, 2, "restart"));
    QuitMode mode = QuitMode::soft();
};

class SmartLinkService : public virtual krel::service_base {
public:
    using BalanceUpdateActionHandler = krel::callback<DidHandleAction(const BalanceUpdateAction&)>;
    using QuitActionHandler = krel::callback<DidHandleAction(const QuitAction&)>;
    using FunctionActionHandler = krel::callback<DidHandleAction(const FunctionAction&)>;

    // Parses the link and hands its action to the handlers of its kind, in registration order, until
    // one handles it. True only when one did; false for a text that is no smart link this service
    // knows, or an action nobody handles. A service that knows no link answers false.
    virtual bool process(krel::string_ref link) {
        (void)link;
        return false;
    }

    // The handler gets every balance-update action the service dispatches until the returned handle
    // is released.
    [[nodiscard]] virtual krel::handle2 addBalanceUpdateActionHandler(BalanceUpdateActionHandler handler) = 0;
    // The same for quit actions; a service that dispatches none keeps nothing (empty handle).
    [[nodiscard]] virtual krel::handle2 observeQuitAction(QuitActionHandler handler) {
        (void)handler;
        return {};
    }
    // The same for function actions.
    [[nodiscard]] virtual krel::handle2 observeFunctionAction(FunctionActionHandler handler) {
        (void)handler;
        return {};
    }
};

} // namespace Rurezizer::SmartLink
