#include "krel_x509_extensions.h"

#include "detail/krel_der_strict.h"
#include "krel_exception.h"

#include <utility>

namespace krel::public_key_cryptography::x509 {

namespace {

using cursor = der::cursor;
namespace strict = public_key_cryptography::detail;

bool next_is(cursor in, std::uint32_t tag) noexcept {
    std::uint32_t next = 0;
    return !in.empty() && strict::peek_tag(in, next) && next == tag;
}

// Optional elements: the end of the input or another tag reads nothing and succeeds.
bool optional_bytes(std::uint32_t tag, cursor in, sensitive_pod_buffer<unsigned char>& value, cursor& rest) {
    if (!next_is(in, tag))
        return true;
    cursor content, after;
    if (!strict::read_element(tag, in, content, after))
        return false;
    value = sensitive_pod_buffer<unsigned char>(content);
    rest = after;
    return true;
}

// X.690 11.1: TRUE is FF in DER. A BOOLEAN DEFAULT FALSE (Extension.critical, BasicConstraints.cA)
// should not be written when false, but certificates in use carry an explicit 00, so that one is read;
// any other byte is a second encoding of TRUE that readers of the signed bytes could take apart.
bool optional_der_boolean(cursor in, bool& value, cursor& rest) noexcept {
    if (!next_is(in, der::tag::boolean))
        return true;
    cursor content, after;
    if (!strict::read_element(der::tag::boolean, in, content, after) || content.size() != 1 ||
        (content[0] != 0x00 && content[0] != 0xFF))
        return false;
    value = content[0] == 0xFF;
    rest = after;
    return true;
}

bool skip_optional(std::uint32_t tag, cursor in, cursor& rest) noexcept {
    if (!next_is(in, tag))
        return true;
    cursor content, after;
    if (!strict::read_element(tag, in, content, after))
        return false;
    rest = after;
    return true;
}

// A non-negative INTEGER content of one to four bytes that fits in 31 bits. A first byte with its top
// bit set is a negative number in DER; read as unsigned it would turn FF FF FF FF into -1, which the
// slots use for "absent".
bool decode_small(cursor content, std::int32_t& value) noexcept {
    std::uint32_t v = 0;
    if (content.empty() || (content[0] & 0x80) != 0 || !der::decode_uint(content, v))
        return false;
    value = static_cast<std::int32_t>(v);
    return true;
}

bool read_small(std::uint32_t tag, cursor in, std::int32_t& value, cursor& rest) noexcept {
    cursor content, after;
    if (!strict::read_element(tag, in, content, after) || !decode_small(content, value))
        return false;
    rest = after;
    return true;
}

// Optional: another tag or the end of the input reads nothing and succeeds.
bool read_optional_small(std::uint32_t tag, cursor in, std::int32_t& value, cursor& rest) noexcept {
    if (!next_is(in, tag))
        return true;
    return read_small(tag, in, value, rest);
}

// The one element that makes up an extension value, with nothing after it.
bool read_whole(std::uint32_t tag, cursor value, cursor& content) noexcept {
    cursor rest;
    return strict::read_element(tag, value, content, rest) && rest.empty();
}

bool decode_authority_key_identifier(cursor value, x509::authority_key_identifier& out) {
    cursor in;
    if (!read_whole(der::tag::sequence, value, in))
        return false;
    x509::authority_key_identifier decoded;
    if (!optional_bytes(der::tag::context(0), in, decoded.key_identifier, in) ||
        !skip_optional(der::tag::context_constructed(1), in, in) ||
        !optional_bytes(der::tag::context(2), in, decoded.serial_number, in) || !in.empty())
        return false;
    out = std::move(decoded);
    return true;
}

bool decode_subject_key_identifier(cursor value, x509::subject_key_identifier& out) {
    cursor content;
    if (!read_whole(der::tag::octet_string, value, content))
        return false;
    out.key_identifier = sensitive_pod_buffer<unsigned char>(content);
    return true;
}

bool decode_key_usage(cursor value, x509::key_usage& out) {
    cursor content;
    // The named bits fit in two bytes; more than four cannot be held and are refused.
    if (!read_whole(der::tag::bit_string, value, content) || content.size() < 2 || content.size() > 5 ||
        content[0] >= 8)
        return false;
    std::uint32_t bits = 0;
    for (std::int32_t i = 1; i < content.size(); ++i)
        bits |= std::uint32_t(content[i]) << (8 * (4 - i));
    out.bits = bits;
    return true;
}

bool decode_alternative_names(cursor value, alternative_names& out) {
    cursor content;
    return read_whole(der::tag::sequence, value, content) && general_names::decode(content, out.names);
}

bool decode_basic_constraints(cursor value, x509::basic_constraints& out) {
    cursor in;
    if (!read_whole(der::tag::sequence, value, in))
        return false;
    bool ca = false;
    std::int32_t path_length = -1;
    if (!optional_der_boolean(in, ca, in) || !read_optional_small(der::tag::integer, in, path_length, in) ||
        !in.empty())
        return false;
    out.ca = ca;
    out.path_length = path_length;
    return true;
}

bool decode_subtrees(cursor in, array<general_subtree>& out) {
    if (in.empty())
        return false;
    array<general_subtree> decoded;
    while (!in.empty()) {
        cursor subtree, element;
        std::uint32_t tag = 0;
        if (!strict::read_element(der::tag::sequence, in, subtree, in) ||
            !strict::read_element(subtree, tag, element, subtree) ||
            (tag & 0xC0000000) != der::tag::context_class)
            return false;
        general_subtree& added = decoded.emplace_back();
        added.base.kind = static_cast<std::int32_t>(tag & 0x1FFFFFFF);
        added.base.content = sensitive_pod_buffer<unsigned char>(element);
        if (!read_optional_small(der::tag::context(0), subtree, added.minimum, subtree) ||
            !read_optional_small(der::tag::context(1), subtree, added.maximum, subtree) || !subtree.empty())
            return false;
    }
    out.swap(decoded);
    return true;
}

bool decode_name_constraints(cursor value, x509::name_constraints& out) {
    cursor in;
    if (!read_whole(der::tag::sequence, value, in))
        return false;
    x509::name_constraints decoded;
    for (int which = 0; which < 2; ++which) {
        const std::uint32_t expected = der::tag::context_constructed(static_cast<std::uint32_t>(which));
        if (!next_is(in, expected))
            continue;
        cursor list;
        if (!strict::read_element(expected, in, list, in) ||
            !decode_subtrees(list, which == 0 ? decoded.permitted : decoded.excluded))
            return false;
    }
    if (!in.empty())
        return false;
    out.permitted.swap(decoded.permitted);
    out.excluded.swap(decoded.excluded);
    return true;
}

bool decode_policy_constraints(cursor value, x509::policy_constraints& out) {
    cursor in;
    if (!read_whole(der::tag::sequence, value, in))
        return false;
    std::int32_t require = -1;
    std::int32_t inhibit = -1;
    if (!read_optional_small(der::tag::context(0), in, require, in) ||
        !read_optional_small(der::tag::context(1), in, inhibit, in) || !in.empty())
        return false;
    out.require_explicit_policy = require;
    out.inhibit_policy_mapping = inhibit;
    return true;
}

bool decode_extended_key_usage(cursor value, x509::extended_key_usage& out) {
    cursor in;
    if (!read_whole(der::tag::sequence, value, in) || in.empty())
        return false;
    array<object_identifier> purposes;
    while (!in.empty()) {
        cursor content;
        if (!strict::read_element(der::tag::object_identifier, in, content, in) ||
            !strict::decode_oid(content, purposes.emplace_back()))
            return false;
    }
    out.purposes.swap(purposes);
    return true;
}

bool decode_inhibit_any_policy(cursor value, x509::inhibit_any_policy& out) {
    cursor rest;
    std::int32_t skip = 0;
    if (!read_small(der::tag::integer, value, skip, rest) || !rest.empty())
        return false;
    out.skip_certs = skip;
    return true;
}

template <class Slot, class Decoder>
bool take_into(std::optional<Slot>& slot, array_const_ref<std::uint32_t> slot_oid, const extension& item,
               Decoder decode) {
    if (slot.has_value() || item.oid.view() != slot_oid)
        return false;
    Slot decoded;
    if (!decode(item.value.view(), decoded))
        return false;
    decoded.critical = item.critical;
    slot.emplace(std::move(decoded));
    return true;
}

// ---- Writing

void write_oid_element(array<unsigned char>& out, array_const_ref<std::uint32_t> arcs) {
    const std::int32_t start = der::begin_element(out, der::tag::object_identifier);
    der::write_oid(out, arcs);
    der::finish_length(out, start);
}

void write_integer_element(array<unsigned char>& out, std::uint32_t tag, std::uint32_t value) {
    const std::int32_t start = der::begin_element(out, tag);
    der::write_integer(out, value);
    der::finish_length(out, start);
}

// One Extension: SEQUENCE { OID, BOOLEAN TRUE when critical, OCTET STRING { value } }, the value written
// by `value`.
template <class Value>
void write_extension(array<unsigned char>& out, array_const_ref<std::uint32_t> oid, bool critical,
                     Value value) {
    const std::int32_t start = der::begin_element(out, der::tag::sequence);
    write_oid_element(out, oid);
    if (critical)
        der::write_boolean(out, der::tag::boolean, true);
    const std::int32_t value_start = der::begin_element(out, der::tag::octet_string);
    value(out);
    der::finish_length(out, value_start);
    der::finish_length(out, start);
}

void write_names(array<unsigned char>& out, const array<general_name>& names) {
    const std::int32_t start = der::begin_element(out, der::tag::sequence);
    for (const general_name& name : names)
        name.encode(out);
    der::finish_length(out, start);
}

void write_subtrees(array<unsigned char>& out, std::uint32_t tag, const array<general_subtree>& subtrees) {
    const std::int32_t start = der::begin_element(out, tag);
    for (const general_subtree& subtree : subtrees) {
        const std::int32_t subtree_start = der::begin_element(out, der::tag::sequence);
        subtree.base.encode(out);
        if (subtree.minimum != 0)
            write_integer_element(out, der::tag::context(0), static_cast<std::uint32_t>(subtree.minimum));
        if (subtree.maximum != -1)
            write_integer_element(out, der::tag::context(1), static_cast<std::uint32_t>(subtree.maximum));
        der::finish_length(out, subtree_start);
    }
    der::finish_length(out, start);
}

} // namespace

bool extended_key_usage::contains(array_const_ref<std::uint32_t> purpose) const noexcept {
    for (std::int32_t i = purposes.size(); i-- > 0;)
        if (purposes[i].view() == purpose)
            return true;
    return false;
}

extended_key_usage& extended_key_usage::set(array_const_ref<std::uint32_t> purpose, bool present) {
    if (purpose.size() != 9)
        throw_general_exception("Key purpose identifiers have nine arcs", KREL_LOCATION);
    if (present) {
        if (!contains(purpose))
            purposes.emplace_back(purpose);
        return *this;
    }
    std::int32_t kept = 0;
    for (std::int32_t i = 0; i < purposes.size(); ++i) {
        if (purposes[i].view() == purpose)
            continue;
        if (kept != i)
            purposes[kept].swap(purposes[i]);
        ++kept;
    }
    purposes.erase_back(purposes.size() - kept);
    return *this;
}

bool extensions::decode(der::cursor content) {
    if (content.empty())
        return false;
    extensions decoded;
    array<object_identifier> seen_oids;
    while (!content.empty()) {
        cursor element, oid_content, value;
        extension item;
        if (!strict::read_element(der::tag::sequence, content, element, content) ||
            !strict::read_element(der::tag::object_identifier, element, oid_content, element) ||
            !strict::decode_oid(oid_content, item.oid) ||
            !optional_der_boolean(element, item.critical, element) ||
            !strict::read_element(der::tag::octet_string, element, value, element) || !element.empty())
            return false;
        // RFC 5280 4.2: an extension appears at most once. Two copies leave readers to disagree on
        // which one holds (a second BasicConstraints, say), so the whole list is refused.
        for (const object_identifier& seen : seen_oids)
            if (seen.view() == item.oid.view())
                return false;
        seen_oids.push_back(item.oid);
        item.value = sensitive_pod_buffer<unsigned char>(value);
        if (!decoded.take_known(item))
            decoded.others.push_back(std::move(item));
    }
    swap(decoded);
    return true;
}

bool extensions::take_known(const extension& item) {
    return take_into(authority_key_identifier, extension_oid::authority_key_identifier, item,
                     decode_authority_key_identifier) ||
           take_into(subject_key_identifier, extension_oid::subject_key_identifier, item,
                     decode_subject_key_identifier) ||
           take_into(key_usage, extension_oid::key_usage, item, decode_key_usage) ||
           take_into(subject_alt_name, extension_oid::subject_alt_name, item, decode_alternative_names) ||
           take_into(issuer_alt_name, extension_oid::issuer_alt_name, item, decode_alternative_names) ||
           take_into(basic_constraints, extension_oid::basic_constraints, item, decode_basic_constraints) ||
           take_into(name_constraints, extension_oid::name_constraints, item, decode_name_constraints) ||
           take_into(policy_constraints, extension_oid::policy_constraints, item,
                     decode_policy_constraints) ||
           take_into(extended_key_usage, extension_oid::extended_key_usage, item,
                     decode_extended_key_usage) ||
           take_into(inhibit_any_policy, extension_oid::inhibit_any_policy, item, decode_inhibit_any_policy);
}

void extensions::encode(array<unsigned char>& out) const {
    if (authority_key_identifier) {
        const auto& slot = *authority_key_identifier;
        write_extension(out, extension_oid::authority_key_identifier, slot.critical,
                        [&](array<unsigned char>& o) {
                            const std::int32_t start = der::begin_element(o, der::tag::sequence);
                            if (!slot.key_identifier.empty())
                                der::write_element(o, der::tag::context(0), slot.key_identifier.view());
                            if (!slot.serial_number.empty())
                                der::write_element(o, der::tag::context(2), slot.serial_number.view());
                            der::finish_length(o, start);
                        });
    }
    if (subject_key_identifier) {
        const auto& slot = *subject_key_identifier;
        write_extension(out, extension_oid::subject_key_identifier, slot.critical,
                        [&](array<unsigned char>& o) {
                            der::write_element(o, der::tag::octet_string, slot.key_identifier.view());
                        });
    }
    if (key_usage) {
        const auto& slot = *key_usage;
        write_extension(out, extension_oid::key_usage, slot.critical, [&](array<unsigned char>& o) {
            // All nine named bits, always: seven unused bits in the second byte.
            const std::uint32_t top = (slot.bits >> 16) & 0xFF80;
            const unsigned char content[3] = {0x07, static_cast<unsigned char>(top >> 8),
                                              static_cast<unsigned char>(top & 0xFF)};
            der::write_element(o, der::tag::bit_string, array_const_ref<unsigned char>(content, 3));
        });
    }
    if (subject_alt_name) {
        write_extension(out, extension_oid::subject_alt_name, subject_alt_name->critical,
                        [&](array<unsigned char>& o) { write_names(o, subject_alt_name->names); });
    }
    if (issuer_alt_name) {
        write_extension(out, extension_oid::issuer_alt_name, issuer_alt_name->critical,
                        [&](array<unsigned char>& o) { write_names(o, issuer_alt_name->names); });
    }
    if (basic_constraints) {
        const auto& slot = *basic_constraints;
        write_extension(out, extension_oid::basic_constraints, slot.critical, [&](array<unsigned char>& o) {
            const std::int32_t start = der::begin_element(o, der::tag::sequence);
            if (slot.ca)
                der::write_boolean(o, der::tag::boolean, true);
            if (slot.path_length != -1)
                write_integer_element(o, der::tag::integer, static_cast<std::uint32_t>(slot.path_length));
            der::finish_length(o, start);
        });
    }
    if (name_constraints) {
        const auto& slot = *name_constraints;
        write_extension(out, extension_oid::name_constraints, slot.critical, [&](array<unsigned char>& o) {
            const std::int32_t start = der::begin_element(o, der::tag::sequence);
            if (!slot.permitted.empty())
                write_subtrees(o, der::tag::context_constructed(0), slot.permitted);
            if (!slot.excluded.empty())
                write_subtrees(o, der::tag::context_constructed(1), slot.excluded);
            der::finish_length(o, start);
        });
    }
    if (policy_constraints) {
        const auto& slot = *policy_constraints;
        write_extension(out, extension_oid::policy_constraints, slot.critical, [&](array<unsigned char>& o) {
            const std::int32_t start = der::begin_element(o, der::tag::sequence);
            if (slot.require_explicit_policy != -1)
                write_integer_element(o, der::tag::context(0),
                                      static_cast<std::uint32_t>(slot.require_explicit_policy));
            if (slot.inhibit_policy_mapping != -1)
                write_integer_element(o, der::tag::context(1),
                                      static_cast<std::uint32_t>(slot.inhibit_policy_mapping));
            der::finish_length(o, start);
        });
    }
    if (extended_key_usage) {
        const auto& slot = *extended_key_usage;
        write_extension(out, extension_oid::extended_key_usage, slot.critical, [&](array<unsigned char>& o) {
            const std::int32_t start = der::begin_element(o, der::tag::sequence);
            for (const object_identifier& purpose : slot.purposes)
                write_oid_element(o, purpose.view());
            der::finish_length(o, start);
        });
    }
    if (inhibit_any_policy) {
        const auto& slot = *inhibit_any_policy;
        write_extension(out, extension_oid::inhibit_any_policy, slot.critical, [&](array<unsigned char>& o) {
            write_integer_element(o, der::tag::integer, static_cast<std::uint32_t>(slot.skip_certs));
        });
    }
    for (const extension& item : others)
        write_extension(out, item.oid.view(), item.critical,
                        [&](array<unsigned char>& o) { o.append(item.value.view()); });
}

bool extensions::empty() const noexcept {
    return !authority_key_identifier && !subject_key_identifier && !key_usage && !subject_alt_name &&
           !issuer_alt_name && !basic_constraints && !name_constraints && !policy_constraints &&
           !extended_key_usage && !inhibit_any_policy && others.empty();
}

void extensions::swap(extensions& other) noexcept {
    using std::swap;
    swap(authority_key_identifier, other.authority_key_identifier);
    swap(subject_key_identifier, other.subject_key_identifier);
    swap(key_usage, other.key_usage);
    swap(subject_alt_name, other.subject_alt_name);
    swap(issuer_alt_name, other.issuer_alt_name);
    swap(basic_constraints, other.basic_constraints);
    swap(name_constraints, other.name_constraints);
    swap(policy_constraints, other.policy_constraints);
    swap(extended_key_usage, other.extended_key_usage);
    swap(inhibit_any_policy, other.inhibit_any_policy);
    others.swap(other.others);
}

} // namespace krel::public_key_cryptography::x509
