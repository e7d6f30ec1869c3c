// The call repository: the calls of the running context with their states.
//
// This layer holds only what the SDK context asks of it so far (how many calls are alive); the call
// model joins later and registers its repository ahead of RepositoryImpl_Empty, which holds no call.
//
// Registration: the SDK module's ContextBound stage, under this interface.
// Thread: the main thread; no lock.
#pragma once

#include "krel_array.h"
#include "krel_service_locator.h"
#include "krel_string.h"
#include "shared/Call/CallState.h"
#include "shared/EventHistory/Event.h"

#include <cstdint>

namespace Rurezizer::EventHistory {
class CallEvent;
}

namespace Call {

class Base;

class Repository : public virtual krel::service_base {
public:
    struct Listed {
        krel::string accountId;
        State::Type state = State::Unknown;
        // The call's history event, when the repository keeps one; not owned.
        const Rurezizer::EventHistory::CallEvent* event = nullptr;
    };

    // Every call the repository holds, ended ones included, in the order they came.
    virtual krel::array<Listed> listCalls() = 0;

    // The pending incoming call of the registration agent filed under the id, taken in and filed;
    // its history event, or null when the agent has none. The repository that holds no call model
    // takes none.
    virtual Rurezizer::EventHistory::EventPointer<Rurezizer::EventHistory::CallEvent>
    takeIncomingCall(krel::string_ref agentId);

    // The live call object that belongs to the history event; null when none does.
    virtual Base* callForEvent(const Rurezizer::EventHistory::CallEvent& event) {
        (void)event;
        return nullptr;
    }
};

// The calls of the repository whose state is not terminal.
std::int32_t activeCallCount(Repository& repository);

} // namespace Call
