/*
 * Converts SIP feature tags between typed values held in a feature_set and the parameters of a
 * Contact header. On reading, each parameter name is mapped to a tag, its value is scanned into a
 * node tree, and the nodes become a list of values stored under that tag. Writing goes the
 * opposite way and leaves out what it cannot format. The set stays sorted by tag name without
 * regard to case, which lookup, storing and comparison rely on.
 */
#include "sip_feature_tags.h"

#include <charconv>
#include <string_view>
#include <system_error>
#include <utility>

#include "sip/sip_message.h"
#include "sip/sip_scanner.h"

namespace Sip {

namespace {

using text = krel::array_const_ref<char>;

// In the order the conversions test them.
constexpr std::string_view base_tags[] = {
    "sip.audio",   "sip.automata",    "sip.class",  "sip.duplex",  "sip.data",        "sip.control",
    "sip.mobility", "sip.description", "sip.events", "sip.priority", "sip.methods",    "sip.schemes",
    "sip.application", "sip.video",    "sip.language", "sip.type", "sip.isfocus",     "sip.actor",
    "sip.text",    "sip.extensions",
};

// Node offsets count from the start of the scanned text, so `source` must be the same text the
// scanner was given.
text span(text source, const scan_node& n) noexcept {
    return source.sub(static_cast<std::int32_t>(n.start), n.length());
}

// The decimal number at the start of the text as the C library's strtod would read it in the C
// locale: a sign directly before the digits, conversion stopping at the first byte that does not fit,
// 0 for a text that does not convert (a sign separated from its digits by a blank).
double read_number(text t) noexcept {
    const char* first = t.data();
    const char* last = t.data() + t.size();
    bool negative = false;
    if (first != last && (*first == '+' || *first == '-')) {
        negative = *first == '-';
        ++first;
    }
    double value = 0;
    // from_chars accepts no leading plus, which is why the sign is consumed above. It ignores the
    // process locale, so the decimal separator is the point everywhere. A number out of range also
    // ends as 0.
    const auto r = std::from_chars(first, last, value, std::chars_format::fixed);
    if (r.ec != std::errc())
        return 0;
    return negative ? -value : value;
}

bool append_number(krel::string& out, double value) {
    // The longest finite double has 309 digits before the point; with sign, point and six decimals
    // that is 317 characters, so 400 suffice. The value 5 is written as "5.000000".
    char buffer[400];
    const auto r = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 6);
    if (r.ec != std::errc())
        return false;
    out.append(text(buffer, static_cast<std::int32_t>(r.ptr - buffer)));
    return true;
}

// One value of a tag-value node; false when the value makes the whole text void (an inverted range).
bool read_tag_value(text source, const scan_node& tag_value, feature_value& v) {
    // An optional negation comes first, then a token or a numeric node. `positive` is written just
    // for a negation, so the caller must pass a fresh feature_value each time.
    const scan_node* c = tag_value.first_child;
    if (c && c->rule == scan_rule::negation) {
        v.positive = false;
        c = c->next_sibling;
    }
    if (!c)
        return false;
    if (c->rule == scan_rule::token_nobang) {
        const text token = span(source, *c);
        if (same_nocase(token, "true") || same_nocase(token, "false")) {
            v.kind = feature_value::boolean;
            v.truth = same_nocase(token, "true");
        } else {
            v.kind = feature_value::token;
            v.text = krel::string(token);
        }
        return true;
    }
    // numeric: "#" osp relation osp number osp
    v.kind = feature_value::numeric;
    const scan_node* relation = nullptr;
    const scan_node* number = nullptr;
    // Looks at direct children alone. In a range the lower bound sits inside the relation node, so
    // `number` here is the upper bound.
    for (const scan_node* n = c->first_child; n; n = n->next_sibling) {
        if (n->rule == scan_rule::relation)
            relation = n;
        else if (n->rule == scan_rule::number)
            number = n;
    }
    if (!relation || !number || !relation->first_child)
        return false;
    v.number = read_number(span(source, *number));
    switch (relation->first_child->rule) {
    case scan_rule::greater_equal:
        v.relation = feature_value::greater_equal;
        break;
    case scan_rule::less_equal:
        v.relation = feature_value::less_equal;
        break;
    case scan_rule::equal_sign:
        v.relation = feature_value::equal;
        break;
    default:
        // A relation that starts with none of the three operators starts with the lower bound. For
        // "#1:5" the number read above is 5; it moves to `upper`, and 1 is read into `number`.
        // "#5:1" is inverted and returns false.
        v.relation = feature_value::range;
        v.upper = v.number;
        v.number = read_number(span(source, *relation->first_child));
        if (v.number > v.upper)
            return false;
        break;
    }
    return true;
}

// Backslash pairs resolved: the byte after each backslash kept.
krel::string unescape(text t) {
    krel::string out;
    for (std::int32_t i = 0; i < t.size(); ++i) {
        // A backslash at the very end has no byte to protect and is kept as it is.
        if (t[i] == '\\' && i + 1 < t.size())
            ++i;
        out.push_back(t[i]);
    }
    return out;
}

// The inside of a string value (RFC 3840 section 9): the brackets, quote and backslash, and the control
// bytes and DEL that qdtext leaves out, go as quoted pairs; CR and LF, which no quoted pair carries and
// which would end the Contact line, become blanks.
void escape_into(krel::string& out, text t) {
    for (char c : t) {
        // Without the cast, bytes from 0x80 up would be negative where char is signed, fall below
        // 0x20 and be escaped. As unsigned values they pass through unchanged.
        const auto u = static_cast<unsigned char>(c);
        if (c == '\r' || c == '\n') {
            out.push_back(' ');
            continue;
        }
        if (c == '"' || c == '<' || c == '>' || c == '\\' || (u < 0x20 && c != '\t') || u == 0x7F)
            out.push_back('\\');
        out.push_back(c);
    }
}

} // namespace

