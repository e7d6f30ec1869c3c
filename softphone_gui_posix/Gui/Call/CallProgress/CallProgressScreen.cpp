/*
 * Shows one call group inside the main window: a warning band and a top banner above, the party or
 * the conference in the middle, the call actions below, and a keypad and an information popup laid
 * over them. configureForCallGroup empties the screen, hands the id to the base class, then fills
 * the banner's slots; configureForSingleCall and configureForConference put in the middle widget,
 * so that at most one of the two exists. updateCallStateOrDuration refreshes that widget and the
 * banner and applies the banner's outcome to the record and window buttons. Clicks reach the SDK
 * mainly through Actions. When the group is over, the screen is reset first and only then emits
 * its close signal.
 */
#include "Gui/Call/CallProgress/CallProgressScreen.h"

#include "Gui/Translation.h"
#include "Services/Call/CallManagerService.h"
#include "Qt/krel_qt_string.h"
#include "Rurezizer/Utils/CallUtils/CallUtils.h"
#include "gui.softphone/shared/PreferenceKeys/SoftphoneGuiSharedKeys.h"
#include "krel_belts.h"
#include "krel_incident.h"
#include "shared/Call/RejectReason.h"
#include "shared/EventHistory/Event.h"
#include "shared/Interface/Audio.h"
#include "shared/Interface/Calls.h"
#include "shared/Interface/Rurezizer.h"
#include "shared/PreferenceKeys/PreferenceKeysService.h"
#include "shared/SdkServiceHolder.h"
// After the SDK's facade headers: they name the SDK's call namespace from inside Rurezizer, which
// the GUI logic's Rurezizer::Call would hide.
#include "gui.softphone/shared/Call/CallControlFeaturesService.h"
#include "gui.softphone/shared/Functions/UI/CallButtonService.h"

#include <QEvent>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QHideEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QScreen>
#include <QSpacerItem>
#include <QStyle>
#include <QVBoxLayout>

#include <algorithm>
#include <string_view>
#include <utility>

namespace {

using GuiKeysService =
    Rurezizer::PreferenceKeys::PreferenceKeysService<Rurezizer::PreferenceKeys::SoftphoneGuiSharedKeys>;

// Goes along with the end and reject requests made here, as the reason of an end and as the
// description of a rejection.
constexpr char origin[] = "CallProgressScreen";
constexpr double disabledOpacity = 0.24;

// The pointer is borrowed from the SDK instance, so callers fetch it for each action and do not
// keep it. It is null while there is no instance, and the callers here test for that.
Rurezizer::Instance::Calls* callsArea() {
    Rurezizer::Instance* const sdk = Rurezizer::instance();
    return sdk != nullptr ? sdk->calls.get() : nullptr;
}

// Tells a call that has not been answered yet from the others: callParticipantOnEndCall rejects
// such a call and ends any other.
bool isRingingIn(Call::State::Type state) {
    return state == Call::State::IncomingTrying || state == Call::State::IncomingRinging;
}

// The dynamic property the theme's style sheets select on; the widget is re-polished so that the
// new look shows at once.
void setSelected(QWidget* widget, bool selected) {
    if (widget == nullptr)
        return;
    const QVariant old = widget->property("selected");
    // A property that was never set is invalid, and toBool of it gives false. Without the validity
    // test a first setSelected(widget, false) would return here, and a style rule for the value
    // false would never match the widget.
    if (old.isValid() && old.toBool() == selected)
        return;
    widget->setProperty("selected", selected);
    widget->style()->unpolish(widget);
    widget->style()->polish(widget);
}

// A faded, inactive widget, or a plain one again.
void setDisabledLook(QWidget* widget, bool disabled) {
    widget->setEnabled(!disabled);
    if (!disabled) {
        // Passing null makes Qt delete the effect set before, which brings back the full opacity.
        widget->setGraphicsEffect(nullptr);
        return;
    }
    // setGraphicsEffect takes ownership and deletes a former effect, so disabling twice in a row
    // leaves one effect and does not fade the widget further.
    auto* effect = new QGraphicsOpacityEffect(widget);
    effect->setOpacity(disabledOpacity);
    widget->setGraphicsEffect(effect);
}

// Equal minimum and maximum sizes hold the button at 24 by 24 pixels whatever room the layout has.
QPushButton* topBannerButton(QWidget* parent, const char* name) {
    auto* button = new QPushButton(parent);
    button->setObjectName(QLatin1String(name));
    button->setMinimumSize(24, 24);
    button->setMaximumSize(24, 24);
    button->setIconSize(QSize(24, 24));
    return button;
}

// Where the keyboard key is one the keypad takes from the screen: the digits, "#", "*", "+" and
// "-". A key held with Ctrl, Alt or Meta is a shortcut, never a digit.
bool isKeypadKey(const QKeyEvent& event) {
    // Shift is left out of this mask, because many layouts need it to type "#", "*" or "+". The
    // number pad's own modifier is let through as well, so its digits count.
    if (event.modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier))
        return false;
    const int key = event.key();
    // The range test works because Qt numbers Key_0 to Key_9 consecutively.
    return key == Qt::Key_NumberSign || key == Qt::Key_Asterisk || key == Qt::Key_Plus ||
           key == Qt::Key_Minus || (key >= Qt::Key_0 && key <= Qt::Key_9);
}

} // namespace

