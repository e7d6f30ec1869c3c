#include "shared/Net/Impl/UserAgentServiceImpl.h"

#include "krel_formatter.h"
#include "shared/Mergeable/MergedTree.h"

#include <variant>

namespace Rurezizer::Net {

void UserAgentServiceImpl::registerService(krel::service_collection& bundle) {
    bundle.register_service(krel::service_definition::make<UserAgentServiceImpl, UserAgentService>(
        [] { return krel::shared_ptr<krel::service_base>(krel::make_shared<UserAgentServiceImpl>()); }));
}

void UserAgentServiceImpl::acquire_dependencies(const krel::service_resolver* resolver) {
    _runtime = resolver->resolve<Runtime::RuntimeInfoService>();
    _placeholders = resolver->resolve<Placeholders::PlaceholdersService>();
    _keys = resolver->resolve<PreferenceKeys::PreferenceKeysService<PreferenceKeys::LibtessaraSharedKeys>>();
    _initialSettings = resolver->resolve<InitialContext::SettingsService>();
}

krel::string UserAgentServiceImpl::chooseTemplate() {
    if (auto keys = _keys.lock(); keys && keys->isLoaded()) {
        const auto& key = keys->keys().userAgentOverride;
        krel::string current = key.getCurrentValue();
        if (!current.empty())
            return current;
        if (!key.defaultValue().empty())
            return key.defaultValue();
        return getDefaultUserAgent();
    }
    if (auto settings = _initialSettings.lock())
        if (krel::optional<krel::string> given = settings->userAgentOverride(); given.has_value())
            return *given;
    return getDefaultUserAgent();
}

krel::string UserAgentServiceImpl::resolve(Placeholders::Request& request, bool maskSecrets) {
    request.setParameterEncoding(Placeholders::ParameterEncoding::none());
    request.setMaskSecrets(maskSecrets ? Placeholders::Request::MaskSecrets::all()
                                       : Placeholders::Request::MaskSecrets::none());
    auto placeholders = _placeholders.lock();
    return placeholders ? placeholders->resolveSync(request) : krel::string(request.templateText().view());
}

krel::string UserAgentServiceImpl::getUserAgent(const Account::AccountSelector& account, bool maskSecrets) {
    Placeholders::Request request;
    request.setTemplateText(krel::stable_array<char>(chooseTemplate()));
    std::visit(
        [&request](const auto& chosen) {
            request.setAccountSelector(Placeholders::Request::AccountSelector(chosen));
        },
        account);
    return resolve(request, maskSecrets);
}

krel::string UserAgentServiceImpl::getUserAgentForAccount(const krel::xml::tree& account, bool maskSecrets) {
    Placeholders::Request request;
    request.setTemplateText(krel::stable_array<char>(chooseTemplate()));
    // The document's own values answer; no stored account is offered.
    request.clearAccountSelector();
    // The tree lives through the synchronous resolution; its resolver is detached when it goes.
    const krel::auto_ptr<Mergeable::MergedTree> document = Mergeable::MergedTree::fromXml(account);
    auto resolvers = krel::make_shared<Placeholders::ResolverList>();
    resolvers->push_back(krel::shared_ptr<Placeholders::SynchronousResolver>(Mergeable::resolverFor(
        *document,
        krel::optional<krel::stable_array<char>>(krel::stable_array<char>(krel::string_ref("account"))))));
    request.setResolvers(std::move(resolvers));
    return resolve(request, maskSecrets);
}

krel::string UserAgentServiceImpl::getDefaultUserAgent() {
    krel::string out;
    if (auto runtime = _runtime.lock())
        krel::format(out, "%{}/%{} (build %{}; %{} %{}; %{})", runtime->getAppName().view(),
                     runtime->getVersion().view(), runtime->getBuildNumber(),
                     runtime->getPlatformName().view(), runtime->getPlatformVersion().view(),
                     runtime->getCpuArchitecture().view());
    return out;
}

} // namespace Rurezizer::Net
