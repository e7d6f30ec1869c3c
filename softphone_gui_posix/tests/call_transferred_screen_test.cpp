// The screen shown after a transfer: both parties from the flow and the close after its time, an
// immediate close (logged) when the flow lacks a party, the closed flag a host checks before showing
// it, and the participants' widths and pictures by the screen's width.
#include "app_test_support.h"

#include "Gui/Call/CallTransferred/CallTransferParticipant.h"
#include "Gui/Call/CallTransferred/CallTransferredScreen.h"
#include "shared/EventHistory/Event.h"

#include <gtest/gtest.h>

#include <QFrame>
#include <QLabel>
#include <QResizeEvent>
#include <QSignalSpy>
#include <QTimer>

#include <string>
#include <utility>
#include <vector>

namespace {

using Rurezizer::EventHistory::CallEvent;
using Rurezizer::EventHistory::Event;
using Rurezizer::EventHistory::EventType;
using CallEventPointer = CallEvent::Pointer;

CallEventPointer callWith(const char* displayName, const char* uri) {
    Event::Pointer event = Event::create(EventType::Call);
    Rurezizer::EventHistory::RemoteUser party;
    party.displayName = krel::string(displayName);
    party.transportUri = krel::string(uri);
    event->remoteUsers.push_back(std::move(party));
    return CallEventPointer(static_cast<CallEvent*>(event.get()));
}

class CallTransferredScreenTest : public ::testing::Test {
protected:
    CallTransferredScreen::Environment environment() {
        CallTransferredScreen::Environment e;
        e.transferParties = [this] { return std::pair(source, target); };
        return e;
    }

    app_test::Application application;
    CallEventPointer source = callWith("Alice Smith", "sip:alice@example.org");
    CallEventPointer target = callWith("", "+49 (30) 1234-56");
};

TEST_F(CallTransferredScreenTest, BothPartiesAreShownUntilTheTimeIsUpAndTheCloseComesOnce) {
    CallTransferredScreen screen(environment());
    QSignalSpy closed(&screen, &CallTransferredScreen::callTransferredScreenOnClose);
    EXPECT_TRUE(screen.isClosed()) << "nothing to show before the first refresh";
    screen.refresh();
    EXPECT_FALSE(screen.isClosed());
    EXPECT_EQ(closed.count(), 0);
    EXPECT_TRUE(screen.closeTimer()->isActive());
    EXPECT_EQ(screen.closeTimer()->interval(), 3000);

    CallTransferParticipant* left = screen.transferredParticipant();
    CallTransferParticipant* right = screen.targetParticipant();
    EXPECT_EQ(left->displayName(), QStringLiteral("Alice Smith"));
    EXPECT_EQ(left->number(), QStringLiteral("sip:alice@example.org"));
    EXPECT_EQ(left->initialsLabel()->text(), QStringLiteral("AS"));
    EXPECT_FALSE(left->initialsContainer()->isHidden());
    EXPECT_TRUE(left->avatar()->isHidden());
    // A number is reduced to its dial characters; without a name the plain avatar shows.
    EXPECT_EQ(right->number(), QStringLiteral("+4930123456"));
    EXPECT_EQ(right->titleLabel()->text(), QString());
    EXPECT_TRUE(right->initialsContainer()->isHidden());
    EXPECT_FALSE(right->avatar()->isHidden());
    EXPECT_EQ(right->numberLabel()->toolTip(), right->number());

    // A second refresh while showing fills again and starts the time again.
    source = callWith("Bob", "sip:bob@example.org");
    screen.refresh();
    EXPECT_EQ(left->initialsLabel()->text(), QStringLiteral("B"));
    EXPECT_TRUE(screen.closeTimer()->isActive());

    screen.onCloseTimeout();
    EXPECT_EQ(closed.count(), 1);
    EXPECT_TRUE(screen.isClosed());
    EXPECT_FALSE(screen.closeTimer()->isActive()) << "the close comes once";
}

TEST_F(CallTransferredScreenTest, AHostRefreshingFromTheCloseSignalGetsItsFullTimeAgain) {
    CallTransferredScreen screen(environment());
    int closes = 0;
    QObject::connect(&screen, &CallTransferredScreen::callTransferredScreenOnClose, [&] {
        if (++closes == 1)
            screen.refresh();
    });
    screen.refresh();
    screen.onCloseTimeout();
    EXPECT_EQ(closes, 1);
    EXPECT_TRUE(screen.closeTimer()->isActive());
    EXPECT_FALSE(screen.isClosed());
}

TEST_F(CallTransferredScreenTest, AFlowWithoutBothPartiesClosesBeforeRefreshReturnsAndSaysWhichIsMissing) {
    struct {
        const char* name;
        bool source, target;
    } cases[] = {
        {"only the target", false, true},
        {"only the source", true, false},
        {"neither", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CallTransferredScreen::Environment e;
        const CallEventPointer s = c.source ? source : CallEventPointer();
        const CallEventPointer t = c.target ? target : CallEventPointer();
        e.transferParties = [s, t] { return std::pair(s, t); };
        CallTransferredScreen screen(e);
        bool closedInside = false;
        QObject::connect(&screen, &CallTransferredScreen::callTransferredScreenOnClose,
                         [&] { closedInside = true; });
        app_test::LogCapture log;
        screen.refresh();
        EXPECT_TRUE(closedInside);
        EXPECT_TRUE(screen.isClosed()) << "the host must not show it after this refresh";
        EXPECT_FALSE(screen.closeTimer()->isActive());
        ASSERT_EQ(application.deliverLog(log), 0);
        const auto entries = log.matching("One of the two parties is not properly set");
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].level, static_cast<std::int32_t>(krel::incident::level::info));
    }
}

