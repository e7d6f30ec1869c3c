// The call screen's bottom banner: the rules that decide its buttons, as a table; the banner off
// screen with a recording environment (which buttons show, the rows' widths, what each action asks
// for and when it refuses); and the banner over a call screen and the running SDK's redirection
// manager.
#include "Gui/Call/CallProgress/CallActionsBottomBanner.h"
#include "Gui/Call/CallProgress/CallActionsBottomBannerRules.h"
#include "Gui/Call/CallProgress/CallProgressBase.h"
#include "Gui/Common/CallActionToolButton.h"
#include "Gui/Common/ElidedLabel/ElidedLabel.h"
#include "app_test_support.h"
#include "call_repository_test_support.h"

#include "shared/Call/CallRedirectionManager.h"

#include <QAction>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Call::Redirection::AttendedTransferCapability;
using Call::Redirection::RedirectState;
using Call::Redirection::RedirectType;
using CallActionRules::FeatureLevel;
using CallActionRules::Situation;
using Rurezizer::EventHistory::CallEvent;
using Action = CallActionsBottomBanner::Action;
using strings = std::vector<std::string>;
namespace State = Call::State;

// The shown default buttons, in row order.
std::string shown(const CallActionRules::Buttons& b) {
    // The order of this table, not anything in Buttons, sets the order of the words in the result.
    // An expected string must therefore name its buttons in this sequence, or a correct decision
    // would still compare unequal.
    const std::pair<bool, const char*> names[] = {
        {b.dtmf, "dtmf"},
        {b.acceptTransfer, "accept"},
        {b.rejectTransfer, "reject"},
        {b.completeAttendedTransfer, "complete"},
        {b.cancelRedirect, "cancel"},
        {b.join, "join"},
        {b.split, "split"},
        {b.addCall, "add"},
        {b.attendedTransfer, "attend"},
        {b.blindTransfer, "blind"},
    };
    std::string out;
    // A space goes in front of a name once out holds something, so dtmf and addCall together give
    // "dtmf add", and a decision that shows no button gives the empty string.
    for (const auto& [on, name] : names)
        if (on)
            out += (out.empty() ? "" : " ") + std::string(name);
    return out;
}

// One established call of its own, nothing in flight, which the manager lets be blind transferred
// and, with no other call, attended transferred to a new call.
Situation single() {
    // Fields not set here keep the defaults of Situation, so a row that depends on another field
    // has to set it itself.
    Situation s;
    s.liveCallsInGroup = 1;
    s.liveGroups = 1;
    s.firstCallState = State::Established;
    s.establishedCallInGroup = true;
    s.ringingOrEstablishedCall = true;
    s.blindTransferPossible = true;
    s.attendedTransferCapability = AttendedTransferCapability::NewCall();
    return s;
}

// Starts from single() and lets change overwrite fields in place before the copy is returned, so
// each row states just its difference from the plain one-call case. A field the row leaves alone
// keeps the value from single(), for example blindTransferPossible stays true, and that matters
// when reading the expected buttons.
template <class Change> Situation single(Change change) {
    Situation s = single();
    change(s);
    return s;
}

