// The headless SDK with one account registered at kamailio, and baresip registered there as bob:
// the fixture of the tests that call between the two. Both servers are started on 127.0.0.1 and
// stopped by their PIDs.
#pragma once

#include "context_start_test_support.h"
#include "sdk_test_support.h"
#include "storage_test_support.h"

// By their paths from here, so that the scan that labels the peer tests follows them to the peers.
#include "../../siplib/tests/baresip_peer_support.h"
#include "../../siplib/tests/sip_peer_support.h"

#include "Diriziv_Call.h"
#include "shared/Call/CallHandler.h"
#include "shared/Call/CallRepository.h"
#include "shared/EventHistory/Event.h"
#include "shared/Mergeable/MergedTree.h"
#include "shared/Registrator/RegistratorAgent.h"
#include "shared/Registrator/RegistratorAgents.h"
#include "shared/SdkServiceHolder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace sdk_call_test {

constexpr int peerWaitMs = 15000;
// Registration is the fixture's, not what a test checks: under a sanitized suite run many at a time
// the SDK's start and kamailio's first answer have outlasted the ordinary wait.
constexpr int registrationWaitMs = 60000;

// `extra`: more account keys, as XML elements. `encryptedMedia`: the calls' keys go by SDES, which the tests
// read back through the call's security record; without it the media goes in the clear.
// `incomingCallsMode`: the account's "icm".
inline std::string accountDocument(std::uint16_t port, const std::string& extra = "", bool encryptedMedia = true,
                                   const std::string& incomingCallsMode = "keepAwake") {
    return "<account id=\"acc1\"><username>alice</username><password>secret</password>"
           "<host>127.0.0.1:" + std::to_string(port) + "</host><transport>udp</transport>"
           "<listeningPort>0</listeningPort><expires>300</expires><icm>" + incomingCallsMode + "</icm>" +
           std::string(encryptedMedia ? "<enableSdesOverUnencryptedChannel>1</enableSdesOverUnencryptedChannel>"
                              "<sdesIncoming>required</sdesIncoming><sdesOutgoing>required</sdesOutgoing>"
                            : "<sdesIncoming>disabled</sdesIncoming><sdesOutgoing>disabled</sdesOutgoing>") +
           extra + "</account>";
}

inline Registrator::Agent* sipAgent() {
    Registrator::Agents* agents = Rurezizer::Context::currentRegistratorAgents();
    return agents ? dynamic_cast<Registrator::Agent*>(agents->agentById(krel::string_ref("acc1"))) : nullptr;
}

// The one call the repository holds, and its state; Unknown without one.
struct OnlyCall {
    Call::State::Type state = Call::State::Unknown;
    Call::Repository::EventPointer event;
};
inline OnlyCall onlyCall() {
    OnlyCall out;
    const auto calls = Rurezizer::SdkServiceHolder::get<Call::Repository>().lock();
    if (!calls)
        return out;
    const krel::array<Call::Repository::Listed> listed = calls->listCalls();
    if (listed.size() != 1 || !listed[0].event)
        return out;
    out.state = listed[0].state;
    out.event = Call::Repository::EventPointer(const_cast<Rurezizer::EventHistory::CallEvent*>(listed[0].event));
    return out;
}

// The SDK runs on the test's fake clock: it is moved on with real time, so that the engine's timers
// (address queries, retransmissions, media set-up) fire while the peers answer in real time.
inline bool runUntil(context_test::Sdk& sdk, const std::function<bool()>& done, int timeoutMs = peerWaitMs) {
    for (int waited = 0; waited < timeoutMs; waited += 10) {
        if (done())
            return true;
        sdk.pump.run_for(10);
        sdk.clock.advance_ms(10);
    }
    return done();
}

inline bool baresipInstalled() { return std::filesystem::exists("/usr/bin/baresip"); }

