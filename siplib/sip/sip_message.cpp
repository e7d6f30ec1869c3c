/*
 * Reads and edits SIP messages held as a tree of named nodes with attributes, and maps wire header
 * names to node names and value parsers. A name lookup hashes the name, probes a fixed name_index
 * and compares letters only when the whole hash agrees. That index serves both the header table,
 * where case is ignored, and the vocabulary of common names, where it counts. Names for new nodes
 * and attributes come from shared_name, which tries a per-thread memo, then the vocabulary, then
 * the shared pool. Both indexes are built on first use and only read afterwards; the memo and the
 * last matched header row are kept per thread.
 */
#include "sip/sip_message.h"

#include <algorithm>
#include <array>
#include <string>

#include "sip/sip_header_parsers.h"

namespace Sip {

// Folds ASCII letters only, whatever the locale: 'A' (65) becomes 'a' (97), and bytes of 128 and
// up pass through unchanged.
static char lower(char c) noexcept {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}

// Names of one vocabulary differ in length or in their first, middle or last letter often enough that
// hashing those four, rather than every byte, keeps the lookups that use it short.
static inline std::uint32_t name_hash(text_ref name, bool ignore_case) noexcept {
    // Without this guard letter(n - 1) would wrap around to a huge index.
    if (name.empty())
        return 0;
    const auto n = static_cast<std::uint32_t>(name.size());
    const auto letter = [&](std::uint32_t i) {
        const char c = name[static_cast<std::int32_t>(i)];
        // The unsigned cast gives bytes of 128 and up the same hash whether plain char is signed
        // or not.
        return static_cast<std::uint32_t>(static_cast<unsigned char>(ignore_case ? lower(c) : c));
    };
    // In short names the positions coincide: "To" has n = 2, so its last and middle letters are
    // both index 1, and for "i" all three are index 0.
    const std::uint32_t h =
        (n * 0x9E3779B1u) ^ (letter(0) * 0x85EBCA77u) ^ (letter(n - 1) * 0xC2B2AE3Du) ^ (letter(n / 2) * 0x27D4EB2Fu);
    // Callers keep only the low nine bits (modulo 512), so the higher bits are folded down to take
    // part in the slot choice.
    return h ^ (h >> 15);
}

// Names are a few bytes long, where a plain loop is cheaper than a library call.
static bool same_bytes(text_ref a, text_ref b) noexcept {
    // Lengths are not compared here: the caller must have checked that they are equal, as
    // name_index::find does, or a could be read past its end.
    for (std::int32_t i = 0; i < b.size(); ++i)
        if (a[i] != b[i])
            return false;
    return true;
}

static bool same_short_text(const krel::stable_array<char>& a, text_ref b) noexcept {
    if (a.size() != b.size())
        return false;
    const char* p = a.data();
    for (std::int32_t i = 0; i < b.size(); ++i)
        if (p[i] != b[i])
            return false;
    return true;
}

namespace {

// Words besides the header table's node names that most messages carry as node, attribute or parameter
// names: the tree's own parts, the start line's and the address forms' attributes, the common header and
// URI parameters, the methods and option tags of Allow and Supported lists.
constexpr std::string_view common_words[] = {
    "Request", "Response", "Headers", "Body", "Params", "Uri", "UserParams", "Header", "EndPoint",
    "method", "uri", "version", "code", "phrase", "scheme", "user", "password", "host", "port",
    "display-name", "protocol", "cseq", "rseq", "type", "package", "state", "call-id", "seconds",
    "sip", "sips", "tel", "branch", "rport", "received", "maddr", "ttl", "tag", "lr", "transport",
    "expires", "q", "reg-id", "+sip.instance", "ob", "gr", "pub-gruu", "temp-gruu", "alias", "comp",
    "charset", "boundary", "handling", "from-tag", "to-tag", "early-only", "refresher", "reason",
    "cause", "text", "purpose", "realm", "nonce", "opaque", "algorithm", "qop", "username", "response",
    "cnonce", "nc", "stale", "id", "INVITE", "ACK", "CANCEL", "BYE", "OPTIONS", "INFO", "REFER",
    "NOTIFY", "MESSAGE", "UPDATE", "PRACK", "SUBSCRIBE", "PUBLISH", "REGISTER", "replaces", "timer",
    "100rel", "path", "gruu", "outbound", "norefersub", "from-change", "histinfo", "precondition",
    "presence", "dialog", "message-summary", "refer", "talk", "hold", "conference",
};

// Must not exceed name_index::most_rows, since the index ignores rows beyond its own limit. Words
// past this count are dropped by collect; shared_name still serves them, only through the pool
// instead of the vocabulary.
constexpr std::size_t most_known_names = 255;

// The spellings of the uncounted names below, in their order, for the index built over them.
std::string_view known_spelling[most_known_names];

// name_index takes a plain function pointer with no context argument, which is why the spellings
// sit in a namespace-level array and not in known_names.
std::string_view known_spelling_at(std::size_t i) noexcept {
    return known_spelling[i];
}

// Every name of the vocabulary once, uncounted, and an index over them. Header nodes that carry several
// values live under "<name>-List", so each node name brings its list name along.
class known_names {
public:
    static const known_names& get() {
        // A function-local static is built once even when several threads arrive together. Its
        // constructor is the only writer of known_spelling, so later lookups need no lock.
        static const known_names names;
        return names;
    }

