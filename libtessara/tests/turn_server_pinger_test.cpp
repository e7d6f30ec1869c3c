// The TURN server pinger: rounds against STUN servers of our own on 127.0.0.1 that answer when the
// test says (on a fake clock, so round trips and time-outs are exact), and against two coturn
// servers, one of which the test stops.

#include "no_interfaces_test_support.h"

#include "../../siplib/tests/rtp_coturn_test_support.h"

#include "krel_message_pump.h"
#include "krel_net_communicator2.h"
#include "krel_net_stun.h"
#include "krel_time.h"
#include "shared/STUN/TurnServerPinger.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace stun = krel::network::stun;
using Pinger = STUN::ServerPinger;
using Rtp::test::UdpPeer;

krel::network::address v4(std::uint32_t ip, std::uint16_t port) {
    krel::network::address a;
    a.ipv4 = ip;
    a.port = port;
    return a;
}

// A STUN server the test drives: it takes the pinger's requests and answers one when told, with
// the reflexive address the test chooses, in the attribute the test chooses.
class FakeServer {
public:
    FakeServer() : _socket(false) {}

    std::string text() const { return "127.0.0.1:" + std::to_string(_socket.port()); }

    // The next request, within a short real wait (the pinger sends inside ping or a loop turn).
    std::optional<stun::message> request(int waitMs = 2000) {
        std::vector<std::uint8_t> got;
        std::uint16_t from = 0;
        if (!_socket.receive(got, &from, waitMs))
            return std::nullopt;
        _client = from;
        stun::message m;
        krel::array<char> integrity;
        if (!stun::decode(m, integrity, reinterpret_cast<const char*>(got.data()), got.size()))
            return std::nullopt;
        return m;
    }

    void answer(const stun::message& request, krel::network::address mapped,
                std::uint16_t attribute = stun::attribute::xor_mapped_address) {
        stun::message response = request;
        response.message_class = stun::message_class::success_response;
        response.attributes.clear();
        const stun::attribute_ref ref = stun::add_attribute(response.attributes, attribute);
        const std::int32_t before = response.attributes.size();
        if (attribute != stun::attribute::mapped_address)
            stun::xor_address(mapped, response);
        stun::set_address(response.attributes, ref, mapped);
        stun::finish_attribute(response.attributes, ref, before, stun::attribute_fill(ref.length));
        _socket.sendTo(v4(0x7F000001, _client), Rtp::test::encodeStunMessage(response));
    }

    std::uint16_t clientPort() const { return _client; }

private:
    UdpPeer _socket;
    std::uint16_t _client = 0;
};

struct Results {
    std::vector<Pinger::Result> list;
    Pinger::Callback sink() {
        return Pinger::Callback([this](const Pinger::Result& r) { list.push_back(r); });
    }
    const Pinger::TurnSuccess* lastSuccess() const {
        return list.empty() ? nullptr : list.back().get_if<Pinger::TurnSuccess>();
    }
    const Pinger::TurnFailure* lastFailure() const {
        return list.empty() ? nullptr : list.back().get_if<Pinger::TurnFailure>();
    }
};

class TurnServerPingerTest : public ::testing::Test {
protected:
    void SetUp() override {
        clock.emplace();
        pump.emplace();
        krel::network::communicator2::environment env;
        env.interface_detector = krel::make_shared<sdk_test::NoInterfaces>();
        communicator = std::make_unique<krel::network::communicator2>(std::move(env));
    }
    void TearDown() override {
        pinger.reset();
        communicator.reset();
    }

    Pinger& make(bool manual = true) {
        pinger = std::make_unique<Pinger>(*communicator, manual);
        subscription = pinger->subscribe(results.sink());
        return *pinger;
    }
    // Lets the socket thread hand the answer over and the loop deliver it.
    bool delivered(std::size_t count) {
        return pump->run_until([&] { return results.list.size() >= count; }, 5000);
    }

    std::optional<krel::time::fake_clock> clock; // before the pump
    std::optional<krel::message_pump> pump;
    std::unique_ptr<krel::network::communicator2> communicator;
    std::unique_ptr<Pinger> pinger;
    Results results;
    Pinger::Subscription subscription;
};

TEST_F(TurnServerPingerTest, WithoutServersARoundFailsAtOnceAndArmsNoTimeout) {
    Pinger& p = make();
    p.ping();
    ASSERT_EQ(results.list.size(), 1U);
    ASSERT_NE(results.lastFailure(), nullptr);
    EXPECT_EQ(results.lastFailure()->reason, 1);
    clock->advance_ms(Pinger::roundTimeoutMs + 1000);
    pump->run_until_idle();
    EXPECT_EQ(results.list.size(), 1U);
}

