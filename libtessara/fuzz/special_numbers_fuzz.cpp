// libFuzzer target: the dial pad's service codes over any dialled text. With the default codes each
// code is exactly one text ("*#" code "#" for the inner codes, the code itself for the whole-text
// ones), so recognise must answer the code whose text equals the input and nothing for every other
// input; the same holds with codes taken from the input itself.
// Seeds: the tables of special_numbers_test.cpp.
#include "shared/Call/SpecialNumbers.h"

#include "fuzz_support.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace {

using Call::SpecialNumbers::Code;

// The one text that dials each code, in the order they are tested.
std::pair<std::string, Code> forms(const Call::SpecialNumbers::Codes& c, int i) {
    const std::pair<std::string_view, Code> inner[] = {
        {c.sipTrafficLogging, Code::SipTrafficLogging}, {c.dropAccount, Code::DropAccount},
        {c.genericSmsLogging, Code::GenericSmsLogging}, {c.webviewDebug, Code::WebviewDebug},
        {c.clearWebCache, Code::ClearWebCache},         {c.crash, Code::Crash},
        {c.throwException, Code::Throw},                {c.reset, Code::Reset},
        {c.logout, Code::Logout},                       {c.translationsMode, Code::TranslationsMode},
        {c.externalProvisioning, Code::ExternalProvisioning}, {c.reprovisioning, Code::Reprovisioning},
    };
    if (i < 12)
        return {inner[i].first.empty() ? std::string() : "*#" + std::string(inner[i].first) + "#", inner[i].second};
    return i == 12 ? std::pair<std::string, Code>{std::string(c.exportContactData), Code::ExportContactData}
                   : std::pair<std::string, Code>{std::string(c.removeBadges), Code::RemoveBadges};
}

// The first form equal to the text, in the order recognise tests them; a whole-text code counts only
// in the "*#...#" form with something between.
krel::optional<Code> expected(std::string_view text, const Call::SpecialNumbers::Codes& codes) {
    // Something between the marks: "*##" is no code whatever the codes are.
    const bool framed = text.size() >= 4 && text.substr(0, 2) == "*#" && text.back() == '#';
    if (!framed)
        return {};
    for (int i = 0; i < 14; ++i) {
        const auto [form, code] = forms(codes, i);
        if (!form.empty() && form == text)
            return code;
    }
    return {};
}

void check(std::string_view text, const Call::SpecialNumbers::Codes& codes) {
    const krel::optional<Code> got = Call::SpecialNumbers::recognise(text, codes);
    const krel::optional<Code> want = expected(text, codes);
    FUZZ_CHECK(bool(got) == bool(want));
    if (got)
        FUZZ_CHECK(*got == *want);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 4096)
        return 0;
    const std::string text(reinterpret_cast<const char*>(data), size);
    check(text, Call::SpecialNumbers::Codes{});
    // The input's own fields between NULs as codes: the first the traffic-logging code, the second
    // the badge code, the rest of the text the dialled one. Distinct forms keep the order out of it.
    const std::size_t first = text.find('\0');
    const std::size_t second = first == std::string::npos ? std::string::npos : text.find('\0', first + 1);
    if (second != std::string::npos) {
        Call::SpecialNumbers::Codes codes;
        codes.sipTrafficLogging = std::string_view(text).substr(0, first);
        codes.removeBadges = std::string_view(text).substr(first + 1, second - first - 1);
        const std::string_view dialled = std::string_view(text).substr(second + 1);
        // Two codes with the same form: the first in the order wins; the reference keeps that order.
        check(dialled, codes);
    }
    return 0;
}
