// The UI watchdog against real stalls of the main thread: a long one is one episode of reports with
// one number, the next stall the next number, a stall of the threshold's length none; and a watchdog
// thread that hangs when the watchdog goes is let go, never destroyed while it runs.
//
// Times are only bounded generously: the reports' counts and values depend on how the two threads
// were scheduled, their order and numbering do not.

// The core library's headers before Qt's, which define "slots" as a macro.
#include "krel_incident_dispatch.h"
#include "krel_message_pump.h"

#include "Utils/UIWatchdog.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QPointer>
#include <QSemaphore>
#include <QThread>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

namespace {

std::string str(krel::array_const_ref<char> text) {
    return std::string(text.data(), static_cast<std::size_t>(text.size()));
}

struct Entry {
    std::int32_t level;
    std::string message;
    std::map<std::string, std::string> fields;
};

class Recorder final : public krel::incident::consumer {
public:
    Recorder()
        : consumer(krel::make_shared<krel::incident::filter_function>(
              [](const krel::incident::filter_input&) { return krel::incident::filter_result::deliver; })) {}

    void consume(krel::shared_ptr<const krel::incident::entry> e) override {
        Entry entry{e->level, str(e->message.view()), {}};
        for (const auto& field : e->data)
            entry.fields[str(field->key.view())] = str(field->value.view());
        entries.push_back(std::move(entry));
    }

    bool has(const std::string& message, const std::string& field = {}, const std::string& value = {}) const {
        for (const Entry& e : entries)
            if (e.message == message && (field.empty() || (e.fields.count(field) && e.fields.at(field) == value)))
                return true;
        return false;
    }

    std::vector<Entry> entries;
};

// One watchdog report: its number, its state and the milliseconds it gives (-1 when none).
struct Report {
    int number;
    std::string state;
    long long ms;
};

std::vector<Report> reportsOf(const std::vector<Entry>& entries) {
    const std::string prefix = "UI Watch Dog report for <";
    std::vector<Report> out;
    for (const Entry& e : entries) {
        if (e.message.rfind(prefix, 0) != 0)
            continue;
        EXPECT_EQ(e.level, static_cast<std::int32_t>(krel::incident::level::warning)) << e.message;
        Report r{std::stoi(e.message.substr(prefix.size())), e.fields.count("State") ? e.fields.at("State") : "", -1};
        for (const char* field : {"Blocked for", "Blocked time in total"})
            if (e.fields.count(field))
                r.ms = std::stoll(e.fields.at(field));
        out.push_back(r);
    }
    return out;
}

class UiWatchdogTest : public ::testing::Test {
protected:
    UiWatchdogTest() {
        if (!QCoreApplication::instance())
            _application = std::make_unique<QCoreApplication>(_argc, _argv);
    }

    // Turns the Qt event loop (woken at least every 10 ms) and delivers the log entries until `done`
    // holds or `timeoutMs` have passed; true when `done` held.
    bool runUntil(const std::function<bool()>& done, int timeoutMs) {
        QTimer tick;
        tick.start(10);
        QElapsedTimer clock;
        clock.start();
        for (;;) {
            _pump.run_until_idle();
            if (done())
                return true;
            if (clock.elapsed() > timeoutMs)
                return false;
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        }
    }

    // A responsive main thread for a while, after the watchdog's thread is up.
    void turnFor(UiWatchdog& watchdog, int ms) {
        QThread* thread = watchdog.findChild<QThread*>();
        ASSERT_NE(thread, nullptr);
        ASSERT_TRUE(runUntil([&] { return thread->isRunning(); }, 10000));
        QElapsedTimer clock;
        clock.start();
        runUntil([&] { return clock.elapsed() >= ms; }, ms + 10000);
    }

    bool seen(int number, const std::string& state) {
        for (const Report& r : reportsOf(log.entries))
            if (r.number == number && r.state == state)
                return true;
        return false;
    }

