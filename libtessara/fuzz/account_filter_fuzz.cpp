// libFuzzer target: provisioning conditions and the rule-based account filter built from untrusted
// documents.
//
// Input: two conditions and a value, separated by NUL bytes. Properties:
//  - "c1|c2" matches exactly when c1 or c2 does;
//  - without "|" in either, "c1&c2" matches exactly when both do;
//  - a term "!op:arg" of a known operator matches exactly when "op:arg" does not;
//  - a filter whose rule for the key carries c1 as its condition, with the default and the rule's
//    decision opposed, allows the value exactly as the condition (or, with "negate", its opposite)
//    decides, and its clone decides the same.
#include "fuzz_support.h"

#include <cstdint>
#include <string>
#include <string_view>

#include "krel_xml_tree.h"
#include "shared/Account/AccountFilters.h"
#include "shared/Provisioning/Condition.h"

namespace {

bool matches(const std::string& condition, std::string_view value) {
    return Rurezizer::Provisioning::matchesCondition(
        krel::string_ref(condition.data(), static_cast<std::int32_t>(condition.size())),
        krel::string_ref(value.data(), static_cast<std::int32_t>(value.size())));
}

// Only blanks: the empty rule, which matches everything, but is an equality with "" inside a list.
bool blank(std::string_view text) {
    return text.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos;
}

bool knownOperator(std::string_view term) {
    for (const char* op : {"starts:", "ends:", "contains:", "has:", "hash:", "hostEndsWith:"})
        if (term.substr(0, std::string_view(op).size()) == op)
            return true;
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 1 << 12)
        return 0;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t first = input.find('\0');
    if (first == std::string_view::npos)
        return 0;
    const std::size_t second = input.find('\0', first + 1);
    if (second == std::string_view::npos)
        return 0;
    const std::string c1(input.substr(0, first));
    const std::string c2(input.substr(first + 1, second - first - 1));
    const std::string_view value = input.substr(second + 1);

    const bool m1 = matches(c1, value);
    const bool m2 = matches(c2, value);
    // The language itself is checked against a reference reading by provisioning_rules_fuzz; here
    // only what the filters rely on: alternatives, conjunctions and negation compose.
    if (!blank(c1) && !blank(c2)) {
        FUZZ_CHECK(matches(c1 + "|" + c2, value) == (m1 || m2));
        if (c1.find('|') == std::string::npos && c2.find('|') == std::string::npos)
            FUZZ_CHECK(matches(c1 + "&" + c2, value) == (m1 && m2));
    }
    // A host test on a value whose port is no port fails negated or not.
    if (c1.find('|') == std::string::npos && c1.find('&') == std::string::npos && knownOperator(c1) &&
        c1.rfind("hostEndsWith:", 0) != 0)
        FUZZ_CHECK(matches("!" + c1, value) == !m1);

    // The rule's attributes go through the XML tree as built, not as text, so any bytes stay intact.
    for (const bool negate : {false, true}) {
        krel::xml::tree rules(krel::stable_array<char>("filter"));
        rules.attributes.set(krel::stable_array<char>("allow"), krel::stable_array<char>("0"));
        krel::xml::tree& rule = rules.add_node(krel::stable_array<char>("key"));
        rule.attributes.set(krel::stable_array<char>("condition"), krel::stable_array<char>(krel::string_ref(c1.data(), static_cast<std::int32_t>(c1.size()))));
        if (negate)
            rule.attributes.set(krel::stable_array<char>("negate"), krel::stable_array<char>("1"));
        const Rurezizer::Account::Filter::RuleBased filter(rules);
        const krel::xml::tree node(krel::stable_array<char>("key"),
                                   krel::stable_array<char>(krel::string_ref(value.data(), static_cast<std::int32_t>(value.size()))));
        const bool allowed = filter.allows(node);
        FUZZ_CHECK(allowed == (negate ? !m1 : m1));
        FUZZ_CHECK(filter.clone()->allows(node) == allowed);
        // Keys without a rule take the denying default.
        FUZZ_CHECK(!filter.allows(krel::xml::tree(krel::stable_array<char>("other"), node.data)));
    }
    return 0;
}
