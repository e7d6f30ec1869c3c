// The context's registration agents: the collection that keeps each enabled account registered, the
// host its SIP agents make their user agents over, and the network changes that reach them.
#include "shared/SoftphoneContext.h"

#include "krel_incident.h"
#include "shared/NetworkStatusService.h"
#include "shared/Registrator/RegistratorAgents.h"
#include "shared/Registrator/RegistratorSdkAgentHost.h"
#include "shared/SdkServiceHolder.h"

namespace Rurezizer {

void Context::createRegistratorAgents() {
    // The previous collection goes before the next one is made: two agents of one account would
    // register it twice, from two user agents.
    _registratorAgents.reset();
    if (!_registratorAgentHost)
        _registratorAgentHost = Owned<Registrator::SdkAgentHost>(new Registrator::SdkAgentHost(),
                                                                 [](Registrator::SdkAgentHost* h) { delete h; });
    auto* agents = new Registrator::Agents(this);
    _registratorAgents = Owned<Registrator::Agents>(agents, [](Registrator::Agents* a) { delete a; });
    Registrator::installSdkAgentMakers(*agents, *_registratorAgentHost, this);
    // Without this slot the agents take no incoming call at all: it is where an arriving call meets
    // the call handler's policy.
    agents->setCallEventCallback(
        [this](EventHistory::EventPointer<EventHistory::CallEvent> event) { onIncomingCallEvent(std::move(event)); });
}

void Context::onNetworkParametersChanged() {
    if (auto s = krel::incident::log_debug(KREL_LOCATION))
        s.message("Rurezizer::Context::onNetworkParametersChanged");
    if (_registratorAgents)
        _registratorAgents->networkChanged();
}

void Context::subscribeToNetworkChanges() {
    _networkSubscription.reset();
    const auto status = SdkServiceHolder::get<NetworkStatusService>().lock();
    if (!status)
        return;
    // The type is read again by the agents from the service itself, with the interfaces.
    _networkSubscription = status->addNetworkTypeListener([this](Network::Type) { onNetworkParametersChanged(); });
}

} // namespace Rurezizer
