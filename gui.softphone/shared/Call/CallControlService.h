// Rurezizer::Call::CallControlService: the call actions of functions, shortcuts and call screens
// (answer, reject, ignore, hang up, hang up or reject, mute, hold, record, blind and attended
// transfer) behind one interface. A call is named by its history object id, a call or a whole call
// group by a call-screen scope; the service finds the SDK's call object and acts through the
// context's call handler, the call object, the call repository or the redirection manager.
//
// Every operation answers whether it was carried out: false for an unknown call, an empty group id,
// a service that is gone (repository, redirection manager, media bridge, call handler) or a request
// the SDK refused. The service keeps no call state; a running transfer is the redirection manager's.
//
// Registration: the softphone GUI module's ContextBound stage, under this interface.
// Thread: the main thread (the core message loop); no lock.
#pragma once

#include "gui.softphone/shared/Call/RejectMode.h"
#include "gui.softphone/shared/Scopes/Scope.h"
#include "krel_service_locator.h"
#include "krel_string.h"
#include "shared/EventHistory/ObjectId.h"

#include <cstdint>

namespace Rurezizer::Call {

class CallControlService : public virtual krel::service_base {
public:
    using CallId = EventHistory::CallObjectId;
    using CallScreenScope = Scopes::Types::CallScreenScope;

    // The answer intent goes to the call handler unchanged (0 the account's media, 1 without sending
    // video, 2 with video).
    virtual bool answer(const CallId& callId, std::int32_t intent) = 0;
    // "here", "everywhere" or "explicit" as the mode says; a missing reason is "generic", and an
    // explicit rejection without fields is by the user with 603 "Decline" and no warning.
    virtual bool reject(const CallId& callId, const RejectMode& mode) = 0;
    // Only a call that rings in can be ignored (it becomes IncomingIgnored).
    virtual bool ignore(const CallId& callId) = 0;
    // The scope's call, or every call of its group, that is trying, ringing out, being answered or
    // established; true when at least one hang-up was taken up.
    virtual bool hangup(const CallScreenScope& scope) = 0;
    // Each call of the scope that can be hung up is hung up, every other one rejected with the mode;
    // the OR of the results.
    virtual bool hangupOrReject(const CallScreenScope& scope, const RejectMode& mode) = 0;
    // Flips the media bridge's microphone mute (flag 2), for every call at once.
    virtual bool toggleMute() = 0;
    // With a call id: holds or resumes that call, which must be established (the re-offer's outcome
    // shows in its hold state later). Without one: the group becomes the active group, or, when it
    // already is, no group stays active.
    virtual bool toggleHold(const CallScreenScope& scope) = 0;
    // Starts or resumes, or pauses, the recording of the scope's group; the call id is not used.
    virtual bool toggleRecord(const CallScreenScope& scope) = 0;
    // The target is trimmed of ASCII white space; true once the transfer is in progress.
    virtual bool blindTransfer(const CallId& callId, const krel::string& target) = 0;
    // True once the transfer between the two calls is in progress.
    virtual bool attendedTransfer(const CallId& sourceCallId, const CallId& targetCallId) = 0;
};

} // namespace Rurezizer::Call
