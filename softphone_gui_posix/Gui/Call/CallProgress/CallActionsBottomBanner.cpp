/*
 * Offers the actions of a call group as a row of buttons and carries them out. refresh() reads the
 * group through the Environment, lets CallActionRules::decide choose, and hands the choice to
 * apply(), which shows the buttons and sizes the rows. A click on a default button runs inside
 * guarded() and ends in an Environment request, a Host function or a signal. Since a button can be
 * out of date by the time it is clicked, the handlers that act on a call fetch it again. Split and
 * attended transfer can open a menu whose entries carry only a call's id, looked up once picked.
 * Custom buttons sit in a second row that the rules do not touch.
 */
#include "Gui/Call/CallProgress/CallActionsBottomBanner.h"

#include "Gui/Call/CallProgress/CallProgressBase.h"
#include "Gui/Common/CallActionToolButton.h"
#include "Gui/Translation.h"
#include "Qt/krel_qt_string.h"
#include "krel_exception.h"
#include "krel_incident.h"
#include "shared/EventHistory/RemoteUser.h"

#include <QAction>
#include <QHBoxLayout>
#include <QMenu>
#include <QVBoxLayout>

#include <exception>

namespace {

using Call::Redirection::AttendedTransferCapability;
using Call::Redirection::RedirectState;
using Call::Redirection::RedirectType;
using Action = CallActionsBottomBanner::Action;

constexpr int buttonMinimumWidth = 70;
constexpr int buttonMaximumWidth = 100;
constexpr int buttonHeight = 60;

// Shared by every banner of the process (see the header).
int customButtonNameCounter = 0;

void logInfo(const char* text) {
    if (auto s = krel::incident::log_info(KREL_LOCATION))
        s.message(krel::string_ref(text));
}

// Runs a user's action. What the SDK raises while it acts (a call it cannot regroup, say) ends that
// action, not the program: the exception would otherwise unwind through Qt's event delivery.
template <class F> void guarded(const F& action) {
    // Only exceptions derived from std::exception stop here. The rest of the action is skipped and
    // nothing is rolled back: if joinAllCalls throws in onJoinCallButtonClicked, a redirect
    // cancelled just before stays cancelled.
    try {
        action();
    } catch (const std::exception& error) {
        if (auto s = krel::incident::log_warning(KREL_LOCATION))
            s.message("Call action failed").add_field("error", krel::string_ref(error.what()));
    }
}

// One default button as data. The caption and tooltip are translation keys, resolved when the
// constructor builds the button, and the slot is a member function called on the banner that owns
// it.
struct DefaultButton {
    Action action;
    const char* objectName;
    const char* captionKey;
    const char* toolTipKey;
    void (CallActionsBottomBanner::*slot)();
};

// The order here is the order in the row, because the constructor adds the buttons to the layout
// as it walks the table. Lookup does not depend on it: _buttons is indexed by the action's value.
// Moving an entry changes the look only.
constexpr DefaultButton defaultButtons[] = {
    {Action::dtmf, "mDtmfKeypadButton", "dtmf", "dtmf", &CallActionsBottomBanner::onDtmfKeypadButtonClicked},
    {Action::acceptTransfer, "mAcceptTransferButton", "accept", "transfer_call",
     &CallActionsBottomBanner::onAcceptTransferButtonClicked},
    {Action::rejectTransfer, "mRejectTransferButton", "reject", "cancel",
     &CallActionsBottomBanner::onRejectTransferButtonClicked},
    {Action::completeAttendedTransfer, "mCompleteAttendedTransferButton", "transfer", "transfer_call",
     &CallActionsBottomBanner::onCompleteAttendedTransferButtonClicked},
    {Action::cancelRedirect, "mCancelRedirectButton", "cancel", "cancel",
     &CallActionsBottomBanner::onCancelRedirectClicked},
    {Action::join, "mJoinCallButton", "merge", "merge_calls",
     &CallActionsBottomBanner::onJoinCallButtonClicked},
    {Action::split, "mSplitCallButton", "split", "split_calls",
     &CallActionsBottomBanner::onSplitCallButtonClicked},
    {Action::addCall, "mAddToCallButton", "add_call", "add_call_tooltip",
     &CallActionsBottomBanner::onAddToCallButtonClicked},
    {Action::attendedTransfer, "mAttendedTransferCallButton", "attend", "attended_transfer",
     &CallActionsBottomBanner::onAttendedTransferCallButtonClicked},
    {Action::blindTransfer, "mTransferCallButton", "blind", "blind_transfer",
     &CallActionsBottomBanner::onTransferCallButtonClicked},
};
// Compares the number of entries only. That each action has exactly one entry must be kept by
// hand: a doubled action would leave another action's place in _buttons unfilled.
static_assert(std::size(defaultButtons) == CallActionsBottomBanner::defaultButtonCount);

// The name a call goes by in the split and transfer menus: its first party's display name, its
// address when it has no name.
QString partyName(const Rurezizer::EventHistory::CallEvent& call) {
    const Rurezizer::EventHistory::RemoteUser& party = Rurezizer::EventHistory::getRemoteUser(call);
    return krel::qt::to_qstring(party.displayName.empty() ? party.transportUri.view()
                                                          : party.displayName.view());
}

// _actionButtons holds the buttons of both rows, and the parent test separates them. With four
// default buttons and one custom button shown, the count is 4 for the default row and 1 for the
// custom row.
int shownButtons(const QList<CallActionToolButton*>& buttons, const QWidget* row) {
    int count = 0;
    for (const CallActionToolButton* button : buttons)
        // Hidden while the whole screen is hidden still counts as shown: the widths must be right at
        // the moment it appears.
        if (button->parentWidget() == row && button->isVisibleTo(row))
            ++count;
    return count;
}

} // namespace

