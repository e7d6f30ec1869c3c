// Playback entries on a fake clock: the fade / play / stop state machine, how it arms the source's
// gain ramps, and the two lists (replacement by tag, stops per call, ticks against the repository,
// mixing by the active call group).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "bridge_controller_test_support.h"
#include "krel_time.h"
#include "shared/RTP/PlaybackEntry.h"
#include "shared/RTP/PlaybackEntryLists.h"

namespace {

using Rtp::Bridge::PlaybackEntry;
using Rtp::Bridge::PlaybackEntryLists;
using State = PlaybackEntry::State;

// Marks a step whose deadline is not compared. Zero could not serve, because it is a real deadline
// that means no planned end.
constexpr std::int32_t noDeadlineCheck = std::numeric_limits<std::int32_t>::min();

// A constant source whose gains the test reads; it notes its destruction.
class Probe final : public ToneGenerator::Base {
public:
    // The defaults suit tests that look at state alone. A log passed in is not owned and must
    // outlive the probe, because the destructor writes to it.
    explicit Probe(float rate, std::int16_t level = 1000, std::vector<std::string>* log = nullptr, std::string name = {})
        : _level(level), _log(log), _name(std::move(name)) {
        // The rate turns fade milliseconds into a gain step per sample. Tests pass 0 to make the
        // gains jump instead of ramp.
        _sampleRate = rate;
    }
    // The names in the log show which sources were deleted, when, and in what order, which the
    // lists themselves cannot tell once an entry has gone.
    ~Probe() override {
        if (_log)
            _log->push_back(_name);
    }
    // A constant level makes the mixed output a direct picture of the gain: at level 1000 a gain
    // of 1/80 comes out as 12.
    std::int16_t nextSample() override { return _level; }

