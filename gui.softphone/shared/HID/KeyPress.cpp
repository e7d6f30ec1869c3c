#include "gui.softphone/shared/HID/KeyPress.h"

#include "gui/shared/JsonReading/JsonReading.h"

namespace Rurezizer::HID {

namespace Json = JsonReading;
using krel::json2::dictionary;
using krel::json2::object;

KeyPressEvent KeyPressEvent::fromJson(const object& value) {
    const dictionary& members = Json::asDict(value);
    const KeyPressDeviceType device = Json::required(members, "@", Json::asEnum<KeyPressDeviceType>);
    switch (device.get()) {
    case KeyPressDeviceType::id::keyboard: {
        Keyboard keyboard;
        keyboard.key = Json::optional(members, "key", Json::asString);
        keyboard.code = Json::optional(members, "code", Json::asInt32);
        if (!keyboard.key && !keyboard.code)
            Json::raiseParse(krel::string("Missing both 'key' and 'code'"), KREL_LOCATION);
        keyboard.modifiers = Json::optional(members, "modifiers", [](const object& list) {
                                 return Json::arrayOf(list, Json::asEnum<KeyboardModifierType>);
                             }).value_or(krel::array<KeyboardModifierType>());
        return KeyPressEvent{keyboard};
    }
    case KeyPressDeviceType::id::media:
        return KeyPressEvent{Media{Json::required(members, "key", Json::asString)}};
    case KeyPressDeviceType::id::gamepad:
        return KeyPressEvent{Gamepad{Json::required(members, "key", Json::asString)}};
    }
    Json::raiseParse(krel::string("Failed to parse string"), KREL_LOCATION);
}

KeyPressTarget KeyPressTarget::fromJson(const object& value) {
    const dictionary& members = Json::asDict(value);
    KeyPressTarget target;
    target.type = Json::required(members, "@", Json::asEnum<KeyPressTargetType>);
    if (target.type == KeyPressTargetType::homeScreen())
        target.tab = Json::optional(members, "tab", Json::asString);
    return target;
}

} // namespace Rurezizer::HID
