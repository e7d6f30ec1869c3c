// The facade's security area: media security of calls and ZRTP trust.
//
// Thread: the SDK's main thread.
#pragma once

#include "shared/Interface/Instance.h"

#include <memory>

namespace Rurezizer {

class Instance::Security {
public:
    virtual ~Security();
};

} // namespace Rurezizer
