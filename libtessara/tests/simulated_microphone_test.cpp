// The simulated microphone on real time (it is a real-time producer): pace and block sizes, stop and
// restart, the time limit's notice on the SDK bus through the main loop, and a generator that
// produces nothing.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "krel_message_loop.h"
#include "krel_message_pump.h"
#include "sdk_test_support.h"
#include "shared/Events/GenericBus.h"
#include "shared/Events/Impl/BusImpl.h"
#include "shared/Modules/HierarchicalModuleRegistry.h"
#include "shared/SdkServiceHolder.h"
#include "shared/ToneGenerator/SimulatedMicrophone.h"

namespace {

// Counts up from 1, or produces nothing at all.
struct Counter final : ToneGenerator::Base {
    // The increment comes first, so sample n carries the value n and a gap or a swapped block
    // shows as a wrong number. Past 32767 the value wraps to -32768, and the pace test's cast of i
    // + 1 wraps in the same way.
    std::int16_t nextSample() override { return silent ? 0 : ++value; }
    std::int32_t generate(std::int16_t* samples, std::int32_t count) override {
        // A silent call returns 0 without touching the buffer or advancing value, so the numbering
        // goes on without a gap once silent is cleared.
        if (silent)
            return 0;
        for (std::int32_t i = 0; i < count; ++i)
            samples[i] = nextSample();
        return count;
    }
    std::int16_t value = 0;
    // Atomic because a test clears it while the microphone's thread may be inside generate(). The
    // tests never touch value themselves, so it can stay plain.
    std::atomic<bool> silent{false};
};

// Collects what the sink receives. One lock covers both vectors, so a reader sees the block sizes
// and the samples in step: the sizes in blocks add up to all.size().
struct Recorder {
    void add(const std::int16_t* samples, std::int32_t count) {
        std::lock_guard guard(lock);
        blocks.push_back(count);
        all.insert(all.end(), samples, samples + count);
    }
    std::size_t total() {
        std::lock_guard guard(lock);
        return all.size();
    }
    std::mutex lock;
    std::vector<std::int32_t> blocks;
    std::vector<std::int16_t> all;
};

// Polls at most 200 times with 5 ms between, so for about a second. The final isIdle() is the
// answer, which makes a timeout come back as false instead of hanging the test.
bool waitIdle(ToneGenerator::SimulatedMicrophone& mic) {
    for (int i = 0; i < 200 && !mic.isIdle(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return mic.isIdle();
}

TEST(SimulatedMicrophone, DeliversContinuousBlocksAtTheDevicePace) {
    // perMs is the rate in whole samples per millisecond: 8000 Hz gives 8, and 44100 Hz gives
    // 44.1, cut to 44. For 300 ms at the higher rate the ceiling below is thus 13200 samples, not
    // 13230.
    struct Case {
        float rate;
        std::int32_t perMs;
    } cases[] = {{8000, 8}, {44100, 44}};
    for (const Case& c : cases) {
        auto generator = std::make_shared<Counter>();
        auto mic = std::make_shared<ToneGenerator::SimulatedMicrophone>(c.rate, generator);
        Recorder recorder;
        mic->setSink([&](const std::int16_t* s, std::int32_t n) { recorder.add(s, n); });
        // Taken before the start, and read again only once the thread is idle, so the measured
        // span covers each delivered sample. A shorter span would make the upper bound fail on a
        // correct run.
        const auto started = std::chrono::steady_clock::now();
        ASSERT_TRUE(mic->startSimulation());
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ASSERT_TRUE(mic->stopSimulation());
        ASSERT_TRUE(waitIdle(*mic));
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();

        // The fields are read directly under this lock. Calling total() here would lock the same
        // non-recursive mutex twice.
        std::lock_guard guard(recorder.lock);
        ASSERT_GE(recorder.blocks.size(), 2u) << c.rate;
        // About 20 ms a block; a busy machine may merge ticks, never exceed what time allows.
        EXPECT_LE(static_cast<std::int64_t>(recorder.all.size()), ms * c.perMs) << c.rate;
        // The lower bound asks for only 100 ms of sound out of the 300 ms slept, for example 800
        // samples at 8000 Hz where about 2400 are due, which leaves room for a loaded machine.
        EXPECT_GE(static_cast<std::int64_t>(recorder.all.size()), 100 * c.perMs) << c.rate;
        for (std::size_t i = 0; i < recorder.all.size(); ++i)
            ASSERT_EQ(recorder.all[i], static_cast<std::int16_t>(i + 1)) << "samples arrive in order, none lost";
    }
}

TEST(SimulatedMicrophone, RestartsOnlyOnceItsThreadHasEnded) {
    auto mic = std::make_shared<ToneGenerator::SimulatedMicrophone>(8000, std::make_shared<Counter>());
    Recorder recorder;
    mic->setSink([&](const std::int16_t* s, std::int32_t n) { recorder.add(s, n); });
    ASSERT_TRUE(mic->startSimulation());
    EXPECT_FALSE(mic->startSimulation()) << "already running";
    // A stop only asks the thread to end. The next two calls follow at once, without a wait, to
    // meet the state between the request and the end, in which both a second stop and a start are
    // refused.
    ASSERT_TRUE(mic->stopSimulation());
    EXPECT_FALSE(mic->stopSimulation()) << "a stop is already requested";
    EXPECT_FALSE(mic->startSimulation()) << "the thread has not ended yet";
    ASSERT_TRUE(waitIdle(*mic));
    ASSERT_TRUE(mic->startSimulation());
    // The owner lets go while the thread runs: the thread keeps the object until it ends.
    std::weak_ptr<ToneGenerator::SimulatedMicrophone> weak = mic;
    mic->stopSimulation();
    mic.reset();
    // The sink holds recorder by reference, so this wait also keeps recorder alive until the
    // microphone, and the sink with it, is gone.
    for (int i = 0; i < 200 && !weak.expired(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(weak.expired());
}

// A generator that has played out keeps the thread going; no sink or no generator ends it.
TEST(SimulatedMicrophone, ASilentGeneratorKeepsRunningAMissingSinkEndsTheThread) {
    auto generator = std::make_shared<Counter>();
    generator->silent = true;
    auto mic = std::make_shared<ToneGenerator::SimulatedMicrophone>(8000, generator);
    Recorder recorder;
    mic->setSink([&](const std::int16_t* s, std::int32_t n) { recorder.add(s, n); });
    ASSERT_TRUE(mic->startSimulation());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(mic->isIdle());
    EXPECT_EQ(recorder.total(), 0u);
    // Samples owed while the generator was silent come in the next block.
    generator->silent = false;
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    {
        // The inner block gives the lock back before the wait for idle below. The sink takes the
        // same lock, so holding it longer could keep the thread from ending.
        std::lock_guard guard(recorder.lock);
        ASSERT_FALSE(recorder.blocks.empty());
        // At 8 samples per millisecond the 100 ms of silence owe at least 800 samples. The check
        // reads the first block, so it also fails if the sink is ever called with an empty one.
        EXPECT_GE(recorder.blocks.front(), 8 * 100) << "the arrears since the start arrive at once";
    }
    mic->setSink({});
    EXPECT_TRUE(waitIdle(*mic)) << "no sink: the thread ends by itself";
}

TEST(SimulatedMicrophone, TheTimeLimitEndsTheThreadAndNotifiesTheBusOnTheMainLoop) {
    // The module registry and the service holder are reached through process-wide accessors, so
    // the bus is set up in a process of its own and does not leak into other tests.
    sdk_test::inFreshProcess([] {
        sdk_test::ScriptedModule<47>::slots = sdk_test::ScriptedSlots{
            .contextFree = [](krel::service_collection& b) { Events::BusImpl::registerService(b); }};
        Rurezizer::Modules::HierarchicalModuleRegistry::instance().registerModule<sdk_test::ScriptedModule<47>>();
        krel::message_loop::acquire();
        {
            // The inner block makes the pump, the subscription and the microphone go away before
            // the message loop is released.
            krel::message_pump pump;
            const auto bus = Rurezizer::SdkServiceHolder::get<Events::SdkBus>().lock();
            ASSERT_TRUE(bus);
            const std::thread::id mainThread = std::this_thread::get_id();
            int timeouts = 0;
            auto subscription = bus->onAny([&](const Events::SdkEvent& e) {
                // Only events holding the variant's first alternative are counted; others on the
                // bus are ignored. The counter needs no lock because the notice is expected on
                // this very thread.
                if (e.index() == 0) {
                    ++timeouts;
                    EXPECT_EQ(std::this_thread::get_id(), mainThread);
                }
            });
            auto mic = std::make_shared<ToneGenerator::SimulatedMicrophone>(8000, std::make_shared<Counter>());
            mic->setSink([](const std::int16_t*, std::int32_t) {});
            // The limit has to run out within the second that waitIdle() allows. The later run's
            // limit is fifty times as long, so there the stop comes first.
            ASSERT_TRUE(mic->startSimulationWithLimit(100 * 1000));
            ASSERT_TRUE(waitIdle(*mic)) << "the limit ends the thread";
            EXPECT_EQ(timeouts, 0) << "the notice waits for the main loop";
            // Up to 100 rounds with 5 ms between give the notice about half a second to arrive.
            // The loop leaves at the first one.
            for (int i = 0; i < 100 && timeouts == 0; ++i) {
                pump.run_until_idle();
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            EXPECT_EQ(timeouts, 1);

            // A stop before the limit sends no notice.
            ASSERT_TRUE(mic->startSimulationWithLimit(5 * 1000 * 1000));
            ASSERT_TRUE(mic->stopSimulation());
            ASSERT_TRUE(waitIdle(*mic));
            pump.run_until_idle();
            // Still 1: neither the stopped run nor a late repeat from the first run has added a
            // notice.
            EXPECT_EQ(timeouts, 1);
        }
        krel::message_loop::release();
    });
}

} // namespace
