// What the desktop GUI hears about calls: an object with a CallsDelegate part is told, while it
// lives, of every call notice of the SDK, in registry order (DelegateBase.h), on the main thread.
//
// Call events are counted references. Where a parameter is a CallEventPointer by value the
// receiver holds a reference of its own, which it may keep; a const reference is the SDK's own,
// lent for the call only. The defaults do nothing: a reference they are given is released when they
// return, which writes a changed event to the history storage.
#pragma once

#include "Rurezizer/Delegates/DelegateBase.h"

#include "krel_array.h"
#include "krel_optional.h"
#include "krel_peer_address.h"
#include "shared/Call/CallState.h"
#include "shared/Call/RedirectionData.h"
#include "shared/EventHistory/Event.h"

namespace Call {
struct HoldState;
struct MediaStatus;
} // namespace Call

namespace Rate {
struct Record;
}

class CallsDelegate : public DelegateBase<CallsDelegate> {
public:
    using EventPointer = Rurezizer::EventHistory::Event::Pointer;
    using CallEventPointer = Rurezizer::EventHistory::CallEvent::Pointer;

    ~CallsDelegate() override;

    // The set of calls or call groups changed.
    virtual void onCallRepositoryChanged();
    // A message event arrived, or an incoming call event once the call handler decided about it.
    virtual void onNewEvent(EventPointer event);
    virtual void onCallStateChanged(Call::State::Type state, const CallEventPointer& call);
    virtual void onCallHoldStateChanged(Call::HoldState holdState, const CallEventPointer& call);
    virtual void onMediaStatusChanged(CallEventPointer call, const Call::MediaStatus& status);
    virtual void onCallThroughResult(CallEventPointer call, const krel::optional<krel::generic_peer_address>& peer);
    virtual void onTransferOffered(CallEventPointer call);
    virtual void onTransferResult(CallEventPointer call, bool success);
    // Push processing produced missed-call events.
    virtual void onMissedCalls(const krel::array<CallEventPointer>& calls);
    // The call's media security changed.
    virtual void onSecurityStatusChanged(CallEventPointer call);
    virtual void onCallRate(CallEventPointer call, const Rate::Record& rate);
    // The call redirection manager's flow changed; each record holds its own event references.
    virtual void onRedirectSourceChanged(Call::Redirection::Callbacks::SourceChangeData data);
    virtual void onRedirectTargetChanged(Call::Redirection::Callbacks::TargetChangeData data);
    virtual void onRedirectStateChanged(Call::Redirection::Callbacks::StateChangeData data);
    // The call-progress screen's add-to-call button marked the call.
    virtual void onCallMarkedToAddNewCall(CallEventPointer call);
};
