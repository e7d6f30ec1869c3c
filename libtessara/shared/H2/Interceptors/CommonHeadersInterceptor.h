// Adds "Accept-Language" (the user's locales, weighted by rank) and "User-Agent" (the default
// account's text, secrets masked) to a request that lacks them, each when its switch is on. A
// service that is gone, an empty locale list or an empty User-Agent text adds nothing. The response
// passes unchanged. Thread: the session's.
#pragma once

#include "krel_array.h"
#include "krel_shared_ptr.h"
#include "krel_string.h"
#include "shared/H2/Interceptors/Interceptor.h"
#include "shared/Net/UserAgentService.h"
#include "shared/Translations/LocaleService.h"

namespace Rurezizer::H2::Interceptors {

class CommonHeadersInterceptor final : public Interceptor {
public:
    struct Switches {
        bool addAcceptLanguage = false;
        bool addUserAgent = false;
        bool addDateHeader = false; // the connection writes "Date"; carried for the factory's record
    };

    CommonHeadersInterceptor(Switches switches, krel::weak_ptr<Translations::LocaleService> locale,
                             krel::weak_ptr<Net::UserAgentService> userAgent);

    // Interceptor
    void intercept(krel::auto_ptr<RunningRequest> request, Chain* chain) override;

    // The tags in order, each after the first with ";q=0." and a weight digit from 9 down; the list
    // ends after the entry with weight 0 (at most eleven tags). Empty for no tags.
    static krel::string acceptLanguageValue(krel::array_const_ref<krel::string> tags);

private:
    Switches _switches;
    krel::weak_ptr<Translations::LocaleService> _locale;
    krel::weak_ptr<Net::UserAgentService> _userAgent;
};

} // namespace Rurezizer::H2::Interceptors
