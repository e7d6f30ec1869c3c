// The five application-wide call shortcuts: accept the call, end the calls of the current call
// group, hold or resume that group, toggle mute, start or pause recording. Each one's key sequence is
// a key of the desktop key set (PreferenceKeys/GuiKeys_Desktop.h) and follows it while the manager
// lives: a changed key takes effect on the same QShortcut at once, an empty sequence switches the
// shortcut off until a non-empty one comes.
//
// The shortcuts are Qt children of the parent given (the main window) and work whichever window of
// the application is active (Qt::ApplicationShortcut). The manager owns its key subscriptions, not
// the shortcuts: destroying it ends the subscriptions and leaves the shortcuts, keyless now in
// effect, to their parent.
//
// The current call group is the visible one while it has a call that has not ended, else the first
// group that has one; no such group means the accept, end, hold and record shortcuts do nothing. The
// call of a group is its main call (CallUtils::mainCallOfGroup), else the first the SDK lists for it.
// Mute toggles whether or not there is a call. Nothing is reported to the user or logged here; the
// call operations log their origin "CallShortcutsManager".
//
// Thread: the GUI thread, which also runs the core message loop (key changes arrive there).
#pragma once

#include "PreferenceKeys/GuiKeys_Desktop.h"
#include "krel_array.h"
#include "krel_callback.h"
#include "krel_handle.h"
#include "krel_string.h"
#include "shared/Call/CallState.h"
#include "shared/Call/RejectReason.h"
#include "shared/EventHistory/Event.h"
// The SDK's headers in namespace Rurezizer name the call model's "Call::..." unqualified, which this
// header's Rurezizer::Call would capture: they are read before it is declared.
#include "shared/Interface/Audio.h"
#include "shared/Interface/Calls.h"
#include "shared/Interface/Observer.h"

#include <QMap>
#include <QPointer>
#include <QShortcut>

#include <cstdint>
#include <memory>

class QObject;

namespace Rurezizer::Call {

class CallShortcutsManager : public krel::enable_handle2_disposer {
public:
    using CallPointer = EventHistory::CallEvent::Pointer;

    // In the order the shortcuts are set up; the value is the action's index.
    enum class Action : std::int32_t { AcceptCall = 0, EndCall = 1, HoldResume = 2, Mute = 3, Record = 4 };

    // What the shortcuts ask of the calls: the call service's operations, the SDK's calls interface
    // and the call utilities. The SDK's (sdkCalls) unless a test gives its own.
    class Calls {
    public:
        virtual ~Calls() = default;
        // The call group the window shows; empty when none.
        virtual krel::string visibleCallGroupId() = 0;
        virtual void acceptCall(const CallPointer& call, krel::string_ref origin) = 0;
        virtual void endCall(const CallPointer& call, krel::string_ref origin) = 0;
        virtual void rejectCall(const CallPointer& call, const ::Call::RejectReason& reason) = 0;
        // Holds the group, or resumes it when it is held.
        virtual void toggleGroupHold(const krel::string& groupId) = 0;
        virtual void toggleMute() = 0;
        // Whether the SDK still holds a call for the event.
        virtual bool hasCall(const CallPointer& call) = 0;
        // ::Call::RecordingStatus's state: recording, paused or not recording.
        virtual std::int32_t recordingState(const CallPointer& call) = 0;
        // Starts (or resumes) or pauses the recording of the call's group.
        virtual void setGroupRecording(const CallPointer& call, bool record) = 0;
        // The call utilities of the same names.
        virtual bool groupHasLiveCall(const krel::string& groupId) = 0;
        virtual krel::string firstLiveGroup() = 0;
        virtual CallPointer mainCallOfGroup(const krel::string& groupId) = 0;
        virtual CallPointer firstCallOfGroup(const krel::string& groupId) = 0;
        virtual krel::array<CallPointer> groupCalls(const krel::string& groupId) = 0;
        virtual ::Call::State::Type callState(const CallPointer& call) = 0;
    };
    // Over the SDK's public interface (Rurezizer::instance()) and CallUtils, asked afresh at each
    // use; without a running SDK the questions answer "none" and the operations do nothing. The
    // visible group is the SDK's active call group until the window keeps one of its own.
    static std::unique_ptr<Calls> sdkCalls();

    // The SDK's desktop key set and sdkCalls(). Raises krel::runtime_exception when the key set's
    // service is not there.
    explicit CallShortcutsManager(QObject* parent);
    // `keys` must outlive the manager.
    CallShortcutsManager(QObject* parent, const PreferenceKeys::GuiKeys_Desktop& keys, std::unique_ptr<Calls> calls);
    virtual ~CallShortcutsManager();

    CallShortcutsManager(const CallShortcutsManager&) = delete;
    CallShortcutsManager& operator=(const CallShortcutsManager&) = delete;

    // The action's shortcut (owned by the parent); null for a value outside the five, or once the
    // parent has deleted it.
    QShortcut* shortcut(Action action) const;

    // The origin the call operations are given, and the reject reason's description of a call ended
    // before it was answered.
    static constexpr char origin[] = "CallShortcutsManager";
    static constexpr char rejectDescription[] = "End call from shortcut";

private:
    QShortcut* setupShortcut(const ::PreferenceKeys::Key<QKeySequence>& key, QObject* parent,
                             krel::callback<void()> action);
    void run(std::int32_t index);
    krel::string targetCallGroupId();
    CallPointer targetCall(const krel::string& groupId);

    std::unique_ptr<Calls> _calls;
    // Guarded: the parent may delete the shortcuts before the manager goes.
    QMap<std::int32_t, QPointer<QShortcut>> _shortcuts;
};

} // namespace Rurezizer::Call
