// The socket mortuary: sockets die in deadline order on the first tick after their deadline, the
// timer runs only while something waits or is reserved, storage is kept for reservations and shrunk
// when far too large, and a socket without a valid reservation dies at once.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "krel_time.h"
#include "sip/sip_socket_mortuary.h"

namespace Sip {
namespace {

// Stands in for a real socket: its destructor appends its name to the log, so the log records both
// which sockets died and in what order. It holds the log by reference, so the log must outlive
// every socket.
struct fake_socket {
    fake_socket(std::vector<std::string>& log, std::string name) : log(log), name(std::move(name)) {}
    ~fake_socket() { log.push_back(name); }
    std::vector<std::string>& log;
    std::string name;
};

// Member order matters here. The closed list is declared before the mortuary and so is destroyed
// after it, because sockets still waiting at the end of a test write their names there as the
// mortuary goes down.
class mortuary_fixture : public ::testing::Test {
protected:
    std::unique_ptr<socket_mortuary::body> socket(const char* name) {
        return socket_mortuary::wrap(std::make_unique<fake_socket>(closed, name));
    }
    // Counts only repeating posts with the mortuary's own tick delay, so a result of 0 shows that
    // its timer has been withdrawn from the dispatcher, not merely flagged as stopped.
    std::size_t repeating_posts() const {
        std::size_t n = 0;
        for (const auto& e : dispatcher->timed())
            n += e.how == krel::message::mode::repeating && e.delay_ms == socket_mortuary::tick_ms;
        return n;
    }

