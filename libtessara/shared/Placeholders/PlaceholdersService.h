// Placeholder resolution: a template text whose %name% parts are replaced by what resolvers answer
// for them, encoded for where the text goes. The request names the account whose values the account
// placeholders take and the resolvers asked in turn.
//
// Until the placeholder engine joins, the SDK's service is inert: it hands the template back unchanged
// (PlaceholdersServiceImpl_Empty.h).
//
// Thread: the main thread; no lock.
#pragma once

#include "krel_array.h"
#include "krel_optional.h"
#include "krel_service_locator.h"
#include "krel_shared_ptr.h"
#include "krel_string.h"
#include "krel_string_enum.h"
#include "shared/Account/AccountService.h"
#include "shared/Placeholders/SynchronousResolver.h"

namespace Rurezizer::Placeholders {

KREL_STRING_ENUM(ParameterEncoding, (none, 0, "none"), (url, 1, "url"), (xml, 2, "xml"), (json, 3, "json"));

struct Request {
    KREL_STRING_ENUM(MaskSecrets, (all, 0, "all"), (none, 1, "none"),
                     (decideAfterReplacement, 2, "decideAfterReplacement"));

    // Masking "all" and encoding "none" until set otherwise.
    explicit Request(krel::string templateText) : templateText(std::move(templateText)) {}

    MaskSecrets maskSecrets = MaskSecrets::all();
    krel::string templateText;
    ParameterEncoding encoding = ParameterEncoding::none();
    // Empty: no account's values are offered.
    krel::optional<Account::AccountSelector> account;
    // Asked in order; the first answer counts.
    krel::array<krel::shared_ptr<SynchronousResolver>> resolvers;
};

class PlaceholdersService : public virtual krel::service_base {
public:
    // The template with its placeholders replaced; never raises for any template.
    virtual krel::string resolveSync(const Request& request) = 0;
};

} // namespace Rurezizer::Placeholders
