// The network meter service: whether the shared keys give a meter, how its server and numbers are
// read, and what the service answers without one. The meter measures against a responder of the
// test's own on 127.0.0.1.

#include "loopback_network_test_support.h"
#include "shared_keys_test_support.h"

#include "../../siplib/tests/rtp_udp_socket_test_support.h"

#include "krel_message_pump.h"
#include "krel_net_stun.h"
#include "krel_service_locator.h"
#include "krel_time.h"
#include "shared/NetworkMeter/Impl/NetworkMeterServiceImpl.h"
#include "shared/NetworkMeter/Stun.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace stun = krel::network::stun;
using Rurezizer::NetworkConditions;
using Rurezizer::NetworkMeter::NetworkMeterService;
using Rurezizer::NetworkMeter::NetworkMeterServiceImpl;
using Rurezizer::NetworkMeter::Stun;

// Registers an object the test has already built: the factory captures the shared pointer and
// returns that same object whenever it runs, so a test that keeps its own pointer sees what the
// service sees.
template <class Impl, class Interface>
void add(krel::service_collection& bundle, krel::shared_ptr<Impl> made) {
    bundle.register_service(krel::service_definition::make<Impl, Interface>(
        [made] { return krel::shared_ptr<krel::service_base>(made); }));
}

// Runs the real meter service inside a locator, with the shared keys held in memory and the
// network limited to loopback. Settings a test leaves out take the defaults below, so a test names
// only what it is about.
struct ServiceFixture {
    explicit ServiceFixture(std::map<std::string, std::string> stored) {
        keys = krel::make_shared<shared_keys_test::MemoryKeySetService>();
        keys->ring.stored = {{"networkMeterPacketCount", "2"},
                             {"networkMeterTime", "100"},
                             {"networkMeterGracefulTime", "200"},
                             {"networkMeterCheckInterval", "0"}};
        // Assignment replaces a default of the same name and adds the others. This happens before
        // the locator exists, so the service cannot read a half-filled set.
        for (const auto& [name, value] : stored)
            keys->ring.stored[name] = value;
        krel::service_collection bundle;
        NetworkMeterServiceImpl::registerService(bundle);
        add<shared_keys_test::MemoryKeySetService, NetworkMeterServiceImpl::SharedKeysService>(bundle, keys);
        add<sdk_test::LoopbackNetwork, Rurezizer::Net::NetworkService>(bundle,
                                                                       krel::make_shared<sdk_test::LoopbackNetwork>());
        locator = krel::service_locator::create(std::move(bundle), {});
        locator->acquire_dependencies();
        service = locator->resolve<NetworkMeterService>().lock();
    }
    // The fixture's reference to the service goes first, then the locator that made it, both while
    // the keys and the pump are still alive.
    ~ServiceFixture() {
        service.reset();
        locator = krel::auto_ptr<krel::service_locator>();
    }
    // Null both when the service has no meter and when the meter is of another type.
    Stun* stunMeter() const { return dynamic_cast<Stun*>(service->meter()); }

    // Declared first, so it exists before any service is made and is destroyed after all of them.
    krel::message_pump pump;
    krel::shared_ptr<shared_keys_test::MemoryKeySetService> keys;
    krel::auto_ptr<krel::service_locator> locator;
    krel::shared_ptr<NetworkMeterService> service;
};

// "on" matches in any mix of cases, while other affirmative words such as "true" and "yes" count
// as off. The server text is the same usable one throughout, so the enabling text alone decides.
TEST(NetworkMeterService, OnlyOneOrOnInAnyCaseMakesAMeter) {
    const struct {
        const char* enabled;
        bool meter;
    } cases[] = {{"ON", true}, {"on", true}, {"oN", true}, {"1", true},
                 {"true", false}, {"0", false}, {"", false}, {"yes", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.enabled);
        ServiceFixture f({{"networkMeterEnabled", c.enabled}, {"networkMeterStun", "127.0.0.1:9"}});
        EXPECT_EQ(f.service->meter() != nullptr, c.meter);
    }
}

TEST(NetworkMeterService, TheServerTextGivesHostAndPort) {
    krel::network::address v6;
    v6.ipv6 = {0, 0, 0, 0, 0, 0, 0, 1};
    const struct {
        const char* text;
        const char* host;
        std::uint32_t ipv4;
        krel::network::ipv6_address ipv6;
        std::uint16_t port;
    } cases[] = {
        {"stun.example.net", "stun.example.net", 0, {}, 3478},
        {"stun.example.net:19302", "stun.example.net", 0, {}, 19302},
        {"192.0.2.1", "", 0xC0000201, {}, 3478},
        {"[::1]:3479", "", 0, v6.ipv6, 3479},
        {"", "", 0, {}, 3478},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        ServiceFixture f({{"networkMeterEnabled", "1"}, {"networkMeterStun", c.text}});
        Stun* meter = f.stunMeter();
        ASSERT_NE(meter, nullptr);
        const krel::network::address& server = meter->settings().server;
        EXPECT_EQ(std::string(server.host.view()), c.host);
        EXPECT_EQ(server.ipv4, c.ipv4);
        EXPECT_EQ(server.ipv6, c.ipv6);
        EXPECT_EQ(server.port, c.port);
    }
}

