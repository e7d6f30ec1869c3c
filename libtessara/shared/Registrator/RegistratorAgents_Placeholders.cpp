// Operations of the agents collection whose bodies are not built yet: each answers the inert value.
#include "shared/Registrator/RegistratorAgents.h"

#include "shared/Registrator/RegistratorAgents_BackgroundRegistration.h"

namespace Registrator {

// what the dead-agent sweep and the termination check ask of the relay hand-off, removal-report
// and push-only agent parts
bool Agents::removalReportRunning(const AgentBase&) { return false; }
std::int32_t Agents::activeRelayCallCount(const AgentBase&) { return 0; }

// agent creation, update and removal

// background registration requests

// calls and per-account queries

// routing

} // namespace Registrator
