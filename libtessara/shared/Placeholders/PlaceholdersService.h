// Placeholder resolution: a template text whose %name% parts are replaced by what resolvers answer
// for them, encoded for where the text goes. The request names the account whose values the account
// placeholders take and the resolvers asked in turn.
//
// Until the placeholder engine joins, the SDK's service is inert: it hands the template back unchanged
// (PlaceholdersServiceImpl_Empty.h).
//
// Thread: the main thread; no lock.
#pragma once

#include "krel_service_locator.h"
#include "krel_string.h"
#include "shared/Placeholders/Request.h"

namespace Rurezizer::Placeholders {

class PlaceholdersService : public virtual krel::service_base {
public:
    // The template with its placeholders replaced; never raises for any template.
    virtual krel::string resolveSync(const Request& request) = 0;
};

} // namespace Rurezizer::Placeholders
