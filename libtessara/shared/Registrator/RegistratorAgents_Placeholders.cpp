// Operations of the agents collection whose bodies are not built yet: each answers the inert value.
#include "shared/Registrator/RegistratorAgents.h"

#include "shared/Registrator/RegistratorAgents_BackgroundRegistration.h"

namespace Registrator {

// collection core
void Agents::connectNotifications(AgentBase&) {}
void Agents::fileAgent(std::unique_ptr<AgentBase> agent) {
    auto id = agent->getAgentId();
    _agents[id] = std::move(agent);
    _agentsBelt->next(std::cref(_agents));
}
void Agents::armSweepTimer() {}

// registration decision, agent states and dead agents
bool Agents::shouldRegister(const Account&) { return false; }
void Agents::agentRegStateChanged(const AgentId&) {}
void Agents::deadAgentRegStateChanged(const AgentId&) {}
void Agents::sweepDyingAgents() {}
std::uint32_t Agents::countNotReadyToTerminate() const { return 0; }
void Agents::delayedCallEnded(krel::string_ref) {}

// communication constraints
bool Agents::isCommunicationAllowed(const Account&) { return true; }
bool Agents::hasNetworkConstraint(const Account&) { return false; }
bool Agents::isSsidAllowed(const Account&) { return true; }
std::int32_t Agents::effectiveNetworkConstraint(const Account&) { return 0; }
bool Agents::checkSsidLists(krel::string_ref, krel::string_ref) { return true; }
void Agents::networkChanged() {}

// agent creation, update and removal

// background registration requests

// calls and per-account queries

// routing

} // namespace Registrator
