// The SDK's calls area behind the facade.
//
// Thread: the SDK's main thread.
#pragma once

#include "shared/Interface/Calls.h"
#include "shared/Interface/Implementation/Implementation.h"

namespace Rurezizer {

class Implementation::Calls final : public Instance::Calls {
public:
    explicit Calls(Implementation& facade);
    ~Calls() override;

    class Conferences;

private:
    Implementation& _facade; // outlives this area
};

class Implementation::Calls::Conferences final : public Instance::Calls::Conferences {
public:
    explicit Conferences(Implementation& facade);
    ~Conferences() override;

private:
    Implementation& _facade; // outlives the calls area
};

} // namespace Rurezizer