// Each row feeds one level and one situation to decide and compares the complete list of buttons,
// so a button too many fails as surely as a missing one. Rows that differ in a single field or in
// the level alone are the ones that show what a button depends on.
TEST(CallActionRules, ButtonsFollowTheLevelTheGroupAndTheRedirect) {
    const struct {
        const char* name;
        FeatureLevel level;
        Situation situation;
        const char* buttons;
    } cases[] = {
        {"no call", FeatureLevel::full, Situation{}, "dtmf"},
        {"single, full", FeatureLevel::full, single(), "dtmf add attend blind"},
        {"single, another group live", FeatureLevel::full, single([](Situation& s) {
             // The second live group is what brings join. Attend is offered for Direct here just
             // as it is for NewCall in the row above.
             s.liveGroups = 2;
             s.attendedTransferCapability = AttendedTransferCapability::Direct();
         }),
         "dtmf join add attend blind"},
        {"single, no_transfer", FeatureLevel::no_transfer, single([](Situation& s) { s.liveGroups = 2; }),
         "dtmf join add"},
        {"single, basic", FeatureLevel::basic, single([](Situation& s) { s.liveGroups = 2; }), "dtmf"},
        {"single, the manager allows no transfer", FeatureLevel::full, single([](Situation& s) {
             // Both transfer buttons go although the level is full: the level permits them, but
             // the manager's answer has to agree.
             s.blindTransferPossible = false;
             s.attendedTransferCapability = AttendedTransferCapability::NotAvailable();
         }),
         "dtmf add"},
        {"conference of three, another group live", FeatureLevel::full, single([](Situation& s) {
             // Three live calls make the group a conference, which brings split.
             // blindTransferPossible is still true from single(), yet blind is not expected, so a
             // conference gets no blind transfer button whatever that field says.
             s.liveCallsInGroup = 3;
             s.liveGroups = 2;
             s.attendedTransferCapability = AttendedTransferCapability::NotAvailable();
         }),
         "dtmf join split add"},
        {"conference alone, attended transfer possible", FeatureLevel::no_transfer, single([](Situation& s) {
             // The level wins over the capability: Direct would allow an attended transfer, but
             // no_transfer keeps attend away. liveGroups is still 1, hence no join.
             s.liveCallsInGroup = 2;
             s.attendedTransferCapability = AttendedTransferCapability::Direct();
         }),
         "dtmf split add"},
        {"conference with a transfer target", FeatureLevel::full, single([](Situation& s) {
             // The same situation as the row before at the full level, and attend appears. It
             // stands beside add and split, and blind is still left out.
             s.liveCallsInGroup = 2;
             s.attendedTransferCapability = AttendedTransferCapability::Direct();
         }),
         "dtmf split add attend"},
        // No conference on a basic account: the single-call rules, which offer it nothing.
        {"conference, basic", FeatureLevel::basic, single([](Situation& s) {
             // Two calls and two groups would bring split and join at a higher level, so this row
             // shows that basic stops both.
             s.liveCallsInGroup = 2;
             s.liveGroups = 2;
         }),
         "dtmf"},
        {"transfer offered", FeatureLevel::full, single([](Situation& s) { s.transferOffered = true; }),
         "dtmf accept reject attend"},
        {"transfer offered, no_transfer", FeatureLevel::no_transfer,
         single([](Situation& s) { s.transferOffered = true; }), "dtmf add"},
        {"ringing in, another call live", FeatureLevel::full, single([](Situation& s) {
             // An incoming call that still rings has no keypad button, unlike the outgoing call in
             // the Trying rows further down. Join remains, since another group is live and a call
             // is ringing or established.
             s.firstCallState = State::IncomingRinging;
             s.establishedCallInGroup = false;
             s.liveGroups = 2;
             s.attendedTransferCapability = AttendedTransferCapability::NotAvailable();
             s.blindTransferPossible = false;
         }),
         "join"},
        {"ignored, alone", FeatureLevel::full, single([](Situation& s) {
             // blindTransferPossible stays true from single() here, yet nothing is expected: an
             // ignored call with no established call in its group gets no button, not even the
             // keypad.
             s.firstCallState = State::IncomingIgnored;
             s.establishedCallInGroup = false;
             s.ringingOrEstablishedCall = false;
             s.attendedTransferCapability = AttendedTransferCapability::NotAvailable();
         }),
         ""},
        {"dialling out, another call live", FeatureLevel::full, single([](Situation& s) {
             // ringingOrEstablishedCall keeps its true from single(), and with two live groups
             // that gives join. Add and blind are absent because the group has no established
             // call, although blindTransferPossible is still true.
             s.firstCallState = State::Trying;
             s.establishedCallInGroup = false;
             s.liveGroups = 2;
             s.attendedTransferCapability = AttendedTransferCapability::NotAvailable();
         }),
         "dtmf join"},
        {"dialling out, no call rings or talks", FeatureLevel::full, single([](Situation& s) {
             s.firstCallState = State::Trying;
             s.establishedCallInGroup = false;
             // This is the one field that differs in effect from the row above: with two live
             // groups but no call ringing or established, join goes and the keypad is left alone.
             s.ringingOrEstablishedCall = false;
             s.liveGroups = 2;
             s.attendedTransferCapability = AttendedTransferCapability::NotAvailable();
         }),
         "dtmf"},
        {"blind transfer waits for its target", FeatureLevel::full, single([](Situation& s) {
             // While a redirect waits, cancel takes the place of add, attend and blind. Join stays
             // because another group is live, so the user can still join the calls instead of
             // finishing the transfer.
             s.redirectState = RedirectState::SourceAssigned();
             s.redirectType = RedirectType::BlindTransfer();
             s.liveGroups = 2;
         }),
         "dtmf cancel join"},
        {"attended transfer with its target", FeatureLevel::full, single([](Situation& s) {
             // Complete needs both an assigned target and the attended type. The next row has the
             // same state with the blind type and offers cancel without complete.
             s.redirectState = RedirectState::TargetAssigned();
             s.redirectType = RedirectType::AttendedTransfer();
         }),
         "dtmf complete cancel"},
        {"blind transfer with its target", FeatureLevel::full, single([](Situation& s) {
             s.redirectState = RedirectState::TargetAssigned();
             s.redirectType = RedirectType::BlindTransfer();
         }),
         "dtmf cancel"},
        {"attended transfer waits, basic", FeatureLevel::basic, single([](Situation& s) {
             // A waiting redirect on a basic account brings neither cancel nor join, even with a
             // second live group.
             s.redirectState = RedirectState::SourceAssigned();
             s.redirectType = RedirectType::AttendedTransfer();
             s.liveGroups = 2;
         }),
         "dtmf"},
        {"a redirect waits, no_transfer: the idle rules", FeatureLevel::no_transfer, single([](Situation& s) {
             // At this level the redirect state does not change the outcome: "dtmf add" is the
             // same answer an idle single call gets, and cancel is not offered.
             s.redirectState = RedirectState::SourceAssigned();
             s.redirectType = RedirectType::BlindTransfer();
         }),
         "dtmf add"},
        {"in progress", FeatureLevel::full, single([](Situation& s) {
             // A transfer under way empties the row completely at the full level, the keypad
             // included, and the second live group does not bring join back.
             s.redirectState = RedirectState::InProgress();
             s.redirectType = RedirectType::BlindTransfer();
             s.liveGroups = 2;
         }),
         ""},
        {"in progress with a transfer offered", FeatureLevel::full, single([](Situation& s) {
             // An offer still has to be answerable during a transfer, so accept, reject and the
             // keypad return. Attend, which the idle offer row shows, stays away.
             s.redirectState = RedirectState::InProgress();
             s.transferOffered = true;
         }),
         "dtmf accept reject"},
        {"in progress, no_transfer", FeatureLevel::no_transfer,
         single([](Situation& s) { s.redirectState = RedirectState::InProgress(); }), "dtmf add"},
        {"after a failed transfer", FeatureLevel::full, single([](Situation& s) {
             // Failed counts as idle. The result equals that of "single, full", so the user can
             // try again at once, and the leftover redirect type has no effect.
             s.redirectState = RedirectState::Failed();
             s.redirectType = RedirectType::BlindTransfer();
         }),
         "dtmf add attend blind"},
    };
    // EXPECT_EQ does not stop the loop, so one run reports every failing row, and the trace puts
    // the row's name in each message.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(shown(CallActionRules::decide(c.level, c.situation).buttons), c.buttons);
    }
}

