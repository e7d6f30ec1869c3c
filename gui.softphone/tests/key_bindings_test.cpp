// Key bindings of "keyPress" triggers: key names of each device (letter case ignored, other devices'
// names and "UNKNOWN" refused), modifiers as a sorted set, targets, the reading errors with their
// context lines, and the inert listener that never calls back.

#include "definitions_test_support.h"
#include "fuzz_seed_support.h"

#include "gui.softphone/shared/HID/Impl/KeyPressListenerServiceImpl_Empty.h"
#include "gui.softphone/shared/HID/KeyPress.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace Rurezizer::HID;
using definitions_test::failureOf;
using definitions_test::json;
using definitions_test::str;

// The key as "device:NAME", the modifiers after "+".
std::string describe(const KeyPressEvent& press) {
    // Tries the variant's alternatives in turn. The keyboard case is the longest because its key
    // and its code are each optional, while media and gamepad events always carry a key.
    if (const auto* keyboard = std::get_if<KeyPressEvent::Keyboard>(&press.event)) {
        std::string out = "keyboard:";
        // A missing key prints as "-", so an event with only code 13 reads "keyboard:- code 13"
        // and cannot be confused with one that has a key.
        out += keyboard->key ? str(keyboard->key->name()) + "(" + std::to_string(keyboard->key->value) + ")" : "-";
        if (keyboard->code)
            out += " code " + std::to_string(*keyboard->code);
        // Prints the modifiers in the order the event stores them, with no sorting here, so the
        // expected texts also prove the order and the removal of duplicates.
        for (const KeyboardModifierType& modifier : keyboard->modifiers)
            out += "+" + str(modifier.to_string());
        return out;
    }
    if (const auto* media = std::get_if<KeyPressEvent::Media>(&press.event))
        return "media:" + str(media->key.name()) + "(" + std::to_string(media->key.value) + ")";
    // Gamepad is what remains after the two checks above; std::get throws if the variant ever
    // holds something else, so a new device needs its own branch before this line.
    const auto& gamepad = std::get<KeyPressEvent::Gamepad>(press.event);
    return "gamepad:" + str(gamepad.key.name()) + "(" + std::to_string(gamepad.key.value) + ")";
}