// What a test may change of the fixture: bob's baresip, the SDK's home folder (a test that
// restarts the SDK keeps its own), further settings of the account, whether its media is keyed, and
// the SDK's configuration.
struct PeersOptions {
    std::function<void(Sip::test::baresip_options&)> tuneBob;
    const storage_test::TempFolder* home = nullptr;
    // Further elements of the SDK's account document.
    std::string accountSettings;
    // False: neither the SDK's account nor bob encrypts the media.
    bool encryptedMedia = true;
    // The account's incoming-calls mode ("icm").
    std::string incomingCallsMode = "keepAwake";
    std::string configuration = "<config/>";
    // When set, receives kamailio's port before `body` runs (for more peers registered there).
    std::uint16_t* proxyPort = nullptr;
};

// Starts kamailio and the SDK with its account registered there, then baresip registered as bob,
// and runs `body` in the SDK's process; a body that takes a port is also given kamailio's, for a
// third party to call through.
using ProxiedPeersBody = std::function<void(context_test::Sdk&, Sip::test::baresip_process&, std::uint16_t)>;
inline void withRegisteredPeers(const ProxiedPeersBody& body, const PeersOptions& peers) {
    auto proxy = std::make_unique<Sip::test::kamailio_proxy>();
    ASSERT_TRUE(proxy->running());
    if (peers.proxyPort)
        *peers.proxyPort = proxy->port();

    std::unique_ptr<storage_test::TempFolder> ownHome;
    if (!peers.home)
        ownHome = std::make_unique<storage_test::TempFolder>();
    const storage_test::TempFolder& home = peers.home ? *peers.home : *ownHome;
    sdk_test::inFreshProcess([&] {
        context_test::Sdk sdk(home.text());
        Rurezizer::Context& context =
            Rurezizer::Context::create<context_test::NoAgentsContext>(context_test::xml(peers.configuration));
        context.saveAccount(
            *Rurezizer::Mergeable::mergedTreeFromXml(
                context_test::xml(accountDocument(proxy->port(), peers.accountSettings, peers.encryptedMedia,
                                            peers.incomingCallsMode))));
        sdk.pump.run_until_idle();
    });

    sdk_test::inFreshProcess([&] {
        context_test::Sdk sdk(home.text());
        sdk.start(context_test::xml(peers.configuration));
        Registrator::Agent* agent = sipAgent();
        ASSERT_NE(agent, nullptr);
        ASSERT_TRUE(runUntil(
            sdk, [&] { return agent->getCurrentState() == Registrator::State::Type::Registered; }, registrationWaitMs))
            << Registrator::State::name(agent->getCurrentState());

        Sip::test::baresip_options options;
        options.account = "<sip:bob@example.com>;auth_pass=secret;outbound=\"sip:127.0.0.1:" +
                          std::to_string(proxy->port()) + "\";regint=600" +
                          (peers.encryptedMedia ? ";mediaenc=srtp-mand" : "");
        options.modules = {"g711.so", "srtp.so"};
        if (peers.tuneBob)
            peers.tuneBob(options);
        Sip::test::baresip_process bob(options);
        ASSERT_TRUE(bob.running()) << bob.log();
        ASSERT_TRUE(runUntil(sdk, [&] { return bob.registered(); }, registrationWaitMs)) << bob.log();
        body(sdk, bob, proxy->port());
        sdk.pump.run_until_idle();
    });
}

inline void withRegisteredPeers(const std::function<void(context_test::Sdk&, Sip::test::baresip_process&)>& body,
                                const PeersOptions& peers = {}) {
    withRegisteredPeers(
        ProxiedPeersBody([&](context_test::Sdk& sdk, Sip::test::baresip_process& bob, std::uint16_t) { body(sdk, bob); }),
        peers);
}

inline std::string engineStateOf(Call::Base* call) {
    ::Diriziv::Call<::Diriziv::Sip>* engine =
        call && call->asDirizivSip() ? call->asDirizivSip()->engineCall() : nullptr;
    return engine ? Diriziv::Private::BasicCall::stateName(engine->state()) : "none";
}

