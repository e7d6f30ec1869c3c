// The text of the "User-Agent" header of the SDK's HTTP requests: a template (the userAgentOverride
// preference, else its default, else the built-in text) with its placeholders resolved for an account.
// The template is chosen anew on every call, so a changed preference applies to the next request.
//
// Thread: the calling thread (normally the main thread); no state of its own.
#pragma once

#include "krel_service_locator.h"
#include "krel_string.h"
#include "krel_xml_tree.h"
#include "shared/Account/AccountService.h"

namespace Rurezizer::Net {

class UserAgentService : public virtual krel::service_base {
public:
    // The template resolved with the named account's values; secrets masked when asked.
    virtual krel::string getUserAgent(const Account::AccountSelector& account, bool maskSecrets) = 0;
    // The template resolved with the given account settings as the placeholder source "account".
    virtual krel::string getUserAgentForAccount(const krel::xml::tree& account, bool maskSecrets) = 0;
    // "name/version (build N; platform os-version; architecture)" from the runtime information.
    virtual krel::string getDefaultUserAgent() = 0;
};

} // namespace Rurezizer::Net
