// The push-notification processors the SDK context owns, as far as the context builds them: the direct
// one (pushes handled by the registration agents themselves, when the relay service is switched off)
// and the relay service's. What each does with a push arrives with the push subsystem; here they tell
// which one was chosen and what they were built with. Both hand out shared pointers to themselves.
//
// Thread: the SDK context's.
#pragma once

#include "krel_shared_ptr.h"
#include "krel_string.h"
#include "shared/EventHistory/Event.h"

namespace Registrator {
class Agents;
}

namespace Rurezizer::PushNotificationProcessor {

class Base : public krel::enable_shared_from_this<Base> {
public:
    Base(const Base&) = delete;
    Base& operator=(const Base&) = delete;
    virtual ~Base();

    // directProcessorName or relayProcessorName (ProcessorNames.h).
    virtual krel::string_ref name() const noexcept = 0;

    // An incoming call the call repository let in: the dialog flag and the parts of the id the push
    // announced it with, so that the processor can match the push to the call. Nothing to do here
    // until the push subsystem handles pushes.
    struct ArrivedCall {
        bool dialog = false;
        krel::string callId;
        krel::string firstTag;
        krel::string secondTag;
    };
    virtual void incomingCallArrived(const ArrivedCall& record, const EventHistory::CallEvent::Pointer& event) {
        (void)record, (void)event;
    }

protected:
    Base() = default;
};

class Direct final : public Base {
public:
    explicit Direct(Registrator::Agents* agents) noexcept : _agents(agents) {}
    krel::string_ref name() const noexcept override;
    Registrator::Agents* agents() const noexcept { return _agents; }

private:
    Registrator::Agents* _agents; // the context's, not owned
};

class Pelso final : public Base {
public:
    Pelso() = default;
    krel::string_ref name() const noexcept override;
};

} // namespace Rurezizer::PushNotificationProcessor
