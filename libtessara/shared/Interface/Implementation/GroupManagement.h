// The SDK's group-management area behind the facade: looks the account up among the current
// context's registration agents at every call.
//
// Thread: the SDK's main thread.
#pragma once

#include "shared/Interface/GroupManagement.h"
#include "shared/Interface/Implementation/Implementation.h"

namespace Rurezizer {

class Implementation::GroupManagement final : public Instance::GroupManagement {
public:
    GroupManagement();
    ~GroupManagement() override;

    // Instance::GroupManagement
    Messaging::GroupManagementTransport::Base* groupManagementTransport(krel::string_ref accountId) override;
};

} // namespace Rurezizer
