// The active-calls list over the running SDK: calls of the test's own making in the SDK's real call
// repository (their states, hold pairs, parties and times set by the test), the model's sections
// and counts as the list builds them, and the list's rows: the buttons of a call ringing in, the
// fading, and what selecting a row asks for. The row actions are recorded, not performed. With no
// translations loaded a title is its key.
#include "call_repository_test_support.h"
#include "delegate_sdk_test_support.h"

#include "Gui/ActiveCalls/ActiveCallItemWidget.h"
#include "Gui/ActiveCalls/ActiveCallsModel.h"
#include "Gui/ActiveCalls/ActiveCallsScreen.h"
#include "Rurezizer/SoftphoneDelegate.h"

#include "shared/Call/CallBase.h"
#include "shared/Call/CallGroup.h"
#include "shared/Call/CallRedirectionManager.h"
#include "shared/Call/CallRepository.h"
#include "shared/Interface/Calls.h"
#include "shared/Interface/Rurezizer.h"

#include <QApplication>
#include <QItemSelectionModel>
#include <QLabel>
#include <QListView>
#include <QPointer>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using call_repository_test::CallUtilsSdk;
using call_repository_test::TestCall;
using call_repository_test::withSdk;
using delegate_test::str;
using Rurezizer::EventHistory::CallEvent;
using strings = std::vector<std::string>;
namespace State = Call::State;

krel::string ks(const std::string& text) {
    return krel::string(krel::string_ref(text.data(), static_cast<std::int32_t>(text.size())));
}

// A call in the repository whose event bears the time given.
TestCall& add(CallUtilsSdk& sdk, const std::string& group, State::Type state, const std::string& name, double time) {
    TestCall& call = sdk.add(group, state, name);
    call.event()->timestamp = time;
    return call;
}

// The rows as "[TITLE]" for a header and the group id for a call row.
std::string rows(const ActiveCallsModel& model) {
    std::string out;
    for (int row = 0; row < model.rowCount(); ++row) {
        const ActiveCallModelItem& item = model.itemAt(row);
        out += (out.empty() ? "" : " ") + (item.isHeader ? "[" + item.title.toStdString() + "]" : str(item.callGroupId.view()));
    }
    return out;
}

