// Rurezizer::JsonStorage::JsonStorageService: a few named JSON documents ("stores") that outlive the
// run of the application, each published as a value stream. Its stores live while the SDK context
// does; JsonStorageServicePersistent offers the same over stores of its own that outlive contexts.
//
// Every operation names its store by the enumeration; a value outside it raises
// krel::string_enum::invalid_string_enum_value_exception ("Could not find string value for EnumName").
// A store that was never set holds the JSON value null.
//
// Thread: the SDK's main thread (the thread of the default message loop).
#pragma once

#include "krel_belts.h"
#include "krel_json2.h"
#include "krel_service_locator.h"
#include "krel_string_enum.h"

namespace Rurezizer::JsonStorage {

class JsonStorageService : public krel::service_base {
public:
    // The names are the stores' names on disk: renaming one loses its document.
    KREL_STRING_ENUM(Store, (homescreen, 0, "homescreen"), (testing, 1, "testing"));

    ~JsonStorageService() override = default;

    // The store's document now, inside the subscribe call, then every document set or cleared
    // afterwards (also one equal to the one before), each only once it is on disk. Never completes.
    virtual krel::belts::belt<krel::json2::object> getOnBelt(Store store) = 0;
    // A copy of the store's document.
    virtual krel::json2::object get(Store store) = 0;
    // Makes the document the store's: written to disk first (when it differs from what is there),
    // then handed to the subscribers. A failed write raises the storage's exception and changes
    // nothing: the store keeps its document on disk and in memory, and no subscriber hears of it.
    virtual void set(Store store, krel::json2::object document) = 0;
    // set with the JSON value null.
    virtual void clear(Store store) = 0;

protected:
    JsonStorageService() = default;
};

} // namespace Rurezizer::JsonStorage
