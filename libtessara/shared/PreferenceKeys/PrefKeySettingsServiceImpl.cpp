#include "shared/PreferenceKeys/PrefKeySettingsServiceImpl.h"

#include "krel_exception.h"
#include "krel_incident.h"

#include "shared/Filesystem/PathService.h"
#include "shared/Keychain/KeychainService.h"
#include "shared/PreferenceKeys/Settings.h"
#include "shared/Runtime/RuntimeInfoService.h"

namespace Rurezizer::PreferenceKeys {

PrefKeySettingsServiceImpl::PrefKeySettingsServiceImpl() = default;

PrefKeySettingsServiceImpl::~PrefKeySettingsServiceImpl() = default;

void PrefKeySettingsServiceImpl::registerService(krel::service_collection& bundle) {
    bundle.register_service(krel::service_definition::make<PrefKeySettingsServiceImpl, PrefKeySettingsService>(
        [] { return krel::shared_ptr<krel::service_base>(krel::make_shared<PrefKeySettingsServiceImpl>()); }));
}

void PrefKeySettingsServiceImpl::acquire_dependencies(const krel::service_resolver* resolver) {
    _pathService = resolver->resolve<Filesystem::PathService>();
    _keyStore = resolver->resolve<Keychain::KeychainService>();
    _runtimeInfo = resolver->resolve<Runtime::RuntimeInfoService>();
}

krel::shared_ptr<::PreferenceKeys::Settings> PrefKeySettingsServiceImpl::createSettings() {
    return krel::make_shared<::PreferenceKeys::Settings>(_pathService, _keyStore, _runtimeInfo);
}

::PreferenceKeys::Settings* PrefKeySettingsServiceImpl::settings() {
    if (!_settingsFile) {
        krel::shared_ptr<::PreferenceKeys::Settings> created = createSettings();
        KREL_THROW_IF(!created);
        // A migration that fails has logged why and kept the old file; the load that follows decides.
        // One that raises (the key store cannot give the key) leaves no object behind, so that the next
        // call takes the old file over again instead of starting from an empty settings file.
        (void)created->migrateOldSettings();
        _settingsFile = std::move(created);
    }
    return _settingsFile.get();
}

::PreferenceKeys::AccountStateOwner* PrefKeySettingsServiceImpl::accountStateOwner() {
    return settings();
}

bool PrefKeySettingsServiceImpl::settingsCreated() {
    return _settingsFile && _settingsFile->isCreated();
}

bool PrefKeySettingsServiceImpl::loadSettings() {
    return settings()->load();
}

bool PrefKeySettingsServiceImpl::settingsLoaded() {
    return _settingsFile && _settingsFile->isLoaded();
}

bool PrefKeySettingsServiceImpl::restoreSettings(const krel::xml::tree& document, bool onlyAsk) {
    if (!_settingsFile)
        return false;
    const bool installed = _settingsFile->replaceDocument(document, onlyAsk);
    if (onlyAsk || !installed)
        return installed;
    // The restored document is the user's only copy of those settings until it is on disk.
    if (!_settingsFile->save()) {
        if (auto s = krel::incident::log_error(KREL_LOCATION))
            s.message("settings restored from backup could not be saved");
        return false;
    }
    if (auto s = krel::incident::log_info(KREL_LOCATION))
        s.message("settings restored from backup");
    return true;
}

} // namespace Rurezizer::PreferenceKeys
