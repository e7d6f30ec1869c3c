// libFuzzer target: Set-Cookie values as the shared cookie jar keeps them. A value that the jar
// stores comes back in the Cookie header of a request to the host and path it is stored under (as
// "name=value"), only over TLS when it is secure, and the jar's saved form (what the service
// encrypts into its file) loads into a jar that answers every request the same way.
#include "fuzz_support.h"
#include "krel_exception.h"
#include "krel_net_http_cookies.h"
#include "krel_time.h"

#include <string_view>

namespace http = krel::network::http;

namespace {

bool headerHas(const krel::string& header, const krel::string& element) {
    const std::string_view all(header.data(), static_cast<std::size_t>(header.size()));
    const std::string_view wanted(element.data(), static_cast<std::size_t>(element.size()));
    for (std::size_t at = 0; at <= all.size();) {
        std::size_t end = all.find("; ", at);
        if (end == std::string_view::npos)
            end = all.size();
        if (all.substr(at, end - at) == wanted)
            return true;
        at = end + 2;
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > fuzz::max_input)
        return -1;
    // The jar judges expiry by the clock when it answers, so it stores by the same clock.
    const krel::time::parts now = krel::time::utc_now_calendar();
    http::cookies jar;
    jar.set_cookie("shop.example.com", "/a/b", fuzz::chars(data, size), now);
    if (jar.count() == 0)
        return 0;
    FUZZ_CHECK(jar.count() == 1);
    const http::cookies::domain_entry& domain = jar.domains()[0];
    const http::cookies::path_entry& path = domain.paths[0];
    const http::cookies::cookie& stored = path.cookies[0];

    // The stored cookie covers the host that set it, at the path it is kept under.
    FUZZ_CHECK(http::cookie_domain_matches(domain.key, "shop.example.com"));
    krel::string header;
    jar.cookie_header(header, "https", "shop.example.com", path.key);
    // RFC 6265 section 5.4 writes the "=" also for a cookie without a name.
    krel::string element(stored.name.view());
    element.append("=");
    element.append(stored.value.view());
    FUZZ_CHECK(headerHas(header, element));
    if (stored.secure) {
        krel::string plain;
        jar.cookie_header(plain, "http", "shop.example.com", path.key);
        FUZZ_CHECK(plain.empty());
    }

    http::cookies again;
    try {
        FUZZ_CHECK(again.load(jar.save().view()));
    } catch (const krel::exception&) {
        FUZZ_CHECK(!"a stored cookie's saved form must load");
    }
    krel::string reloaded;
    again.cookie_header(reloaded, "https", "shop.example.com", path.key);
    FUZZ_CHECK(reloaded.view() == header.view());
    return 0;
}
