// The SDK service through which web-service features get their H2 sessions: a session made on the
// network service's communicator with the interceptors its options switch on, the shared response
// cache and the network-availability watch, and the interceptor makers themselves, which a subclass
// may override to change what every new session gets.
//
// Thread: the main thread (the SDK's message loop); no locks.
#pragma once

#include "krel_json2.h"
#include "krel_optional.h"
#include "krel_service_locator.h"
#include "krel_shared_ptr.h"
#include "krel_string.h"
#include "shared/H2/H2Options.h"
#include "shared/H2/H2Session.h"
#include "shared/H2/Interceptors/Interceptor.h"

namespace Rurezizer::H2 {

namespace Caching {
class Storage;
}

class SessionFactory : public virtual krel::service_base {
public:
    // A session on the network service's communicator, named `name`, with a copy of `options`.
    // Raises krel::runtime_exception "No network communicator" when the network service is gone or
    // has no communicator.
    virtual krel::shared_ptr<Session> createSession(const Options& options, const krel::string& name) = 0;

    // Each maker builds a new interceptor every time it is called.
    virtual Interceptors::InterceptorFactory createGlobalCookieJarInterceptor(const Options& options) = 0;
    virtual Interceptors::InterceptorFactory createGlobalEventsInterceptor(const Options& options) = 0;
    virtual Interceptors::InterceptorFactory createLoggingInterceptor(const Options& options) = 0;
    virtual Interceptors::InterceptorFactory createTimeLoggingInterceptor(const Options& options) = 0;
    virtual Interceptors::InterceptorFactory createCommonHeadersInterceptor(const Options& options) = 0;
    virtual Interceptors::InterceptorFactory createSSOInterceptor(const Options& options) = 0;

    // The shared response cache; null before the services have started or when none could be made.
    virtual Caching::Storage* getCache() = 0;

    // The body of a provisioning request built from the members given; none from the base factory.
    virtual krel::optional<krel::json2::object> createProvisioningRequestBody(const krel::json2::dictionary& members) = 0;
};

} // namespace Rurezizer::H2
