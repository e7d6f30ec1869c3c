// The call information popup over a fake SDK: the party and the eight figures of a group's first
// call, the stars and texts that the statistics give, the codec line, what a group without calls
// leaves, the refresh on each tick (and its end with the dialog), and when the dialog closes itself;
// then the same read from the running SDK's call repository.
#include "app_test_support.h"
#include "call_repository_test_support.h"
#include "key_translator_support.h"

#include "Gui/Call/CallInfoDialog.h"
#include "shared/EventHistory/Event.h"

#include <gtest/gtest.h>

#include <QKeyEvent>
#include <QLabel>
#include <QSignalSpy>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

using Rurezizer::EventHistory::CallEvent;
using Rurezizer::EventHistory::Event;
using Rurezizer::EventHistory::EventType;
using CallEventPointer = CallEvent::Pointer;

// Gives the event exactly one remote user. The display name may be empty, as in the g3 case
// further down, and then the dialog has just the URI to show.
CallEventPointer callWith(const char* displayName, const char* uri, const char* accountId = "acc1") {
    Event::Pointer event = Event::create(EventType::Call);
    event->accountId = krel::string(accountId);
    Rurezizer::EventHistory::RemoteUser party;
    party.displayName = krel::string(displayName);
    party.transportUri = krel::string(uri);
    event->remoteUsers.push_back(std::move(party));
    return CallEventPointer(static_cast<CallEvent*>(event.get()));
}

// Payload type 8 is the static RTP number of G.711 A-law, so for "8" the codec and its readable
// name differ. For other codecs the two are the same text. A codec line that reads "G.711 A-law"
// therefore shows that the dialog takes the name and not the number.
Call::MediaDescription medium(const char* receive, const char* send) {
    Call::MediaDescription m;
    m.active = true;
    m.receiveCodec = krel::string(receive);
    m.sendCodec = krel::string(send);
    m.receiveCodecName = krel::string(std::string(receive) == "8" ? "G.711 A-law" : receive);
    m.sendCodecName = krel::string(std::string(send) == "8" ? "G.711 A-law" : send);
    return m;
}

// An SDK of one group or none, whose figures the test sets.
struct FakeSdk {
    // A key with an empty vector is a group that exists without calls, while a missing key is a
    // group that has left. The dialog treats the two differently, so tests choose between clear()
    // and erase().
    std::map<std::string, std::vector<CallEventPointer>> groups;
    // Kept apart from `groups`, so that a call still names its group after a test has erased that
    // group.
    std::map<const CallEvent*, std::string> groupOf;
    CallInfoDialog::Statistics statistics;
    Call::MediaDescriptions media;
    Call::NetworkDetails network;
    Call::State::Type state = Call::State::Established;
    // Holds the callback that the dialog registered. Calling it runs one refresh at once, without
    // a timer. A second dialog on the same fake would replace it.
    krel::callback<void()> tick;
    // Weak, so that the fake does not keep the subscription alive itself and a test can see when
    // the dialog has let go of it.
    krel::weak_ptr<int> tickSubscription;

    // Fills both maps together. Calls keep the order in which they were put, and that order
    // decides which one is the group's first.
    void put(const std::string& group, const CallEventPointer& call) {
        groups[group].push_back(call);
        groupOf[call.get()] = group;
    }

    // The functions capture `this` and read the fields when called, so a test can change a field
    // and then tick. The fake must stay in place and outlive each dialog built on it.
    CallInfoDialog::Environment environment() {
        CallInfoDialog::Environment e;
        // An unknown group gives the same empty list as a known group without calls. Only groupIds
        // tells the two apart.
        e.groupCalls = [this](const krel::string& id) {
            const auto found = groups.find(std::string(id.data(), static_cast<std::size_t>(id.size())));
            return found == groups.end() ? std::vector<CallEventPointer>() : found->second;
        };
        e.groupStatusText = [](const krel::string& id) { return QStringLiteral("1:05"); };
        e.callState = [this](const CallEventPointer&) { return state; };
        e.networkDetails = [this](const CallEventPointer&) { return network; };
        e.mediaStatus = [this](const CallEventPointer&) { return media; };
        e.accountName = [](const krel::string& id) {
            return QStringLiteral("Office (%1)").arg(QString::fromUtf8(id.data(), id.size()));
        };
        e.statistics = [this](const CallEventPointer&) { return statistics; };
        // Lists a group by its key, whether or not it has calls left.
        e.groupIds = [this] {
            std::set<krel::string> ids;
            for (const auto& [id, calls] : groups)
                ids.insert(krel::string(id.c_str()));
            return ids;
        };
        e.groupOfCall = [this](const CallEventPointer& call) {
            const auto found = groupOf.find(call.get());
            return found == groupOf.end() ? krel::string() : krel::string(found->second.c_str());
        };
        // The local shared pointer goes into the returned handle, and the fake keeps only the weak
        // one. Once the handle is released, tickSubscription.lock() gives null.
        e.observeRefreshTicks = [this](krel::callback<void()> callback) {
            tick = std::move(callback);
            krel::shared_ptr<int> subscription = krel::make_shared<int>(0);
            tickSubscription = krel::weak_ptr<int>(subscription);
            return krel::handle2(subscription);
        };
        return e;
    }
};

