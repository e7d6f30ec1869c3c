#include "krel_x509_verification.h"

#include <gtest/gtest.h>

#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Posix/krel_poll_pump_Posix.h"
#include "command_test_support.h"
#include "fuzz_seed_support.h"
#include "krel_certificate_store.h"
#include "krel_incident.h"
#include "krel_incident_dispatch.h"
#include "krel_ml_dsa_key.h"
#include "x509_test_support.h"

namespace x509 = krel::public_key_cryptography::x509;
using x509::validation_policy;
using x509::validation_result;
namespace why = x509::validation_reason;

namespace {

constexpr validation_policy strict{true, false};
constexpr validation_policy lenient{false, false};
constexpr validation_policy strict_sha1{true, true};

krel::time::parts today(int year_shift = 0) {
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&t, &tm);
    krel::time::parts p;
    p.year = static_cast<std::int16_t>(tm.tm_year + 1900 + year_shift);
    p.month = static_cast<std::int16_t>(tm.tm_mon + 1);
    p.day = static_cast<std::int16_t>(tm.tm_mday == 29 && tm.tm_mon == 1 ? 28 : tm.tm_mday);
    p.hour = static_cast<std::uint16_t>(tm.tm_hour);
    p.minute = static_cast<std::uint16_t>(tm.tm_min);
    p.second = static_cast<std::uint16_t>(tm.tm_sec);
    return p;
}

krel::network::address host_identity(const char* host) {
    krel::network::address a;
    a.host = krel::string(host);
    return a;
}

// The certificates of the chain tests, made once by the openssl command. Each leaf and CA states in
// its extension lines what it is for; the names below are the files' names.
const char* const pki_script = R"SH(set -e
ca_ext() { printf 'basicConstraints=critical,CA:TRUE%s\nkeyUsage=critical,keyCertSign,cRLSign\nsubjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid:always\n%s\n' "$1" "$2"; }
leaf_ext() { printf 'basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nsubjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid:always\n%s\n' "$1"; }
key() { [ -f "$1.key" ] || openssl ecparam -name prime256v1 -genkey -noout -out "$1.key"; }
root() { key "$1"; openssl req -x509 -new -key "$1.key" -subj "$2" -days 3650 -sha256 -out "$1.pem" \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign; }
# name key issuer subject extension-text [digest]
issue() { key "$2"; printf '%s\n' "$5" > "$1.ext"
  openssl req -new -key "$2.key" -subj "$4" -out "$1.csr"
  openssl x509 -req -in "$1.csr" -CA "$3.pem" -CAkey "$3.key" -set_serial "0x$(openssl rand -hex 8)" \
    -days 3650 -"${6:-sha256}" -extfile "$1.ext" -out "$1.pem" ${7:-} 2>/dev/null; }
rkey() { [ -f "$1.key" ] || openssl genrsa -out "$1.key" "${2:-2048}" 2>/dev/null; }
root root '/CN=Chain Root'
root other_root '/CN=Other Root'
openssl req -x509 -new -key root.key -subj '/CN=Renamed Root' -days 3650 -sha256 -out renamed_root.pem \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign
issue inter inter root '/CN=Chain Intermediate' "$(ca_ext)"
# The trusted root's name and key, signed by the other root: what servers send as a bridge to older
# stores.
issue cross root other_root '/CN=Chain Root' "$(ca_ext)"
issue impostor impostor other_root '/CN=Chain Intermediate' "$(ca_ext)"
issue leaf leaf inter '/CN=Chain Leaf' "$(leaf_ext 'extendedKeyUsage=serverAuth
subjectAltName=DNS:host.example.com,DNS:*.wild.example.com,IP:192.0.2.7,IP:2001:db8::7')"
issue leaf_client leaf inter '/CN=Client Leaf' "$(leaf_ext 'extendedKeyUsage=clientAuth
subjectAltName=DNS:host.example.com')"
issue leaf_any_purpose leaf inter '/CN=Any Purpose Leaf' "$(leaf_ext 'extendedKeyUsage=anyExtendedKeyUsage
subjectAltName=DNS:host.example.com')"
issue leaf_no_purpose leaf inter '/CN=No Purpose Leaf' "$(leaf_ext 'subjectAltName=DNS:host.example.com')"
issue leaf_critical leaf inter '/CN=Critical Leaf' "$(leaf_ext 'subjectAltName=DNS:host.example.com
1.3.6.1.4.1.55555.1=critical,ASN1:UTF8String:must be understood')"
issue leaf_noncritical leaf inter '/CN=Noncritical Leaf' "$(leaf_ext 'subjectAltName=DNS:host.example.com
1.3.6.1.4.1.55555.1=ASN1:UTF8String:may be ignored')"
issue leaf_cn leaf inter '/CN=host.example.com' "$(leaf_ext '')"
issue leaf_ip_only leaf inter '/CN=host.example.com' "$(leaf_ext 'subjectAltName=IP:192.0.2.7')"
issue leaf_sha1 leaf inter '/CN=Sha1 Leaf' "$(leaf_ext 'subjectAltName=DNS:host.example.com')" sha1
issue inter_sha1 inter_sha1 root '/CN=Sha1 Intermediate' "$(ca_ext)" sha1
issue leaf_under_sha1 leaf inter_sha1 '/CN=Under Sha1' "$(leaf_ext 'subjectAltName=DNS:host.example.com')"
issue pl0 pl0 root '/CN=PathLen0 CA' "$(ca_ext ',pathlen:0')"
issue under_pl0 under_pl0 pl0 '/CN=Under PathLen0 CA' "$(ca_ext)"
issue leaf_pl0 leaf pl0 '/CN=PathLen0 Leaf' "$(leaf_ext 'subjectAltName=DNS:host.example.com')"
issue leaf_deep leaf under_pl0 '/CN=Deep Leaf' "$(leaf_ext 'subjectAltName=DNS:host.example.com')"
issue pl1 pl1 root '/CN=PathLen1 CA' "$(ca_ext ',pathlen:1')"
issue under_pl1 under_pl1 pl1 '/CN=Under PathLen1 CA' "$(ca_ext ',pathlen:0')"
issue leaf_pl1 leaf under_pl1 '/CN=PathLen1 Leaf' "$(leaf_ext 'subjectAltName=DNS:host.example.com')"
issue nc nc root '/CN=Constrained CA' "$(ca_ext '' 'nameConstraints=critical,permitted;DNS:example.com,excluded;DNS:bad.example.com,permitted;IP:192.0.2.0/255.255.255.0')"
issue nc_inside leaf nc '/CN=Inside' "$(leaf_ext 'subjectAltName=DNS:a.example.com,DNS:example.com,IP:192.0.2.9')"
issue nc_excluded leaf nc '/CN=Excluded' "$(leaf_ext 'subjectAltName=DNS:x.bad.example.com')"
issue nc_outside leaf nc '/CN=Outside' "$(leaf_ext 'subjectAltName=DNS:host.other.org')"
issue nc_lookalike leaf nc '/CN=Lookalike' "$(leaf_ext 'subjectAltName=DNS:badexample.com')"
issue nc_ip_outside leaf nc '/CN=Address Outside' "$(leaf_ext 'subjectAltName=DNS:b.example.com,IP:198.51.100.1')"
issue nc_cn_outside leaf nc '/CN=evil.other.org' "$(leaf_ext '')"
issue nc_cn_inside leaf nc '/CN=c.example.com' "$(leaf_ext '')"
issue nc_cn_descriptive leaf nc '/CN=Device 12' "$(leaf_ext '')"
issue nc_sub nc_sub nc '/CN=Under Constrained CA' "$(ca_ext)"
issue nc_sub_outside leaf nc_sub '/CN=Outside Below' "$(leaf_ext 'subjectAltName=DNS:host.other.org')"
issue nc_loose nc_loose root '/CN=Loosely Constrained CA' "$(ca_ext '' 'nameConstraints=permitted;DNS:example.com')"
issue nc_loose_outside leaf nc_loose '/CN=Loose Outside' "$(leaf_ext 'subjectAltName=DNS:host.other.org')"
issue nc_uri nc_uri root '/CN=URI Constrained CA' "$(ca_ext '' 'nameConstraints=critical,permitted;URI:.example.com')"
issue nc_uri_leaf leaf nc_uri '/CN=Under URI' "$(leaf_ext 'subjectAltName=DNS:host.example.com')"
issue notca notca root '/CN=Not A CA' 'basicConstraints=CA:FALSE
keyUsage=digitalSignature,keyCertSign'
issue leaf_notca leaf notca '/CN=Under Not A CA' "$(leaf_ext 'subjectAltName=DNS:host.example.com')"
issue nobc nobc root '/CN=No Basic Constraints' 'keyUsage=keyCertSign'
issue leaf_nobc leaf nobc '/CN=Under No Basic Constraints' "$(leaf_ext 'subjectAltName=DNS:host.example.com')"
issue noks noks root '/CN=No keyCertSign' 'basicConstraints=critical,CA:TRUE
keyUsage=critical,digitalSignature,cRLSign'
issue leaf_noks leaf noks '/CN=Under No keyCertSign' "$(leaf_ext 'subjectAltName=DNS:host.example.com')"
issue crit_ca crit_ca root '/CN=Critical CA' "$(ca_ext '' '1.3.6.1.4.1.55555.2=critical,ASN1:NULL')"
issue leaf_crit_ca leaf crit_ca '/CN=Under Critical CA' "$(leaf_ext 'subjectAltName=DNS:host.example.com')"
issue by_leaf leaf leaf '/CN=Issued By A Server' "$(leaf_ext 'subjectAltName=DNS:evil.example.com')"
openssl ecparam -name secp160r1 -genkey -noout -out weak.key
issue weak weak root '/CN=Weak Curve CA' "$(ca_ext)"
issue leaf_weak leaf weak '/CN=Under Weak Curve' "$(leaf_ext 'subjectAltName=DNS:host.example.com')"
rkey rsa_root; root rsa_root '/CN=RSA Root'
rkey rsa_inter; issue rsa_inter rsa_inter rsa_root '/CN=RSA Intermediate' "$(ca_ext)"
rkey rsa_leaf; issue rsa_leaf rsa_leaf rsa_inter '/CN=RSA Leaf' "$(leaf_ext 'extendedKeyUsage=serverAuth
subjectAltName=DNS:host.example.com')"
issue ec_under_rsa leaf rsa_inter '/CN=EC Under RSA' "$(leaf_ext 'subjectAltName=DNS:host.example.com')"
issue rsa_under_ec rsa_leaf inter '/CN=RSA Under EC' "$(leaf_ext 'subjectAltName=DNS:host.example.com')"
issue rsa_sha1 rsa_leaf rsa_inter '/CN=RSA Sha1' "$(leaf_ext 'subjectAltName=DNS:host.example.com')" sha1
pss='-sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:digest'
issue rsa_pss rsa_leaf rsa_inter '/CN=RSA PSS' "$(leaf_ext 'subjectAltName=DNS:host.example.com')" sha256 "$pss"
issue rsa_pss384 rsa_leaf rsa_inter '/CN=RSA PSS 384' "$(leaf_ext 'subjectAltName=DNS:host.example.com')" sha384 "$pss"
issue rsa_pss_sha1 rsa_leaf rsa_inter '/CN=RSA PSS Sha1' "$(leaf_ext 'subjectAltName=DNS:host.example.com')" sha1 "$pss"
issue rsa_pss_nosalt rsa_leaf rsa_inter '/CN=RSA PSS No Salt' "$(leaf_ext 'subjectAltName=DNS:host.example.com')" \
  sha256 '-sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:0'
