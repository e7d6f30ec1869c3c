// The side panel's badges (each tab button's count, the overflow button's sum of the hidden ones)
// and moving the keyboard focus between the window's areas.
#include "Gui/MainApplicationScreen.h"
#include "Gui/TabView/TabView.h"

#include "Gui/Translation.h"
#include "Services/Accessibility/AccessibilityService.h"
#include "krel_incident.h"
#include "shared/Badges/BadgeManager.h"
#include "shared/SdkServiceHolder.h"

#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QToolButton>

#include <algorithm>

using Rurezizer::Accessibility::FocusScopeControl;
using Rurezizer::Accessibility::FocusScopeId;

// The application-wide keyboard focus, null when none of its widgets has it. ServiceFocusControl
// keeps this implementation, so the Tab handling compares against the real keyboard focus even
// when scopes come from the service.
QWidget* FocusScopeControl::focusedWidget() const {
    return QApplication::focusWidget();
}

namespace {

// Moving between the areas through the accessibility service: the service holds the accessibility
// focus, and its timer brings the keyboard focus after it.
class ServiceFocusControl final : public FocusScopeControl {
public:
    // Keeps only a reference: the caller must hold the service alive for as long as this object is
    // used.
    explicit ServiceFocusControl(Rurezizer::Accessibility::AccessibilityService& service) : _service(service) {}
    krel::optional<FocusScopeId> currentFocusScope() override { return _service.getCurrentFocusScope(); }
    bool activateFocusScope(FocusScopeId scope) override { return _service.activateFocusScope(scope); }
    void focusWidget(QWidget* widget) override { _service.setFocusedWidget(widget); }

private:
    Rurezizer::Accessibility::AccessibilityService& _service;
};

// Zero and negative counts give an empty text, 99 gives "99" and 100 gives "99+".
QString badgeText(int count) {
    return count <= 0 ? QString() : count < 100 ? QString::number(count) : QStringLiteral("99+");
}

} // namespace

void MainApplicationScreen::subscribeBadges() {
    const auto badges = Rurezizer::SdkServiceHolder::get<Rurezizer::BadgeManager>().lock();
    if (!badges)
        return;
    // The guarded pointer turns null when the window is destroyed, so a late callback does
    // nothing.
    const QPointer<MainApplicationScreen> self(this);
    add(badges->addBadgeCountChangeCallback([self] {
        if (self)
            self->refreshTabBadges();
    }));
}

void MainApplicationScreen::refreshTabBadges() {
    BadgeUtils::SdkCounts counts;
    refreshTabBadges(counts);
}

void MainApplicationScreen::refreshTabBadges(BadgeUtils::Counts& counts) {
    // The history page shows calls alone while messages are not ready: the recents mode is 1.
    const std::int32_t historyMode = 1;
    for (TabButton* button : tabButtons)
        button->setNotificationCount(BadgeUtils::tabBadgeCount(button->tabType(), button->tabId().view(), historyMode, counts));
    // Must follow the loop: the sum is read back from the counts just set on the buttons.
    updateKebabBadge();
    // The application's own badge number has no place on this desktop (the toolkit offers none).
}

// Qt creates the overflow button inside the tool bar and offers no accessor for it, so it is found
// by its internal object name. Callers must expect null.
QToolButton* MainApplicationScreen::kebabButton() const {
    return topToolBar ? topToolBar->findChild<QToolButton*>(QStringLiteral("qt_toolbar_ext_button")) : nullptr;
}

// Called from updateKebabBadge() when there is no badge yet or it sits on another button. The
// label is a child of the button and is destroyed with it. Installing the filter on the tool bar
// again is harmless, as Qt keeps one entry per filter object.
void MainApplicationScreen::setupKebabButton(QToolButton* kebab) {
    kebabBadge = new QLabel(kebab);
    kebabBadge->setObjectName(QStringLiteral("kebabBadge"));
    kebabBadge->setFixedSize(24, 24);
    kebabBadge->move(54, 0);
    kebabBadge->setAutoFillBackground(false);
    kebabBadge->setAlignment(Qt::AlignCenter);
    kebabBadge->setStyleSheet(QStringLiteral("QLabel {background-color: #e53935; color: white; border-radius: 12px; "
                                             "min-height: 24px; min-width: 24px; font-size: 8pt; }"));
    kebabBadge->setText(QStringLiteral("0"));
    kebabBadge->show();
    const QString tip = Rurezizer::translated("access_additional_tab_btns");
    kebab->setToolTip(tip);
    kebab->setAccessibleName(tip);
    // The hidden tabs are known again whenever the kebab is pressed, the window resized (resizeEvent)
    // or the tool bar shown.
    watchedKebab = kebab;
    kebab->installEventFilter(this);
    topToolBar->installEventFilter(this);
}

