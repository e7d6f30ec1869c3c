// The main window on the offscreen platform: where the notification bar goes and which bar a close
// request closes, the tab kinds read from provisioning, the navigation history, the page switch with
// its tab selection, closing without a tray, and the window's place kept across starts.
#include "Gui/Dialpad/DialKeypad.h"
#include <QLineEdit>
#include "Gui/Common/NotificationBar/NotificationBarWidget.h"
#include "Gui/Common/TabButton/TabButton.h"
#include "Gui/Common/TabButton/Tabs.h"
#include "Gui/MainApplicationScreen.h"
#include "Gui/MainApplicationScreenActivator.h"
#include "Gui/MainWindowHostAdapter.h"
#include "Gui/ActiveCalls/ActiveCallsScreen.h"
#include "Gui/Call/CallProgress/CallProgressScreen.h"
#include "Gui/TabView/EmptyDetailsView.h"
#include "Services/Navigation/Impl/NavigationHistoryImpl.h"
#include "Services/Tabs/SidePanelTabs.h"

#include "ApplicationModules.h"
#include "Rurezizer/SoftphoneDelegate.h"
#include "krel_message_pump.h"
#include "sdk_test_support.h"
#include "shared/Modules/HierarchicalModuleRegistry.h"
#include "storage_test_support.h"

#include "app_test_support.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QToolButton>
#include <QCloseEvent>
#include <QMenuBar>
#include <QPushButton>
#include <QScreen>
#include <QToolBar>

#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using Rurezizer::Navigation::NavigationHistory;
using Rurezizer::Navigation::ScreenLayout;
using Rurezizer::Tabs::SidePanelTabs;

// Holds the one QApplication a test may have, together with the argument storage it points into.
// Qt keeps a reference to argc and the argv pointers for the application's whole life, so they are
// members here and not locals of a constructor.
class QtApplication {
public:
    QtApplication() : _app(std::make_unique<QApplication>(_argc, _argv)) {}

private:
    // Nine letters and the terminating null fill the ten bytes exactly, so a longer name needs a
    // larger array. It is writable because argv takes char* and not const char*.
    char _name[10] = "softphone";
    char* _argv[2] = {_name, nullptr};
    int _argc = 1;
    // Declared last on purpose: members are initialised in declaration order, so the name, argv
    // and argc are ready when the constructor hands them over, and they are destroyed after the
    // application.
    std::unique_ptr<QApplication> _app;
};

// Copies by pointer and length, so the view needs no terminating null and the result may outlive
// it.
std::string text(krel::string_ref value) {
    return std::string(value.data(), static_cast<std::size_t>(value.size()));
}

// ---- notification bar ---------------------------------------------------------------------------

TEST(NotificationBarPlacement, WidthIsCappedAtTruncatedNinetyFivePercentAndTheBarIsCentred) {
    // The rectangle supplies the vertical edges; the horizontal place comes from the reference x
    // and width in each row. That is why rows with a reference width of 20 or 333 can share this
    // 400 wide window.
    const QRect window(0, 0, 400, 630);
    // The expected x is referenceX + referenceWidth / 2 - width / 2, with each half truncated on
    // its own. In the exact cap row that is 10 + 10 - 9 = 11, whereas halving the difference, (20
    // - 19) / 2, would give 10. For the wide bar it is 0 + 166 - 158 = 8.
    struct {
        const char* name;
        int referenceX, referenceWidth, contentWidth, barHeight;
        std::int32_t position;
        QRect expected;
    } cases[] = {
        {"a narrow bar keeps its width, centred", 88, 312, 200, 40, NotificationBarRequest::Top, {144, 20, 200, 40}},
        {"odd widths halve downwards", 88, 313, 201, 40, NotificationBarRequest::Top, {144, 20, 201, 40}},
        // 333 * 0.95 = 316.35: the cap is 316.
        {"a wide bar is narrowed to the truncated cap", 0, 333, 500, 40, NotificationBarRequest::Top, {8, 20, 316, 40}},
        // 20 * 0.95 is 19 exactly, not 18 from a rounded product.
        {"an exact cap is not lost to rounding", 10, 20, 50, 30, NotificationBarRequest::Top, {11, 20, 19, 30}},
        {"exactly the cap stays", 0, 200, 190, 40, NotificationBarRequest::Top, {5, 20, 190, 40}},
        // bottom() of a 630 high rectangle is 629.
        {"at the bottom 20 pixels above the window's bottom", 88, 312, 200, 40, NotificationBarRequest::Bottom,
         {144, 569, 200, 40}},
        {"a reference area of nothing gives a bar of nothing at its left", 50, 1, 80, 40, NotificationBarRequest::Top,
         {50, 20, 0, 40}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(notificationBarPlacement(c.referenceX, c.referenceWidth, c.contentWidth, c.barHeight, window,
                                           c.position),
                  c.expected);
    }
}

// GoogleTest builds a new fixture for each test, so each one gets its own QApplication. Windows
// are locals of the test body and are therefore destroyed before the application, as Qt requires
// of widgets.
class MainWindowTest : public ::testing::Test {
protected:
    QtApplication app;
};

// Fills in just the kind, text and position; the other members keep their defaults, so a bar made
// from this has no actions set by the test.
NotificationBarRequest request(std::int32_t kind, const QString& message = QStringLiteral("Registered"),
                               std::int32_t position = NotificationBarRequest::Top) {
    NotificationBarRequest r;
    r.message = message;
    r.kind = kind;
    r.position = position;
    return r;
}

TEST_F(MainWindowTest, ANotificationBarIsPlacedOverThePageAndASecondReplacesTheFirst) {
    MainApplicationScreen window;
    window.initialize();
    window.resize(500, 630);
    // The second pass shows its bar while the first one is still up, so the bar has to be fetched
    // again in each pass; a pointer kept from the first would dangle.
    for (std::int32_t position : {NotificationBarRequest::Top, NotificationBarRequest::Bottom}) {
        SCOPED_TRACE(position);
        ASSERT_TRUE(window.showNotificationBar(request(1, QStringLiteral("Registration succeeded"), position)));
        NotificationBarWidget* bar = window.notificationBarWidget();
        ASSERT_NE(bar, nullptr);
        EXPECT_TRUE(bar->isVisible());
        EXPECT_EQ(bar->parentWidget(), &window);
        const QWidget* page = window.form().centralwidget;
        // The placement function has its own test above, so what counts here is what the window
        // feeds it: the page's x and width for the horizontal place, but the whole window's
        // rectangle for the vertical one. The side panel is thereby left out of the centring.
        const QRect expected = notificationBarPlacement(page->x(), page->width(), bar->contentWidth(), bar->height(),
                                                        window.rect(), position);
        EXPECT_EQ(bar->geometry(), expected);
        EXPECT_GT(bar->width(), 0);
    }
    // A message longer than the page is cut down to 95 % of it, and follows the window's resize.
    QPointer<NotificationBarWidget> first = window.notificationBarWidget();
    // Four hundred letters make the content wider than the page, so the 95 % cap and not the
    // content width decides the bar's width below.
    ASSERT_TRUE(window.showNotificationBar(request(2, QString(400, QLatin1Char('x')))));
    // A QPointer turns null when its object is destroyed. The test runs no event loop in between,
    // so the old bar has to be gone by the time showNotificationBar returns.
    EXPECT_TRUE(first.isNull()) << "the earlier bar is deleted";
    NotificationBarWidget* bar = window.notificationBarWidget();
    // Multiplying before dividing in integers gives the same truncated cap as the placement
    // function: for a width of 333, 31635 / 100 is 316.
    EXPECT_EQ(bar->width(), window.form().centralwidget->width() * 95 / 100);
    EXPECT_GE(bar->x(), window.form().centralwidget->x());
    // The width is read straight after the resize, without processing events here, so the bar has
    // to be placed again as part of the resize itself.
    window.resize(700, 630);
    EXPECT_EQ(bar->width(), window.form().centralwidget->width() * 95 / 100);
}

TEST_F(MainWindowTest, CloseNotificationBarClosesAVisibleBarOfItsKindOrAnyForKindFour) {
    // A bar closes when the requested kind equals its own or is anyKind. The wildcard works in the
    // request alone: the fifth row shows a bar whose own kind is anyKind, and a request for kind 1
    // leaves it open.
    struct {
        std::int32_t shown;
        std::int32_t closed;
        bool hiddenFirst;
        bool closes;
    } cases[] = {
        {2, NotificationBarRequest::anyKind, false, true},
        {0, NotificationBarRequest::anyKind, false, true},
        {2, 2, false, true},
        {2, 3, false, false},
        {NotificationBarRequest::anyKind, 1, false, false},
        {2, 2, true, false},
    };
    MainApplicationScreen window;
    window.initialize();
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.shown << " closed with " << c.closed << (c.hiddenFirst ? " hidden" : ""));
        // Showing a bar replaces the one before, so a bar left open or hidden by an earlier row
        // has no effect on this one.
        ASSERT_TRUE(window.showNotificationBar(request(c.shown)));
        NotificationBarWidget* bar = window.notificationBarWidget();
        if (c.hiddenFirst)
            bar->hide();
        window.closeNotificationBar(c.closed);
        // A hidden bar stays as it was: hidden, not closed again.
        EXPECT_EQ(bar->isVisible(), !c.closes && !c.hiddenFirst);
    }
}

