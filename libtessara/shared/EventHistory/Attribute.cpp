/*
 * Keeps typed text attributes in sorted maps and converts between stored text and numbers. The
 * integer readers all end in parseStrictInteger, which insists that the whole text is used up;
 * strictDouble applies the same rule to floating-point text under a fixed C locale, and timeText
 * writes times back. Readers answer 0 for bad text, so a caller that must tell a stored 0 from a
 * failure uses parseStrictInteger.
 */
#include "shared/EventHistory/Attribute.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <locale.h>

#include "krel_integer_text.h"

namespace Rurezizer::EventHistory {

// Never destroyed, so references handed out stay valid even during process exit.
const Attribute& emptyAttribute() noexcept {
    static const Attribute* const empty = new Attribute();
    return *empty;
}

// Comparing entry by entry at the same index is enough because both maps are sorted by unique
// keys.
bool sameAttributes(const AttributeMap& a, const AttributeMap& b) noexcept {
    if (a.size() != b.size())
        return false;
    for (std::int32_t i = 0; i < a.size(); ++i)
        if (a.entry_at(i).first != b.entry_at(i).first.view() || !(a.entry_at(i).second == b.entry_at(i).second))
            return false;
    return true;
}

const Attribute& findAttribute(const AttributeMap& map, krel::array_const_ref<char> key) noexcept {
    const Attribute* found = map.find(key);
    return found ? *found : emptyAttribute();
}

void putAttribute(AttributeMap& map, krel::array_const_ref<char> key, krel::array_const_ref<char> value,
                  std::uint32_t type) {
    Attribute& slot = map[key];
    slot.type = type;
    // The value may be a view into the slot's own text.
    krel::string copy(value);
    slot.value = std::move(copy);
}

// On failure out keeps its old value. "12 " fails, since the space is left over in rest.
bool parseStrictInteger(std::int64_t& out, krel::array_const_ref<char> text, std::int64_t minimum,
                        std::int64_t maximum) noexcept {
    krel::array_const_ref<char> rest;
    std::int64_t value = 0;
    if (!krel::parse_decimal_integer(value, minimum, maximum, text, &rest) || !rest.empty())
        return false;
    out = value;
    return true;
}

std::int64_t strictInteger(krel::array_const_ref<char> text, std::int64_t minimum, std::int64_t maximum) noexcept {
    std::int64_t value = 0;
    return parseStrictInteger(value, text, minimum, maximum) ? value : 0;
}

// 2147483648 is one past the maximum and reads as 0; it is neither clamped nor wrapped.
std::int32_t strictInt32(krel::array_const_ref<char> text) noexcept {
    return static_cast<std::int32_t>(strictInteger(text, std::numeric_limits<std::int32_t>::min(),
                                                   std::numeric_limits<std::int32_t>::max()));
}

namespace {

// The process locale may use a decimal comma, which would make strtod stop at the dot of "3.5".
// Created once and kept.
locale_t cLocale() noexcept {
    static const locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return c;
}

// Enough for every finite double written out in full (309 integer digits) with a fraction.
constexpr std::int32_t maxNumberText = 400;

} // namespace

double strictDouble(krel::array_const_ref<char> text) noexcept {
    // strtod needs a terminator and skips leading white space, which a stored number never has.
    // Only decimal forms: strtod would also take hexadecimal digits, "inf" and "nan".
    if (text.empty() || text.size() > maxNumberText || std::memchr(text.data(), 0, text.size()) != nullptr ||
        std::memchr(text.data(), 'x', text.size()) != nullptr || std::memchr(text.data(), 'X', text.size()) != nullptr ||
        !(text[0] == '-' || text[0] == '+' || text[0] == '.' || (text[0] >= '0' && text[0] <= '9')))
        return 0;
    char buffer[maxNumberText + 1];
    std::memcpy(buffer, text.data(), text.size());
    // The length test above caps the text at 400, so the terminator still fits in the 401 bytes.
    buffer[text.size()] = 0;
    char* end = nullptr;
    const double value = strtod_l(buffer, &end, cLocale());
    // An early end rejects text such as "12abc". The finite test catches "1e999", which overflows,
    // and "-inf", whose sign gets it past the first-character test.
    if (end != buffer + text.size() || !std::isfinite(value))
        return 0;
    return value;
}

// 2.5 becomes "2.50000000" and 3 becomes "3". The dot is literal and both parts print as whole
// numbers, so the process locale cannot change the text.
krel::string timeText(double seconds) {
    if (!std::isfinite(seconds))
        return krel::string(krel::string_ref("0"));
    const bool negative = seconds < 0;
    const double magnitude = std::fabs(seconds);
    double whole = std::floor(magnitude);
    // The fraction in units of 1e-8, rounded half up.
    double fraction = std::floor((magnitude - whole) * 1e8 + 0.5);
    // 1.999999999 has a fraction that rounds to 100000000 units, nine digits wide; the carry makes
    // it "2".
    if (fraction >= 1e8) {
        whole += 1;
        fraction = 0;
    }
    char buffer[400];
    int n = 0;
    // A tiny negative time such as -0.000000001 rounds to nothing and is written "0", not "-0".
    if (fraction == 0)
        n = std::snprintf(buffer, sizeof buffer, "%s%.0f", negative && whole != 0 ? "-" : "", whole);
    else
        n = std::snprintf(buffer, sizeof buffer, "%s%.0f.%08lld", negative ? "-" : "", whole,
                          static_cast<long long>(fraction));
    if (n < 0)
        n = 0;
    if (n >= static_cast<int>(sizeof buffer))
        n = static_cast<int>(sizeof buffer) - 1; // a time past any calendar: cut, never read past the buffer
    return krel::string(krel::string_ref(buffer, n));
}

} // namespace Rurezizer::EventHistory
