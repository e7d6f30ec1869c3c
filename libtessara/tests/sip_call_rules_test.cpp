// The rules of the SIP call object that need no engine call, each as a table: the call state an
// engine state gives, what a state change records in the history event, the push identifier, the
// dialog id text, the DTMF characters an INFO may carry, "answer-after", the running averages of
// the quality figures and whether a network change restarts the media.

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "fuzz_seed_support.h"
#include "shared/Call/DirizivCall.h"

namespace {

namespace Rules = Call::EngineCallRules;
namespace State = Call::State;
using State::Type;

// The view is copied by pointer and size, because a string_ref need not end in a null character.
// The result is a std::string, which gtest can compare and print in a failure message.
std::string str(krel::string_ref t) { return std::string(t.data(), static_cast<std::size_t>(t.size())); }
std::string str(const krel::string& t) { return str(t.view()); }
krel::string kstr(const std::string& s) { return krel::string(krel::string_ref(s)); }

// Each row is one set of inputs to deriveState. The engine number picks the state, and the flags
// matter only for some numbers. For 8 with incoming set, answered turns IncomingTrying into
// IncomingAnswered, while for an outgoing call the same flag changes nothing and the state stays
// Trying. Numbers outside the known range, such as -1 and 16, must give Unknown, and so does 7.
TEST(SipCallRules, EngineStateGivesCallState) {
    struct Row {
        std::int32_t engine;
        bool ignored, incoming, answered, elsewhere;
        Type expected;
    };
    const Row rows[] = {
        // Still offered: ringing until ignored; the flags of an answer do not count yet.
        {0, false, true, false, false, State::IncomingRinging},
        {1, false, true, false, false, State::IncomingRinging},
        {2, false, true, true, false, State::IncomingRinging},
        {0, true, true, false, false, State::IncomingIgnored},
        {2, true, true, false, false, State::IncomingIgnored},
        {3, false, true, false, false, State::IncomingRejected},
        // A caller that gave up because another device answered.
        {4, false, true, false, true, State::IncomingAnsweredElsewhere},
        {4, false, true, false, false, State::IncomingMissed},
        {5, false, true, false, false, State::IncomingIgnored},
        {6, false, true, false, false, State::IncomingForwarded},
        {7, false, true, false, false, State::Unknown},
        // Trying is the negotiating state of both directions.
        {8, false, true, false, false, State::IncomingTrying},
        {8, false, true, true, false, State::IncomingAnswered},
        {8, false, false, false, false, State::Trying},
        {8, false, false, true, false, State::Trying},
        {9, false, false, false, false, State::Ringing},
        {10, false, true, true, false, State::Established},
        {10, false, false, false, false, State::Established},
        {11, false, false, false, false, State::Terminated},
        {12, false, false, false, false, State::Unauthorized},
        {13, false, false, false, false, State::Busy},
        {14, false, false, false, false, State::RedirectedToAlternativeService},
        {15, false, false, false, false, State::Error},
        // "answered elsewhere" only means something for a missed call.
        {11, false, true, false, true, State::Terminated},
        {16, false, false, false, false, State::Unknown},
        {-1, false, false, false, false, State::Unknown},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << "engine " << row.engine << " ignored " << row.ignored << " incoming "
                                        << row.incoming << " answered " << row.answered);
        // A fresh object for each row, with all five inputs set below, so no flag carries over
        // from the row before.
        Rules::StateInputs in;
        in.engineState = row.engine;
        in.ignored = row.ignored;
        in.incoming = row.incoming;
        in.answered = row.answered;
        in.answeredElsewhere = row.elsewhere;
        // The states are compared by their text so that a failure shows names instead of enum
        // numbers. This relies on toString giving each state a text of its own.
        EXPECT_EQ(str(State::toString(Rules::deriveState(in))), str(State::toString(row.expected)));
    }
}

