// The desktop's call service: the one way in for every call a screen, the dial pad, the application
// object or a link starts or acts on. It builds an outgoing call event itself (account, remote party,
// dial action) and posts it through the SDK's events area; answering, rejecting, ignoring, holding and
// ending go to the SDK's calls area. Each refusal is a log line (and false where a bool is answered),
// never an exception or a box:
//  - a dial action of exactly "off" (case matters: "Off" dials) starts nothing;
//  - a number that is blank, or keeps no dialable character, starts nothing;
//  - without a default account, initiateCallWithDefaultAccount starts nothing;
//  - without network, postCall answers false and nothing reaches the SDK;
//  - accept and reject act only on a call that rings in or was ignored.
// Beside that it keeps three facts in memory: the call group the call screen shows (with listeners
// told of every set, also of an unchanged value), where the last call started through initiateCall
// came from, and the main window's handler that brings a call group's screen forward.
//
// Registration: the desktop module's context-free platform slot, under this interface; look it up
// through SdkServiceHolder at each use.
//
// Thread: the main thread; listeners and the handler are called synchronously.
#pragma once

#include "Rurezizer/Utils/CallUtils/CallUtils.h"
#include "krel_callback.h"
#include "krel_service_locator.h"
#include "krel_string.h"
#include "shared/Call/RejectReason.h"
#include "shared/DialAction/DialActionType.h"
#include "shared/EventHistory/Event.h"
#include "shared/SdkServiceHolder.h"

#include <QString>

class QWidget;

namespace Rurezizer::Calls {

class CallManagerService : public virtual krel::service_base {
public:
    using CallEventPointer = Rurezizer::EventHistory::CallEvent::Pointer;
    using GroupListener = krel::callback<void(const krel::string&)>;
    // The screen or object that asked, logged with the operation ("CallProgressScreen").
    using Origin = krel::array_const_ref<char>;

    virtual krel::string getVisibleCallGroupId() = 0;
    virtual void setVisibleCallGroupId(krel::string id) = 0;
    // One listener per owner key (any stable address of the subscriber); a second one replaces the
    // first. Listeners are called in the order of their keys' addresses.
    virtual void addVisibleCallGroupIdListener(const void* owner, GroupListener listener) = 0;
    virtual void removeVisibleCallGroupIdListener(const void* owner) = 0;
    virtual void setShowCallGroupHandler(GroupListener handler) = 0;
    virtual CallUtils::CallSource getLastCallSource() = 0;
    virtual void setLastCallSource(CallUtils::CallSource source) = 0;

    // `parent` is where prompts the SDK raises while the call is set up are anchored (may be null).
    virtual void initiateCall(const QString& number, CallUtils::CallSource source, const krel::string& accountId,
                              const DialAction::Id& dialAction, QWidget* parent) = 0;
    virtual void initiateCallWithDefaultAccount(const QString& number, CallUtils::CallSource source,
                                                const DialAction::Id& dialAction, QWidget* parent) = 0;
    // Whether the SDK took the call.
    virtual bool postCall(CallEventPointer call) = 0;
    virtual bool postCallWithAccount(CallEventPointer call, const krel::string& accountId,
                                     const DialAction::Id& dialAction) = 0;
    // As postCall, for an event a caller built (a headset button); the last call source stays.
    virtual bool placeCall(CallEventPointer call, CallUtils::CallSource source) = 0;

    virtual bool endCall(CallEventPointer call, Origin origin) = 0;
    virtual bool acceptCall(CallEventPointer call, Origin origin) = 0;
    virtual bool ignoreCall(CallEventPointer call) = 0;
    virtual bool rejectCall(CallEventPointer call, const ::Call::RejectReason& reason) = 0;
    // Starts a forward of the call unless a transfer or forward is under way.
    virtual bool forwardCall(CallEventPointer call) = 0;
    // Asks the show handler to bring the call's group forward.
    virtual bool showCall(CallEventPointer call) = 0;
    virtual bool isCallHeld(CallEventPointer call) = 0;
    virtual bool holdCall(CallEventPointer call) = 0;
    virtual bool resumeCall(CallEventPointer call) = 0;
    virtual void toggleMicrophoneMute() = 0;
};

// The user's tap choice for calls from ordinary accounts; empty while the SDK has no context (the SDK
// then offers the choices).
DialAction::Id userTapChoice();

// The registered service, or null while the registry has none (before start-up, after shut-down).
inline krel::shared_ptr<CallManagerService> callManager() {
    return Rurezizer::SdkServiceHolder::get<CallManagerService>().lock();
}

} // namespace Rurezizer::Calls