// The lambdas written here look up their SDK object when they run, not when they are built, so
// each of them copes by itself with an SDK that is missing at that moment.
CallProgressScreen::Actions CallProgressScreen::sdkActions() {
    Actions actions;
    actions.endCall = [](const CallEventPointer& call, const krel::string& why) {
        if (const auto manager = Rurezizer::Calls::callManager())
            (void)manager->endCall(call, why.view());
    };
    actions.rejectCall = [](const CallEventPointer& call, const krel::string& description) {
        if (const auto manager = Rurezizer::Calls::callManager())
            (void)manager->rejectCall(call, Call::RejectReason(description, Call::RejectReason::Type::User()));
    };
    actions.splitCall = [](const CallEventPointer& call) {
        if (Rurezizer::Instance::Calls* const calls = callsArea())
            calls->conferences()->split(call, true);
    };
    // Without an SDK the list is empty; hasMicrophone then finds nothing and the warning band
    // shows.
    actions.audioDevices = [] {
        Rurezizer::Instance* const sdk = Rurezizer::instance();
        return sdk != nullptr ? sdk->audio->getAvailableAudioDevices() : Rurezizer::AudioDeviceSnapshot{};
    };
    // The call control features service follows the account's level; a program without it lets
    // every account do everything.
    actions.observeFeatureLevel = [](const krel::string& accountId,
                                     krel::callback<void(FeatureLevel)> callback) {
        using Features = Rurezizer::Call::CallControlFeaturesService;
        const krel::shared_ptr<Features> features = Rurezizer::SdkServiceHolder::get<Features>().lock();
        if (!features) {
            // Calls back before this function returns, so the listener must cope with a level that
            // arrives while it does not hold its handle yet. The empty handle returned next has
            // nothing to release.
            callback(FeatureLevel::full);
            return krel::handle2();
        }
        const Rurezizer::Account::AccountSelector account(std::in_place_type<krel::string>, accountId);
        return features->getCallFeatureLevelOnBelt(account).subscribe(
            [callback = std::move(callback)](const Rurezizer::Call::CallFeatureLevel& level) {
                using Level = Rurezizer::Call::CallFeatureLevel::id;
                switch (level.get()) {
                case Level::basic: callback(FeatureLevel::basic); break;
                case Level::no_transfer: callback(FeatureLevel::no_transfer); break;
                // A level that is neither basic nor no_transfer counts as full, so a value not
                // named here takes nothing away from the account.
                default: callback(FeatureLevel::full); break;
                }
            });
    };
    actions.keypad = DtmfKeypad::sdkEnvironment();
    actions.participant = CallParticipantWidget::sdkEnvironment();
    actions.banner = CallActionsBottomBanner::sdkEnvironment();
    actions.conference = ConferenceCallActionWidget::sdkEnvironment();
    actions.callInfo = CallInfoDialog::sdkEnvironment();
    // Without the call button service (or a scope for the group) the slots stay empty.
    actions.observeSlotButtons =
        [](const krel::string& groupId,
           std::function<void(int, const krel::optional<Rurezizer::Functions::UI::Button>&)> show) {
            krel::array<krel::handle2> subscriptions;
            using Service = Rurezizer::Functions::UI::CallButtonService;
            const krel::shared_ptr<Service> buttons = Rurezizer::SdkServiceHolder::get<Service>().lock();
            if (!buttons)
                return subscriptions;
            // A throw part-way through is logged and the function still returns the subscriptions
            // gathered so far, so slots already subscribed keep getting their buttons.
            try {
                auto slots = buttons->getCallScreenButtons(Rurezizer::Scopes::Types::CallScreenScope{groupId, {}});
                for (const auto& entry : slots) {
                    const int slot = entry.first.value();
                    // Each subscription carries its own copy of the callback and its slot number,
                    // because a button may be delivered long after this function has returned.
                    subscriptions.push_back(entry.second.subscribe(
                        [show, slot](const krel::optional<Rurezizer::Functions::UI::Button>& button) {
                            show(slot, button);
                        }));
                }
            } catch (const krel::exception& e) {
                if (auto log = krel::incident::log_warning(KREL_LOCATION)) {
                    log.message("No provisioned buttons for the call screen");
                    log.add_field("exception", e.to_string());
                }
            }
            return subscriptions;
        };
    return actions;
}

// What a caller leaves out is the SDK's: a screen made with no actions at all behaves as the
// program's own.
CallProgressScreen::Actions CallProgressScreen::completed(Actions actions) {
    Actions sdk = sdkActions();
    // Fills one member from the SDK's set when it is missing, and moves it out of that set, which
    // is thrown away afterwards. A caller that gives only endCall keeps its own endCall and gets
    // the SDK's for the other ten members.
    const auto take = [](auto& mine, auto& fallback, bool missing) {
        if (missing)
            mine = std::move(fallback);
    };
    take(actions.endCall, sdk.endCall, !actions.endCall);
    take(actions.rejectCall, sdk.rejectCall, !actions.rejectCall);
    take(actions.splitCall, sdk.splitCall, !actions.splitCall);
    take(actions.audioDevices, sdk.audioDevices, !actions.audioDevices);
    take(actions.observeFeatureLevel, sdk.observeFeatureLevel, !actions.observeFeatureLevel);
    // An environment is judged by one function and replaced whole: a keypad environment without
    // startTone loses whatever else the caller set in it. The same goes for callState in the
    // participant's and for groupCalls in the banner's, the conference's and the popup's.
    take(actions.keypad, sdk.keypad, !actions.keypad.startTone);
    take(actions.participant, sdk.participant, !actions.participant.callState);
    take(actions.banner, sdk.banner, !actions.banner.groupCalls);
    take(actions.conference, sdk.conference, !actions.conference.groupCalls);
    take(actions.callInfo, sdk.callInfo, !actions.callInfo.groupCalls);
    take(actions.observeSlotButtons, sdk.observeSlotButtons, !actions.observeSlotButtons);
    return actions;
}

