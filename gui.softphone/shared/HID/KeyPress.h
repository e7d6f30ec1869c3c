// The key bindings of "keyPress" triggers: which key of which device, and in which part of the
// application the binding holds.
//
// Event object: "@" names the device ("keyboard", "media", "gamepad", exactly). keyboard: "key"
// optional key name, "code" optional integer, at least one of them (else krel::json::parse_exception
// "Missing both 'key' and 'code'"), "modifiers" optional array of modifier names (exactly), kept as a
// set sorted by value; media and gamepad: "key" required. Target object: "@" names the target
// ("global", "homeScreen", "callScreen", "settings"); a homeScreen target may name its "tab". Other
// errors as JsonReading.h.
//
// Key names are those of the device's own table, matched without regard to letter case; a name of no
// key of that device (another device's key, "UNKNOWN") is "Failed to parse string".
#pragma once

#include <algorithm>
#include <cstdint>
#include <variant>

#include "krel_array.h"
#include "krel_json2.h"
#include "krel_optional.h"
#include "krel_string.h"
#include "krel_string_enum.h"

namespace Rurezizer::HID {

KREL_STRING_ENUM(KeyPressDeviceType, (keyboard, 0, "keyboard"), (media, 1, "media"), (gamepad, 2, "gamepad"));
KREL_STRING_ENUM(KeyPressTargetType, (global, 0, "global"), (homeScreen, 1, "homeScreen"),
                 (callScreen, 2, "callScreen"), (settings, 3, "settings"));
KREL_STRING_ENUM(KeyboardModifierType, (ALT, 0, "ALT"), (L_ALT, 1, "L_ALT"), (R_ALT, 2, "R_ALT"),
                 (CTRL, 3, "CTRL"), (L_CTRL, 4, "L_CTRL"), (R_CTRL, 5, "R_CTRL"), (SHIFT, 6, "SHIFT"),
                 (L_SHIFT, 7, "L_SHIFT"), (R_SHIFT, 8, "R_SHIFT"));

// The keys of one device kind. A key's value is the position of its name in the device's table
// (KeyPress.cpp); the table's last name, "UNKNOWN", is the value after the last key, which no name
// reads as.
template <KeyPressDeviceType::id Device> struct DeviceKey {
    std::int32_t value = 0;

    // Every name in value order, "UNKNOWN" last.
    static krel::array_const_ref<const char*> names() noexcept;
    static DeviceKey unknown() noexcept { return DeviceKey{names().size() - 1}; }
    // A JSON string naming a key, letter case ignored.
    static DeviceKey fromJson(const krel::json2::object& value);
    // krel::string_enum::invalid_string_enum_value_exception "Could not find string value for
    // EnumName" for a value outside the table.
    krel::string_ref name() const;

    friend bool operator==(const DeviceKey&, const DeviceKey&) = default;
};
using KeyboardKey = DeviceKey<KeyPressDeviceType::id::keyboard>;
using MediaKey = DeviceKey<KeyPressDeviceType::id::media>;
using GamepadKey = DeviceKey<KeyPressDeviceType::id::gamepad>;

template <> krel::array_const_ref<const char*> KeyboardKey::names() noexcept;
template <> krel::array_const_ref<const char*> MediaKey::names() noexcept;
template <> krel::array_const_ref<const char*> GamepadKey::names() noexcept;

// Spelled out rather than defaulted: clang finds the defaulted comparisons of krel's strings, optionals
// and arrays ambiguous (the reversed mixed comparison) or deleted.
inline bool sameText(const krel::optional<krel::string>& a, const krel::optional<krel::string>& b) noexcept {
    return a.has_value() == b.has_value() && (!a.has_value() || krel::string_ref(*a) == krel::string_ref(*b));
}

struct KeyPressEvent {
    struct Keyboard {
        krel::optional<KeyboardKey> key;
        krel::optional<std::int32_t> code;
        // Sorted by value, each once.
        krel::array<KeyboardModifierType> modifiers;
        friend bool operator==(const Keyboard& a, const Keyboard& b) noexcept {
            return a.key.has_value() == b.key.has_value() && (!a.key || *a.key == *b.key) && a.code == b.code &&
                   std::equal(a.modifiers.begin(), a.modifiers.end(), b.modifiers.begin(), b.modifiers.end());
        }
    };
    struct Media {
        MediaKey key;
        friend bool operator==(const Media&, const Media&) = default;
    };
    struct Gamepad {
        GamepadKey key;
        friend bool operator==(const Gamepad&, const Gamepad&) = default;
    };
    std::variant<Keyboard, Media, Gamepad> event;

    static KeyPressEvent fromJson(const krel::json2::object& value);
    friend bool operator==(const KeyPressEvent&, const KeyPressEvent&) = default;
};

struct KeyPressTarget {
    KeyPressTargetType type = KeyPressTargetType::global();
    krel::optional<krel::string> tab; // homeScreen only

    static KeyPressTarget fromJson(const krel::json2::object& value);
    friend bool operator==(const KeyPressTarget& a, const KeyPressTarget& b) noexcept {
        return a.type == b.type && sameText(a.tab, b.tab);
    }
};

} // namespace Rurezizer::HID
