// The destination failure history: the ten-minute window, updates in place, reuse of stale entries
// and the full address comparison.

#include <gtest/gtest.h>

#include <thread>

#include "sip/sip_failure_history.h"

namespace Sip {
namespace {

krel::network::address at(const char* text, std::uint16_t port = 5060) {
    return krel::network::address::parse(text, port, true);
}

TEST(SipFailureHistory, AFailureCountsForTenMinutes) {
    failure_history h;
    h.record(at("192.0.2.1"), 0);
    EXPECT_EQ(h.failed_recently(at("192.0.2.1"), 599999), std::optional<std::int64_t>(599999));
    EXPECT_EQ(h.failed_recently(at("192.0.2.1"), 600000), std::nullopt);
    // A second failure restarts the window without a second entry.
    h.record(at("192.0.2.1"), 500000);
    EXPECT_EQ(h.failed_recently(at("192.0.2.1"), 600000), std::optional<std::int64_t>(100000));
    EXPECT_EQ(h.size(), 1);
}

TEST(SipFailureHistory, AddressesDifferingInAnyPartAreDistinct) {
    failure_history h;
    h.record(at("192.0.2.1", 5060), 0);
    const krel::network::address others[] = {at("192.0.2.1", 5061), at("192.0.2.2"), at("[2001:db8::1]"),
                                             at("sip.example.com")};
    for (const auto& a : others)
        EXPECT_FALSE(h.failed_recently(a, 1)) << a.port;
    krel::network::address extra = at("192.0.2.1");
    extra.extra = "x";
    EXPECT_FALSE(h.failed_recently(extra, 1));
    for (const auto& a : others)
        h.record(a, 2);
    EXPECT_EQ(h.size(), 5);
    for (const auto& a : others)
        EXPECT_EQ(h.failed_recently(a, 3), std::optional<std::int64_t>(1));
}

TEST(SipFailureHistory, NewAddressesReuseTheLastStaleEntry) {
    failure_history h;
    h.record(at("192.0.2.1"), 0);
    h.record(at("192.0.2.2"), 0);
    h.record(at("192.0.2.3"), 400000);
    h.record(at("192.0.2.9"), 700000); // both old entries are stale; the later one is reused
    EXPECT_EQ(h.size(), 3);
    EXPECT_TRUE(h.failed_recently(at("192.0.2.9"), 700000));
    EXPECT_TRUE(h.failed_recently(at("192.0.2.3"), 700000));
    h.record(at("192.0.2.10"), 700000);
    EXPECT_EQ(h.size(), 3);
    h.record(at("192.0.2.11"), 700000); // nothing stale left
    EXPECT_EQ(h.size(), 4);
    for (const char* a : {"192.0.2.9", "192.0.2.10", "192.0.2.11", "192.0.2.3"})
        EXPECT_TRUE(h.failed_recently(at(a), 700001)) << a;
}

#ifndef NDEBUG
// The history belongs to the transport's thread: a second thread touching it is caught in debug builds.
TEST(SipFailureHistoryDeathTest, UseFromASecondThreadAborts) {
    EXPECT_DEATH(
        {
            failure_history h;
            h.record(at("192.0.2.1"), 0);
            std::thread([&] { (void)h.failed_recently(at("192.0.2.1"), 1); }).join();
        },
        "Owner-thread object used from another thread.*failed_recently");
}
#endif

} // namespace
} // namespace Sip
