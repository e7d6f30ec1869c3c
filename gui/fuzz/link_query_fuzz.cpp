// libFuzzer target: link texts through the link query parser. Properties:
//  - every input parses, and the base is the text before the first "?" (the whole text without one);
//  - the fragment is what follows the first "#" after that "?", unchanged;
//  - a parameter whose decoded key and value hold no "&", "#" or "%" (nor "=" in the key) reads back
//    alike from "x?" key "=" value.
// Seeds: the tables of gui/tests/link_query_parser_test.cpp.
#include "gui/shared/Links/LinkQueryParser.h"

#include "fuzz_support.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > fuzz::max_input)
        return 0;
    const std::string text(reinterpret_cast<const char*>(data), size);
    const Rurezizer::LinkQuery q =
        Rurezizer::LinkQueryParser::parse(krel::array_const_ref<char>(text.data(), static_cast<std::int32_t>(size)));
    if (!q.parsed)
        std::abort();
    const std::size_t question = text.find('?');
    const std::string base(q.base.data(), static_cast<std::size_t>(q.base.size()));
    if (base != text.substr(0, question))
        std::abort();
    const std::string fragment(q.fragment.data(), static_cast<std::size_t>(q.fragment.size()));
    if (question == std::string::npos) {
        if (!fragment.empty() || !q.parameters.empty())
            std::abort();
        return 0;
    }
    const std::size_t hash = text.find('#', question + 1);
    if (fragment != (hash == std::string::npos ? std::string() : text.substr(hash + 1)))
        std::abort();
    for (const auto& entry : q.parameters) {
        const std::string key(entry.first.data(), static_cast<std::size_t>(entry.first.size()));
        const std::string value(entry.second.data(), static_cast<std::size_t>(entry.second.size()));
        if (key.empty() || key.find_first_of("&=#%") != std::string::npos ||
            value.find_first_of("&#%") != std::string::npos)
            continue;
        const std::string again = "x?" + key + "=" + value;
        const Rurezizer::LinkQuery r =
            Rurezizer::LinkQueryParser::parse(krel::array_const_ref<char>(again.data(), static_cast<std::int32_t>(again.size())));
        if (r.parameter(entry.first.view()).view() != entry.second.view())
            std::abort();
    }
    return 0;
}