rkey rsa_weak 768; issue rsa_weak rsa_weak rsa_root '/CN=Weak RSA CA' "$(ca_ext)"
issue leaf_rsa_weak leaf rsa_weak '/CN=Under Weak RSA' "$(leaf_ext 'subjectAltName=DNS:host.example.com')"
for f in *.pem; do openssl x509 -in "$f" -outform der -out "${f%.pem}.der"; done
)SH";

class chain_pki {
public:
    chain_pki() {
        krel_test::temp_folder folder;
        const std::string dir = folder.path("");
        const std::string script_path = folder.path("make.sh");
        if (!krel_test::write_file(script_path, pki_script)) {
            error = "cannot write the script";
            return;
        }
        const auto run = krel_test::run_command("cd " + krel_test::shell_quote(dir) + " && sh " +
                                                krel_test::shell_quote(script_path) + " 2>&1");
        if (run.status != 0) {
            error = run.output;
            return;
        }
        for (const auto& entry : std::filesystem::directory_iterator(dir)) {
            if (entry.path().extension() == ".der")
                der[entry.path().stem().string()] = krel_test::read_file(entry.path().string());
            else if (entry.path().extension() == ".pem")
                pem[entry.path().stem().string()] = krel_test::read_file(entry.path().string());
        }
    }

    // The decoded certificate of that file; a test fails when it is missing or does not decode.
    const x509::certificate& get(const std::string& name) {
        auto found = decoded.find(name);
        if (found != decoded.end())
            return *found->second;
        auto c = std::make_unique<x509::certificate>();
        const std::string& bytes = der[name];
        EXPECT_FALSE(bytes.empty()) << "no certificate " << name;
        krel::der::cursor content, rest;
        EXPECT_TRUE(
            krel::der::read_element(krel::der::tag::sequence, x509_test::bytes(bytes), content, rest) &&
            c->parse_content(krel::der::tag::sequence, content))
            << name;
        return *decoded.emplace(name, std::move(c)).first->second;
    }

    std::string error;
    std::map<std::string, std::string> der;
    std::map<std::string, std::string> pem;
    std::map<std::string, std::unique_ptr<x509::certificate>> decoded;
};

class x509_chain : public testing::Test {
protected:
    static void SetUpTestSuite() { pki = new chain_pki(); }
    static void TearDownTestSuite() {
        delete pki;
        pki = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(pki->error.empty()) << pki->error; }

    static std::vector<const x509::certificate*> chain_of(const std::vector<std::string>& names) {
        std::vector<const x509::certificate*> out;
        for (const auto& n : names)
            out.push_back(&pki->get(n));
        return out;
    }

    static krel::array_const_ref<const x509::certificate*>
    view(const std::vector<const x509::certificate*>& v) {
        return krel::array_const_ref<const x509::certificate*>(v.data(), static_cast<std::int32_t>(v.size()));
    }

    // The peer's DER blobs for verify_peer_chain, also recorded as a seed of chain_fuzz.
    static std::vector<krel::der::cursor> blobs_of(const std::vector<std::string>& names) {
        std::vector<krel::der::cursor> out;
        std::string joined;
        for (const auto& n : names) {
            out.push_back(x509_test::bytes(pki->der[n]));
            joined += pki->der[n];
        }
        record_fuzz_seed("chain_fuzz", joined);
        return out;
    }

    static chain_pki* pki;
};
chain_pki* x509_chain::pki = nullptr;

} // namespace

// ---------------------------------------------------------------------------------------------
// Host names and constraints as text