// The update depends on the pair of states and on who ended the call, not on the new state alone.
// Ringing to Terminated gives 64 when ended locally and 32 otherwise; from IncomingRinging the
// same end gives 4 or 2.
TEST(SipCallRules, StateChangeRecordsResult) {
    struct Row {
        Type from, to;
        bool endedLocally;
        std::int32_t result;
        bool code, stamp, rejectedByUser, unexpected;
    };
    // A response code goes with Busy and Error but not with Unauthorized, and the answer time is
    // stamped only on the step into Established. A local end of a ringing incoming call gives
    // result 4 both as IncomingRejected and as Terminated, yet only the first also records the
    // rejection by the user. An unexpected step gives 0 for an outgoing call but 2 for an incoming
    // one, so a result of 0 alone does not mean that the step was a normal one.
    const Row rows[] = {
        // Outgoing.
        {State::Trying, State::Ringing, false, 0, false, false, false, false},
        {State::Ringing, State::Busy, false, 8, true, false, false, false},
        {State::Trying, State::Established, false, 16, false, true, false, false},
        {State::Ringing, State::Error, false, 128, true, false, false, false},
        {State::Trying, State::Unauthorized, false, 128, false, false, false, false},
        {State::Ringing, State::Terminated, true, 64, false, false, false, false},
        {State::Ringing, State::Terminated, false, 32, false, false, false, false},
        {State::Ringing, State::Trying, false, 0, false, false, false, true},
        {State::Trying, State::IncomingRinging, false, 0, false, false, false, true},
        // Incoming.
        {State::IncomingRinging, State::IncomingAnswered, false, 0, false, false, false, false},
        {State::IncomingRinging, State::IncomingIgnored, false, 0, false, false, false, false},
        {State::IncomingRinging, State::IncomingRejected, true, 4, false, false, true, false},
        {State::IncomingIgnored, State::IncomingMissed, false, 2, false, false, false, false},
        {State::IncomingAnswered, State::Established, false, 1, false, true, false, false},
        {State::IncomingTrying, State::Error, false, 2, true, false, false, false},
        {State::IncomingRinging, State::Terminated, true, 4, false, false, false, false},
        {State::IncomingRinging, State::Terminated, false, 2, false, false, false, false},
        {State::IncomingRinging, State::IncomingForwarded, true, 256, false, false, false, false},
        {State::IncomingRinging, State::IncomingAnsweredElsewhere, false, 1024, false, false, false, false},
        // Not a way an incoming call goes: recorded as missed, so that it is still shown.
        {State::IncomingTrying, State::IncomingRinging, false, 2, false, false, false, true},
        {State::IncomingRinging, State::Unauthorized, false, 2, false, false, false, true},
        // Nothing changes, or the call was over already.
        {State::Established, State::Established, false, 0, false, false, false, false},
        {State::IncomingRinging, State::IncomingRinging, false, 0, false, false, false, false},
        {State::Established, State::Terminated, true, 0, false, false, false, false},
        {State::Terminated, State::Established, false, 0, false, false, false, false},
        {State::Unknown, State::Ringing, false, 0, false, false, false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(str(State::toString(row.from)) + " -> " + str(State::toString(row.to)));
        // The rule sees just the two states and the flag and returns what is to be recorded, so
        // the table can test it without a call or a history event.
        const Rules::EventUpdate u = Rules::eventUpdateFor(row.from, row.to, row.endedLocally);
        EXPECT_EQ(u.result, row.result);
        EXPECT_EQ(u.withResponseCode, row.code);
        EXPECT_EQ(u.stampAnswerTime, row.stamp);
        EXPECT_EQ(u.recordRejectedByUser, row.rejectedByUser);
        EXPECT_EQ(u.unexpected, row.unexpected);
    }
}

// The value has one part or three, split at "|". Without useDialogId just the first part is taken,
// so "|l|r" gives nothing, while with it the same value is kept whole. Two empty tags count as no
// tags: "abc||" becomes "abc" even when the dialog id is asked for.
TEST(SipCallRules, PushCallIdAndDialogIdText) {
    struct Row {
        const char* value;
        bool useDialogId;
        const char* expected; // null: nothing recorded
    };
    const Row rows[] = {
        {"abc", false, "abc"},
        {"abc", true, "abc"},
        {"abc|l|r", true, "abc|l|r"},
        {"abc|l|r", false, "abc"},
        // One tag is enough for the whole id; both separators stay.
        {"abc||r", true, "abc||r"},
        {"abc|l|", true, "abc|l|"},
        {"|l|r", true, "|l|r"},
        {"|l|r", false, nullptr},
        {"", true, nullptr},
        {"", false, nullptr},
        {"abc||", false, "abc"},
        {"abc||", true, "abc"},
        // Two or four parts are no form of the header: nothing is taken.
        {"abc|l", true, nullptr},
        {"abc|l|r|x", true, nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.value) + (row.useDialogId ? " full" : " first"));
        // The first byte tells the two kinds of seed for this fuzz target apart: 1 here, 0 in the
        // "answer-after" test. Then come the flag as a character and the raw header value, so
        // "abc" with the flag set becomes byte 1 followed by "1abc". A change of this layout has
        // to be made in the fuzz target as well.
        record_fuzz_seed("sip_call_headers_fuzz", std::string("\x01") + (row.useDialogId ? "1" : "0") + row.value);
        const krel::optional<krel::string> got = Rules::pushCallIdFor(krel::string_ref(row.value), row.useDialogId);
        // A null expectation must be handled before the comparison below, which would otherwise
        // read an optional without a value and build a string from a null pointer.
        if (!row.expected) {
            EXPECT_FALSE(got.has_value());
            continue;
        }
        // ASSERT leaves the whole test function, so an empty optional is not dereferenced; the
        // remaining rows are then not run.
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(str(*got), row.expected);
    }

    // The text has the same forms that pushCallIdFor keeps whole: the bare id when both tags are
    // empty, otherwise both separators even if one tag is missing. With a single separator, "c|l"
    // would have two parts and be refused when read back.
    EXPECT_EQ(str(Rules::dialogIdText("c", "", "")), "c");
    EXPECT_EQ(str(Rules::dialogIdText("c", "l", "")), "c|l|");
    EXPECT_EQ(str(Rules::dialogIdText("c", "", "r")), "c||r");
    EXPECT_EQ(str(Rules::dialogIdText("c", "l", "r")), "c|l|r");
}

