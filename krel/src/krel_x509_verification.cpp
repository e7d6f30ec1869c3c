/*
 * Decides whether a certificate chain is to be trusted and, if not, why. check_peer_chain decodes
 * the peer's certificates, searches breadth first through them and the store for issuers, and
 * gives paths ending at a trust anchor to check_chain. That function walks from the anchor down to
 * the end entity, carrying name constraints and a path-length budget along, and returns its
 * failure without logging. validate_chain and refuse log it through report, and failure_of turns
 * the reason into a cause. The host name is compared in check_peer_chain alone; validate_chain
 * knows nothing of it.
 */
#include "krel_x509_verification.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

#include "krel_base64.h"
#include "krel_certificate_store.h"
#include "krel_ecc_domain.h"
#include "krel_ecc_key_encoding.h"
#include "krel_ecdsa.h"
#include "krel_hash_computer.h"
#include "krel_hash_sha2.h"
#include "krel_incident.h"
#include "krel_ml_dsa_key.h"
#include "krel_time_format.h"
#include "krel_x509_dump.h"
#include "krel_x509_verification_rsa.h"
#include "krel_xml_tree.h"
#include "krel_xml_writer.h"

namespace krel::public_key_cryptography::x509 {

namespace {

namespace oid {
// Serves check_chain's SHA-1 policy test and nothing else here; the RSA signature itself is
// handled by detail::verify_rsa_certificate_signature.
inline constexpr std::uint32_t sha1_with_rsa[] = {1, 2, 840, 113549, 1, 1, 5};
inline constexpr std::uint32_t ecdsa_with_sha1[] = {1, 2, 840, 10045, 4, 1};
inline constexpr std::uint32_t ecdsa_with_sha256[] = {1, 2, 840, 10045, 4, 3, 2};
inline constexpr std::uint32_t ecdsa_with_sha384[] = {1, 2, 840, 10045, 4, 3, 3};
inline constexpr std::uint32_t ecdsa_with_sha512[] = {1, 2, 840, 10045, 4, 3, 4};
inline constexpr std::uint32_t ml_dsa_44[] = {2, 16, 840, 1, 101, 3, 4, 3, 17};
inline constexpr std::uint32_t ml_dsa_65[] = {2, 16, 840, 1, 101, 3, 4, 3, 18};
inline constexpr std::uint32_t ml_dsa_87[] = {2, 16, 840, 1, 101, 3, 4, 3, 19};
} // namespace oid

// compare_oid sorts a shorter identifier before a longer one it begins, so zero means the same
// arcs and the same count.
bool same_oid(array_const_ref<std::uint32_t> a, array_const_ref<std::uint32_t> b) noexcept {
    return compare_oid(a, b) == 0;
}

bool ends_with_nocase(string_ref text, string_ref suffix) noexcept {
    // Without this test the start position computed below would be negative for a text shorter
    // than the suffix.
    if (suffix.size() > text.size())
        return false;
    return equals_nocase(text.sub(text.size() - suffix.size()), suffix);
}

// ---- Signatures

// Curves are built once per process and then only read.
const ecc::domain* named_domain(ecc::named_curve curve) {
    const auto index = static_cast<std::int32_t>(curve);
    // Curve numbers start at 1 and index the arrays directly, which is why those have one slot
    // more than there are curves. An out-of-range value must be stopped before it reaches them.
    if (index < 1 || index > ecc::named_curve_count)
        return nullptr;
    static std::once_flag once[ecc::named_curve_count + 1];
    static std::unique_ptr<ecc::domain> domains[ecc::named_curve_count + 1];
    // Threads asking for the same curve wait until the first has built it. A curve that
    // assign_named refuses leaves its slot null, and since the flag is then spent, later calls get
    // null again without another attempt.
    std::call_once(once[index], [&] {
        auto d = std::make_unique<ecc::domain>();
        if (d->assign_named(curve))
            domains[index] = std::move(d);
    });
    return domains[index].get();
}

// Curves of at least 224 bits: the smaller ones fall to a determined attacker, and a forged issuer
// signature would make any certificate.
bool strong_curve(ecc::named_curve curve) noexcept {
    using c = ecc::named_curve;
    // A list of what is accepted: a curve added to the enumeration is refused until it is named
    // here.
    switch (curve) {
    case c::secp224k1:
    case c::secp224r1:
    case c::secp256k1:
    case c::secp256r1:
    case c::secp384r1:
    case c::secp521r1:
    case c::brainpoolP224r1:
    case c::brainpoolP256r1:
    case c::brainpoolP320r1:
    case c::brainpoolP384r1:
    case c::brainpoolP512r1:
        return true;
    default:
        return false;
    }
}

// Loads the issuer's key, settles whether its curve is acceptable, then parses the signature and
// verifies it over the digest of data. The statuses matter to check_chain: unsupported is reported
// as an unsupported algorithm, while malformed and invalid both become a bad signature.
std::int32_t verify_ecdsa(hash::algorithm digest_algorithm, const algorithm_identifier& algorithm,
                          array_const_ref<unsigned char> data, const bit_string& signature,
                          const subject_public_key_info& issuer_key) {
    // RFC 5758 3.2: the ECDSA signature identifiers carry no parameters.
    if (!algorithm.parameters.empty())
        return signature_status::malformed;
    ecc::public_key key;
    if (!key.import_spki(issuer_key) || !key.parameters.is_valid())
        return signature_status::malformed;
    // Explicit curve parameters let an issuer key pose as another curve's key; only named curves count.
    if (key.parameters.curve == ecc::named_curve::explicit_parameters)
        return signature_status::unsupported;
    if (!strong_curve(key.parameters.curve))
        return signature_status::unsupported;
    const ecc::domain* d = named_domain(key.parameters.curve);
    if (!d)
        return signature_status::unsupported;
    ecc::signature sig;
    // The signature is a DER SEQUENCE inside the BIT STRING, so it fills whole bytes and unused
    // bits cannot occur in a proper one.
    if (signature.padding_bits != 0 || !sig.read_der_sequence(signature.bytes.view()))
        return signature_status::malformed;
    hash::computer h(digest_algorithm);
    h.update(data);
    // Starts as a failure code, so that the result cannot read as valid unless ecdsa_verify says
    // so.
    std::int32_t code = ecc::ecdsa_verify_result::bad_input;
    ecc::ecdsa_verify(code, sig, h.finish(), key.public_key.view(), d);
    if (code == ecc::ecdsa_verify_result::valid)
        return signature_status::valid;
    return code == ecc::ecdsa_verify_result::invalid ? signature_status::invalid
                                                     : signature_status::malformed;
}

std::int32_t verify_ml_dsa(ml_dsa::parameter_set set, const algorithm_identifier& algorithm,
                           array_const_ref<unsigned char> data, const bit_string& signature,
                           const subject_public_key_info& issuer_key) {
    if (!algorithm.parameters.empty())
        return signature_status::malformed;
    ml_dsa::key key;
    // The key must belong to the parameter set named by the signature's algorithm: an ML-DSA-44
    // key does not answer for a signature labelled ML-DSA-65, and the mismatch counts as
    // malformed.
    if (!key.load_subject_public_key_info(issuer_key) || key.set != set)
        return signature_status::malformed;
    if (signature.padding_bits != 0)
        return signature_status::malformed;
    const auto code = key.verify(data, signature.bytes.view(), array_const_ref<unsigned char>());
    return code == 0 ? signature_status::valid : signature_status::invalid;
}

// ---- Logging

constexpr char log_origin[] = "krel::public_key_cryptography::x509::validate_chain\n"
                              "Cannot validate certificate chain";

string base64_lines(const certificate& c) {
    array<unsigned char> der;
    c.encode(der);
    string out;
    base64::append_encoded_wrapped(out, der.view(), 70, "\n");
    return out;
}

string time_text(const time::parts& t) {
    string out;
    time::format_iso8601(out, t, 3);
    return out;
}

// The KeyUsage element of the certificate dump, alone: the same names and layout as in "Certificate XML".
string key_usage_xml(const key_usage& usage) {
    // A scratch record with one slot filled makes the shared dump code write that one element,
    // which keeps the layout the same as in a full certificate dump.
    extensions only;
    only.key_usage = usage;
    xml::tree root("Extensions");
    only.dump(root);
    return xml::to_string_indented(root, 2, 0);
}

// What a failure report carries besides its reason.
struct failure {
    validation_result result;
    // One of the validation_reason texts, or null when the result is ok. report compares it with
    // strcmp, so a failure must carry one.
    const char* reason;
    // The pointers here are borrowed. The certificates, and the time below, must outlive the
    // record; check_peer_chain relies on this when it keeps its first failure until the search is
    // over.
    const certificate* subject = nullptr; // the certificate the reason is about
    const certificate* issuer = nullptr;  // its issuer, for the signature and chaining reasons
    const time::parts* now = nullptr;     // for the expiry reasons
};

// Hands the reason to the caller before anything else, so it arrives even when no log entry is
// made. The certificate fields that follow depend on which pointers the failure carries. The
// result is passed through so that callers can return it directly.
validation_result report(const failure& f, const char** reason) {
    if (reason)
        *reason = f.reason;
    const bool quiet = std::strcmp(f.reason, validation_reason::chain_empty) == 0;
    auto s = incident::log_at_level(quiet ? incident::level::debug : incident::level::warning, KREL_LOCATION);
    // No entry is being written, so the costly XML and base64 texts below are not built.
    if (!s)
        return f.result;
    s.message(log_origin);
    s.add_field("Reason", string_ref(f.reason, static_cast<std::int32_t>(std::strlen(f.reason))));
    if (std::strcmp(f.reason, validation_reason::path_too_long) == 0)
        return f.result;
    if (f.now && f.subject) {
        s.add_field("Time", time_text(*f.now));
        s.add_field("Not Valid Before", time_text(f.subject->tbs.validity.not_before));
        s.add_field("Not Valid After", time_text(f.subject->tbs.validity.not_after));
    }
    // With an issuer present both certificates are logged under separate names, as the fault lies
    // in how the two fit together; otherwise just the subject is.
    if (f.subject && f.issuer) {
        add_certificate_xml(s, *f.subject, "Subject Certificate XML");
        add_certificate_xml(s, *f.issuer, "Issuer Certificate XML");
        s.add_field("Subject Certificate", base64_lines(*f.subject));
        s.add_field("Issuer Certificate", base64_lines(*f.issuer));
    } else if (f.subject) {
        add_certificate_xml(s, *f.subject, "Certificate XML");
        s.add_field("Certificate", base64_lines(*f.subject));
    }
    // These are the values check_chain looked at. The version is the stored number, where 2 stands
    // for X.509 version 3; "Null" tells an absent extension from one that denies being a CA.
    if (std::strcmp(f.reason, validation_reason::not_a_ca) == 0 && f.subject) {
        const auto& bc = f.subject->tbs.extensions.basic_constraints;
        s.add_field("Version", f.subject->tbs.version);
        s.add_field("Basic Constraints CA", !bc ? "Null" : bc->ca ? "Yes" : "No");
    }
    if (std::strcmp(f.reason, validation_reason::no_key_cert_sign) == 0 && f.subject &&
        f.subject->tbs.extensions.key_usage)
        s.add_field("Key Usage", key_usage_xml(*f.subject->tbs.extensions.key_usage));
    return f.result;
}

// ---- Names

bool self_issued(const certificate& c) noexcept {
    // Compares names, not keys, so a certificate carrying a CA's new key signed with its old one
    // counts as well. check_chain spares such intermediates the name constraints and the path
    // budget.
    return c.tbs.subject == c.tbs.issuer;
}

// Letters, digits, "-", "_", "." and "*": what a common name must look like to be read as a host name.
bool looks_like_host_name(string_ref text) noexcept {
    if (text.empty())
        return false;
    // A name such as "Example Root" fails on its space and is therefore not treated as a host name
    // by name_constraints_state::permits.
    for (char c : text) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                        c == '-' || c == '_' || c == '.' || c == '*';
        if (!ok)
            return false;
    }
    return true;
}

// The common names of the subject, decoded, in order.
template <class F> bool for_each_common_name(const certificate& c, F&& f) {
    // The callback returns true to stop, and the result tells whether it did.
    // matches_peer_identity stops at a match, whereas permits stops at a violation and negates the
    // result.
    for (const auto& rdn : c.tbs.subject.rdns) {
        for (const auto& a : rdn.attributes) {
            if (!same_oid(a.type.view(), attribute_type::common_name))
                continue;
            string text;
            der::cursor rest;
            // A common name without a readable text is passed over, both when matching a host and
            // when applying constraints.
            if (!decode_directory_string(text, a.value.view(), rest))
                continue;
            if (f(text.view()))
                return true;
        }
    }
    return false;
}

bool ip_within(array_const_ref<unsigned char> address, array_const_ref<unsigned char> constraint) noexcept {
    if (constraint.size() != 2 * address.size())
        return false;
    const std::int32_t n = address.size();
    for (std::int32_t i = 0; i < n; ++i) {
        const unsigned char mask = constraint[n + i];
        if ((address[i] & mask) != (constraint[i] & mask))
            return false;
    }
    return true;
}

// Collects one subtree's base; false when its form or bounds are not supported.
bool collect_subtree(const general_subtree& subtree, array<string>& dns, array<array<unsigned char>>& ip) {
    // RFC 5280 fixes the minimum at 0 and leaves the maximum out; other bounds have no meaning
    // that the checks below could apply.
    if (subtree.minimum != 0 || subtree.maximum != -1)
        return false;
    if (subtree.base.kind == general_name_kind::dns_name) {
        string text;
        if (!subtree.base.dns_name(text))
            return false;
        dns.push_back(std::move(text));
        return true;
    }
    // Address and mask together: 4 + 4 bytes for IPv4, 16 + 16 for IPv6. ip_within counts on these
    // sizes.
    if (subtree.base.kind == general_name_kind::ip_address &&
        (subtree.base.content.size() == 8 || subtree.base.content.size() == 32)) {
        ip.emplace_back().append(subtree.base.content.view());
        return true;
    }
    return false;
}

} // namespace

