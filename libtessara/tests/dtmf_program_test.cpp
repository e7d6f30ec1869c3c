// The DTMF program of a call group on the fake clock: when each digit starts and ends, what the
// pauses and ';' do, which call it waits for, and that a replaced program never fires again.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fuzz_seed_support.h"
#include "krel_message_pump.h"
#include "krel_time.h"
#include "shared/Call/CallBase.h"
#include "shared/Call/CallGroup.h"
#include "shared/Call/DtmfProgram.h"

namespace {

namespace State = Call::State;
using Call::HoldState;
using Program = Call::Group::Base::DtmfProgram;

// Copies the characters into a std::string, which gtest can compare with a literal and print when
// a check fails.
std::string str(const krel::string& t) { return std::string(t.view()); }

// A call whose state and hold are plain fields, so a test changes them at will. fireStateChanged
// does nothing, so the program gets no word of a change through it. The defaults, established and
// active on both sides, make the call eligible.
class Member final : public Call::Base {
public:
    State::Type state() const override { return current; }
    HoldState holdState() const override { return hold; }
    void fireStateChanged(krel::location) override {}
    State::Type current = State::Established;
    HoldState hold{HoldState::active, HoldState::active};
};

// What the program did, with the fake clock's milliseconds since the test began.
struct Log {
    krel::time::fake_clock* clock = nullptr;
    // Subtracted from the clock in ms(), so a test restarts its time line by setting this to the
    // current clock: at clock 5250 with start 5000 an entry reads "250 ...".
    std::int64_t start = 0;
    std::vector<std::string> lines;
    std::int64_t ms() const { return clock->monotonic_ns() / 1'000'000 - start; }
    void add(const std::string& what) { lines.push_back(std::to_string(ms()) + " " + what); }
};

// Overrides only the three outward steps (finding the group id, sending a digit, ending a tone)
// and logs the last two. The order and timing under test stay in the base class. The log is held
// by reference and must outlive the program.
class RecordingProgram final : public Program {
public:
    RecordingProgram(Call::Group::Base& group, krel::string plan, Log& log, const Timings& timings, int* destroyed)
        : Program(group, std::move(plan), timings), log(log), destroyed(destroyed) {}
    ~RecordingProgram() override {
        if (destroyed)
            ++*destroyed;
    }
    std::string groupId = "ab12@s1";
    Log& log;
    // Counts destructions so a test can tell when a replaced program goes away; null turns the
    // counting off.
    int* destroyed;

protected:
    // The call passed in is ignored, so the log shows the same id whichever member was asked.
    // Clearing groupId stands in for a call without a group.
    krel::string groupIdFor(Call::Base&) override { return krel::string(krel::string_ref(groupId.c_str())); }
    void sendDigit(const krel::string& id, char digit) override { log.add(std::string("send ") + digit + " to " + str(id)); }
    void endTone() override { log.add("end"); }
};

// Accepts every call and always counts as active, leaving the calls' own state and hold to decide
// whether digits go out. The log must be set before a program is made, because makeDtmfProgram
// dereferences it.
class PlainGroup final : public Call::Group::Base {
public:
    void activate(bool) override {}
    bool isActive() const override { return true; }
    bool onCallAdding(Call::Base&) override { return true; }
    bool onCallRemoved(Call::Base&) override { return true; }

    Log* log = nullptr;
    // Handed over when a program is made, so a test changes these before plan().
    Program::Timings timings;
    int* destroyed = nullptr;

protected:
    std::unique_ptr<DtmfProgram> makeDtmfProgram(krel::string description) override {
        return std::make_unique<RecordingProgram>(*this, std::move(description), *log, timings, destroyed);
    }
};

class DtmfProgramTest : public ::testing::Test {
protected:
    DtmfProgramTest() {
        log.clock = &clock;
        // The clock stands still until runFor, so a program started without further setup logs its
        // first digit at 0.
        log.start = clock.monotonic_ns() / 1'000'000;
        group.log = &log;
        group.destroyed = &destroyed;
        group.addCall(call);
    }
    // The cast holds because PlainGroup makes nothing but RecordingPrograms. The reference dies
    // with the next plan(), which replaces the program, so tests fetch it anew each time.
    RecordingProgram& program() { return static_cast<RecordingProgram&>(*group.dtmfProgram()); }
    void plan(const char* text) { group.setDtmfProgram(krel::string(krel::string_ref(text))); }
    // Moves the clock a millisecond at a time, running what falls due.
    void runFor(std::int64_t ms) {
        // Runs what is already due before time moves. Single-millisecond steps then let a timer
        // set by another timer fire at its own time; one jump of 1000 would log both at 1000.
        pump.run_until_idle();
        for (std::int64_t i = 0; i < ms; ++i) {
            clock.advance_ms(1);
            pump.run_until_idle();
        }
    }

