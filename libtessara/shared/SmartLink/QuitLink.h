// The quit links among the smart links, read without the rest of the smart-link grammar.
//
//  - app:?action=quit[&mode=soft|force|restart]: "app:" in lower case, then at most three '/' and
//    nothing else before the query ("app:quit?..." and "app://host?..." are no smart links), no
//    fragment. The query is components split at '&', each a name alone or "name=value", names and
//    values percent-decoded; an empty component or an empty name rejects the link. Repeated names
//    are allowed and the first value counts. "action" must be exactly "quit"; "mode" names a mode in
//    its exact letter case, and a mode without a value (or no "mode") is soft.
//  - the older command links app:softquit, app:forcequit and app:restart: "app:" in lower case, any
//    number of '/', the command in any letter case as the first path segment; a query they carry
//    must still be well formed.
//
// Thread: any; no state.
#pragma once

#include "krel_optional.h"
#include "krel_string.h"
#include "shared/SmartLink/SmartLinkService.h"

namespace Rurezizer::SmartLink {

// The quit action the link asks for; empty for every other text.
[[nodiscard]] krel::optional<QuitAction> parseQuitLink(krel::string_ref link);

// "QuitAction{.mode=soft}".
krel::string describe(const QuitAction& action);

} // namespace Rurezizer::SmartLink