// One set of groups under every order: "late" and "early" active (the later one listed first by
// id), "conf" a conference whose first live call is held (its ended first call does not count),
// "ring" ringing in and also a forward source (ringing wins), "xfer" (added last) an established
// held call that is a transfer source (transfer wins over on hold), "trying" held yet not
// established (active),
// "over" only ended calls (neither shown nor counted).
TEST(ActiveCallsModel, SectionsFollowTheConfiguredOrderAndCountEveryLiveGroup) {
    withSdk([](CallUtilsSdk& sdk) {
        add(sdk, "a-late", State::Established, "late", 300);
        add(sdk, "b-early", State::Ringing, "early", 100);
        add(sdk, "conf", State::Terminated, "confGone", 10);
        add(sdk, "conf", State::Established, "confHeld", 50).mHold = {Call::HoldState::held, Call::HoldState::active};
        add(sdk, "conf", State::Established, "confOther", 200);
        add(sdk, "ring", State::IncomingRinging, "ringing", 400);
        add(sdk, "trying", State::Trying, "trying", 500).mHold = {Call::HoldState::active, Call::HoldState::held};
        add(sdk, "over", State::Busy, "busy", 1);
        add(sdk, "over", State::Error, "error", 2);
        sdk.settle();
        const auto manager = Rurezizer::SdkServiceHolder::get<Call::Redirection::Manager>().lock();
        ASSERT_TRUE(manager);
        manager->setForwardSource(sdk.event("ringing"));
        const bool ringingIsSource = manager->isRedirectParticipant(sdk.event("ringing"));

        const struct {
            const char* order;
            const char* rows;
            int headers;
        } cases[] = {
            {"active,onHold,incoming,transfer", "[ACTIVE] b-early a-late trying [ON HOLD] conf [INCOMING] ring", 3},
            {"incoming,active", "[INCOMING] ring [ACTIVE] b-early a-late trying", 2},
            {" onHold , active ", "[ON HOLD] conf [ACTIVE] b-early a-late trying", 2},
            {"transfer", "", 0},
            {"Active,onhold,INCOMING", "", 0},
            {"", "", 0},
            {"incoming,incoming", "[INCOMING] ring", 1},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.order);
            ActiveCallsModel::Source source = ActiveCallsModel::sdkSource();
            source.sectionOrder = [order = QString::fromLatin1(c.order)] { return order; };
            ActiveCallsModel model(source, nullptr);
            model.reloadCalls();
            EXPECT_EQ(rows(model), c.rows);
            EXPECT_EQ(model.headerCount(), c.headers);
            EXPECT_EQ(model.activeCallsCount(), 5) << "every group with a live call, shown or not";
            EXPECT_EQ(model.rowOfCallGroup(ks("ring")) == -1, std::string(c.rows).find("ring") == std::string::npos);
            EXPECT_EQ(model.rowOfCallGroup(ks("over")), -1);
            if (model.rowCount() > 0) {
                EXPECT_FALSE(model.data(model.index(0, 0), Qt::DisplayRole).isValid());
                EXPECT_TRUE(model.data(model.index(0, 0), ActiveCallsModel::entryRole).value<ActiveCallModelItem>().isHeader);
            }
        }
        EXPECT_TRUE(ringingIsSource) << "the ringing call was to be a redirect participant as well";

        // The preference itself: its default order.
        ActiveCallsModel model;
        model.reloadCalls();
        EXPECT_EQ(rows(model), "[ACTIVE] b-early a-late trying [ON HOLD] conf [INCOMING] ring");
        manager->cancelRedirect();

        // A held established call that is a transfer's source is under transfer, not on hold.
        add(sdk, "xfer", State::Established, "xfer", 600).mHold = {Call::HoldState::held, Call::HoldState::held};
        sdk.settle();
        manager->setBlindTransferSource(sdk.event("xfer"));
        ASSERT_TRUE(manager->isRedirectParticipant(sdk.event("xfer")));
        ActiveCallsModel::Source source = ActiveCallsModel::sdkSource();
        source.sectionOrder = [] { return QStringLiteral("transfer,onHold"); };
        ActiveCallsModel withTransfer(source, nullptr);
        withTransfer.reloadCalls();
        EXPECT_EQ(rows(withTransfer), "[TRANSFER] xfer [ON HOLD] conf");
        EXPECT_EQ(withTransfer.activeCallsCount(), 6);
        manager->cancelRedirect();
    });
}