    // The uncounted text equal to `name`, or null when the name is not one of the vocabulary.
    const krel::stable_array<char>* find(text_ref name) const noexcept {
        const std::int32_t i = _index.find(name);
        return i < 0 ? nullptr : &_text[i];
    }

private:
    // The index is told to respect case, because "REFER" and "refer", or "Replaces" and
    // "replaces", are separate entries that must keep their own spelling.
    known_names() : _count(collect()), _index(_count, known_spelling_at, false) {}

    std::size_t collect();

    krel::stable_array<char> _text[most_known_names];
    std::size_t _count; // after _text, which collect fills
    name_index _index;  // after _count
};

} // namespace

// Turns a spelling into shared text. The result always equals the name given; only the cost
// differs between the memo, the vocabulary and the pool.
krel::stable_array<char> shared_name(text_ref name) {
    constexpr std::int32_t longest = 64;
    // Long names bypass the memo, so no slot holds on to a large text.
    if (name.size() > longest)
        return krel::stable_array<char>(name);
    if (name.empty())
        return krel::stable_array<char>();
    // A collision only costs a trip to the vocabulary and the pool.
    thread_local std::array<krel::stable_array<char>, 512> memo;
    // Each hash has exactly one slot, so two names that land on the same one simply evict each
    // other. An untouched slot holds empty text, which cannot match here because empty names have
    // already returned.
    krel::stable_array<char>& slot = memo[name_hash(name, false) % memo.size()];
    if (!same_short_text(slot, name)) {
        const krel::stable_array<char>* known = known_names::get().find(name);
        slot = known ? *known : krel::stable_array<char>(name);
    }
    return slot;
}

const tree& child(const tree& parent, text_ref name) noexcept {
    const std::int32_t i = parent.find_node_index(name);
    return i < 0 ? tree::null_tree() : parent.nodes[i];
}

// An existing child is returned with its content intact, so a caller that wants a fresh node must
// clear it or add one itself.
tree& child_add(tree& parent, text_ref name) {
    const std::int32_t i = parent.find_node_index(name);
    return i < 0 ? parent.add_node(shared_name(name)) : parent.nodes[i];
}

tree& child_add(tree& parent, known_name name) {
    const std::int32_t i = parent.find_node_index(name.view());
    return i < 0 ? parent.add_node(name.shared()) : parent.nodes[i];
}

// The const_cast is there only to call find; nothing is modified. The result is a view of the
// stored value, so it must not be used after that attribute is replaced. An attribute that is
// present but empty reads the same as an absent one, and has_attribute tells the two apart.
text_ref attribute(const tree& node, text_ref name) noexcept {
    const krel::xml::attribute* a = const_cast<tree&>(node).attributes.find(name);
    return a ? a->value.view() : text_ref();
}

bool has_attribute(const tree& node, text_ref name) noexcept {
    return node.attributes.index_of(name) >= 0;
}

// Only the first attribute of that name is replaced. The name goes through shared_name, but the
// value does not.
void set_attribute(tree& node, text_ref name, text_ref value) {
    krel::xml::attribute* a = node.attributes.find(name);
    if (a)
        a->value = krel::xml::value_text(value);
    else
        node.attributes.append(krel::xml::attribute{shared_name(name), krel::xml::value_text(value)});
}

void set_attribute(tree& node, known_name name, text_ref value) {
    krel::xml::attribute* a = node.attributes.find(name.view());
    if (a)
        a->value = krel::xml::value_text(value);
    else
        node.attributes.append(krel::xml::attribute{name.shared(), krel::xml::value_text(value)});
}

krel::stable_array<char> attribute_value_or_default(const tree& node, std::int32_t index,
                                                    krel::stable_array<char> fallback) {
    if (index < 0 || index >= node.attributes.size())
        return fallback;
    return node.attributes[index].value;
}

bool is_space(char c) noexcept {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

text_ref trim_right(text_ref t) noexcept {
    std::int32_t e = t.size();
    while (e > 0 && is_space(t[e - 1]))
        --e;
    return t.sub(0, e);
}

// Returns a view into the same characters, without copying: "  a b " starts at index 2 and loses
// its last space, giving "a b". Text made only of spaces becomes empty.
text_ref trim(text_ref t) noexcept {
    std::int32_t b = 0;
    while (b < t.size() && is_space(t[b]))
        ++b;
    return trim_right(t.sub(b));
}

bool same_nocase(text_ref a, text_ref b) noexcept {
    if (a.size() != b.size())
        return false;
    for (std::int32_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i]))
            return false;
    return true;
}

