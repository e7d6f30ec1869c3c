// The STUN network meter against a STUN responder of the test's own on 127.0.0.1 that answers
// when, how often and with what id the test says, on a fake clock so that round trips, pacing and
// the graceful wait are exact; then one real measurement against coturn.

#include "no_interfaces_test_support.h"

#include "../../siplib/tests/rtp_coturn_test_support.h"

#include "krel_message_pump.h"
#include "krel_net_communicator2.h"
#include "krel_net_stun.h"
#include "krel_time.h"
#include "shared/NetworkMeter/Stun.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Rurezizer::NetworkMeter {

// Lets a test make the running job's read fail at a chosen moment, instead of trying to provoke an
// error on a loopback socket. It stays outside the anonymous namespace below, so its qualified
// name is the same in every translation unit.
class StunTestPeer {
public:
    static void failRead(Stun& meter) { meter.failReadOfRunningJob(); }
};

} // namespace Rurezizer::NetworkMeter

namespace {

namespace stun = krel::network::stun;
using Rurezizer::NetworkConditions;
using Rurezizer::NetworkMeter::Stun;
using Rtp::test::UdpPeer;

// Takes the meter's requests and answers one when told.
class Responder {
public:
    Responder() : _socket(false) {}

    // The tests put this into the meter's settings as its server.
    krel::network::address address() const { return _socket.address(); }

    // A request already waiting, without blocking.
    std::optional<stun::message> poll() {
        // An empty result means either that no datagram was waiting or that the one taken did not
        // decode as STUN. The datagram is consumed in both cases.
        std::vector<std::uint8_t> got;
        std::uint16_t from = 0;
        if (!_socket.receive(got, &from, 0))
            return std::nullopt;
        // Stored before decoding, so even an undecodable datagram changes where the next answer
        // goes.
        _client = from;
        stun::message m;
        krel::array<char> integrity;
        // The integrity output is only there because decode asks for it; no test looks at it.
        if (!stun::decode(m, integrity, reinterpret_cast<const char*>(got.data()), got.size()))
            return std::nullopt;
        return m;
    }

    // Builds the response from a copy of the request, so the transaction id that the meter matches
    // on comes back unchanged. Only the class differs, and the attributes are dropped. The answer
    // goes to the sender of the last datagram polled, so poll must have taken one first.
    void answer(const stun::message& request, bool otherId = false) {
        stun::message response = request;
        response.message_class = stun::message_class::success_response;
        response.attributes.clear();
        // XOR with a non-zero value changes the byte whatever it held, for example 0x00 becomes
        // 0x5A, so the id is certain to differ from the one that was sent.
        if (otherId)
            response.transaction_id[0] ^= 0x5A;
        // Both ends are on the same loopback host, so the responder's own address with the
        // client's port in it reaches the meter.
        krel::network::address to = address();
        to.port = _client;
        _socket.sendTo(to, Rtp::test::encodeStunMessage(response));
    }

private:
    UdpPeer _socket;
    std::uint16_t _client = 0;
};

// Drives one meter at a time by hand: a test advances the fake clock, runs the pump until a
// datagram or a result has arrived, and only then moves the clock again. Time therefore stands
// still while real sockets are at work, which is what makes the round trips exact.
class StunMeterTest : public ::testing::Test {
protected:
    void SetUp() override {
        clock.emplace();
        pump.emplace();
        krel::network::communicator2::environment env;
        // With no interfaces to match the local address against, the connectivity type plays no
        // part in these results.
        env.interface_detector = krel::make_shared<sdk_test::NoInterfaces>();
        communicator = std::make_unique<krel::network::communicator2>(std::move(env));
    }
    // Takes things down in the reverse of their creation, listener before meter and meter before
    // communicator, while the pump and the clock still exist.
    void TearDown() override {
        listener.reset();
        meter.reset();
        communicator.reset();
    }

