#include "gui.softphone/shared/Functions/Definitions/DefaultCondition.h"

#include "gui/shared/JsonReading/JsonReading.h"

namespace Rurezizer::Functions::Definitions {

namespace Json = JsonReading;

const krel::json2::dictionary& defaultCondition() {
    // Never destroyed: readers on other threads may still copy it while the process exits.
    static const krel::json2::dictionary* const condition =
        new krel::json2::dictionary{{krel::stable_array<char>("@"), krel::json2::object("alwaysTrue")}};
    return *condition;
}

krel::json2::dictionary readCondition(const krel::json2::dictionary& element) {
    krel::optional<krel::json2::dictionary> given =
        Json::optional(element, "condition", [](const krel::json2::object& v) { return Json::asDict(v); });
    return given ? std::move(*given) : defaultCondition();
}

} // namespace Rurezizer::Functions::Definitions