TEST_F(MainWindowTest, ABarButtonRunsItsActionAndClosesEvenWhenTheActionReplacesTheBar) {
    MainApplicationScreen window;
    window.initialize();
    // Both actions raise the same counter, so it reads 1 after the first click and 2 after the
    // second; a handler that ran its action twice would show up here.
    int ran = 0;
    NotificationBarRequest r = request(1);
    r.action = Notification::Action("retry", QStringLiteral("Retry"), false, [&] { ++ran; });
    // This action calls back into the window from inside the button's own click, so the bar, the
    // button and the handler's surroundings are destroyed before the action returns.
    r.skipAction = Notification::Action("skip", QStringLiteral("Later"), false, [&] {
        ++ran;
        // The skip shows the next bar, which deletes this one while its button is being handled.
        window.showNotificationBar(request(3, QStringLiteral("next")));
    });
    ASSERT_TRUE(window.showNotificationBar(r));
    // click() runs the handler synchronously, so its results can be checked on the next line. The
    // button is found by object name, which makes that name part of what the test relies on.
    window.notificationBarWidget()->findChild<QPushButton*>(QStringLiteral("actionButton"))->click();
    EXPECT_EQ(ran, 1);
    // The retry action shows nothing new, so the window still holds the same bar, now closed but
    // not deleted.
    EXPECT_FALSE(window.notificationBarWidget()->isVisible());

    // The same request is shown a second time, which works because the first run left r and its
    // actions unchanged.
    ASSERT_TRUE(window.showNotificationBar(r));
    // Guarded, because the click below deletes this bar; the pointer may afterwards only be asked
    // whether it is null.
    QPointer<NotificationBarWidget> pressed = window.notificationBarWidget();
    pressed->findChild<QPushButton*>(QStringLiteral("skipButton"))->click();
    EXPECT_EQ(ran, 2);
    EXPECT_TRUE(pressed.isNull());
    ASSERT_NE(window.notificationBarWidget(), nullptr);
    // The close that follows a button's action must apply to the pressed bar and not to whichever
    // bar the window holds by then, otherwise the new kind 3 bar would vanish at once.
    EXPECT_EQ(window.notificationBarWidget()->request().kind, 3);
    EXPECT_TRUE(window.notificationBarWidget()->isVisible());
}

// ---- tab kinds and the first page ---------------------------------------------------------------

