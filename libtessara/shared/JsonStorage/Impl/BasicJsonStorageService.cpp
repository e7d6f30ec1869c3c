#include "shared/JsonStorage/Impl/BasicJsonStorageService.h"

#include "shared/Filesystem/PathService.h"
#include "shared/JsonStorage/Impl/JsonStorageController.h"
#include "shared/JsonStorage/Impl/JsonStorageServiceImpl.h"
#include "shared/JsonStorage/Impl/JsonStorageServicePersistentImpl.h"
#include "shared/Keychain/KeychainService.h"

#include "krel_exception.h"

namespace Rurezizer::JsonStorage {

template <class Self, class Service> BasicJsonStorageService<Self, Service>::BasicJsonStorageService() = default;

template <class Self, class Service> BasicJsonStorageService<Self, Service>::~BasicJsonStorageService() {
    _controller.reset();
}

template <class Self, class Service>
void BasicJsonStorageService<Self, Service>::registerService(krel::service_collection& bundle) {
    bundle.register_service(krel::service_definition::make<Self, Service>(
        [] { return krel::shared_ptr<krel::service_base>(krel::make_shared<Self>()); }));
}

template <class Self, class Service>
void BasicJsonStorageService<Self, Service>::acquire_dependencies(const krel::service_resolver* resolver) {
    _pathService = resolver->resolve<Filesystem::PathService>();
    _keychainService = resolver->resolve<Keychain::KeychainService>();
}

template <class Self, class Service> void BasicJsonStorageService<Self, Service>::services_started() {
    _controller.reset();
    if (!Self::storesBuiltOnFirstUse)
        build();
}

template <class Self, class Service> void BasicJsonStorageService<Self, Service>::build() {
    // The stores are the enumeration's names, in its order.
    krel::array<krel::array_const_ref<char>> names;
    for (const krel::string_enum::entry& store : Store::table())
        names.push_back(store.text);
    _controller = buildController(_pathService, _keychainService, Self::storesFolder(), names);
}

template <class Self, class Service> JsonStorageController& BasicJsonStorageService<Self, Service>::stores() {
    if (!_controller) {
        if (!Self::storesBuiltOnFirstUse)
            krel::raise(krel::runtime_exception("JSON storage is not started"), KREL_LOCATION);
        build();
    }
    return *_controller;
}

template <class Self, class Service>
krel::belts::belt<krel::json2::object> BasicJsonStorageService<Self, Service>::getOnBelt(Store store) {
    const krel::array_const_ref<char> name = store.to_string();
    return stores().getOnBelt(name);
}

template <class Self, class Service> krel::json2::object BasicJsonStorageService<Self, Service>::get(Store store) {
    const krel::array_const_ref<char> name = store.to_string();
    return stores().get(name);
}

template <class Self, class Service>
void BasicJsonStorageService<Self, Service>::set(Store store, krel::json2::object document) {
    const krel::array_const_ref<char> name = store.to_string();
    stores().set(name, std::move(document));
}

template <class Self, class Service> void BasicJsonStorageService<Self, Service>::clear(Store store) {
    const krel::array_const_ref<char> name = store.to_string();
    stores().clear(name);
}

template class BasicJsonStorageService<JsonStorageServiceImpl, JsonStorageService>;
template class BasicJsonStorageService<JsonStorageServicePersistentImpl, JsonStorageServicePersistent>;

} // namespace Rurezizer::JsonStorage
