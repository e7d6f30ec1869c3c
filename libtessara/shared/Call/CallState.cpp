/*
 * Converts call states to names and back through one table whose index is the state's number:
 * toString() indexes it and fromString() searches it.
 */
#include "shared/Call/CallState.h"

#include <string_view>

namespace Call::State {

namespace {

// The order must follow the enum: index 10 is "Established" because State::Established is 10. A
// name inserted in the middle would shift each later one.
constexpr std::string_view names[] = {
    "Unknown",         "Trying",          "Ringing",          "Busy",
    "IncomingAnswered", "IncomingTrying", "IncomingRinging",  "IncomingIgnored",
    "IncomingRejected", "IncomingMissed", "Established",      "Error",
    "Unauthorized",    "Terminated",      "IncomingForwarded", "IncomingAnsweredElsewhere",
    "RedirectedToAlternativeService",
};
constexpr std::int32_t nameCount = static_cast<std::int32_t>(std::size(names));

// Folds A to Z only, whatever the locale.
constexpr char lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalIgnoringCase(std::string_view a, std::string_view b) noexcept {
    // Rules out prefixes ("Ring" is not "Ringing") and keeps b[i] within bounds.
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i]))
            return false;
    return true;
}

} // namespace

krel::array_const_ref<char> toString(Type state) noexcept {
    const std::int32_t value = static_cast<std::int32_t>(state);
    // With 17 names, 0 to 16 pass; -1 and 17 do not.
    if (value < 0 || value >= nameCount)
        return krel::array_const_ref<char>("!!INVALID!!");
    return krel::array_const_ref<char>(names[value].data(), static_cast<std::int32_t>(names[value].size()));
}

Type fromString(krel::array_const_ref<char> text) noexcept {
    const std::string_view wanted(text.data(), static_cast<std::size_t>(text.size()));
    for (std::int32_t i = 0; i < nameCount; ++i)
        if (equalIgnoringCase(names[i], wanted))
            return static_cast<Type>(i);
    return Unknown;
}

} // namespace Call::State
