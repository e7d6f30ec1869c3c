#pragma once

// What the call feature tests of the glue layer against baresip share: the tones of each side, the
// levels that tell heard from silent, and our account calling a direct baresip.

#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "diriziv_baresip_peer_support.h"

namespace Diriziv::test {

constexpr double ourFrequency = 700;
constexpr double bobFrequency = 1000;
constexpr double aliceFrequency = 1400;

// A tone at half of full scale decoded from PCMU measures near 0.5; silence near 0.
constexpr double heardLevel = 0.2;
constexpr double silentLevel = 0.02;

class DirizivCallFeaturesPeer : public BaresipCallFixture {
protected:
    void SetUp() override {
        if (!have_program("baresip") || !have_program("sox"))
            GTEST_SKIP() << "baresip or sox is not installed";
    }

    // Our account calls a direct baresip; true once the call carries bob's tone to us.
    bool directCall(Security security) {
        const std::string params = security == Security::Sdes ? ";mediaenc=srtp-mand" : "";
        std::vector<std::string> modules = {"g711.so"};
        if (security == Security::Sdes)
            modules.push_back("srtp.so");
        bob = std::make_unique<TonePeer>("<sip:bob@127.0.0.1>;regint=0" + params, bobFrequency, modules);
        if (!bob->running()) {
            ADD_FAILURE() << "baresip did not start";
            return false;
        }
        us = &addAccount(ourFrequency, bob->process().sipPort(), security);
        if (!callAndAnswer(*us, *bob, "sip:bob@127.0.0.1:" + std::to_string(bob->process().sipPort())))
            return false;
        if (security == Security::Sdes && !runUntil(
                                              [&] {
                                                  return session().securityStatus().Audio.State ==
                                                         Rtp::Private::SecurityState::Encrypted;
                                              },
                                              5000)) {
            ADD_FAILURE() << "SRTP did not start";
            return false;
        }
        runFor(1000);
        const double heard = us->device.heard(bobFrequency, 400);
        EXPECT_GT(heard, heardLevel) << "bob's tone is missing";
        return heard > heardLevel;
    }

    // The SDP bodies bob's trace shows it received. Our side takes a new hold state from bob's offer,
    // before bob has traced our answer, so an answer's direction is read once this count has grown.
    std::size_t answersBobTraced() const { return bob->process().receivedSdp().size(); }

    // `peer`'s largest recording carries our tone.
    void expectOurToneRecordedBy(const TonePeer& peer) {
        const std::optional<std::filesystem::path> recording = peer.decodedRecording();
        ASSERT_TRUE(recording);
        const std::optional<::Sip::test::sox_stats> stat = ::Sip::test::sox_stat(*recording);
        ASSERT_TRUE(stat) << *recording;
        // Our tone's RMS is its level over the square root of two; silence is near zero.
        EXPECT_GT(stat->rms, us->device.level() * 0.5) << stat->text;
        EXPECT_NEAR(stat->frequency, ourFrequency, ourFrequency * 0.1) << stat->text;
    }

    Rtp::Session& session() { return *us->session(); }
    double heardBob() { return us->device.heard(bobFrequency, 400); }

    Account* us = nullptr;
    std::unique_ptr<TonePeer> bob;
};

} // namespace Diriziv::test
