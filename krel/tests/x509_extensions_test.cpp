#include "krel_x509_extensions.h"

#include <gtest/gtest.h>

#include <string>

#include "fuzz_seed_support.h"
#include "krel_exception.h"
#include "x509_test_support.h"

namespace x509 = krel::public_key_cryptography::x509;
using namespace x509_test;

namespace {

// Extension identifiers under 2.5.29.
std::string id_ce(unsigned char last) {
    return oid(std::string("\x55\x1D", 2) + static_cast<char>(last));
}
const std::string aki_oid = id_ce(35);
const std::string ski_oid = id_ce(14);
const std::string ku_oid = id_ce(15);
const std::string san_oid = id_ce(17);
const std::string bc_oid = id_ce(19);
const std::string nc_oid = id_ce(30);
const std::string pc_oid = id_ce(36);
const std::string eku_oid = id_ce(37);
const std::string iap_oid = id_ce(54);
const std::string critical = std::string("\x01\x01\xFF", 3);

std::string ext(const std::string& type, const std::string& value, bool is_critical = false) {
    return seq(type + (is_critical ? critical : std::string()) + tlv(0x04, value));
}

std::string b(const char* text, std::size_t n) {
    return std::string(text, n);
}

bool decode(const std::string& content, x509::extensions& out) {
    record_fuzz_seed("x509_fuzz", fuzz_prefix(fuzz_seed::x509_extensions), content);
    return out.decode(bytes(content));
}

std::string encode(const x509::extensions& e) {
    krel::array<unsigned char> out;
    e.encode(out);
    return str(out.view());
}

const std::uint32_t tenth_arc[] = {1, 3, 6, 1, 5, 5, 7, 3, 1, 1};

} // namespace

