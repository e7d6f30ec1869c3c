// Rurezizer::HID::KeyPressListenerService: tells a "keyPress" trigger of each press of its key in its
// target, with the scope in which the key was pressed, until the returned handle is released.
//
// Thread: the main thread; the callback is called there.
#pragma once

#include "gui.softphone/shared/HID/KeyPress.h"
#include "gui.softphone/shared/Scopes/Scope.h"
#include "krel_callback.h"
#include "krel_handle.h"
#include "krel_service_locator.h"

namespace Rurezizer::HID {

class KeyPressListenerService : public virtual krel::service_base {
public:
    // The service takes the callback over; it is never called after the handle is released.
    [[nodiscard]] virtual krel::handle2 listenForKeyPress(const KeyPressEvent& keyPress, const KeyPressTarget& target,
                                                          krel::callback<void(Scopes::Scope)> callback) = 0;
};

} // namespace Rurezizer::HID
