// The separate call window: a small top-level window of fixed size that shows one call group apart
// from the main window, with the remote party (initials or the default picture, name, number), the
// group's state or duration, a band when there is no microphone, and hold, audio route, end and
// mute buttons.
//
// The main window opens it and keeps it in its list; every close passes through closeEvent, which
// tells the main window to forget the window. It closes itself when the user ends the group here,
// when the group has no live call left (a conference that loses a party stays open for the
// others), and when the group leaves the SDK's groups.
//
// The mute button follows the SDK's physical microphone, also when it is muted elsewhere; the window
// shows no notification bar of its own for it (the main window's call screen does that).
//
// The audio-route menu lists the microphones and speakers the SDK knows, the current ones checked; a
// choice becomes the preferred device of its side. The sound server's monitor sources are not
// microphones: they never count for the band nor appear in the menu.
//
// What the window asks of the SDK goes through Actions, so that tests record it.
//
// Thread: the GUI thread.
#pragma once

#include "Gui/Call/CallProgress/CallProgressBase.h"
#include "shared/Media/AudioDevice.h"

#include <QPointer>

#include <functional>

class MainApplicationScreen;
class QAction;
class QCloseEvent;
class QLabel;
class QMenu;
class QPushButton;
class QWidget;

class CallProgressDialog : public CallProgressBase {
    Q_OBJECT

public:
    static constexpr int windowWidth = 352;
    static constexpr int windowHeight = 504;
    // The origin the end button's calls are ended with.
    static constexpr char endCallOrigin[] = "CallProgressDialog";

    struct Actions {
        // The SDK still holds the call and it has not ended.
        std::function<bool(const CallEventPointer&)> isCallAlive;
        // Ends the call; `origin` is logged.
        std::function<void(const CallEventPointer&, const krel::string& origin)> endCall;
        // The physical microphone.
        std::function<bool()> isMicrophoneMuted;
        std::function<void(bool muted)> setMicrophoneMuted;
        std::function<Rurezizer::AudioDeviceSnapshot()> audioDevices;
        // The sound server's name of the device in use on that side; empty when none is.
        std::function<krel::string(Rurezizer::AudioDeviceType side)> currentAudioDeviceUid;
        // Makes the device the preferred one of its side.
        std::function<void(Rurezizer::AudioDeviceType side, const krel::string& uid)>
            choosePreferredAudioDevice;
    };
    static Actions sdkActions();

    // The main window passes itself and no parent; it may be null (no one to tell of the close).
    explicit CallProgressDialog(MainApplicationScreen* mainScreen, QWidget* parent = nullptr);
    CallProgressDialog(MainApplicationScreen* mainScreen, Actions actions,
                       CallProgressBase::Environment environment, QWidget* parent = nullptr);
    ~CallProgressDialog() override;

    void configureForCallGroup(const krel::string& callGroupId) override;

    // What the window shows now; the whole name, however much of it fits.
    QString partyName() const;
    QString shownPartyName() const;
    QString partyNumber() const;
    QString partyInitials() const;
    QString stateText() const;
    bool showsMuted() const;
    bool showsHeld() const;
    bool showsAudioDeviceWarning() const;
    // The audio-route menu last opened, while it lives.
    QMenu* audioRouteMenu() const { return _audioRouteMenu; }

    // CallsDelegate
    void onCallRepositoryChanged() override;
    void onCallStateChanged(Call::State::Type state, const CallEventPointer& call) override;
    // MuteDelegate
    void onMuteChanged(bool muted, Rurezizer::Microphone::Type type) override;

public Q_SLOTS:
    void on_muteButton_clicked();
    void on_holdCallButton_clicked() override;
    void on_endCallButton_clicked() override;
    void on_selectAudioRouteButton_clicked();
    void onAudioRoutePickerMenuItemTapped(QAction* menuAction);

protected:
    void closeEvent(QCloseEvent* event) override;
    void configureForSingleCall(CallEventPointer) override {}
    void configureForConference() override {}
    void updateCallStateOrDuration() override;
    void setMuted(bool muted) override;
    void updateAudioDeviceWarning() override;

private:
    void buildForm();
    void showParty(const Rurezizer::EventHistory::RemoteUser& remoteUser);
    void setMuteButtonState(bool muted);
    void updateHoldButton();
    // Closes once: later notifications of a closing window change nothing.
    void closeWindow();
    bool groupIsGone() const;

    QPointer<MainApplicationScreen> _mainScreen;
    Actions _actions;
    QPointer<QMenu> _audioRouteMenu;
    bool _closing = false;

    QWidget* _warningContainer = nullptr;
    QLabel* _warningLabel = nullptr;
    QWidget* _initialsContainer = nullptr;
    QLabel* _initialsLabel = nullptr;
    QLabel* _avatar = nullptr;
    QLabel* _title = nullptr;
    QLabel* _number = nullptr;
    QLabel* _state = nullptr;
    QPushButton* _audioRouteButton = nullptr;
    QPushButton* _holdButton = nullptr;
    QPushButton* _endButton = nullptr;
    QPushButton* _muteButton = nullptr;
};