CallProgressScreen::CallProgressScreen(QWidget* parent)
    : CallProgressScreen(sdkActions(), CallProgressBase::sdkEnvironment(), parent) {}

// The order of the steps matters. buildForm makes the layout and the buttons that the later steps
// use, and reset needs both the banner and the buttons, so it comes last. The keypad and the popup
// are made from _actions, which the initializer list has already completed.
CallProgressScreen::CallProgressScreen(Actions actions, CallProgressBase::Environment environment,
                                       QWidget* parent)
    : CallProgressBase(parent, std::move(environment)), _actions(completed(std::move(actions))) {
    buildForm();
    createBottomBanner();
    _warningContainer->hide();
    subscribeInfoButtonPreference();
    createKeypad();
    createCallInfoPopup();
    setFocusPolicy(Qt::NoFocus);
    // The keypad is still hidden here, so the first widget of the list is the record button. It
    // becomes the focus proxy: a setFocus on the screen, as in showEvent or when the keypad
    // closes, ends up on that button.
    const QList<QWidget*> focusOrder = accessibilityWidgets();
    if (!focusOrder.isEmpty())
        setFocusProxy(focusOrder.first());
    connect(this, &CallProgressBase::callGroupIdChanged, this, &CallProgressScreen::onCallGroupIdChanged);
    _recordButton->setToolTip(Rurezizer::translated("record_call"));
    _recordButton->setAccessibleName(Rurezizer::translated("record_call"));
    _switchButton->setToolTip(Rurezizer::translated("switch_to_dialog"));
    _switchButton->setAccessibleName(Rurezizer::translated("switch_to_dialog"));
    _callInfoButton->setToolTip(Rurezizer::translated("call_info"));
    _callInfoButton->setAccessibleName(Rurezizer::translated("call_info"));
    reset();
}

CallProgressScreen::~CallProgressScreen() {
    // The subscriptions go first, because their callbacks capture this screen and reach into the
    // banner.
    _featureLevelSubscription = krel::handle2();
    _slotButtonSubscriptions.clear();
    // The children would go with the QWidget part, after the base has left the delegate lists; the
    // keypad is a delegate of its own and must not hear of calls while the screen is half gone.
    delete _dtmfKeypad;
    delete _callInfoPopup;
    // deleteLater leaves the widget a child of its container, so the QWidget part deletes it if
    // the event loop does not run before then; Qt drops the pending deletion along with the
    // object.
    removeShownCall();
}

void CallProgressScreen::createBottomBanner() {
    // buildForm set both limits to 110; this lowers the minimum alone, so the container may be 60
    // to 110 pixels high.
    _bottomBannerContainer->setMinimumSize(0, 60);
    _bottomBanner = new CallActionsBottomBanner(*this, _actions.banner);
    // Appends to the list that accessibilityWidgets returns, so this method must run only once per
    // screen; a second run would list the buttons twice.
    for (CallActionToolButton* button : _bottomBanner->actionButtons())
        _actionButtons.append(button);
    // Kept apart from the other actions because the keypad is placed above this button, and
    // because its visibility decides whether typed digits open the keypad.
    _dtmfKeypadButton = _bottomBanner->button(CallActionsBottomBanner::Action::dtmf);
    connect(_bottomBanner, &CallActionsBottomBanner::dtmfKeypadButtonClicked, this,
            &CallProgressScreen::onDtmfKeypadButtonClicked);
    connect(_bottomBanner, &CallActionsBottomBanner::conferenceCallCreated, this,
            [this](const krel::string& conferenceCallGroupId) {
                // A copy: showing the new group reconfigures this screen, whose group lent the id.
                const krel::string id = conferenceCallGroupId;
                Q_EMIT callProgressScreenOnConfrenceCallCreated(id);
            });
    _mainLayout->addWidget(_bottomBanner);
}

