// The one owner of the program's top-level windows that services reach: the main window and the
// debug viewer. Each is made on first request, without a parent, and stays the factory's: callers
// never delete what they are handed. Once a window is gone (destroyed here, or the debug viewer
// closed by its user, which deletes it), the next request makes a new one. The start-up calls
// destroyAll once the event loop has ended, while the application object still exists.
//
// The first-run welcome wizard has no window yet: hasWelcomeWizard is false and destroyWelcomeWizard
// has nothing to do.
//
// Registration: the desktop module's context-free platform slot, under this interface.
//
// Thread: the main thread.
#pragma once

#include "krel_service_locator.h"

class MainApplicationScreen;

namespace Rurezizer {
class DebugViewer;
}

namespace Rurezizer::Factory {

class QObjectFactory : public virtual krel::service_base {
public:
    virtual MainApplicationScreen* getMainApplicationScreen() = 0;
    virtual DebugViewer* getDebugViewer() = 0;
    virtual void destroyWelcomeWizard() = 0;
    virtual bool hasWelcomeWizard() const = 0;
    virtual bool hasMainApplicationScreen() const = 0;
    virtual void destroyAll() = 0;
};

} // namespace Rurezizer::Factory
