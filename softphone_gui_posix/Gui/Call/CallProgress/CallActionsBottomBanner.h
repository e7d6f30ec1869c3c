// The lower part of the in-window call screen: two centred rows of call actions. The first row holds
// the ten default actions (DTMF keypad, accept and reject an offered transfer, complete an attended
// transfer, cancel a redirect, join, split, add a call, attended and blind transfer); the second the
// six custom buttons of the call-screen slots, each shown only while a definition is set for it.
//
// Which default buttons show is decided by CallActionRules at every refresh, which the screen runs
// on its tick and on every change of its group. The actions work on the group the host names at
// the moment they run: nothing is kept of the calls between a refresh and a click. An action that
// finds no call, no target or a redirect already in progress does nothing; the banner itself never
// shows a message.
//
// What it needs of the call screen comes through Host (the group, joining, hold); what it asks of
// the SDK, the redirection manager and the application through Environment, so that tests give their
// own. What the screen itself does (the DTMF keypad, answering an offered transfer, showing a new
// conference, reconfiguring after a split) it is told by signals.
//
// Custom buttons are named "mCustomCallAction_N" with N from a counter shared by every banner of
// the process, so that no two buttons of the program share a name.
//
// Thread: the GUI thread.
#pragma once

#include "Gui/Call/CallProgress/CallActionsBottomBannerRules.h"
#include "Rurezizer/Utils/CallUtils/CallUtils.h"
#include "gui.softphone/shared/Functions/UI/CallButtonService.h"
#include "krel_array.h"
#include "krel_optional.h"
#include "krel_string.h"
#include "shared/Call/CallState.h"
#include "shared/Call/RedirectionData.h"
#include "shared/EventHistory/Event.h"

#include <QList>
#include <QMenu>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>

class CallActionToolButton;
class CallProgressBase;
class QAction;

class CallActionsBottomBanner : public QWidget {
    Q_OBJECT

public:
    using CallEventPointer = Rurezizer::EventHistory::CallEvent::Pointer;

    // The default buttons in row order.
    enum class Action : std::int32_t {
        dtmf,
        acceptTransfer,
        rejectTransfer,
        completeAttendedTransfer,
        cancelRedirect,
        join,
        split,
        addCall,
        attendedTransfer,
        blindTransfer,
    };
    static constexpr int defaultButtonCount = 10;
    static constexpr int customButtonCount = 6;
    static constexpr int bannerHeight = 135;
    static constexpr int rowSpacing = 8;
    // The width a button takes in a row, its spacing included.
    static constexpr int buttonPitch = 108;

    // What the redirection manager offers for a call.
    struct TransferOptions {
        bool blindTransferPossible = false;
        Call::Redirection::AttendedTransferCapability attendedTransferCapability =
            Call::Redirection::AttendedTransferCapability::NotAvailable();
        // The calls an attended transfer could join this one to.
        krel::array<CallEventPointer> attendedTransferTargets;
    };

    struct Environment {
        // The group's calls not in a terminal state.
        std::function<CallUtils::CallList(const krel::string& groupId)> groupCalls;
        std::function<std::int32_t()> liveGroupCount;
        std::function<Call::State::Type(const CallEventPointer&)> callState;
        std::function<bool(const krel::string& groupId)> hasEstablishedCallInGroup;
        // Some call anywhere is Ringing or Established.
        std::function<bool()> hasRingingOrEstablishedCall;
        // The live call whose event has that id; null without one.
        std::function<CallEventPointer(std::uint32_t eventId)> liveCallWithId;
        std::function<bool(const CallEventPointer&)> isTransferOffered;
        std::function<bool(const CallEventPointer&)> isRecording;
        // The shared preference "norec" and the GUI preference "holdOnAddCall".
        std::function<bool()> recordingForbidden;
        std::function<bool()> holdOnAddCall;

        // The redirection manager.
        std::function<Call::Redirection::RedirectState()> redirectState;
        std::function<Call::Redirection::RedirectType()> redirectType;
        std::function<TransferOptions(const CallEventPointer&)> transferOptions;
        // The call becomes the source of a blind transfer whose destination is dialled next.
        std::function<void(const CallEventPointer&)> startBlindTransfer;
        // The call becomes the source of an attended transfer whose target is a new call.
        std::function<void(const CallEventPointer&)> startAttendedTransferWithNewCall;
        std::function<void(const CallEventPointer& source, const CallEventPointer& target)> attendedTransfer;
        std::function<void()> completeAttendedTransfer;
        std::function<void()> cancelRedirect;

        // Takes the call out of its conference into a group of its own, which becomes the active one.
        std::function<void(const CallEventPointer&)> splitCall;
        // Tells every call delegate that a new call is to be added to the call's group.
        std::function<void(const CallEventPointer&)> markCallToAddNewCall;
        // A short notice in the main window's notification bar.
        std::function<void(const QString& text, int displayTimeMs)> showCallNotice;
    };
    static Environment sdkEnvironment();

    // The call screen that hosts the banner.
    struct Host {
        std::function<krel::string()> callGroupId;
        // Moves every live call into one conference group; its id, or empty when nothing was joined.
        std::function<krel::string()> joinAllCalls;
        std::function<bool()> isCallGroupOnHold;
        std::function<void()> toggleHold;
    };

    // A custom slot's configured button.
    struct ButtonDefinition {
        QString caption;
        QString toolTip;
        QString normalImage;
        QString hoverImage;
        QString selectedImage;
        std::function<void()> interaction;
    };