void CallProgressScreen::buildForm() {
    if (objectName().isEmpty())
        setObjectName(QStringLiteral("CallProgressScreen"));
    // Qt holds back the resize event of a hidden widget until it is shown. resizeEvent uses the
    // keypad and the banner without a null test, and both exist by then.
    resize(1003, 596);
    setWindowTitle(QString());

    // The widgets are stacked in the order in which they are added: warning band, top banner,
    // parties, bottom container. The action banner is added later, by createBottomBanner, and so
    // comes last.
    _mainLayout = new QVBoxLayout(this);
    _mainLayout->setObjectName(QStringLiteral("verticalLayout_2"));
    _mainLayout->setSpacing(0);
    _mainLayout->setContentsMargins(0, 0, 0, 0);

    _warningContainer = new QWidget(this);
    _warningContainer->setObjectName(QStringLiteral("audioDeviceWarningContainerWidget"));
    // 16777215 is Qt's value for no maximum, so the width is free and the height stops at 60
    // pixels.
    _warningContainer->setMaximumSize(16777215, 60);
    auto* warningOuter = new QVBoxLayout(_warningContainer);
    warningOuter->setObjectName(QStringLiteral("verticalLayout_3"));
    warningOuter->setSpacing(0);
    warningOuter->setContentsMargins(8, 8, 8, 8);
    auto* warningWidget = new QWidget(_warningContainer);
    warningWidget->setObjectName(QStringLiteral("audioDeviceWarningWidget"));
    auto* warningInner = new QVBoxLayout(warningWidget);
    warningInner->setObjectName(QStringLiteral("verticalLayout"));
    warningInner->setSpacing(0);
    warningInner->setContentsMargins(5, 5, 5, 5);
    _warningLabel = new QLabel(warningWidget);
    _warningLabel->setObjectName(QStringLiteral("audioDeviceWarningLabel"));
    _warningLabel->setAlignment(Qt::AlignCenter);
    _warningLabel->setWordWrap(true);
    warningInner->addWidget(_warningLabel);
    warningOuter->addWidget(warningWidget);
    _mainLayout->addWidget(_warningContainer);

    _topBanner = new QWidget(this);
    _topBanner->setObjectName(QStringLiteral("callProgressTopBanner"));
    _topBanner->setMinimumSize(0, 72);
    _topBanner->setMaximumSize(16777215, 72);
    // Fixes the direction, so the buttons keep their order and their side in a language written
    // from right to left.
    _topBanner->setLayoutDirection(Qt::LeftToRight);
    auto* topLayout = new QHBoxLayout(_topBanner);
    topLayout->setObjectName(QStringLiteral("horizontalLayout_8"));
    topLayout->setSpacing(24);
    topLayout->setContentsMargins(30, 0, 30, 0);
    // The expanding spacer takes all the spare width and pushes the buttons to the right end of
    // the banner.
    topLayout->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    _recordButton = topBannerButton(_topBanner, "recordCallButton");
    _callInfoButton = topBannerButton(_topBanner, "callInfoButton");
    _callInfoButton->setCheckable(true);
    _callInfoButton->setFlat(true);
    _switchButton = topBannerButton(_topBanner, "switchToDialogLayoutButton");
    _switchButton->setFlat(true);
    topLayout->addWidget(_recordButton);
    topLayout->addWidget(_callInfoButton);
    topLayout->addWidget(_switchButton);
    _mainLayout->addWidget(_topBanner);

    _participantsContainer = new QWidget(this);
    _participantsContainer->setObjectName(QStringLiteral("callParticipantsContainerWidget"));
    _participantsContainer->setStyleSheet(QString());
    _participantsLayout = new QHBoxLayout(_participantsContainer);
    _participantsLayout->setObjectName(QStringLiteral("horizontalLayout_3"));
    _participantsLayout->setSpacing(0);
    _participantsLayout->setContentsMargins(0, 0, 0, 0);
    _mainLayout->addWidget(_participantsContainer);

    _bottomBannerContainer = new QWidget(this);
    _bottomBannerContainer->setObjectName(QStringLiteral("callProgressBottomBannerContainer"));
    QSizePolicy bottomPolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    _bottomBannerContainer->setSizePolicy(bottomPolicy);
    _bottomBannerContainer->setMinimumSize(0, 110);
    _bottomBannerContainer->setMaximumSize(16777215, 110);
    auto* bottomLayout = new QVBoxLayout(_bottomBannerContainer);
    bottomLayout->setObjectName(QStringLiteral("verticalLayout_31"));
    bottomLayout->setSpacing(0);
    bottomLayout->setSizeConstraint(QLayout::SetMinimumSize);
    bottomLayout->setContentsMargins(0, 0, 0, 0);
    _mainLayout->addWidget(_bottomBannerContainer);

    // The form's slots by their names' buttons.
    connect(_recordButton, &QPushButton::clicked, this, &CallProgressScreen::on_recordCallButton_clicked);
    connect(_callInfoButton, &QPushButton::clicked, this, &CallProgressScreen::on_callInfoButton_clicked);
    connect(_switchButton, &QPushButton::clicked, this,
            &CallProgressScreen::on_switchToDialogLayoutButton_clicked);
}

void CallProgressScreen::subscribeInfoButtonPreference() {
    const auto keys = Rurezizer::SdkServiceHolder::get<GuiKeysService>().lock();
    const auto* set = keys ? keys->keysPointer() : nullptr;
    // Without the preference service the button keeps its default visibility. reset hides the
    // window button but leaves this one alone, so that changing the group does not override the
    // user's preference.
    if (set == nullptr)
        return;
    add(set->showCallScreenInfoButton.getCurrentValueBelt().subscribe(
        [this](const bool& show) { _callInfoButton->setVisible(show); }));
}

void CallProgressScreen::createKeypad() {
    _dtmfKeypad = new DtmfKeypad(_actions.keypad, this);
    _dtmfKeypad->hide();
    // Without window flags the keypad is a plain child drawn over the screen. The move in
    // positionKeypad and the geometry test in mouseReleaseEvent depend on this, since both work in
    // the screen's coordinates.
    _dtmfKeypad->setWindowFlags(Qt::WindowFlags());
    // The button's look and the keyboard focus follow the keypad's own signal, so the many places
    // that hide the keypad need not take care of either.
    connect(_dtmfKeypad, &DtmfKeypad::visibilityChanged, this, [this](bool visible) {
        if (_dtmfKeypadButton)
            _dtmfKeypadButton->setSelected(visible);
        if (!visible)
            setFocus(Qt::OtherFocusReason);
    });
}

void CallProgressScreen::createCallInfoPopup() {
    _callInfoPopup = new CallInfoDialog(_actions.callInfo, this);
    // As a popup it is a window of its own that Qt closes on a press outside it. It is therefore
    // placed in global coordinates, unlike the keypad.
    _callInfoPopup->setWindowFlags(Qt::Popup | Qt::FramelessWindowHint | Qt::NoDropShadowWindowHint);
    _callInfoPopup->hide();
    // Lets eventFilter see a mouse press before the popup handles it and closes.
    _callInfoPopup->installEventFilter(this);
    connect(_callInfoPopup, &CallInfoDialog::visibilityChanged, this,
            [this](bool visible) { setSelected(_callInfoButton, visible); });
}

