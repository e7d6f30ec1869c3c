#include "shared/Lifecycle/Impl/GraveDiggerServiceImpl.h"

#include "krel_message_loop.h"
#include "lifecycle_test_support.h"
#include "sdk_test_support.h"
#include "shared/Lifecycle/Impl/TerminatorServiceImpl.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <unistd.h>

namespace lifecycle_test {
namespace {

using Rurezizer::Lifecycle::GraveDiggerService;
using Rurezizer::Lifecycle::GraveDiggerServiceImpl;

// Counts the elevations it hands out that are still held.
class RecordingElevation final : public Rurezizer::Elevation::ElevationService, public krel::service_base {
public:
    explicit RecordingElevation(int& held) : _held(held) {}
    krel::shared_ptr<krel::suspend_lock> acquireElevation(krel::array_const_ref<char>) override { return lock(); }
    krel::shared_ptr<krel::suspend_lock> acquireTimedElevation(const krel::location&, krel::time::duration d) override {
        lastDuration = d;
        return lock();
    }
    krel::time::duration lastDuration;

private:
    krel::shared_ptr<krel::suspend_lock> lock() {
        ++_held;
        // The lock's callback owns the release: it runs when the last holder lets go.
        struct Release {
            explicit Release(int& h) : held(h) {}
            ~Release() { --held; }
            int& held;
        };
        auto release = std::make_shared<Release>(_held);
        return krel::make_shared<krel::suspend_lock>(krel::callback<void()>([release] {}));
    }
    int& _held;
};

class GraveDiggerTest : public LifecycleFixture {
protected:
    void SetUp() override {
        build([this](krel::service_collection& bundle) {
            bundle.register_service(
                krel::service_definition::make<RecordingElevation, Rurezizer::Elevation::ElevationService>([this] {
                    auto made = krel::make_shared<RecordingElevation>(elevationsHeld);
                    elevation = made;
                    return krel::shared_ptr<krel::service_base>(made);
                }));
            GraveDiggerServiceImpl::registerService(bundle);
        });
        digger = krel::dynamic_pointer_cast<GraveDiggerServiceImpl>(locator->resolve<GraveDiggerService>().lock());
        callbacks->onInitialContextCreated(); // Active
    }
    void TearDown() override {
        digger.reset();
        elevation.reset();
        LifecycleFixture::TearDown();
    }

    // Advances the clock in steps of `step_ms`, pumping after each, until `ms` have passed.
    void runFor(std::int64_t ms, std::int64_t step_ms = 100) {
        for (std::int64_t t = 0; t < ms; t += step_ms) {
            clock.advance_ms(step_ms);
            pump.run_until_idle();
        }
    }

