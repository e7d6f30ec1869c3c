// The core message loop under Qt's event loop: messages, timers and posts from other threads run on
// the Qt thread while QCoreApplication::exec() turns, and a message that opens a nested Qt loop does
// not have the krel loop re-entered under it.
#include "Qt/krel_qt_message_loop.h"
#include "krel_exception.h"
#include "krel_message.h"
#include "krel_message_loop.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// A Qt application for one test, with a watchdog that ends exec() with -100 when the test's event
// never comes, so that a stalled loop fails the test instead of hanging the binary.
class QtLoop {
public:
    QtLoop() : _app(std::make_unique<QCoreApplication>(_argc, _argv)) {}
    int exec() {
        QTimer::singleShot(20000, _app.get(), [] { QCoreApplication::exit(-100); });
        return QCoreApplication::exec();
    }

private:
    int _argc = 1;
    char _name[16] = "loop_test";
    char* _argv[2] = {_name, nullptr};
    std::unique_ptr<QCoreApplication> _app;
};

void post(std::function<void()> fn, std::int32_t delay = 0) {
    krel::message_loop::post(krel::make_message(std::move(fn)), delay,
                             delay > 0 ? krel::message::mode::delayed : krel::message::mode::immediate, nullptr, nullptr,
                             KREL_LOCATION);
}

TEST(AppMessageLoop, MessagesTimersAndCrossThreadPostsRunOnTheQtThread) {
    QtLoop qt;
    krel::qt::message_loop_notifier notifier;
    const std::thread::id qtThread = std::this_thread::get_id();
    std::vector<std::string> order;
    bool allOnQtThread = true;
    auto note = [&](const char* what) {
        order.push_back(what);
        allOnQtThread = allOnQtThread && std::this_thread::get_id() == qtThread;
    };
    post([&] { note("first"); });
    post([&] { note("second"); });
    // The timer comes last; by then the other thread's post has arrived too (it is posted at once).
    post([&] { note("timer"); QCoreApplication::exit(7); }, 50);
    auto context = krel::message_loop::owner_context();
    std::thread other([&] { context->post(krel::make_message([&] { note("other thread"); })); });
    other.join();
    EXPECT_EQ(qt.exec(), 7);
    EXPECT_EQ(order, (std::vector<std::string>{"first", "second", "other thread", "timer"}));
    EXPECT_TRUE(allOnQtThread);
    EXPECT_GE(notifier.messages_run(), 4u);
}

TEST(AppMessageLoop, ANestedQtLoopInsideAMessageDoesNotReenterTheCoreLoop) {
    QtLoop qt;
    krel::qt::message_loop_notifier notifier;
    std::vector<std::string> order;
    post([&] {
        order.push_back("outer begins");
        post([&] {
            order.push_back("posted during the nested loop");
            QCoreApplication::exit(0);
        });
        // A modal dialog's loop: Qt's own events (this timer) still run in it.
        QEventLoop nested;
        QTimer::singleShot(100, &nested, [&] {
            order.push_back("nested loop's timer");
            nested.quit();
        });
        nested.exec();
        order.push_back("outer ends");
    });
    EXPECT_EQ(qt.exec(), 0);
    EXPECT_EQ(order, (std::vector<std::string>{"outer begins", "nested loop's timer", "outer ends",
                                               "posted during the nested loop"}));
}

TEST(AppMessageLoop, RefusedWithoutAQtEventDispatcherAndLeavesNoLoop) {
    ASSERT_EQ(QCoreApplication::instance(), nullptr);
    EXPECT_THROW(krel::qt::message_loop_notifier notifier, krel::general_exception);
    EXPECT_FALSE(krel::message_loop::exists());
}

TEST(AppMessageLoop, MessagesPostedBeforeTheNotifierRunOnceItExists) {
    QtLoop qt;
    krel::message_loop::acquire();
    bool ran = false;
    post([&] {
        ran = true;
        QCoreApplication::exit(3);
    });
    {
        krel::qt::message_loop_notifier notifier;
        EXPECT_EQ(qt.exec(), 3);
    }
    krel::message_loop::release();
    EXPECT_TRUE(ran);
}

TEST(AppMessageLoop, QtPostedEventsRunBetweenAnEndedBatchAndTheRest) {
    QtLoop qt;
    krel::qt::message_loop_notifier notifier;
    std::vector<std::string> order;
    auto qtPosted = [&](const char* what) {
        // How a widget's update() reaches Qt: a posted event (the paint), not a timer.
        QMetaObject::invokeMethod(QCoreApplication::instance(), [&order, what] { order.push_back(what); },
                                  Qt::QueuedConnection);
    };
    post([&] {
        order.push_back("notice shows a row");
        qtPosted("paint of the row");
        krel::message_loop::end_batch();
    });
    post([&] {
        order.push_back("next step");
        qtPosted("later paint");
    });
    post([&] { QCoreApplication::exit(5); }, 50);
    EXPECT_EQ(qt.exec(), 5);
    EXPECT_EQ(order, (std::vector<std::string>{"notice shows a row", "paint of the row", "next step",
                                               "later paint"}));
}

} // namespace
