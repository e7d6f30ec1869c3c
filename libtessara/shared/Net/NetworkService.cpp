/*
 * Builds web-service agents over whatever communicator() returns at the moment of the call, which
 * is null until a started service has one. The overloads given account settings hand them to the
 * agent, and those given an identifier leave it unused, so a service that knows accounts has to
 * override them to serve one.
 */
#include "shared/Net/NetworkService.h"

#include "shared/WebService/RequestAgent.h"

namespace Rurezizer::Net {

krel::auto_ptr<WebService::Agent> NetworkService::createAgent(const WebService::Definition& definition,
                                                              const krel::xml::tree& account) {
    return krel::make_auto<WebService::Agent>(communicator(), definition, account);
}

krel::auto_ptr<WebService::Agent> NetworkService::createAgent(const WebService::Definition& definition,
                                                              const krel::optional<krel::stable_array<char>>&) {
    return krel::make_auto<WebService::Agent>(communicator(), definition);
}

krel::auto_ptr<WebService::SsoAwareAgent>
NetworkService::createSsoAwareAgent(const WebService::Definition& definition, const krel::xml::tree& account) {
    return krel::make_auto<WebService::SsoAwareAgent>(communicator(), definition, account);
}

krel::auto_ptr<WebService::SsoAwareAgent>
NetworkService::createSsoAwareAgent(const WebService::Definition& definition,
                                    const krel::optional<krel::stable_array<char>>&) {
    return krel::make_auto<WebService::SsoAwareAgent>(communicator(), definition);
}

std::unique_ptr<WebService::RequestAgent>
NetworkService::makeWebServiceAgent(const WebService::Definition& definition,
                                    const krel::optional<Account::AccountSelector>& account) {
    // The request agent is built in two steps: the communicator comes first, and setDefinition
    // supplies the definition and optional account before the caller gets ownership.
    auto agent = std::make_unique<WebService::RequestAgent>(communicator());
    agent->setDefinition(definition, account);
    return agent;
}

} // namespace Rurezizer::Net