TEST(TabKinds, NamesReadLenientlyUnlessStrictAndAStrayValueHasAName) {
    // Lenient reading ignores case but does not trim, so "Keypad" gives 9 and " keypad" gives
    // nothing. Strict reading wants the exact lower-case name. "invalid" is itself a known name
    // with value 12, so a found kind is not yet a usable one.
    struct {
        const char* text;
        bool strict;
        std::int32_t expected; // -1: none
    } cases[] = {
        {"keypad", false, 9},  {"Keypad", false, 9},    {"KEYPAD", true, -1},          {"server_history", true, 13},
        {"browser", false, 0}, {"invalid", false, 12},  {"dialpad", false, -1},        {"", false, -1},
        {" keypad", false, -1}, {"Jaxter_Messaging", false, 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const krel::optional<Tab::Type> found = Tab::typeFromText(krel::string_ref(c.text), c.strict);
        EXPECT_EQ(found ? found->value() : -1, c.expected);
        // This variant folds "not found" into the invalid kind: "dialpad" gives 12, just as the
        // text "invalid" does. Callers that need to tell the two apart have to use typeFromText
        // and its optional.
        EXPECT_EQ(Tab::typeFromTextOrInvalid(krel::string_ref(c.text), c.strict).value(), c.expected < 0 ? 12 : c.expected);
    }
    EXPECT_EQ(text(Tab::typeName(Tab::Type::server_history())), "server_history");
    // A value outside the known kinds is still given a name and does not fail, so a stray number
    // can be passed here.
    EXPECT_EQ(text(Tab::typeName(Tab::Type(99))), "invalid");
    // The plain browser kind and browser0 stand for the same tab; normalizing makes them compare
    // equal.
    EXPECT_EQ(Tab::normalized(Tab::Type::browser()), Tab::Type::browser0());
    // The invalid kind has no page, so the result is an empty optional and has to be tested before
    // it is dereferenced. The two lines below dereference directly because their kinds do have a
    // page.
    EXPECT_FALSE(Tab::layoutFor(Tab::Type::invalid()));
    EXPECT_EQ(*Tab::layoutFor(Tab::Type::browser3()), ScreenLayout::Browser);
    EXPECT_EQ(*Tab::layoutFor(Tab::Type::server_history()), ScreenLayout::CallLog);
}

TEST(TabKinds, AnInitialTabThatNamesNoListedKindFallsBackToTheDialPad) {
    // The list decides, not just the name: "history" and "browser" are valid kinds, but they are
    // not among these two, so they fall back to the keypad in the same way as the unknown
    // "Dialer".
    const SidePanelTabs tabs(krel::array<Tab::Type>{Tab::Type::keypad(), Tab::Type::contacts()});
    struct {
        const char* text;
        Tab::Type kind;
        ScreenLayout layout;
    } cases[] = {
        {"Keypad", Tab::Type::keypad(), ScreenLayout::DialPad},
        {"CONTACTS", Tab::Type::contacts(), ScreenLayout::Contacts},
        // Provisioning's text: none of these may end the start-up.
        {"Dialer", Tab::Type::keypad(), ScreenLayout::DialPad},
        {"", Tab::Type::keypad(), ScreenLayout::DialPad},
        {"invalid", Tab::Type::keypad(), ScreenLayout::DialPad},
        {"history", Tab::Type::keypad(), ScreenLayout::DialPad},
        {"browser", Tab::Type::keypad(), ScreenLayout::DialPad},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // The kind and the page come back together, so the fallback has to change both; a keypad
        // tab paired with another kind's page would fail one of the checks below.
        const Rurezizer::Tabs::InitialTab initial = tabs.initialTabFor(krel::string_ref(c.text));
        EXPECT_EQ(initial.type, c.kind);
        EXPECT_EQ(initial.page, c.layout);
    }
    // Without the SDK's preferences the first page is the dial pad of the seeded list.
    const SidePanelTabs seeded;
    // An assertion and not an expectation, because the next line reads element 0.
    ASSERT_EQ(seeded.tabKinds().size(), 1);
    EXPECT_EQ(seeded.tabKinds()[0], Tab::Type::keypad());
    EXPECT_EQ(seeded.initialTab().page, ScreenLayout::DialPad);
}

// ---- navigation history -------------------------------------------------------------------------

TEST(NavigationHistoryTest, OnlyUserChosenPagesAreRememberedFiveAtMost) {
    Rurezizer::Navigation::NavigationHistoryImpl history;
    EXPECT_EQ(history.previousScreenLayout(), ScreenLayout::DialPad) << "empty: the default";
    // The flag says whether the user chose the page, and it takes effect when that page is left.
    // Contacts, set with false, is dropped on leaving; History, set with true, is stored once
    // DialPadCall follows it.
    history.setCurrentScreenLayout(ScreenLayout::Contacts, false);
    history.setCurrentScreenLayout(ScreenLayout::History, true);
    EXPECT_TRUE(history.history().empty()) << "the page before was not the user's";
    history.setCurrentScreenLayout(ScreenLayout::DialPadCall, false);
    ASSERT_EQ(history.history().size(), 1);
    EXPECT_EQ(history.previousScreenLayout(), ScreenLayout::History);
    EXPECT_EQ(history.currentScreenLayout(), ScreenLayout::DialPadCall);

    // Leaving DialPadCall stores nothing, so the list starts as History and grows to History,
    // Contacts, Messages, CallLog, Browser. The next two steps add Messages and History and push
    // out the two oldest, which leaves Messages, CallLog, Browser, Messages, History. The final
    // Contacts is the current page and is not in the list.
    for (ScreenLayout layout : {ScreenLayout::Contacts, ScreenLayout::Messages, ScreenLayout::CallLog,
                                ScreenLayout::Browser, ScreenLayout::Messages, ScreenLayout::History,
                                ScreenLayout::Contacts})
        history.setCurrentScreenLayout(layout, true);
    EXPECT_EQ(history.history().size(), NavigationHistory::maxEntries);
    EXPECT_EQ(history.history()[0], ScreenLayout::Messages);
    EXPECT_EQ(history.previousScreenLayout(), ScreenLayout::History);
    // Both Messages entries go, not just the newest: five entries become three. Repeated pages are
    // kept while navigating, so removal has to look through the whole list.
    history.removeFromHistory(ScreenLayout::Messages);
    EXPECT_EQ(history.history().size(), 3);
    // An empty optional clears the whole history. With nothing left, going back yields the default
    // layout, which the next line changes from the dial pad to Contacts.
    history.removeFromHistory(krel::optional<ScreenLayout>());
    history.setDefaultLayout(ScreenLayout::Contacts);
    EXPECT_EQ(history.previousScreenLayout(), ScreenLayout::Contacts);
}

// ---- side panel and page switch -----------------------------------------------------------------

std::vector<std::string> selectedButtons(const MainApplicationScreen& window) {
    std::vector<std::string> out;
    for (const TabButton* button : window.tabButtonList())
        if (button->isSelected())
            out.push_back(text(button->tabId().view()));
    return out;
}

TEST_F(MainWindowTest, TheSeededSidePanelHasTheDialPadTabAndTheLowerButtons) {
    MainApplicationScreen window;
    window.initialize();
    ASSERT_EQ(window.tabButtonList().size(), 1);
    const TabButton* keypad = window.tabButtonList()[0];
    EXPECT_EQ(keypad->objectName(), QStringLiteral("keypadTab"));
    // No tab has been clicked yet: initialize itself opens the first page and selects its button,
    // and the checks below confirm that history, current view and container agree on it.
    EXPECT_TRUE(keypad->isSelected());
    EXPECT_EQ(window.navigation().currentScreenLayout(), ScreenLayout::DialPad);
    EXPECT_EQ(window.currentTabView(), window.dialPadView());
    EXPECT_TRUE(window.dialPadView()->isVisible());
    EXPECT_EQ(window.dialPadView()->parentWidget(), window.form().tabViewContainer);
    EXPECT_EQ(MainApplicationScreenActivator::instance(), &window);

    ASSERT_NE(window.topToolBarWidget(), nullptr);
    ASSERT_NE(window.bottomToolBarWidget(), nullptr);
    EXPECT_EQ(window.toolBarArea(window.topToolBarWidget()), Qt::LeftToolBarArea);
    EXPECT_EQ(window.toolBarArea(window.bottomToolBarWidget()), Qt::LeftToolBarArea);
    // Both bars are in the left area, so their order down the side shows in y alone.
    EXPECT_LT(window.topToolBarWidget()->y(), window.bottomToolBarWidget()->y());
    EXPECT_NE(window.topToolBarWidget()->findChild<QWidget*>(QStringLiteral("companyAvatarSlot")), nullptr);
    // Bottom to top: the account's panel, settings, do not disturb.
    const QToolBar* bottom = window.bottomToolBarWidget();
    const auto* slot = bottom->findChild<QWidget*>(QStringLiteral("loggedUserInfoSlot"));
    ASSERT_NE(slot, nullptr);
    ASSERT_NE(window.settingsButtonWidget(), nullptr);
    ASSERT_NE(window.dndButtonWidget(), nullptr);
    EXPECT_EQ(window.settingsButtonWidget()->objectName(), QStringLiteral("settingsButton"));
    EXPECT_EQ(window.dndButtonWidget()->objectName(), QStringLiteral("doNotDisturbButton"));
    EXPECT_LT(window.dndButtonWidget()->y(), window.settingsButtonWidget()->y());
    EXPECT_LE(window.settingsButtonWidget()->y(), slot->y());
    EXPECT_FALSE(window.settingsButtonWidget()->isBadgeVisible());
    // The menu bar is searched for and not fetched with QMainWindow::menuBar(), which would create
    // one when there is none.
    EXPECT_EQ(window.findChild<QMenuBar*>(), nullptr) << "no menu is shown";
    // A QAction's shortcut works only while the action belongs to a widget. With no menu to hold
    // it, the quit action has to be added to the window itself.
    EXPECT_TRUE(window.actions().contains(window.form().actionQuit));

    int dnd = 0;
    QObject::connect(&window, &MainApplicationScreen::doNotDisturbClicked, [&] { ++dnd; });
    window.dndButtonWidget()->click();
    // Exactly one signal for one click, so a button connected twice would fail here.
    EXPECT_EQ(dnd, 1);
}

TEST_F(MainWindowTest, FactoriesFillTheAvatarAndAccountPlaces) {
    MainApplicationScreen window;
    // Both factories are set before initialize, which builds the tool bars they fill. Each one
    // creates its widget under the parent it is given, so Qt's parent ownership deletes it and the
    // test keeps no pointer.
    window.setCompanyAvatarFactory([](QWidget* parent) {
        auto* w = new QWidget(parent);
        w->setObjectName(QStringLiteral("companyAvatar"));
        return w;
    });
    window.setLoggedUserInfoFactory([](QWidget* parent) {
        auto* w = new QWidget(parent);
        w->setObjectName(QStringLiteral("loggedUserInfoWidget"));
        return w;
    });
    window.initialize();
    ASSERT_NE(window.companyAvatarWidget(), nullptr);
    ASSERT_NE(window.loggedUserInfoWidget(), nullptr);
    EXPECT_EQ(window.topToolBarWidget()->findChild<QWidget*>(QStringLiteral("companyAvatar")), window.companyAvatarWidget());
    EXPECT_EQ(window.bottomToolBarWidget()->findChild<QWidget*>(QStringLiteral("loggedUserInfoWidget")),
              window.loggedUserInfoWidget());
    // A child widget shows together with its parent unless it was hidden or added after the parent
    // became visible, so this also checks that the created widget is really on display.
    EXPECT_TRUE(window.loggedUserInfoWidget()->isVisible());
}

TEST_F(MainWindowTest, ProvisionedTabsWithoutTheirServicesGetNoButtons) {
    // Browser, messages and browser2 are dropped and the remaining two keep their provisioned
    // order. A button's index can therefore differ from its kind's index in the list: keypad is
    // second here but becomes the first button.
    MainApplicationScreen window(SidePanelTabs(krel::array<Tab::Type>{
        Tab::Type::browser(), Tab::Type::keypad(), Tab::Type::messages(), Tab::Type::contacts(), Tab::Type::browser2()}));
    window.initialize();
    std::vector<std::string> ids;
    for (const TabButton* button : window.tabButtonList())
        ids.push_back(text(button->tabId().view()));
    EXPECT_EQ(ids, (std::vector<std::string>{"keypad", "contacts"}));
}

TEST_F(MainWindowTest, EveryPageChangeSelectsItsTabAndShowsItsPage) {
    MainApplicationScreen window(SidePanelTabs(
        krel::array<Tab::Type>{Tab::Type::keypad(), Tab::Type::contacts(), Tab::Type::history(), Tab::Type::invalid()}));
    window.initialize();
    ASSERT_EQ(window.tabButtonList().size(), 4);
    TabButton* contacts = window.findTabButton(Tab::Type::contacts());
    TabButton* history = window.findTabButton(Tab::Type::history());
    TabButton* invalid = window.findTabButton(Tab::Type::invalid());
    // The steps below call through these pointers, so a missing button has to end the test here.
    ASSERT_TRUE(contacts && history && invalid);
    EXPECT_EQ(window.findTabButtonById(Tab::Type::history()), history);
    EXPECT_EQ(window.findTabButton(Tab::Type::messages()), nullptr);

    // One action and the full state expected after it. The steps run on a single window and each
    // starts from the state the one before left, so reordering or removing a row changes what
    // later rows should expect.
    struct Step {
        const char* name;
        std::function<void()> act;
        ScreenLayout layout;
        std::vector<std::string> selected;
        bool dialPadShown;
    };
    // The overlay appears twice to show both outcomes of a page without a button. Coming from the
    // dial pad, the keypad stays selected; coming from Contacts, that selection is cleared and
    // nothing is selected. The rejected steps, a null button and the invalid tab, must leave page,
    // selection and history as they were.
    const Step steps[] = {
        {"a tab click", [&] { contacts->activate(); }, ScreenLayout::Contacts, {"contacts"}, false},
        {"another", [&] { Q_EMIT history->buttonClicked(); }, ScreenLayout::History, {"history"}, false},
        {"no button", [&] { EXPECT_FALSE(window.switchToTabImpl(nullptr)); }, ScreenLayout::History, {"history"}, false},
        {"an invalid tab changes nothing", [&] { invalid->activate(); }, ScreenLayout::History, {"history"}, false},
        {"back to the dial pad by kind", [&] { EXPECT_TRUE(window.switchToTabOfType(Tab::Type::keypad())); },
         ScreenLayout::DialPad, {"keypad"}, true},
        // A page without a button leaves the dial pad's selection as it was and unselects the rest.
        {"the group chat overlay", [&] { window.switchToLayout(ScreenLayout::GroupChat, nullptr, false); },
         ScreenLayout::GroupChat, {"keypad"}, false},
        {"a call screen", [&] { window.switchToLayout(ScreenLayout::DialPadCall, nullptr, false); },
         ScreenLayout::DialPadCall, {"keypad"}, true},
        {"contacts by layout", [&] { window.switchToLayout(ScreenLayout::Contacts, contacts, true); },
         ScreenLayout::Contacts, {"contacts"}, false},
        {"the overlay again", [&] { window.switchToLayout(ScreenLayout::GroupChat, nullptr, false); },
         ScreenLayout::GroupChat, {}, false},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.act();
        EXPECT_EQ(window.navigation().currentScreenLayout(), step.layout);
        EXPECT_EQ(selectedButtons(window), step.selected);
        EXPECT_EQ(window.dialPadView()->isVisible(), step.dialPadShown);
        // The dial pad is the one page with a view of its own in this setup, so the current view
        // is null on the others. A call screen also counts as showing it, as the DialPadCall step
        // expects.
        EXPECT_EQ(window.currentTabView(), step.dialPadShown ? window.dialPadView() : nullptr);
        // The container's layout has to survive each switch, since later views are placed through
        // it.
        EXPECT_NE(window.form().tabViewContainer->layout(), nullptr);
    }
    // The user's pages are remembered for going back.
    EXPECT_EQ(window.navigation().previousScreenLayout(), ScreenLayout::Contacts);
}

TEST_F(MainWindowTest, WithoutATrayClosingTheWindowIsAcceptedAndBeforeInitializeNothingComesForward) {
    MainApplicationScreen window;
    // Not initialised: asked to come forward, it stays as it is.
    window.bringApplicationToFront();
    EXPECT_FALSE(window.isVisible());
    // The instance is registered by initialize and not by the constructor. Earlier tests in this
    // process had initialised windows too, so a window also has to withdraw itself when it is
    // destroyed.
    EXPECT_EQ(MainApplicationScreenActivator::instance(), nullptr);

    window.initialize();
    // The rest depends on this: with no tray icon, a hidden window could not be brought back from
    // there, so a close request has to be accepted.
    ASSERT_EQ(window.trayIconObject(), nullptr) << "the offscreen platform has no tray";
    window.showNotificationBar(request(1));
    window.hide();
    window.bringApplicationToFront();
    EXPECT_TRUE(window.isVisible());
    // close() returns whether the close event was accepted, so true means the window did not turn
    // the request down and merely hide.
    EXPECT_TRUE(window.close());
    EXPECT_FALSE(window.isVisible());
    EXPECT_FALSE(window.notificationBarWidget()->isVisible());
}

TEST_F(MainWindowTest, TheMinimumHeightFollowsTheScreenHeight) {
    // The minimum takes one of two values: 630 when the screen is at least 630 high, otherwise
    // 520. It does not shrink further, so a 480 high screen still gets 520.
    struct {
        int screenHeight;
        int minimum;
    } cases[] = {{630, 630}, {629, 520}, {1024, 630}, {480, 520}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.screenHeight);
        EXPECT_EQ(MainApplicationScreen::minimumHeightFor(c.screenHeight), c.minimum);
        EXPECT_EQ(MainApplicationScreen::defaultSize(c.screenHeight),
                  QSize(MainApplicationScreen::minimumWindowWidth, c.minimum));
    }
    MainApplicationScreen window;
    window.initialize();
    // Uses the screen's full height, not the available height without panels and docks. Mixing the
    // two could put a screen close to 630 on the other side of the threshold.
    EXPECT_EQ(window.minimumHeight(), MainApplicationScreen::minimumHeightFor(window.screen()->geometry().height()));
}

