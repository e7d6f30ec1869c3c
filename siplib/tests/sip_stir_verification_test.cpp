// Caller verification: the verdict, attestation and origination id read from the dedicated headers
// or from the identity URI's "verstat" user parameter, and nothing at all from requests that did not
// come through the account's own proxy.

#include <gtest/gtest.h>

#include <string>

#include "Sip_Settings.h"
#include "Sip_StirVerification.h"
#include "sip_test_support.h"

namespace {

using Sip::StirVerification;

// The extra headers go in directly before Content-Length, so each must end with its own CRLF; an
// empty string leaves a plain request.
std::string invite(const std::string& extraHeaders) {
    return "INVITE sip:alice@example.test SIP/2.0\r\nVia: SIP/2.0/UDP 192.0.2.1;branch=z9hG4bK1\r\n"
           "From: <sip:caller@example.test>;tag=1\r\nTo: <sip:alice@example.test>\r\nCall-ID: c1\r\n"
           "CSeq: 1 INVITE\r\n" +
           extraHeaders + "Content-Length: 0\r\n\r\n";
}

// Parses an INVITE with the given headers and returns what the verification made of it. By default
// the request counts as coming from the account's proxy and the settings are the default ones.
StirVerification read(const std::string& headers, bool fromAccountProxy = true,
                      const Sip::Settings& settings = Sip::Settings()) {
    std::vector<Sip::parsed_message> parsed = Sip::test::parse_datagram(invite(headers));
    EXPECT_EQ(parsed.size(), 1u);
    StirVerification record;
    // The record starts with values no row expects, so a result of 0 or an empty id shows that
    // fromRequest cleared the field, not that it left it alone. If parsing fails, these values
    // come back and the caller's checks fail too.
    record.status = 99;
    record.attestation = 99;
    record.originationId = krel::string("stale");
    if (!parsed.empty() && parsed[0].message)
        StirVerification::fromRequest(settings, record, *parsed[0].message, fromAccountProxy);
    return record;
}

TEST(StirVerification, HeadersAndIdentityParametersGiveTheVerdict) {
    // Left open after verstat= so that each row adds the value, the host and the closing bracket.
    const std::string pai = "P-Asserted-Identity: <sip:+15551234567;verstat=";
    struct row {
        const char* name;
        std::string headers;
        std::int32_t status;
        std::int32_t attestation;
        const char* origination;
    };
    // Status is 2 for passed, 3 for failed and 0 for no verdict; attestation is 1, 2 or 3 for A, B
    // or C and 0 for none. In the suffix row the header's Passed-A is no verdict, so the
    // identity's Passed-C is read and gives 2 and 3. When the identity gives a verdict, its
    // attestation replaces the header's even if it has none, as the failure row shows with 3 and
    // 0.
    const row rows[] = {
        {"nothing", "", 0, 0, ""},
        {"passed in lower case", "P-Stir-Verstat: tn-validation-passed\r\n", 2, 0, ""},
        {"failed, attestation and origination",
         "P-Stir-Verstat: TN-Validation-Failed\r\nP-Attestation-Indicator: b\r\nP-Origination-ID: "
         "1b2c-33\r\n",
         3, 2, "1b2c-33"},
        {"two letters are no attestation",
         "P-Stir-Verstat: TN-Validation-Passed\r\nP-Attestation-Indicator: AB\r\n", 2, 0, ""},
        {"other letters are no attestation", "P-Attestation-Indicator: D\r\n", 0, 0, ""},
        {"a verdict with a suffix is not one; the identity then decides",
         "P-Stir-Verstat: TN-Validation-Passed-A\r\n" + pai +
             "TN-Validation-Passed-C@example.test;user=phone>\r\n",
         2, 3, ""},
        {"the identity's failure replaces the header's attestation",
         "P-Attestation-Indicator: A\r\n" + pai + "TN-Validation-Failed@example.test;user=phone>\r\n", 3, 0,
         ""},
        {"the identity's verdict with its attestation",
         pai + "tn-validation-passed-a@example.test;user=phone>\r\n", 2, 1, ""},
        {"an unknown identity verdict keeps only its attestation",
         pai + "No-TN-Validation-B@example.test>\r\n", 0, 2, ""},
        {"the first present identity without verstat stops the search",
         "P-Asserted-Identity: <sip:+15551234567@example.test>\r\n"
         "Remote-Party-ID: <sip:+15551234567;verstat=TN-Validation-Passed-A@example.test>\r\n",
         0, 0, ""},
        {"an identity without verstat keeps the header's attestation",
         "P-Attestation-Indicator: C\r\nP-Asserted-Identity: <sip:+15551234567@example.test>\r\n", 0, 3, ""},
        {"the header's verdict wins; identities are not read",
         "P-Stir-Verstat: TN-Validation-Passed\r\nP-Attestation-Indicator: A\r\n" + pai +
             "TN-Validation-Failed@example.test>\r\n",
         2, 1, ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        const StirVerification got = read(r.headers);
        EXPECT_EQ(got.status, r.status);
        EXPECT_EQ(got.attestation, r.attestation);
        EXPECT_EQ(Sip::test::str(got.originationId.view()), r.origination);
    }
}

// The same two headers give different verdicts depending on which identity is looked at first,
// because the search ends at the first one present, with or without verstat.
TEST(StirVerification, TheIdentityOrderComesFromTheSettings) {
    const std::string headers =
        "P-Asserted-Identity: <sip:+15551234567@example.test>\r\n"
        "Remote-Party-ID: <sip:+15551234567;verstat=TN-Validation-Failed-B@example.test>\r\n";
    // By default P-Asserted-Identity comes before Remote-Party-ID, and since it carries no verstat
    // the failed verdict behind it is not reached.
    EXPECT_EQ(read(headers).status, 0);
    Sip::Settings settings;
    // The INVITE has no body, so the first source yields nothing and the search moves on to
    // Remote-Party-ID, whose Failed-B gives 3 and 2.
    settings.Optional_.RemoteContactForIncomingCall = {Sip::IdentitySource::InfoBodyFrom,
                                                       Sip::IdentitySource::RemotePartyId,
                                                       Sip::IdentitySource::PAssertedIdentity};
    const StirVerification got = read(headers, true, settings);
    EXPECT_EQ(got.status, 3);
    EXPECT_EQ(got.attestation, 2);
}

TEST(StirVerification, RequestsFromElsewhereAreNotTrusted) {
    // Anyone who reaches the phone directly could claim a verified caller.
    const StirVerification got =
        read("P-Stir-Verstat: TN-Validation-Passed\r\nP-Attestation-Indicator: A\r\nP-Origination-ID: x\r\n",
             false);
    // From the account's proxy these headers would give 2, 1 and x. Zeros and an empty id show
    // that the record is reset even when the headers are ignored, since it was filled with other
    // values beforehand.
    EXPECT_EQ(got.status, 0);
    EXPECT_EQ(got.attestation, 0);
    EXPECT_EQ(Sip::test::str(got.originationId.view()), "");
}

} // namespace