bool CallProgressScreen::eventFilter(QObject* watched, QEvent* event) {
    if (watched == _callInfoPopup) {
        if (event->type() == QEvent::MouseButtonPress) {
            // A press on the information button closes the open popup; replayed to the button, it
            // would open it again at once. Presses elsewhere reach what they were meant for.
            const QPoint at = static_cast<QMouseEvent*>(event)->globalPosition().toPoint();
            const QRect button(_callInfoButton->mapToGlobal(QPoint(0, 0)), _callInfoButton->size());
            // Set on every press, to true or to false, so that one press on the button does not
            // suppress the replay of a later press elsewhere. With a 24 by 24 button at global
            // (900, 100), a press at (910, 110) is not replayed and one at (930, 110) is.
            _callInfoPopup->setAttribute(Qt::WA_NoMouseReplay, button.contains(at));
        }
    }
    return CallProgressBase::eventFilter(watched, event);
}

// Builds everything anew, even for the group already shown. The code relies on this after a split
// and when a conference is down to one call, where the id stays the same but the middle widget may
// have to change.
void CallProgressScreen::configureForCallGroup(const krel::string& callGroupId) {
    // A copy: the id may be the screen's own, which reset empties.
    const krel::string id = callGroupId;
    reset();
    if (_dtmfKeypad->isVisible())
        _dtmfKeypad->hide();
    if (_callInfoPopup->isVisible())
        _callInfoPopup->hide();
    CallProgressBase::configureForCallGroup(id);
    // Must come after the base class has taken the id, because it reads callGroupId(); before that
    // the id is still the empty one reset left.
    observeSlotButtons();
    Q_EMIT onConfiguredForCallGroup();
}

void CallProgressScreen::observeSlotButtons() {
    _slotButtonSubscriptions.clear();
    // With no group the slots stay empty; the old subscriptions are already gone at this point.
    if (callGroupId().empty())
        return;
    // The subscriptions go with reset and the destructor, before the banner does.
    _slotButtonSubscriptions = _actions.observeSlotButtons(
        callGroupId(), [this](int slot, const krel::optional<Rurezizer::Functions::UI::Button>& button) {
            _bottomBanner->setSlotButton(slot, button);
        });
}

// Brings the screen to the state without a group. callGroupId() is empty afterwards, so a caller
// that still needs the id must copy it first. The shown widget is taken away but the keypad and
// the popup are not hidden; configureForCallGroup does that.
void CallProgressScreen::reset() {
    clearCallGroupId();
    // Dropped before the custom buttons are cleared, so that no delivery can put a button of the
    // old group back.
    _slotButtonSubscriptions.clear();
    _bottomBanner->clearCustomButtons();
    using Action = CallActionsBottomBanner::Action;
    for (const Action action : {Action::dtmf, Action::cancelRedirect, Action::completeAttendedTransfer,
                                Action::addCall, Action::attendedTransfer, Action::blindTransfer,
                                Action::join, Action::split, Action::acceptTransfer, Action::rejectTransfer})
        _bottomBanner->button(action)->hide();
    _switchButton->hide();
    // updateCallStateOrDuration only ever fades the record button; this is the place that makes it
    // plain and clickable again for the next group.
    setDisabledLook(_recordButton, false);
    removeShownCall();
}

void CallProgressScreen::removeShownCall() {
    // Deleted on the loop's next turn: the widget may be the one whose end or split button is
    // still emitting the click that got here.
    for (QWidget* shown :
         {static_cast<QWidget*>(_participantWidget), static_cast<QWidget*>(_conferenceWidget)}) {
        if (shown == nullptr)
            continue;
        _participantsLayout->removeWidget(shown);
        // Hidden at once, because the deletion waits for the event loop and the old widget would
        // otherwise stay in view until then.
        shown->hide();
        shown->deleteLater();
    }
    // Cleared in the same turn, so that code running before the deletion, such as a refresh, does
    // not touch the old widgets.
    _participantWidget = nullptr;
    _conferenceWidget = nullptr;
}

// The keypad is not among the widgets adapted here; positionKeypad gives it the height of its
// display each time it is placed.
void CallProgressScreen::adaptToScreenHeight(int screenHeight) {
    if (_participantWidget != nullptr)
        _participantWidget->adaptToScreenHeight(screenHeight);
    if (_conferenceWidget != nullptr)
        _conferenceWidget->adaptToScreenHeight(screenHeight);
    for (CallActionToolButton* button : _bottomBanner->actionButtons())
        button->adaptToScreenHeight(screenHeight);
}

QList<QWidget*> CallProgressScreen::accessibilityWidgets() const {
    QList<QWidget*> widgets;
    // An open keypad limits keyboard navigation to its own keys and the button that closes it; the
    // rest of the screen comes back into the order when it is hidden.
    if (_dtmfKeypad != nullptr && _dtmfKeypad->isVisible()) {
        widgets = _dtmfKeypad->focusWidgets();
        if (_dtmfKeypadButton)
            widgets.append(_dtmfKeypadButton.data());
        return widgets;
    }
    widgets << _recordButton << _callInfoButton << _switchButton;
    if (_participantWidget != nullptr)
        widgets.append(_participantWidget->accessibilityWidgets());
    widgets.append(_actionButtons);
    return widgets;
}

