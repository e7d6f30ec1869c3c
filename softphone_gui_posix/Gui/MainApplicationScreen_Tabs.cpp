// The side panel of the main window (its two tool bars and the tab buttons), the page switch every
// caller goes through, and finding tab buttons by kind.
#include "Gui/MainApplicationScreen.h"

#include "Gui/ActiveCalls/ActiveCallsScreen.h"
#include "Gui/Dialpad/DialKeypad.h"
#include "Gui/Common/SidePanelButton/SidePanelButton.h"
#include "Gui/Common/TabButton/TabButton.h"
#include "Gui/Common/ToolBar/ToolBar.h"
#include "Gui/Translation.h"
#include "Qt/krel_qt_string.h"
#include "krel_incident.h"

#include <QAction>
#include <QHBoxLayout>
#include <QLayout>
#include <QPointer>
#include <QPainter>
#include <QPixmap>
#include <QToolBar>
#include <QVBoxLayout>

namespace {

// The location is a default argument, so it is taken where logDebug is called and the log names
// the caller.
void logDebug(const char* text, krel::location where = krel::location::current()) {
    if (auto s = krel::incident::log_debug(where))
        s.message(krel::string_ref(text));
}

// Alignment is set on the items present at this moment. Both setup methods therefore call it after
// their last addWidget; a widget added later would keep its default alignment.
void centreItems(QToolBar& toolBar) {
    if (QLayout* layout = toolBar.layout())
        for (int i = 0; i < layout->count(); ++i)
            if (QLayoutItem* item = layout->itemAt(i))
                item->setAlignment(Qt::AlignHCenter);
}

// A place of the side panel that another part of the window fills (the company avatar, the
// signed-in account's panel): empty, it takes no room.
QWidget* makeSlot(const char* name, const MainApplicationScreen::WidgetFactory& factory, QPointer<QWidget>& made) {
    // Has no parent yet: the tool bar takes it over in addWidget and destroys it with itself.
    auto* slot = new QWidget;
    slot->setObjectName(QString::fromLatin1(name));
    auto* layout = new QVBoxLayout(slot);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    // The factory gets the slot as the parent for its widget. An empty factory, or one that
    // returns null, leaves the slot empty and `made` null.
    made = factory ? factory(slot) : nullptr;
    if (made)
        layout->addWidget(made);
    return slot;
}

// The side panel's own marks, drawn rather than taken from the icon theme: looking an icon up in the
// theme's folders is the slowest part of building the panel.
QIcon drawnIcon(bool bell) {
    // Twice the 24 pixels that makeSidePanelButton asks for, so the icon is scaled down rather
    // than up.
    QPixmap picture(48, 48);
    // A new pixmap has undefined contents, so it is cleared before anything is drawn.
    picture.fill(Qt::transparent);
    QPainter painter(&picture);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(QColor(0x54, 0x5e, 0x6a), 4));
    painter.setBrush(Qt::NoBrush);
    if (bell) {
        // Do not disturb: a circle with a bar.
        painter.drawEllipse(6, 6, 36, 36);
        painter.drawLine(14, 24, 34, 24);
    } else {
        // Settings: three sliders.
        for (int i = 0; i < 3; ++i) {
            // The lines lie at y 12, 24 and 36, with their knobs at x 14, 24 and 34, so the knobs
            // step down to the right.
            const int y = 12 + 12 * i;
            painter.drawLine(8, y, 40, y);
            painter.setBrush(QColor(0x54, 0x5e, 0x6a));
            painter.drawEllipse(QPoint(14 + 10 * i, y), 4, 4);
            painter.setBrush(Qt::NoBrush);
        }
    }
    return QIcon(picture);
}

// The minimum, the maximum and the fixed policy together hold the button at 40 by 40 whatever the
// tool bar's layout offers. It is returned without a parent, for the tool bar to take over.
SidePanelButton* makeSidePanelButton(const char* name, bool bell, const char* tooltipKey,
                                     const char* accessibleKey) {
    auto* button = new SidePanelButton;
    button->setObjectName(QString::fromLatin1(name));
    button->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    button->setMinimumSize(40, 40);
    button->setMaximumSize(40, 40);
    button->setIconSize(QSize(24, 24));
    button->setIcon(drawnIcon(bell));
    button->setFlat(true);
    button->setTitle(Rurezizer::translated(tooltipKey));
    button->setAccessibleName(Rurezizer::translated(accessibleKey));
    return button;
}

} // namespace

