// The key-set service of a key set K: builds K over the settings file's container when the services
// have started and keeps it until it is destroyed.
//
// Registration (done by the module registrar of the layer that owns K, stage of that module): this
// class under PreferenceKeysService<K>, K's factory under KeyContainerFactory<K>.
// Dependencies: PrefKeySettingsService and KeyContainerFactory<K>, held weakly. The settings service
// owns the ring of K's keys and must outlive this service (its own dependency order gives that).
//
// Thread: the main thread; no lock.
#pragma once

#include "krel_exception.h"
#include "krel_service_locator.h"
#include "krel_shared_ptr.h"

#include "shared/PreferenceKeys/KeyContainerFactory.h"
#include "shared/PreferenceKeys/PrefKeySettingsService.h"
#include "shared/PreferenceKeys/PreferenceKeysService.h"
#include "shared/PreferenceKeys/Settings.h"

namespace Rurezizer::PreferenceKeys {

template <class K> class PreferenceKeysServiceImpl : public PreferenceKeysService<K> {
public:
    PreferenceKeysServiceImpl() = default;
    // The key set goes first: its keys leave the settings container, which is still alive.
    ~PreferenceKeysServiceImpl() override { _keys = krel::auto_ptr<K>(); }

    // PreferenceKeysService<K>
    K& keys() override {
        if (!isLoaded())
            krel::raise(krel::runtime_exception("Trying to access keys before they are loaded"), KREL_LOCATION);
        return *_keys;
    }
    bool isLoaded() const override {
        if (!_keys)
            return false;
        const krel::shared_ptr<PrefKeySettingsService> settingsService = _settingsService.lock();
        if (!settingsService)
            return false;
        const ::PreferenceKeys::Settings* settings = settingsService->settings();
        return settings != nullptr && settings->isLoaded();
    }
    K* keysPointer() const override { return _keys.get(); }

protected:
    // krel::service_base
    void acquire_dependencies(const krel::service_resolver* resolver) override {
        _settingsService = resolver->resolve<PrefKeySettingsService>();
        _factory = resolver->resolve<KeyContainerFactory<K>>();
    }

    // Builds the key set over the settings file's container; the one held before, if any, goes.
    void services_started() override {
        const krel::shared_ptr<PrefKeySettingsService> settingsService = _settingsService.lock();
        if (!settingsService)
            krel::raise(krel::runtime_exception("Trying to create keys without settings service"), KREL_LOCATION);
        const krel::shared_ptr<KeyContainerFactory<K>> factory = _factory.lock();
        if (!factory)
            krel::raise(krel::runtime_exception("Trying to create keys without factory"), KREL_LOCATION);
        ::PreferenceKeys::Settings* settings = settingsService->settings();
        KREL_THROW_IF(settings == nullptr);
        krel::auto_ptr<K> created = factory->create(*settings);
        KREL_THROW_IF(!created);
        _keys = std::move(created);
    }

private:
    krel::auto_ptr<K> _keys; // empty until started
    krel::weak_ptr<PrefKeySettingsService> _settingsService;
    krel::weak_ptr<KeyContainerFactory<K>> _factory;
};

} // namespace Rurezizer::PreferenceKeys
