// The function links among the smart links: app:?action=function&id=ID&param[NAME]=VALUE...
// in the current form of LinkQuery.h. "action" (its first value) must be exactly "function" and
// "id" (its first value) present; every component named "param[NAME]" with a non-empty NAME between
// the first '[' after "param" and a last ']', and with a value, is an argument, in link order. Other
// names, "param" alone, "param[]" and arguments without a value are ignored.
//
// Thread: any; no state.
#pragma once

#include "krel_optional.h"
#include "krel_string.h"
#include "shared/SmartLink/SmartLinkService.h"

namespace Rurezizer::SmartLink {

// The function action the link asks for; empty for every other text.
[[nodiscard]] krel::optional<FunctionAction> parseFunctionLink(krel::string_ref link);

// "FunctionAction{.id=f, .parameters=a=1, b=2}".
krel::string describe(const FunctionAction& action);

} // namespace Rurezizer::SmartLink
