// libFuzzer target: the HTTP response-head parser.
//
// Input: the bytes a server sends. Fed whole and fed one byte at a time, the parser reaches the same
// state and the same head; a completed head never holds more bytes than the cap allows, and a head
// refused at its end (framing that differs) is never complete.
#include "fuzz_support.h"
#include "krel_net_http_response_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > fuzz::max_input)
        return -1;
    const krel::array_const_ref<char> wire = fuzz::chars(data, size);
    krel::network::http::response_parser whole(4096);
    krel::network::http::response_parser bytewise(4096);
    const std::int32_t taken = whole.feed(wire);
    std::int32_t fed = 0;
    for (std::int32_t i = 0; i < wire.size(); ++i) {
        const std::int32_t r = bytewise.feed(wire.sub(i, 1));
        if (r != 1)
            break;
        ++fed;
    }
    FUZZ_CHECK(whole.state() == bytewise.state());
    FUZZ_CHECK(whole.head_complete() == bytewise.head_complete());
    FUZZ_CHECK(!(whole.head_complete() && taken < 0));
    if (taken >= 0) {
        FUZZ_CHECK(taken <= 4096 && taken == fed);
        FUZZ_CHECK(whole.remaining_length() >= -1 && whole.remaining_length() <= 0xFFFFFFFFLL);
    }
    const auto& a = whole.get();
    const auto& b = bytewise.get();
    FUZZ_CHECK(a.headers.size() == b.headers.size());
    for (std::int32_t i = 0; i < a.headers.size(); ++i)
        FUZZ_CHECK(a.headers[i].first.view() == b.headers[i].first.view() &&
                   a.headers[i].second.view() == b.headers[i].second.view());
    krel::string text;
    krel::network::http::to_text(a, text);
    return 0;
}
