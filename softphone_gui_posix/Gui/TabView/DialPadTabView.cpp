/*
 * Builds the keypad tab and divides its left panel's height among keypad, calls list and bottom
 * area. The constructor makes the keypad and the two call screens; signal connections then carry
 * the call screen's requests to the details pane or onwards as the tab's own signals. The details
 * pane is lent in turn to the call screen and the transferred screen, both owned here. Size,
 * visibility and call-count changes lead to updateLayout, which measures the widgets, lets
 * leftPaneHeights do the arithmetic and applies the result.
 */
#include "Gui/TabView/DialPadTabView.h"

#include "Gui/ActiveCalls/ActiveCallsScreen.h"
#include "Gui/Call/CallProgress/CallProgressScreen.h"
#include "Gui/Call/CallTransferred/CallTransferredScreen.h"
#include "Gui/TabView/EmptyDetailsView.h"
#include "Gui/Translation.h"
#include "Qt/krel_qt_string.h"
#include "Rurezizer/Utils/CallUtils/CallUtils.h"
#include "krel_incident.h"

#include <QEvent>
#include <QLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QResizeEvent>
#include <QScreen>
#include <QSpacerItem>
#include <QTimer>

#include <algorithm>

// Pure arithmetic, with no widget touched. With 700 available, keypad 400, bar 40 and a quick-dial
// minimum of 100, the rest is 260. Calls wanting 120 leave 140, so quick dial shows: list 120,
// bottom 140. Calls wanting 200 leave only 60, so it does not show: list 200, bottom 60.
DialPadTabView::LeftPaneHeights DialPadTabView::leftPaneHeights(const LeftPaneInput& in) {
    LeftPaneHeights out;
    const int rest = std::max(0, in.available - in.keypad - in.bar);
    out.showQuickDial = in.quickDial && rest - in.calls >= in.quickDialMinimum;
    out.top = in.keypad;
    // The quick-dial minimum is held back only when that list shows. The upper bound is kept at
    // zero or more because std::clamp needs its low bound not to exceed its high one.
    out.list = std::clamp(rest - (out.showQuickDial ? in.quickDialMinimum : 0), 0, std::max(0, in.calls));
    out.bottom = in.quickDial ? std::max(0, rest - out.list) : 0;
    return out;
}

// The callers in this class test each of the four functions before use, so an environment may
// leave them empty: no call screen is made, no group counts as present, no call counts as live and
// the message button does nothing.
DialPadTabView::Environment DialPadTabView::sdkEnvironment() {
    Environment environment;
    environment.tab = TabView::sdkEnvironment();
    environment.keypad = DialKeypad::sdkEnvironment();
    environment.makeCallProgressScreen = [] { return new CallProgressScreen; };
    environment.hasLiveCall = [] { return CallUtils::hasLiveCall(); };
    environment.hasCallGroup = [](const krel::string& callGroupId) {
        return static_cast<bool>(CallUtils::firstCallOfGroup(callGroupId));
    };
    environment.startConversation = [](const QString& number) {
        // No conversation screens exist yet; the keypad keeps its message button hidden meanwhile.
        if (auto s = krel::incident::log_info(KREL_LOCATION)) {
            s.message("A conversation was asked for from the keypad; messaging is not offered");
            s.add_field("Number", krel::qt::to_string(number));
        }
    };
    return environment;
}

// The base is initialised before the members, so environment.tab is read before the environment is
// moved from.
DialPadTabView::DialPadTabView(QWidget* parent, Environment environment)
    : TabView(parent, environment.tab), _environment(std::move(environment)) {
    setPageKind(PageKind::DialPad);
    createDialKeypad();
    createCallProgressScreen();
    createActiveCallsScreen(true);
    createCallTransferredScreen();
    setBackText(Rurezizer::translated("keypad"));
}

void DialPadTabView::createCallTransferredScreen() {
    auto* screen = new CallTransferredScreen;
    connect(screen, &CallTransferredScreen::callTransferredScreenOnClose, this,
            &DialPadTabView::callTransferredScreenClosed);
    // The function holds a bare pointer to the screen; setCallTransferredScreen replaces screen
    // and function together, so the two stay matched.
    setCallTransferredScreen(screen, [screen] { screen->refresh(); });
}

// The owned widgets go before the containers that hold them delete their children.
DialPadTabView::~DialPadTabView() {
    _callTransferredScreen.reset();
    _callProgressScreen.reset();
    // The filter is removed first so that events sent while the keypad is being destroyed do not
    // come back to eventFilter.
    if (_dialKeypad)
        _dialKeypad->removeEventFilter(this);
    _dialKeypad.reset();
}

