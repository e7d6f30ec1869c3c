#include "shared/H2/Interceptors/CommonHeadersInterceptor.h"

#include "krel_net_http_headers.h"
#include "shared/H2/Interceptors/PassThrough.h"

namespace Rurezizer::H2::Interceptors {

CommonHeadersInterceptor::CommonHeadersInterceptor(Switches switches,
                                                   krel::weak_ptr<Translations::LocaleService> locale,
                                                   krel::weak_ptr<Net::UserAgentService> userAgent)
    : _switches(switches), _locale(std::move(locale)), _userAgent(std::move(userAgent)) {}

krel::string CommonHeadersInterceptor::acceptLanguageValue(krel::array_const_ref<krel::string> tags) {
    krel::string out;
    for (std::int32_t i = 0; i < tags.size() && i <= 10; ++i) {
        if (i > 0) {
            out.append(", ");
            out.append(tags[i].view());
            out.append(";q=0.");
            out.push_back(static_cast<char>('0' + (10 - i)));
        } else {
            out.append(tags[i].view());
        }
    }
    return out;
}

void CommonHeadersInterceptor::intercept(krel::auto_ptr<RunningRequest> running, Chain* chain) {
    Request& request = running->request;
    if (_switches.addAcceptLanguage && !krel::network::http::find_value_nocase(request.headers, "Accept-Language")) {
        if (const auto locale = _locale.lock()) {
            const krel::string value = acceptLanguageValue(locale->locales().view());
            if (!value.empty())
                request.setHeader("Accept-Language", value.view());
        }
    }
    if (_switches.addUserAgent && !krel::network::http::find_value_nocase(request.headers, "User-Agent")) {
        if (const auto userAgent = _userAgent.lock()) {
            const krel::string value = userAgent->getUserAgent(Account::AccountSelector(), true);
            if (!value.empty())
                request.setHeader("User-Agent", value.view());
        }
    }
    proceedUnchanged(this, std::move(running), chain);
}

} // namespace Rurezizer::H2::Interceptors
