// The process-wide HTTP cookie jar that H2 sessions and plain HTTP clients share while the preference
// globalCookieJarForNetworkRequests allows it ("1" or "on", any letter case; anything else is off).
// While off, every operation is inert and the jar and its file stay as they were.
//
// Thread: the main thread (the loop the jar posts its change messages to); no lock.
#pragma once

#include "krel_net_http_cookies.h"
#include "krel_service_locator.h"

namespace Rurezizer::Net {

class CookieJarService : public virtual krel::service_base {
public:
    // The jar (loaded from its file on first use) while enabled; null otherwise. It lives as long as
    // the service.
    virtual krel::network::http::cookies* getGlobalCookieJar() = 0;
    // Adds the cookies (by the domains and paths they are held under, each stamped now) and saves the
    // jar; nothing while disabled.
    virtual void addCookies(const krel::network::http::cookies& cookies) = 0;
    // Empties the jar and saves it; nothing while disabled.
    virtual void clearCookies() = 0;
};

} // namespace Rurezizer::Net
