// The SDK's contacts area behind the facade.
//
// Thread: the SDK's main thread.
#pragma once

#include "shared/Interface/Contacts.h"
#include "shared/Interface/Implementation/Implementation.h"

namespace Rurezizer {

class Implementation::Contacts final : public Instance::Contacts {
public:
    explicit Contacts(Implementation& facade);
    ~Contacts() override;

private:
    Implementation& _facade; // outlives this area
};

} // namespace Rurezizer
