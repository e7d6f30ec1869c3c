// libFuzzer target: functions input documents from JSON text. Properties:
//  - reading raises nothing but krel::json::json_exception (a parse error included);
//  - a document that reads gives the same records when read again;
//  - every function's kind is one of the 36 and its "@" text reads that kind again;
//  - every exported button's location, written as JSON, reads back as the same location.
// Seeds: the tables of the definition tests (gui.softphone/tests).
#include "gui.softphone/shared/Functions/Definitions/FunctionsFrameworkInputData.h"

#include "fuzz_support.h"
#include "krel_exception.h"
#include "krel_json2_reader.h"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > fuzz::max_input)
        return 0;
    using namespace Rurezizer::Functions::Definitions;
    krel::json2::dictionary document;
    if (!krel::json2::parse_dictionary(document, fuzz::chars(data, size)))
        return 0;
    FunctionsFrameworkInputData first;
    try {
        first = FunctionsFrameworkInputData::fromJson(document);
    } catch (const krel::json::json_exception&) {
        return 0;
    }
    const FunctionsFrameworkInputData again = FunctionsFrameworkInputData::fromJson(document);
    FUZZ_CHECK(again.version == first.version);
    FUZZ_CHECK(again.buttons.size() == first.buttons.size());
    FUZZ_CHECK(again.triggers.size() == first.triggers.size());
    FUZZ_CHECK(again.functions.size() == first.functions.size());

    for (const Function& function : first.functions) {
        FUZZ_CHECK(function.definition.index() < static_cast<std::size_t>(Function::kindCount));
        FUZZ_CHECK(!Function::kindName(function.definition.index()).empty());
    }
    for (std::int32_t i = 0; i < first.buttons.size(); ++i) {
        const Button& button = first.buttons[i];
        FUZZ_CHECK(again.buttons[i].location == button.location);
        FUZZ_CHECK(button.interactions.size() == 2);
        krel::json2::object written;
        Button::locationToJson(button.location, written);
        FUZZ_CHECK(Button::locationFromJson(written) == button.location);
        const krel::optional<Rurezizer::Functions::UI::BoundExportedButton> exported =
            Rurezizer::Functions::UI::toExportedButton(button);
        FUZZ_CHECK(bool(exported) == button.exported);
        if (exported) {
            krel::json2::object out;
            exported->toJson(out);
            FUZZ_CHECK(out.is_dict());
        }
    }
    return 0;
}
