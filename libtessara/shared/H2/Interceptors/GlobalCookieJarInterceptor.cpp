#include "shared/H2/Interceptors/GlobalCookieJarInterceptor.h"

#include "shared/H2/Interceptors/PassThrough.h"

namespace Rurezizer::H2::Interceptors {

GlobalCookieJarInterceptor::GlobalCookieJarInterceptor(krel::weak_ptr<Net::CookieJarService> jar)
    : _jar(std::move(jar)) {}

void GlobalCookieJarInterceptor::intercept(krel::auto_ptr<RunningRequest> request, Chain* chain) {
    krel::network::http::cookies* global = nullptr;
    if (const auto service = _jar.lock())
        global = service->getGlobalCookieJar();
    if (!global) {
        proceedUnchanged(this, std::move(request), chain);
        return;
    }
    request->cookieJar = global;
    chain->proceed(this, std::move(request),
                   Continuation([jar = _jar, chain](const Interceptor* self, krel::auto_ptr<Response> response) {
                       // The jar is only reached through the service: once it is gone the store the
                       // response names may be gone with it.
                       if (const auto service = jar.lock(); service && response && response->cookieJar)
                           service->addCookies(*response->cookieJar);
                       chain->respond(self, std::move(response));
                   }));
}

} // namespace Rurezizer::H2::Interceptors