// Checks the part of the decision that concerns the record and window buttons. The level is full
// throughout, because the rows vary the group and the recording fields, not the account.
TEST(CallActionRules, TopBannerButtonsFollowTheGroupAndRecording) {
    const struct {
        const char* name;
        Situation situation;
        // An empty optional means that the decision has no opinion and the button keeps the
        // visibility it has. True and false ask for it to be shown or hidden, so nullopt and false
        // are different expectations.
        std::optional<bool> record;
        std::optional<bool> switchToWindow;
        bool disabled;
        bool selected;
    } cases[] = {
        {"no call: record greyed, nothing else touched", Situation{}, std::nullopt, std::nullopt, true,
         false},
        {"established, recording", single([](Situation& s) { s.recording = true; }), true, true, false, true},
        {"recording not offered", single([](Situation& s) { s.recordingForbidden = true; }), false, true,
         false, false},
        {"ringing in", single([](Situation& s) { s.firstCallState = State::IncomingTrying; }), false, false,
         false, false},
        // A conference keeps its window button as it is.
        {"conference", single([](Situation& s) { s.liveCallsInGroup = 2; }), true, std::nullopt, false,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const CallActionRules::Outcome out = CallActionRules::decide(FeatureLevel::full, c.situation);
        EXPECT_EQ(out.recordVisible, c.record);
        EXPECT_EQ(out.switchToWindowVisible, c.switchToWindow);
        EXPECT_EQ(out.recordDisabled, c.disabled);
        // recordSelected is compared just for groups that have a call. The first row has none, so
        // the false it lists for selected is a filler and does not claim anything.
        if (c.situation.liveCallsInGroup > 0) {
            EXPECT_EQ(out.recordSelected, c.selected);
        }
    }
}

// ---- the banner with a recording environment

CallEvent::Pointer makeCall(const char* name, std::uint32_t id) {
    // Builds the event through the general factory and then fills in the one remote party from
    // which the fixture's name() reads the display name.
    Rurezizer::EventHistory::Event::Pointer event =
        Rurezizer::EventHistory::Event::create(Rurezizer::EventHistory::EventType::Call);
    Rurezizer::EventHistory::RemoteUser party;
    party.displayName = krel::string(name);
    party.transportUri = krel::string("sip:" + std::string(name) + "@127.0.0.1");
    event->remoteUsers.push_back(std::move(party));
    // The id alone, without the live-event map: nothing here is stored.
    event->eventId = id;
    // The cast is unchecked and relies on create having built a CallEvent for EventType::Call. The
    // new Pointer is made while event still holds the object, so the object is alive throughout
    // the hand-over.
    return CallEvent::Pointer(static_cast<CallEvent*>(event.get()));
}

// The fields below stand in for the state of the application. The callbacks made in make() read
// them at the moment the banner asks, so a test changes a field and then refreshes or clicks,
// without building a new banner. What the banner asks for ends up in log in the order of the
// calls.
class BannerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Qt needs an application object before the first widget is made, so this comes ahead of
        // whatever make() builds.
        application.emplace();
        bob = makeCall("Bob", 11);
        carol = makeCall("Carol", 12);
        dave = makeCall("Dave", 13);
        // All three calls start out established, whether or not a test puts them into groupCalls.
        // The keys are raw pointers, which stay valid because bob, carol and dave hold the events
        // for the life of the fixture.
        states = {{bob.get(), State::Established},
                  {carol.get(), State::Established},
                  {dave.get(), State::Established}};
    }
    // Undoes make() and SetUp() in reverse. The banner was built on the screen, so it goes first,
    // and both widgets must be gone before the application object is.
    void TearDown() override {
        banner.reset();
        screen.reset();
        application.reset();
    }

    // Gives the log a readable name for a call. A null call becomes "none" instead of being
    // dereferenced, so a callback given no call shows up in the log as a mismatch and does not
    // crash the test.
    std::string name(const CallEvent::Pointer& call) const {
        return call ? std::string(call->remoteUsers.front().displayName.view().begin(),
                                  call->remoteUsers.front().displayName.view().end())
                    : "none";
    }

    // Builds screen and banner over callbacks that answer from the fixture's fields. It has to run
    // before click() or shownButtons(), which dereference banner. Most fields may change
    // afterwards, but screenWidth is read once, here.
    CallActionsBottomBanner& make() {
        CallActionsBottomBanner::Environment e;
        // Answers for the group "g" alone, the id that host.callGroupId returns below. Any other
        // id gets an empty list, so a banner that asked for the wrong group would look like one
        // without calls.
        e.groupCalls = [this](const krel::string& group) {
            CallUtils::CallList out;
            if (group.view() == krel::string_ref("g"))
                for (const CallEvent::Pointer& call : groupCalls)
                    out.push_back(call);
            return out;
        };
        e.liveGroupCount = [this] { return liveGroups; };
        // A call that is not in the map, a null one included, counts as terminated, so it is
        // treated as over and not as live.
        e.callState = [this](const CallEvent::Pointer& call) {
            const auto found = states.find(call.get());
            return found == states.end() ? State::Terminated : found->second;
        };
        // The group id is not looked at, since groupCalls is the one group the fixture knows.
        e.hasEstablishedCallInGroup = [this](const krel::string&) {
            for (const CallEvent::Pointer& call : groupCalls)
                if (states[call.get()] == State::Established)
                    return true;
            return false;
        };
        e.hasRingingOrEstablishedCall = [] { return true; };
        // Searches bob, carol and dave rather than groupCalls, because a transfer target belongs
        // to another group. An ended call gives a null pointer, which is how a menu entry that has
        // gone stale is found out when it is picked.
        e.liveCallWithId = [this](std::uint32_t id) {
            for (const CallEvent::Pointer& call : {bob, carol, dave})
                if (call->eventId == id && !Call::isTerminalState(states[call.get()]))
                    return call;
            return CallEvent::Pointer();
        };
        e.isTransferOffered = [this](const CallEvent::Pointer&) { return transferOffered; };
        e.isRecording = [](const CallEvent::Pointer&) { return false; };
        e.recordingForbidden = [] { return false; };
        e.holdOnAddCall = [this] { return holdOnAddCall; };
        // With failReads set, the throw stands for a manager that fails in the middle of a
        // refresh, after make() has already succeeded.
        e.redirectState = [this] {
            if (failReads)
                throw std::runtime_error("manager gone");
            return redirectState;
        };
        e.redirectType = [this] { return redirectType; };
        e.transferOptions = [this](const CallEvent::Pointer&) { return options; };
        // Throws before it logs, so a failed transfer leaves no entry and the test can tell it
        // from one that started.
        e.startBlindTransfer = [this](const CallEvent::Pointer& call) {
            if (failTransfers)
                throw std::runtime_error("call gone");
            log.push_back("blind " + name(call));
        };
        e.startAttendedTransferWithNewCall = [this](const CallEvent::Pointer& call) {
            log.push_back("attend-new " + name(call));
        };
        e.attendedTransfer = [this](const CallEvent::Pointer& source, const CallEvent::Pointer& target) {
            log.push_back("attend " + name(source) + "->" + name(target));
        };
        e.completeAttendedTransfer = [this] { log.push_back("complete"); };
        e.cancelRedirect = [this] { log.push_back("cancel"); };
        e.splitCall = [this](const CallEvent::Pointer& call) { log.push_back("split " + name(call)); };
        e.markCallToAddNewCall = [this](const CallEvent::Pointer& call) {
            log.push_back("mark " + name(call));
        };
        // The duration is part of the entry, so a notice with the right text but another time on
        // screen also fails the comparison.
        e.showCallNotice = [this](const QString& text, int ms) {
            log.push_back("notice " + text.toStdString() + " " + std::to_string(ms));
        };

        CallActionsBottomBanner::Host host;
        host.callGroupId = [] { return krel::string("g"); };
        // Logs the request and then returns what the test put into joinedGroup. An empty id means
        // that nothing was joined, and the banner is then expected to announce no conference.
        host.joinAllCalls = [this] {
            log.push_back("join");
            return krel::string(joinedGroup);
        };
        host.isCallGroupOnHold = [this] { return onHold; };
        host.toggleHold = [this] { log.push_back("hold"); };

        screen.emplace();
        // The width matters: the banner limits its rows to the screen. At the default 1000 even
        // five buttons, 548 wide, are not cut.
        screen->resize(screenWidth, 400);
        screen->show();
        banner.emplace(std::move(host), std::move(e), &*screen);
        // The signals write into the same log as the callbacks, so a test can check the order
        // between the two, such as the split request coming before the signal that the group
        // should be shown anew.
        QObject::connect(&*banner, &CallActionsBottomBanner::dtmfKeypadButtonClicked,
                         [this] { log.push_back("keypad"); });
        QObject::connect(&*banner, &CallActionsBottomBanner::acceptTransferOfferClicked,
                         [this](const CallEvent::Pointer& call) { log.push_back("accept " + name(call)); });
        QObject::connect(&*banner, &CallActionsBottomBanner::rejectTransferOfferClicked,
                         [this](const CallEvent::Pointer& call) { log.push_back("reject " + name(call)); });
        QObject::connect(
            &*banner, &CallActionsBottomBanner::conferenceCallCreated,
            [this](const krel::string& id) { log.push_back("created " + delegate_test::str(id)); });
        QObject::connect(
            &*banner, &CallActionsBottomBanner::callSplit,
            [this](const CallEvent::Pointer& call) { log.push_back("reconfigure after " + name(call)); });
        return *banner;
    }

    // The shown default buttons by object name, in row order.
    std::string shownButtons() const {
        std::string out;
        // isHidden tells whether the button itself was hidden, whatever its parents do. isVisible
        // would also depend on the row, the banner and the screen being on display.
        for (int i = 0; i < CallActionsBottomBanner::defaultButtonCount; ++i) {
            CallActionToolButton* b = banner->button(static_cast<Action>(i));
            if (!b->isHidden())
                out += (out.empty() ? "" : " ") + b->objectName().toStdString();
        }
        return out;
    }

    // The button's own click, shown or not: the rules' decision is not what is tested here.
    void click(Action action) { banner->button(action)->activate(); }

    // Declared ahead of the widgets so that, should TearDown not run, members are still destroyed
    // with the application last.
    std::optional<app_test::Application> application;
    std::optional<QWidget> screen;
    std::optional<CallActionsBottomBanner> banner;
    CallEvent::Pointer bob, carol, dave;
    std::map<const CallEvent*, State::Type> states;
    // The calls of group "g". Putting a call here does not change liveGroups, so a test that wants
    // another group sets that number as well.
    std::vector<CallEvent::Pointer> groupCalls;
    int liveGroups = 1;
    bool transferOffered = false;
    bool holdOnAddCall = false;
    bool onHold = false;
    bool failReads = false;
    bool failTransfers = false;
    RedirectState redirectState = RedirectState::Inactive();
    RedirectType redirectType = RedirectType::None();
    CallActionsBottomBanner::TransferOptions options;
    std::string joinedGroup = "conf-1";
    int screenWidth = 1000;
    // Tests compare the whole list, so an extra request or a different order fails too. Those that
    // act more than once clear it in between.
    strings log;
};