// Builds the keypad page once; further calls return while it exists. The environment's hooks must
// be in place before it is moved into the view.
void MainApplicationScreen::createDialPadTabView() {
    if (dialPadTabView)
        return;
    DialPadTabView::Environment environment = DialPadTabView::sdkEnvironment();
    environment.keypad.placeCall = [this](const QString& number, const QString&) {
        initiateCall(number, CallUtils::CallSource::Keypad());
    };
    // The list lives as long as the window; the calls side that shows a picked group comes later.
    environment.tab.makeActiveCallsScreen = [this] {
        ActiveCallsScreen::Actions actions = ActiveCallsScreen::sdkActions();
        // The shower is looked up when a group is picked, not when the screen is made, so it can
        // be set later; until then a pick does nothing.
        actions.showCallGroup = [this](const krel::string& callGroupId) {
            if (callGroupShower)
                callGroupShower(callGroupId);
        };
        return new ActiveCallsScreen(ActiveCallsModel::sdkSource(), std::move(actions));
    };
    dialPadTabView = new DialPadTabView(this, std::move(environment));
    dialPadTabView->setObjectName(QStringLiteral("dialPadTabView"));
    dialKeypad = dialPadTabView->dialKeypad();
    connect(this, &MainApplicationScreen::applicationWindowMoved, dialPadTabView.data(),
            &DialPadTabView::applicationWindowMoved);
    // Stays hidden until switchToLayout puts it into the container, otherwise it would show as a
    // loose child of the window.
    dialPadTabView->hide();
}

// Rebuilds the list of buttons from the tab service's kinds, in their order. Kinds skipped here
// have no button, so findTabButton returns null for messages and switchToTabOfType reports failure
// for them.
void MainApplicationScreen::createTabButtons() {
    for (TabButton* button : tabButtons)
        button->deleteLater();
    // Cleared at once although the buttons go later, so that lookups cannot return one that is
    // about to be deleted.
    tabButtons.clear();
    for (Tab::Type kind : tabService.tabKinds()) {
        kind = Tab::normalized(kind);
        const krel::string_ref name = Tab::typeName(kind);
        if (kind == Tab::Type::messages()) {
            // Messaging is not built yet, so it is never ready.
            logDebug("Message tab required but not supported");
            continue;
        }
        if (Tab::isBrowser(kind)) {
            if (auto s = krel::incident::log_error(KREL_LOCATION))
                s.message("Browser tabs not found in preferences");
            continue;
        }
        // The button has no parent until setupTopToolBar adds it to the bar.
        tabButtons.append(new TabButton(kind, krel::string(name), Tab::title(kind), QString()));
    }
    // Without this, a right click would bring up QMainWindow's own menu, where the user could hide
    // the tool bars.
    setContextMenuPolicy(Qt::NoContextMenu);
}

void MainApplicationScreen::setupTopToolBar() {
    // Must come before the old bar is deleted. That bar owns the buttons added to it and destroys
    // them, while createTabButtons still calls deleteLater on them; Qt drops a pending deletion
    // when the object is destroyed sooner.
    createTabButtons();
    delete topToolBar.data();
    topToolBar = new ToolBar(this);
    topToolBar->setObjectName(QStringLiteral("MainApplicationTopToolBar"));
    topToolBar->setOrientation(Qt::Vertical);
    topToolBar->setMovable(false);
    topToolBar->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
    companyAvatarSlot = makeSlot("companyAvatarSlot", companyAvatarFactory, companyAvatar);
    topToolBar->addWidget(companyAvatarSlot);
    for (TabButton* button : tabButtons) {
        QAction* action = topToolBar->addWidget(button);
        // Positions in toolbarActions are fixed: 0 do-not-disturb, 1 conferencing, 2
        // jaxter_messaging, 3 settings. The other tabs' actions are not kept.
        if (button->tabType() == Tab::Type::conferencing())
            toolbarActions[1] = action;
        else if (button->tabType() == Tab::Type::jaxter_messaging())
            toolbarActions[2] = action;
        // The handler finds its button through sender(), so one slot serves all tabs.
        connect(button, &TabButton::buttonClicked, this, &MainApplicationScreen::onTabButtonClicked);
    }
    // Inserting before the bottom bar keeps the tabs above it when the top bar alone is rebuilt;
    // adding it would put it underneath.
    if (bottomToolBar)
        insertToolBar(bottomToolBar, topToolBar);
    else
        addToolBar(Qt::LeftToolBarArea, topToolBar);
    centreItems(*topToolBar);
    refreshTabBadges();
}