TEST(SipCallRules, DtmfInfoTakesOnlyTheSixteenEvents) {
    std::string accepted;
    // The counter is an int because a char could never exceed CHAR_MAX and the loop would not end.
    // Starting at CHAR_MIN also covers the negative values where char is signed.
    for (int c = CHAR_MIN; c <= CHAR_MAX; ++c)
        if (Rules::isDtmfInfoDigit(static_cast<char>(c)))
            accepted += static_cast<char>(c);
    // The characters are collected in ascending code order, so "#" and "*" come before the digits.
    // Comparing the whole string also proves that nothing else gets through, lower case "a" to "d"
    // included.
    EXPECT_EQ(accepted, "#*0123456789ABCD");
    EXPECT_EQ(str(Rules::dtmfInfoBody('5', 160)), "Signal=5\r\nDuration=160\r\n");
    // A duration of 0 is still written out, and the last line ends in CRLF like the first.
    EXPECT_EQ(str(Rules::dtmfInfoBody('#', 0)), "Signal=#\r\nDuration=0\r\n");
}

TEST(SipCallRules, AnswerAfterTakesTheFirstWholeNumber) {
    struct Row {
        std::vector<std::string> values;
        int expected; // -1: none
    };
    // The number must fit a signed 32-bit integer: 2147483647 is taken, while 2147483648 does not
    // parse and the search goes on to "4". A leading plus sign or space also makes a value
    // unparsable, unlike the minus of "-1", which parses and so stops the search.
    const std::vector<Row> rows = {
        {{"0"}, 0},
        {{"5"}, 5},
        {{"-1"}, -1},
        // A value that does not parse completely is passed over.
        {{"5x", "7"}, 7},
        {{"5x"}, -1},
        {{"", "3"}, 3},
        {{"+5", "2"}, 2},
        {{" 5", "2"}, 2},
        {{"2147483647"}, 2147483647},
        {{"2147483648", "4"}, 4},
        // A negative value ends the search.
        {{"-1", "5"}, -1},
        {{}, -1},
    };
    for (const Row& row : rows) {
        std::vector<krel::string> values;
        std::string trace;
        for (const std::string& v : row.values) {
            values.push_back(kstr(v));
            trace += "[" + v + "]";
        }
        // The string is built with a count because a literal "\0" would be read as an empty C
        // string and the leading byte would be lost. Each value is followed by a line break, so an
        // empty value still leaves its mark in the seed.
        std::string seed(1, '\0');
        for (const std::string& v : row.values)
            seed += v + "\n";
        record_fuzz_seed("sip_call_headers_fuzz", seed);
        SCOPED_TRACE(trace);
        const krel::optional<std::int32_t> got = Rules::answerAfterSeconds(values);
        // Any negative expectation stands for no result, which is unambiguous because a negative
        // number is never returned as an answer delay.
        if (row.expected < 0) {
            EXPECT_FALSE(got.has_value());
        } else {
            ASSERT_TRUE(got.has_value());
            EXPECT_EQ(*got, row.expected);
        }
    }
}

