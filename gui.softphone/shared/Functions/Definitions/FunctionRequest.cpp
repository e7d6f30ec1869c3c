#include "gui.softphone/shared/Functions/Definitions/FunctionRequest.h"

#include "gui/shared/JsonReading/JsonReading.h"
#include "krel_formatter.h"

namespace Rurezizer::Functions::Definitions {

namespace Json = JsonReading;

FunctionRequest FunctionRequest::fromJson(const krel::json2::object& value) {
    if (value.is_string())
        return FunctionRequest{value.get<krel::stable_array<char>>()};
    if (value.is_dict())
        return FunctionRequest{
            Json::required(value.get<krel::json2::dictionary>(), "id", Json::asSharedString)};
    Json::raiseWrongKind("dict, string", value);
}

krel::array<FunctionRequest> FunctionRequest::listFromJson(const krel::json2::dictionary& members,
                                                           krel::string_ref key) {
    return Json::required(members, key, [](const krel::json2::object& value) {
        return Json::arrayOf(value, FunctionRequest::fromJson);
    });
}

void FunctionRequest::format(krel::string& out, const FunctionRequest& value, krel::array_const_ref<char>) {
    krel::format(out, "FunctionRequest{ .id = %{} }", value.id.view());
}

} // namespace Rurezizer::Functions::Definitions