// Follows one banner from construction through an empty group, a full row and a narrow screen to a
// failing read. Each stage builds on the fields the previous one left.
TEST_F(BannerTest, ShowsTheDecidedButtonsAndSizesItsRowsToThem) {
    CallActionsBottomBanner& b = make();
    EXPECT_EQ(shownButtons(), "") << "the rules show the default buttons, nothing before them";
    EXPECT_EQ(b.height(), CallActionsBottomBanner::bannerHeight);

    // Buttons appear with the first refresh, not with construction. groupCalls is still empty, and
    // that gives the keypad alone.
    b.refresh();
    EXPECT_EQ(shownButtons(), "mDtmfKeypadButton") << "a group without calls";
    // A row may be 108 wide for each shown button plus 8: one button gives 116, and the custom row
    // with none gives 8.
    EXPECT_EQ(b.defaultRow()->maximumWidth(), 116);
    EXPECT_EQ(b.customRow()->maximumWidth(), 8) << "an empty row";

    groupCalls = {bob};
    liveGroups = 2;
    // Without these two options the manager would refuse both transfers and the row would hold
    // three buttons, not five.
    options.blindTransferPossible = true;
    options.attendedTransferCapability = AttendedTransferCapability::Direct();
    b.refresh();
    EXPECT_EQ(shownButtons(),
              "mDtmfKeypadButton mJoinCallButton mAddToCallButton mAttendedTransferCallButton "
              "mTransferCallButton");
    // Five buttons give 5 * 108 + 8 = 548, which is below the screen's 1000, so the limit does not
    // apply yet.
    EXPECT_EQ(b.defaultRow()->maximumWidth(), 5 * 108 + 8);

    // No row is wider than the screen.
    screen->resize(300, 400);
    // The five buttons still ask for 548, but the screen is now 300 wide, so the smaller number
    // wins. The call is explicit, so the check does not depend on when a resize event is
    // delivered.
    b.updateButtonRowWidths();
    EXPECT_EQ(b.defaultRow()->maximumWidth(), 300);

    // Whatever fails while the group is read, the banner still offers what it always can.
    failReads = true;
    // groupCalls still holds Bob and the options still allow transfers, so the fall back to the
    // keypad alone comes from the exception in redirectState, which refresh must not let out.
    EXPECT_NO_THROW(b.refresh());
    EXPECT_EQ(shownButtons(), "mDtmfKeypadButton");
}

