// The query of a smart link in its current form, shared by the action readers (QuitLink.h,
// FunctionLink.h): "app:" in lower case, at most three '/' and nothing else before the '?', no
// fragment; components split at '&', each a name alone or "name=value", names and values
// percent-decoded (a '%' without two hex digits stays); an empty component or an empty name rejects
// the link. Repeated names are kept in link order.
//
// Thread: any; no state.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "krel_optional.h"
#include "krel_string.h"

namespace Rurezizer::SmartLink {

// Each component as its name and, when it has '=', its value.
using LinkQuery = std::vector<std::pair<std::string, krel::optional<std::string>>>;

// The components of a query text; empty for an empty component or an empty name.
[[nodiscard]] krel::optional<LinkQuery> readLinkQuery(std::string_view query);

// The query of a link in the current form; empty for any other text.
[[nodiscard]] krel::optional<LinkQuery> readSmartLinkQuery(krel::string_ref link);

// The first component with the name, or null.
const std::pair<std::string, krel::optional<std::string>>* findFirst(const LinkQuery& query, std::string_view name);

} // namespace Rurezizer::SmartLink