// ---- Digests and anchors

certificate_digest_type certificate_digest(const certificate& c) {
    // Covers the signed part without the outer algorithm and signature, so two certificates that
    // differ in those alone have the same digest and count as the same anchor.
    hash::sha256::computer_optimized h;
    h.update(c.tbs_blob.view());
    certificate_digest_type out;
    h.finish(array_ref<unsigned char>(out.data(), static_cast<std::int32_t>(out.size())));
    return out;
}

void trust_anchor_set::add(const certificate& c) {
    add_digest(certificate_digest(c));
}

void trust_anchor_set::add_digest(const certificate_digest_type& digest) {
    // The position found serves twice: to detect a digest already present, and to insert a new one
    // where the array stays sorted, as the binary search in contains requires.
    const auto* at = std::lower_bound(_keys.begin(), _keys.end(), digest);
    if (at != _keys.end() && *at == digest)
        return;
    _keys.insert(static_cast<std::int32_t>(at - _keys.begin()), digest);
}

bool trust_anchor_set::add_der(der::cursor der) {
    der::cursor content, rest;
    certificate c;
    if (!der::read_element(der::tag::sequence, der, content, rest) ||
        !c.parse_content(der::tag::sequence, content))
        return false;
    // Reached after the whole certificate has been parsed, so a failed call leaves the set as it
    // was.
    add(c);
    return true;
}