CallActionsBottomBanner::CallActionsBottomBanner(Host host, Environment environment, QWidget* parent)
    : QWidget(parent), _host(std::move(host)), _environment(std::move(environment)) {
    setObjectName(QStringLiteral("bottomBannerContainer"));
    setFixedHeight(bannerHeight);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);

    // The background is a child outside the layout, kept beneath the rows by lower(). No layout
    // gives it a width, so updateButtonRowWidths() resizes it by hand.
    _background = new QWidget(this);
    _background->setObjectName(QStringLiteral("mBottomBanner"));
    _background->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    _background->lower();

    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(0);
    layout->setContentsMargins(0, 0, 0, 0);

    _defaultRow = new QWidget(this);
    _defaultRow->setObjectName(QStringLiteral("mDefaultButtonRowContainer"));
    // Installed on the row itself, so that addWidget makes the row the parent of each button. The
    // row then owns the button, and shownButtons() recognises it by that parent.
    auto* defaultLayout = new QHBoxLayout(_defaultRow);
    defaultLayout->setSpacing(rowSpacing);
    defaultLayout->setContentsMargins(0, 0, 0, 0);
    for (const DefaultButton& entry : defaultButtons) {
        CallActionToolButton* b = createCallActionButton(
            QString::fromLatin1(entry.objectName), Rurezizer::translated(entry.captionKey),
            Rurezizer::translated(entry.toolTipKey), [this, slot = entry.slot] { (this->*slot)(); });
        // Only the rules show a default button.
        b->hide();
        defaultLayout->addWidget(b);
        // The index is the action's value, not the position in the table, and button(action)
        // relies on it.
        _buttons[static_cast<std::size_t>(entry.action)] = b;
    }
    layout->addWidget(_defaultRow, 0, Qt::AlignHCenter | Qt::AlignVCenter);

    _customRow = new QWidget(this);
    _customRow->setObjectName(QStringLiteral("mCustomButtonRowContainer"));
    auto* customLayout = new QHBoxLayout(_customRow);
    customLayout->setSpacing(rowSpacing);
    customLayout->setContentsMargins(0, 0, 0, 0);
    for (int slot = 0; slot < customButtonCount; ++slot) {
        // The counter runs on across banners, so object names stay distinct: if the first banner
        // uses up numbers 0 to customButtonCount - 1, the next one starts at customButtonCount.
        // The caption is a placeholder that stays unseen, because the button is hidden until a
        // slot is filled.
        CallActionToolButton* b =
            createCallActionButton(QStringLiteral("mCustomCallAction_%1").arg(customButtonNameCounter++),
                                   QStringLiteral("customX"), QStringLiteral("customX"), [] {});
        b->hide();
        customLayout->addWidget(b);
        _customButtons[static_cast<std::size_t>(slot)] = b;
    }
    layout->addWidget(_customRow, 0, Qt::AlignHCenter | Qt::AlignVCenter);
    updateButtonRowWidths();
}