TEST_F(BannerTest, ButtonsCarryTheirNamesTextsAndSizesAndCustomNamesNeverRepeat) {
    CallActionsBottomBanner& first = make();
    const char* names[] = {"mDtmfKeypadButton",
                           "mAcceptTransferButton",
                           "mRejectTransferButton",
                           "mCompleteAttendedTransferButton",
                           "mCancelRedirectButton",
                           "mJoinCallButton",
                           "mSplitCallButton",
                           "mAddToCallButton",
                           "mAttendedTransferCallButton",
                           "mTransferCallButton"};
    // Ten default buttons and six custom ones. This is an ASSERT because the loop below indexes
    // the list and must not run on a shorter one.
    ASSERT_EQ(first.actionButtons().size(), 16);
    for (int i = 0; i < CallActionsBottomBanner::defaultButtonCount; ++i) {
        CallActionToolButton* b = first.actionButtons()[i];
        SCOPED_TRACE(names[i]);
        EXPECT_EQ(b->objectName().toStdString(), names[i]);
        // The position in actionButtons and the value of Action have to agree. shownButtons() and
        // click() both turn one into the other, so a reordered enum or list would make them act on
        // the wrong button.
        EXPECT_EQ(b, first.button(static_cast<Action>(i)));
        EXPECT_EQ(b->minimumSize(), QSize(70, 60));
        EXPECT_EQ(b->maximumSize(), QSize(100, 60));
        EXPECT_EQ(b->accessibleName(), b->toolTipText());
    }
    EXPECT_EQ(first.button(Action::addCall)->caption(), QStringLiteral("add_call"));
    EXPECT_EQ(first.button(Action::addCall)->toolTipText(), QStringLiteral("add_call_tooltip"));

    const QString firstCustom = first.customButton(0)->objectName();
    ASSERT_TRUE(firstCustom.startsWith(QStringLiteral("mCustomCallAction_")));
    // The prefix is 18 characters long, so the rest is the number. It is read and not assumed to
    // be 0, because banners made earlier in the same process have used up numbers too.
    const int base = firstCustom.mid(18).toInt();
    CallActionsBottomBanner::Host host;
    // A host and environment without callbacks are enough here, as this banner is neither
    // refreshed nor clicked. It exists to show that its numbers go on after the first one's: with
    // a base of 6, the first has 6 to 11 and the second 12 to 17.
    CallActionsBottomBanner second(host, CallActionsBottomBanner::Environment{});
    for (int slot = 0; slot < CallActionsBottomBanner::customButtonCount; ++slot) {
        EXPECT_EQ(first.customButton(slot)->objectName(),
                  QStringLiteral("mCustomCallAction_%1").arg(base + slot));
        EXPECT_EQ(second.customButton(slot)->objectName(),
                  QStringLiteral("mCustomCallAction_%1").arg(base + 6 + slot));
        EXPECT_TRUE(second.customButton(slot)->isHidden());
    }
    // The slots run from 0 to 5, so 6 is the first one outside, and it gives null instead of
    // reading past the end.
    EXPECT_EQ(first.customButton(6), nullptr);
}

// The step lies between 719 and 720: from 720 up an icon is 28 in a row of 40, below it 19 in a
// row of 27. Greater heights do not enlarge it further.
TEST_F(BannerTest, ButtonsFollowTheScreenHeightClass) {
    CallActionsBottomBanner& b = make();
    const struct {
        int screenHeight;
        int icon;
        int iconRow;
    } cases[] = {{1080, 28, 40}, {1079, 28, 40}, {720, 28, 40}, {719, 19, 27}, {2160, 28, 40}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.screenHeight);
        // One banner goes through all heights in turn. After 719 has shrunk the icons, 2160 must
        // bring back 28 and 40, so sizes have to be worked out from fixed values and not from the
        // current ones.
        b.adaptToScreenHeight(c.screenHeight);
        for (CallActionToolButton* button : b.actionButtons()) {
            EXPECT_EQ(button->iconLabel()->size(), QSize(c.icon, c.icon)) << button->objectName().toStdString();
            EXPECT_EQ(button->iconContainer()->height(), c.iconRow) << button->objectName().toStdString();
        }
    }
}

// Clicks the buttons directly, so the handlers have to check state and options themselves. This
// matters because a button may still be on screen when the situation it was shown for has changed.
TEST_F(BannerTest, TransfersStartOnlyWhenTheManagerAllowsThem) {
    const struct {
        const char* name;
        Action action;
        RedirectState state;
        bool blindPossible;
        AttendedTransferCapability capability;
        strings expected;
    } cases[] = {
        {"blind",
         Action::blindTransfer,
         RedirectState::Inactive(),
         true,
         AttendedTransferCapability::NotAvailable(),
         {"blind Bob"}},
        {"blind, not possible",
         Action::blindTransfer,
         RedirectState::Inactive(),
         false,
         AttendedTransferCapability::NewCall(),
         {}},
        {"blind while another is in progress",
         Action::blindTransfer,
         RedirectState::InProgress(),
         true,
         AttendedTransferCapability::NotAvailable(),
         {}},
        {"attended to the one other call",
         Action::attendedTransfer,
         RedirectState::Inactive(),
         false,
         AttendedTransferCapability::Direct(),
         {"attend Bob->Carol"}},
        {"attended to a new call",
         Action::attendedTransfer,
         RedirectState::Inactive(),
         false,
         AttendedTransferCapability::NewCall(),
         {"attend-new Bob"}},
        {"attended, not available",
         Action::attendedTransfer,
         RedirectState::Inactive(),
         true,
         AttendedTransferCapability::NotAvailable(),
         {}},
        {"attended while another is in progress",
         Action::attendedTransfer,
         RedirectState::InProgress(),
         true,
         AttendedTransferCapability::Direct(),
         {}},
        {"a redirect waiting is no obstacle",
         Action::attendedTransfer,
         RedirectState::SourceAssigned(),
         false,
         AttendedTransferCapability::NewCall(),
         {"attend-new Bob"}},
    };
    // One banner serves every row. The callbacks read the fields at each click, so setting them
    // between rows is enough, and no refresh is needed.
    make();
    groupCalls = {bob};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        redirectState = c.state;
        options.blindTransferPossible = c.blindPossible;
        options.attendedTransferCapability = c.capability;
        // Both targets are on offer in every row, so a capability that does not permit a direct
        // transfer must be what stops it. For Direct the first target is taken, hence "attend
        // Bob->Carol".
        options.attendedTransferTargets = {carol, dave};
        click(c.action);
        EXPECT_EQ(log, c.expected);
    }

    // What the manager raises ends the action, not the program.
    log.clear();
    redirectState = RedirectState::Inactive();
    options.blindTransferPossible = true;
    failTransfers = true;
    // The exception is raised inside startBlindTransfer, after the banner's own checks have
    // passed, and has to be caught in the click handler. The log stays empty because the callback
    // throws before writing.
    EXPECT_NO_THROW(click(Action::blindTransfer));
    failTransfers = false;
    EXPECT_EQ(log, strings{});

    // Without a call there is nothing to transfer.
    groupCalls.clear();
    log.clear();
    redirectState = RedirectState::Inactive();
    // Everything else permits a transfer: the state is inactive, blind is possible, and the
    // capability is still NewCall from the last row. The missing call is then the one reason left
    // for refusing.
    options.blindTransferPossible = true;
    click(Action::blindTransfer);
    click(Action::attendedTransfer);
    EXPECT_EQ(log, strings{});
}

