// The content of an in-window notification bar, a value copied whole: a message, up to two actions
// (a button for each action with a title), a time-out and whether the program's logo is shown. The
// integers after timeoutMs are carried for the bar's owner, which places it.
//
// Thread: any; a plain value.
#pragma once

#include "Rurezizer/Notifications/Toast.h"

#include <QString>

#include <cstdint>

namespace Notification {

struct Content {
    QString title;
    QString message;
    Action primaryAction;
    Action secondaryAction;
    // -1: no time-out.
    std::int32_t timeoutMs = -1;
    std::int32_t position = 1;
    std::int32_t anchorMode = 0;
    std::int32_t showAvatar = 1;
    std::int32_t showDuringCalls = 0;
    std::int32_t kind = 0;
};

} // namespace Notification
