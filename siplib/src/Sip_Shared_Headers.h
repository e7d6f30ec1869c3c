#pragma once

// Records and operations for particular headers of message trees: Reason, Warning with its warn-code
// table, Retry-After, Content-Type-like values, the expires texts of settings and answers, and the
// headers an application may replace in outgoing messages.
//
// No shared state; callers run them on their own dispatcher.

#include <cstdint>
#include <optional>

#include "krel_stable_array.h"
#include "krel_string.h"
#include "krel_xml_tree.h"

namespace Sip {

// The value of one Reason header (RFC 3326). All texts empty: no Reason.
struct Reason {
    krel::stable_array<char> protocol;
    krel::stable_array<char> cause;
    krel::stable_array<char> text;

    bool isEmpty() const noexcept;
    // The first SIP entry of "Headers"/"Reason-List" when there is one, else what the entries gave up
    // to the last (a cause or text an entry lacks keeps the value of an earlier entry); empty when the
    // message has none.
    void fromMessage(const krel::xml::tree& message);
    // Replaces the message's Reason by this one: a message carries at most the Reason written last. The
    // text goes out in double quotes unless it already stands in a pair of matching quotes.
    void writeTo(krel::xml::tree& message) const;
    // The protocol is "SIP" (ASCII case ignored).
    bool isSip() const noexcept;
    bool isSipCause200() const noexcept;

    friend bool operator==(const Reason&, const Reason&) = default;
};

// The value of one Warning header (RFC 3261 20.43). Code 0 and an empty phrase: no Warning.
struct Warning {
    std::int32_t code = 0;
    krel::string phrase;

    Warning() = default;
    // The table's phrase; 0 gives an empty phrase.
    explicit Warning(std::int32_t warnCode);
    // 399 with the text as phrase; 0 for an empty text.
    explicit Warning(krel::array_const_ref<char> text);

    bool isEmpty() const noexcept { return code == 0 && phrase.empty(); }
    // The phrase of a warn-code: "Unspecified" for 0, "Unknown Warning Code" for codes the table lacks.
    static const char* codeText(std::int32_t warnCode) noexcept;
    // Appends a "Warning" child to "Headers"/"Warning-List"; nothing for no Warning. The warn-agent
    // host is the transport's to fill when the message leaves.
    void writeTo(krel::xml::tree& message) const;
};

// The "seconds" of "Headers"/"Retry-After" when it reads whole as a signed 32-bit decimal number.
std::optional<std::int32_t> readRetryAfter(const krel::xml::tree& message);

// A Content-Type-like value: the type ("application/sdp") and its parameters in order.
struct ContentType {
    krel::stable_array<char> type;
    krel::xml::attribute_list params;

    void fromTree(const krel::xml::tree& header);
    // "type" set, and "Params" holding exactly these parameters.
    void writeTo(krel::xml::tree& header) const;
    // The same with the attribute named "Type". Never read back.
    void toDumpXml(krel::xml::tree& node) const;
};

// A lifetime in seconds from an expires text, kept within 30 to 86400: a number too large for 32 bits
// counts as the longest; a text that is no number gives `fallback`, clamped the same way.
std::int32_t parseExpires(krel::array_const_ref<char> text, std::int32_t fallback) noexcept;

// Headers an application may set on outgoing messages: every "X-" header and a fixed list of others;
// never the ones the stack manages (Via, Contact, From, To, CSeq, ...). ASCII case ignored.
bool isReplaceableHeader(krel::array_const_ref<char> name) noexcept;

// Replaces, in a message's "Headers", every header of a replaceable name that `extra` carries by deep
// copies of the extra nodes (appended in their order); extra nodes of other names are ignored.
void applyAdditionalHeaders(krel::xml::tree& headers, const krel::xml::node_list& extra);

// A whole unsigned decimal number of 32 bits with nothing before or after it (the number of a CSeq or
// RSeq header); nothing for any other text.
std::optional<std::uint32_t> parseUnsigned32(krel::array_const_ref<char> text) noexcept;

} // namespace Sip
