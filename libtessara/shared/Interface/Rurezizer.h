// The way in to the SDK's public interface: the facade, its observer and application interface, and
// the access function the application asks each time it needs the SDK.
//
// Thread: the SDK's main thread.
#pragma once

#include "shared/Interface/AppInterface.h"
#include "shared/Interface/Instance.h"
#include "shared/Interface/Observer.h"

namespace Rurezizer {

// The facade of the SDK API service, or null before the SDK starts, after it stops, and while a
// facade is being built or replaced. Valid for the current piece of main-thread work: not to be kept
// from one message to the next. The service holder's errors pass (a look-up from inside a change of
// the registry's stage, a context-free stage that fails to start); a gone service is no error.
Instance* instance();

} // namespace Rurezizer
