// The DTMF digits and programs the call repository keeps per group: digits growing and cleared with
// the state notices of the group's calls, programs replaced and served by group and by call, and the
// answers for groups that do not exist.
#include "call_notices_test_support.h"
#include "call_repository_trace_test_support.h"

#include <gtest/gtest.h>

#include "shared/Call/CallLogFields.h"

namespace {

using namespace call_repository_test;
namespace State = Call::State;

using NoticeSink = call_test::StateNoticeCounter;

TEST(CallRepositoryDtmf, DigitsGrowAndClearWithTheGroupsNotices) {
    struct Step {
        const char* op; // a digit to append, or "clear"
        const char* digits;
        bool established;  // whether the Established call was notified
        bool ringing;      // the outgoing ringing call
        bool incoming;     // the incoming ringing one
    } steps[] = {
        {"1", "1", true, true, false},
        {"2", "12", true, true, false},
        {"#", "12#", true, true, false},
        {"clear", "", true, true, true},
        {"*", "*", true, true, false},
        {"clear", "", true, true, true},
        {"clear", "", true, true, true},
    };
    Fixture f;
    f.repo.add("established", "g1@s1");
    f.repo.add("ringing", "g1@s1").mState = State::Ringing;
    f.repo.add("incoming", "g1@s1").mState = State::IncomingRinging;
    f.repo.add("other", "g2@s1");
    NoticeSink sink;
    f.settle();
    for (const auto& step : steps) {
        SCOPED_TRACE(step.op);
        for (auto& [name, call] : f.repo.calls)
            call->setStateChangeMessage(&sink, &Call::RepositoryNotifications::fireCallStateChanged);
        if (std::string(step.op) == "clear")
            f.repo.clearDtmfDigits(text("g1@s1"));
        else
            f.repo.appendDtmfDigit(step.op[0], text("g1@s1"));
        EXPECT_EQ(str(f.repo.getDtmfDigits(text("g1@s1"))), step.digits);
        // A posted notice leaves the call's message slot empty until the repository re-arms it.
        EXPECT_EQ(!f.repo.calls.at("established")->hasStateChangeMessage(), step.established);
        EXPECT_EQ(!f.repo.calls.at("ringing")->hasStateChangeMessage(), step.ringing);
        EXPECT_EQ(!f.repo.calls.at("incoming")->hasStateChangeMessage(), step.incoming);
        EXPECT_TRUE(f.repo.calls.at("other")->hasStateChangeMessage()) << "another group's call";
        EXPECT_TRUE(f.repo.getDtmfDigits(text("g2@s1")).empty());
        f.pump.run_until_idle();
    }
    EXPECT_GT(sink.states, 0);
}

TEST(CallRepositoryDtmf, ProgramsAreReplacedAndServedByGroupAndByCall) {
    Fixture f;
    f.repo.add("a", "g1@s1");
    f.repo.add("b", "g2@s1");
    f.settle();
    CallsLog log(f.pump);

    EXPECT_EQ(f.repo.getDtmfProgram(text("g1@s1")), nullptr);
    EXPECT_EQ(f.repo.getDtmfProgram(f.repo.id("a")), nullptr);
    EXPECT_TRUE(log.all().empty()) << "a group without a program is no failure";

    f.repo.setDtmfPlan(text("1,2,3"), text("g1@s1"));
    Call::Repository::DtmfProgram* first = f.repo.getDtmfProgram(text("g1@s1"));
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(str(first->plan()), "1,2,3");
    EXPECT_EQ(&first->group(), &f.repo.group("g1@s1"));
    EXPECT_EQ(f.repo.getDtmfProgram(f.repo.id("a")), first);
    EXPECT_EQ(f.repo.getDtmfProgram(text("g2@s1")), nullptr);

    // The second plan replaces the first (the sanitiser sees the first one deleted then).
    f.repo.setDtmfPlan(text("9#"), text("g1@s1"));
    Call::Repository::DtmfProgram* second = f.repo.getDtmfProgram(text("g1@s1"));
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(str(second->plan()), "9#");
    EXPECT_EQ(f.repo.getDtmfProgram(f.repo.id("a")), second);

    // Once its calls are dead the group is still found and still serves its state.
    f.repo.appendDtmfDigit('5', text("g1@s1"));
    f.repo.kill("a");
    EXPECT_EQ(f.repo.getDtmfProgram(text("g1@s1")), second);
    EXPECT_EQ(f.repo.getDtmfProgram(f.repo.id("a")), second);
    EXPECT_EQ(str(f.repo.getDtmfDigits(text("g1@s1"))), "5");
    EXPECT_TRUE(log.starting("Info").empty());
}

TEST(CallRepositoryDtmf, MissingGroupsAndCallsAreLoggedAndAnsweredNeutrally) {
    Fixture f;
    f.repo.add("a", "g1@s1");
    f.repo.add("lonely", "g2@s1");
    f.repo.ungroup("lonely");
    f.settle();
    CallsLog log(f.pump);
    const krel::string missing = text("nope@s1");
    const std::string groupField = " Group ID=nope@s1";
    struct Case {
        const char* name;
        std::function<void()> run;
        std::string line;
    } cases[] = {
        {"append", [&] { f.repo.appendDtmfDigit('1', missing); },
         "Info appendDtmfDigit called for non-existing group" + groupField},
        {"clear", [&] { f.repo.clearDtmfDigits(missing); }, "Info clearDtmfDigits called for non-existing group" + groupField},
        {"digits", [&] { EXPECT_TRUE(f.repo.getDtmfDigits(missing).empty()); },
         "Info getDtmfDigits called for non-existing group" + groupField},
        {"plan", [&] { f.repo.setDtmfPlan(text("1"), missing); },
         "Info setDtmfPlan called for non-existing group" + groupField},
        {"program of a group", [&] { EXPECT_EQ(f.repo.getDtmfProgram(missing), nullptr); },
         "Info getDtmfProgram called for non-existing group" + groupField},
        {"program of no call", [&] { EXPECT_EQ(f.repo.getDtmfProgram(Call::Repository::EventPointer()), nullptr); },
         "Info getDtmfProgram called for non-existing call Call ID=" +
             [] {
                 krel::string t;
                 krel::format(t, "%{}", Call::EventFieldText{nullptr});
                 return str(t);
             }()},
        {"program of a call without group", [&] { EXPECT_EQ(f.repo.getDtmfProgram(f.repo.id("lonely")), nullptr); },
         "Info getDtmfProgram called for non-existing call Call ID=" + [&] {
             krel::string t;
             krel::format(t, "%{}", Call::EventFieldText{f.repo.id("lonely").get()});
             return str(t);
         }()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.all();
        log.lines.clear();
        c.run();
        EXPECT_EQ(log.all(), (std::vector<std::string>{c.line}));
    }
    // One empty text for every missing group, whatever the id.
    EXPECT_EQ(&f.repo.getDtmfDigits(missing), &f.repo.getDtmfDigits(text("other@s1")));
    EXPECT_TRUE(f.repo.getDtmfDigits(text("g1@s1")).empty());
    EXPECT_EQ(f.repo.getDtmfProgram(text("g1@s1")), nullptr) << "nothing reached a real group";
}

} // namespace