    static void stall(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

private:
    int _argc = 1;
    char _name[5] = "test";
    char* _argv[2] = {_name, nullptr};
    std::unique_ptr<QCoreApplication> _application;
    krel::message_pump _pump;

protected:
    Recorder log;
};

TEST_F(UiWatchdogTest, AStallIsOneNumberedEpisodeFromStartedToUnblocked) {
    {
        UiWatchdog watchdog;
        watchdog.start(100);
        // A second start changes nothing: one thread, one worker.
        watchdog.start(100);
        EXPECT_EQ(watchdog.findChildren<QThread*>().size(), 1);
        turnFor(watchdog, 300);
        stall(1000);
        ASSERT_TRUE(runUntil([&] { return seen(1, "Unblocked"); }, 10000));
        turnFor(watchdog, 300);
        stall(600);
        ASSERT_TRUE(runUntil([&] { return seen(2, "Unblocked"); }, 10000));
    }
    ASSERT_TRUE(runUntil([&] { return log.has("UiWatchdog destroyed"); }, 10000));

    const std::vector<Report> reports = reportsOf(log.entries);
    std::size_t at = 0;
    for (const auto& [number, stalled, mostBlocked] : {std::tuple{1, 1000, 10}, std::tuple{2, 600, 6}}) {
        SCOPED_TRACE(number);
        ASSERT_LT(at, reports.size());
        EXPECT_EQ(reports[at].number, number);
        EXPECT_EQ(reports[at].state, "Started be blocked");
        ++at;
        long long last = UiWatchdog::blockedAfterMs;
        int blocked = 0;
        for (; at < reports.size() && reports[at].state == "Blocked"; ++at, ++blocked) {
            EXPECT_EQ(reports[at].number, number);
            EXPECT_GT(reports[at].ms, last) << "each check of the episode sees a longer time";
            last = reports[at].ms;
        }
        // About one check per 100 ms past the threshold; the watchdog's thread may be late, never early.
        EXPECT_GE(blocked, 1);
        EXPECT_LE(blocked, mostBlocked);
        ASSERT_LT(at, reports.size());
        EXPECT_EQ(reports[at].number, number);
        EXPECT_EQ(reports[at].state, "Unblocked");
        EXPECT_GE(reports[at].ms, stalled);
        EXPECT_GE(reports[at].ms, last);
        EXPECT_LT(reports[at].ms, stalled + 5000);
        ++at;
    }
    EXPECT_EQ(at, reports.size()) << "no report beyond the two episodes";

    EXPECT_TRUE(log.has("UiWatchdogWorker created"));
    EXPECT_TRUE(log.has("UiWatchdog::stop", "Stopped", "Yes"));
    EXPECT_TRUE(log.has("UiWatchdogWorker destroyed"));
}

// The stall begins right after a heartbeat and ends 100 ms short of the threshold: the heartbeat that
// fell due during it still has to run and reach the watchdog's thread, which on a loaded machine takes
// tens of milliseconds, and no check may call that blocked.
TEST_F(UiWatchdogTest, AStallShorterThanTheThresholdIsNoEpisode) {
    {
        UiWatchdog watchdog;
        watchdog.start(100);
        turnFor(watchdog, 300);
        QTimer* heartbeat = watchdog.findChild<QTimer*>();
        ASSERT_NE(heartbeat, nullptr);
        bool stalled = false;
        // Connected after the watchdog's own heartbeat, so it runs just after it.
        const auto connection = QObject::connect(heartbeat, &QTimer::timeout, [&] {
            if (!std::exchange(stalled, true))
                stall(UiWatchdog::blockedAfterMs - 100);
        });
        ASSERT_TRUE(runUntil([&] { return stalled; }, 10000));
        QObject::disconnect(connection);
        turnFor(watchdog, 500);
    }
    ASSERT_TRUE(runUntil([&] { return log.has("UiWatchdog destroyed"); }, 10000));
    EXPECT_TRUE(reportsOf(log.entries).empty());
}

// The watchdog's thread is held up past the stop's wait: the watchdog goes without destroying the
// running thread, which ends and deletes itself (and the worker) once it is let go.
TEST_F(UiWatchdogTest, AThreadThatDoesNotEndInTimeIsLetGoAndEndsLater) {
    auto watchdog = std::make_unique<UiWatchdog>();
    watchdog->start(100);
    turnFor(*watchdog, 200);
    const QPointer<QThread> thread = watchdog->findChild<QThread*>();
    ASSERT_TRUE(thread);

    QSemaphore gate;
    std::atomic<bool> holding{false};
    auto* holder = new QObject;
    holder->moveToThread(thread);
    QMetaObject::invokeMethod(
        holder,
        [&] {
            holding = true;
            gate.acquire();
        },
        Qt::QueuedConnection);
    ASSERT_TRUE(runUntil([&] { return holding.load(); }, 10000));

    watchdog.reset();
    ASSERT_TRUE(thread) << "the running thread was destroyed";
    EXPECT_TRUE(thread->isRunning());
    EXPECT_EQ(thread->parent(), nullptr);
    ASSERT_TRUE(runUntil([&] { return log.has("UiWatchdog destroyed"); }, 10000));
    EXPECT_TRUE(log.has("UiWatchdog::stop", "Stopped", "No"));
    EXPECT_FALSE(log.has("UiWatchdogWorker destroyed"));

    holder->deleteLater();
    gate.release();
    EXPECT_TRUE(runUntil([&] { return thread.isNull(); }, 10000));
    EXPECT_TRUE(runUntil([&] { return log.has("UiWatchdogWorker destroyed"); }, 10000));
    EXPECT_TRUE(reportsOf(log.entries).empty());
}

} // namespace
