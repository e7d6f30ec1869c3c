// The in-window call screen: the details pane of the dial pad tab, showing the call group selected in
// the list of active calls. One call is shown as its party, several as a conference. Above them a
// top banner holds the record, call-information and move-to-window buttons; a band over it warns
// while no microphone exists (a PulseAudio ".monitor" source records what a sink plays and is no
// microphone, so it does not count).
//
// Whenever it is configured it starts from empty (reset), so that a new group never inherits the
// previous group's widgets or buttons. A conference that shrinks to one call is shown as that call;
// when the last live call of its group ends, or the user ends the group here, the screen empties
// itself and reports callProgressScreenOnClose.
//
// The screen owns two floating children: the DTMF keypad, which it places 5 pixels above its DTMF
// button and feeds with the digit keys typed while that button shows, and the call-information
// popup, whose top-right corner it puts 5 pixels under the information button. Both hide whenever
// the screen hides, is configured again or is clicked outside them.
//
// The account's call-control level decides which actions the screen offers: the call control
// features service follows it (Actions::observeFeatureLevel); without that service every account is
// at the full level.
//
// The six custom slots of the bottom banner show the provisioned call-screen buttons of the group
// (the call button service): each follows its slot's belt from the moment the screen is configured
// for a group until it is reset, and a click presses the button.
//
// The user's end request rejects a call that is still ringing in and ends any other; what the call
// manager and the SDK are asked goes through Actions, so that tests record it.
//
// Thread: the GUI thread.
#pragma once

#include "Gui/Call/CallInfoDialog.h"
#include "Gui/Call/CallParticipant/CallParticipantWidget.h"
#include "Gui/Call/CallProgress/CallActionsBottomBanner.h"
#include "Gui/Call/CallProgress/CallProgressBase.h"
#include "Gui/Call/CallProgress/DtmfKeypad/DtmfKeypad.h"
#include "Gui/Common/CallActionToolButton.h"
#include "Gui/Conferencing/ConferenceCallActionWidget.h"
#include "gui.softphone/shared/Functions/UI/CallButtonService.h"
#include "krel_array.h"
#include "krel_optional.h"
#include "krel_callback.h"
#include "krel_handle.h"
#include "shared/Media/AudioDevice.h"

#include <QList>
#include <QPointer>

#include <cstdint>
#include <functional>

class QHBoxLayout;
class QLabel;
class QPushButton;
class QVBoxLayout;

class CallProgressScreen : public CallProgressBase {
    Q_OBJECT

public:
    // The tab view's panels, as onCollapsedPanel receives them.
    enum CollapsedPanel : int { LeftPanel = 0, RightPanel = 1, NoPanel = 2 };

    // The account's call-control level: what may be done with its calls.
    using FeatureLevel = CallActionRules::FeatureLevel;

    static constexpr int popupGap = 5;
    static constexpr int keypadGap = 5;

    struct Actions {
        // Ends the call; `origin` is logged.
        std::function<void(const CallEventPointer&, const krel::string& origin)> endCall;
        // Rejects a call that rings in, with reason type "user" and the description.
        std::function<void(const CallEventPointer&, const krel::string& description)> rejectCall;
        // Takes the call out of its conference into a group of its own, which becomes the active one.
        std::function<void(const CallEventPointer&)> splitCall;
        // The sound system's devices as the SDK knows them.
        std::function<Rurezizer::AudioDeviceSnapshot()> audioDevices;
        // Follows the call-control level of the account; the callback may run at once. An empty
        // action, like every other, is the SDK's (completed).
        std::function<krel::handle2(const krel::string& accountId, krel::callback<void(FeatureLevel)>)>
            observeFeatureLevel;
        // The hosted widgets' own dealings with the SDK.
        DtmfKeypad::Environment keypad;
        CallParticipantWidget::Environment participant;
        CallActionsBottomBanner::Environment banner;
        ConferenceCallActionWidget::Environment conference;
        CallInfoDialog::Environment callInfo;
        // Follows the provisioned button of each call-screen slot of the group (0 to 5; none: the
        // slot shows nothing) until the returned handles go.
        std::function<krel::array<krel::handle2>(
            const krel::string& groupId,
            std::function<void(int slot, const krel::optional<Rurezizer::Functions::UI::Button>&)>)>
            observeSlotButtons;
    };
    static Actions sdkActions();
    // The actions with every one left empty taken from sdkActions.
    static Actions completed(Actions actions);

    explicit CallProgressScreen(QWidget* parent = nullptr);
    CallProgressScreen(Actions actions, CallProgressBase::Environment environment, QWidget* parent = nullptr);
    ~CallProgressScreen() override;

