// The key bindings of "keyPress" triggers: which key of which device, and in which part of the
// application the binding holds.
//
// Event object: "@" names the device ("keyboard", "media", "gamepad", exactly). keyboard: "key"
// optional key name, "code" optional integer, at least one of them (else krel::json::parse_exception
// "Missing both 'key' and 'code'"), "modifiers" optional array of modifier names; media and gamepad:
// "key" required. Target object: "@" names the target ("global", "homeScreen", "callScreen",
// "settings"); a homeScreen target may name its "tab". Other errors as JsonReading.h.
//
// Key names are kept as written here; the key-press listener compares them with its device tables
// (without regard to case) when it binds them.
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

// Spelled out rather than defaulted: clang finds the defaulted comparisons of krel's strings, optionals
// and arrays ambiguous (the reversed mixed comparison) or deleted.
inline bool sameText(const krel::optional<krel::string>& a, const krel::optional<krel::string>& b) noexcept {
    return a.has_value() == b.has_value() && (!a.has_value() || krel::string_ref(*a) == krel::string_ref(*b));
}

struct KeyPressEvent {
    struct Keyboard {
        krel::optional<krel::string> key;
        krel::optional<std::int32_t> code;
        krel::array<KeyboardModifierType> modifiers;
        friend bool operator==(const Keyboard& a, const Keyboard& b) noexcept {
            return sameText(a.key, b.key) && a.code == b.code &&
                   std::equal(a.modifiers.begin(), a.modifiers.end(), b.modifiers.begin(), b.modifiers.end());
        }
    };
    struct Media {
        krel::string key;
        friend bool operator==(const Media& a, const Media& b) noexcept { return krel::string_ref(a.key) == krel::string_ref(b.key); }
    };
    struct Gamepad {
        krel::string key;
        friend bool operator==(const Gamepad& a, const Gamepad& b) noexcept { return krel::string_ref(a.key) == krel::string_ref(b.key); }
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
