// libFuzzer target: the relay client fed arbitrary answers over a scripted socket table on the fake clock.
// The input is a list of steps separated by "\n--\n": "!A", "!R", "!P", "!K" and "!W" start an
// about-to-register, a registered report, a push test, a push acknowledgement and a call announcement;
// "!T" lets 1.5 s pass; anything else arrives as a datagram, "$ID" replaced by the last request id
// written.
// Properties:
//  - every hand-over request and push test reports exactly once, whatever the relay answers: at the
//    latest by its time-out, and an answered challenge adds at most one copy of six datagrams;
//  - pending calls are in strictly ascending key order, and no collected call is also pending;
//  - the clock offset moves only by a positive relay time.
// Seeds: the answers of pelso_agent_test.cpp.
#include "shared/Pelso/PelsoAgent.h"

#include "fuzz_support.h"
#include "krel_message_pump.h"
#include "krel_time.h"
#include "pelso_agent_test_support.h"

#include <cstdint>
#include <string>
#include <string_view>

using Rurezizer::Pelso::Agent;

namespace {

std::string_view sv(krel::string_ref t) { return std::string_view(t.data(), static_cast<std::size_t>(t.size())); }

std::string lastRequestId(const pelso_test::Script& script) {
    if (script.written.empty())
        return {};
    const std::string& d = script.written.back();
    const std::string key = "\r\nRequestId: ";
    const std::size_t at = d.find(key);
    if (at == std::string::npos)
        return {};
    const std::size_t start = at + key.size();
    return d.substr(start, d.find("\r\n", start) - start);
}

void checkCalls(const Agent& agent) {
    for (std::int32_t i = 1; i < agent.pendingCalls.size(); ++i)
        FUZZ_CHECK(Rurezizer::Pelso::compareNumberTexts(agent.pendingCalls[i - 1].key.view(),
                                                        agent.pendingCalls[i].key.view()) < 0);
    for (const auto& call : agent.incomingCalls) {
        const krel::string& key = call.serial.empty() ? call.timestamp : call.serial;
        for (const auto& pending : agent.pendingCalls)
            FUZZ_CHECK(sv(pending.key) != sv(key));
    }
    if (agent.clockOffset() != Agent::unknownClockOffset) {
        const std::int64_t now = krel::time::current_clock().realtime_us() / 1000000;
        FUZZ_CHECK(now - agent.clockOffset() > 0);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 16384)
        return 0;
    const std::string input(reinterpret_cast<const char*>(data), size);

    krel::time::fake_clock clock;
    krel::message_pump pump;
    pelso_test::Script script;
    pelso_test::Registrars registrars;
    registrars.startFails = true;
    Registrator::Account account(krel::string("acc"));
    account.icm = Rurezizer::IncomingCallsMode{1};
    account.username = "alice";
    account.password = "secret";
    krel::network::address server;
    server.ipv4 = 0x7F000001;
    server.port = 4998;
    auto link = krel::make_shared<Rurezizer::Pelso::RelayLink>(std::make_unique<pelso_test::ScriptedSockets>(script),
                                                               Rurezizer::Network::Type::Wifi, server);
    auto agent = std::make_unique<Agent>(link, account, std::make_unique<pelso_test::ScriptedAccess>(registrars));
    Rurezizer::Pelso::PushTokenData tokens;
    tokens.deviceTokens[0] = "t0";
    tokens.deviceTokens[1] = "t1";
    agent->setPushCredentials(tokens, "s");
    pump.run_until_idle();

    int started = 0, reported = 0, requests = 0;
    const auto countReg = [&reported](Agent::PelsoRegResult) { ++reported; };
    const auto countPush = [&reported](Agent::PelsoPushTestResult) { ++reported; };
    std::vector<krel::auto_ptr<Rurezizer::CancelableHandle>> handles;
    const auto pass = [&](std::int64_t ms) {
        for (std::int64_t i = 0; i < ms; i += 10) {
            clock.advance_ms(10);
            pump.run_until_idle();
        }
    };

    std::size_t start = 0;
    int steps = 0;
    while (start <= input.size() && steps++ < 64) {
        std::size_t end = input.find("\n--\n", start);
        if (end == std::string::npos)
            end = input.size();
        std::string step = input.substr(start, end - start);
        start = end + 4;
        if (step == "!A") {
            started += agent->aboutToRegister(countReg) ? 1 : 0;
        } else if (step == "!R") {
            started += agent->reportLocallyRegistered(60, countReg) ? 1 : 0;
        } else if (step == "!P") {
            started += agent->pushTest(30, countPush, Agent::pushKindAll) ? 1 : 0;
        } else if (step == "!K") {
            handles.push_back(agent->reportPushTest("p", [](Agent&, const auto&) {}));
            requests += handles.back() ? 1 : 0;
        } else if (step == "!W") {
            requests += agent->aboutToWantIncomingCall("c") ? 1 : 0;
        } else if (step == "!T") {
            pass(1500);
        } else {
            const std::string id = lastRequestId(script);
            for (std::size_t at = step.find("$ID"); at != std::string::npos; at = step.find("$ID", at + id.size()))
                step.replace(at, 3, id);
            script.deliver(step);
        }
        pump.run_until_idle();
        checkCalls(*agent);
        FUZZ_CHECK(reported <= started);
    }
    // Two full request lifetimes: the last request and one re-send after a challenge.
    pass(22000);
    checkCalls(*agent);
    FUZZ_CHECK(reported == started);
    FUZZ_CHECK(agent->wantIncomingCallRequestCount() == 0);
    // Six copies of each request, twelve for one that answered a challenge.
    FUZZ_CHECK(script.written.size() <= static_cast<std::size_t>(12 * started + 6 * requests));
    handles.clear();
    agent.reset();
    return 0;
}