// The whole text has to be a number: "12x" gives 0 rather than 12, and "2.5" gives 0 rather than
// 2. A leading minus is accepted, so "-1" stays -1.
TEST(NetworkMeterService, NumbersAreWholeDecimalsAndAnythingElseIsZero) {
    ServiceFixture f({{"networkMeterEnabled", "1"},
                      {"networkMeterStun", "127.0.0.1:9"},
                      {"networkMeterPacketCount", "12x"},
                      {"networkMeterTime", "750"},
                      {"networkMeterGracefulTime", "2.5"},
                      {"networkMeterCheckInterval", "-1"}});
    const Stun::Settings& s = f.stunMeter()->settings();
    EXPECT_EQ(s.packetCount, 0);
    EXPECT_EQ(s.time, 750);
    EXPECT_EQ(s.gracefulTime, 0);
    EXPECT_EQ(s.checkInterval, -1);
    // A packet count of 0 cannot measure.
    EXPECT_FALSE(f.service->meter()->start());
}

TEST(NetworkMeterService, WithoutAMeterEverythingAnswersNothing) {
    ServiceFixture f(std::map<std::string, std::string>{{"networkMeterEnabled", "0"}});
    EXPECT_EQ(f.service->meter(), nullptr);
    EXPECT_FALSE(f.service->addResultCallback(Stun::Listener([](const krel::optional<NetworkConditions>&) {})));
    EXPECT_FALSE(f.service->lastResult().has_value());
    // Restarting without a meter has to be harmless and must not create one.
    f.service->restart();
    EXPECT_EQ(f.service->meter(), nullptr);
}

// The responder receives requests but the test never replies, so each request counts as lost. The
// clock is created before the fixture, so it is in place when the service starts and outlives it.
TEST(NetworkMeterService, TheStartMeasuresOnceAndRestartBeginsAnew) {
    krel::time::fake_clock clock;
    Rtp::test::UdpPeer responder(false);
    const std::string server = "127.0.0.1:" + std::to_string(responder.port());
    ServiceFixture f({{"networkMeterEnabled", "1"}, {"networkMeterStun", server}});
    std::vector<NetworkConditions> results;
    const auto holder = f.service->addResultCallback(
        Stun::Listener([&](const krel::optional<NetworkConditions>& m) { results.push_back(*m); }));
    ASSERT_TRUE(holder);
    // Pumps messages until one datagram reaches the responder, and returns it decoded. The result
    // is empty if the wait runs out or the datagram is not valid STUN.
    const auto request = [&]() -> std::optional<stun::message> {
        std::vector<std::uint8_t> got;
        std::optional<stun::message> m;
        f.pump.run_until(
            [&] {
                if (!responder.receive(got, nullptr, 0))
                    return false;
                stun::message decoded;
                krel::array<char> integrity;
                // A failed decode leaves the result empty but still ends the wait, so a malformed
                // request fails the test at once instead of being passed over.
                if (stun::decode(decoded, integrity, reinterpret_cast<const char*>(got.data()), got.size()))
                    m = decoded;
                return true;
            },
            5000);
        return m;
    };
    // services_started started the first measurement.
    const std::optional<stun::message> first = request();
    ASSERT_TRUE(first.has_value());
    ASSERT_TRUE(f.service->meter()->isRunning());
    f.service->restart();
    const std::optional<stun::message> again = request();
    ASSERT_TRUE(again.has_value());
    // A STUN transaction id is 12 raw bytes that may include zeros, hence the explicit length.
    // Different ids show that the second datagram belongs to a new measurement and is not the
    // first request sent again.
    EXPECT_NE(std::string(reinterpret_cast<const char*>(first->transaction_id), 12),
              std::string(reinterpret_cast<const char*>(again->transaction_id), 12));
    // The restarted measurement (2 requests, nothing answered) reports once.
    ASSERT_TRUE(f.pump.run_until(
        [&] {
            // Time moves only here, 10 ms per check, so the measurement's timeouts expire without
            // a real wait.
            clock.advance_ms(10);
            return !results.empty();
        },
        5000));
    // Gives the abandoned first measurement, or an unwanted repeat, time to report; the count must
    // still be one.
    clock.advance_ms(1000);
    f.pump.run_until_idle();
    ASSERT_EQ(results.size(), 1U);
    // Two requests sent and none answered: 2 of 2 lost is 100 percent.
    EXPECT_EQ(results.front().packetLossPercentage, 100);
    ASSERT_TRUE(f.service->lastResult().has_value());
    EXPECT_EQ(*f.service->lastResult(), results.front());
}

} // namespace
