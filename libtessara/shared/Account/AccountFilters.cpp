/*
 * Decides node by node whether a merge may touch a key, by finding the rule named after the node
 * and testing the node's text against it.
 */
#include "shared/Account/AccountFilters.h"

#include "shared/Provisioning/Condition.h"

namespace Rurezizer::Account::Filter {

namespace {

// A missing "allow" reads as empty, not "0", and therefore allows.
bool isZero(const krel::xml::tree& element, const char* attribute) noexcept {
    return element.attributes.value_of(krel::string_ref(attribute)).view() == krel::string_ref("0");
}

} // namespace

RuleBased::RuleBased(const krel::xml::tree& rules) : _rules(rules) {}

krel::auto_ptr<Mergeable::Filter::Base> RuleBased::clone() const {
    return krel::auto_ptr<Mergeable::Filter::Base>(new RuleBased(_rules));
}

bool RuleBased::allows(const krel::xml::tree& node) const {
    const bool byDefault = !isZero(_rules, "allow");
    const std::int32_t index = _rules.find_node_index(node.name.view());
    if (index < 0)
        return byDefault;
    const krel::xml::tree& rule = _rules.nodes[index];
    // Without a condition the rule applies to any value, so "negate" = "1" alone makes it never
    // apply and the default decides.
    bool applies = true;
    if (const krel::xml::attribute* condition = rule.attributes.find(krel::string_ref("condition")))
        applies = Provisioning::matchesCondition(condition->value.view(), node.data.view());
    if (rule.attributes.value_of(krel::string_ref("negate")).view() == krel::string_ref("1"))
        applies = !applies;
    if (!applies)
        return byDefault;
    return !isZero(rule, "allow");
}

} // namespace Rurezizer::Account::Filter