TEST(x509_host_pattern, wildcards_and_exact_names) {
    const struct {
        const char* pattern;
        const char* host;
        bool strict;
        bool matches;
    } cases[] = {
        {"host.example.org", "host.example.org", true, true},
        {"HOST.Example.ORG", "host.example.org", true, true},
        {"host.example.org", "host.example.org.", true, true},
        {"host.example.org.", "host.example.org", true, true},
        {"localhost", "localhost.", true, true},
        {"localhost", "localhost..", true, false},
        {"localhost", ".", true, false},
        {".", "", true, false},
        {"*.example.org", "host.example.org.", true, true},
        {"*.example.org.", "host.example.org", true, true},
        {"*.example.org", "a.b.example.org.", true, false},
        {"host.example.org", "other.example.org", true, false},
        {"", "", true, false},
        {"", "host", false, false},
        {"*.example.org", "host.example.org", true, true},
        {"*.example.org", "HOST.EXAMPLE.ORG", true, true},
        {"*.example.org", ".example.org", true, true},
        {"*.example.org", "a.b.example.org", true, false},
        {"*.example.org", "example.org", true, false},
        {"*.example.org", "hostexample.org", true, false},
        {"w*.example.org", "www.example.org", true, false},
        {"*w.example.org", "www.example.org", false, false},
        {"*.*.org", "a.b.org", false, false},
        {"host.*.org", "host.example.org", false, false},
        {"*", "host", false, false},
        {"*.", "host.", false, true},
        {"*.", "host.", true, false},
        {"*.org", "example.org", true, false},
        {"*.org", "example.org", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " / " + c.host + (c.strict ? " strict" : " lenient"));
        EXPECT_EQ(x509::match_host_pattern(c.pattern, c.host, c.strict), c.matches);
    }
}

TEST(x509_name_constraints, dns_name_within) {
    const struct {
        const char* name;
        const char* constraint;
        bool within;
    } cases[] = {
        {"example.com", "example.com", true},
        {"a.example.com", "example.com", true},
        {"a.example.com", ".example.com", true},
        {"example.com", ".example.com", true},
        {"A.EXAMPLE.COM", "example.com", true},
        {"badexample.com", "example.com", false},
        {"example.com", "a.example.com", false},
        {"example.org", "example.com", false},
        {"anything", "", true},
        {"anything", "...", true},
        {"com", "example.com", false},
        {"x.a.example.com", "a.example.com", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " in " + c.constraint);
        EXPECT_EQ(x509::dns_name_within(c.name, c.constraint), c.within);
    }
}

