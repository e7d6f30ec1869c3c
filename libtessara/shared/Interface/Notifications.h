// The facade's notifications area: push notifications handed to the SDK by the platform's push
// client. The outer interface turns a pushed incoming call into a call event; Push hands payloads to
// the context's push notification processor, records the push token and schedules push tests.
//
// Push tokens and payloads are secrets in the logs: a token is listed with the masking sink when it is
// set (so it is masked wherever it appears later) and logged masked; payloads are logged at Debug
// only, through that sink.
//
// Thread: the SDK's main thread.
#pragma once

#include "shared/EventHistory/Event.h"
#include "shared/Interface/Instance.h"
#include "shared/PushNotificationProcessor/PushNotificationCompletionInfo.h"

#include "krel_callback.h"
#include "krel_handle.h"
#include "krel_string.h"
#include "krel_xml_tree.h"
#include "shared/PushToken/PushTokenService.h"

#include <cstdint>
#include <memory>

namespace Rurezizer {

namespace PushToken {
// "IncomingCall", "Other", "All" or "Unknown".
krel::string_ref usageName(std::int32_t usage) noexcept;
} // namespace PushToken

class Instance::Notifications {
public:
    class Push;

    virtual ~Notifications();

    // The call event of a pushed incoming call as the processor tracks it; null when the call is
    // already tracked, or when no processor tracks pushed calls.
    virtual EventHistory::CallEvent::Pointer incomingCallFromPush(krel::string_ref first, krel::string_ref second,
                                                                  krel::string_ref third, double time,
                                                                  krel::string_ref fourth) = 0;

    std::unique_ptr<Push> push;
};

class Instance::Notifications::Push {
public:
    using CompletionInfo = PushNotificationProcessor::PushNotificationCompletionInfo;
    using Completion = krel::callback<void(const CompletionInfo&)>;

    virtual ~Push();

    virtual void setRegistrationId(krel::string_ref token, std::int32_t usage) = 0;
    // The processing's handle (releasing it drops interest in the completion); empty when no
    // processor took the payload. An empty completion is never called.
    virtual std::unique_ptr<krel::handle2> handle(const krel::xml::tree& payload, std::int32_t usage,
                                                  Completion completion) = 0;
    // Whether the processor accepted the payload (usage Other, nobody told of its completion).
    virtual bool handleUnattended(const krel::xml::tree& payload) = 0;
    // Whether a push test was scheduled for the account; the answer reaches the observer's
    // onPushTestScheduleResult.
    virtual bool schedulePushTest(krel::string_ref accountId, std::int32_t value) = 0;
};

} // namespace Rurezizer
