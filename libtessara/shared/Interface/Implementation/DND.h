// The SDK's DND area behind the facade.
//
// Thread: the SDK's main thread.
#pragma once

#include "shared/Interface/DND.h"
#include "shared/Interface/Implementation/Implementation.h"

namespace Rurezizer {

class Implementation::DND final : public Instance::DND {
public:
    explicit DND(Implementation& facade);
    ~DND() override;

private:
    Implementation& _facade; // outlives this area
};

} // namespace Rurezizer
