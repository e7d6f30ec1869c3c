// The keys under which a call's state, its failure and its recorded result are described: each
// table row by state (or result) and the status that refines it, including the near misses a loose
// comparison would let through ("6030", "60", "" for "603").

#include "gui.softphone/shared/Call/CallStateTexts.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace Rurezizer::CallStateTexts;
namespace State = ::Call::State;
using Reason = ::Call::RejectReason::Type;

std::string str(krel::array_const_ref<char> text) {
    return std::string(text.data(), static_cast<std::size_t>(text.size()));
}

krel::array_const_ref<char> ref(const char* text) {
    return krel::array_const_ref<char>(text);
}

TEST(CallStateTexts, StateKeysByStateAndStatus) {
    struct Case {
        std::int32_t state;
        const char* status;
        const char* key;
    };
    const Case cases[] = {
        {State::Trying, "", "tarvento_call_state_trying"},
        {State::Trying, "480", "tarvento_call_state_trying"},
        {State::Ringing, "", "tarvento_call_state_ringing"},
        {State::Busy, "603", "tarvento_call_state_busy_603"},
        {State::Busy, "480", "tarvento_call_state_busy_480"},
        {State::Busy, "6030", "tarvento_call_state_busy"},
        {State::Busy, "60", "tarvento_call_state_busy"},
        {State::Busy, "486", "tarvento_call_state_busy"},
        {State::Busy, "", "tarvento_call_state_busy"},
        {State::IncomingAnswered, "", "tarvento_call_state_incoming_answered"},
        {State::IncomingTrying, "", "tarvento_call_state_incoming_trying"},
        {State::IncomingRinging, "", "tarvento_call_state_incoming_ringing"},
        {State::IncomingIgnored, "", "tarvento_call_state_incoming_ignored"},
        {State::IncomingRejected, "", "tarvento_call_state_incoming_rejected"},
        {State::IncomingMissed, "", "tarvento_call_state_incoming_missed"},
        {State::Established, "603", "tarvento_call_state_established"},
        {State::Error, "480", "tarvento_call_state_error_480"},
        {State::Error, "404", "tarvento_call_state_error"},
        {State::Error, "4800", "tarvento_call_state_error"},
        {State::Unauthorized, "401", "tarvento_call_state_unauthorized"},
        {State::Terminated, "", "tarvento_call_state_terminated"},
        {State::IncomingForwarded, "", "tarvento_call_state_incoming_forwarded"},
        {State::IncomingAnsweredElsewhere, "", "tarvento_call_state_incoming_answered_elsewhere"},
        {State::RedirectedToAlternativeService, "", "tarvento_call_state_redirected_to_alternative_service"},
        {State::Unknown, "480", "tarvento_call_state_unknown"},
        {17, "", "tarvento_call_state_unknown"},
        {-1, "603", "tarvento_call_state_unknown"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.state) + " / " + c.status);
        const auto state = static_cast<State::Type>(c.state);
        EXPECT_EQ(str(callStateTranslationKey(state, ref(c.status))), c.key);
        const Rurezizer::Translations::KeyedTranslationRequest request = callStateText(state, ref(c.status));
        EXPECT_EQ(str(request.key.view()), c.key);
        EXPECT_FALSE(request.count);
        EXPECT_TRUE(request.args.empty());
    }
}

