// Number rewriting with the rules of the account's own "rewriting" element. The rules are read anew
// for every question so that an answer always follows the document the record holds.

#include "shared/NumberRewriting/ContextFactoryService.h"
#include "shared/NumberRewriting/NumberRewriter.h"
#include "shared/Registrator/Account.h"

namespace Registrator {

namespace {

std::string_view sv(const krel::string& text) noexcept { return std::string_view(text.view()); }

NumberRewriting::Rewriter accountRules(const krel::xml::tree& document) {
    NumberRewriting::Rewriter rewriter;
    const std::int32_t at = document.find_node_index("rewriting");
    if (at >= 0)
        rewriter.loadFromXml(document.nodes[at]);
    return rewriter;
}

} // namespace

krel::string Account::rewriteNumber(std::string_view number, const NumberRewriting::Context& context) const {
    return accountRules(_document).rewrite(number, context).number;
}

krel::string Account::dialTargetText(const NumberRewriting::Rewriter& rewriter, const krel::generic_peer_address& target,
                                     const NumberRewriting::Context& context) const {
    if (target.kind != krel::generic_peer_address::phone_number)
        return target.text;
    // The caller's (global) rules first, so that the account's rules see the number they produced.
    const NumberRewriting::Result global = rewriter.rewrite(sv(target.text), context);
    return rewriteNumber(sv(global.number), context);
}

bool Account::rewriteDialsOut(std::string_view number, bool& parameterIsOne) const {
    return accountRules(_document).dialOut(number, NumberRewriting::ContextFactoryService::contextFor(_id.view()), parameterIsOne);
}

bool Account::rewriteDialAction(std::string_view number, krel::string& dialAction) const {
    return accountRules(_document).dialAction(number, dialAction, NumberRewriting::ContextFactoryService::contextFor(_id.view()));
}

bool Account::rewriteLocationPolicy(std::string_view number, krel::string& policy) const {
    return accountRules(_document).locationPolicy(number, policy, NumberRewriting::ContextFactoryService::contextFor(_id.view()));
}

bool Account::rewriteRecordsCall(std::string_view number) const {
    return accountRules(_document).recordCall(number, NumberRewriting::ContextFactoryService::contextFor(_id.view()));
}

} // namespace Registrator
