// libFuzzer target: a number-rewriting rule set from outside (provisioning, an account document) and a
// dialled number.
//
// Input: the number, a line feed, then the XML text of the rule-set element. Properties:
//  - evaluation never fails and gives the same result twice;
//  - the rewritten number keeps the input's scheme prefix (everything up to its first ":");
//  - without the actions that change the number (replace, prepend, append, regexReplace) the number
//    comes back unchanged, whatever the conditions and the other actions do.
#include "fuzz_support.h"
#include "rule_set_input.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "krel_xml_tree.h"
#include "shared/NumberRewriting/NumberRewriter.h"

namespace {

using fuzz::view;

bool changesNumber(std::string_view type) {
    const std::int32_t code = NumberRewriting::Action::typeFromString(type);
    return code == NumberRewriting::Action::Replace || code == NumberRewriting::Action::Prepend ||
           code == NumberRewriting::Action::Append || code == NumberRewriting::Action::RegexReplace;
}

// The rule set with every number-changing action taken out.
void withoutNumberChanges(krel::xml::tree& ruleSet) {
    for (krel::xml::tree& rule : ruleSet.nodes) {
        if (view(rule.name.view()) != "rule")
            continue;
        const std::int32_t at = rule.find_node_index("actions");
        if (at < 0)
            continue;
        krel::xml::tree& actions = rule.nodes[at];
        for (std::int32_t i = actions.nodes.size() - 1; i >= 0; --i)
            if (view(actions.nodes[i].name.view()) == "action" &&
                changesNumber(view(actions.nodes[i].attributes.value_of("type").view())))
                actions.nodes.erase(i);
    }
}


} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::optional<fuzz::RuleSetInput> in = fuzz::readRuleSetInput(data, size);
    if (!in)
        return 0;
    const std::string_view number = in->firstLine;
    const krel::xml::tree& ruleSet = in->ruleSet;

    NumberRewriting::Context context;
    context.setDefaultCountryCode([] { return krel::string("49"); });
    NumberRewriting::Rewriter rewriter;
    rewriter.loadFromXml(ruleSet);
    const NumberRewriting::Result result = rewriter.rewrite(number, context);
    const NumberRewriting::Result again = rewriter.rewrite(number, context);
    FUZZ_CHECK(view(result.number) == view(again.number) && fuzz::sameItems(result, again));

    const std::size_t colon = number.find(':');
    if (colon != std::string_view::npos)
        FUZZ_CHECK(view(result.number).substr(0, colon + 1) == number.substr(0, colon + 1));

    krel::xml::tree plain = ruleSet;
    withoutNumberChanges(plain);
    NumberRewriting::Rewriter plainRewriter;
    plainRewriter.loadFromXml(plain);
    const NumberRewriting::Result unchanged = plainRewriter.rewrite(number, context);
    FUZZ_CHECK(view(unchanged.number) == number);
    return 0;
}