bool trust_anchor_set::contains(const certificate_digest_type& digest) const noexcept {
    return std::binary_search(_keys.begin(), _keys.end(), digest);
}

bool is_trust_anchor(array_const_ref<const trust_anchor_set*> anchors, const certificate& c) {
    // Spares the hashing when there is nothing to compare with. Null entries in the list are
    // allowed and skipped below.
    if (anchors.empty())
        return false;
    const certificate_digest_type digest = certificate_digest(c);
    for (std::int32_t i = anchors.size(); i-- > 0;)
        if (anchors[i] && anchors[i]->contains(digest))
            return true;
    return false;
}

// ---- Host names

bool match_host_pattern(string_ref pattern, string_ref host, bool strict) noexcept {
    // RFC 6125 6.2.1 compares the reference identity as a DNS domain name: "localhost." dialled is the
    // name "localhost", and a certificate that writes the root's empty label names the same host.
    const auto absolute = [](string_ref name) { return !name.empty() && name[name.size() - 1] == '.'; };
    // One trailing dot is removed when just one side has it: "example.org." and "example.org" then
    // compare equal. When both have it, both keep it and still agree.
    if (absolute(pattern) && !absolute(host))
        pattern = pattern.sub(0, pattern.size() - 1);
    else if (absolute(host) && !absolute(pattern))
        host = host.sub(0, host.size() - 1);
    // A lone "." has become empty by now, and an empty name matches nothing.
    if (pattern.empty() || host.empty())
        return false;
    std::int32_t stars = 0;
    std::int32_t star = -1;
    std::int32_t first_dot = -1;
    // Records the number of stars, the last star's position and the first dot's; the tests below
    // need no further scan to refuse misplaced wildcards.
    for (std::int32_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] == '*') {
            ++stars;
            star = i;
        } else if (pattern[i] == '.' && first_dot < 0) {
            first_dot = i;
        }
    }
    if (stars == 0)
        return equals_nocase(pattern, host);
    if (stars > 1)
        return false;
    if (first_dot >= 0 && star > first_dot)
        return false;
    // The star must also be the whole label: "w*.example.org" and a bare "*" both fail here.
    if (pattern.size() < 2 || pattern[0] != '*' || pattern[1] != '.')
        return false;
    const string_ref after = pattern.sub(2);
    // Under the strict policy the part behind "*." needs a dot of its own, so "*.org" is refused
    // while "*.example.org" passes.
    if (strict && (after.empty() || std::find(after.begin(), after.end(), '.') == after.end()))
        return false;
    const string_ref suffix = pattern.sub(1); // ".example.org"
    if (host.size() < pattern.size() - 1 || !ends_with_nocase(host, suffix))
        return false;
    const string_ref label = host.sub(0, host.size() - suffix.size());
    return std::find(label.begin(), label.end(), '.') == label.end();
}

