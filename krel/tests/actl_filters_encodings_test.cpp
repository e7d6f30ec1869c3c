// Percent-encoding, Base64 and digest filters, rendered through templates. Digests are checked against
// md5sum, sha1sum and sha256sum outputs; the encoders against the library's own encoders.

#include "actl_filters_encodings_cases.h"
#include "actl_filters_test_support.h"

#include "krel_base64.h"
#include "krel_url.h"

#include <random>
#include <string>
#include <vector>

namespace {

using namespace actl_test;
using namespace actl_test::encodings;

TEST(ActlEncodingFilters, PercentEncoding) {
    run_cases(encodings::percent_encoding());
}

TEST(ActlEncodingFilters, Base64) {
    run_cases(encodings::base64());
}

// Every byte value (in one text, so that each string the filters make stays few) and random byte strings of
// every length modulo 3: the filters agree with the library's encoders, and decoding gives the bytes back.
TEST(ActlEncodingFilters, AgreeWithTheLibraryEncoders) {
    std::string every_byte;
    for (int b = 0; b < 256; ++b)
        every_byte.push_back(static_cast<char>(b));
    std::vector<std::string> inputs = {every_byte, std::string(every_byte.rbegin(), every_byte.rend())};
    std::mt19937 rng(11);
    for (int n = 0; n < 24; ++n) {
        std::string s;
        for (int i = 0; i < n; ++i)
            s.push_back(static_cast<char>(rng()));
        inputs.push_back(s);
    }
    for (const std::string& bytes : inputs) {
        krel::string url;
        krel::url::append_encoded(url, view(bytes));
        krel::string b64;
        krel::base64::append_encoded(b64, view(bytes), krel::base64::alphabet::standard);
        check(out(call("!.url_encode()"), "url_encode", str(url)), bytes_root(bytes));
        check(out(call("!.base64_encode()"), "base64_encode", str(b64)), bytes_root(bytes));
        check(out(call("!.url_encode()!.url_decode()"), "url round trip", bytes), bytes_root(bytes));
        check(out(call("!.base64_encode()!.base64_decode()"), "base64 round trip", bytes), bytes_root(bytes));
    }
}

TEST(ActlEncodingFilters, DigestsAgreeWithCoreutils) {
    struct digest_case {
        std::string input;
        const char* md5;
        const char* sha1;
        const char* sha256;
    };
    // printf '%s' INPUT | md5sum / sha1sum / sha256sum
    const digest_case cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e", "da39a3ee5e6b4b0d3255bfef95601890afd80709",
         "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72", "a9993e364706816aba3e25717850c26c9cd0d89d",
         "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"The quick brown fox jumps over the lazy dog", "9e107d9d372bb6826bd81d3542a419d6",
         "2fd4e1c67a2d28fced849ee1bb76e7391b93eb12",
         "d7a8fbb307d7809469ca9abcb0082e4f8d5651e46d3cdb762d02d0bf37c9e592"},
        // Many blocks.
        {repeated("0123456789", 100), "427008b3fe192f663d665f56cd75716c",
         "f2b2f38b074c387a1415c3afb834c7232f31b097",
         "ab6c5f3237f551d208fc2ca5225a4cca20b3fd638794a804f0ed5549d5041734"},
        // printf 'a\x00b\xff\xc3\xa9\n': a zero byte and bytes that are not UTF-8.
        {std::string("a\0b\xff\xc3\xa9\n", 7), "3c92382efba8dd04461296a3b76d62a4",
         "1b7b62125ee9e3dbb8268ecf772cec68be87ca12",
         "95cf63a82d2f8d16c952cbd5ae1e2fc56d05596df0c1bc1bc89653db1b4743ac"},
    };
    for (const digest_case& c : cases) {
        check(out(call("!.md5()"), "md5", c.md5), bytes_root(c.input));
        check(out(call("!.sha1()"), "sha1", c.sha1), bytes_root(c.input));
        check(out(call("!.sha256()"), "sha256", c.sha256), bytes_root(c.input));
    }
    run_cases({
        reader_error(call("!.sha256()"), root("null"), "Expected one of: [string], but was: null"),
        filter_error(call("!.md5(\"x\")"), root(R"("a")"), "md5",
                     "Unexpected arguments. Expected 0, found: 1", 14),
    });
}

} // namespace
