// The click-aware list views off screen: which gesture signals each input on a row (or on the empty
// area below the rows) reports, and when; the pans of ListViewWithEvents; and the accessible children
// of a list whose rows are widgets. Long presses of ListViewWithEvents are Qt's tap-and-hold gesture
// with its hold time shortened for the test.
#include "Gui/Accessibility/CustomListViewAccessible.h"
#include "Gui/Common/ListViewWithEvents/ListViewWithEvents.h"
#include "Gui/Common/ListViewWithMouseEvents/ListViewWithMouseEvents.h"
#include "app_test_support.h"

#include <QAccessible>
#include <QApplication>
#include <QElapsedTimer>
#include <QGesture>
#include <QLabel>
#include <QMouseEvent>
#include <QSignalSpy>
#include <QStringListModel>
#include <QTest>

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

namespace {

constexpr int holdMs = 120;
constexpr int doubleClickMs = 250;
constexpr int rowHeight = 20;
const QPoint row1(10, rowHeight + rowHeight / 2);
const QPoint emptyArea(10, 8 * rowHeight + 10);

class ClickAwareListViewsTest : public ::testing::Test {
protected:
    void SetUp() override {
        application.emplace();
        _savedHold = QTapAndHoldGesture::timeout();
        QTapAndHoldGesture::setTimeout(holdMs);
        _savedDoubleClick = QApplication::doubleClickInterval();
        QApplication::setDoubleClickInterval(doubleClickMs);
    }
    void TearDown() override {
        QApplication::setDoubleClickInterval(_savedDoubleClick);
        QTapAndHoldGesture::setTimeout(_savedHold);
        application.reset();
    }

    // Four rows in a view tall enough for eight.
    template <class V> void setUp(V& view) {
        model.setStringList({QStringLiteral("zero"), QStringLiteral("one"), QStringLiteral("two"),
                             QStringLiteral("three")});
        view.setModel(&model);
        view.setUniformItemSizes(true);
        view.setGridSize(QSize(200, rowHeight));
        view.resize(200, 10 * rowHeight);
        view.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
        sinceInput.invalidate();
        log.clear();
    }

    // Records each signal with its row, and "+" when it came at least one double-click interval
    // after the input ended.
    std::function<void(QModelIndex)> note(const char* name) {
        return [this, name](const QModelIndex& index) {
            log += std::string(log.empty() ? "" : " ") + name + std::to_string(index.row()) +
                   (sinceInput.isValid() && sinceInput.elapsed() >= doubleClickMs - 20 ? "+" : "");
        };
    }
    void inputDone() { sinceInput.start(); }
    void settle(int ms = doubleClickMs + 250) { QTest::qWait(ms); }

