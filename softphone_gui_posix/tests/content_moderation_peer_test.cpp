// Blocking a number through the GUI's content moderation over the real SDK and a real caller: alice's
// SDK with the program's GUI modules, registered with kamailio on 127.0.0.1; bob a baresip phone
// there. Once alice blocks bob, his call is turned away by the SDK's do-not-disturb check before it
// rings (he never gets through, and the call is recorded as rejected); once she unblocks him, his
// next call rings again.
// The SDK's test helpers come before any Qt header: one of them has a member named "slots".
#include "gui_sdk_peer_test_support.h"

#include "gui/shared/ContentModeration/ContentModerationService.h"

#include <gtest/gtest.h>

#include <QApplication>

namespace {

using namespace facade_peer;
using gui_peer_test::callIn;
using Rurezizer::ContentModerationService;

TEST(ContentModerationPeer, ABlockedNumbersCallIsRejectedAndAnUnblockedOneRings) {
    if (!baresipInstalled() || !Sip::test::have_program("kamailio"))
        GTEST_SKIP() << "baresip or kamailio is missing (scripts/install-deps.sh)";
    UsersProxy proxy;
    ASSERT_TRUE(proxy.running());
    gui_peer_test::withAlice("moderation", proxy, "<config/>", aliceAccount(proxy.port()), [&](App& app) {
        const auto bob = registeredPhone(app, proxy.port(), "bob");
        ASSERT_TRUE(bob);
        const auto moderation = Rurezizer::SdkServiceHolder::get<ContentModerationService>().lock();
        ASSERT_TRUE(moderation);

        // bob as his calls name him.
        ContentModerationService::User user;
        user.name = krel::string(krel::string_ref("Bob"));
        user.address = krel::generic_peer_address::parse(krel::string(krel::string_ref("sip:bob@example.com")));
        ASSERT_EQ(moderation->blockUser(user), ContentModerationService::BlockResult::Blocked);
        EXPECT_TRUE(moderation->isUserBlocked(user));

        const std::string alice = "sip:alice@127.0.0.1:" + std::to_string(proxy.port());
        bob->control().forget();
        bob->control().command("dial", alice);
        ASSERT_TRUE(runUntil(app.sdk, [&] { return bob->control().saw("CALL_CLOSED"); }))
            << bob->control().messages() << bob->log();
        EXPECT_FALSE(bob->control().saw("CALL_ESTABLISHED"));
        CallEventPointer refused;
        ASSERT_TRUE(runUntil(app.sdk, [&] { return bool(refused = callIn(Call::State::IncomingRejected)); }))
            << bob->log();
        EXPECT_FALSE(app.heard.sawState(refused.get(), Call::State::IncomingRinging)) << "turned away before it rang";

        ASSERT_TRUE(moderation->unblockUser(user));
        EXPECT_FALSE(moderation->isUserBlocked(user));
        bob->control().forget();
        bob->control().command("dial", alice);
        CallEventPointer ringing;
        ASSERT_TRUE(runUntil(app.sdk, [&] { return bool(ringing = callIn(Call::State::IncomingRinging)); }))
            << bob->control().messages() << bob->log();
        closeAll(app, {ringing, refused});
        EXPECT_TRUE(runUntil(app.sdk, [&] { return bob->control().saw("CALL_CLOSED"); }))
            << bob->control().messages();
    });
}

} // namespace
