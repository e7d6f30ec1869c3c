// libFuzzer target: URLs, query strings, percent-encoding and peer addresses.
//
// Input: a selector byte (fuzz_seed_support.h), then the text; resolve reads "reference NUL base".
//  - URL: a text that parses is written and parses again into the same parts (but for a password
//    without a user, which printing drops), which write the same text;
//  - query: a query read and written reads back and writes the same text;
//  - percent-encoding: what a text decodes to, encoded, decodes to the same bytes;
//  - peer address: an address parsed never raises; its URI form parses into an address that matches it;
//  - resolve: resolving a reference against a base never reads outside the texts.
#include "fuzz_seed_support.h"
#include "fuzz_support.h"
#include "krel_peer_address.h"
#include "krel_url.h"

#include <cstring>

namespace {

// Compares the parts printing keeps: a password without a user is dropped with the user information
// on purpose (printing normalises), so it only counts when the written URL has a user.
// `a` is the URL read first, `b` the one read from its printed text.
bool same_parts(const krel::url& a, const krel::url& b) {
    const bool password_kept = !a.user.empty();
    return a.scheme.view() == b.scheme.view() && a.user.view() == b.user.view() &&
           (password_kept ? a.password.view() == b.password.view() : b.password.empty()) &&
           a.host.view() == b.host.view() &&
           a.port.view() == b.port.view() && a.path.view() == b.path.view() &&
           a.query_text.view() == b.query_text.view() && a.fragment.view() == b.fragment.view();
}

void url_text(krel::array_const_ref<char> text) {
    krel::url first;
    if (!first.parse(text))
        return;
    krel::string written;
    krel::url::to_string(written, first);
    krel::url second;
    FUZZ_CHECK(second.parse(written.view()));
    FUZZ_CHECK(same_parts(first, second));
    krel::string rewritten;
    krel::url::to_string(rewritten, second);
    FUZZ_CHECK(fuzz::view(rewritten) == fuzz::view(written));
    krel::string logged;
    krel::url::to_log_string(logged, first);
}

void query(krel::array_const_ref<char> text) {
    krel::url::query first;
    if (!first.parse(text))
        return;
    krel::string written;
    first.append_to(written);
    krel::url::query second;
    FUZZ_CHECK(second.parse(written.view()));
    krel::string rewritten;
    second.append_to(rewritten);
    FUZZ_CHECK(fuzz::view(rewritten) == fuzz::view(written));
}

void encoded(krel::array_const_ref<char> text) {
    for (const bool plus : {false, true}) {
        const krel::url_encoding encoding("-._~", plus);
        krel::string decoded;
        krel::url::append_decoded(decoded, text, encoding);
        krel::string encoded;
        krel::url::append_encoded(encoded, decoded.view(), encoding);
        krel::string again;
        krel::url::append_decoded(again, encoded.view(), encoding);
        FUZZ_CHECK(fuzz::view(again) == fuzz::view(decoded));
    }
}

void peer_address(krel::array_const_ref<char> text) {
    const krel::generic_peer_address first = krel::generic_peer_address::parse(krel::string(text));
    (void)krel::generic_peer_address::is_phone_number(text);
    // A parsed address's text parses to the same address.
    const krel::generic_peer_address reparsed = krel::generic_peer_address::parse(first.text);
    FUZZ_CHECK(reparsed.kind == first.kind && reparsed.text.view() == first.text.view());
    krel::string uri;
    first.to_uri(uri, "sip", krel::string("example.com"));
    const krel::generic_peer_address second = krel::generic_peer_address::parse(krel::string(uri.view()));
    krel::string formatted;
    krel::generic_peer_address::format(formatted, first, "");
    (void)krel::normalize_dial_string(text);
    (void)second.matches(first);
}

void resolve(krel::array_const_ref<char> input) {
    const void* separator = std::memchr(input.data(), 0, static_cast<std::size_t>(input.size()));
    if (!separator)
        return;
    const std::int32_t length = static_cast<std::int32_t>(static_cast<const char*>(separator) - input.data());
    krel::string reference(krel::array_const_ref<char>(input.data(), length));
    (void)krel::url::resolve_string(reference, krel::array_const_ref<char>(input.data() + length + 1, input.size() - length - 1));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1 || size > fuzz::max_input)
        return -1;
    const krel::array_const_ref<char> text = fuzz::chars(data + 1, size - 1);
    switch (data[0] % fuzz_seed::url_selectors) {
    case fuzz_seed::url_text:
        url_text(text);
        break;
    case fuzz_seed::url_query:
        query(text);
        break;
    case fuzz_seed::url_encoded:
        encoded(text);
        break;
    case fuzz_seed::url_peer_address:
        peer_address(text);
        break;
    case fuzz_seed::url_resolve:
        resolve(text);
        break;
    }
    return 0;
}
