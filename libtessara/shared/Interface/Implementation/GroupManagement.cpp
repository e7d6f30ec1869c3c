#include "shared/Interface/Implementation/GroupManagement.h"

#include "shared/Registrator/RegistratorAgents.h"
#include "shared/SoftphoneContext.h"

namespace Rurezizer {

Instance::GroupManagement::~GroupManagement() = default;

Implementation::GroupManagement::GroupManagement() = default;

Implementation::GroupManagement::~GroupManagement() = default;

Messaging::GroupManagementTransport::Base*
Implementation::GroupManagement::groupManagementTransport(krel::string_ref accountId) {
    if (accountId.empty())
        return nullptr;
    Registrator::Agents* agents = Context::currentRegistratorAgents();
    return agents ? agents->groupManagementTransportFor(accountId) : nullptr;
}

} // namespace Rurezizer
