// What the keypad keeps of its provisioned slot buttons, for its own sources only (DialKeypad.h).
#pragma once

#include "Gui/Dialpad/DialKeypad.h"
#include "gui.softphone/shared/Functions/UI/CallButtonService.h"
#include "krel_optional.h"

struct DialKeypad::SlotButtons {
    // "voiceMail", "call", "gsmCall".
    krel::optional<Rurezizer::Functions::UI::Button> shown[3];
};
