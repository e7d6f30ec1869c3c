// The SDK's notifications area behind the facade, over the context's push notification processor,
// looked up at every call.
//
// Thread: the SDK's main thread.
#pragma once

#include "shared/Interface/Implementation/Implementation.h"
#include "shared/Interface/Notifications.h"

namespace Rurezizer {

class Implementation::Notifications final : public Instance::Notifications {
public:
    class Push;

    explicit Notifications(Implementation& facade);
    ~Notifications() override;

    EventHistory::CallEvent::Pointer incomingCallFromPush(krel::string_ref first, krel::string_ref second,
                                                          krel::string_ref third, double time,
                                                          krel::string_ref fourth) override;

private:
    Implementation& _facade; // outlives this area
};

class Implementation::Notifications::Push final : public Instance::Notifications::Push {
public:
    explicit Push(Implementation& facade) : _facade(facade) {}

    void setRegistrationId(krel::string_ref token, std::int32_t usage) override;
    std::unique_ptr<krel::handle2> handle(const krel::xml::tree& payload, std::int32_t usage,
                                          Completion completion) override;
    bool handleUnattended(const krel::xml::tree& payload) override;
    bool schedulePushTest(krel::string_ref accountId, std::int32_t value) override;

private:
    Implementation& _facade; // outlives this area
};

} // namespace Rurezizer
