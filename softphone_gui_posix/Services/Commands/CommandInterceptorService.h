// The command interceptor: lets the running copy act on a command line handed to it from outside
// (a later start's, and the copy's own, which start-up forwards once the application is built).
//
// Registered by the platform module under this interface; the desktop application fetches it
// through the SDK service holder and starts it once, at the end of its construction.
//
// Thread: the main thread (the Qt event loop's and the core message loop's).
#pragma once

#include "krel_service_locator.h"

namespace Rurezizer::Commands {

class CommandInterceptorService : public virtual krel::service_base {
public:
    // Starts listening for command lines. Nothing is reported when the listener cannot start: it is
    // logged and nothing listens.
    virtual void start() = 0;
};

} // namespace Rurezizer::Commands
