// Where the SDK's network users (web-service agents, the incident upload client) get the process's
// socket factory, as far as the layers built so far ask. The network settings that configure the
// factory join it later.
//
// Thread: the SDK's main thread; the factory runs on the default message loop.
#pragma once

#include "krel_service_locator.h"

namespace krel::network {
class communicator2;
}

namespace Rurezizer::Net {

class NetworkService : public virtual krel::service_base {
public:
    // The process's socket factory, made at the first call; it lives as long as the service. Null when
    // it cannot be made.
    virtual krel::network::communicator2* communicator() = 0;
};

} // namespace Rurezizer::Net
