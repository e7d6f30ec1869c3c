#include "gui.softphone/shared/Functions/Definitions/Trigger.h"

#include "gui.softphone/shared/Functions/Definitions/DefaultCondition.h"
#include "gui/shared/JsonReading/JsonReading.h"
#include "krel_formatter.h"

namespace Rurezizer::Functions::Definitions {

namespace Json = JsonReading;
using krel::json2::dictionary;
using krel::json2::object;

namespace {

krel::optional<Trigger::Definition> readKind(krel::string_ref kind, const dictionary& d) {
    if (kind == krel::string_ref("callState"))
        return Trigger::Definition(Trigger::CallState{Json::required(d, "state", [](const object& v) {
            return ::Call::State::fromString(Json::asString(v).view());
        })});
    if (kind == krel::string_ref("groupEvent"))
        return Trigger::Definition(
            Trigger::GroupEvent{Json::required(d, "event", Json::asEnum<Trigger::GroupEvent::Event>)});
    if (kind == krel::string_ref("hold"))
        return Trigger::Definition(Trigger::Hold{Json::optional(d, "whenHeld", Json::asBool)});
    if (kind == krel::string_ref("transfer"))
        return Trigger::Definition(
            Trigger::Transfer{Json::required(d, "state", Json::asEnum<Trigger::Transfer::State>)});
    if (kind == krel::string_ref("reprovision"))
        return Trigger::Definition(Trigger::Reprovision{
            Json::required(d, "eventType", Json::asEnum<Trigger::Reprovision::EventType>)});
    if (kind == krel::string_ref("keyPress")) {
        Trigger::KeyPress press;
        press.event = Json::required(d, "event", HID::KeyPressEvent::fromJson);
        press.target = Json::required(d, "target", HID::KeyPressTarget::fromJson);
        return Trigger::Definition(std::move(press));
    }
    return {};
}

} // namespace

Trigger Trigger::fromJson(const dictionary& element) {
    const dictionary& definition =
        *Json::required(element, "definition", [](const object& o) { return &Json::asDict(o); });
    const krel::string kind = Json::required(definition, "@", Json::asString);
    Trigger trigger;
    trigger.id = Json::required(element, "id", Json::asString);
    krel::optional<Definition> read = readKind(kind.view(), definition);
    if (!read) {
        krel::string message;
        krel::format(message, "Unknown trigger type: %{}", kind.view());
        Json::raiseJson(std::move(message), KREL_LOCATION);
    }
    trigger.definition = std::move(*read);
    trigger.condition = readCondition(element);
    trigger.function = Json::required(element, "function", FunctionRequest::fromJson);
    return trigger;
}

} // namespace Rurezizer::Functions::Definitions
