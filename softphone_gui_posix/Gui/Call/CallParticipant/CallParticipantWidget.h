// The one remote party of a single-call group on the call screen: its picture (initials in a circle
// while no contact store gives a picture) with an energy meter for each direction of the audio, its
// name and number, the call's state or running duration, a diversion line when the account shows
// one, and the call's actions: audio route, answer, forward, ignore, hold, end and mute.
//
// The widget answers, ignores and forwards the call and toggles the microphone itself; ending and
// holding are the call screen's business, so those buttons only emit their signals. Which buttons
// show follows the call's state at each updateCallParticipant (the call screen calls it once a
// second): a call ringing in offers answer, ignore (unless a known headset is plugged in, which
// ignores by its own button; "showIgnoreButtonWithHeadset" overrides) and forward (with
// "adhocForwarding"); an established call offers hold, enabled once the call is "holdBtnTimeout"
// seconds old, so that a click meant for the ringing call does not hold the answered one. A call
// whose far end offers a transfer shows "transfer_to_1" and nothing else changes meanwhile.
//
// The meters are read every 250 ms from the first refresh that sees the call established until one
// sees it over; their level is 4 + log10(energy) / 4, truncated, so that each bar is 40 dB and a
// whisper still shows one. A right click on the number copies it to the clipboard.
//
// The widget is a MuteDelegate and an AudioRouteDelegate while it lives. Every SDK read and request
// goes through Environment, so that tests give their own. A null call makes every refresh and click
// do nothing.
//
// Thread: the GUI thread.
#pragma once

#include "Gui/Common/AvatarLabel/AvatarLabel.h"
#include "Rurezizer/Delegates/AudioRouteDelegate.h"
#include "Rurezizer/Delegates/MuteDelegate.h"
#include "krel_string.h"
#include "shared/Call/CallState.h"
#include "shared/EventHistory/Event.h"

#include <QList>
#include <QPointer>
#include <QSize>
#include <QString>
#include <QWidget>

#include <cstdint>
#include <functional>

class QAction;
class QFrame;
class QLabel;
class QMenu;
class CallActionButton;
class QPushButton;
class QTimer;

class CallParticipantWidget : public QWidget, public MuteDelegate, public AudioRouteDelegate {
    Q_OBJECT

public:
    using CallEventPointer = Rurezizer::EventHistory::CallEvent::Pointer;

    static constexpr int energyBarIntervalMs = 250;
    // The avatar's side on large and medium screens (1080 px and more, 720 px and more) and on
    // small ones; it never shrinks below minimumAvatarSide to make room for the texts.
    static constexpr int largeAvatarSide = 192;
    static constexpr int smallAvatarSide = 128;
    static constexpr int minimumAvatarSide = 96;

    struct Environment {
        // The SDK still holds the call object.
        std::function<bool(const CallEventPointer&)> isCallAlive;
        // Terminated for a call the SDK no longer holds.
        std::function<Call::State::Type(const CallEventPointer&)> callState;
        // The energy of what the call receives and sends, 0 to 1 (mean square at full scale 1).
        std::function<double(const CallEventPointer&)> incomingEnergy;
        std::function<double(const CallEventPointer&)> outgoingEnergy;
        // The far end offered to transfer the call and the offer waits for an answer; the call the
        // offer would start (null when none).
        std::function<bool(const CallEventPointer&)> isTransferOffered;
        std::function<CallEventPointer(const CallEventPointer&)> transferDestination;
        // The status line of the call's group (state or duration).
        std::function<QString(const CallEventPointer&)> statusText;
        std::function<bool(const CallEventPointer&)> isOnHold;
        // The call's Diversion as its account lets it show; empty otherwise.
        std::function<QString(const CallEventPointer&)> diversionText;
        // Seconds since 2001-01-01 UTC.
        std::function<double()> now;
        // The desktop preferences "holdBtnTimeout" and "showIgnoreButtonWithHeadset", the shared
        // preference "adhocForwarding".
        std::function<std::int32_t()> holdButtonTimeout;
        std::function<bool()> showIgnoreButtonWithHeadset;
        std::function<bool()> forwardingAllowed;
        std::function<Rurezizer::AudioDeviceSnapshot()> audioDevices;
        std::function<Rurezizer::AudioDevice(Rurezizer::AudioDeviceType)> currentAudioDevice;
        std::function<std::int32_t()> enabledAccountCount;
        // The title the account screens give the account.
        std::function<QString(const krel::string& accountId)> accountName;
        // The physical microphone.
        std::function<bool()> isMuted;
        std::function<void(bool muted)> setMuted;
        // Answers a call ringing in (or ignored); false when nothing was done.
        std::function<bool(const CallEventPointer&)> acceptCall;
        // Starts forwarding the call: the next number dialled is where it goes.
        std::function<bool(const CallEventPointer&)> forwardCall;
        std::function<bool(const CallEventPointer&)> ignoreCall;
        // A picked entry of the audio-route menu.
        std::function<void(const QAction&)> applyAudioRoute;
        // Where the avatar's picture comes from; empty: the default avatar only.
        AvatarLabel::AssetsLookup avatarAssets;
    };
    static Environment sdkEnvironment();

