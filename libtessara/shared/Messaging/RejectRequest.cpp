#include "shared/Messaging/RejectRequest.h"

namespace Rurezizer::Messaging {

namespace {

// Exactly three ASCII digits.
krel::optional<std::int32_t> threeDigits(const krel::optional<krel::string>& text) {
    if (!text || text->size() != 3)
        return nullptr;
    std::int32_t value = 0;
    for (const char c : *text) {
        if (c < '0' || c > '9')
            return nullptr;
        value = value * 10 + (c - '0');
    }
    return value;
}

bool isControl(char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7F;
}

krel::string cleaned(const krel::optional<krel::string>& text, bool forQuotedString) {
    krel::string out;
    if (!text)
        return out;
    for (const char c : *text) {
        if (isControl(c) || (forQuotedString && (c == '"' || c == '\\')))
            continue;
        out.push_back(c);
    }
    return out;
}

} // namespace

krel::optional<Rejection> requestedRejection(const EventAttributes& attributes) {
    const krel::optional<krel::string> code = attributes("rejectCode");
    if (!code)
        return nullptr;
    Rejection out;
    const krel::optional<std::int32_t> number = threeDigits(code);
    if (number && *number >= 400 && *number <= 699)
        out.code = *number;
    out.phrase = cleaned(attributes("rejectPhrase"), false);
    const krel::optional<std::int32_t> warning = threeDigits(attributes("rejectWarningCode"));
    if (warning && *warning >= 300 && *warning <= 399) {
        out.warningCode = *warning;
        out.warningPhrase = cleaned(attributes("rejectWarningPhrase"), true);
    }
    return out;
}

bool rejectIfRequested(const EventAttributes& attributes, const krel::callback<void(const Rejection&)>& reject) {
    const krel::optional<Rejection> rejection = requestedRejection(attributes);
    if (!rejection)
        return false;
    reject(*rejection);
    return true;
}

} // namespace Rurezizer::Messaging
