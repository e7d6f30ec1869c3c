// The conference view off screen over a fake group: which party is marked as the loudest, the
// avatar row following the live calls, sizes for the screen height, the group's buttons reported
// with its id, mute and the single route picker; and how a party is drawn.
#include "Gui/Conferencing/ConferenceCallActionWidget.h"
#include "Gui/Translation.h"
#include "app_test_support.h"

#include "shared/EventHistory/Event.h"

#include <QFrame>
#include <QLabel>
#include <QLayout>
#include <QMenu>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

using CallEvent = Rurezizer::EventHistory::CallEvent;
using Event = Rurezizer::EventHistory::Event;

// One call of the fake group. The address behind `event` is its identity. The other values start
// as an established, live and silent call, and tests change them in place between refreshes to
// play out what happens in the group.
struct FakeCall {
    CallEvent::Pointer event;
    Call::State::Type state = Call::State::Established;
    bool alive = true;
    double energy = 0.0;
};

// Builds a call event with a single remote party. The cast relies on `Event::create` making a
// `CallEvent` for the type `Call`. The result is built from the raw pointer while `event` still
// holds the object, so the count of references has to live in the object itself.
CallEvent::Pointer callWith(const char* displayName) {
    Event::Pointer event = Event::create(Rurezizer::EventHistory::EventType::Call);
    Rurezizer::EventHistory::RemoteUser party;
    party.displayName = krel::string(displayName);
    party.transportUri = krel::string("sip:someone@127.0.0.1");
    event->remoteUsers.push_back(std::move(party));
    return CallEvent::Pointer(static_cast<CallEvent*>(event.get()));
}

// Holds the widget under test together with the state its environment reads. The callbacks capture
// the fixture and look at its fields on every call, so a test changes a field and then drives the
// widget to see the effect, without rebuilding it.
class ConferenceCallWidgetTest : public ::testing::Test {
protected:
    void SetUp() override { application.emplace(); }
    // The order matters: the widget goes first, while the calls its callbacks may still ask for
    // exist, and the application goes last because no Qt widget may outlive it.
    void TearDown() override {
        widget.reset();
        calls.clear();
        application.reset();
    }

    // Only the event is given here, so each call takes the defaults of `FakeCall`: established,
    // alive, energy 0.0.
    void addCalls(std::initializer_list<const char*> names) {
        for (const char* name : names)
            calls.push_back({callWith(name)});
    }

    // Compares event addresses, not names, so two parties with the same name stay distinct. The
    // result points into `calls` and holds only until that vector changes.
    const FakeCall* find(const CallEvent::Pointer& call) const {
        for (const FakeCall& each : calls)
            if (each.event.get() == call.get())
                return &each;
        // Null means the group no longer knows the call; the callbacks below turn that into
        // terminated, not alive or silent.
        return nullptr;
    }

    // Replaces the widget with a new one over the current fixture state. Calls that should be in
    // the first row must therefore be added before it. The reference returned is good until the
    // next `make` or the teardown.
    ConferenceCallActionWidget& make() {
        ConferenceCallActionWidget::Environment environment;
        environment.groupCalls = [this](const krel::string& id) {
            // Keeps the id the widget asked with, so a test can check that it asks for its own
            // group.
            asked.assign(id.view().begin(), id.view().end());
            CallUtils::CallList out;
            for (const FakeCall& call : calls)
                out.push_back(call.event);
            return out;
        };
        // State and liveness are separate answers: a call can still be established here while
        // `isCallAlive` says it is gone, which is what the loudest-party cases use.
        environment.callState = [this](const CallEvent::Pointer& call) {
            const FakeCall* found = find(call);
            return found ? found->state : Call::State::Terminated;
        };
        environment.isCallAlive = [this](const CallEvent::Pointer& call) {
            const FakeCall* found = find(call);
            return found != nullptr && found->alive;
        };
        environment.incomingEnergy = [this](const CallEvent::Pointer& call) {
            const FakeCall* found = find(call);
            return found ? found->energy : 0.0;
        };
        environment.isMuted = [this] { return muted; };
        // Only records the request and leaves `muted` alone. The state the microphone reports and
        // the state the widget asked for can so differ, and the mute test depends on that.
        environment.setMuted = [this](bool value) { muteRequests.push_back(value); };
        environment.isGroupOnHold = [this](const krel::string&) { return onHold; };
        environment.statusText = [](const krel::string&) { return QStringLiteral("1:05"); };
        environment.participantNames = [](const krel::string&) { return QStringLiteral("Alice Brown, Bob"); };
        environment.initials = [](const krel::string&) { return QStringLiteral("AB"); };
        // The two colours differ so that a style sheet shows which one it took: the circle's
        // background is checked against the second.
        environment.avatarColours = [](const QString&) {
            return std::pair<QString, QString>(QStringLiteral("#111111"), QStringLiteral("#222222"));
        };
        environment.participantLook = [](const CallEvent::Pointer& call) {
            ConferenceCallParticipant::Look look;
            look.displayName =
                QString::fromUtf8(Rurezizer::EventHistory::getRemoteUser(*call).displayName.view().data(),
                                  Rurezizer::EventHistory::getRemoteUser(*call).displayName.view().size());
            return look;
        };
        // Each click that reaches this adds a menu owned by the anchor button. The list keeps
        // guarded pointers, so an entry turns null once its menu is deleted.
        environment.openAudioRouteMenu = [this](QWidget* anchor) {
            auto* menu = new QMenu(anchor);
            menu->addAction(QStringLiteral("Speakers"));
            opened.push_back(menu);
            return menu;
        };
        widget.reset();
        widget.emplace(krel::string("conference-1"), std::move(environment));
        return *widget;
    }