TEST_F(MainWindowTest, TabBadgesShowCountsUpToNinetyNine) {
    TabButton button(Tab::Type::history(), krel::string("history"), QStringLiteral("History"), QString());
    EXPECT_EQ(button.notificationCount(), 0);
    // The count is stored as given, even 5000 or -3, and only the text is limited: above 99 it
    // reads "99+", and at zero or below it is empty. The final 7 shows that a cleared badge comes
    // back.
    struct {
        int count;
        const char* shown;
    } cases[] = {{1, "1"}, {99, "99"}, {100, "99+"}, {5000, "99+"}, {0, ""}, {-3, ""}, {7, "7"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.count);
        button.setNotificationCount(c.count);
        EXPECT_EQ(button.notificationCount(), c.count);
        EXPECT_EQ(button.badgeText().toStdString(), c.shown);
    }
}

// ---- badges -------------------------------------------------------------------------------------

class FakeCounts final : public BadgeUtils::Counts {
public:
    std::map<std::string, unsigned> byKey;
    // Keyed by channel and tab joined with a slash, such as "browser/browser1", the form
    // keyCountFor builds.
    std::map<std::string, unsigned> byKeyAndTab;
    unsigned recents = 0;
    // Records the modes in the order they were asked for, so a test can check which one each kind
    // really uses.
    std::vector<std::int32_t> recentsModesAsked;