bool matches_peer_identity(const std::optional<network::address>& identity, const certificate& c,
                           validation_policy policy) {
    // Without an identity no certificate matches, so check_peer_chain ends in a host mismatch and
    // not in acceptance.
    if (!identity)
        return false;
    // When extra is filled it replaces host entirely; the two are not tried one after the other.
    const string_ref host = !identity->extra.empty() ? identity->extra.view() : identity->host.view();

    // The identity is an IP address when its text is an IP literal, or when it has no text at all and only
    // numbers. A host name that resolved to an address is never one: the certificate must name the host.
    bool is_literal = false;
    std::uint32_t literal_v4 = 0;
    network::ipv6_address literal_v6{};
    if (!host.empty()) {
        string_ref bare = host;
        // Takes the brackets off a form such as "[2001:db8::1]" so that the address parsers see
        // the bare literal.
        if (bare.size() >= 2 && bare[0] == '[' && bare[bare.size() - 1] == ']')
            bare = bare.sub(1, bare.size() - 2);
        if (network::address::parse_ipv4(literal_v4, bare, true)) {
            // Zero stands for "no address" throughout this function, so an all-zero literal does
            // not count as one.
            is_literal = literal_v4 != 0;
        } else if (network::address::parse_ipv6(literal_v6, bare)) {
            is_literal = literal_v6 != network::ipv6_address{};
        }
    } else {
        literal_v4 = identity->ipv4;
        literal_v6 = identity->ipv6;
        is_literal = literal_v4 != 0 || literal_v6 != network::ipv6_address{};
    }

    const auto& san = c.tbs.extensions.subject_alt_name;
    // Once the extension is present it decides alone: even if it lists no DNS name at all, the
    // common names are not consulted.
    if (san) {
        for (const general_name& n : san->names) {
            if (n.kind == general_name_kind::dns_name) {
                if (is_literal || host.empty())
                    continue;
                string text;
                if (n.dns_name(text) && match_host_pattern(text.view(), host, policy.strict_validation))
                    return true;
            } else if (n.kind == general_name_kind::ip_address && is_literal) {
                std::uint32_t v4 = 0;
                network::ipv6_address v6{};
                if (n.ipv4(v4) && literal_v4 != 0 && v4 == literal_v4)
                    return true;
                if (n.ipv6(v6) && literal_v6 != network::ipv6_address{} && v6 == literal_v6)
                    return true;
            }
        }
        return false;
    }
    // Common names are read as host names, so they cannot confirm an address.
    if (is_literal || host.empty())
        return false;
    return for_each_common_name(
        c, [&](string_ref cn) { return match_host_pattern(cn, host, policy.strict_validation); });
}

// ---- Constraints

bool dns_name_within(string_ref name, string_ref constraint) noexcept {
    // Leading dots carry no meaning here: ".example.org" and "example.org" are the same
    // constraint, and one that is empty or made of dots contains every name.
    std::int32_t dots = 0;
    while (dots < constraint.size() && constraint[dots] == '.')
        ++dots;
    const string_ref rest = constraint.sub(dots);
    if (rest.empty())
        return true;
    if (equals_nocase(name, rest))
        return true;
    if (rest.size() >= name.size() || !ends_with_nocase(name, rest))
        return false;
    return name[name.size() - rest.size() - 1] == '.';
}

// Adds one issuer's constraints to those gathered higher up in the chain. Unsupported subtrees are
// skipped unless the extension is critical; then the call fails, and because the lists are first
// collected locally, the state is still unchanged.
bool name_constraints_state::add(const certificate& c) {
    const auto& nc = c.tbs.extensions.name_constraints;
    if (!nc)
        return true;
    array<string> permitted_names, excluded_names;
    array<array<unsigned char>> permitted_addresses, excluded_addresses;
    for (const general_subtree& s : nc->permitted)
        if (!collect_subtree(s, permitted_names, permitted_addresses) && nc->critical)
            return false;
    for (const general_subtree& s : nc->excluded)
        if (!collect_subtree(s, excluded_names, excluded_addresses) && nc->critical)
            return false;
    // Permitted names are kept as one set per certificate, as a name must lie inside every
    // issuer's set. An empty set is not stored: nothing could be inside it, and permits would
    // refuse every DNS name.
    if (!permitted_names.empty())
        permitted_dns.push_back(std::move(permitted_names));
    if (!permitted_addresses.empty())
        permitted_ip.push_back(std::move(permitted_addresses));
    // Exclusions go into one flat list, since a hit on a single entry is enough to refuse,
    // whichever issuer wrote it.
    for (string& e : excluded_names)
        excluded_dns.push_back(std::move(e));
    for (auto& e : excluded_addresses)
        excluded_ip.push_back(std::move(e));
    return true;
}

