// The agent of a cellular pseudo-account: its calls and messages go through the device's cellular
// functions, so it never registers and never places or takes SIP calls. It exists so that the
// collection treats the cellular account like every other one (account updates and belt, messaging
// transports, feature access). Its state is NotRegistered for its whole life.
//
// The cellular-functions feature is not part of this build: gsmFunctionsFeature answers null, like
// every other feature accessor.
//
// Thread: the main thread; no lock. Destruction cancels what was posted with the agent as source.
#pragma once

#include "shared/Registrator/RegistratorAgentBase.h"

namespace Registrator {

class AgentForGsm final : public AgentBase {
public:
    // The account id is the agent id; `context` and `owner` are not owned and may be null.
    AgentForGsm(Rurezizer::Context* context, krel::string_ref accountId, AgentController* owner, const Account& account);
    ~AgentForGsm() override;

    // ---- AgentBase
    // No call: the event is released here (stored when it is new or modified).
    std::unique_ptr<Call::Base> call(CallEventPointer event, CallOptions options) override;
    std::unique_ptr<Call::Base> readIncomingCall() override;
    State::Type getCurrentState() const override;
    bool readyForIncoming() const override;
    bool readyForOutgoing() const override;
};

} // namespace Registrator