    int elevationsHeld = 0;
    krel::weak_ptr<RecordingElevation> elevation;
    krel::shared_ptr<GraveDiggerServiceImpl> digger;
};

TEST_F(GraveDiggerTest, WithoutTerminatorsTheLoopEndsAtOnce) {
    int deaths = 0;
    krel::handle2 loop = digger->startDeathLoop(krel::one_shot_callback<void()>([&] { ++deaths; }),
                                                krel::time::duration::from_seconds(10));
    ASSERT_TRUE(loop);
    EXPECT_EQ(lifecycle->state(), State::Terminating());
    EXPECT_EQ(elevationsHeld, 1);
    EXPECT_EQ(elevation.lock()->lastDuration, krel::time::duration::from_seconds(10));

    // Not inside the call: the final action may end the process, and the caller still sets up.
    EXPECT_EQ(deaths, 0);
    pump.run_until_idle();
    EXPECT_EQ(deaths, 1);
    EXPECT_EQ(lifecycle->state(), State::Terminated());
    EXPECT_FALSE(digger->running());
    EXPECT_EQ(elevationsHeld, 0);
    EXPECT_EQ(krel::message_loop::timer_count(), 0u);

    runFor(2000);
    EXPECT_EQ(deaths, 1);

    // A finished loop's handle still respawns the process when released.
    loop.reset();
    EXPECT_EQ(lifecycle->state(), State::Active());
}

TEST_F(GraveDiggerTest, UnfinishedTerminatorsHoldTheLoopUntilTheDeadline) {
    auto busy = lifecycle->addTerminator(Application::Lifecycle::Terminator([] { return false; }));
    std::int64_t diedAtMs = -1, elapsedMs = 0;
    krel::handle2 loop = digger->startDeathLoop(krel::one_shot_callback<void()>([&] { diedAtMs = elapsedMs; }),
                                                krel::time::duration::from_seconds(3));
    while (diedAtMs < 0 && elapsedMs < 10'000) {
        clock.advance_ms(50);
        elapsedMs += 50;
        pump.run_until_idle();
    }
    EXPECT_GT(diedAtMs, 3000);
    EXPECT_LE(diedAtMs, 3500);
}

// The agents' unregistrations end the wait as they happen, without a poll's delay; a part that
// reports nothing is still seen by the backstop look, and one that never finishes by the deadline.
TEST_F(GraveDiggerTest, AProgressNoticeEndsTheLoopWithoutWaitingForAPoll) {
    struct Case {
        const char* name;
        bool notice;           // the part reports its end
        std::int64_t diesAtMs; // on the clock after the part's end at 120 ms
    };
    const Case cases[] = {
        {"reported", true, 120},
        {"unreported, seen by the backstop", false, GraveDiggerServiceImpl::kPollPeriodMs},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bool finished = false;
        int asked = 0;
        auto terminator = lifecycle->addTerminator(Application::Lifecycle::Terminator([&] {
            ++asked;
            return finished;
        }));
        std::int64_t elapsedMs = 0, diedAtMs = -1;
        krel::handle2 loop = digger->startDeathLoop(krel::one_shot_callback<void()>([&] { diedAtMs = elapsedMs; }),
                                                    krel::time::duration::from_seconds(10));
        pump.run_until_idle();
        EXPECT_EQ(asked, 1) << "the first look comes at once";
        clock.advance_ms(120);
        elapsedMs = 120;
        pump.run_until_idle();
        finished = true;
        if (c.notice) {
            // However many notices arrive before it runs, one look answers them.
            lifecycle->terminatorProgressed();
            lifecycle->terminatorProgressed();
            lifecycle->terminatorProgressed();
            EXPECT_EQ(diedAtMs, -1) << "never inside the notice";
            pump.run_until_idle();
            EXPECT_EQ(asked, 2);
        }
        while (diedAtMs < 0 && elapsedMs < 20'000) {
            clock.advance_ms(10);
            elapsedMs += 10;
            pump.run_until_idle();
        }
        if (c.notice) {
            EXPECT_EQ(diedAtMs, 120);
        } else {
            EXPECT_EQ(diedAtMs, c.diesAtMs);
        }
        EXPECT_EQ(lifecycle->state(), State::Terminated());
        EXPECT_EQ(krel::message_loop::timer_count(), 0u);

        // Notices after the end reach nobody, and nothing dies twice.
        const int askedAtDeath = asked;
        lifecycle->terminatorProgressed();
        pump.run_until_idle();
        EXPECT_EQ(asked, askedAtDeath);
        loop.reset(); // back to Active for the next case
        ASSERT_EQ(lifecycle->state(), State::Active());
    }
}

TEST_F(GraveDiggerTest, TheDeadlineEndsTheLoopJustPastItsLimit) {
    auto busy = lifecycle->addTerminator(Application::Lifecycle::Terminator([] { return false; }));
    bool died = false;
    // A limit between two backstop looks: only the deadline's own look ends it there.
    krel::handle2 loop = digger->startDeathLoop(krel::one_shot_callback<void()>([&] { died = true; }),
                                                krel::time::duration::from_milliseconds(1234));
    clock.advance_ms(1234);
    pump.run_until_idle();
    EXPECT_FALSE(died) << "the limit's last millisecond is still within it";
    clock.advance_ms(1);
    pump.run_until_idle();
    EXPECT_TRUE(died);
    EXPECT_EQ(krel::message_loop::timer_count(), 0u);
}

TEST_F(GraveDiggerTest, NoticesOutsideADeathLoopDoNothing) {
    int asked = 0;
    auto terminator = lifecycle->addTerminator(Application::Lifecycle::Terminator([&] {
        ++asked;
        return false;
    }));
    lifecycle->terminatorProgressed();
    pump.run_until_idle();
    EXPECT_EQ(asked, 0);

    // Nor after an interruption: the loop is over and the process back where it was.
    krel::handle2 loop = digger->startDeathLoop(krel::one_shot_callback<void()>([] { ADD_FAILURE(); }),
                                                krel::time::duration::from_seconds(10));
    pump.run_until_idle();
    loop.reset();
    const int askedBefore = asked;
    lifecycle->terminatorProgressed();
    runFor(1000);
    EXPECT_EQ(asked, askedBefore);
    EXPECT_EQ(krel::message_loop::timer_count(), 0u);
}

TEST_F(GraveDiggerTest, ReleasingTheHandleInterruptsAndRespawns) {
    auto busy = lifecycle->addTerminator(Application::Lifecycle::Terminator([] { return false; }));
    bool died = false;
    krel::handle2 loop = digger->startDeathLoop(krel::one_shot_callback<void()>([&] { died = true; }),
                                                krel::time::duration::from_seconds(60));
    // A second loop is refused while this one runs; its final action never runs.
    bool secondDied = false;
    EXPECT_FALSE(digger->startDeathLoop(krel::one_shot_callback<void()>([&] { secondDied = true; }),
                                        krel::time::duration::from_seconds(1)));
    runFor(1000);
    loop.reset();
    EXPECT_FALSE(digger->running());
    EXPECT_EQ(lifecycle->state(), State::Active());
    runFor(120'000, 1000);
    EXPECT_FALSE(died);
    EXPECT_FALSE(secondDied);
    EXPECT_EQ(krel::message_loop::timer_count(), 0u);

    // After an interruption a new loop can start.
    krel::handle2 again = digger->startDeathLoop(krel::one_shot_callback<void()>([&] { died = true; }),
                                                 krel::time::duration::from_milliseconds(0));
    EXPECT_TRUE(again);
}

TEST_F(GraveDiggerTest, SubMillisecondTimeoutsEnqueueAZeroTimeout) {
    auto busy = lifecycle->addTerminator(Application::Lifecycle::Terminator([] { return false; }));
    bool died = false;
    krel::handle2 loop = digger->startDeathLoop(krel::one_shot_callback<void()>([&] { died = true; }),
                                                krel::time::duration::from_microseconds(999));
    clock.advance_ms(500);
    pump.run_until_idle();
    EXPECT_TRUE(died);
}

TEST_F(GraveDiggerTest, TimeoutsBeyondThe32BitRangeDoNotWrapToShortOnes) {
    auto busy = lifecycle->addTerminator(Application::Lifecycle::Terminator([] { return false; }));
    bool died = false;
    // 2^32 ms + 2 s would wrap to 2 s if cut to 32 bits.
    krel::handle2 loop = digger->startDeathLoop(krel::one_shot_callback<void()>([&] { died = true; }),
                                                krel::time::duration::from_milliseconds((1LL << 32) + 2000));
    runFor(10'000, 500);
    EXPECT_FALSE(died);
    EXPECT_TRUE(digger->running());
}

TEST_F(GraveDiggerTest, DestroyingTheServiceEndsThePolling) {
    bool died = false;
    krel::handle2 loop = digger->startDeathLoop(krel::one_shot_callback<void()>([&] { died = true; }),
                                                krel::time::duration::from_seconds(1));
    digger.reset();
    locator.reset(); // the services go, the grave digger with them
    lifecycle.reset();
    callbacks.reset();
    runFor(2000);
    EXPECT_FALSE(died);
    loop.reset(); // the service is gone: only the log line
}

TEST(TerminatorService, KillProcessExitsNormallyWithStatusZero) {
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    static int writeEnd = -1;
    writeEnd = pipeFds[1];
    const int status = sdk_test::exitStatusOfFreshProcess([] {
        // The exit handlers run: killProcess is the normal exit.
        std::atexit([] { (void)!write(writeEnd, "x", 1); });
        Rurezizer::Lifecycle::TerminatorServiceImpl terminator;
        terminator.killProcess();
    });
    close(pipeFds[1]);
    char got = 0;
    EXPECT_EQ(read(pipeFds[0], &got, 1), 1);
    close(pipeFds[0]);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(got, 'x');
}

} // namespace
} // namespace lifecycle_test