bool name_constraints_state::permits(const certificate& c, bool end_entity) const {
    const bool dns_constrained = !permitted_dns.empty() || !excluded_dns.empty();
    const bool ip_constrained = !permitted_ip.empty() || !excluded_ip.empty();
    if (!dns_constrained && !ip_constrained)
        return true;

    const auto dns_ok = [&](string_ref name) {
        for (const string& e : excluded_dns)
            if (dns_name_within(name, e.view()))
                return false;
        // One matching entry satisfies a set, but all sets must be satisfied. If one CA permits
        // example.org and the next permits a.example.org, then b.example.org passes the first set
        // and fails the second.
        for (const auto& set : permitted_dns) {
            bool inside = false;
            for (const string& p : set)
                inside = inside || dns_name_within(name, p.view());
            if (!inside)
                return false;
        }
        return true;
    };
    const auto ip_ok = [&](array_const_ref<unsigned char> address) {
        for (const auto& e : excluded_ip)
            if (ip_within(address, e.view()))
                return false;
        // The same rule as for DNS names. A set that lists IPv4 ranges alone refuses IPv6
        // addresses, because ip_within finds the lengths unequal.
        for (const auto& set : permitted_ip) {
            bool inside = false;
            for (const auto& p : set)
                inside = inside || ip_within(address, p.view());
            if (!inside)
                return false;
        }
        return true;
    };

    const auto& san = c.tbs.extensions.subject_alt_name;
    if (san) {
        for (const general_name& n : san->names) {
            if (n.kind == general_name_kind::dns_name) {
                // An entry without clean text is not tested here; matches_peer_identity uses the
                // same conversion and gets no match from it either.
                string text;
                if (n.dns_name(text) && !dns_ok(text.view()))
                    return false;
            } else if (n.kind == general_name_kind::ip_address) {
                if ((n.content.size() == 4 || n.content.size() == 16) && !ip_ok(n.content.view()))
                    return false;
            }
        }
        return true;
    }
    // Without alternative names the host is matched against the common names, so they are held to the
    // DNS constraints too.
    if (!end_entity || !dns_constrained)
        return true;
    // The callback reports a violation, hence the negation. A common name that does not look like
    // a host name is left out, so "Example Ltd" is not refused for lying outside example.org.
    return !for_each_common_name(c, [&](string_ref cn) { return looks_like_host_name(cn) && !dns_ok(cn); });
}

bool has_unsupported_critical_extensions(validation_policy, const certificate& c) {
    const extensions& e = c.tbs.extensions;
    for (const extension& other : e.others)
        if (other.critical)
            return true;
    // This extension and the policy constraints below are decoded, but check_chain does not
    // evaluate certificate policies, so a critical one has to be refused as not understood.
    if (e.inhibit_any_policy && e.inhibit_any_policy->critical)
        return true;
    if (e.policy_constraints && e.policy_constraints->critical)
        return true;
    return false;
}

// ---- Validity

namespace {

// An impossible date makes both validity_contains and validity_starts_later false, and check_chain
// then reports the certificate as expired.
bool all_valid(const validity& v, const time::parts& now) noexcept {
    for (const time::parts* p : {&v.not_before, &v.not_after, &now})
        if (!time::is_valid_date(*p) || !time::is_valid_time(*p))
            return false;
    return true;
}

// Arrays compare element by element from the front, so listing the fields from year to millisecond
// gives the order in time: 2024-12-31 comes before 2025-01-01 on the year alone. No zone
// conversion takes place.
std::array<std::int32_t, 7> time_key(const time::parts& p) noexcept {
    return {p.year, p.month, p.day, p.hour, p.minute, p.second, p.millisecond};
}

} // namespace

// Both ends belong to the period: a certificate is still valid at the very millisecond of
// not_after.
bool validity_contains(const validity& v, const time::parts& now) noexcept {
    return all_valid(v, now) && time_key(v.not_before) <= time_key(now) &&
           time_key(now) <= time_key(v.not_after);
}

// check_chain asks this after validity_contains has said no, to choose between "not yet valid" and
// "expired"; false alone does not mean that the certificate has expired.
bool validity_starts_later(const validity& v, const time::parts& now) noexcept {
    return all_valid(v, now) && time_key(now) < time_key(v.not_before);
}

// ---- Signatures

std::int32_t verify_certificate_signature(const algorithm_identifier& algorithm,
                                          array_const_ref<unsigned char> data, const bit_string& signature,
                                          const subject_public_key_info& issuer_key) {
    // The algorithm identifier fixes the digest or parameter set, and the issuer's key is then
    // held to that choice. An identifier not listed here goes on to the RSA function, which
    // therefore also has to answer for unknown ones.
    const auto a = algorithm.algorithm.view();
    if (same_oid(a, oid::ecdsa_with_sha1))
        return verify_ecdsa(hash::algorithm::sha1, algorithm, data, signature, issuer_key);
    if (same_oid(a, oid::ecdsa_with_sha256))
        return verify_ecdsa(hash::algorithm::sha256, algorithm, data, signature, issuer_key);
    if (same_oid(a, oid::ecdsa_with_sha384))
        return verify_ecdsa(hash::algorithm::sha384, algorithm, data, signature, issuer_key);
    if (same_oid(a, oid::ecdsa_with_sha512))
        return verify_ecdsa(hash::algorithm::sha512, algorithm, data, signature, issuer_key);
    if (same_oid(a, oid::ml_dsa_44))
        return verify_ml_dsa(ml_dsa::parameter_sets::ml_dsa_44, algorithm, data, signature, issuer_key);
    if (same_oid(a, oid::ml_dsa_65))
        return verify_ml_dsa(ml_dsa::parameter_sets::ml_dsa_65, algorithm, data, signature, issuer_key);
    if (same_oid(a, oid::ml_dsa_87))
        return verify_ml_dsa(ml_dsa::parameter_sets::ml_dsa_87, algorithm, data, signature, issuer_key);
    return detail::verify_rsa_certificate_signature(algorithm, data, signature, issuer_key);
}