// The length test keeps a lone quote, which is both first and last character, from counting as a
// pair; otherwise without_matching_quotes would ask for a length of -1. Two quotes with nothing
// between them do count and yield empty text.
bool has_matching_quotes(text_ref t) noexcept {
    return t.size() > 1 && (t.front() == '"' || t.front() == '\'') && t.back() == t.front();
}

text_ref without_matching_quotes(text_ref t) noexcept {
    return has_matching_quotes(t) ? t.sub(1, t.size() - 2) : t;
}

// Compares as unsigned bytes, so those of 128 and up sort after ASCII on every platform. "abc"
// against "ABD" gives -1 at the third letter; "Via" against "via-list" agrees for three letters
// and gives -1 because it is shorter.
int compare_nocase(text_ref a, text_ref b) noexcept {
    const std::int32_t n = a.size() < b.size() ? a.size() : b.size();
    for (std::int32_t i = 0; i < n; ++i) {
        const auto x = static_cast<unsigned char>(lower(a[i]));
        const auto y = static_cast<unsigned char>(lower(b[i]));
        if (x != y)
            return x < y ? -1 : 1;
    }
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

bool is_token_char(char c) noexcept {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return true;
    switch (c) {
    case '-': case '.': case '!': case '%': case '*': case '_': case '+': case '`': case '\'': case '~':
        return true;
    default:
        return false;
    }
}

// Empty text is refused, since a token needs at least one character.
bool is_token(text_ref t) noexcept {
    if (t.empty())
        return false;
    for (char c : t)
        if (!is_token_char(c))
            return false;
    return true;
}

namespace {

// Rows in lookup order; each compact form follows its long form.
constexpr header_row header_table[] = {
    {"Accept", "Accept", parse_text_header},
    {"Accept-Encoding", "Accept-Encoding", parse_text_header},
    {"Accept-Language", "Accept-Language", parse_text_header},
    {"Alert-Info", "Alert-Info", parse_text_header},
    {"Allow", "Allow", parse_token_list},
    {"Allow-Events", "Allow-Events", parse_token_list},
    {"u", "Allow-Events", parse_token_list},
    {"Authentication-Info", "Authentication-Info", parse_authentication_info},
    {"Authorization", "Authorization", parse_authentication_list},
    {"Call-ID", "Call-ID", parse_call_id},
    {"i", "Call-ID", parse_call_id},
    {"Call-Info", "Call-Info", parse_call_info},
    {"Contact", "Contact", parse_name_addr_list_header},
    {"m", "Contact", parse_name_addr_list_header},
    {"Content-Disposition", "Content-Disposition", parse_text_header},
    {"Content-Encoding", "Content-Encoding", parse_content_encoding},
    {"e", "Content-Encoding", parse_content_encoding},
    {"Content-Language", "Content-Language", parse_text_header},
    {"Content-Length", "Content-Length", parse_number_header},
    {"l", "Content-Length", parse_number_header},
    {"Content-Type", "Content-Type", parse_typed_header},
    {"c", "Content-Type", parse_typed_header},
    {"CSeq", "CSeq", parse_cseq},
    {"Date", "Date", parse_text_header},
    {"Diversion", "Diversion", parse_diversion},
    {"EndPoints", "EndPoints", parse_name_addr_list_header},
    {"Error-Info", "Error-Info", parse_text_header},
    {"Event", "Event", parse_typed_header},
    {"o", "Event", parse_typed_header},
    {"Expires", "Expires", parse_number_header},
    {"From", "From", parse_name_addr_header},
    {"f", "From", parse_name_addr_header},
    {"In-Reply-To", "In-Reply-To", parse_text_header},
    {"Max-Forwards", "Max-Forwards", parse_number_header},
    {"Min-Expires", "Min-Expires", parse_number_header},
    {"MIME-Version", "MIME-Version", parse_text_header},
    {"Ms-Text-Format", "Ms-Text-Format", parse_typed_header},
    {"Organization", "Organization", parse_text_header},
    {"P-Asserted-Identity", "P-Asserted-Identity", parse_name_addr_header},
    {"P-Preferred-Identity", "P-Preferred-Identity", parse_name_addr_header},
    {"Priority", "Priority", parse_text_header},
    {"Proxy-Authenticate", "Proxy-Authenticate", parse_authentication_list},
    {"Proxy-Authorization", "Proxy-Authorization", parse_authentication_list},
    {"Proxy-Require", "Proxy-Require", parse_text_header},
    {"RAck", "RAck", parse_rack},
    {"Reason", "Reason", parse_reason},
    {"Record-Route", "Record-Route", parse_name_addr_list_header},
    {"Refer-To", "Refer-To", parse_name_addr_header},
    {"r", "Refer-To", parse_name_addr_header},
    {"Referred-By", "Referred-By", parse_name_addr_header},
    {"b", "Referred-By", parse_name_addr_header},
    {"Remote-Party-ID", "Remote-Party-ID", parse_name_addr_header},
    {"Replaces", "Replaces", parse_typed_header},
    {"Reply-To", "Reply-To", parse_name_addr_header},
    {"Require", "Require", parse_token_list},
    {"Retry-After", "Retry-After", parse_typed_header},
    {"Roster-Manager", "Roster-Manager", parse_name_addr_header},
    {"Route", "Route", parse_name_addr_list_header},
    {"RSeq", "RSeq", parse_number_header},
    {"Server", "Server", parse_text_header},
    {"SIP-ETag", "SIP-ETag", parse_text_header},
    {"Subject", "Subject", parse_subject},
    {"s", "Subject", parse_subject},
    {"Subscription-State", "Subscription-State", parse_typed_header},
    {"Supported", "Supported", parse_token_list},
    {"k", "Supported", parse_token_list},
    {"Timestamp", "Timestamp", parse_text_header},
    {"To", "To", parse_name_addr_header},
    {"t", "To", parse_name_addr_header},
    {"Unsupported", "Unsupported", parse_token_list},
    {"User-Agent", "User-Agent", parse_text_header},
    {"Via", "Via", parse_via},
    {"v", "Via", parse_via},
    {"Warning", "Warning", parse_text_header},
    {"WWW-Authenticate", "WWW-Authenticate", parse_authentication_list},
};

// The empty name marks a header the table does not know; canonical_header_name tests for it. Its
// empty node also matches none of the headers that check_message counts.
constexpr header_row default_row = {"", "", parse_text_header};

std::string_view header_row_name(std::size_t i) noexcept {
    return header_table[i].name;
}

// Fills _text and known_spelling in step and returns how many entries were used. Header nodes and
// their list names go in before the common words, so they would be the last to lose their place if
// the limit were reached.
std::size_t known_names::collect() {
    std::size_t n = 0;
    const auto add = [&](std::string_view word) {
        // Compact rows repeat the node of their long form: "Via" and "v" both offer "Via" and
        // "Via-List", and the second offer is skipped here.
        if (n == most_known_names || std::find(known_spelling, known_spelling + n, word) != known_spelling + n)
            return;
        _text[n] = krel::stable_array<char>::uncounted(text_ref(word));
        // The spelling must point at the stored text, not at the word passed in, because the list
        // name is built in a local string that is gone after each pass.
        known_spelling[n] = std::string_view(_text[n].data(), static_cast<std::size_t>(_text[n].size()));
        ++n;
    };
    for (const header_row& row : header_table) {
        add(row.node);
        std::string list(row.node);
        list += "-List";
        add(list);
    }
    for (const std::string_view word : common_words)
        add(word);
    return n;
}

} // namespace

name_index::name_index(std::size_t rows, std::string_view (*name_at)(std::size_t), bool ignore_case) noexcept
    : _ignore_case(ignore_case) {
    // Row -1 marks a free slot, which is also what ends a probe in find.
    std::fill(std::begin(_slot), std::end(_slot), slot{0, -1});
    for (std::size_t i = 0; i < rows && i < most_rows; ++i) {
        const std::string_view name = name_at(i);
        const std::uint32_t hash = name_hash(text_ref(name), ignore_case);
        std::uint32_t h = hash % slots;
        // A taken slot sends the name on to the next, wrapping from 511 to 0. At most 255 of the
        // 512 slots are ever filled, so a free one is always reached.
        while (_slot[h].row >= 0)
            h = (h + 1) % slots;
        _slot[h] = slot{hash, static_cast<std::int16_t>(i)};
        // Only the view is kept, so the characters behind it must outlive the index.
        _name[i] = name;
    }
}

// Walks the same slots the constructor walked for this hash. Rows are never removed, so the first
// free slot proves that the name is absent. Of two equal names, the earlier row sits nearer the
// start of the walk and wins.
std::int32_t name_index::find(text_ref name) const noexcept {
    const std::uint32_t hash = name_hash(name, _ignore_case);
    for (std::uint32_t h = hash % slots; _slot[h].row >= 0; h = (h + 1) % slots) {
        if (_slot[h].hash != hash)
            continue;
        const std::string_view candidate = _name[_slot[h].row];
        if (static_cast<std::size_t>(name.size()) != candidate.size())
            continue;
        if (_ignore_case ? same_nocase(name, text_ref(candidate)) : same_bytes(name, text_ref(candidate)))
            return _slot[h].row;
    }
    return -1;
}

const header_row& find_header(text_ref name) noexcept {
    // The message parser hands each value parser the table's own spelling of the name, which the value
    // parser looks up again: that spelling lives in the table for good, so its address names its row.
    thread_local const header_row* last = nullptr;
    // Equal address and equal length mean equal text, so no letters need comparing. A name from a
    // received line has another address and takes the index instead.
    if (last && name.data() == last->name.data() && static_cast<std::size_t>(name.size()) == last->name.size())
        return *last;
    static const name_index index(std::size(header_table), header_row_name, true);
    const std::int32_t row = index.find(name);
    if (row < 0)
        return default_row;
    // Reached only on a match, so an unknown header leaves the remembered row in place.
    last = &header_table[row];
    return *last;
}

// Corrects letter case but does not expand compact forms: "VIA" gives "Via", while "V" gives "v".
// The long form is in the row's node field.
text_ref canonical_header_name(text_ref name) noexcept {
    const header_row& row = find_header(name);
    return row.name.empty() ? name : text_ref(row.name);
}

} // namespace Sip
