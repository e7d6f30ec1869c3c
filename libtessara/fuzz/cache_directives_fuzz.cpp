// libFuzzer target: a Cache-Control value as the response cache reads it. Properties:
//  - any text reads, or is refused for an empty directive name, without a fault;
//  - a value that reads gives one directive per comma-separated piece (a blank last piece, left by a
//    trailing comma, gives none), each with a non-empty name and no blank at either end;
//  - the directives written back as "name=value, ..." read again as the same directives.
// Seeds: the directive table of h2_cache_test.cpp.
#include "shared/H2/Caching/Cache.h"
#include "shared/H2/Caching/HeaderListPieces.h"

#include "fuzz_support.h"

#include "krel_mime.h"

#include <cstdint>

namespace {

using Rurezizer::H2::Caching::Cache;

bool blankAtAnEnd(krel::string_ref t) {
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    return !t.empty() && (blank(t[0]) || blank(t[t.size() - 1]));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > fuzz::max_input)
        return 0;
    const krel::string_ref value = fuzz::chars(data, size);
    const auto directives = Cache::parseDirectives(value);
    if (!directives)
        return 0;
    const auto pieces = Rurezizer::H2::Caching::headerListPieces(value);
    const bool blankLast = krel::trim_left(pieces[pieces.size() - 1]).empty();
    FUZZ_CHECK(directives->size() == pieces.size() - (blankLast ? 1 : 0));
    krel::string text;
    for (const auto& d : *directives) {
        FUZZ_CHECK(!d.name.empty());
        FUZZ_CHECK(!blankAtAnEnd(d.name.view()) && !blankAtAnEnd(d.value.view()));
        if (!text.empty())
            text += ", ";
        text += d.name;
        if (!d.value.empty()) {
            text += "=";
            text += d.value;
        }
    }
    const auto again = Cache::parseDirectives(text.view());
    FUZZ_CHECK(again.has_value() && again->size() == directives->size());
    for (std::int32_t i = 0; i < directives->size(); ++i)
        FUZZ_CHECK((*again)[i].name.view() == (*directives)[i].name.view() &&
                   (*again)[i].value.view() == (*directives)[i].value.view());
    return 0;
}