    // Looking up a missing key with operator[] inserts a zero, so a source the test did not set
    // counts as 0. It also changes the map, which rules out a const method.
    unsigned keyCount(krel::string_ref key) override { return byKey[text(key)]; }
    unsigned keyCountFor(krel::string_ref key, krel::string_ref identifier) override {
        return byKeyAndTab[text(key) + "/" + text(identifier)];
    }
    unsigned recentsUnreadCount(std::int32_t mode) override {
        recentsModesAsked.push_back(mode);
        return recents;
    }
};

TEST(TabBadgeCounts, EachKindCountsItsOwnSources) {
    FakeCounts counts;
    // Some of these counts are there to be ignored: contacts, keypad and invalid each have 9 but
    // must report 0, and the browser channel's 40 must not leak into the numbered browser tabs.
    counts.byKey = {{"calls", 3}, {"voicemail", 2}, {"conferencing", 7}, {"jaxter_messaging", 1}, {"browser", 40},
                    {"contacts", 9}, {"keypad", 9}, {"invalid", 9}};
    counts.byKeyAndTab = {{"browser/browser1", 5}, {"browser/browser0", 8}};
    counts.recents = 4;
    struct {
        Tab::Type kind;
        const char* identifier;
        int expected;
    } cases[] = {
        {Tab::Type::server_history(), "server_history", 5}, // calls and voicemail together
        {Tab::Type::conferencing(), "conferencing", 7},
        {Tab::Type::jaxter_messaging(), "jaxter_messaging", 1},
        {Tab::Type::browser1(), "browser1", 5},             // its own count, not the channel's
        {Tab::Type::browser0(), "browser0", 8},
        {Tab::Type::browser3(), "browser3", 0},
        {Tab::Type::history(), "history", 4},
        {Tab::Type::messages(), "messages", 4},
        {Tab::Type::contacts(), "contacts", 0},
        {Tab::Type::keypad(), "keypad", 0},
        {Tab::Type::invalid(), "invalid", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.identifier);
        // The count is looked up under the identifier given, so browser3, which has no entry of
        // its own, reports 0 and does not fall back to the channel's 40.
        EXPECT_EQ(BadgeUtils::tabBadgeCount(c.kind, krel::string_ref(c.identifier), 1, counts), c.expected);
    }
    // The history tab reads the recents mode it is given; the messages tab always mode 2.
    counts.recentsModesAsked.clear();
    // Both calls pass mode 0, so the recorded list {0, 2} shows that history hands its mode on
    // while messages replaces it.
    BadgeUtils::tabBadgeCount(Tab::Type::history(), krel::string_ref("history"), 0, counts);
    BadgeUtils::tabBadgeCount(Tab::Type::messages(), krel::string_ref("messages"), 0, counts);
    EXPECT_EQ(counts.recentsModesAsked, (std::vector<std::int32_t>{0, 2}));
    // The numbered browser tabs share one default key, and a value outside the known kinds gets
    // the key "invalid" and not an empty one.
    EXPECT_EQ(text(BadgeUtils::defaultBadgeKey(Tab::Type::browser4())), "browser");
    EXPECT_EQ(text(BadgeUtils::defaultBadgeKey(Tab::Type::messages())), "messages");
    EXPECT_EQ(text(BadgeUtils::defaultBadgeKey(Tab::Type(77))), "invalid");
    // Counters far beyond a badge's reach still read as a large count.
    counts.byKey = {{"calls", 4000000000u}, {"voicemail", 4000000000u}};
    // The sum, 8000000000, fits neither an int nor a 32-bit unsigned, where it would wrap to
    // 3705032704. Even one of the two counters is above the int maximum of 2147483647, so the
    // result is capped there and never turns negative.
    EXPECT_EQ(BadgeUtils::tabBadgeCount(Tab::Type::server_history(), krel::string_ref("server_history"), 1, counts),
              std::numeric_limits<int>::max());
}