// With PickAnotherCall a click does not start anything but opens a menu of targets. The choice
// arrives later, so the handler has to check the situation a second time.
TEST_F(BannerTest, PickingTheAttendedTransferTargetFromTheMenu) {
    make();
    groupCalls = {bob};
    options.attendedTransferCapability = AttendedTransferCapability::PickAnotherCall();
    options.attendedTransferTargets = {carol, dave};
    click(Action::attendedTransfer);
    // The click has already returned while the menu is there, so opening it does not block until
    // the user chooses.
    QMenu* menu = banner->attendedTransferMenu();
    ASSERT_NE(menu, nullptr);
    EXPECT_EQ(menu->parent(), banner->button(Action::attendedTransfer));
    ASSERT_EQ(menu->actions().size(), 2);
    EXPECT_EQ(menu->actions()[0]->text(), QStringLiteral("Carol"));
    EXPECT_EQ(menu->actions()[1]->text(), QStringLiteral("Dave"));
    // An entry carries the call's event id as text and not the call itself. On picking, the id is
    // looked up again, so Dave's 13 leads back to a live call or to nothing.
    EXPECT_EQ(menu->actions()[1]->data().toString(), QStringLiteral("13"));
    EXPECT_EQ(log, strings{}) << "nothing before a target is picked";

    menu->actions()[1]->trigger();
    EXPECT_EQ(log, strings{"attend Bob->Dave"});

    // The menu outlived the situation it was made for: a target that ended, a redirect that
    // started meanwhile, a capability that went.
    log.clear();
    // Entry 0 still holds the id 12, but liveCallWithId now returns null for Carol, so the pick
    // has no target and is dropped.
    states[carol.get()] = State::Terminated;
    menu->actions()[0]->trigger();
    redirectState = RedirectState::InProgress();
    menu->actions()[1]->trigger();
    // Back to inactive, so that the next pick can be refused for its capability alone. NewCall
    // does not allow a transfer to a chosen call, although Dave is still live.
    redirectState = RedirectState::Inactive();
    options.attendedTransferCapability = AttendedTransferCapability::NewCall();
    menu->actions()[1]->trigger();
    EXPECT_EQ(log, strings{});

    // A second click makes a new menu in place of the first.
    options.attendedTransferCapability = AttendedTransferCapability::PickAnotherCall();
    click(Action::attendedTransfer);
    // Carries out pending deleteLater calls, which would otherwise wait for an event loop that
    // this test does not run. Without it the replaced menu could still be a child of the button
    // and the count would be 2.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(banner->button(Action::attendedTransfer)->findChildren<QMenu*>().size(), 1);
}

// Goes from the split button through the menu to the request and the signal after it, then picks
// entries that no longer lead to a live call.
TEST_F(BannerTest, SplitOffersTheGroupsLiveCallsAndShowsTheGroupAnew) {
    make();
    groupCalls = {bob, carol, dave};
    states[carol.get()] = State::Terminated;
    click(Action::split);
    QMenu* menu = banner->splitMenu();
    ASSERT_NE(menu, nullptr);
    ASSERT_EQ(menu->actions().size(), 2) << "the ended call is not offered";
    EXPECT_EQ(menu->actions()[0]->text(), QStringLiteral("Bob"));
    EXPECT_EQ(menu->actions()[1]->text(), QStringLiteral("Dave"));

    // Entry 1 is Dave, the third call of the group, because Carol was left out. A menu position is
    // therefore not an index into groupCalls.
    menu->actions()[1]->trigger();
    // The order is part of the check: the call has to leave the group before the signal goes out,
    // or whoever shows the group anew would still find Dave in it.
    EXPECT_EQ(log, (strings{"split Dave", "reconfigure after Dave"}));

    // Dave ended after the menu opened.
    log.clear();
    states[dave.get()] = State::Terminated;
    menu->actions()[1]->trigger();
    // The slot can be called with an action that did not come from the menu. Text that is no
    // number gives no call id, and a null action has no data at all; both must end without a
    // split.
    QAction stranger(QStringLiteral("x"));
    stranger.setData(QStringLiteral("not a number"));
    banner->onConferenceCallsAvailableForSplitMenuItemTapped(&stranger);
    banner->onConferenceCallsAvailableForSplitMenuItemTapped(nullptr);
    EXPECT_EQ(log, strings{});
}

