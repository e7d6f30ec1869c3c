// The provisioning object of the shared editions' context: it starts nothing. An edition that
// provisions from a portal gives the context its own.
//
// Thread: the SDK's main thread.
#pragma once

#include "krel_callback.h"
#include "krel_string.h"

namespace Rurezizer::Provisioning {

class BasicProvisioning {
public:
    using Completion = krel::callback<void(bool)>;

    BasicProvisioning() = default;
    virtual ~BasicProvisioning() = default;
    BasicProvisioning(const BasicProvisioning&) = delete;
    BasicProvisioning& operator=(const BasicProvisioning&) = delete;

    // False: nothing was started; the completion is released without being called.
    virtual bool startProvisioning(Completion completion);
};

} // namespace Rurezizer::Provisioning
