#pragma once

// X.509 names (RFC 5280 4.1.2.4 and 4.2.1.6): distinguished names as lists of relative distinguished
// names, GeneralNames, their DER decoding and writing, name equality, the texts of GeneralNames and
// attribute values, and the table of attribute types known by name.
//
// Decoders take DER from outside and report failure only as false, leaving their target unchanged;
// nothing is thrown but the capacity and allocation errors of the containers. Attribute values are kept
// undecoded (one complete DER element, tag and length included) so that names compare and write back
// byte for byte; decode_directory_string turns such a value into text.
//
// Plain values; one thread at a time per object. Every byte field is wiped before it is freed.

#include <cstdint>

#include "krel_array.h"
#include "krel_asn1_der.h"
#include "krel_byte_buffer.h"
#include "krel_network_address.h"
#include "krel_public_key_info.h"
#include "krel_string.h"

namespace krel::public_key_cryptography::x509 {

// An OBJECT IDENTIFIER as its arcs.
using object_identifier = array<std::uint32_t>;

// Arc by arc as unsigned numbers; a shorter identifier that is a prefix of the other sorts first.
using public_key_cryptography::compare_oid;

// Attribute types known by name.
namespace attribute_type {
inline constexpr std::uint32_t common_name[] = {2, 5, 4, 3};
inline constexpr std::uint32_t surname[] = {2, 5, 4, 4};
inline constexpr std::uint32_t serial_number[] = {2, 5, 4, 5};
inline constexpr std::uint32_t country_name[] = {2, 5, 4, 6};
inline constexpr std::uint32_t locality_name[] = {2, 5, 4, 7};
inline constexpr std::uint32_t state_or_province_name[] = {2, 5, 4, 8};
inline constexpr std::uint32_t organization_name[] = {2, 5, 4, 10};
inline constexpr std::uint32_t organizational_unit_name[] = {2, 5, 4, 11};
inline constexpr std::uint32_t email_address[] = {1, 2, 840, 113549, 1, 9, 1};
inline constexpr std::uint32_t title[] = {2, 5, 4, 12};
inline constexpr std::uint32_t name[] = {2, 5, 4, 41};
inline constexpr std::uint32_t given_name[] = {2, 5, 4, 42};
inline constexpr std::uint32_t initials[] = {2, 5, 4, 43};
inline constexpr std::uint32_t generation_qualifier[] = {2, 5, 4, 44};
inline constexpr std::uint32_t dn_qualifier[] = {2, 5, 4, 46};
inline constexpr std::uint32_t pseudonym[] = {2, 5, 4, 65};
inline constexpr std::uint32_t domain_component[] = {0, 9, 2342, 19200300, 100, 1, 25};
} // namespace attribute_type

// The display name of an attribute type ("CommonName", "EmailAddress", ...), "Attribute" for a type not
// in the table.
const char* attribute_type_name(array_const_ref<std::uint32_t> type) noexcept;

// The text of a directory string value (RFC 5280 4.1.2.4) given its tag and content: UTF8String must be
// valid UTF-8; PrintableString only letters, digits and space ' ( ) + , - . / : = ?; UniversalString
// (UTF-32) and BMPString (UTF-16, big-endian unless a byte-order mark says otherwise) must convert
// without an invalid unit. Every other tag is refused. On success the text is appended to `out`; on
// failure `out` is unchanged.
[[nodiscard]] bool decode_directory_string(string& out, std::uint32_t tag, der::cursor content);
// The same for a whole element at the start of `in`; `rest` is the input after it.
[[nodiscard]] bool decode_directory_string(string& out, der::cursor in, der::cursor& rest);

struct attribute {
    object_identifier type;
    sensitive_pod_buffer<unsigned char> value; // one complete DER element
};

// A set of attributes, at most one per type, kept in type order.
class relative_distinguished_name {
public:
    // The content of one SET: one or more SEQUENCE { OBJECT IDENTIFIER, value } where the value is
    // exactly one element. A repeated type keeps the later value. An empty SET fails, and so does a
    // UTF8String value that is not UTF-8 (RFC 3629: no overlong forms, surrogates or values past U+10FFFF).
    [[nodiscard]] bool decode(der::cursor content);