TEST(X509Extensions, RefusedFields) {
    const struct {
        const char* name;
        std::string content;
    } cases[] = {
        {"empty Extensions", ""},
        {"critical flag of two bytes", seq(bc_oid + b("\x01\x02\x00\xFF", 4) + tlv(0x04, seq("")))},
        {"critical flag 01", seq(bc_oid + b("\x01\x01\x01", 3) + tlv(0x04, seq("")))},
        {"critical flag 80", seq(bc_oid + b("\x01\x01\x80", 3) + tlv(0x04, seq("")))},
        {"BasicConstraints twice", ext(bc_oid, seq("")) + ext(bc_oid, seq(critical), true)},
        {"an unknown extension twice", ext(oid("\x2B\x06\x01\x05\x05\x07\x01\x01"), seq("")) +
                                           ext(ski_oid, tlv(0x04, "\xAA")) +
                                           ext(oid("\x2B\x06\x01\x05\x05\x07\x01\x01"), seq(""))},
        {"element after the value", seq(bc_oid + tlv(0x04, seq("")) + tlv(0x04, ""))},
        {"value not an OCTET STRING", seq(bc_oid + seq(""))},
        {"no identifier", seq(tlv(0x04, seq("")))},
        {"element not a SEQUENCE", tlv(0x31, bc_oid + tlv(0x04, seq("")))},
        {"cut short", b("\x30\x05\x06\x03\x55\x1D", 6)},
        {"long-form length below 128", b("\x30\x81\x09", 3) + bc_oid + tlv(0x04, seq(""))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        x509::extensions e;
        e.others.emplace_back().critical = true;
        EXPECT_FALSE(decode(c.content, e));
        ASSERT_EQ(e.others.size(), 1);
        EXPECT_TRUE(e.others[0].critical);
        EXPECT_FALSE(e.basic_constraints.has_value());
    }
}

TEST(X509Extensions, KnownValues) {
    // Each case: one extension; taken (into its slot) or left among the others.
    const struct {
        const char* name;
        std::string extension;
        bool taken;
        std::string written = {}; // when it differs from the extension
    } cases[] = {
        {"AKI with all three fields",
         ext(aki_oid, seq(tlv(0x80, "\x01\x02") + tlv(0xA1, tlv(0xA4, seq(""))) + tlv(0x82, "\x05"))), true,
         ext(aki_oid, seq(tlv(0x80, "\x01\x02") + tlv(0x82, "\x05")))},
        {"AKI empty", ext(aki_oid, seq("")), true},
        {"AKI fields out of order", ext(aki_oid, seq(tlv(0x82, "\x05") + tlv(0x80, "\x01"))), false},
        {"AKI with a stray element", ext(aki_oid, seq(tlv(0x80, "\x01") + tlv(0x04, ""))), false},
        {"AKI followed by stray bytes", ext(aki_oid, seq("") + b("\x00", 1)), false},
        {"AKI key identifier with a long-form length", ext(aki_oid, seq(b("\x80\x81\x01\x01", 4))), false},
        {"SKI", ext(ski_oid, tlv(0x04, "\xAA\xBB")), true},
        {"SKI not an OCTET STRING", ext(ski_oid, tlv(0x03, b("\x00\xAA", 2))), false},
        {"KeyUsage 05 A0", ext(ku_oid, tlv(0x03, b("\x05\xA0", 2)), true), true,
         ext(ku_oid, tlv(0x03, b("\x07\xA0\x00", 3)), true)},
        {"KeyUsage eight unused bits", ext(ku_oid, tlv(0x03, b("\x08\x80", 2))), false},
        {"KeyUsage without bytes", ext(ku_oid, tlv(0x03, b("\x00", 1))), false},
        {"KeyUsage of five bytes", ext(ku_oid, tlv(0x03, b("\x00\x80\x00\x00\x00\x01", 6))), false},
        {"SAN", ext(san_oid, seq(tlv(0x82, "a.example") + tlv(0x87, b("\x7F\x00\x00\x01", 4)))), true},
        {"SAN empty", ext(san_oid, seq("")), false},
        {"BasicConstraints CA, path length 0", ext(bc_oid, seq(critical + tlv(0x02, b("\x00", 1))), true),
         true},
        {"BasicConstraints empty", ext(bc_oid, seq("")), true},
        {"BasicConstraints cA written as explicit FALSE", ext(bc_oid, seq(b("\x01\x01\x00", 3))), true,
         ext(bc_oid, seq(""))},
        {"BasicConstraints cA 01", ext(bc_oid, seq(b("\x01\x01\x01", 3))), false},
        {"critical written as explicit FALSE",
         seq(ski_oid + b("\x01\x01\x00", 3) + tlv(0x04, tlv(0x04, "\xAA"))), true,
         ext(ski_oid, tlv(0x04, "\xAA"))},
        {"BasicConstraints negative path length", ext(bc_oid, seq(critical + tlv(0x02, "\xFF"))), false},
        {"BasicConstraints path length FF FF FF FF", ext(bc_oid, seq(tlv(0x02, b("\xFF\xFF\xFF\xFF", 4)))),
         false},
        {"BasicConstraints path length of five bytes",
         ext(bc_oid, seq(tlv(0x02, b("\x00\x01\x00\x00\x00", 5)))), false},
        {"BasicConstraints with a stray element", ext(bc_oid, seq(critical + tlv(0x04, ""))), false},
        {"NameConstraints excluded only",
         ext(nc_oid, seq(tlv(0xA1, seq(tlv(0x82, "bad.example") + tlv(0x80, "\x01") + tlv(0x81, "\x05"))))),
         true},
        {"NameConstraints in the wrong order",
         ext(nc_oid, seq(tlv(0xA1, seq(tlv(0x82, "x"))) + tlv(0xA0, seq(tlv(0x82, "y"))))), false},
        {"NameConstraints empty list", ext(nc_oid, seq(tlv(0xA0, ""))), false},
        {"PolicyConstraints", ext(pc_oid, seq(tlv(0x80, b("\x00", 1)) + tlv(0x81, "\x02"))), true},
        {"EKU", ext(eku_oid, seq(oid("\x2B\x06\x01\x05\x05\x07\x03\x01"))), true},
        {"EKU empty", ext(eku_oid, seq("")), false},
        {"EKU with a malformed identifier", ext(eku_oid, seq(oid("\x2B\x86"))), false},
        {"InhibitAnyPolicy", ext(iap_oid, tlv(0x02, "\x03")), true},
        {"InhibitAnyPolicy empty INTEGER", ext(iap_oid, tlv(0x02, "")), false},
        {"unknown extension", ext(oid("\x2B\x06\x01\x05\x05\x07\x01\x01"), seq("")), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        x509::extensions e;
        ASSERT_TRUE(decode(c.extension, e));
        EXPECT_EQ(e.others.size(), c.taken ? 0 : 1);
        EXPECT_FALSE(e.empty());
        EXPECT_EQ(encode(e), c.written.empty() ? c.extension : c.written);
    }
}

TEST(X509Extensions, SlotContents) {
    x509::extensions e;
    const std::string content =
        ext(aki_oid, seq(tlv(0x80, "\x01\x02") + tlv(0xA1, tlv(0xA4, seq(""))) + tlv(0x82, "\x05"))) +
        ext(ku_oid, tlv(0x03, b("\x05\xA0", 2)), true) + ext(bc_oid, seq(critical + tlv(0x02, "\x03"))) +
        ext(pc_oid, seq(tlv(0x81, "\x02"))) +
        ext(eku_oid, seq(oid("\x2B\x06\x01\x05\x05\x07\x03\x02") + oid("\x2B\x06\x01\x05\x05\x07\x03\x01")));
    ASSERT_TRUE(decode(content, e));
    ASSERT_TRUE(e.authority_key_identifier);
    EXPECT_EQ(str(e.authority_key_identifier->key_identifier.view()), "\x01\x02");
    EXPECT_EQ(str(e.authority_key_identifier->serial_number.view()), "\x05");
    ASSERT_TRUE(e.key_usage);
    EXPECT_EQ(e.key_usage->bits, 0xA0000000u);
    EXPECT_TRUE(e.key_usage->critical);
    EXPECT_TRUE(e.key_usage->has(x509::key_usage::digital_signature | x509::key_usage::key_encipherment));
    EXPECT_FALSE(e.key_usage->has(x509::key_usage::key_cert_sign));
    ASSERT_TRUE(e.basic_constraints);
    EXPECT_TRUE(e.basic_constraints->ca);
    EXPECT_EQ(e.basic_constraints->path_length, 3);
    EXPECT_FALSE(e.basic_constraints->critical);
    EXPECT_EQ(e.others.size(), 0);
    ASSERT_TRUE(e.policy_constraints);
    EXPECT_EQ(e.policy_constraints->require_explicit_policy, -1);
    EXPECT_EQ(e.policy_constraints->inhibit_policy_mapping, 2);
    ASSERT_TRUE(e.extended_key_usage);
    EXPECT_TRUE(e.extended_key_usage->contains(x509::key_purpose::server_auth));
    EXPECT_FALSE(e.extended_key_usage->contains(x509::key_purpose::code_signing));
    EXPECT_FALSE(e.extended_key_usage->contains(tenth_arc));

    x509::extensions empty_bc;
    ASSERT_TRUE(decode(ext(bc_oid, seq("")).substr(0), empty_bc));
    ASSERT_TRUE(empty_bc.basic_constraints);
    EXPECT_FALSE(empty_bc.basic_constraints->ca);
    EXPECT_EQ(empty_bc.basic_constraints->path_length, -1);

    // DER TRUE is FF alone; 01 is refused (RefusedFields).
    x509::extensions one_flag;
    ASSERT_TRUE(decode(seq(bc_oid + b("\x01\x01\xFF", 3) + tlv(0x04, seq(""))), one_flag));
    EXPECT_TRUE(one_flag.basic_constraints->critical);
    EXPECT_FALSE(decode(seq(bc_oid + b("\x01\x01\x01", 3) + tlv(0x04, seq(""))), one_flag));
}

TEST(X509Extensions, Writing) {
    x509::extensions e;
    EXPECT_TRUE(e.empty());
    EXPECT_EQ(encode(e), "");

    e.key_usage.emplace();
    e.key_usage->bits = x509::key_usage::key_cert_sign | x509::key_usage::crl_sign | 0x0000FFFF;
    EXPECT_EQ(encode(e), ext(ku_oid, tlv(0x03, b("\x07\x06\x00", 3))));
    e.key_usage->bits = x509::key_usage::decipher_only;
    EXPECT_EQ(encode(e), ext(ku_oid, tlv(0x03, b("\x07\x00\x80", 3))));
    e.key_usage.reset();

    e.name_constraints.emplace();
    auto& subtree = e.name_constraints->excluded.emplace_back();
    subtree.base.kind = 2;
    subtree.base.content = krel::sensitive_pod_buffer<unsigned char>(bytes("x.example"));
    EXPECT_EQ(encode(e), ext(nc_oid, seq(tlv(0xA1, seq(tlv(0x82, "x.example"))))));
    e.name_constraints.reset();

    e.extended_key_usage.emplace();
    e.extended_key_usage->set(x509::key_purpose::client_auth, true).set(x509::key_purpose::server_auth, true);
    e.subject_key_identifier.emplace();
    e.subject_key_identifier->key_identifier = krel::sensitive_pod_buffer<unsigned char>(bytes("\x11"));
    e.subject_key_identifier->critical = true;
    // Slot order: SubjectKeyIdentifier before ExtendedKeyUsage.
    EXPECT_EQ(encode(e), ext(ski_oid, tlv(0x04, "\x11"), true) +
                             ext(eku_oid, seq(oid("\x2B\x06\x01\x05\x05\x07\x03\x02") +
                                              oid("\x2B\x06\x01\x05\x05\x07\x03\x01"))));
}

TEST(X509Extensions, ExtendedKeyUsageSet) {
    using list = std::vector<std::vector<std::uint32_t>>;
    const std::vector<std::uint32_t> server(std::begin(x509::key_purpose::server_auth),
                                            std::end(x509::key_purpose::server_auth));
    const std::vector<std::uint32_t> client(std::begin(x509::key_purpose::client_auth),
                                            std::end(x509::key_purpose::client_auth));
    const std::vector<std::uint32_t> code(std::begin(x509::key_purpose::code_signing),
                                          std::end(x509::key_purpose::code_signing));
    const std::vector<std::uint32_t> longer(std::begin(tenth_arc), std::end(tenth_arc));
    const struct {
        const char* name;
        list before;
        bool present;
        list after;
    } cases[] = {
        {"present on an empty list", {}, true, {server}},
        {"present when already there", {client, server}, true, {client, server}},
        {"absent removes every match", {server, client, server, code}, false, {client, code}},
        {"a tenth arc does not match (absent)", {longer}, false, {longer}},
        {"a tenth arc does not match (present)", {longer}, true, {longer, server}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        x509::extended_key_usage eku;
        for (const auto& p : c.before)
            eku.purposes.emplace_back(
                krel::array_const_ref<std::uint32_t>(p.data(), static_cast<std::int32_t>(p.size())));
        x509::extended_key_usage& result = eku.set(x509::key_purpose::server_auth, c.present);
        EXPECT_EQ(&result, &eku);
        list after;
        for (const auto& p : eku.purposes)
            after.emplace_back(p.begin(), p.end());
        EXPECT_EQ(after, c.after);
    }
    x509::extended_key_usage eku;
    EXPECT_THROW(eku.set(x509::key_purpose::any_extended_key_usage, true), krel::general_exception);
}
