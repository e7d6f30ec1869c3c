/*
 * Keeps a definition, an optional account tree and a borrowed communicator pointer that the
 * destructor does not free. Both constructors and setDefinition only store their arguments, and
 * doStart answers false whatever was stored.
 */
#include "shared/WebService/Agent.h"

namespace Rurezizer::WebService {

Agent::Agent(krel::network::communicator2* communicator, Definition definition)
    : _communicator(communicator), _definition(std::move(definition)) {}

Agent::Agent(krel::network::communicator2* communicator, Definition definition, const krel::xml::tree& account)
    : _communicator(communicator), _definition(std::move(definition)), _account(account) {}

Agent::~Agent() = default;

void Agent::setDefinition(Definition definition, krel::optional<krel::xml::tree> account) {
    _definition = std::move(definition);
    _account = std::move(account);
}

bool Agent::doStart(Completion, const Values&) {
    return false;
}

} // namespace Rurezizer::WebService
