#pragma once

// What the tolerant parser lets through but RFC 3261 forbids: the checks a user agent makes before it
// handles a received message, each giving the status a request is answered with (a response that fails
// them is dropped). The parser keeps every message it can frame so that a transaction can still be
// matched and answered; this check decides whether the message is acceptable.

#include <cstdint>
#include <optional>
#include <string_view>

#include "sip/sip_parser.h"

namespace Sip {

struct rejection {
    std::int32_t code;       // 400 or 505
    std::string_view phrase; // "Bad Request", "Version Not Supported"
    std::string_view why;    // a short English reason for the log and the Warning text
};

[[nodiscard]] std::optional<rejection> check_message(const parsed_message& message);

// A refused request travels on from the channel with its verdict in root attributes ("refused",
// "refused-phrase", "refused-why"), which no parser of peer text sets, so that the user agent answers
// it through the transaction it opens.
void mark_refused(tree& request, const rejection& verdict);
// The verdict marked on a received request; its texts are views into the request's attributes.
[[nodiscard]] std::optional<rejection> marked_refusal(const tree& request) noexcept;

} // namespace Sip