// Only observes: both events go on to their targets. A filter runs before the watched object, so
// on a press the hidden tabs are collected before the button reacts and the layout changes.
bool MainApplicationScreen::eventFilter(QObject* watched, QEvent* event) {
    if (watched == watchedKebab.data() && event->type() == QEvent::MouseButtonPress) {
        rebuildOverflowTabs();
    } else if (watched == topToolBar.data() && event->type() == QEvent::Show) {
        rebuildOverflowTabs();
        updateKebabBadge();
    }
    return QMainWindow::eventFilter(watched, event);
}

void MainApplicationScreen::rebuildOverflowTabs() {
    // When the tool bar is wider than the space beside the central widget, the previous list is
    // kept. In a window 1000 wide with a central widget of 920, a bar of 80 is read again while
    // one of 160 is not, since its buttons no longer tell which were hidden.
    if (!topToolBar || !topToolBar->isVisible() || !ui->centralwidget ||
        topToolBar->width() > width() - ui->centralwidget->width())
        return;
    overflowTabButtons.clear();
    for (QAction* action : topToolBar->actions()) {
        auto* button = qobject_cast<TabButton*>(topToolBar->widgetForAction(action));
        // A visible action with a hidden button is a tab the bar had no room for; a tab whose own
        // action is invisible does not count as overflow.
        if (button != nullptr && action->isVisible() && button->isHidden())
            overflowTabButtons.append(button);
    }
}

void MainApplicationScreen::updateKebabBadge() {
    QToolButton* kebab = kebabButton();
    if (kebab == nullptr)
        return;
    if (!kebabBadge || kebabBadge->parent() != kebab)
        setupKebabButton(kebab);
    if (!topToolBar->isVisible())
        return;
    const int panelWidth = width() - (ui->centralwidget ? ui->centralwidget->width() : 0);
    long long sum = 0;
    for (QAction* action : topToolBar->actions()) {
        auto* button = qobject_cast<TabButton*>(topToolBar->widgetForAction(action));
        if (button == nullptr)
            continue;
        // A button counts as shown only if it starts inside the panel. With a panel 80 wide, a
        // visible button at x 80 is not shown and its count goes into the sum.
        const bool shown = button->isVisible() && button->x() < panelWidth;
        // A button not counted yet holds -1: it adds nothing.
        const int count = std::max(button->notificationCount(), 0);
        // The two branches exclude each other, so a button is added at most once. The second
        // covers tabs remembered as hidden that are visible at the moment because the bar is
        // expanded.
        if (action->isVisible() && !shown)
            sum += count;
        else if (overflowTabButtons.contains(QPointer<TabButton>(button)))
            sum += count;
    }
    // Capped before narrowing to int; 1000 is still beyond 99, so the text remains "99+".
    const int total = static_cast<int>(std::min<long long>(sum, 1000));
    kebabBadge->setVisible(total > 0);
    kebabBadge->setText(badgeText(total));
}

// ---- focus --------------------------------------------------------------------------------------

QList<QWidget*> MainApplicationScreen::sideBarFocusList() const {
    QList<QWidget*> out;
    for (TabButton* button : tabButtons)
        out.append(button);
    if (QToolButton* kebab = kebabButton())
        out.append(kebab);
    if (bottomToolBar) {
        QList<SidePanelButton*> lower = bottomToolBar->findChildren<SidePanelButton*>();
        // findChildren() follows the object tree, not the screen, so the buttons are ordered top
        // to bottom. Global coordinates make them comparable under different parents, and the
        // stable sort keeps the found order at equal heights.
        std::stable_sort(lower.begin(), lower.end(), [](const QWidget* a, const QWidget* b) {
            return a->mapToGlobal(QPoint()).y() < b->mapToGlobal(QPoint()).y();
        });
        for (SidePanelButton* button : lower)
            out.append(button);
    }
    return out;
}

QList<QWidget*> MainApplicationScreen::paneFocusList(FocusScopeId scope) const {
    QWidget* view = currentTabView();
    if (view == nullptr)
        return {};
    // A tab page has its list and its details panes.
    if (const auto* page = qobject_cast<const TabView*>(view)) {
        if (scope == FocusScopeId::MasterPane)
            return page->listPanelAccessibilityWidgets();
        if (scope == FocusScopeId::DetailsPane)
            return page->detailsPanelAccessibilityWidgets();
        return {};
    }
    // Any other page has a single pane, the master one: its widgets in focus order.
    if (scope != FocusScopeId::MasterPane)
        return {};
    QList<QWidget*> out;
    // The focus chain is a ring through the whole window, so the walk ends on returning to the
    // page, and widgets outside the page are skipped.
    for (QWidget* w = view->nextInFocusChain(); w != nullptr && w != view; w = w->nextInFocusChain())
        if (view->isAncestorOf(w))
            out.append(w);
    return out;
}

