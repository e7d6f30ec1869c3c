#include "shared/PersistentStorage/PersistentStorageServiceImpl.h"

#include "krel_exception.h"
#include "krel_location.h"

namespace Rurezizer::PersistentStorage {

PersistentStorageServiceImpl::PersistentContainer::PersistentContainer(
    krel::auto_ptr<::PreferenceKeys::KeyStorage> storage)
    : _storage(std::move(storage)), isTranslationsModeEnabled(*this, "isTranslationsModeEnabled", false) {
    KREL_THROW_IF(!_storage);
}

PersistentStorageServiceImpl::PersistentContainer::~PersistentContainer() = default;

krel::string
PersistentStorageServiceImpl::PersistentContainer::readValue(krel::string_ref name,
                                                             const ::PreferenceKeys::BasicKey& key) {
    ownerThread().assert_current();
    if (const krel::string* kept = _cache.find(name))
        return *kept;
    krel::string text = _storage->readValue(name, key);
    _cache.set(krel::string(name), text);
    return text;
}

void PersistentStorageServiceImpl::PersistentContainer::writeValue(krel::string_ref name,
                                                                   krel::string_ref text) {
    ownerThread().assert_current();
    const krel::string* kept = _cache.find(name);
    if (kept ? kept->view() == text : text.size() == 0)
        return;
    _storage->writeValue(name, text);
    _cache.set(krel::string(name), krel::string(text));
}

void PersistentStorageServiceImpl::PersistentContainer::keyChanged(::PreferenceKeys::BasicKey&) {
    clearChangedMarks();
}

PersistentStorageServiceImpl::PersistentStorageServiceImpl() = default;

PersistentStorageServiceImpl::~PersistentStorageServiceImpl() {
    _container = krel::auto_ptr<PersistentContainer>();
}

void PersistentStorageServiceImpl::registerService(krel::service_collection& bundle) {
    bundle.register_service(
        krel::service_definition::make<PersistentStorageServiceImpl, PersistentStorageService>([] {
            return krel::shared_ptr<krel::service_base>(krel::make_shared<PersistentStorageServiceImpl>());
        }));
}

::PreferenceKeys::Key<bool>& PersistentStorageServiceImpl::translationsModeKey() {
    if (!_container)
        krel::raise(krel::optional_is_null_exception(), KREL_LOCATION);
    return _container->isTranslationsModeEnabled;
}

void PersistentStorageServiceImpl::acquire_dependencies(const krel::service_resolver* resolver) {
    _factory = resolver->resolve<PersistentStorageFactory>();
}

void PersistentStorageServiceImpl::services_started() {
    const krel::shared_ptr<PersistentStorageFactory> factory = _factory.lock();
    if (!factory)
        krel::raise(krel::runtime_exception("Trying to create the persistent storage without its factory"),
                    KREL_LOCATION);
    krel::auto_ptr<::PreferenceKeys::KeyStorage> storage = factory->create();
    KREL_THROW_IF(!storage);
    _container = krel::auto_ptr<PersistentContainer>();
    _container = krel::auto_ptr<PersistentContainer>(new PersistentContainer(std::move(storage)));
}

} // namespace Rurezizer::PersistentStorage