// May run before or after setupTopToolBar: this bar is added at the end of the left area, and the
// top bar inserts itself before it when it is already there.
void MainApplicationScreen::setupBottomToolBar() {
    delete bottomToolBar.data();
    bottomToolBar = new QToolBar;
    bottomToolBar->setObjectName(QStringLiteral("MainApplicationBottomToolBar"));
    bottomToolBar->setOrientation(Qt::Vertical);
    bottomToolBar->setMovable(false);
    bottomToolBar->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    // The spacer takes up the free height and pushes the buttons after it to the lower end of the
    // bar.
    auto* spacer = new QWidget;
    spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    spacer->setMinimumHeight(0);
    bottomToolBar->addWidget(spacer);

    // Normally the old bar has taken the button with it and the pointer is already null, which
    // makes this delete do nothing. It matters when the button had been moved out of that bar.
    delete dndButton.data();
    dndButton = makeSidePanelButton("doNotDisturbButton", true, "do_not_disturb", "access_do_not_disturb_button");
    connect(dndButton, &QPushButton::clicked, this, &MainApplicationScreen::dndClicked);
    toolbarActions[0] = bottomToolBar->addWidget(dndButton);

    delete settingsButton.data();
    settingsButton = makeSidePanelButton("settingsButton", false, "edit_program_settings", "access_app_settings_button");
    settingsButton->setBadgeVisible(false);
    connect(settingsButton, &QPushButton::clicked, this, [this] { showSettingsScreen(QString(), 0); });
    toolbarActions[3] = bottomToolBar->addWidget(settingsButton);

    loggedUserInfoSlot = makeSlot("loggedUserInfoSlot", loggedUserInfoFactory, loggedUserInfo);
    bottomToolBar->addWidget(loggedUserInfoSlot);
    addToolBar(Qt::LeftToolBarArea, bottomToolBar);
    centreItems(*bottomToolBar);
}

// The action is recognised by its data read as text: "6" opens the settings, and a null action or
// other data is ignored.
void MainApplicationScreen::onOptionsMenuItemTapped(QAction* menuAction) {
    if (menuAction != nullptr && menuAction->data().toString() == QStringLiteral("6"))
        showSettingsScreen(QString(), 0);
}

// Works as a slot of a tab button. Called directly it has no sender, so switchToTabImpl receives
// null, logs an error and changes nothing.
void MainApplicationScreen::onTabButtonClicked() {
    switchToTabImpl(qobject_cast<TabButton*>(sender()));
    // Marked after the switch, when the history already holds the layout just opened.
    if (CallUtils::hasLiveCall())
        navigationHistory->setMarked(true);
}

// True means that a layout was found and requested. A null button, the invalid kind and a kind
// without a layout are logged and leave the page as it is.
bool MainApplicationScreen::switchToTabImpl(TabButton* tabButton) {
    if (tabButton == nullptr) {
        if (auto s = krel::incident::log_error(KREL_LOCATION))
            s.message("Switch to tab called with invalid argument");
        return false;
    }
    if (auto s = krel::incident::log_info(KREL_LOCATION)) {
        s.message("User selected application tab to open");
        s.add_field("Tab clicked", Tab::typeName(tabButton->tabType()));
    }
    const Tab::Type kind = tabButton->tabType();
    const krel::optional<ScreenLayout> layout = kind == Tab::Type::invalid() ? krel::optional<ScreenLayout>()
                                                                             : Tab::layoutFor(kind);
    if (!layout) {
        if (auto s = krel::incident::log_error(KREL_LOCATION))
            s.message("Invalid tab type").add_field("Tab title", Tab::typeName(kind));
        return false;
    }
    // Passed on as the user's choice even when the call came from switchToTabOfType rather than a
    // click.
    switchToLayout(*layout, tabButton, true);
    return true;
}

// The window comes to the front even if no tab of this kind exists and the result is false.
bool MainApplicationScreen::switchToTabOfType(Tab::Type kind) {
    bringApplicationToFront();
    return switchToTabImpl(findTabButton(kind));
}

