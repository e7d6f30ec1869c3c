#include "shared/Registrator/RegistratorAgentForGsm.h"

#include "krel_message_loop.h"

namespace Registrator {

AgentForGsm::AgentForGsm(Rurezizer::Context* context, krel::string_ref accountId, AgentController* owner,
                         const Account& account)
    : AgentBase(AgentKind::gsm, accountId, context, owner, account) {}

AgentForGsm::~AgentForGsm() {
    krel::message_loop::cancel_all(this);
}

std::unique_ptr<Call::Base> AgentForGsm::call(CallEventPointer event, CallOptions) {
    // The caller gave the event over: its last reference goes here, which stores it when it is new
    // or modified, so the attempt still shows in the history.
    event = CallEventPointer();
    return nullptr;
}

std::unique_ptr<Call::Base> AgentForGsm::readIncomingCall() { return nullptr; }
State::Type AgentForGsm::getCurrentState() const { return State::Type::NotRegistered; }
bool AgentForGsm::readyForIncoming() const { return false; }
bool AgentForGsm::readyForOutgoing() const { return false; }

} // namespace Registrator