    static constexpr int addCallNoticeMs = 1500;

    CallActionsBottomBanner(Host host, Environment environment = sdkEnvironment(), QWidget* parent = nullptr);
    // The banner of a call screen, as its child: the screen is the host, answers the offered
    // transfers through its own signals and is configured again for its group after a split. The
    // screen adds the banner to its layout, runs refresh from its updateCallStateOrDuration, opens
    // its DTMF keypad on dtmfKeypadButtonClicked, shows the group of conferenceCallCreated and clears
    // the custom buttons when it resets.
    explicit CallActionsBottomBanner(CallProgressBase& screen, Environment environment = sdkEnvironment());
    // The host functions of a call screen.
    static Host hostOf(CallProgressBase& screen);
    ~CallActionsBottomBanner() override;

    // Decides and shows the default buttons for the host's group, and answers the rest of the
    // decision (the record and switch-to-window buttons of the screen's top banner). Whatever goes
    // wrong while the group is read, the buttons are set: at worst to DTMF alone.
    CallActionRules::Outcome refresh();
    void setFeatureLevel(CallActionRules::FeatureLevel level) { _featureLevel = level; }
    CallActionRules::FeatureLevel featureLevel() const { return _featureLevel; }
    // The rows' maximum widths follow their shown buttons and the host's width.
    void updateButtonRowWidths();
    // Every button takes the size of the screen-height class (CallActionToolButton).
    void adaptToScreenHeight(int screenHeight);

    // An empty definition hides the slot's button; a slot out of range changes nothing.
    void setCustomButton(int slot, const std::optional<ButtonDefinition>& definition);
    // A provisioned button of the call button service in the slot: its style, and its press as the
    // click; none hides the slot's button. A slot out of range changes nothing.
    void setSlotButton(int slot, const krel::optional<Rurezizer::Functions::UI::Button>& button);
    // Every custom button cleared and hidden (the screen's reset).
    void clearCustomButtons();

    CallActionToolButton* button(Action action) const { return _buttons[static_cast<std::size_t>(action)]; }
    CallActionToolButton* customButton(int slot) const;
    // Default and custom buttons, in creation order.
    const QList<CallActionToolButton*>& actionButtons() const { return _actionButtons; }
    QWidget* defaultRow() const { return _defaultRow; }
    QWidget* customRow() const { return _customRow; }
    // The last menu the split or attended-transfer button opened, while it exists.
    QMenu* splitMenu() const { return _splitMenu; }
    QMenu* attendedTransferMenu() const { return _attendedTransferMenu; }

    // The actions, as the buttons run them.
    void onDtmfKeypadButtonClicked();
    void onAcceptTransferButtonClicked();
    void onRejectTransferButtonClicked();
    void onCompleteAttendedTransferButtonClicked();
    void onCancelRedirectClicked();
    void onJoinCallButtonClicked();
    void onSplitCallButtonClicked();
    void onAddToCallButtonClicked();
    void onAttendedTransferCallButtonClicked();
    void onTransferCallButtonClicked();

public Q_SLOTS:
    void onConferenceCallsAvailableForSplitMenuItemTapped(QAction* menuAction);
    void onActiveCallAvailableForAttendedTransferMenuItemTapped(QAction* menuAction);

Q_SIGNALS:
    void dtmfKeypadButtonClicked();
    void acceptTransferOfferClicked(Rurezizer::EventHistory::CallEvent::Pointer callEvent);
    void rejectTransferOfferClicked(Rurezizer::EventHistory::CallEvent::Pointer callEvent);
    // The join button made (or grew) the conference group.
    void conferenceCallCreated(const krel::string& conferenceCallGroupId);
    // A call was split out of the shown group, which is to be shown anew.
    void callSplit(Rurezizer::EventHistory::CallEvent::Pointer callEvent);

protected:
    void showEvent(QShowEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    CallActionToolButton* createCallActionButton(const QString& objectName, const QString& caption,
                                                 const QString& toolTip, std::function<void()> action);
    CallActionRules::Situation readSituation(const krel::string& groupId,
                                             const CallUtils::CallList& calls) const;
    void apply(const CallActionRules::Buttons& buttons);
    CallEventPointer firstCall() const;
    krel::string groupId() const;
    // A menu of calls under the button, each entry carrying its call's event id; replaces the
    // button's previous menu.
    QMenu* popupCallMenu(CallActionToolButton* anchor, QPointer<QMenu>& slot,
                         const krel::array<CallEventPointer>& calls,
                         void (CallActionsBottomBanner::*handler)(QAction*));
    CallEventPointer callOfMenuAction(QAction* menuAction) const;

    Host _host;
    Environment _environment;
    CallActionRules::FeatureLevel _featureLevel = CallActionRules::FeatureLevel::full;
    std::array<CallActionToolButton*, defaultButtonCount> _buttons{};
    std::array<CallActionToolButton*, customButtonCount> _customButtons{};
    QList<CallActionToolButton*> _actionButtons;
    QPointer<QWidget> _defaultRow;
    QPointer<QWidget> _customRow;
    // Lies behind the rows, as wide as the screen: the theme paints the banner's background on it.
    QWidget* _background = nullptr;
    QPointer<QMenu> _splitMenu;
    QPointer<QMenu> _attendedTransferMenu;
};