    // The meter is told a total time, not a gap, so the gap is multiplied out: settings(2, 50)
    // gives 100 ms for two requests, one every 50 ms.
    Stun::Settings settings(std::int32_t count, std::int32_t gap, std::int32_t graceful = 500) const {
        Stun::Settings s;
        s.packetCount = count;
        s.time = count * gap;
        s.gracefulTime = graceful;
        s.server = responder.address();
        return s;
    }
    // Tests that loop over cases call this once per case, which replaces the previous meter. The
    // results vector is not touched here, so a caller that reads results.front() has to clear it
    // first.
    Stun& make(const Stun::Settings& s) {
        meter = std::make_unique<Stun>(*communicator);
        listener = meter->addListener(Stun::Listener([this](const krel::optional<NetworkConditions>& m) {
            // Each callback must carry a measurement; an empty one fails the test and adds nothing
            // to the results.
            ASSERT_TRUE(m.has_value());
            results.push_back(*m);
        }));
        meter->applySettings(s);
        return *meter;
    }
    // The next request, once the loop has sent it (a real wait only for the socket hand-over).
    std::optional<stun::message> nextRequest() {
        std::optional<stun::message> got;
        // The condition both polls and stores, so the datagram that ends the wait is the one
        // returned. After a timeout the last poll leaves it empty, and the callers assert on that.
        pump->run_until([&] { return (got = responder.poll()).has_value(); }, 5000);
        return got;
    }
    // Waits on datagrams read rather than on requests answered, so it also works for an answer the
    // meter ignores. Tests call it before moving the clock on: an answer still unread when the
    // clock advances would be given too long a round trip.
    bool readUntil(std::int32_t datagrams) {
        return pump->run_until([&] { return meter->progress().datagramsRead >= datagrams; }, 5000);
    }
    // Satisfied by more results than asked for, so a test that must rule out a second report
    // checks the size itself.
    bool delivered(std::size_t count) {
        return pump->run_until([&] { return results.size() >= count; }, 5000);
    }

    // One measurement: request i is answered rtts[i] ms after it left (-1: never); requests are
    // `gap` ms apart.
    void measure(const std::vector<int>& rtts, std::int32_t gap = 50) {
        // A failed assertion here leaves only this helper, not the calling test, which then fails
        // on its own wait for the result.
        ASSERT_TRUE(meter->start());
        std::int32_t read = 0;
        for (std::size_t i = 0; i < rtts.size(); ++i) {
            SCOPED_TRACE(i);
            const std::optional<stun::message> request = nextRequest();
            ASSERT_TRUE(request.has_value());
            // An unanswered request uses up none of its gap, so the whole gap is advanced below. A
            // round trip must not exceed the gap, or that advance would be negative.
            const int rtt = rtts[i] < 0 ? 0 : rtts[i];
            if (rtts[i] >= 0) {
                clock->advance_ms(rtt);
                responder.answer(*request);
                ASSERT_TRUE(readUntil(++read));
            }
            // Completes the gap so that the next request falls due. With {10, 20} and a gap of 40,
            // the requests leave at 0 and 40 ms and are answered at 10 and 60 ms. After the last
            // one the clock is left alone, so the caller controls the graceful wait.
            if (i + 1 < rtts.size())
                clock->advance_ms(gap - rtt);
        }
    }