void DialPadTabView::createDialKeypad() {
    _dialKeypad = std::make_unique<DialKeypad>(_environment.keypad);
    addToTopContainer(_dialKeypad.get());
    _dialKeypad->installEventFilter(this);
    connect(_dialKeypad.get(), &DialKeypad::onSendMessage, this, [this](const QString& number) {
        if (_environment.startConversation)
            _environment.startConversation(number);
    });
}

// With no factory, or one that returns null, the tab works without a call screen; this is why the
// other methods test _callProgressScreen before using it.
void DialPadTabView::createCallProgressScreen() {
    if (!_environment.makeCallProgressScreen)
        return;
    _callProgressScreen.reset(_environment.makeCallProgressScreen());
    CallProgressScreen* screen = _callProgressScreen.get();
    if (screen == nullptr)
        return;
    // Qt calls the receivers of one signal in the order they were connected: on close the details
    // pane is hidden before the main window hears of it.
    connect(screen, &CallProgressScreen::callScreenHidden, this, [this] {
        if (_dialKeypad)
            _dialKeypad->setFocus(Qt::OtherFocusReason);
    });
    // showCallGroup does not open the details pane itself; the pane opens when the screen reports
    // that it was configured.
    connect(screen, &CallProgressScreen::onConfiguredForCallGroup, this, &TabView::showDetails);
    connect(screen, &CallProgressScreen::callProgressScreenOnConfrenceCallCreated, this,
            [this](const krel::string& conferenceCallGroupId) {
                // A copy: showing the group may reconfigure the screen that lent the id.
                const krel::string id = conferenceCallGroupId;
                setCurrentCallGroup(id);
                showCallGroup(id);
            });
    connect(screen, &CallProgressBase::callProgressScreenOnClose, this, [this] { hideDetails(); });
    connect(screen, &CallProgressBase::callProgressSwitchToDialogLayout, this,
            &DialPadTabView::callProgressSwitchToDialogLayout);
    connect(screen, &CallProgressBase::callProgressScreenOnClose, this, &DialPadTabView::callProgressScreenOnClose);
    connect(screen, &CallProgressBase::callProgressShowCallProgressDialogForCall, this,
            &DialPadTabView::callProgressShowCallProgressDialogForCall);
    connect(screen, &CallProgressBase::callProgressScreenOnAcceptTransferOffered, this,
            &DialPadTabView::callProgressScreenOnAcceptTransferOffered);
    connect(screen, &CallProgressBase::callProgressScreenOnRejectTransferOffered, this,
            &DialPadTabView::callProgressScreenOnRejectTransferOffered);
    // The screen is the connection's context object, so the connection ends with it and the
    // captured pointer is not used afterwards.
    connect(this, &TabView::panelCollapsed, screen, [screen](TabView::Panel panel) {
        screen->onCollapsedPanel(static_cast<int>(panel));
    });
    connect(this, &DialPadTabView::applicationWindowMoved, screen, &CallProgressScreen::onApplicationWindowMoved);
    setDetailsWidget(screen, Rurezizer::translated("there_is_no_active_call"));
}

// A screen that holds the details pane is closed first, which gives the pane back to the call
// screen before the old screen is deleted. Null is accepted and leaves the tab without a
// transferred screen.
void DialPadTabView::setCallTransferredScreen(QWidget* screen, std::function<void()> refresh) {
    if (_callTransferredScreen && detailsWidget() == _callTransferredScreen.get())
        callTransferredScreenClosed();
    _callTransferredScreen.reset(screen);
    _refreshCallTransferredScreen = std::move(refresh);
    if (screen != nullptr)
        screen->hide();
}

// ---- the main window's operations -----------------------------------------------------------------

void DialPadTabView::adaptToScreenHeight(int screenHeight) {
    if (_callProgressScreen)
        _callProgressScreen->adaptToScreenHeight(screenHeight);
    updateLayout(height());
}

void DialPadTabView::showCallGroup(const krel::string& callGroupId) {
    // A group already on the screen is not configured again.
    if (!_callProgressScreen || _callProgressScreen->callGroupId().view() == callGroupId.view())
        return;
    _callProgressScreen->configureForCallGroup(callGroupId);
}

void DialPadTabView::showCallGroupIfPresent(const krel::string& callGroupId) {
    if (_environment.hasCallGroup && _environment.hasCallGroup(callGroupId))
        showCallGroup(callGroupId);
}

void DialPadTabView::selectCallGroup(const krel::string& callGroupId) {
    if (ActiveCallsScreen* list = activeCallsScreen())
        list->selectCallGroup(callGroupId);
}

void DialPadTabView::setCurrentCallGroup(const krel::string& callGroupId) {
    if (ActiveCallsScreen* list = activeCallsScreen())
        list->setCurrentCallGroupId(callGroupId);
}

