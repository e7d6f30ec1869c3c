// The push-notification processors the SDK context owns, as far as the context builds them: the direct
// one (pushes handled by the registration agents themselves, when the relay service is switched off)
// and the relay service's. What each does with a push arrives with the push subsystem; here they tell
// which one was chosen and what they were built with. Both hand out shared pointers to themselves.
//
// Thread: the SDK context's.
#pragma once

#include "krel_shared_ptr.h"
#include "krel_string.h"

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