TEST(x509_validity, both_ends_inclusive_and_invalid_dates_refused) {
    x509::validity v;
    v.not_before = {2020, 1, 1, 0, 0, 0, 0};
    v.not_after = {2030, 6, 30, 23, 59, 59, 500};
    const struct {
        const char* label;
        krel::time::parts before;
        krel::time::parts now;
        bool contains;
    } cases[] = {
        {"inside", v.not_before, {2025, 2, 28, 12, 0, 0, 0}, true},
        {"at not-before", v.not_before, v.not_before, true},
        {"at not-after to the millisecond", v.not_before, v.not_after, true},
        {"one millisecond late", v.not_before, {2030, 6, 30, 23, 59, 59, 501}, false},
        {"one second early", v.not_before, {2019, 12, 31, 23, 59, 59, 0}, false},
        {"not-before in month 13", {2020, 13, 1, 0, 0, 0, 0}, {2025, 1, 1, 0, 0, 0, 0}, false},
        {"now on 29 February of a common year", v.not_before, {2025, 2, 29, 0, 0, 0, 0}, false},
        {"now on 29 February of a leap year", v.not_before, {2024, 2, 29, 0, 0, 0, 0}, true},
        {"hour 24", v.not_before, {2025, 1, 1, 24, 0, 0, 0}, false},
        {"millisecond 1000", v.not_before, {2025, 1, 1, 0, 0, 0, 1000}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        x509::validity w = v;
        w.not_before = c.before;
        EXPECT_EQ(x509::validity_contains(w, c.now), c.contains);
    }
}

// ---------------------------------------------------------------------------------------------
// Chains made by openssl

TEST_F(x509_chain, validate_chain_outcomes_and_reasons) {
    const struct {
        const char* label;
        std::vector<std::string> chain;
        validation_policy policy;
        int year_shift;
        validation_result expected;
        const char* reason; // null for ok
    } cases[] = {
        {"valid", {"leaf", "inter", "root"}, strict, 0, validation_result::ok, nullptr},
        {"valid lenient", {"leaf", "inter", "root"}, lenient, 0, validation_result::ok, nullptr},
        {"intermediate left out",
         {"leaf", "root"},
         strict,
         0,
         validation_result::certificate_rejected,
         why::bad_signature},
        {"no chain", {"leaf"}, strict, 0, validation_result::chain_error, why::chain_empty},
        {"expired",
         {"leaf", "inter", "root"},
         strict,
         20,
         validation_result::certificate_rejected,
         why::root_expired},
        {"not yet valid",
         {"leaf", "inter", "root"},
         strict,
         -1,
         validation_result::certificate_rejected,
         why::root_not_yet_valid},
        {"wrong intermediate of the same name",
         {"leaf", "impostor", "root"},
         strict,
         0,
         validation_result::certificate_rejected,
         why::bad_signature},
        {"impostor under its own root",
         {"leaf", "impostor", "other_root"},
         strict,
         0,
         validation_result::certificate_rejected,
         why::bad_signature},
        {"intermediate under a foreign root",
         {"leaf", "inter", "other_root"},
         strict,
         0,
         validation_result::certificate_rejected,
         why::bad_signature},
        {"same key, other name",
         {"leaf", "inter", "renamed_root"},
         strict,
         0,
         validation_result::chain_error,
         why::names_do_not_chain},
        {"client-only purpose, strict",
         {"leaf_client", "inter", "root"},
         strict,
         0,
         validation_result::certificate_rejected,
         why::no_server_auth},
        {"client-only purpose, lenient",
         {"leaf_client", "inter", "root"},
         lenient,
         0,
         validation_result::ok,
         nullptr},
        {"any purpose", {"leaf_any_purpose", "inter", "root"}, strict, 0, validation_result::ok, nullptr},
        {"no purpose list", {"leaf_no_purpose", "inter", "root"}, strict, 0, validation_result::ok, nullptr},
        {"critical unknown leaf extension, strict",
         {"leaf_critical", "inter", "root"},
         strict,
         0,
         validation_result::unsupported_critical_extension,
         why::end_entity_critical_extensions},
        {"critical unknown leaf extension, lenient",
         {"leaf_critical", "inter", "root"},
         lenient,
         0,
         validation_result::unsupported_critical_extension,
         why::end_entity_critical_extensions},
        {"non-critical unknown leaf extension",
         {"leaf_noncritical", "inter", "root"},
         strict,
         0,
         validation_result::ok,
         nullptr},
        {"critical unknown CA extension",
         {"leaf_crit_ca", "crit_ca", "root"},
         lenient,
         0,
         validation_result::unsupported_critical_extension,
         why::critical_extensions},
        {"SHA-1 leaf refused",
         {"leaf_sha1", "inter", "root"},
         strict,
         0,
         validation_result::algorithm_rejected,
         why::sha1_refused},
        {"SHA-1 leaf accepted",
         {"leaf_sha1", "inter", "root"},
         strict_sha1,
         0,
         validation_result::ok,
         nullptr},
        {"SHA-1 intermediate refused",
         {"leaf_under_sha1", "inter_sha1", "root"},
         strict,
         0,
         validation_result::algorithm_rejected,
         why::sha1_refused},
        {"SHA-1 intermediate accepted",
         {"leaf_under_sha1", "inter_sha1", "root"},
         strict_sha1,
         0,
         validation_result::ok,
         nullptr},
        {"path length 0 with a leaf below",
         {"leaf_pl0", "pl0", "root"},
         strict,
         0,
         validation_result::ok,
         nullptr},
        {"path length 0 with a CA below",
         {"leaf_deep", "under_pl0", "pl0", "root"},
         strict,
         0,
         validation_result::chain_error,
         why::path_too_long},
        {"path length 1 then 0",
         {"leaf_pl1", "under_pl1", "pl1", "root"},
         strict,
         0,
         validation_result::ok,
         nullptr},
        {"CA false",
         {"leaf_notca", "notca", "root"},
         strict,
         0,
         validation_result::certificate_rejected,
         why::not_a_ca},
        {"no basic constraints",
         {"leaf_nobc", "nobc", "root"},
         strict,
         0,
         validation_result::certificate_rejected,
         why::not_a_ca},
        {"key usage without keyCertSign",
         {"leaf_noks", "noks", "root"},
         strict,
         0,
         validation_result::certificate_rejected,
         why::no_key_cert_sign},
        {"name constraints: inside", {"nc_inside", "nc", "root"}, strict, 0, validation_result::ok, nullptr},
        {"name constraints: inside, lenient",
         {"nc_inside", "nc", "root"},
         lenient,
         0,
         validation_result::ok,
         nullptr},
        {"name constraints: excluded",
         {"nc_excluded", "nc", "root"},
         strict,
         0,
         validation_result::certificate_rejected,
         why::name_constraint_violated},
        {"name constraints: outside",
         {"nc_outside", "nc", "root"},
         strict,
         0,
         validation_result::certificate_rejected,
         why::name_constraint_violated},
        {"name constraints: outside, lenient",
         {"nc_outside", "nc", "root"},
         lenient,
         0,
         validation_result::certificate_rejected,
         why::name_constraint_violated},
        {"name constraints: suffix without a label boundary",
         {"nc_lookalike", "nc", "root"},
         strict,
         0,
         validation_result::certificate_rejected,
         why::name_constraint_violated},
        {"name constraints: address outside",
         {"nc_ip_outside", "nc", "root"},
         strict,
         0,
         validation_result::certificate_rejected,
         why::name_constraint_violated},
        {"name constraints: common name outside",
         {"nc_cn_outside", "nc", "root"},
         strict,
         0,
         validation_result::certificate_rejected,
         why::name_constraint_violated},
        {"name constraints: common name inside",
         {"nc_cn_inside", "nc", "root"},
         strict,
         0,
         validation_result::ok,
         nullptr},
        {"name constraints: descriptive common name",
         {"nc_cn_descriptive", "nc", "root"},
         strict,
         0,
         validation_result::ok,
         nullptr},
        {"name constraints: two levels down",
         {"nc_sub_outside", "nc_sub", "nc", "root"},
         strict,
         0,
         validation_result::certificate_rejected,
         why::name_constraint_violated},
        {"name constraints: non-critical still apply",
         {"nc_loose_outside", "nc_loose", "root"},
         lenient,
         0,
         validation_result::certificate_rejected,
         why::name_constraint_violated},
        {"server certificate as anchor cannot issue",
         {"by_leaf", "leaf"},
         lenient,
         0,
         validation_result::certificate_rejected,
         why::not_a_ca},
        {"anchor without keyCertSign cannot issue",
         {"leaf_noks", "noks"},
         lenient,
         0,
         validation_result::certificate_rejected,
         why::no_key_cert_sign},
        {"intermediate as anchor", {"leaf", "inter"}, strict, 0, validation_result::ok, nullptr},
        {"issuer key on a 160-bit curve",
         {"leaf_weak", "weak", "root"},
         strict_sha1,
         0,
         validation_result::algorithm_rejected,
         why::unsupported_algorithm},
        {"RSA chain", {"rsa_leaf", "rsa_inter", "rsa_root"}, strict, 0, validation_result::ok, nullptr},
        {"EC leaf under RSA",
         {"ec_under_rsa", "rsa_inter", "rsa_root"},
         strict,
         0,
         validation_result::ok,
         nullptr},
        {"RSA leaf under EC", {"rsa_under_ec", "inter", "root"}, strict, 0, validation_result::ok, nullptr},
        {"RSA SHA-1 refused",
         {"rsa_sha1", "rsa_inter", "rsa_root"},
         strict,
         0,
         validation_result::algorithm_rejected,
         why::sha1_refused},
        {"RSA SHA-1 accepted",
         {"rsa_sha1", "rsa_inter", "rsa_root"},
         strict_sha1,
         0,
         validation_result::ok,
         nullptr},
        {"RSA-PSS SHA-256", {"rsa_pss", "rsa_inter", "rsa_root"}, strict, 0, validation_result::ok, nullptr},
        {"RSA-PSS SHA-384",
         {"rsa_pss384", "rsa_inter", "rsa_root"},
         strict,
         0,
         validation_result::ok,
         nullptr},
        {"RSA-PSS SHA-1 refused",
         {"rsa_pss_sha1", "rsa_inter", "rsa_root"},
         strict,
         0,
         validation_result::algorithm_rejected,
         why::sha1_refused},
        {"RSA-PSS SHA-1 accepted",
         {"rsa_pss_sha1", "rsa_inter", "rsa_root"},
         strict_sha1,
         0,
         validation_result::ok,
         nullptr},
        {"RSA-PSS without salt",
         {"rsa_pss_nosalt", "rsa_inter", "rsa_root"},
         strict,
         0,
         validation_result::algorithm_rejected,
         why::unsupported_algorithm},
        {"RSA-PSS signature under an EC key",
         {"rsa_pss", "inter", "root"},
         strict,
         0,
         validation_result::algorithm_rejected,
         why::unsupported_algorithm},
        {"issuer key of 768 bits",
         {"leaf_rsa_weak", "rsa_weak", "rsa_root"},
         strict,
         0,
         validation_result::algorithm_rejected,
         why::unsupported_algorithm},
        {"name constraints: critical URI form",
         {"nc_uri_leaf", "nc_uri", "root"},
         strict,
         0,
         validation_result::unsupported_critical_extension,
         why::unsupported_name_form},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto chain = chain_of(c.chain);
        blobs_of(c.chain);
        const char* reason = nullptr;
        EXPECT_EQ(x509::validate_chain(view(chain), today(c.year_shift), c.policy, &reason), c.expected);
        if (c.reason) {
            EXPECT_STREQ(reason, c.reason);
        }
    }
}

TEST_F(x509_chain, validity_of_each_link) {
    // The leaf's own window, moved around the validation time; the anchor's window holds it throughout.
    const std::string& der = pki->der["leaf"];
    const krel::time::parts now = today();
    krel::time::parts second_later = now;
    second_later.second = static_cast<std::uint16_t>((now.second + 1) % 60);
    if (second_later.second == 0)
        second_later.minute = static_cast<std::uint16_t>((now.minute + 1) % 60);
    krel::time::parts bad_month = now;
    bad_month.month = 13;
    krel::time::parts second_earlier = now;
    second_earlier.second = static_cast<std::uint16_t>((now.second + 59) % 60);
    if (second_earlier.second == 59)
        second_earlier.minute = static_cast<std::uint16_t>((now.minute + 59) % 60);
    const struct {
        const char* label;
        krel::time::parts not_before;
        krel::time::parts not_after;
        validation_result expected;
        const char* reason;
    } cases[] = {
        {"ends now", {2000, 1, 1, 0, 0, 0, 0}, now, validation_result::ok, nullptr},
        {"begins now", now, {2099, 1, 1, 0, 0, 0, 0}, validation_result::ok, nullptr},
        {"begins a second later",
         second_later,
         {2099, 1, 1, 0, 0, 0, 0},
         validation_result::certificate_rejected,
         why::not_yet_valid},
        {"ended a second ago",
         {2000, 1, 1, 0, 0, 0, 0},
         second_earlier,
         validation_result::certificate_rejected,
         why::expired},
        {"not-before in month 13",
         bad_month,
         {2099, 1, 1, 0, 0, 0, 0},
         validation_result::certificate_rejected,
         why::expired},
    };
    const auto& inter = pki->get("inter");
    const auto& root = pki->get("root");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        if ((now.minute == 59 && now.second == 59) || (now.minute == 0 && now.second == 0))
            GTEST_SKIP() << "the clock is about to roll over an hour";
        x509::certificate leaf;
        krel::der::cursor content, rest;
        ASSERT_TRUE(krel::der::read_element(krel::der::tag::sequence, x509_test::bytes(der), content, rest) &&
                    leaf.parse_content(krel::der::tag::sequence, content));
        leaf.tbs.validity.not_before = c.not_before;
        leaf.tbs.validity.not_after = c.not_after;
        const x509::certificate* chain[] = {&leaf, &inter, &root};
        const char* reason = nullptr;
        EXPECT_EQ(x509::validate_chain(chain, now, strict, &reason), c.expected);
        if (c.reason) {
            EXPECT_STREQ(reason, c.reason);
        }
    }
}