// Leaves only widgets that can take the focus now, each once. handleFocusNavigationKey() relies on
// this: a hidden or disabled widget at either end would keep Tab from ever being seen at the edge.
// Other scopes give an empty list.
QList<QWidget*> MainApplicationScreen::focusListOfScope(FocusScopeId scope) const {
    QList<QWidget*> candidates;
    if (scope == FocusScopeId::SideBar)
        candidates = sideBarFocusList();
    else if (scope == FocusScopeId::MasterPane || scope == FocusScopeId::DetailsPane)
        candidates = paneFocusList(scope);
    QList<QWidget*> out;
    for (QWidget* w : candidates)
        if (w != nullptr && w->isVisible() && w->isEnabled() && w->focusPolicy() != Qt::NoFocus && !out.contains(w))
            out.append(w);
    return out;
}

// Returns true only when another scope was activated and the event accepted; on false the key is
// left to the usual handling. Plain Tab leaves an area only from its last widget and backward Tab
// from its first, while Control leaves from anywhere.
bool MainApplicationScreen::handleFocusNavigationKey(QKeyEvent* event, FocusScopeControl& control) {
    if (event == nullptr || (event->key() != Qt::Key_Tab && event->key() != Qt::Key_Backtab))
        return false;
    const bool backward = event->key() == Qt::Key_Backtab || (event->modifiers() & Qt::ShiftModifier);
    const bool jump = event->modifiers() & Qt::ControlModifier;
    const krel::optional<FocusScopeId> scope = control.currentFocusScope();
    if (!scope)
        return false;
    const QList<QWidget*> list = focusListOfScope(*scope);
    if (list.isEmpty())
        return false;
    if (!jump) {
        // A focused widget outside the list gives -1, and the key is left alone. In a list of
        // four, forward acts at index 3 and backward at index 0.
        const qsizetype at = list.indexOf(control.focusedWidget());
        if (at < 0 || (backward ? at != 0 : at != list.size() - 1))
            return false;
    }
    static constexpr FocusScopeId cycle[] = {FocusScopeId::SideBar, FocusScopeId::MasterPane, FocusScopeId::DetailsPane};
    int index = -1;
    for (int i = 0; i < 3; ++i)
        if (cycle[i] == *scope)
            index = i;
    // Scopes that refuse activation are passed over. From the master pane (1) forward tries 2, 0,
    // 1 and backward 0, 2, 1; the third step is the starting scope itself. Adding 3 keeps the
    // backward remainder from going negative.
    for (int step = 1; step <= 3; ++step) {
        // From a scope outside the cycle the search starts at the side bar.
        const int next = index < 0 ? (step - 1) : (backward ? (index - step + 3) % 3 : (index + step) % 3);
        const FocusScopeId candidate = cycle[next];
        if (!control.activateFocusScope(candidate))
            continue;
        // Stepping backward continues from the end of the area entered, so its last widget gets
        // the focus. Forward steps and jumps keep whatever activation chose.
        if (backward && !jump) {
            const QList<QWidget*> target = focusListOfScope(candidate);
            if (!target.isEmpty())
                control.focusWidget(target.last());
        }
        event->accept();
        return true;
    }
    return false;
}

void MainApplicationScreen::setupAccessibilityOverlay() {
    using Rurezizer::Accessibility::AccessibilityService;
    const krel::shared_ptr<AccessibilityService> service = Rurezizer::SdkServiceHolder::get<AccessibilityService>().lock();
    if (!service || !service->isAccessibilityNavigationEnabled())
        return;
    service->setRootWidget(this, krel::optional<AccessibilityService::KeyMap>());
    const QPointer<MainApplicationScreen> self(this);
    // The service gets functions instead of fixed lists, so each call reflects the current buttons
    // and page, and yields an empty list once the window is gone. These lists are not filtered as
    // in focusListOfScope().
    add(service->addFocusList(FocusScopeId::SideBar, [self] { return self ? self->sideBarFocusList() : QList<QWidget*>(); }));
    for (const FocusScopeId pane : {FocusScopeId::MasterPane, FocusScopeId::DetailsPane})
        add(service->addFocusList(pane, [self, pane] { return self ? self->paneFocusList(pane) : QList<QWidget*>(); }));
    service->activateFocusScope(FocusScopeId::MasterPane);
    // A strong pointer captured in a listener that the service itself holds would keep the service
    // alive through its own listener.
    const krel::weak_ptr<AccessibilityService> weak(service);
    add(service->addKeyPressListener([self, weak](QKeyEvent* event) {
        const krel::shared_ptr<AccessibilityService> live = weak.lock();
        if (!self || !live)
            return;
        // Lives for this one key press; the locked pointer above keeps the service alive
        // meanwhile. The result is not needed, as a handled event is already marked accepted.
        ServiceFocusControl control(*live);
        self->handleFocusNavigationKey(event, control);
    }));
}
