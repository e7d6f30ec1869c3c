// The push token data the relay client sends as its push credentials: per push kind a device token and
// the application id it belongs to, each empty when there is none. A plain value, copied as a whole.
#pragma once

#include <cstdint>

#include "krel_string.h"

namespace Rurezizer::PushNotificationProcessor {

struct PushTokenData {
    // The index of each list: the push that announces an incoming call, and the push for everything else.
    enum Kind : std::int32_t { IncomingCall = 0, Other = 1 };
    static constexpr std::int32_t kindCount = 2;

    krel::string deviceTokens[kindCount];
    krel::string appIds[kindCount];
};

} // namespace Rurezizer::PushNotificationProcessor
