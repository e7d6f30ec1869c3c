// The message check's strict reading of address headers. Most lines are read by the one-pass matcher;
// a list longer than its room goes to the byte scanner, and both must give the same verdict, above all
// on the one rule the grammar alone does not make: a bare URI may not carry "?" (RFC 3261 section 20).

#include <gtest/gtest.h>

#include <string>

#include "sip/sip_message_check.h"
#include "sip/sip_span_scan.h"
#include "sip_test_support.h"

namespace Sip {
namespace {

using namespace Sip::test;

std::string request_with(const std::string& header_line) {
    return "OPTIONS sip:bob@example.com SIP/2.0\r\n"
           "Via: SIP/2.0/UDP 192.0.2.1:5060;branch=z9hG4bK-check\r\n"
           "Max-Forwards: 70\r\n"
           "To: <sip:bob@example.com>\r\n"
           "From: <sip:alice@example.com>;tag=1\r\n"
           "Call-ID: check-1\r\n"
           "CSeq: 1 OPTIONS\r\n" +
           header_line +
           "\r\n"
           "Content-Length: 0\r\n"
           "\r\n";
}

// `count` entries, the last one `last`, the others angle-bracketed addresses.
std::string address_list(int count, const std::string& last) {
    std::string list;
    for (int i = 0; i + 1 < count; ++i)
        list += "<sip:hop" + std::to_string(i) + "@example.com;lr>, ";
    return list + last;
}

TEST(SipMessageCheckAddress, MatcherAndScannerGiveTheSameVerdicts) {
    const struct {
        const char* last;
        bool accepted;
    } entries[] = {
        {"<sip:carol@example.com>", true},
        {"\"Carol\" <sip:carol@example.com?subject=hi>;q=0.5", true},
        {"sip:carol@example.com;expires=60", true},
        {"sip:carol@example.com?Route=%3Csip:x%3E", false}, // a bare URI with headers
        {"urn:service:sos", true},                           // a scheme this layer does not read
        {"<sip:carol@example.com", false},
        {"Carol sip:carol@example.com", false},
    };
    for (const int count : {1, span_entry_room + 2}) {
        for (const auto& e : entries) {
            const std::string line = "Contact: " + address_list(count, e.last);
            SCOPED_TRACE(line);
            // The long lists are the ones the matcher leaves to the scanner.
            name_addr_list_spans spans;
            const std::string value = line.substr(9);
            const span_match m = match_name_addr_list(text_ref(value.data(), static_cast<std::int32_t>(value.size())), spans);
            if (count > span_entry_room)
                EXPECT_EQ(m, span_match::unknown);
            else
                EXPECT_NE(m, span_match::unknown);
            const auto parsed = parse_datagram(request_with(line));
            ASSERT_EQ(parsed.size(), 1u);
            ASSERT_TRUE(parsed[0].message);
            const auto verdict = check_message(parsed[0]);
            EXPECT_EQ(!verdict.has_value(), e.accepted) << (verdict ? std::string(verdict->why) : "");
            if (verdict) {
                EXPECT_EQ(verdict->code, 400);
            }
        }
    }
}

TEST(SipMessageCheckAddress, WildcardContactPasses) {
    const auto parsed = parse_datagram(request_with("Contact: *"));
    ASSERT_EQ(parsed.size(), 1u);
    EXPECT_FALSE(check_message(parsed[0]).has_value());
}

} // namespace
} // namespace Sip
