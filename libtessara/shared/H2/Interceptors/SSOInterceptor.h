// Puts the user's single sign-on token into the header the request names (metadata "SSOHeaderName",
// written as its "SSOHeaderFormat" says), replacing a header of that name. Without the service, an
// agent or either metadata entry the request goes on unchanged. When no token can be had it goes on
// unchanged only with `proceedWithoutToken`; otherwise it ends with an error response (generic
// "Subcomponent Failure", "Failed to obtain SSO Token"). The response passes unchanged.
//
// The interceptor waits for the token while it holds the request; destroying it (the request was
// cancelled) cancels the token request, so the request is never passed on afterwards.
// Thread: the session's.
#pragma once

#include "krel_handle.h"
#include "krel_optional.h"
#include "krel_shared_ptr.h"
#include "krel_string.h"
#include "krel_string_enum.h"
#include "shared/H2/Interceptors/Interceptor.h"
#include "shared/SSO/SSOService.h"

namespace Rurezizer::H2::Interceptors {

namespace Meta {
KREL_STRING_ENUM(SSOHeaderFormatType, (plain, 0, "plain"), (bearer, 1, "bearer"));
}

class SSOInterceptor final : public Interceptor {
public:
    SSOInterceptor(bool enabled, bool proceedWithoutToken, krel::weak_ptr<SSO::SSOService> service);

    // Interceptor
    void intercept(krel::auto_ptr<RunningRequest> request, Chain* chain) override;

    // The header value for a format text: exact match first, then any letter case; any other text
    // writes the plain token.
    static krel::string headerValue(krel::array_const_ref<char> format, krel::array_const_ref<char> token);

private:
    void onToken(krel::auto_ptr<RunningRequest> request, Chain* chain, krel::string headerName,
                 krel::string format, krel::optional<krel::string> token);

    [[maybe_unused]] bool _enabled;
    bool _proceedWithoutToken;
    krel::weak_ptr<SSO::SSOService> _service;
    krel::handle2 _tokenRequest;
};

} // namespace Rurezizer::H2::Interceptors