TEST_F(MainWindowTest, TheKebabBadgeSumsTheTabsThatHaveNoRoom) {
    // One keypad and fourteen server_history tabs. Repeated kinds are kept and each gets a button,
    // which is a simple way to fill the panel beyond its height.
    krel::array<Tab::Type> kinds;
    kinds.push_back(Tab::Type::keypad());
    for (int i = 0; i < 14; ++i)
        kinds.push_back(Tab::Type::server_history());
    MainApplicationScreen window{SidePanelTabs(std::move(kinds))};
    window.initialize();
    window.resize(MainApplicationScreen::minimumWindowWidth, window.minimumHeight());
    // Lets the pending layout and resize events run, so that the buttons without room are already
    // hidden when the badges are summed.
    QCoreApplication::processEvents();
    FakeCounts counts;
    counts.byKey = {{"calls", 2}, {"voicemail", 1}};
    window.refreshTabBadges(counts);
    int hidden = 0;
    for (const TabButton* button : window.tabButtonList()) {
        // Each server_history tab counts calls and voicemail, 2 + 1 = 3, and the keypad has no
        // count. Hidden buttons get their counts too, since the kebab's sum is made from them.
        EXPECT_EQ(button->notificationCount(), button->tabType() == Tab::Type::keypad() ? 0 : 3);
        if (!button->isVisible())
            ++hidden;
    }
    // Without a hidden tab there would be no overflow button to check, so the test stops here.
    ASSERT_GT(hidden, 0) << "the side panel is too short for fifteen tabs";
    ASSERT_NE(window.kebabButton(), nullptr);
    ASSERT_NE(window.kebabBadgeLabel(), nullptr);
    EXPECT_TRUE(window.kebabBadgeLabel()->isVisible());
    // With four hidden tabs the label reads 12. At most fourteen can be hidden, which gives 42, so
    // the sum stays below the 99 where a tab's own badge switches to "99+".
    EXPECT_EQ(window.kebabBadgeLabel()->text(), QString::number(3 * hidden));
    // Nothing to count: the badge goes.
    counts.byKey.clear();
    // The emptied map answers 0 for each key, so the sum falls to zero and the label must lose
    // both its visibility and its old text.
    window.refreshTabBadges(counts);
    EXPECT_FALSE(window.kebabBadgeLabel()->isVisible());
    EXPECT_EQ(window.kebabBadgeLabel()->text(), QString());
}