TEST_F(x509_chain, identity_matching) {
    krel::network::address numeric_v4;
    numeric_v4.ipv4 = 0xC0000207; // 192.0.2.7
    krel::network::address resolved = host_identity("resolves.example.net");
    resolved.ipv4 = 0xC0000207;
    krel::network::address resolved_v6 = host_identity("resolves.example.net");
    resolved_v6.ipv6 = {0x2001, 0xdb8, 0, 0, 0, 0, 0, 7};
    krel::network::address preferred = host_identity("other.example.net");
    preferred.extra = krel::string("host.example.com");

    const struct {
        const char* label;
        const char* certificate;
        std::optional<krel::network::address> identity;
        validation_policy policy;
        bool matches;
    } cases[] = {
        {"dns name", "leaf", host_identity("host.example.com"), strict, true},
        {"dns name, other case", "leaf", host_identity("HOST.example.COM"), strict, true},
        {"dns name dialled absolute", "leaf", host_identity("host.example.com."), strict, true},
        {"dns name dialled with two trailing dots", "leaf", host_identity("host.example.com.."), strict,
         false},
        {"common name dialled absolute", "leaf_cn", host_identity("host.example.com."), strict, true},
        {"wildcard", "leaf", host_identity("a.wild.example.com"), strict, true},
        {"wildcard, two labels", "leaf", host_identity("a.b.wild.example.com"), strict, false},
        {"other host", "leaf", host_identity("other.example.com"), strict, false},
        {"second text preferred", "leaf", preferred, strict, true},
        {"ipv4 literal", "leaf", host_identity("192.0.2.7"), strict, true},
        {"ipv4 literal, lenient", "leaf", host_identity("192.0.2.7"), lenient, true},
        {"ipv4 literal in brackets", "leaf", host_identity("[192.0.2.7]"), strict, true},
        {"other ipv4 literal", "leaf", host_identity("192.0.2.8"), strict, false},
        {"ipv6 literal", "leaf", host_identity("2001:db8::7"), strict, true},
        {"ipv6 literal in brackets", "leaf", host_identity("[2001:DB8:0::7]"), strict, true},
        {"numeric identity without text", "leaf", numeric_v4, strict, true},
        {"host name resolved to the ipv4 name", "leaf", resolved, strict, false},
        {"host name resolved to the ipv4 name, lenient", "leaf", resolved, lenient, false},
        {"host name resolved to the ipv6 name", "leaf", resolved_v6, strict, false},
        {"no identity", "leaf", std::nullopt, strict, false},
        {"empty identity", "leaf", krel::network::address(), strict, false},
        {"common name without alternative names", "leaf_cn", host_identity("host.example.com"), strict, true},
        {"common name is no ip literal", "leaf_cn", host_identity("192.0.2.7"), strict, false},
        {"ip-only alternative names hide the common name", "leaf_ip_only", host_identity("host.example.com"),
         strict, false},
        {"ip-only alternative names, literal", "leaf_ip_only", host_identity("192.0.2.7"), strict, true},
        {"ip-only alternative names, resolved host", "leaf_ip_only", resolved, strict, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(x509::matches_peer_identity(c.identity, pki->get(c.certificate), c.policy), c.matches);
    }
}

TEST_F(x509_chain, peer_chains_with_anchors_and_store) {
    x509::trust_anchor_set roots;
    ASSERT_TRUE(roots.add_der(x509_test::bytes(pki->der["root"])));
    x509::trust_anchor_set pinned_leaf;
    pinned_leaf.add(pki->get("leaf"));

    krel::public_key_cryptography::certificate_store store;
    auto& list = store.get_or_add_list("Intermediates");
    ASSERT_TRUE(list.add_der(x509_test::bytes(pki->der["inter"])));
    ASSERT_TRUE(list.add_der(x509_test::bytes(pki->der["root"])));
    krel::public_key_cryptography::certificate_store impostor_store;
    ASSERT_TRUE(
        impostor_store.get_or_add_list("Intermediates").add_der(x509_test::bytes(pki->der["impostor"])));

    const x509::trust_anchor_set* only_roots[] = {&roots};
    const x509::trust_anchor_set* with_null[] = {nullptr, &roots, nullptr};
    const x509::trust_anchor_set* only_pinned[] = {&pinned_leaf};
    const krel::public_key_cryptography::certificate_store* no_store = nullptr;
    const auto host = host_identity("host.example.com");
    using anchors_view = krel::array_const_ref<const x509::trust_anchor_set*>;

    const struct {
        const char* label;
        std::vector<std::string> chain;
        const krel::public_key_cryptography::certificate_store* store;
        anchors_view anchors;
        std::optional<krel::network::address> identity;
        int year_shift;
        bool trusted;
    } cases[] = {
        {"whole chain sent", {"leaf", "inter", "root"}, no_store, only_roots, host, 0, true},
        {"anchor not sent, found in the store", {"leaf", "inter"}, &store, only_roots, host, 0, true},
        {"only the leaf sent, the store has the rest", {"leaf"}, &store, only_roots, host, 0, true},
        {"only the leaf sent, no store", {"leaf"}, no_store, only_roots, host, 0, false},
        {"null anchor sets are skipped", {"leaf", "inter", "root"}, no_store, with_null, host, 0, true},
        {"no anchor sets", {"leaf", "inter", "root"}, no_store, anchors_view(), host, 0, false},
        {"untrusted root", {"leaf", "impostor", "other_root"}, no_store, only_roots, host, 0, false},
        {"wrong intermediate from the store", {"leaf"}, &impostor_store, only_roots, host, 0, false},
        {"extra certificates after the anchor are trimmed",
         {"leaf", "inter", "root", "other_root"},
         no_store,
         only_roots,
         host,
         0,
         true},
        {"wrong host",
         {"leaf", "inter", "root"},
         no_store,
         only_roots,
         host_identity("evil.example.com"),
         0,
         false},
        {"resolved host against an ip name",
         {"leaf_ip_only", "inter", "root"},
         no_store,
         only_roots,
         host_identity("host.example.com"),
         0,
         false},
        {"expired chain", {"leaf", "inter", "root"}, no_store, only_roots, host, 20, false},
        {"pinned leaf, nothing else", {"leaf"}, no_store, only_pinned, host, 0, true},
        {"pinned leaf is still matched to the host",
         {"leaf"},
         no_store,
         only_pinned,
         host_identity("evil.example.com"),
         0,
         false},
        {"pinned leaf trusted after it expired", {"leaf"}, no_store, only_pinned, host, 20, true},
        {"empty chain", {}, no_store, only_roots, host, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto blobs = blobs_of(c.chain);
        const krel::array_const_ref<krel::der::cursor> peer(blobs.data(),
                                                            static_cast<std::int32_t>(blobs.size()));
        EXPECT_EQ(x509::verify_peer_chain(c.identity, peer, c.store, c.anchors, today(c.year_shift), strict),
                  c.trusted);
    }

    // Blobs that are not certificates, or a truncated one, are refused without a throw.
    const std::string& good = pki->der["leaf"];
    const std::string broken[] = {"", "\x30", "\x30\x03\x02\x01\x01", good.substr(0, good.size() - 1),
                                  "\x04" + good.substr(1)};
    for (const std::string& b : broken) {
        SCOPED_TRACE(krel_test::hex_of(b.substr(0, 8)));
        record_fuzz_seed("chain_fuzz", b);
        const krel::der::cursor one[] = {x509_test::bytes(b)};
        EXPECT_FALSE(x509::verify_peer_chain(host, one, no_store, only_roots, today(), strict));
    }
}

namespace {

class recorder final : public krel::incident::consumer {
public:
    recorder()
        : consumer(krel::make_shared<krel::incident::filter_function>(
              [](const krel::incident::filter_input&) { return krel::incident::filter_result::deliver; })) {}
    void consume(krel::shared_ptr<const krel::incident::entry> e) override { got.push_back(e); }
    std::vector<krel::shared_ptr<const krel::incident::entry>> got;
};

std::string field(const krel::incident::entry& e, const char* key) {
    const auto* value = e.find(key);
    return value ? std::string(value->view()) : std::string("<absent>");
}

} // namespace

// Servers send more than the path: a cross-signed copy of the root for older stores, an unrelated
// certificate, the intermediate twice, a different order. The path is built from what was sent and what
// the store holds; openssl verify, given the same anchors and the rest as untrusted certificates, is the
// cross-check.
TEST_F(x509_chain, paths_are_built_past_extra_certificates) {
    using failure = x509::certificate_failure;
    const struct {
        const char* label;
        std::vector<std::string> chain; // as the peer sends it; "junk" is bytes that are no certificate
        std::vector<std::string> store;
        std::vector<std::string> anchors;
        failure expected;
        bool cross_check; // false where openssl cannot be given the same inputs
    } cases[] = {
        {"cross-signed copy of the trusted root at the end",
         {"leaf", "inter", "cross"},
         {"root"},
         {"root"},
         failure::none,
         true},
        {"unrelated root at the end",
         {"leaf", "inter", "other_root"},
         {"root"},
         {"root"},
         failure::none,
         true},
        {"impostor of the intermediate at the end",
         {"leaf", "inter", "impostor"},
         {"root"},
         {"root"},
         failure::none,
         true},
        {"junk at the end", {"leaf", "inter", "junk"}, {"root"}, {"root"}, failure::none, false},
        {"cross-signed copy before the intermediate",
         {"leaf", "cross", "inter"},
         {"root"},
         {"root"},
         failure::none,
         true},
        {"the intermediate twice", {"leaf", "inter", "inter"}, {"root"}, {"root"}, failure::none, true},
        {"only extras sent, the intermediate in the store",
         {"leaf", "other_root", "cross"},
         {"inter", "root"},
         {"root"},
         failure::none,
         true},
        {"impostor sent, the intermediate in the store",
         {"leaf", "impostor"},
         {"inter", "root"},
         {"root"},
         failure::none,
         true},
        {"the other root trusted: the bridge leads there",
         {"leaf", "inter", "cross"},
         {"other_root"},
         {"other_root"},
         failure::none,
         true},
        {"both roots trusted, only the other one at hand",
         {"leaf", "inter", "cross", "other_root"},
         {},
         {"root", "other_root"},
         failure::none,
         false},
        {"the trusted root known only by its digest",
         {"leaf", "inter", "cross"},
         {},
         {"root"},
         failure::unknown_issuer,
         false},
        {"nothing leads to the trusted root",
         {"leaf", "impostor", "other_root"},
         {},
         {"root"},
         failure::unknown_issuer,
         true},
        {"the bridge's own root not trusted",
         {"leaf", "inter", "cross", "other_root"},
         {},
         {"renamed_root"},
         failure::unknown_issuer,
         true},
    };
    const auto host = host_identity("host.example.com");
    const std::string junk = "\x30\x03\x02\x01\x01";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<krel::der::cursor> peer;
        std::string joined;
        for (const std::string& n : c.chain) {
            const std::string& bytes = n == "junk" ? junk : pki->der[n];
            peer.push_back(x509_test::bytes(bytes));
            joined += bytes;
        }
        record_fuzz_seed("chain_fuzz", joined);
        krel::public_key_cryptography::certificate_store store;
        auto& list = store.get_or_add_list("Trusted Certificates");
        for (const std::string& n : c.store)
            ASSERT_TRUE(list.add_der(x509_test::bytes(pki->der[n])));
        x509::trust_anchor_set anchors;
        for (const std::string& n : c.anchors)
            anchors.add(pki->get(n));
        const x509::trust_anchor_set* sets[] = {&anchors};
        const x509::peer_chain_verdict verdict = x509::check_peer_chain(
            host,
            krel::array_const_ref<krel::der::cursor>(peer.data(), static_cast<std::int32_t>(peer.size())),
            &store, sets, today(), strict);
        EXPECT_EQ(verdict.failure, c.expected) << (verdict.reason ? verdict.reason : "");
        if (!c.cross_check)
            continue;

        krel_test::temp_folder folder;
        std::string anchors_pem, untrusted_pem;
        for (const std::string& n : c.anchors)
            anchors_pem += pki->pem[n];
        for (std::size_t i = 1; i < c.chain.size(); ++i)
            untrusted_pem += pki->pem[c.chain[i]];
        for (const std::string& n : c.store)
            untrusted_pem += pki->pem[n];
        ASSERT_TRUE(krel_test::write_file(folder.path("anchors.pem"), anchors_pem));
        ASSERT_TRUE(krel_test::write_file(folder.path("untrusted.pem"), untrusted_pem));
        ASSERT_TRUE(krel_test::write_file(folder.path("leaf.pem"), pki->pem[c.chain[0]]));
        const auto run = krel_test::run_command(
            "openssl verify -purpose sslserver -verify_hostname host.example.com -CAfile " +
            krel_test::shell_quote(folder.path("anchors.pem")) +
            (untrusted_pem.empty() ? std::string()
                                   : " -untrusted " + krel_test::shell_quote(folder.path("untrusted.pem"))) +
            " " + krel_test::shell_quote(folder.path("leaf.pem")) + " 2>&1");
        EXPECT_EQ(run.status == 0, c.expected == failure::none) << run.output;
    }
}

// Every refusal names its cause, and the log line carries the reason behind it.
TEST_F(x509_chain, refusals_name_their_cause) {
    using failure = x509::certificate_failure;
    x509::trust_anchor_set roots;
    roots.add(pki->get("root"));
    const x509::trust_anchor_set* only_roots[] = {&roots};
    krel::public_key_cryptography::certificate_store store;
    ASSERT_TRUE(store.get_or_add_list("Trusted Certificates").add_der(x509_test::bytes(pki->der["root"])));
    const auto host = host_identity("host.example.com");
    const struct {
        const char* label;
        std::vector<std::string> chain;
        std::optional<krel::network::address> identity;
        validation_policy policy;
        int year_shift;
        failure expected;
        const char* reason;
    } cases[] = {
        {"trusted", {"leaf", "inter"}, host, strict, 0, failure::none, nullptr},
        {"trusted, host dialled absolute",
         {"leaf", "inter"},
         host_identity("host.example.com."),
         strict,
         0,
         failure::none,
         nullptr},
        {"unknown issuer",
         {"leaf", "impostor", "other_root"},
         host,
         strict,
         0,
         failure::unknown_issuer,
         why::no_trusted_issuer},
        {"unknown issuer and another host",
         {"leaf", "impostor", "other_root"},
         host_identity("evil.example.com"),
         strict,
         0,
         failure::unknown_issuer,
         why::no_trusted_issuer},
        {"name mismatch",
         {"leaf", "inter"},
         host_identity("evil.example.com"),
         strict,
         0,
         failure::name_mismatch,
         why::host_mismatch},
        {"no identity",
         {"leaf", "inter"},
         std::nullopt,
         strict,
         0,
         failure::name_mismatch,
         why::host_mismatch},
        {"expired", {"leaf", "inter"}, host, strict, 20, failure::expired, why::root_expired},
        {"not yet valid",
         {"leaf", "inter"},
         host,
         strict,
         -1,
         failure::not_yet_valid,
         why::root_not_yet_valid},
        {"weak signature",
         {"leaf_sha1", "inter"},
         host,
         strict,
         0,
         failure::weak_signature,
         why::sha1_refused},
        {"weak issuer curve",
         {"leaf_weak", "weak"},
         host,
         strict,
         0,
         failure::weak_signature,
         why::unsupported_algorithm},
        {"bad usage: client only",
         {"leaf_client", "inter"},
         host,
         strict,
         0,
         failure::bad_usage,
         why::no_server_auth},
        {"bad usage: issuer no CA",
         {"leaf_notca", "notca"},
         host,
         strict,
         0,
         failure::bad_usage,
         why::not_a_ca},
        {"bad usage: outside the name constraints",
         {"nc_outside", "nc"},
         host_identity("host.other.org"),
         strict,
         0,
         failure::bad_usage,
         why::name_constraint_violated},
        {"critical extension",
         {"leaf_critical", "inter"},
         host,
         strict,
         0,
         failure::unsupported_extension,
         why::end_entity_critical_extensions},
        {"no certificate", {"junk"}, host, strict, 0, failure::malformed, nullptr},
    };
    krel::posix::poll_pump pump;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        recorder log;
        std::vector<krel::der::cursor> peer;
        const std::string junk = "\x30\x03\x02\x01\x01";
        for (const std::string& n : c.chain)
            peer.push_back(x509_test::bytes(n == "junk" ? junk : pki->der[n]));
        const x509::peer_chain_verdict verdict = x509::check_peer_chain(
            c.identity,
            krel::array_const_ref<krel::der::cursor>(peer.data(), static_cast<std::int32_t>(peer.size())),
            &store, only_roots, today(c.year_shift), c.policy);
        EXPECT_EQ(verdict.failure, c.expected);
        EXPECT_EQ(verdict.trusted(), c.expected == failure::none);
        if (c.reason) {
            EXPECT_STREQ(verdict.reason, c.reason);
            EXPECT_EQ(x509::failure_of(verdict.reason), c.expected);
        }
        pump.run_until_idle();
        std::string logged = "<none>";
        for (const auto& e : log.got)
            if (std::string(e->message.view()).find("Cannot validate certificate chain") != std::string::npos)
                logged = field(*e, "Reason");
        EXPECT_EQ(logged, c.reason ? c.reason : "<none>");
    }
}

