/*
 * Turns the JSON of a key binding into typed values and maps key values back to their names. Each
 * device has a static name table, which the shared DeviceKey code reaches through the device's
 * names() specialisation. KeyPressEvent::fromJson picks the device from "@" and has that device's
 * DeviceKey::fromJson look the key up; KeyPressTarget::fromJson reads where the binding holds.
 * Input that names no known key ends in a parse exception, so a half-read binding is never
 * returned.
 */
#include "gui.softphone/shared/HID/KeyPress.h"

#include "gui/shared/JsonReading/JsonReading.h"

namespace Rurezizer::HID {

namespace Json = JsonReading;
using krel::json2::dictionary;
using krel::json2::object;

namespace {

// Positions are the key values: DPAD_UP is 0 and BUTTON_A is 9. Inserting or moving a name shifts
// the values of the names after it, and "UNKNOWN" has to stay last, because unknown() and fromJson
// treat whatever stands there as no key.
const char* const gamepadNames[] = {
    "DPAD_UP", "DPAD_DOWN", "DPAD_LEFT", "DPAD_RIGHT", "DPAD_CENTER", "DPAD_UP_LEFT", "DPAD_DOWN_LEFT",
    "DPAD_UP_RIGHT", "DPAD_DOWN_RIGHT", "BUTTON_A", "BUTTON_B", "BUTTON_C", "BUTTON_X", "BUTTON_Y",
    "BUTTON_Z", "BUTTON_L1", "BUTTON_R1", "BUTTON_L2", "BUTTON_R2", "BUTTON_THUMBL", "BUTTON_THUMBR",
    "BUTTON_START", "BUTTON_SELECT", "BUTTON_MODE", "UNKNOWN",
};

// The values are table positions, not character codes: "0" to "9" happen to be 0 to 9, but "A" is
// 16, after the digits, STAR, POUND and the four arrows.
const char* const keyboardNames[] = {
    "0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "STAR", "POUND", "UP", "DOWN", "LEFT", "RIGHT", "A",
    "B", "C", "D", "E", "F", "G", "H", "I", "J", "K", "L", "M", "N", "O", "P", "Q", "R", "S", "T", "U", "V",
    "W", "X", "Y", "Z", "COMMA", "PERIOD", "TAB", "SPACE", "ENTER", "DEL", "GRAVE", "MINUS", "EQUALS",
    "LEFT_BRACKET", "RIGHT_BRACKET", "BACKSLASH", "SEMICOLON", "APOSTROPHE", "SLASH", "AT", "PLUS", "PAGE_UP",
    "PAGE_DOWN", "ESCAPE", "BACKSPACE", "INSERT", "F1", "F2", "F3", "F4", "F5", "F6", "F7", "F8", "F9", "F10",
    "F11", "F12", "F13", "F14", "F15", "F16", "F17", "F18", "F19", "F20", "F21", "F22", "F23", "F24",
    "NUMPAD_0", "NUMPAD_1", "NUMPAD_2", "NUMPAD_3", "NUMPAD_4", "NUMPAD_5", "NUMPAD_6", "NUMPAD_7",
    "NUMPAD_8", "NUMPAD_9", "NUMPAD_DIVIDE", "NUMPAD_MULTIPLY", "NUMPAD_SUBTRACT", "NUMPAD_ADD", "NUMPAD_DOT",
    "NUMPAD_COMMA", "NUMPAD_ENTER", "NUMPAD_EQUALS", "NUMPAD_LEFT_PAREN", "NUMPAD_RIGHT_PAREN", "UNKNOWN",
};

// A name is looked up in its own device's table alone, so "BUTTON_1" reads as a media key while
// "BUTTON_A", a gamepad name, is refused for media.
const char* const mediaNames[] = {
    "HOME", "BACK", "CALL", "ENDCALL", "VOLUME_UP", "VOLUME_DOWN", "VOLUME_MUTE", "POWER", "CAMERA", "CLEAR",
    "EXPLORER", "ENVELOPE", "HEADSETHOOK", "SEARCH", "MEDIA_PLAY_PAUSE", "MEDIA_PLAY", "MEDIA_PAUSE",
    "MEDIA_CLOSE", "MEDIA_EJECT", "MEDIA_RECORD", "MEDIA_STOP", "MEDIA_NEXT", "MEDIA_PREVIOUS",
    "MEDIA_REWIND", "MEDIA_FAST_FORWARD", "MUTE", "INFO", "CHANNEL_UP", "CHANNEL_DOWN", "ZOOM_IN", "ZOOM_OUT",
    "SETTINGS", "TV_POWER", "TV_INPUT", "STB_POWER", "STB_INPUT", "AVR_POWER", "AVR_INPUT", "PROG_RED",
    "PROG_GREEN", "PROG_YELLOW", "PROG_BLUE", "APP_SWITCH", "BUTTON_1", "BUTTON_2", "BUTTON_3", "BUTTON_4",
    "BUTTON_5", "BUTTON_6", "BUTTON_7", "BUTTON_8", "BUTTON_9", "BUTTON_10", "BUTTON_11", "BUTTON_12",
    "BUTTON_13", "BUTTON_14", "BUTTON_15", "BUTTON_16", "LANGUAGE_SWITCH", "MANNER_MODE", "3D_MODE",
    "CONTACTS", "CALENDAR", "MUSIC", "CALCULATOR", "ASSIST", "BRIGHTNESS_DOWN", "BRIGHTNESS_UP",
    "MEDIA_AUDIO_TRACK", "SLEEP", "WAKEUP", "PAIRING", "LAST_CHANNEL", "TV_DATA_SERVICE", "VOICE_ASSIST",
    "TV_RADIO_SERVICE", "TV_TELETEXT", "TV_NUMBER_ENTRY", "TV_TERRESTRIAL_ANALOG", "TV_TERRESTRIAL_DIGITAL",
    "TV_SATELLITE", "TV_SATELLITE_BS", "TV_SATELLITE_CS", "TV_SATELLITE_SERVICE", "TV_NETWORK",
    "TV_ANTENNA_CABLE", "TV_INPUT_HDMI_1", "TV_INPUT_HDMI_2", "TV_INPUT_HDMI_3", "TV_INPUT_HDMI_4",
    "TV_INPUT_COMPOSITE_1", "TV_INPUT_COMPOSITE_2", "TV_INPUT_COMPONENT_1", "TV_INPUT_COMPONENT_2",
    "TV_INPUT_VGA_1", "TV_AUDIO_DESCRIPTION", "TV_AUDIO_DESCRIPTION_MIX_UP", "TV_AUDIO_DESCRIPTION_MIX_DOWN",
    "TV_ZOOM_MODE", "TV_CONTENTS_MENU", "TV_MEDIA_CONTEXT_MENU", "TV_TIMER_PROGRAMMING", "HELP",
    "NAVIGATE_PREVIOUS", "NAVIGATE_NEXT", "NAVIGATE_IN", "NAVIGATE_OUT", "STEM_PRIMARY", "STEM_1", "STEM_2",
    "STEM_3", "MEDIA_SKIP_FORWARD", "MEDIA_SKIP_BACKWARD", "MEDIA_STEP_FORWARD", "MEDIA_STEP_BACKWARD",
    "SOFT_SLEEP", "CUT", "COPY", "PASTE", "SYSTEM_NAVIGATION_UP", "SYSTEM_NAVIGATION_DOWN",
    "SYSTEM_NAVIGATION_LEFT", "SYSTEM_NAVIGATION_RIGHT", "REFRESH", "THUMBS_UP", "THUMBS_DOWN",
    "PROFILE_SWITCH", "VIDEO_APP_1", "VIDEO_APP_2", "VIDEO_APP_3", "VIDEO_APP_4", "VIDEO_APP_5",
    "VIDEO_APP_6", "VIDEO_APP_7", "VIDEO_APP_8", "KEYBOARD_BACKLIGHT_DOWN", "KEYBOARD_BACKLIGHT_UP",
    "KEYBOARD_BACKLIGHT_TOGGLE", "EMOJI_PICKER", "DICTATE", "NEW", "CLOSE", "DO_NOT_DISTURB", "PRINT", "LOCK",
    "FULLSCREEN", "UNKNOWN",
};

// Taking the array by reference lets the compiler deduce N, so the size follows the table when a
// name is added.
template <std::size_t N> krel::array_const_ref<const char*> table(const char* const (&names)[N]) noexcept {
    return krel::array_const_ref<const char*>(names, static_cast<std::int32_t>(N));
}

} // namespace

// names() has no general definition: a further device kind needs its own table, a specialisation
// declared in the header and an explicit instantiation below.
template <> krel::array_const_ref<const char*> KeyboardKey::names() noexcept {
    return table(keyboardNames);
}
template <> krel::array_const_ref<const char*> MediaKey::names() noexcept {
    return table(mediaNames);
}
template <> krel::array_const_ref<const char*> GamepadKey::names() noexcept {
    return table(gamepadNames);
}

template <KeyPressDeviceType::id Device> DeviceKey<Device> DeviceKey<Device>::fromJson(const object& value) {
    const krel::string text = Json::asString(value);
    const krel::array_const_ref<const char*> all = names();
    // The bound i + 1 < size leaves out the last entry. Of the 25 gamepad names the loop tries
    // positions 0 to 23, so "UNKNOWN" at 24 falls through to the parse error just as a misspelt
    // name does.
    for (std::int32_t i = 0; i + 1 < all.size(); ++i)
        if (Json::equalsIgnoringCase(text.view(), krel::string_ref(all[i])))
            return DeviceKey{i};
    Json::raiseParse(krel::string("Failed to parse string"), KREL_LOCATION);
}

template <KeyPressDeviceType::id Device> krel::string_ref DeviceKey<Device>::name() const {
    const krel::array_const_ref<const char*> all = names();
    // The value is a public field and may hold any number, so it is checked before it indexes the
    // table. The last entry is accepted here, unlike in fromJson: unknown() gives "UNKNOWN", a
    // text that does not read back.
    if (value < 0 || value >= all.size())
        krel::raise(krel::string_enum::invalid_string_enum_value_exception(krel::string_enum::value_not_found_message),
                    KREL_LOCATION);
    return krel::string_ref(all[value]);
}

// The bodies of fromJson and name are in this file only, so other files link against these
// instantiations. They stand after the definitions because an explicit instantiation emits just
// the members defined by then.
template struct DeviceKey<KeyPressDeviceType::id::keyboard>;
template struct DeviceKey<KeyPressDeviceType::id::media>;
template struct DeviceKey<KeyPressDeviceType::id::gamepad>;

namespace {

// Each modifier once, in value order, whatever order the list gives them in.
krel::array<KeyboardModifierType> readModifiers(const object& list) {
    krel::array<KeyboardModifierType> read = Json::arrayOf(list, Json::asEnum<KeyboardModifierType>);
    krel::array<KeyboardModifierType> set;
    // An insertion sort that drops repeats: the scan stops at the first element not smaller than
    // the modifier, which is either its equal or the place to insert it. SHIFT, ALT, SHIFT (6, 0,
    // 6) gives [6], then [0, 6], and the second 6 is skipped. Event equality compares the arrays
    // element by element, so this order makes bindings equal however their lists were written.
    for (const KeyboardModifierType& modifier : read) {
        std::int32_t at = 0;
        while (at < set.size() && set[at].value() < modifier.value())
            ++at;
        if (at < set.size() && set[at] == modifier)
            continue;
        set.insert(at, modifier);
    }
    return set;
}

} // namespace

KeyPressEvent KeyPressEvent::fromJson(const object& value) {
    const dictionary& members = Json::asDict(value);
    const KeyPressDeviceType device = Json::required(members, "@", Json::asEnum<KeyPressDeviceType>);
    switch (device.get()) {
    case KeyPressDeviceType::id::keyboard: {
        Keyboard keyboard;
        keyboard.key = Json::optional(members, "key", KeyboardKey::fromJson);
        keyboard.code = Json::optional(members, "code", Json::asInt32);
        // The test is for presence, not value: a code of 0, or the key "0" whose value is 0, is
        // enough. When both are given, both are kept.
        if (!keyboard.key && !keyboard.code)
            Json::raiseParse(krel::string("Missing both 'key' and 'code'"), KREL_LOCATION);
        // An absent list becomes an empty one, so such a binding equals one that spells out an
        // empty array.
        keyboard.modifiers =
            Json::optional(members, "modifiers", readModifiers).value_or(krel::array<KeyboardModifierType>());
        return KeyPressEvent{keyboard};
    }
    case KeyPressDeviceType::id::media:
        return KeyPressEvent{Media{Json::required(members, "key", MediaKey::fromJson)}};
    case KeyPressDeviceType::id::gamepad:
        return KeyPressEvent{Gamepad{Json::required(members, "key", GamepadKey::fromJson)}};
    }
    // Reached only by a device value that has no case above.
    Json::raiseParse(krel::string("Failed to parse string"), KREL_LOCATION);
}

KeyPressTarget KeyPressTarget::fromJson(const object& value) {
    const dictionary& members = Json::asDict(value);
    KeyPressTarget target;
    target.type = Json::required(members, "@", Json::asEnum<KeyPressTargetType>);
    // For other target types a "tab" member is ignored rather than refused; the tab stays empty,
    // so those targets compare by type alone.
    if (target.type == KeyPressTargetType::homeScreen())
        target.tab = Json::optional(members, "tab", Json::asString);
    return target;
}

} // namespace Rurezizer::HID
