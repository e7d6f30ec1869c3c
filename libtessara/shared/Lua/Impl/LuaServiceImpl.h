// The SDK's script runner: a fresh LuaContext (sandboxed, under ScriptLimits) for every evaluation.
// appInfo comes from Runtime::RuntimeInfoService and prefKeys reads the settings' key ring
// (PreferenceKeys::PrefKeySettingsService), each looked up at the call; a missing one leaves appInfo
// empty or every key not found.
//
// Registration (SDK module, ContextFree stage): under Lua::LuaService.
//
// Thread: the SDK's main thread.
#pragma once

#include "krel_service_locator.h"

#include "shared/Lua/LuaContext.h"
#include "shared/Lua/LuaService.h"

namespace Rurezizer::Runtime {
class RuntimeInfoService;
}

namespace Rurezizer::PreferenceKeys {
class PrefKeySettingsService;
}

namespace Rurezizer::Lua {

class LuaServiceImpl final : public LuaService {
public:
    explicit LuaServiceImpl(const ScriptLimits& limits = ScriptLimits());
    ~LuaServiceImpl() override;

    static void registerService(krel::service_collection& bundle);

    // LuaService
    krel::auto_ptr<Mergeable::MergedTree> evaluateExtProv(krel::string_ref script,
                                                          const Mergeable::MergedTree& account) override;

protected:
    void acquire_dependencies(const krel::service_resolver* resolver) override;

private:
    ScriptLimits _limits;
    krel::weak_ptr<Runtime::RuntimeInfoService> _runtimeInfo;
    krel::weak_ptr<PreferenceKeys::PrefKeySettingsService> _settings;
};

} // namespace Rurezizer::Lua