// ---- The chain

namespace {

// validate_chain without the log: the path search tries several paths and reports only the one failure
// that explains the refusal.
failure check_chain(array_const_ref<const certificate*> chain, const time::parts& now,
                    validation_policy policy) {
    namespace why = validation_reason;
    using r = validation_result;
    const std::int32_t n = chain.size();
    // A path needs an end entity and an issuer, so a single certificate is reported just like an
    // empty chain.
    if (n < 2)
        return {r::chain_error, why::chain_empty};
    // The end entity comes first and the anchor last. The anchor's own signature is not verified
    // and no anchor set is consulted, so the caller must already have established that this
    // certificate is trusted.
    const certificate& anchor = *chain[n - 1];
    if (!validity_contains(anchor.tbs.validity, now))
        return {r::certificate_rejected,
                validity_starts_later(anchor.tbs.validity, now) ? why::root_not_yet_valid : why::root_expired,
                &anchor, nullptr, &now};
    if (has_unsupported_critical_extensions(policy, anchor))
        return {r::unsupported_critical_extension, why::root_critical_extensions, &anchor};

    // An anchor that says of itself that it issues no certificates (a trusted server certificate, say)
    // does not start a chain: its key would otherwise vouch for any host. Anchors without the extensions
    // (version 1 roots) keep their rights.
    const auto& anchor_bc = anchor.tbs.extensions.basic_constraints;
    if (anchor_bc && !anchor_bc->ca)
        return {r::certificate_rejected, why::not_a_ca, &anchor};
    const auto& anchor_usage = anchor.tbs.extensions.key_usage;
    if (anchor_usage && !anchor_usage->has(key_usage::key_cert_sign))
        return {r::certificate_rejected, why::no_key_cert_sign, &anchor};

    // The number of intermediates still allowed. A chain of 4 starts with 3 and has 2
    // intermediates, so without a path length in a certificate the budget cannot run out.
    std::uint32_t budget = static_cast<std::uint32_t>(n - 1);
    name_constraints_state constraints;
    for (std::int32_t k = n - 1; k >= 1; --k) {
        const certificate& issuer = *chain[k];
        const certificate& subject = *chain[k - 1];
        const bool end_entity = k == 1;

        // The issuer's constraints come in before its subject is tested and stay for the rest of
        // the walk, so they bind everything below that issuer.
        if (!constraints.add(issuer))
            return {r::unsupported_critical_extension, why::unsupported_name_form, &issuer};
        // The outer algorithm field is not covered by the signature; comparing it with the signed
        // copy inside ties the two together before either is used.
        if (!(subject.signature_algorithm == subject.tbs.signature_algorithm))
            return {r::certificate_rejected, why::algorithm_mismatch, &subject};
        const auto algorithm = subject.signature_algorithm.algorithm.view();
        if (!policy.accept_sha1 &&
            (same_oid(algorithm, oid::sha1_with_rsa) || same_oid(algorithm, oid::ecdsa_with_sha1) ||
             detail::uses_sha1_pss(subject.signature_algorithm)))
            return {r::algorithm_rejected, why::sha1_refused, &subject};
        // Verified with the key of the certificate one step up, which was itself checked in the
        // previous round or is the anchor.
        const std::int32_t status =
            verify_certificate_signature(subject.signature_algorithm, subject.tbs_blob.view(),
                                         subject.signature, issuer.tbs.subject_public_key_info);
        // Kept apart from a bad signature because failure_of gives it another cause, a weak or
        // unsupported algorithm.
        if (status == signature_status::unsupported)
            return {r::algorithm_rejected, why::unsupported_algorithm, &subject, &issuer};
        if (status != signature_status::valid)
            return {r::certificate_rejected, why::bad_signature, &subject, &issuer};
        if (!validity_contains(subject.tbs.validity, now))
            return {r::certificate_rejected,
                    validity_starts_later(subject.tbs.validity, now) ? why::not_yet_valid : why::expired,
                    &subject, nullptr, &now};
        if (!(subject.tbs.issuer == issuer.tbs.subject))
            return {r::chain_error, why::names_do_not_chain, &subject, &issuer};
        // Self-issued intermediates are exempt, as in RFC 5280 6.1.3, but the end entity is tested
        // even when it is self-issued.
        if ((end_entity || !self_issued(subject)) && !constraints.permits(subject, end_entity))
            return {r::certificate_rejected, why::name_constraint_violated, &subject};

        if (end_entity) {
            const auto& eku = subject.tbs.extensions.extended_key_usage;
            // Tested under the strict policy alone. A certificate without the extension is not
            // limited in purpose and passes.
            if (policy.strict_validation && eku && !eku->contains(key_purpose::server_auth) &&
                !eku->contains(key_purpose::any_extended_key_usage))
                return {r::certificate_rejected, why::no_server_auth, &subject};
            // Refused under either policy: an extension marked critical must not be skipped unread.
            if (has_unsupported_critical_extensions(policy, subject))
                return {r::unsupported_critical_extension, why::end_entity_critical_extensions, &subject};
            return {r::ok, nullptr};
        }

        const auto& bc = subject.tbs.extensions.basic_constraints;
        // Extensions exist from X.509 version 3 on, stored as 2, so an intermediate of an older
        // version has no way to say that it is a CA.
        if (subject.tbs.version < 2 || !bc || !bc->ca)
            return {r::certificate_rejected, why::not_a_ca, &subject};
        if (!self_issued(subject)) {
            // Tested before the decrement, so the unsigned count cannot wrap. The end entity has
            // returned by then and does not use up the budget.
            if (budget == 0)
                return {r::chain_error, why::path_too_long};
            --budget;
        }
        // An absent path length is -1, which becomes 0xFFFFFFFF here and leaves the budget alone.
        // A path length of 0 sets the budget to 0: an end entity may follow directly, but another
        // intermediate that is not self-issued is refused.
        budget = std::min(budget, static_cast<std::uint32_t>(bc->path_length));
        const auto& usage = subject.tbs.extensions.key_usage;
        if (usage && !usage->has(key_usage::key_cert_sign))
            return {r::certificate_rejected, why::no_key_cert_sign, &subject};
        if (has_unsupported_critical_extensions(policy, subject))
            return {r::unsupported_critical_extension, why::critical_extensions, &subject};
    }
    return {r::ok, nullptr}; // not reached: the loop ends at the end entity
}

} // namespace

