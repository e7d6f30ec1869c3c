// Call groups: the member calls' RTP sessions in one mixing group, members in order of joining, a
// group dissolved when it would keep a single member, the active flag stored until a session can take
// it, and a member's replaced session joining the mixing again.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Diriziv_BasicCall.h"
#include "Diriziv_CallGroup.h"
#include "krel_message_pump.h"
#include "rtp_session_test_support.h"

namespace {

using Diriziv::CallGroup;
using Diriziv::Private::BasicCall;

class GroupCall final : public BasicCall {
public:
    GroupCall() : BasicCall(Rtp::test::makeSession(Rtp::test::plainSettings()), krel::string("GroupCall")) {}
    using BasicCall::setRtpSession;

private:
    void signallingStateName(krel::string& out) const override { out.append(krel::string_ref("Test")); }
    void collectSignallingErrors(krel::error_stack&) const override {}
    bool signallingMakeOffer(const krel::sdp::session_description&) override { return true; }
    void signallingEarlyAnswer(std::unique_ptr<krel::sdp::session_description>) override {}
    void signallingAnswer(std::unique_ptr<krel::sdp::session_description>) override {}
    void signallingTerminate(TerminationReason) override {}
};

class DirizivCallGroup : public ::testing::Test {
protected:
    std::unique_ptr<GroupCall> call() { return std::make_unique<GroupCall>(); }
    // The mixing group of the call's session, or null.
    static const Rtp::Session::Group* mixing(const GroupCall& c) {
        return c.rtpSession() ? c.rtpSession()->group().get() : nullptr;
    }
    static std::vector<const BasicCall*> members(const GroupCall& c) {
        if (!c.callGroup())
            return {};
        return {c.callGroup()->members().begin(), c.callGroup()->members().end()};
    }

    krel::message_pump pump;
};

TEST_F(DirizivCallGroup, JoiningBuildsOneGroupAndOneMixing) {
    auto a = call(), b = call(), c = call();
    CallGroup::join(*b, *a);
    EXPECT_EQ(members(*a), (std::vector<const BasicCall*>{a.get(), b.get()}));
    EXPECT_EQ(a->callGroup(), b->callGroup());
    EXPECT_TRUE(a->callGroup()->active());
    ASSERT_NE(mixing(*a), nullptr);
    EXPECT_EQ(mixing(*a), mixing(*b));
    EXPECT_TRUE(mixing(*a)->active());

    CallGroup::join(*c, *a);
    EXPECT_EQ(members(*c), (std::vector<const BasicCall*>{a.get(), b.get(), c.get()}));
    EXPECT_EQ(mixing(*c), mixing(*b)) << "the last member with a session";
    EXPECT_EQ(mixing(*c)->members().size(), 3u);

    CallGroup::join(*a, *a); // a call joined to itself changes nothing
    EXPECT_EQ(members(*a).size(), 3u);
}

TEST_F(DirizivCallGroup, AGroupOfOneIsDissolved) {
    auto a = call(), b = call();
    CallGroup::join(*b, *a);
    const std::weak_ptr<CallGroup> group = a->callGroup();
    CallGroup::leave(*b);
    EXPECT_EQ(a->callGroup(), nullptr);
    EXPECT_EQ(b->callGroup(), nullptr);
    EXPECT_TRUE(group.expired());
    EXPECT_EQ(mixing(*a), nullptr);
    EXPECT_EQ(mixing(*b), nullptr);

    // A of the pair (A, B) joined to B: the pair dissolves first, then (B, A) forms.
    CallGroup::join(*b, *a);
    CallGroup::join(*a, *b);
    EXPECT_EQ(members(*a), (std::vector<const BasicCall*>{b.get(), a.get()}));
    EXPECT_EQ(mixing(*a), mixing(*b));
    ASSERT_NE(mixing(*a), nullptr);
    EXPECT_EQ(mixing(*a)->members().size(), 2u);

    // A member's end leaves the others; the last pair's end dissolves the group.
    auto c = call();
    CallGroup::join(*c, *a);
    c.reset();
    EXPECT_EQ(members(*a).size(), 2u);
    EXPECT_EQ(mixing(*a)->members().size(), 2u);
    b.reset();
    EXPECT_EQ(a->callGroup(), nullptr);
    EXPECT_EQ(mixing(*a), nullptr);
}

TEST_F(DirizivCallGroup, TheActiveFlagWaitsForASession) {
    auto a = call(), b = call();
    a->setRtpSession(nullptr, false);
    b->setRtpSession(nullptr, false);
    CallGroup::join(*b, *a);
    a->callGroup()->setActive(false);
    EXPECT_FALSE(a->callGroup()->active());

    a->setRtpSession(Rtp::test::makeSession(Rtp::test::plainSettings()), false);
    EXPECT_EQ(mixing(*a), nullptr) << "no other member has a session yet";
    b->setRtpSession(Rtp::test::makeSession(Rtp::test::plainSettings()), false);
    ASSERT_NE(mixing(*b), nullptr);
    EXPECT_EQ(mixing(*a), mixing(*b));
    EXPECT_FALSE(mixing(*b)->active()) << "the stored flag";

    a->callGroup()->setActive(true);
    EXPECT_TRUE(mixing(*a)->active());

    // A replaced session joins the mixing again; the old one left it as it went.
    b->setRtpSession(Rtp::test::makeSession(Rtp::test::plainSettings()), false);
    EXPECT_EQ(mixing(*a), mixing(*b));
    EXPECT_EQ(mixing(*a)->members().size(), 2u);
}

#ifndef NDEBUG
// Debug builds: the group belongs to the thread that first used it, as its calls do; a change from
// another thread aborts naming it.
TEST_F(DirizivCallGroup, AGroupChangedFromAnotherThreadAborts) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            auto a = call();
            auto b = call();
            CallGroup::join(*b, *a);
            std::shared_ptr<CallGroup> group = a->callGroup();
            std::thread([&group] { group->setActive(false); }).join();
        },
        "Owner-thread object used from another thread.*setActive");
}
#endif

} // namespace