bool CallProgressScreen::hasMicrophone(const Rurezizer::AudioDeviceSnapshot& devices) {
    return std::any_of(devices.devices.begin(), devices.devices.end(), [](const Rurezizer::AudioDevice& d) {
        // Capability is a set of bits, so a device that both plays and records passes this test
        // too. An empty device list gives false for the whole search.
        if ((d.Capability & Rurezizer::AudioDevice::canRecord) == 0)
            return false;
        const std::string_view uid(d.Uid.view().data(), static_cast<std::size_t>(d.Uid.view().size()));
        // The SDK's stand-in for a missing default source, and PulseAudio's recorders of what a
        // sink plays (which always exist), are no microphones.
        return uid != "NullInput" && !uid.ends_with(".monitor");
    });
}

QString CallProgressScreen::partyText() const {
    if (_participantWidget != nullptr)
        return _participantWidget->partyName();
    // The conference's title names it as one; its tool tip names the parties.
    return _conferenceWidget != nullptr ? _conferenceWidget->titleLabel()->toolTip() : QString();
}

QString CallProgressScreen::stateText() const {
    if (_participantWidget != nullptr)
        return _participantWidget->stateText();
    return _conferenceWidget != nullptr ? _conferenceWidget->statusLabel()->text() : QString();
}

void CallProgressScreen::onCallStateChanged(Call::State::Type state, const CallEventPointer& call) {
    CallProgressBase::onCallStateChanged(state, call);
    // Only the end of a call can change what is shown here. The empty id also stops late
    // notifications: once the screen has been reset, a further ended call does not emit the close
    // signal again from here.
    if (!Call::isTerminalState(state) || callGroupId().empty())
        return;
    Rurezizer::Instance::Calls* const calls = callsArea();
    // The screen hears of calls in other groups as well; those must not close it.
    if (calls == nullptr || !call || calls->conferences()->getCallGroupId(call).view() != callGroupId().view())
        return;
    if (CallUtils::isConference(callGroupId())) {
        if (_conferenceWidget != nullptr)
            _conferenceWidget->updateParticipants();
        // A conference with one call left is shown as a single call from now on. The id stays the
        // same, so the screen is configured again for the same group.
        if (CallUtils::groupCalls(callGroupId()).size() == 1) {
            const krel::string group = callGroupId();
            configureForCallGroup(group);
        }
    }
    // Asked after the possible rebuild. While another call of the group lives the screen stays
    // open; with the last one gone it is emptied first, so whoever handles the signal finds a
    // screen without a group.
    if (!CallUtils::groupHasLiveCall(callGroupId())) {
        reset();
        Q_EMIT callProgressScreenOnClose(this);
    }
}

// Only two values count: LeftPanel hides the captions of the action buttons and NoPanel brings
// them back. Any other panel leaves them as they are.
void CallProgressScreen::onCollapsedPanel(int panel) {
    if (panel != LeftPanel && panel != NoPanel)
        return;
    const bool visible = panel == NoPanel;
    for (CallActionToolButton* button : _bottomBanner->actionButtons())
        button->setCaptionVisible(visible);
}

// A move can take the window to a display of another height, which positionKeypad reads afresh to
// size the keypad.
void CallProgressScreen::onApplicationWindowMoved() {
    if (_dtmfKeypad->isVisible())
        positionKeypad();
}

void CallProgressScreen::on_switchToDialogLayoutButton_clicked() {
    Q_EMIT callProgressSwitchToDialogLayout(this, callGroupId());
}

void CallProgressScreen::onCallGroupIdChanged() {
    // The first call's account stands for the whole group when the feature level is chosen.
    const CallEventPointer first = firstCallOfGroup();
    if (!first || !_actions.observeFeatureLevel) {
        _featureLevelSubscription = krel::handle2();
        return;
    }
    // The new subscription is made before the assignment lets go of the former account's. A level
    // delivered during the call already reaches setFeatureLevel.
    _featureLevelSubscription = _actions.observeFeatureLevel(
        first->accountId, [this](FeatureLevel level) { setFeatureLevel(level); });
}

void CallProgressScreen::setFeatureLevel(FeatureLevel level) {
    if (level == _featureLevel)
        return;
    // Stored at once while the refresh waits, and the refresh reads the member when it runs: a
    // change to basic and then to full in one turn refreshes twice, both times with full. Qt drops
    // the waiting call if the screen is destroyed first.
    _featureLevel = level;
    // The level may come inside a stream's delivery: the refresh runs on its own turn of the loop.
    QMetaObject::invokeMethod(
        this, [this] { updateCallStateOrDuration(); }, Qt::QueuedConnection);
}

// The call passed in is not looked at: the button ends the whole shown group. Calls the SDK no
// longer has are skipped, one still ringing in is rejected, and the others are ended.
void CallProgressScreen::callParticipantOnEndCall(Rurezizer::EventHistory::CallEvent::Pointer) {
    Rurezizer::Instance::Calls* const calls = callsArea();
    for (const CallEventPointer& call : CallUtils::groupCalls(callGroupId())) {
        if (calls == nullptr || !calls->hasCall(call))
            continue;
        if (isRingingIn(calls->getState(call))) {
            if (_actions.rejectCall)
                _actions.rejectCall(call, krel::string(origin));
        } else if (_actions.endCall) {
            _actions.endCall(call, krel::string(origin));
        }
    }
    reset();
    Q_EMIT callProgressScreenOnClose(this);
}

// Works on the group the widget names, held by value, and not on the screen's own id. Unlike the
// single-call path it makes no difference for a call still ringing in: each call the SDK has is
// ended.
void CallProgressScreen::conferenceCallActionWidgetOnEndCall(krel::string group) {
    Rurezizer::Instance::Calls* const calls = callsArea();
    for (const CallEventPointer& call : CallUtils::groupCalls(group))
        if (calls != nullptr && calls->hasCall(call) && _actions.endCall)
            _actions.endCall(call, krel::string(origin));
    reset();
    Q_EMIT callProgressScreenOnClose(this);
}

