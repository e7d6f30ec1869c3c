#pragma once

// Accounts of the glue layer for call tests on 127.0.0.1: each account's user agent over its own real
// SIP engine on UDP and its own audio hub on a tone device, the RTP sessions made by its calls on real
// sockets through the account's media network; the loop the tests turn, and a fixture of two accounts
// calling each other.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Diriziv_Call.h"
#include "Diriziv_UserAgent.h"
#include "Rtp_Audio.h"
#include "Rtp_NetworkZrtp.h"
#include "krel_message_loop.h"
#include "krel_message_pump.h"
#include "krel_net_dns.h"
#include "krel_net_low_latency_socket.h"
#include "rtp_network_socket_test_support.h"
#include "rtp_session_call_test_support.h"
#include "rtp_session_hub_test_support.h"
#include "rtp_session_test_support.h"
#include "sip_shared_test_support.h"

namespace Diriziv::test {

namespace ll = krel::network::low_latency;
using SipAgent = Diriziv::UserAgent<Diriziv::Sip>;
using SipCall = Diriziv::Call<Diriziv::Sip>;
using State = Diriziv::Private::BasicCall::State;
using MediaNetwork = Diriziv::UserAgentCore<Diriziv::Sip>::MediaNetwork;
using Rtp::test::errorsText;
using Rtp::test::Security;

// What an account's calls use beside its SIP engine.
struct AccountOptions {
    // Codecs (PCMU alone when none are named), key exchange, ZRTP mode and NAT traversal of its calls.
    Rtp::test::MediaOptions media;
    // The account's ZRTP identity (its ZID and retained secrets); none: the media layer's own.
    std::shared_ptr<Rtp::Bridge::Zrtp::ICache> zrtpCache;
    // What its sessions build their networks over; the account's own sockets when no communicator is
    // named.
    MediaNetwork mediaNetwork;
    // The one local address its media sockets bind to (the interface list its sessions see holds only
    // it, as a loopback interface); every interface of the machine when unset.
    std::optional<krel::network::address> mediaAddress;
    // Accepts every incoming call as the user agent queues it (an automatic answer without delay)
    // instead of only keeping it.
    bool answerAtOnce = false;
};

// One account: its device and hub (outliving the calls, whose sessions register with the hub), its
// engine listening on 127.0.0.1:`sipPort` with the peer's port as its proxy, and the calls it holds.
struct Account {
    // Defined in diriziv_call_media_test_support.cpp, as is the destructor: making and ending an
    // account (its engine, its user agent and their settings) is compiled once, not in each test file.
    Account(const char* user, double frequency, std::uint16_t sipPort, std::uint16_t peerPort,
            AccountOptions options);
    // `codecs` are the payload numbers offered and accepted, in order of preference (PCMU alone when empty).
    Account(const char* user, double frequency, std::uint16_t sipPort, std::uint16_t peerPort,
            Security security, std::vector<std::int32_t> codecs = {})
        : Account(user, frequency, sipPort, peerPort, keyedBy(security, std::move(codecs))) {}
    ~Account();

    static AccountOptions keyedBy(Security security, std::vector<std::int32_t> codecs) {
        AccountOptions options;
        options.media.security = security;
        options.media.codecs = std::move(codecs);
        return options;
    }

    // An interface list of `address` alone, as a loopback interface.
    static Rtp::InterfaceRatingFunction onlyInterface(const krel::network::address& address) {
        return Rtp::InterfaceRatingFunction([address](krel::network::interface_snapshot& interfaces,
                                                      krel::string_ref, const Rtp::HintAddresses&) {
            krel::network::network_interface lo;
            lo.name = "lo";
            lo.address = address;
            lo.address.port = 0;
            lo.prefix_length = address.has_ipv6() ? 128 : 32;
            lo.kind = krel::network::interface_kind::loopback;
            lo.flags = krel::network::interface_flags::up | krel::network::interface_flags::loopback;
            interfaces.clear();
            interfaces.push_back(std::move(lo));
        });
    }

