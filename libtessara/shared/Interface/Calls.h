// The facade's calls area: everything about one call after it exists, with its conferences.
//
// Thread: the SDK's main thread.
#pragma once

#include "shared/Interface/Instance.h"

#include <memory>

namespace Rurezizer {

class Instance::Calls {
public:
    virtual ~Calls();

    // Call groups, transfer and redirection.
    class Conferences;
    // Built with the calls area and owned by it.
    Conferences* conferences() const noexcept { return _conferences.get(); }

protected:
    std::unique_ptr<Conferences> _conferences;
};

class Instance::Calls::Conferences {
public:
    virtual ~Conferences();
};

} // namespace Rurezizer
