#include "sip/sip_address.h"

#include <algorithm>
#include <string_view>

#include "sip/sip_span_scan.h"

namespace Sip {

namespace {

text_ref span(text_ref text, const scan_node* n) noexcept {
    return text.sub(static_cast<std::int32_t>(n->start), n->length());
}

int hex_value(char c) noexcept {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Percent-decoded. Values a peer sent stay out of the shared name memo and the process-wide string
// cache, as the message's other values do; names go through them.
krel::stable_array<char> unescaped(text_ref t, bool is_value = false) {
    krel::string decoded;
    for (char c : t)
        if (c == '%') {
            decoded = krel::string(t);
            unescape_percent(decoded);
            t = decoded.view();
            break;
        }
    return is_value ? krel::xml::value_text(t) : shared_name(t);
}

krel::stable_array<char> unescaped_value(text_ref t) {
    return unescaped(t, true);
}

bool starts_nocase(text_ref t, std::string_view prefix) noexcept {
    return t.size() >= static_cast<std::int32_t>(prefix.size()) &&
           same_nocase(t.sub(0, static_cast<std::int32_t>(prefix.size())), text_ref(prefix));
}

bool is_unreserved(unsigned char c) noexcept {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return true;
    switch (c) {
    case '-': case '_': case '.': case '!': case '~': case '*': case '\'': case '(': case ')':
        return true;
    default:
        return false;
    }
}

void escape(krel::string& out, text_ref text, std::string_view extra) {
    static const char digits[] = "0123456789ABCDEF";
    // Runs of plain characters, the usual whole text, go out in one append.
    std::int32_t plain = 0;
    for (std::int32_t i = 0; i < text.size(); ++i) {
        const char ch = text[i];
        const auto c = static_cast<unsigned char>(ch);
        if (is_unreserved(c) || (c != 0 && extra.find(ch) != std::string_view::npos))
            continue;
        out.append(text.sub(plain, i - plain));
        out.push_back('%');
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
        plain = i + 1;
    }
    out.append(text.sub(plain));
}

// Text a header line takes as it is, but for CR and LF, which would end the line: each becomes a blank.
void append_in_line(krel::string& out, text_ref text) {
    for (char c : text)
        out.push_back(c == '\r' || c == '\n' ? ' ' : c);
}

bool is_quoted(text_ref v) noexcept {
    return v.size() >= 2 && v[0] == '"' && v[v.size() - 1] == '"';
}

// Find-or-append; a later occurrence replaces the value only when it carries one.
void merge_attribute(tree& node, krel::stable_array<char> name, const krel::stable_array<char>* value) {
    krel::xml::attribute& a = node.attributes.get_or_add(name);
    if (value && !value->empty())
        a.value = *value;
}

// A quoted display name loses its quotes and backslashes; words stay as written, trailing blanks cut.
void set_display_name(tree& node, text_ref display) {
    const text_ref name = trim_right(display);
    if (name.size() >= 2 && name[0] == '"' && name[name.size() - 1] == '"') {
        const text_ref inner = name.sub(1, name.size() - 2);
        if (std::find(inner.begin(), inner.end(), '\\') == inner.end()) {
            set_attribute(node, known<"display-name">(), inner);
            return;
        }
        krel::string plain;
        for (std::int32_t i = 0; i < inner.size(); ++i) {
            if (inner[i] == '\\' && i + 1 < inner.size())
                ++i;
            plain.push_back(inner[i]);
        }
        set_attribute(node, known<"display-name">(), plain.view());
    } else {
        set_attribute(node, known<"display-name">(), name);
    }
}

} // namespace

void unescape_percent(krel::string& text) {
    if (text.size() <= 2)
        return;
    for (std::int32_t i = text.size() - 3; i >= 0; --i) {
        if (text[i] != '%')
            continue;
        const int hi = hex_value(text[i + 1]);
        const int lo = hex_value(text[i + 2]);
        if (hi < 0 || lo < 0)
            continue;
        text[i] = static_cast<char>(hi * 16 + lo);
        std::copy(text.begin() + i + 3, text.end(), text.begin() + i + 1);
        text.erase_back(2);
    }
}

void escape_user(krel::string& out, text_ref text, bool keep_hash) {
    escape(out, text, keep_hash ? "$&+,/;=?#" : "$&+,/;=?");
}
void escape_password(krel::string& out, text_ref text) {
    escape(out, text, "$&+,=");
}
void escape_param(krel::string& out, text_ref text) {
    escape(out, text, "$&+/:[]");
}
void escape_header(krel::string& out, text_ref text) {
    escape(out, text, "$+/:?[]");
}

bool parse_sip_uri_scanned(tree& node, text_ref text) {
    sip_uri_scanner_pair scanner;
    krel::array<scan_node> nodes;
    scan_text(scanner, text, nodes);
    if (nodes.empty())
        return false;
    const scan_node& root = nodes.back();
    const scan_node* c = root.first_child;
    set_attribute(node, known<"scheme">(), c->length() == 4 ? text_ref("sip") : text_ref("sips"));
    c = c->next_sibling;
    if (root.rule == scan_rule::sip_uri_with_userinfo) {
        const scan_node* user = c->first_child;
        node.attributes.set(known<"user">().shared(), unescaped_value(span(text, user)));
        if (user->next_sibling)
            node.attributes.set(known<"password">().shared(), unescaped_value(span(text, user->next_sibling)));
        c = c->next_sibling;
    }
    const scan_node* host = c->first_child;
    set_attribute(node, known<"host">(), span(text, host));
    if (host->next_sibling)
        set_attribute(node, known<"port">(), span(text, host->next_sibling));
    c = c->next_sibling;
    if (c->child_count > 0) {
        tree& params = child_add(node, known<"Params">());
        for (const scan_node* l = c; l && l->child_count > 0; l = l->child(1)) {
            const scan_node* param = l->first_child;
            const krel::stable_array<char> name = unescaped(span(text, param->first_child));
            if (param->child_count > 1) {
                const krel::stable_array<char> value = unescaped_value(span(text, param->child(1)));
                params.attributes.get_or_add(name).value = value;
            } else {
                params.attributes.get_or_add(name);
            }
        }
    }
    c = c->next_sibling;
    if (c) {
        tree& headers = child_add(node, known<"Headers">());
        for (const scan_node* l = c; l; l = l->child(1)) {
            const scan_node* header = l->first_child;
            const krel::stable_array<char> name = unescaped(span(text, header->first_child));
            headers.attributes.get_or_add(name).value = unescaped_value(span(text, header->child(1)));
        }
    }
    return true;
}

bool parse_tel_uri_scanned(tree& node, text_ref text) {
    char_scanner scanner = tel_uri_scanner();
    krel::array<scan_node> nodes;
    scan_text(scanner, text, nodes);
    if (nodes.empty())
        return false;
    const scan_node& root = nodes.back();
    set_attribute(node, known<"scheme">(), "tel");
    node.attributes.set(known<"user">().shared(), unescaped_value(span(text, root.child(1))));
    const scan_node* list = root.child(2);
    if (list->child_count > 0) {
        tree& params = child_add(node, known<"Params">());
        for (const scan_node* l = list; l && l->child_count > 0; l = l->child(1)) {
            const scan_node* param = l->first_child;
            const krel::stable_array<char> name(span(text, param->first_child));
            if (param->child_count > 1) {
                const krel::stable_array<char> value(span(text, param->child(1)));
                merge_attribute(params, name, &value);
            } else {
                merge_attribute(params, name, nullptr);
            }
        }
    }
    return true;
}

bool parse_sip_uri(tree& node, text_ref text) {
    sip_uri_spans spans;
    const span_match m = match_sip_uri(text, spans);
    if (m == span_match::unknown)
        return parse_sip_uri_scanned(node, text);
    if (m != span_match::accepted)
        return false;
    node.attributes.set(known<"scheme">().shared(), spans.secure ? known<"sips">().shared() : known<"sip">().shared());
    if (spans.has_userinfo) {
        node.attributes.set(known<"user">().shared(), unescaped_value(spans.user.of(text)));
        if (spans.has_password)
            node.attributes.set(known<"password">().shared(), unescaped_value(spans.password.of(text)));
    }
    set_attribute(node, known<"host">(), spans.host.of(text));
    if (spans.has_port)
        set_attribute(node, known<"port">(), spans.port.of(text));
    if (spans.params.count > 0) {
        tree& params = child_add(node, known<"Params">());
        for (std::int32_t i = 0; i < spans.params.count; ++i) {
            const span_param& p = spans.params.items[i];
            krel::xml::attribute& a = params.attributes.get_or_add(unescaped(p.name.of(text)));
            if (p.has_value)
                a.value = unescaped_value(p.value.of(text));
        }
    }
    if (spans.has_headers) {
        tree& headers = child_add(node, known<"Headers">());
        for (std::int32_t i = 0; i < spans.headers.count; ++i) {
            const span_param& h = spans.headers.items[i];
            headers.attributes.get_or_add(unescaped(h.name.of(text))).value = unescaped_value(h.value.of(text));
        }
    }
    return true;
}

bool parse_tel_uri(tree& node, text_ref text) {
    tel_uri_spans spans;
    const span_match m = match_tel_uri(text, spans);
    if (m == span_match::unknown)
        return parse_tel_uri_scanned(node, text);
    if (m != span_match::accepted)
        return false;
    node.attributes.set(known<"scheme">().shared(), known<"tel">().shared());
    node.attributes.set(known<"user">().shared(), unescaped_value(spans.number.of(text)));
    if (spans.params.count > 0) {
        tree& params = child_add(node, known<"Params">());
        for (std::int32_t i = 0; i < spans.params.count; ++i) {
            const span_param& p = spans.params.items[i];
            const krel::stable_array<char> name(p.name.of(text));
            if (p.has_value) {
                const krel::stable_array<char> value(p.value.of(text));
                merge_attribute(params, name, &value);
            } else {
                merge_attribute(params, name, nullptr);
            }
        }
    }
    return true;
}

bool parse_uri(tree& node, text_ref text) {
    tree made(known<"Uri">().shared());
    if ((text.size() > 3 && starts_nocase(text, "sip:")) || (text.size() > 4 && starts_nocase(text, "sips:"))) {
        if (!parse_sip_uri(made, text))
            return false;
        const std::int32_t user = made.attributes.index_of("user");
        tel_uri_spans number;
        // Most user parts are names, which the matcher turns away without building a tel URI text.
        if (user >= 0 && match_tel_number(made.attributes[user].value.view(), number) != span_match::rejected) {
            // A user part that reads as a telephone number keeps the number as the user and its
            // telephone parameters apart.
            krel::string tel("tel:");
            tel.append(made.attributes[user].value.view());
            tree scratch;
            if (parse_tel_uri(scratch, tel.view())) {
                made.attributes[user].value = krel::xml::value_text(attribute(scratch, "user"));
                const std::int32_t p = scratch.find_node_index("Params");
                if (p >= 0) {
                    krel::auto_ptr<tree> params = scratch.remove_node(p);
                    params->name = known<"UserParams">().shared();
                    made.add_node(std::move(params));
                }
            }
        }
    } else if (text.size() >= 4 && starts_nocase(text, "tel:")) {
        if (!parse_tel_uri(made, text))
            return false;
    } else {
        return false;
    }
    node.swap(made);
    return true;
}

bool fill_name_addr(tree& node, const scan_node& entry, text_ref text) {
    const scan_node* form = entry.first_child;
    text_ref address;
    if (form->rule == scan_rule::name_addr) {
        const scan_node* c = form->first_child;
        if (c->rule == scan_rule::display_name) {
            set_display_name(node, span(text, c));
            c = c->next_sibling;
        }
        address = span(text, c);
    } else {
        // Blanks between a bare URI and its parameters are the white space RFC 3261 allows around ";"
        // (SEMI = SWS ";" SWS), not part of the URI.
        address = trim_right(span(text, form));
    }
    set_attribute(node, known<"uri">(), address);
    if (!parse_uri(child_add(node, known<"Uri">()), address))
        return false;
    const scan_node* list = form->next_sibling;
    if (list->child_count > 0) {
        tree& params = child_add(node, known<"Params">());
        for (const scan_node* l = list; l && l->child_count > 0; l = l->child(2)) {
            const scan_node* param = l->child(1);
            krel::xml::attribute& a = params.attributes.get_or_add(shared_name(span(text, param->first_child)));
            if (param->child_count == 5 && param->child(3)->length() > 0)
                a.value = krel::xml::value_text(span(text, param->child(3)));
        }
    }
    return true;
}

bool parse_name_addr_scanned(tree& parent, text_ref name, text_ref text) {
    krel::array<scan_node> nodes;
    char_scanner scanner = name_addr_scanner();
    scan_text(scanner, text, nodes);
    if (nodes.empty()) {
        std::int32_t lt = 0;
        while (lt < text.size() && text[lt] != '<')
            ++lt;
        if (lt == text.size())
            return false;
        text = text.sub(lt);
        scan_text(scanner, text, nodes);
        if (nodes.empty())
            return false;
    }
    const scan_node* form = nodes.back().first_child;
    if (form->rule == scan_rule::star_form)
        return false;
    tree made{shared_name(name)};
    if (!fill_name_addr(made, *form->first_child, text))
        return false;
    child_add(parent, name).swap(made);
    return true;
}

bool parse_name_addr_list_scanned(tree& parent, text_ref list_name, text_ref entry_name, text_ref text) {
    krel::array<scan_node> nodes;
    char_scanner scanner = name_addr_scanner();
    scan_text(scanner, text, nodes);
    if (nodes.empty())
        return false;
    const scan_node* form = nodes.back().first_child;
    if (form->rule == scan_rule::star_form)
        return false;
    // The list is made with its first entry: an empty one would write no line and not be read back.
    tree* list = nullptr;
    const krel::stable_array<char> entry = shared_name(entry_name);
    for (const scan_node* l = form; l; l = l->child(2)) {
        tree made(entry);
        if (!fill_name_addr(made, *l->first_child, text))
            return false;
        if (!list)
            list = &child_add(parent, list_name);
        list->add_node(std::move(made));
    }
    return true;
}

namespace {

bool fill_name_addr(tree& node, const name_addr_spans& entry, text_ref text) {
    text_ref address = entry.address.of(text);
    if (entry.bare)
        address = trim_right(address);
    else if (entry.has_display)
        set_display_name(node, entry.display.of(text));
    set_attribute(node, known<"uri">(), address);
    if (!parse_uri(child_add(node, known<"Uri">()), address))
        return false;
    if (entry.params.count > 0)
        store_header_params(child_add(node, known<"Params">()), entry.params, text);
    return true;
}

} // namespace

bool parse_name_addr(tree& parent, text_ref name, text_ref text) {
    name_addr_list_spans spans;
    text_ref matched = text;
    span_match m = match_name_addr_list(matched, spans);
    if (m == span_match::rejected) {
        std::int32_t lt = 0;
        while (lt < text.size() && text[lt] != '<')
            ++lt;
        if (lt == text.size())
            return false;
        matched = text.sub(lt);
        m = match_name_addr_list(matched, spans);
    }
    if (m == span_match::unknown)
        return parse_name_addr_scanned(parent, name, text);
    if (m != span_match::accepted)
        return false;
    tree made{shared_name(name)};
    if (!fill_name_addr(made, spans.entries[0], matched))
        return false;
    child_add(parent, name).swap(made);
    return true;
}

bool parse_name_addr_list(tree& parent, text_ref list_name, text_ref entry_name, text_ref text) {
    name_addr_list_spans spans;
    const span_match m = match_name_addr_list(text, spans);
    if (m == span_match::unknown)
        return parse_name_addr_list_scanned(parent, list_name, entry_name, text);
    if (m != span_match::accepted)
        return false;
    // Made with its first entry, as in the scanned form.
    tree* list = nullptr;
    const krel::stable_array<char> entry = shared_name(entry_name);
    for (std::int32_t i = 0; i < spans.count; ++i) {
        tree made(entry);
        if (!fill_name_addr(made, spans.entries[i], text))
            return false;
        if (!list)
            list = &child_add(parent, list_name);
        list->add_node(std::move(made));
    }
    return true;
}

void write_quoted_string(krel::string& out, text_ref text) {
    out.push_back('"');
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        // CR and LF cannot be quoted pairs, and raw they would end the header line: each becomes a blank.
        if (c == '\n' || c == '\r') {
            out.push_back(' ');
            continue;
        }
        const bool plain = c == '\t' || c == ' ' || c == '!' ||
                           (c >= 0x23 && c <= 0x5B) || (c >= 0x5D && c <= 0x7E) || (c >= 0x80 && c <= 0xFD);
        if (!plain)
            out.push_back('\\');
        out.push_back(ch);
    }
    out.push_back('"');
}

krel::string& write_uri(krel::string& out, const tree& uri, bool keep_hash_in_user) {
    const text_ref scheme = attribute(uri, "scheme");
    append_in_line(out, scheme);
    out.push_back(':');
    const bool has_user = has_attribute(uri, "user");
    if (scheme != text_ref("tel")) {
        const bool has_password = has_attribute(uri, "password");
        // RFC 3261 section 25.1: a userinfo has a user of at least one character. Records keep an
        // empty "user" for a URI of a host alone, which must not go out as "sip:@host": that names
        // no host to our parser and to peers.
        if ((has_user && !attribute(uri, "user").empty()) || !child(uri, "UserParams").attributes.empty() ||
            has_password) {
            if (has_user)
                escape_user(out, attribute(uri, "user"), keep_hash_in_user);
            for (const krel::xml::attribute& a : child(uri, "UserParams").attributes) {
                out.push_back(';');
                escape_user(out, a.name, keep_hash_in_user);
                if (!a.value.empty()) {
                    out.push_back('=');
                    escape_user(out, a.value, keep_hash_in_user);
                }
            }
            if (has_password) {
                out.push_back(':');
                escape_password(out, attribute(uri, "password"));
            }
            out.push_back('@');
        }
        append_in_line(out, attribute(uri, "host"));
        const text_ref port = attribute(uri, "port");
        if (!port.empty()) {
            out.push_back(':');
            append_in_line(out, port);
        }
    } else if (has_user) {
        // "#" is a digit of a tel number (RFC 3966 phonedigit-hex), which the tel parser refuses escaped.
        escape_user(out, attribute(uri, "user"), true);
    }
    for (const krel::xml::attribute& a : child(uri, "Params").attributes) {
        out.push_back(';');
        escape_param(out, a.name);
        if (!a.value.empty()) {
            out.push_back('=');
            if (is_quoted(a.value))
                append_in_line(out, a.value.view());
            else
                escape_param(out, a.value);
        }
    }
    bool first = true;
    for (const krel::xml::attribute& a : child(uri, "Headers").attributes) {
        out.push_back(first ? '?' : '&');
        first = false;
        escape_header(out, a.name);
        out.push_back('=');
        // Always escaped, quotes or not (RFC 3261 section 25.1 hvalue has no DQUOTE): a quoted value sent
        // as it is would carry its "&", "=" or ">" raw, and the reader would take the rest for headers of
        // the URI, or for the end of it, that were never written.
        escape_header(out, a.value);
    }
    return out;
}

void write_name_addr(krel::string& out, const tree& node, bool keep_hash_in_user) {
    const text_ref display = attribute(node, "display-name");
    if (!display.empty()) {
        write_quoted_string(out, display);
        out.push_back(' ');
    }
    out.push_back('<');
    write_uri(out, child(node, "Uri"), keep_hash_in_user);
    out.push_back('>');
    for (const krel::xml::attribute& a : child(node, "Params").attributes) {
        out.push_back(';');
        append_in_line(out, a.name.view());
        if (!a.value.empty()) {
            out.push_back('=');
            append_in_line(out, a.value.view());
        }
    }
}

} // namespace Sip