    void takeIncoming() {
        agent->notifyIncomingCall(krel::make_message([this] {
            while (agent->queuedIncomingCallCount() > 0) {
                calls.push_back(agent->popIncomingCall());
                if (answerAtOnce)
                    calls.back()->accept(Rtp::HoldState::Active, Rtp::Session::DesiredAudio, {});
            }
            takeIncoming();
        }));
    }
    SipCall* call() const { return calls.empty() ? nullptr : calls.back().get(); }
    State state() const { return call() ? call()->state() : State::Terminated; }
    Rtp::Session* session() const { return call() ? call()->rtpSession() : nullptr; }

    // One 20 ms step: the device captures and plays (unless `withDevice` is false, when the test feeds
    // the hub itself) and every call's session ticks.
    void step(bool withDevice = true) {
        if (withDevice)
            device.step(20);
        for (const std::unique_ptr<SipCall>& c : calls)
            if (Rtp::Session* s = c->rtpSession())
                Rtp::test::inside(*s).onTick();
    }
    // Takes `call` from the account and hangs it up.
    void hangUp(SipCall& call) {
        for (auto it = calls.begin(); it != calls.end(); ++it)
            if (it->get() == &call) {
                std::unique_ptr<SipCall> ending = std::move(*it);
                calls.erase(it);
                SipCall::hangup(std::move(ending), ::Sip::Warning(krel::string_ref("Done")));
                return;
            }
    }

    Rtp::test::CallDevice device;
    std::vector<std::int32_t> payloads;
    Rtp::Private::AudioIo::AudioIo hub;
    ::Sip::global_info global;
    krel::shared_ptr<ll::communicator> sockets;
    krel::shared_ptr<Diriziv::Private::Shared> shared;
    std::unique_ptr<SipAgent> agent;
    std::vector<std::unique_ptr<SipCall>> calls;
    bool answerAtOnce = false;
};

struct Loop {
    Loop() { krel::message_loop::acquire(); }
    ~Loop() {
        pump.reset();
        krel::message_loop::release();
    }
    std::unique_ptr<krel::message_pump> pump = std::make_unique<krel::message_pump>();
};

// A test that turns the loop in 20 ms steps of real time, each stepping the accounts `sides()` names.
// The sockets run on the real clock; every wait is bounded.
class CallLoopTest : public testing::Test {
protected:
    // Turns the loop until `done` or `timeoutMs`; gives whether `done` came.
    bool runUntil(const std::function<bool()>& done, int timeoutMs = 5000) {
        return Rtp::test::runInSteps(*loop.pump, done, timeoutMs, [this] { stepSides(); });
    }
    void runFor(int ms) {
        Rtp::test::runStepsFor(*loop.pump, ms, [this] { stepSides(); });
    }
    // Turns the loop 100 ms without stepping: what the accounts sent as they went is sent.
    void settle() {
        loop.pump->run_until([] { return false; }, 100);
    }

    // The accounts each step steps (null ones skipped).
    virtual std::vector<Account*> sides() = 0;

    Loop loop;
    // Runs at each step before the accounts (a test's own capture, such as key presses); while
    // `deviceTakenOver`, the devices neither capture nor play.
    std::function<void()> step;
    bool deviceTakenOver = false;

private:
    void stepSides() {
        if (step)
            step();
        for (Account* side : sides())
            if (side)
                side->step(!deviceTakenOver);
    }
};

// Two accounts calling each other: A ("alice", 700 Hz) and B ("bob", 1100 Hz) on neighbouring ports, each
// the other's proxy unless A's requests go to a relay in front of B.
class TwoAccountsTest : public CallLoopTest {
protected:
    ~TwoAccountsTest() override { dropAccounts(); }