// The transferred screen is filled first: when there is no transfer to show it closes at once,
// and the call screen is left as it was instead of being emptied for a pane that stays blank.
void DialPadTabView::showCallTransferredScreen() {
    if (!_callTransferredScreen)
        return;
    // Cleared before the refresh, because a refresh with nothing to show can emit the close signal
    // while it runs. callTransferredScreenClosed then sets the flag, and the test after the
    // refresh sees it.
    _callTransferredScreenClosed = false;
    if (_refreshCallTransferredScreen)
        _refreshCallTransferredScreen();
    if (_callTransferredScreenClosed)
        return;
    if (_callProgressScreen) {
        _callProgressScreen->hide();
        _callProgressScreen->reset();
    }
    replaceDetailsWidget(_callTransferredScreen.get());
    // Paired with the false in callTransferredScreenClosed; a way out that skipped it would leave
    // the details forced on.
    setAlwaysShowDetails(true);
    updateDetailsVisibility();
}

void DialPadTabView::hideCallTransferredScreen() {
    if (_callTransferredScreen)
        _callTransferredScreen->hide();
}

// Serves two cases, told apart by who holds the details pane. A close during filling only sets the
// flag and hides the screen; a close after showing also gives the pane back and, in the collapsed
// layout, goes back as the back button does.
void DialPadTabView::callTransferredScreenClosed() {
    _callTransferredScreenClosed = true;
    // Closed before it took the pane: the tab stays as the user left it.
    if (!_callTransferredScreen || detailsWidget() != _callTransferredScreen.get()) {
        hideCallTransferredScreen();
        return;
    }
    if (_callProgressScreen)
        replaceDetailsWidget(_callProgressScreen.get());
    setAlwaysShowDetails(false);
    updateDetailsVisibility();
    if (_callTransferredScreen)
        _callTransferredScreen->hide();
    if (isCollapsed())
        on_backButton_clicked();
}

void DialPadTabView::setNumber(const QString& number) {
    if (_dialKeypad)
        _dialKeypad->setNumber(number);
}

void DialPadTabView::setEmptyDetailsText(const QString& text) {
    if (EmptyDetailsView* placeholder = emptyDetailsView())
        placeholder->setDescription(text);
}

// ---- heights --------------------------------------------------------------------------------------

int DialPadTabView::keypadHeight() const {
    // The minimum hint, not the present height, so the result does not depend on what an earlier
    // pass gave the keypad.
    return _dialKeypad ? _dialKeypad->minimumSizeHint().height() : 0;
}

void DialPadTabView::updateLayout(int available) {
    QWidget* panel = leftPanel();
    // Only the outermost pass switches painting off and on. Changing heights can resize widgets
    // and start a pass within this one, which would otherwise turn updates back on halfway.
    if (_layoutUpdateDepth == 0)
        panel->setUpdatesEnabled(false);
    ++_layoutUpdateDepth;

    LeftPaneInput input;
    input.available = available;
    input.keypad = keypadHeight();
    input.calls = activeCallsHeight();
    // No quick-dial list exists yet: the bottom area stays empty.
    input.quickDial = false;
    input.quickDialMinimum = 0;
    QWidget* bar = searchBarAndComposeContainer();
    // isHidden is true only for a bar hidden explicitly, so a bar inside a tab not yet on screen
    // still counts. The larger of hint and height is reserved, as the bar may be taller than its
    // hint.
    input.bar = bar->isHidden() ? 0 : std::max(bar->minimumSizeHint().height(), bar->height());
    const LeftPaneHeights heights = leftPaneHeights(input);

    setTopContainerHeight(heights.top);
    // Without quick dial the spacer expands and takes the height left under the calls list. A
    // changed spacer takes effect only once its layout is invalidated, which happens below.
    leftPanelSpacer()->changeSize(0, 0, QSizePolicy::Ignored,
                                  input.quickDial ? QSizePolicy::Ignored : QSizePolicy::Expanding);
    bottomContainer()->setVisible(input.quickDial);
    setListContainerHeight(heights.list);
    bottomContainer()->setFixedHeight(heights.bottom);

    if (QLayout* layout = panel->layout()) {
        layout->invalidate();
        layout->activate();
    }
    --_layoutUpdateDepth;
    if (_layoutUpdateDepth == 0) {
        panel->setUpdatesEnabled(true);
        panel->update();
    }
}

void DialPadTabView::activeCallsListViewOnActiveCallCountChanged(int activeCallsCount, int activeCallsHeaderCount) {
    // The base handles the new counts before the pass asks for the list's height.
    TabView::activeCallsListViewOnActiveCallCountChanged(activeCallsCount, activeCallsHeaderCount);
    updateLayout(height());
}

