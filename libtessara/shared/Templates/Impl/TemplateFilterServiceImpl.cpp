#include "shared/Templates/Impl/TemplateFilterServiceImpl.h"

#include "krel_actl.h"
#include "krel_formatter.h"
#include "shared/Account/AccountService.h"
#include "shared/NumberRewriting/ContextFactoryService.h"
#include "shared/NumberRewriting/PersistentRewriter.h"
#include "shared/Placeholders/PlaceholdersService.h"
#include "shared/Placeholders/Request.h"
#include "shared/SoftphoneContext.h"

#include <string_view>
#include <utility>

namespace Rurezizer::Templates {

namespace {

using Json = krel::json2::object;
using Arguments = krel::array<Json>;
using Text = krel::stable_array<char>;

[[noreturn]] void raiseParse(krel::string message) {
    krel::raise(krel::json::parse_exception(std::move(message)), KREL_LOCATION);
}

// Runs read(); a krel::exception leaving it gains the note "loading index: N".
template <class F> decltype(auto) underIndex(std::int32_t index, F&& read) {
    try {
        return read();
    } catch (krel::exception& e) {
        e.add_context(KREL_LOCATION, krel::string::format("loading index: %{}", index));
        throw;
    }
}

Text readString(const Json& value) {
    return Placeholders::detail::readString(value);
}

Text requiredString(const Arguments& arguments, std::int32_t index) {
    return underIndex(index, [&] {
        if (index >= arguments.size())
            raiseParse(krel::string::format("Index out of range: %{}", index));
        return readString(arguments[index]);
    });
}

krel::optional<Text> optionalString(const Arguments& arguments, std::int32_t index) {
    if (index >= arguments.size())
        return {};
    return underIndex(index, [&] { return krel::optional<Text>(readString(arguments[index])); });
}

template <class E> krel::optional<E> optionalEnum(const Arguments& arguments, std::int32_t index) {
    if (index >= arguments.size())
        return {};
    return underIndex(index, [&] {
        const Text text = readString(arguments[index]);
        if (const krel::optional<E> found = E::from_string(text.view(), true))
            return found;
        krel::string names;
        for (const krel::string_enum::entry& row : E::table()) {
            if (!names.empty())
                names.append(", ");
            names.append(row.text);
        }
        raiseParse(krel::string::format("Invalid enum value. Expected one of: [%{}], but was: \"%{}\"", names, text.view()));
    });
}

// An account id argument names that account; without one the default account is meant.
Account::AccountSelector optionalAccount(const Arguments& arguments, std::int32_t index) {
    if (krel::optional<Text> id = optionalString(arguments, index))
        return Account::AccountSelector(std::move(*id));
    return Account::AccountSelector(Account::DefaultAccountMarker{});
}

void expectNoInput(const Json& input) {
    if (!input.is_null())
        throw krel::actl::filter_exception("Called on invalid type");
}

// The JSON reader's refusal as the filter's own: the rendering fails with its message and notes
// instead of the exception ending the caller's operation.
krel::actl::filter_exception asFilterError(const krel::json::parse_exception& e) {
    krel::string message;
    e.message(message);
    krel::actl::filter_exception refused(message.view());
    for (const krel::string& note : e.context_texts())
        refused.add_context(e.where(), note.view());
    refused.set_location(e.where());
    return refused;
}

} // namespace

TemplateFilterServiceImpl::RuleSets TemplateFilterServiceImpl::currentContextRuleSets() {
    RuleSets out;
    if (Context* context = Context::currentOrNull()) {
        out.number = context->rewriter();
        out.countryCode = context->countryCodeRewriter();
        out.incomingCall = context->incomingCallRewriter();
    }
    return out;
}

TemplateFilterServiceImpl::TemplateFilterServiceImpl() : _ruleSets(&currentContextRuleSets) {}

TemplateFilterServiceImpl::TemplateFilterServiceImpl(RuleSetSource ruleSets) : _ruleSets(std::move(ruleSets)) {}

void TemplateFilterServiceImpl::registerService(krel::service_collection& bundle) {
    bundle.register_service(krel::service_definition::make<TemplateFilterServiceImpl, TemplateFilterService>(
        [] { return krel::shared_ptr<krel::service_base>(krel::make_shared<TemplateFilterServiceImpl>()); }));
}

void TemplateFilterServiceImpl::acquire_dependencies(const krel::service_resolver* resolver) {
    _placeholders = resolver->resolve<Placeholders::PlaceholdersService>();
    _accounts = resolver->resolve<Account::AccountService>();
    _rewritingContexts = resolver->resolve<NumberRewriting::ContextFactoryService>();
}

void TemplateFilterServiceImpl::registerFilters(krel::actl::filter_table& filters,
                                                krel::shared_ptr<Placeholders::SynchronousResolver> resolver) {
    const auto context = krel::make_shared<FilterContext>();
    context->resolver = std::move(resolver);
    context->service = weak_from_this();
    // The names are made once: a table is filled for every rendering.
    static const Text names[] = {"replacePlaceholder", "getAccountsIds",     "getDefaultAccountId", "getAccountProp",
                                 "rewriteNumber",      "rewriteCountryCode", "rewriteIncomingCall"};
    registerFilter(filters, context, names[0], &TemplateFilterServiceImpl::replacePlaceholder);
    registerFilter(filters, context, names[1], &TemplateFilterServiceImpl::getAccountsIds);
    registerFilter(filters, context, names[2], &TemplateFilterServiceImpl::getDefaultAccountId);
    registerFilter(filters, context, names[3], &TemplateFilterServiceImpl::getAccountProp);
    registerFilter(filters, context, names[4], &TemplateFilterServiceImpl::rewriteNumber);
    registerFilter(filters, context, names[5], &TemplateFilterServiceImpl::rewriteCountryCode);
    registerFilter(filters, context, names[6], &TemplateFilterServiceImpl::rewriteIncomingCall);
}

void TemplateFilterServiceImpl::registerFilter(krel::actl::filter_table& filters,
                                               const krel::shared_ptr<FilterContext>& context,
                                               const Text& name, Member member) {
    filters[name] = krel::actl::filter_function(
        [context, member](const Json& input, const Arguments& arguments) -> Json {
            const auto self = context->service.lock();
            if (!self)
                return Json();
            try {
                return (self.get()->*member)(input, arguments, *context);
            } catch (const krel::json::parse_exception& e) {
                throw asFilterError(e);
            }
        });
}

Json TemplateFilterServiceImpl::replacePlaceholder(const Json& input, const Arguments& arguments,
                                                   const FilterContext& context) {
    Text text = readString(input);
    const auto encoding = optionalEnum<Placeholders::ParameterEncoding>(arguments, 0);
    Account::AccountSelector account = optionalAccount(arguments, 1);
    const auto masking = optionalEnum<Placeholders::Request::MaskSecrets>(arguments, 2);
    const auto placeholders = _placeholders.lock();
    if (!placeholders)
        return Json();
    Placeholders::Request request;
    request.setParameterEncoding(encoding ? *encoding : Placeholders::ParameterEncoding::none());
    if (const Text* id = std::get_if<Text>(&account))
        request.setAccountSelector(Placeholders::Request::AccountSelector(*id));
    request.setMaskSecrets(masking ? *masking : Placeholders::Request::MaskSecrets::all());
    request.setTemplateText(std::move(text));
    if (context.resolver)
        request.setResolvers(krel::make_shared<Placeholders::ResolverList>(Placeholders::ResolverList{context.resolver}));
    const krel::string replaced = placeholders->resolveSync(request);
    return Json(replaced.view());
}

Json TemplateFilterServiceImpl::getAccountsIds(const Json& input, const Arguments& arguments, const FilterContext&) {
    expectNoInput(input);
    const auto selection = optionalEnum<GetAccountsAccountFilter>(arguments, 0);
    const auto accounts = _accounts.lock();
    if (!accounts)
        return Json();
    krel::array<Json> ids;
    for (const Text& id : accounts->getAccountIds(selection ? selection->value() : Account::allAccounts))
        ids.push_back(Json(id));
    return Json(std::move(ids));
}

Json TemplateFilterServiceImpl::getDefaultAccountId(const Json& input, const Arguments&, const FilterContext&) {
    expectNoInput(input);
    const auto accounts = _accounts.lock();
    if (!accounts)
        return Json();
    krel::optional<Text> id = accounts->getAccountId(Account::AccountSelector(Account::DefaultAccountMarker{}));
    return id ? Json(std::move(*id)) : Json();
}

Json TemplateFilterServiceImpl::getAccountProp(const Json& input, const Arguments& arguments, const FilterContext&) {
    expectNoInput(input);
    const Text name = requiredString(arguments, 0);
    const Account::AccountSelector account = optionalAccount(arguments, 1);
    const auto accounts = _accounts.lock();
    if (!accounts)
        return Json();
    Account::TypeErasedProp prop = accounts->getTypeErasedProp(name.view(), Account::PropType::Text, account);
    auto* value = std::get_if<krel::string>(&prop.value);
    if (!value)
        return Json();
    // The member names and the default source are the same words in every answer: made once.
    static const Text priority = Text::uncounted("priority");
    static const Text source = Text::uncounted("source");
    static const Text valueName = Text::uncounted("value");
    static const Text defaultSource = Text::uncounted("default");
    krel::json2::dictionary out;
    out.set(Text(priority), Json(static_cast<std::int64_t>(prop.priority)));
    out.set(Text(source), Json(prop.source.empty() ? defaultSource : prop.source));
    // A property's value (a password among them) goes into this answer alone, not into the cache.
    out.set(Text(valueName), Json(Text::unshared(std::move(*value))));
    return Json(std::move(out));
}

Json TemplateFilterServiceImpl::rewriteNumber(const Json& input, const Arguments& arguments, const FilterContext&) {
    return rewrite(input, arguments, &RuleSets::number);
}

Json TemplateFilterServiceImpl::rewriteCountryCode(const Json& input, const Arguments& arguments, const FilterContext&) {
    return rewrite(input, arguments, &RuleSets::countryCode);
}

Json TemplateFilterServiceImpl::rewriteIncomingCall(const Json& input, const Arguments& arguments,
                                                    const FilterContext&) {
    return rewrite(input, arguments, &RuleSets::incomingCall);
}

Json TemplateFilterServiceImpl::rewrite(const Json& input, const Arguments& arguments,
                                        const NumberRewriting::Rewriter* RuleSets::*which) {
    // The rule set as it is at the call: filters outlive renderings, and the context that lends the
    // rules may have come or gone since they were made.
    const NumberRewriting::Rewriter* rules = _ruleSets().*which;
    if (!rules)
        return input;
    if (!input.is_string())
        throw krel::actl::filter_exception("Called on invalid type");
    const Account::AccountSelector account = optionalAccount(arguments, 0);
    const auto factory = _rewritingContexts.lock();
    const NumberRewriting::Context facts = factory ? factory->contextWithAccountId(account) : NumberRewriting::Context();
    const Text& number = input.get<Text>();
    NumberRewriting::Result result =
        rules->rewrite(std::string_view(number.data(), static_cast<std::size_t>(number.size())), facts);
    // A rewritten number is rarely asked for again: its own block, not one the string cache keeps.
    return Json(Text::unshared(std::move(result.number)));
}

} // namespace Rurezizer::Templates
