// libFuzzer target: the account-property texts the call control features read. The first byte
// chooses the rule (0 the feature level, 1 a forwarding pair), its low bit after that the flag that
// goes with it (business mode, forwarding switched on); the rest is the property's text. Properties:
//  - the feature level is "basic" without business mode, otherwise the level whose name equals the
//    text once both are lower-cased in ASCII, "full" when none does;
//  - a forwarding target exists exactly when the flag is on and the text holds more than ASCII
//    blanks and dialable or address text; its text parses to itself, and so does the target of the
//    target's own text.
// Seeds: the tables of the features tests (gui.softphone/tests/call_control_features_test.cpp).
#include "gui.softphone/shared/Call/Impl/CallControlFeaturesServiceImpl.h"

#include "fuzz_support.h"

#include <cstdint>
#include <string>

namespace {

char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string lowered(krel::array_const_ref<char> text) {
    std::string out(text.data(), static_cast<std::size_t>(text.size()));
    for (char& c : out)
        c = lower(c);
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2 || size > fuzz::max_input)
        return 0;
    using namespace Rurezizer::Call;
    const bool flag = (data[1] & 1) != 0;
    const krel::array_const_ref<char> text = fuzz::chars(data + 2, size - 2);
    if (data[0] % 2 == 0) {
        CallFeaturesLevelProp prop;
        if (!text.empty())
            prop.value = krel::stable_array<char>(text);
        const CallFeatureLevel level = callFeatureLevelFrom(flag, prop);
        const char* expected = "full";
        if (!flag)
            expected = "basic";
        else
            for (const char* name : {"basic", "no_transfer", "full"})
                if (lowered(text) == name) {
                    expected = name;
                    break;
                }
        FUZZ_CHECK(lowered(level.to_string()) == expected);
        return 0;
    }
    const krel::optional<krel::generic_peer_address> target =
        makeForwardingTarget(flag, krel::optional<krel::stable_array<char>>(krel::stable_array<char>(text)));
    if (!flag) {
        FUZZ_CHECK(!target);
        return 0;
    }
    bool blank = true;
    for (const char c : text)
        blank = blank && (c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r');
    if (blank) {
        FUZZ_CHECK(!target);
        return 0;
    }
    if (!target)
        return 0; // nothing was left once the parser dropped what is no text
    const krel::generic_peer_address again =
        krel::generic_peer_address::parse(krel::string(target->text.view()));
    FUZZ_CHECK(again.kind == target->kind && again.text.view() == target->text.view());
    const krel::optional<krel::generic_peer_address> twice = makeForwardingTarget(
        true, krel::optional<krel::stable_array<char>>(krel::stable_array<char>(target->text.view())));
    FUZZ_CHECK(twice && twice->kind == target->kind && twice->text.view() == target->text.view());
    return 0;
}