    // The index of each marked party, in row order.
    std::vector<int> speaking() const {
        std::vector<int> out;
        for (std::size_t i = 0; i < widget->participants().size(); ++i)
            if (widget->participants()[i]->isSpeaking())
                out.push_back(static_cast<int>(i));
        return out;
    }

    std::optional<app_test::Application> application;
    std::optional<ConferenceCallActionWidget> widget;
    std::vector<FakeCall> calls;
    std::string asked;
    // What the microphone reports to the widget; clicks do not change it, only a test does.
    bool muted = false;
    bool onHold = false;
    std::vector<bool> muteRequests;
    std::vector<QPointer<QMenu>> opened;
};

// Among live calls the highest energy wins, and an equal energy further along the row takes the
// mark over. With 0.2, 0.5, 0.5 the mark lands on index 2, not 1. Silence is a tie at 0.0, so the
// last call is marked. A call that is not alive is left out before comparing: 0.9 loses to the
// live 0.1.
TEST_F(ConferenceCallWidgetTest, TheLoudestLivePartyIsMarkedAndTiesGoToTheLaterCall) {
    struct Party {
        double energy;
        bool alive;
    };
    const struct {
        const char* name;
        std::vector<Party> parties;
        std::vector<int> marked;
    } cases[] = {
        {"a tie at the top", {{0.2, true}, {0.5, true}, {0.5, true}}, {2}},
        {"the first is loudest", {{0.7, true}, {0.3, true}, {0.0, true}}, {0}},
        {"all silent: the last live call", {{0.0, true}, {0.0, true}, {0.0, true}}, {2}},
        {"a call the SDK let go is never marked", {{0.1, true}, {0.9, false}, {0.0, false}}, {0}},
        {"no live call: nobody", {{0.4, false}, {0.6, false}}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty group, and `make` below then builds a row for just these
        // parties.
        calls.clear();
        for (const Party& party : c.parties) {
            calls.push_back({callWith("Party Member")});
            calls.back().energy = party.energy;
            calls.back().alive = party.alive;
        }
        make();
        // Calling the tick directly measures the energies at once, so the test needs no running
        // timer and no waiting.
        widget->callEnergyBarRefreshTimerTicked();
        EXPECT_EQ(speaking(), c.marked);
        EXPECT_EQ(asked, "conference-1");
    }
}

// A marked party's frame is 66 wide around a 64 circle, which leaves a ring of (66 - 64) / 2 = 1
// pixel on each side; unmarked, the pair is 42 and 40. The ring's colour comes from the frame's
// style sheet, so an unmarked frame has an empty one. When the mark moves, the old speaker has to
// shrink in the same tick as the new one grows.
TEST_F(ConferenceCallWidgetTest, TheMarkMovesAsTheEnergiesChangeAndDrawsTheRing) {
    addCalls({"Alice Brown", "Bob", "Carol Dee"});
    make();
    calls[0].energy = 0.8;
    // A refresh both switches the marking on and picks the speaker, so index 0 is marked before
    // the first tick.
    widget->refresh();
    EXPECT_TRUE(widget->isMarkingSpeaker());
    ConferenceCallParticipant* first = widget->participants()[0];
    ConferenceCallParticipant* second = widget->participants()[1];
    EXPECT_EQ(speaking(), std::vector<int>{0});
    EXPECT_EQ(first->avatarFrame()->size(), QSize(66, 66));
    EXPECT_TRUE(first->avatarFrame()->styleSheet().contains(QLatin1String("#1ABC87")));
    EXPECT_EQ(first->initialsContainer()->size(), QSize(64, 64));
    EXPECT_EQ(second->avatarFrame()->size(), QSize(42, 42));
    EXPECT_TRUE(second->avatarFrame()->styleSheet().isEmpty());

    calls[1].energy = 0.9;
    widget->callEnergyBarRefreshTimerTicked();
    EXPECT_EQ(speaking(), std::vector<int>{1});
    EXPECT_EQ(first->avatarFrame()->size(), QSize(42, 42));
    EXPECT_EQ(first->initialsContainer()->size(), QSize(40, 40));
    EXPECT_EQ(second->avatarFrame()->size(), QSize(66, 66));
    // Every avatar keeps its place in the row.
    for (ConferenceCallParticipant* participant : widget->participants())
        EXPECT_EQ(participant->size(), QSize(66, 66));
}

// The row is filtered by call state, and neither a terminated nor a busy call gets a place. Those
// left keep the order of the group's list, not the order in which they became live: when Bob's
// call is established again he stands before Carol, who was in the row already.
TEST_F(ConferenceCallWidgetTest, TheRowShowsOnlyTheLiveCallsInTheGroupsOrder) {
    addCalls({"Alice Brown", "Bob", "Carol Dee"});
    // Set before the widget is made, so this checks the row the constructor builds, without a
    // refresh.
    calls[1].state = Call::State::Terminated;
    make();
    ASSERT_EQ(widget->participants().size(), 2U);
    EXPECT_EQ(widget->participants()[0]->callEvent().get(), calls[0].event.get());
    EXPECT_EQ(widget->participants()[1]->callEvent().get(), calls[2].event.get());

    calls[0].state = Call::State::Busy;
    calls[1].state = Call::State::Established;
    widget->updateParticipants();
    ASSERT_EQ(widget->participants().size(), 2U);
    EXPECT_EQ(widget->participants()[0]->callEvent().get(), calls[1].event.get());
    EXPECT_EQ(widget->participants()[1]->callEvent().get(), calls[2].event.get());
    // Counts the children in the widget tree as well as the list. No events are processed in
    // between, so the entries of the former row must have left the tree by the time
    // `updateParticipants` returns.
    EXPECT_EQ(widget->findChildren<ConferenceCallParticipant*>().size(), 2);
}

// The step lies between 719 and 720: a height of 720 still gets the large circle with a side of
// 170 and margins of 32, one pixel less gets 106 and 12. The radius has to change with the side,
// to 170 / 2 = 85 or 106 / 2 = 53, or the shape would no longer be a circle.
TEST_F(ConferenceCallWidgetTest, TheInitialsCircleFollowsTheScreenHeight) {
    const struct {
        int height;
        int side;
        int margin;
    } cases[] = {{1080, 170, 32}, {720, 170, 32}, {719, 106, 12}};
    make();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.height);
        widget->adaptToScreenHeight(c.height);
        EXPECT_EQ(widget->initialsContainer()->size(), QSize(c.side, c.side));
        QWidget* container = widget->findChild<QWidget*>(QStringLiteral("AvatarContainerWidget"));
        ASSERT_NE(container, nullptr);
        EXPECT_EQ(container->layout()->contentsMargins(), QMargins(0, c.margin, 0, c.margin));
        // Half the side makes the square a circle.
        EXPECT_TRUE(widget->initialsContainer()->styleSheet().contains(
            QStringLiteral("border-radius: %1px").arg(c.side / 2)));
        // Resizing writes the style sheet anew, so the background colour has to be in it again
        // after each height.
        EXPECT_TRUE(widget->initialsContainer()->styleSheet().contains(QLatin1String("#222222")));
    }
}

