#include "shared/Registrator/MessageSync.h"

#include "shared/Registrator/RegistratorAgents.h"
#include "shared/SoftphoneContext.h"

namespace Registrator {

bool isMessageSyncRunning(krel::string_ref accountId) {
    Agents* agents = Rurezizer::Context::currentRegistratorAgents();
    if (agents == nullptr)
        return false;
    Rurezizer::Messaging::IncomingTransport::Base* transport = agents->incomingTransportFor(accountId);
    return transport != nullptr && transport->isSyncing();
}

} // namespace Registrator
