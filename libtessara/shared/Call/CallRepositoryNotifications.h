// What a call reports to the repository that holds it. The repository implements these handlers and
// hands them to each call it connects (the call's message setters); a call never calls them inline:
// it posts one message per kind of change, which runs the handler on the main loop with the call's
// history event. Each handler re-arms its kind on the call when it runs and still finds the call.
#pragma once

#include "shared/EventHistory/Event.h"

namespace Call {

class RepositoryNotifications {
public:
    using EventPointer = Rurezizer::EventHistory::CallEvent::Pointer;
    // One of the handlers below, as the message setters take it.
    using Handler = void (RepositoryNotifications::*)(const EventPointer& event);

    virtual void fireCallStateChanged(const EventPointer& event) = 0;
    virtual void fireCallMediaStateChanged(const EventPointer& event) = 0;
    virtual void fireCallTransferOffered(const EventPointer& event) = 0;
    virtual void fireSomeStatusChanged(const EventPointer& event) = 0;
    virtual void fireRemoteControlHoldChangeRequest(const EventPointer& event) = 0;
    virtual void fireRemoteControlUnholdChangeRequest(const EventPointer& event) = 0;
    virtual void fireRemoteControlAnswerRequest(const EventPointer& event) = 0;
    // The outcome of a transfer the call was asked to make.
    virtual void fireCallTransferResult(const EventPointer& event, bool succeeded) = 0;

protected:
    ~RepositoryNotifications() = default;
};

} // namespace Call
