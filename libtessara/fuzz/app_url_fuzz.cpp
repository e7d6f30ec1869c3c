// libFuzzer target: internal app links. The first byte 'd' asks for decoding first, any other for
// none; the rest is the link. Properties:
//  - a link that parses, written back from its parts, parses again to the same parts, and writing
//    those back gives the same text (the text is a fixed point after one rebuild);
//  - taking the first segment off gives a text that parses to the remaining segments (unless the
//    remaining first segment is empty, which the canonical text cannot show);
//  - the canonical form always begins with "app:///", and making it twice changes nothing more.
// Seeds: the tables of app_url_test.cpp.
#include "shared/Links/AppUrl.h"

#include "fuzz_support.h"

#include <string>
#include <string_view>

namespace {

using Rurezizer::AppUrl;

std::string queryOf(const AppUrl& u) {
    krel::string out;
    u.queryParameters.append_to(out);
    return std::string(fuzz::view(out));
}

bool sameParts(const AppUrl& a, const AppUrl& b) {
    if (fuzz::view(a.scheme) != fuzz::view(b.scheme) || fuzz::view(a.fragment) != fuzz::view(b.fragment) ||
        queryOf(a) != queryOf(b) || a.pathSegments.size() != b.pathSegments.size())
        return false;
    for (std::int32_t i = 0; i < a.pathSegments.size(); ++i)
        if (fuzz::view(a.pathSegments[i]) != fuzz::view(b.pathSegments[i]))
            return false;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1 || size > fuzz::max_input)
        return 0;
    const bool decode = data[0] == 'd';
    const krel::string_ref link = fuzz::chars(data + 1, size - 1);

    AppUrl parsed = AppUrl::fromText(link, decode);
    FUZZ_CHECK(fuzz::view(parsed.sourceText) == std::string_view(link));
    if (parsed.valid) {
        AppUrl written = parsed;
        written.rebuild();
        FUZZ_CHECK(written.valid);
        const AppUrl reread = AppUrl::fromText(written.text.view());
        FUZZ_CHECK(reread.valid);
        FUZZ_CHECK(sameParts(reread, parsed));
        AppUrl again = reread;
        again.rebuild();
        FUZZ_CHECK(fuzz::view(again.text) == fuzz::view(written.text));

        if (!parsed.pathSegments.empty()) {
            AppUrl shorter = parsed;
            const krel::string first = shorter.takeFirstPathSegment();
            FUZZ_CHECK(fuzz::view(first) == fuzz::view(parsed.pathSegments[0]));
            FUZZ_CHECK(shorter.pathSegments.size() == parsed.pathSegments.size() - 1);
            if (shorter.pathSegments.empty() || !shorter.pathSegments[0].empty()) {
                const AppUrl rest = AppUrl::fromText(shorter.text.view());
                FUZZ_CHECK(rest.valid);
                FUZZ_CHECK(sameParts(rest, shorter));
            }
        }
    }

    krel::string normal(link);
    Rurezizer::normalizeAppUrl(normal);
    FUZZ_CHECK(fuzz::view(normal).substr(0, 7) == "app:///");
    krel::string twice = normal;
    Rurezizer::normalizeAppUrl(twice);
    FUZZ_CHECK(fuzz::view(twice) == fuzz::view(normal));
    return 0;
}
