// libFuzzer target: the caller verification an incoming INVITE carries (P-Stir-Verstat,
// P-Attestation-Indicator, P-Origination-ID, and the "verstat" user parameter of the identity URIs).
//
// Input: one control byte (bit 0 picks the identity order: the default, or Info-Body-From,
// Remote-Party-ID, P-Asserted-Identity as the tests set it), then header lines that go into an INVITE
// between its fixed headers and its Content-Length.
//  - reading keeps every field in its range, and a request that did not come from the account's proxy
//    leaves the record empty;
//  - cross-check against the message tree: a P-Stir-Verstat that is exactly a verdict gives that status,
//    and the origination id is the first P-Origination-ID's text;
//  - round trip: the request written by the writer and read again gives the same record.
#include "Sip_Settings.h"
#include "Sip_StirVerification.h"
#include "sip/sip_parser.h"
#include "sip/sip_writer.h"

#include "siplib_fuzz_seeds.h"

#include <cstdint>
#include <string>
#include <vector>

namespace {

const std::string head = "INVITE sip:alice@example.test SIP/2.0\r\nVia: SIP/2.0/UDP 192.0.2.1;branch=z9hG4bK1\r\n"
                         "From: <sip:caller@example.test>;tag=1\r\nTo: <sip:alice@example.test>\r\nCall-ID: c1\r\n"
                         "CSeq: 1 INVITE\r\n";

// The header blocks of the caller-verification tests.
std::vector<std::vector<std::uint8_t>> seeds() {
    const std::string pai = "P-Asserted-Identity: <sip:+15551234567;verstat=";
    const char* defaultOrder[] = {
        "",
        "P-Stir-Verstat: tn-validation-passed\r\n",
        "P-Stir-Verstat: TN-Validation-Failed\r\nP-Attestation-Indicator: b\r\nP-Origination-ID: 1b2c-33\r\n",
        "P-Stir-Verstat: TN-Validation-Passed\r\nP-Attestation-Indicator: AB\r\n",
        "P-Attestation-Indicator: D\r\n",
        ("P-Asserted-Identity: <sip:+15551234567@example.test>\r\n"
         "Remote-Party-ID: <sip:+15551234567;verstat=TN-Validation-Passed-A@example.test>\r\n"),
        "P-Attestation-Indicator: C\r\nP-Asserted-Identity: <sip:+15551234567@example.test>\r\n",
    };
    const std::string withIdentity[] = {
        "P-Stir-Verstat: TN-Validation-Passed-A\r\n" + pai + "TN-Validation-Passed-C@example.test;user=phone>\r\n",
        "P-Attestation-Indicator: A\r\n" + pai + "TN-Validation-Failed@example.test;user=phone>\r\n",
        pai + "tn-validation-passed-a@example.test;user=phone>\r\n",
        pai + "No-TN-Validation-B@example.test>\r\n",
        "P-Stir-Verstat: TN-Validation-Passed\r\nP-Attestation-Indicator: A\r\n" + pai +
            "TN-Validation-Failed@example.test>\r\n",
    };
    std::vector<std::vector<std::uint8_t>> out;
    const auto add = [&out](std::uint8_t control, const std::string& lines) {
        std::vector<std::uint8_t> input{control};
        input.insert(input.end(), lines.begin(), lines.end());
        out.push_back(std::move(input));
    };
    for (const char* lines : defaultOrder)
        add(0, lines);
    for (const std::string& lines : withIdentity)
        add(0, lines);
    add(1, defaultOrder[5]);
    return out;
}

krel::auto_ptr<Sip::tree> parse(const std::string& text) {
    Sip::parser p(Sip::framing::datagram);
    Sip::parsed_message_queue q;
    (void)p.consume(q, krel::array_const_ref<char>(text.data(), static_cast<std::int32_t>(text.size())));
    if (q.empty())
        return {};
    return std::move(q.front().message);
}

Sip::StirVerification read(const Sip::Settings& settings, const Sip::tree& request, bool fromProxy) {
    Sip::StirVerification record;
    record.status = 99;
    record.attestation = 99;
    record.originationId = krel::string("stale");
    Sip::StirVerification::fromRequest(settings, record, request, fromProxy);
    return record;
}

const Sip::tree* firstHeader(const Sip::tree& request, const char* name) {
    const Sip::tree& headers = Sip::child(request, "Headers");
    const std::int32_t at = headers.nodes.find_index(Sip::text_ref(name, static_cast<std::int32_t>(std::char_traits<char>::length(name))));
    return at < 0 ? nullptr : &headers.nodes[at];
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    siplib_fuzz::write_seeds("stir_verification_fuzz", seeds());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1 || size > 0x8000)
        return 0;
    Sip::Settings settings;
    if (data[0] & 1)
        settings.Optional_.RemoteContactForIncomingCall = {Sip::IdentitySource::InfoBodyFrom,
                                                           Sip::IdentitySource::RemotePartyId,
                                                           Sip::IdentitySource::PAssertedIdentity};
    const std::string text =
        head + std::string(reinterpret_cast<const char*>(data + 1), size - 1) + "Content-Length: 0\r\n\r\n";
    const krel::auto_ptr<Sip::tree> request = parse(text);
    if (!request)
        return 0;

    const Sip::StirVerification stranger = read(settings, *request, false);
    SIPLIB_FUZZ_CHECK(stranger.status == Sip::StirVerification::StatusNone);
    SIPLIB_FUZZ_CHECK(stranger.attestation == Sip::StirVerification::AttestationNone);
    SIPLIB_FUZZ_CHECK(stranger.originationId.empty());

    const Sip::StirVerification got = read(settings, *request, true);
    SIPLIB_FUZZ_CHECK(got.status == Sip::StirVerification::StatusNone ||
                      got.status == Sip::StirVerification::StatusPassed ||
                      got.status == Sip::StirVerification::StatusFailed);
    SIPLIB_FUZZ_CHECK(got.attestation >= Sip::StirVerification::AttestationNone &&
                      got.attestation <= Sip::StirVerification::AttestationC);
    if (const Sip::tree* verstat = firstHeader(*request, "P-Stir-Verstat")) {
        if (Sip::same_nocase(verstat->data.view(), "TN-Validation-Passed"))
            SIPLIB_FUZZ_CHECK(got.status == Sip::StirVerification::StatusPassed);
        if (Sip::same_nocase(verstat->data.view(), "TN-Validation-Failed"))
            SIPLIB_FUZZ_CHECK(got.status == Sip::StirVerification::StatusFailed);
    }
    const Sip::tree* origination = firstHeader(*request, "P-Origination-ID");
    SIPLIB_FUZZ_CHECK(got.originationId.view() == (origination ? origination->data.view() : Sip::text_ref()));

    krel::string written;
    Sip::write_message(written, *request, false);
    const krel::auto_ptr<Sip::tree> again = parse(std::string(written.data(), static_cast<std::size_t>(written.size())));
    SIPLIB_FUZZ_CHECK(again);
    const Sip::StirVerification back = read(settings, *again, true);
    SIPLIB_FUZZ_CHECK(back.status == got.status);
    SIPLIB_FUZZ_CHECK(back.attestation == got.attestation);
    SIPLIB_FUZZ_CHECK(back.originationId.view() == got.originationId.view());
    return 0;
}
