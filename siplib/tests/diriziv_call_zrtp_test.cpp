// ZRTP between two accounts of the glue layer on 127.0.0.1 (diriziv_call_media_test_support.h): each
// account's calls key their media by ZRTP alone, over a cache of the account's own (its ZID and the
// retained secrets), so the two ends are two ZRTP identities as two processes would be. The first call
// agrees on a fresh DH secret: both ends encrypted by ZRTP with one SAS, the tones crossing. A second
// call between the same two accounts finds the retained secret of the first (rs1 matches on both
// ends) and again agrees on one SAS; an account that lost its cache is a new peer, with nothing
// retained.
//
// The sockets run on the real clock, so the devices are stepped in 20 ms steps of real time; every
// wait is bounded.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <tuple>

#include "Rtp_NetworkZrtp.h"
#include "diriziv_call_media_test_support.h"

namespace {

using namespace Diriziv::test;
using Rtp::Private::KeyExchange;
using Rtp::Private::SecurityState;
using Mode = Rtp::Settings::SecurityMode;

std::string textOf(const krel::string& s) {
    return std::string(s.view().data(), static_cast<std::size_t>(s.view().size()));
}

class DirizivCallZrtp : public testing::Test {
protected:
    DirizivCallZrtp() {
        const std::uint16_t ports = Rtp::test::freePortBlock(2);
        a = makeAccount("alice", 700, ports, static_cast<std::uint16_t>(ports + 1), aliceCache);
        b = makeAccount("bob", 1100, static_cast<std::uint16_t>(ports + 1), ports, bobCache);
    }
    ~DirizivCallZrtp() override {
        a.reset();
        b.reset();
        loop.pump->run_until([] { return false; }, 100);
    }

    // ZRTP required in both call directions, no SDES or DTLS; the account's ZRTP identity is `cache`.
    static std::unique_ptr<Account> makeAccount(const char* user, double frequency, std::uint16_t port,
                                                std::uint16_t peerPort,
                                                const std::shared_ptr<Rtp::Bridge::Zrtp::ICache>& cache) {
        auto account = std::make_unique<Account>(user, frequency, port, peerPort, Security::Plain);
        for (Rtp::Settings::Srtp* srtp :
             {&account->agent->core().rtpSettings().Srtp_.Incoming, &account->agent->core().rtpSettings().Srtp_.Outgoing})
            srtp->Zrtp_.Mode = Mode::Required;
        account->shared->media()->setZrtpCache(cache);
        return account;
    }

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

    bool bothEncrypted() {
        for (Account* side : {a.get(), b.get()})
            if (!side->session() || side->session()->securityStatus().Audio.State != SecurityState::Encrypted)
                return false;
        return true;
    }

    // A calls B, B accepts, both calls established and both ends encrypted; fatal failures on the way.
    void establishEncryptedCall() {
        std::unique_ptr<::Sip::Uri> bob = a->agent->parseUri(krel::string("sip:bob@example.com"));
        ASSERT_NE(bob, nullptr);
        a->calls.push_back(a->agent->createCall(*bob, Rtp::HoldState::Active, Rtp::Session::DesiredAudio, {}));
        const std::size_t bobCalls = b->calls.size();
        ASSERT_TRUE(runUntil([&] { return b->calls.size() > bobCalls; }, 5000))
            << Diriziv::Private::BasicCall::stateName(a->state());
        b->call()->accept(Rtp::HoldState::Active, Rtp::Session::DesiredAudio, {});
        ASSERT_TRUE(runUntil([&] { return a->state() == State::Established && b->state() == State::Established; }, 5000))
            << Diriziv::Private::BasicCall::stateName(a->state()) << " "
            << Diriziv::Private::BasicCall::stateName(b->state()) << " A: " << errorsText(a->call()->errors())
            << " B: " << errorsText(b->call()->errors());
        ASSERT_TRUE(runUntil([&] { return bothEncrypted(); }, 8000))
            << "A " << Rtp::Private::securityStateName(a->session()->securityStatus().Audio.State) << ", B "
            << Rtp::Private::securityStateName(b->session()->securityStatus().Audio.State);
    }

    void hangUp() {
        std::unique_ptr<SipCall> caller = std::move(a->calls.back());
        a->calls.clear();
        SipCall::hangup(std::move(caller), ::Sip::Warning(krel::string_ref("Done")));
        ASSERT_TRUE(runUntil([&] { return b->state() == State::Terminated; }, 5000))
            << Diriziv::Private::BasicCall::stateName(b->state());
        ASSERT_TRUE(runUntil([&] { return a->shared->activeCallCount() == 0; }, 5000));
    }

