// Elevation: permission for the process to go on running (not to be suspended by the system)
// while some work finishes. Each operation returns a lock that keeps the process elevated while any
// holder keeps it.
//
// Thread: any.
#pragma once

#include "krel_duration.h"
#include "krel_location.h"
#include "krel_shared_ptr.h"
#include "krel_string.h"
#include "krel_suspend_lock.h"

namespace Rurezizer::Elevation {

class ElevationService {
public:
    virtual ~ElevationService() = default;

    // For the length of a piece of work named by the reason.
    virtual krel::shared_ptr<krel::suspend_lock> acquireElevation(krel::array_const_ref<char> reason) = 0;
    // For at most the duration.
    virtual krel::shared_ptr<krel::suspend_lock> acquireTimedElevation(const krel::location& where,
                                                                      krel::time::duration duration) = 0;

protected:
    ElevationService() = default;
    ElevationService(const ElevationService&) = default;
    ElevationService& operator=(const ElevationService&) = default;
};

} // namespace Rurezizer::Elevation
