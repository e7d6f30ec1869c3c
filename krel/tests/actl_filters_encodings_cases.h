#pragma once

// Percent-encoding, Base64 and digest filters, as template tables. Digests are checked against
// The tables are shared by the tests and by the fuzz target's seed corpus.

#include "actl_filters_test_cases.h"

#include <string>
#include <vector>

namespace actl_test::encodings {

inline std::string call(const std::string& suffix) {
    return "{{ print $!.v" + suffix + " }}";
}

inline std::string root(const std::string& json_value) {
    return "{\"v\": " + json_value + "}";
}

inline std::string repeated(const std::string& piece, int times) {
    std::string s;
    for (int i = 0; i < times; ++i)
        s += piece;
    return s;
}

inline std::vector<filter_case> percent_encoding() {
    return {
        out(call("!.url_encode()"), root(R"("a b/c@d")"), "a%20b%2Fc@d"),
        out(call("!.url_encode()"), root(R"("-_.!~*'():@AZaz09")"), "-_.!~*'():@AZaz09"),
        out(call("!.url_encode()"), root(R"("é+&=?#%")"), "%C3%A9%2B%26%3D%3F%23%25"),
        out(call("!.url_encode()"), root(R"("")"), ""),
        // A plus sign stays a plus sign; malformed escapes are copied through.
        out(call("!.url_decode()"), root(R"("a+b%20c")"), "a+b c"),
        out(call("!.url_decode()"), root(R"("%41%c3%A9")"), "Aé"),
        out(call("!.url_decode()"), root(R"("%zz%4%")"), "%zz%4%"),
        reader_error(call("!.url_encode()"), root("1"), "Expected one of: [string], but was: int"),
        filter_error(call("!.url_decode(1)"), root(R"("a")"), "url_decode",
                     "Unexpected arguments. Expected 0, found: 1", 14),
    };
}

inline std::vector<filter_case> base64() {
    return {
        out(call("!.base64_encode()"), root(R"("")"), ""),
        out(call("!.base64_encode()"), root(R"("a")"), "YQ=="),
        out(call("!.base64_encode()"), root(R"("ab")"), "YWI="),
        out(call("!.base64_encode()"), root(R"("abc")"), "YWJj"),
        out(call("!.base64_encode()"), root(R"("\u00ff\u00fe")"), "w7/Dvg=="),
        out(call("!.base64_decode()"), root(R"("YWJj")"), "abc"),
        out(call("!.base64_decode()"), root(R"("YWI=")"), "ab"),
        // White space between the characters is skipped, line feeds included.
        out(call("!.base64_decode()"), root(R"("YW\nJj\r\nZA==")"), "abcd"),
        // Anything the decoder does not take decodes to nothing, never to an error.
        out(call("!.base64_decode()"), root(R"("YW*j")"), ""),
        out(call("!.base64_decode()"), root(R"("YWJjZA==YQ")"), ""),
        out(call("!.base64_decode()"), root(R"("YWJj-_")"), ""),
        out(call("!.base64_decode()"), root(R"("")"), ""),
        reader_error(call("!.base64_decode()"), root("[]"), "Expected one of: [string], but was: array"),
    };
}

// Every table above, in order.
inline std::vector<filter_case> all() {
    std::vector<filter_case> cases;
    for (auto table : {&percent_encoding, &base64}) {
        for (filter_case& c : table())
            cases.push_back(std::move(c));
    }
    return cases;
}

} // namespace actl_test::encodings
