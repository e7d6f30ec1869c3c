#pragma once

// Voice-mail waiting indication: the body of a message-summary NOTIFY (RFC 3842), lines of
// "name: value", read into counts per message class.
//
// The reader is lenient on purpose: servers differ in case, line ends and which classes they send, and
// a body the reader half understands is still worth showing. It never fails; unknown lines are
// skipped, and counts that do not read stay at 0.
//
// Plain functions over the caller's memory: any thread.

#include <cstdint>

#include "krel_array.h"
#include "krel_string.h"

namespace Sip {

struct MessageSummary {
    struct Counts {
        std::int32_t newMessages = 0;
        std::int32_t oldMessages = 0;
        std::int32_t newUrgent = 0;
        std::int32_t oldUrgent = 0;

        friend bool operator==(const Counts&, const Counts&) = default;
    };

    bool messagesWaiting = false;
    krel::string messageAccount;
    Counts voice;
    Counts email;
    Counts fax;
    Counts video;
};

// Overwrites `result` completely (what the body does not set ends at its default) and returns true.
// Lines end at CR, LF, CR LF or LF CR; the first known name a line begins with (ASCII case ignored)
// decides: "messages-waiting:", "message-account:", "voicemail:"/"voice-message:", "email:",
// "fax:"/"fax-message:", "video:". A later line of a kind overwrites an earlier one (counts only when
// the later value reads).
bool parseMessageSummary(MessageSummary& result, krel::array_const_ref<char> body);

// "new/old", optionally followed by white space and "(newUrgent/oldUrgent)"; each number optionally
// signed, within 32 bits, with no white space around the slashes. What follows ")" is not looked at.
// False for any other text, and then `counts` is untouched.
[[nodiscard]] bool parseMessageSummaryCounts(MessageSummary::Counts& counts, krel::array_const_ref<char> value);

} // namespace Sip
