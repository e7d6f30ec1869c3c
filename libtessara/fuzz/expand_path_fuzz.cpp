// libFuzzer target: placeholder expansion of path texts. Properties:
//  - the text with every "%" doubled expands back to the text itself (the escape round trip);
//  - a text without "%" comes out unchanged;
//  - with only "id" registered (which gives the empty text), expansion never makes a text longer;
//  - expandPath gives the parse of the expanded text.
// The expansion is bounded in depth, so hostile nesting finishes. Seeds: the expansion tests' table.
#include "shared/Filesystem/Impl/ExpandablePathServiceImpl.h"

#include "fuzz_support.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace {

using Rurezizer::Filesystem::ExpandablePathServiceImpl;

std::string str(krel::string_ref text) {
    return std::string(text.data(), static_cast<std::size_t>(text.size()));
}

ExpandablePathServiceImpl& service() {
    static ExpandablePathServiceImpl* instance = [] {
        auto* s = new ExpandablePathServiceImpl();
        (void)s->registerExpansion("id", [](krel::string_ref, const krel::array<krel::string>&) {
            return krel::string();
        });
        return s;
    }();
    return *instance;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > fuzz::max_input)
        return 0;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    ExpandablePathServiceImpl& s = service();

    const std::string out = str(s.expand(text));
    FUZZ_CHECK(out.size() <= text.size());
    if (text.find('%') == std::string_view::npos)
        FUZZ_CHECK(out == text);

    std::string escaped;
    escaped.reserve(size * 2);
    for (char c : text) {
        escaped += c;
        if (c == '%')
            escaped += '%';
    }
    FUZZ_CHECK(str(s.expand(std::string_view(escaped))) == text);

    // The path is the parse of the expanded text.
    FUZZ_CHECK(s.expandPath(text) == krel::filesystem2::path(krel::string_ref(out)));
    return 0;
}