    explicit CallParticipantWidget(CallEventPointer callEvent, QWidget* parent = nullptr);
    CallParticipantWidget(CallEventPointer callEvent, Environment environment, QWidget* parent = nullptr);
    ~CallParticipantWidget() override;

    const CallEventPointer& callEvent() const { return _callEvent; }

    // Everything again from the SDK: meters, party, state line and buttons.
    void updateCallParticipant();
    // The avatar's size class from the height of the screen the widget is shown on.
    void adaptToScreenHeight(int screenHeight);
    // The action buttons in the call screen's accessibility order: answer, forward, ignore, audio
    // route, hold, end, mute.
    QList<QWidget*> accessibilityWidgets() const;

    // The party's whole name (the title may show it shortened) and the state line as shown.
    const QString& partyName() const { return _contactTitle; }
    QString stateText() const;

    // The bars a meter shows for an energy (0 to 4).
    static int energyBars(double energy);

    int avatarSide() const;
    QTimer* energyBarTimer() const { return _energyBarTimer; }
    // The audio-route picker while it is open; null otherwise.
    QMenu* audioRouteMenu() const;

    // MuteDelegate
    void onMuteChanged(bool muted, Rurezizer::Microphone::Type type) override;
    // AudioRouteDelegate
    void onAudioDevicesChanged(const Rurezizer::AudioDeviceSnapshot& devices) override;

Q_SIGNALS:
    void callParticipantOnEndCall(Rurezizer::EventHistory::CallEvent::Pointer callEvent);
    void callParticipantOnSplitCall(Rurezizer::EventHistory::CallEvent::Pointer callEvent);
    void callParticipantOnHoldCall(Rurezizer::EventHistory::CallEvent::Pointer callEvent);

public Q_SLOTS:
    void on_splitParticipantFromConferenceButton_clicked();
    void callEnergyBarRefreshTimerTicked();
    void onAnswerCallActionButtonClicked();
    void onEndCallActionButtonClicked();
    void onForwardCallActionButtonClicked();
    void onIgnoreCallActionButtonClicked();
    void onHoldCallActionButtonClicked();
    void on_muteButton_clicked();
    void on_audioRouteButton_clicked();
    void onAudioRoutePickerMenuItemTapped(QAction* menuAction);

protected:
    void mouseReleaseEvent(QMouseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void buildForm();
    void updateContactInfo();
    void showElidedTitle();
    void updateInitialsStyle();
    void updateAvatarSize();
    void setMeter(QLabel* meter, int bars, bool incoming);
    void setMuteButtonState(bool muted);
    bool isIgnoreActionAvailable() const;

    Environment _environment;
    CallEventPointer _callEvent;
    // The party's whole name; the title label may show it shortened.
    QString _contactTitle;
    QString _initialsTextColor = QStringLiteral("#515354");
    QString _initialsBackgroundColor = QStringLiteral("#DADBDC");
    QSize _avatarSize{largeAvatarSide, largeAvatarSide};
    QPointer<QMenu> _audioRouteMenu;
    QTimer* _energyBarTimer = nullptr;

    QFrame* _frame = nullptr;
    AvatarLabel* _contactAvatar = nullptr;
    QLabel* _incomingAudioEnergyBar = nullptr;
    QWidget* _contactInitialsContainer = nullptr;
    QLabel* _contactInitialsLabel = nullptr;
    QLabel* _outgoingAudioEnergyBar = nullptr;
    QWidget* _callAndContactInfoContainer = nullptr;
    QLabel* _contactTitleLabel = nullptr;
    QLabel* _contactNumberLabel = nullptr;
    QLabel* _callStateOrDuration = nullptr;
    QLabel* _callDiversionHeader = nullptr;
    QWidget* _actionBarContainer = nullptr;
    QPushButton* _audioRouteButton = nullptr;
    CallActionButton* _answerCallActionButton = nullptr;
    CallActionButton* _forwardCallActionButton = nullptr;
    CallActionButton* _ignoreCallActionButton = nullptr;
    CallActionButton* _holdCallActionButton = nullptr;
    CallActionButton* _endCallActionButton = nullptr;
    QPushButton* _muteButton = nullptr;
};