// Each row reads one event and compares its description. SHIFT, CTRL, SHIFT comes out as
// "+CTRL+SHIFT": sorted, and the repeated name kept once. The number in brackets is the key's
// value within its own device's table, so 0 is "0" on a keyboard, HOME on media and DPAD_UP on a
// gamepad. The "extra" member in one media row shows that unknown members do not stop the reading.
TEST(KeyBindings, EventsReadTheirDevicesKeysAndModifiers) {
    struct {
        const char* event;
        std::string read;
    } cases[] = {
        {R"({"@": "keyboard", "key": "enter"})", "keyboard:ENTER(46)"},
        {R"({"@": "keyboard", "key": "0"})", "keyboard:0(0)"},
        {R"({"@": "keyboard", "key": "numpad_right_paren"})", "keyboard:NUMPAD_RIGHT_PAREN(107)"},
        {R"({"@": "keyboard", "key": "F24", "code": 135})", "keyboard:F24(87) code 135"},
        {R"({"@": "keyboard", "code": 13})", "keyboard:- code 13"},
        {R"({"@": "keyboard", "key": "a", "modifiers": ["SHIFT", "CTRL", "SHIFT"]})", "keyboard:A(16)+CTRL+SHIFT"},
        {R"({"@": "keyboard", "key": "A", "modifiers": ["R_SHIFT", "ALT", "L_CTRL"]})", "keyboard:A(16)+ALT+L_CTRL+R_SHIFT"},
        {R"({"@": "keyboard", "key": "A", "modifiers": []})", "keyboard:A(16)"},
        {R"({"@": "media", "key": "Home"})", "media:HOME(0)"},
        {R"({"@": "media", "key": "button_1"})", "media:BUTTON_1(43)"},
        {R"({"@": "media", "key": "3d_mode"})", "media:3D_MODE(61)"},
        {R"({"@": "media", "key": "VIDEO_APP_1"})", "media:VIDEO_APP_1(128)"},
        {R"({"@": "media", "key": "FULLSCREEN", "extra": true})", "media:FULLSCREEN(146)"},
        {R"({"@": "gamepad", "key": "dpad_up"})", "gamepad:DPAD_UP(0)"},
        {R"({"@": "gamepad", "key": "BUTTON_MODE"})", "gamepad:BUTTON_MODE(23)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.event);
        // Wraps the bare event in a complete functions document with one trigger, the shape this
        // seed's target name calls for. It is recorded before the event is read, so a failing read
        // does not lose the seed.
        record_fuzz_seed("functions_document_fuzz",
                         std::string(R"({"triggers": [{"id": "t", "definition": {"@": "keyPress", "event": )") +
                             c.event + R"(, "target": {"@": "global"}}, "function": "f"}]})");
        EXPECT_EQ(describe(KeyPressEvent::fromJson(json(c.event))), c.read);
    }
}

// The sizes include the closing UNKNOWN entry. A keyboard table of 109 names thus has values 0 to
// 108 with UNKNOWN at 108, and media's FULLSCREEN at 146 sits right before UNKNOWN at 147. Adding
// a key changes the size here and, for the keyboard, the number expected from unknown().
TEST(KeyBindings, TheKeyTablesEndInUnknown) {
    struct {
        krel::array_const_ref<const char*> names;
        std::int32_t size;
    } tables[] = {{KeyboardKey::names(), 109}, {MediaKey::names(), 148}, {GamepadKey::names(), 25}};
    for (const auto& t : tables) {
        EXPECT_EQ(t.names.size(), t.size);
        EXPECT_EQ(std::string(t.names.back()), "UNKNOWN");
    }
    EXPECT_EQ(KeyboardKey::unknown().value, 108);
    EXPECT_EQ(str(KeyboardKey::unknown().name()), "UNKNOWN");
    // 109 is one past the last keyboard value and -1 lies below the first media value. Both must
    // throw, which differs from UNKNOWN, a valid entry that has a name.
    EXPECT_THROW((void)KeyboardKey{109}.name(), krel::string_enum::invalid_string_enum_value_exception);
    EXPECT_THROW((void)MediaKey{-1}.name(), krel::string_enum::invalid_string_enum_value_exception);
}

// Covers both readers with one table. Device names, target names and modifiers are matched with
// letter case, so "Keyboard", "callscreen" and "shift" fail, unlike key names. HOME exists for
// media but is refused for keyboard and gamepad, and 2147483648 is one more than a 32-bit code can
// hold.
TEST(KeyBindings, MalformedEventsAndTargetsFailWithTheirTexts) {
    struct {
        const char* object;
        // Chooses the reader: true for KeyPressTarget, false for KeyPressEvent.
        bool target;
        std::string message;
        // Context lines from the innermost step outwards: a bad first modifier gives "loading
        // index #0: string" and then "loading key: \"modifiers\"". A missing member has no line,
        // because the failure belongs to the object itself and not to a value inside it.
        std::vector<std::string> notes;
    } cases[] = {
        {R"({"@": "Keyboard", "key": "A"})", false,
         "Invalid enum value. Expected one of: [keyboard, media, gamepad], but was: \"Keyboard\"", {"loading key: \"@\""}},
        {R"({"key": "A"})", false, "Key not found: \"@\"", {}},
        {R"({"@": "keyboard", "modifiers": ["CTRL"]})", false, "Missing both 'key' and 'code'", {}},
        {R"({"@": "keyboard", "key": "A", "modifiers": ["shift"]})", false,
         "Invalid enum value. Expected one of: [ALT, L_ALT, R_ALT, CTRL, L_CTRL, R_CTRL, SHIFT, L_SHIFT, R_SHIFT], "
         "but was: \"shift\"",
         {"loading index #0: string", "loading key: \"modifiers\""}},
        {R"({"@": "keyboard", "key": "A", "modifiers": "CTRL"})", false,
         "Expected one of: [array], but was: string", {"loading key: \"modifiers\""}},
        {R"({"@": "keyboard", "key": "A", "modifiers": [3]})", false, "Expected one of: [string], but was: int",
         {"loading index #0: int", "loading key: \"modifiers\""}},
        {R"({"@": "keyboard", "key": "HOME"})", false, "Failed to parse string", {"loading key: \"key\""}},
        {R"({"@": "keyboard", "key": " A"})", false, "Failed to parse string", {"loading key: \"key\""}},
        {R"({"@": "keyboard", "code": 2147483648})", false, "Value \"2147483648\" out of range -2147483648..2147483647",
         {"loading key: \"code\""}},
        {R"({"@": "keyboard", "code": "13"})", false, "Expected one of: [integer], but was: string",
         {"loading key: \"code\""}},
        {R"({"@": "gamepad", "key": "UNKNOWN"})", false, "Failed to parse string", {"loading key: \"key\""}},
        {R"({"@": "gamepad", "key": "HOME"})", false, "Failed to parse string", {"loading key: \"key\""}},
        {R"({"@": "media"})", false, "Key not found: \"key\"", {}},
        {R"({"@": "media", "key": 5})", false, "Expected one of: [string], but was: int", {"loading key: \"key\""}},
        {R"({"@": "homeScreen", "tab": 3})", true, "Expected one of: [string], but was: int", {"loading key: \"tab\""}},
        {R"({"@": "callscreen"})", true,
         "Invalid enum value. Expected one of: [global, homeScreen, callScreen, settings], but was: \"callscreen\"",
         {"loading key: \"@\""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.object);
        // failureOf takes the reading as a callable and hands back what went wrong as plain
        // fields, so one set of checks serves every row.
        const auto failure = failureOf([&] {
            if (c.target)
                (void)KeyPressTarget::fromJson(json(c.object));
            else
                (void)KeyPressEvent::fromJson(json(c.object));
        });
        EXPECT_TRUE(failure.raised);
        EXPECT_TRUE(failure.parseError);
        EXPECT_EQ(failure.message, c.message);
        // Compares the whole list, so an additional, missing or reordered context line fails as
        // well.
        EXPECT_EQ(failure.notes, c.notes);
    }
}

// The tab belongs to homeScreen alone and is optional there. The settings row passes one and
// expects none back, so a tab given for that kind is dropped without an error.
TEST(KeyBindings, TargetsReadTheirKinds) {
    struct {
        const char* object;
        KeyPressTargetType type;
        const char* tab; // null: none
    } cases[] = {
        {R"({"@": "global"})", KeyPressTargetType::global(), nullptr},
        {R"({"@": "settings", "tab": "ignored"})", KeyPressTargetType::settings(), nullptr},
        {R"({"@": "callScreen"})", KeyPressTargetType::callScreen(), nullptr},
        {R"({"@": "homeScreen"})", KeyPressTargetType::homeScreen(), nullptr},
        {R"({"@": "homeScreen", "tab": "contacts"})", KeyPressTargetType::homeScreen(), "contacts"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.object);
        const KeyPressTarget target = KeyPressTarget::fromJson(json(c.object));
        EXPECT_EQ(target.type, c.type);
        // Compares presence first; the text is compared only when both sides have a tab, so a
        // mismatch fails here without reading an empty optional.
        EXPECT_EQ(target.tab.has_value(), c.tab != nullptr);
        if (c.tab && target.tab) {
            EXPECT_EQ(str(target.tab->view()), c.tab);
        }
    }
}

TEST(KeyBindings, TheInertListenerLetsGoOfTheCallbackUncalled) {
    KeyPressListenerServiceImpl_Empty listener;
    // The number is of no interest; the shared ownership is. The callback captures a copy of held,
    // so the object lives as long as any copy of that callback does.
    auto held = krel::make_shared<int>(0);
    krel::weak_ptr<int> watch(held);
    bool called = false;
    // The handle is kept in a variable so that it is still alive during the checks below; they
    // would otherwise not show whether it holds on to the callback.
    krel::handle2 handle = listener.listenForKeyPress(
        KeyPressEvent::fromJson(json(R"({"@": "keyboard", "key": "F1"})")), KeyPressTarget{},
        krel::callback<void(Rurezizer::Scopes::Scope)>([&called, held](Rurezizer::Scopes::Scope) { called = true; }));
    // The test's own share has to go first, or watch could not expire. After that, expiry proves
    // that neither the listener nor the handle kept a copy of the callback.
    held.reset();
    EXPECT_TRUE(watch.expired());
    EXPECT_FALSE(called);
    // Releasing the handle has to work even though nothing is registered behind it.
    handle.reset();
}

} // namespace
