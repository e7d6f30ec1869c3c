// libFuzzer target: validators built from untrusted definition elements, run over untrusted values.
//
// Input: a selector byte (tests/preference_fuzz_seeds.h), then
//  - definition: the definition element, NUL, the value text. Building and checking never fail; a
//    clone gives the same verdict; a failure fills the record with the validator's type and a known
//    code and leaves the field empty, a pass leaves the record untouched; a rule list over a settings
//    node holding the value agrees with the validator and names the field on failure;
//  - pattern: a flag byte, the pattern, NUL, the value: matchesPattern agrees with a plain reading of
//    the pattern rules.
#include "fuzz_support.h"
#include "preference_fuzz_seeds.h"

#include <string>
#include <string_view>

#include "shared/Mergeable/Validators.h"

namespace {

using namespace Rurezizer::Mergeable;

bool knownCode(krel::string_ref code) {
    for (const char* known : {Validator::valueMissing, Validator::notANumber, Validator::tooLow, Validator::tooHigh,
                              Validator::wrongHost, Validator::wrongEmail, Validator::wrongValue})
        if (fuzz::view(code) == known)
            return true;
    return false;
}

void definition(krel::string_ref input) {
    std::int32_t nul = 0;
    while (nul < input.size() && input[nul] != '\0')
        ++nul;
    krel::xml::tree element;
    if (!element.parse(input.sub(0, nul)))
        return;
    const krel::shared_ptr<Validator::Base> validator = Validator::create(element);
    if (!validator)
        return;
    krel::xml::tree settings(krel::stable_array<char>("settings"));
    krel::xml::tree& value = settings.add_node(krel::stable_array<char>("field"), krel::stable_array<char>(input.sub(nul + 1)));
    settings.add_node(krel::stable_array<char>("other"), krel::stable_array<char>(input.sub(nul + 1, 3)));

    Validator::Error error;
    error.field = "before";
    const bool passed = validator->validate(value, settings, error);
    if (passed) {
        FUZZ_CHECK(fuzz::view(error.field) == "before" && error.code.empty());
    } else {
        FUZZ_CHECK(error.type.view() == validator->typeName().view());
        FUZZ_CHECK(knownCode(error.code.view()));
        FUZZ_CHECK(error.field.empty());
        FUZZ_CHECK(!error.message.text.empty());
    }
    Validator::Error cloneError;
    FUZZ_CHECK(validator->clone()->validate(value, settings, cloneError) == passed);

    krel::array<Validator::Rule> rules;
    rules.push_back(Validator::Rule{krel::string("field"), validator});
    Validator::Error ruleError;
    FUZZ_CHECK(validate(settings, rules.view(), ruleError) == passed);
    if (!passed)
        FUZZ_CHECK(fuzz::view(ruleError.field) == "field");
}

bool same(std::string_view a, std::string_view b, bool fold) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (fold) {
            x = (x >= 'A' && x <= 'Z') ? char(x + 32) : x;
            y = (y >= 'A' && y <= 'Z') ? char(y + 32) : y;
        }
        if (x != y)
            return false;
    }
    return true;
}

void pattern(krel::string_ref input) {
    if (input.empty())
        return;
    const bool fold = (input[0] & 1) != 0;
    const std::string_view rest = fuzz::view(input.sub(1));
    const std::size_t nul = rest.find('\0');
    const std::string_view p = rest.substr(0, nul);
    const std::string_view v = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
    bool expected;
    if (p.empty()) {
        expected = false;
    } else if (p.size() >= 2 && p.front() == '*' && p.back() == '*') {
        const std::string_view inner = p.substr(1, p.size() - 2);
        expected = false;
        if (inner.empty())
            expected = !v.empty();
        for (std::size_t i = 0; !inner.empty() && i + inner.size() <= v.size() && !expected; ++i)
            expected = same(v.substr(i, inner.size()), inner, fold);
    } else if (p.front() == '*') {
        const std::string_view tail = p.substr(1);
        expected = tail.size() <= v.size() && same(v.substr(v.size() - tail.size()), tail, fold);
    } else if (p.back() == '*') {
        const std::string_view head = p.substr(0, p.size() - 1);
        expected = head.size() <= v.size() && same(v.substr(0, head.size()), head, fold);
    } else {
        expected = same(v, p, fold);
    }
    FUZZ_CHECK(Validator::matchesPattern(fuzz::chars(v), fuzz::chars(p), fold) == expected);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1 || size > fuzz::max_input)
        return 0;
    const krel::string_ref text = fuzz::chars(data + 1, size - 1);
    switch (data[0] % prefs_fuzz::validate_selectors) {
    case prefs_fuzz::validate_definition: definition(text); break;
    case prefs_fuzz::validate_pattern: pattern(text); break;
    }
    return 0;
}