TEST_F(TurnServerPingerTest, ServersAreKeyedByTheirText) {
    Pinger& p = make();
    p.addServer(krel::string("127.0.0.1:5000"));
    p.addServer(krel::string("127.0.0.1:5000"));
    p.addServer(krel::string("localhost"));
    p.addServer(krel::string("localhost:3478"));
    EXPECT_EQ(p.roundTripTimes().size(), 3);
    for (const double rtt : p.roundTripTimes())
        EXPECT_EQ(rtt, Pinger::unknownRoundTrip);
}

TEST_F(TurnServerPingerTest, RoundTripsAverageBelowOneSecondAndAreReplacedAboveIt) {
    FakeServer quick, slow;
    Pinger& p = make();
    p.addServer(krel::string(quick.text()));
    p.addServer(krel::string(slow.text()));

    // Round 1: 0.2 s and 1.5 s.
    p.ping();
    auto q1 = quick.request();
    auto s1 = slow.request();
    ASSERT_TRUE(q1 && s1);
    clock->advance_ms(200);
    quick.answer(*q1, v4(0xC0000201, 40000));
    ASSERT_TRUE(delivered(1));
    clock->advance_ms(1300);
    slow.answer(*s1, v4(0xC0000202, 40001));
    ASSERT_TRUE(delivered(2));
    ASSERT_EQ(p.roundTripTimes().size(), 2);
    EXPECT_NEAR(p.roundTripTimes()[0], 0.2, 1e-6);
    EXPECT_NEAR(p.roundTripTimes()[1], 1.5, 1e-6);
    // Each answer reports the best known then: the quick server's address both times.
    ASSERT_NE(results.lastSuccess(), nullptr);
    EXPECT_EQ(results.lastSuccess()->mappedAddress, v4(0xC0000201, 40000));
    EXPECT_TRUE(results.lastSuccess()->ok);
    EXPECT_EQ(results.lastSuccess()->localAddress.ipv4, 0x7F000001U);

    // Round 2: 0.4 s for both. Below one second the samples average; above, the new one replaces.
    p.ping();
    auto q2 = quick.request();
    auto s2 = slow.request();
    ASSERT_TRUE(q2 && s2);
    clock->advance_ms(400);
    slow.answer(*s2, v4(0xC0000202, 40001));
    ASSERT_TRUE(delivered(3));
    quick.answer(*q2, v4(0xC0000201, 40000));
    ASSERT_TRUE(delivered(4));
    EXPECT_NEAR(p.roundTripTimes()[0], 0.3, 1e-6);
    EXPECT_NEAR(p.roundTripTimes()[1], 0.4, 1e-6);
    // Right after the slow server's answer it alone was ok in this round.
    EXPECT_EQ(results.list[2].get_if<Pinger::TurnSuccess>()->mappedAddress, v4(0xC0000202, 40001));
    EXPECT_EQ(results.lastSuccess()->mappedAddress, v4(0xC0000201, 40000));
    EXPECT_EQ(p.bestResult().mappedAddress, v4(0xC0000201, 40000));

    // The delivered round's time-out does nothing.
    clock->advance_ms(Pinger::roundTimeoutMs);
    pump->run_until_idle();
    EXPECT_EQ(results.list.size(), 4U);
}

TEST_F(TurnServerPingerTest, OnATieTheEarlierServerWinsAndPlainMappedAddressesAreTakenAsTheyAre) {
    FakeServer first, second;
    Pinger& p = make();
    p.addServer(krel::string(first.text()));
    p.addServer(krel::string(second.text()));
    p.ping();
    auto a = first.request();
    auto b = second.request();
    ASSERT_TRUE(a && b);
    clock->advance_ms(100);
    second.answer(*b, v4(0x0A000002, 2222), stun::attribute::mapped_address);
    ASSERT_TRUE(delivered(1));
    EXPECT_EQ(results.lastSuccess()->mappedAddress, v4(0x0A000002, 2222));
    first.answer(*a, v4(0x0A000001, 1111), stun::attribute::xor_mapped_address_obsolete);
    ASSERT_TRUE(delivered(2));
    EXPECT_EQ(results.lastSuccess()->mappedAddress, v4(0x0A000001, 1111));
}

