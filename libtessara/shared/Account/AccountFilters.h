// The rule-based merge filter that an account template from provisioning carries in its "filter"
// element: which keys a merge into an account, or a removal from it, may touch.
//
// Rules element (any name): its "allow" is the default decision (only "0" denies). Each direct child
// named after a key is the rule for that key (the first of a name counts): an optional "condition"
// on the value (Provisioning::matchesCondition), "negate" = "1" inverting it, and "allow" (only "0"
// denies) deciding when the rule applies. A rule that does not apply falls back to the default.
//
// Any thread; a filter never changes once built.
#pragma once

#include "krel_xml_tree.h"
#include "shared/Account/MergeableFilters.h"

namespace Rurezizer::Account::Filter {

class RuleBased final : public Mergeable::Filter::Base {
public:
    // Keeps its own copy of the element.
    explicit RuleBased(const krel::xml::tree& rules);

    krel::auto_ptr<Mergeable::Filter::Base> clone() const override;
    bool allows(const krel::xml::tree& node) const override;

private:
    krel::xml::tree _rules;
};

} // namespace Rurezizer::Account::Filter
