/*
 * Converts X.509 names and GeneralNames between DER and records, and answers lookups on them.
 * decode_name opens the SEQUENCE, name::decode_content walks its SETs and
 * relative_distinguished_name::decode the attributes of a SET; these decoders build a local value
 * and hand it over at the end, so a late error cannot leave a half-filled target. The attributes
 * of one relative distinguished name are sorted by type, and find, value_of, set and equality all
 * rest on that order. Values stay as complete DER elements, which encode copies out untouched;
 * decode_directory_string is the separate step that yields text.
 */
#include "krel_x509_name.h"

#include "detail/krel_der_strict.h"
#include "krel_formatter.h"
#include "krel_utf.h"

namespace krel::public_key_cryptography::x509 {

namespace strict = public_key_cryptography::detail;

namespace {

// The array has room for the longest identifier in the table, seven arcs. Shorter ones leave zeros
// behind their last arc, so a comparison must go by count and not by the array's size.
struct known_attribute {
    std::uint32_t arcs[7];
    std::int32_t count;
    const char* name;
};

// The count must equal the number of arcs written: {2, 5, 4, 3} with a count of 5 would be
// compared as 2.5.4.3.0 and would no longer match a common name.
constexpr known_attribute known_attributes[] = {
    {{2, 5, 4, 3}, 4, "CommonName"},
    {{2, 5, 4, 4}, 4, "Surname"},
    {{2, 5, 4, 5}, 4, "SerialNumber"},
    {{2, 5, 4, 6}, 4, "CountryName"},
    {{2, 5, 4, 7}, 4, "LocalityName"},
    {{2, 5, 4, 8}, 4, "StateOrProvinceName"},
    {{2, 5, 4, 10}, 4, "OrganizationName"},
    {{2, 5, 4, 11}, 4, "OrganizationalUnitName"},
    {{2, 5, 4, 12}, 4, "Title"},
    {{2, 5, 4, 41}, 4, "Name"},
    {{2, 5, 4, 42}, 4, "GivenName"},
    {{2, 5, 4, 43}, 4, "Initials"},
    {{2, 5, 4, 44}, 4, "GenerationQualifier"},
    {{2, 5, 4, 46}, 4, "DnQualifier"},
    {{2, 5, 4, 65}, 4, "Pseudonym"},
    {{0, 9, 2342, 19200300, 100, 1, 25}, 7, "DomainComponent"},
    {{1, 2, 840, 113549, 1, 9, 1}, 7, "EmailAddress"},
};

// Characters such as "*", "@" and "_" are outside the set, so decode_directory_string gives no
// text for a PrintableString holding "*.example.org".
bool is_printable(unsigned char c) noexcept {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
        return true;
    switch (c) {
    case ' ':
    case '\'':
    case '(':
    case ')':
    case '+':
    case ',':
    case '-':
    case '.':
    case '/':
    case ':':
    case '=':
    case '?':
        return true;
    default:
        return false;
    }
}

// RFC 3629: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(array_const_ref<char> text) noexcept {
    while (!text.empty()) {
        char32_t cp = 0;
        // The return value is the number of bytes taken. Treating zero as a failure also
        // guarantees that the loop moves forward on each round.
        const std::int32_t n = utf::decode_utf8(cp, text);
        if (n <= 0 || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)
            return false;
        text = text.sub(n);
    }
    return true;
}

// A view of the same bytes, not a copy: it is valid no longer than the input it was made from.
array_const_ref<char> as_chars(der::cursor bytes) noexcept {
    return array_const_ref<char>(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Appends the OBJECT IDENTIFIER element.
void write_oid_element(array<unsigned char>& out, array_const_ref<std::uint32_t> arcs) {
    // The content's length is not known yet, so the start position is kept and finish_length
    // settles the header once the arcs have been written.
    const std::int32_t start = der::begin_element(out, der::tag::object_identifier);
    der::write_oid(out, arcs);
    der::finish_length(out, start);
}

} // namespace

const char* attribute_type_name(array_const_ref<std::uint32_t> type) noexcept {
    for (const known_attribute& known : known_attributes)
        if (type == array_const_ref<std::uint32_t>(known.arcs, known.count))
            return known.name;
    return "Attribute";
}

bool decode_directory_string(string& out, std::uint32_t tag, der::cursor content) {
    // The converters may have appended part of the text before they meet a bad unit; collecting it
    // here keeps that part away from the caller's string.
    string text;
    switch (tag) {
    case der::tag::utf8_string:
        if (!is_valid_utf8(as_chars(content)))
            return false;
        text.append(as_chars(content));
        break;
    case der::tag::printable_string:
        for (const unsigned char c : content)
            if (!is_printable(c))
                return false;
        text.append(as_chars(content));
        break;
    case der::tag::universal_string:
        if (der::append_utf32_text(text, content, utf::replacement_character) != 0)
            return false;
        break;
    case der::tag::bmp_string:
        // UTF-16 units are two bytes wide, so content of, say, three bytes is refused before
        // conversion.
        if (content.size() % 2 != 0 || der::append_utf16_text(text, content, utf::replacement_character) != 0)
            return false;
        break;
    default:
        return false;
    }
    out.append(text.view());
    return true;
}

bool decode_directory_string(string& out, der::cursor in, der::cursor& rest) {
    std::uint32_t tag = 0;
    der::cursor content, after;
    if (!strict::read_element(in, tag, content, after) || !decode_directory_string(out, tag, content))
        return false;
    rest = after;
    return true;
}

// ---- relative_distinguished_name

bool relative_distinguished_name::decode(der::cursor content) {
    if (content.empty())
        return false;
    relative_distinguished_name decoded;
    while (!content.empty()) {
        der::cursor sequence, value, after_value, value_content;
        std::uint32_t value_tag = 0;
        array<std::uint32_t> type;
        der::cursor oid_content;
        // The first read moves content on to the next attribute. The second leaves in value
        // whatever follows the identifier, tag and length included, which is the form in which the
        // attribute is stored.
        if (!strict::read_element(der::tag::sequence, content, sequence, content) ||
            !strict::read_element(der::tag::object_identifier, sequence, oid_content, value) ||
            !strict::decode_oid(oid_content, type))
            return false;
        // The value is one AttributeValue element: nothing missing, nothing after it.
        if (!strict::read_element(value, value_tag, value_content, after_value) || !after_value.empty())
            return false;
        // Names chain by their bytes, but they are also shown and matched as text: a UTF8String that is
        // not UTF-8 would read differently in each place.
        if (value_tag == der::tag::utf8_string && !is_valid_utf8(as_chars(value_content)))
            return false;
        decoded.set(type.view(), value);
    }
    attributes.swap(decoded.attributes);
    return true;
}

std::int32_t relative_distinguished_name::find(array_const_ref<std::uint32_t> type) const noexcept {
    std::int32_t low = 0;
    std::int32_t high = attributes.size();
    while (low < high) {
        const std::int32_t middle = low + (high - low) / 2;
        if (compare_oid(attributes[middle].type.view(), type) < 0)
            low = middle + 1;
        else
            high = middle;
    }
    return low;
}

const sensitive_pod_buffer<unsigned char>*
relative_distinguished_name::value_of(array_const_ref<std::uint32_t> type) const noexcept {
    const std::int32_t at = find(type);
    // find also answers for a type that is not there, possibly with the position past the end, so
    // both the bound and the type must be checked before the element is used. The pointer returned
    // is good until the list changes.
    if (at < attributes.size() && attributes[at].type.view() == type)
        return &attributes[at].value;
    return nullptr;
}

void relative_distinguished_name::set(array_const_ref<std::uint32_t> type,
                                      array_const_ref<unsigned char> value) {
    const std::int32_t at = find(type);
    if (at < attributes.size() && attributes[at].type.view() == type) {
        attributes[at].value = sensitive_pod_buffer<unsigned char>(value);
        return;
    }
    attribute added;
    added.type = object_identifier(type);
    added.value = sensitive_pod_buffer<unsigned char>(value);
    // Inserting at the position find gave keeps the list sorted; appending instead would break
    // later binary searches.
    attributes.insert(at, std::move(added));
}

bool operator==(const relative_distinguished_name& a, const relative_distinguished_name& b) noexcept {
    if (a.attributes.size() != b.attributes.size())
        return false;
    // With equal sizes and no type twice, finding each of a's attributes in b is enough; the
    // reverse direction needs no second pass. Code that fills the public list directly must keep
    // types unique for this to hold.
    for (const attribute& item : a.attributes) {
        const sensitive_pod_buffer<unsigned char>* other = b.value_of(item.type.view());
        if (!other || other->view() != item.value.view())
            return false;
    }
    return true;
}

// ---- name

bool name::decode_content(der::cursor content) {
    name decoded;
    while (!content.empty()) {
        der::cursor set_content;
        if (!strict::read_element(der::tag::set, content, set_content, content))
            return false;
        relative_distinguished_name rdn;
        if (!rdn.decode(set_content))
            return false;
        decoded.rdns.push_back(std::move(rdn));
    }
    swap(decoded);
    return true;
}

void name::encode(array<unsigned char>& out) const {
    // Three levels are open at once, and they are closed from the inside out because an outer
    // length covers the finished inner elements.
    const std::int32_t name_start = der::begin_element(out, der::tag::sequence);
    for (const relative_distinguished_name& rdn : rdns) {
        const std::int32_t set_start = der::begin_element(out, der::tag::set);
        for (const attribute& item : rdn.attributes) {
            const std::int32_t attribute_start = der::begin_element(out, der::tag::sequence);
            write_oid_element(out, item.type.view());
            out.append(item.value.view());
            der::finish_length(out, attribute_start);
        }
        der::finish_length(out, set_start);
    }
    der::finish_length(out, name_start);
}

const sensitive_pod_buffer<unsigned char>*
name::find_first(array_const_ref<std::uint32_t> type) const noexcept {
    for (const relative_distinguished_name& rdn : rdns)
        if (const sensitive_pod_buffer<unsigned char>* value = rdn.value_of(type))
            return value;
    return nullptr;
}

bool operator==(const name& a, const name& b) noexcept {
    if (a.rdns.size() != b.rdns.size())
        return false;
    // Position counts here, unlike inside one relative distinguished name: country then
    // organization does not equal organization then country.
    for (std::int32_t i = 0; i < a.rdns.size(); ++i)
        if (!(a.rdns[i] == b.rdns[i]))
            return false;
    return true;
}

bool decode_name(name& out, der::cursor in, der::cursor& rest) {
    der::cursor content, after;
    if (!strict::read_element(der::tag::sequence, in, content, after) || !out.decode_content(content))
        return false;
    rest = after;
    return true;
}

// ---- general_name

bool general_name::text(string& out) const {
    string converted;
    // A nonzero result means that at least one byte had no clean conversion, and the partly
    // replaced text is then dropped.
    if (der::append_ia5_text(converted, content.view(), utf::replacement_character) != 0)
        return false;
    out.append(converted.view());
    return true;
}

bool general_name::dns_name(string& out) const {
    return kind == general_name_kind::dns_name && text(out);
}

bool general_name::ipv4(std::uint32_t& out) const noexcept {
    if (kind != general_name_kind::ip_address || content.size() != 4)
        return false;
    // Each byte is widened to unsigned before the shift, since a byte from 0x80 shifted by 24
    // would not fit a signed int. C0 00 02 01 gives 0xC0000201, that is 192.0.2.1.
    out = std::uint32_t(content[0]) << 24 | std::uint32_t(content[1]) << 16 | std::uint32_t(content[2]) << 8 |
          std::uint32_t(content[3]);
    return true;
}

bool general_name::ipv6(network::ipv6_address& out) const noexcept {
    if (kind != general_name_kind::ip_address || content.size() != 16)
        return false;
    // Group i comes from bytes 2i and 2i+1, high byte first: 20 01 at the start makes group 0
    // equal to 0x2001.
    for (int i = 0; i < 8; ++i)
        out[i] = static_cast<std::uint16_t>(content[2 * i] << 8 | content[2 * i + 1]);
    return true;
}

void general_name::kind_name(string& out) const {
    static const char* const names[] = {"Other Name",    "RFC822 Name",    "DNS Name",
                                        "X.400 Address", "Directory Name", "EDI Party Name",
                                        "URI",           "IP Address",     "Registered Id"};
    // general_names::decode accepts tag numbers beyond the known kinds, so the range must be
    // tested before the kind is used as an index. The order of the names follows the numbers in
    // general_name_kind.
    if (kind >= 0 && kind <= 8) {
        out.append(array_const_ref<char>(names[kind]));
        return;
    }
    string::append_formatted(out, "Unknown (%{})", kind);
}

void general_name::encode(array<unsigned char>& out) const {
    // The record keeps just the tag number, so whether the element is constructed has to be worked
    // out again from the kind.
    const bool constructed =
        kind == general_name_kind::other_name || kind == general_name_kind::x400_address ||
        kind == general_name_kind::directory_name || kind == general_name_kind::edi_party_name;
    const std::uint32_t number = static_cast<std::uint32_t>(kind) & 0x1FFFFFFF;
    der::write_element(out, constructed ? der::tag::context_constructed(number) : der::tag::context(number),
                       content.view());
}

bool general_names::decode(der::cursor content, array<general_name>& out) {
    if (content.empty())
        return false;
    array<general_name> decoded;
    while (!content.empty()) {
        std::uint32_t tag = 0;
        der::cursor element;
        if (!strict::read_element(content, tag, element, content))
            return false;
        // GeneralName is a CHOICE of context-specific alternatives; another class is no GeneralName.
        if ((tag & 0xC0000000) != der::tag::context_class)
            return false;
        general_name& added = decoded.emplace_back();
        // Class and constructed bits are masked off and the bare number stays: context tag 2
        // becomes general_name_kind::dns_name. Numbers above 8 are kept as they are and not
        // refused.
        added.kind = static_cast<std::int32_t>(tag & 0x1FFFFFFF);
        added.content = sensitive_pod_buffer<unsigned char>(element);
    }
    out.swap(decoded);
    return true;
}

} // namespace krel::public_key_cryptography::x509