// Uses the screen both as host and as parent. The host functions keep a reference to the screen,
// which holds because the banner is its child and does not outlive it.
CallActionsBottomBanner::CallActionsBottomBanner(CallProgressBase& screen, Environment environment)
    : CallActionsBottomBanner(hostOf(screen), std::move(environment), &screen) {
    connect(this, &CallActionsBottomBanner::acceptTransferOfferClicked, &screen,
            &CallProgressBase::callProgressScreenOnAcceptTransferOffered);
    connect(this, &CallActionsBottomBanner::rejectTransferOfferClicked, &screen,
            &CallProgressBase::callProgressScreenOnRejectTransferOffered);
    // The split call has a group of its own now; the screen shows what is left of this one.
    connect(this, &CallActionsBottomBanner::callSplit, &screen, [&screen] {
        // The id is copied into a local first, so that the argument does not depend on the
        // screen's own state while the screen configures itself anew.
        const krel::string group = screen.callGroupId();
        screen.configureForCallGroup(group);
    });
}

// The functions ask the screen at the time of each call, so a change of its group is seen at the
// next refresh or click without rebuilding the host.
CallActionsBottomBanner::Host CallActionsBottomBanner::hostOf(CallProgressBase& screen) {
    Host host;
    host.callGroupId = [&screen] { return screen.callGroupId(); };
    host.joinAllCalls = [&screen] { return screen.joinAllCalls(); };
    host.isCallGroupOnHold = [&screen] { return screen.isCallGroupOnHold(); };
    host.toggleHold = [&screen] { screen.toggleHold(); };
    return host;
}

CallActionsBottomBanner::~CallActionsBottomBanner() = default;

// The button comes back without a parent, and the caller must add it to a row's layout, which
// takes ownership. It also joins _actionButtons, through which the row widths and the adaptation
// to the screen height reach it.
CallActionToolButton* CallActionsBottomBanner::createCallActionButton(const QString& objectName,
                                                                      const QString& caption,
                                                                      const QString& toolTip,
                                                                      std::function<void()> action) {
    auto* b = new CallActionToolButton;
    b->setObjectName(objectName);
    b->setMinimumSize(buttonMinimumWidth, buttonHeight);
    b->setMaximumSize(buttonMaximumWidth, buttonHeight);
    b->setCaption(caption);
    b->setToolTipText(toolTip);
    // Wrapping the action here protects every button made by this method, so the handlers need no
    // try block of their own.
    connect(b, &CallActionToolButton::callActionToolButtonClicked, this,
            [action = std::move(action)] { guarded(action); });
    _actionButtons.append(b);
    return b;
}

// A slot outside 0 to customButtonCount - 1 gives null, which the setters treat as nothing to do.
CallActionToolButton* CallActionsBottomBanner::customButton(int slot) const {
    return slot >= 0 && slot < customButtonCount ? _customButtons[static_cast<std::size_t>(slot)] : nullptr;
}