TEST_F(CallTransferredScreenTest, ParticipantsTakeFortyPercentOfANarrowScreenAndTheirPicturesFollow) {
    struct {
        int screenWidth, participantWidth;
    } screens[] = {{599, 239}, {600, 240}, {900, 240}, {400, 160}};
    CallTransferredScreen screen(environment());
    screen.refresh();
    for (const auto& c : screens) {
        SCOPED_TRACE(c.screenWidth);
        EXPECT_EQ(CallTransferredScreen::participantWidth(c.screenWidth), c.participantWidth);
        QResizeEvent resize(QSize(c.screenWidth, 596), screen.size());
        QCoreApplication::sendEvent(&screen, &resize);
        EXPECT_EQ(screen.transferredParticipant()->minimumWidth(), c.participantWidth);
        EXPECT_EQ(screen.targetParticipant()->maximumWidth(), c.participantWidth);
    }
    struct {
        int width, side, radius;
    } pictures[] = {{240, 192, 96}, {200, 160, 80}, {239, 191, 95}};
    CallTransferParticipant* participant = screen.transferredParticipant();
    for (const auto& p : pictures) {
        SCOPED_TRACE(p.width);
        participant->setFixedWidth(p.width);
        QResizeEvent resize(QSize(p.width, 350), participant->size());
        QCoreApplication::sendEvent(participant, &resize);
        EXPECT_EQ(participant->pictureFrame()->size(), QSize(p.side, p.side));
        EXPECT_EQ(participant->initialsContainer()->size(), QSize(p.side, p.side));
        EXPECT_TRUE(participant->initialsContainer()->styleSheet().contains(
            QStringLiteral("border-radius: %1px;").arg(p.radius)))
            << participant->initialsContainer()->styleSheet().toStdString();
    }
}

TEST(CallTransferParticipant, LetterInitialsComeFromTheFirstTwoWordsThatBeginWithALetter) {
    struct {
        const char* name;
        const char* initials;
    } cases[] = {
        {"Alice Smith", "AS"}, {"alice", "A"},       {"Ana Maria Lopez", "AM"}, {"  élodie   durand ", "ÉD"},
        {"1234", ""},          {"Alice 2nd", ""},    {"", ""},                  {"+49 30 1234", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CallTransferParticipant::letterInitials(QString::fromUtf8(c.name)), QString::fromUtf8(c.initials));
    }
}

} // namespace