void DialPadTabView::on_backButton_clicked() {
    TabView::on_backButton_clicked();
    updateLayout(height());
}

void DialPadTabView::resizeEvent(QResizeEvent* event) {
    TabView::resizeEvent(event);
    updateLayout(event->size().height());
}

bool DialPadTabView::eventFilter(QObject* watched, QEvent* event) {
    // Qt sends a widget LayoutRequest when its layout needs redoing, so this catches a keypad
    // whose wanted height changed without the tab being resized.
    if (watched == _dialKeypad.get() && event->type() == QEvent::LayoutRequest)
        queueLayoutCheck();
    return TabView::eventFilter(watched, event);
}

// A burst of layout requests from the keypad comes down to one check once they are handled.
void DialPadTabView::queueLayoutCheck() {
    if (_layoutUpdateQueued)
        return;
    _layoutUpdateQueued = true;
    QTimer::singleShot(0, this, [this] {
        // Cleared before the check, so that a request arriving during the pass can queue another
        // check.
        _layoutUpdateQueued = false;
        // Equal heights end the chain: a layout request caused by the pass itself finds nothing to
        // do and starts no further pass.
        if (isVisible() && keypadHeight() != topContainer()->height())
            updateLayout(height());
    });
}

// ---- show and hide --------------------------------------------------------------------------------

void DialPadTabView::hideEvent(QHideEvent* event) {
    // The cast gives null when the focus is on anything but a line edit, which also forgets an
    // earlier one. The QPointer turns null if the edit is deleted while the tab is hidden.
    _lastFocusedNumberEdit = qobject_cast<QLineEdit*>(focusWidget());
    QWidget::hideEvent(event);
}

void DialPadTabView::showEvent(QShowEvent*) {
    // The remembered edit comes first. Failing that, the keypad takes the focus, but not during a
    // live call, when the focus is left where it is.
    if (_lastFocusedNumberEdit) {
        _lastFocusedNumberEdit->setFocus(Qt::OtherFocusReason);
    } else if (_dialKeypad && !(_environment.hasLiveCall && _environment.hasLiveCall()) && !_dialKeypad->hasFocus()) {
        _dialKeypad->setFocus(Qt::OtherFocusReason);
    }
    updateLayout(height());
    // Runs once control returns to the event loop; the tab may be hidden again by then, so
    // adaptToOwnScreen checks visibility itself.
    QTimer::singleShot(0, this, [this] { adaptToOwnScreen(); });
}

void DialPadTabView::adaptToOwnScreen() {
    if (!isVisible() || width() <= 0 || height() <= 0)
        return;
    const QScreen* shownOn = screen();
    // With no screen known, the tab's own height stands in for the screen's.
    const int screenHeight = shownOn != nullptr ? shownOn->geometry().height() : height();
    if (_callProgressScreen)
        _callProgressScreen->adaptToScreenHeight(screenHeight);
    updateLayout(height());
}

// ---- bringing the keypad back ---------------------------------------------------------------------

// In the two-pane layout the keypad shows anyway.
void DialPadTabView::goBackToKeypad() {
    if (!isCollapsed())
        return;
    // The current group is cleared before going back, so the list no longer has one when the
    // keypad's panel returns.
    setCurrentCallGroup(krel::string());
    on_backButton_clicked();
}

void DialPadTabView::onRedirectStateChanged(Call::Redirection::Callbacks::StateChangeData data) {
    // Other redirect states leave the layout alone.
    if (data.state == Call::Redirection::RedirectState::SourceAssigned())
        goBackToKeypad();
}

void DialPadTabView::onCallMarkedToAddNewCall(CallEventPointer) {
    goBackToKeypad();
    // Reached in the two-pane layout too, where goBackToKeypad returns early, so the focus moves
    // to the keypad in both layouts.
    if (_dialKeypad)
        _dialKeypad->setFocus(Qt::OtherFocusReason);
}

void DialPadTabView::onSettingsChanged() {
    TabView::onSettingsChanged();
}

// The back button goes just before the call screen's record button, where the user meets it first
// among the call's controls.
QList<QWidget*> DialPadTabView::insertBackButton(QList<QWidget*> widgets) const {
    QWidget* record = findChild<QWidget*>(QStringLiteral("recordCallButton"));
    // A record button that is missing or not in the list gives -1, and the base class chooses the
    // place. Otherwise the list [mute, record, hold] becomes [mute, back, record, hold].
    const qsizetype at = record != nullptr ? widgets.indexOf(record) : -1;
    if (at < 0)
        return TabView::insertBackButton(std::move(widgets));
    widgets.insert(at, static_cast<QWidget*>(backButton()));
    return widgets;
}
