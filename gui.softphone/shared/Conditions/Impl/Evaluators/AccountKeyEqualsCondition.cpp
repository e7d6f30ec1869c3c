#include "gui.softphone/shared/Conditions/Impl/Evaluators/CallScope.h"
#include "gui.softphone/shared/Conditions/Impl/Evaluators/Evaluators.h"
#include "gui.softphone/shared/Conditions/Impl/Evaluators/Reading.h"
#include "gui.softphone/shared/Conditions/Impl/Evaluators/StringPatternMatcher.h"

#include "krel_exception.h"
#include "krel_location.h"
#include "shared/Account/AccountService.h"
#include "shared/Call/CallRepository.h"

namespace Rurezizer::Conditions::Evaluator {

namespace {

// No value (an unset or empty property, an unknown account) is false under every match type.
bool test(const StringPatternMatcher& matcher, const Account::TypeErasedProp& property) noexcept {
    const krel::string* text = std::get_if<krel::string>(&property.value);
    return text != nullptr && matcher.matches(text->view());
}

struct Prepared {
    krel::string key;
    StringPatternMatcher matcher;
    krel::shared_ptr<Account::AccountService> accounts;
    Account::AccountSelector account;
};

// The parameters first, then the services; the account is the scope's as the belt is built.
Prepared prepare(const EvaluationContext& context) {
    krel::string key = Json::required(context.condition, "key", Json::asString);
    StringPatternMatcher matcher(context.condition);
    krel::shared_ptr<Account::AccountService> accounts = context.services.accountService();
    if (!accounts)
        krel::raise(krel::runtime_exception("AccountService not available"), KREL_LOCATION);
    const krel::shared_ptr<::Call::Repository> repository = context.services.callRepository();
    Account::AccountSelector account = accountOfScope(repository.get(), context.scope);
    return Prepared{std::move(key), std::move(matcher), std::move(accounts), std::move(account)};
}

} // namespace

bool AccountKeyEqualsCondition::evaluateCondition(const EvaluationContext& context) {
    const Prepared p = prepare(context);
    return test(p.matcher, p.accounts->getTypeErasedProp(p.key.view(), Account::PropType::Text, p.account));
}

krel::belts::belt<bool> AccountKeyEqualsCondition::evaluateConditionOnBelt(const EvaluationContext& context) {
    const Prepared p = prepare(context);
    return p.accounts->getTypeErasedPropOnBelt(p.key.view(), Account::PropType::Text, p.account)
        .map([matcher = p.matcher](const Account::TypeErasedProp& property) { return test(matcher, property); });
}

} // namespace Rurezizer::Conditions::Evaluator
