// Rurezizer::JsonStorage::JsonStorageServicePersistent: JsonStorageService's operations over stores
// that outlive every SDK context (the service runs from its first use to the end of the process).
// Its stores are documents of their own, kept apart from JsonStorageService's stores of the same
// name.
//
// Thread: the SDK's main thread (the thread of the default message loop).
#pragma once

#include "krel_belts.h"
#include "krel_json2.h"
#include "krel_service_locator.h"
#include "krel_string_enum.h"

namespace Rurezizer::JsonStorage {

class JsonStorageServicePersistent : public krel::service_base {
public:
    // The names are the stores' names on disk: renaming one loses its document.
    KREL_STRING_ENUM(Store, (testing, 0, "testing"));

    ~JsonStorageServicePersistent() override = default;

    // As JsonStorageService's operations of the same names.
    virtual krel::belts::belt<krel::json2::object> getOnBelt(Store store) = 0;
    virtual krel::json2::object get(Store store) = 0;
    virtual void set(Store store, krel::json2::object document) = 0;
    virtual void clear(Store store) = 0;

protected:
    JsonStorageServicePersistent() = default;
};

} // namespace Rurezizer::JsonStorage
