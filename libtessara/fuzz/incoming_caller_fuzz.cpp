// libFuzzer target: the caller of an incoming call and a rule set, both from outside (the SIP peer,
// provisioning or an account document).
//
// Input: the caller's address, a line feed, then the XML text of the rule-set element. Properties:
//  - rewriting the caller never fails and gives the same address and result twice;
//  - when the rules leave the number alone, the address comes back byte for byte as received;
//  - a rebuilt address read again has the scheme and host of the one received (as long as the new
//    number brings no "@" of its own);
//  - whether the rule set overrides the location policy agrees with a reading of the XML itself.
#include "fuzz_support.h"
#include "rule_set_input.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "krel_peer_address.h"
#include "krel_xml_tree.h"
#include "shared/NumberRewriting/NumberRewriter.h"

namespace {

using fuzz::view;

// The first overrideLocationPolicy action of each rule, straight from the elements.
bool overridesByReading(const krel::xml::tree& ruleSet) {
    for (const krel::xml::tree& rule : ruleSet.nodes) {
        if (view(rule.name.view()) != "rule")
            continue;
        const std::int32_t at = rule.find_node_index("actions");
        if (at < 0)
            continue;
        for (const krel::xml::tree& action : rule.nodes[at].nodes) {
            if (view(action.name.view()) != "action" ||
                NumberRewriting::Action::typeFromString(view(action.attributes.value_of("type").view())) !=
                    NumberRewriting::Action::OverrideLocationPolicy)
                continue;
            if (view(action.attributes.value_of("param").view()) != "none")
                return true;
            break;
        }
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::optional<fuzz::RuleSetInput> in = fuzz::readRuleSetInput(data, size);
    if (!in)
        return 0;
    const std::string_view received = in->firstLine;
    const krel::xml::tree& ruleSet = in->ruleSet;

    NumberRewriting::Rewriter rules;
    rules.loadFromXml(ruleSet);
    FUZZ_CHECK(rules.overridesLocationPolicy() == overridesByReading(ruleSet));

    NumberRewriting::Context context;
    context.setDefaultCountryCode([] { return krel::string("49"); });
    krel::string address{krel::string_ref(received)};
    const NumberRewriting::Result result = NumberRewriting::rewriteCaller(rules, address, context);
    krel::string again{krel::string_ref(received)};
    const NumberRewriting::Result second = NumberRewriting::rewriteCaller(rules, again, context);
    FUZZ_CHECK(view(address) == view(again) && view(result.number) == view(second.number) &&
               result.callAction == second.callAction && view(result.callTarget) == view(second.callTarget));

    const krel::generic_peer_address caller = krel::generic_peer_address::parse(krel::string(krel::string_ref(received)));
    if (view(result.number) == view(caller.user_part())) {
        FUZZ_CHECK(view(address) == received);
        return 0;
    }
    const krel::generic_peer_address rebuilt = krel::generic_peer_address::parse(address);
    if (const auto scheme = caller.scheme()) {
        const auto again_scheme = rebuilt.scheme();
        FUZZ_CHECK(again_scheme && view(*again_scheme) == view(*scheme));
    }
    if (view(result.number).find('@') == std::string_view::npos) {
        const auto host = caller.host_part();
        const auto again_host = rebuilt.host_part();
        FUZZ_CHECK(host.has_value() == again_host.has_value());
        if (host)
            FUZZ_CHECK(view(*host) == view(*again_host));
    }
    return 0;
}
