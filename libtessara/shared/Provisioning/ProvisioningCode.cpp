/*
 * Splits a typed code at its first "?" and derives the upper-case forms from the part before it,
 * leaving the full text and the suffix in their original case.
 */
#include "shared/Provisioning/ProvisioningCode.h"

namespace Rurezizer::Provisioning {

namespace {

std::int32_t indexOf(krel::string_ref text, char c) noexcept {
    for (std::int32_t i = 0; i < text.size(); ++i)
        if (text[i] == c)
            return i;
    return -1;
}

krel::string upper(krel::string_ref text) {
    krel::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return out;
}

} // namespace

Code Code::fromText(krel::string_ref text) {
    Code parsed;
    parsed.fullText = text;
    const std::int32_t question = indexOf(text, '?');
    const krel::string_ref before = question < 0 ? text : text.sub(0, question);
    if (question >= 0)
        parsed.suffix = text.sub(question + 1);
    parsed.code = upper(before);
    // Searched only before the "?": "ac*me?x*" gives code "AC*ME", prefix "AC" and suffix "x*",
    // while "acme?x*" is no wildcard.
    const std::int32_t star = indexOf(before, '*');
    parsed.wildcard = star >= 0;
    parsed.prefix = upper(star < 0 ? before : before.sub(0, star));
    return parsed;
}

} // namespace Rurezizer::Provisioning
