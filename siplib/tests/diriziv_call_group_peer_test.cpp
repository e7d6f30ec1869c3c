// A conference of the glue layer with two baresips: our account calls "alice" and "bob" (registered
// at kamailio, which routes our INVITEs), each answers, and the two calls are joined into one call
// group. Each baresip plays a tone of its own and records what it decodes: once joined, alice's
// recording carries bob's tone and bob's carries alice's (measured by a Goertzel filter over the
// samples, the mixture holding our tone too), while before the join neither had the other's. Our own
// device hears both. Leaving the group stops the mixing again.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "Diriziv_CallGroup.h"
#include "diriziv_baresip_peer_support.h"

namespace {

using namespace Diriziv::test;

constexpr double ourFrequency = 700;
constexpr double aliceFrequency = 1400;
constexpr double bobFrequency = 1000;

// Both baresips play half of full scale; through PCMU and the mixing a tone measures well above this,
// a missing one well below.
constexpr double presentLevel = 0.15;
constexpr double absentLevel = 0.02;

// The level of `frequency` in the samples [from, from + seconds) of a recording at 8000 Hz.
double levelIn(const std::vector<std::int16_t>& samples, double from, double seconds, double frequency) {
    const std::size_t begin = std::min(samples.size(), static_cast<std::size_t>(from * 8000));
    const std::size_t end = std::min(samples.size(), begin + static_cast<std::size_t>(seconds * 8000));
    return Rtp::test::toneLevel(
        std::vector<std::int16_t>(samples.begin() + static_cast<std::ptrdiff_t>(begin),
                                  samples.begin() + static_cast<std::ptrdiff_t>(end)),
        frequency, 8000);
}

class DirizivCallGroupPeer : public BaresipCallFixture {
protected:
    void SetUp() override {
        if (!have_program("baresip") || !have_program("sox") || !have_program("kamailio"))
            GTEST_SKIP() << "baresip, sox or kamailio is not installed";
    }
};

TEST_F(DirizivCallGroupPeer, EachPeerHearsTheOtherOnceTheCallsAreJoined) {
    Sip::test::kamailio_proxy proxy;
    ASSERT_TRUE(proxy.running());
    const std::string outbound =
        ";auth_pass=secret;outbound=\"sip:127.0.0.1:" + std::to_string(proxy.port()) + "\";regint=600";
    TonePeer alice("<sip:alice@example.com>" + outbound, aliceFrequency);
    TonePeer bob("<sip:bob@example.com>" + outbound, bobFrequency);
    ASSERT_TRUE(alice.running() && bob.running());
    ASSERT_TRUE(runUntil([&] { return alice.process().registered() && bob.process().registered(); }, 5000));
    Account& us = addAccount(ourFrequency, proxy.port());

    ASSERT_TRUE(callAndAnswer(us, alice, "sip:alice@example.com"));
    SipCall& toAlice = *us.calls.back();
    ASSERT_TRUE(callAndAnswer(us, bob, "sip:bob@example.com"));
    SipCall& toBob = *us.calls.back();
    // Apart, both calls reach us and neither peer hears the other.
    runFor(1000);
    EXPECT_GT(us.device.heard(aliceFrequency, 400), presentLevel);
    EXPECT_GT(us.device.heard(bobFrequency, 400), presentLevel);

    Diriziv::CallGroup::join(toBob, toAlice);
    ASSERT_NE(toAlice.callGroup(), nullptr);
    EXPECT_EQ(toAlice.callGroup(), toBob.callGroup());
    EXPECT_EQ(toAlice.callGroup()->members().size(), 2u);
    runFor(1500);
    // We are in the conference too: both peers still reach us.
    EXPECT_GT(us.device.heard(aliceFrequency, 400), presentLevel);
    EXPECT_GT(us.device.heard(bobFrequency, 400), presentLevel);

    hangUp(us, toAlice, alice);
    EXPECT_EQ(toBob.callGroup(), nullptr) << "a group of one is dissolved";
    hangUp(us, toBob, bob);

    for (const auto& [name, peer, other] :
         {std::tuple{"alice", &alice, &bob}, std::tuple{"bob", &bob, &alice}}) {
        SCOPED_TRACE(name);
        const std::optional<std::filesystem::path> recording = peer->decodedRecording();
        ASSERT_TRUE(recording);
        const std::optional<::Sip::test::sox_stats> stat = ::Sip::test::sox_stat(*recording);
        ASSERT_TRUE(stat) << *recording;
        EXPECT_GT(stat->rms, us.device.level() * 0.5) << stat->text;
        const std::vector<std::int16_t> samples = ::Sip::test::read_wav_samples(*recording);
        // Alice's call is up about 2 s before the join, bob's about 1 s; the recordings end at the
        // hang-up, which came 1.5 s after the join (alice's first).
        const double seconds = static_cast<double>(samples.size()) / 8000;
        ASSERT_GT(seconds, 2.0);
        EXPECT_GT(levelIn(samples, 0.1, 0.5, ourFrequency), us.device.level() * 0.5);
        EXPECT_LT(levelIn(samples, 0.1, 0.5, other->frequency()), absentLevel) << "mixed before the join";
        const double joined = peer == &alice ? seconds - 1.2 : seconds - 1.0;
        EXPECT_GT(levelIn(samples, joined, 0.5, other->frequency()), presentLevel)
            << "the other peer's tone is missing from the mixture";
        EXPECT_GT(levelIn(samples, joined, 0.5, ourFrequency), us.device.level() * 0.5)
            << "our tone is missing from the mixture";
    }
}

} // namespace