    krel::time::fake_clock clock;
    krel::shared_ptr<krel::message::testing_dispatcher> dispatcher = krel::make_shared<krel::message::testing_dispatcher>();
    std::vector<std::string> closed;
    socket_mortuary mortuary{dispatcher};
};

// A socket dies only when the clock is strictly past its deadline. With deadlines now, now + 5 and
// now + 10, the tick at now closes nothing, the one at now + 1 closes the first, and the one at
// now + 11 closes the other two, earlier deadline first.
TEST_F(mortuary_fixture, SocketsDieInDeadlineOrderOnceTheirSecondHasPassed) {
    const std::int64_t now = socket_mortuary::now_seconds();
    auto a = mortuary.reserve();
    auto b = mortuary.reserve();
    auto c = mortuary.reserve();
    // Admitted in the reverse of their deadline order, so that the order of closing cannot come
    // from the order of admission.
    mortuary.admit(a, socket("late"), now + 10);
    mortuary.admit(b, socket("early"), now + 5);
    mortuary.admit(c, socket("now"), now);
    // Admitting uses up the reservation: the handle becomes empty and the count of outstanding
    // reservations drops with it.
    EXPECT_TRUE(a.empty());
    EXPECT_EQ(mortuary.required(), 0);
    mortuary.tick();
    EXPECT_TRUE(closed.empty()) << "a deadline equal to the current second survives";
    clock.advance_ms(1000);
    mortuary.tick();
    EXPECT_EQ(closed, std::vector<std::string>{"now"});
    clock.advance_ms(10000);
    mortuary.tick();
    EXPECT_EQ(closed, (std::vector<std::string>{"now", "early", "late"}));
    EXPECT_FALSE(mortuary.ticking());
    EXPECT_EQ(mortuary.storage_size(), 0);
    EXPECT_EQ(repeating_posts(), 0u);
    // A later reservation starts the timer again.
    auto d = mortuary.reserve();
    EXPECT_TRUE(mortuary.ticking());
    EXPECT_EQ(repeating_posts(), 1u);
}

TEST_F(mortuary_fixture, ManySocketsComeOutSorted) {
    const std::int64_t now = socket_mortuary::now_seconds();
    // Unsorted on purpose and with 3 twice, since equal deadlines must both be kept. The two share
    // a name, so their order between themselves is not tested.
    const int deadlines[] = {7, 3, 9, 1, 4, 8, 2, 6, 5, 10, 3};
    for (int d : deadlines) {
        auto r = mortuary.reserve();
        mortuary.admit(r, socket(std::to_string(d).c_str()), now + d);
    }
    std::vector<std::string> expected;
    // Eleven steps for a largest deadline of 10, because a socket outlives the second that equals
    // its deadline.
    for (int s = 1; s <= 11; ++s) {
        clock.advance_ms(1000);
        mortuary.tick();
    }
    for (const char* n : {"1", "2", "3", "3", "4", "5", "6", "7", "8", "9", "10"})
        expected.push_back(n);
    EXPECT_EQ(closed, expected);
}

TEST_F(mortuary_fixture, AdmitWithoutAValidReservationDestroysAtOnce) {
    socket_mortuary other(dispatcher);
    auto foreign = other.reserve();
    socket_mortuary::reservation none;
    mortuary.admit(none, socket("unreserved"), socket_mortuary::now_seconds() + 100);
    // A reservation made by another mortuary does not count here, yet it is still used up and its
    // place is given back to the mortuary that issued it.
    mortuary.admit(foreign, socket("foreign"), socket_mortuary::now_seconds() + 100);
    EXPECT_EQ(closed, (std::vector<std::string>{"unreserved", "foreign"}));
    EXPECT_TRUE(foreign.empty());
    EXPECT_EQ(other.required(), 0);
    EXPECT_EQ(mortuary.waiting(), 0);
}

TEST_F(mortuary_fixture, ReservationsKeepRoomAndOversizedStorageShrinks) {
    std::vector<socket_mortuary::reservation> held;
    for (int i = 0; i < 40; ++i)
        held.push_back(mortuary.reserve());
    EXPECT_GE(mortuary.storage_size(), 40);
    // 3 waiting, 1 reserved: too small to be worth shrinking.
    const std::int64_t far = socket_mortuary::now_seconds() + 1000;
    for (int i = 0; i < 3; ++i)
        mortuary.admit(held[i], socket("w"), far);
    // The first three handles were emptied by admitting. Of the 37 live ones this drops all but
    // the last, and the next line removes the empty ones, leaving 1 reserved beside 3 waiting.
    held.erase(held.begin() + 3, held.end() - 1);
    held.erase(held.begin(), held.begin() + 3);
    ASSERT_EQ(mortuary.required(), 1);
    const std::int32_t before = mortuary.storage_size();
    mortuary.tick();
    EXPECT_EQ(mortuary.storage_size(), before);

    for (int i = 0; i < 60; ++i)
        held.push_back(mortuary.reserve());
    for (int i = 0; i < 7; ++i)
        mortuary.admit(held[static_cast<std::size_t>(i)], socket("w"), far);
    held.erase(held.begin(), held.begin() + 7);
    // Destroying a reservation gives its place back, so cutting 54 handles to 3 leaves 3 required.
    // Before the admissions 3 waiting and 61 reserved needed 64 places; now 10 and 3 need 13, and
    // the tick shrinks storage to 16.
    held.resize(3);
    ASSERT_EQ(mortuary.waiting(), 10);
    ASSERT_EQ(mortuary.required(), 3);
    ASSERT_GE(mortuary.storage_size(), 64);
    mortuary.tick();
    EXPECT_EQ(mortuary.storage_size(), 16);
    EXPECT_EQ(mortuary.waiting(), 10);
    EXPECT_TRUE(closed.empty());
}

TEST_F(mortuary_fixture, DestructionClosesEverySocket) {
    {
        socket_mortuary local(dispatcher);
        auto r = local.reserve();
        // The deadline is far off and no tick runs, so only the mortuary's destructor can close
        // this socket.
        local.admit(r, socket("kept"), socket_mortuary::now_seconds() + 1000);
        EXPECT_TRUE(closed.empty());
    }
    EXPECT_EQ(closed, std::vector<std::string>{"kept"});
}

} // namespace
} // namespace Sip
