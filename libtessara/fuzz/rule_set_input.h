// The input of the number-rewriting targets: a first line (the number or address the rules act on), a
// line feed, then the XML text of the rule-set element. Inputs over 16 KiB, without the line feed or
// whose rule set does not parse are skipped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "krel_string.h"
#include "krel_xml_tree.h"
#include "shared/NumberRewriting/NumberRewriter.h"

namespace fuzz {

struct RuleSetInput {
    std::string_view firstLine;
    krel::xml::tree ruleSet;
};

inline std::optional<RuleSetInput> readRuleSetInput(const std::uint8_t* data, std::size_t size) {
    if (size > 1 << 14)
        return std::nullopt;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t newline = input.find('\n');
    if (newline == std::string_view::npos)
        return std::nullopt;
    RuleSetInput read{input.substr(0, newline), {}};
    if (!read.ruleSet.parse(krel::string_ref(input.substr(newline + 1))))
        return std::nullopt;
    return read;
}

namespace detail {
inline std::string_view view(const krel::string& text) {
    return std::string_view(text.view().data(), static_cast<std::size_t>(text.size()));
}
} // namespace detail

// Every item of two evaluations but the rewritten number.
inline bool sameItems(const NumberRewriting::Result& a, const NumberRewriting::Result& b) {
    if (a.callAction != b.callAction || fuzz::detail::view(a.callTarget) != fuzz::detail::view(b.callTarget) || a.dialOutSet != b.dialOutSet ||
        a.dialOutValue != b.dialOutValue || a.recordCallFlag != b.recordCallFlag ||
        fuzz::detail::view(a.dialActionId) != fuzz::detail::view(b.dialActionId) || fuzz::detail::view(a.locationPolicyText) != fuzz::detail::view(b.locationPolicyText) ||
        fuzz::detail::view(a.alertText) != fuzz::detail::view(b.alertText) || a.headers.size() != b.headers.size())
        return false;
    for (std::int32_t i = 0; i < a.headers.size(); ++i)
        if (fuzz::detail::view(a.headers[i].first) != fuzz::detail::view(b.headers[i].first) || fuzz::detail::view(a.headers[i].second) != fuzz::detail::view(b.headers[i].second))
            return false;
    return true;
}

} // namespace fuzz
