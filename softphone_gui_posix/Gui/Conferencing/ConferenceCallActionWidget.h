// The call screen's view of a conference: a row with one small avatar per live call of the group, a
// large circle with the conference's initials, the title and the group's state or duration, and the
// audio route, hold, end and mute buttons.
//
// Every 250 ms, from the first refresh on, the party whose received audio is loudest is marked
// (ConferenceCallParticipant::setSpeaking). Ties go to the later call in the group's order, and a
// live call at energy 0 is still marked when none is louder, so that the mark does not flicker off
// in a pause; with no live call nobody is marked. The end button stops the marking.
//
// Hold and end belong to the whole group: the widget only reports them with the group's id, and the
// call screen acts. Mute and the audio route act directly. The widget is a MuteDelegate while it
// lives, so that the mute button follows a mute made elsewhere.
//
// What it reads of the SDK and the audio devices goes through Environment, so that tests give their
// own.
//
// Thread: the GUI thread.
#pragma once

#include "Gui/Call/CallProgress/DtmfKeypad/ScaledSize.h"
#include "Gui/Conferencing/ConferenceCallParticipant.h"
#include "Rurezizer/Delegates/MuteDelegate.h"
#include "Rurezizer/Utils/CallUtils/CallUtils.h"
#include "krel_string.h"

#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <vector>

class QAction;
class QFrame;
class QLabel;
class QMenu;
class QPushButton;
class QTimer;

class ConferenceCallActionWidget : public QWidget, public MuteDelegate {
    Q_OBJECT

public:
    using CallEventPointer = Rurezizer::EventHistory::CallEvent::Pointer;

    static constexpr int speakerIntervalMs = 250;

    struct Environment {
        // The group's calls, in the SDK's order.
        std::function<CallUtils::CallList(const krel::string& callGroupId)> groupCalls;
        std::function<Call::State::Type(const CallEventPointer&)> callState;
        // The SDK still holds the call and it is not over.
        std::function<bool(const CallEventPointer&)> isCallAlive;
        // The energy of the audio received on the call, 0 to 1.
        std::function<double(const CallEventPointer&)> incomingEnergy;
        // The physical microphone.
        std::function<bool()> isMuted;
        std::function<void(bool muted)> setMuted;
        std::function<bool(const krel::string& callGroupId)> isGroupOnHold;
        std::function<QString(const krel::string& callGroupId)> statusText;
        std::function<QString(const krel::string& callGroupId)> participantNames;
        std::function<QString(const krel::string& callGroupId)> initials;
        // Text colour, then background colour of a circle of initials.
        std::function<std::pair<QString, QString>(const QString& initials)> avatarColours;
        std::function<ConferenceCallParticipant::Look(const CallEventPointer&)> participantLook;
        // Opens the audio route picker under the anchor; the menu applies the choice itself. The
        // open menu, or null.
        std::function<QMenu*(QWidget* anchor)> openAudioRouteMenu;
    };
    static Environment sdkEnvironment();

    ConferenceCallActionWidget(const krel::string& callGroupId, Environment environment = sdkEnvironment(),
                               QWidget* parent = nullptr);
    // The call screen's way: the SDK's environment.
    ConferenceCallActionWidget(const krel::string& callGroupId, QWidget* parent);
    ~ConferenceCallActionWidget() override;

    const krel::string& callGroupId() const { return _callGroupId; }
    void adaptToScreenHeight(int screenHeight);
    // Rebuilds the avatar row from the group's live calls.
    void updateParticipants();
    // Marks the speaker at once and keeps marking every 250 ms; hold state, status, title and
    // initials follow the group.
    void refresh();

    const std::vector<ConferenceCallParticipant*>& participants() const { return _participants; }
    bool isMarkingSpeaker() const;
    QPushButton* muteButton() const { return _muteButton; }
    QPushButton* holdButton() const { return _holdButton; }
    QPushButton* endButton() const { return _endButton; }
    QPushButton* audioRouteButton() const { return _audioRouteButton; }
    QLabel* titleLabel() const { return _title; }
    QLabel* statusLabel() const { return _status; }
    QLabel* initialsLabel() const { return _initials; }
    QWidget* initialsContainer() const { return _initialsContainer; }
    QMenu* routeMenu() const;

    // MuteDelegate
    void onMuteChanged(bool muted, Rurezizer::Microphone::Type type) override;

Q_SIGNALS:
    void conferenceCallActionWidgetOnEndCall(krel::string callGroupId);
    // Declared for the call screen's wiring; a conference has no split button here.
    void conferenceCallActionWidgetOnSplitCall(krel::string callGroupId,
                                               Rurezizer::EventHistory::CallEvent::Pointer callEvent);
    void conferenceCallActionWidgetOnHoldCall(krel::string callGroupId);

public Q_SLOTS:
    void on_splitParticipantFromConferenceButton_clicked() {}
    void on_endParticipantCallButton_clicked();
    void callEnergyBarRefreshTimerTicked();
    void on_muteButton_clicked();
    void on_audioRouteButton_clicked();
    void on_holdCallButton_clicked();

private:
    void buildUi();
    void applyAvatarSize(int screenHeight);
    void updateInitialsStyle();
    void updateTitle();
    void setMuteButtonState(bool muted);

    krel::string _callGroupId;
    Environment _environment;
    QString _initialsTextColour = QStringLiteral("#515354");
    QString _initialsBackgroundColour = QStringLiteral("#DADBDC");
    ScaledSize _avatarSize;
    ScaledInt _avatarMargin;
    std::vector<ConferenceCallParticipant*> _participants;
    QTimer* _refreshTimer = nullptr;
    QPointer<QMenu> _routeMenu;
    QWidget* _participantsRow = nullptr;
    QWidget* _avatarContainer = nullptr;
    QFrame* _avatarFrame = nullptr;
    QWidget* _initialsContainer = nullptr;
    QLabel* _initials = nullptr;
    QLabel* _title = nullptr;
    QLabel* _status = nullptr;
    QPushButton* _audioRouteButton = nullptr;
    QPushButton* _holdButton = nullptr;
    QPushButton* _endButton = nullptr;
    QPushButton* _muteButton = nullptr;
};
