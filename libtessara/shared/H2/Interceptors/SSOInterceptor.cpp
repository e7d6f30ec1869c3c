#include "shared/H2/Interceptors/SSOInterceptor.h"

#include "krel_error.h"
#include "krel_incident.h"
#include "shared/H2/Interceptors/PassThrough.h"

namespace Rurezizer::H2::Interceptors {

namespace {

// Every entry names the request's connection as its origin.
void note(krel::incident::level level, const krel::string& label, const char* text, const char* state,
          krel::location where = krel::location::current()) {
    if (auto log = krel::incident::log_at_level(level, where)) {
        log.get()->origin = label;
        log.message(text).add_field("State", state);
    }
}

} // namespace

SSOInterceptor::SSOInterceptor(bool enabled, bool proceedWithoutToken, krel::weak_ptr<SSO::SSOService> service)
    : _enabled(enabled), _proceedWithoutToken(proceedWithoutToken), _service(std::move(service)) {}

krel::string SSOInterceptor::headerValue(krel::array_const_ref<char> format, krel::array_const_ref<char> token) {
    const auto type = Meta::SSOHeaderFormatType::from_string(format);
    krel::string out;
    if (type && *type == Meta::SSOHeaderFormatType::bearer())
        out.append("Bearer ");
    out.append(token);
    return out;
}

void SSOInterceptor::intercept(krel::auto_ptr<RunningRequest> request, Chain* chain) {
    _tokenRequest = nullptr;
    const auto service = _service.lock();
    if (!service) {
        note(krel::incident::level::warning, request->label, "SSO Service is not available", "intercept");
        proceedUnchanged(this, std::move(request), chain);
        return;
    }
    if (!service->hasAgent()) {
        note(krel::incident::level::debug, request->label, "SSO agent not configured", "intercept");
        proceedUnchanged(this, std::move(request), chain);
        return;
    }
    const krel::string* name = Request::findMetadata(request->request.metadata, "SSOHeaderName");
    const krel::string* format = Request::findMetadata(request->request.metadata, "SSOHeaderFormat");
    if (!name || !format) {
        note(krel::incident::level::warning, request->label, "SSO Header Name or Format not specified", "intercept");
        proceedUnchanged(this, std::move(request), chain);
        return;
    }
    krel::string headerName = *name;
    krel::string headerFormat = *format;
    // The interceptor owns the handle, and the chain destroys the interceptor with the request, so
    // the callback never finds this object gone.
    _tokenRequest = service->requestToken(SSO::SSOService::TokenCallback(
        [this, chain, request = std::move(request), headerName = std::move(headerName),
         headerFormat = std::move(headerFormat)](krel::optional<krel::string> token) mutable {
            onToken(std::move(request), chain, std::move(headerName), std::move(headerFormat), std::move(token));
        }));
}

void SSOInterceptor::onToken(krel::auto_ptr<RunningRequest> request, Chain* chain, krel::string headerName,
                             krel::string format, krel::optional<krel::string> token) {
    if (token) {
        request->request.setHeader(headerName.view(), headerValue(format.view(), token->view()).view());
        proceedUnchanged(this, std::move(request), chain);
        return;
    }
    note(krel::incident::level::warning, request->label, "Failed to obtain SSO Token", "token");
    if (_proceedWithoutToken) {
        proceedUnchanged(this, std::move(request), chain);
        return;
    }
    krel::auto_ptr<Response> failed(new Response());
    failed->label = request->label;
    failed->timing = request->timing;
    failed->cookieJar = request->cookieJar;
    failed->errors.push(krel::generic_error::make(krel::generic_error::subcomponent_failure), KREL_LOCATION,
                        "Failed to obtain SSO Token");
    request.reset();
    chain->respond(this, std::move(failed));
}

} // namespace Rurezizer::H2::Interceptors
