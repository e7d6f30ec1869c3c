// The automatic-answer delay an INVITE asks for in its "Call-Info" header: only the header's own
// "answer-after" parameter counts (one inside the URI belongs to the URI), as a whole number of
// seconds; anything else asks for no automatic answer.

#include "shared/Registrator/SipPushUserAgent.h"

#include <gtest/gtest.h>

namespace {

struct AnswerAfterCase {
    const char* header;
    int expected; // -1: none
};

TEST(SipPushUserAgent, AnswerAfterFromCallInfo) {
    const AnswerAfterCase cases[] = {
        {"<sip:alice@example.com>;answer-after=5", 5},
        {"<sip:alice@example.com>;answer-after=0", 0},
        {"<sip:alice@example.com> ; Answer-After = 12 ;purpose=info", 12},
        {"<http://x.example/a;answer-after=3>;purpose=icon", -1},
        {"<http://x.example/a;answer-after=3>;purpose=icon;answer-after=7", 7},
        {"<sip:alice@example.com>;answer-afterx=5", -1},
        {"<sip:alice@example.com>;answer-after=", -1},
        {"<sip:alice@example.com>;answer-after=-1", -1},
        {"<sip:alice@example.com>;answer-after=5s", -1},
        {"<sip:alice@example.com>;answer-after=99999999999999999999", -1},
        {"<sip:alice@example.com>;answer-after=2, <sip:b@example.com>", 2},
        {"", -1},
        {";answer-after=4", 4},
    };
    for (const AnswerAfterCase& c : cases) {
        SCOPED_TRACE(c.header);
        const krel::optional<std::int32_t> got = Registrator::answerAfterOf(krel::string_ref(c.header));
        if (c.expected < 0)
            EXPECT_FALSE(got.has_value());
        else
            EXPECT_EQ(got.value_or(-1), c.expected);
    }
}

} // namespace
