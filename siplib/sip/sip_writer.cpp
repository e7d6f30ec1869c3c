#include "sip/sip_writer.h"

#include <string_view>

#include "krel_integer_text.h"
#include "sip/sip_address.h"

namespace Sip {

namespace {

void put(krel::string& out, std::string_view s) {
    out.append(text_ref(s));
}

// Every stored value goes out through here: a CR or LF inside a header would end the line there and let
// whatever follows stand as a header of its own (a peer's Call-ID or tag echoed into our messages, a value
// the stack was handed). Each becomes a blank, which RFC 3261 section 7.3.1 reads as folding would.
void put_text(krel::string& out, text_ref text) {
    std::int32_t plain = 0;
    for (std::int32_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\r' && text[i] != '\n')
            continue;
        out.append(text.sub(plain, i - plain));
        out.push_back(' ');
        plain = i + 1;
    }
    out.append(text.sub(plain));
}

// Whether `value` can stand between two double quotes as it is: every double quote and backslash is a
// quoted pair, no backslash is left without its pair at the end, and no CR or LF (which a quoted pair
// cannot carry) is in it. The header parsers keep the inside of a quoted value as received, pairs and all,
// so such a value goes out exactly as it came in and reads back the same.
bool is_quoted_text(text_ref value) noexcept {
    for (std::int32_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        if (c == '\\') {
            if (++i == value.size() || value[i] == '\r' || value[i] == '\n')
                return false;
        } else if (c == '"' || c == '\r' || c == '\n') {
            return false;
        }
    }
    return true;
}

// A token goes out bare, unless the parsers would take its pair of apostrophes off; text that is valid
// inside quotes goes out quoted as it is; anything else is escaped (write_quoted_string), after which it
// is valid inside quotes and stays so on every later pass.
void put_parameter_value(krel::string& out, text_ref value) {
    if (is_token(value) && !has_matching_quotes(value)) {
        put_text(out, value);
    } else if (value.size() >= 2 && value[0] == '"' && value[value.size() - 1] == '"' &&
               is_quoted_text(value.sub(1, value.size() - 2))) {
        // Already a quoted string (values the stack builds itself).
        put_text(out, value);
    } else if (is_quoted_text(value)) {
        out.push_back('"');
        put_text(out, value);
        out.push_back('"');
    } else {
        write_quoted_string(out, value);
    }
}

// ";name=value" for each parameter; an empty value gives ";name" unless `always_equals`.
void put_parameters(krel::string& out, const tree& node, bool always_equals, bool requote) {
    for (const krel::xml::attribute& a : child(node, "Params").attributes) {
        out.push_back(';');
        put_text(out, a.name.view());
        if (always_equals || !a.value.empty()) {
            out.push_back('=');
            if (requote && !a.value.empty())
                put_parameter_value(out, a.value.view());
            else
                put_text(out, a.value.view());
        }
    }
}

void token_list(krel::string& out, const tree& node, std::string_view header) {
    put(out, header);
    put(out, ": ");
    bool first = true;
    for (const tree& c : node.nodes) {
        if (!first)
            put(out, ", ");
        first = false;
        put_text(out, c.name.view());
    }
}

void credentials_line(krel::string& out, const tree& node, std::string_view header) {
    put(out, header);
    out.push_back(':');
    if (has_attribute(node, "method")) {
        out.push_back(' ');
        put_text(out, attribute(node, "method"));
    }
    bool first = true;
    for (const krel::xml::attribute& a : child(node, "Params").attributes) {
        out.push_back(first ? ' ' : ',');
        first = false;
        put_text(out, a.name.view());
        // A parameter read without a value goes out without one, as in every other parameter list (the
        // stack's own credentials store their quoted values with the quotes, so an empty one of them is
        // not empty here). A nameless parameter keeps its "=", which is all there is of it.
        if (!a.value.empty() || a.name.empty()) {
            out.push_back('=');
            put_parameter_value(out, a.value.view());
        }
    }
}

template <class Entry>
void per_entry(krel::string& out, const tree& list, std::string_view header, Entry entry) {
    bool first = true;
    for (const tree& c : list.nodes) {
        if (!first)
            put(out, "\r\n");
        first = false;
        put(out, header);
        put(out, ": ");
        entry(out, c);
    }
}

#define SIP_TOKEN_LIST(fn, header) \
    void fn(krel::string& out, const tree& node, bool) { token_list(out, node, header); }
SIP_TOKEN_LIST(w_allow, "Allow")
SIP_TOKEN_LIST(w_allow_events, "Allow-Events")
SIP_TOKEN_LIST(w_require, "Require")
SIP_TOKEN_LIST(w_supported, "Supported")
SIP_TOKEN_LIST(w_unsupported, "Unsupported")
#undef SIP_TOKEN_LIST

#define SIP_CREDENTIALS(fn, header) \
    void fn(krel::string& out, const tree& node, bool) { credentials_line(out, node, header); }
SIP_CREDENTIALS(w_authentication_info, "Authentication-Info")
SIP_CREDENTIALS(w_proxy_authenticate, "Proxy-Authenticate")
SIP_CREDENTIALS(w_www_authenticate, "WWW-Authenticate")
#undef SIP_CREDENTIALS

#define SIP_CREDENTIALS_LIST(fn, header)                                                               \
    void fn(krel::string& out, const tree& node, bool) {                                                \
        bool first = true;                                                                             \
        for (const tree& c : node.nodes) {                                                             \
            if (!first)                                                                                \
                put(out, "\r\n");                                                                      \
            first = false;                                                                             \
            credentials_line(out, c, header);                                                          \
        }                                                                                              \
    }
SIP_CREDENTIALS_LIST(w_authorization_list, "Authorization")
SIP_CREDENTIALS_LIST(w_proxy_authenticate_list, "Proxy-Authenticate")
SIP_CREDENTIALS_LIST(w_proxy_authorization_list, "Proxy-Authorization")
SIP_CREDENTIALS_LIST(w_www_authenticate_list, "WWW-Authenticate")
#undef SIP_CREDENTIALS_LIST

#define SIP_NAME_ADDR_LIST(fn, header)                                                                 \
    void fn(krel::string& out, const tree& node, bool keep) {                                           \
        per_entry(out, node, header, [keep](krel::string& o, const tree& e) { write_name_addr(o, e, keep); }); \
    }
SIP_NAME_ADDR_LIST(w_contact_list, "Contact")
SIP_NAME_ADDR_LIST(w_diversion_list, "Diversion")
SIP_NAME_ADDR_LIST(w_record_route_list, "Record-Route")
SIP_NAME_ADDR_LIST(w_route_list, "Route")
#undef SIP_NAME_ADDR_LIST

#define SIP_NAME_ADDR(fn, header)                                                                      \
    void fn(krel::string& out, const tree& node, bool keep) {                                           \
        put(out, header ": ");                                                                         \
        write_name_addr(out, node, keep);                                                              \
    }
SIP_NAME_ADDR(w_from, "From")
SIP_NAME_ADDR(w_to, "To")
SIP_NAME_ADDR(w_p_asserted_identity, "P-Asserted-Identity")
SIP_NAME_ADDR(w_p_preferred_identity, "P-Preferred-Identity")
SIP_NAME_ADDR(w_refer_to, "Refer-To")
SIP_NAME_ADDR(w_referred_by, "Referred-By")
SIP_NAME_ADDR(w_remote_party_id, "Remote-Party-ID")
SIP_NAME_ADDR(w_reply_to, "Reply-To")
#undef SIP_NAME_ADDR

void w_call_info_list(krel::string& out, const tree& node, bool) {
    per_entry(out, node, "Call-Info", [](krel::string& o, const tree& e) {
        o.push_back('<');
        put_text(o, attribute(e, "uri"));
        o.push_back('>');
        put_parameters(o, e, false, true);
    });
}

void w_content_type(krel::string& out, const tree& node, bool) {
    put(out, "Content-Type: ");
    put_text(out, attribute(node, "type"));
    put_parameters(out, node, true, true);
}

void w_ms_text_format(krel::string& out, const tree& node, bool) {
    put(out, "Ms-Text-Format: ");
    put_text(out, attribute(node, "type"));
    put_parameters(out, node, true, true);
}

void w_cseq(krel::string& out, const tree& node, bool) {
    put(out, "CSeq: ");
    put_text(out, node.data.view());
    out.push_back(' ');
    put_text(out, attribute(node, "method"));
}

void w_endpoint_list(krel::string& out, const tree& node, bool keep) {
    put(out, "EndPoints: ");
    bool first = true;
    for (const tree& c : node.nodes) {
        if (!first)
            put(out, ", ");
        first = false;
        write_name_addr(out, c, keep);
    }
}

void w_event(krel::string& out, const tree& node, bool) {
    put(out, "Event: ");
    put_text(out, attribute(node, "package"));
    put_parameters(out, node, false, true);
}

void w_rack(krel::string& out, const tree& node, bool) {
    put(out, "RAck: ");
    put_text(out, attribute(node, "rseq"));
    out.push_back(' ');
    put_text(out, attribute(node, "cseq"));
    out.push_back(' ');
    put_text(out, attribute(node, "method"));
}

void w_reason_list(krel::string& out, const tree& node, bool) {
    per_entry(out, node, "Reason", [](krel::string& o, const tree& e) {
        put_text(o, attribute(e, "protocol"));
        put_parameters(o, e, false, true);
    });
}

void w_retry_after(krel::string& out, const tree& node, bool) {
    put(out, "Retry-After: ");
    put_text(out, attribute(node, "seconds"));
    put_parameters(out, node, false, true);
}

void w_roster_manager(krel::string& out, const tree& node, bool keep) {
    const tree& uri = child(node, "Uri");
    put(out, "Roster-Manager: ");
    put_text(out, attribute(uri, "scheme"));
    out.push_back(':');
    escape_user(out, attribute(uri, "user"), keep);
    out.push_back('@');
    put_text(out, attribute(uri, "host"));
}

void w_rseq(krel::string& out, const tree& node, bool) {
    put(out, "RSeq: ");
    put_text(out, node.data.view());
}

void w_subscription_state(krel::string& out, const tree& node, bool) {
    put(out, "Subscription-State: ");
    put_text(out, attribute(node, "state"));
    put_parameters(out, node, false, true);
}

void w_via_list(krel::string& out, const tree& node, bool) {
    per_entry(out, node, "Via", [](krel::string& o, const tree& e) {
        put_text(o, attribute(e, "protocol"));
        o.push_back('/');
        put_text(o, attribute(e, "version"));
        o.push_back('/');
        put_text(o, attribute(e, "transport"));
        o.push_back(' ');
        put_text(o, attribute(e, "host"));
        const text_ref port = attribute(e, "port");
        if (!port.empty()) {
            o.push_back(':');
            put_text(o, port);
        }
        put_parameters(o, e, false, false);
    });
}

void w_warning(krel::string& out, const tree& node, bool) {
    put(out, "Warning: ");
    put_text(out, node.data.view());
}

void w_warning_list(krel::string& out, const tree& node, bool) {
    per_entry(out, node, "Warning", [](krel::string& o, const tree& e) {
        put_text(o, attribute(e, "code"));
        o.push_back(' ');
        if (has_attribute(e, "host"))
            put_text(o, attribute(e, "host"));
        else
            put(o, "oops");
        o.push_back(' ');
        write_quoted_string(o, attribute(e, "phrase"));
    });
}

void w_generic(krel::string& out, const tree& node, bool) {
    put_text(out, node.name.view());
    put(out, ": ");
    put_text(out, node.data.view());
}

void w_nothing(krel::string&, const tree&, bool) {}

void w_replaces(krel::string& out, const tree& node, bool) {
    put(out, "Replaces: ");
    put_text(out, attribute(node, "call-id"));
    put_parameters(out, node, false, true);
}

bool is_hex_digit(char c) noexcept {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The status-line parser decodes %HH in the reason phrase, so a phrase may hold any byte. Control bytes
// (CR and LF among them) go out as %HH, and so does a "%" that the parser would read as the start of an
// escape; every other "%" stays, so ordinary phrases ("100% busy") are written as they were received.
void put_reason_phrase(krel::string& out, text_ref phrase) {
    static const char digits[] = "0123456789ABCDEF";
    for (std::int32_t i = 0; i < phrase.size(); ++i) {
        const auto c = static_cast<unsigned char>(phrase[i]);
        const bool decodes = c == '%' && i + 2 < phrase.size() && is_hex_digit(phrase[i + 1]) &&
                             is_hex_digit(phrase[i + 2]);
        const bool escape = c < 0x20 || c == 0x7F || decodes;
        if (!escape) {
            out.push_back(phrase[i]);
            continue;
        }
        out.push_back('%');
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
}

struct writer_row {
    std::string_view name;
    header_writer writer;
};

constexpr writer_row writer_table[] = {
    {"Allow-List", w_allow},
    {"Allow-Events-List", w_allow_events},
    {"Authentication-Info", w_authentication_info},
    {"Authorization-List", w_authorization_list},
    {"Call-Info-List", w_call_info_list},
    {"Contact-List", w_contact_list},
    {"Content-Type", w_content_type},
    {"CSeq", w_cseq},
    {"Diversion-List", w_diversion_list},
    {"EndPoint-List", w_endpoint_list},
    {"Event", w_event},
    {"From", w_from},
    {"Ms-Text-Format", w_ms_text_format},
    {"P-Asserted-Identity", w_p_asserted_identity},
    {"P-Preferred-Identity", w_p_preferred_identity},
    {"Proxy-Authenticate", w_proxy_authenticate},
    {"Proxy-Authenticate-List", w_proxy_authenticate_list},
    {"Proxy-Authorization-List", w_proxy_authorization_list},
    {"RAck", w_rack},
    {"Reason-List", w_reason_list},
    {"Record-Route-List", w_record_route_list},
    {"Refer-To", w_refer_to},
    {"Referred-By", w_referred_by},
    {"Remote-Party-ID", w_remote_party_id},
    {"Replaces", w_replaces},
    {"Reply-To", w_reply_to},
    {"Require-List", w_require},
    {"Retry-After", w_retry_after},
    {"Roster-Manager", w_roster_manager},
    {"Route-List", w_route_list},
    {"RSeq", w_rseq},
    {"Subscription-State", w_subscription_state},
    {"Supported-List", w_supported},
    {"Unsupported-List", w_unsupported},
    {"To", w_to},
    {"Via-List", w_via_list},
    {"Warning", w_warning},
    {"Warning-List", w_warning_list},
    {"WWW-Authenticate", w_www_authenticate},
    {"WWW-Authenticate-List", w_www_authenticate_list},
    // The writer computes the one Content-Length line itself.
    {"Content-Length", w_nothing},
};

std::string_view writer_row_name(std::size_t i) noexcept {
    return writer_table[i].name;
}

} // namespace

header_writer header_writer_for(text_ref node_name) noexcept {
    static const name_index index(std::size(writer_table), writer_row_name, false);
    const std::int32_t row = index.find(node_name);
    return row < 0 ? w_generic : writer_table[row].writer;
}

void write_head(krel::string& out, const tree& message, bool keep_hash_in_user) {
    if (message.name == text_ref("Request")) {
        put_text(out, attribute(message, "method"));
        out.push_back(' ');
        put_text(out, attribute(message, "uri"));
        put(out, " SIP/2.0\r\n");
    } else {
        put(out, "SIP/2.0 ");
        put_text(out, attribute(message, "code"));
        out.push_back(' ');
        put_reason_phrase(out, attribute(message, "phrase"));
        put(out, "\r\n");
    }
    for (const tree& header : child(message, "Headers").nodes) {
        const std::int32_t before = out.size();
        header_writer_for(header.name.view())(out, header, keep_hash_in_user);
        if (out.size() != before)
            put(out, "\r\n");
    }
}

void write_message(krel::string& out, const tree& message, bool keep_hash_in_user) {
    const tree& body = child(message, "Body");
    // Room for a typical head and the body at once, rather than growing the text line by line.
    out.reserve(out.size() + body.data.size() + 1024);
    write_head(out, message, keep_hash_in_user);
    put(out, "Content-Length: ");
    char digits[16];
    std::int32_t n = 0;
    std::uint32_t length = static_cast<std::uint32_t>(body.data.size());
    do {
        digits[n++] = static_cast<char>('0' + length % 10);
        length /= 10;
    } while (length);
    while (n > 0)
        out.push_back(digits[--n]);
    put(out, "\r\n\r\n");
    out.append(body.data.view());
}

} // namespace Sip