// The request goes to the navigation history first, and the layout is then read back from it, so
// the history decides which page and tab result. Layouts without a page of their own leave the
// container empty and affect the tab selection alone.
void MainApplicationScreen::switchToLayout(ScreenLayout requested, TabButton* tabButton, bool userInitiated) {
    navigationHistory->setCurrentScreenLayout(requested, userInitiated);
    QList<QWidget*> pages;
    if (dialPadTabView)
        pages.append(dialPadTabView);
    // A widget can hold one layout, and a new one is not installed while the old is there.
    // Deleting the layout leaves its widgets alive as children of the container.
    if (QLayout* old = ui->tabViewContainer->layout())
        delete old;

    QWidget* page = nullptr;
    TabButton* selected = nullptr;
    switch (navigationHistory->currentScreenLayout()) {
    case ScreenLayout::DialPad:
    case ScreenLayout::DialPadCall:
        page = dialPadTabView;
        selected = findTabButton(Tab::Type::keypad());
        break;
    case ScreenLayout::Browser:
        // Without a button the last web tab stays current, so returning to the browser selects the
        // same tab again.
        if (tabButton != nullptr)
            currentWebTab = Tab::typeFromTextOrInvalid(tabButton->tabId().view());
        // Looked up by id, since findTabButton would return the first browser tab whichever one
        // was meant.
        selected = findTabButtonById(currentWebTab);
        break;
    case ScreenLayout::Conferencing:
        currentWebTab = Tab::Type::conferencing();
        selected = findTabButton(Tab::Type::conferencing());
        break;
    case ScreenLayout::JaxterMessaging:
        currentWebTab = Tab::Type::jaxter_messaging();
        selected = findTabButton(Tab::Type::jaxter_messaging());
        break;
    case ScreenLayout::Contacts:
        selected = findTabButton(Tab::Type::contacts());
        break;
    case ScreenLayout::History:
        selected = findTabButton(Tab::Type::history());
        break;
    // Has no tab button, so `selected` stays null and the last branch below clears the selection.
    case ScreenLayout::GroupChat:
        break;
    case ScreenLayout::Messages:
        selected = findTabButton(Tab::Type::messages());
        break;
    case ScreenLayout::CallLog:
        selected = findTabButton(Tab::Type::server_history());
        break;
    }

    auto* layout = new QHBoxLayout(ui->tabViewContainer);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(2);
    if (page != nullptr) {
        layout->addWidget(page);
        page->show();
        page->raise();
    }
    // Hides pages that are not in front: they remain children of the container and would otherwise
    // stay visible without a layout.
    for (QWidget* other : pages)
        if (other != page)
            other->hide();
    // The result of a transfer shows when the keypad tab comes to the front, until it closes.
    if (dialPadTabView && page == dialPadTabView)
        dialPadTabView->showCallTransferredScreen();
    else if (dialPadTabView)
        dialPadTabView->hideCallTransferredScreen();

    if (selected != nullptr) {
        for (TabButton* button : tabButtons)
            button->setSelected(button == selected);
    } else {
        // With no matching button the others are deselected, but the keypad's button keeps
        // whatever state it had.
        for (TabButton* button : tabButtons)
            if (button->tabType() != Tab::Type::keypad())
                button->setSelected(false);
    }
}

// Either of the two general browser kinds matches any browser tab, and the first in panel order
// wins. Other kinds must match exactly; null means there is no such tab.
TabButton* MainApplicationScreen::findTabButton(Tab::Type kind) const {
    const bool anyBrowser = kind == Tab::Type::browser() || kind == Tab::Type::browser0();
    for (TabButton* button : tabButtons)
        if (anyBrowser ? Tab::isBrowser(button->tabType()) : button->tabType() == kind)
            return button;
    return nullptr;
}

// Compares the kind read from the button's id text instead of its tab type, which tells several
// browser tabs apart.
TabButton* MainApplicationScreen::findTabButtonById(Tab::Type kind) const {
    for (TabButton* button : tabButtons)
        if (Tab::typeFromTextOrInvalid(button->tabId().view()) == kind)
            return button;
    return nullptr;
}

// Null for layouts other than the two keypad ones, and also for those until createDialPadTabView
// has run, so callers must check the result.
QWidget* MainApplicationScreen::currentTabView() const {
    switch (navigationHistory->currentScreenLayout()) {
    case ScreenLayout::DialPad:
    case ScreenLayout::DialPadCall:
        return dialPadTabView;
    default:
        return nullptr;
    }
}
