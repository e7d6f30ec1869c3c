// The server's suite choices: the choice rule over both preference orders, the filter over real RSA, EC
// and ML-DSA identities at TLS 1.2 and 1.3, and the text that names hosts with unusable certificates.

#include "command_test_support.h"
#include "crypto_test_support.h"
#include "krel_asn1_der.h"
#include "krel_ml_dsa_key.h"
#include "krel_pem.h"
#include "krel_protocol_tls_cipher_suite_choice.h"
#include "krel_public_key_info.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

using namespace krel_test;
namespace tls = krel::protocol::tls;
namespace pkc = krel::public_key_cryptography;

namespace {

using codes = std::vector<std::uint16_t>;

krel::array<tls::cipher_suite> suites(const codes& list) {
    krel::array<tls::cipher_suite> out;
    for (const std::uint16_t code : list)
        out.push_back(tls::cipher_suite::from_code(code));
    return out;
}

codes codes_of(krel::array_const_ref<tls::cipher_suite> list) {
    codes out;
    for (const tls::cipher_suite suite : list)
        out.push_back(suite.code());
    return out;
}

// ---- choose_cipher_suite

TEST(TlsCipherSuiteChoice, ChoosesByTheSumOfRanksWithTiesToTheServer) {
    struct {
        const char* what;
        codes own;
        codes peer;
        std::int32_t expected; // index into own; own.size() for none
    } const cases[] = {
        {"crossed preferences tie: the server's first", {0xC02F, 0xC030}, {0xC030, 0xC02F}, 0},
        {"one common suite, last of own", {0x009C, 0xC02F, 0xC030}, {0xC030}, 2},
        {"both first", {0x1301, 0x1302}, {0x1301, 0x1302}, 0},
        {"the client's first is far down the own list but still closer",
         {0x009C, 0xC02F, 0xC030},
         {0xC030, 0x1301, 0x1302, 0x009C},
         2},
        {"the server's first is offered only at the end",
         {0x009C, 0xC02B},
         {0xC02B, 0x1301, 0x1302, 0x009C},
         1},
        {"the server's first wins when the client's is as far",
         {0x009C, 0xC02B, 0xC02F},
         {0xC02F, 0x009C},
         0},
        {"uncommon suites around the common one", {0x002F, 0x0035, 0xC02B}, {0x1301, 0xC02B, 0x1302}, 2},
        {"a repeated offer counts at its first place", {0xC02F, 0xC030}, {0xC030, 0xC030, 0xC02F}, 1},
        {"a repeated own suite counts at its first place", {0xC02F, 0xC02F, 0xC030}, {0xC030}, 2},
        {"empty peer list", {0xC02F, 0xC030, 0x009C}, {}, 3},
        {"empty own list", {}, {0xC02F}, 0},
        {"both empty", {}, {}, 0},
        {"nothing in common", {0xC02F, 0xC030}, {0x1301, 0x009C}, 2},
        {"codes match on both bytes, not on one", {0xC02F, 0xC030}, {0x2FC0, 0xC000, 0x002F}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto own = suites(c.own);
        const auto peer = suites(c.peer);
        EXPECT_EQ(tls::choose_cipher_suite(own.view(), peer.view()), c.expected);
    }
}

// ---- Identities

// A certificate with its key, as PEM, made by the openssl command; the ML-DSA identity pairs an ML-DSA
// key (PKCS#8, seed form) with the RSA certificate, since the key is not compared with the leaf.
struct identities {
    krel::shared_ptr<tls::private_certificate> rsa;
    krel::shared_ptr<tls::private_certificate> ec;
    krel::shared_ptr<tls::private_certificate> mldsa;
    // A certificate without its key.
    krel::shared_ptr<tls::private_certificate> certificate_only;
};

krel::shared_ptr<const pkc::pem::binary_data> decode_pem(const std::string& text) {
    auto data = krel::make_shared<pkc::pem::binary_data>();
    pkc::pem::decode(*data, krel::string_ref(text.data(), std::int32_t(text.size())));
    return data;
}

krel::shared_ptr<tls::private_certificate> load(const std::string& pem) {
    auto certificate = krel::make_shared<tls::private_certificate>();
    certificate->load(decode_pem(pem));
    return certificate;
}

krel::string kstring(krel::array_const_ref<unsigned char> b) {
    krel::string s;
    s.append(krel::array_const_ref<char>(reinterpret_cast<const char*>(b.data()), b.size()));
    return s;
}

std::string make_identity(temp_folder& folder, const std::string& name, const std::string& key_options) {
    const std::string dir = folder.path(name);
    const auto made = run_command("mkdir -p " + shell_quote(dir) + " && cd " + shell_quote(dir) +
                                  " && openssl req -x509 -new -nodes " + key_options +
                                  " -keyout key.pem -subj /CN=" + name + " -days 30 -out cert.pem 2>&1");
    EXPECT_EQ(made.status, 0) << name << ": " << made.output;
    return read_file(dir + "/cert.pem") + read_file(dir + "/key.pem");
}

// Made once for the run and never destroyed: the keys' protected buffers must not outlive their
// process-wide registry at exit.
const identities& ids() {
    static const identities* all = [] {
        auto* made = new identities();
        temp_folder folder;
        const std::string rsa_pem = make_identity(folder, "rsa", "-newkey rsa:2048");
        const std::string ec_pem = make_identity(folder, "ec", "-newkey ec -pkeyopt ec_paramgen_curve:P-256");
        made->rsa = load(rsa_pem);
        made->ec = load(ec_pem);
        made->certificate_only = load(rsa_pem.substr(0, rsa_pem.find("-----BEGIN PRIVATE KEY")));

        bytes seed(32);
        for (std::size_t i = 0; i < seed.size(); ++i)
            seed[i] = static_cast<unsigned char>(0x40 + 3 * i);
        pkc::private_key_info info;
        info.algorithm.algorithm = krel::array<std::uint32_t>{2, 16, 840, 1, 101, 3, 4, 3, 18}; // ML-DSA-65
        krel::array<unsigned char> seed_form;
        krel::der::write_element(seed_form, krel::der::tag::context(0), view(seed));
        info.private_key.assign(seed_form.view());
        krel::array<unsigned char> pkcs8;
        info.encode(pkcs8);
        krel::array<tls::pem_block> blocks;
        blocks.push_back(tls::pem_block{krel::string("CERTIFICATE"), made->rsa->chain[0]});
        blocks.push_back(tls::pem_block{krel::string("PRIVATE KEY"), kstring(pkcs8.view())});
        made->mldsa = krel::make_shared<tls::private_certificate>();
        made->mldsa->assign_pem(blocks.view());
        return made;
    }();
    return *all;
}

TEST(TlsCipherSuiteChoice, IdentitiesCarryTheExpectedKeys) {
    const identities& all = ids();
    struct {
        const char* what;
        const tls::private_certificate& certificate;
        bool usable, rsa, ec, mldsa;
    } const cases[] = {
        {"rsa", *all.rsa, true, true, false, false},
        {"ec", *all.ec, true, false, true, false},
        {"mldsa", *all.mldsa, true, false, false, true},
        {"certificate only", *all.certificate_only, false, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.certificate.is_usable(), c.usable);
        EXPECT_EQ(c.certificate.has_rsa_key, c.rsa);
        EXPECT_EQ(c.certificate.has_ec_key, c.ec);
        EXPECT_EQ(c.certificate.has_mldsa_key, c.mldsa);
    }
}

// ---- filter_cipher_suites

enum class identity_kind { rsa, ec, mldsa };

const tls::private_certificate& identity_of(identity_kind kind) {
    switch (kind) {
    case identity_kind::rsa:
        return *ids().rsa;
    case identity_kind::ec:
        return *ids().ec;
    case identity_kind::mldsa:
        break;
    }
    return *ids().mldsa;
}

TEST(TlsCipherSuiteChoice, FilterKeepsWhatTheCertificateServesAtTheVersion) {
    // 0x002F RSA AES-128-CBC, 0x0033 DHE_RSA AES-128-CBC, 0x009C RSA AES-128-GCM, 0xC009 and 0xC00A
    // ECDHE_ECDSA AES-128-CBC and AES-256-CBC, 0xC013 ECDHE_RSA AES-128-CBC, 0xC02B and 0xC02C ECDHE_ECDSA
    // AES-128-GCM and AES-256-GCM, 0xC02F ECDHE_RSA AES-128-GCM, 0x003C, 0xC023 and 0xC027 the SHA-256
    // MAC suites of RSA, ECDHE_ECDSA and ECDHE_RSA, 0x1301 and 0x1302 the TLS 1.3 suites, 0x0A0A a code
    // outside the table.
    struct {
        const char* what;
        identity_kind identity;
        tls::protocol_version version;
        codes list;
        codes kept;
    } const cases[] = {
        {"EC key at 1.2: only ECDSA suites",
         identity_kind::ec,
         tls::tls_1_2,
         {0xC02F, 0xC02B, 0x009C},
         {0xC02B}},
        {"EC key at 1.2, every key exchange",
         identity_kind::ec,
         tls::tls_1_2,
         {0x002F, 0x0033, 0xC009, 0xC013, 0xC02B, 0x1301},
         {0xC009, 0xC02B, 0x1301}},
        {"RSA key at 1.2: RSA, DHE_RSA and ECDHE_RSA, order kept",
         identity_kind::rsa,
         tls::tls_1_2,
         {0xC02B, 0xC02F, 0x009C, 0xC009, 0x0033, 0x002F, 0xC013},
         {0xC02F, 0x009C, 0x0033, 0x002F, 0xC013}},
        {"RSA key at 1.3: no suite without HKDF",
         identity_kind::rsa,
         tls::tls_1_3,
         {0x1301, 0x002F, 0x1302},
         {0x1301, 0x1302}},
        {"RSA key at 1.3: GCM suites of its key exchange stay",
         identity_kind::rsa,
         tls::tls_1_3,
         {0xC02B, 0xC02F, 0x009C, 0xC013, 0x1302},
         {0xC02F, 0x009C, 0x1302}},
        {"EC key at 1.3",
         identity_kind::ec,
         tls::tls_1_3,
         {0xC02F, 0x1301, 0xC009, 0xC02B},
         {0x1301, 0xC02B}},
        {"RSA key at 1.1 (DTLS 1.0): only the suites of the MD5/SHA-1 PRF",
         identity_kind::rsa,
         tls::tls_1_1,
         {0xC02F, 0x009C, 0xC027, 0x003C, 0xC013, 0x0033, 0x1301, 0x002F},
         {0xC013, 0x0033, 0x002F}},
        {"EC key at 1.1: GCM and SHA-256 MAC suites dropped, order kept",
         identity_kind::ec,
         tls::tls_1_1,
         {0xC02C, 0xC00A, 0xC02B, 0xC023, 0xC009},
         {0xC00A, 0xC009}},
        {"ML-DSA key at 1.2: nothing",
         identity_kind::mldsa,
         tls::tls_1_2,
         {0x1301, 0xC02B, 0xC02F, 0x009C, 0x002F},
         {}},
        {"ML-DSA key at 1.1: nothing", identity_kind::mldsa, tls::tls_1_1, {0x1301, 0x002F}, {}},
        {"ML-DSA key at 1.3: the TLS 1.3 suites",
         identity_kind::mldsa,
         tls::tls_1_3,
         {0xC02B, 0x1301, 0xC02F, 0x1302},
         {0x1301, 0x1302}},
        {"a code outside the table has no key exchange: kept below 1.3",
         identity_kind::rsa,
         tls::tls_1_2,
         {0x0A0A, 0x002F},
         {0x0A0A, 0x002F}},
        {"a code outside the table has no HKDF: dropped from 1.3 on",
         identity_kind::rsa,
         tls::tls_1_3,
         {0x0A0A, 0x1301},
         {0x1301}},
        {"empty list", identity_kind::rsa, tls::tls_1_3, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto list = suites(c.list);
        const std::int32_t kept =
            tls::filter_cipher_suites(list.mutable_view(), identity_of(c.identity), c.version);
        ASSERT_EQ(kept, static_cast<std::int32_t>(c.kept.size()));
        EXPECT_EQ(codes_of(list.view().sub(0, kept)), c.kept);
        // The dropped codes fill the rest: the list is still the same codes, none lost or doubled.
        codes all = codes_of(list.view());
        codes given = c.list;
        std::sort(all.begin(), all.end());
        std::sort(given.begin(), given.end());
        EXPECT_EQ(all, given);
    }
}

TEST(TlsCipherSuiteChoice, FilterThenChooseAnswersTheOffer) {
    // The server's configured order, filtered for its EC certificate at TLS 1.2, then matched against an
    // offer that prefers an RSA suite the server cannot serve.
    auto own = suites({0xC02F, 0xC02B, 0x009C, 0xC009});
    const std::int32_t kept = tls::filter_cipher_suites(own.mutable_view(), *ids().ec, tls::tls_1_2);
    own.resize(kept);
    const auto offer = suites({0xC02F, 0xC009, 0xC02B});
    const std::int32_t chosen = tls::choose_cipher_suite(own.view(), offer.view());
    ASSERT_LT(chosen, own.size());
    EXPECT_EQ(own[chosen].code(), 0xC02B);
}

// ---- list_unusable_hosts

TEST(TlsCipherSuiteChoice, ListsUnusableHostsLastFirst) {
    enum class cert { rsa, ec, key_missing, empty_record, none };
    auto certificate_of = [](cert c) -> krel::shared_ptr<tls::private_certificate> {
        switch (c) {
        case cert::rsa:
            return ids().rsa;
        case cert::ec:
            return ids().ec;
        case cert::key_missing:
            return ids().certificate_only;
        case cert::empty_record:
            return krel::make_shared<tls::private_certificate>();
        case cert::none:
            break;
        }
        return {};
    };
    struct host {
        const char* name;
        cert certificate;
    };
    struct {
        const char* what;
        std::vector<host> hosts;
        const char* text_before;
        const char* text_after;
        std::int32_t count;
    } const cases[] = {
        {"no hosts", {}, "", "", 0},
        {"all usable", {{"a.example", cert::rsa}, {"b.example", cert::ec}}, "", "", 0},
        {"one unusable", {{"a.example", cert::rsa}, {"b.example", cert::key_missing}}, "", "b.example", 1},
        {"from the last to the first",
         {{"a.example", cert::key_missing}, {"b.example", cert::rsa}, {"c.example", cert::empty_record}},
         "",
         "c.example\na.example",
         2},
        {"appended after earlier text",
         {{"a.example", cert::key_missing}, {"b.example", cert::key_missing}},
         "Hosts:",
         "Hosts:\nb.example\na.example",
         2},
        {"an entry without a certificate",
         {{"a.example", cert::none}, {"b.example", cert::ec}},
         "",
         "a.example",
         1},
        {"an empty name adds no separator to an empty text",
         {{"a.example", cert::key_missing}, {"", cert::key_missing}},
         "",
         "a.example",
         2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        krel::array<tls::host_entry> hosts;
        for (const host& h : c.hosts)
            hosts.push_back(tls::host_entry{krel::string(h.name), certificate_of(h.certificate)});
        krel::string text(c.text_before);
        EXPECT_EQ(tls::list_unusable_hosts(hosts.view(), text), c.count);
        EXPECT_EQ(std::string(text.view().begin(), text.view().end()), c.text_after);
    }
}

} // namespace
