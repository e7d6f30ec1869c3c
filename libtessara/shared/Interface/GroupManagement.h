// The facade's group-management area: the group-chat transport of an account.
//
// Thread: the SDK's main thread.
#pragma once

#include "krel_string.h"

#include "shared/Interface/Instance.h"

namespace Rurezizer::Messaging::GroupManagementTransport {
class Base;
}

namespace Rurezizer {

class Instance::GroupManagement {
public:
    virtual ~GroupManagement();

    // The group-chat transport of the account's registration agent, made by the agent on its first
    // request and kept by it (so the same one every time); null for an id no agent has, the empty
    // id, or while there is no SDK context. Not owned by the caller.
    virtual Messaging::GroupManagementTransport::Base* groupManagementTransport(krel::string_ref accountId) = 0;
};

} // namespace Rurezizer
