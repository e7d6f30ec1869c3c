// Pull down to refresh off screen, driven by real drags on a pan-enabled ListViewWithEvents: the
// list's container follows the pull and the banner grows into the gap, 86 px below the resting
// place the banner asks for a release, a short pull springs back, and the screen's refresh ends with
// everything back where it rests.
#include "Gui/Common/ListViewWithEvents/ListViewWithEvents.h"
#include "Gui/Common/PullDownAndRefresh/PullDownAndRefreshWidget.h"
#include "Gui/Common/PullDownAndRefresh/PullDownHandler.h"
#include "app_test_support.h"

#include <QLabel>
#include <QProgressBar>
#include <QStringListModel>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <optional>

namespace {

using State = PullDownAndRefreshWidget::State;

// A screen that refreshes on release, as the list screens do, and can refuse pulls.
class RefreshingScreen final : public PullDownHandler {
public:
    using PullDownHandler::PullDownHandler;
    bool refusePulls = false;
    int refreshes = 0;

protected:
    bool canPullDown(const QPoint&) override { return !refusePulls; }
    void onPanEnded() override {
        if (_banner && _banner->state() == State::Release) {
            ++refreshes;
            _movingWidget->setEnabled(false);
            _banner->setState(State::Updating);
            return;
        }
        PullDownHandler::onPanEnded();
    }
};

class PullDownRefreshTest : public ::testing::Test {
protected:
    void SetUp() override {
        application.emplace();
        host = std::make_unique<QWidget>();
        host->resize(300, 400);
        banner = new PullDownAndRefreshWidget(host.get());
        banner->setGeometry(0, 0, 300, 0);
        container = new QWidget(host.get());
        container->setGeometry(0, 0, 300, 400);
        list = new ListViewWithEvents(container);
        auto* layout = new QVBoxLayout(container);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(list);
        model.setStringList({QStringLiteral("Alice"), QStringLiteral("Bob")});
        list->setModel(&model);
        screen = std::make_unique<RefreshingScreen>(container, list);
        screen->setupPullDown(container, list, banner);
        host->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(host.get()));
    }
    void TearDown() override {
        screen.reset();
        host.reset();
        application.reset();
    }

    // Presses on the list, moves the pointer by each step in turn and, unless asked not to,
    // releases. The steps are on the screen: the list moves under the pointer as it follows.
    void pull(std::initializer_list<int> steps, bool release = true) {
        QPoint pointer = list->viewport()->mapToGlobal(QPoint(20, 20));
        QTest::mousePress(list->viewport(), Qt::LeftButton, {}, QPoint(20, 20));
        for (int dy : steps) {
            pointer += QPoint(0, dy);
            QTest::mouseMove(list->viewport(), list->viewport()->mapFromGlobal(pointer));
        }
        if (release)
            QTest::mouseRelease(list->viewport(), Qt::LeftButton, {}, list->viewport()->mapFromGlobal(pointer));
    }

    std::optional<app_test::Application> application;
    std::unique_ptr<QWidget> host;
    PullDownAndRefreshWidget* banner = nullptr;
    QWidget* container = nullptr;
    ListViewWithEvents* list = nullptr;
    QStringListModel model;
    std::unique_ptr<RefreshingScreen> screen;
};

TEST_F(PullDownRefreshTest, TheBannerStartsIdleWithTheTranslatedHintAndItsGradient) {
    EXPECT_EQ(screen->firstPosition(), QPoint(0, 0));
    EXPECT_TRUE(list->isPanEnabled());
    EXPECT_EQ(banner->state(), State::Idle);
    EXPECT_EQ(banner->textLabel()->text(), QStringLiteral("start_chat")) << "the key, as no translations run here";
    EXPECT_FALSE(banner->progressBar()->isVisible());
    EXPECT_FALSE(banner->imageLabel()->pixmap().isNull());
    EXPECT_TRUE(banner->styleSheet().startsWith(QStringLiteral("PullDownAndRefreshWidget{background-color: qlineargradient(")));
    EXPECT_EQ(banner->sizeHint(), QSize(320, 0));
    EXPECT_EQ(banner->minimumSizeHint(), QSize(135, 0));
}

// Where a pull leaves the list and the banner, by how far it went.
TEST_F(PullDownRefreshTest, APullFollowsThePointerUpToTheBannersHeight) {
    const struct {
        const char* name;
        std::initializer_list<int> steps;
        int y;       // the container's y while held
        State state; // the banner's state while held
        const char* text;
    } cases[] = {
        {"upward first: nothing moves", {-10, -5}, 0, State::Idle, "start_chat"},
        {"upward, then down past the rest", {-10, 30}, 30, State::Pull, "Pull down to update"},
        {"85 px", {40, 45}, 85, State::Pull, "Pull down to update"},
        {"86 px", {40, 46}, 86, State::Release, "Release to update"},
        {"past 86 px, then on: the pull stops following", {50, 50, 30}, 100, State::Release, "Release to update"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pull(c.steps, false);
        EXPECT_EQ(container->y(), c.y);
        EXPECT_EQ(banner->state(), c.state);
        EXPECT_EQ(banner->textLabel()->text(), QString::fromLatin1(c.text));
        EXPECT_LE(banner->height(), PullDownAndRefreshWidget::bannerHeight);
        QTest::mouseRelease(list->viewport(), Qt::LeftButton, {}, QPoint(20, 20));
        if (c.state == State::Release) {
            // The screen refreshes; the list stays down, disabled, until it is done.
            EXPECT_EQ(banner->state(), State::Updating);
            EXPECT_EQ(container->y(), c.y);
            EXPECT_FALSE(container->isEnabled());
            EXPECT_TRUE(banner->progressBar()->isVisible());
            EXPECT_FALSE(banner->imageLabel()->isVisible());
            EXPECT_GE(banner->minimumHeight(), PullDownAndRefreshWidget::updatingHeight);
            // Pans during the refresh move nothing.
            pull({20});
            EXPECT_EQ(container->y(), c.y);
            screen->finishRefresh();
            EXPECT_TRUE(container->isEnabled());
            EXPECT_FALSE(banner->progressBar()->isVisible());
        }
        // Short or refreshed, the list is back where it rests and the banner idle.
        EXPECT_EQ(container->y(), 0);
        EXPECT_EQ(banner->state(), State::Idle);
        EXPECT_EQ(banner->minimumHeight(), 0);
        banner->resize(300, 0);
    }
    EXPECT_EQ(screen->refreshes, 2);
}

TEST_F(PullDownRefreshTest, AScreenCanRefusePullsAndAStateSetTwiceTouchesNothing) {
    screen->refusePulls = true;
    pull({40, 46});
    EXPECT_EQ(container->y(), 0);
    EXPECT_EQ(banner->state(), State::Idle);

    banner->setState(State::Release);
    banner->textLabel()->setText(QStringLiteral("untouched"));
    banner->setState(State::Release);
    EXPECT_EQ(banner->textLabel()->text(), QStringLiteral("untouched"));
    banner->setState(State::Idle);
    EXPECT_EQ(banner->textLabel()->text(), QStringLiteral("untouched")) << "Idle keeps the text";
    screen->hideBanner();
    EXPECT_FALSE(banner->isVisible());
}

} // namespace
