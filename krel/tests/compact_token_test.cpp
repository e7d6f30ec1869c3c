#include "krel_compact_token.h"

#include <string>

#include <gtest/gtest.h>

#include "krel_json_parser.h"

namespace {

using krel::json::compact_token_malformed;
using krel::json::compact_token_ok;
using krel::json::dict;
using krel::json::read_compact_token;

std::string text_of(krel::array_const_ref<char> s) {
    return std::string(s.data(), static_cast<std::size_t>(s.size()));
}

// RFC 7519 section 3.1 (signed with HS256) and RFC 7515 appendix A.5 (unsecured, empty signature):
// the same claims.
const char rfc7519_token[] =
    "eyJ0eXAiOiJKV1QiLA0KICJhbGciOiJIUzI1NiJ9."
    "eyJpc3MiOiJqb2UiLA0KICJleHAiOjEzMDA4MTkzODAsDQogImh0dHA6Ly9leGFtcGxlLmNvbS9pc19yb290Ijp0cnVlfQ."
    "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
const char rfc7515_unsecured[] =
    "eyJhbGciOiJub25lIn0."
    "eyJpc3MiOiJqb2UiLA0KICJleHAiOjEzMDA4MTkzODAsDQogImh0dHA6Ly9leGFtcGxlLmNvbS9pc19yb290Ijp0cnVlfQ.";
const char claims[] = "{\"iss\":\"joe\",\r\n \"exp\":1300819380,\r\n \"http://example.com/is_root\":true}";

TEST(CompactToken, ReadsHeaderAndClaims) {
    for (const char* token : {rfc7519_token, rfc7515_unsecured}) {
        SCOPED_TRACE(token);
        dict header;
        krel::string payload("kept:");
        ASSERT_EQ(read_compact_token(token, header, payload), compact_token_ok);
        EXPECT_EQ(text_of(payload), std::string("kept:") + claims);
        dict parsed;
        ASSERT_TRUE(krel::json::parse_dict(parsed, payload.view().sub(5)));
        EXPECT_EQ(parsed.get_int("exp").value(), 1300819380);
    }
    dict header;
    krel::string payload;
    ASSERT_EQ(read_compact_token(rfc7519_token, header, payload), compact_token_ok);
    EXPECT_EQ(text_of(krel::json::format(header)), "{\"alg\":\"HS256\",\"typ\":\"JWT\"}");

    // Header and payload alone (no second dot) read the same; an empty payload part is an empty payload.
    krel::string short_payload;
    ASSERT_EQ(read_compact_token("eyJhbGciOiJub25lIn0.eyJhIjoxfQ", header, short_payload), compact_token_ok);
    EXPECT_EQ(text_of(short_payload), "{\"a\":1}");
    krel::string empty;
    ASSERT_EQ(read_compact_token("eyJhbGciOiJub25lIn0.", header, empty), compact_token_ok);
    EXPECT_TRUE(empty.empty());
    // A payload that is valid base64url but no JSON is the caller's business.
    krel::string not_json;
    ASSERT_EQ(read_compact_token("eyJhbGciOiJub25lIn0.__4", header, not_json), compact_token_ok);
    EXPECT_EQ(text_of(not_json), "\xFF\xFE");
}

TEST(CompactToken, MalformedTokensLeaveOutputsAlone) {
    const char* const bad[] = {
        "",
        "eyJhbGciOiJub25lIn0",             // no dot
        "eyJhbGciOiJub25lIn0.e30.e30.e30", // three dots
        ".e30",                            // empty header
        "WzEsMl0.e30",                     // header is a JSON array
        "bm90IGpzb24gYXQgYWxs.e30",        // header is not JSON
        "eyJhbGciOiJub25lIn0*.e30",        // header character outside the alphabet
        "eyJhbGciOiJub25lIn0.e30.abc+/",   // signature in the standard alphabet
        "eyJhbGciOiJub25lIn0.e30.a",       // signature 4k + 1 long
        "eyJhbGciOiJub25lIn0.e3 0",        // white space in the payload
        "eyJhbGciOiJub25lIn0.a",           // payload 4k + 1 long
        "eyJhbGciOiJub25lIn0.ab=c",        // padding in the middle of the payload
    };
    for (const char* token : bad) {
        SCOPED_TRACE(token);
        dict header;
        (void)krel::json::parse_dict(header, "{\"old\":1}");
        krel::string payload("old");
        EXPECT_EQ(read_compact_token(token, header, payload), compact_token_malformed);
        EXPECT_EQ(text_of(payload), "old");
        EXPECT_EQ(text_of(krel::json::format(header)), "{\"old\":1}");
    }
}

} // namespace