    void configureForCallGroup(const krel::string& callGroupId) override;
    // Empties the screen: no group, no call shown, no action offered. callGroupIdChanged is not
    // emitted; the keypad and the popup stay as they are.
    void reset();
    // The height of the screen the window is on: large from 1080, small below 720.
    void adaptToScreenHeight(int screenHeight);

    // The focus order for keyboard and accessibility navigation: the open keypad and its button, or
    // the top banner, the shown call's own widgets and the action buttons. Hidden widgets included.
    QList<QWidget*> accessibilityWidgets() const;

    // Whether a sound system device list holds a microphone.
    static bool hasMicrophone(const Rurezizer::AudioDeviceSnapshot& devices);

    // What the screen shows now; for tests and the window's log.
    QString partyText() const;
    QString stateText() const;
    FeatureLevel featureLevel() const noexcept { return _featureLevel; }

    QWidget* audioDeviceWarningContainer() const { return _warningContainer; }
    QLabel* audioDeviceWarningLabel() const { return _warningLabel; }
    QPushButton* recordCallButton() const { return _recordButton; }
    QPushButton* callInfoButton() const { return _callInfoButton; }
    QPushButton* switchToDialogLayoutButton() const { return _switchButton; }
    QWidget* callParticipantsContainer() const { return _participantsContainer; }
    DtmfKeypad* dtmfKeypad() const { return _dtmfKeypad; }
    CallInfoDialog* callInfoPopup() const { return _callInfoPopup; }
    QWidget* dtmfKeypadButton() const { return _dtmfKeypadButton; }
    CallActionsBottomBanner* bottomBanner() const { return _bottomBanner; }
    // The shown single call's widget; null for a conference or nothing.
    CallParticipantWidget* participantWidget() const { return _participantWidget; }
    // The shown conference's widget; null for a single call or nothing.
    ConferenceCallActionWidget* conferenceWidget() const { return _conferenceWidget; }
    // Every action button, default and custom, in creation order.
    const QList<QWidget*>& actionButtons() const { return _actionButtons; }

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
    void callParticipantOnSplitCall(Rurezizer::EventHistory::CallEvent::Pointer callEvent);
    void callParticipantOnHoldCall(Rurezizer::EventHistory::CallEvent::Pointer callEvent);
    void conferenceCallActionWidgetOnEndCall(krel::string callGroupId);
    void conferenceCallActionWidgetOnSplitCall(krel::string callGroupId,
                                               Rurezizer::EventHistory::CallEvent::Pointer callEvent);
    void conferenceCallActionWidgetOnHoldCall(krel::string callGroupId);
    void on_recordCallButton_clicked();
    void on_callInfoButton_clicked();
    // The DTMF button's action: a visible keypad hides, a hidden one opens for the group.
    void onDtmfKeypadButtonClicked();

protected:
    void configureForSingleCall(CallEventPointer callEvent) override;
    void configureForConference() override;
    void updateCallStateOrDuration() override;
    void setMuted(bool muted) override;
    void updateAudioDeviceWarning() override;

    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void buildForm();
    void subscribeInfoButtonPreference();
    void createKeypad();
    void createCallInfoPopup();
    void positionKeypad();
    void showKeypadForGroup();
    void removeShownCall();
    void setFeatureLevel(FeatureLevel level);
    void createBottomBanner();
    void observeSlotButtons();

    Actions _actions;
    FeatureLevel _featureLevel = FeatureLevel::basic;
    krel::handle2 _featureLevelSubscription;
    krel::array<krel::handle2> _slotButtonSubscriptions;

    QWidget* _warningContainer = nullptr;
    QLabel* _warningLabel = nullptr;
    QWidget* _topBanner = nullptr;
    QPushButton* _recordButton = nullptr;
    QPushButton* _callInfoButton = nullptr;
    QPushButton* _switchButton = nullptr;
    QWidget* _participantsContainer = nullptr;
    QHBoxLayout* _participantsLayout = nullptr;
    QWidget* _bottomBannerContainer = nullptr;
    QVBoxLayout* _mainLayout = nullptr;

    CallParticipantWidget* _participantWidget = nullptr;
    ConferenceCallActionWidget* _conferenceWidget = nullptr;
    CallActionsBottomBanner* _bottomBanner = nullptr;

    DtmfKeypad* _dtmfKeypad = nullptr;
    CallInfoDialog* _callInfoPopup = nullptr;
    QPointer<CallActionToolButton> _dtmfKeypadButton;
    QList<QWidget*> _actionButtons;
};
