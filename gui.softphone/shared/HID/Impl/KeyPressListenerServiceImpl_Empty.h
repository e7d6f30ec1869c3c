// Rurezizer::HID::KeyPressListenerServiceImpl_Empty: the key-press listener of this build, which grabs
// no key: "keyPress" triggers are read and observed, and never fire.
//
// Registration: registerService, from the softphone GUI module's ContextFree stage.
// Thread: the main thread.
#pragma once

#include "gui.softphone/shared/HID/KeyPressListenerService.h"

namespace Rurezizer::HID {

class KeyPressListenerServiceImpl_Empty final : public KeyPressListenerService {
public:
    static void registerService(krel::service_collection& bundle);

    // KeyPressListenerService
    // Lets go of the callback at once, uncalled; the handle is empty.
    krel::handle2 listenForKeyPress(const KeyPressEvent& keyPress, const KeyPressTarget& target,
                                    krel::callback<void(Scopes::Scope)> callback) override;
};

} // namespace Rurezizer::HID
