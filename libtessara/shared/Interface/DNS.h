// The facade's DNS area: SRV look-ups through the SDK's own DNS client, answered through the
// observer's onDnsSrvQueryDone.
//
// Thread: the SDK's main thread.
#pragma once

#include "shared/Interface/Instance.h"

#include "krel_string.h"

#include <cstdint>
#include <memory>

namespace Rurezizer {

class Instance::DNS {
public:
    virtual ~DNS();

    // Starts a look-up of the SRV name and returns its id (the first of a facade is 1, each next one
    // one more); 0 when the look-up could not start (no network service or communicator, or a
    // refused query), the id being used up all the same.
    virtual std::uint32_t resolveSrv(krel::string_ref name) = 0;
    // True when a look-up of that id was pending: it is cancelled and never answers.
    virtual bool cancel(std::int32_t requestId) = 0;
};

} // namespace Rurezizer
