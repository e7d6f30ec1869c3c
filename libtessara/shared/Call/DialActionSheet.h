// The dial-action sheet: the choice of dial actions the application shows for one number or
// message, built by the call handler.
#pragma once

#include "krel_array.h"
#include "krel_string.h"
#include "shared/EventHistory/Event.h"

namespace Rurezizer {

struct DialActionSheet {
    struct Action {
        krel::string id;
        krel::string displayName;
    };

    // Shown instead of the sheet when it holds no action.
    krel::string message;
    EventHistory::CallEvent::Pointer event;
    krel::string accountId;
    krel::string defaultActionId;
    bool hasUnlistedActions = false;
    krel::array<Action> actions;
};

} // namespace Rurezizer