    // The clock, pump, log and call are declared before the group, so they are still alive when
    // the group and its program are destroyed.
    krel::time::fake_clock clock;
    krel::message_pump pump;
    Log log;
    Member call;
    PlainGroup group;
    int destroyed = 0;
};

TEST_F(DtmfProgramTest, DigitsPausesAndStopsOnTheDefaultTimings) {
    struct Case {
        const char* plan;
        std::vector<std::string> lines;
        std::string left;
        bool waiting;
    };
    // A tone lasts 250 ms, the gap after it 125 and a pause 1000. In "1,2" the tone ends at 250,
    // the comma is reached at 375, and the 2 goes out at 1375. A ';' is itself consumed, and
    // counts as waiting only if something follows it: "1;2" leaves "2", "1;" leaves nothing.
    const Case cases[] = {
        {"12", {"0 send 1 to ab12@s1", "250 end", "375 send 2 to ab12@s1", "625 end"}, "", false},
        {"1,2", {"0 send 1 to ab12@s1", "250 end", "1375 send 2 to ab12@s1", "1625 end"}, "", false},
        // The letters are not tones here: each is a pause.
        {"A1", {"1000 send 1 to ab12@s1", "1250 end"}, "", false},
        {"1;2", {"0 send 1 to ab12@s1", "250 end"}, "2", true},
        {"1;", {"0 send 1 to ab12@s1", "250 end"}, "", false},
        // An 'X' in the given plan ends a tone as one the program started does.
        {"X1", {"0 end", "125 send 1 to ab12@s1", "375 end"}, "", false},
        {"", {}, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.plan);
        record_fuzz_seed("dtmf_program_fuzz", std::string(c.plan));
        log.lines.clear();
        plan(c.plan);
        // Earlier cases have each moved the clock by 3000 ms, so time zero is set again right
        // before the start.
        log.start = clock.monotonic_ns() / 1'000'000;
        EXPECT_TRUE(program().startIfIdle());
        EXPECT_FALSE(program().startIfIdle()) << "the automatic start runs once";
        runFor(3000);
        EXPECT_EQ(log.lines, c.lines);
        EXPECT_EQ(str(program().plan()), c.left);
        EXPECT_EQ(program().waitingForContinue(), c.waiting);
    }
}

// The first step runs inside startIfIdle, before the pump turns. The plan doubles as the program's
// position: 'X' replaces the sounding digit and is consumed at 250, when the tone ends.
TEST_F(DtmfProgramTest, AStartedDigitIsWrittenBackAsTheEndOfItsTone) {
    plan("12");
    program().startIfIdle();
    EXPECT_EQ(str(program().plan()), "X2");
    runFor(250);
    EXPECT_EQ(str(program().plan()), "2");
}

TEST_F(DtmfProgramTest, ContinuePlaysTheRestAndContinueWithClearingEndsIt) {
    plan("1;2;3");
    program().startIfIdle();
    runFor(1000);
    ASSERT_TRUE(program().waitingForContinue());
    log.lines.clear();
    log.start = clock.monotonic_ns() / 1'000'000;
    program().continueProgram(false);
    runFor(1000);
    EXPECT_EQ(log.lines, (std::vector<std::string>{"0 send 2 to ab12@s1", "250 end"}));
    EXPECT_EQ(str(program().plan()), "3");

    log.lines.clear();
    // No tone is sounding at the second ';', so clearing drops the "3" without logging an end,
    // unlike a clear in the middle of a tone.
    program().continueProgram(true);
    runFor(1000);
    EXPECT_TRUE(log.lines.empty());
    EXPECT_TRUE(program().plan().empty());
    EXPECT_FALSE(program().waitingForContinue());
}

TEST_F(DtmfProgramTest, ClearingWhileAToneSoundsEndsTheTone) {
    plan("12");
    program().startIfIdle();
    runFor(100);
    program().continueProgram(true);
    runFor(1000);
    EXPECT_EQ(log.lines, (std::vector<std::string>{"0 send 1 to ab12@s1", "100 end"}));
}

// A continue while a step is pending replaces it: the plan is never played twice over.
TEST_F(DtmfProgramTest, AContinueWhileAToneSoundsTakesThePendingStepsPlace) {
    plan("12");
    program().startIfIdle();
    runFor(100);
    program().continueProgram(false);
    runFor(2000);
    // The continue handles the leading 'X' at once, at 100 instead of 250. The gap then puts the 2
    // at 225 and its end at 475. Had the first timer survived, an extra step would show up here.
    EXPECT_EQ(log.lines, (std::vector<std::string>{"0 send 1 to ab12@s1", "100 end", "225 send 2 to ab12@s1", "475 end"}));
}

TEST_F(DtmfProgramTest, WaitsForAConnectedUnheldCall) {
    struct Case {
        const char* name;
        State::Type state;
        HoldState hold;
    };
    // One held side is enough to keep the digit back, and an unknown hold does not count as
    // active.
    const Case idle[] = {
        {"held here", State::Established, {HoldState::held, HoldState::active}},
        {"held there", State::Established, {HoldState::active, HoldState::held}},
        {"ringing", State::Ringing, {HoldState::active, HoldState::active}},
        {"hold unknown", State::Established, {HoldState::unknown, HoldState::unknown}},
    };
    for (const Case& c : idle) {
        SCOPED_TRACE(c.name);
        log.lines.clear();
        call.current = c.state;
        call.hold = c.hold;
        plan("1");
        program().startIfIdle();
        runFor(500);
        EXPECT_TRUE(log.lines.empty());
        EXPECT_EQ(str(program().plan()), "1");
        EXPECT_TRUE(program().started());
    }
    // Only an explicit continue resumes it once the call is eligible.
    call.current = State::Established;
    // The program from the last case is still in place and already counts as started, so
    // startIfIdle refuses it. The continue sends the digit within the call itself, without the
    // pump.
    call.hold = {HoldState::active, HoldState::active};
    EXPECT_FALSE(program().startIfIdle());
    program().continueProgram(false);
    EXPECT_EQ(log.lines.size(), 1u);
}

TEST_F(DtmfProgramTest, TheFirstEligibleMemberIsTheOneAskedForTheGroup) {
    Member held;
    held.hold.local = HoldState::held;
    group.addCall(held);
    plan("5");
    program().startIfIdle();
    EXPECT_EQ(log.lines, std::vector<std::string>{"0 send 5 to ab12@s1"});
}

// The step due at 250 finds the call held, so it logs no end and schedules nothing more.
TEST_F(DtmfProgramTest, HoldDuringAToneStopsTheProgram) {
    plan("12");
    program().startIfIdle();
    runFor(100);
    call.hold.local = HoldState::held;
    runFor(1000);
    EXPECT_EQ(log.lines, std::vector<std::string>{"0 send 1 to ab12@s1"});
    call.hold.local = HoldState::active;
    runFor(1000);
    EXPECT_EQ(log.lines.size(), 1u) << "an unhold does not restart it";
}

TEST_F(DtmfProgramTest, WithoutAGroupIdNothingIsSentOrScheduled) {
    plan("12");
    // The id lives in the program, so it is cleared after plan(), which would otherwise bring a
    // new program with the default id.
    program().groupId.clear();
    program().startIfIdle();
    runFor(1000);
    EXPECT_TRUE(log.lines.empty());
    EXPECT_EQ(str(program().plan()), "12");
}

TEST_F(DtmfProgramTest, AReplacedProgramsTimerNeverFires) {
    plan("12");
    program().startIfIdle();
    log.lines.clear();
    plan("");
    EXPECT_EQ(destroyed, 1);
    // Runs well past 250 and 375, when the old program would have ended its tone and sent the 2. A
    // timer that outlived it would reach a destroyed object.
    runFor(2000);
    EXPECT_TRUE(log.lines.empty());
}

TEST_F(DtmfProgramTest, ShortOrNegativeTimingsStillWaitBetweenSteps) {
    group.timings = {0, -5, 0};
    plan("1,2");
    program().startIfIdle();
    // Nothing past the first digit may run in the same turn.
    pump.run_until_idle();
    EXPECT_EQ(log.lines, std::vector<std::string>{"0 send 1 to ab12@s1"});
    runFor(10);
    // The four entries are both digits and both ends. Four waits lie between them (tone, gap,
    // pause, tone), so each must be above zero and all together fit into 10 ms.
    EXPECT_EQ(log.lines.size(), 4u);
}

// These are the figures that the expected times in the tests above are built from.
TEST(DtmfProgramTimings, DefaultsWithoutPreferences) {
    const Program::Timings t = Program::configuredTimings();
    EXPECT_EQ(t.durationMs, 250);
    EXPECT_EQ(t.gapMs, 125);
    EXPECT_EQ(t.pauseMs, 1000);
}

} // namespace
