/*
 * Supplies the texts of the SIP error codes and prepares SIP traffic for the logs. A code becomes
 * an error value through the one domain object, which is asked later for the matching text. For
 * call and text-message traffic, trace_message opens a log scope and lets format_trace fill it
 * from the parsed message tree. Credential masking works apart from that, on raw message text,
 * line by line.
 */
#include "sip/sip_error.h"

#include <string_view>

namespace Sip {

krel::array_const_ref<char> sip_error::_domain::name() const noexcept {
    return "SIP";
}

// The code is the index into the table, so the texts must stay in the order of the enum: 3 gives
// "Transport Disconnected". A code outside 0 to 6 gives "!!!" instead of reading past the table.
void sip_error::_domain::code_text(krel::string& out, std::int32_t code) const {
    static constexpr std::string_view texts[] = {
        "General",
        "Protocol Violation",
        "Transport Dead Channel",
        "Transport Disconnected",
        "Transport Failback Attempt",
        "Transaction Timed Out",
        "Redirection Failure",
    };
    if (code >= 0 && code < static_cast<std::int32_t>(std::size(texts)))
        out.append(text_ref(texts[code]));
    else
        out.append(text_ref("!!!"));
}

// Built on the first call, so an error value can be made even while other static objects are still
// being initialised.
const krel::error_domain& sip_error::get_domain() noexcept {
    static const _domain domain;
    return domain;
}

bool format_trace(krel::string& out, trace_direction direction, const tree& message) {
    const tree& headers = child(message, "Headers");
    const tree& cseq = child(headers, "CSeq");
    // The method is taken from CSeq because a response has no method in its start line but repeats
    // the CSeq of its request; one test thus serves both. It comes before the first append, which
    // keeps `out` untouched on false.
    const text_ref method = attribute(cseq, "method");
    if (!same_nocase(method, "INVITE") && !same_nocase(method, "CANCEL") && !same_nocase(method, "BYE") &&
        !same_nocase(method, "MESSAGE"))
        return false;
    krel::format(out, "%{} %{} | %{} | %{}", direction == trace_direction::sent ? text_ref(">") : text_ref("<"),
                 attribute(message, "host"), attribute(message, "port"), attribute(message, "transport"));
    const text_ref call_id = child(headers, "Call-ID").data.view();
    if (message.name == text_ref("Response"))
        krel::format(out, "\n%{} | %{} %{} | %{} %{}", call_id, cseq.data.view(), method, attribute(message, "code"),
                     attribute(message, "phrase"));
    else
        krel::format(out, "\n%{} | %{} %{} | %{}", call_id, cseq.data.view(), method, attribute(message, "uri"));
    return true;
}

void trace_message(trace_direction direction, const tree& message, const krel::incident::scope& context,
                   const krel::location& origin) {
    // The scope is opened before formatting, so no text is built when the log gives none. A method
    // that is not traced then has to cancel the scope already opened.
    auto s = krel::incident::log_request_only(origin, {}, context);
    if (!s)
        return;
    s.add_field("Call or Text Message Trace", text_ref(""));
    krel::string text;
    if (!format_trace(text, direction, message)) {
        s.cancel();
        return;
    }
    s.message(text.view());
}

void mask_credentials(krel::string& out, text_ref text) {
    std::int32_t i = 0;
    while (i < text.size()) {
        std::int32_t end = i;
        while (end < text.size() && text[end] != '\n')
            ++end;
        // The line keeps its newline, so lines copied unchanged add up to exactly the input. A
        // last line without a newline works too.
        if (end < text.size())
            ++end;
        const text_ref line = text.sub(i, end - i);
        std::int32_t colon = 0;
        while (colon < line.size() && line[colon] != ':')
            ++colon;
        const text_ref name = trim(line.sub(0, colon));
        if (colon < line.size() && (same_nocase(name, "Authorization") || same_nocase(name, "Proxy-Authorization"))) {
            // Keep the name and the scheme word so the log still shows what kind of credentials went by.
            std::int32_t p = colon + 1;
            while (p < line.size() && (line[p] == ' ' || line[p] == '\t'))
                ++p;
            // Stops after the scheme word: "Authorization: Digest abc\r\n" becomes "Authorization:
            // Digest ***\r\n". The line end is put back from `tail`, or the next header would join
            // this one.
            while (p < line.size() && line[p] != ' ' && line[p] != '\t' && line[p] != '\r' && line[p] != '\n')
                ++p;
            out.append(line.sub(0, p));
            out.append(text_ref(" ***"));
            std::int32_t tail = line.size();
            while (tail > p && (line[tail - 1] == '\r' || line[tail - 1] == '\n'))
                --tail;
            out.append(line.sub(tail));
        } else {
            out.append(line);
        }
        i = end;
    }
}

} // namespace Sip