// The order is split, rebuild, announce: the call leaves the group first, then the screen is
// configured for what remains, and only then is a separate window asked for.
void CallProgressScreen::callParticipantOnSplitCall(Rurezizer::EventHistory::CallEvent::Pointer callEvent) {
    if (_actions.splitCall)
        _actions.splitCall(callEvent);
    const krel::string group = callGroupId();
    configureForCallGroup(group);
    Q_EMIT callProgressShowCallProgressDialogForCall(callEvent);
}

void CallProgressScreen::conferenceCallActionWidgetOnSplitCall(
    krel::string, Rurezizer::EventHistory::CallEvent::Pointer callEvent) {
    callParticipantOnSplitCall(std::move(callEvent));
}

void CallProgressScreen::callParticipantOnHoldCall(Rurezizer::EventHistory::CallEvent::Pointer) {
    toggleHold();
}

void CallProgressScreen::conferenceCallActionWidgetOnHoldCall(krel::string) {
    toggleHold();
}

void CallProgressScreen::on_recordCallButton_clicked() {
    if (!toggleRecording())
        return;
    // The look comes from the status the SDK reports after the toggle and is not simply flipped,
    // so the button does not show a recording that is not in the recording state. The group's
    // first call stands for all of them.
    const CallEventPointer first = firstCallOfGroup();
    Rurezizer::Instance::Calls* const calls = callsArea();
    if (first && calls != nullptr)
        setSelected(_recordButton,
                    calls->getRecordingStatus(first).state == Call::RecordingStatus::recording);
}

void CallProgressScreen::on_callInfoButton_clicked() {
    if (_callInfoPopup->isVisible()) {
        _callInfoPopup->hide();
        return;
    }
    _callInfoPopup->setCallGroupId(callGroupId());
    // Mapped through the button's own parent, so that the warning band above the top banner cannot
    // push the popup over the button.
    QPoint corner = _callInfoButton->parentWidget()->mapToGlobal(_callInfoButton->geometry().bottomRight());
    // Lines up the popup's right side with the button's. For a 24 pixel button at global x 900 the
    // corner is at 923, since QRect's right edge is left plus width minus one, and a popup 300
    // wide starts at 623.
    corner.rx() -= _callInfoPopup->width();
    corner.ry() += popupGap;
    _callInfoPopup->setGeometry(QRect(corner, _callInfoPopup->size()));
    _callInfoPopup->show();
}

void CallProgressScreen::onDtmfKeypadButtonClicked() {
    if (_dtmfKeypad->isVisible()) {
        _dtmfKeypad->hide();
        return;
    }
    showKeypadForGroup();
}

// Runs for every keypad key typed, also while the keypad is open, so the keypad always has the
// group shown now. It is placed before it is shown, so that it does not appear at its old position
// first.
void CallProgressScreen::showKeypadForGroup() {
    _dtmfKeypad->configureForCallGroup(callGroupId());
    positionKeypad();
    _dtmfKeypad->show();
    _dtmfKeypad->raise();
}

void CallProgressScreen::positionKeypad() {
    if (_dtmfKeypad == nullptr)
        return;
    // Comes before the arithmetic, because adapting to the display may change the width and height
    // used below.
    if (const QScreen* const shown = screen())
        _dtmfKeypad->adaptToScreenHeight(shown->geometry().height());
    // Centres the keypad without letting it start left of the screen. At a width of 1003 the
    // centre is 501, so a keypad 300 wide starts at 351; at a width of 200 the result would be 99
    // - 150 = -51 and becomes 0.
    const int x = std::max(0, rect().center().x() - _dtmfKeypad->width() / 2);
    // Above the DTMF button: its top edge in the screen's coordinates.
    const int buttonTop = _dtmfKeypadButton ? _dtmfKeypadButton->mapTo(this, QPoint(0, 0)).y() : height();
    // With the button's top at 500 and a keypad 320 high, the keypad starts at 180 less the gap.
    // Without a button its lower end is measured from the bottom of the screen.
    _dtmfKeypad->move(x, buttonTop - _dtmfKeypad->height() - keypadGap);
}

void CallProgressScreen::configureForSingleCall(CallEventPointer callEvent) {
    if (_participantWidget != nullptr && callEvent) {
        const CallEventPointer& shown = _participantWidget->callEvent();
        // Keeps the widget when it already shows this call, either the same object or another one
        // with the same event id. An id of 0 never counts as a match. After a reset there is no
        // widget, so a full configuration always builds one.
        if (shown == callEvent || (shown && shown->eventId != 0 && shown->eventId == callEvent->eventId))
            return;
    }
    removeShownCall();
    _participantWidget = new CallParticipantWidget(std::move(callEvent), _actions.participant);
    connect(_participantWidget, &CallParticipantWidget::callParticipantOnEndCall, this,
            &CallProgressScreen::callParticipantOnEndCall);
    connect(_participantWidget, &CallParticipantWidget::callParticipantOnSplitCall, this,
            &CallProgressScreen::callParticipantOnSplitCall);
    connect(_participantWidget, &CallParticipantWidget::callParticipantOnHoldCall, this,
            &CallProgressScreen::callParticipantOnHoldCall);
    // The widget was made without a parent; adding it to the layout makes it a child of the
    // participants' container, which then owns it.
    _participantsLayout->addWidget(_participantWidget);
}

