// The tab pages' base off screen, on a page of the test's own (a string list as its list, a label
// as its details): the narrow one-panel layout and its back bar, the remembered row, the
// placeholder, the area of the active calls and the compose-chat header by activation state.
#include "Gui/ActiveCalls/ActiveCallsScreen.h"
#include "Gui/Common/ActionLabel/ActionLabel.h"
#include "Gui/TabView/EmptyDetailsView.h"
#include "Gui/TabView/TabListView.h"
#include "Gui/TabView/TabView.h"
#include "app_test_support.h"

#include <QItemSelectionModel>
#include <QLabel>
#include <QListView>
#include <QPushButton>
#include <QSignalSpy>
#include <QStringListModel>
#include <QTest>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using Panel = TabView::Panel;
using Rurezizer::Messaging::ActivationState;

// A page as the real ones build theirs: details first, then the list (or no list at all).
class TestPage : public TabView {
public:
    // The kind is set before any widget goes in. With withList false, view stays null and
    // pageList() is null as well, so select() must not be called on such a page.
    TestPage(Environment environment, PageKind kind, bool withList) : TabView(nullptr, std::move(environment)) {
        setPageKind(kind);
        details = new QLabel(QStringLiteral("details"));
        setDetailsWidget(details, QStringLiteral("nothing selected"));
        if (withList) {
            model.setStringList({QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")});
            view = new QListView;
            view->setModel(&model);
            // The callback captures this, so the page has to keep one address for its whole life;
            // the fixture builds it in place inside a std::optional. picked keeps the rows in the
            // order they are reported.
            setListView(new TabListView(view, view, [this](const QModelIndex& index) { picked.push_back(index.row()); }));
        }
    }
    using TabView::createActiveCallsScreen;
    using TabView::setAlwaysShowDetails;
    using TabView::setComposeChatAvailable;
    using TabView::updateDetailsVisibility;

    // Goes through the selection model instead of a mouse event, so a row can be picked even while
    // the list panel is collapsed. ClearAndSelect drops the previous row, which leaves one
    // selected row that is also the current one.
    void select(int row) {
        view->selectionModel()->setCurrentIndex(model.index(row), QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    }

    // A Qt view does not take ownership of its model, so the page holds it for as long as the test
    // uses the list.
    QStringListModel model;
    QListView* view = nullptr;
    QLabel* details = nullptr;
    std::vector<int> picked;
};

class TabViewTest : public ::testing::Test {
protected:
    // Qt needs the application object before the first widget exists, so it is made here and the
    // page later, in make().
    void SetUp() override { application.emplace(); }
    void TearDown() override {
        // The page goes first, because widgets must not outlive the application object.
        page.reset();
        application.reset();
    }

    // May be called several times in one test: each call destroys the previous page and its spy,
    // so a reference from an earlier call dangles afterwards. activation and activationLookups are
    // not reset by it.
    TestPage& make(TabView::PageKind kind = TabView::PageKind::Contacts, bool withList = true) {
        TabView::Environment environment;
        // Reads the fixture's activation at the moment of the call, so a test can change the state
        // after the page is built. The counter shows whether the page asked at all.
        environment.activationState = [this] {
            ++activationLookups;
            return activation;
        };
        // A screen over a source without groups or calls. The tests that need calls emit the
        // screen's count signal themselves, so no call objects are required.
        environment.makeActiveCallsScreen = [] {
            ActiveCallsModel::Source source;
            source.groupIds = [] { return std::vector<krel::string>{}; };
            source.calls = [](const krel::string&) { return std::vector<CallsDelegate::CallEventPointer>{}; };
            source.sectionOrder = [] { return QString(); };
            return new ActiveCallsScreen(std::move(source), ActiveCallsScreen::Actions{});
        };
        page.emplace(std::move(environment), kind, withList);
        // 800 lies above the 750 limit of the narrow layout, so a page starts with both panels. It
        // must also be shown, since isVisible() is false for all children of a hidden window.
        page->resize(800, 600);
        page->show();
        // Attached after the first resize and show, so the recorded signals are those caused by
        // the test's own steps.
        spy.emplace(&*page, &TabView::panelCollapsed);
        return *page;
    }

    // Unpacks the panel argument of the recorded panelCollapsed signals, in the order they were
    // emitted, since the last make().
    std::vector<Panel> signalled() const {
        std::vector<Panel> out;
        for (const QList<QVariant>& arguments : *spy)
            out.push_back(arguments.at(0).value<Panel>());
        return out;
    }

    // Which of the page's parts show: the list panel, the details panel, the back bar (unhidden: with
    // the list panel alone it sits in the hidden details panel), the details widget, the placeholder.
    std::string shown() const {
        // One fixed place per part, with a dash for a part that does not show: "LR--E" is the wide
        // page with its placeholder, "-RBD-" the narrow page with back bar and details.
        std::string out;
        out += page->leftPanel()->isVisible() ? "L" : "-";
        out += page->rightPanel()->isVisible() ? "R" : "-";
        out += !page->backButtonContainer()->isHidden() ? "B" : "-";
        out += page->details->isVisible() ? "D" : "-";
        out += page->emptyDetailsView()->isVisible() ? "E" : "-";
        return out;
    }

    std::optional<app_test::Application> application;
    std::optional<TestPage> page;
    std::optional<QSignalSpy> spy;
    ActivationState activation = ActivationState::active();
    int activationLookups = 0;
};

TEST_F(TabViewTest, TheBuiltPageShowsBothPanelsAndThePlaceholderWithItsText) {
    TestPage& p = make();
    EXPECT_EQ(p.collapsedPanel(), Panel::NoPanel);
    EXPECT_EQ(shown(), "LR--E");
    EXPECT_EQ(p.emptyDetailsView()->descriptionLabel()->text(), QStringLiteral("nothing selected"));
    EXPECT_TRUE(p.emptyDetailsView()->descriptionLabel()->wordWrap());
    EXPECT_EQ(p.emptyDetailsView()->descriptionLabel()->alignment(), Qt::AlignCenter);
    EXPECT_EQ(p.backLabel()->text(), QStringLiteral("back"));
    EXPECT_EQ(p.startChatLabel()->text(), QStringLiteral("start_chat"));
    EXPECT_EQ(p.leftPanel()->maximumWidth(), TabView::wideLeftPanelWidth);
    EXPECT_FALSE(p.searchBarAndComposeContainer()->isVisible()) << "hidden even though messaging is active";
    // The header has not been offered yet, so the activation state is not even looked up while the
    // page is built and shown.
    EXPECT_EQ(activationLookups, 0);

    p.select(1);
    EXPECT_EQ(shown(), "LR-D-");
    EXPECT_EQ(p.picked, std::vector<int>{1});
    EXPECT_TRUE(spy->isEmpty()) << "details in the two-pane layout change no panel";
    // A page may show its details without a selection.
    p.view->selectionModel()->clear();
    p.updateDetailsVisibility();
    EXPECT_EQ(shown(), "LR--E");
    // No row is selected here, so the details replace the placeholder through this setting alone.
    p.setAlwaysShowDetails(true);
    p.updateDetailsVisibility();
    EXPECT_EQ(shown(), "LR-D-");
}

// Widths walked in turn from a page 800 wide, with or without a row picked first.
TEST_F(TabViewTest, NarrowingCollapsesToOnePanelAndWideningRestoresTheRememberedRow) {
    // The steps of a case run on the same page, so a step starts from the layout the previous one
    // left. panel names the collapsed side: LeftPanel means the list is hidden and the details
    // show.
    struct Step {
        int width;
        Panel panel;
        std::string shown;
    };
    struct Case {
        const char* name;
        int selectedRow; // -1: none
        std::vector<Step> steps;
        // Shorter than the steps where a resize changes no panel: 700, 600, 750 with a picked row
        // gives LeftPanel and NoPanel, because going from 700 to 600 keeps the list collapsed and
        // emits nothing.
        std::vector<Panel> signals;
        int selectedAtEnd; // -1: none
    } cases[] = {
        {"a picked row keeps the details", 2,
         {{700, Panel::LeftPanel, "-RBD-"}, {600, Panel::LeftPanel, "-RBD-"}, {750, Panel::NoPanel, "LR-D-"}},
         {Panel::LeftPanel, Panel::NoPanel}, 2},
        {"nothing picked keeps the list", -1,
         {{700, Panel::RightPanel, "L-B--"}, {750, Panel::NoPanel, "LR--E"}}, {Panel::RightPanel, Panel::NoPanel}, -1},
        {"749 collapses, 750 does not", -1,
         {{750, Panel::NoPanel, "LR--E"}, {749, Panel::RightPanel, "L-B--"}}, {Panel::RightPanel}, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestPage& p = make();
        if (c.selectedRow >= 0)
            p.select(c.selectedRow);
        for (const Step& step : c.steps) {
            SCOPED_TRACE(step.width);
            p.resize(step.width, 600);
            EXPECT_EQ(p.collapsedPanel(), step.panel);
            EXPECT_EQ(shown(), step.shown);
            EXPECT_EQ(p.isNarrowLayout(), step.width < 750);
            // 16777215 is Qt's own largest widget size, which means no limit: the single panel may
            // fill the narrow page, while the wide layout caps the list's width.
            EXPECT_EQ(p.leftPanel()->maximumWidth(), step.width < 750 ? 16777215 : TabView::wideLeftPanelWidth);
            if (step.width < 750) {
                EXPECT_FALSE(p.view->selectionModel()->hasSelection()) << "the list shows no selection while narrow";
                // While narrow, the row lives in savedIndex() and not in the selection. Widening
                // selects it again: row 2 picked at 800 is saved at 700 and 600 and selected once
                // more at 750.
                EXPECT_EQ(p.savedIndex().isValid(), c.selectedRow >= 0);
                if (c.selectedRow >= 0) {
                    EXPECT_EQ(p.savedIndex().row(), c.selectedRow);
                }
            }
        }
        EXPECT_EQ(signalled(), c.signals);
        const QModelIndexList selected = p.view->selectionModel()->selectedRows();
        EXPECT_EQ(selected.isEmpty() ? -1 : selected.first().row(), c.selectedAtEnd);
    }
}

TEST_F(TabViewTest, TheBackBarReturnsToTheListAndForgetsTheRow) {
    TestPage& p = make();
    p.select(0);
    // The back bar is hidden in this layout, so the click is made in code; click() works on a
    // hidden button where a mouse event would not be a realistic test.
    p.backButton()->click();
    EXPECT_EQ(p.collapsedPanel(), Panel::NoPanel) << "the back button does nothing in the two-pane layout";
    EXPECT_TRUE(p.view->selectionModel()->hasSelection());

    p.resize(700, 600);
    ASSERT_EQ(p.collapsedPanel(), Panel::LeftPanel);
    QTest::mouseClick(p.backButton(), Qt::LeftButton);
    EXPECT_EQ(p.collapsedPanel(), Panel::RightPanel);
    EXPECT_EQ(shown(), "L-B--");
    EXPECT_FALSE(p.savedIndex().isValid());
    EXPECT_FALSE(p.view->selectionModel()->hasSelection());
    // Picking a row while narrow brings the details back in place of the list.
    p.select(1);
    // The selection alone switches the panels; the test makes no call to showDetails().
    EXPECT_EQ(p.collapsedPanel(), Panel::LeftPanel);
    EXPECT_EQ(shown(), "-RBD-");
    p.backButton()->click();
    p.resize(800, 600);
    EXPECT_EQ(shown(), "LR--E") << "the forgotten row is not picked again";
    // In order: narrowing to 700, the mouse click on back, picking row 1, the second back,
    // widening to 800. The first back click at 800 added nothing.
    EXPECT_EQ(signalled(), (std::vector<Panel>{Panel::LeftPanel, Panel::RightPanel, Panel::LeftPanel,
                                               Panel::RightPanel, Panel::NoPanel}));
}

// A page that never installed a list narrows, goes back and widens like one with nothing selected.
TEST_F(TabViewTest, APageWithoutAListCollapsesAndGoesBackWithoutOne) {
    TestPage& p = make(TabView::PageKind::Contacts, false);
    ASSERT_EQ(p.pageList(), nullptr);
    p.resize(700, 600);
    EXPECT_EQ(p.collapsedPanel(), Panel::RightPanel);
    // Called directly because there is no list to pick a row from. The details panel opens all the
    // same.
    p.showDetails();
    EXPECT_EQ(p.collapsedPanel(), Panel::LeftPanel);
    p.backButton()->click();
    EXPECT_EQ(p.collapsedPanel(), Panel::RightPanel);
    p.resize(800, 600);
    EXPECT_EQ(p.collapsedPanel(), Panel::NoPanel);
    EXPECT_EQ(shown(), "LR--E");
}

TEST_F(TabViewTest, ShowAndHideDetailsSwitchTheCollapsedPanelByPageKind) {
    struct Case {
        const char* name;
        TabView::PageKind kind;
        bool selectFirst;
        Panel afterShow;
        Panel afterHide;
    } cases[] = {
        {"a list page shows its details", TabView::PageKind::Contacts, true, Panel::LeftPanel, Panel::RightPanel},
        {"the group chat page keeps its list", TabView::PageKind::GroupChat, false, Panel::RightPanel, Panel::RightPanel},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestPage& p = make(c.kind);
        // Narrowed before anything is selected, so both kinds start from the list with the details
        // panel collapsed.
        p.resize(700, 600);
        ASSERT_EQ(p.collapsedPanel(), Panel::RightPanel);
        if (c.selectFirst)
            p.select(0);
        // For the contacts page, picking the row has already opened the details, so this call has
        // to leave them open. The group chat page has no row picked and stays on its list.
        p.showDetails();
        EXPECT_EQ(p.collapsedPanel(), c.afterShow);
        p.hideDetails();
        EXPECT_EQ(p.collapsedPanel(), c.afterHide);
    }
}

TEST_F(TabViewTest, TheActiveCallsAreaFollowsTheCountsAndThePageKind) {
    struct Case {
        const char* name;
        TabView::PageKind kind;
        int count;
        int headers;
        int leftPanelHeight;
        bool shown;
        int height; // of the area, when shown
    } cases[] = {
        {"the dial pad's list takes what its rows want", TabView::PageKind::DialPad, 2, 1, 600, true, 168},
        {"another page's top area takes at most half the panel", TabView::PageKind::Recents, 2, 1, 300, true, 150},
        {"another page's top area below half the panel", TabView::PageKind::Recents, 1, 1, 300, true, 104},
        {"no calls hide the area", TabView::PageKind::Recents, 0, 0, 300, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The dial pad page is built without a list, because its list container is what holds the
        // active calls; the other kind keeps its list and puts them in the top container.
        TestPage& p = make(c.kind, c.kind != TabView::PageKind::DialPad);
        p.createActiveCallsScreen(c.kind == TabView::PageKind::DialPad);
        ASSERT_NE(p.activeCallsScreen(), nullptr);
        QWidget* area = c.kind == TabView::PageKind::DialPad ? p.listContainer() : p.topContainer();
        EXPECT_TRUE(area->isHidden()) << "hidden until calls are counted";
        EXPECT_EQ(p.activeCallsScreen()->parentWidget(), area);
        p.resize(800, c.leftPanelHeight);
        // The expected heights are worked out from the panel's height, so they hold only if the
        // panel really got the full height of the page.
        ASSERT_EQ(p.leftPanel()->height(), c.leftPanelHeight);
        // Stands in for the model reporting its counts, since the source behind the screen is
        // empty.
        Q_EMIT p.activeCallsScreen()->activeCallsListViewOnActiveCallCountChanged(c.count, c.headers);
        // The height wanted, before any cap: 2 calls and 1 header give 2 * 64 + 40 = 168. In a
        // panel 300 high the top area is then held to 150, while 1 call and 1 header want 104 and
        // get it.
        EXPECT_EQ(p.activeCallsHeight(), 64 * c.count + 40 * c.headers);
        EXPECT_EQ(!area->isHidden(), c.shown);
        if (c.shown) {
            // Equal minimum and maximum fix the height, so the layout can neither stretch nor
            // squeeze the area.
            EXPECT_EQ(area->minimumHeight(), c.height);
            EXPECT_EQ(area->maximumHeight(), c.height);
        }
    }
}

TEST_F(TabViewTest, TheComposeHeaderShowsOnlyWhenOfferedAndMessagingIsActiveOrNotNeeded) {
    struct Case {
        ActivationState state;
        bool shown;
    } cases[] = {
        {ActivationState::active(), true},   {ActivationState::not_required(), true}, {ActivationState::disabled(), false},
        {ActivationState::inactive(), false}, {ActivationState::unknown(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.state.to_string().begin(), c.state.to_string().end()));
        // Starting from disabled makes the header stay hidden when it is offered, so a later
        // appearance can come only from the settings change.
        activation = ActivationState::disabled();
        TestPage& p = make();
        p.setComposeChatAvailable(true);
        EXPECT_FALSE(p.searchBarAndComposeContainer()->isVisible());
        activation = c.state;
        p.onSettingsChanged();
        EXPECT_EQ(p.searchBarAndComposeContainer()->isVisible(), c.shown) << "a settings change looks again";
        // Cleared after the lookups of the steps above, so that the count below belongs to the
        // withdrawal alone.
        activationLookups = 0;
        p.setComposeChatAvailable(false);
        EXPECT_FALSE(p.searchBarAndComposeContainer()->isVisible());
        EXPECT_EQ(activationLookups, 0) << "withdrawing the header asks nothing";
    }
}

TEST_F(TabViewTest, TheStartChatLabelAndTheComposeButtonEachStartOneGroupChat) {
    TestPage& p = make();
    activation = ActivationState::active();
    // The header has to be offered while messaging is active, or the label and the button would be
    // hidden when clicked.
    p.setComposeChatAvailable(true);
    QSignalSpy started(&p, &TabView::startGroupChat);
    QTest::mouseClick(p.startChatLabel(), Qt::LeftButton);
    // The label tells a click from the first half of a double click by waiting 300 ms.
    EXPECT_EQ(started.count(), 0);
    // wait() runs the event loop and returns true as soon as the signal comes, or false after 1000
    // ms, well beyond the label's delay.
    EXPECT_TRUE(started.wait(1000));
    EXPECT_EQ(started.count(), 1);
    QTest::mouseClick(p.composeChatButton(), Qt::LeftButton);
    // The button has no such delay: its signal is there right after the click, and the total of 2
    // shows that the label did not fire a second time.
    EXPECT_EQ(started.count(), 2);
}

} // namespace
