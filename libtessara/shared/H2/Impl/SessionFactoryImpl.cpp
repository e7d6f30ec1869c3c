#include "shared/H2/Impl/SessionFactoryImpl.h"

#include "krel_exception.h"
#include "krel_incident.h"
#include "shared/H2/Interceptors/CommonHeadersInterceptor.h"
#include "shared/H2/Interceptors/GlobalCookieJarInterceptor.h"
#include "shared/H2/Interceptors/GlobalEventsInterceptor.h"
#include "shared/H2/Interceptors/LoggingInterceptor.h"
#include "shared/H2/Interceptors/SSOInterceptor.h"
#include "shared/H2/Interceptors/TimeLoggingInterceptor.h"

namespace Rurezizer::H2 {

using Interceptors::InterceptorFactory;
using Interceptors::InterceptorPhase;

namespace {

template <class T, class... A> InterceptorFactory makerOf(A... args) {
    return InterceptorFactory([args...] { return krel::auto_ptr<Interceptors::Interceptor>(new T(args...)); });
}

} // namespace

SessionFactoryImpl::SessionFactoryImpl() = default;
SessionFactoryImpl::~SessionFactoryImpl() = default;

void SessionFactoryImpl::registerService(krel::service_collection& bundle) {
    bundle.register_service(krel::service_definition::make<SessionFactoryImpl, SessionFactory>(
        [] { return krel::shared_ptr<krel::service_base>(krel::make_shared<SessionFactoryImpl>()); }));
}

void SessionFactoryImpl::acquire_dependencies(const krel::service_resolver* resolver) {
    _network = resolver->resolve<Net::NetworkService>();
    _networkStatus = resolver->resolve<NetworkStatusService>();
    _cookieJar = resolver->resolve<Net::CookieJarService>();
    _bus = resolver->resolve<Events::SdkBus>();
    _placeholders = resolver->resolve<Placeholders::PlaceholdersService>();
    _accounts = resolver->resolve<Account::AccountService>();
    _locale = resolver->resolve<Translations::LocaleService>();
    _userAgent = resolver->resolve<Net::UserAgentService>();
    _paths = resolver->resolve<Filesystem::PathService>();
    _keychain = resolver->resolve<Keychain::KeychainService>();
    _sso = resolver->resolve<SSO::SSOService>();
}

void SessionFactoryImpl::services_started() {
    KREL_ASSERT_SEQUENCE(_sequence);
    _cache.reset();
    const auto paths = _paths.lock();
    const auto keychain = _keychain.lock();
    if (paths && keychain) {
        try {
            _cache = Caching::Storage::create(*keychain, paths->getH2CachePath(), Caching::Storage::defaultSizeLimit);
        } catch (const krel::exception& e) {
            if (auto log = krel::incident::log_warning(KREL_LOCATION))
                log.message("No key for the H2 response cache; sessions run uncached")
                    .add_field("State", "services_started")
                    .add_field("Error", e.to_string());
        }
    }

    _networkWatch = NetworkWatch([status = _networkStatus](krel::callback<void(bool)> available) -> krel::handle2 {
        const auto service = status.lock();
        if (!service) {
            available(true);
            return {};
        }
        krel::handle2 subscription = service->addNetworkTypeListener(krel::callback<void(Network::Type)>(
            [available](Network::Type type) { available(type != Network::Type::None); }));
        available(service->getNetworkType() != Network::Type::None);
        return subscription;
    });
}

krel::shared_ptr<Session> SessionFactoryImpl::createSession(const Options& options, const krel::string& name) {
    KREL_ASSERT_SEQUENCE(_sequence);
    const auto network = _network.lock();
    krel::network::communicator2* communicator = network ? network->communicator() : nullptr;
    if (!communicator)
        krel::raise(krel::runtime_exception("No network communicator"), KREL_LOCATION);
    krel::shared_ptr<Session> session = Session::create(options, *communicator, name.view());

    // Through the virtual makers, so that a subclass's makers serve every new session.
    if (options.timeLogging)
        session->addInterceptor(InterceptorPhase::TimeLogging(), createTimeLoggingInterceptor(options));
    if (options.cookies)
        session->addInterceptor(InterceptorPhase::Cookies(), createGlobalCookieJarInterceptor(options));
    if (options.globalEvents)
        session->addInterceptor(InterceptorPhase::EventBus(), createGlobalEventsInterceptor(options));
    if (options.sso)
        session->addInterceptor(InterceptorPhase::SSO(), createSSOInterceptor(options));
    if (options.addAcceptLanguage || options.addUserAgent)
        session->addInterceptor(InterceptorPhase::Headers(), createCommonHeadersInterceptor(options));
    if (options.caching && _cache)
        session->setSharedCacheStorage(_cache);
    // The request log sits inside the cache's phase, so answers from the cache are logged too.
    if (options.logging)
        session->addInterceptor(InterceptorPhase::Caching(), createLoggingInterceptor(options));

    session->setNetworkWatch(_networkWatch);
    return session;
}

InterceptorFactory SessionFactoryImpl::createGlobalCookieJarInterceptor(const Options&) {
    return makerOf<Interceptors::GlobalCookieJarInterceptor>(_cookieJar);
}

InterceptorFactory SessionFactoryImpl::createGlobalEventsInterceptor(const Options& options) {
    return makerOf<Interceptors::GlobalEventsInterceptor>(options.globalEvents, options.globalEventsExtra, _bus);
}

InterceptorFactory SessionFactoryImpl::createLoggingInterceptor(const Options&) {
    return makerOf<Interceptors::LoggingInterceptor>();
}

InterceptorFactory SessionFactoryImpl::createTimeLoggingInterceptor(const Options&) {
    return makerOf<Interceptors::TimeLoggingInterceptor>();
}

InterceptorFactory SessionFactoryImpl::createCommonHeadersInterceptor(const Options& options) {
    const Interceptors::CommonHeadersInterceptor::Switches switches{options.addAcceptLanguage, options.addUserAgent,
                                                                    options.addDateHeader};
    return makerOf<Interceptors::CommonHeadersInterceptor>(switches, _locale, _userAgent);
}

InterceptorFactory SessionFactoryImpl::createSSOInterceptor(const Options& options) {
    return makerOf<Interceptors::SSOInterceptor>(options.sso, options.proceedWithoutToken, _sso);
}

Caching::Storage* SessionFactoryImpl::getCache() {
    return _cache.get();
}

krel::optional<krel::json2::object> SessionFactoryImpl::createProvisioningRequestBody(const krel::json2::dictionary&) {
    return {};
}

} // namespace Rurezizer::H2