    // Position of the type, or where it would be inserted.
    std::int32_t find(array_const_ref<std::uint32_t> type) const noexcept;
    // The value of the type, or null.
    const sensitive_pod_buffer<unsigned char>* value_of(array_const_ref<std::uint32_t> type) const noexcept;

    // Inserts or replaces.
    void set(array_const_ref<std::uint32_t> type, array_const_ref<unsigned char> value);

    // The same types with byte-identical values (string type, case and spacing all count).
    friend bool operator==(const relative_distinguished_name& a,
                           const relative_distinguished_name& b) noexcept;

    array<attribute> attributes;
};

class name {
public:
    // The content of a Name SEQUENCE: zero or more SETs, each a relative distinguished name.
    [[nodiscard]] bool decode_content(der::cursor content);
    // Appends the Name SEQUENCE.
    void encode(array<unsigned char>& out) const;
    // A new child "Name" per relative distinguished name; in it a child per attribute in type order,
    // named by attribute_type_name, with attribute "Identifier" (dotted) and the value's directory-string
    // text, or its DER in upper-case hexadecimal when it has none (krel_x509_dump.cpp).
    xml::tree& dump(xml::tree& node) const;

    // The value of the first attribute of that type in any relative distinguished name, or null.
    const sensitive_pod_buffer<unsigned char>* find_first(array_const_ref<std::uint32_t> type) const noexcept;

    void swap(name& other) noexcept { rdns.swap(other.rdns); }
    bool empty() const noexcept { return rdns.empty(); }

    // Same number of relative distinguished names, each equal to its counterpart.
    friend bool operator==(const name& a, const name& b) noexcept;

    array<relative_distinguished_name> rdns;
};

// A Name SEQUENCE at the start of `in`.
[[nodiscard]] bool decode_name(name& out, der::cursor in, der::cursor& rest);

// GeneralName kinds: the tag number of the CHOICE alternative.
namespace general_name_kind {
inline constexpr std::int32_t other_name = 0;
inline constexpr std::int32_t rfc822_name = 1;
inline constexpr std::int32_t dns_name = 2;
inline constexpr std::int32_t x400_address = 3;
inline constexpr std::int32_t directory_name = 4;
inline constexpr std::int32_t edi_party_name = 5;
inline constexpr std::int32_t uri = 6;
inline constexpr std::int32_t ip_address = 7;
inline constexpr std::int32_t registered_id = 8;
} // namespace general_name_kind

struct general_name {
    std::int32_t kind = 0;
    sensitive_pod_buffer<unsigned char> content; // the element's content octets as they stood

    // Kind 2 whose content is clean IA5 text (see text()); appends it.
    [[nodiscard]] bool dns_name(string& out) const;
    // The content as IA5 text, whatever the kind, appended only when nothing was refused or replaced
    // (which excludes "@", "[", "\\", "]", "^", "`", "{", "|", "}", "~", control bytes 1C-1F and bytes
    // from 0x80).
    [[nodiscard]] bool text(string& out) const;
    // Kind 7 with exactly 4 bytes, big-endian.
    [[nodiscard]] bool ipv4(std::uint32_t& out) const noexcept;
    // Kind 7 with exactly 16 bytes, eight big-endian groups.
    [[nodiscard]] bool ipv6(network::ipv6_address& out) const noexcept;
    // Appends the display name of the kind ("DNS Name", ..., "Unknown (9)").
    void kind_name(string& out) const;

    // Appends the element: [kind] with the stored content; constructed for the kinds RFC 5280 defines as
    // constructed (otherName, x400Address, directoryName, ediPartyName), primitive otherwise.
    void encode(array<unsigned char>& out) const;

    // Attribute "Type" (kind_name) and as text: a registeredID in dotted form, an iPAddress of 4 or 16
    // bytes as an address, an RFC822 name, dNSName or URI that has text as that text, anything else as
    // the content in upper-case hexadecimal (krel_x509_dump.cpp).
    xml::tree& dump(xml::tree& node) const;
};

namespace general_names {
// The content of a SEQUENCE OF GeneralName: one or more context-specific elements. On success the
// names replace the array's content.
[[nodiscard]] bool decode(der::cursor content, array<general_name>& out);
} // namespace general_names

} // namespace krel::public_key_cryptography::x509
