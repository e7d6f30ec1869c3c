// The SDK's owner of the process's signalling and media engine, on which the registration agents make
// their accounts' user agents.
//
// Thread: the main thread.
#pragma once

#include "krel_service_locator.h"

namespace Diriziv {
class Engine;
} // namespace Diriziv

namespace Rurezizer::SipEngine {

class SipEngineService : public virtual krel::service_base {
public:
    // The engine; null until the preference keys are ready, and for good when the services it is
    // built from are missing then. Valid until the service goes or builds a new engine (which it
    // does when the keys are reported ready again): user agents made on it must be gone by then.
    virtual ::Diriziv::Engine* engine() = 0;
};

} // namespace Rurezizer::SipEngine
