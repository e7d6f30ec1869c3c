// libFuzzer target: the rejection an incoming MESSAGE's event asks for, from four attribute texts
// (NUL-separated; "-" for an absent attribute). Properties:
//  - a rejection is read exactly when the code attribute is present;
//  - its code is a final failure, its warning (when kept) a 3xx code, and no text holds a control
//    character, the warning text no '"' or '\';
//  - the rejection read again from its own fields is the same (the cleaning is a fixed point).
// Seeds: the table of messaging_least_test.cpp.
#include "shared/Messaging/RejectRequest.h"

#include "fuzz_support.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Rurezizer::Messaging::EventAttributes;
using Rurezizer::Messaging::Rejection;

bool clean(const krel::string& text, bool quoted) {
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F || (quoted && (c == '"' || c == '\\')))
            return false;
    }
    return true;
}

EventAttributes lookupOf(std::vector<krel::optional<krel::string>> fields) {
    return [fields = std::move(fields)](krel::string_ref name) -> krel::optional<krel::string> {
        static const char* const names[] = {"rejectCode", "rejectPhrase", "rejectWarningCode", "rejectWarningPhrase"};
        for (std::size_t i = 0; i < 4; ++i)
            if (name == krel::string_ref(names[i], static_cast<std::int32_t>(std::strlen(names[i]))))
                return fields[i];
        return nullptr;
    };
}

std::string digits(std::int32_t n) {
    return std::to_string(n);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 1 << 14)
        return 0;
    std::vector<krel::optional<krel::string>> fields;
    std::string current;
    const auto flush = [&] {
        if (current == "-")
            fields.emplace_back(nullptr);
        else
            fields.emplace_back(krel::string(krel::string_ref(current.data(), static_cast<std::int32_t>(current.size()))));
        current.clear();
    };
    for (std::size_t i = 0; i < size && fields.size() < 4; ++i) {
        if (data[i] == 0)
            flush();
        else
            current.push_back(static_cast<char>(data[i]));
    }
    while (fields.size() < 4)
        flush(), current = "-";
    const bool codePresent = static_cast<bool>(fields[0]);
    const krel::optional<Rejection> read = Rurezizer::Messaging::requestedRejection(lookupOf(fields));
    FUZZ_CHECK(static_cast<bool>(read) == codePresent);
    if (!read)
        return 0;
    FUZZ_CHECK(read->code >= 400 && read->code <= 699);
    FUZZ_CHECK(clean(read->phrase, false));
    if (read->warningCode) {
        FUZZ_CHECK(*read->warningCode >= 300 && *read->warningCode <= 399);
        FUZZ_CHECK(clean(read->warningPhrase, true));
    } else {
        FUZZ_CHECK(read->warningPhrase.empty());
    }

    const std::string code = digits(read->code);
    std::vector<krel::optional<krel::string>> again{
        krel::string(krel::string_ref(code.data(), static_cast<std::int32_t>(code.size()))), read->phrase, nullptr,
        nullptr};
    if (read->warningCode) {
        const std::string warning = digits(*read->warningCode);
        again[2] = krel::string(krel::string_ref(warning.data(), static_cast<std::int32_t>(warning.size())));
        again[3] = read->warningPhrase;
    }
    const krel::optional<Rejection> reread = Rurezizer::Messaging::requestedRejection(lookupOf(std::move(again)));
    FUZZ_CHECK(reread && *reread == *read);
    return 0;
}
