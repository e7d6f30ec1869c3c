#include "shared/Interface/Implementation/NumberRewriting.h"

#include "krel_incident.h"
#include "shared/Account/AccountService.h"
#include "shared/Account/MergeableFilters.h"
#include "shared/EventHistory/ContactMatcher.h"
#include "shared/Mergeable/MergedTree.h"
#include "shared/NumberRewriting/ContextFactoryService.h"
#include "shared/NumberRewriting/PersistentRewriter.h"
#include "shared/PreferenceKeys/PrefKeySettingsService.h"
#include "shared/PreferenceKeys/Settings.h"
#include "shared/Registrator/Account.h"
#include "shared/Registrator/RegistratorAgents.h"
#include "shared/SdkServiceHolder.h"
#include "shared/SoftphoneContext.h"

#include <string>
#include <utility>

namespace Rurezizer {

using Rewriter = ::NumberRewriting::Rewriter;
using PersistentRewriter = ::NumberRewriting::PersistentRewriter;

namespace {

constexpr char rootName[] = "rewriting";

void logInfo(const char* text, const krel::location& where = krel::location::current()) {
    if (auto s = krel::incident::log_info(where))
        s.message("%{}", krel::string_ref(text));
}

template <class... Args> void logInfoFormat(const char* format, const Args&... args) {
    if (auto s = krel::incident::log_info(KREL_LOCATION))
        s.message(format, args...);
}

std::string describe(const Instance::Contacts::NumberRewriting::AccountSelector& account) {
    if (!account)
        return "the main rewriter";
    return "account " + std::string(account->view());
}

bool hasRewritingRoot(const krel::xml::tree& rules) {
    if (std::string_view(rules.name.data(), static_cast<std::size_t>(rules.name.size())) == std::string_view(rootName))
        return true;
    logInfoFormat("The root node of the provided XML is \"%{}\" but \"rewriting\" was expected!\n\n", rules.name.view());
    return false;
}

// The account record of the agents, or null (no context, no agents, no such account).
const ::Registrator::Account* agentAccount(const krel::string& id) {
    ::Registrator::Agents* agents = Context::currentRegistratorAgents();
    return agents ? agents->accountById(id.view()) : nullptr;
}

const krel::xml::tree& rewritingOf(const ::Registrator::Account& account) {
    const krel::xml::tree& root = account.document();
    const std::int32_t index = root.find_node_index(krel::string_ref(rootName));
    return index >= 0 ? root.nodes[index] : krel::xml::tree::null_tree();
}

// A loaded rule set of the current context, or null without a context or without that rule set.
PersistentRewriter* loaded(PersistentRewriter* (*pick)(const Context&)) {
    Context* context = Context::currentOrNull();
    PersistentRewriter* rewriter = context ? pick(*context) : nullptr;
    if (rewriter && !rewriter->loaded())
        rewriter->load();
    return rewriter;
}
PersistentRewriter* mainRewriter() {
    return loaded([](const Context& c) { return c.rewriter(); });
}
PersistentRewriter* incomingRewriter() {
    return loaded([](const Context& c) { return c.incomingCallRewriter(); });
}

const krel::xml::tree& render(PersistentRewriter* rewriter, krel::xml::tree& into) {
    into = krel::xml::tree{krel::stable_array<char>(rootName)};
    if (rewriter)
        rewriter->saveToXml(into);
    return into;
}

// Numbers matched under the old rules are matched again, and the context's settings pass (merged
// with one already pending) lets everyone who reads the rules see the new ones.
void rulesChanged() {
    Context* context = Context::currentOrNull();
    if (!context)
        return;
    if (EventHistory::ContactMatcher* matcher = Context::currentContactMatcher())
        matcher->clearCache();
    context->requestSettingsChangedPass();
}

bool saved(bool ok, const char* success, const char* failure) {
    if (ok)
        rulesChanged();
    logInfoFormat("%{}\n\n", krel::string_ref(ok ? success : failure));
    return ok;
}

::NumberRewriting::Context rewritingContext(const Instance::Contacts::NumberRewriting::AccountSelector& account,
                                            const krel::shared_ptr<::NumberRewriting::ContextFactoryService>& factory) {
    if (!factory)
        return ::NumberRewriting::Context();
    if (!account)
        return factory->contextWithAccountId(Account::AccountSelector(Account::DefaultAccountMarker()));
    return factory->contextWithAccountId(Account::AccountSelector(std::in_place_type<krel::string>, account->view()));
}

krel::shared_ptr<::NumberRewriting::ContextFactoryService> factoryService() {
    // No registry (the SDK stopped): the rules see no outside facts.
    try {
        return SdkServiceHolder::get<::NumberRewriting::ContextFactoryService>().lock();
    } catch (const krel::exception&) {
        return {};
    }
}

} // namespace

Instance::Contacts::NumberRewriting::~NumberRewriting() = default;
Implementation::Contacts::NumberRewriting::~NumberRewriting() = default;

const krel::xml::tree& Implementation::Contacts::NumberRewriting::rules(const AccountSelector& account) {
    logInfo("NUMBER REWRITER\n");
    logInfoFormat("Getting the rules from %{}\n\n", krel::string_ref(describe(account).c_str()));
    if (!account)
        return render(mainRewriter(), _renderedMain);
    static const krel::xml::tree* const none = new krel::xml::tree();
    const ::Registrator::Account* found = agentAccount(*account);
    return found ? rewritingOf(*found) : *none;
}

bool Implementation::Contacts::NumberRewriting::setRules(const AccountSelector& account, const krel::xml::tree& rules) {
    logInfo("NUMBER REWRITER\n");
    logInfoFormat("Setting new rules to %{}\n\n", krel::string_ref(describe(account).c_str()));
    if (!hasRewritingRoot(rules))
        return false;
    if (!account) {
        PersistentRewriter* rewriter = mainRewriter();
        return saved(rewriter && rewriter->replaceRules(rules), "Saved", "Saving failed");
    }

    ::PreferenceKeys::Settings* settings = nullptr;
    if (Context::currentOrNull())
        if (const auto service = SdkServiceHolder::get<PreferenceKeys::PrefKeySettingsService>().lock())
            settings = service->settings();
    ::PreferenceKeys::AccountTree* tree = settings ? settings->accountById(account->view()) : nullptr;
    if (!tree) {
        logInfo("No such account!\n\n");
        return false;
    }
    // Only the children travel: the root's own attributes are no rules.
    krel::xml::tree replacement(rules);
    replacement.attributes = krel::xml::tree().attributes;
    replacement.data = krel::stable_array<char>();
    Mergeable::mergeXml(*tree, replacement, Account::Sources::gui(), Mergeable::Filter::AllAllowed());
    const bool ok = settings->save();
    // The agents read the account again whatever the save gave: the merged rules are in memory.
    if (::Registrator::Agents* agents = Context::currentRegistratorAgents())
        agents->updateAccount(*account);
    return saved(ok, "Account updated", "Updating account failed");
}

Instance::Contacts::NumberRewriting::Result
Implementation::Contacts::NumberRewriting::rewrite(const AccountSelector& account, krel::string_ref number) {
    logInfo("NUMBER REWRITER\n");
    const auto factory = factoryService();
    logInfoFormat("rewriting number \"%{}\" using the rules from %{}\n\n", number, krel::string_ref(describe(account).c_str()));

    Rewriter accountRules;
    const Rewriter* rules = &accountRules;
    if (!account) {
        if (PersistentRewriter* rewriter = mainRewriter())
            rules = rewriter;
    } else if (const ::Registrator::Account* found = agentAccount(*account)) {
        accountRules.loadFromXml(rewritingOf(*found));
    }
    const ::NumberRewriting::Result rewritten = rules->rewrite(std::string_view(number.data(), static_cast<std::size_t>(number.size())), rewritingContext(account, factory));

    Result result;
    result.number = rewritten.number;
    result.accountOverridden = rewritten.dialOutSet;
    result.dialOutFlag = rewritten.dialOutSet && rewritten.dialOutValue;
    result.recordCall = rewritten.recordCallFlag;
    result.dialAction = rewritten.dialActionId;
    logInfoFormat("rewritten to \"%{}\" %{} overridden outgoing account\n\n", result.number,
                  krel::string_ref(result.accountOverridden ? "with" : "without"));
    logInfoFormat("number \"%{}\", account overridden %{}, dial out flag %{}, record call %{}, dial action \"%{}\"\n",
                  result.number, result.accountOverridden, result.dialOutFlag, result.recordCall, result.dialAction);
    return result;
}

const krel::xml::tree& Implementation::Contacts::NumberRewriting::incomingRules() {
    logInfo("NUMBER REWRITER\n");
    logInfo("Getting Incoming Call Rewriting rules\n\n");
    return render(incomingRewriter(), _renderedIncoming);
}

bool Implementation::Contacts::NumberRewriting::setIncomingRules(const krel::xml::tree& rules) {
    logInfo("NUMBER REWRITER\n");
    logInfo("Setting Incoming Call Rewriting\n");
    if (!hasRewritingRoot(rules))
        return false;
    PersistentRewriter* rewriter = incomingRewriter();
    return saved(rewriter && rewriter->replaceRules(rules), "Saved", "Saving failed");
}

krel::string Implementation::Contacts::NumberRewriting::rewriteIncoming(krel::string_ref number) {
    logInfo("NUMBER REWRITER\n");
    PersistentRewriter* rewriter = incomingRewriter();
    if (!rewriter)
        return krel::string(number);
    const auto factory = factoryService();
    const ::NumberRewriting::Context context = factory ? factory->defaultContext() : ::NumberRewriting::Context();
    return rewriter->rewrite(std::string_view(number.data(), static_cast<std::size_t>(number.size())), context).number;
}

} // namespace Rurezizer