void CallProgressScreen::configureForConference() {
    // The same group keeps its widget. After a reset the pointer is null, so a full configuration
    // builds a new one.
    if (_conferenceWidget != nullptr && _conferenceWidget->callGroupId().view() == callGroupId().view())
        return;
    removeShownCall();
    _conferenceWidget = new ConferenceCallActionWidget(callGroupId(), _actions.conference);
    // Its split signal never comes: a call leaves a conference through the banner's split button.
    connect(_conferenceWidget, &ConferenceCallActionWidget::conferenceCallActionWidgetOnEndCall, this,
            &CallProgressScreen::conferenceCallActionWidgetOnEndCall);
    connect(_conferenceWidget, &ConferenceCallActionWidget::conferenceCallActionWidgetOnHoldCall, this,
            &CallProgressScreen::conferenceCallActionWidgetOnHoldCall);
    _participantsLayout->addWidget(_conferenceWidget);
}

void CallProgressScreen::updateCallStateOrDuration() {
    const CallUtils::CallList calls = CallUtils::groupCalls(callGroupId());
    // Two calls at the full level refresh the conference widget; two calls at the basic level take
    // the other branch and refresh the single participant widget, if there is one.
    if (calls.size() > 1 && _featureLevel != FeatureLevel::basic) {
        if (_conferenceWidget != nullptr)
            _conferenceWidget->refresh();
    } else if (_participantWidget != nullptr) {
        _participantWidget->updateCallParticipant();
    }
    // Handed over before the refresh, so that the outcome is worked out for the current level.
    _bottomBanner->setFeatureLevel(_featureLevel);
    const CallActionRules::Outcome outcome = _bottomBanner->refresh();
    if (outcome.recordDisabled) {
        setDisabledLook(_recordButton, true);
        // Returns early, so the visibility of the record and window buttons and the recording look
        // stay as they were. The fading lasts until reset.
        return;
    }
    // An outcome without a value means no change, which is why the optional is tested before it is
    // read; the same holds for the window button below.
    if (outcome.recordVisible)
        _recordButton->setVisible(*outcome.recordVisible);
    if (outcome.switchToWindowVisible)
        _switchButton->setVisible(*outcome.switchToWindowVisible);
    if (!callGroupId().empty())
        setSelected(_recordButton, outcome.recordSelected);
}

void CallProgressScreen::setMuted(bool muted) {
    if (Rurezizer::Instance* const sdk = Rurezizer::instance())
        sdk->audio->setMicrophoneMuted(static_cast<Rurezizer::Microphone::Type>(2), muted);
}

void CallProgressScreen::updateAudioDeviceWarning() {
    const Rurezizer::AudioDeviceSnapshot devices =
        _actions.audioDevices ? _actions.audioDevices() : Rurezizer::AudioDeviceSnapshot{};
    if (hasMicrophone(devices)) {
        _warningContainer->hide();
        return;
    }
    _warningLabel->setText(Rurezizer::translated("outgoing_audio_will_not_work_as_we_are_a"));
    _warningContainer->show();
}

void CallProgressScreen::mouseReleaseEvent(QMouseEvent* event) {
    CallProgressBase::mouseReleaseEvent(event);
    if (_callInfoPopup->isVisible())
        _callInfoPopup->hide();
    // Qt passes a mouse event that a child ignored on to its parent, so a release over the keypad
    // can arrive here too; the geometry test keeps that from closing it.
    if (_dtmfKeypad->isVisible() && !_dtmfKeypad->geometry().contains(event->position().toPoint()))
        _dtmfKeypad->hide();
}

void CallProgressScreen::keyPressEvent(QKeyEvent* event) {
    // A hidden keypad button also switches off typing: after a reset the digits go to the base
    // class and open nothing.
    if (isKeypadKey(*event) && _dtmfKeypadButton && _dtmfKeypadButton->isVisible()) {
        showKeypadForGroup();
        // The key that opens the keypad is also handed to it, so the first digit typed is not
        // lost.
        _dtmfKeypad->handleKeyPress(event);
        return;
    }
    CallProgressBase::keyPressEvent(event);
}

void CallProgressScreen::keyReleaseEvent(QKeyEvent* event) {
    // Accepts more than keyPressEvent does: if the button is hidden between press and release
    // while the keypad is still open, the keypad still hears that the key was let go.
    if (isKeypadKey(*event) &&
        ((_dtmfKeypadButton && _dtmfKeypadButton->isVisible()) || _dtmfKeypad->isVisible())) {
        _dtmfKeypad->handleKeyRelease(event);
        return;
    }
    CallProgressBase::keyReleaseEvent(event);
}

void CallProgressScreen::resizeEvent(QResizeEvent* event) {
    CallProgressBase::resizeEvent(event);
    // The keypad is no part of the layout, so it has to be moved by hand when the screen changes
    // size.
    if (_dtmfKeypad->isVisible())
        positionKeypad();
    _bottomBanner->updateButtonRowWidths();
}

void CallProgressScreen::showEvent(QShowEvent* event) {
    CallProgressBase::showEvent(event);
    // An open keypad is placed again and keeps the focus; otherwise the focus goes through the
    // proxy to the first button.
    if (_dtmfKeypad->isVisible())
        positionKeypad();
    else
        setFocus(Qt::OtherFocusReason);
    _bottomBanner->updateButtonRowWidths();
}

// Hiding the keypad explicitly keeps it closed when the screen is shown again, as Qt brings back
// only those children that were hidden along with their parent. The popup is a separate window and
// is closed here as well, before the signal goes out.
void CallProgressScreen::hideEvent(QHideEvent* event) {
    if (_dtmfKeypad->isVisible())
        _dtmfKeypad->hide();
    if (_callInfoPopup->isVisible())
        _callInfoPopup->hide();
    Q_EMIT callScreenHidden();
    CallProgressBase::hideEvent(event);
}
