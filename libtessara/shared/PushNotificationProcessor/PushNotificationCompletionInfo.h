// The completion report handed back for a processed push notification.
#pragma once

#include <cstdint>

namespace Rurezizer::PushNotificationProcessor {

struct PushNotificationCompletionInfo {
    enum Status : std::int32_t { NotAnswered = 0, Answered = 2 };
    // NotAnswered until the relay answered the push's acknowledgement.
    std::int32_t status = NotAnswered;
};

} // namespace Rurezizer::PushNotificationProcessor