    // Makes A and B; A's requests go to `aliceProxy` (B's port when 0).
    void makeAccounts(AccountOptions alice = {}, AccountOptions bob = {}, std::uint16_t aliceProxy = 0) {
        a = std::make_unique<Account>("alice", 700, alicePort, aliceProxy ? aliceProxy : bobPort,
                                      std::move(alice));
        b = std::make_unique<Account>("bob", 1100, bobPort, alicePort, std::move(bob));
    }
    // Both accounts go, then their last messages.
    void dropAccounts() {
        if (!a && !b)
            return;
        probe.reset();
        a.reset();
        b.reset();
        settle();
    }
    std::vector<Account*> sides() override { return {a.get(), b.get()}; }

    // The engine opens its socket on its first request: B's OPTIONS to A puts B's listening port up.
    void openBobsPort() {
        probe = ::Sip::test::send_to_bob(b->agent->core().engine(), "OPTIONS");
        runFor(300);
    }

    // A calls B and B's call comes in within `timeoutMs`; fatal failure otherwise.
    void aCallsB(int timeoutMs = 5000) {
        std::unique_ptr<::Sip::Uri> bob = a->agent->parseUri(krel::string("sip:bob@example.com"));
        ASSERT_NE(bob, nullptr);
        a->calls.push_back(
            a->agent->createCall(*bob, Rtp::HoldState::Active, Rtp::Session::DesiredAudio, {}));
        const std::size_t bobCalls = b->calls.size();
        ASSERT_TRUE(runUntil([&] { return b->calls.size() > bobCalls; }, timeoutMs))
            << Diriziv::Private::BasicCall::stateName(a->state()) << " session "
            << (a->session() ? Rtp::Session::stateName(a->session()->state()) : "none") << " SIP call "
            << (a->call()->sipCall() ? ::Sip::Call::stateName(a->call()->sipCall()->state()) : "none") << " "
            << Rtp::test::text(a->call()->lastInviteResponse().code.view());
    }
    // Both calls reach Established within `timeoutMs`; fatal failure otherwise.
    void bothEstablished(int timeoutMs = 5000) {
        ASSERT_TRUE(runUntil(
            [&] { return a->state() == State::Established && b->state() == State::Established; }, timeoutMs))
            << Diriziv::Private::BasicCall::stateName(a->state()) << " "
            << Diriziv::Private::BasicCall::stateName(b->state()) << " A: " << errorsText(a->call()->errors())
            << " B: " << errorsText(b->call()->errors());
    }
    // A calls B, B accepts, both calls established (each step within `timeoutMs`).
    void establishCall(int timeoutMs = 5000) {
        ASSERT_NO_FATAL_FAILURE(aCallsB(timeoutMs));
        b->call()->accept(Rtp::HoldState::Active, Rtp::Session::DesiredAudio, {});
        ASSERT_NO_FATAL_FAILURE(bothEstablished(timeoutMs));
    }
    // Both ends' audio is encrypted.
    bool bothEncrypted() const {
        for (const Account* side : {a.get(), b.get()})
            if (!side->session() ||
                side->session()->securityStatus().Audio.State != Rtp::Private::SecurityState::Encrypted)
                return false;
        return true;
    }
    // A hangs up: B's call ends and A's leaves its account once its BYE is answered.
    void aHangsUp() {
        a->hangUp(*a->call());
        ASSERT_TRUE(runUntil([&] { return b->state() == State::Terminated; }, 5000))
            << Diriziv::Private::BasicCall::stateName(b->state());
        ASSERT_TRUE(runUntil([&] { return a->shared->activeCallCount() == 0; }, 5000));
    }
    // After 1.2 s more of the call, each side hears the other's tone and not its own.
    void expectTonesBothWays() {
        runFor(1200);
        Rtp::test::expectHearEachOther(a->device, b->device);
    }

    const std::uint16_t alicePort = Rtp::test::freePortBlock(2);
    const std::uint16_t bobPort = static_cast<std::uint16_t>(alicePort + 1);
    std::unique_ptr<Account> a;
    std::unique_ptr<Account> b;
    krel::auto_ptr<::Sip::Shared::ClientRequestId> probe;
};

} // namespace Diriziv::test