TEST(CallStateTexts, FailureKeysCheckTheStateBeforeTheStatus) {
    struct Case {
        std::int32_t state;
        const char* status;
        const char* key;
    };
    const Case cases[] = {
        {State::Unauthorized, "404", "call_failed_unauthorized"},
        {State::Unauthorized, "480", "call_failed_unauthorized"},
        {State::Busy, "603", "tarvento_callee_is_busy_603"},
        {State::Busy, "480", "tarvento_callee_is_busy_480"},
        {State::Busy, "404", "callee_is_busy"},
        {State::Busy, "", "callee_is_busy"},
        {State::Error, "404", "callee_not_found"},
        {State::Error, "480", "tarvento_call_failed_480"},
        {State::Error, "603", "call_failed"},
        {State::Error, "4040", "call_failed"},
        {State::Error, "", "call_failed"},
        {State::Terminated, "404", "callee_not_found"},
        {State::Trying, "480", "tarvento_call_failed_480"},
        {99, "", "call_failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.state) + " / " + c.status);
        const auto state = static_cast<State::Type>(c.state);
        EXPECT_EQ(str(callFailureTranslationKey(state, ref(c.status))), c.key);
        EXPECT_EQ(str(callFailureText(state, ref(c.status)).key.view()), c.key);
    }
    // The same status reads apart as a state and as a failure.
    EXPECT_EQ(str(callStateTranslationKey(State::Error, ref("404"))), "tarvento_call_state_error");
}

TEST(CallStateTexts, ResultKeysByResultReasonOrCodeAndForm) {
    struct Case {
        std::int32_t result;
        const char* code;
        krel::optional<Reason> reason;
        const char* key;
    };
    const Case cases[] = {
        {1, "", {}, "tarvento_call_result_accepted"},
        {2, "", {}, "tarvento_call_result_missed"},
        {4, "", Reason::User(), "call_rejected_by_user"},
        {4, "", Reason::Dnd(), "call_rejected_by_dnd"},
        {4, "", Reason::Blocked(), "call_rejected_by_blocked"},
        {4, "", Reason::SystemDnd(), "call_rejected_by_system_dnd"},
        {4, "", Reason::Network(), "call_rejected_by_network"},
        {4, "", Reason::Rewriter(), "tarvento_call_result_rejected"},
        {4, "", Reason::LocationPolicy(), "call_rejected_by_location_policy"},
        {4, "", Reason::Generic(), "tarvento_call_result_rejected"},
        {4, "603", {}, "tarvento_call_result_rejected"},
        {8, "603", {}, "tarvento_call_result_603"},
        {8, "480", {}, "tarvento_call_result_busy_480"},
        {8, "486", {}, "tarvento_call_result_busy"},
        {8, "6030", {}, "tarvento_call_result_busy"},
        {8, "", Reason::Dnd(), "tarvento_call_result_busy"},
        {16, "", {}, "tarvento_call_result_answered"},
        {32, "", {}, "tarvento_call_result_unanswered"},
        {64, "", {}, "tarvento_call_result_canceled"},
        {128, "480", {}, "tarvento_call_result_error_480"},
        {128, "404", {}, "tarvento_call_result_error_404"},
        {128, "603", {}, "tarvento_call_result_error"},
        {256, "", {}, "tarvento_call_result_forwarded"},
        {512, "", {}, "tarvento_call_result_initiated"},
        {1024, "", {}, "tarvento_call_result_answered_elsewhere"},
        {2048, "", {}, "tarvento_call_result_transferred"},
        {0, "", {}, "tarvento_call_result_unknown"},
        {3, "", {}, "tarvento_call_result_unknown"},
        {-4, "", {}, "tarvento_call_result_unknown"},
        {4096, "", {}, "tarvento_call_result_unknown"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.result) + " / " + c.code);
        CallResultSummary summary;
        summary.result = c.result;
        summary.errorCode = krel::string(ref(c.code));
        summary.rejectReason = c.reason;
        EXPECT_EQ(str(callResultBaseKey(summary)), c.key);
        // The short form applies to every row, the reject reasons' included; other forms are full.
        EXPECT_EQ(str(callResultTranslationKey(summary, 0).view()), c.key);
        EXPECT_EQ(str(callResultTranslationKey(summary, callResultShortForm).view()), std::string(c.key) + "_short");
        EXPECT_EQ(str(callResultTranslationKey(summary, 2).view()), c.key);
        EXPECT_EQ(str(callResultText(summary, callResultShortForm).key.view()), std::string(c.key) + "_short");
        EXPECT_EQ(str(callResultText(summary, 0).key.view()), c.key);
    }
}

} // namespace