TEST_F(ConferenceCallWidgetTest, EndAndHoldAreReportedWithTheGroupAndEndStopsTheMarking) {
    addCalls({"Alice Brown", "Bob"});
    make();
    // Starts the marking. Without it the check that ending stops the marking would pass on a
    // widget that never marked anybody.
    widget->refresh();
    std::vector<std::string> reported;
    // Starts as true, so the final check also fails if the end signal never arrives.
    bool markingWhenEnded = true;
    QObject::connect(&*widget, &ConferenceCallActionWidget::conferenceCallActionWidgetOnEndCall,
                     [&](const krel::string& id) {
                         // Sampled inside the slot: the marking has to be off already when the
                         // signal goes out, not merely after the click, since a receiver may begin
                         // to take the conference down right there.
                         markingWhenEnded = widget->isMarkingSpeaker();
                         reported.push_back("end " + std::string(id.view().begin(), id.view().end()));
                     });
    QObject::connect(&*widget, &ConferenceCallActionWidget::conferenceCallActionWidgetOnHoldCall,
                     [&](const krel::string& id) {
                         reported.push_back("hold " + std::string(id.view().begin(), id.view().end()));
                     });
    QTest::mouseClick(widget->holdButton(), Qt::LeftButton);
    QTest::mouseClick(widget->endButton(), Qt::LeftButton);
    EXPECT_EQ(reported, (std::vector<std::string>{"hold conference-1", "end conference-1"}));
    EXPECT_FALSE(markingWhenEnded);
    // Ending does not switch the marking off for good; the next refresh starts it again while the
    // view still has its calls.
    widget->refresh();
    EXPECT_TRUE(widget->isMarkingSpeaker());
}