validation_result validate_chain(array_const_ref<const certificate*> chain, const time::parts& now,
                                 validation_policy policy, const char** reason) {
    const failure f = check_chain(chain, now, policy);
    // On success reason is not written, so a caller that reads it afterwards must have set it
    // beforehand.
    if (f.result == validation_result::ok)
        return f.result;
    return report(f, reason);
}

// ---- Causes

certificate_failure failure_of(const char* reason) noexcept {
    namespace why = validation_reason;
    using f = certificate_failure;
    if (!reason)
        return f::unknown_issuer;
    // Pairs each reason with what a user is told. Reasons are compared by text, and one missing
    // from the table comes out as an unknown issuer, so a new validation reason needs a row here.
    static constexpr struct {
        const char* reason;
        certificate_failure failure;
    } causes[] = {
        {why::chain_empty, f::unknown_issuer},
        {why::names_do_not_chain, f::unknown_issuer},
        {why::no_trusted_issuer, f::unknown_issuer},
        {why::host_mismatch, f::name_mismatch},
        {why::root_expired, f::expired},
        {why::expired, f::expired},
        {why::root_not_yet_valid, f::not_yet_valid},
        {why::not_yet_valid, f::not_yet_valid},
        {why::sha1_refused, f::weak_signature},
        {why::unsupported_algorithm, f::weak_signature},
        {why::bad_signature, f::bad_signature},
        {why::algorithm_mismatch, f::bad_signature},
        {why::name_constraint_violated, f::bad_usage},
        {why::no_server_auth, f::bad_usage},
        {why::not_a_ca, f::bad_usage},
        {why::path_too_long, f::bad_usage},
        {why::no_key_cert_sign, f::bad_usage},
        {why::root_critical_extensions, f::unsupported_extension},
        {why::end_entity_critical_extensions, f::unsupported_extension},
        {why::critical_extensions, f::unsupported_extension},
        {why::unsupported_name_form, f::unsupported_extension},
    };
    for (const auto& c : causes)
        if (std::strcmp(c.reason, reason) == 0)
            return c.failure;
    return f::unknown_issuer;
}

const char* failure_text(certificate_failure failure) noexcept {
    using f = certificate_failure;
    // There is no default label; a value outside the enumeration falls through to the general
    // sentence at the end.
    switch (failure) {
    case f::none:
        return "The certificate is trusted";
    case f::malformed:
        return "The certificate cannot be read";
    case f::unknown_issuer:
        return "The certificate's issuer is not trusted";
    case f::name_mismatch:
        return "The certificate does not name the server";
    case f::expired:
        return "The certificate has expired";
    case f::not_yet_valid:
        return "The certificate is not valid yet";
    case f::weak_signature:
        return "The certificate is signed with a weak or unsupported algorithm";
    case f::bad_signature:
        return "A signature in the certificate chain is not valid";
    case f::bad_usage:
        return "A certificate in the chain is used for what it does not allow";
    case f::unsupported_extension:
        return "A certificate in the chain has a critical extension that is not understood";
    }
    return "The certificate is not trusted";
}

// ---- The peer's chain

namespace {

// A certificate that may issue the path's last one: one of the peer's or one of the store's.
struct issuer_candidate {
    // Points into check_peer_chain's decoded list or into the store, so neither may change while
    // the search runs.
    const certificate* held;
    certificate_digest_type digest;
    // Worked out once when the candidate is added, so that the search does not look the digest up
    // again for each path.
    bool anchor;
};

// A partial path: its last certificate (-1 for the end entity, else a candidate index) and the node
// before it.
struct path_node {
    std::int32_t candidate;
    // The parent's index in the node list, which is lower than the node's own because nodes are
    // appended. Following it therefore ends at the root, whose parent is -1.
    std::int32_t parent;
    // Counts the certificates on the path including the end entity, so the root node has length 1.
    std::int32_t length;
};

// RFC 5280 4.2.1.1: when the subject names its issuer's key and the candidate has a key identifier, the
// two must agree; a candidate that contradicts it cannot be the issuer whatever its name. The names must
// chain byte for byte, as validate_chain requires.
bool may_issue(const certificate& issuer, const certificate& subject) noexcept {
    // A cheap filter on what the certificates say of themselves; the signature is not checked
    // until a complete path goes through check_chain.
    if (!(subject.tbs.issuer == issuer.tbs.subject))
        return false;
    const auto& authority = subject.tbs.extensions.authority_key_identifier;
    const auto& key = issuer.tbs.extensions.subject_key_identifier;
    if (authority && key && !authority->key_identifier.empty() &&
        !(authority->key_identifier.view() == key->key_identifier.view()))
        return false;
    return true;
}

// Writes a log entry as well as building the verdict, so it is meant for the final answer and not
// for each path that fails.
peer_chain_verdict refuse(const failure& f) {
    (void)report(f, nullptr);
    return {failure_of(f.reason), f.reason};
}

} // namespace

