// ZRTP between two accounts of the glue layer on 127.0.0.1 (diriziv_call_media_test_support.h): each
// account's calls key their media by ZRTP alone, over a cache of the account's own (its ZID and the
// retained secrets), so the two ends are two ZRTP identities as two processes would be. The first call
// agrees on a fresh DH secret: both ends encrypted by ZRTP with one SAS, the tones crossing. A second
// call between the same two accounts finds the retained secret of the first (rs1 matches on both
// ends) and again agrees on one SAS; an account that lost its cache is a new peer, with nothing
// retained. A Hello that does not match the hash the signalling announced is refused. Best effort
// keys the call when both ends can and leaves it in the clear against an end without ZRTP, where a
// required end sends nothing.
//
// The sockets run on the real clock, so the devices are stepped in 20 ms steps of real time; every
// wait is bounded.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "Rtp_NetworkZrtp.h"
#include "diriziv_call_media_test_support.h"
#include "diriziv_call_zrtp_test_support.h"
#include "udp_impairment_relay.h"

namespace {

using namespace Diriziv::test;
using Rtp::Private::KeyExchange;
using Rtp::Private::SecurityState;
using Mode = Rtp::Settings::SecurityMode;

class DirizivCallZrtp : public TwoAccountsTest {
protected:
    DirizivCallZrtp() { makeAccounts(zrtpOptions(aliceCache), zrtpOptions(bobCache)); }

