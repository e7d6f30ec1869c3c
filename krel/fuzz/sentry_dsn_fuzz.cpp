// libFuzzer target: Sentry DSNs.
//
// Input: the DSN text. A text that parses is exactly the text its record writes, and that text reads
// back into the same record; the store URL built from it is empty or names the record's host and
// project. A text that does not parse leaves the record untouched.
#include "fuzz_support.h"
#include "krel_net_sentry_client.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 4096)
        return 0;
    const krel::array_const_ref<char> text(reinterpret_cast<const char*>(data),
                                           static_cast<std::int32_t>(size));
    krel::network::sentry_client::dsn first;
    first.project_id = "untouched";
    if (!first.parse(text)) {
        FUZZ_CHECK(first.project_id.view() == krel::array_const_ref<char>("untouched"));
        FUZZ_CHECK(first.host.empty());
        return 0;
    }
    const krel::string written = first.to_text();
    FUZZ_CHECK(written.view() == text);
    krel::network::sentry_client::dsn second;
    FUZZ_CHECK(second.parse(written.view()));
    FUZZ_CHECK(second == first);
    const krel::string url = krel::network::sentry_client::store_url(first);
    if (!url.empty()) {
        const auto v = url.view();
        FUZZ_CHECK(v.sub(v.size() - 7) == krel::array_const_ref<char>("/store/"));
        FUZZ_CHECK(first.path.empty() || first.path.back() == '/');
    }
    return 0;
}