// A call ringing in: its row sits under incoming with the answer and reject buttons (forward only
// where forwarding is allowed) and fades; its buttons act on that call; clicking the row asks for
// its group to be shown, selecting it from code does not; once answered it stops fading and shows
// its status line.
TEST(ActiveCallsScreen, ARingingRowAnswersRejectsForwardsAndShowsItsGroup) {
    withSdk([](CallUtilsSdk& sdk) {
        add(sdk, "talk", State::Established, "talking", 100);
        TestCall& ringing = add(sdk, "ring", State::IncomingRinging, "Ringing Party", 200);
        sdk.settle();
        for (const bool forwarding : {false, true}) {
            SCOPED_TRACE(forwarding ? "forwarding allowed" : "no forwarding");
            ringing.mState = State::IncomingRinging;
            strings asked;
            ActiveCallsScreen::Actions actions;
            actions.accept = [&](const CallEvent::Pointer& call) { asked.push_back("accept " + sdk.name(call)); return true; };
            actions.reject = [&](const CallEvent::Pointer& call) { asked.push_back("reject " + sdk.name(call)); return true; };
            actions.forward = [&](const CallEvent::Pointer& call) { asked.push_back("forward " + sdk.name(call)); return true; };
            actions.showCallGroup = [&](const krel::string& id) { asked.push_back("show " + str(id.view())); };
            actions.forwardingAllowed = [forwarding] { return forwarding; };
            ActiveCallsModel::Source source = ActiveCallsModel::sdkSource();
            source.sectionOrder = [] { return QStringLiteral("incoming,active"); };
            ActiveCallsScreen screen(source, actions);
            std::vector<std::pair<int, int>> counts;
            QObject::connect(&screen, &ActiveCallsScreen::activeCallsListViewOnActiveCallCountChanged,
                             [&](int calls, int headers) { counts.emplace_back(calls, headers); });
            screen.resize(360, 400);
            EXPECT_TRUE(screen.isHidden()) << "nothing to list before the first change";

            screen.onCallStateChanged(State::IncomingRinging, sdk.event("Ringing Party"));
            ASSERT_EQ(counts, (std::vector<std::pair<int, int>>{{2, 2}}));
            EXPECT_FALSE(screen.isHidden());
            EXPECT_EQ(rows(*screen.model()), "[INCOMING] ring [ACTIVE] talk");
            EXPECT_TRUE(screen.isPulsing());
            ActiveCallItemWidget* row = screen.rowWidget(1);
            ASSERT_NE(row, nullptr);
            screen.show();
            EXPECT_TRUE(row->pulsing());
            EXPECT_EQ(row->nameText(), QStringLiteral("Ringing Party"));
            EXPECT_EQ(row->findChild<QLabel*>(QStringLiteral("contactName"))->textFormat(), Qt::PlainText)
                << "a name from the far end is never markup";
            auto* accept = row->findChild<QPushButton*>(QStringLiteral("acceptCall"));
            auto* reject = row->findChild<QPushButton*>(QStringLiteral("rejectCall"));
            auto* forward = row->findChild<QPushButton*>(QStringLiteral("forwardCall"));
            ASSERT_TRUE(accept && reject && forward);
            EXPECT_TRUE(accept->isVisible());
            EXPECT_TRUE(reject->isVisible());
            EXPECT_EQ(forward->isVisible(), forwarding);
            ASSERT_NE(screen.rowWidget(3), nullptr);
            EXPECT_FALSE(screen.rowWidget(3)->pulsing()) << "the established call does not fade";

            // The ringing row fades between the bounds while its neighbour stays opaque.
            screen.pulseStepForTest();
            EXPECT_TRUE(row->detailsOpacityEnabled());
            EXPECT_NEAR(row->detailsOpacity(), ActiveCallsScreen::pulseMaximum - ActiveCallsScreen::pulseStep, 1e-9);
            for (int step = 0; step < 20; ++step)
                screen.pulseStepForTest();
            EXPECT_GE(screen.pulseOpacity(), ActiveCallsScreen::pulseMinimum);
            EXPECT_LE(screen.pulseOpacity(), ActiveCallsScreen::pulseMaximum);
            EXPECT_FALSE(screen.rowWidget(3)->detailsOpacityEnabled());

            QTest::mouseClick(accept, Qt::LeftButton);
            QTest::mouseClick(reject, Qt::LeftButton);
            if (forwarding)
                QTest::mouseClick(forward, Qt::LeftButton);
            strings expected{"accept Ringing Party", "reject Ringing Party"};
            if (forwarding)
                expected.push_back("forward Ringing Party");
            EXPECT_EQ(asked, expected);
            asked.clear();

            // From code: current, not shown. By hand: shown.
            screen.selectCallGroup(ks("talk"));
            EXPECT_EQ(str(screen.currentCallGroupId().view()), "talk");
            EXPECT_TRUE(asked.empty());
            screen.listView()->selectionModel()->select(screen.model()->index(0, 0), QItemSelectionModel::ClearAndSelect);
            EXPECT_EQ(str(screen.currentCallGroupId().view()), "talk") << "a header changes nothing";
            screen.listView()->selectionModel()->select(screen.model()->index(1, 0), QItemSelectionModel::ClearAndSelect);
            EXPECT_EQ(asked, strings{"show ring"});
            screen.clearCallSelection();
            EXPECT_TRUE(screen.currentCallGroupId().empty());
            EXPECT_EQ(asked, strings{"show ring"});

            // Answered: a new state for the group rebuilds the rows; nothing rings, so no fading.
            ringing.mState = State::Established;
            screen.setCurrentCallGroupId(ks("talk"));
            screen.onCallStateChanged(State::Established, sdk.event("Ringing Party"));
            EXPECT_FALSE(screen.isPulsing());
            EXPECT_EQ(rows(*screen.model()), "[ACTIVE] talk ring");
            EXPECT_EQ(str(screen.currentCallGroupId().view()), "talk") << "the current group's row is selected again";
            EXPECT_TRUE(screen.listView()->selectionModel()->isRowSelected(1, QModelIndex()));
            ActiveCallItemWidget* answered = screen.rowWidget(2);
            ASSERT_NE(answered, nullptr);
            EXPECT_FALSE(answered->pulsing());
            EXPECT_FALSE(answered->findChild<QPushButton*>(QStringLiteral("acceptCall"))->isVisible());
            EXPECT_FALSE(answered->stateText().isEmpty());
            EXPECT_EQ(asked, strings{"show ring"}) << "a rebuild's reselection asks for nothing";

            // The same state again for the current group changes nothing.
            const std::size_t before = counts.size();
            screen.onCallStateChanged(State::Established, sdk.event("talking"));
            EXPECT_EQ(counts.size(), before);
        }
    });
}