class CallInfoDialogTest : public ::testing::Test {
protected:
    QString figure(const CallInfoDialog& dialog, const char* stem) { return dialog.indicator(stem)->text(); }

    key_translator::KeyTranslatorScope translation;
    app_test::Application application;
    // As a fixture member it outlives the dialogs, which are locals of the test bodies and call
    // back into it.
    FakeSdk sdk;
    CallEventPointer call = callWith("Alice Smith", "sip:alice@example.org");
};

// One dialog goes through all the cases and only ticks in between, so a value left over from the
// case before would show up as a failure.
TEST_F(CallInfoDialogTest, TheStatisticsGiveTheStarsAndTheFiguresTexts) {
    struct {
        const char* name;
        // In microseconds. Empty means not measured, which gives "N/A" and costs no star, whereas
        // 0 is a measured "0 ms".
        krel::optional<std::int64_t> jitterUs;
        // The loss is in percent and the round trip in milliseconds. A round trip of -1 means that
        // there is no sample yet and shows "N/A", while 0 shows "0 ms".
        std::int32_t loss, roundTrip;
        const char *stars, *jitter, *lossText, *roundTripText;
    } cases[] = {
        {"131 ms of jitter is still five stars", 131000, 0, 20, "*****", "131 ms", "0 %", "20 ms"},
        {"132 ms is four", 132000, 0, 20, "****", "132 ms", "0 %", "20 ms"},
        {"microseconds are cut, not rounded", 131999, 0, 0, "*****", "131 ms", "0 %", "0 ms"},
        {"20 % loss is three", 0, 20, 35, "***", "0 ms", "20 %", "35 ms"},
        {"25 % is two", 0, 25, 35, "**", "0 ms", "25 %", "35 ms"},
        {"30 % is one", 0, 30, 35, "*", "0 ms", "30 %", "35 ms"},
        {"jitter and loss add up", 264000, 5, 35, "**", "264 ms", "5 %", "35 ms"},
        {"a second of jitter is no figure and counts for nothing", 1000000, 0, 35, "*****", "N/A", "0 %", "35 ms"},
        {"beyond a second with loss: only the loss counts", 1500000, 25, 35, "**", "N/A", "25 %", "35 ms"},
        {"a jitter not measured yet counts for nothing", krel::optional<std::int64_t>(), 10, -1, "****", "N/A", "10 %",
         "N/A"},
        {"no round-trip sample yet", 66000, 0, -1, "*****", "66 ms", "0 %", "N/A"},
    };
    sdk.put("g1", call);
    // The figures are microseconds cut to whole milliseconds before they are judged: 131999
    // becomes 131 ms and keeps five stars, 132000 becomes 132 ms and gives four. From 1000000 on,
    // jitter is ignored, so 1500000 with 25 % loss gives the same two stars as 25 % loss alone.
    CallInfoDialog dialog(sdk.environment());
    dialog.setCallGroupId(krel::string("g1"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sdk.statistics.networkJitterUs = c.jitterUs;
        sdk.statistics.lossPercent = c.loss;
        sdk.statistics.averageRoundTripMs = c.roundTrip;
        sdk.tick();
        EXPECT_EQ(figure(dialog, "signalStrength"), QString::fromUtf8(c.stars));
        EXPECT_EQ(figure(dialog, "jitter"), QString::fromUtf8(c.jitter));
        EXPECT_EQ(figure(dialog, "packetLoss"), QString::fromUtf8(c.lossText));
        EXPECT_EQ(figure(dialog, "roundTripTime"), QString::fromUtf8(c.roundTripText));
    }
}

// The received codec stands first, so receive VP8 and send H264 read "VP8/H264". Missing audio
// keeps its place as "---", because video follows it after the comma, while missing video adds
// nothing.
TEST_F(CallInfoDialogTest, TheCodecLineNamesEachDirectionOnlyWhenTheyDiffer) {
    // A default description is not active and stands for a medium that the call does not have.
    const Call::MediaDescription off;
    struct {
        const char* name;
        Call::MediaDescription audio, video;
        const char* expected;
    } cases[] = {
        {"both directions G.711 A-law", medium("8", "8"), off, "G.711 A-law"},
        {"received and sent codecs differ", medium("opus", "G722"), off, "opus/G722"},
        {"no media at all", off, off, "---"},
        {"audio and video", medium("8", "8"), medium("H264", "H264"), "G.711 A-law, H264"},
        {"video whose directions differ", medium("8", "8"), medium("VP8", "H264"), "G.711 A-law, VP8/H264"},
        {"video without audio", off, medium("VP8", "VP8"), "---, VP8"},
    };
    sdk.put("g1", call);
    CallInfoDialog dialog(sdk.environment());
    dialog.setCallGroupId(krel::string("g1"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // `first` is the audio and `second` the video. Swapping them would turn "G.711 A-law,
        // H264" round.
        sdk.media.first = c.audio;
        sdk.media.second = c.video;
        sdk.tick();
        EXPECT_EQ(figure(dialog, "codecs"), QString::fromUtf8(c.expected));
    }
}

TEST_F(CallInfoDialogTest, ThePartyAndFiguresOfTheGroupAndWhatAGroupWithoutCallsLeaves) {
    sdk.put("g1", call);
    // A second call in the same group, which must not replace Alice in the title, the number or
    // the initials.
    sdk.put("g1", callWith("Bob", "sip:bob@example.org"));
    sdk.network.interfaceName = krel::string("eth0");
    sdk.statistics.networkJitterUs = 12000;
    sdk.statistics.lossPercent = 3;
    sdk.statistics.averageRoundTripMs = 41;
    CallInfoDialog dialog(sdk.environment());
    // Before a group is set the figures hold the placeholder "---", although the fake already has
    // a jitter of 12 ms to give.
    EXPECT_EQ(figure(dialog, "jitter"), QStringLiteral("---")) << "no group yet";
    EXPECT_EQ(dialog.findChild<QLabel*>(QStringLiteral("jitterLabel"))->text(), QStringLiteral("jitter"));
    // The object name also mentions loss, but the label is the caption of the round trip alone.
    EXPECT_EQ(dialog.findChild<QLabel*>(QStringLiteral("roundTripTimeLossLabel"))->text(),
              QStringLiteral("round_trip_time"));

    dialog.setCallGroupId(krel::string("g1"));
    EXPECT_EQ(dialog.titleLabel()->text(), QStringLiteral("Alice Smith")) << "the group's first call";
    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Alice Smith"));
    EXPECT_EQ(dialog.numberLabel()->text(), QStringLiteral("sip:alice@example.org"));
    // The initials come from the two words of the display name, and their container takes the
    // place of the avatar. Exactly one of the two is hidden, as the g3 case shows the other way
    // round.
    EXPECT_EQ(dialog.initialsLabel()->text(), QStringLiteral("AS"));
    EXPECT_FALSE(dialog.initialsContainer()->isHidden());
    EXPECT_TRUE(dialog.avatar()->isHidden());
    EXPECT_EQ(dialog.stateOrDurationLabel()->text(), QStringLiteral("1:05"));
    EXPECT_EQ(figure(dialog, "callState"), QStringLiteral("tarvento_call_state_established"));
    EXPECT_EQ(figure(dialog, "network"), QStringLiteral("eth0"));
    EXPECT_EQ(figure(dialog, "account"), QStringLiteral("Office (acc1)"));
    // 12000 microseconds shown as whole milliseconds.
    EXPECT_EQ(figure(dialog, "jitter"), QStringLiteral("12 ms"));
    EXPECT_EQ(figure(dialog, "codecs"), QStringLiteral("---"));

    // The calls are gone: the live figures say so, the rest stays as it was last seen.
    sdk.groups["g1"].clear();
    // clear() empties g1 but leaves its key, so the group is still listed and only its calls are
    // missing. The figures then read "---", meaning that there is no call to ask, and not "N/A",
    // which stands for a call without a sample.
    sdk.tick();
    for (const char* stem : {"jitter", "packetLoss", "roundTripTime"})
        EXPECT_EQ(figure(dialog, stem), QStringLiteral("---")) << stem;
    EXPECT_EQ(figure(dialog, "network"), QStringLiteral("eth0"));
    // The stars are not reset with the three figures: the five earned with 12 ms and 3 % loss
    // stay.
    EXPECT_EQ(figure(dialog, "signalStrength"), QStringLiteral("*****"));
    EXPECT_EQ(dialog.titleLabel()->text(), QStringLiteral("Alice Smith"));

    // A group without calls changes nothing of the party shown.
    dialog.setCallGroupId(krel::string("g2"));
    // The new id is taken even though there is nothing to draw, so the dialog can show one party
    // while it already belongs to another group.
    EXPECT_EQ(dialog.callGroupId(), krel::string("g2"));
    EXPECT_EQ(dialog.titleLabel()->text(), QStringLiteral("Alice Smith"));

    // A number has no letter initials: the plain avatar.
    sdk.put("g3", callWith("", "+49 30 1234"));
    dialog.setCallGroupId(krel::string("g3"));
    // The blanks inside the number are dropped for display: "+49 30 1234" becomes "+49301234".
    EXPECT_EQ(dialog.numberLabel()->text(), QStringLiteral("+49301234"));
    EXPECT_TRUE(dialog.initialsContainer()->isHidden());
    EXPECT_FALSE(dialog.avatar()->isHidden());
}

TEST_F(CallInfoDialogTest, TheTickSubscriptionEndsWithTheDialog) {
    {
        // The inner block destroys the dialog before the last check, while the fake and its weak
        // pointer live on.
        CallInfoDialog dialog(sdk.environment());
        EXPECT_TRUE(static_cast<bool>(sdk.tickSubscription.lock()));
    }
    EXPECT_FALSE(static_cast<bool>(sdk.tickSubscription.lock()));
}

// Two separate reasons close the dialog: an end state reported for a call of its own group, or its
// group missing from groupIds. The second holds even for a notice about another group's call that
// is merely established.
TEST_F(CallInfoDialogTest, ItClosesWhenItsGroupIsGoneOrItsCallEnds) {
    const CallEventPointer other = callWith("Carol", "sip:carol@example.org");
    struct {
        const char* name;
        // An empty id is never among the listed groups. It must still not count as a group that is
        // gone, or a dialog without a group would close at the first notice.
        const char* dialogGroup;
        bool groupStays;
        // Chooses the call that the notice is about: the one in g1, or Carol's in g2.
        bool ownCall;
        Call::State::Type state;
        bool closed;
    } cases[] = {
        {"the group's call ends", "g1", true, true, Call::State::Terminated, true},
        {"the group's call fails", "g1", true, true, Call::State::Error, true},
        {"the group's call is held, not ended", "g1", true, true, Call::State::Established, false},
        {"an ignored call still rings", "g1", true, true, Call::State::IncomingIgnored, false},
        {"another group's call ends", "g1", true, false, Call::State::Terminated, false},
        {"the group left the SDK, whatever the notice", "g1", false, false, Call::State::Established, true},
        {"no group set", "", false, true, Call::State::Terminated, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An earlier case may have erased g1, so both maps are filled anew before each dialog is
        // built.
        sdk.groups.clear();
        sdk.groupOf.clear();
        sdk.put("g1", call);
        sdk.put("g2", other);
        CallInfoDialog dialog(sdk.environment());
        dialog.setCallGroupId(krel::string(c.dialogGroup));
        dialog.show();
        // The group goes after the dialog is shown, so what closes it is the check made on the
        // notice and not the state at opening. groupOf still maps the call to g1.
        if (!c.groupStays)
            sdk.groups.erase("g1");
        // The state is passed with the notice. The state that the fake reports stays Established
        // in every case.
        dialog.onCallStateChanged(c.state, c.ownCall ? call : other);
        EXPECT_EQ(dialog.isVisible(), !c.closed);
    }
}

TEST_F(CallInfoDialogTest, EscapeHidesItAndShowingAndHidingAreReported) {
    CallInfoDialog dialog(sdk.environment());
    // Attached before show(), so that the first change is counted too.
    QSignalSpy visibility(&dialog, &CallInfoDialog::visibilityChanged);
    dialog.show();
    QKeyEvent other(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier);
    // sendEvent delivers directly and returns after the dialog has handled the key, so the
    // visibility can be checked on the next line. The letter key is the counter-check that not
    // just any key hides the dialog.
    QCoreApplication::sendEvent(&dialog, &other);
    EXPECT_TRUE(dialog.isVisible());
    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QCoreApplication::sendEvent(&dialog, &escape);
    EXPECT_TRUE(escape.isAccepted());
    EXPECT_FALSE(dialog.isVisible());
    // An assertion that stops the test, because the next lines index the recorded signals and need
    // both entries.
    ASSERT_EQ(visibility.count(), 2);
    EXPECT_EQ(visibility.at(0).at(0).toBool(), true);
    EXPECT_EQ(visibility.at(1).at(0).toBool(), false);
}

// Over the SDK's own repository: the group's first call, the figures of a call without media (no
// jitter, no round trip, nothing lost), and the close once the group's call ends or the group goes.
TEST(CallInfoDialogSdk, ReadsTheGroupFromTheRepositoryAndClosesWhenItEnds) {
    call_repository_test::withSdk([](call_repository_test::CallUtilsSdk& sdk) {
        // Kept by reference, because the state of this call is changed further down to end it.
        call_repository_test::TestCall& alice = sdk.add("g1", Call::State::Established, "alice");
        sdk.add("g2", Call::State::Established, "bob");
        // The calls must have settled in the repository before the dialog reads its group.
        sdk.settle();
        // Built without an environment of the test's, so its reads go to the running SDK.
        CallInfoDialog dialog;
        dialog.setCallGroupId(krel::string("g1"));
        EXPECT_EQ(dialog.titleLabel()->text(), QStringLiteral("alice"));
        EXPECT_EQ(dialog.numberLabel()->text(), QStringLiteral("sip:alice@127.0.0.1"));
        EXPECT_EQ(dialog.indicator("signalStrength")->text(), QStringLiteral("*****"));
        EXPECT_EQ(dialog.indicator("jitter")->text(), QStringLiteral("N/A"));
        EXPECT_EQ(dialog.indicator("packetLoss")->text(), QStringLiteral("0 %"));
        EXPECT_EQ(dialog.indicator("roundTripTime")->text(), QStringLiteral("N/A"));
        EXPECT_EQ(dialog.indicator("network")->text(), QStringLiteral("---"));
        EXPECT_EQ(dialog.indicator("codecs")->text(), QStringLiteral("---"));

        dialog.show();
        // Bob's call is in g2, so its end must leave a dialog on g1 open.
        dialog.onCallStateChanged(Call::State::Terminated, sdk.event("bob"));
        EXPECT_TRUE(dialog.isVisible()) << "another group's call";
        dialog.onCallStateChanged(Call::State::Terminated, sdk.event("alice"));
        EXPECT_FALSE(dialog.isVisible());

        // Closing only hid the dialog, so the same object can be shown again for the second way of
        // closing.
        dialog.show();
        const auto repository = Rurezizer::SdkServiceHolder::get<Call::Repository>().lock();
        ASSERT_TRUE(repository);
        // The call is put into its end state before it is removed, and settle() follows before
        // anything is read again.
        alice.mState = Call::State::Terminated;
        repository->removeCall(sdk.event("alice"));
        sdk.settle();
        // Refreshes directly instead of waiting for the next tick. With the call gone, the loss
        // changes from "0 %" to "---".
        dialog.refreshCallInfo();
        EXPECT_EQ(dialog.indicator("packetLoss")->text(), QStringLiteral("---"));
        // An established call of another group gives no reason to close, so what hides the dialog
        // here can only be that g1 is missing.
        dialog.onCallStateChanged(Call::State::Established, sdk.event("bob"));
        EXPECT_FALSE(dialog.isVisible()) << "its group is gone";
    });
}

} // namespace
