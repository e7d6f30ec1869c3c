// The registration with active, standby and fallback servers on its engine's own UDP transport against
// three sipp servers on 127.0.0.1, 127.0.0.2 and 127.0.0.3, each with its own scenario (answers, 503s or
// silence), on a fake clock that drives the registration's timers and the transactions' time-outs.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "Sip_RegistrationCisco.h"
#include "krel_message_loop.h"
#include "krel_message_pump.h"
#include "krel_time.h"
#include "sip_peer_support.h"
#include "sip_shared_test_support.h"
#include "sip_test_support.h"

namespace Sip {
namespace {

using namespace Sip::test;
namespace ll = krel::network::low_latency;
using CS = RegistrationCisco::ControllerState;
using FO = RegistrationCisco::FailoverState;
using St = IRegistration::State;

// One step of a server: the request it waits for and its answer ("" for none: the server stays
// silent and keeps the call open).
struct step {
    std::string method;
    std::string code;
};

// A sipp UAS scenario. REGISTER-method requests of one server share a Call-ID, so they run through
// the steps of one sipp call in order; a token REFER has a Call-ID of its own and starts a new call,
// which the optional first step sends to the REFER branch.
std::string scenario(const std::vector<step>& registers, const std::string& referCode = "") {
    const std::string reply = "\n[last_Via:]\n[last_From:]\n[last_To:];tag=[pid]uas[call_number]\n[last_Call-ID:]\n"
                              "[last_CSeq:]\n";
    std::string xml = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"uas\">\n";
    if (!referCode.empty())
        xml += "<recv request=\"REFER\" optional=\"true\" next=\"refer\"/>\n";
    for (const step& s : registers) {
        xml += "<recv request=\"" + s.method + "\"/>\n";
        if (s.code.empty()) {
            xml += "<pause milliseconds=\"600000\"/>\n";
            break;
        }
        xml += "<send><![CDATA[\n\nSIP/2.0 " + s.code + " Answer" + reply +
               (s.code[0] == '2' ? "Expires: 300\n" : "") + "Content-Length: 0\n\n]]></send>\n";
    }
    xml += "<pause milliseconds=\"600000\"/>\n<nop next=\"end\"/>\n";
    if (!referCode.empty())
        xml += "<label id=\"refer\"/>\n<send><![CDATA[\n\nSIP/2.0 " + referCode + " Answer" + reply +
               "Content-Length: 0\n\n]]></send>\n";
    return xml + "<label id=\"end\"/>\n</scenario>\n";
}

class cisco_peer_fixture : public ::testing::Test {
protected:
    cisco_peer_fixture() {
        krel::message_loop::acquire();
        pump = std::make_unique<krel::message_pump>();
    }
    ~cisco_peer_fixture() override {
        owner.registration.reset();
        engine.reset();
        pump->run_until_idle();
        pump.reset();
        krel::message_loop::release();
    }

    // Starts sipp on 127.0.0.(index + 1) for each scenario, then the engine and the registration with
    // the first server as the account's route set and the others as its redundant route sets.
    RegistrationCisco& start(const std::vector<std::string>& scenarios) {
        Settings s = account_settings();
        for (std::size_t i = 0; i < scenarios.size(); ++i) {
            const int host = static_cast<int>(i) + 1;
            const std::string ip = "127.0.0." + std::to_string(host);
            const std::string file = write_scenario("cisco" + std::to_string(i) + ".xml", scenarios[i]);
            servers.push_back(std::make_unique<sipp_process>(std::vector<std::string>{
                "-sf", file, "-i", ip, "-m", "100", "-t", "u1", "-nostdin", "-timeout", "120s"}));
            const std::string port = std::to_string(servers.back()->port());
            if (i == 0) {
                add_route(s.RouteSet, ip, port, "udp");
            } else {
                tree routes(shared_name("RouteSet"));
                add_route(routes, ip, port, "udp");
                s.Optional_.Cisco_.RedundantRouteSets.push_back(std::move(routes));
            }
        }
        s.Optional_.TransportLayer_.LocalAddress.ipv4 = 0x7F000001;
        s.Optional_.TransportLayer_.UserAgent = "cisco-test";
        s.Optional_.Cisco_.PauseBetweenStandbyServerVerificationCyclesInMilliseconds = 3600000;
        transport_network network;
        network.sockets = ll::make_communicator();
        network.dns = krel::make_shared<krel::network::dns::client>();
        engine = std::make_unique<engine_ref>(
            new Shared(nullptr, global, std::move(network), krel::auto_ptr<Settings>(new Settings(std::move(s))), "Test"));
        owner.registration = std::make_unique<RegistrationCisco>(**engine, &owner);
        return static_cast<RegistrationCisco&>(*owner.registration);
    }

    // Pumps (in real time, at most 10 s) until the condition holds.
    bool until(const std::function<bool()>& done) { return pump->run_until(done, 10000); }
    // Moves the fake clock in steps, letting due timers and what they send run after each.
    void advance(std::int64_t ms) {
        for (std::int64_t left = ms; left > 0; left -= 500) {
            clock.advance_ms(std::min<std::int64_t>(left, 500));
            pump->run_until_idle();
        }
    }

