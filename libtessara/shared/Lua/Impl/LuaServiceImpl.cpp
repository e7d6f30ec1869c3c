/*
 * Runs a provisioning script against an account and returns the account tree it produces.
 * evaluateExtProv gathers the application's details and the key ring, publishes the account to a
 * new LuaContext, runs the script and then calls the extProv function the script is expected to
 * define. A step that fails ends the evaluation with an empty pointer.
 */
#include "shared/Lua/Impl/LuaServiceImpl.h"

#include "krel_exception.h"

#include "shared/Mergeable/MergedTree.h"
#include "shared/PreferenceKeys/PrefKeySettingsService.h"
#include "shared/PreferenceKeys/Settings.h"
#include "shared/Runtime/RuntimeInfoService.h"

namespace Rurezizer::Lua {

LuaServiceImpl::LuaServiceImpl(const ScriptLimits& limits) : _limits(limits) {}

LuaServiceImpl::~LuaServiceImpl() = default;

void LuaServiceImpl::registerService(krel::service_collection& bundle) {
    bundle.register_service(krel::service_definition::make<LuaServiceImpl, LuaService>(
        [] { return krel::shared_ptr<krel::service_base>(krel::make_shared<LuaServiceImpl>()); }));
}

void LuaServiceImpl::acquire_dependencies(const krel::service_resolver* resolver) {
    _runtimeInfo = resolver->resolve<Runtime::RuntimeInfoService>();
    _settings = resolver->resolve<PreferenceKeys::PrefKeySettingsService>();
}

krel::auto_ptr<Mergeable::MergedTree> LuaServiceImpl::evaluateExtProv(krel::string_ref script,
                                                                      const Mergeable::MergedTree& account) {
    AppInfo app;
    if (const auto info = _runtimeInfo.lock()) {
        app.buildNumber = info->getBuildNumber();
        app.buildCommitId = info->getBuildCommitId();
        app.appId = info->getAppId();
    }
    ::PreferenceKeys::KeyRing* keys = nullptr;
    if (const auto settings = _settings.lock()) {
        // A settings object that cannot be made leaves the script without keys, not without a result.
        try {
            keys = settings->settings();
        } catch (const krel::exception&) {
            keys = nullptr;
        }
    }

    LuaContext context(app, keys, _limits);
    // Set before the script runs, since its top-level code may already read the account.
    if (!context.setAccountGlobal(account))
        return krel::auto_ptr<Mergeable::MergedTree>();
    if (!context.runChunk(script))
        return krel::auto_ptr<Mergeable::MergedTree>();
    // What the script's own chunk returned must not pass for extProv's result.
    context.clearStack();
    // This runs in the same context, so it sees the script's globals and has only what the script
    // left of the instruction and time limits.
    if (!context.runChunk("return extProv()"))
        return krel::auto_ptr<Mergeable::MergedTree>();
    // Only the top of the stack is read: if extProv returns a, b, the result is b; if it returns
    // nothing, the pointer is empty.
    return context.readAccountResult();
}

} // namespace Rurezizer::Lua