    using Base::fadeInGain;
    using Base::fadeInStep;
    using Base::fadeOutGain;
    using Base::fadeOutStep;

private:
    std::int16_t _level;
    std::vector<std::string>* _log;
    std::string _name;
};

// Milliseconds. By default an entry fades in and out over 10 ms and, having no duration, plays
// until it is stopped. A short initialiser such as {10, 0} sets the two fades and leaves the rest
// at 0.
struct Timing {
    std::uint32_t fadeIn = 10;
    std::uint32_t fadeOut = 10;
    std::int32_t duration = 0;
    std::int32_t minimum = 0;
};

// Each call makes a separate event object, which stands for a separate call. Entries meant to
// belong to one call must share the same pointer.
PlaybackEntry::CallEventPointer newEvent() {
    return PlaybackEntry::CallEventPointer(new Rurezizer::EventHistory::CallEvent());
}

// Builds an idle entry. A null source is replaced by a default probe, so a test that needs an
// entry without a source has to construct PlaybackEntry itself. An empty group means that the
// entry sounds whichever group is active.
krel::auto_ptr<PlaybackEntry> makeEntry(Timing t, std::int32_t tag = 0, const PlaybackEntry::CallEventPointer& call = {},
                                        const char* group = "", std::unique_ptr<ToneGenerator::Base> source = {}) {
    if (!source)
        source = std::make_unique<Probe>(8000.0f);
    // The timings are filled in while the entry is idle, because start() already works out the
    // first state and deadline from them.
    auto entry = krel::make_auto<PlaybackEntry>(std::move(source), call, krel::string(std::string_view(group)));
    entry->tag = tag;
    entry->fadeInMs = t.fadeIn;
    entry->fadeOutMs = t.fadeOut;
    entry->duration = t.duration;
    entry->minimumDuration = t.minimum;
    return entry;
}

// Each case is a timeline: an operation at a given time, what it returns, and the state and
// deadline it leaves. Time alone changes nothing; a transition shows up after a start, a stop or
// an advance.
TEST(PlaybackEntry, FollowsItsStateMachineOnTheStopwatch) {
    enum class Op { Start, Stop, Advance };
    struct Step {
        // Must not decrease within a case, since the loop moves the clock by the difference from
        // the step before.
        std::int64_t atMs; // since the case began
        Op op;
        // Not compared for Advance; those rows just carry false.
        bool result;       // of Start and Stop
        State state;
        // Milliseconds since the entry's start, not a length of time. In the Playing state 0
        // stands for no end.
        std::int32_t deadline = noDeadlineCheck;
    };
    struct Case {
        const char* name;
        Timing timing;
        std::vector<Step> steps;
    };
    const std::int32_t longest = std::numeric_limits<std::int32_t>::max();
    // With a fade-in of 10, a duration of 100 and a minimum of 300, the advance at 11 sets the end
    // to 10 + 300 = 310: it counts from the fade-in's deadline, not from the late advance. The
    // fade-out counts from the advance that begins it, so an entry first looked at again at 1000
    // ends its fade at 1010. The fade-in ends strictly after its deadline, the other phases end on
    // it.
    const Case cases[] = {
        {"no duration: fades in (strictly past its deadline), plays until stopped, then fades out",
         {10, 10, 0, 0},
         {{0, Op::Start, true, State::FadingIn, 10},
          {10, Op::Advance, false, State::FadingIn, 10},
          {11, Op::Advance, false, State::Playing, 0},
          {5000, Op::Advance, false, State::Playing, 0},
          {5000, Op::Stop, true, State::Playing, 5000},
          {5000, Op::Advance, false, State::FadingOut, 5010},
          {5009, Op::Advance, false, State::FadingOut, 5010},
          {5010, Op::Advance, false, State::Finished},
          {5010, Op::Stop, false, State::Finished},
          {5010, Op::Start, false, State::Finished}}},
        {"a duration plays for at least the minimum after the fade-in",
         {10, 10, 100, 300},
         {{0, Op::Start, true, State::FadingIn, 10},
          {11, Op::Advance, false, State::Playing, 310},
          {309, Op::Advance, false, State::Playing},
          {310, Op::Advance, false, State::FadingOut, 320},
          {320, Op::Advance, false, State::Finished}}},
        {"no fade-in: playing at once, the duration not lengthened by the minimum",
         {0, 10, 100, 300},
         {{0, Op::Start, true, State::Playing, 100},
          {99, Op::Advance, false, State::Playing},
          {100, Op::Advance, false, State::FadingOut, 110},
          {110, Op::Advance, false, State::Finished}}},
        {"a stop while fading in waits for the fade-in and the minimum; a second stop is ignored",
         {10, 10, 0, 50},
         {{0, Op::Start, true, State::FadingIn},
          {5, Op::Stop, true, State::StopRequested, 60},
          {6, Op::Stop, false, State::StopRequested, 60},
          {59, Op::Advance, false, State::StopRequested},
          {60, Op::Advance, false, State::FadingOut, 70},
          {70, Op::Advance, false, State::Finished}}},
        {"a second stop while playing sets the deadline again from the later time",
         {10, 10, 0, 0},
         {{0, Op::Start, true, State::FadingIn},
          {20, Op::Advance, false, State::Playing, 0},
          {20, Op::Stop, true, State::Playing, 20},
          {25, Op::Stop, true, State::Playing, 25},
          {25, Op::Advance, false, State::FadingOut, 35}}},
        {"no fade-out and no minimum: a stop finishes at once, even while fading in",
         {10, 0, 0, 0},
         {{0, Op::Start, true, State::FadingIn}, {3, Op::Stop, true, State::Finished}}},
        {"no fade-out, the minimum passed: a stop finishes at once",
         {10, 0, 0, 50},
         {{0, Op::Start, true, State::FadingIn},
          {11, Op::Advance, false, State::Playing},
          {60, Op::Stop, true, State::Finished}}},
        {"no fade-out, the minimum not passed: the end comes at the first advance at that time, no fade",
         {10, 0, 0, 50},
         {{0, Op::Start, true, State::FadingIn},
          {11, Op::Advance, false, State::Playing},
          {30, Op::Stop, true, State::Playing, 60},
          {59, Op::Advance, false, State::Playing},
          {60, Op::Advance, false, State::Finished}}},
        {"an idle entry ignores a stop and does not advance",
         {10, 10, 100, 0},
         {{0, Op::Stop, false, State::Idle, 0}, {500, Op::Advance, false, State::Idle, 0}}},
        {"after a long pause one transition per advance",
         {10, 10, 100, 0},
         {{0, Op::Start, true, State::FadingIn},
          {1000, Op::Advance, false, State::Playing, 110},
          {1000, Op::Advance, false, State::FadingOut, 1010},
          {1000, Op::Advance, false, State::FadingOut, 1010},
          {1010, Op::Advance, false, State::Finished}}},
        // 0 would be the deadline of "no end": the stop would be lost and the entry play for ever.
        {"a stop in the first millisecond without fade-in or minimum still ends the entry",
         {0, 10, 0, 0},
         {{0, Op::Start, true, State::Playing, 0},
          {0, Op::Stop, true, State::Playing, 1},
          {0, Op::Advance, false, State::Playing, 1},
          {1, Op::Advance, false, State::FadingOut, 11},
          {11, Op::Advance, false, State::Finished}}},
        {"the same stop also ends an entry whose duration would have ended it later",
         {0, 10, 500, 0},
         {{0, Op::Start, true, State::Playing, 500},
          {0, Op::Stop, true, State::Playing, 1},
          {1, Op::Advance, false, State::FadingOut, 11}}},
        {"past 2^31 ms the times hold at the limit instead of wrapping",
         {10, 10, 0, 0},
         {{0, Op::Start, true, State::FadingIn},
          {11, Op::Advance, false, State::Playing, 0},
          {std::int64_t{1} << 32, Op::Advance, false, State::Playing, 0},
          {std::int64_t{1} << 32, Op::Stop, true, State::Playing, longest},
          {std::int64_t{1} << 32, Op::Advance, false, State::FadingOut, longest},
          {(std::int64_t{1} << 32) + 1, Op::Advance, false, State::Finished}}},
        {"a duration reached past 2^31 ms still ends",
         {10, 10, longest, 0},
         {{0, Op::Start, true, State::FadingIn},
          {11, Op::Advance, false, State::Playing, longest},
          {std::int64_t{1} << 33, Op::Advance, false, State::FadingOut, longest},
          {std::int64_t{1} << 33, Op::Advance, false, State::Finished}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new clock for each case, made before the entry, so that the entry's times begin at 0
        // and do not depend on the cases before.
        krel::time::fake_clock clock;
        auto entry = makeEntry(c.timing);
        std::int64_t now = 0;
        for (const Step& step : c.steps) {
            SCOPED_TRACE(step.atMs);
            // Steps at the same time move the clock by 0. That is how the table shows that one
            // advance makes at most one transition, however late it comes.
            clock.advance_ms(step.atMs - now);
            now = step.atMs;
            if (step.op == Op::Start) {
                EXPECT_EQ(entry->start(), step.result);
            } else if (step.op == Op::Stop) {
                EXPECT_EQ(entry->stop(), step.result);
            } else {
                entry->advance();
            }
            EXPECT_EQ(entry->state, step.state);
            if (step.deadline != noDeadlineCheck) {
                EXPECT_EQ(entry->deadline, step.deadline);
            }
        }
    }
}

TEST(PlaybackEntry, ArmsTheSourcesRampsAndKeepsOnesAlreadySet) {
    krel::time::fake_clock clock;
    struct Case {
        const char* name;
        std::uint32_t fadeIn;
        float presetStep;
        // A step set before the start marks a ramp the owner has already configured; 0 means none.
        float gain;
        float step;
    } cases[] = {
        {"a 10 ms fade-in at 8000/s rises from 0 by 1/80 per sample", 10, 0.0f, 0.0f, 1000.0f / (10.0f * 8000.0f)},
        {"a ramp the owner set is kept", 10, 0.5f, 1.0f, 0.5f},
        {"no fade-in leaves the full gain", 0, 0.0f, 1.0f, 0.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto probe = std::make_unique<Probe>(8000.0f);
        // The reference is taken before the move. It stays valid because the entry then owns the
        // probe and lives to the end of the loop body.
        Probe& source = *probe;
        source.fadeInStep = c.presetStep;
        auto entry = makeEntry({c.fadeIn, 10, 0, 0}, 0, {}, "", std::move(probe));
        ASSERT_TRUE(entry->start());
        // For the preset ramp the gain stays at 1 as well: start() must leave both values alone,
        // not reset the gain to 0 and keep the step. For the 10 ms fade the step is 1000 / (10 *
        // 8000) = 0.0125.
        EXPECT_FLOAT_EQ(source.fadeInGain, c.gain);
        EXPECT_FLOAT_EQ(source.fadeInStep, c.step);
        EXPECT_EQ(source.fadeOutStep, 0.0f);
    }

    // The fade-out ramp is armed by the transition into FadingOut, from the full gain.
    auto probe = std::make_unique<Probe>(8000.0f);
    Probe& source = *probe;
    auto entry = makeEntry({10, 20, 0, 0}, 0, {}, "", std::move(probe));
    ASSERT_TRUE(entry->start());
    // 11 rather than 10, because at exactly 10 ms the entry would still be fading in and the stop
    // below would take the other path.
    clock.advance_ms(11);
    entry->advance();
    // Stopping while playing, with no minimum left to wait for, sets the deadline to the present
    // time. The next advance can therefore begin the fade-out without the clock moving.
    ASSERT_TRUE(entry->stop());
    EXPECT_EQ(source.fadeOutStep, 0.0f) << "the stop alone does not fade yet";
    entry->advance();
    ASSERT_EQ(entry->state, State::FadingOut);
    EXPECT_FLOAT_EQ(source.fadeOutGain, 1.0f);
    // 20 ms at 8000 samples a second are 160 samples, so the gain falls by 1/160 = 0.00625 per
    // sample.
    EXPECT_FLOAT_EQ(source.fadeOutStep, 1000.0f / (20.0f * 8000.0f));
}

// Here the state machine is driven by mixInto() itself: it first makes any transition that is due,
// then adds the source's samples for the resulting state.
TEST(PlaybackEntry, MixesOnlyWhileSoundingAndTheFinishingBlockGetsNothing) {
    krel::time::fake_clock clock;
    const auto sum = [](const std::vector<std::int16_t>& block) {
        return std::accumulate(block.begin(), block.end(), std::int64_t{0});
    };
    auto entry = makeEntry({10, 10, 0, 0});
    // 80 samples are 10 ms at 8000 a second, so one block covers a whole fade.
    std::vector<std::int16_t> block(80, 0);
    entry->mixInto(block.data(), 80);
    EXPECT_EQ(sum(block), 0) << "an idle entry is silent";

    ASSERT_TRUE(entry->start());
    entry->mixInto(block.data(), 80);
    // 80 samples rising by 1/80 of 1000 each: 12, 25, ... 1000.
    EXPECT_EQ(block.front(), 12);
    // The tolerance allows for the rounding that builds up when 1/80 is added 80 times in floating
    // point.
    EXPECT_NEAR(block.back(), 1000, 1);

    clock.advance_ms(11);
    // Nothing has advanced the entry since its start, so it is still fading in and the stop leaves
    // a deadline of 10. At 11 ms that has passed, and the next mix goes straight to the fade-out,
    // which then ends at 21.
    ASSERT_TRUE(entry->stop());
    std::fill(block.begin(), block.end(), 0);
    entry->mixInto(block.data(), 80);
    ASSERT_EQ(entry->state, State::FadingOut);
    EXPECT_GT(block.front(), 900);
    EXPECT_EQ(block.back(), 0) << "the fade-out has reached 0 at the block's end";

    clock.advance_ms(10);
    // Filled with 7 because mixing adds to the buffer: unchanged values prove that the finishing
    // block was neither added to nor cleared, which a buffer of zeros could not show.
    std::vector<std::int16_t> last(80, 7);
    entry->mixInto(last.data(), 80);
    EXPECT_EQ(entry->state, State::Finished);
    EXPECT_EQ(last, std::vector<std::int16_t>(80, 7));

    // Without a source nothing starts, stops or sounds.
    PlaybackEntry empty({}, {}, krel::string());
    // The refusal leaves the entry idle, so the later calls see the same state and the buffer
    // keeps its sevens.
    EXPECT_FALSE(empty.start());
    EXPECT_FALSE(empty.stop());
    empty.mixInto(last.data(), 80);
    EXPECT_EQ(empty.state, State::Idle);
    EXPECT_EQ(last, std::vector<std::int16_t>(80, 7));
}

// A rate of 0 gives no number of samples to spread a fade over, so the gain reaches its target at
// once. The states still take their 10 ms by the clock, as the steps below show.
TEST(PlaybackEntry, ASourceWithoutASampleRateJumpsToItsGains) {
    krel::time::fake_clock clock;
    auto entry = makeEntry({10, 10, 0, 0}, 0, {}, "", std::make_unique<Probe>(0.0f));
    ASSERT_TRUE(entry->start());
    std::vector<std::int16_t> block(8, 0);
    entry->mixInto(block.data(), 8);
    EXPECT_EQ(block, std::vector<std::int16_t>(8, 1000)) << "the fade-in is over at the first sample";

    clock.advance_ms(11);
    entry->advance();
    ASSERT_TRUE(entry->stop());
    std::fill(block.begin(), block.end(), 0);
    // The stop at 11 ms set the deadline to 11, so this mix enters the fade-out first and the
    // block is already silent.
    entry->mixInto(block.data(), 8);
    ASSERT_EQ(entry->state, State::FadingOut);
    EXPECT_EQ(block, std::vector<std::int16_t>(8, 0)) << "the fade-out is over at the first sample";
}

// --- the lists

struct Lists {
    // Declared before the lists so that it is in place when entries read the time and is destroyed
    // after them.
    krel::time::fake_clock clock;
    krel::shared_ptr<bridge_test::FakeRepository> calls = krel::make_shared<bridge_test::FakeRepository>();
    PlaybackEntryLists lists{calls};
    // A shorthand for the member, not a copy, so tests that index it see the changes made through
    // lists. It must be declared after lists, which it refers to.
    PlaybackEntryLists::Entries& played = lists.playedAudioEntries;

    // Tags come in list order, so a comparison checks what is left and also where it stands.
    std::vector<std::int32_t> tags(const PlaybackEntryLists::Entries& list) const {
        std::vector<std::int32_t> out;
        for (const auto& e : lists.entries(list))
            out.push_back(e.tag);
        return out;
    }
    // The states as they are now. Reading them advances nothing, so a state can lag behind the
    // clock until the next mix.
    std::vector<State> states(const PlaybackEntryLists::Entries& list) const {
        std::vector<State> out;
        for (const auto& e : lists.entries(list))
            out.push_back(e.state);
        return out;
    }
};

// Replacement needs equal tags, and then either the same call event or the same group. Two null
// events count as the same call and two empty groups as the same group. Tags 0 and 6 are exempt,
// so several entries with these tags can be listed together.
TEST(PlaybackEntryLists, ATaggedEntryReplacesOneOfItsTagForTheSameCallOrGroup) {
    struct Side {
        std::int32_t tag;
        int call; // 0: no call event, else which of two
        const char* group;
    };
    struct Case {
        const char* name;
        Side listed;
        Side added;
        bool replaces;
    } cases[] = {
        {"same call, other group", {2, 1, "g1"}, {2, 1, "g2"}, true},
        {"both groups empty, other call", {2, 1, ""}, {2, 2, ""}, true},
        {"same group, other call", {5, 1, "g1"}, {5, 2, "g1"}, true},
        {"no call on either side, other groups", {4, 0, "g1"}, {4, 0, "g2"}, true},
        {"other tag", {2, 1, "g1"}, {3, 1, "g1"}, false},
        {"other call and other group", {2, 1, "g1"}, {2, 2, "g2"}, false},
        {"a group is not the empty group", {2, 1, "g1"}, {2, 2, ""}, false},
        {"tag 0 never replaces", {0, 1, "g1"}, {0, 1, "g1"}, false},
        {"tag 6 never replaces", {6, 1, "g1"}, {6, 1, "g1"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> gone; // outlives the lists, whose entries note into it
        Lists f;
        // Side::call indexes this array, which puts the null event at 0. Both sides take their
        // pointer from here, so equal numbers mean the same event object.
        const PlaybackEntry::CallEventPointer events[] = {{}, newEvent(), newEvent()};
        const auto add = [&](Side s, const char* name) {
            f.lists.add(f.played, makeEntry({}, s.tag, events[s.call], s.group,
                                            std::make_unique<Probe>(8000.0f, 1000, &gone, name)));
        };
        // Neighbours with tags that no case uses. They place the old entry in the middle, so
        // taking over its index can be told apart from removing it and appending the new one.
        add({9, 2, "other"}, "before");
        add(c.listed, "old");
        add({8, 2, "other"}, "after");
        add(c.added, "new");
        if (c.replaces) {
            // Checked right after add(), before any mix or tick, so the deletion must have
            // happened inside add().
            EXPECT_EQ(gone, std::vector<std::string>{"old"}) << "deleted at once, without a fade-out";
            EXPECT_EQ(f.tags(f.played), (std::vector<std::int32_t>{9, c.added.tag, 8}));
            EXPECT_EQ(f.played[1]->callEvent.get(), events[c.added.call].get()) << "the new entry takes the old index";
        } else {
            EXPECT_TRUE(gone.empty());
            // Nothing was replaced, so the new entry stands last at index 3. For the other-tag
            // case the list reads 9, 2, 8, 3.
            EXPECT_EQ(f.tags(f.played), (std::vector<std::int32_t>{9, c.listed.tag, 8, c.added.tag}));
        }
        // Index 1 is the place taken over, index 3 the appended one.
        EXPECT_EQ(f.played[c.replaces ? 1 : 3]->state, State::FadingIn) << "add starts the entry";
    }
}

TEST(PlaybackEntryLists, AddStartsAnIdleEntryButListsAStartedOneAsItIs) {
    Lists f;
    auto started = makeEntry({10, 10, 0, 0}, 2);
    // Started before it is listed, so add() receives an entry whose stopwatch is already running.
    ASSERT_TRUE(started->start());
    f.clock.advance_ms(50);
    f.lists.add(f.played, std::move(started));
    // Needs another tag than 2: both entries have no call and no group, so an equal tag would
    // replace the first one.
    f.lists.add(f.played, makeEntry({10, 10, 0, 0}, 3));
    EXPECT_EQ(f.played[0]->elapsedMs(), 50) << "not restarted";
    EXPECT_EQ(f.played[1]->elapsedMs(), 0);
    // The first entry is 50 ms old, well past its 10 ms fade-in, but neither add() nor the clock
    // advances it.
    EXPECT_EQ(f.states(f.played), (std::vector<State>{State::FadingIn, State::FadingIn}));

    // An entry without a source stays listed and idle whatever is asked of the list.
    auto idle = krel::make_auto<PlaybackEntry>(std::unique_ptr<ToneGenerator::Base>(), PlaybackEntry::CallEventPointer(),
                                               krel::string());
    idle->tag = 7;
    f.lists.add(f.played, std::move(idle));
    EXPECT_EQ(f.states(f.played).back(), State::Idle);
    f.lists.tick(f.played);
    // The null event with tag 0 matches all three, as none has a call. The two started entries are
    // asked to stop and wait to fade out; the one without a source refuses and is not taken for
    // finished.
    f.lists.stopForCall(f.played, {}, 0);
    EXPECT_EQ(f.tags(f.played), (std::vector<std::int32_t>{2, 3, 7}));
    EXPECT_EQ(f.states(f.played), (std::vector<State>{State::StopRequested, State::StopRequested, State::Idle}));
}

// A stop that finishes an entry at once also removes it from the list in the same call. An entry
// that still has a fade-out stays listed until a later tick.
TEST(PlaybackEntryLists, StopForCallMatchesTheEventAndTheTagAndDropsWhatFinishes) {
    struct Case {
        const char* name;
        int call; // 0: the null event; 3: an event without entries
        std::int32_t tag;
        std::vector<std::string> left;
        // The state of E, the one entry here with a fade-out: StopRequested tells that the stop
        // reached it, FadingIn that it did not match.
        State lastState;
    } cases[] = {
        {"tag 0 matches every tag of the call", 1, 0, {"C", "D", "E"}, State::FadingIn},
        {"one tag of the call", 1, 2, {"B", "C", "D", "E"}, State::FadingIn},
        {"the null event matches only entries without one", 0, 2, {"A", "B", "D", "E"}, State::StopRequested},
        {"the null event with tag 0", 0, 0, {"A", "B", "D", "E"}, State::StopRequested},
        {"another tag of the null event", 0, 6, {"A", "B", "C", "D", "E"}, State::FadingIn},
        {"a call without entries", 3, 0, {"A", "B", "C", "D", "E"}, State::FadingIn},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Lists f;
        // The last event is never given to an entry, which makes it the call without entries.
        const PlaybackEntry::CallEventPointer events[] = {{}, newEvent(), newEvent(), newEvent()};
        // The group ids only name the entries here. Without a fade-out a stop finishes an entry at
        // once; E fades out and so stays, stopped.
        f.lists.add(f.played, makeEntry({10, 0}, 2, events[1], "A"));
        f.lists.add(f.played, makeEntry({10, 0}, 6, events[1], "B"));
        // Shares tag 2 with A but neither its event nor its group, so both stay listed.
        f.lists.add(f.played, makeEntry({10, 0}, 2, events[0], "C"));
        f.lists.add(f.played, makeEntry({10, 0}, 2, events[2], "D"));
        f.lists.add(f.played, makeEntry({10, 10}, 6, events[0], "E"));
        f.played[4]->tag = 2; // added as 6 so that it does not replace C
        // For event 1 with tag 2, A matches and is dropped, while B has the same call but tag 6
        // and stays. For the null event with tag 0, C is dropped and E begins to wait for its
        // fade-out.
        f.lists.stopForCall(f.played, events[c.call], c.tag);
        std::vector<std::string> left;
        for (const auto& e : f.lists.entries(f.played))
            left.emplace_back(e.groupId.data(), static_cast<std::size_t>(e.groupId.size()));
        EXPECT_EQ(left, c.left);
        EXPECT_EQ(f.states(f.played).back(), c.lastState);
    }
}

// tick() looks up the calls, asks the entries of ended ones to stop and removes what has finished.
// It does not advance the states; that is left to mixing.
TEST(PlaybackEntryLists, TickStopsTheEntriesOfEndedCallsAndDropsFinishedOnes) {
    Lists f;
    bridge_test::FakeCall& live = f.calls->add(Call::State::Established);
    bridge_test::FakeCall& ended = f.calls->add(Call::State::Terminated);
    bridge_test::FakeCall& gone = f.calls->add(Call::State::Established);
    // The event is taken while the call is still in the repository. Afterwards it belongs to no
    // call there, which tick() treats like a terminated call.
    const PlaybackEntry::CallEventPointer goneEvent = gone.event();
    f.calls->remove(gone);
    f.lists.add(f.played, makeEntry({}, 1, live.event()));
    f.lists.add(f.played, makeEntry({}, 2, ended.event()));
    f.lists.add(f.played, makeEntry({}, 3, goneEvent));
    // An entry without a call has nothing that could end, so the tick leaves it running. The tags
    // all differ because these entries share the empty group and would otherwise replace one
    // another.
    f.lists.add(f.played, makeEntry({}, 4));
    // With no fade-out the stop finishes it before it is listed; add() takes it as it is, and the
    // first tick removes it.
    auto finished = makeEntry({10, 0}, 5);
    ASSERT_TRUE(finished->start());
    ASSERT_TRUE(finished->stop());
    f.lists.add(f.played, std::move(finished));

    f.lists.tick(f.played);
    EXPECT_EQ(f.tags(f.played), (std::vector<std::int32_t>{1, 2, 3, 4}));
    EXPECT_EQ(f.states(f.played),
              (std::vector<State>{State::FadingIn, State::StopRequested, State::StopRequested, State::FadingIn}));

    // The stopped entries fade out as they are mixed; a later tick asks again (ignored) and drops them.
    std::vector<std::int16_t> block(80, 0);
    // At 10 ms the stopped entries reach their deadline and begin to fade out, while the others
    // are still fading in, being at their deadline and not past it. At 20 ms the stopped ones
    // finish and are dropped and the others play. The third round shows that this lasts.
    for (int i = 0; i < 3; ++i) {
        f.clock.advance_ms(10);
        f.lists.mix(f.played, block.data(), 80);
        f.lists.tick(f.played);
    }
    EXPECT_EQ(f.tags(f.played), (std::vector<std::int32_t>{1, 4}));
    EXPECT_EQ(f.states(f.played), (std::vector<State>{State::Playing, State::Playing}));
}

TEST(PlaybackEntryLists, MixSoundsTheActiveGroupAndFreezesTheOthersWhileTheirTimeRuns) {
    Lists f;
    // The rate of 0 gives the full level from the first sample. With levels 1, 10 and 100 the
    // digits of the sum tell which entries sounded, so 11 is the ungrouped one plus g1.
    const auto entryOf = [](std::int16_t level, const char* group) {
        return makeEntry({10, 10, 100, 0}, 0, {}, group, std::make_unique<Probe>(0.0f, level));
    };
    f.lists.add(f.played, entryOf(1, ""));
    f.lists.add(f.played, entryOf(10, "g1"));
    f.lists.add(f.played, entryOf(100, "g2"));
    const auto mixed = [&] {
        std::vector<std::int16_t> block(4, 0);
        f.lists.mix(f.played, block.data(), 4);
        return block.front();
    };
    EXPECT_EQ(mixed(), 1) << "no active group: only the entry for every group";
    f.calls->active = "g1";
    EXPECT_EQ(mixed(), 11);
    f.calls->active = "g";
    EXPECT_EQ(mixed(), 1) << "a prefix is another group";

    // The stopwatch runs on for the frozen entries too, but they make no transition. When g2
    // becomes active it is far past both its fade-in at 10 and its end at 110, and still takes
    // these transitions one mix at a time.
    f.clock.advance_ms(1000);
    EXPECT_EQ(mixed(), 1);
    EXPECT_EQ(f.states(f.played)[2], State::FadingIn) << "frozen while its group is inactive";
    f.calls->active = "g2";
    mixed();
    EXPECT_EQ(f.states(f.played)[2], State::Playing);
    mixed();
    EXPECT_EQ(f.states(f.played)[2], State::FadingOut);
    // The fade-out began at 1000, so it ends at 1010. Mixing leaves the finished entry in the
    // list, which is why index 2 can still be read.
    f.clock.advance_ms(10);
    mixed();
    EXPECT_EQ(f.states(f.played)[2], State::Finished);
    EXPECT_EQ(f.states(f.played)[1], State::FadingIn) << "g1 froze in turn";
}

// Under the address sanitizer a list change that the audio path does not wait for shows as a use
// after free.
TEST(PlaybackEntryLists, TheAudioPathMixesWhileTheMainThreadChangesTheList) {
    Lists f;
    f.calls->active = "g1";
    // Set by the main thread and read by the audio thread, hence atomic.
    std::atomic<bool> done{false};
    std::thread audio([&] {
        std::vector<std::int16_t> block(80, 0);
        while (!done.load())
            f.lists.mix(f.played, block.data(), 80);
    });
    const PlaybackEntry::CallEventPointer call = newEvent();
    for (int i = 0; i < 2000; ++i) {
        // The mix of values reaches the different ways an entry leaves the list. Tag 2 replaces
        // the listed entry of the same call, while tag 6 piles up. Even rounds have no fade-out
        // and finish on a stop; odd rounds have 10 ms and remain until mixing and a tick end them.
        // Both groups sound while g1 is active, so none of them freezes.
        f.lists.add(f.played, makeEntry({10, static_cast<std::uint32_t>(i % 2 * 10)}, i % 3 == 0 ? 6 : 2, call, i % 2 ? "g1" : ""));
        f.clock.advance_ms(7);
        // Stops come in some rounds only, so that in the others entries pile up, fade in and play
        // while the audio thread mixes them.
        if (i % 5 == 0)
            f.lists.stopForCall(f.played, call, 0);
        f.lists.tick(f.played);
    }
    done.store(true);
    // Joined before the final check, so that from here on this thread alone moves the entries. The
    // thread also refers to locals of this test and must not outlive them.
    audio.join();
    // Whatever the churn left behind still ends when stopped and faded out.
    f.lists.stopForCall(f.played, call, 0);
    std::vector<std::int16_t> block(80, 0);
    // The newest entry may be just 7 ms old and still fading in when stopped, with a deadline of
    // 10. The mix at 17 starts its fade-out and the one at 27 ends it, so three rounds leave one
    // to spare.
    for (int i = 0; i < 3; ++i) {
        f.clock.advance_ms(10);
        f.lists.mix(f.played, block.data(), 80);
    }
    // Mixing has only brought the entries to Finished; this tick takes them out of the list.
    f.lists.tick(f.played);
    EXPECT_TRUE(f.lists.entries(f.played).empty());
}

TEST(PlaybackEntryLists, DestructionDeletesThePlayedEntriesThenTheSentOnesLastFirst) {
    // Outside the block, because the probes write their names here while the lists are being
    // destroyed.
    std::vector<std::string> gone;
    {
        krel::time::fake_clock clock;
        // The empty weak pointer stands for a repository that no longer exists, which the lists
        // have to bear.
        PlaybackEntryLists lists{krel::weak_ptr<Call::Repository>()};
        // The sent entries are added first, so the expected order cannot come from simply undoing
        // the additions across both lists. Tag 0 keeps the second entry from replacing the first,
        // with which it shares the null event and the empty group.
        for (const char* name : {"s1", "s2"})
            lists.add(lists.sentAudioEntries, makeEntry({}, 0, {}, "", std::make_unique<Probe>(8000.0f, 1, &gone, name)));
        for (const char* name : {"p1", "p2"})
            lists.add(lists.playedAudioEntries, makeEntry({}, 0, {}, "", std::make_unique<Probe>(8000.0f, 1, &gone, name)));
        EXPECT_FALSE(lists.empty());
        // Without a repository no call counts as ended and no group as active.
        lists.tick(lists.sentAudioEntries);
        EXPECT_EQ(lists.entries(lists.sentAudioEntries).size(), 2u);
    }
    // Within each list the deletion runs from the back.
    EXPECT_EQ(gone, (std::vector<std::string>{"p2", "p1", "s2", "s1"}));
}

} // namespace
