// libFuzzer target: country detection and display forms. Input: the calling code the rewriting
// context assumes, a newline, the number. Properties:
//  - a detection that fails leaves the result untouched; one that succeeds names a row whose prefix
//    begins the rewritten number after its "+", and the row's codes;
//  - the display form holds the typed number's characters in order, only the format's own
//    characters (space, brackets, dash) added between them and white space trimmed at its ends;
//  - detecting twice gives the same result.
// Seeds: the detection table of country_code_test.cpp.
#include "shared/CountryCode/CountryCodeDetector.h"

#include "country_code_rules.h"
#include "fuzz_support.h"
#include "shared/NumberRewriting/NumberRewriter.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace {

using Rurezizer::CountryCode::DefaultDetector;
using Rurezizer::CountryCode::DetectionResult;

DefaultDetector& detector() { return country_code_fixture::defaultDetector(); }

// What a format adds (and white space, which the display form trims at its ends only).
bool formatCharacter(char c) noexcept {
    return c == ' ' || c == '(' || c == ')' || c == '-' || (c >= '\t' && c <= '\r');
}

std::string withoutFormatCharacters(std::string_view text) {
    std::string out;
    for (const char c : text)
        if (!formatCharacter(c))
            out.push_back(c);
    return out;
}

bool same(const DetectionResult& a, const DetectionResult& b) {
    return a.label.view() == b.label.view() && a.prefix.view() == b.prefix.view() &&
           a.countryCode.view() == b.countryCode.view() && a.countryCode3.view() == b.countryCode3.view() &&
           a.formattedNumber.view() == b.formattedNumber.view() && a.rewrittenNumber.view() == b.rewrittenNumber.view();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 256)
        return 0;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t newline = input.find('\n');
    if (newline == std::string_view::npos)
        return 0;
    const std::string country(input.substr(0, newline));
    const std::string_view number = input.substr(newline + 1);

    NumberRewriting::Context context;
    context.setDefaultCountryCode([country] { return krel::string(std::string_view(country)); });

    DetectionResult result;
    result.label = krel::string("untouched");
    const krel::string typed{number};
    if (!detector().detect(typed, result, &context)) {
        FUZZ_CHECK(result.label.view() == "untouched" && result.prefix.empty() && result.rewrittenNumber.empty() &&
                   result.formattedNumber.empty() && result.countryCode.empty());
    } else {
        const std::string_view rewritten = result.rewrittenNumber.view();
        FUZZ_CHECK(rewritten.size() >= 2 && rewritten[0] == '+');
        FUZZ_CHECK(rewritten.substr(1).starts_with(result.prefix.view()));
        FUZZ_CHECK(!result.prefix.empty() && !result.countryCode3.empty());
        if (!result.formattedNumber.empty())
            FUZZ_CHECK(withoutFormatCharacters(result.formattedNumber.view()) == withoutFormatCharacters(number));
    }

    DetectionResult again;
    again.label = krel::string("untouched");
    FUZZ_CHECK(detector().detect(typed, again, &context) == (result.label.view() != "untouched" || !result.prefix.empty()));
    FUZZ_CHECK(same(result, again));
    return 0;
}
