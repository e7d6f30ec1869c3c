// The pages the main window shows one at a time, right of its side panel.
#pragma once

#include <cstdint>

namespace Rurezizer::Navigation {

enum class ScreenLayout : std::int32_t {
    DialPad = 0,
    // The dial pad, opened for a call screen.
    DialPadCall = 1,
    Browser = 2,
    Conferencing = 3,
    JaxterMessaging = 4,
    Contacts = 5,
    History = 6,
    GroupChat = 7,
    Messages = 8,
    CallLog = 9,
};

} // namespace Rurezizer::Navigation
