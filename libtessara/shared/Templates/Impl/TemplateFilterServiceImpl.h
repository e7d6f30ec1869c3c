// The SDK's template filters:
//
//   "replacePlaceholder" (input a string; arguments: encoding "none"/"url"/"xml"/"json", account id,
//       masking "all"/"none"/"decideAfterReplacement"): the input through the placeholder service.
//   "getAccountsIds" (no input; argument "all"/"enabled"/"disabled"): the account ids in the account
//       service's order, imported accounts left out.
//   "getDefaultAccountId" (no input): the default account's id, null without one.
//   "getAccountProp" (no input; arguments: property name, account id): {"value", "source",
//       "priority"}, null when the property has no value. Any property is handed out, the SIP password
//       included (web-service templates need it), so nothing here logs values, arguments or results.
//   "rewriteNumber", "rewriteCountryCode", "rewriteIncomingCall" (input a number; argument: account
//       id): the number after the SDK context's dial-number, country-code or incoming-call rules,
//       a leading "scheme:" kept in front; unchanged while no context (or no such rule set) exists.
//
// A missing account id argument means the default account. A filter refuses a wrong input kind with
// "Called on invalid type"; an argument of the wrong kind or an unknown enum text with the JSON
// reader's message ("Expected one of: [string], but was: int", "Invalid enum value. ...", "Index out
// of range: N") and the note "loading index: N". Both are filter errors, which the template language
// turns into the rendering's run-time error: a provisioned template can fail its own rendering, never
// the caller's operation.
//
// Each registration shares one filter context (the resolver) among its filters; the rewriting filters
// ask for the rule sets at each call. A filter holds the service weakly and answers null once it is gone.
//
// Registered by the SDK module in the ContextFree stage under TemplateFilterService. Thread: the
// SDK's main thread.
#pragma once

#include "krel_callback.h"
#include "krel_service_locator.h"
#include "krel_shared_ptr.h"
#include "krel_string_enum.h"
#include "shared/Templates/TemplateFilterService.h"

namespace NumberRewriting {
class ContextFactoryService;
class Rewriter;
} // namespace NumberRewriting
namespace Rurezizer::Account {
class AccountService;
}
namespace Rurezizer::Placeholders {
class PlaceholdersService;
}

namespace Rurezizer::Templates {

KREL_STRING_ENUM(GetAccountsAccountFilter, (all, 0, "all"), (enabled, 1, "enabled"), (disabled, 2, "disabled"));

class TemplateFilterServiceImpl final : public TemplateFilterService,
                                        public krel::enable_shared_from_this<TemplateFilterServiceImpl> {
public:
    // The rule sets the rewriting filters apply; null where there is none.
    struct RuleSets {
        const NumberRewriting::Rewriter* number = nullptr;
        const NumberRewriting::Rewriter* countryCode = nullptr;
        const NumberRewriting::Rewriter* incomingCall = nullptr;
    };
    using RuleSetSource = krel::callback<RuleSets()>;

    // The current SDK context's rule sets, none while there is no context.
    static RuleSets currentContextRuleSets();

    TemplateFilterServiceImpl();
    // With the rule sets from elsewhere (tests).
    explicit TemplateFilterServiceImpl(RuleSetSource ruleSets);

    static void registerService(krel::service_collection& bundle);

    void registerFilters(krel::actl::filter_table& filters,
                         krel::shared_ptr<Placeholders::SynchronousResolver> resolver) override;

    void acquire_dependencies(const krel::service_resolver* resolver) override;

private:
    struct FilterContext {
        krel::shared_ptr<Placeholders::SynchronousResolver> resolver;
        // Held here rather than by each filter, so that a filter's state stays small enough to live
        // inside its callback.
        krel::weak_ptr<TemplateFilterServiceImpl> service;
    };
    using Member = krel::json2::object (TemplateFilterServiceImpl::*)(const krel::json2::object&,
                                                                      const krel::array<krel::json2::object>&,
                                                                      const FilterContext&);

    void registerFilter(krel::actl::filter_table& filters, const krel::shared_ptr<FilterContext>& context,
                        const krel::stable_array<char>& name, Member member);

    krel::json2::object replacePlaceholder(const krel::json2::object& input, const krel::array<krel::json2::object>& arguments,
                                           const FilterContext& context);
    krel::json2::object getAccountsIds(const krel::json2::object& input, const krel::array<krel::json2::object>& arguments,
                                       const FilterContext& context);
    krel::json2::object getDefaultAccountId(const krel::json2::object& input,
                                            const krel::array<krel::json2::object>& arguments, const FilterContext& context);
    krel::json2::object getAccountProp(const krel::json2::object& input, const krel::array<krel::json2::object>& arguments,
                                       const FilterContext& context);
    krel::json2::object rewriteNumber(const krel::json2::object& input, const krel::array<krel::json2::object>& arguments,
                                      const FilterContext& context);
    krel::json2::object rewriteCountryCode(const krel::json2::object& input,
                                           const krel::array<krel::json2::object>& arguments, const FilterContext& context);
    krel::json2::object rewriteIncomingCall(const krel::json2::object& input,
                                            const krel::array<krel::json2::object>& arguments, const FilterContext& context);
    krel::json2::object rewrite(const krel::json2::object& input, const krel::array<krel::json2::object>& arguments,
                                const NumberRewriting::Rewriter* RuleSets::*which);

    RuleSetSource _ruleSets;
    krel::weak_ptr<Placeholders::PlaceholdersService> _placeholders;
    krel::weak_ptr<Account::AccountService> _accounts;
    krel::weak_ptr<NumberRewriting::ContextFactoryService> _rewritingContexts;
};

} // namespace Rurezizer::Templates
