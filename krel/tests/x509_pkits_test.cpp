// The NIST Public Key Interoperability Test Suite (PKITS, 2011 certificates) as found in Debian's
// python3-cryptography-vectors, run through validate_chain. Each test of the suite's sections 4.1 to
// 4.16 is listed with its certification path and the outcome the suite's document gives; tests that
// need what this verifier leaves out by design (revocation lists, certificate policies, DSA keys,
// name constraints on other forms than DNS names) are listed as not applicable with the reason and are
// never run. Where the verifier's own rules give another outcome than RFC 5280 (names chain only
// when byte-identical), the case states the verifier's outcome and why.
//
// The suite's trust anchor is the "Trust Anchor Root Certificate"; validation time 2015-06-01 12:00 UTC,
// inside every valid certificate's window. A missing file fails the test.

#include "krel_x509_verification.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "command_test_support.h"
#include "fuzz_seed_support.h"
#include "x509_test_support.h"

namespace x509 = krel::public_key_cryptography::x509;
namespace why = x509::validation_reason;

namespace {

const char* const pkits_folder = "/usr/lib/python3/dist-packages/cryptography_vectors/x509/PKITS_data/certs/";

enum class applies {
    yes,     // run; the expected outcome is the suite's
    settled, // run; the expected outcome is the verifier's own, which differs from the suite's
    no,      // not run; `note` says why
};

struct pkits_case {
    const char* section;
    std::string test;
    // End entity first, then each issuer up to (not including) the trust anchor; file names without
    // ".crt". Empty for tests not run.
    std::vector<const char*> path;
    // The reason validate_chain gives; null when the path is valid.
    const char* refused;
    applies kind;
    const char* note;
};

constexpr const char* no_crl = "needs revocation lists, which the verifier does not process";
constexpr const char* no_policies = "needs certificate policy processing, which the verifier does not do";
constexpr const char* no_dsa = "DSA signatures are not supported";
constexpr const char* no_dn_nc =
    "directoryName and rfc822Name constraints are not processed (refused when critical)";
constexpr const char* no_uri_nc = "URI name constraints are not processed (refused when critical)";
constexpr const char* byte_names =
    "names chain only when byte-identical (no case, white-space or string-type folding); RFC 5280 says valid";

std::vector<pkits_case> make_cases() {
    std::vector<pkits_case> c = {
        // 4.1 Signature verification
        {"4.1", "4.1.1", {"ValidCertificatePathTest1EE", "GoodCACert"}, nullptr, applies::yes, ""},
        {"4.1",
         "4.1.2",
         {"InvalidCASignatureTest2EE", "BadSignedCACert"},
         why::bad_signature,
         applies::yes,
         ""},
        {"4.1", "4.1.3", {"InvalidEESignatureTest3EE", "GoodCACert"}, why::bad_signature, applies::yes, ""},
        {"4.1", "4.1.4", {}, nullptr, applies::no, no_dsa},
        {"4.1", "4.1.5", {}, nullptr, applies::no, no_dsa},
        {"4.1", "4.1.6", {}, nullptr, applies::no, no_dsa},
        // 4.2 Validity periods
        {"4.2",
         "4.2.1",
         {"InvalidCAnotBeforeDateTest1EE", "BadnotBeforeDateCACert"},
         why::not_yet_valid,
         applies::yes,
         ""},
        {"4.2",
         "4.2.2",
         {"InvalidEEnotBeforeDateTest2EE", "GoodCACert"},
         why::not_yet_valid,
         applies::yes,
         ""},
        {"4.2", "4.2.3", {"Validpre2000UTCnotBeforeDateTest3EE", "GoodCACert"}, nullptr, applies::yes, ""},
        {"4.2",
         "4.2.4",
         {"ValidGeneralizedTimenotBeforeDateTest4EE", "GoodCACert"},
         nullptr,
         applies::yes,
         ""},
        {"4.2",
         "4.2.5",
         {"InvalidCAnotAfterDateTest5EE", "BadnotAfterDateCACert"},
         why::expired,
         applies::yes,
         ""},
        {"4.2", "4.2.6", {"InvalidEEnotAfterDateTest6EE", "GoodCACert"}, why::expired, applies::yes, ""},
        {"4.2",
         "4.2.7",
         {"Invalidpre2000UTCEEnotAfterDateTest7EE", "GoodCACert"},
         why::expired,
         applies::yes,
         ""},
        {"4.2",
         "4.2.8",
         {"ValidGeneralizedTimenotAfterDateTest8EE", "GoodCACert"},
         nullptr,
         applies::yes,
         ""},
        // 4.3 Verifying name chaining
        {"4.3",
         "4.3.1",
         {"InvalidNameChainingTest1EE", "GoodCACert"},
         why::names_do_not_chain,
         applies::yes,
         ""},
        {"4.3",
         "4.3.2",
         {"InvalidNameChainingOrderTest2EE", "NameOrderingCACert"},
         why::names_do_not_chain,
         applies::yes,
         ""},
        {"4.3",
         "4.3.3",
         {"ValidNameChainingWhitespaceTest3EE", "GoodCACert"},
         why::names_do_not_chain,
         applies::settled,
         byte_names},
        {"4.3",
         "4.3.4",
         {"ValidNameChainingWhitespaceTest4EE", "GoodCACert"},
         why::names_do_not_chain,
         applies::settled,
         byte_names},
        {"4.3",
         "4.3.5",
         {"ValidNameChainingCapitalizationTest5EE", "GoodCACert"},
         why::names_do_not_chain,
         applies::settled,
         byte_names},
        {"4.3", "4.3.6", {"ValidNameUIDsTest6EE", "UIDCACert"}, nullptr, applies::yes, ""},
        {"4.3",
         "4.3.7",
         {"ValidRFC3280MandatoryAttributeTypesTest7EE", "RFC3280MandatoryAttributeTypesCACert"},
         nullptr,
         applies::yes,
         ""},
        {"4.3",
         "4.3.8",
         {"ValidRFC3280OptionalAttributeTypesTest8EE", "RFC3280OptionalAttributeTypesCACert"},
         nullptr,
         applies::yes,
         ""},
        {"4.3",
         "4.3.9",
         {"ValidUTF8StringEncodedNamesTest9EE", "UTF8StringEncodedNamesCACert"},
         nullptr,
         applies::yes,
         ""},
        {"4.3",
         "4.3.10",
         {"ValidRolloverfromPrintableStringtoUTF8StringTest10EE",
          "RolloverfromPrintableStringtoUTF8StringCACert"},
         why::names_do_not_chain,
         applies::settled,
         byte_names},
        {"4.3",
         "4.3.11",
         {"ValidUTF8StringCaseInsensitiveMatchTest11EE", "UTF8StringCaseInsensitiveMatchCACert"},
         why::names_do_not_chain,
         applies::settled,
         byte_names},
        // 4.5 Verifying paths with self-issued certificates
        {"4.5",
         "4.5.1",
         {"ValidBasicSelfIssuedOldWithNewTest1EE", "BasicSelfIssuedNewKeyOldWithNewCACert",
          "BasicSelfIssuedNewKeyCACert"},
         nullptr,
         applies::yes,
         ""},
        {"4.5", "4.5.2", {}, nullptr, applies::no, no_crl},
        {"4.5",
         "4.5.3",
         {"ValidBasicSelfIssuedNewWithOldTest3EE", "BasicSelfIssuedOldKeyNewWithOldCACert",
          "BasicSelfIssuedOldKeyCACert"},
         nullptr,
         applies::yes,
         ""},
        {"4.5",
         "4.5.4",
         {"ValidBasicSelfIssuedNewWithOldTest4EE", "BasicSelfIssuedOldKeyCACert"},
         nullptr,
         applies::yes,
         ""},
        {"4.5", "4.5.5", {}, nullptr, applies::no, no_crl},
        {"4.5",
         "4.5.6",
         {"ValidBasicSelfIssuedCRLSigningKeyTest6EE", "BasicSelfIssuedCRLSigningKeyCACert"},
         nullptr,
         applies::yes,
         ""},
        {"4.5", "4.5.7", {}, nullptr, applies::no, no_crl},
        {"4.5",
         "4.5.8",
         {"InvalidBasicSelfIssuedCRLSigningKeyTest8EE", "BasicSelfIssuedCRLSigningKeyCRLCert",
          "BasicSelfIssuedCRLSigningKeyCACert"},
         why::not_a_ca,
         applies::yes,
         ""},
        // 4.6 Verifying basic constraints
        {"4.6",
         "4.6.1",
         {"InvalidMissingbasicConstraintsTest1EE", "MissingbasicConstraintsCACert"},
         why::not_a_ca,
         applies::yes,
         ""},
        {"4.6",
         "4.6.2",
         {"InvalidcAFalseTest2EE", "basicConstraintsCriticalcAFalseCACert"},
         why::not_a_ca,
         applies::yes,
         ""},
        {"4.6",
         "4.6.3",
         {"InvalidcAFalseTest3EE", "basicConstraintsNotCriticalcAFalseCACert"},
         why::not_a_ca,
         applies::yes,
         ""},
        {"4.6",
         "4.6.4",
         {"ValidbasicConstraintsNotCriticalTest4EE", "basicConstraintsNotCriticalCACert"},
         nullptr,
         applies::yes,
         ""},
        {"4.6",
         "4.6.5",
         {"InvalidpathLenConstraintTest5EE", "pathLenConstraint0subCACert", "pathLenConstraint0CACert"},
         why::path_too_long,
         applies::yes,
         ""},
        {"4.6",
         "4.6.6",
         {"InvalidpathLenConstraintTest6EE", "pathLenConstraint0subCACert", "pathLenConstraint0CACert"},
         why::path_too_long,
         applies::yes,
         ""},
        {"4.6",
         "4.6.7",
         {"ValidpathLenConstraintTest7EE", "pathLenConstraint0CACert"},
         nullptr,
         applies::yes,
         ""},
        {"4.6",
         "4.6.8",
         {"ValidpathLenConstraintTest8EE", "pathLenConstraint0CACert"},
         nullptr,
         applies::yes,
         ""},
        {"4.6",
         "4.6.9",
         {"InvalidpathLenConstraintTest9EE", "pathLenConstraint6subsubCA00Cert",
          "pathLenConstraint6subCA0Cert", "pathLenConstraint6CACert"},
         why::path_too_long,
         applies::yes,
         ""},
        {"4.6",
         "4.6.10",
         {"InvalidpathLenConstraintTest10EE", "pathLenConstraint6subsubCA00Cert",
          "pathLenConstraint6subCA0Cert", "pathLenConstraint6CACert"},
         why::path_too_long,
         applies::yes,
         ""},
        {"4.6",
         "4.6.11",
         {"InvalidpathLenConstraintTest11EE", "pathLenConstraint6subsubsubCA11XCert",
          "pathLenConstraint6subsubCA11Cert", "pathLenConstraint6subCA1Cert", "pathLenConstraint6CACert"},
         why::path_too_long,
         applies::yes,
         ""},
        {"4.6",
         "4.6.12",
         {"InvalidpathLenConstraintTest12EE", "pathLenConstraint6subsubsubCA11XCert",
          "pathLenConstraint6subsubCA11Cert", "pathLenConstraint6subCA1Cert", "pathLenConstraint6CACert"},
         why::path_too_long,
         applies::yes,
         ""},
        {"4.6",
         "4.6.13",
         {"ValidpathLenConstraintTest13EE", "pathLenConstraint6subsubsubCA41XCert",
          "pathLenConstraint6subsubCA41Cert", "pathLenConstraint6subCA4Cert", "pathLenConstraint6CACert"},
         nullptr,
         applies::yes,
         ""},
        {"4.6",
         "4.6.14",
         {"ValidpathLenConstraintTest14EE", "pathLenConstraint6subsubsubCA41XCert",
          "pathLenConstraint6subsubCA41Cert", "pathLenConstraint6subCA4Cert", "pathLenConstraint6CACert"},
         nullptr,
         applies::yes,
         ""},
        {"4.6",
         "4.6.15",
         {"ValidSelfIssuedpathLenConstraintTest15EE", "pathLenConstraint0SelfIssuedCACert",
          "pathLenConstraint0CACert"},
         nullptr,
         applies::yes,
         ""},
        {"4.6",
         "4.6.16",
         {"InvalidSelfIssuedpathLenConstraintTest16EE", "pathLenConstraint0subCA2Cert",
          "pathLenConstraint0SelfIssuedCACert", "pathLenConstraint0CACert"},
         why::path_too_long,
         applies::yes,
         ""},
        {"4.6",
         "4.6.17",
         {"ValidSelfIssuedpathLenConstraintTest17EE", "pathLenConstraint1SelfIssuedsubCACert",
          "pathLenConstraint1subCACert", "pathLenConstraint1SelfIssuedCACert", "pathLenConstraint1CACert"},
         nullptr,
         applies::yes,
         ""},
        // 4.7 Key usage
        {"4.7",
         "4.7.1",
         {"InvalidkeyUsageCriticalkeyCertSignFalseTest1EE", "keyUsageCriticalkeyCertSignFalseCACert"},
         why::no_key_cert_sign,
         applies::yes,
         ""},
        {"4.7",
         "4.7.2",
         {"InvalidkeyUsageNotCriticalkeyCertSignFalseTest2EE", "keyUsageNotCriticalkeyCertSignFalseCACert"},
         why::no_key_cert_sign,
         applies::yes,
         ""},
        {"4.7",
         "4.7.3",
         {"ValidkeyUsageNotCriticalTest3EE", "keyUsageNotCriticalCACert"},
         nullptr,
         applies::yes,
         ""},
        {"4.7", "4.7.4", {}, nullptr, applies::no, no_crl},
        {"4.7", "4.7.5", {}, nullptr, applies::no, no_crl},
        // 4.13 Name constraints: the DNS-name tests
        {"4.13",
         "4.13.30",
         {"ValidDNSnameConstraintsTest30EE", "nameConstraintsDNS1CACert"},
         nullptr,
         applies::yes,
         ""},
        {"4.13",
         "4.13.31",
         {"InvalidDNSnameConstraintsTest31EE", "nameConstraintsDNS1CACert"},
         why::name_constraint_violated,
         applies::yes,
         ""},
        {"4.13",
         "4.13.32",
         {"ValidDNSnameConstraintsTest32EE", "nameConstraintsDNS2CACert"},
         nullptr,
         applies::yes,
         ""},
        {"4.13",
         "4.13.33",
         {"InvalidDNSnameConstraintsTest33EE", "nameConstraintsDNS2CACert"},
         why::name_constraint_violated,
         applies::yes,
         ""},
        {"4.13",
         "4.13.38",
         {"InvalidDNSnameConstraintsTest38EE", "nameConstraintsDNS1CACert"},
         why::name_constraint_violated,
         applies::yes,
         ""},
        // 4.16 Private certificate extensions
        {"4.16", "4.16.1", {"ValidUnknownNotCriticalCertificateExtensionTest1EE"}, nullptr, applies::yes, ""},
        {"4.16",
         "4.16.2",
         {"InvalidUnknownCriticalCertificateExtensionTest2EE"},
         why::end_entity_critical_extensions,
         applies::yes,
         ""},
    };
    // Whole sections and ranges that are not run.
    const struct {
        const char* section;
        int first;
        int last;
        const char* note;
    } not_run[] = {
        {"4.4", 1, 21, no_crl},       {"4.8", 1, 20, no_policies},  {"4.9", 1, 8, no_policies},
        {"4.10", 1, 14, no_policies}, {"4.11", 1, 11, no_policies}, {"4.12", 1, 10, no_policies},
        {"4.13", 1, 29, no_dn_nc},    {"4.13", 34, 37, no_uri_nc},  {"4.14", 1, 35, no_crl},
        {"4.15", 1, 10, no_crl},
    };
    for (const auto& r : not_run)
        for (int i = r.first; i <= r.last; ++i)
            c.push_back({r.section,
                         std::string(r.section) + "." + std::to_string(i),
                         {},
                         nullptr,
                         applies::no,
                         r.note});
    return c;
}

std::string load(const std::string& name) {
    const std::string path = std::string(pkits_folder) + name + ".crt";
    EXPECT_TRUE(krel_test::file_exists(path)) << "missing " << path;
    return krel_test::read_file(path);
}

bool decode(const std::string& der, x509::certificate& out) {
    krel::der::cursor content, rest;
    return krel::der::read_element(krel::der::tag::sequence, x509_test::bytes(der), content, rest) &&
           out.parse_content(krel::der::tag::sequence, content);
}

} // namespace

