#include "shared/Net/NetworkService.h"

#include "shared/WebService/SsoAwareAgent.h"

namespace Rurezizer::Net {

std::unique_ptr<WebService::SsoAwareAgent>
NetworkService::makeWebServiceAgent(const WebService::Definition& definition,
                                    const krel::optional<Account::AccountSelector>& account) {
    auto agent = std::make_unique<WebService::SsoAwareAgent>(communicator());
    agent->setDefinition(definition, account);
    return agent;
}

} // namespace Rurezizer::Net
