#include "shared/Registrator/RegistratorAgents.h"

#include "shared/Registrator/RegistratorAgents_BackgroundRegistration.h"

namespace Registrator {

Agents::Agents(Rurezizer::Context* context)
    : _agentsBelt(krel::make_shared<krel::belts::stateful_producer<std::reference_wrapper<const AgentMap>>>()),
      _context(context) {}

Agents::~Agents() {
    _source.cancel_all();
}

AgentBase* Agents::agentById(krel::string_ref id) const {
    auto at = _agents.find(std::string_view(id.data(), id.size()));
    return at == _agents.end() ? nullptr : at->second.get();
}

} // namespace Registrator
