// Session groups (a local conference) over a real audio hub on the fake clock: every call's peer sends
// its own tone and the microphone has one of its own; what each call's hub session sends is decoded and
// searched for the tones. Members hear each other and the microphone but never themselves; the
// group's active flag takes the microphone out and brings it back, also when it was set before any
// member could mix; members leave one by one until the last one leaves with the one before, and a
// session destroyed in a group leaves it.

#include "Rtp_Audio_Groups.h"

#include <gtest/gtest.h>

#include "krel_message_pump.h"
#include "rtp_session_hub_test_support.h"

namespace Rtp::test {
namespace {

using Group = Session::Group;
using Private::AudioIo::SessionMode;

constexpr double present = 0.1; // each tone is 6000 / 32768 = 0.18 of full scale
constexpr double absent = 0.005;
constexpr int warmUp = 15; // the jitter buffers' start, the conference rings' refill
constexpr std::size_t measured = 40 * 160;

struct GroupTest : testing::Test {
    // What `call` sent over the last 40 steps, after a warm-up.
    std::vector<std::int16_t> measure(const std::vector<HubCall*>& calls, HubCall& call) {
        hub.run(calls, warmUp);
        call.sent.pcm.clear();
        hub.run(calls, 40);
        return call.sent.last(measured);
    }

