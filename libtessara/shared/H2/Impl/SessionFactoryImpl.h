// The base session factory. When the services have started it makes the one response-cache storage
// (the key chain's H2Cache key over the path service's "h2" folder, 256 MiB) and the network watch
// over the network status service; sessions made before that get neither.
//
// The storage is shared with every caching session, which keeps it alive, so a session may outlive
// the factory. A storage that cannot be made (no key can be had) leaves the sessions uncached, with
// a Warning: the cache only saves round trips, and the key chain's own failure is reported where
// the key chain is needed for data.
//
// Registered (by the SDK module) under H2::SessionFactory in the ContextFree stage.
//
// Thread: the main thread; service references are weak and locked for each use.
#pragma once

#include <memory>

#include "krel_sequence_checker.h"
#include "krel_shared_ptr.h"
#include "shared/Account/AccountService.h"
#include "shared/Events/GenericBus.h"
#include "shared/Filesystem/PathService.h"
#include "shared/H2/Caching/Storage.h"
#include "shared/H2/SessionFactory.h"
#include "shared/Keychain/KeychainService.h"
#include "shared/Net/CookieJarService.h"
#include "shared/Net/NetworkService.h"
#include "shared/Net/UserAgentService.h"
#include "shared/NetworkStatusService.h"
#include "shared/Placeholders/PlaceholdersService.h"
#include "shared/SSO/SSOService.h"
#include "shared/Translations/LocaleService.h"

namespace Rurezizer::H2 {

class SessionFactoryImpl : public virtual SessionFactory, public virtual krel::service_base {
public:
    using NetworkWatch = krel::callback<krel::handle2(krel::callback<void(bool)>)>;

    SessionFactoryImpl();
    ~SessionFactoryImpl() override;

    static void registerService(krel::service_collection& bundle);

    // SessionFactory
    krel::shared_ptr<Session> createSession(const Options& options, const krel::string& name) override;
    Interceptors::InterceptorFactory createGlobalCookieJarInterceptor(const Options& options) override;
    Interceptors::InterceptorFactory createGlobalEventsInterceptor(const Options& options) override;
    Interceptors::InterceptorFactory createLoggingInterceptor(const Options& options) override;
    Interceptors::InterceptorFactory createTimeLoggingInterceptor(const Options& options) override;
    Interceptors::InterceptorFactory createCommonHeadersInterceptor(const Options& options) override;
    Interceptors::InterceptorFactory createSSOInterceptor(const Options& options) override;
    Caching::Storage* getCache() override;
    krel::optional<krel::json2::object> createProvisioningRequestBody(const krel::json2::dictionary& members) override;

    // The watch sessions get; empty before the services have started.
    const NetworkWatch& networkWatch() const noexcept { return _networkWatch; }

protected:
    // krel::service_base
    void acquire_dependencies(const krel::service_resolver* resolver) override;
    void services_started() override;

private:
    [[no_unique_address]] krel::sequence_checker _sequence;
    krel::weak_ptr<Net::NetworkService> _network;
    krel::weak_ptr<NetworkStatusService> _networkStatus;
    krel::weak_ptr<Net::CookieJarService> _cookieJar;
    krel::weak_ptr<Events::SdkBus> _bus;
    krel::weak_ptr<Placeholders::PlaceholdersService> _placeholders;
    krel::weak_ptr<Account::AccountService> _accounts;
    krel::weak_ptr<Translations::LocaleService> _locale;
    krel::weak_ptr<Net::UserAgentService> _userAgent;
    krel::weak_ptr<Filesystem::PathService> _paths;
    krel::weak_ptr<Keychain::KeychainService> _keychain;
    krel::weak_ptr<SSO::SSOService> _sso;
    std::shared_ptr<Caching::Storage> _cache;
    NetworkWatch _networkWatch;
};

} // namespace Rurezizer::H2
