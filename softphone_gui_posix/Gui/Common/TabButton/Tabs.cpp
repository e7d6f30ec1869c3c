/*
 * Reads tab kinds from text and maps each kind to its name, title key and screen layout. Text
 * enters through typeFromText(), directly or entry by entry from orderFromText(), and an unknown
 * name ends as `invalid` or is dropped. The mappings keep no state and answer a value they do not
 * know with an empty or "invalid" result.
 */
#include "Gui/Common/TabButton/Tabs.h"

#include "Gui/Translation.h"

#include <string_view>

namespace Tab {

using Rurezizer::Navigation::ScreenLayout;

krel::optional<Type> typeFromText(krel::string_ref text, bool strict) {
    return Type::from_string(text, strict);
}

Type typeFromTextOrInvalid(krel::string_ref text, bool strict) {
    const krel::optional<Type> found = typeFromText(text, strict);
    // The text "invalid" gives the same result as an unknown name; typeFromText() tells the two
    // apart.
    return found ? *found : Type::invalid();
}

namespace {

bool isSpace(char c) noexcept {
    // Compares fixed ASCII characters, so neither the locale nor the bytes of UTF-8 letters affect
    // trimming.
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view trimmed(std::string_view text) noexcept {
    while (!text.empty() && isSpace(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && isSpace(text.back()))
        text.remove_suffix(1);
    return text;
}

} // namespace

// " keypad, foo,,Contacts" gives keypad and contacts. `browser` stays as written here;
// normalized() is a separate step.
krel::array<Type> orderFromText(krel::string_ref text) {
    krel::array<Type> order;
    std::string_view rest(text.data(), static_cast<std::size_t>(text.size()));
    while (true) {
        const std::size_t comma = rest.find(',');
        // Without a comma the length is npos and substr() takes the rest, so the last entry is
        // handled before the loop ends.
        const std::string_view part = trimmed(rest.substr(0, comma));
        const Type type = typeFromTextOrInvalid(krel::string_ref(part.data(), static_cast<std::int32_t>(part.size())));
        if (type != Type::invalid())
            order.push_back(type);
        if (comma == std::string_view::npos)
            break;
        rest.remove_prefix(comma + 1);
    }
    return order;
}

krel::string_ref typeName(Type type) noexcept {
    const krel::string_enum::entry* found = nullptr;
    for (const krel::string_enum::entry& e : Type::table())
        if (e.value == type.value()) {
            found = &e;
            break;
        }
    return found != nullptr ? krel::string_ref(found->text) : krel::string_ref("invalid");
}

bool isBrowser(Type type) noexcept {
    // Relies on the browser kinds having the adjacent values 0 to 5; one added with value 14 would
    // not be recognised.
    return type.value() >= Type::browser().value() && type.value() <= Type::browser4().value();
}

Type normalized(Type type) noexcept {
    // The two are different values, 0 and 1, so normalise before comparing kinds.
    return type == Type::browser() ? Type::browser0() : type;
}

const char* titleKey(Type type) noexcept {
    switch (type.get()) {
    case Type::id::browser: return "tab_browser";
    case Type::id::browser0: return "tab_browser0";
    case Type::id::browser1: return "tab_browser1";
    case Type::id::browser2: return "tab_browser2";
    case Type::id::browser3: return "tab_browser3";
    case Type::id::browser4: return "tab_browser4";
    case Type::id::conferencing: return "tab_conferencing";
    case Type::id::jaxter_messaging: return "tab_jaxter_messaging";
    case Type::id::contacts: return "tab_contacts";
    case Type::id::keypad: return "tab_keypad";
    case Type::id::history: return "tab_history";
    case Type::id::messages: return "tab_messages";
    // The key differs from the kind's own name here, so keys cannot be built from typeName().
    case Type::id::server_history: return "tab_call_log";
    case Type::id::invalid: break;
    }
    return "";
}

QString title(Type type) {
    const char* key = titleKey(type);
    // titleKey() returns an empty string and not null, so reading its first character is valid.
    return *key == '\0' ? QString() : Rurezizer::translated(key);
}

krel::optional<ScreenLayout> layoutFor(Type type) noexcept {
    if (isBrowser(type))
        return ScreenLayout::Browser;
    switch (type.get()) {
    case Type::id::conferencing: return ScreenLayout::Conferencing;
    case Type::id::jaxter_messaging: return ScreenLayout::JaxterMessaging;
    case Type::id::contacts: return ScreenLayout::Contacts;
    case Type::id::keypad: return ScreenLayout::DialPad;
    case Type::id::history: return ScreenLayout::History;
    case Type::id::messages: return ScreenLayout::Messages;
    case Type::id::server_history: return ScreenLayout::CallLog;
    // Also catches a newly added kind, which gets no layout until it has a case here.
    default: return krel::optional<ScreenLayout>();
    }
}

} // namespace Tab
