// Two accounts' user agents of the glue layer calling each other on 127.0.0.1: each over its own real
// SIP engine on UDP and its own audio hub on a tone device, the RTP sessions made by the calls on real
// sockets through the account's media network (diriziv_call_media_test_support.h). A calls B, B's user
// agent queues the INVITE, the test accepts it, both calls reach Established and each side hears the
// other's tone; then A hangs up and both calls end. Per key exchange (none, SDES, DTLS-SRTP), PCMU.
//
// The sockets run on the real clock, so the devices are stepped in 20 ms steps of real time; every
// wait is bounded.

#include <gtest/gtest.h>

#include <string>

#include "diriziv_call_media_test_support.h"

namespace {

using namespace Diriziv::test;

class DirizivCallMedia : public TwoAccountsTest, public testing::WithParamInterface<Security> {
protected:
    DirizivCallMedia() {
        AccountOptions options;
        options.media.security = GetParam();
        makeAccounts(options, options);
    }
};

TEST_P(DirizivCallMedia, CallCarriesTonesBothWaysUntilTheCallerHangsUp) {
    openBobsPort();
    ASSERT_NO_FATAL_FAILURE(aCallsB());
    EXPECT_EQ(b->state(), State::IncomingActive);
    b->call()->accept(Rtp::HoldState::Active, Rtp::Session::DesiredAudio, {});
    ASSERT_NO_FATAL_FAILURE(bothEstablished());

    if (GetParam() != Security::Plain) {
        ASSERT_TRUE(runUntil([&] { return bothEncrypted(); }, 5000));
        const Rtp::Private::KeyExchange expected =
            GetParam() == Security::Sdes ? Rtp::Private::KeyExchange::Sdes : Rtp::Private::KeyExchange::Dtls;
        EXPECT_EQ(a->session()->securityStatus().Audio.KeyExchange_, expected);
        EXPECT_EQ(b->session()->securityStatus().Audio.KeyExchange_, expected);
    }
    expectTonesBothWays();

    ASSERT_NO_FATAL_FAILURE(aHangsUp());
    EXPECT_EQ(b->session(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Security, DirizivCallMedia,
                         testing::Values(Security::Plain, Security::Sdes, Security::Dtls),
                         [](const testing::TestParamInfo<Security>& info) {
                             return std::string(Rtp::test::securityName(info.param));
                         });

} // namespace
