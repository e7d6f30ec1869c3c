// The names under which the push-notification processors are made. The SDK's public push interface
// attaches its push callback to the context's processor only when that one is the relay service's.
#pragma once

#include "krel_string.h"

#include <string_view>

namespace Rurezizer::PushNotificationProcessor {

inline constexpr std::string_view directProcessorName = "pnpDirect";
inline constexpr std::string_view relayProcessorName = "pnpPelso";

// The processor of that name takes the public interface's push callback (exact comparison).
inline bool takesPublicPushCallback(krel::string_ref processorName) noexcept {
    return std::string_view(processorName) == relayProcessorName;
}

} // namespace Rurezizer::PushNotificationProcessor
