// Rurezizer::Functions::FunctionsService: runs a provisioned function by its id within a scope.
//
// An invocation returns its handle at once and reports one boolean later, from the main loop: true
// when the function's action succeeded; false when no function has the id, a request that is not
// "Internal" asks for a function that is not exported, the function's condition does not hold or
// its action failed. Releasing the handle first cancels the invocation and everything it started;
// the completion is then destroyed uncalled. An empty completion is allowed.
//
// Thread: the main thread.
#pragma once

#include "gui.softphone/shared/Functions/Definitions/FunctionRequest.h"
#include "gui.softphone/shared/Scopes/Scope.h"
#include "krel_callback.h"
#include "krel_handle.h"
#include "krel_service_locator.h"

namespace Rurezizer::Functions {

class FunctionsService : public virtual krel::service_base {
public:
    using Completion = krel::one_shot_callback<void(bool)>;

    [[nodiscard]] virtual krel::handle2 invokeFunction(const Scopes::ResolvedScope& scope,
                                                       Definitions::FunctionRequest request,
                                                       Definitions::InvocationContext context,
                                                       Completion completion) = 0;
    // Resolves the scope first; one that does not resolve is logged, the completion released
    // uncalled and the handle empty.
    [[nodiscard]] virtual krel::handle2 invokeFunction(const Scopes::Scope& scope,
                                                       Definitions::FunctionRequest request,
                                                       Definitions::InvocationContext context,
                                                       Completion completion) = 0;
};

} // namespace Rurezizer::Functions
