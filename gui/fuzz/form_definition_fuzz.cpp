#include <algorithm>
// libFuzzer target: form definition files. The input is one JSON document per line: the first is
// the baseline page, the others overlays. Properties:
//  - loading, congregating and validating raise nothing but krel::exception (forms refusals and the
//    JSON reader's errors), however deep or odd the documents;
//  - congregating the same definitions twice gives the same pages, route by route and entry by entry;
//  - what validates has unique entry ids on each page and routes that name argument types only.
// Seeds: the tables of gui/tests/forms_test.cpp.
#include "gui/shared/Forms/FormDefinition.h"
#include "gui/shared/Forms/input/CongregatedOutputValidator.h"
#include "gui/shared/Forms/input/Congregator.h"

#include "fuzz_support.h"
#include "krel_exception.h"
#include "krel_json2_reader.h"

#include <cstdint>
#include <set>
#include <string>

namespace {

using namespace Forms;
using namespace Forms::Input::Congregation;

Forms::Input::Congregation::CongregationOutput run(const krel::array<InputData>& baseline,
                                                   const krel::array<InputData>& overlays) {
    return Congregator::congregate(CongregationInputTransformer::transform(baseline, overlays));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > fuzz::max_input)
        return 0;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    krel::array<InputData> baseline, overlays;
    std::size_t start = 0;
    bool first = true;
    try {
        while (start <= input.size()) {
            std::size_t end = input.find('\n', start);
            if (end == std::string_view::npos)
                end = input.size();
            krel::json2::object content;
            if (!krel::json2::object::parse(content, fuzz::chars(input.substr(start, end - start))))
                return 0;
            InputData loaded =
                loadInputData(InputFile{krel::string(first ? "base.json" : "overlay.json"), content});
            (first ? baseline : overlays).push_back(std::move(loaded));
            first = false;
            start = end + 1;
        }
    } catch (const krel::exception&) {
        return 0;
    }

    CongregationOutput output;
    try {
        output = run(baseline, overlays);
    } catch (const krel::exception&) {
        return 0;
    }
    const CongregationOutput again = run(baseline, overlays);
    FUZZ_CHECK(again.pages().size() == output.pages().size());
    for (std::int32_t i = 0; i < output.pages().size(); ++i) {
        FUZZ_CHECK(again.pages()[i]->route == output.pages()[i]->route);
        const auto& a = again.pages()[i]->items;
        const auto& b = output.pages()[i]->items;
        FUZZ_CHECK(std::equal(a.begin(), a.end(), b.begin(), b.end()));
    }

    try {
        Forms::Input::Validator::validate(output);
    } catch (const krel::exception&) {
        return 0;
    }
    for (const auto& page : output.pages()) {
        std::set<std::string> ids;
        Forms::Input::Validator::forEachEntry(page->items, [&](const krel::json2::dictionary& entry) {
            const krel::json2::object* id = entry.find(krel::array_const_ref<char>("id"));
            FUZZ_CHECK(id && id->is_string());
            FUZZ_CHECK(
                ids.insert(std::string(fuzz::view(id->get<krel::stable_array<char>>().view()))).second);
        });
        for (const auto& section : page->route.sections())
            if (section.kind == krel::route_pattern::section_kind::parameter)
                FUZZ_CHECK(ArgumentType::from_string(section.text.view(), false));
    }
    return 0;
}
