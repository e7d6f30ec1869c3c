/*
 * Builds rewriting contexts out of small provider callbacks that look up their facts when a rule
 * asks. The account property and the network type are set the same way for each context; the other
 * providers come from one of two sets, chosen by whether the SDK context runs with its keys
 * loaded. The callbacks hold copies of the selector and weak references, so they lock a service on
 * each call and fall back to a neutral answer when it has gone.
 */
#include "shared/NumberRewriting/Impl/ContextFactoryServiceImpl.h"

#include "shared/Account/AccountService.h"
#include "shared/Context/ContextFunctionsService.h"
#include "shared/EventHistory/ContactMatcher.h"
#include "shared/Mergeable/MergedTree.h"
#include "shared/NetworkStatusService.h"
#include "shared/SoftphoneContext.h"
#include "shared/Telephony/TelephonyService.h"

namespace NumberRewriting {

namespace {

using Rurezizer::Account::AccountSelector;
using SharedKeys = Rurezizer::PreferenceKeys::LibtessaraSharedKeys;

// The loaded key set, or null: a provider that outlives the keys' service answers neutrally.
SharedKeys* loadedKeys(const krel::weak_ptr<ContextFactoryServiceImpl::SharedKeysService>& keys) {
    const auto service = keys.lock();
    return service && service->isLoaded() ? service->keysPointer() : nullptr;
}

// Only "1" and "on" in any letter case count as on; an empty text, "0" or "true" is off.
bool isOn(krel::string_ref value) {
    return value == krel::string_ref("1") || krel::equals_nocase(value, krel::string_ref("on"));
}

// The SDK context is looked up on each call, because a kept rewriting context may be asked after
// the SDK context or its matcher has gone. The result is then empty.
Context::MatchResult matchWithSdkContext(Rurezizer::EventHistory::StreamParty& party, const AccountSelector& account) {
    if (Rurezizer::Context::currentOrNull() == nullptr)
        return {};
    Rurezizer::EventHistory::ContactMatcher* matcher = Rurezizer::Context::currentContactMatcher();
    return matcher != nullptr ? matcher->match(party, account, 0) : Context::MatchResult();
}

} // namespace

void ContextFactoryServiceImpl::registerService(krel::service_collection& bundle) {
    bundle.register_service(krel::service_definition::make<ContextFactoryServiceImpl, ContextFactoryService>(
        [] { return krel::shared_ptr<krel::service_base>(krel::make_shared<ContextFactoryServiceImpl>()); }));
}

void ContextFactoryServiceImpl::acquire_dependencies(const krel::service_resolver* resolver) {
    _accounts = resolver->resolve<Rurezizer::Account::AccountService>();
    _keys = resolver->resolve<SharedKeysService>();
    _contextFunctions = resolver->resolve<Rurezizer::ContextFunctionsService>();
    _networkStatus = resolver->resolve<Rurezizer::NetworkStatusService>();
    _telephony = resolver->resolve<Rurezizer::Telephony::TelephonyService>();
}

Context ContextFactoryServiceImpl::defaultContext() { return contextWithAccountId(Rurezizer::Account::DefaultAccountMarker{}); }

Context ContextFactoryServiceImpl::contextWithAccountId(const AccountSelector& account) {
    Context context;
    // The providers capture the selector and the weak references by value and never this, so a
    // context does not depend on the factory staying alive.
    context
        .setAccountProperty([account, accounts = _accounts](std::string_view name) -> krel::optional<krel::string> {
            const auto service = accounts.lock();
            if (!service)
                return {};
            const auto document = service->getAccountSettings(account);
            if (!document)
                return {};
            const krel::xml::tree& root = document->root();
            // The name is passed with its length because a string_view need not end in a zero. A
            // negative index means that no child has the name.
            const std::int32_t at =
                root.find_node_index(krel::array_const_ref<char>(name.data(), static_cast<std::int32_t>(name.size())));
            // A structured property (one with children of its own) has no single text to compare.
            if (at < 0 || !root.nodes[at].nodes.empty())
                return {};
            // The answer is a string of its own, since the view points into a document that is
            // held only during this call.
            return krel::string(root.nodes[at].data.view());
        })
        .setNetworkType([networkStatus = _networkStatus] {
            const auto service = networkStatus.lock();
            return service ? service->getNetworkType() : Rurezizer::Network::Type::None;
        });

    // Tested once for each context; the lambdas below do not look at this flag again.
    const bool full = Rurezizer::Context::currentOrNull() != nullptr && loadedKeys(_keys) != nullptr;
    if (full) {
        context.setSsid([] { return krel::string(); })
            .setDefaultCountryCode([keys = _keys] {
                // Loaded keys at build time do not promise loaded keys now, so they are checked
                // again and an empty code is given without them.
                const SharedKeys* loaded = loadedKeys(keys);
                return loaded ? loaded->defaultCC.getStringValue() : krel::string();
            })
            .setRecordingAllowed([keys = _keys] {
                const SharedKeys* loaded = loadedKeys(keys);
                // Recording is refused only when the keys are there and "norec" is on: "ON"
                // refuses, while "0" or an empty text allows.
                return loaded == nullptr || !isOn(loaded->norec.getStringValue().view());
            })
            .setContactMatcher([account](Rurezizer::EventHistory::StreamParty& party) { return matchWithSdkContext(party, account); });
    } else {
        context.setSsid([] { return krel::string(); })
            .setDefaultCountryCode([telephony = _telephony] {
                // This set takes the country code from telephony and leaves the preference keys
                // alone.
                const auto service = telephony.lock();
                return service ? service->countryCallingCode() : krel::string();
            })
            .setRecordingAllowed([] { return true; })
            .setContactMatcher([](Rurezizer::EventHistory::StreamParty&) { return Context::MatchResult(); });
    }
    return context;
}

} // namespace NumberRewriting
