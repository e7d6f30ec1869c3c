#include "Sip_MessageSummary.h"

#include <cstdint>
#include <limits>
#include <utility>

#include "krel_integer_text.h"
#include "sip/sip_message.h"

namespace Sip {

namespace {

using text = krel::array_const_ref<char>;

// Whether `line` begins with `name`, ASCII case ignored.
bool starts_with_nocase(text line, std::string_view name) noexcept {
    const std::int32_t n = static_cast<std::int32_t>(name.size());
    return line.size() >= n && same_nocase(line.sub(0, n), text(name));
}

// One signed 32-bit decimal number at the start of `t`; `t` becomes what follows it.
bool take_number(std::int32_t& out, text& t) noexcept {
    std::int64_t value = 0;
    text rest;
    if (!krel::parse_decimal_integer(value, std::numeric_limits<std::int32_t>::min(),
                                     std::numeric_limits<std::int32_t>::max(), t, &rest))
        return false;
    out = static_cast<std::int32_t>(value);
    t = rest;
    return true;
}

bool take_char(char c, text& t) noexcept {
    if (t.empty() || t[0] != c)
        return false;
    t = t.sub(1, t.size() - 1);
    return true;
}

} // namespace

bool parseMessageSummaryCounts(MessageSummary::Counts& counts, text value) {
    MessageSummary::Counts read;
    text t = value;
    if (!take_number(read.newMessages, t) || !take_char('/', t) || !take_number(read.oldMessages, t))
        return false;
    while (!t.empty() && is_space(t[0]))
        t = t.sub(1, t.size() - 1);
    if (!t.empty()) {
        if (!take_char('(', t) || !take_number(read.newUrgent, t) || !take_char('/', t) ||
            !take_number(read.oldUrgent, t) || !take_char(')', t))
            return false;
    }
    counts = read;
    return true;
}

bool parseMessageSummary(MessageSummary& result, text body) {
    MessageSummary read;
    std::int32_t at = 0;
    while (at < body.size()) {
        std::int32_t end = at;
        while (end < body.size() && body[end] != '\r' && body[end] != '\n')
            ++end;
        const text line = body.sub(at, end - at);
        // CR LF and LF CR are one line end each; a lone CR or LF is one too.
        at = end;
        if (at < body.size()) {
            const char first = body[at++];
            if (at < body.size() && (body[at] == '\r' || body[at] == '\n') && body[at] != first)
                ++at;
        }
        if (line.empty())
            continue;

        struct counted_kind {
            std::string_view name;
            MessageSummary::Counts MessageSummary::*counts;
        };
        static constexpr counted_kind kinds[] = {
            {"voicemail:", &MessageSummary::voice},    {"voice-message:", &MessageSummary::voice},
            {"email:", &MessageSummary::email},        {"fax:", &MessageSummary::fax},
            {"fax-message:", &MessageSummary::fax},    {"video:", &MessageSummary::video},
        };
        constexpr std::string_view waiting = "messages-waiting:";
        constexpr std::string_view account = "message-account:";
        if (starts_with_nocase(line, waiting)) {
            const text value = trim(line.sub(waiting.size(), line.size() - waiting.size()));
            read.messagesWaiting = same_nocase(value, "yes");
            continue;
        }
        if (starts_with_nocase(line, account)) {
            const text value = trim(line.sub(account.size(), line.size() - account.size()));
            read.messageAccount = krel::string(value);
            continue;
        }
        for (const counted_kind& k : kinds) {
            if (starts_with_nocase(line, k.name)) {
                const std::int32_t n = static_cast<std::int32_t>(k.name.size());
                (void)parseMessageSummaryCounts(read.*k.counts, trim(line.sub(n, line.size() - n)));
                break;
            }
        }
    }
    result = std::move(read);
    return true;
}

} // namespace Sip
