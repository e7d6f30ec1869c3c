// The scopes service over the call repository, the SDK's global memory and its placeholder service
// (ScopesService.h). Each scope kind but the call screen gets fresh variables at every resolution;
// a call group's live as long as the group: they are dropped at the first call-screen resolution
// after it ended, and when the repository makes a group of that id anew.
//
// Registration: ContextBound, by the softphone GUI module's registrar, under ScopesService.
// Dependencies (weak; each may be missing, which leaves out what it gives): Call::Repository,
// Memory::GlobalMemoryService, Placeholders::PlaceholdersService.
//
// Thread: the main thread.
#pragma once

#include "gui.softphone/shared/Scopes/ScopesService.h"
#include "krel_array_map.h"
#include "krel_handle.h"
#include "krel_shared_ptr.h"

namespace Call {
class Repository;
}
namespace Rurezizer::Memory {
class GlobalMemoryService;
}
namespace Rurezizer::Placeholders {
class PlaceholdersService;
}

namespace Rurezizer::Scopes {

// A scope's own variables ("scope" and the unnamed bank), then the global memory's bank "global"
// (none when the memory is not given). Values are texts; a belt follows one variable.
krel::shared_ptr<ScopeMemory> makeScopeVariables(krel::weak_ptr<Memory::GlobalMemoryService> global);

class ScopesServiceImpl final : public ScopesService {
public:
    static void registerService(krel::service_collection& bundle);

    // ScopesService
    krel::optional<ResolvedScope> resolveScope(const Scope& scope) override;
    bool isScopeValid(const ResolvedScope& scope) override;
    bool isScopeValid(const Scope& scope) override;
    krel::optional<krel::string> getAccountId(const ResolvedScope& scope) override;
    krel::string resolvePlaceholders(const ResolvedScope& scope, krel::string_ref text,
                                     Placeholders::ParameterEncoding encoding,
                                     Placeholders::Request::MaskSecrets mask) override;
    krel::optional<ResolvedScope> getCallScreenScopeForCall(const krel::uuid& callId) override;
    krel::optional<ResolvedScope> getCallScreenScopeForCallAttribute(krel::string_ref callId) override;
    krel::optional<ResolvedScope> getCallScreenScopeForGroup(krel::string_ref groupId) override;

protected:
    void acquire_dependencies(const krel::service_resolver* resolver) override;
    void services_started() override;

private:
    krel::shared_ptr<ScopeMemory> groupVariables(const krel::string& groupId);
    void dropEndedGroups();

    krel::weak_ptr<::Call::Repository> _calls;
    krel::weak_ptr<Memory::GlobalMemoryService> _global;
    krel::weak_ptr<Placeholders::PlaceholdersService> _placeholders;
    krel::array_map<krel::string, krel::shared_ptr<ScopeMemory>> _groupVariables;
    krel::handle2 _groupCreated;
};

} // namespace Rurezizer::Scopes