// Status text is fetched by `refresh`, not by the constructor: the label is empty at first
// although the callback already has an answer. The hold button's `selected` property is written in
// both directions, so a hold that ends elsewhere also clears it.
TEST_F(ConferenceCallWidgetTest, RefreshFollowsTheGroupsHoldAndStatus) {
    addCalls({"Alice Brown", "Bob"});
    make();
    EXPECT_EQ(widget->statusLabel()->text(), QString());
    onHold = true;
    widget->refresh();
    EXPECT_TRUE(widget->holdButton()->property("selected").toBool());
    EXPECT_EQ(widget->statusLabel()->text(), QStringLiteral("1:05"));
    EXPECT_EQ(widget->titleLabel()->toolTip(), QStringLiteral("Alice Brown, Bob"));
    EXPECT_EQ(widget->initialsLabel()->text(), QStringLiteral("AB"));
    onHold = false;
    widget->refresh();
    EXPECT_FALSE(widget->holdButton()->property("selected").toBool());
}

// Covers two ways the button changes: a click, which sets it to the state requested, and a notice
// through `MuteDelegate`, which sets it to the state announced. The tooltip names the action the
// next click would take, so it reads unmute while muted.
TEST_F(ConferenceCallWidgetTest, MuteTogglesTheMicrophoneAndFollowsMutesFromElsewhere) {
    make();
    EXPECT_FALSE(widget->muteButton()->property("selected").toBool());
    QTest::mouseClick(widget->muteButton(), Qt::LeftButton);
    EXPECT_EQ(muteRequests, std::vector<bool>{true});
    // The fake microphone still reports unmuted here, so the button shows the state just requested
    // rather than one read back.
    EXPECT_TRUE(widget->muteButton()->property("selected").toBool());
    EXPECT_EQ(widget->muteButton()->toolTip(), Rurezizer::translated("unmute_call"));

    // The notice reaches every registered MuteDelegate, the widget among them.
    bool told = false;
    MuteDelegate::forEach("MuteDelegate::onMuteChanged", [&](MuteDelegate& each) {
        each.onMuteChanged(false, static_cast<Rurezizer::Microphone::Type>(2));
        told = true;
    });
    // Makes sure at least one delegate was visited; with an empty list the loop would do nothing.
    EXPECT_TRUE(told);
    EXPECT_FALSE(widget->muteButton()->property("selected").toBool());
    EXPECT_EQ(widget->muteButton()->toolTip(), Rurezizer::translated("mute_call"));

    // Now the microphone says muted while the button, after the notice, shows unmuted. The click
    // asks for false, so it inverts what the microphone reports. Had it inverted the button, the
    // second request would have been true.
    muted = true;
    QTest::mouseClick(widget->muteButton(), Qt::LeftButton);
    EXPECT_EQ(muteRequests, (std::vector<bool>{true, false}));
}

// At most one picker is open at a time: the second click opens a new menu and drops the first, and
// `routeMenu` then gives the newer one.
TEST_F(ConferenceCallWidgetTest, ASecondRouteClickReplacesTheOpenPicker) {
    make();
    QTest::mouseClick(widget->audioRouteButton(), Qt::LeftButton);
    QTest::mouseClick(widget->audioRouteButton(), Qt::LeftButton);
    // A menu dropped with `deleteLater` goes only when its deferred delete is delivered. No event
    // loop runs here, so it is delivered by hand before the pointers are checked.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    ASSERT_EQ(opened.size(), 2U);
    EXPECT_TRUE(opened[0].isNull());
    EXPECT_FALSE(opened[1].isNull());
    EXPECT_EQ(widget->routeMenu(), opened[1].data());
}

