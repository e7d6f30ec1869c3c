// The persistent storage service: one small key container over the platform's store, built when the
// services have started and kept until the service goes.
//
// Registration (SDK module, ContextFree stage): this class under PersistentStorageService
// (registerService). Dependency: PersistentStorageFactory, held weakly; the platform registers it
// (the desktop's in the desktop step).
//
// Thread: the main thread; no lock. Change subscribers run inside the write.
#pragma once

#include "krel_array_map.h"
#include "krel_service_locator.h"
#include "krel_shared_ptr.h"
#include "krel_string.h"

#include "shared/PersistentStorage/PersistentStorageFactory.h"
#include "shared/PersistentStorage/PersistentStorageService.h"
#include "shared/PreferenceKeys/Container.h"
#include "shared/PreferenceKeys/Key.h"

namespace Rurezizer::PersistentStorage {

class PersistentStorageServiceImpl final : public PersistentStorageService {
public:
    // The container of the service's key. Every text read from or written to the store is kept by
    // name, so each name is read from the store at most once per container, and a write reaches the
    // store only when it changes the kept text. Keys here carry no pending change: the mark is
    // cleared before subscribers hear of a change, as the store already holds it.
    class PersistentContainer final : public ::PreferenceKeys::Container {
    public:
        // Takes over the store; builds the key, which registers here.
        explicit PersistentContainer(krel::auto_ptr<::PreferenceKeys::KeyStorage> storage);
        ~PersistentContainer() override;

        // KeyStorage
        // The kept text, else the store's (the empty text for a name it lacks), kept from then on.
        krel::string readValue(krel::string_ref name, const ::PreferenceKeys::BasicKey& key) override;
        // A text equal to the kept one (the empty text for a name never seen) goes nowhere. Otherwise
        // the store is written first and the text kept only when that succeeds, so that a store that
        // refuses the write (and raises) leaves the container answering what the store holds.
        void writeValue(krel::string_ref name, krel::string_ref text) override;

        // ContainerBase: always true.
        bool isLoaded() const override { return true; }

        // KeyObserver
        void keyChanged(::PreferenceKeys::BasicKey& key) override;

    private:
        // Declared so that the key goes first, then the kept texts, then the store.
        krel::auto_ptr<::PreferenceKeys::KeyStorage> _storage;
        krel::array_map<krel::string, krel::string> _cache;

    public:
        ::PreferenceKeys::Key<bool> isTranslationsModeEnabled;
    };

    PersistentStorageServiceImpl();
    ~PersistentStorageServiceImpl() override;

    // Adds this service's definition under PersistentStorageService.
    static void registerService(krel::service_collection& bundle);

    // PersistentStorageService
    ::PreferenceKeys::Key<bool>& translationsModeKey() override;

protected:
    // krel::service_base
    void acquire_dependencies(const krel::service_resolver* resolver) override;
    // Makes the store through the factory and builds the container over it; a container held before
    // goes first. Raises krel::runtime_exception when the factory is gone, and passes on what the
    // factory raises.
    void services_started() override;

private:
    krel::weak_ptr<PersistentStorageFactory> _factory;
    // Empty until started; destroyed before the factory reference.
    krel::auto_ptr<PersistentContainer> _container;
};

} // namespace Rurezizer::PersistentStorage
