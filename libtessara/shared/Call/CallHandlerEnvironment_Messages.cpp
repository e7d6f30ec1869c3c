// The environment's way to the registration agents for outgoing messages.

#include "shared/Call/CallHandlerEnvironment.h"

#include "shared/Registrator/RegistratorAgents.h"

#include <utility>

bool CallHandlerEnvironment::sendMessage(Rurezizer::EventHistory::MessageEvent::Pointer) { return false; }

bool ContextCallHandlerEnvironment::sendMessage(Rurezizer::EventHistory::MessageEvent::Pointer event) {
    Registrator::Agents* a = agents();
    return a && a->sendMessage(std::move(event));
}
