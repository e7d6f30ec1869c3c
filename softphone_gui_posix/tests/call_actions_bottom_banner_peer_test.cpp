// The call screen's bottom banner over the real SDK and a real call: alice's SDK registered with
// kamailio on 127.0.0.1 calls bob, a baresip phone there; the banner's blind transfer holds the call
// and waits for its destination, the number dialled next (carol, a second baresip phone) sends bob
// a REFER to carol, and bob calls carol himself. kamailio and both phones are started on 127.0.0.1
// and stopped by their PIDs.
// The SDK's test helpers come before any Qt header: one of them has a member named "slots".
#include "../../libtessara/tests/sdk_facade_peer_test_support.h"
#include "call_service_test_support.h"

#include "Gui/Call/CallProgress/CallActionsBottomBanner.h"
#include "Gui/Common/CallActionToolButton.h"

#include "shared/Call/CallRedirectionManager.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QPushButton>

namespace {

using namespace facade_peer;
using Action = CallActionsBottomBanner::Action;

TEST(CallActionsBottomBannerPeer, BlindTransferSendsBobAReferToTheNumberDialledNext) {
    if (!baresipInstalled() || !Sip::test::have_program("kamailio"))
        GTEST_SKIP() << "baresip or kamailio is missing (scripts/install-deps.sh)";
    UsersProxy proxy;
    ASSERT_TRUE(proxy.running());
    storage_test::TempFolder home;
    sdk_test::inFreshProcess([&] {
        int argc = 1;
        char name[] = "banner";
        char* argv[] = {name};
        QApplication application(argc, argv);
        call_service_test::registerCallService();
        App app(home.text(), "<config/>", aliceAccount(proxy.port()));
        ASSERT_TRUE(app.registered) << ::testing::PrintToString(app.heard.registrations);
        const auto bob = registeredPhone(app, proxy.port(), "bob");
        const auto carol = registeredPhone(app, proxy.port(), "carol");
        ASSERT_TRUE(bob && carol);
        const CallEventPointer call = postCall(app, proxy.port(), *bob, "bob");
        ASSERT_TRUE(call);
        const auto manager = Rurezizer::SdkServiceHolder::get<Call::Redirection::Manager>().lock();
        ASSERT_TRUE(manager);

        CallActionsBottomBanner::Host host;
        const krel::string group = facade().calls->conferences()->getCallGroupId(call);
        host.callGroupId = [group] { return group; };
        CallActionsBottomBanner banner(host);
        const auto shown = [&banner](Action action) { return !banner.button(action)->isHidden(); };
        banner.refresh();
        ASSERT_TRUE(shown(Action::blindTransfer));
        EXPECT_FALSE(shown(Action::cancelRedirect));

        banner.button(Action::blindTransfer)->activate();
        EXPECT_EQ(manager->getState(), Call::Redirection::RedirectState::SourceAssigned());
        EXPECT_TRUE(runUntil(app.sdk, [&] { return invitesWith(*bob, "a=sendonly") == 1; }))
            << "the call waits on hold for its destination\n"
            << bob->log();
        banner.refresh();
        EXPECT_FALSE(shown(Action::blindTransfer));
        EXPECT_TRUE(shown(Action::cancelRedirect));
        EXPECT_TRUE(requestsTo(*bob, "REFER").empty());

        // The destination, dialled as any number is: no call of ours goes out for it.
        carol->control().forget();
        Rurezizer::EventHistory::Event::Pointer destination = newEvent(
            Rurezizer::EventHistory::EventType::Call, "sip:carol@127.0.0.1:" + std::to_string(proxy.port()));
        destination->setAttribute(Rurezizer::EventHistory::CallEvent::dialActionKey,
                                  krel::string_ref("voiceCall"));
        EXPECT_EQ(facade().events->post(destination), Rurezizer::Instance::Events::Posted);
        ASSERT_TRUE(runUntil(app.sdk, [&] { return !requestsTo(*bob, "REFER").empty(); })) << bob->log();
        const std::string refer = requestsTo(*bob, "REFER").front();
        EXPECT_NE(refer.find("Refer-To: <sip:carol@"), std::string::npos) << refer;
        ASSERT_TRUE(runUntil(app.sdk, [&] {
            const auto invites = requestsTo(*carol, "INVITE");
            return !invites.empty() && invites.back().find("From: <sip:bob@") != std::string::npos;
        })) << carol->log();

        // Once the transfer is over the banner offers nothing for the ended call.
        ASSERT_TRUE(runUntil(app.sdk, [&] { return Call::isTerminalState(facade().calls->getState(call)); }))
            << bob->log();
        banner.refresh();
        EXPECT_FALSE(shown(Action::blindTransfer));
        EXPECT_FALSE(shown(Action::cancelRedirect));

        closeAll(app, {call});
        carol->control().command("hangup");
        runUntil(app.sdk, [&] { return eventsOf(*bob, "CALL_CLOSED") >= 2; });
    });
}

} // namespace