    // A calls B, B accepts, both calls established and both ends encrypted; fatal failures on the way.
    void establishEncryptedCall() {
        ASSERT_NO_FATAL_FAILURE(establishCall());
        ASSERT_TRUE(runUntil([&] { return bothEncrypted(); }, 8000))
            << "A " << Rtp::Private::securityStateName(a->session()->securityStatus().Audio.State) << ", B "
            << Rtp::Private::securityStateName(b->session()->securityStatus().Audio.State);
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

    std::shared_ptr<Rtp::Bridge::Zrtp::ICache> aliceCache = std::make_shared<Rtp::Bridge::Zrtp::MemoryCache>();
    std::shared_ptr<Rtp::Bridge::Zrtp::ICache> bobCache = std::make_shared<Rtp::Bridge::Zrtp::MemoryCache>();
};

TEST_F(DirizivCallZrtp, SecondCallUsesTheRetainedSecretOfTheFirst) {
    openBobsPort();

    ASSERT_NO_FATAL_FAILURE(establishEncryptedCall());
    const std::string firstSas = checkZrtpRecords();
    for (Account* side : {a.get(), b.get()}) {
        const Rtp::Private::StreamSecurityStatus s = side->session()->securityStatus().Audio;
        EXPECT_FALSE(s.RetainedSecretUsed) << "nothing was retained before the first call";
        EXPECT_NE(s.Matches[0], 0u);
    }
    expectTonesBothWays();
    ASSERT_NO_FATAL_FAILURE(aHangsUp());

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
    ASSERT_NO_FATAL_FAILURE(aHangsUp());

    // B loses its cache: a new ZID, which A has never met, so nothing is retained on either end.
    bobCache = std::make_shared<Rtp::Bridge::Zrtp::MemoryCache>();
    b->shared->media()->setZrtpCache(bobCache);
    ASSERT_NO_FATAL_FAILURE(establishEncryptedCall());
    checkZrtpRecords();
    for (Account* side : {a.get(), b.get()})
        EXPECT_FALSE(side->session()->securityStatus().Audio.RetainedSecretUsed);
    ASSERT_NO_FATAL_FAILURE(aHangsUp());
}

// ZRTP modes on the two ends: best effort on both keys the call; best effort against an end without
// ZRTP carries the call in the clear; a required end against one without ZRTP sends nothing in the
// clear.
struct ModeCase {
    const char* Name;
    Mode Alice;
    Mode Bob;
    bool Encrypted;
    bool AliceHeard; // B hears A's tone
};

class DirizivCallZrtpModes : public TwoAccountsTest, public testing::WithParamInterface<ModeCase> {
protected:
    DirizivCallZrtpModes() {
        makeAccounts(zrtpOptions(std::make_shared<Rtp::Bridge::Zrtp::MemoryCache>(), GetParam().Alice),
                     zrtpOptions(std::make_shared<Rtp::Bridge::Zrtp::MemoryCache>(), GetParam().Bob));
    }
};

TEST_P(DirizivCallZrtpModes, KeysOrClearMediaAsTheModesAllow) {
    const ModeCase& c = GetParam();
    openBobsPort();
    ASSERT_NO_FATAL_FAILURE(establishCall());
    const auto encrypted = [](Account& side) {
        return side.session() && side.session()->securityStatus().Audio.State == SecurityState::Encrypted;
    };
    if (c.Encrypted) {
        EXPECT_TRUE(runUntil([&] { return encrypted(*a) && encrypted(*b); }, 8000));
    }
    runFor(1500);
    for (Account* side : {a.get(), b.get()}) {
        ASSERT_NE(side->session(), nullptr);
        EXPECT_EQ(encrypted(*side), c.Encrypted);
        EXPECT_EQ(side->session()->securityStatus().Audio.KeyExchange_, c.Encrypted ? KeyExchange::Zrtp : KeyExchange::None);
    }
    const double heard = b->device.heard(a->device.frequency(), 400);
    if (c.AliceHeard) {
        EXPECT_GT(heard, a->device.level() * 0.5) << "A's tone is missing";
    } else {
        EXPECT_LT(heard, 0.01) << "A's media went out in the clear";
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, DirizivCallZrtpModes,
                         testing::Values(ModeCase{"BothBestEffort", Mode::BestEffort, Mode::BestEffort, true, true},
                                         ModeCase{"BestEffortAgainstNone", Mode::BestEffort, Mode::Disabled, false, true},
                                         ModeCase{"NoneAgainstBestEffort", Mode::Disabled, Mode::BestEffort, false, true},
                                         ModeCase{"RequiredAgainstNone", Mode::Required, Mode::Disabled, false, false}),
                         [](const testing::TestParamInfo<ModeCase>& info) { return std::string(info.param.Name); });

// The signalling announces a Hello hash (RFC 6189 section 8.1) that the Hello on the media path does
// not have, as when someone between the two ends answers each with a Hello of its own: the relay's SIP
// pipe changes one digit of every a=zrtp-hash. Neither end takes the other's Hello, so no keys are
// agreed and no media flows in the clear (ZRTP is required); the calls end with the ZRTP error.
class DirizivCallZrtpForgedHello : public TwoAccountsTest {
protected:
    DirizivCallZrtpForgedHello() {
        const std::uint16_t sipFront = relay.addSipPipe(bobPort, Rtp::test::Impairment{}, [](std::string& body) {
            constexpr std::string_view marker = "a=zrtp-hash:1.10 ";
            for (std::size_t at = body.find(marker); at != std::string::npos; at = body.find(marker, at + 1)) {
                char& digit = body[at + marker.size()];
                digit = digit == '0' ? '1' : '0';
            }
        });
        makeAccounts(zrtpOptions(std::make_shared<Rtp::Bridge::Zrtp::MemoryCache>()),
                     zrtpOptions(std::make_shared<Rtp::Bridge::Zrtp::MemoryCache>()), sipFront);
    }
    // The accounts go while the relay still carries their last messages.
    ~DirizivCallZrtpForgedHello() override { dropAccounts(); }

    Rtp::test::UdpImpairmentRelay relay;
};

TEST_F(DirizivCallZrtpForgedHello, AHelloThatDoesNotMatchTheSignalledHashIsRefused) {
    openBobsPort();
    ASSERT_NO_FATAL_FAILURE(aCallsB());
    b->call()->accept(Rtp::HoldState::Active, Rtp::Session::DesiredAudio, {});

    // The end that refuses a Hello first fails its call and hangs up, so the other may end by the BYE.
    const auto over = [](const Account& side) { return side.state() == State::Error || side.state() == State::Terminated; };
    bool encrypted = false;
    const bool ended = runUntil(
        [&] {
            for (Account* side : {a.get(), b.get()})
                if (side->session() && side->session()->securityStatus().Audio.State == SecurityState::Encrypted)
                    encrypted = true;
            return encrypted || (over(*a) && over(*b));
        },
        6000);
    EXPECT_FALSE(encrypted) << "a Hello other than the signalled one was taken";
    EXPECT_TRUE(ended) << Diriziv::Private::BasicCall::stateName(a->state()) << " "
                       << Diriziv::Private::BasicCall::stateName(b->state());
    int zrtpErrors = 0;
    for (const auto& [name, side, other] : {std::tuple{"A", a.get(), b.get()}, std::tuple{"B", b.get(), a.get()}}) {
        SCOPED_TRACE(name);
        ASSERT_NE(side->call(), nullptr);
        zrtpErrors += errorsText(side->call()->errors()).find("ZRTP") != std::string::npos ? 1 : 0;
        EXPECT_LT(side->device.heard(other->device.frequency(), 400), 0.01) << "media crossed without keys";
    }
    EXPECT_GE(zrtpErrors, 1) << "A: " << errorsText(a->call()->errors()) << " B: " << errorsText(b->call()->errors());
}

} // namespace