    std::optional<krel::time::fake_clock> clock; // before the pump
    std::optional<krel::message_pump> pump;
    std::unique_ptr<krel::network::communicator2> communicator;
    Responder responder;
    std::unique_ptr<Stun> meter;
    Stun::ListenerHolder listener;
    std::vector<NetworkConditions> results;
};

// Leaves the connectivity type at its default, which is what a meter without interfaces is
// compared with.
NetworkConditions conditions(int loss, int mean, int jitter) {
    NetworkConditions c;
    c.packetLossPercentage = loss;
    c.roundtripMean = mean;
    c.roundtripStdDev = jitter;
    return c;
}

TEST_F(StunMeterTest, LossMeanAndJitterOfTheAnsweredRoundTrips) {
    std::vector<int> twentyFourOfTwentyFive(25, 5);
    twentyFourOfTwentyFive.back() = -1;
    // The jitter is the standard deviation over all answered round trips, divided by their count:
    // 10 and 20 ms have a mean of 15 and lie 5 away from it, giving 5, where dividing by one less
    // would give about 7. The loss subtracts a whole-number quotient: 100 / 3 is 33, hence 67.
    const struct {
        const char* name;
        std::vector<int> rtts;
        NetworkConditions expected;
    } cases[] = {
        {"10 and 20 ms", {10, 20}, conditions(0, 15, 5)},
        {"halves round away from zero: 12.5 and 2.5", {10, 15}, conditions(0, 13, 3)},
        {"equal round trips have no jitter", {7, 7, 7}, conditions(0, 7, 0)},
        {"1 of 3: 100 - 100 / 3", {10, -1, -1}, conditions(67, 10, 0)},
        {"24 of 25: 100 - 2400 / 25", twentyFourOfTwentyFive, conditions(4, 5, 0)},
        {"nothing answered", {-1, -1}, conditions(100, 0, 0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        results.clear();
        Stun& m = make(settings(static_cast<std::int32_t>(c.rtts.size()), 40));
        measure(c.rtts, 40);
        // With every request answered the result must arrive without the clock moving. Otherwise
        // the meter has to wait, since a late answer could still come.
        const bool allAnswered = c.expected.packetLossPercentage == 0;
        if (!allAnswered) {
            // Nothing before the graceful time has passed since the last request.
            pump->run_until_idle();
            EXPECT_TRUE(results.empty());
            // The graceful time that settings() uses when none is given.
            clock->advance_ms(500);
        }
        ASSERT_TRUE(delivered(1));
        EXPECT_EQ(results.front(), c.expected);
        // By the time the listener's result is seen the meter is idle again, and it keeps the same
        // measurement for later queries.
        EXPECT_FALSE(m.isRunning());
        ASSERT_TRUE(m.lastMeasurement().has_value());
        EXPECT_EQ(*m.lastMeasurement(), c.expected);
    }
}

TEST_F(StunMeterTest, RequestsArePacedAndTheGracefulWaitFollowsTheLast) {
    // The defaults: 25 requests 40 ms apart, the end 500 ms after the last.
    Stun::Settings s = settings(25, 40);
    s.time = 1000;
    Stun& m = make(s);
    ASSERT_TRUE(m.start());
    for (int i = 0; i < 25; ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(nextRequest().has_value());
        // Stops with the clock at the moment of the last send, 24 * 40 = 960 ms after the start,
        // so that the graceful wait below is counted from there.
        if (i == 24)
            break;
        // Split into 39 and 1 ms to catch a request that leaves even one millisecond early.
        clock->advance_ms(39);
        pump->run_until_idle();
        EXPECT_FALSE(responder.poll().has_value()) << "sent before its gap";
        clock->advance_ms(1);
    }
    EXPECT_EQ(m.progress().sent, 25);
    // The same split at the end: 499 ms after the last request the measurement is still open, and
    // one more millisecond closes it.
    clock->advance_ms(499);
    pump->run_until_idle();
    EXPECT_TRUE(results.empty());
    EXPECT_TRUE(m.isRunning());
    clock->advance_ms(1);
    ASSERT_TRUE(delivered(1));
    EXPECT_EQ(results.front(), conditions(100, 0, 0));
    // No 26th request.
    clock->advance_ms(1000);
    pump->run_until_idle();
    EXPECT_FALSE(responder.poll().has_value());
}

// The first request leaves at 0 ms. It gets a foreign id at 5 ms, a proper answer at 10 ms and a
// duplicate at 30 ms; the second leaves at 50 ms and is answered at 60 ms. The round trips that
// count are 30 and 10 ms.
TEST_F(StunMeterTest, UnknownIdsAreIgnoredALaterAnswerReplacesAndAStartWhileRunningIsRefused) {
    Stun& m = make(settings(2, 50));
    ASSERT_TRUE(m.start());
    EXPECT_TRUE(m.isRunning());
    EXPECT_FALSE(m.start());
    const std::optional<stun::message> first = nextRequest();
    ASSERT_TRUE(first.has_value());
    clock->advance_ms(5);
    responder.answer(*first, true);
    // The datagram counts as read, which proves the meter saw it and that the zero answered below
    // is not merely an answer still on its way.
    ASSERT_TRUE(readUntil(1));
    EXPECT_EQ(m.progress().answered, 0);
    clock->advance_ms(5);
    responder.answer(*first);
    ASSERT_TRUE(readUntil(2));
    clock->advance_ms(20);
    responder.answer(*first); // 30 ms: replaces the 10 ms
    ASSERT_TRUE(readUntil(3));
    // The duplicate replaced a value and did not count as a second answer; otherwise the
    // measurement would have ended here, before the second request.
    EXPECT_EQ(m.progress().answered, 1);
    EXPECT_FALSE(m.start());
    clock->advance_ms(20);
    const std::optional<stun::message> second = nextRequest();
    ASSERT_TRUE(second.has_value());
    clock->advance_ms(10);
    responder.answer(*second);
    // The last answer ends the measurement at once.
    ASSERT_TRUE(delivered(1));
    // From 30 and 10 ms: mean 20, deviation 10. Had the first answer been kept, both would be 10
    // ms and the result 10 and 0.
    EXPECT_EQ(results.front(), conditions(0, 20, 10));
    EXPECT_EQ(m.progress().sent, 2);
}

TEST_F(StunMeterTest, ARefusedStartReportsNothing) {
    const struct {
        const char* name;
        std::int32_t packetCount;
        bool withServer;
    } cases[] = {
        {"no packets", 0, true},
        {"a negative count", -3, true},
        {"no server", 25, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts from valid settings and spoils one thing per case, so a refusal can only come
        // from that one.
        Stun::Settings s = settings(1, 40);
        s.packetCount = c.packetCount;
        s.time = 1000;
        if (!c.withServer)
            s.server = Stun::parseServer(krel::string_ref(""));
        Stun& m = make(s);
        EXPECT_FALSE(m.start());
        EXPECT_FALSE(m.isRunning());
        // Well beyond the whole measuring time plus the graceful wait, so a result or a request
        // that was merely delayed would show up.
        clock->advance_ms(5000);
        pump->run_until_idle();
        EXPECT_TRUE(results.empty());
        EXPECT_FALSE(responder.poll().has_value());
    }
    // The built-in server is empty: a meter nobody configured never sends.
    Stun unconfigured(*communicator);
    EXPECT_FALSE(unconfigured.start());
}

TEST_F(StunMeterTest, AReadFailureReportsOnceWithNothingAnsweredAndStopsThePacedSends) {
    Stun& m = make(settings(5, 40));
    ASSERT_TRUE(m.start());
    const std::optional<stun::message> first = nextRequest();
    ASSERT_TRUE(first.has_value());
    clock->advance_ms(5);
    responder.answer(*first);
    ASSERT_TRUE(readUntil(1));
    // One of the requests has been answered by now, yet the result below reports total loss: a
    // failed read discards what was collected so far.
    Rurezizer::NetworkMeter::StunTestPeer::failRead(m);
    EXPECT_FALSE(m.isRunning());
    ASSERT_TRUE(delivered(1));
    EXPECT_EQ(results.front(), conditions(100, 0, 0));
    // The four sends that were still to come neither go out nor finish the job again.
    clock->advance_ms(5 * 40 + 1000);
    pump->run_until_idle();
    // The clock has gone 1200 ms further, past the 160 ms of the remaining gaps and the 500 ms
    // graceful wait, so any timer left behind would have fired by now.
    EXPECT_EQ(results.size(), 1U);
    EXPECT_EQ(m.progress().sent, 1);
    EXPECT_FALSE(responder.poll().has_value());
}

TEST_F(StunMeterTest, StopEndsTheMeasurementWithoutAResult) {
    Stun& m = make(settings(3, 40));
    ASSERT_TRUE(m.start());
    ASSERT_TRUE(nextRequest().has_value());
    m.stop();
    EXPECT_FALSE(m.isRunning());
    // Longer than the 120 ms of sending plus the 500 ms graceful wait, so neither a leftover send
    // nor the final timer can be pending any more.
    clock->advance_ms(2000);
    pump->run_until_idle();
    EXPECT_TRUE(results.empty());
    EXPECT_FALSE(responder.poll().has_value());
    // A new start measures afresh.
    ASSERT_TRUE(m.start());
    EXPECT_TRUE(nextRequest().has_value());
}

// Settings with a check interval schedule one start that far ahead. Applying them again moves that
// start: with the first application at 0 ms and the second at 2999 ms, nothing happens at 3000 ms
// and the start comes at 5999 ms.
TEST_F(StunMeterTest, SettingsForgetTheLastMeasurementAndReArmTheAutomaticStart) {
    Stun& m = make(settings(1, 40));
    measure({10});
    ASSERT_TRUE(delivered(1));
    ASSERT_TRUE(m.lastMeasurement().has_value());

    Stun::Settings automatic = settings(1, 40);
    automatic.checkInterval = 3000;
    m.applySettings(automatic);
    EXPECT_FALSE(m.lastMeasurement().has_value());
    clock->advance_ms(2999);
    pump->run_until_idle();
    EXPECT_FALSE(m.isRunning());
    // Applied again within the interval: the first start is cancelled, a new one armed.
    m.applySettings(automatic);
    // Now 3000 ms after the first application, when the cancelled start would have been due.
    clock->advance_ms(1);
    pump->run_until_idle();
    EXPECT_FALSE(m.isRunning());
    // Now 2999 ms after the second application, one short of its interval.
    clock->advance_ms(2998);
    pump->run_until_idle();
    EXPECT_FALSE(m.isRunning());
    clock->advance_ms(1);
    const std::optional<stun::message> request = nextRequest();
    ASSERT_TRUE(request.has_value());
    EXPECT_TRUE(m.isRunning());
    responder.answer(*request);
    ASSERT_TRUE(delivered(2));
    // The clock did not move between request and answer, so the round trip is exactly 0 ms.
    EXPECT_EQ(results.back(), conditions(0, 0, 0));
    // One start per application of the settings.
    clock->advance_ms(10000);
    // More than three further intervals: the check interval does not repeat by itself.
    pump->run_until_idle();
    EXPECT_FALSE(responder.poll().has_value());
}

// The connectivity type comes from the interface the socket's local address is on.
TEST(StunMeterConnectivity, TheKindOfTheLocalInterfaceGivesTheType) {
    // Reports a single interface of the chosen kind that owns 127.0.0.1. The responder listens on
    // loopback, so the meter's local address falls on this interface and its kind decides the
    // result.
    class OneInterface final : public krel::network::interface_detector_base {
    public:
        explicit OneInterface(krel::network::interface_kind kind) : _kind(kind) {}
        void do_get_all_interfaces(krel::network::interface_snapshot& out) override {
            out = {};
            krel::network::network_interface lo;
            lo.name = krel::stable_array<char>("lo");
            lo.address.ipv4 = 0x7F000001;
            lo.prefix_length = 8;
            lo.kind = _kind;
            lo.flags = krel::network::interface_flags::up;
            out.push_back(lo);
        }
        krel::network::address get_local_address_for(const krel::network::address&) override { return {}; }
        bool is_monitoring_network_parameters() const override { return false; }
        void do_enable_notify_network_parameters_changed(bool) override {}
        void set_network_parameters_changed_message(krel::auto_ptr<krel::message>) override {}
        void reset_network_parameters_changed_message() override {}

    private:
        krel::network::interface_kind _kind;
    };
    // Wi-Fi and cable share a type; only cellular differs.
    const struct {
        krel::network::interface_kind kind;
        std::int32_t type;
    } cases[] = {
        {krel::network::interface_kind::cellular, 1},
        {krel::network::interface_kind::wifi, 2},
        {krel::network::interface_kind::cable, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.kind));
        krel::message_pump pump;
        krel::network::communicator2::environment env;
        env.interface_detector = krel::make_shared<OneInterface>(c.kind);
        krel::network::communicator2 communicator(std::move(env));
        Responder responder;
        Stun meter(communicator);
        std::vector<NetworkConditions> got;
        // Declared after the vector its callback writes to and after the meter, so it is released
        // before either of them.
        const Stun::ListenerHolder holder = meter.addListener(
            Stun::Listener([&](const krel::optional<NetworkConditions>& m) { got.push_back(*m); }));
        Stun::Settings s;
        s.packetCount = 1;
        s.server = responder.address();
        meter.applySettings(s);
        ASSERT_TRUE(meter.start());
        std::optional<stun::message> request;
        ASSERT_TRUE(pump.run_until([&] { return (request = responder.poll()).has_value(); }, 5000));
        responder.answer(*request);
        ASSERT_TRUE(pump.run_until([&] { return !got.empty(); }, 5000));
        // No fake clock here, so the round trip depends on the machine and only the type and the
        // loss are checked.
        EXPECT_EQ(got.front().connectivityType, c.type);
        EXPECT_EQ(got.front().packetLossPercentage, 0);
    }
}

// coturn answers Binding requests without credentials: a real measurement on loopback.
TEST(StunMeterCoturn, ARealServerAnswersEveryRequestQuickly) {
    Rtp::test::Coturn server;
    ASSERT_TRUE(server.ready());
    krel::message_pump pump;
    krel::network::communicator2::environment env;
    env.interface_detector = krel::make_shared<sdk_test::NoInterfaces>();
    krel::network::communicator2 communicator(std::move(env));
    Stun meter(communicator);
    std::vector<NetworkConditions> got;
    const Stun::ListenerHolder holder = meter.addListener(
        Stun::Listener([&](const krel::optional<NetworkConditions>& m) { got.push_back(*m); }));
    Stun::Settings s;
    s.packetCount = 10;
    // Ten requests in 200 ms, one every 20 ms.
    s.time = 200;
    s.server = Stun::parseServer(krel::string_ref("127.0.0.1:" + std::to_string(server.port())));
    meter.applySettings(s);
    ASSERT_TRUE(meter.start());
    ASSERT_TRUE(pump.run_until([&] { return !got.empty(); }, 10000));
    EXPECT_EQ(got.front().packetLossPercentage, 0);
    // The bounds are wide because real time is measured: a loopback round trip may well round to 0
    // ms, and a busy machine can add some.
    EXPECT_GE(got.front().roundtripMean, 0);
    EXPECT_LT(got.front().roundtripMean, 100);
    EXPECT_LT(got.front().roundtripStdDev, 100);
    // No interface is reported, so no type can be found and it stays 0.
    EXPECT_EQ(got.front().connectivityType, 0);
}

} // namespace
