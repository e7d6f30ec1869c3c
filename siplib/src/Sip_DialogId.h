#pragma once

// The identity of a SIP dialog (RFC 3261 section 12): Call-ID, local tag, remote tag. Ordered and
// compared byte for byte, field by field; no part matches partially or ignoring case.

#include <cstdint>

#include "krel_stable_array.h"
#include "krel_string.h"
#include "krel_xml_tree.h"

namespace Sip {

struct DialogId {
    krel::stable_array<char> callId;
    krel::stable_array<char> localTag;
    krel::stable_array<char> remoteTag;

    bool empty() const noexcept { return callId.empty() && localTag.empty() && remoteTag.empty(); }
    // The Call-ID, and "|local|remote" when either tag is set: the form logs and the SDK carry.
    krel::string toText() const;
    // Reads the text form: one part gives the Call-ID alone, three parts the whole id; any other
    // count leaves the id as it was and gives false.
    [[nodiscard]] bool fromText(krel::array_const_ref<char> text);
    // The id of a received request: Call-ID, To tag (ours), From tag (theirs). Empty unless the request
    // has a Call-ID and a To tag.
    static DialogId ofRequest(const krel::xml::tree& request);

    friend int compare(const DialogId& a, const DialogId& b) noexcept;
    friend bool operator<(const DialogId& a, const DialogId& b) noexcept { return compare(a, b) < 0; }
    friend bool operator==(const DialogId& a, const DialogId& b) noexcept { return compare(a, b) == 0; }
};

} // namespace Sip
