// The kinds of main-window tab.
#pragma once

#include "krel_string_enum.h"

namespace Rurezizer::Tabs {

KREL_STRING_ENUM(TabType,
                 (Browser, 0, "Browser"),
                 (Contacts, 1, "Contacts"),
                 (History, 2, "History"),
                 (ServerHistory, 3, "ServerHistory"),
                 (QuickDial, 4, "QuickDial"),
                 (Keypad, 5, "Keypad"),
                 (Messaging, 6, "Messaging"),
                 (NativeConferencing, 7, "NativeConferencing"));

} // namespace Rurezizer::Tabs