// The row widget of a group, or null when it has no row.
ActiveCallItemWidget* rowOf(const ActiveCallsScreen& screen, const std::string& group) {
    return screen.rowWidget(screen.model()->rowOfCallGroup(ks(group)));
}

// A row's answer and reject buttons.
QWidget* buttons(ActiveCallItemWidget* row) {
    return row->findChild<QWidget*>(QStringLiteral("CallActionButtonsContainerWidget"));
}

// Every row widget the list holds, those on their way out included: one per shown group, no more.
int rowWidgetCount(const ActiveCallsScreen& screen) {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return static_cast<int>(screen.listView()->viewport()->findChildren<ActiveCallItemWidget*>().size());
}

// A row is its group's for as long as the group lives: across state changes, moves between
// sections and other groups coming and going it keeps its widget (and its selection), shows its
// group's present state, and only the rows of groups that end go. "pair" rings in behind an
// established call of its own: when that call ends the same row turns into a ringing one.
TEST(ActiveCallsScreen, RowsStayWithTheirGroupsWhileCallsChangeComeAndGo) {
    withSdk([](CallUtilsSdk& sdk) {
        TestCall& talk = add(sdk, "talk", State::Established, "Talking Party", 100);
        TestCall& ring = add(sdk, "ring", State::IncomingRinging, "Ringing Party", 200);
        TestCall& out = add(sdk, "out", State::Trying, "Called Party", 300);
        TestCall& pairFirst = add(sdk, "pair", State::Established, "Pair First", 400);
        add(sdk, "pair", State::IncomingRinging, "Pair Second", 500);
        sdk.settle();
        strings shown;
        ActiveCallsScreen::Actions actions;
        actions.forwardingAllowed = [] { return false; };
        actions.showCallGroup = [&](const krel::string& id) { shown.push_back(str(id.view())); };
        ActiveCallsModel::Source source = ActiveCallsModel::sdkSource();
        source.sectionOrder = [] { return QStringLiteral("active,onHold,incoming"); };
        ActiveCallsScreen screen(source, actions);
        screen.resize(360, 600);
        const auto header = [&](int row) { return QPointer<QWidget>(screen.listView()->indexWidget(screen.model()->index(row, 0))); };
        const auto selectedRows = [&] {
            std::string outRows;
            for (int row = 0; row < screen.model()->rowCount(); ++row)
                if (screen.listView()->selectionModel()->isRowSelected(row, QModelIndex()))
                    outRows += std::to_string(row);
            return outRows;
        };

        screen.onCallStateChanged(State::IncomingRinging, sdk.event("Ringing Party"));
        ASSERT_EQ(rows(*screen.model()), "[ACTIVE] talk out pair [INCOMING] ring");
        const QPointer<ActiveCallItemWidget> talkRow = rowOf(screen, "talk");
        const QPointer<ActiveCallItemWidget> ringRow = rowOf(screen, "ring");
        const QPointer<ActiveCallItemWidget> outRow = rowOf(screen, "out");
        const QPointer<ActiveCallItemWidget> pairRow = rowOf(screen, "pair");
        const QPointer<QWidget> activeHeader = header(0);
        const QPointer<QWidget> incomingHeader = header(4);
        ASSERT_TRUE(talkRow && ringRow && outRow && pairRow && activeHeader && incomingHeader);
        EXPECT_EQ(rowWidgetCount(screen), 4);
        EXPECT_FALSE(buttons(ringRow)->isHidden());
        EXPECT_FALSE(pairRow->findChild<QLabel*>(QStringLiteral("returnToCallNotif"))->isHidden());
        screen.selectCallGroup(ks("talk"));
        EXPECT_EQ(selectedRows(), "1");

        // Answered: the row moves from incoming to active with its widget, which drops its buttons;
        // the incoming header goes with its last row; the selection stays on talk.
        ring.mState = State::Established;
        screen.onCallStateChanged(State::Established, sdk.event("Ringing Party"));
        EXPECT_EQ(rows(*screen.model()), "[ACTIVE] talk ring out pair");
        EXPECT_EQ(rowOf(screen, "ring"), ringRow.data());
        EXPECT_EQ(rowOf(screen, "talk"), talkRow.data());
        EXPECT_EQ(header(0), activeHeader);
        EXPECT_FALSE(ringRow->pulsing());
        EXPECT_TRUE(buttons(ringRow)->isHidden());
        EXPECT_FALSE(ringRow->stateText().isEmpty());
        EXPECT_EQ(selectedRows(), "1");
        EXPECT_TRUE(talkRow->property("selected").toBool());
        EXPECT_EQ(rowWidgetCount(screen), 4);
        EXPECT_TRUE(incomingHeader.isNull()) << "the emptied section's header is gone";

        // Held: talk moves below under on hold; the selection follows the group it is on, not the row.
        screen.selectCallGroup(ks("ring"));
        talk.mHold = {Call::HoldState::held, Call::HoldState::active};
        screen.onCallStateChanged(State::Established, sdk.event("Talking Party"));
        EXPECT_EQ(rows(*screen.model()), "[ACTIVE] ring out pair [ON HOLD] talk");
        EXPECT_EQ(rowOf(screen, "talk"), talkRow.data());
        EXPECT_EQ(selectedRows(), "1");
        EXPECT_EQ(str(screen.currentCallGroupId().view()), "ring");
        EXPECT_FALSE(talkRow->property("selected").toBool());

        // out ends: its row and widget go, the others stay as they were.
        out.mState = State::Terminated;
        screen.onCallStateChanged(State::Terminated, sdk.event("Called Party"));
        EXPECT_EQ(rows(*screen.model()), "[ACTIVE] ring pair [ON HOLD] talk");
        EXPECT_EQ(rowWidgetCount(screen), 3);
        EXPECT_TRUE(outRow.isNull());
        EXPECT_EQ(rowOf(screen, "ring"), ringRow.data());
        EXPECT_EQ(selectedRows(), "1") << "an ended neighbour leaves the selection where it was";

        // pair's established call ends: its ringing call stands for it now, in the same widget.
        pairFirst.mState = State::Terminated;
        screen.onCallStateChanged(State::Terminated, sdk.event("Pair First"));
        EXPECT_EQ(rows(*screen.model()), "[ACTIVE] ring [ON HOLD] talk [INCOMING] pair");
        EXPECT_EQ(rowOf(screen, "pair"), pairRow.data());
        EXPECT_TRUE(pairRow->pulsing());
        EXPECT_FALSE(buttons(pairRow)->isHidden());
        EXPECT_TRUE(pairRow->findChild<QLabel*>(QStringLiteral("returnToCallNotif"))->isHidden())
            << "a ringing row offers its buttons, not the way back to a call";
        EXPECT_TRUE(screen.isPulsing());

        // The selected group ends: nothing is selected (the view's neighbour pick is undone) and no
        // other group is asked for; the rest stay.
        ring.mState = State::Terminated;
        screen.onCallStateChanged(State::Terminated, sdk.event("Ringing Party"));
        EXPECT_EQ(rows(*screen.model()), "[ON HOLD] talk [INCOMING] pair");
        EXPECT_EQ(selectedRows(), "");
        EXPECT_TRUE(shown.empty());
        EXPECT_FALSE(talkRow->property("selected").toBool());
        EXPECT_EQ(rowOf(screen, "talk"), talkRow.data());
        EXPECT_EQ(rowWidgetCount(screen), 2);
        EXPECT_TRUE(ringRow.isNull());
    });
}

} // namespace