krel::string CallActionsBottomBanner::groupId() const {
    return _host.callGroupId ? _host.callGroupId() : krel::string();
}

// The call that the accept, reject, add and transfer actions work on. It is read anew at each
// click and is null for an empty group, so callers test it before use.
CallActionsBottomBanner::CallEventPointer CallActionsBottomBanner::firstCall() const {
    const CallUtils::CallList calls = _environment.groupCalls(groupId());
    return calls.empty() ? CallEventPointer() : calls.front();
}

// ---- the rules

CallActionRules::Situation CallActionsBottomBanner::readSituation(const krel::string& group,
                                                                  const CallUtils::CallList& calls) const {
    CallActionRules::Situation s;
    s.liveCallsInGroup = static_cast<std::int32_t>(calls.size());
    // An empty group leaves the other fields at their start values, because most of the questions
    // below need a first call to ask about.
    if (calls.empty())
        return s;
    const CallEventPointer& first = calls.front();
    // Asked once and used for two fields, so that the blind and attended capabilities come from
    // the same answer. In a conference only the first call is asked; the other parties do not
    // influence these fields.
    const TransferOptions options = _environment.transferOptions(first);
    s.liveGroups = _environment.liveGroupCount();
    s.firstCallState = _environment.callState(first);
    s.establishedCallInGroup = _environment.hasEstablishedCallInGroup(group);
    s.ringingOrEstablishedCall = _environment.hasRingingOrEstablishedCall();
    s.transferOffered = _environment.isTransferOffered(first);
    s.blindTransferPossible = options.blindTransferPossible;
    s.attendedTransferCapability = options.attendedTransferCapability;
    s.redirectState = _environment.redirectState();
    s.redirectType = _environment.redirectType();
    s.recordingForbidden = _environment.recordingForbidden();
    s.recording = _environment.isRecording(first);
    return s;
}

CallActionRules::Outcome CallActionsBottomBanner::refresh() {
    CallActionRules::Outcome outcome;
    try {
        const krel::string group = groupId();
        outcome =
            CallActionRules::decide(_featureLevel, readSituation(group, _environment.groupCalls(group)));
    } catch (const std::exception& error) {
        // A refresh runs from the tick and from SDK notices: nothing may unwind into them. The start
        // values (DTMF alone) are what a group that cannot be read is offered.
        if (auto s = krel::incident::log_warning(KREL_LOCATION))
            s.message("Call actions refresh failed").add_field("error", krel::string_ref(error.what()));
        outcome = CallActionRules::Outcome{};
    }
    // Runs after a failure too. Otherwise the buttons of the last good refresh would stay on
    // screen for a group that can no longer be read.
    apply(outcome.buttons);
    return outcome;
}

void CallActionsBottomBanner::apply(const CallActionRules::Buttons& b) {
    // Holds every action of the default table, so a button shown by an earlier refresh is hidden
    // as soon as its flag drops. An action added to the table but not here would stay hidden, as
    // the constructor left it.
    const std::pair<Action, bool> order[] = {
        {Action::addCall, b.addCall},
        {Action::attendedTransfer, b.attendedTransfer},
        {Action::blindTransfer, b.blindTransfer},
        {Action::join, b.join},
        {Action::split, b.split},
        {Action::dtmf, b.dtmf},
        {Action::cancelRedirect, b.cancelRedirect},
        {Action::completeAttendedTransfer, b.completeAttendedTransfer},
        {Action::acceptTransfer, b.acceptTransfer},
        {Action::rejectTransfer, b.rejectTransfer},
    };
    for (const auto& [action, visible] : order)
        button(action)->setVisible(visible);
    // Must follow the visibility changes, because the widths are computed from the number of
    // buttons shown.
    updateButtonRowWidths();
}

