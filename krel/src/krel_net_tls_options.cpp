#include "krel_net_tls_options.h"

#include "krel_net_socket_error.h"
#include "krel_number_text.h"
#include "krel_string.h"

#include <algorithm>

namespace krel::network {

namespace {

namespace tls = protocol::tls;

struct default_row {
    std::uint16_t code;
    bool on;
};

// Strongest first; RC4 and 3DES stay listed so that a setting can name them, but off.
constexpr default_row default_cipher_suites[] = {
    {0xC02C, true},  {0xC030, true},  {0x009F, true},  {0xC02B, true},  {0xC02F, true},  {0x009E, true},
    {0x009D, true},  {0x009C, true},  {0xC024, true},  {0xC028, true},  {0x006B, true},  {0xC023, true},
    {0xC027, true},  {0x0067, true},  {0x003D, true},  {0x003C, true},  {0xC00A, true},  {0xC014, true},
    {0x0039, true},  {0xC009, true},  {0xC013, true},  {0x0033, true},  {0xC008, false}, {0xC012, false},
    {0x0016, false}, {0x0035, true},  {0x002F, true},  {0x000A, false}, {0xC007, false}, {0xC011, false},
    {0x0005, false}, {0x0004, false},
};

constexpr default_row default_groups[] = {
    {27, true},     {28, true},      {26, true},     {24, true},  {25, true},  {22, false},
    {23, true},     {513, false},    {514, false},   {512, false}, {20, false}, {21, false},
    {18, false},    {19, false},     {15, false},    {16, false}, {17, false},
};

constexpr default_row default_signature_schemes[] = {
    {0x081B, true}, {0x0503, true}, {0x0805, true}, {0x0905, false}, {0x081C, true}, {0x0603, true},
    {0x0806, true}, {0x0906, false}, {0x081A, true}, {0x0403, true}, {0x0804, true}, {0x0904, false},
    {0x0501, true}, {0x0601, true}, {0x0401, true}, {0x0203, true}, {0x0201, true},
};

template <class Name>
void fill(array<tls_options::entry>& list, array_const_ref<default_row> rows, Name name_of) {
    for (const default_row& row : rows) {
        tls_options::entry e;
        e.name = stable_array<char>(name_of(row.code));
        e.default_enabled = row.on;
        e.enabled = row.on;
        list.push_back(std::move(e));
    }
}

template <class Code, class Lookup>
array<Code> enabled_codes(const array<tls_options::entry>& list, Lookup lookup) {
    array<Code> out;
    for (const tls_options::entry& e : list) {
        if (!e.enabled)
            continue;
        if (const auto code = lookup(array_const_ref<char>(e.name.data(), e.name.size())))
            out.push_back(*code);
    }
    return out;
}

bool is_ecdhe(tls::cipher_suite suite) noexcept {
    const tls::cipher_suite_info* row = tls::cipher_suite_row(suite);
    return row && (row->key_exchange == tls::key_exchange_algorithm::ecdhe_rsa ||
                   row->key_exchange == tls::key_exchange_algorithm::ecdhe_ecdsa);
}

std::uint32_t non_negative(std::int32_t value) noexcept {
    return value < 0 ? 0u : static_cast<std::uint32_t>(value);
}

xml::tree& child(xml::tree& node, array_const_ref<char> name) {
    const std::int32_t index = node.find_node_index(name);
    return index >= 0 ? node.nodes[index] : node.add_node(stable_array<char>(name));
}

string decimal(std::int32_t value) {
    array<char, 21> digits;
    append_int(digits, value);
    return string(array_const_ref<char>(digits.data(), digits.size()));
}

string version_text(tls::protocol_version v) {
    return tls::version_number_text(tls::version{v.major, v.minor});
}

string list_text(const array<tls_options::entry>& list) {
    string out;
    for (const tls_options::entry& e : list) {
        if (!e.enabled)
            continue;
        out.push_back('\n');
        out.append(array_const_ref<char>(e.name.data(), e.name.size()));
    }
    return out;
}

} // namespace

tls_options::tls_options() {
    fill(cipher_suites, array_const_ref<default_row>(default_cipher_suites),
         [](std::uint16_t code) { return tls::cipher_suite_name(tls::cipher_suite::from_code(code)); });
    fill(groups, array_const_ref<default_row>(default_groups),
         [](std::uint16_t code) { return tls::named_group_name(static_cast<tls::named_group>(code)); });
    fill(signature_schemes, array_const_ref<default_row>(default_signature_schemes), [](std::uint16_t code) {
        return tls::signature_scheme_name(static_cast<tls::signature_scheme>(code));
    });
}

tls::client2::options tls_options::to_client_options() const {
    tls::client2::options o;
    o.min_version = min_version;
    o.max_version = max_version;
    o.cipher_suites = enabled_codes<tls::cipher_suite>(cipher_suites, tls::cipher_suite_from_name);
    o.groups = enabled_codes<tls::named_group>(groups, tls::named_group_from_name);
    o.signature_schemes =
        enabled_codes<tls::signature_scheme>(signature_schemes, tls::signature_scheme_from_name);

    // An ECDHE suite without a curve to run it on, or a curve without a suite that uses it, only makes
    // the offer longer and the server's choice harder to predict.
    const auto& g = o.groups;
    if (std::none_of(g.begin(), g.end(), [](tls::named_group x) { return tls::is_elliptic_curve_group(x); })) {
        array<tls::cipher_suite> kept;
        for (tls::cipher_suite s : o.cipher_suites)
            if (!is_ecdhe(s))
                kept.push_back(s);
        o.cipher_suites = std::move(kept);
    }
    const auto& s = o.cipher_suites;
    if (std::none_of(s.begin(), s.end(), is_ecdhe)) {
        array<tls::named_group> kept;
        for (tls::named_group x : o.groups)
            if (!tls::is_elliptic_curve_group(x))
                kept.push_back(x);
        o.groups = std::move(kept);
    }

    o.min_rsa_bits = non_negative(min_rsa_modulus_bits);
    o.min_dh_bits = non_negative(min_dh_modulus_bits);
    o.dh_prime_test_iterations = non_negative(dh_modulus_prime_test_iterations);
    o.key_usage_limit = 0x1000000;
    o.max_fragment_size = 1200;
    return o;
}

xml::tree& tls_options::write_to(xml::tree& node) const {
    node.attributes.set(stable_array<char>("MinVersion"), stable_array<char>(version_text(min_version)));
    node.attributes.set(stable_array<char>("MaxVersion"), stable_array<char>(version_text(max_version)));
    node.attributes.set(stable_array<char>("MinRsaModulusSizeInBits"),
                        stable_array<char>(decimal(min_rsa_modulus_bits)));
    node.attributes.set(stable_array<char>("MinDhModulusSizeInBits"),
                        stable_array<char>(decimal(min_dh_modulus_bits)));

    string curves;
    for (const entry& e : groups) {
        if (!e.enabled)
            continue;
        const auto code = tls::named_group_from_name(array_const_ref<char>(e.name.data(), e.name.size()));
        if (code && tls::is_elliptic_curve_group(*code)) {
            curves.push_back('\n');
            curves.append(array_const_ref<char>(e.name.data(), e.name.size()));
        }
    }

    child(node, "CipherSuites").data = stable_array<char>(list_text(cipher_suites));
    child(node, "Groups").data = stable_array<char>(list_text(groups));
    if (!curves.empty()) {
        xml::tree& ec = child(node, "EllipticCurves");
        ec.data = stable_array<char>(curves);
        ec.attributes.set(stable_array<char>("Note"),
                          stable_array<char>("This element is deprecated in favor of the Groups element."));
    }
    child(node, "SignatureSchemes").data = stable_array<char>(list_text(signature_schemes));
    return node;
}

} // namespace krel::network
