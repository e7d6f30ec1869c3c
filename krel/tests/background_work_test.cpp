// Background work launched on the pool or, when brief, on the owner's own thread: where the work
// runs, that it never runs inside the launch, that the notice comes through the loop after the
// result, and that releasing the handle first skips the work and the notice.
#include "krel_background_work.h"
#include "krel_message_pump.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using krel::background_work_context;
using krel::background_work_placement;
using launcher = krel::hidden::background_work_launcher<int>;

struct placement_case {
    const char* name;
    background_work_placement placement;
    bool on_owner;
};

const placement_case placements[] = {
    {"pool", background_work_placement::pool, false},
    {"owner thread", background_work_placement::owner_thread, true},
};

TEST(BackgroundWork, RunsWhereItsPlacementSaysAndAnnouncesItThroughTheLoop) {
    krel::message_pump pump;
    const std::thread::id owner = std::this_thread::get_id();
    for (const placement_case& c : placements) {
        SCOPED_TRACE(c.name);
        std::atomic<bool> ran{false};
        std::atomic<bool> ran_on_owner{false};
        std::vector<std::string> order;
        auto handle = launcher::launch(
            KREL_LOCATION, {},
            [&](background_work_context<int>& context) {
                ran_on_owner = std::this_thread::get_id() == owner;
                ran = true;
                context.result.emplace(42);
            },
            c.placement);
        if (c.on_owner) { // a pool thread may already be at it; the owner's thread only turns later
            EXPECT_FALSE(ran.load()) << "the work ran inside the launch";
        }
        handle->notice() = krel::make_message([&] {
            order.push_back("notice");
            EXPECT_TRUE(handle->done());
            ASSERT_TRUE(handle->context()->result.has_value());
            EXPECT_EQ(*handle->context()->result, 42);
        });
        EXPECT_FALSE(handle->done());
        ASSERT_TRUE(pump.run_until([&] { return !order.empty(); }, 5000));
        EXPECT_TRUE(ran.load());
        EXPECT_EQ(ran_on_owner.load(), c.on_owner);
        pump.run_until_idle();
        EXPECT_EQ(order, std::vector<std::string>{"notice"});
    }
}

TEST(BackgroundWork, ABriefWorkReleasedBeforeTheLoopTurnsNeverRuns) {
    krel::message_pump pump;
    bool ran = false;
    bool noticed = false;
    auto handle = launcher::launch(
        KREL_LOCATION, {}, [&](background_work_context<int>& context) {
            ran = true;
            context.result.emplace(1);
        },
        background_work_placement::owner_thread);
    handle->notice() = krel::make_message([&] { noticed = true; });
    handle.reset();
    pump.run_until_idle();
    EXPECT_FALSE(ran);
    EXPECT_FALSE(noticed);
}

// A brief work that throws leaves its exception in the context, as a pool work does, and is still
// announced.
TEST(BackgroundWork, ABriefWorkThatThrowsKeepsItsException) {
    krel::message_pump pump;
    bool noticed = false;
    auto handle = launcher::launch(
        KREL_LOCATION, {}, [](background_work_context<int>&) { throw std::runtime_error("no key"); },
        background_work_placement::owner_thread);
    handle->notice() = krel::make_message([&] { noticed = true; });
    ASSERT_TRUE(pump.run_until([&] { return noticed; }, 5000));
    EXPECT_TRUE(handle->done());
    EXPECT_FALSE(handle->context()->result.has_value());
    EXPECT_TRUE(static_cast<bool>(handle->context()->exception));
}

} // namespace
