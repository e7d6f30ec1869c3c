// What the SDK asks of the application beyond notifications. The application hands an object to the
// facade (Instance::setAppInterface), which owns it from then on.
//
// Thread: the SDK's main thread.
#pragma once

#include "shared/EventHistory/Event.h"

namespace Rurezizer {

class AppInterface {
public:
    virtual ~AppInterface();

    // A call was placed through the call handler. Default: nothing.
    virtual void notifyCallPlaced(EventHistory::CallEvent::Pointer call);
};

} // namespace Rurezizer
