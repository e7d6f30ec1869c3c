#include "shared/NumberRewriting/Impl/ContextFactoryServiceImpl.h"

#include "shared/Account/AccountService.h"
#include "shared/Mergeable/MergedTree.h"
#include "shared/NetworkStatusService.h"
#include "shared/Telephony/TelephonyService.h"

namespace NumberRewriting {

namespace {

Context build(Rurezizer::Account::AccountSelector selector, krel::weak_ptr<Rurezizer::Account::AccountService> accounts,
              krel::weak_ptr<Rurezizer::NetworkStatusService> networkStatus,
              krel::weak_ptr<Rurezizer::Telephony::TelephonyService> telephony) {
    Context context;
    context
        .setAccountProperty([selector = std::move(selector), accounts](std::string_view name) -> krel::optional<krel::string> {
            const auto service = accounts.lock();
            if (!service)
                return {};
            const auto document = service->getAccountSettings(selector);
            if (!document)
                return {};
            const krel::xml::tree& root = document->root();
            const std::int32_t at = root.find_node_index(krel::array_const_ref<char>(name.data(), static_cast<std::int32_t>(name.size())));
            // A structured property (one with children of its own) has no single text to compare.
            if (at < 0 || !root.nodes[at].nodes.empty())
                return {};
            return krel::string(root.nodes[at].data.view());
        })
        .setSsid([] { return krel::string(); })
        .setDefaultCountryCode([telephony] {
            const auto service = telephony.lock();
            return service ? service->countryCallingCode() : krel::string();
        })
        .setRecordingAllowed([] { return true; })
        .setNetworkType([networkStatus] {
            const auto service = networkStatus.lock();
            return service ? service->getNetworkType() : Rurezizer::Network::Type::None;
        });
    return context;
}

} // namespace

void ContextFactoryServiceImpl::registerService(krel::service_collection& bundle) {
    bundle.register_service(krel::service_definition::make<ContextFactoryServiceImpl, ContextFactoryService>(
        [] { return krel::shared_ptr<krel::service_base>(krel::make_shared<ContextFactoryServiceImpl>()); }));
}

void ContextFactoryServiceImpl::acquire_dependencies(const krel::service_resolver* resolver) {
    _accounts = resolver->resolve<Rurezizer::Account::AccountService>();
    _networkStatus = resolver->resolve<Rurezizer::NetworkStatusService>();
    _telephony = resolver->resolve<Rurezizer::Telephony::TelephonyService>();
}

Context ContextFactoryServiceImpl::defaultContext() {
    return build(Rurezizer::Account::DefaultAccountMarker{}, _accounts, _networkStatus, _telephony);
}

Context ContextFactoryServiceImpl::contextWithAccountId(krel::string_ref accountId) {
    return build(Rurezizer::Account::AccountSelector(std::in_place_type<krel::string>, accountId), _accounts, _networkStatus,
                 _telephony);
}

} // namespace NumberRewriting