// ---- focus --------------------------------------------------------------------------------------

using Rurezizer::Accessibility::FocusScopeId;

// Stands in for the focus service: the test sets the current scope and the focused widget, and the
// fake records what the window's key handler asks for. It keeps a reference to the window, which
// must outlive it.
class FakeFocus final : public Rurezizer::Accessibility::FocusScopeControl {
public:
    explicit FakeFocus(const MainApplicationScreen& window) : _window(window) {}
    // Empty until a test sets it, which stands for no current scope; the last check of the test
    // below uses that state.
    krel::optional<FocusScopeId> scope;
    QWidget* focused = nullptr;
    std::vector<FocusScopeId> activated;
    QWidget* given = nullptr;

    krel::optional<FocusScopeId> currentFocusScope() override { return scope; }
    // Records the attempt before answering, so a refused scope appears in the list as well. The
    // answer is whether the scope has any widget, and that is what makes the handler go on to the
    // next scope.
    bool activateFocusScope(FocusScopeId s) override {
        activated.push_back(s);
        return !_window.focusListOfScope(s).isEmpty();
    }
    // Just notes the widget. Neither the real Qt focus nor the focused member changes, so a case
    // cannot affect the next one.
    void focusWidget(QWidget* w) override { given = w; }
    QWidget* focusedWidget() const override { return focused; }

private:
    const MainApplicationScreen& _window;
};

TEST_F(MainWindowTest, TabMovesBetweenTheSidePanelAndThePageAtTheirEnds) {
    MainApplicationScreen window;
    window.initialize();
    // The keypad tab's list panel is the master pane.
    ASSERT_NE(window.dialPadTab(), nullptr);
    // The panel owns both buttons through their parent. The window is already shown, and Qt leaves
    // children added to a visible parent hidden, hence the explicit show() calls.
    auto* first = new QPushButton(QStringLiteral("1"), window.dialPadTab()->leftPanel());
    auto* last = new QPushButton(QStringLiteral("2"), window.dialPadTab()->leftPanel());
    first->show();
    last->show();
    // The side bar's order is from top to bottom: the tabs, then do not disturb, then settings.
    // The cases below take side[0] and side[2] as its two ends.
    const QList<QWidget*> side = window.focusListOfScope(FocusScopeId::SideBar);
    ASSERT_EQ(side.size(), 3);
    EXPECT_EQ(side[0]->objectName(), QStringLiteral("keypadTab"));
    EXPECT_EQ(side[1], window.dndButtonWidget());
    EXPECT_EQ(side[2], window.settingsButtonWidget());
    // The keypad's number field heads the page.
    ASSERT_NE(window.dialPadKeypad(), nullptr);
    EXPECT_EQ(window.focusListOfScope(FocusScopeId::MasterPane),
              (QList<QWidget*>{static_cast<QWidget*>(window.dialPadKeypad()->numberField()), first, last}));
    EXPECT_TRUE(window.focusListOfScope(FocusScopeId::DetailsPane).isEmpty());

    // The scopes form a ring: side bar, master pane, details pane and back. Empty ones are tried
    // and passed over, which is why the empty details pane appears in some of the activated lists.
    // Going forward, activating the scope is enough; going backward, the handler also gives focus
    // to the last widget, here the button "2".
    struct {
        const char* name;
        FocusScopeId scope;
        QWidget* focused;
        int key;
        Qt::KeyboardModifiers modifiers;
        bool handled;
        std::vector<FocusScopeId> activated;
        QWidget* given;
    } cases[] = {
        {"Tab past the side bar's end", FocusScopeId::SideBar, side[2], Qt::Key_Tab, Qt::NoModifier, true,
         {FocusScopeId::MasterPane}, nullptr},
        {"Tab inside the side bar is Qt's", FocusScopeId::SideBar, side[1], Qt::Key_Tab, Qt::NoModifier, false, {}, nullptr},
        // Backward from the side bar: the details pane has nothing, the master pane takes it at its end.
        {"Shift+Tab before the side bar's start", FocusScopeId::SideBar, side[0], Qt::Key_Backtab, Qt::ShiftModifier,
         true, {FocusScopeId::DetailsPane, FocusScopeId::MasterPane}, last},
        {"Ctrl+Tab jumps from anywhere", FocusScopeId::SideBar, side[1], Qt::Key_Tab, Qt::ControlModifier, true,
         {FocusScopeId::MasterPane}, nullptr},
        {"Tab past the page's end comes round to the side bar", FocusScopeId::MasterPane, last, Qt::Key_Tab,
         Qt::NoModifier, true, {FocusScopeId::DetailsPane, FocusScopeId::SideBar}, nullptr},
        {"a widget outside the list is Qt's", FocusScopeId::SideBar, first, Qt::Key_Tab, Qt::NoModifier, false, {}, nullptr},
        {"other keys are left alone", FocusScopeId::SideBar, side[2], Qt::Key_Return, Qt::NoModifier, false, {}, nullptr},
        {"an empty scope is left alone", FocusScopeId::DetailsPane, nullptr, Qt::Key_Tab, Qt::ControlModifier, false, {},
         nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeFocus focus(window);
        focus.scope = c.scope;
        focus.focused = c.focused;
        // Qt reports Shift+Tab as Key_Backtab and not as Key_Tab with the shift modifier, so the
        // backward case has to use that key.
        QKeyEvent event(QEvent::KeyPress, c.key, c.modifiers);
        // False means the key was not used and is left to Qt's own focus handling; in those cases
        // nothing may be activated or given focus either.
        EXPECT_EQ(window.handleFocusNavigationKey(&event, focus), c.handled);
        EXPECT_EQ(focus.activated, c.activated);
        EXPECT_EQ(focus.given, c.given);
    }
    FakeFocus none(window);
    // Ctrl+Tab is the key that otherwise leaves a scope from any widget, so the refusal here comes
    // from the missing scope and not from the position in a list.
    QKeyEvent tab(QEvent::KeyPress, Qt::Key_Tab, Qt::ControlModifier);
    EXPECT_FALSE(window.handleFocusNavigationKey(&tab, none)) << "no current scope";
}

// ---- window geometry ----------------------------------------------------------------------------

// The program's own settings store: the first start centres the window at its minimum size, and a
// later start opens it where the earlier one left it.
TEST(MainWindowGeometry, TheWindowReopensWhereItWasLeft) {
    // A plain TEST, as the fixture's own QApplication is not wanted here: the body runs through
    // the helper with the program's arguments, and SoftphoneDelegate sets up the environment the
    // windows need.
    app_test::inProgramProcess([](char** argv) {
        ASSERT_TRUE(SoftphoneDelegate::instance().initialize(1, argv));
        QRect placed;
        {
            // The first window lives in its own block and is destroyed before the second is made,
            // so the position can reach the second one through the stored settings alone.
            MainApplicationScreen window;
            window.initialize();
            const QRect screen = window.screen()->availableGeometry();
            EXPECT_EQ(window.size(), MainApplicationScreen::defaultSize(window.screen()->geometry().height()));
            // The size follows the screen's full height, but the centre is that of the available
            // area, so the window is centred between panels and docks.
            EXPECT_EQ(window.geometry().center(), screen.center());
            // The height is taken as 30 above the minimum because Qt enlarges a smaller one, and
            // the comparison with the reopened window would then fail. The position is off centre,
            // so falling back to the first-start placement cannot pass by chance.
            placed = QRect(37, 41, 520, window.minimumHeight() + 30);
            window.setGeometry(placed);
            window.saveWindowGeometry();
        }
        {
            MainApplicationScreen window;
            window.initialize();
            EXPECT_EQ(window.geometry(), placed);
        }
        // Comes after both blocks, so no window is left when the program's services are shut down.
        SoftphoneDelegate::instance().shutdown();
    });
}

} // namespace