TEST_F(x509_chain, anchor_set_is_sorted_and_unique) {
    x509::trust_anchor_set set;
    for (const char* name : {"root", "other_root", "inter", "root", "leaf", "inter"})
        set.add(pki->get(name));
    EXPECT_EQ(set.size(), 4);
    for (const char* name : {"root", "other_root", "inter", "leaf"})
        EXPECT_TRUE(set.contains(x509::certificate_digest(pki->get(name)))) << name;
    EXPECT_FALSE(set.contains(x509::certificate_digest(pki->get("impostor"))));
    EXPECT_FALSE(set.add_der(x509_test::bytes(std::string("\x30\x00", 2))));
    EXPECT_EQ(set.size(), 4);
}

TEST_F(x509_chain, tampered_signatures_and_algorithm_identifiers) {
    const auto& inter = pki->get("inter");
    // A copy of the leaf with one bit of its signature flipped, then with its outer algorithm changed.
    const std::string& der = pki->der["leaf"];
    const auto flip = [&](std::size_t from_end) {
        std::string d = der;
        d[d.size() - from_end] = static_cast<char>(d[d.size() - from_end] ^ 1);
        return d;
    };
    const std::string bad_s = flip(2);
    x509::certificate leaf;
    krel::der::cursor content, rest;
    ASSERT_TRUE(krel::der::read_element(krel::der::tag::sequence, x509_test::bytes(bad_s), content, rest) &&
                leaf.parse_content(krel::der::tag::sequence, content));
    const x509::certificate* chain[] = {&leaf, &inter};
    const char* reason = nullptr;
    EXPECT_EQ(x509::validate_chain(chain, today(), strict, &reason), validation_result::certificate_rejected);
    EXPECT_STREQ(reason, why::bad_signature);

    x509::certificate other;
    ASSERT_TRUE(krel::der::read_element(krel::der::tag::sequence, x509_test::bytes(der), content, rest) &&
                other.parse_content(krel::der::tag::sequence, content));
    other.signature_algorithm.algorithm.back() = 3; // ecdsa-with-SHA384 outside, SHA-256 inside
    const x509::certificate* chain2[] = {&other, &inter};
    EXPECT_EQ(x509::validate_chain(chain2, today(), strict, &reason),
              validation_result::certificate_rejected);
    EXPECT_STREQ(reason, why::algorithm_mismatch);

    // Signature statuses straight from the signature check.
    const auto& good = pki->get("leaf");
    const auto& key = inter.tbs.subject_public_key_info;
    EXPECT_EQ(x509::verify_certificate_signature(good.signature_algorithm, good.tbs_blob.view(),
                                                 good.signature, key),
              x509::signature_status::valid);
    x509::algorithm_identifier with_parameters = good.signature_algorithm;
    with_parameters.parameters.assign(x509_test::bytes(std::string("\x05\x00", 2)));
    EXPECT_EQ(x509::verify_certificate_signature(with_parameters, good.tbs_blob.view(), good.signature, key),
              x509::signature_status::malformed);
    x509::bit_string padded;
    padded.padding_bits = 1;
    padded.bytes.assign(good.signature.bytes.view());
    EXPECT_EQ(x509::verify_certificate_signature(good.signature_algorithm, good.tbs_blob.view(), padded, key),
              x509::signature_status::malformed);
    static constexpr std::uint32_t md5_with_rsa[] = {1, 2, 840, 113549, 1, 1, 4};
    x509::algorithm_identifier md5_rsa;
    md5_rsa.algorithm.append(md5_with_rsa);
    EXPECT_EQ(x509::verify_certificate_signature(md5_rsa, good.tbs_blob.view(), good.signature, key),
              x509::signature_status::unsupported);
    // A key of another algorithm under an ECDSA signature.
    x509::subject_public_key_info not_ec = key;
    not_ec.algorithm.algorithm.back() = 7;
    EXPECT_NE(x509::verify_certificate_signature(good.signature_algorithm, good.tbs_blob.view(),
                                                 good.signature, not_ec),
              x509::signature_status::valid);
}

