// Pre-registration actions: small per-account tasks a registration agent runs, and waits for,
// before the account registers. Each reports once, later, whether registration may go ahead.
// The variants that exist are listed in preRegActionFactories(), an agent factory list.
//
// Thread: the main thread; no lock.
#pragma once

#include "krel_callback.h"
#include "shared/AgentFactory/AgentFactoryRegistration.h"

#include <cstdint>

namespace Registrator {

class AgentBase;

namespace PreRegAction {

class Agent {
public:
    // Called exactly once per started action, later than triggerNow: the action and whether the
    // account may register.
    using Completion = krel::callback<void(Agent*, bool)>;

    virtual ~Agent() = default;

    virtual void setId(std::int32_t id) { _id = id; }
    virtual std::int32_t getId() const { return _id; }
    virtual void setAgent(AgentBase* agent) { _agent = agent; }
    // Starts the action; false when it did not start (and will not report).
    virtual bool triggerNow(Completion completion) = 0;
    // Drops the completion: nothing is reported afterwards.
    virtual void cancel() = 0;

    AgentBase* agent() const noexcept { return _agent; }

protected:
    Agent() = default;
    Agent(const Agent&) = default;
    Agent& operator=(const Agent&) = default;

private:
    AgentBase* _agent = nullptr; // not owned; null until setAgent
    std::int32_t _id = -1;
};

// The variants of pre-registration action, in the order the program lists them.
Rurezizer::AgentFactoryList<Agent>& preRegActionFactories();

} // namespace PreRegAction
} // namespace Registrator
