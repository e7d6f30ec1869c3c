// What the two call screens share: the in-window call screen (CallProgressScreen) and the separate
// call window (CallProgressDialog) each show exactly one call group, named by its id.
//
// The base binds the screen to a group (configureForCallGroup), tells the call manager which group is
// visible, and refreshes the screen when the SDK reports a state or hold change of one of the group's
// calls, any redirect change, a change of the audio devices, and at every tick of the shared refresh
// timer (also while no group is shown). It holds, resumes, records and joins the group's calls,
// looking them up in the SDK afresh each time: it keeps no call of its own, so a group the SDK no
// longer knows simply has no calls and every action answers false.
//
// A muted or unmuted microphone is told in the main window's notification bar for three seconds.
//
// What the SDK and the main window are asked beyond the facade goes through Environment, so that
// tests record it.
//
// Thread: the GUI thread.
#pragma once

#include "Rurezizer/Delegates/AudioRouteDelegate.h"
#include "Rurezizer/Delegates/CallsDelegate.h"
#include "Rurezizer/Delegates/MuteDelegate.h"
#include "krel_callback.h"
#include "krel_handle.h"
#include "krel_string.h"

#include <QString>
#include <QWidget>

#include <cstdint>
#include <functional>

class CallProgressBase : public QWidget,
                         public CallsDelegate,
                         public AudioRouteDelegate,
                         public MuteDelegate,
                         public krel::enable_handle2_disposer {
    Q_OBJECT

public:
    using CallEventPointer = Rurezizer::EventHistory::CallEvent::Pointer;

    static constexpr std::int32_t muteNoticeKind = 1;
    static constexpr std::int32_t muteNoticeMs = 3000;

    struct Environment {
        // The call manager's visible group.
        std::function<void(const krel::string& callGroupId)> setVisibleCallGroupId;
        // A transient bar in the main window: text, kind, display time.
        std::function<void(const QString& text, std::int32_t kind, std::int32_t displayMs)> showNotificationBar;
        // Subscribes to the shared once-a-second tick; an empty handle when there is no timer.
        std::function<krel::handle2(krel::callback<void()>)> observeRefreshTicks;
    };
    static Environment sdkEnvironment();

    explicit CallProgressBase(QWidget* parent = nullptr, Environment environment = sdkEnvironment());
    ~CallProgressBase() override;

    virtual void configureForCallGroup(const krel::string& callGroupId);
    const krel::string& callGroupId() const noexcept { return _callGroupId; }
    // The SDK's first call of the group; null when the SDK does not know the group.
    CallEventPointer firstCallOfGroup() const;

    // Resumes a held group (making it the active one) or holds it. True when it was resumed.
    bool toggleHold();
    // Starts or stops recording the group's first call; false when it has ended or is gone.
    bool toggleRecording();
    // Joins every group's live calls into one: into the first group that already has several live
    // calls, else into a new group. The target group, or empty when at most one group has a live call.
    krel::string joinAllCalls();
    // A conference counts as held unless it is the active group; a single call by its own hold.
    bool isCallGroupOnHold() const;

    // CallsDelegate
    void onCallStateChanged(Call::State::Type state, const CallEventPointer& call) override;
    void onCallHoldStateChanged(Call::HoldState holdState, const CallEventPointer& call) override;
    void onRedirectStateChanged(Call::Redirection::Callbacks::StateChangeData data) override;
    // AudioRouteDelegate
    void onAudioDevicesChanged(const Rurezizer::AudioDeviceSnapshot& devices) override;
    // MuteDelegate
    void onMuteChanged(bool muted, Rurezizer::Microphone::Type type) override;

Q_SIGNALS:
    // The in-window screen asks to move the group into a separate call window.
    void callProgressSwitchToDialogLayout(QWidget* sender, krel::string callGroupId);
    // A call split out of a conference wants a call window of its own.
    void callProgressShowCallProgressDialogForCall(Rurezizer::EventHistory::CallEvent::Pointer callEvent);
    // The screen has nothing more to show.
    void callProgressScreenOnClose(QWidget* sender);
    void callProgressScreenOnAcceptTransferOffered(Rurezizer::EventHistory::CallEvent::Pointer callEvent);
    void callProgressScreenOnRejectTransferOffered(Rurezizer::EventHistory::CallEvent::Pointer callEvent);
    void callGroupIdChanged();

public Q_SLOTS:
    virtual void on_holdCallButton_clicked() {}
    virtual void on_endCallButton_clicked() {}

protected:
    virtual void configureForSingleCall(CallEventPointer callEvent) = 0;
    virtual void configureForConference() = 0;
    virtual void updateCallStateOrDuration() = 0;
    virtual void setMuted(bool muted) = 0;
    virtual void updateAudioDeviceWarning() = 0;

    // For a subclass that empties the screen; callGroupIdChanged is not emitted.
    void clearCallGroupId() { _callGroupId = krel::string(); }
    const Environment& environment() const noexcept { return _environment; }

private:
    bool concernsThisGroup(const CallEventPointer& call) const;

    Environment _environment;
    krel::string _callGroupId;
};
