// The Microsoft Graph queries of the Office 365 sign-in. The service's address is configuration; the
// paths and parameters are fixed.
#pragma once

#include "krel_string.h"

#include <string_view>

namespace Rurezizer::OAuth {

// The public Graph service.
inline constexpr std::string_view defaultGraphAddress = "https://graph.microsoft.com";

// The user's calendars they may edit, with their identifier, name and owner:
// <graph>/v1.0/me/calendars?$filter=canEdit%20eq%20true&$select=id,name,owner (only the filter's value
// is URL-encoded).
krel::string office365CalendarsQuery(krel::string_ref graphAddress = defaultGraphAddress);

} // namespace Rurezizer::OAuth
