// The context's registration agents: the collection that keeps each enabled account registered and
// the host its SIP agents make their user agents over.
#include "shared/SoftphoneContext.h"

#include "shared/Interface/Observer.h"
#include "shared/Interface/Rurezizer.h"
#include "shared/Registrator/RegistratorAgents.h"
#include "shared/Registrator/RegistratorSdkAgentHost.h"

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
    // A received message is stored by its agent before this hears of it; the application learns of it
    // as a new event.
    agents->setIncomingMessageCallback([](EventHistory::EventPointer<EventHistory::MessageEvent> event) {
        if (Instance* facade = Rurezizer::instance())
            if (Observer* observer = facade->observer())
                observer->onNewEvent(EventHistory::Event::Pointer(event.get()));
    });
}

} // namespace Rurezizer