TEST_F(TurnServerPingerTest, LateAnswersAndSilenceEndRoundsAsTheyShould) {
    FakeServer server;
    Pinger& p = make();
    p.addServer(krel::string(server.text()));
    p.ping();
    auto old = server.request();
    ASSERT_TRUE(old);
    clock->advance_ms(700);
    // A new round expires the outstanding request, whose round trip is now at least its age.
    p.ping();
    auto current = server.request();
    ASSERT_TRUE(current);
    EXPECT_NEAR(p.roundTripTimes()[0], Pinger::unknownRoundTrip, 1e-6);
    server.answer(*old, v4(0x0A000009, 9));
    pump->run_for(200);
    EXPECT_TRUE(results.list.empty());

    // Silence: after ten seconds, a failure of reason 0, once.
    clock->advance_ms(Pinger::roundTimeoutMs - 1);
    pump->run_until_idle();
    EXPECT_TRUE(results.list.empty());
    clock->advance_ms(1);
    pump->run_until_idle();
    ASSERT_EQ(results.list.size(), 1U);
    EXPECT_EQ(results.lastFailure()->reason, 0);
    // The expired request's answer is still not taken.
    server.answer(*current, v4(0x0A000009, 9));
    pump->run_for(200);
    EXPECT_EQ(results.list.size(), 1U);
}

TEST_F(TurnServerPingerTest, OnlyAPeriodicPingerPingsByItself) {
    FakeServer server;
    Pinger& manual = make(true);
    manual.addServer(krel::string(server.text()));
    manual.setInterval(1);
    clock->advance_ms(5000);
    pump->run_until_idle();
    EXPECT_FALSE(server.request(100));

    pinger.reset();
    Pinger periodic(*communicator, false);
    periodic.addServer(krel::string(server.text()));
    periodic.setInterval(2);
    clock->advance_ms(1999);
    pump->run_until_idle();
    EXPECT_FALSE(server.request(100));
    clock->advance_ms(1);
    pump->run_until_idle();
    EXPECT_TRUE(server.request());
}

TEST_F(TurnServerPingerTest, ReleasingTheHandleUnsubscribes) {
    Pinger& p = make();
    Results other;
    Pinger::Subscription second = p.subscribe(other.sink());
    subscription = nullptr;
    p.ping();
    EXPECT_TRUE(results.list.empty());
    EXPECT_EQ(other.list.size(), 1U);
}

// Two coturn servers: the round reports a reflexive address, which is the pinger's own socket as
// the servers see it; with one stopped the other answers; with both stopped the round fails.
TEST(TurnServerPingerCoturn, TheAnsweringServersAddressIsReportedAndSilenceFails) {
    if (::access(Rtp::test::coturn::kTurnserver, X_OK) != 0)
        GTEST_SKIP() << "coturn is not installed";
    std::optional<krel::time::fake_clock> clock;
    std::optional<krel::message_pump> pump;
    pump.emplace();
    krel::network::communicator2::environment env;
    env.interface_detector = krel::make_shared<sdk_test::NoInterfaces>();
    auto communicator = std::make_unique<krel::network::communicator2>(std::move(env));
    auto one = std::make_unique<Rtp::test::Coturn>();
    auto two = std::make_unique<Rtp::test::Coturn>();
    ASSERT_TRUE(one->ready() && two->ready());

    Results results;
    {
        Pinger pinger(*communicator, true);
        const Pinger::Subscription handle = pinger.subscribe(results.sink());
        pinger.addServer(krel::string("127.0.0.1:" + std::to_string(one->port())));
        pinger.addServer(krel::string("127.0.0.1:" + std::to_string(two->port())));
        pinger.ping();
        ASSERT_TRUE(pump->run_until([&] { return results.list.size() >= 2; }, 10000));
        ASSERT_NE(results.lastSuccess(), nullptr);
        const Pinger::TurnSuccess best = *results.lastSuccess();
        EXPECT_TRUE(best.ok);
        EXPECT_EQ(best.mappedAddress.ipv4, 0x7F000001U);
        EXPECT_NE(best.mappedAddress.port, 0);
        EXPECT_EQ(best.localAddress.ipv4, 0x7F000001U);
        for (const double rtt : pinger.roundTripTimes())
            EXPECT_LT(rtt, 1.0);

        one.reset();
        results.list.clear();
        pinger.ping();
        ASSERT_TRUE(pump->run_until([&] { return !results.list.empty(); }, 10000));
        ASSERT_NE(results.lastSuccess(), nullptr);
        EXPECT_EQ(results.lastSuccess()->mappedAddress.port, best.mappedAddress.port);
    }

    // Both stopped: on a fake clock, the round's time-out fails it.
    two.reset();
    results.list.clear();
    pump.reset();
    clock.emplace();
    pump.emplace();
    Pinger pinger(*communicator, true);
    const Pinger::Subscription handle = pinger.subscribe(results.sink());
    pinger.addServer(krel::string("127.0.0.1:" + std::to_string(Rtp::test::closedPort(false))));
    pinger.ping();
    pump->run_for(300);
    EXPECT_TRUE(results.list.empty());
    clock->advance_ms(Pinger::roundTimeoutMs);
    ASSERT_TRUE(pump->run_until([&] { return !results.list.empty(); }, 5000));
    ASSERT_NE(results.lastFailure(), nullptr);
    EXPECT_EQ(results.lastFailure()->reason, 0);
}

} // namespace
