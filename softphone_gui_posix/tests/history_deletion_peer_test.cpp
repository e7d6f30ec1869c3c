// The history menus' deletion flows over the SDK's event history as a real call leaves it: alice's SDK
// (the facade, as the program holds it) registered with kamailio on 127.0.0.1 calls bob, a baresip
// phone there, twice, and each call ends. The flows then run on the program's own backend, whose
// questions are answered by pressing the boxes' buttons: "no" to deleting the calls of bob's
// conversation deletes nothing, "yes" deletes both calls and keeps the conversation; a new call and
// "yes" to deleting the conversation leave no event in it, and the completion hears true.
// The SDK's test helpers come before any Qt header: one of them has a member named "slots".
#include "../../libtessara/tests/sdk_facade_peer_test_support.h"

#include "Gui/Translation.h"
#include "Utils/MessagesUtils_Deletion.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QTimer>

namespace {

using namespace facade_peer;
using MessagesUtils::MessagingMenuAction;
using Query = Rurezizer::EventHistory::Storage::Query;

// Presses the button of the next question box whose text is `answer` (a translation key, shown as
// its text), once the box is up; the boxes seen are recorded.
void answerNextBox(const char* answer, std::vector<std::string>& asked) {
    QTimer::singleShot(0, [answer, &asked] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (box == nullptr) {
            answerNextBox(answer, asked);
            return;
        }
        asked.push_back(box->text().toStdString());
        for (QAbstractButton* button : box->buttons())
            if (button->text() == Rurezizer::translated(answer)) {
                button->click();
                return;
            }
        ADD_FAILURE() << "no button " << answer << " in " << box->text().toStdString();
        box->reject();
    });
}

std::int32_t eventsIn(const krel::string& streamKey, krel::optional<std::uint32_t> type = {}) {
    Query query;
    query.streamKey = streamKey;
    query.eventType = type;
    return facade().events->queryEvents(query, Rurezizer::Instance::Events::QueryPage()).entries.size();
}

TEST(HistoryDeletionPeer, FlowsDeleteWhatARealCallLeftOnlyAfterYes) {
    if (!baresipInstalled() || !Sip::test::have_program("kamailio"))
        GTEST_SKIP() << "baresip or kamailio is missing (scripts/install-deps.sh)";
    UsersProxy proxy;
    ASSERT_TRUE(proxy.running());
    storage_test::TempFolder home;
    sdk_test::inFreshProcess([&] {
        int argc = 1;
        char name[] = "deletion";
        char* argv[] = {name};
        QApplication application(argc, argv);
        App app(home.text(), "<config/>", aliceAccount(proxy.port()));
        ASSERT_TRUE(app.registered) << ::testing::PrintToString(app.heard.registrations);
        const auto bob = registeredPhone(app, proxy.port(), "bob");
        ASSERT_TRUE(bob);

        const auto callBob = [&] {
            CallEventPointer call = postCall(app, proxy.port(), *bob, "bob");
            EXPECT_TRUE(call);
            closeAll(app, {call});
            return call;
        };
        // The screen holds no event of its own: only the conversation's key.
        krel::string stream;
        {
            const CallEventPointer first = callBob();
            const CallEventPointer second = callBob();
            ASSERT_TRUE(first && second);
            stream = first->streamKey;
            ASSERT_FALSE(stream.empty());
            ASSERT_EQ(second->streamKey.view(), stream.view()) << "both calls are bob's conversation";
        }
        ASSERT_EQ(eventsIn(stream, 1u), 2);

        QWidget screen;
        MessagesUtils::PendingDeletionList pending;
        std::vector<std::string> asked;
        std::vector<bool> completed;
        const auto perform = [&](const MessagingMenuAction& action) {
            MessagesUtils::performHistoryDeleteAction(
                &screen, action, stream, QStringLiteral("Bob"),
                MessagesUtils::Completion([&](bool done) { completed.push_back(done); }),
                MessagesUtils::DeletionRequestId::make(), pending);
            app.sdk.pump.run_until_idle();
        };

        answerNextBox("no", asked);
        perform(MessagingMenuAction::DeleteCalls());
        EXPECT_EQ(asked.size(), 1u);
        EXPECT_EQ(eventsIn(stream, 1u), 2) << "no deletes nothing";

        answerNextBox("yes", asked);
        perform(MessagingMenuAction::DeleteCalls());
        EXPECT_EQ(asked.size(), 2u);
        EXPECT_EQ(eventsIn(stream, 1u), 0);

        ASSERT_TRUE(callBob());
        ASSERT_EQ(eventsIn(stream, 1u), 1);
        answerNextBox("no", asked);
        perform(MessagingMenuAction::DeleteThread());
        EXPECT_EQ(eventsIn(stream), 1) << "no deletes nothing";
        EXPECT_TRUE(completed.empty());
        answerNextBox("yes", asked);
        perform(MessagingMenuAction::DeleteThread());
        EXPECT_EQ(asked.size(), 4u);
        // The calls' shared stream itself stays, empty: the history makes it again at once.
        EXPECT_EQ(eventsIn(stream), 0) << str(stream.view());
        EXPECT_EQ(completed, std::vector<bool>{true});
    });
}

} // namespace
