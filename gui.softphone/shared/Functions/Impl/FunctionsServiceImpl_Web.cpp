// The functions that reach out of the call model: a web request whose answer may be kept in the
// scope, a link for the system browser, a desktop notification and the log-out.
#include <cstdlib>
#include <string>

#include "gui.softphone/shared/Functions/Impl/FunctionsLog.h"
#include "gui.softphone/shared/Functions/Impl/FunctionsServiceImpl.h"
#include "gui.softphone/shared/Scopes/ScopesService.h"
#include "krel_base64.h"
#include "krel_exception.h"
#include "krel_formatter.h"
#include "krel_net_http_headers.h"
#include "krel_url.h"
#include "shared/AppInterfaces/AppInterfaceService.h"
#include "shared/H2/H2Callbacks.h"
#include "shared/H2/H2Request.h"
#include "shared/H2/H2Response.h"
#include "shared/H2/H2Session.h"
#include "shared/Reset/ResetService.h"

namespace Rurezizer::Functions {

namespace {

using Placeholders::ParameterEncoding;
using MaskSecrets = Placeholders::Request::MaskSecrets;

krel::string resolve(const FunctionsServiceImpl::EvaluationScope& scope, krel::string_ref text,
                     ParameterEncoding encoding, MaskSecrets mask) {
    if (!scope.scopes)
        return krel::string(text);
    return scope.scopes->resolvePlaceholders(scope.scope, text, encoding, mask);
}

// Handles that go together: the pending request, then its report.
struct HandleHolder {
    krel::array<krel::handle2> handles;
    ~HandleHolder() {
        while (!handles.empty()) {
            krel::handle2 last = std::move(handles[handles.size() - 1]);
            handles.erase_back(1);
            last.reset();
        }
    }
};

// The description with the scope's placeholders put in; nothing when it makes no request.
krel::optional<H2::Request> prepareRequest(const FunctionsServiceImpl::EvaluationScope& scope,
                                           const H2::UnpreparedRequest& description) {
    const krel::optional<H2::Request::Method> method = H2::Request::parseMethod(description.method.view());
    if (!method)
        return {};
    H2::Request request;
    try {
        request.setMethodAndUrl(*method, resolve(scope, description.url.view(), ParameterEncoding::url(),
                                                 MaskSecrets::decideAfterReplacement())
                                             .view());
    } catch (const krel::exception&) {
        return {};
    }
    if (request.url.scheme.view() != krel::string_ref("http") && request.url.scheme.view() != krel::string_ref("https"))
        return {};
    for (const auto& header : description.headers)
        request.setHeader(header.first.view(),
                          resolve(scope, header.second.view(), ParameterEncoding::none(), MaskSecrets::none()).view());
    if (!description.username.empty() || !description.password.empty()) {
        krel::string credentials = resolve(scope, description.username.view(), ParameterEncoding::none(), MaskSecrets::none());
        credentials.append(krel::string_ref(":"));
        credentials.append(resolve(scope, description.password.view(), ParameterEncoding::none(), MaskSecrets::none()).view());
        krel::string authorization("Basic ");
        krel::base64::append_encoded(authorization, credentials.view());
        request.setHeader("Authorization", authorization.view());
    }
    if (!description.bodyData.empty()) {
        const krel::string body = resolve(scope, description.bodyData.view(), ParameterEncoding::none(), MaskSecrets::none());
        request.setBodyBytes(krel::array<unsigned char>(
            krel::array_const_ref<unsigned char>(reinterpret_cast<const unsigned char*>(body.data()), body.size())));
        request.setHeader("Content-Type", description.bodyContentType.empty()
                                              ? krel::string_ref("text/plain")
                                              : description.bodyContentType.view());
    }
    // A redirect is the answer: a function's request succeeds on a 2xx of the address it names.
    {
        H2::Request::Settings settings = request.settings;
        settings.clientOptions.max_redirects = 0;
        request.setSettings(std::move(settings));
    }
    if (!description.timeout.empty()) {
        const std::string text(description.timeout.data(), static_cast<std::size_t>(description.timeout.size()));
        char* end = nullptr;
        const double seconds = std::strtod(text.c_str(), &end);
        if (end && *end == '\0' && seconds > 0 && seconds < 86400) {
            H2::Request::Settings settings = request.settings;
            settings.timeout = static_cast<std::int32_t>(seconds * 1000);
            request.setSettings(std::move(settings));
        }
    }
    return request;
}

bool succeeded(const H2::Response& response) {
    if (!response.errors.empty())
        return false;
    const krel::string_ref code = response.statusLine.code.view();
    if (code.size() != 3)
        return false;
    for (char c : code)
        if (c < '0' || c > '9')
            return false;
    return code[0] == '2';
}

} // namespace

krel::handle2 FunctionsServiceImpl::invokeWebRequest(EvaluationScope scope, const Function::WebRequest& definition) {
    krel::optional<H2::Request> request = prepareRequest(scope, definition.request);
    if (!request || !_session) {
        if (auto log = functionsLogScope.log_error(KREL_LOCATION, scope.logContext))
            log.message("Failed to prepare HTTP request");
        return scope.continuation.complete(false);
    }
    if (auto log = functionsLogScope.log_info(KREL_LOCATION, scope.logContext)) {
        log.message("Function triggered");
        log.add_field("name", krel::string_ref("Web Request"));
        krel::string url;
        krel::url::to_log_string(url, request->url);
        log.add_field("url", url);
    }
    auto holder = krel::make_shared<HandleHolder>();
    const krel::string correlation = scope.logContext;
    H2::Callbacks callbacks;
    callbacks.setOnResponse(krel::one_shot_callback<void(krel::auto_ptr<H2::Response>)>(
        [scope = std::move(scope), save = definition.save,
         weakHolder = krel::weak_ptr<HandleHolder>(holder)](krel::auto_ptr<H2::Response> response) mutable {
            const bool success = response && succeeded(*response);
            if (success && save && scope.scope.memory) {
                for (const auto& entry : save->headers)
                    if (const krel::string* value = krel::network::http::find_value_nocase(response->headers, entry.first.view()))
                        (void)scope.scope.memory->set("scope", entry.second.view(), value->view());
                if (save->body) {
                    const auto& bytes = response->body.bytes;
                    (void)scope.scope.memory->set(
                        "scope", save->body->view(),
                        krel::string_ref(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
                }
                if (save->statusCode)
                    (void)scope.scope.memory->set("scope", save->statusCode->view(), response->statusLine.code.view());
            }
            const auto held = weakHolder.lock();
            if (!held)
                return;
            held->handles.push_back(scope.continuation.complete(success));
        }));
    holder->handles.push_back(_session->start(std::move(*request), std::move(callbacks), correlation));
    return krel::handle2(holder);
}

krel::handle2 FunctionsServiceImpl::invokeHTTPLink(EvaluationScope scope, const Function::HTTPLink& definition) {
    const krel::string url =
        resolve(scope, definition.url.view(), ParameterEncoding::url(), MaskSecrets::decideAfterReplacement());
    if (auto log = functionsLogScope.log_info(KREL_LOCATION, scope.logContext)) {
        log.message("Function triggered");
        log.add_field("name", krel::string_ref("HTTP Link"));
        log.add_field("url", resolve(scope, definition.url.view(), ParameterEncoding::url(), MaskSecrets::all()));
    }
    const auto app = _app.lock();
    if (!app) {
        if (auto log = functionsLogScope.log_error(KREL_LOCATION, scope.logContext))
            log.message("AppInterfaceService not available");
        return scope.continuation.complete(false);
    }
    // Only the schemes the application may hand to the system opener; anything else (file:,
    // javascript:, a custom handler) is refused.
    krel::url parsed;
    if (!parsed.parse(url.view()) || parsed.scheme.empty() || !app->canOpenUrlScheme(parsed.scheme.view())) {
        if (auto log = functionsLogScope.log_error(KREL_LOCATION, scope.logContext)) {
            log.message("Refusing to open link");
            log.add_field("scheme", parsed.scheme);
        }
        return scope.continuation.complete(false);
    }
    app->openUrlInBrowser(AppInterfaces::AppInterfaceService::UrlRequest{url, false, {}});
    return scope.continuation.complete(true);
}

krel::handle2 FunctionsServiceImpl::invokeNavigation(EvaluationScope scope, const Function::Navigation& definition) {
    const krel::string path = resolve(scope, definition.path.view(), ParameterEncoding::url(), MaskSecrets::none());
    if (auto log = functionsLogScope.log_info(KREL_LOCATION, scope.logContext)) {
        log.message("Function triggered");
        log.add_field("name", krel::string_ref("Navigation"));
        log.add_field("path", path);
    }
    // settings/x, /settings/x and app://settings/x all become app:///settings/x.
    krel::string_ref rest = path.view();
    if (rest.size() >= 4 && rest.sub(0, 4) == krel::string_ref("app:"))
        rest = rest.sub(4, rest.size() - 4);
    while (!rest.empty() && rest[0] == '/')
        rest = rest.sub(1, rest.size() - 1);
    krel::string address("app:///");
    address.append(rest);
    const auto app = _app.lock();
    if (!app) {
        if (auto log = functionsLogScope.log_error(KREL_LOCATION, scope.logContext))
            log.message("AppInterfaceService not available");
        return scope.continuation.complete(false);
    }
    (void)app->openAppPath(address);
    return scope.continuation.complete(true);
}

krel::handle2 FunctionsServiceImpl::invokeNotification(EvaluationScope scope, const Function::Notification& definition) {
    if (auto log = functionsLogScope.log_info(KREL_LOCATION, scope.logContext)) {
        log.message("Function triggered");
        log.add_field("name", krel::string_ref("Notification"));
        log.add_field("definition", krel::json2::object(definition.definition));
    }
    // The notification's "title" and "body" texts, placeholders put in.
    const auto text = [&](krel::string_ref key) -> krel::optional<krel::string> {
        const krel::json2::object* value = definition.definition.find(key);
        if (!value || !value->is_string())
            return {};
        return resolve(scope, value->get<krel::stable_array<char>>().view(), ParameterEncoding::none(),
                       MaskSecrets::none());
    };
    const krel::optional<krel::string> title = text("title");
    const krel::optional<krel::string> body = text("body");
    const auto app = _app.lock();
    if (!title || !app) {
        if (auto log = functionsLogScope.log_error(KREL_LOCATION, scope.logContext))
            log.message("Failed to parse notification request");
        return scope.continuation.complete(false);
    }
    app->showNotification(title->view(), body ? body->view() : krel::string_ref());
    return scope.continuation.complete(true);
}

krel::handle2 FunctionsServiceImpl::invokeLogout(EvaluationScope scope, const Function::Logout& definition) {
    if (auto log = functionsLogScope.log_info(KREL_LOCATION, scope.logContext)) {
        log.message("Function triggered");
        log.add_field("name", krel::string_ref("Logout"));
        krel::string text;
        Function::Logout::format(text, definition, {});
        log.add_field("definition", text);
    }
    const auto reset = _reset.lock();
    if (!reset) {
        if (auto log = functionsLogScope.log_error(KREL_LOCATION, scope.logContext))
            log.message("ResetService not available");
        return scope.continuation.complete(false);
    }
    reset->reset(definition.mode, definition.attended);
    return scope.continuation.complete(true);
}

} // namespace Rurezizer::Functions
