// Sends and records a request's cookies in the application's shared jar instead of the session's
// own, and has the jar saved when the response comes back. While the jar service is gone or gives no
// jar (its preference is off), the request keeps the session's store and nothing is saved. The
// response passes unchanged. Thread: the session's (the main thread, where the jar lives).
#pragma once

#include "krel_shared_ptr.h"
#include "shared/H2/Interceptors/Interceptor.h"
#include "shared/Net/CookieJarService.h"

namespace Rurezizer::H2::Interceptors {

class GlobalCookieJarInterceptor final : public Interceptor {
public:
    explicit GlobalCookieJarInterceptor(krel::weak_ptr<Net::CookieJarService> jar);

    // Interceptor
    void intercept(krel::auto_ptr<RunningRequest> request, Chain* chain) override;

private:
    krel::weak_ptr<Net::CookieJarService> _jar;
};

} // namespace Rurezizer::H2::Interceptors