namespace {

// The dial pad page opens with the keypad, and what it dials goes to the window's calls side as a
// keypad call.
TEST_F(MainWindowTest, TheDialPadPageHoldsTheKeypadWhoseCallsReachTheCallInitiator) {
    MainApplicationScreen window;
    std::vector<std::pair<QString, std::string>> placed;
    // Set before initialize, so it is in place when the dial pad page and its keypad are built. It
    // records the calls and starts none, and placed is declared first so the captured reference
    // stays valid.
    window.setCallInitiator([&](const QString& number, CallUtils::CallSource source) {
        // The text is kept in a variable because both iterators have to come from the same object;
        // calling to_string() twice could pair the begin of one with the end of another.
        const auto name = source.to_string();
        placed.emplace_back(number, std::string(name.begin(), name.end()));
    });
    window.initialize();
    DialKeypad* keypad = window.dialPadKeypad();
    ASSERT_NE(keypad, nullptr);
    // The keypad heads the tab's list panel.
    ASSERT_NE(window.dialPadTab(), nullptr);
    EXPECT_EQ(keypad->parentWidget(), window.dialPadTab()->topContainer());
    EXPECT_TRUE(window.dialPadView()->isAncestorOf(keypad));
    EXPECT_TRUE(keypad->isVisible());
    keypad->setNumber(QStringLiteral("200"));
    // The action dials what the number field holds, and the call is recorded before this returns,
    // since no events are processed ahead of the check below.
    keypad->performDialAction(QStringLiteral("autoCall"));
    ASSERT_EQ(placed.size(), 1u);
    EXPECT_EQ(placed[0].first, QStringLiteral("200"));
    EXPECT_EQ(placed[0].second, "Keypad");
}


// The keypad tab is the window's call screen: the controllers make none of their own, its list of
// active calls is the tab's list, and what the window says in place of a call shows there.
TEST_F(MainWindowTest, TheKeypadTabHoldsTheWindowsCallScreenAndListOfActiveCalls) {
    MainApplicationScreen window;
    window.initialize();
    DialPadTabView* tab = window.dialPadTab();
    ASSERT_NE(tab, nullptr);
    // Two accessors for the same object: dialPadView() gives the page as the window switches it,
    // dialPadTab() the tab with its panels.
    EXPECT_EQ(window.dialPadView(), tab);
    ASSERT_NE(tab->activeCallsScreen(), nullptr);
    EXPECT_EQ(tab->activeCallsScreen()->parentWidget(), tab->listContainer());
    EXPECT_EQ(tab->detailsWidget(), static_cast<QWidget*>(tab->callProgressScreen()));

    Rurezizer::MainWindowHostAdapter host(window);
    // Controllers ask this before making a call screen, and true tells them that the window's own
    // is to be used.
    EXPECT_TRUE(host.hasCallScreen());
    host.setEmptyCallScreenText(QStringLiteral("dialing_in_progress"));
    EXPECT_EQ(tab->emptyDetailsView()->description(), QStringLiteral("dialing_in_progress"));
    // Created without a parent, so the test owns it. The host declines it and leaves the parent
    // null, which is why it has to be deleted by hand at the end; had the tab adopted it, Qt would
    // delete it with the tab.
    auto* other = new QLabel(QStringLiteral("another call screen"));
    host.placeCallScreen(other);
    EXPECT_EQ(other->parentWidget(), nullptr) << "the tab takes no second call screen";
    delete other;
}

} // namespace