    // Both ends' records name ZRTP and show one SAS, which is returned; each names the other's ZID.
    std::string checkZrtpRecords() {
        const Rtp::Private::StreamSecurityStatus sa = a->session()->securityStatus().Audio;
        const Rtp::Private::StreamSecurityStatus sb = b->session()->securityStatus().Audio;
        EXPECT_EQ(sa.KeyExchange_, KeyExchange::Zrtp);
        EXPECT_EQ(sb.KeyExchange_, KeyExchange::Zrtp);
        EXPECT_TRUE(sa.Sases[0].Valid);
        EXPECT_TRUE(sb.Sases[0].Valid);
        EXPECT_FALSE(textOf(sa.Sases[0].Text).empty());
        EXPECT_EQ(textOf(sa.Sases[0].Text), textOf(sb.Sases[0].Text)) << "the two ends read out different SASes";
        EXPECT_EQ(sa.PeerZid, bobCache->ourZid());
        EXPECT_EQ(sb.PeerZid, aliceCache->ourZid());
        return textOf(sa.Sases[0].Text);
    }

    void expectTonesBothWays() {
        runFor(1200);
        for (const auto& [name, self, other] :
             {std::tuple{"A", a.get(), b.get()}, std::tuple{"B", b.get(), a.get()}}) {
            SCOPED_TRACE(name);
            const double heard = self->device.heard(other->device.frequency(), 400);
            EXPECT_GT(heard, other->device.level() * 0.5) << "the peer's tone is missing";
            EXPECT_LT(self->device.heard(self->device.frequency(), 400), heard * 0.1);
        }
    }

    Loop loop;
    std::shared_ptr<Rtp::Bridge::Zrtp::ICache> aliceCache = std::make_shared<Rtp::Bridge::Zrtp::MemoryCache>();
    std::shared_ptr<Rtp::Bridge::Zrtp::ICache> bobCache = std::make_shared<Rtp::Bridge::Zrtp::MemoryCache>();
    std::unique_ptr<Account> a;
    std::unique_ptr<Account> b;
};

TEST_F(DirizivCallZrtp, SecondCallUsesTheRetainedSecretOfTheFirst) {
    // The engine opens its socket on its first request: B's OPTIONS to A puts B's listening port up.
    krel::auto_ptr<::Sip::Shared::ClientRequestId> probe = ::Sip::test::send_to_bob(b->agent->core().engine(), "OPTIONS");
    runFor(300);

    ASSERT_NO_FATAL_FAILURE(establishEncryptedCall());
    const std::string firstSas = checkZrtpRecords();
    for (Account* side : {a.get(), b.get()}) {
        const Rtp::Private::StreamSecurityStatus s = side->session()->securityStatus().Audio;
        EXPECT_FALSE(s.RetainedSecretUsed) << "nothing was retained before the first call";
        EXPECT_NE(s.Matches[0], 0u);
    }
    expectTonesBothWays();
    ASSERT_NO_FATAL_FAILURE(hangUp());

    ASSERT_NO_FATAL_FAILURE(establishEncryptedCall());
    const std::string secondSas = checkZrtpRecords();
    for (const auto& [name, side] : {std::tuple{"A", a.get()}, std::tuple{"B", b.get()}}) {
        SCOPED_TRACE(name);
        const Rtp::Private::StreamSecurityStatus s = side->session()->securityStatus().Audio;
        EXPECT_TRUE(s.RetainedSecretUsed);
        EXPECT_EQ(s.Matches[0], 0u) << "rs1 of the first call";
        EXPECT_NE(s.CacheFlags & Rtp::Bridge::Zrtp::CacheEntry::Rs1Valid, 0u);
    }
    // Each agreement has its own nonces and DH values, so its SAS is its own (a 20-bit value: equal
    // by chance once in a million runs).
    EXPECT_NE(firstSas, secondSas);
    expectTonesBothWays();
    ASSERT_NO_FATAL_FAILURE(hangUp());

    // B loses its cache: a new ZID, which A has never met, so nothing is retained on either end.
    bobCache = std::make_shared<Rtp::Bridge::Zrtp::MemoryCache>();
    b->shared->media()->setZrtpCache(bobCache);
    ASSERT_NO_FATAL_FAILURE(establishEncryptedCall());
    checkZrtpRecords();
    for (Account* side : {a.get(), b.get()})
        EXPECT_FALSE(side->session()->securityStatus().Audio.RetainedSecretUsed);
    ASSERT_NO_FATAL_FAILURE(hangUp());
}

} // namespace
