// The in-window call screen: the details pane of the dial pad tab, showing the call group selected in
// the list of active calls. One call is shown as its party, several as a conference; the screen's
// state line follows the group at every refresh.
//
// Whenever it is configured it starts from empty (reset), so that a new group never inherits the
// previous group's widgets. When the last live call of its group ends, or the user ends the group
// here, the screen empties itself and reports callProgressScreenOnClose.
//
// The user's end request rejects a call that is still ringing in and ends any other; what the call
// manager is asked goes through Actions, so that tests record it.
//
// Thread: the GUI thread.
#pragma once

#include "Gui/Call/CallProgress/CallProgressBase.h"

#include <QPointer>

#include <functional>

class QLabel;
class QPushButton;

class CallProgressScreen : public CallProgressBase {
    Q_OBJECT

public:
    // What the caption of a collapsed panel means to the call screen: the tab view's panels.
    enum CollapsedPanel : int { LeftPanel = 0, RightPanel = 1, NoPanel = 2 };

    struct Actions {
        // Ends the call; `origin` is logged.
        std::function<void(const CallEventPointer&, const krel::string& origin)> endCall;
        // Rejects a call that rings in, with reason type "user" and the description.
        std::function<void(const CallEventPointer&, const krel::string& description)> rejectCall;
    };
    static Actions sdkActions();

    explicit CallProgressScreen(QWidget* parent = nullptr);
    CallProgressScreen(Actions actions, CallProgressBase::Environment environment, QWidget* parent = nullptr);
    ~CallProgressScreen() override;

    void configureForCallGroup(const krel::string& callGroupId) override;
    // Empties the screen: no group, no call shown. callGroupIdChanged is not emitted.
    void reset();
    // The height of the screen the window is on: large from 1080, small below 720.
    void adaptToScreenHeight(int screenHeight);

    // What the screen shows now; for tests and the window's log.
    QString partyText() const;
    QString stateText() const;

    // CallsDelegate
    void onCallStateChanged(Call::State::Type state, const CallEventPointer& call) override;

Q_SIGNALS:
    // The join button made a new conference group; the tab selects and shows it.
    void callProgressScreenOnConfrenceCallCreated(krel::string conferenceCallGroupId);
    void onConfiguredForCallGroup();
    void callScreenHidden();

public Q_SLOTS:
    void onCollapsedPanel(int panel);
    void onApplicationWindowMoved();
    void on_switchToDialogLayoutButton_clicked();
    void onCallGroupIdChanged();
    void callParticipantOnEndCall(Rurezizer::EventHistory::CallEvent::Pointer callEvent);

protected:
    void configureForSingleCall(CallEventPointer callEvent) override;
    void configureForConference() override;
    void updateCallStateOrDuration() override;
    void setMuted(bool muted) override;
    void updateAudioDeviceWarning() override;
    void hideEvent(QHideEvent* event) override;

private:
    Actions _actions;
    QLabel* _party = nullptr;
    QLabel* _state = nullptr;
    QPushButton* _end = nullptr;
};