// Covers the actions that depend on the redirect state and type. Joining drops an attended
// transfer that is waiting, leaves a blind one alone, and is refused while a transfer is in
// progress. Completing needs an assigned target and the attended type together.
TEST_F(BannerTest, JoinRedirectAndOfferActions) {
    const struct {
        const char* name;
        Action action;
        RedirectState state;
        RedirectType type;
        const char* joined;
        // Compared in order: in the consultation row "cancel" has to stand before "join", because
        // the redirect must be ended before its calls are merged.
        strings expected;
    } cases[] = {
        {"join",
         Action::join,
         RedirectState::Inactive(),
         RedirectType::None(),
         "conf-1",
         {"join", "created conf-1"}},
        {"join with nothing to join",
         Action::join,
         RedirectState::Inactive(),
         RedirectType::None(),
         "",
         {"join"}},
        {"join ends the consultation first",
         Action::join,
         RedirectState::TargetAssigned(),
         RedirectType::AttendedTransfer(),
         "conf-1",
         {"cancel", "join", "created conf-1"}},
        {"join keeps a blind transfer's source",
         Action::join,
         RedirectState::SourceAssigned(),
         RedirectType::BlindTransfer(),
         "conf-1",
         {"join", "created conf-1"}},
        {"join while a transfer is in progress",
         Action::join,
         RedirectState::InProgress(),
         RedirectType::AttendedTransfer(),
         "conf-1",
         {}},
        {"complete",
         Action::completeAttendedTransfer,
         RedirectState::TargetAssigned(),
         RedirectType::AttendedTransfer(),
         "",
         {"complete"}},
        {"complete without a target",
         Action::completeAttendedTransfer,
         RedirectState::SourceAssigned(),
         RedirectType::AttendedTransfer(),
         "",
         {}},
        {"complete a blind transfer",
         Action::completeAttendedTransfer,
         RedirectState::TargetAssigned(),
         RedirectType::BlindTransfer(),
         "",
         {}},
        {"cancel",
         Action::cancelRedirect,
         RedirectState::SourceAssigned(),
         RedirectType::BlindTransfer(),
         "",
         {"cancel"}},
        {"accept",
         Action::acceptTransfer,
         RedirectState::Inactive(),
         RedirectType::None(),
         "",
         {"accept Bob"}},
        {"reject",
         Action::rejectTransfer,
         RedirectState::Inactive(),
         RedirectType::None(),
         "",
         {"reject Bob"}},
        {"keypad", Action::dtmf, RedirectState::Inactive(), RedirectType::None(), "", {"keypad"}},
    };
    make();
    groupCalls = {bob};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        redirectState = c.state;
        redirectType = c.type;
        // An empty id makes joinAllCalls report that nothing was joined, and the row then expects
        // "join" without a "created" entry after it.
        joinedGroup = c.joined;
        click(c.action);
        EXPECT_EQ(log, c.expected);
    }
}

// The group is put on hold if the setting asks for it and it is not held yet. Marking the call and
// the notice follow in every case.
TEST_F(BannerTest, AddCallHoldsTheGroupWhenAskedMarksItsCallAndTellsTheUser) {
    const struct {
        bool holdOnAdd;
        // The host can merely toggle the hold, so asking for it on a group already held would
        // resume the call. That is why the row with both values true expects no "hold".
        bool held;
        strings expected;
    } cases[] = {
        {false, false, {"mark Bob", "notice pick_a_contact_or_use_dialpad 1500"}},
        {true, false, {"hold", "mark Bob", "notice pick_a_contact_or_use_dialpad 1500"}},
        {true, true, {"mark Bob", "notice pick_a_contact_or_use_dialpad 1500"}},
    };
    make();
    groupCalls = {bob};
    for (const auto& c : cases) {
        // The trace is two digits, the setting and then the hold state: "10" is the row where the
        // group is held by this click.
        SCOPED_TRACE(std::to_string(c.holdOnAdd) + std::to_string(c.held));
        log.clear();
        holdOnAddCall = c.holdOnAdd;
        onHold = c.held;
        click(Action::addCall);
        EXPECT_EQ(log, c.expected);
    }
}

// A custom button takes its texts and its action from a definition and must lose all of them when
// the definition goes, so that a later press cannot run an old action.
TEST_F(BannerTest, CustomButtonsShowTheirDefinitionUntilItGoes) {
    CallActionsBottomBanner& b = make();
    int pressed = 0;
    CallActionsBottomBanner::ButtonDefinition definition;
    definition.caption = QStringLiteral("Park");
    definition.toolTip = QStringLiteral("Park the call");
    // Captures a local by reference, so the banner must not run this after the test body ends.
    // clearCustomButtons below drops it before that.
    definition.interaction = [&pressed] { ++pressed; };
    b.setCustomButton(2, definition);
    CallActionToolButton* park = b.customButton(2);
    EXPECT_FALSE(park->isHidden());
    EXPECT_EQ(park->caption(), QStringLiteral("Park"));
    EXPECT_EQ(park->accessibleName(), QStringLiteral("Park the call"));
    // One shown custom button gives 108 + 8 = 116, the same sum as in the default row.
    EXPECT_EQ(b.customRow()->maximumWidth(), 108 + 8);
    // A real press and release, unlike click() in the fixture, so it also covers the way from the
    // mouse event to the action.
    QTest::mouseClick(park, Qt::LeftButton);
    // A release on the caption counts as a click too.
    QTest::mouseClick(park, Qt::LeftButton, {}, park->captionLabel()->geometry().center());
    EXPECT_EQ(pressed, 2);

    b.setCustomButton(2, std::nullopt);
    EXPECT_TRUE(park->isHidden());
    // Set again after it was removed, so that clearCustomButtons has something to clear and its
    // effect is not confused with that of nullopt.
    b.setCustomButton(2, definition);
    // Slot 99 lies outside the six and has to be ignored without touching any other button.
    b.setCustomButton(99, definition);
    b.clearCustomButtons();
    EXPECT_TRUE(park->isHidden());
    EXPECT_TRUE(park->caption().isEmpty());
    EXPECT_TRUE(park->accessibleName().isEmpty());
    // Hiding alone would leave the action in place. The press that follows confirms that it is
    // gone, as the count stays at 2.
    EXPECT_FALSE(park->hasClickAction());
    QTest::mouseClick(park, Qt::LeftButton);
    EXPECT_EQ(pressed, 2);
    EXPECT_EQ(b.customRow()->maximumWidth(), 8);
}

// ---- over a call screen and the running SDK

using namespace call_repository_test;