    krel::time::fake_clock clock;
    std::unique_ptr<krel::message_pump> pump;
    global_info global;
    std::vector<std::unique_ptr<sipp_process>> servers;
    std::unique_ptr<engine_ref> engine;
    IRegistration::Owner owner;
};

TEST_F(cisco_peer_fixture, active_standby_failover_fallback_and_unregister) {
    RegistrationCisco& r = start({
        // S0: registers, fails the refresh, grants the token, registers again, unregisters. (A 503 to
        // a REGISTER makes the transport give up the channel; see the last test.)
        scenario({{"REGISTER", "200"}, {"REGISTER", "500"}, {"REGISTER", "200"}, {"REGISTER", "200"}}, "202"),
        // S1: answers the keep-alive, takes the registration over, lets it go, answers the next
        // keep-alive.
        scenario({{"REGISTER", "200"}, {"REGISTER", "200"}, {"REGISTER", "200"}, {"REGISTER", "200"}}),
        // S2: silent.
        scenario({{"REGISTER", ""}}),
    });
    r.registerWithServer();
    ASSERT_TRUE(until([&] { return r.failoverState() == FO::GotStandbyServer; }));
    EXPECT_EQ(r.indexOf().ActiveServer, 0);
    EXPECT_EQ(r.indexOf().StandbyServer, 1);
    EXPECT_EQ(r.state(), St::Registered);
    EXPECT_TRUE((*engine)->isRegistered());
    EXPECT_EQ(r.actualExpires(), 300000);

    // The refresh fails at S0: S1 takes over; being after S0, it makes S0 asked for a token, which it
    // grants, so the account returns to S0 (unregistering at S1 first).
    advance(295000);
    ASSERT_TRUE(until([&] {
        return r.controllerState() == CS::Idle && r.indexOf().ActiveServer == 0 && r.realState() == St::Registered;
    })) << RegistrationCisco::controllerStateName(r.controllerState()) << " " << r.indexOf().ActiveServer;
    EXPECT_EQ(r.state(), St::Registered);
    // The probe of silent S2, sent while S1 was active, times out; the next standby cycle starts at
    // once from the server after S0, and S1 answers.
    EXPECT_EQ(r.failoverState(), FO::SelectingStandbyServer);
    EXPECT_EQ(r.indexOfDesired().StandbyServer, 2);
    advance(33000);
    ASSERT_TRUE(until([&] { return r.failoverState() == FO::GotStandbyServer; }));
    EXPECT_EQ(r.indexOf().StandbyServer, 1);

    r.unregisterFromServer();
    ASSERT_TRUE(until([&] { return r.state() == St::NotRegistered; }));
    EXPECT_EQ(r.controllerState(), CS::Idle);
    pump->run_until_idle();
    EXPECT_FALSE((*engine)->isRegistered());
}

TEST_F(cisco_peer_fixture, all_three_failing_end_in_error_with_the_pause_then_a_new_cycle) {
    RegistrationCisco& r = start({
        scenario({{"REGISTER", "500"}, {"REGISTER", "500"}}),
        scenario({{"REGISTER", "500"}, {"REGISTER", "200"}}),
        scenario({{"REGISTER", ""}}),
    });
    r.registerWithServer();
    ASSERT_TRUE(until([&] { return r.indexOfDesired().ActiveServer == 2; }));
    // S2 is silent: its transaction times out after 32 s, and after a time-out there is no pause.
    advance(31500);
    EXPECT_EQ(r.controllerState(), CS::SelectingActiveServer);
    // The clock stops at the time-out itself: answers arriving while it still moved would age the
    // registration's expiry.
    advance(500);
    // The new cycle runs on the servers' answers alone: S0 fails again, S1 answers this time. Only
    // its end is waited for: the answers arrive in real time, even while a clock step lets the pump
    // run, so the states passed on the way (S1 desired, Registering after Error) may be gone before
    // any check could see them. Reaching it with the clock standing still shows there was no pause.
    ASSERT_TRUE(until([&] { return r.realState() == St::Registered; }))
        << RegistrationCisco::controllerStateName(r.controllerState()) << " " << r.indexOfDesired().ActiveServer;
    EXPECT_EQ(r.controllerState(), CS::Idle);
    EXPECT_EQ(r.indexOf().ActiveServer, 1);
    EXPECT_EQ(r.actualExpires(), 300000);
}

TEST_F(cisco_peer_fixture, errors_from_every_server_pause_for_the_configured_time) {
    RegistrationCisco& r = start({
        scenario({{"REGISTER", "500"}, {"REGISTER", "200"}}),
        scenario({{"REGISTER", "500"}}),
        scenario({{"REGISTER", "503"}}),
    });
    r.registerWithServer();
    ASSERT_TRUE(until([&] { return r.controllerState() == CS::SelectingActiveServerPaused; }));
    EXPECT_EQ(r.realState(), St::Error);
    EXPECT_EQ(r.state(), St::Registering);
    advance(14500);
    EXPECT_EQ(r.controllerState(), CS::SelectingActiveServerPaused);
    advance(500);
    ASSERT_TRUE(until([&] { return r.realState() == St::Registered; }));
    EXPECT_EQ(r.indexOf().ActiveServer, 0);
}

} // namespace
} // namespace Sip