    std::optional<app_test::Application> application;
    QStringListModel model;
    std::string log;
    QElapsedTimer sinceInput;

private:
    int _savedHold = 0;
    int _savedDoubleClick = 0;
};

struct Input {
    const char* name;
    std::function<void(QWidget&)> act;
};

void press(QWidget& w, Qt::MouseButton b, QPoint at = row1) {
    QTest::mousePress(&w, b, {}, at);
}
void release(QWidget& w, Qt::MouseButton b, QPoint at = row1) {
    QTest::mouseRelease(&w, b, {}, at);
}

const Input inputs[] = {
    {"left click on a row", [](QWidget& w) { QTest::mouseClick(&w, Qt::LeftButton, {}, row1); }},
    {"double click on a row", [](QWidget& w) {
         QTest::mouseClick(&w, Qt::LeftButton, {}, row1);
         QTest::mouseDClick(&w, Qt::LeftButton, {}, row1);
     }},
    {"right press on a row", [](QWidget& w) { QTest::mouseClick(&w, Qt::RightButton, {}, row1); }},
    {"right press on the empty area", [](QWidget& w) { QTest::mouseClick(&w, Qt::RightButton, {}, emptyArea); }},
    {"left click on the empty area", [](QWidget& w) { QTest::mouseClick(&w, Qt::LeftButton, {}, emptyArea); }},
    {"left press held on a row", [](QWidget& w) {
         press(w, Qt::LeftButton);
         QTest::qWait(ListViewWithMouseEvents::longPressMs + 150);
         release(w, Qt::LeftButton);
     }},
};

TEST_F(ClickAwareListViewsTest, ListViewWithEventsReportsEachGestureOnceWithItsRow) {
    const char* expected[] = {"click1+", "double1", "right1", "", "", "long1"};
    for (std::size_t i = 0; i < std::size(inputs); ++i) {
        SCOPED_TRACE(inputs[i].name);
        ListViewWithEvents view;
        setUp(view);
        QObject::connect(&view, &ListViewWithEvents::onLeftMouseClicked, &view, note("click"));
        QObject::connect(&view, &ListViewWithEvents::onLeftMouseDoubleClicked, &view, note("double"));
        QObject::connect(&view, &ListViewWithEvents::onRightMouseClicked, &view, note("right"));
        QObject::connect(&view, &ListViewWithEvents::onUserLongPressed, &view, note("long"));
        inputs[i].act(*view.viewport());
        inputDone();
        // A click is not reported before the double-click interval has passed.
        EXPECT_EQ(log.find("click"), std::string::npos);
        settle();
        EXPECT_EQ(log, expected[i]);
    }
}

TEST_F(ClickAwareListViewsTest, AClickedRowBecomesCurrentAndSelectedOnItsRelease) {
    ListViewWithEvents view;
    setUp(view);
    press(*view.viewport(), Qt::LeftButton);
    release(*view.viewport(), Qt::LeftButton, QPoint(10, 3 * rowHeight + 5));
    // Released on another row: nothing is made current by the release.
    EXPECT_FALSE(view.selectionModel()->isRowSelected(3, QModelIndex()));
    QTest::mouseClick(view.viewport(), Qt::LeftButton, {}, row1);
    EXPECT_EQ(view.currentIndex().row(), 1);
    EXPECT_TRUE(view.selectionModel()->isRowSelected(1, QModelIndex()));
    view.deselectCurrent();
    EXPECT_FALSE(view.selectionModel()->hasSelection());
    EXPECT_EQ(view.currentIndex().row(), 1);
    view.selectIndex(model.index(2));
    EXPECT_EQ(view.selectionModel()->selectedRows().size(), 1);
    EXPECT_TRUE(view.selectionModel()->isRowSelected(2, QModelIndex()));
}

// Disabled, the view reports no click however long it waits; enabled again, the armed click comes.
TEST_F(ClickAwareListViewsTest, ADisabledListViewWithEventsHoldsItsClickUntilEnabled) {
    ListViewWithEvents view;
    setUp(view);
    QObject::connect(&view, &ListViewWithEvents::onLeftMouseClicked, &view, note("click"));
    QTest::mouseClick(view.viewport(), Qt::LeftButton, {}, row1);
    view.setEnabled(false);
    settle(2 * doubleClickMs + 100);
    EXPECT_EQ(log, "");
    view.setEnabled(true);
    settle();
    EXPECT_EQ(log, "click1");
    settle();
    EXPECT_EQ(log, "click1");
}

TEST_F(ClickAwareListViewsTest, PansReportEachStepAndTheirEndOnlyOnceEnabled) {
    ListViewWithEvents view;
    setUp(view);
    QList<QPoint> steps;
    int ended = 0;
    QObject::connect(&view, &ListViewWithEvents::panUpdated, &view, [&](QPoint offset) { steps.append(offset); });
    QObject::connect(&view, &ListViewWithEvents::panEnded, &view, [&] { ++ended; });
    QSignalSpy entered(&view, &QAbstractItemView::entered);
    const auto drag = [&] {
        press(*view.viewport(), Qt::LeftButton, QPoint(10, 10));
        QTest::mouseMove(view.viewport(), QPoint(10, 17));
        QTest::mouseMove(view.viewport(), QPoint(13, 40));
        QTest::mouseMove(view.viewport(), QPoint(13, 30));
        release(*view.viewport(), Qt::LeftButton, QPoint(13, 30));
    };
    drag();
    EXPECT_TRUE(steps.isEmpty());
    EXPECT_EQ(ended, 0);
    // Without pan, moves never reach QListView: no row is entered, no drag selection is made.
    EXPECT_EQ(entered.count(), 0);

    view.enablePan();
    drag();
    EXPECT_EQ(steps, (QList<QPoint>{QPoint(0, 7), QPoint(3, 23), QPoint(0, -10)}));
    EXPECT_EQ(ended, 1);
    // A press on the empty area pans as well: the pull starts wherever the list is taken.
    steps.clear();
    press(*view.viewport(), Qt::LeftButton, emptyArea);
    QTest::mouseMove(view.viewport(), emptyArea + QPoint(0, 5));
    release(*view.viewport(), Qt::LeftButton, emptyArea + QPoint(0, 5));
    EXPECT_EQ(steps, (QList<QPoint>{QPoint(0, 5)}));
    EXPECT_EQ(ended, 2);
}

TEST_F(ClickAwareListViewsTest, ModelsAndTheirChangesAreForwarded) {
    ListViewWithEvents view;
    QSignalSpy models(&view, &ListViewWithEvents::modelChanged);
    QSignalSpy changes(&view, &ListViewWithEvents::modelDataChanged);
    QSignalSpy shown(&view, &ListViewWithEvents::visibleChanged);
    QStringListModel first({QStringLiteral("a")});
    QStringListModel second({QStringLiteral("b")});
    view.setModel(&first);
    view.setModel(&second);
    first.setData(first.index(0), QStringLiteral("old model"));
    EXPECT_EQ(changes.count(), 0);
    second.setData(second.index(0), QStringLiteral("changed"));
    ASSERT_EQ(changes.count(), 1);
    EXPECT_EQ(changes.at(0).at(0).value<QModelIndex>(), second.index(0));
    view.setModel(nullptr);
    ASSERT_EQ(models.count(), 3);
    EXPECT_EQ(models.at(2).at(0).value<QAbstractItemModel*>(), nullptr);
    view.show();
    EXPECT_EQ(shown.count(), 1);
}

TEST_F(ClickAwareListViewsTest, ListViewWithMouseEventsReportsTheIndexUnderTheMouse) {
    const char* expected[] = {"click1+", "double1", "right1", "", "", "long1"};
    for (std::size_t i = 0; i < std::size(inputs); ++i) {
        SCOPED_TRACE(inputs[i].name);
        ListViewWithMouseEvents view;
        setUp(view);
        QObject::connect(&view, &ListViewWithMouseEvents::leftClicked, &view, note("click"));
        QObject::connect(&view, &ListViewWithMouseEvents::leftDoubleClicked, &view, note("double"));
        QObject::connect(&view, &ListViewWithMouseEvents::rightClicked, &view, note("right"));
        QObject::connect(&view, &ListViewWithMouseEvents::longPressed, &view, note("long"));
        inputs[i].act(*view.viewport());
        inputDone();
        EXPECT_EQ(log.find("click"), std::string::npos);
        settle();
        EXPECT_EQ(log, expected[i]);
    }
}

// A right press on the empty area is not passed on: the view's own handling (a selection, the
// pressed signal) never sees it.
TEST_F(ClickAwareListViewsTest, RightPressesNeverReachTheListView) {
    ListViewWithMouseEvents view;
    setUp(view);
    QSignalSpy pressed(&view, &QAbstractItemView::pressed);
    QTest::mouseClick(view.viewport(), Qt::RightButton, {}, emptyArea);
    QTest::mouseClick(view.viewport(), Qt::RightButton, {}, row1);
    EXPECT_EQ(pressed.count(), 0);
    QTest::mouseClick(view.viewport(), Qt::LeftButton, {}, row1);
    EXPECT_EQ(pressed.count(), 1);
}

// The rows of a list are its visible viewport children: a hidden row is neither counted nor found,
// a widget inside a row belongs to the row, and rows scrolled out of sight still count.
TEST_F(ClickAwareListViewsTest, AScreenReaderWalksTheVisibleRowWidgets) {
    ListViewWithEvents view;
    setUp(view);
    std::vector<QLabel*> rows;
    for (int row = 0; row < 4; ++row) {
        auto* label = new QLabel(QStringLiteral("row %1").arg(row));
        view.setIndexWidget(model.index(row), label);
        rows.push_back(label);
    }
    auto* nested = new QLabel(QStringLiteral("inside"), rows[0]);
    nested->show();
    // A row widget the recycling delegates keep in their pool: hidden until a row takes it.
    auto* pooled = new QLabel(QStringLiteral("pooled"), view.viewport());
    pooled->hide();
    view.resize(200, 2 * rowHeight);
    view.scrollToBottom();
    QApplication::processEvents();

    QAccessibleInterface* list = QAccessible::queryAccessibleInterface(&view);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->role(), QAccessible::List);
    // The viewport also holds Qt's own hidden helpers (the rubber band, the editors): only rows count.
    const QList<QWidget*> visible = Rurezizer::Accessibility::visibleViewportChildren(&view);
    EXPECT_EQ(list->childCount(), static_cast<int>(visible.size()));
    EXPECT_EQ(list->childCount(), 4);
    for (QLabel* row : rows) {
        SCOPED_TRACE(row->text().toStdString());
        QAccessibleInterface* child = QAccessible::queryAccessibleInterface(row);
        const int index = list->indexOfChild(child);
        ASSERT_GE(index, 0);
        EXPECT_EQ(list->child(index), child);
    }
    EXPECT_EQ(list->indexOfChild(QAccessible::queryAccessibleInterface(pooled)), -1);
    EXPECT_EQ(list->indexOfChild(QAccessible::queryAccessibleInterface(nested)), -1);
    EXPECT_EQ(list->indexOfChild(nullptr), -1);
    EXPECT_EQ(list->child(-1), nullptr);
    EXPECT_EQ(list->child(list->childCount()), nullptr);

    // The factory answers for its class only, and only for widgets.
    QObject plain;
    EXPECT_EQ(listViewWithEventsAccessibleFactory(QStringLiteral("ListViewWithEvents"), &plain), nullptr);
    QListView other;
    EXPECT_EQ(listViewWithEventsAccessibleFactory(QStringLiteral("QListView"), &other), nullptr);
}

} // namespace
