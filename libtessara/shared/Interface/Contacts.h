// The facade's contacts area: contact sources, stored contacts and search.
//
// Thread: the SDK's main thread.
#pragma once

#include "shared/Interface/Instance.h"

#include <memory>

namespace Rurezizer {

class Instance::Contacts {
public:
    virtual ~Contacts();
};

} // namespace Rurezizer