TEST(x509_pkits, certification_paths) {
    const krel::time::parts now{2015, 6, 1, 12, 0, 0, 0};
    const std::string anchor_der = load("TrustAnchorRootCertificate");
    x509::certificate anchor;
    ASSERT_TRUE(decode(anchor_der, anchor));

    struct tally {
        int passed = 0;
        int run = 0;
        int settled = 0;
        int not_applicable = 0;
    };
    std::map<std::string, tally> sections;
    // Per section and reason, the tests not run (or run by the verifier's own rules).
    std::map<std::pair<std::string, std::string>, std::string> notes;
    for (const pkits_case& c : make_cases()) {
        SCOPED_TRACE(c.test);
        tally& t = sections[c.section];
        if (c.kind == applies::no) {
            ++t.not_applicable;
            std::string& tests = notes[{c.section, std::string("not applicable: ") + c.note}];
            tests += (tests.empty() ? "" : " ") + c.test;
            continue;
        }
        ++t.run;
        if (c.kind == applies::settled) {
            ++t.settled;
            std::string& tests = notes[{c.section, std::string("run by the verifier's rules: ") + c.note}];
            tests += (tests.empty() ? "" : " ") + c.test;
        }
        std::vector<std::unique_ptr<x509::certificate>> held;
        std::vector<const x509::certificate*> chain;
        std::string seed; // the end entity and its issuer, then the anchor
        bool decoded = true;
        for (const char* name : c.path) {
            const std::string der = load(name);
            if (chain.size() < 2)
                seed += der;
            held.push_back(std::make_unique<x509::certificate>());
            decoded = decode(der, *held.back()) && decoded;
            chain.push_back(held.back().get());
        }
        record_fuzz_seed("chain_fuzz", seed + anchor_der);
        chain.push_back(&anchor);
        const char* reason = nullptr;
        const bool valid =
            decoded && x509::validate_chain(krel::array_const_ref<const x509::certificate*>(
                                                chain.data(), static_cast<std::int32_t>(chain.size())),
                                            now, x509::validation_policy{true, false},
                                            &reason) == x509::validation_result::ok;
        EXPECT_TRUE(decoded) << "a certificate does not decode";
        EXPECT_EQ(valid, c.refused == nullptr) << (reason ? reason : "");
        if (c.refused) {
            EXPECT_STREQ(reason, c.refused);
        }
        if (valid == (c.refused == nullptr) && (valid || std::strcmp(reason, c.refused) == 0))
            ++t.passed;
    }

    std::printf("PKITS, by section: passed / run (of which by the verifier's own rules), not applicable\n");
    for (const auto& [section, t] : sections)
        std::printf("  %-5s %2d / %2d (%d)  n/a %2d\n", section.c_str(), t.passed, t.run, t.settled,
                    t.not_applicable);
    for (const auto& [key, tests] : notes)
        std::printf("  %s %s\n    %s\n", key.first.c_str(), key.second.c_str(), tests.c_str());
}
