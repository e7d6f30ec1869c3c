// The one-pass matchers behind the address and Via parsers against the byte scanners they stand in
// for: on every text both must agree on acceptance and build the same nodes. Hand-picked texts cover
// each alternative of the forms; seeded mutations of them reach the odd corners (broken escapes and
// quotes, stray separators, missing values) that a table would miss.

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "sip/sip_address.h"
#include "sip/sip_header_parsers.h"
#include "sip/sip_span_scan.h"
#include "sip_span_scan_cases.h"

namespace Sip {
namespace {

text_ref view_of(const std::string& s) {
    return text_ref(s.data(), static_cast<std::int32_t>(s.size()));
}

struct form {
    const char* name;
    bool (*fast)(tree&, text_ref);
    bool (*scanned)(tree&, text_ref);
    std::vector<std::string> seeds;
    // Bytes the mutations draw from: the form's separators and a few it must refuse.
    std::string alphabet;
};

bool name_addr_fast(tree& t, text_ref v) { return parse_name_addr(t, "From", v); }
bool name_addr_slow(tree& t, text_ref v) { return parse_name_addr_scanned(t, "From", v); }
bool list_fast(tree& t, text_ref v) { return parse_name_addr_list(t, "Contact-List", "Contact", v); }
bool list_slow(tree& t, text_ref v) { return parse_name_addr_list_scanned(t, "Contact-List", "Contact", v); }
bool via_fast(tree& t, text_ref v) { return parse_via(t, "Via", v); }
bool via_slow(tree& t, text_ref v) { return parse_via_scanned(t, "Via", v); }


std::vector<form> forms() {
    const std::string uri_alphabet = "aZ09:@;=?&%[]<>\"\\.+-#/,! \t*'()$";
    return {
        {"name-addr", name_addr_fast, name_addr_slow, span_cases::address, uri_alphabet},
        {"name-addr list", list_fast, list_slow, span_cases::address, uri_alphabet},
        {"SIP URI", parse_sip_uri, parse_sip_uri_scanned, span_cases::sip_uri, uri_alphabet},
        {"tel URI", parse_tel_uri, parse_tel_uri_scanned, span_cases::tel_uri, "+-.()0-9aAfgG*#;=!$%&/:[]_~ "},
        {"Via", via_fast, via_slow, span_cases::via, "SIP/2.0UDPh:;=,[]\".\\ \t9x"},
    };
}

void expect_same(const form& f, const std::string& text, std::int32_t& accepted) {
    tree fast("Headers");
    tree slow("Headers");
    const bool a = f.fast(fast, view_of(text));
    const bool b = f.scanned(slow, view_of(text));
    EXPECT_EQ(a, b) << f.name << ": " << text;
    EXPECT_TRUE(fast == slow) << f.name << ": " << text;
    accepted += a ? 1 : 0;
}

TEST(SipSpanScan, AgreesWithTheScannersOnHandPickedTexts) {
    for (const form& f : forms()) {
        std::int32_t accepted = 0;
        for (const std::string& text : f.seeds)
            expect_same(f, text, accepted);
        EXPECT_GT(accepted, 1) << f.name;
        EXPECT_LT(accepted, static_cast<std::int32_t>(f.seeds.size())) << f.name;
    }
}

TEST(SipSpanScan, AgreesWithTheScannersOnMutatedTexts) {
    std::mt19937 random(20261219);
    for (const form& f : forms()) {
        std::int32_t accepted = 0;
        std::int32_t tried = 0;
        for (const std::string& seed : f.seeds) {
            for (int round = 0; round < 600; ++round) {
                std::string text = seed;
                const int edits = 1 + static_cast<int>(random() % 3);
                for (int e = 0; e < edits; ++e) {
                    const std::size_t at = text.empty() ? 0 : random() % (text.size() + 1);
                    const char c = f.alphabet[random() % f.alphabet.size()];
                    switch (random() % 3) {
                    case 0: text.insert(at, 1, c); break;
                    case 1: if (at < text.size()) text.erase(at, 1); break;
                    default: if (at < text.size()) text[at] = c; break;
                    }
                }
                expect_same(f, text, accepted);
                ++tried;
            }
        }
        // Both outcomes must be well represented, or the comparison proves little.
        EXPECT_GT(accepted, tried / 20) << f.name;
        EXPECT_LT(accepted, tried - tried / 20) << f.name;
    }
}

// Values with more entries or parameters than the matchers hold go to the scanners whole.
TEST(SipSpanScan, LongValuesFallBackToTheScanners) {
    std::string params;
    for (int i = 0; i < span_param_room + 2; ++i)
        params.append(";p").append(std::to_string(i)).append("=").append(std::to_string(i));
    std::string contacts;
    std::string vias;
    for (int i = 0; i < span_entry_room + 2; ++i) {
        contacts.append(i ? ", <sip:u" : "<sip:u").append(std::to_string(i)).append("@h>");
        vias.append(i ? ", SIP/2.0/UDP h" : "SIP/2.0/UDP h").append(std::to_string(i));
    }
    const std::vector<form> all = forms();
    const std::vector<std::pair<std::size_t, std::string>> cases = {
        {0, "<sip:a@h>" + params}, {1, contacts}, {2, "sip:h" + params}, {2, "sip:h?" + params.substr(1)},
        {3, "tel:1" + params}, {4, "SIP/2.0/UDP h" + params}, {4, vias},
    };
    for (const auto& [which, text] : cases) {
        std::int32_t accepted = 0;
        expect_same(all[which], text, accepted);
        EXPECT_EQ(accepted, which == 2 && text.find('?') != std::string::npos ? 0 : 1) << text;
    }
    tree headers("Headers");
    ASSERT_TRUE(parse_name_addr_list(headers, "Contact-List", "Contact", view_of(contacts)));
    EXPECT_EQ(headers.nodes[0].nodes.size(), span_entry_room + 2);
}

} // namespace
} // namespace Sip