// Caps each row at the width its shown buttons need, so that the row stays compact in the centre.
// Call it after a change of visibility or of the available width; before both rows exist it does
// nothing.
void CallActionsBottomBanner::updateButtonRowWidths() {
    if (!_defaultRow || !_customRow)
        return;
    // The parent's width is the measure when there is a parent; the banner's own width serves only
    // when it stands alone.
    const int screenWidth = parentWidget() ? parentWidget()->width() : width();
    // Three shown buttons give 3 * buttonPitch + rowSpacing and none gives rowSpacing alone. On a
    // narrower screen the screen's width wins, so a row never claims more than there is.
    const auto rowWidth = [screenWidth](int buttons) {
        return std::min(screenWidth, buttons * buttonPitch + rowSpacing);
    };
    _defaultRow->setMaximumWidth(rowWidth(shownButtons(_actionButtons, _defaultRow)));
    _customRow->setMaximumWidth(rowWidth(shownButtons(_actionButtons, _customRow)));
    _background->resize(screenWidth, _background->height());
}

void CallActionsBottomBanner::adaptToScreenHeight(int screenHeight) {
    for (CallActionToolButton* b : _actionButtons)
        b->adaptToScreenHeight(screenHeight);
}

// The parent may have changed its width while the banner was hidden, so the widths are computed
// again when it appears.
void CallActionsBottomBanner::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    updateButtonRowWidths();
}

void CallActionsBottomBanner::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    updateButtonRowWidths();
}

// ---- custom buttons

void CallActionsBottomBanner::setCustomButton(int slot, const std::optional<ButtonDefinition>& definition) {
    CallActionToolButton* b = customButton(slot);
    if (b == nullptr)
        return;
    if (!definition) {
        b->hide();
        return;
    }
    // Content and click action are set before show(), so the button does not appear with what the
    // slot held before. The action given at creation is empty for custom buttons; what a click
    // does comes from here or from setSlotButton().
    b->setCaption(definition->caption);
    b->setToolTipText(definition->toolTip);
    b->setImages(definition->normalImage, definition->hoverImage, definition->selectedImage);
    b->setClickAction(definition->interaction);
    b->show();
    updateButtonRowWidths();
}

// Fills the same slots as setCustomButton(), from a style and a callback instead of separate texts
// and images. Both write to the same button object.
void CallActionsBottomBanner::setSlotButton(int slot, const krel::optional<Rurezizer::Functions::UI::Button>& button) {
    CallActionToolButton* b = customButton(slot);
    if (b == nullptr)
        return;
    if (!button) {
        b->hide();
        updateButtonRowWidths();
        return;
    }
    b->applyStyle(button->style);
    b->setClickCallback(button->onPress);
    b->show();
    updateButtonRowWidths();
}

void CallActionsBottomBanner::clearCustomButtons() {
    for (CallActionToolButton* b : _customButtons)
        b->clear();
    updateButtonRowWidths();
}

// ---- actions

void CallActionsBottomBanner::onDtmfKeypadButtonClicked() {
    Q_EMIT dtmfKeypadButtonClicked();
}

void CallActionsBottomBanner::onAcceptTransferButtonClicked() {
    // The offer may be gone along with its call since the last refresh. In an empty group no
    // signal goes out, so a receiver does not get a null call from here.
    if (CallEventPointer call = firstCall())
        Q_EMIT acceptTransferOfferClicked(std::move(call));
}

void CallActionsBottomBanner::onRejectTransferButtonClicked() {
    if (CallEventPointer call = firstCall())
        Q_EMIT rejectTransferOfferClicked(std::move(call));
}

void CallActionsBottomBanner::onCompleteAttendedTransferButtonClicked() {
    logInfo("Complete Attended Transfer clicked by user.");
    // Completing needs an attended transfer whose target is already assigned. The redirect can
    // have ended or changed since the button was shown, and then the click is logged but has no
    // other effect.
    if (_environment.redirectType() == RedirectType::AttendedTransfer() &&
        _environment.redirectState() == RedirectState::TargetAssigned())
        _environment.completeAttendedTransfer();
}

