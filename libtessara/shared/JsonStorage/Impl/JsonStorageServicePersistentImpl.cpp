#include "shared/JsonStorage/Impl/JsonStorageServicePersistentImpl.h"

#include "shared/Filesystem/PathService.h"
#include "shared/JsonStorage/Impl/JsonStorageController.h"
#include "shared/Keychain/KeychainService.h"

namespace Rurezizer::JsonStorage {

namespace {

const krel::array_const_ref<char> storeNames[] = {"testing"};

} // namespace

JsonStorageServicePersistentImpl::JsonStorageServicePersistentImpl() = default;

JsonStorageServicePersistentImpl::~JsonStorageServicePersistentImpl() {
    _controller.reset();
}

void JsonStorageServicePersistentImpl::registerService(krel::service_collection& bundle) {
    bundle.register_service(
        krel::service_definition::make<JsonStorageServicePersistentImpl, JsonStorageServicePersistent>([] {
            return krel::shared_ptr<krel::service_base>(
                krel::make_shared<JsonStorageServicePersistentImpl>());
        }));
}

void JsonStorageServicePersistentImpl::acquire_dependencies(const krel::service_resolver* resolver) {
    _pathService = resolver->resolve<Filesystem::PathService>();
    _keychainService = resolver->resolve<Keychain::KeychainService>();
}

void JsonStorageServicePersistentImpl::services_started() {
    _controller.reset();
}

JsonStorageController& JsonStorageServicePersistentImpl::stores() {
    if (!_controller)
        _controller = buildController(_pathService, _keychainService,
                                      &Filesystem::PathService::getJsonStoragePersistentPath,
                                      krel::array_const_ref<krel::array_const_ref<char>>(storeNames, 1));
    return *_controller;
}

krel::belts::belt<krel::json2::object> JsonStorageServicePersistentImpl::getOnBelt(Store store) {
    // The name first: a value outside the enumeration builds nothing.
    const krel::array_const_ref<char> name = store.to_string();
    return stores().getOnBelt(name);
}

krel::json2::object JsonStorageServicePersistentImpl::get(Store store) {
    const krel::array_const_ref<char> name = store.to_string();
    return stores().get(name);
}

void JsonStorageServicePersistentImpl::set(Store store, krel::json2::object document) {
    const krel::array_const_ref<char> name = store.to_string();
    stores().set(name, std::move(document));
}

void JsonStorageServicePersistentImpl::clear(Store store) {
    const krel::array_const_ref<char> name = store.to_string();
    stores().clear(name);
}

} // namespace Rurezizer::JsonStorage
