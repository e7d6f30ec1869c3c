/*
 * Stores a heartbeat's latest firing time as decimal text behind a key accessor and reads it back.
 * Writing formats the number and reading parses it strictly, so text that fails to parse counts as
 * never fired.
 */
#include "shared/Cardio/LastTriggeredStorage.h"

#include "krel_formatter.h"
#include "krel_string.h"
#include "shared/PreferenceKeys/Key.h"

#include <charconv>
#include <system_error>

namespace Rurezizer::Cardio {

PrefKeyLastTriggeredStorage::PrefKeyLastTriggeredStorage(KeyAccess key) : _key(std::move(key)) {}

std::int64_t PrefKeyLastTriggeredStorage::parseTime(krel::array_const_ref<char> text) noexcept {
    const char* const first = text.data();
    const char* const last = first + text.size();
    if (first == last)
        return 0;
    std::int64_t value = 0;
    // from_chars takes no '+' and no white space, and never reads the locale.
    const auto [end, error] = std::from_chars(first, last, value, 10);
    // Leftover text fails too: "12x" stops at the 'x' and gives 0, not 12. A number out of range
    // sets the error.
    if (error != std::errc() || end != last)
        return 0;
    return value;
}

std::int64_t PrefKeyLastTriggeredStorage::lastTriggered() {
    ::PreferenceKeys::BasicKey* key = _key ? _key() : nullptr;
    // An empty accessor and a null key end alike.
    if (!key)
        return 0;
    const krel::string text = key->getStringValue();
    return parseTime(text.view());
}

void PrefKeyLastTriggeredStorage::setLastTriggered(std::int64_t time) {
    if (::PreferenceKeys::BasicKey* key = _key ? _key() : nullptr)
        key->setStringValue(krel::string::format("%{}", time).view());
}

} // namespace Rurezizer::Cardio