TEST_F(x509_chain, failures_are_logged_with_their_reason) {
    krel::posix::poll_pump pump;
    recorder log;
    const char* reason = nullptr;
    EXPECT_EQ(x509::validate_chain(view(chain_of({"leaf_notca", "notca", "root"})), today(), strict, &reason),
              validation_result::certificate_rejected);
    EXPECT_EQ(x509::validate_chain(view(chain_of({"leaf"})), today(), strict, &reason),
              validation_result::chain_error);
    EXPECT_EQ(x509::validate_chain(view(chain_of({"leaf", "inter", "root"})), today(20), strict, &reason),
              validation_result::certificate_rejected);
    EXPECT_EQ(x509::validate_chain(view(chain_of({"leaf", "impostor", "root"})), today(), strict, &reason),
              validation_result::certificate_rejected);
    EXPECT_EQ(x509::validate_chain(view(chain_of({"leaf", "inter", "root"})), today(), strict, &reason),
              validation_result::ok);
    EXPECT_EQ(x509::validate_chain(view(chain_of({"leaf_noks", "noks", "root"})), today(), strict, &reason),
              validation_result::certificate_rejected);
    pump.run_until_idle();

    std::vector<const krel::incident::entry*> ours;
    for (const auto& e : log.got)
        if (std::string(e->message.view()).find("Cannot validate certificate chain") != std::string::npos)
            ours.push_back(e.get());
    ASSERT_EQ(ours.size(), 5u);

    EXPECT_EQ(field(*ours[0], "Reason"), why::not_a_ca);
    EXPECT_EQ(ours[0]->level, static_cast<std::int32_t>(krel::incident::level::warning));
    EXPECT_EQ(field(*ours[0], "Version"), "2");
    EXPECT_EQ(field(*ours[0], "Basic Constraints CA"), "No");
    EXPECT_NE(field(*ours[0], "Certificate"), "<absent>");
    EXPECT_EQ(field(*ours[0], "Certificate XML").rfind("<Certificate>", 0), 0u);

    EXPECT_EQ(field(*ours[1], "Reason"), why::chain_empty);
    EXPECT_EQ(ours[1]->level, static_cast<std::int32_t>(krel::incident::level::debug));

    EXPECT_EQ(field(*ours[2], "Reason"), why::root_expired);
    EXPECT_NE(field(*ours[2], "Time"), "<absent>");
    EXPECT_NE(field(*ours[2], "Not Valid After"), "<absent>");

    EXPECT_EQ(field(*ours[3], "Reason"), why::bad_signature);
    EXPECT_NE(field(*ours[3], "Subject Certificate"), "<absent>");
    EXPECT_NE(field(*ours[3], "Issuer Certificate"), "<absent>");
    // The DER in Base64, in lines of 70 characters.
    const std::string text = field(*ours[3], "Subject Certificate");
    EXPECT_EQ(text.find('\n'), 70u);
    // The two dumps differ: one names the leaf, the other the certificate posing as its issuer.
    const std::string subject_xml = field(*ours[3], "Subject Certificate XML");
    const std::string issuer_xml = field(*ours[3], "Issuer Certificate XML");
    EXPECT_EQ(subject_xml.rfind("<Certificate>", 0), 0u);
    EXPECT_EQ(issuer_xml.rfind("<Certificate>", 0), 0u);
    EXPECT_NE(subject_xml, issuer_xml);

    EXPECT_EQ(field(*ours[4], "Reason"), why::no_key_cert_sign);
    const std::string usage = field(*ours[4], "Key Usage");
    EXPECT_NE(usage.find("<KeyUsage"), std::string::npos) << usage;
    EXPECT_EQ(usage.find("KeyCertSign"), std::string::npos) << usage;
}

