// The keypad tab off screen: the heights one layout pass gives the keypad, the calls list and the
// bottom area (as a table, and as the tab applies them), the two-pane and one-panel layouts with the
// back bar, the placeholder, bringing the keypad back, the call screen of a group of the running
// SDK's real call repository, and the screen that may stand in for the call screen after a transfer.
#include "call_repository_test_support.h"

#include "Gui/ActiveCalls/ActiveCallsScreen.h"
#include "Gui/Call/CallProgress/CallProgressScreen.h"
#include "Gui/Dialpad/DialKeypad.h"
#include "Gui/TabView/DialPadTabView.h"
#include "Gui/TabView/EmptyDetailsView.h"
#include "app_test_support.h"

#include <QCoreApplication>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using Heights = DialPadTabView::LeftPaneHeights;
using Input = DialPadTabView::LeftPaneInput;
using Panel = TabView::Panel;

TEST(DialPadTabLayout, OnePassSharesTheHeightAmongKeypadCallsAndQuickDial) {
    struct Case {
        const char* name;
        Input in;
        Heights out;
    } cases[] = {
        // 3 calls and 1 header want 232.
        {"the calls take what they want, too little is left for quick dial", {700, 400, 232, true, 100, 0}, {400, 232, 68, false}},
        {"no calls: quick dial takes all below the keypad", {700, 400, 0, true, 100, 0}, {400, 0, 300, true}},
        {"a keypad taller than the room keeps its height", {300, 400, 232, true, 100, 0}, {400, 0, 0, false}},
        {"exactly the quick-dial minimum left shows it", {604, 400, 104, true, 100, 0}, {400, 104, 100, true}},
        {"one pixel short hides it", {603, 400, 104, true, 100, 0}, {400, 104, 99, false}},
        {"quick dial shown below the calls takes the rest", {900, 400, 128, true, 100, 0}, {400, 128, 372, true}},
        {"calls wanting more than remains get what remains", {700, 400, 500, true, 100, 0}, {400, 300, 0, false}},
        {"without quick dial the bottom area is empty", {700, 400, 232, false, 0, 0}, {400, 232, 0, false}},
        {"the compose bar's height is taken first", {700, 400, 232, false, 0, 72}, {400, 228, 0, false}},
        {"nothing to share", {0, 0, 0, false, 0, 0}, {0, 0, 0, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Heights got = DialPadTabView::leftPaneHeights(c.in);
        EXPECT_EQ(got.top, c.out.top);
        EXPECT_EQ(got.list, c.out.list);
        EXPECT_EQ(got.bottom, c.out.bottom);
        EXPECT_EQ(got.showQuickDial, c.out.showQuickDial);
    }
}

// The keypad's SDK side as the keypad tests fake it: nothing to call with, no voicemail.
DialKeypad::Environment quietKeypad() {
    DialKeypad::Environment environment;
    environment.placeCall = [](const QString&, const QString&) {};
    environment.callVoicemail = [](const krel::string&, const krel::string&) {};
    environment.keyTone = [](char) {};
    environment.stopKeyTone = [] {};
    environment.callsAllowed = [] { return true; };
    environment.voicemailAccounts = [] { return std::vector<DialKeypad::VoicemailAccount>{}; };
    environment.voicemailOf = [](const krel::string&) { return DialKeypad::VoicemailState{}; };
    environment.voicemailCheck = [] { return false; };
    environment.voicemailAlwaysVisible = [] { return false; };
    environment.lastDialedUri = [] { return QString(); };
    environment.dialActionOnTap = [] { return QStringLiteral("autoCall"); };
    environment.dialActionOnLongPress = [] { return QStringLiteral("options"); };
    environment.detectCountry = [](const QString&) { return DialKeypad::Country{}; };
    environment.messagingSupported = [] { return false; };
    environment.showSmsTab = [] { return QStringLiteral("auto"); };
    environment.activationState = [] { return 0; };
    return environment;
}

// Exposes where the back button goes among the details panel's widgets.
class TestTab : public DialPadTabView {
public:
    using DialPadTabView::DialPadTabView;
    using DialPadTabView::insertBackButton;
};

// Calls from the repository of the SDK when one runs; the list's row actions are recorded.
DialPadTabView::Environment tabEnvironment(std::vector<std::string>* shownGroups, bool* liveCall) {
    DialPadTabView::Environment environment;
    environment.tab.activationState = [] { return Rurezizer::Messaging::ActivationState::disabled(); };
    environment.tab.makeActiveCallsScreen = [shownGroups] {
        ActiveCallsScreen::Actions actions;
        actions.showCallGroup = [shownGroups](const krel::string& id) {
            if (shownGroups != nullptr)
                shownGroups->push_back(std::string(id.view().begin(), id.view().end()));
        };
        actions.forwardingAllowed = [] { return false; };
        return new ActiveCallsScreen(ActiveCallsModel::sdkSource(), std::move(actions));
    };
    environment.keypad = quietKeypad();
    environment.makeCallProgressScreen = [] {
        return new CallProgressScreen(CallProgressScreen::Actions{}, CallProgressBase::Environment{});
    };
    environment.hasLiveCall = [liveCall] { return liveCall != nullptr && *liveCall; };
    environment.hasCallGroup = [](const krel::string& id) { return static_cast<bool>(CallUtils::firstCallOfGroup(id)); };
    environment.startConversation = [](const QString&) {};
    return environment;
}

class DialPadTabTest : public ::testing::Test {
protected:
    void SetUp() override { application.emplace(); }
    void TearDown() override {
        tab.reset();
        window.reset();
        application.reset();
    }

    // In a window of its own, as in the main window: a window would not shrink below its layout.
    TestTab& make(int width = 800, int height = 700) {
        tab.reset();
        window.emplace();
        window->resize(1000, 1000);
        tab.emplace(&*window, tabEnvironment(&shownGroups, &liveCall));
        tab->resize(width, height);
        window->show();
        return *tab;
    }
    int keypadMinimum() const { return tab->dialKeypad()->minimumSizeHint().height(); }

    std::optional<app_test::Application> application;
    std::optional<QWidget> window;
    std::optional<TestTab> tab;
    std::vector<std::string> shownGroups;
    bool liveCall = false;
};

TEST_F(DialPadTabTest, TheTabStacksTheKeypadOverTheCallsBesideThePlaceholder) {
    TestTab& t = make();
    EXPECT_EQ(t.pageKind(), TabView::PageKind::DialPad);
    EXPECT_EQ(t.dialKeypad()->parentWidget(), t.topContainer());
    ASSERT_NE(t.activeCallsScreen(), nullptr);
    EXPECT_EQ(t.activeCallsScreen()->parentWidget(), t.listContainer());
    EXPECT_EQ(t.detailsWidget(), t.callProgressScreen());
    EXPECT_TRUE(t.listContainer()->isHidden()) << "no calls listed";
    EXPECT_TRUE(t.callProgressScreen()->isHidden());
    EXPECT_TRUE(t.emptyDetailsView()->isVisible());
    EXPECT_EQ(t.emptyDetailsView()->description(), QStringLiteral("there_is_no_active_call"));
    EXPECT_EQ(t.backLabel()->text(), QStringLiteral("keypad"));
    EXPECT_FALSE(t.isCollapsed());

    // Keyboard navigation keeps to each panel: the keypad's field in the list panel's, the back
    // button in the details panel's just before the call screen's record button.
    const QList<QWidget*> master = t.listPanelAccessibilityWidgets();
    const QList<QWidget*> details = t.detailsPanelAccessibilityWidgets();
    EXPECT_TRUE(master.contains(t.dialKeypad()->numberField()));
    ASSERT_FALSE(details.isEmpty());
    QWidget* const record = t.callProgressScreen()->findChild<QWidget*>(QStringLiteral("recordCallButton"));
    ASSERT_NE(record, nullptr);
    ASSERT_TRUE(details.contains(record));
    EXPECT_EQ(details.indexOf(t.backButton()) + 1, details.indexOf(record));
    EXPECT_EQ(details.count(t.backButton()), 1);
    for (QWidget* w : master)
        EXPECT_TRUE(t.leftPanel()->isAncestorOf(w)) << w->objectName().toStdString();
    for (QWidget* w : details)
        EXPECT_TRUE(t.rightPanel()->isAncestorOf(w)) << w->objectName().toStdString();

    t.setEmptyDetailsText(QStringLiteral("dialing_in_progress"));
    EXPECT_EQ(t.emptyDetailsView()->description(), QStringLiteral("dialing_in_progress"));
    t.setNumber(QStringLiteral("200"));
    EXPECT_EQ(t.dialKeypad()->number(), QStringLiteral("200"));
}

// The tab's own pass over its height: the keypad keeps its minimum, the calls list takes what its
// rows want of what remains, the bottom area nothing (there is no quick-dial list).
TEST_F(DialPadTabTest, TheTabGivesTheKeypadItsMinimumAndTheCallsWhatTheirRowsWant) {
    TestTab& t = make();
    const int keypad = keypadMinimum();
    ASSERT_GT(keypad, 0);
    struct Case {
        const char* name;
        int height;
        int calls;
        int headers;
        int list;
    } cases[] = {
        {"room for every row", keypad + 300, 3, 1, 232},
        {"room for some rows", keypad + 100, 3, 1, 100},
        {"no room below the keypad", keypad - 50, 3, 1, 0},
        {"one call and its header", keypad + 300, 1, 1, 104},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        t.resize(800, c.height);
        Q_EMIT t.activeCallsScreen()->activeCallsListViewOnActiveCallCountChanged(c.calls, c.headers);
        EXPECT_EQ(t.topContainer()->minimumHeight(), keypad);
        EXPECT_EQ(t.topContainer()->maximumHeight(), keypad);
        EXPECT_EQ(t.listContainer()->minimumHeight(), c.list);
        EXPECT_EQ(t.listContainer()->maximumHeight(), c.list);
        EXPECT_EQ(t.bottomContainer()->maximumHeight(), 0);
        EXPECT_TRUE(t.bottomContainer()->isHidden());
        EXPECT_FALSE(t.listContainer()->isHidden());
        EXPECT_TRUE(t.leftPanel()->updatesEnabled()) << "the pass leaves the panel drawing again";
    }
    Q_EMIT t.activeCallsScreen()->activeCallsListViewOnActiveCallCountChanged(0, 0);
    EXPECT_TRUE(t.listContainer()->isHidden());
}

// A keypad that grows (a row more, a larger screen class) gets its new minimum at the next turn
// of the loop, however many layout requests it sent.
TEST_F(DialPadTabTest, AKeypadThatGrowsGetsItsNewMinimumHeight) {
    TestTab& t = make();
    // The pass queued when the tab was shown runs first.
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    const int before = keypadMinimum();
    ASSERT_EQ(t.topContainer()->height(), before);
    auto* extra = new QLabel(QStringLiteral("extra"));
    extra->setFixedHeight(100);
    t.dialKeypad()->layout()->addWidget(extra);
    extra->show();
    EXPECT_TRUE(QTest::qWaitFor([&] { return t.topContainer()->height() != before; }, 5000));
    EXPECT_EQ(keypadMinimum(), t.topContainer()->height());
    EXPECT_GT(t.topContainer()->height(), before);
}

TEST_F(DialPadTabTest, BelowSevenHundredFiftyPixelsTheKeypadAndTheBackBarShareOnePanel) {
    TestTab& t = make();
    QSignalSpy collapsed(&t, &TabView::panelCollapsed);
    t.resize(700, 700);
    EXPECT_EQ(t.collapsedPanel(), Panel::RightPanel) << "nothing selected: the keypad's panel stays";
    EXPECT_TRUE(t.dialKeypad()->isVisible());
    EXPECT_FALSE(t.rightPanel()->isVisible());
    // The call screen is told; narrow or wide the keypad tab never loses its keypad for nothing.
    t.resize(749, 700);
    EXPECT_EQ(collapsed.count(), 1);
    t.resize(750, 700);
    EXPECT_EQ(t.collapsedPanel(), Panel::NoPanel);
    EXPECT_TRUE(t.dialKeypad()->isVisible());
    EXPECT_TRUE(t.emptyDetailsView()->isVisible());
    EXPECT_TRUE(t.backButtonContainer()->isHidden());
    EXPECT_EQ(collapsed.count(), 2);
}

TEST_F(DialPadTabTest, TheBackButtonGoesBeforeTheRecordButtonOrLast) {
    TestTab& t = make();
    auto* first = new QPushButton(t.callProgressScreen());
    auto* second = new QPushButton(t.callProgressScreen());
    const QList<QWidget*> plain{first, second};
    EXPECT_EQ(t.insertBackButton(plain), (QList<QWidget*>{first, second, t.backButton()}));
    second->setObjectName(QStringLiteral("recordCallButton"));
    EXPECT_EQ(t.insertBackButton(plain), (QList<QWidget*>{first, t.backButton(), second}));
    auto* elsewhere = new QPushButton;
    elsewhere->setObjectName(QStringLiteral("recordCallButton"));
    EXPECT_EQ(t.insertBackButton(QList<QWidget*>{first, elsewhere}), (QList<QWidget*>{first, elsewhere, t.backButton()}))
        << "a record button that is not the tab's own changes nothing";
    delete elsewhere;
}

TEST_F(DialPadTabTest, TheNumberFieldThatHadTheFocusIsRememberedAtHide) {
    TestTab& t = make();
    t.dialKeypad()->numberField()->setFocus(Qt::OtherFocusReason);
    t.hide();
    EXPECT_EQ(t.lastFocusedNumberEdit(), t.dialKeypad()->numberField());
    t.show();
    t.backButton()->setFocus(Qt::OtherFocusReason);
    t.hide();
    EXPECT_EQ(t.lastFocusedNumberEdit(), nullptr) << "a focus elsewhere forgets the field";
}

// The screen shown after a transfer stands in for the call screen until it closes; one that closes
// while it is filled never takes the pane.
TEST_F(DialPadTabTest, TheTransferredScreenTakesTheDetailsPaneUntilItCloses) {
    struct Case {
        const char* name;
        bool closesWhileFilled;
        int width;
    } cases[] = {
        {"two panes", false, 800},
        {"one panel", false, 700},
        {"closed at once", true, 800},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestTab& t = make(c.width);
        t.showCallTransferredScreen();
        EXPECT_EQ(t.detailsWidget(), t.callProgressScreen()) << "without a transferred screen nothing changes";

        auto* transferred = new QLabel(QStringLiteral("transferred"));
        int refreshes = 0;
        t.setCallTransferredScreen(transferred, [&] {
            ++refreshes;
            if (c.closesWhileFilled)
                t.callTransferredScreenClosed();
        });
        t.showCallTransferredScreen();
        EXPECT_EQ(refreshes, 1);
        if (c.closesWhileFilled) {
            EXPECT_EQ(t.detailsWidget(), t.callProgressScreen());
            EXPECT_FALSE(t.alwaysShowDetails());
            EXPECT_TRUE(transferred->isHidden());
            EXPECT_TRUE(t.emptyDetailsView()->isVisible()) << "the placeholder, never a blank pane";
            continue;
        }
        EXPECT_TRUE(t.callProgressScreen()->isHidden());
        EXPECT_EQ(t.detailsWidget(), transferred);
        EXPECT_TRUE(t.alwaysShowDetails());
        EXPECT_TRUE(transferred->isVisible() || c.width < 750);
        EXPECT_FALSE(t.emptyDetailsView()->isVisible());

        t.hideCallTransferredScreen();
        EXPECT_TRUE(transferred->isHidden());
        t.callTransferredScreenClosed();
        EXPECT_EQ(t.detailsWidget(), t.callProgressScreen());
        EXPECT_FALSE(t.alwaysShowDetails());
        EXPECT_TRUE(transferred->isHidden());
        EXPECT_TRUE(t.emptyDetailsView()->isVisible() || c.width < 750);
        EXPECT_EQ(t.collapsedPanel(), c.width < 750 ? Panel::RightPanel : Panel::NoPanel);
        EXPECT_TRUE(t.dialKeypad()->isVisible());
    }
}

// ---- over the running SDK ---------------------------------------------------------------------------

using call_repository_test::CallUtilsSdk;
using call_repository_test::withSdk;
using call_repository_test::str;
namespace State = Call::State;

// The tab in a window of its own over the SDK's calls "solo" (Bob) and "other" (Carol), the list built.
struct SdkTab {
    explicit SdkTab(int width) {
        window.resize(1000, 1000);
        tab = new TestTab(&window, tabEnvironment(&shownGroups, &liveCall));
        tab->resize(width, 700);
        window.show();
        tab->refreshActiveCalls();
    }
    CallProgressScreen& screen() { return *tab->callProgressScreen(); }
    std::string current() { return str(tab->activeCallsScreen()->currentCallGroupId()); }

    std::vector<std::string> shownGroups;
    bool liveCall = true;
    QWidget window;
    TestTab* tab = nullptr;
};

TEST(DialPadTabCalls, AGroupBroughtIntoTheTabShowsOnTheCallScreenUntilItsLastCallEnds) {
    withSdk([](CallUtilsSdk& sdk) {
        sdk.add("solo", State::Established, "Bob");
        call_repository_test::TestCall& carol = sdk.add("other", State::Established, "Carol");
        for (const int width : {800, 700}) {
            SCOPED_TRACE(width);
            SdkTab t(width);
            const bool narrow = width < 750;
            ASSERT_EQ(t.tab->activeCallsScreen()->activeCallsCount(), 2);
            EXPECT_FALSE(t.tab->listContainer()->isHidden());
            QSignalSpy configured(&t.screen(), &CallProgressScreen::onConfiguredForCallGroup);

            // As the main window brings a group in: current, selected, shown.
            t.tab->setCurrentCallGroup(krel::string("solo"));
            t.tab->selectCallGroup(krel::string("solo"));
            t.tab->showCallGroup(krel::string("solo"));
            EXPECT_EQ(configured.count(), 1);
            EXPECT_EQ(t.screen().partyText(), QStringLiteral("Bob"));
            EXPECT_TRUE(t.screen().isVisible());
            EXPECT_FALSE(t.tab->emptyDetailsView()->isVisible());
            EXPECT_EQ(t.tab->collapsedPanel(), narrow ? Panel::LeftPanel : Panel::NoPanel);
            EXPECT_EQ(t.tab->dialKeypad()->isVisible(), !narrow);
            EXPECT_EQ(!t.tab->backButtonContainer()->isHidden(), narrow);
            EXPECT_TRUE(t.shownGroups.empty()) << "a selection from code asks nothing of the window";

            t.tab->showCallGroup(krel::string("solo"));
            EXPECT_EQ(configured.count(), 1) << "the group shown already is not configured again";
            t.tab->showCallGroupIfPresent(krel::string("nosuch"));
            EXPECT_EQ(configured.count(), 1);

            // The call screen's requests come out of the tab as they went in.
            QSignalSpy toDialog(t.tab, &DialPadTabView::callProgressSwitchToDialogLayout);
            t.screen().on_switchToDialogLayoutButton_clicked();
            ASSERT_EQ(toDialog.count(), 1);
            EXPECT_EQ(toDialog.at(0).at(0).value<QWidget*>(), &t.screen());
            EXPECT_EQ(str(toDialog.at(0).at(1).value<krel::string>()), "solo");

            // A conference the screen made is selected and shown.
            Q_EMIT t.screen().callProgressScreenOnConfrenceCallCreated(krel::string("other"));
            EXPECT_EQ(t.current(), "other");
            EXPECT_EQ(configured.count(), 2);
            EXPECT_EQ(t.screen().partyText(), QStringLiteral("Carol"));

            // Carol's call ends: the screen closes, the details go before the window hears of it.
            std::vector<Panel> panelWhenTold;
            QObject::connect(t.tab, &DialPadTabView::callProgressScreenOnClose, t.tab,
                             [&] { panelWhenTold.push_back(t.tab->collapsedPanel()); });
            carol.mState = State::Terminated;
            t.screen().onCallStateChanged(State::Terminated, sdk.event("Carol"));
            t.tab->notifyCallStateChanged(State::Terminated, sdk.event("Carol"));
            EXPECT_EQ(panelWhenTold, std::vector<Panel>{narrow ? Panel::RightPanel : Panel::NoPanel});
            EXPECT_TRUE(t.tab->dialKeypad()->isVisible());
            EXPECT_TRUE(t.tab->emptyDetailsView()->isVisible() || narrow);
            EXPECT_FALSE(t.screen().isVisible());
            carol.mState = State::Established;
        }
    });
}

// Asking for the transfer's result with no transfer to show leaves the shown call as it was; a
// result to show takes the pane from the emptied call screen.
TEST(DialPadTabCalls, NoTransferToShowLeavesTheCallScreenAsItWas) {
    withSdk([](CallUtilsSdk& sdk) {
        sdk.add("solo", State::Established, "Bob");
        const struct {
            int width;
            bool transferToShow;
        } cases[] = {{800, false}, {800, true}, {700, false}, {700, true}};
        for (const auto& c : cases) {
            SCOPED_TRACE(c.width);
            SCOPED_TRACE(c.transferToShow);
            SdkTab t(c.width);
            t.tab->setCurrentCallGroup(krel::string("solo"));
            t.tab->selectCallGroup(krel::string("solo"));
            t.tab->showCallGroup(krel::string("solo"));
            auto* transferred = new QLabel(QStringLiteral("transferred"));
            t.tab->setCallTransferredScreen(transferred, [&] {
                if (!c.transferToShow)
                    t.tab->callTransferredScreenClosed();
            });
            t.tab->showCallTransferredScreen();
            EXPECT_EQ(t.screen().isVisible(), !c.transferToShow);
            EXPECT_EQ(t.screen().partyText(), c.transferToShow ? QString() : QStringLiteral("Bob"));
            EXPECT_EQ(str(t.screen().callGroupId()), c.transferToShow ? "" : "solo");
            EXPECT_EQ(transferred->isVisible(), c.transferToShow);
            EXPECT_EQ(t.tab->collapsedPanel(), c.width < 750 ? Panel::LeftPanel : Panel::NoPanel)
                << "the details stay in front";
        }
    });
}

// While one panel shows, choosing a transfer source or adding a call brings the keypad back; with
// two panes the keypad shows anyway and the current group stays.
TEST(DialPadTabCalls, ATransferSourceOrAnAddedCallBringsTheKeypadBackOnANarrowTab) {
    withSdk([](CallUtilsSdk& sdk) {
        sdk.add("solo", State::Established, "Bob");
        using Redirect = Call::Redirection::RedirectState;
        struct Case {
            const char* name;
            int width;
            krel::optional<Redirect> redirect; // none: a call marked to add a new one
            Panel panel;
            std::string current;
        } cases[] = {
            {"a transfer source, narrow", 700, Redirect::SourceAssigned(), Panel::RightPanel, ""},
            {"another redirect state, narrow", 700, Redirect::InProgress(), Panel::LeftPanel, "solo"},
            {"a transfer source, two panes", 800, Redirect::SourceAssigned(), Panel::NoPanel, "solo"},
            {"an added call, narrow", 700, nullptr, Panel::RightPanel, ""},
            {"an added call, two panes", 800, nullptr, Panel::NoPanel, "solo"},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            SdkTab t(c.width);
            t.tab->setCurrentCallGroup(krel::string("solo"));
            t.tab->selectCallGroup(krel::string("solo"));
            t.tab->showCallGroup(krel::string("solo"));
            if (c.redirect) {
                Call::Redirection::Callbacks::StateChangeData data;
                data.state = *c.redirect;
                t.tab->onRedirectStateChanged(data);
            } else {
                t.tab->onCallMarkedToAddNewCall(sdk.event("Bob"));
            }
            EXPECT_EQ(t.tab->collapsedPanel(), c.panel);
            EXPECT_EQ(t.current(), c.current);
            EXPECT_EQ(t.tab->dialKeypad()->isVisible(), c.panel != Panel::LeftPanel);
        }
    });
}

} // namespace
