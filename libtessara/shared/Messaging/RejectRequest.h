// A transport that refuses an incoming SIP MESSAGE marks its message event with the attributes
// "rejectCode", "rejectPhrase", "rejectWarningCode" and "rejectWarningPhrase"; the registration
// agent then answers the waiting request with that rejection instead of accepting it.
//
// The texts are read as the response's status line and Warning header will carry them, so nothing in
// them can change the response's form: a code that is not a final failure (400 to 699, three digits)
// becomes 500, since the transport asked for a refusal and a success or provisional answer would
// accept the message; a phrase loses every control character (CR and LF would start a header of their
// own); a warning is kept only with a three-digit code 300 to 399 (RFC 3261, section 20.43), its text
// without control characters, '"' and '\' (it goes into a quoted string).
//
// Thread: any; nothing is kept.
#pragma once

#include "krel_callback.h"
#include "krel_optional.h"
#include "krel_string.h"

#include <cstdint>

namespace Rurezizer::Messaging {

struct Rejection {
    std::int32_t code = 500;
    krel::string phrase;
    krel::optional<std::int32_t> warningCode; // none: no Warning header
    krel::string warningPhrase;

    friend bool operator==(const Rejection& a, const Rejection& b) noexcept {
        return a.code == b.code && a.phrase == b.phrase.view() && static_cast<bool>(a.warningCode) == static_cast<bool>(b.warningCode) &&
               (!a.warningCode || *a.warningCode == *b.warningCode) && a.warningPhrase == b.warningPhrase.view();
    }
};

// The value of one of the event's attributes; nothing when the event has none of that name.
using EventAttributes = krel::callback<krel::optional<krel::string>(krel::string_ref name)>;

// The rejection the event asks for; nothing when it carries no "rejectCode".
krel::optional<Rejection> requestedRejection(const EventAttributes& attributes);

// Answers the waiting request through `reject` when the event asks for it, and then returns true;
// false, with `reject` not called, when the event carries no "rejectCode".
bool rejectIfRequested(const EventAttributes& attributes, const krel::callback<void(const Rejection&)>& reject);

} // namespace Rurezizer::Messaging
