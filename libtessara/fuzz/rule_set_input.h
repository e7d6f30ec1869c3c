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

} // namespace fuzz