// The arguments after the average are the new figure, the seconds it covers and the call duration
// so far. The new figure weighs interval / duration and the old average weighs the rest.
TEST(SipCallRules, QualityAveragesWaitForACallDurationAndWeighByTime) {
    // Before the call is answered its duration is 0: no division by it, the first value holds.
    Rules::RunningAverage a;
    Rules::updateAverage(a, 10, 0, 0);
    EXPECT_TRUE(a.started);
    EXPECT_EQ(a.value, 10);
    // With 0.5 the interval of 1.5 is longer than the call itself. Plain weighting would give the
    // old average a negative share, (10 x -1 + 90 x 1.5) / 0.5 = 250, so the value has to stay at
    // 10.
    for (double duration : {0.0, -3.0, 0.5}) {
        Rules::updateAverage(a, 90, 1.5, duration);
        EXPECT_EQ(a.value, 10) << duration;
    }
    // A figure that does not change keeps the average where it is, whatever the interval.
    Rules::RunningAverage steady;
    Rules::updateAverage(steady, 4, 0, 0);
    Rules::updateAverage(steady, 4, 5, 10);
    EXPECT_DOUBLE_EQ(steady.value, 4);
    // 8 s at 2 then 2 s at 12: (8 x 2 + 2 x 12) / 10.
    Rules::RunningAverage weighted;
    Rules::updateAverage(weighted, 2, 0, 0);
    Rules::updateAverage(weighted, 12, 2, 10);
    EXPECT_DOUBLE_EQ(weighted.value, 4);
    // Not a number leaves it alone.
    Rules::updateAverage(weighted, std::numeric_limits<double>::quiet_NaN(), 1, 11);
    // A single NaN let into the sum would make every later average NaN too.
    EXPECT_DOUBLE_EQ(weighted.value, 4);
}

TEST(SipCallRules, NetworkChangeRestartsTheMediaWhenTheStrategySaysSo) {
    using S = Rules::NetworkResetStrategy;
    // The names are matched exactly, including case, and any other text falls back to IfNeeded.
    EXPECT_EQ(Rules::networkResetStrategyFrom("always"), S::Always);
    EXPECT_EQ(Rules::networkResetStrategyFrom("if_different"), S::IfDifferent);
    EXPECT_EQ(Rules::networkResetStrategyFrom("if_needed"), S::IfNeeded);
    EXPECT_EQ(Rules::networkResetStrategyFrom("Always"), S::IfNeeded);
    EXPECT_EQ(Rules::networkResetStrategyFrom(""), S::IfNeeded);

    const auto iface = [](const char* name, std::uint32_t index, const char* address) {
        return Rules::NetworkInterfaceInfo{kstr(name), index, kstr(address)};
    };
    // The interface that the media uses in every row; the rows vary only the strategy and the list
    // of usable interfaces.
    const Rules::NetworkInterfaceInfo inUse = iface("wlan0", 3, "192.168.1.5");
    struct Row {
        const char* what;
        S strategy;
        std::vector<Rules::NetworkInterfaceInfo> usable;
        bool restart;
    };
    // An empty list restarts the media under IfNeeded and IfDifferent too. IfNeeded finds the
    // interface at any position, even without an address. IfDifferent wants the same name plus
    // either the same index or the same address, and the order of the list counts: with eth0 first
    // it restarts although the matching wlan0 follows.
    const std::vector<Row> rows = {
        {"empty list", S::IfNeeded, {}, true},
        {"empty list", S::IfDifferent, {}, true},
        {"always", S::Always, {iface("wlan0", 3, "192.168.1.5")}, true},
        {"needed: still listed", S::IfNeeded, {iface("eth0", 2, "10.0.0.2"), iface("wlan0", 3, "")}, false},
        {"needed: gone", S::IfNeeded, {iface("eth0", 2, "10.0.0.2")}, true},
        {"different: same name and index", S::IfDifferent, {iface("wlan0", 3, "192.168.1.9")}, false},
        {"different: same name and address", S::IfDifferent, {iface("wlan0", 0, "192.168.1.5")}, false},
        {"different: name only", S::IfDifferent, {iface("wlan0", 0, "")}, true},
        {"different: other name first", S::IfDifferent, {iface("eth0", 3, "192.168.1.5"), iface("wlan0", 3, "")}, true},
        {"different: same name, other index and address", S::IfDifferent, {iface("wlan0", 4, "192.168.1.6")}, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(Rules::shouldRestartMedia(row.strategy, row.usable, inUse), row.restart);
    }
}

} // namespace