std::int32_t feature_set::lower_bound(text tag) const noexcept {
    std::int32_t lo = 0;
    std::int32_t hi = _entries.size();
    while (lo < hi) {
        const std::int32_t mid = lo + (hi - lo) / 2;
        if (compare_nocase(_entries[mid].name.view(), tag) < 0)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

// The pointer leads into the set's own storage. It must not be kept across a later store, which
// may replace the values or move the entries.
const feature_value_list* feature_set::find(text tag) const noexcept {
    const std::int32_t at = lower_bound(tag);
    if (at < _entries.size() && compare_nocase(_entries[at].name.view(), tag) == 0)
        return &_entries[at].values;
    return nullptr;
}

// Storing a known tag replaces its whole list of values instead of adding to it, and keeps the
// spelling of the name first stored. A new tag goes in at its sorted place, which keeps the binary
// search valid.
void feature_set::store(text tag, feature_value_list values) {
    const std::int32_t at = lower_bound(tag);
    if (at < _entries.size() && compare_nocase(_entries[at].name.view(), tag) == 0) {
        _entries[at].values = std::move(values);
        return;
    }
    _entries.insert(at, entry{krel::stable_array<char>(tag), std::move(values)});
}

bool operator==(const feature_set& a, const feature_set& b) noexcept {
    if (a._entries.size() != b._entries.size())
        return false;
    // Both sets are sorted and hold each name once, so comparing position by position is enough,
    // whatever order the tags were stored in.
    for (std::int32_t i = 0; i < a._entries.size(); ++i)
        if (compare_nocase(a._entries[i].name.view(), b._entries[i].name.view()) != 0 ||
            !(a._entries[i].values == b._entries[i].values.view()))
            return false;
    return true;
}

// Base tags drop the four characters "sip." and others get a plus: "sip.audio" becomes "audio",
// while "sip.instance", which is not in the table, becomes "+sip.instance".
krel::string feature_tag_to_param_name(text tag) {
    for (std::string_view base : base_tags)
        if (same_nocase(tag, text(base)))
            return krel::string(tag.sub(4));
    krel::string out("+");
    out.append(tag);
    return out;
}

// The inverse mapping: "+sip.instance" gives "sip.instance" and "audio" gives "sip.audio". A bare
// name outside the table, such as "expires", is an ordinary Contact parameter and gives nothing,
// as does a lone plus.
std::optional<krel::string> param_name_to_feature_tag(text name) {
    if (!name.empty() && name[0] == '+') {
        if (name.size() == 1)
            return std::nullopt;
        return krel::string(name.sub(1));
    }
    for (std::string_view base : base_tags) {
        if (same_nocase(name, text(base.substr(4)))) {
            krel::string tag("sip.");
            tag.append(name);
            return tag;
        }
    }
    return std::nullopt;
}

// The set is touched in the last step alone, so a value that cannot be read leaves the tag as it
// was.
void add_feature(feature_set& set, text tag, text value_text) {
    char_scanner scanner = feature_value_scanner();
    krel::array<scan_node> nodes;
    scan_text(scanner, value_text, nodes);
    if (nodes.empty())
        return;
    // The root is the last node of the array. The nodes are linked by pointers and refer to
    // `value_text` by offset, so the array must stay unchanged while the tree is walked.
    const scan_node& root = nodes[nodes.size() - 1];
    const scan_node* top = root.first_child;
    if (!top)
        return;
    feature_value_list values;
    if (top->rule == scan_rule::string_value) {
        feature_value v;
        v.kind = feature_value::string;
        if (const scan_node* s = top->first_child)
            v.text = unescape(span(value_text, *s));
        values.push_back(std::move(v));
    } else {
        // The list is nested, not flat: each tag_value_list node holds one value and, among that
        // value's siblings, the node for the rest. "a,b,c" therefore takes three rounds. One
        // unreadable value discards the whole list.
        for (const scan_node* list = top; list && list->rule == scan_rule::tag_value_list;) {
            const scan_node* item = list->first_child;
            feature_value v;
            if (!item || !read_tag_value(value_text, *item, v))
                return;
            values.push_back(std::move(v));
            const scan_node* next = nullptr;
            for (const scan_node* n = item->next_sibling; n; n = n->next_sibling)
                if (n->rule == scan_rule::tag_value_list)
                    next = n;
            list = next;
        }
    }
    set.store(tag, std::move(values));
}

const feature_value_list* find_feature(const feature_set& set, text tag) noexcept {
    return set.find(tag);
}

bool has_string_value(const feature_set& set, text tag, text t) noexcept {
    const feature_value_list* values = set.find(tag);
    if (!values)
        return false;
    for (std::int32_t i = values->size() - 1; i >= 0; --i) {
        const feature_value& v = (*values)[i];
        if (v.kind != feature_value::token && v.kind != feature_value::string)
            continue;
        // A negated value matches every text but its own: "!a" matches "b" and not "a".
        if ((v.text.view() == t) == v.positive)
            return true;
    }
    return false;
}

bool has_boolean_value(const feature_set& set, text tag, bool truth) noexcept {
    const feature_value_list* values = set.find(tag);
    if (!values)
        return false;
    for (std::int32_t i = values->size() - 1; i >= 0; --i) {
        const feature_value& v = (*values)[i];
        // Negation flips the truth value, so "!TRUE" answers a query for false just as "FALSE"
        // does.
        if (v.kind == feature_value::boolean && v.positive == (v.truth == truth))
            return true;
    }
    return false;
}

// On false, part of the value, such as "!" or "#", may already be in `out`; the caller has to cut
// it back.
bool format_feature_value(const feature_value& v, krel::string& out) {
    if (!v.positive)
        out.push_back('!');
    switch (v.kind) {
    case feature_value::token:
        out.append(v.text.view());
        return true;
    case feature_value::boolean:
        out.append(text(v.truth ? "TRUE" : "FALSE"));
        return true;
    case feature_value::string:
        out.push_back('<');
        escape_into(out, v.text.view());
        out.push_back('>');
        return true;
    case feature_value::numeric:
        out.push_back('#');
        if (v.relation == feature_value::range) {
            return append_number(out, v.number) && (out.push_back(':'), append_number(out, v.upper));
        }
        out.append(text(v.relation == feature_value::less_equal      ? "<="
                        : v.relation == feature_value::greater_equal ? ">="
                                                                      : "="));
        return append_number(out, v.number);
    default:
        return false;
    }
}

void read_contact_features(feature_set& set, const krel::xml::tree& contact) {
    // Parameters are collected in a separate set and swapped in at the end, so the result replaces
    // the earlier content of `set` instead of merging with it.
    feature_set read;
    for (const krel::xml::attribute& a : child(contact, "Params").attributes) {
        const std::optional<krel::string> tag = param_name_to_feature_tag(a.name.view());
        if (!tag)
            continue;
        const text value = without_matching_quotes(a.value.view());
        // A parameter without a value, such as "audio", means that the feature is present and is
        // read as true.
        add_feature(read, tag->view(), value.empty() ? text("true") : value);
    }
    set.swap(read);
}

void write_features(const feature_set& set, krel::xml::tree& target, bool quoted) {
    for (const feature_set::entry& e : set) {
        const krel::string name = feature_tag_to_param_name(e.name.view());
        krel::string value;
        // TRUE and !FALSE mean the same, and either one alone is written as an empty value, which
        // read_contact_features turns back into true.
        const bool single_true = e.values.size() == 1 && e.values[0].kind == feature_value::boolean &&
                                 e.values[0].positive == e.values[0].truth;
        if (!single_true) {
            bool any = false;
            for (const feature_value& v : e.values) {
                // Marked before the comma, so a value that cannot be formatted takes its comma
                // away with it.
                const std::int32_t mark = value.size();
                if (any)
                    value.push_back(',');
                if (format_feature_value(v, value))
                    any = true;
                else
                    value.resize(mark);
            }
            // Without this the tag would go out with an empty value and be read back as true.
            if (!any)
                continue;
        }
        if (quoted && !value.empty()) {
            krel::string q("\"");
            q.append(value.view());
            q.push_back('"');
            value = std::move(q);
        }
        target.attributes.set(krel::stable_array<char>(name), krel::stable_array<char>(value));
    }
}

void write_contact_features(const feature_set& set, krel::xml::tree& contact) {
    // Quoted because a list contains commas and string values contain angle brackets, both of
    // which have their own meaning in a Contact header. Reading strips the quotes again.
    write_features(set, child_add(contact, "Params"), true);
}

} // namespace Sip
