// Rurezizer::Scopes::ScopesService: resolves a scope into the scope with its variables, tells
// whether a resolved scope still stands for something, and resolves the placeholders of a text as
// seen from a scope.
//
// Memories of a resolved scope, tried in this order: the scope's own variables (the bank "scope",
// which also answers for the unnamed bank; a call screen's are those of its call group, shared by
// every resolution of that group while it lives) and the bank "global" of the SDK's global memory.
//
// Thread: the main thread.
#pragma once

#include "gui.softphone/shared/Scopes/Scope.h"
#include "krel_optional.h"
#include "krel_service_locator.h"
#include "krel_string.h"
#include "krel_uuid.h"
#include "shared/Placeholders/Request.h"

namespace Rurezizer::Scopes {

class ScopesService : public virtual krel::service_base {
public:
    // Nothing when the scope cannot be resolved now (a call screen whose group has gone).
    virtual krel::optional<ResolvedScope> resolveScope(const Scope& scope) = 0;
    // A call screen's scope holds while its group (and its call, when it names one) exists; the other
    // kinds always hold.
    virtual bool isScopeValid(const ResolvedScope& scope) = 0;
    virtual bool isScopeValid(const Scope& scope) = 0;
    // A call screen's: the account of its first call's history event, when not empty; else nothing.
    virtual krel::optional<krel::string> getAccountId(const ResolvedScope& scope) = 0;
    // The text with its placeholders replaced as the scope's account sees them; the text unchanged
    // without a placeholder service.
    virtual krel::string resolvePlaceholders(const ResolvedScope& scope, krel::string_ref text,
                                             Placeholders::ParameterEncoding encoding,
                                             Placeholders::Request::MaskSecrets mask) = 0;
    // The resolved call-screen scope of the live call with that object id, of the first live call
    // whose history event's "callId" attribute is the text, or of the group; nothing without one.
    virtual krel::optional<ResolvedScope> getCallScreenScopeForCall(const krel::uuid& callId) = 0;
    virtual krel::optional<ResolvedScope> getCallScreenScopeForCallAttribute(krel::string_ref callId) = 0;
    virtual krel::optional<ResolvedScope> getCallScreenScopeForGroup(krel::string_ref groupId) = 0;
};

} // namespace Rurezizer::Scopes