void CallActionsBottomBanner::onCancelRedirectClicked() {
    logInfo("User cancelled the redirect process.");
    _environment.cancelRedirect();
}

void CallActionsBottomBanner::onJoinCallButtonClicked() {
    // A redirect in progress is left to finish: joining now would regroup calls that the transfer
    // is still working on.
    if (_environment.redirectState() == RedirectState::InProgress())
        return;
    // Joining ends the consultation: the attended transfer's source would otherwise stay on hold,
    // waiting for a transfer that can no longer happen.
    if (_environment.redirectType() == RedirectType::AttendedTransfer())
        _environment.cancelRedirect();
    // An empty id means that nothing was joined or that the host has no such function. The signal
    // is sent only for a real group, so listeners need not test the id.
    const krel::string id = _host.joinAllCalls ? _host.joinAllCalls() : krel::string();
    if (!id.empty())
        Q_EMIT conferenceCallCreated(id);
}

void CallActionsBottomBanner::onSplitCallButtonClicked() {
    // Ended calls are filtered out before the menu is built, as there is nothing left to split. In
    // a group of three with one call terminated, the menu offers the other two.
    krel::array<CallEventPointer> live;
    for (const CallEventPointer& call : _environment.groupCalls(groupId()))
        if (call && !Call::isTerminalState(_environment.callState(call)))
            live.push_back(call);
    popupCallMenu(button(Action::split), _splitMenu, live,
                  &CallActionsBottomBanner::onConferenceCallsAvailableForSplitMenuItemTapped);
}

void CallActionsBottomBanner::onConferenceCallsAvailableForSplitMenuItemTapped(QAction* menuAction) {
    // The menu can stay open for a while. If the chosen call ended meanwhile the lookup gives
    // null, and neither the split nor the signal happens.
    const CallEventPointer call = callOfMenuAction(menuAction);
    if (!call)
        return;
    // Split first, then tell: the screen answers callSplit by configuring itself for the group
    // again, and by then the call must have left it.
    _environment.splitCall(call);
    Q_EMIT callSplit(call);
}

void CallActionsBottomBanner::onAddToCallButtonClicked() {
    // toggleHold reverses the state, so it may run only when the group is not on hold; otherwise
    // adding a call would resume a held one. A host without isCallGroupOnHold counts as not on
    // hold.
    if (_environment.holdOnAddCall() && !(_host.isCallGroupOnHold && _host.isCallGroupOnHold()) &&
        _host.toggleHold)
        _host.toggleHold();
    const CallEventPointer call = firstCall();
    if (!call)
        return;
    // The call is marked before the notice asks the user to choose a number, so that the mark is
    // in place when the choice is made.
    _environment.markCallToAddNewCall(call);
    _environment.showCallNotice(Rurezizer::translated("pick_a_contact_or_use_dialpad"), addCallNoticeMs);
}

void CallActionsBottomBanner::onAttendedTransferCallButtonClicked() {
    logInfo("User initiated attended transfer.");
    const CallEventPointer source = firstCall();
    if (!source || _environment.redirectState() == RedirectState::InProgress())
        return;
    // Read at the click, not taken from the last refresh: the calls available as targets may have
    // changed since the button was shown.
    const TransferOptions options = _environment.transferOptions(source);
    switch (options.attendedTransferCapability.get()) {
    case AttendedTransferCapability::id::NotAvailable:
        return;
    case AttendedTransferCapability::id::Direct:
        // Direct needs no choice by the user, so the first target is taken. With an empty target
        // list the click does nothing.
        if (!options.attendedTransferTargets.empty())
            _environment.attendedTransfer(source, options.attendedTransferTargets.front());
        return;
    case AttendedTransferCapability::id::NewCall:
        _environment.startAttendedTransferWithNewCall(source);
        return;
    case AttendedTransferCapability::id::PickAnotherCall:
        // The transfer does not start here. The menu lists the possible targets, and the handler
        // of the chosen entry does the rest once the user has picked.
        popupCallMenu(button(Action::attendedTransfer), _attendedTransferMenu,
                      options.attendedTransferTargets,
                      &CallActionsBottomBanner::onActiveCallAvailableForAttendedTransferMenuItemTapped);
        return;
    }
}