// A call screen with nothing but the base: the banner is its only content.
class BareScreen final : public CallProgressBase {
public:
    // environment() is static because it is called before the base exists. _log is bound after the
    // base is built, so configureForCallGroup can use it once construction is over.
    explicit BareScreen(strings& log) : CallProgressBase(nullptr, environment()), _log(log) {}
    static Environment environment() {
        // Replaces two callbacks with ones that do nothing, so configuring the screen does not
        // reach a visible-group setting or a notification bar. The others are left as Environment
        // makes them.
        Environment e;
        e.setVisibleCallGroupId = [](const krel::string&) {};
        e.showNotificationBar = [](const QString&, std::int32_t, std::int32_t) {};
        return e;
    }
    // Logs first and then lets the base do its work, so the test can count how often the screen is
    // configured while the screen still takes on the group.
    void configureForCallGroup(const krel::string& id) override {
        _log.push_back("configure " + str(id));
        CallProgressBase::configureForCallGroup(id);
    }

protected:
    void configureForSingleCall(CallEventPointer) override {}
    void configureForConference() override {}
    void updateCallStateOrDuration() override {}
    void setMuted(bool) override {}
    void updateAudioDeviceWarning() override {}

private:
    // A reference to the test's own list, not a copy. The list has to outlive the screen, and for
    // that reason the test declares it first.
    strings& _log;
};

// One story in which each stage starts from the state the last one left: two separate calls, a
// blind transfer begun and cancelled, an offer accepted, a join, and a split. The steps cannot be
// reordered or cut out singly.
TEST(CallActionsBottomBannerSdk, BlindTransferJoinAndSplitGoThroughTheManagerAndTheScreen) {
    withSdk([](CallUtilsSdk& sdk) {
        sdk.add("solo", State::Established, "Bob");
        sdk.add("other", State::Established, "Carol");
        // Runs after each change to the SDK and before the next look at it, so that the checks see
        // the finished state.
        sdk.settle();
        const auto manager = Rurezizer::SdkServiceHolder::get<Call::Redirection::Manager>().lock();
        ASSERT_TRUE(manager);
        strings log;
        BareScreen screen(log);
        // Built from the screen alone, so requests go through the screen and the running SDK
        // instead of callbacks written by the test. Being declared last, it is also destroyed
        // before the screen and the log.
        CallActionsBottomBanner banner(screen);
        QObject::connect(&screen, &CallProgressBase::callProgressScreenOnAcceptTransferOffered,
                         [&](const CallEvent::Pointer& call) { log.push_back("accept " + sdk.name(call)); });
        QObject::connect(&banner, &CallActionsBottomBanner::conferenceCallCreated,
                         [&](const krel::string&) { log.push_back("conference"); });
        screen.configureForCallGroup(krel::string("solo"));
        // Drops the "configure solo" entry from the line above, so that later comparisons see just
        // what the banner caused.
        log.clear();

        const auto visible = [&banner] {
            std::string out;
            for (int i = 0; i < CallActionsBottomBanner::defaultButtonCount; ++i)
                if (!banner.button(static_cast<Action>(i))->isHidden())
                    out += (out.empty() ? "" : " ") +
                           banner.button(static_cast<Action>(i))->objectName().toStdString();
            return out;
        };
        banner.refresh();
        // Kept to compare with after the cancel: the row must come back exactly, whichever buttons
        // it held. The two checks below merely make sure that join and blind transfer are among
        // them.
        const std::string idle = visible();
        EXPECT_NE(idle.find("mJoinCallButton"), std::string::npos) << idle;
        EXPECT_NE(idle.find("mTransferCallButton"), std::string::npos) << idle;

        banner.onTransferCallButtonClicked();
        sdk.settle();
        // A blind transfer without a target does not move the call yet. Bob is recorded as the
        // source, and the manager waits for somebody to transfer him to.
        EXPECT_EQ(manager->getState(), RedirectState::SourceAssigned());
        EXPECT_TRUE(manager->isBlindTransferSource(sdk.event("Bob")));
        banner.refresh();
        // The same three buttons that the rules table expects as "dtmf cancel join", this time
        // from the manager's real state.
        EXPECT_EQ(visible(), "mDtmfKeypadButton mCancelRedirectButton mJoinCallButton");

        banner.onCancelRedirectClicked();
        sdk.settle();
        EXPECT_EQ(manager->getState(), RedirectState::Inactive());
        banner.refresh();
        EXPECT_EQ(visible(), idle);

        // The connection above listens to the screen, not the banner, so this entry proves that
        // the banner hands the answer on to its screen.
        banner.onAcceptTransferButtonClicked();
        EXPECT_EQ(log, strings{"accept Bob"}) << "the screen answers the offer";

        log.clear();
        banner.onJoinCallButtonClicked();
        sdk.settle();
        // There is no "configure" entry, so joining does not make the screen switch to the new
        // group. The test does that itself further down.
        EXPECT_EQ(log, strings{"conference"});
        const krel::string conference = sdk.conferences().getCallGroupId(sdk.event("Bob"));
        // One id for both calls shows that they really share a group; the signal alone would not
        // prove it.
        EXPECT_EQ(sdk.conferences().getCallGroupId(sdk.event("Carol")), conference);

        screen.configureForCallGroup(conference);
        log.clear();
        banner.refresh();
        EXPECT_NE(visible().find("mSplitCallButton"), std::string::npos) << visible();
        // The menu names calls by their stored ids; a split call's new group is named after its stream.
        sdk.event("Bob")->setEventId(975001);
        sdk.event("Carol")->setEventId(975002);
        sdk.event("Carol")->streamKey = krel::string("single:carol");
        banner.onSplitCallButtonClicked();
        ASSERT_NE(banner.splitMenu(), nullptr);
        ASSERT_EQ(banner.splitMenu()->actions().size(), 2);
        // Looked up by text, since the test does not rely on the order in which the conference
        // lists its calls.
        QAction* carol = nullptr;
        for (QAction* entry : banner.splitMenu()->actions())
            if (entry->text() == QStringLiteral("Carol"))
                carol = entry;
        ASSERT_NE(carol, nullptr);
        EXPECT_EQ(carol->data().toString(), QStringLiteral("975002"));
        carol->trigger();
        sdk.settle();
        // Bob stays under the old id and Carol gets another, which is what makes the group left
        // over the one to show.
        EXPECT_NE(sdk.conferences().getCallGroupId(sdk.event("Carol")), conference);
        // Unlike the join, the split does make the screen configure itself, exactly once and for
        // the group that remains.
        EXPECT_EQ(log, strings{"configure " + str(conference)})
            << "the screen shows what is left of the group";
    });
}

} // namespace
