// The settings service of the shared SDK code: the settings file in the path service's data folder,
// under the key store's settings key.
//
// Registration (the SDK module, ContextFree stage): under PrefKeySettingsService. The SDK context
// loads the file as it starts (SettingsStartup.h).
// Dependencies, resolved in this order and held weakly: Filesystem::PathService,
// Keychain::KeychainService, Runtime::RuntimeInfoService. Destroying the service destroys the settings
// object (unless another holder shares it) without saving it.
//
// Thread: the SDK's main thread.
#pragma once

#include "krel_shared_ptr.h"

#include "shared/PreferenceKeys/PrefKeySettingsService.h"

namespace Rurezizer::Filesystem {
class PathService;
}
namespace Rurezizer::Keychain {
class KeychainService;
}
namespace Rurezizer::Runtime {
class RuntimeInfoService;
}

namespace Rurezizer::PreferenceKeys {

class PrefKeySettingsServiceImpl : public PrefKeySettingsService {
public:
    PrefKeySettingsServiceImpl();
    ~PrefKeySettingsServiceImpl() override;

    static void registerService(krel::service_collection& bundle);

    // PrefKeySettingsService
    ::PreferenceKeys::Settings* settings() override;
    ::PreferenceKeys::AccountStateOwner* accountStateOwner() override;
    bool settingsCreated() override;
    bool loadSettings() override;
    bool settingsLoaded() override;
    bool restoreSettings(const krel::xml::tree& document, bool onlyAsk) override;

protected:
    // A new settings object over the path service's data folder.
    virtual krel::shared_ptr<::PreferenceKeys::Settings> createSettings();

    // krel::service_base
    void acquire_dependencies(const krel::service_resolver* resolver) override;

    const krel::weak_ptr<Filesystem::PathService>& pathService() const noexcept { return _pathService; }
    const krel::weak_ptr<Keychain::KeychainService>& keyStore() const noexcept { return _keyStore; }
    const krel::weak_ptr<Runtime::RuntimeInfoService>& runtimeInfo() const noexcept { return _runtimeInfo; }

private:
    krel::shared_ptr<::PreferenceKeys::Settings> _settingsFile; // empty until settings() first runs
    krel::weak_ptr<Filesystem::PathService> _pathService;
    krel::weak_ptr<Keychain::KeychainService> _keyStore;
    krel::weak_ptr<Runtime::RuntimeInfoService> _runtimeInfo;
};

} // namespace Rurezizer::PreferenceKeys
