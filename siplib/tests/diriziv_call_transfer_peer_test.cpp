// Blind transfer by the glue layer against baresip through kamailio on 127.0.0.1, with real audio
// (PCMU): baresip refers us to a second baresip and our call to it carries audio; we refer baresip to
// the second one and baresip's call to it is set up.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "diriziv_baresip_peer_support.h"
#include "diriziv_call_features_peer_test_support.h"

namespace {

using namespace Diriziv::test;

// Blind transfers, through kamailio: baresip "bob" and "alice" register there, our account calls bob.
class DirizivCallTransferPeer : public DirizivCallFeaturesPeer {
protected:
    // The order matters. The proxy starts first because its port goes into both peers' settings,
    // and both peers must be registered before our account calls, since the proxy can only reach
    // registered users. Each party gets its own tone frequency, so a test can tell whose audio it
    // hears.
    void SetUp() override {
        DirizivCallFeaturesPeer::SetUp();
        // A skip in the base class only returns from the base SetUp, so it has to be checked here
        // before going on.
        if (IsSkipped())
            return;
        if (!have_program("kamailio"))
            GTEST_SKIP() << "kamailio is not installed";
        proxy = std::make_unique<::Sip::test::kamailio_proxy>();
        ASSERT_TRUE(proxy->running());
        const std::string outbound =
            ";auth_pass=secret;outbound=\"sip:127.0.0.1:" + std::to_string(proxy->port()) + "\";regint=600";
        bob = std::make_unique<TonePeer>("<sip:bob@example.com>" + outbound, bobFrequency);
        alice = std::make_unique<TonePeer>("<sip:alice@example.com>" + outbound, aliceFrequency);
        ASSERT_TRUE(bob->running() && alice->running());
        ASSERT_TRUE(
            runUntil([&] { return bob->process().registered() && alice->process().registered(); }, 5000));
        us = &addAccount(ourFrequency, proxy->port());
        ASSERT_TRUE(callAndAnswer(*us, *bob, "sip:bob@example.com"));
    }

    // Members are destroyed in reverse order, so alice goes before the proxy she is registered
    // with.
    std::unique_ptr<::Sip::test::kamailio_proxy> proxy;
    std::unique_ptr<TonePeer> alice;
};

TEST_F(DirizivCallTransferPeer, BaresipTransfersUsToAnotherPeer) {
    SipCall* first = us->call();
    bool offered = false;
    // The notice is set before bob is told to transfer, so the offer cannot arrive unobserved.
    first->notifyTransferOffered(krel::make_message([&] { offered = true; }));
    // Dropping earlier messages ensures that a CALL_INCOMING seen later belongs to the transfer.
    alice->control().forget();

    bob->control().command("transfer", "sip:alice@example.com");
    ASSERT_TRUE(runUntil([&] { return offered; }, 5000)) << bob->control().messages() << bob->process().log();
    const std::optional<::Sip::Uri> target = first->transferOffer();
    ASSERT_TRUE(target);
    std::unique_ptr<SipCall> next =
        first->acceptTransferOffer(Rtp::HoldState::Active, Rtp::Session::DesiredAudio);
    ASSERT_NE(next, nullptr);
    us->calls.push_back(std::move(next));
    // The reference is to the call itself, so it stays valid if the vector moves its pointers.
    SipCall& transferred = *us->calls.back();

    ASSERT_TRUE(runUntil([&] { return alice->control().saw("CALL_INCOMING"); }, 5000))
        << Diriziv::Private::BasicCall::stateName(transferred.state()) << alice->control().messages();
    alice->control().command("accept");
    ASSERT_TRUE(runUntil([&] { return transferred.state() == State::Established; }, 5000))
        << Diriziv::Private::BasicCall::stateName(transferred.state()) << " "
        << errorsText(transferred.errors());
    // Bob heard the outcome in our NOTIFY and leaves.
    EXPECT_TRUE(runUntil([&] { return first->state() == State::Terminated; }, 5000))
        << Diriziv::Private::BasicCall::stateName(first->state()) << bob->control().messages();

    // Audio has to flow for a while before it can be measured. Hearing alice's tone while bob's is
    // silent shows that our device now plays the new call.
    runFor(1200);
    EXPECT_GT(us->device.heard(aliceFrequency, 400), heardLevel) << "alice's tone is missing";
    EXPECT_LT(us->device.heard(bobFrequency, 400), silentLevel);
    hangUp(*us, transferred, *alice);
    // The macro is needed because a fatal failure inside a helper only returns from that helper.
    ASSERT_NO_FATAL_FAILURE(expectOurToneRecordedBy(*alice));
}

TEST_F(DirizivCallTransferPeer, WeTransferBaresipToAnotherPeer) {
    std::unique_ptr<::Sip::Uri> target = us->agent->parseUri(krel::string("sip:alice@example.com"));
    ASSERT_NE(target, nullptr);
    // An empty optional means that no outcome has come yet, which a plain bool could not tell from
    // a failed transfer.
    std::optional<bool> outcome;
    alice->control().forget();
    us->call()->transferTo(*target, [&](bool ok) { outcome = ok; });

    ASSERT_TRUE(runUntil([&] { return alice->control().saw("CALL_INCOMING"); }, 5000))
        << bob->control().messages() << bob->process().log();
    alice->control().command("accept");
    ASSERT_TRUE(runUntil([&] { return outcome.has_value(); }, 5000)) << bob->control().messages();
    EXPECT_TRUE(*outcome);
    // Alice's own report comes over a separate control channel and may arrive after our outcome,
    // so it is waited for too.
    EXPECT_TRUE(runUntil([&] { return alice->control().saw("CALL_ESTABLISHED"); }, 5000))
        << alice->control().messages();
    bob->control().command("hangup");
}

} // namespace
