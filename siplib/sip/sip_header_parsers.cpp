#include "sip/sip_header_parsers.h"

#include <algorithm>

#include "sip/sip_address.h"
#include "sip/sip_scanner.h"
#include "sip/sip_span_scan.h"

namespace Sip {

namespace {

// The sets are a few characters long: a plain loop beats a library search per character.
bool in(char c, std::string_view set) noexcept {
    for (char x : set)
        if (x == c)
            return true;
    return false;
}

std::int32_t skip(text_ref t, std::int32_t i, std::string_view set) noexcept {
    while (i < t.size() && in(t[i], set))
        ++i;
    return i;
}

// Plain search: the first character of `set` at or after i, or the end.
std::int32_t find_any(text_ref t, std::int32_t i, std::string_view set) noexcept {
    while (i < t.size() && !in(t[i], set))
        ++i;
    return i;
}

// Quote-aware search: the next `c` outside double quotes at or after i, or the end. Inside quotes a
// backslash takes the next character with it (a quoted pair, RFC 3261 section 25.1), so "a\\" closes
// where "a\"" does not.
std::int32_t find_unquoted(text_ref t, std::int32_t i, char c) noexcept {
    bool quoted = false;
    for (; i < t.size(); ++i) {
        const char x = t[i];
        if (quoted && x == '\\') {
            ++i;
        } else if (x == '"') {
            quoted = !quoted;
        } else if (!quoted && x == c) {
            return i;
        }
    }
    return t.size();
}

// Where the quoted string that opens `t` closes (its pairs taken whole), or the end when it does not.
std::int32_t closing_quote(text_ref t) noexcept {
    for (std::int32_t i = 1; i < t.size(); ++i) {
        if (t[i] == '\\')
            ++i;
        else if (t[i] == '"')
            return i;
    }
    return t.size();
}

// Whether `t` can stand between double quotes as it is: no double quote, and every backslash followed
// by the character it pairs with.
bool fits_between_quotes(text_ref t) noexcept {
    for (std::int32_t i = 0; i < t.size(); ++i) {
        if (t[i] == '"' || (t[i] == '\\' && ++i == t.size()))
            return false;
    }
    return true;
}

text_ref strip_leading_zeros(text_ref t) noexcept {
    std::int32_t i = 0;
    // Only zeros before another digit: "0 x" keeps its zero rather than becoming " x".
    while (i + 1 < t.size() && t[i] == '0' && t[i + 1] >= '0' && t[i + 1] <= '9')
        ++i;
    return t.sub(i);
}

text_ref node_name_of(text_ref name) noexcept {
    const header_row& row = find_header(name);
    return row.node.empty() ? name : text_ref(row.node);
}

// `t` with its ASCII letters made upper or lower case; `t` itself when no letter changes (the common
// case), else a copy in `scratch`.
text_ref with_case(text_ref t, bool upper, bool lower, krel::string& scratch) {
    const auto changes = [&](char c) { return (upper && c >= 'a' && c <= 'z') || (lower && c >= 'A' && c <= 'Z'); };
    if (std::none_of(t.begin(), t.end(), changes))
        return t;
    scratch.assign(t);
    for (char& c : scratch)
        if (changes(c))
            c = static_cast<char>(upper ? c - 32 : c + 32);
    return scratch.view();
}

// "<node>-List", kept on the stack for the table's names.
class list_name {
public:
    explicit list_name(text_ref node) {
        constexpr std::string_view suffix = "-List";
        if (node.size() + static_cast<std::int32_t>(suffix.size()) <= static_cast<std::int32_t>(sizeof _small)) {
            std::copy(node.begin(), node.end(), _small);
            std::copy(suffix.begin(), suffix.end(), _small + node.size());
            _view = text_ref(_small, node.size() + static_cast<std::int32_t>(suffix.size()));
        } else {
            _large.assign(node);
            _large.append(text_ref(suffix));
            _view = _large.view();
        }
    }
    text_ref view() const noexcept { return _view; }

private:
    char _small[64];
    krel::string _large;
    text_ref _view;
};

constexpr std::string_view list_gap = ", \t";
constexpr std::string_view word_gap = " \t";
constexpr std::string_view parameter_gap = "; \t";

} // namespace

void store_parameter_item(tree& params, text_ref item) {
    const std::int32_t eq = find_any(item, 0, "=");
    text_ref name = trim(item.sub(0, eq));
    text_ref value = eq < item.size() ? trim(item.sub(eq + 1)) : text_ref();
    // A name holding a double quote is no parameter name (RFC 3261 section 25.1 makes names tokens):
    // written out, its quote would pair with another and the list would split differently when read
    // again. Other odd names (a Retry-After comment) are kept as they were.
    if (std::find(name.begin(), name.end(), '"') != name.end())
        return;
    // A value is a token, a host or one quoted string (RFC 3261 section 25.1: gen-value). A double quote
    // anywhere else ("a"b, ""x"", an unterminated "abc), or a backslash outside quotes with nothing after
    // it to pair with, makes no value at all, so the parameter is dropped as one with such a name is:
    // the writer puts a value that is no token between quotes as it is stored, and these could stand
    // there only changed, so the next read would find another value.
    const bool quoted = value.size() >= 2 && value[0] == '"' && closing_quote(value) == value.size() - 1;
    if (!quoted && !fits_between_quotes(value))
        return;
    // The quotes of a quoted string come off, and so do a matching pair of apostrophes ('abc').
    if (quoted || (value.size() >= 2 && value[0] == '\'' && value[value.size() - 1] == '\''))
        value = value.sub(1, value.size() - 2);
    set_attribute(params, name, value);
}

void store_parameter_list(tree& params, text_ref list, char separator, std::string_view gap) {
    std::int32_t i = 0;
    while (i < list.size()) {
        const std::int32_t end = find_unquoted(list, i, separator);
        store_parameter_item(params, list.sub(i, end - i));
        i = end < list.size() ? skip(list, end + 1, gap) : end;
    }
}

bool parse_text_header(tree& headers, text_ref name, text_ref value) {
    // "<node>-List" names the node that holds a list header's entries ("Via-List", "Contact-List"): a
    // line of that name would write its text into that list's node, and the list's writer would drop it.
    // No header of ours is so named, so such a line is not kept.
    constexpr std::string_view list_suffix = "-List";
    const text_ref stored = canonical_header_name(name);
    const auto suffix = static_cast<std::int32_t>(list_suffix.size());
    if (stored.size() >= suffix && stored.sub(stored.size() - suffix) == text_ref(list_suffix))
        return false;
    child_add(headers, stored).data = krel::xml::value_text(value);
    return true;
}

bool parse_call_id(tree& headers, text_ref, text_ref value) {
    child_add(headers, known<"Call-ID">()).data = krel::xml::value_text(value);
    return true;
}

bool parse_content_encoding(tree& headers, text_ref, text_ref value) {
    child_add(headers, known<"Content-Encoding">()).data = krel::xml::value_text(value);
    return true;
}

bool parse_subject(tree& headers, text_ref, text_ref value) {
    child_add(headers, known<"Subject">()).data = krel::xml::value_text(value);
    return true;
}

bool parse_number_header(tree& headers, text_ref name, text_ref value) {
    child_add(headers, node_name_of(name)).data = krel::xml::value_text(strip_leading_zeros(value));
    return true;
}

bool parse_cseq(tree& headers, text_ref, text_ref value) {
    const std::int32_t gap = find_any(value, 0, word_gap);
    if (gap == value.size())
        return false;
    tree& cseq = child_add(headers, known<"CSeq">());
    cseq.data = krel::xml::value_text(strip_leading_zeros(value.sub(0, gap)));
    set_attribute(cseq, known<"method">(), trim(value.sub(gap + 1)));
    return true;
}

bool parse_rack(tree& headers, text_ref, text_ref value) {
    const std::int32_t a_end = find_any(value, 0, word_gap);
    const std::int32_t b = skip(value, a_end, word_gap);
    const std::int32_t b_end = find_any(value, b, word_gap);
    const std::int32_t c = skip(value, b_end, word_gap);
    const text_ref rseq = strip_leading_zeros(value.sub(0, a_end));
    const text_ref cseq = strip_leading_zeros(value.sub(b, b_end - b));
    const text_ref method = value.sub(c);
    if (rseq.empty() || cseq.empty() || method.empty())
        return false;
    tree& rack = child_add(headers, known<"RAck">());
    set_attribute(rack, known<"rseq">(), rseq);
    set_attribute(rack, known<"cseq">(), cseq);
    set_attribute(rack, known<"method">(), method);
    return true;
}

bool parse_token_list(tree& headers, text_ref name, text_ref value) {
    const text_ref node = node_name_of(name);
    tree& list = child_add(headers, list_name(node).view());
    const bool upper = node == text_ref("Allow");
    const bool lower = node == text_ref("Allow-Events");
    // Allow and Supported carry a dozen tokens: one list block for all of them rather than steps of growth.
    list.nodes.reserve(list.nodes.size() + static_cast<std::int32_t>(std::count(value.begin(), value.end(), ',')) + 1);
    // A comma before the first token leaves no empty token, which would go out as nothing and be gone
    // when read again (empty list elements count for nothing, as in RFC 2616 section 2.1's #rule).
    std::int32_t i = skip(value, 0, list_gap);
    krel::string scratch;
    while (i < value.size()) {
        const std::int32_t comma = find_any(value, i, ",");
        list.add_node(shared_name(with_case(value.sub(i, comma - i), upper, lower, scratch)));
        i = skip(value, comma, list_gap);
    }
    return true;
}

bool parse_typed_header(tree& headers, text_ref name, text_ref value) {
    const text_ref node_name = node_name_of(name);
    const bool replaces_whole = node_name == text_ref("Event") || node_name == text_ref("Subscription-State");
    std::string_view end_class = ";";
    std::string_view gap = parameter_gap;
    const char* attribute_name = "type";
    bool lower_case = false;
    bool trim_value = true;
    bool zeros = false;
    if (node_name == text_ref("Content-Type")) {
        lower_case = true;
    } else if (node_name == text_ref("Event")) {
        attribute_name = "package";
    } else if (node_name == text_ref("Subscription-State")) {
        attribute_name = "state";
    } else if (node_name == text_ref("Replaces")) {
        attribute_name = "call-id";
        end_class = "; \t";
        trim_value = false;
    } else if (node_name == text_ref("Retry-After")) {
        attribute_name = "seconds";
        end_class = "; \t(";
        gap = "; \t)";
        trim_value = false;
        zeros = true;
    }
    const std::int32_t end = find_any(value, 0, end_class);
    text_ref lead = value.sub(0, end);
    if (trim_value)
        lead = trim_right(lead);
    if (zeros)
        lead = strip_leading_zeros(lead);
    krel::string scratch;
    const text_ref leading = with_case(lead, false, lower_case, scratch);
    const text_ref rest = value.sub(skip(value, end, gap));

    tree fresh{shared_name(node_name)};
    tree& target = replaces_whole ? fresh : child_add(headers, node_name);
    set_attribute(target, attribute_name, leading);
    store_parameter_list(child_add(target, known<"Params">()), rest, ';', parameter_gap);
    if (replaces_whole)
        child_add(headers, node_name).swap(fresh);
    return true;
}

bool parse_authentication_info(tree& headers, text_ref, text_ref value) {
    tree& node = child_add(headers, known<"Authentication-Info">());
    const std::int32_t i = find_any(value, 0, word_gap);
    const std::int32_t j = find_any(value, 0, "=");
    std::int32_t rest = 0;
    if (i < j) {
        set_attribute(node, known<"method">(), value.sub(0, i));
        rest = skip(value, i, word_gap);
    }
    store_parameter_list(child_add(node, known<"Params">()), value.sub(rest), ',', list_gap);
    return true;
}

bool parse_authentication_list(tree& headers, text_ref name, text_ref value) {
    const text_ref node_name = node_name_of(name);
    tree& entry = child_add(headers, list_name(node_name).view()).add_node(shared_name(node_name));
    const std::int32_t i = find_any(value, 0, word_gap);
    set_attribute(entry, known<"method">(), value.sub(0, i));
    store_parameter_list(child_add(entry, known<"Params">()), value.sub(skip(value, i, word_gap)), ',', list_gap);
    return true;
}

bool parse_call_info(tree& headers, text_ref, text_ref value) {
    // The list is made with its first entry: an empty one would write no line and not be read back.
    tree* list = nullptr;
    std::int32_t i = 0;
    while (i < value.size()) {
        const std::int32_t open = find_any(value, i, "<");
        if (open == value.size())
            break;
        const std::int32_t close = find_unquoted(value, open + 1, '>');
        if (close == value.size())
            break;
        if (!list)
            list = &child_add(headers, known<"Call-Info-List">());
        tree& entry = list->add_node(known<"Call-Info">().shared());
        set_attribute(entry, known<"uri">(), trim(value.sub(open + 1, close - open - 1)));
        const std::int32_t end = find_unquoted(value, close + 1, ',');
        const std::int32_t params = skip(value, close + 1, parameter_gap);
        tree& p = child_add(entry, known<"Params">());
        if (params < end)
            store_parameter_list(p, value.sub(params, end - params), ';', parameter_gap);
        i = end;
    }
    return true;
}

bool parse_reason(tree& headers, text_ref, text_ref value) {
    tree* list = nullptr;
    std::int32_t i = 0;
    while (i < value.size()) {
        const std::int32_t end = find_unquoted(value, i, ',');
        const text_ref element = value.sub(i, end - i);
        const std::int32_t p = find_any(element, 0, parameter_gap);
        i = end < value.size() ? skip(value, end + 1, list_gap) : end;
        // The protocol is a token (RFC 3326); an element without one is not a reason.
        if (!is_token(element.sub(0, p)))
            continue;
        if (!list)
            list = &child_add(headers, known<"Reason-List">());
        tree& entry = list->add_node(known<"Reason">().shared());
        set_attribute(entry, known<"protocol">(), element.sub(0, p));
        store_parameter_list(child_add(entry, known<"Params">()), element.sub(skip(element, p, parameter_gap)), ';',
                             parameter_gap);
    }
    return true;
}

bool parse_name_addr_header(tree& headers, text_ref name, text_ref value) {
    return parse_name_addr(headers, node_name_of(name), value);
}

bool parse_name_addr_list_header(tree& headers, text_ref name, text_ref value) {
    const text_ref node_name = node_name_of(name);
    if (node_name == text_ref("EndPoints"))
        return parse_name_addr_list(headers, "EndPoint-List", "EndPoint", value);
    return parse_name_addr_list(headers, list_name(node_name).view(), node_name, value);
}

bool parse_diversion(tree& headers, text_ref, text_ref value) {
    // The addresses are the header; only a line they cannot all be read from is kept, as text, so the
    // writer never sends one Diversion twice (once per form). The list reader stops at the first bad
    // address with the good ones before it already listed, so the line is read apart and its addresses
    // join the list only when every one of them was read.
    tree line;
    if (parse_name_addr_list(line, "Diversion-List", "Diversion", value)) {
        tree& list = child_add(headers, known<"Diversion-List">());
        for (tree& entry : child_add(line, known<"Diversion-List">()).nodes)
            list.add_node(std::move(entry));
        return true;
    }
    child_add(headers, known<"Diversion">()).data = krel::xml::value_text(value);
    return false;
}

bool parse_via_scanned(tree& headers, text_ref, text_ref value) {
    char_scanner scanner = via_scanner();
    krel::array<scan_node> nodes;
    scan_text(scanner, value, nodes);
    if (nodes.empty())
        return false;
    auto span = [&](const scan_node* n) { return value.sub(static_cast<std::int32_t>(n->start), n->length()); };
    tree& list = child_add(headers, known<"Via-List">());
    for (const scan_node* via_list = &nodes.back(); via_list; via_list = via_list->child(2)) {
        const scan_node* parm = via_list->first_child;
        const scan_node* protocol = parm->child(0);
        const scan_node* sent_by = parm->child(2);
        const scan_node* params = parm->child(3);
        tree& entry = list.add_node(known<"Via">().shared());
        set_attribute(entry, known<"protocol">(), span(protocol->child(0)));
        set_attribute(entry, known<"version">(), span(protocol->child(3)));
        set_attribute(entry, known<"transport">(), span(protocol->child(6)));
        set_attribute(entry, known<"host">(), span(sent_by->child(0)));
        if (sent_by->child_count > 2)
            set_attribute(entry, known<"port">(), span(sent_by->child(3)));
        if (params->child_count > 0) {
            tree& p = child_add(entry, known<"Params">());
            for (const scan_node* l = params; l && l->child_count > 0; l = l->child(2)) {
                const scan_node* param = l->child(1);
                krel::xml::attribute& a = p.attributes.get_or_add(shared_name(span(param->child(0))));
                if (param->child_count > 2 && param->child(3)->length() > 0)
                    a.value = krel::xml::value_text(span(param->child(3)));
            }
        }
    }
    return true;
}

bool parse_via(tree& headers, text_ref name, text_ref value) {
    via_list_spans spans;
    const span_match m = match_via_list(value, spans);
    if (m == span_match::unknown)
        return parse_via_scanned(headers, name, value);
    if (m != span_match::accepted)
        return false;
    tree& list = child_add(headers, known<"Via-List">());
    for (std::int32_t i = 0; i < spans.count; ++i) {
        const via_spans& v = spans.entries[i];
        tree& entry = list.add_node(known<"Via">().shared());
        set_attribute(entry, known<"protocol">(), v.protocol.of(value));
        set_attribute(entry, known<"version">(), v.version.of(value));
        set_attribute(entry, known<"transport">(), v.transport.of(value));
        set_attribute(entry, known<"host">(), v.host.of(value));
        if (v.has_port)
            set_attribute(entry, known<"port">(), v.port.of(value));
        if (v.params.count > 0)
            store_header_params(child_add(entry, known<"Params">()), v.params, value);
    }
    return true;
}

} // namespace Sip