// Takes the first letter of the first and of the last word, in upper case, skipping middle words
// and repeated blanks. A single word gives one letter. If either of the two words does not begin
// with a letter, there are no initials at all: "Alice 2nd" gives an empty string, not "A". Letters
// outside ASCII count too.
TEST(ConferenceCallParticipantTest, InitialsComeFromTheFirstAndLastWordWhenTheyAreLetters) {
    const struct {
        const char* name;
        const char* initials;
    } cases[] = {
        {"Alice Brown", "AB"},
        {"alice  brown", "AB"},
        {"Anna Maria Schmidt", "AS"},
        {"Bob", "B"},
        {"+49 30 1234", ""},
        {"Alice 2nd", ""},
        {"", ""},
        {"  ", ""},
        {"Émile Zola", "ÉZ"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ConferenceCallParticipant::letterInitials(QString::fromUtf8(c.name)).toStdString(),
                  c.initials);
    }
}

// A picture wins even when the name would give initials; without a picture the initials are shown,
// and a name that has none falls back to the default image. The initials and the avatar exclude
// each other, so just one of the two is hidden in each case.
TEST(ConferenceCallParticipantTest, APartyIsDrawnByPictureThenInitialsThenTheDefault) {
    // Declared first, as the pixmaps and widgets below need a running application and must be
    // destroyed before it.
    app_test::Application application;
    QPixmap picture(8, 8);
    picture.fill(Qt::red);
    const struct {
        const char* name;
        QPixmap picture;
        bool initialsShown;
    } cases[] = {
        {"Alice Brown", {}, true},
        {"Alice Brown", picture, false},
        {"+49 30 1234", {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ConferenceCallParticipant::Look look;
        look.displayName = QString::fromUtf8(c.name);
        look.picture = c.picture;
        look.initialsTextColour = QStringLiteral("#333333");
        ConferenceCallParticipant participant(callWith(c.name), look);
        EXPECT_EQ(!participant.initialsContainer()->isHidden(), c.initialsShown);
        EXPECT_EQ(participant.avatar()->isHidden(), c.initialsShown);
        if (c.initialsShown) {
            EXPECT_EQ(participant.initialsLabel()->text(), QStringLiteral("AB"));
            EXPECT_TRUE(participant.initialsLabel()->styleSheet().contains(QLatin1String("font-size: 18px")));
            EXPECT_TRUE(participant.initialsLabel()->styleSheet().contains(QLatin1String("#333333")));
            EXPECT_EQ(participant.initialsContainer()->size(), QSize(40, 40));
            // Speaking scales the text with the circle, from 18 to 24 pixels, and the radius
            // becomes 32, half of the enlarged 64.
            participant.setSpeaking(true);
            EXPECT_TRUE(participant.initialsLabel()->styleSheet().contains(QLatin1String("font-size: 24px")));
            EXPECT_TRUE(
                participant.initialsContainer()->styleSheet().contains(QLatin1String("border-radius: 32px")));
        } else {
            // Holds for the given picture and for the default alike: a party without initials must
            // not be left blank.
            EXPECT_FALSE(participant.avatar()->pixmap().isNull());
        }
    }
}

} // namespace

namespace {

// The call screen may outlive the SDK by a moment at exit: its conference view then has nobody to
// ask and stays empty.
TEST(ConferenceCallSdkTest, WithoutARunningSdkTheViewIsEmptyAndItsButtonsDoNothing) {
    // The parent `screen` owns the view and is declared after the application, so both widgets are
    // gone before the application is.
    app_test::Application application;
    QWidget screen;
    // No environment is passed, so the view uses its built-in one, which has to cope with every
    // question finding no SDK.
    auto* view = new ConferenceCallActionWidget(krel::string("no-such-group"), &screen);
    view->refresh();
    EXPECT_TRUE(view->participants().empty());
    QTest::mouseClick(view->muteButton(), Qt::LeftButton);
    QTest::mouseClick(view->audioRouteButton(), Qt::LeftButton);
    EXPECT_EQ(view->routeMenu(), nullptr);
    // The tick must also get through an empty row, where there is no loudest party to pick.
    view->callEnergyBarRefreshTimerTicked();
}

} // namespace
