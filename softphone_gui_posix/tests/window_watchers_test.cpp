// Watchers of another object's events and keys, the main window's move reports, and the window and
// layout chores: centring over the offscreen screen, the top-most band, the popup's click guard.
#include "source_log_test_support.h"

#include "Utils/QEventWatcher.h"
#include "Utils/QKeyWatcher.h"
#include "Utils/QWidgetUtils.h"
#include "Utils/WindowMoveEventFilter.h"

#include "qt_app_test_support.h"

#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QCoreApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QMoveEvent>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using WindowMoveEventFilterTest = QtAppTest;
using QEventWatcherTest = QtAppTest;
using QKeyWatcherTest = QtAppTest;
using QWidgetUtilsWindowsTest = QtAppTest;

std::string text(const QString& s) {
    return s.toStdString();
}

// A test body runs outside any exec() loop, where objects handed to deleteLater() can outlive an
// ordinary round of events. Asking for the DeferredDelete type by name delivers those deletions
// now, and the null receiver covers all objects of this thread.
void flushDeferredDeletes() {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// Polls by processing events, so timers and posted events can bring the condition about. The
// condition is called repeatedly and must bear that. One that already holds returns at once
// without processing anything.
bool waitFor(const std::function<bool()>& done, int ms = 5000) {
    QElapsedTimer clock;
    clock.start();
    while (!done() && clock.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    // Asked once more after the loop, so a condition met in the last round of events still counts
    // although the time is up.
    return done();
}

// Delivers the event synchronously: handlers have run by the time this returns. The window's real
// position doesn't change, as only the notification is sent.
void sendMove(QObject* target) {
    QMoveEvent move(QPoint(10, 10), QPoint(0, 0));
    QCoreApplication::sendEvent(target, &move);
}

// The event type Qt uses for a button let go on the window frame, such as the title bar. The
// button that changed is the left one, while the set of buttons still held is empty, as for a
// finished click.
void sendNonClientRelease(QObject* target) {
    QMouseEvent release(QEvent::NonClientAreaMouseButtonRelease, QPointF(1, 1), QPointF(1, 1), Qt::LeftButton,
                        Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(target, &release);
}

// Keeps the lines that contain "Move ", which matches both "Move has started" and "Move is
// finished", so a test can count them whatever else the log holds.
std::vector<std::string> moveReports(desktop_test::SourceLog& log) {
    std::vector<std::string> reports;
    for (const std::string& line : log.lines())
        if (line.find("Move ") != std::string::npos)
            reports.push_back(line);
    return reports;
}

TEST_F(WindowMoveEventFilterTest, ADragReportsItsStartOnceAndItsEndAtTheNextRelease) {
    desktop_test::SourceLog log("WindowMoveEventFilter.cpp", krel::incident::level::info);
    QWidget window;
    window.setObjectName("mainWindow");
    // A quiet interval far beyond the test, so that only the release ends the drag.
    WindowMoveEventFilter filter(nullptr, 60 * 60 * 1000);
    filter.install(&window);
    int calls = 0;
    filter.addMoveCallback([&] { ++calls; });
    // Ten moves without a pause form one drag: the callback runs for each of them, while the start
    // is logged for the first alone.
    for (int i = 0; i < 10; ++i)
        sendMove(&window);
    EXPECT_EQ(calls, 10);
    EXPECT_TRUE(filter.isMoving());
    sendNonClientRelease(&window);
    EXPECT_FALSE(filter.isMoving());
    // A release with no drag under way must add nothing. The log therefore holds two reports, not
    // three.
    sendNonClientRelease(&window);
    const std::vector<std::string> reports = moveReports(log);
    ASSERT_EQ(reports.size(), 2u);
    // The expected text includes the function and the position of the log call in
    // WindowMoveEventFilter.cpp, so moving that call within its source changes these strings too.
    EXPECT_EQ(reports[0], "Info QWidget (mainWindow): Move has started    [WindowMoveEventFilter::onMoveStart line 100]");
    EXPECT_EQ(reports[1], "Info QWidget (mainWindow): Move is finished    [WindowMoveEventFilter::onMoveEnd line 117]");
}

TEST_F(WindowMoveEventFilterTest, WithoutAReleaseTheDragEndsWhenMovesStop) {
    desktop_test::SourceLog log("WindowMoveEventFilter.cpp", krel::incident::level::info);
    QWidget window;
    // A quiet interval of 1 ms lets the drag end by itself as soon as waitFor processes events.
    // The check straight after sendMove comes before any such processing, so it still sees the
    // drag.
    WindowMoveEventFilter filter(nullptr, 1);
    filter.install(&window);
    sendMove(&window);
    ASSERT_TRUE(filter.isMoving());
    ASSERT_TRUE(waitFor([&] { return !filter.isMoving(); }));
    // The next drag is a drag of its own.
    sendMove(&window);
    ASSERT_TRUE(waitFor([&] { return !filter.isMoving(); }));
    // Two drags with a start and an end each give four reports. Two would mean the second drag was
    // taken for part of the first.
    EXPECT_EQ(moveReports(log).size(), 4u);
}

TEST_F(WindowMoveEventFilterTest, TheFilterLeavesTheWindowWithItsEnd) {
    QWidget window;
    int calls = 0;
    {
        // The inner scope destroys the filter while the window lives on. The second move must then
        // reach neither the filter nor its callback, so the count stays at 1.
        WindowMoveEventFilter filter;
        filter.install(&window);
        filter.addMoveCallback([&] { ++calls; });
        sendMove(&window);
    }
    sendMove(&window);
    EXPECT_EQ(calls, 1);
}

TEST_F(QEventWatcherTest, CallbacksRunInOrderForTheirTypeAndTheEventGoesOn) {
    // An event filter runs before the target's own event(), so counting here shows whether the
    // watcher let the event through.
    struct Target : QObject {
        int received = 0;
        bool event(QEvent* e) override {
            if (e->type() == QEvent::User)
                ++received;
            return QObject::event(e);
        }
    } target;
    std::vector<std::string> calls;
    QEventWatcher::watch(&target)
        ->on(QEvent::User, [&](QEvent*) { calls.push_back("first"); })
        ->on({QEvent::User, QEvent::MaxUser}, [&](QEvent* e) {
            calls.push_back(e->type() == QEvent::User ? "second" : "max");
        });
    QEvent user(QEvent::User);
    QCoreApplication::sendEvent(&target, &user);
    // This type lies between the two watched ones, and no callback may run for it: the list given
    // to on() names single types, not a range.
    QEvent other(static_cast<QEvent::Type>(QEvent::User + 1));
    QCoreApplication::sendEvent(&target, &other);
    QEvent max(QEvent::MaxUser);
    QCoreApplication::sendEvent(&target, &max);
    EXPECT_EQ(calls, (std::vector<std::string>{"first", "second", "max"}));
    EXPECT_EQ(target.received, 1) << "the watcher swallows nothing";
}

TEST_F(QEventWatcherTest, AWatcherEndsWithItsTargetAndWithAnyObjectItIsTiedTo) {
    auto target = std::make_unique<QObject>();
    QPointer<QEventWatcher> watcher = QEventWatcher::watch(target.get());
    target.reset();
    // Checked without flushing deferred deletions: the watcher has to be gone the moment its
    // target is.
    EXPECT_TRUE(watcher.isNull());

    QObject kept;
    auto owner = std::make_unique<QObject>();
    int calls = 0;
    // Tying to null must be harmless and keep the chain going, and it must not undo the earlier
    // tie to the owner.
    QPointer<QEventWatcher> tied = QEventWatcher::watch(&kept)->tieTo(owner.get())->tieTo(nullptr);
    tied->on(QEvent::User, [&](QEvent*) { ++calls; });
    owner.reset();
    // The watched object is still alive here, so the owner's end alone has to remove the watcher.
    // Flushing first lets a removal through deleteLater() count as well.
    flushDeferredDeletes();
    EXPECT_TRUE(tied.isNull());
    QEvent user(QEvent::User);
    QCoreApplication::sendEvent(&kept, &user);
    EXPECT_EQ(calls, 0);
}

TEST_F(QKeyWatcherTest, EscapeRunsOnItsPressOnly) {
    QWidget widget;
    std::vector<int> pressed;
    // Qt offers a key as ShortcutOverride before it sends the KeyPress. Reacting to both, or to
    // the release too, would run the callback more than once for one stroke.
    QKeyWatcher::watch(&widget)->onKeyPress({Qt::Key_Escape, Qt::Key_Q}, [&](QKeyEvent* e) { pressed.push_back(e->key()); });
    const struct {
        QEvent::Type type;
        int key;
        bool runs;
    } cases[] = {
        {QEvent::KeyPress, Qt::Key_Escape, true},
        {QEvent::KeyRelease, Qt::Key_Escape, false},
        {QEvent::ShortcutOverride, Qt::Key_Escape, false},
        {QEvent::KeyPress, Qt::Key_Enter, false},
        {QEvent::KeyPress, Qt::Key_Q, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        pressed.clear();
        QKeyEvent key(c.type, c.key, Qt::NoModifier);
        QCoreApplication::sendEvent(&widget, &key);
        EXPECT_EQ(pressed.size(), c.runs ? 1u : 0u);
    }
}

TEST_F(QWidgetUtilsWindowsTest, CentringStaysInsideTheScreensAvailableArea) {
    QScreen* screen = QGuiApplication::primaryScreen();
    ASSERT_NE(screen, nullptr);
    const QRect area = screen->availableGeometry();
    // The cases place their parents by fixed offsets from the area's edges, so a smaller screen
    // would push the unclamped ones against an edge and upset the expected positions.
    ASSERT_GE(area.width(), 400);
    ASSERT_GE(area.height(), 300);
    const struct {
        const char* name;
        QRect parent; // null: no parent
        QSize dialog;
        // Positions follow QRect::center(), which rounds down. In the right-edge case the parent's
        // centre is at area.right(), so a dialog 120 wide would stick out and is pushed back to
        // end on the last pixel; vertically 50 + 49 - 30 gives 69. For a dialog 50 pixels too
        // wide, aligning the right edge would start it at left - 50, so the top-left limit has to
        // win.
        QPoint expected;
    } cases[] = {
        {"on the parent's centre", QRect(area.left() + 100, area.top() + 100, 200, 100), QSize(100, 50),
         QPoint(area.left() + 149, area.top() + 124)}, // the centre of 200 pixels from 0 is pixel 99
        {"parent half off the right edge", QRect(area.right() - 99, area.top() + 50, 200, 100), QSize(120, 60),
         QPoint(area.right() + 1 - 120, area.top() + 69)},
        {"parent half off the top-left corner", QRect(area.left() - 150, area.top() - 80, 200, 100),
         QSize(120, 60), area.topLeft()},
        {"wider and taller than the area", QRect(area.left() + 10, area.top() + 10, 100, 100),
         QSize(area.width() + 50, area.height() + 40), area.topLeft()},
        {"no parent: the screen's area", QRect(), QSize(100, 60),
         QPoint(area.center().x() - 50, area.center().y() - 30)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QWidget parent;
        parent.setGeometry(c.parent);
        // Declared after its parent, the dialog is destroyed first and removes itself from the
        // parent's children, so the parent never tries to delete an object on the stack.
        QWidget dialog(c.parent.isNull() ? nullptr : &parent, Qt::Dialog);
        dialog.resize(c.dialog);
        QWidgetUtils::centerWidget(&dialog);
        EXPECT_EQ(dialog.pos(), c.expected);
    }
    QWidgetUtils::centerWidget(nullptr);
}

TEST_F(QWidgetUtilsWindowsTest, TheTopMostBandKeepsTheWindowWhereItWas) {
    QWidget window;
    window.setGeometry(120, 90, 300, 200);
    window.show();
    const QRect before = window.geometry();
    // The repeated true covers asking for the state the window already has. Changing window flags
    // hides a widget in Qt, so visibility is checked after each step along with the geometry.
    for (const bool onTop : {true, true, false}) {
        SCOPED_TRACE(onTop);
        QWidgetUtils::setStayOnTop(&window, onTop, false);
        EXPECT_EQ(window.windowFlags().testFlag(Qt::WindowStaysOnTopHint), onTop);
        EXPECT_TRUE(window.isVisible());
        EXPECT_EQ(window.geometry(), before);
    }
    QWidget hidden;
    QWidgetUtils::setStayOnTop(&hidden, true, false);
    EXPECT_FALSE(hidden.isVisible()) << "without the show flag a hidden window stays hidden";
    QWidgetUtils::setStayOnTop(&hidden, true, true);
    EXPECT_TRUE(hidden.isVisible());
}

TEST_F(QWidgetUtilsWindowsTest, BringingToFrontRestoresAMinimisedWindow) {
    QWidget window;
    window.showMinimized();
    QWidgetUtils::bringToFront(&window);
    EXPECT_FALSE(window.windowState().testFlag(Qt::WindowMinimized));
    EXPECT_TRUE(window.isVisible());
    QWidgetUtils::bringToFront(nullptr);
}

TEST_F(QWidgetUtilsWindowsTest, APressOnThePopupsOwnButtonIsNotReplayed) {
    QWidget host;
    host.setGeometry(100, 100, 300, 200);
    auto* button = new QPushButton("open", &host);
    button->setGeometry(10, 10, 80, 30);
    host.show();
    const QPoint onButton = button->mapToGlobal(QPoint(40, 15));
    // Relative to the button at (10, 10) this is (210, 160) in the host: still inside its 300 x
    // 200, but off the button.
    const QPoint elsewhere = button->mapToGlobal(QPoint(200, 150));
    const struct {
        const char* name;
        bool withButton;
        QPoint at;
        bool replayBlocked;
    } cases[] = {
        {"on the opening button", true, onButton, true},
        {"elsewhere outside the popup", true, elsewhere, false},
        {"no button: every press", false, elsewhere, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh popup for each case, so the attribute set by one press can't carry over into the
        // next.
        QWidget popup(nullptr, Qt::Popup);
        QWidgetUtils::preventPopupClosingClickReplay(&popup, c.withButton ? button : nullptr);
        // The local position is outside the popup in every case; the global one alone tells the
        // cases apart. Qt replays a press that closes a popup to the widget beneath, so a press on
        // the opening button would open the popup again unless WA_NoMouseReplay is set.
        QMouseEvent press(QEvent::MouseButtonPress, QPointF(-5, -5), QPointF(c.at), Qt::LeftButton, Qt::LeftButton,
                          Qt::NoModifier);
        QCoreApplication::sendEvent(&popup, &press);
        EXPECT_EQ(popup.testAttribute(Qt::WA_NoMouseReplay), c.replayBlocked);
    }
}

TEST_F(QWidgetUtilsWindowsTest, DescriptionsNameTheClassAndADifferentObjectName) {
    QLabel named;
    named.setObjectName("titleLabel");
    QLabel same;
    same.setObjectName("QLabel");
    QLabel unnamed;
    // An object name equal to the class name is left out, as repeating it would tell nothing, and
    // a null object gives an empty text.
    const struct {
        const QObject* object;
        const char* expected;
    } cases[] = {{&named, "QLabel (titleLabel)"}, {&same, "QLabel"}, {&unnamed, "QLabel"}, {nullptr, ""}};
    for (const auto& c : cases)
        EXPECT_EQ(text(QWidgetUtils::describeObject(c.object)), c.expected);
}

TEST_F(QWidgetUtilsWindowsTest, LayoutChoresDeleteWhatTheySayAndNothingElse) {
    QWidget parent;
    auto* layout = new QVBoxLayout(&parent);
    // Guarded pointers turn null when their widget is deleted, so the checks below can tell
    // deletion from mere removal from the layout.
    QPointer<QLabel> first = new QLabel("a");
    QPointer<QLabel> second = new QLabel("b");
    layout->addWidget(first);
    layout->addWidget(second);
    QWidgetUtils::clearLayout(layout);
    EXPECT_EQ(layout->count(), 0);
    EXPECT_FALSE(first.isNull()) << "clearLayout keeps the widgets";
    // Only the first label goes back. The second remains a child of the parent without a layout
    // item, so deleting by parentage instead of by item would be caught.
    layout->addWidget(first);
    QWidgetUtils::clearLayoutAndDeleteWidgets(layout);
    EXPECT_TRUE(first.isNull());
    EXPECT_FALSE(second.isNull()) << "a widget no item holds stays";

    QWidget other;
    layout->addWidget(second);
    QWidgetUtils::reparentWidget(second, &other);
    // The layout's item has to go with the widget, or the layout would go on managing a child of
    // another parent.
    EXPECT_EQ(layout->count(), 0);
    EXPECT_EQ(second->parentWidget(), &other);

    QWidget container;
    QPointer<QWidget> child = new QWidget(&container);
    QPointer<QWidget> grandChild = new QWidget(child);
    QPointer<QObject> plain = new QObject(&container);
    QWidgetUtils::deleteChildWidgets(&container);
    EXPECT_TRUE(child.isNull());
    EXPECT_TRUE(grandChild.isNull());
    EXPECT_FALSE(plain.isNull()) << "only widgets go";
}

TEST_F(QWidgetUtilsWindowsTest, MeasuresOfHiddenAndEmptyThings) {
    QLabel label("x");
    // A minimum of 40 is set, yet the hidden label must count as 0: it takes up no room.
    label.setMinimumHeight(40);
    label.hide();
    EXPECT_EQ(QWidgetUtils::effectiveMinimumHeight(&label), 0);
    EXPECT_EQ(QWidgetUtils::effectiveMinimumHeight(nullptr), 0);
    label.setVisible(true);
    EXPECT_EQ(QWidgetUtils::effectiveMinimumHeight(&label), 40);
    label.setVisible(false);

    const QFont font = QApplication::font();
    const QFontMetrics metrics(font);
    // Bearings count only where negative, that is, where glyphs reach beyond their advance. With
    // -1 on the left and -2 on the right this gives 3; positive bearings add 0. An empty text is
    // still given this allowance.
    const int bearings = -std::min(0, metrics.minLeftBearing()) - std::min(0, metrics.minRightBearing());
    EXPECT_EQ(QWidgetUtils::textWidth(QString(), font), bearings);
    EXPECT_EQ(QWidgetUtils::textWidth("wide text", font), metrics.horizontalAdvance("wide text") + bearings);
    EXPECT_TRUE(QWidgetUtils::labelTextRect(nullptr, 100).isEmpty());

    QComboBox box;
    box.addItem("a rather long entry of the box");
    QWidgetUtils::fitComboBoxPopupWidth(&box);
    EXPECT_EQ(box.view()->minimumWidth(), box.minimumSizeHint().width());
}

} // namespace
