// The UI watchdog against real stalls of the main thread: a long one is one episode of reports with
// one number, the next stall the next number, a stall of the threshold's length none; and a watchdog
// thread that hangs when the watchdog goes is let go, never destroyed while it runs.
//
// A stall lasts until the watchdog has reported it (its checks are counted as they log, on the
// watchdog's thread), not a fixed stretch, so a slow watchdog thread makes it longer, never a miss.
// Times are only compared with each other or bounded generously: the reports' counts and values
// depend on how the two threads were scheduled, their order and numbering do not.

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

#include <algorithm>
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

// Every entry, and a count of the watchdog's checks that reported: the gate asks the filter on the
// thread of the statement, so a Warning of the watchdog's source from another thread than the test's
// is a check's report, counted while the test's thread is stalled.
struct CheckReports {
    const std::thread::id testThread = std::this_thread::get_id();
    QSemaphore count;
};

class Recorder final : public krel::incident::consumer {
public:
    Recorder() : Recorder(std::make_shared<CheckReports>()) {}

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
    // Made before the filter that counts into it is registered.
    const std::shared_ptr<CheckReports> checkReports;

private:
    explicit Recorder(std::shared_ptr<CheckReports> reports)
        : consumer(krel::make_shared<krel::incident::filter_function>([reports](const krel::incident::filter_input& in) {
              if (in.level == static_cast<std::int32_t>(krel::incident::level::warning) &&
                  std::this_thread::get_id() != reports->testThread && in.where.file_name() == "UIWatchdog.cpp")
                  reports->count.release();
              return krel::incident::filter_result::deliver;
          })),
          checkReports(std::move(reports)) {}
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