// The RSASSA-PSS parameters (RFC 4055 section 3.1) of an openssl-made SHA-256 PSS signature, rewritten:
// forms the RSA layer cannot check are unsupported, broken encodings are malformed, and the defaults
// (SHA-1, salt 20) read but do not verify a SHA-256 signature.
TEST_F(x509_chain, pss_parameters) {
    using namespace x509_test;
    const std::string sha256 = oid(std::string("\x60\x86\x48\x01\x65\x03\x04\x02\x01", 9));
    const std::string sha1 = oid(std::string("\x2B\x0E\x03\x02\x1A", 5));
    const std::string md5 = oid(std::string("\x2A\x86\x48\x86\xF7\x0D\x02\x05", 8));
    const std::string mgf1 = oid(std::string("\x2A\x86\x48\x86\xF7\x0D\x01\x01\x08", 9));
    const std::string null_value("\x05\x00", 2);
    const auto hash = [&](const std::string& h) { return seq(h + null_value); };
    const auto field0 = [&](const std::string& h) { return tlv(0xA0, hash(h)); };
    const auto field1 = [&](const std::string& h) { return tlv(0xA1, seq(mgf1 + hash(h))); };
    const auto field2 = [&](unsigned char n) {
        return tlv(0xA2, tlv(0x02, std::string(1, static_cast<char>(n))));
    };
    const auto field3 = [&](unsigned char n) {
        return tlv(0xA3, tlv(0x02, std::string(1, static_cast<char>(n))));
    };
    const std::string usual = field0(sha256) + field1(sha256) + field2(32);

    const struct {
        const char* label;
        std::string parameters;
        std::int32_t status;
    } cases[] = {
        {"as signed", seq(usual), x509::signature_status::valid},
        {"with the trailer field", seq(usual + field3(1)), x509::signature_status::valid},
        {"absent: the defaults", "", x509::signature_status::invalid},
        {"empty sequence: the defaults", seq(""), x509::signature_status::invalid},
        {"SHA-1 throughout", seq(field0(sha1) + field1(sha1) + field2(20)), x509::signature_status::invalid},
        {"mask hash left at SHA-1", seq(field0(sha256) + field2(32)), x509::signature_status::unsupported},
        {"salt 0", seq(field0(sha256) + field1(sha256) + field2(0)), x509::signature_status::unsupported},
        {"trailer 2", seq(usual + field3(2)), x509::signature_status::unsupported},
        {"MD5", seq(field0(md5) + field1(md5) + field2(16)), x509::signature_status::unsupported},
        {"fields out of order", seq(field1(sha256) + field0(sha256) + field2(32)),
         x509::signature_status::malformed},
        {"field twice", seq(field0(sha256) + usual), x509::signature_status::malformed},
        {"field [4]", seq(usual + tlv(0xA4, tlv(0x02, "\x01"))), x509::signature_status::malformed},
        {"primitive field", seq(tlv(0x80, hash(sha256)) + field1(sha256) + field2(32)),
         x509::signature_status::malformed},
        {"bytes after the sequence", seq(usual) + null_value, x509::signature_status::malformed},
        {"hash with other parameters",
         seq(tlv(0xA0, seq(sha256 + tlv(0x04, ""))) + field1(sha256) + field2(32)),
         x509::signature_status::malformed},
        {"mask function not MGF1", seq(field0(sha256) + tlv(0xA1, seq(sha256 + hash(sha256))) + field2(32)),
         x509::signature_status::malformed},
    };
    const auto& signed_leaf = pki->get("rsa_pss");
    const auto& key = pki->get("rsa_inter").tbs.subject_public_key_info;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        x509::algorithm_identifier algorithm;
        algorithm.algorithm.append(signed_leaf.signature_algorithm.algorithm.view());
        algorithm.parameters.assign(bytes(c.parameters));
        EXPECT_EQ(x509::verify_certificate_signature(algorithm, signed_leaf.tbs_blob.view(),
                                                     signed_leaf.signature, key),
                  c.status);
    }
}

// ML-DSA signatures over a stand-in for the to-be-signed bytes, under a key made from a fixed seed.
TEST(x509_signatures, ml_dsa) {
    namespace ml_dsa = krel::public_key_cryptography::ml_dsa;
    static constexpr std::uint32_t id_ml_dsa_44[] = {2, 16, 840, 1, 101, 3, 4, 3, 17};
    static constexpr std::uint32_t id_ml_dsa_65[] = {2, 16, 840, 1, 101, 3, 4, 3, 18};
    std::string seed(32, '\0');
    for (std::size_t i = 0; i < seed.size(); ++i)
        seed[i] = static_cast<char>(i * 7 + 1);
    ml_dsa::key key;
    ASSERT_EQ(ml_dsa::key::from_seed(key, ml_dsa::parameter_sets::ml_dsa_65, x509_test::bytes(seed)), 0);
    const std::string data = "a to-be-signed certificate, as far as the signature is concerned";
    krel::sensitive_pod_buffer<unsigned char> signature;
    ASSERT_EQ(key.sign(signature, x509_test::bytes(data), krel::array_const_ref<unsigned char>()), 0);

    x509::subject_public_key_info issuer;
    issuer.algorithm.algorithm.append(id_ml_dsa_65);
    issuer.public_key.bytes.assign(key.public_key.view());
    std::string other_data = data;
    other_data[0] = 'A';

    const struct {
        const char* label;
        krel::array_const_ref<std::uint32_t> algorithm;
        std::string parameters;
        std::string signed_bytes;
        std::int32_t padding_bits;
        std::int32_t status;
    } cases[] = {
        {"valid", id_ml_dsa_65, "", data, 0, x509::signature_status::valid},
        {"other data", id_ml_dsa_65, "", other_data, 0, x509::signature_status::invalid},
        {"parameters present", id_ml_dsa_65, std::string("\x05\x00", 2), data, 0,
         x509::signature_status::malformed},
        {"other parameter set than the key's", id_ml_dsa_44, "", data, 0, x509::signature_status::malformed},
        {"padded bit string", id_ml_dsa_65, "", data, 1, x509::signature_status::malformed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        x509::algorithm_identifier algorithm;
        algorithm.algorithm.append(c.algorithm);
        algorithm.parameters.assign(x509_test::bytes(c.parameters));
        x509::bit_string sig;
        sig.padding_bits = c.padding_bits;
        sig.bytes.assign(signature.view());
        EXPECT_EQ(
            x509::verify_certificate_signature(algorithm, x509_test::bytes(c.signed_bytes), sig, issuer),
            c.status);
    }
}