    krel::message_pump pump;
    TestHub hub;
};

TEST_F(GroupTest, MembersHearEachOtherAndTheMicrophoneButNotThemselves) {
    auto a = hub.call(500), b = hub.call(1000);
    const auto group = Group::create();
    EXPECT_TRUE(group->active());
    Group::add(group, *a->session);
    Group::add(group, *b->session);
    Group::add(group, *b->session); // twice is once
    EXPECT_EQ(group->members(), (std::vector<Session*>{a->session.get(), b->session.get()}));
    EXPECT_EQ(a->session->group(), group);
    const auto conference = inside(*a->session).audioStream().mediaComponent()->group();
    ASSERT_NE(conference, nullptr);
    EXPECT_EQ(conference, inside(*b->session).audioStream().mediaComponent()->group());
    EXPECT_EQ(conference->memberCount(), 2);

    for (HubCall* x : {a.get(), b.get()}) {
        SCOPED_TRACE(x->peer.frequency);
        const auto sent = measure({a.get(), b.get()}, *x);
        ASSERT_GE(sent.size(), measured - 320);
        EXPECT_GT(toneLevel(sent, hub.mic.frequency, 8000), present) << "the microphone";
        HubCall* other = x == a.get() ? b.get() : a.get();
        EXPECT_GT(toneLevel(sent, other->peer.frequency, 8000), present) << "the other member";
        EXPECT_LT(toneLevel(sent, x->peer.frequency, 8000), absent) << "its own peer";
    }
}

// The flag goes to the conference of the members: off, the local user (the microphone) is out while
// the members still hear each other. Set before a second member could mix, it waits for that member.
TEST_F(GroupTest, ActiveFlagReachesTheConference) {
    auto a = hub.call(500), b = hub.call(1000);
    const auto group = Group::create();
    Group::add(group, *a->session);
    group->setActive(false); // nobody to mix with yet: only stored
    EXPECT_FALSE(group->active());
    EXPECT_EQ(inside(*a->session).audioStream().mediaComponent()->group(), nullptr);
    Group::add(group, *b->session);
    const auto conference = inside(*a->session).audioStream().mediaComponent()->group();
    ASSERT_NE(conference, nullptr);
    EXPECT_FALSE(conference->active()) << "applied when the second member joined";

    const struct { bool active; } phases[] = {{false}, {true}, {false}};
    for (const auto& p : phases) {
        SCOPED_TRACE(p.active);
        group->setActive(p.active);
        EXPECT_EQ(conference->active(), p.active);
        const auto sent = measure({a.get(), b.get()}, *a);
        const double mic = toneLevel(sent, hub.mic.frequency, 8000);
        if (p.active)
            EXPECT_GT(mic, present);
        else
            EXPECT_LT(mic, absent);
        EXPECT_GT(toneLevel(sent, 1000, 8000), present) << "members hear each other either way";
    }
}

// A member without a hub session joins the group but not the mixing; the others' conference goes on.
TEST_F(GroupTest, MemberWithoutAudioIsListedButNotMixed) {
    auto a = hub.call(500), b = hub.call(1000), c = hub.call(1500, false);
    const auto group = Group::create();
    for (HubCall* x : {a.get(), c.get(), b.get()})
        Group::add(group, *x->session);
    EXPECT_EQ(group->members().size(), 3u);
    const auto conference = inside(*a->session).audioStream().mediaComponent()->group();
    ASSERT_NE(conference, nullptr);
    EXPECT_EQ(conference->memberCount(), 2);
    c->session->leaveGroup();
    EXPECT_EQ(group->members().size(), 2u);
    EXPECT_EQ(conference->memberCount(), 2);
}

TEST_F(GroupTest, LeavingUntilTheLastMemberLeavesWithTheOneBefore) {
    auto a = hub.call(500), b = hub.call(1000), c = hub.call(1500);
    const auto group = Group::create();
    for (HubCall* x : {a.get(), b.get(), c.get()})
        Group::add(group, *x->session);
    const auto componentOf = [](HubCall& x) { return inside(*x.session).audioStream().mediaComponent(); };

    b->session->leaveGroup();
    EXPECT_EQ(group->members(), (std::vector<Session*>{a->session.get(), c->session.get()})) << "order kept";
    EXPECT_EQ(b->session->group(), nullptr);
    EXPECT_EQ(componentOf(*b)->group(), nullptr);
    EXPECT_EQ(componentOf(*b)->mode(), SessionMode::Normal);
    ASSERT_NE(componentOf(*a)->group(), nullptr);
    EXPECT_EQ(componentOf(*a)->group(), componentOf(*c)->group());
    EXPECT_EQ(componentOf(*a)->group()->memberCount(), 2);
    {
        // The two still mixed hear each other, the one that left is out.
        const auto sent = measure({a.get(), b.get(), c.get()}, *a);
        EXPECT_GT(toneLevel(sent, 1500, 8000), present);
        EXPECT_LT(toneLevel(sent, 1000, 8000), absent);
    }

    a->session->leaveGroup();
    EXPECT_TRUE(group->members().empty()) << "a group of one lets its last member go";
    for (HubCall* x : {a.get(), b.get(), c.get()}) {
        EXPECT_EQ(x->session->group(), nullptr);
        EXPECT_EQ(componentOf(*x)->group(), nullptr);
        EXPECT_EQ(componentOf(*x)->mode(), SessionMode::Normal);
    }
    a->session->leaveGroup(); // nothing to leave
    EXPECT_EQ(a->session->group(), nullptr);
}

TEST_F(GroupTest, DestroyedSessionLeavesItsGroup) {
    auto a = hub.call(500), b = hub.call(1000), c = hub.call(1500);
    const auto group = Group::create();
    for (HubCall* x : {a.get(), b.get(), c.get()})
        Group::add(group, *x->session);
    c->session.reset();
    EXPECT_EQ(group->members(), (std::vector<Session*>{a->session.get(), b->session.get()}));
    EXPECT_EQ(inside(*a->session).audioStream().mediaComponent()->group()->memberCount(), 2);
    b->session.reset();
    EXPECT_TRUE(group->members().empty());
    EXPECT_EQ(a->session->group(), nullptr);
    EXPECT_EQ(inside(*a->session).audioStream().mediaComponent()->group(), nullptr);
}

// A member whose hub session is replaced (a new codec, say) drops out of the conference with the old
// one; joining its audio again brings the new one in.
TEST_F(GroupTest, ReplacedHubSessionJoinsAgain) {
    auto a = hub.call(500), b = hub.call(1000);
    const auto group = Group::create();
    Group::add(group, *a->session);
    Group::add(group, *b->session);
    inside(*a->session).audioStream().setMediaComponent(hub.component(a->sent));
    EXPECT_EQ(inside(*b->session).audioStream().mediaComponent()->group(), nullptr)
        << "a conference of one ended";
    EXPECT_EQ(group->members().size(), 2u) << "the session group itself is unchanged";
    group->joinAudio(*a->session);
    const auto conference = inside(*a->session).audioStream().mediaComponent()->group();
    ASSERT_NE(conference, nullptr);
    EXPECT_EQ(conference, inside(*b->session).audioStream().mediaComponent()->group());
    const auto sent = measure({a.get(), b.get()}, *a);
    EXPECT_GT(toneLevel(sent, 1000, 8000), present);
    EXPECT_LT(toneLevel(sent, 500, 8000), absent);
}

// Joining another group leaves the first one, which then dissolves.
TEST_F(GroupTest, AddingToAnotherGroupLeavesTheFirst) {
    auto a = hub.call(500), b = hub.call(1000), c = hub.call(1500);
    const auto first = Group::create(), second = Group::create();
    Group::add(first, *a->session);
    Group::add(first, *b->session);
    Group::add(second, *c->session);
    Group::add(second, *b->session);
    EXPECT_TRUE(first->members().empty());
    EXPECT_EQ(a->session->group(), nullptr);
    EXPECT_EQ(second->members(), (std::vector<Session*>{c->session.get(), b->session.get()}));
    const auto conference = inside(*b->session).audioStream().mediaComponent()->group();
    ASSERT_NE(conference, nullptr);
    EXPECT_EQ(conference, inside(*c->session).audioStream().mediaComponent()->group());
    EXPECT_EQ(inside(*a->session).audioStream().mediaComponent()->group(), nullptr);
}

} // namespace
} // namespace Rtp::test
