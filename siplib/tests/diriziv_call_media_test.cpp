// Two accounts' user agents of the glue layer calling each other on 127.0.0.1: each over its own real
// SIP engine on UDP and its own audio hub on a tone device, the RTP sessions made by the calls on real
// sockets through the account's media network (diriziv_call_media_test_support.h). A calls B, B's user
// agent queues the INVITE, the test accepts it, both calls reach Established and each side hears the
// other's tone; then A hangs up and both calls end. Per key exchange (none, SDES, DTLS-SRTP), PCMU.
//
// The sockets run on the real clock, so the devices are stepped in 20 ms steps of real time; every
// wait is bounded.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "diriziv_call_media_test_support.h"

namespace {

using namespace Diriziv::test;

class DirizivCallMedia : public testing::TestWithParam<Security> {
protected:
    DirizivCallMedia() {
        const std::uint16_t ports = Rtp::test::freePortBlock(2);
        a = std::make_unique<Account>("alice", 700, ports, static_cast<std::uint16_t>(ports + 1), GetParam());
        b = std::make_unique<Account>("bob", 1100, static_cast<std::uint16_t>(ports + 1), ports, GetParam());
        bobPort = static_cast<std::uint16_t>(ports + 1);
    }
    ~DirizivCallMedia() override {
        a.reset();
        b.reset();
        loop.pump->run_until([] { return false; }, 100);
    }

    // Turns the loop, stepping both devices and ticking every session every 20 ms, until `done` or
    // `timeoutMs` of real time.
    bool runUntil(const std::function<bool()>& done, int timeoutMs) {
        using clock = std::chrono::steady_clock;
        const auto end = clock::now() + std::chrono::milliseconds(timeoutMs);
        while (clock::now() < end) {
            if (done())
                return true;
            const auto next = clock::now() + std::chrono::milliseconds(20);
            loop.pump->run_until([&] { return clock::now() >= next; }, 25);
            for (Account* side : {a.get(), b.get()}) {
                side->device.step(20);
                if (Rtp::Session* s = side->session())
                    s->onTick();
            }
        }
        return done();
    }
    void runFor(int ms) {
        using clock = std::chrono::steady_clock;
        const auto end = clock::now() + std::chrono::milliseconds(ms);
        runUntil([&] { return clock::now() >= end; }, ms + 100);
    }

    Loop loop;
    std::unique_ptr<Account> a;
    std::unique_ptr<Account> b;
    std::uint16_t bobPort = 0;
};

TEST_P(DirizivCallMedia, CallCarriesTonesBothWaysUntilTheCallerHangsUp) {
    // The engine opens its socket on its first request: B's OPTIONS to A puts B's listening port up.
    krel::auto_ptr<::Sip::Shared::ClientRequestId> probe = ::Sip::test::send_to_bob(b->agent->core().engine(), "OPTIONS");
    runFor(300);
    std::unique_ptr<::Sip::Uri> bob = a->agent->parseUri(krel::string("sip:bob@example.com"));
    ASSERT_NE(bob, nullptr);
    a->calls.push_back(a->agent->createCall(*bob, Rtp::HoldState::Active, Rtp::Session::DesiredAudio, {}));

    ASSERT_TRUE(runUntil([&] { return b->call() != nullptr; }, 5000))
        << Diriziv::Private::BasicCall::stateName(a->state()) << " session "
        << (a->session() ? Rtp::Session::stateName(a->session()->state()) : "none") << " SIP call "
        << (a->call()->sipCall() ? ::Sip::Call::stateName(a->call()->sipCall()->state()) : "none") << " "
        << std::string(a->call()->lastInviteResponse().code.view().data(),
                       static_cast<std::size_t>(a->call()->lastInviteResponse().code.view().size()));
    EXPECT_EQ(b->state(), State::IncomingActive);
    b->call()->accept(Rtp::HoldState::Active, Rtp::Session::DesiredAudio, {});
    ASSERT_TRUE(runUntil([&] { return a->state() == State::Established && b->state() == State::Established; }, 5000))
        << Diriziv::Private::BasicCall::stateName(a->state()) << " "
        << Diriziv::Private::BasicCall::stateName(b->state()) << " A: " << errorsText(a->call()->errors())
        << " B: " << errorsText(b->call()->errors());

    if (GetParam() != Security::Plain) {
        ASSERT_TRUE(runUntil(
            [&] {
                for (Account* side : {a.get(), b.get()})
                    if (!side->session() ||
                        side->session()->securityStatus().Audio.State != Rtp::Private::SecurityState::Encrypted)
                        return false;
                return true;
            },
            5000));
        const Rtp::Private::KeyExchange expected =
            GetParam() == Security::Sdes ? Rtp::Private::KeyExchange::Sdes : Rtp::Private::KeyExchange::Dtls;
        EXPECT_EQ(a->session()->securityStatus().Audio.KeyExchange_, expected);
        EXPECT_EQ(b->session()->securityStatus().Audio.KeyExchange_, expected);
    }
    runFor(1200);
    for (const auto& [name, self, other] :
         {std::tuple{"A", a.get(), b.get()}, std::tuple{"B", b.get(), a.get()}}) {
        SCOPED_TRACE(name);
        const double heard = self->device.heard(other->device.frequency(), 400);
        EXPECT_GT(heard, other->device.level() * 0.5) << "the peer's tone is missing";
        EXPECT_LT(self->device.heard(self->device.frequency(), 400), heard * 0.1);
    }

    std::unique_ptr<SipCall> caller = std::move(a->calls.back());
    a->calls.clear();
    SipCall::hangup(std::move(caller), ::Sip::Warning(krel::string_ref("Done")));
    ASSERT_TRUE(runUntil([&] { return b->state() == State::Terminated; }, 5000))
        << Diriziv::Private::BasicCall::stateName(b->state());
    // The caller's call leaves its account once its BYE is answered.
    EXPECT_TRUE(runUntil([&] { return a->shared->activeCallCount() == 0; }, 5000));
    EXPECT_EQ(b->session(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Security, DirizivCallMedia, testing::Values(Security::Plain, Security::Sdes, Security::Dtls),
                         [](const testing::TestParamInfo<Security>& info) {
                             return std::string(info.param == Security::Plain  ? "Plain"
                                                : info.param == Security::Sdes ? "Sdes"
                                                                               : "Dtls");
                         });

} // namespace