void CallActionsBottomBanner::onActiveCallAvailableForAttendedTransferMenuItemTapped(QAction* menuAction) {
    logInfo("User initiated attended transfer from Popup Menu after selecting the call.");
    const CallEventPointer target = callOfMenuAction(menuAction);
    if (!target)
        return;
    // Everything checked when the menu opened is checked again, since the source call, the
    // redirect state and the capability can all change while it is open.
    const CallEventPointer source = firstCall();
    if (!source || _environment.redirectState() == RedirectState::InProgress())
        return;
    const AttendedTransferCapability capability =
        _environment.transferOptions(source).attendedTransferCapability;
    // Direct is accepted as well as PickAnotherCall: if the capability has moved to Direct since
    // the menu opened, the user's choice still stands and is the target used.
    if (capability == AttendedTransferCapability::PickAnotherCall() ||
        capability == AttendedTransferCapability::Direct())
        _environment.attendedTransfer(source, target);
}

void CallActionsBottomBanner::onTransferCallButtonClicked() {
    logInfo("User initiated blind transfer.");
    const CallEventPointer source = firstCall();
    if (!source || _environment.redirectState() == RedirectState::InProgress())
        return;
    // startBlindTransfer is reached only with a source call, no redirect in progress and the
    // capability still present; if one of them fails, the click ends quietly.
    if (_environment.transferOptions(source).blindTransferPossible)
        _environment.startBlindTransfer(source);
}

// ---- menus

QMenu* CallActionsBottomBanner::popupCallMenu(CallActionToolButton* anchor, QPointer<QMenu>& slot,
                                              const krel::array<CallEventPointer>& calls,
                                              void (CallActionsBottomBanner::*handler)(QAction*)) {
    // One menu per button at a time: a menu left from an earlier click goes, instead of piling up
    // under the button for the screen's whole life.
    if (slot)
        slot->deleteLater();
    // The menu is a child of its button and goes with it at the latest. The slot is a QPointer, so
    // it turns null by itself once the menu is deleted.
    auto* menu = new QMenu(anchor);
    for (const CallEventPointer& call : calls) {
        if (!call)
            continue;
        QAction* entry = menu->addAction(partyName(*call));
        // The entry keeps the id as decimal text instead of the call itself, so an open menu does
        // not keep an ended call alive. callOfMenuAction() reads it back: 42 is stored as "42" and
        // parsed to 42.
        entry->setData(QString::number(call->eventId));
    }
    // A menu's signal does not pass through createCallActionButton(), so the handler needs its own
    // guarded().
    connect(menu, &QMenu::triggered, this,
            [this, handler](QAction* entry) { guarded([&] { (this->*handler)(entry); }); });
    slot = menu;
    // popup() returns at once, without waiting for a choice, which arrives later through
    // triggered. The point (0, height) of the button puts the menu at its lower left corner.
    menu->popup(anchor->mapToGlobal(QPoint(0, anchor->height())));
    return menu;
}

CallActionsBottomBanner::CallEventPointer
CallActionsBottomBanner::callOfMenuAction(QAction* menuAction) const {
    if (menuAction == nullptr)
        return {};
    bool ok = false;
    // An action without data gives an empty text, which fails to parse; ok is then false and the
    // result is null, not the call with id 0.
    const std::uint32_t id = menuAction->data().toString().toUInt(&ok, 10);
    return ok ? _environment.liveCallWithId(id) : CallEventPointer();
}