peer_chain_verdict check_peer_chain(const std::optional<network::address>& identity,
                                    array_const_ref<der::cursor> chain, const certificate_store* store,
                                    array_const_ref<const trust_anchor_set*> anchors, const time::parts& now,
                                    validation_policy policy) {
    namespace why = validation_reason;
    using r = validation_result;
    if (chain.empty())
        return {certificate_failure::malformed, nullptr};
    if (anchors.empty())
        return {certificate_failure::unknown_issuer, nullptr};

    // The peer's certificates; one after the end entity that does not decode is only an unusable extra.
    array<certificate> decoded;
    // The space is reserved up front; pointers to the elements are taken after this loop, when the
    // list no longer grows.
    decoded.reserve(chain.size());
    for (const der::cursor blob : chain) {
        der::cursor content, rest;
        certificate c;
        if (!der::read_element(der::tag::sequence, blob, content, rest) ||
            !c.parse_content(der::tag::sequence, content)) {
            // The list is still empty just when the first blob fails, because that failure returns
            // at once. decoded[0] is therefore the certificate the peer sent first.
            if (decoded.empty())
                return {certificate_failure::malformed, nullptr};
            continue;
        }
        decoded.push_back(std::move(c));
    }
    const certificate& leaf = decoded[0];
    const certificate_digest_type leaf_digest = certificate_digest(leaf);
    const auto anchored = [&](const certificate_digest_type& digest) {
        for (const trust_anchor_set* set : anchors)
            if (set && set->contains(digest))
                return true;
        return false;
    };
    // The last step, both for a pinned end entity and for a path that check_chain accepted. A
    // broken chain is thus reported as such and not as a host mismatch.
    const auto named = [&]() -> peer_chain_verdict {
        if (matches_peer_identity(identity, leaf, policy))
            return {certificate_failure::none, nullptr};
        return refuse({r::certificate_rejected, why::host_mismatch, &leaf});
    };
    // A pinned end entity vouches for itself.
    if (anchored(leaf_digest))
        return named();

    // Each certificate once, the peer's first so that a path the peer meant is found before the store's
    // alternatives of the same length. The store's fingerprint is the same digest of the signed part.
    array<issuer_candidate> candidates;
    // Counts the end entity as known too, so it cannot enter the candidates and become its own
    // issuer.
    const auto known = [&](const certificate_digest_type& digest) {
        if (digest == leaf_digest)
            return true;
        for (const issuer_candidate& c : candidates)
            if (c.digest == digest)
                return true;
        return false;
    };
    for (std::int32_t i = 1; i < decoded.size(); ++i) {
        const certificate_digest_type digest = certificate_digest(decoded[i]);
        if (!known(digest))
            candidates.push_back({&decoded[i], digest, anchored(digest)});
    }
    if (store) {
        for (std::int32_t i = 0; i < store->entry_count(); ++i) {
            const certificate_digest_type& digest = store->fingerprint_at(i);
            if (!known(digest))
                candidates.push_back({&store->entry_at(i).certificate, digest, anchored(digest)});
        }
    }

    // Breadth first, so the first path that validates is a shortest one; the first complete path that
    // fails explains the refusal when none validates.
    array<path_node> nodes;
    // The root of the search is the end entity alone. Every other node adds one issuer to the path
    // of its parent.
    nodes.push_back({-1, -1, 1});
    std::optional<failure> first_failure;
    std::int32_t checked = 0;
    array<const certificate*> path;
    for (std::int32_t at = 0; at < nodes.size(); ++at) {
        // Copied and not referenced, because the push_back further down may move the list's
        // elements.
        const path_node node = nodes[at];
        const certificate& last = node.candidate < 0 ? leaf : *candidates[node.candidate].held;
        if (node.candidate >= 0 && candidates[node.candidate].anchor) {
            path.clear();
            // Following the parents yields the anchor first, while check_chain wants the end
            // entity first; hence the reversal afterwards.
            for (std::int32_t k = at; k >= 0; k = nodes[k].parent)
                path.push_back(nodes[k].candidate < 0 ? &leaf : candidates[nodes[k].candidate].held);
            std::reverse(path.begin(), path.end());
            const failure f = check_chain(path.view(), now, policy);
            if (f.result == r::ok)
                return named();
            // The failure points at the certificates themselves, not into path, so it survives the
            // clearing of path for the next attempt.
            if (!first_failure)
                first_failure = f;
            // Limits the number of full checks, and with them the signature verifications that a
            // peer sending many certificates can cause.
            if (++checked >= max_paths_checked)
                break;
            // An anchor that fails (expired, say) may itself be issued by another anchor: go on past it.
        }
        if (node.length >= max_path_certificates)
            continue;
        // The cap on nodes bounds the search when many candidates share a name and could issue one
        // another.
        for (std::int32_t i = 0; i < candidates.size() && nodes.size() < max_path_candidates; ++i) {
            if (!may_issue(*candidates[i].held, last))
                continue;
            bool on_path = false;
            // Walks back to the root so that no candidate appears twice on a path. Two CAs that
            // have certified each other would otherwise extend it in a circle until the length
            // limit.
            for (std::int32_t k = at; k >= 0 && !on_path; k = nodes[k].parent)
                on_path = nodes[k].candidate == i;
            if (!on_path)
                nodes.push_back({i, at, node.length + 1});
        }
    }
    // No path validated. A path that did reach an anchor explains more than the general statement
    // that no trusted issuer was found, so its failure goes first.
    if (first_failure)
        return refuse(*first_failure);
    return refuse({r::chain_error, why::no_trusted_issuer, &leaf});
}

bool verify_peer_chain(const std::optional<network::address>& identity, array_const_ref<der::cursor> chain,
                       const certificate_store* store, array_const_ref<const trust_anchor_set*> anchors,
                       const time::parts& now, validation_policy policy) {
    return check_peer_chain(identity, chain, store, anchors, now, policy).trusted();
}

} // namespace krel::public_key_cryptography::x509
