// The RFC 4475 torture messages: every valid one parses, passes the message check and writes back to a
// text that parses to the same tree and the same text again; every invalid one is refused, by the
// parser or by the check, the way the RFC asks. The semantic cases must parse without harm.

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "sip/sip_message_check.h"
#include "sip_test_support.h"

namespace Sip {
namespace {

using namespace Sip::test;

TEST(SipTorture, IndexIsComplete) {
    const auto messages = torture_messages();
    std::int32_t valid = 0, invalid = 0;
    for (const auto& m : messages) {
        EXPECT_FALSE(m.bytes.empty()) << m.file;
        valid += m.category == "valid";
        invalid += m.category == "invalid";
    }
    EXPECT_EQ(valid, 13);
    EXPECT_EQ(invalid, 19);
}

TEST(SipTorture, ValidMessagesParseAndRoundTripStably) {
    for (const auto& m : torture_messages()) {
        if (m.category != "valid")
            continue;
        SCOPED_TRACE(m.file);
        bool ok = false;
        auto parsed = parse_datagram(m.bytes, &ok);
        ASSERT_TRUE(ok);
        ASSERT_GE(parsed.size(), 1u);
        ASSERT_TRUE(parsed[0].message);
        const auto verdict = check_message(parsed[0]);
        EXPECT_FALSE(verdict.has_value()) << (verdict ? std::string(verdict->why) : "");

        // The writer normalises (angle brackets, escapes, quoting, one version); what it writes is a
        // fixed point: read back and written again it gives the same tree and the same text.
        const std::string first = write(*parsed[0].message);
        auto again = parse_datagram(first, &ok);
        ASSERT_TRUE(ok);
        ASSERT_EQ(again.size(), 1u) << first;
        ASSERT_TRUE(again[0].message);
        EXPECT_FALSE(check_message(again[0]).has_value()) << first;
        const std::string second = write(*again[0].message);
        EXPECT_EQ(first, second);
        auto third = parse_datagram(second);
        ASSERT_EQ(third.size(), 1u);
        EXPECT_TRUE(*again[0].message == *third[0].message) << second;
        EXPECT_EQ(str(child(*parsed[0].message, "Body").data.view()), str(child(*again[0].message, "Body").data.view()));
    }
}

TEST(SipTorture, InvalidMessagesAreRefused) {
    // What the RFC asks for each: the status a request is answered with, 0 when the framing already
    // fails (the parser queues nothing complete or an ill-formed message).
    const std::map<std::string, std::int32_t> expected = {
        {"badinv01.dat", 400}, {"clerr.dat", 0},      {"ncl.dat", 0},        {"scalar02.dat", 400},
        {"scalarlg.dat", 400}, {"quotbal.dat", 400},  {"ltgtruri.dat", 400}, {"lwsruri.dat", 400},
        {"lwsstart.dat", 400}, {"trws.dat", 400},     {"escruri.dat", 400},  {"baddate.dat", 400},
        {"regbadct.dat", 400}, {"badaspec.dat", 400}, {"baddn.dat", 0},      {"badvers.dat", 505},
        {"mismatch01.dat", 400}, {"mismatch02.dat", 400}, {"bigcode.dat", 0},
    };
    std::int32_t seen = 0;
    for (const auto& m : torture_messages()) {
        if (m.category != "invalid")
            continue;
        SCOPED_TRACE(m.file);
        ++seen;
        const auto it = expected.find(m.file);
        ASSERT_NE(it, expected.end());
        auto parsed = parse_datagram(m.bytes);
        if (it->second == 0) {
            const bool framed = !parsed.empty() && parsed[0].message;
            EXPECT_FALSE(framed);
            continue;
        }
        ASSERT_FALSE(parsed.empty());
        ASSERT_TRUE(parsed[0].message) << "framing should hold; the check refuses it";
        const auto verdict = check_message(parsed[0]);
        ASSERT_TRUE(verdict.has_value());
        EXPECT_EQ(verdict->code, it->second) << verdict->why;
    }
    EXPECT_EQ(seen, static_cast<std::int32_t>(expected.size()));
}

TEST(SipTorture, SemanticCasesParseAndWrite) {
    // Well-formed by syntax (their faults are for the transaction and user agent layers), so the
    // parser keeps them whole; those the RFC wants answered with 400 for syntax are refused by the check.
    const std::map<std::string, bool> refused = {
        {"insuf.dat", true}, {"multi01.dat", true}, {"mcl01.dat", true},
    };
    for (const auto& m : torture_messages()) {
        if (m.category == "valid" || m.category == "invalid")
            continue;
        SCOPED_TRACE(m.file);
        auto parsed = parse_datagram(m.bytes);
        if (m.file == "test.dat") {
            // A request line without a version: not a SIP message.
            ASSERT_FALSE(parsed.empty());
            EXPECT_FALSE(parsed[0].message);
            continue;
        }
        ASSERT_FALSE(parsed.empty());
        ASSERT_TRUE(parsed[0].message);
        EXPECT_EQ(check_message(parsed[0]).has_value(), refused.count(m.file) > 0);
        const std::string text = write(*parsed[0].message);
        auto again = parse_datagram(text);
        ASSERT_EQ(again.size(), 1u);
        EXPECT_EQ(write(*again[0].message), text);
    }
}

TEST(SipTorture, DatagramWithTrailingOctetsKeepsOnlyTheFirstMessage) {
    const std::string bytes = read_file(torture_dir() / "dblreq.dat");
    auto parsed = parse_datagram(bytes);
    ASSERT_EQ(parsed.size(), 1u);
    EXPECT_EQ(str(attribute(*parsed[0].message, "method")), "REGISTER");
}

} // namespace
} // namespace Sip