    // Blocks the main thread until the watchdog's thread has logged `reports` more check reports;
    // the milliseconds it stalled.
    qint64 stallUntilReported(int reports) {
        QSemaphore& count = log.checkReports->count;
        // Reports of an earlier episode's last checks are not this stall's.
        count.tryAcquire(count.available());
        QElapsedTimer clock;
        clock.start();
        EXPECT_TRUE(count.tryAcquire(reports, 30000)) << "the watchdog saw no stall";
        return clock.elapsed();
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
    // Each stall lasts until its checks have logged: the first report plus this many further checks.
    const int furtherChecks[] = {3, 1};
    qint64 stalled[2] = {0, 0};
    {
        UiWatchdog watchdog;
        watchdog.start(100);
        // A second start changes nothing: one thread, one worker.
        watchdog.start(100);
        EXPECT_EQ(watchdog.findChildren<QThread*>().size(), 1);
        for (int i = 0; i < 2; ++i) {
            turnFor(watchdog, 300);
            // The episode's first check logs its start and its time, each further check its time.
            // The count is taken as a report begins: one more makes sure the last awaited one is
            // made before the stall ends.
            stalled[i] = stallUntilReported(2 + furtherChecks[i] + 1);
            ASSERT_TRUE(runUntil([&] { return seen(i + 1, "Unblocked"); }, 10000));
        }
    }
    ASSERT_TRUE(runUntil([&] { return log.has("UiWatchdog destroyed"); }, 10000));

    const std::vector<Report> reports = reportsOf(log.entries);
    std::size_t at = 0;
    for (int i = 0; i < 2; ++i) {
        const int number = i + 1;
        SCOPED_TRACE(number);
        ASSERT_LT(at, reports.size());
        EXPECT_EQ(reports[at].number, number);
        EXPECT_EQ(reports[at].state, "Started be blocked");
        ++at;
        long long last = UiWatchdog::blockedAfterMs;
        int blocked = 0;
        for (; at < reports.size() && reports[at].state == "Blocked"; ++at, ++blocked) {
            EXPECT_EQ(reports[at].number, number);
            EXPECT_GT(reports[at].ms, last) << "each check of the episode sees a longer time, past the threshold";
            last = reports[at].ms;
        }
        ASSERT_LT(at, reports.size());
        EXPECT_EQ(reports[at].number, number);
        EXPECT_EQ(reports[at].state, "Unblocked");
        // The stall's checks, and maybe some more before the heartbeat that ended it ran; never more
        // than one a check interval (a coarse timer may fire a little early).
        EXPECT_GE(blocked, 1 + furtherChecks[i]);
        EXPECT_LE(blocked, reports[at].ms / 90 + 1) << "more checks than the episode had intervals";
        EXPECT_GE(reports[at].ms, stalled[i]) << "the total runs from the heartbeat before the stall";
        EXPECT_GE(reports[at].ms, last);
        EXPECT_LT(reports[at].ms, stalled[i] + 5000);
        const long long total = reports[at].ms;
        ++at;
        // A check that read its time just before the heartbeat may log just after it: it still
        // belongs to the episode and saw no more than its total.
        if (at < reports.size() && reports[at].number == number && reports[at].state == "Blocked") {
            EXPECT_GT(reports[at].ms, last);
            EXPECT_LE(reports[at].ms, total);
            ++at;
        }
    }
    EXPECT_EQ(at, reports.size()) << "no report beyond the two episodes";

    EXPECT_TRUE(log.has("UiWatchdogWorker created"));
    EXPECT_TRUE(log.has("UiWatchdog::stop", "Stopped", "Yes"));
    EXPECT_TRUE(log.has("UiWatchdogWorker destroyed"));
}

// Each stall begins right after a heartbeat and ends 100 ms short of the threshold: no check may call
// that blocked. The heartbeat that fell due during it still has to run, which a loaded machine may
// delay past the threshold, and then the watchdog is right to report. So the test measures the gaps
// between the heartbeats as the watchdog's clock sees them (restarted by each), judges a watch whose
// widest gap stayed below the threshold, and watches again, with a new watchdog, when it did not.
TEST_F(UiWatchdogTest, AStallShorterThanTheThresholdIsNoEpisode) {
    constexpr qint64 judged = UiWatchdog::blockedAfterMs - 20;
    for (int watch = 0; watch < 5; ++watch) {
        log.entries.clear();
        qint64 widestGap = 0;
        QElapsedTimer sinceBeat;
        {
            UiWatchdog watchdog;
            QTimer* heartbeat = watchdog.findChild<QTimer*>();
            ASSERT_NE(heartbeat, nullptr);
            bool turning = false;
            int beats = 0;
            int stalls = 0;
            // Connected after the watchdog's own heartbeat, so it runs just after it. Three stalls, a
            // few beats apart: a check falls into the last part of some stall, where a lower
            // threshold than the watchdog's would call it blocked.
            const auto connection = QObject::connect(heartbeat, &QTimer::timeout, [&] {
                widestGap = std::max(widestGap, sinceBeat.restart());
                if (turning && stalls < 3 && beats++ % 3 == 0) {
                    ++stalls;
                    stall(UiWatchdog::blockedAfterMs - 100);
                }
            });
            sinceBeat.start();
            watchdog.start(100);
            turnFor(watchdog, 300);
            turning = true;
            ASSERT_TRUE(runUntil([&] { return stalls == 3; }, 10000));
            turnFor(watchdog, 500);
            // Until the watchdog's thread has ended in its destruction, a check may still come.
            QObject::disconnect(connection);
        }
        widestGap = std::max(widestGap, sinceBeat.elapsed());
        ASSERT_TRUE(runUntil([&] { return log.has("UiWatchdog destroyed"); }, 10000));
        if (widestGap < judged) {
            EXPECT_TRUE(reportsOf(log.entries).empty()) << "the heartbeats were at most " << widestGap << " ms apart";
            return;
        }
    }
    GTEST_SKIP() << "the main thread never beat within " << judged << " ms of the last beat around the stall";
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

    // Entries are delivered in the order they were made, on every thread: the mark divides them.
    if (auto mark = krel::incident::log_debug(KREL_LOCATION))
        mark.message(krel::string_ref("the test stops the watchdog"));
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
    // Before the stop a loaded machine may have held the main thread past the threshold, and the
    // watchdog is then right to say so. From the stop on, while the main thread waits for the held
    // thread and after it lets it go, a check may still run, and it has no stall to report.
    const auto stopping = std::find_if(log.entries.begin(), log.entries.end(),
                                       [](const Entry& e) { return e.message == "the test stops the watchdog"; });
    ASSERT_NE(stopping, log.entries.end());
    EXPECT_TRUE(reportsOf(std::vector<Entry>(stopping, log.entries.end())).empty());
}

} // namespace
