// libFuzzer target: a number-rewriting rule document from outside (a rule file, provisioning, an
// account document) read, written and read again.
//
// Input: a number, a line feed, then the XML text of the rule-set element. Properties:
//  - the written set reads back as the same rules (type codes outside the tables, which are written
//    as an empty type, come back as 0), and the saved copy follows every read and write;
//  - writing the re-read set gives the same text again, under the same root name;
//  - both rule sets rewrite the number alike (an out-of-table code means nothing either way);
//  - an element without a name is written as "rewriting".
#include "fuzz_support.h"
#include "rule_set_input.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string_view>

#include "krel_xml_tree.h"
#include "krel_xml_writer.h"
#include "shared/NumberRewriting/NumberRewriter.h"

namespace {

using fuzz::view;
using NumberRewriting::Action;
using NumberRewriting::Condition;
using NumberRewriting::Rule;

std::int32_t knownCondition(std::int32_t type) { return Condition::typeToString(type).empty() ? 0 : type; }
std::int32_t knownAction(std::int32_t type) { return Action::typeToString(type).empty() ? 0 : type; }

// Equal as evaluation reads them, with out-of-table codes as the writer leaves them.
bool sameRules(const krel::array<Rule>& read, const krel::array<Rule>& reread) {
    if (read.size() != reread.size())
        return false;
    for (std::int32_t i = 0; i < read.size(); ++i) {
        const Rule& a = read[i];
        const Rule& b = reread[i];
        if (a.label.has_value() != b.label.has_value() || (a.label && view(*a.label) != view(*b.label)) ||
            a.conditions.size() != b.conditions.size() || a.actions.size() != b.actions.size())
            return false;
        for (std::int32_t k = 0; k < a.conditions.size(); ++k)
            if (knownCondition(a.conditions[k].type) != b.conditions[k].type ||
                view(a.conditions[k].param) != view(b.conditions[k].param))
                return false;
        for (std::int32_t k = 0; k < a.actions.size(); ++k)
            if (knownAction(a.actions[k].type) != b.actions[k].type || view(a.actions[k].param) != view(b.actions[k].param))
                return false;
    }
    return true;
}

bool sameOutcome(const NumberRewriting::Result& a, const NumberRewriting::Result& b) {
    return view(a.number) == view(b.number) && fuzz::sameItems(a, b);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::optional<fuzz::RuleSetInput> in = fuzz::readRuleSetInput(data, size);
    if (!in)
        return 0;

    NumberRewriting::Rewriter first;
    first.loadFromXml(in->ruleSet);
    FUZZ_CHECK(std::ranges::equal(first.savedRules(), first.rules()));

    krel::xml::tree written = in->ruleSet;
    first.saveToXml(written);
    FUZZ_CHECK(view(written.name.view()) == view(in->ruleSet.name.view()));
    FUZZ_CHECK(written.attributes.empty() && written.data.empty());
    const krel::string text = krel::xml::to_string(written);

    krel::xml::tree parsed;
    FUZZ_CHECK(parsed.parse(text.view()));
    NumberRewriting::Rewriter second;
    second.loadFromXml(parsed);
    FUZZ_CHECK(sameRules(first.rules(), second.rules()));

    krel::xml::tree rewritten = parsed;
    second.saveToXml(rewritten);
    FUZZ_CHECK(view(krel::xml::to_string(rewritten)) == view(text));
    FUZZ_CHECK(std::ranges::equal(second.savedRules(), second.rules()));

    NumberRewriting::Context context;
    context.setDefaultCountryCode([] { return krel::string("49"); });
    FUZZ_CHECK(sameOutcome(first.rewrite(in->firstLine, context), second.rewrite(in->firstLine, context)));

    krel::xml::tree unnamed;
    second.saveToXml(unnamed);
    FUZZ_CHECK(view(unnamed.name.view()) == "rewriting");
    return 0;
}
