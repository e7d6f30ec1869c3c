#include "shared/OAuth/Office365Queries.h"

#include "krel_formatter.h"

namespace Rurezizer::OAuth {

krel::string office365CalendarsQuery(krel::string_ref graphAddress) {
    return krel::string::format("%{}/v1.0/me/calendars?$filter=%{encode:url}&$select=id,name,owner", graphAddress,
                        krel::string_ref("canEdit eq true"));
}

} // namespace Rurezizer::OAuth