// The repository's call whose remote party names `user` and that is not over; null without one.
struct Found {
    Call::Repository::EventPointer event;
    Call::State::Type state = Call::State::Unknown;
};
inline Found callWith(const std::string& user) {
    Found out;
    const auto calls = Rurezizer::SdkServiceHolder::get<Call::Repository>().lock();
    if (!calls)
        return out;
    for (const Call::Repository::Listed& listed : calls->listCalls()) {
        if (!listed.event || Call::isTerminalState(listed.state))
            continue;
        const std::string party = std::string(Rurezizer::EventHistory::getRemoteUser(*listed.event).transportUri.view());
        if (party.find(user + "@") != std::string::npos || party == user) {
            out.event = Call::Repository::EventPointer(const_cast<Rurezizer::EventHistory::CallEvent*>(listed.event));
            out.state = listed.state;
        }
    }
    return out;
}

// Dials `user` through the call handler, lets the peer answer, and waits until both ends have the call.
inline Call::Repository::EventPointer callAndAnswer(context_test::Sdk& sdk, Sip::test::baresip_process& peer, const std::string& user) {
    CallHandler* handler = Rurezizer::Context::current().callHandler();
    CallParameters parameters;
    parameters.set(krel::string(), Rurezizer::DialAction::id("voiceCall"));
    peer.control().forget();
    EXPECT_TRUE(handler->callNumber(krel::string_ref(user.c_str()), std::move(parameters)));
    EXPECT_TRUE(runUntil(sdk, [&] { return peer.control().saw("CALL_INCOMING"); }))
        << peer.control().messages() << peer.log();
    peer.control().command("accept");
    const bool up = runUntil(sdk, [&] {
        return callWith(user).state == Call::State::Established && peer.control().saw("CALL_ESTABLISHED");
    });
    EXPECT_TRUE(up) << static_cast<int>(callWith(user).state) << "\n" << peer.control().messages() << peer.log();
    return up ? callWith(user).event : Call::Repository::EventPointer();
}

// Bob calls alice: the SDK's call rings and bob hears it ring. The ringing call, none when it never rang.
inline OnlyCall ringFromBob(context_test::Sdk& sdk, Sip::test::baresip_process& bob) {
    bob.control().command("dial", "sip:alice@example.com");
    const bool rang = runUntil(sdk, [&] {
        return onlyCall().state == Call::State::IncomingRinging && bob.control().saw("CALL_RINGING");
    });
    EXPECT_TRUE(rang) << static_cast<int>(onlyCall().state) << "\n" << bob.control().messages() << bob.log();
    return rang ? onlyCall() : OnlyCall();
}

// The call handler answers the ringing call with the account's media; true once both ends have it up.
inline bool answerFromSdk(context_test::Sdk& sdk, Sip::test::baresip_process& bob,
                          const Call::Repository::EventPointer& event) {
    EXPECT_TRUE(Rurezizer::Context::current().callHandler()->answerIncoming(event, answerWithAccountMedia));
    const bool up = runUntil(
        sdk, [&] { return onlyCall().state == Call::State::Established && bob.control().saw("CALL_ESTABLISHED"); });
    EXPECT_TRUE(up) << static_cast<int>(onlyCall().state) << "\n" << bob.control().messages() << bob.log();
    return up;
}

// The call handler hangs the call up, bob sees it close, and once dismissed it is buried.
inline void hangUpAndBury(context_test::Sdk& sdk, Sip::test::baresip_process& bob,
                          const Call::Repository::EventPointer& event) {
    const auto calls = Rurezizer::SdkServiceHolder::get<Call::Repository>().lock();
    ASSERT_TRUE(calls);
    ASSERT_TRUE(Rurezizer::Context::current().callHandler()->hangup(event, krel::string("test")));
    ASSERT_TRUE(runUntil(sdk, [&] { return bob.control().saw("CALL_CLOSED"); }))
        << bob.control().messages() << bob.log();
    ASSERT_TRUE(runUntil(sdk, [&] { return onlyCall().state == Call::State::Terminated; }))
        << static_cast<int>(onlyCall().state);
    calls->removeCall(event);
    ASSERT_TRUE(runUntil(sdk, [&] { return calls->listCalls().empty(); }));
}


} // namespace sdk_call_test
