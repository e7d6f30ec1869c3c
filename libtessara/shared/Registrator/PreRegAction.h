// Pre-registration actions: small per-account tasks a registration agent runs, and waits for,
// before the account registers. Each reports once, later, whether registration may go ahead.
// The variants that exist are listed in preRegActionFactories(), an agent factory list.
//
// Thread: the main thread; no lock.
#pragma once

#include "krel_callback.h"
#include "krel_message.h"
#include "shared/AgentFactory/AgentFactoryRegistration.h"

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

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

// Several actions run as one: it reports once all members have reported, true when every member
// said true. Members are filed under their position in the list given (0 for the first).
class AgentCollection final : public Agent {
public:
    explicit AgentCollection(std::vector<krel::auto_ptr<Agent>> actions);
    // Cancels every member, then destroys them.
    ~AgentCollection() override;

    void setAgent(AgentBase* agent) override;
    // Triggers every member in id order; the AND of their answers (true for no member). A member that
    // does not start counts as done (it would never report). The completion comes from a later
    // message, never from inside this call.
    bool triggerNow(Completion completion) override;
    void cancel() override;

    std::size_t memberCount() const noexcept { return _members.size(); }

private:
    void onMemberDone(Agent* member, bool ok);
    void retire(std::unique_ptr<Agent> member);
    void postCompletion();

    std::map<std::int32_t, std::unique_ptr<Agent>> _members;
    Completion _completion;
    bool _result = true;
    krel::message::source _source;
};

// The variants of pre-registration action, in the order the program lists them.
Rurezizer::AgentFactoryList<Agent>& preRegActionFactories();

} // namespace PreRegAction
} // namespace Registrator
