// libFuzzer target: Set-Cookie values and the cookie jar's saved form.
//
// Input: a first byte of 0 means the rest is a saved jar (load must refuse or accept it whole, and a
// loaded jar saves to bytes that load again unchanged); anything else is a Set-Cookie value, which,
// once stored, survives a save and a load.
#include "fuzz_support.h"
#include "krel_exception.h"
#include "krel_net_http_cookies.h"

namespace http = krel::network::http;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1 || size > fuzz::max_input)
        return -1;
    krel::time::parts now;
    now.year = 2026;
    now.month = 6;
    now.day = 1;
    if (data[0] == 0) {
        http::cookies jar;
        try {
            if (jar.load(fuzz::bytes(data + 1, size - 1))) {
                const krel::array<unsigned char> saved = jar.save();
                http::cookies again;
                FUZZ_CHECK(again.load(saved.view()));
                FUZZ_CHECK(again.save().view() == saved.view());
                krel::string header;
                jar.cookie_header(header, "https", "a.b.example", "/");
            }
        } catch (const krel::exception&) {
            // A stored expiry outside the calendar is refused by an exception.
        }
        return 0;
    }
    const krel::array_const_ref<char> value = fuzz::chars(data, size);
    http::cookies::cookie c;
    if (!http::cookies::cookie::parse(value, c))
        return 0;
    http::cookies jar;
    jar.add("app.shop.example", "/a/b", c, now);
    const krel::array<unsigned char> saved = jar.save();
    http::cookies again;
    FUZZ_CHECK(again.load(saved.view()));
    FUZZ_CHECK(again.save().view() == saved.view());
    return 0;
}
