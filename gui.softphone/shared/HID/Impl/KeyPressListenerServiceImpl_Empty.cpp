/*
 * Registers a key-press listener that drops each binding it is handed: the caller gets an empty
 * handle back and its callback is never run.
 */
#include "gui.softphone/shared/HID/Impl/KeyPressListenerServiceImpl_Empty.h"

#include "krel_shared_ptr.h"

namespace Rurezizer::HID {

void KeyPressListenerServiceImpl_Empty::registerService(krel::service_collection& bundle) {
    bundle.register_service(krel::service_definition::make<KeyPressListenerServiceImpl_Empty, KeyPressListenerService>(
        [] { return krel::shared_ptr<krel::service_base>(krel::make_shared<KeyPressListenerServiceImpl_Empty>()); }));
}

krel::handle2 KeyPressListenerServiceImpl_Empty::listenForKeyPress(const KeyPressEvent&, const KeyPressTarget&,
                                                                   krel::callback<void(Scopes::Scope)> callback) {
    // Whatever the callback holds goes now, not with the trigger that asked.
    callback.reset();
    // Nothing was registered above, so the handle has nothing to undo when released.
    return {};
}

} // namespace Rurezizer::HID
