#include "shared/JsonStorage/Impl/JsonStorageServiceImpl.h"

#include "shared/Filesystem/PathService.h"
#include "shared/JsonStorage/Impl/JsonStorageController.h"
#include "shared/Keychain/KeychainService.h"

#include "krel_exception.h"

namespace Rurezizer::JsonStorage {

namespace {

const krel::array_const_ref<char> storeNames[] = {"homescreen", "testing"};

} // namespace

JsonStorageServiceImpl::JsonStorageServiceImpl() = default;

JsonStorageServiceImpl::~JsonStorageServiceImpl() {
    _controller.reset();
}

void JsonStorageServiceImpl::registerService(krel::service_collection& bundle) {
    bundle.register_service(krel::service_definition::make<JsonStorageServiceImpl, JsonStorageService>(
        [] { return krel::shared_ptr<krel::service_base>(krel::make_shared<JsonStorageServiceImpl>()); }));
}

void JsonStorageServiceImpl::acquire_dependencies(const krel::service_resolver* resolver) {
    _pathService = resolver->resolve<Filesystem::PathService>();
    _keychainService = resolver->resolve<Keychain::KeychainService>();
}

void JsonStorageServiceImpl::services_started() {
    _controller.reset();
    _controller =
        buildController(_pathService, _keychainService, &Filesystem::PathService::getJsonStoragePath,
                        krel::array_const_ref<krel::array_const_ref<char>>(storeNames, 2));
}

JsonStorageController& JsonStorageServiceImpl::started() {
    if (!_controller)
        krel::raise(krel::runtime_exception("JSON storage is not started"), KREL_LOCATION);
    return *_controller;
}

krel::belts::belt<krel::json2::object> JsonStorageServiceImpl::getOnBelt(Store store) {
    return started().getOnBelt(store.to_string());
}

krel::json2::object JsonStorageServiceImpl::get(Store store) {
    return started().get(store.to_string());
}

void JsonStorageServiceImpl::set(Store store, krel::json2::object document) {
    started().set(store.to_string(), std::move(document));
}

void JsonStorageServiceImpl::clear(Store store) {
    started().clear(store.to_string());
}

} // namespace Rurezizer::JsonStorage
