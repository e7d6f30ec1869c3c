#include "shared/EventHistory/CallFunctions.h"

#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <locale.h>
#include <string>

#include "krel_number_text.h"

namespace Rurezizer::EventHistory {

namespace {

// The "C" locale, made once: the user's locale must not turn "12.5" into "12,5" or read it as 12.
locale_t cLocale() {
    static const locale_t locale = ::newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return locale;
}

} // namespace

void setCallResult(CallEvent& event, std::int32_t result) {
    krel::array<char, 21> text;
    krel::append_int(text, result);
    event.setAttribute(CallEvent::callResultKey, text.view());
}

std::int32_t callResult(const CallEvent& event) noexcept {
    return event.intAttribute(CallEvent::callResultKey);
}

void setCallErrorCode(CallEvent& event, krel::array_const_ref<char> errorCode) {
    event.setAttribute(CallEvent::callErrorCodeKey, errorCode);
}

krel::string callErrorCode(const CallEvent& event) {
    return krel::string(event.attribute(CallEvent::callErrorCodeKey).value.view());
}

double callDuration(const CallEvent& event) {
    const krel::string_ref value = event.attribute(CallEvent::callDurationKey).value.view();
    // strtod needs a terminated text; the stored one may hold a NUL of its own, where reading stops.
    const std::string text(value.data(), static_cast<std::size_t>(value.size()));
    const locale_t locale = cLocale();
    if (locale == static_cast<locale_t>(nullptr))
        return 0;
    char* end = nullptr;
    const double seconds = ::strtod_l(text.c_str(), &end, locale);
    return end == text.c_str() ? 0 : seconds;
}

void setCallDuration(CallEvent& event, double seconds) {
    const locale_t locale = cLocale();
    const locale_t previous = locale != static_cast<locale_t>(nullptr) ? ::uselocale(locale) : static_cast<locale_t>(nullptr);
    // "%f" of the largest double needs 316 characters; the buffer holds any.
    char text[400];
    const int length = std::snprintf(text, sizeof text, "%f", seconds);
    if (previous != static_cast<locale_t>(nullptr))
        ::uselocale(previous);
    if (length < 0)
        return;
    const int used = length < static_cast<int>(sizeof text) ? length : static_cast<int>(sizeof text) - 1;
    event.setAttribute(CallEvent::callDurationKey, krel::string_ref(text, used));
}

void setCallDurationUntil(CallEvent& event, double endTime) {
    const double connected = getRemoteUser(event).timeDelivered;
    if (connected > 0)
        setCallDuration(event, endTime - connected);
}

} // namespace Rurezizer::EventHistory
