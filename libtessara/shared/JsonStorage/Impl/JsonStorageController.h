// Rurezizer::JsonStorage::JsonStorageController: the stores of one JSON storage service, kept in a
// blob store of their own (one blob per store, named "<store>.json", holding the document as compact
// UTF-8 JSON text), encrypted in full with the service's key.
//
// Building it loads every configured store from the folder, drops blobs of stores it does not know
// and blobs that hold no document (their file gone, or no JSON in it), creates the missing stores as
// null, writes the loaded ones back once, and logs what it did in one Info entry ("Initializing
// JsonStorage"). Failures that leave the folder's contents in doubt raise and build nothing: the key
// or the blob store's database (the blob store's exceptions; a database of another key is put aside
// by the blob store, which then starts empty), the migration table (krel::no_value_in_result_exception
// "Failed to migrate database"), reading a blob whose file is there, creating a missing store.
//
// A change is written before anybody hears of it: set writes a document that differs from the last
// one written, and only once the write went through does the store take it and hand it to its
// subscribers. A failed write raises and leaves the store as it was, so a later set of the same
// document tries again. A document equal to the last one written is only published again.
//
// Names that the controller was not configured with raise krel::general_exception "this->find(key)".
//
// Thread: one, the caller's (the SDK's main thread); subscribers run inside set and clear.
#pragma once

#include "krel_array.h"
#include "krel_array_map.h"
#include "krel_belts.h"
#include "krel_filesystem_path.h"
#include "krel_json2.h"
#include "krel_optional.h"
#include "krel_sequence_checker.h"
#include "krel_shared_ptr.h"
#include "krel_stable_array.h"
#include "krel_uuid.h"

namespace Rurezizer::Filesystem {
class BlobStore;
class PathService;
} // namespace Rurezizer::Filesystem

namespace Rurezizer::Keychain {
class KeychainService;
}

namespace Rurezizer::JsonStorage {

class JsonStorageController {
public:
    // The key has 32 bytes and is copied; the names are copied (a name given twice is one store).
    JsonStorageController(const krel::filesystem2::path& directory, krel::array_const_ref<unsigned char> key,
                          krel::weak_ptr<Filesystem::PathService> pathService,
                          krel::array_const_ref<krel::array_const_ref<char>> storeNames);
    JsonStorageController(const JsonStorageController&) = delete;
    JsonStorageController& operator=(const JsonStorageController&) = delete;
    // Streams still held stay open and receive nothing more.
    virtual ~JsonStorageController();

    krel::belts::belt<krel::json2::object> getOnBelt(krel::array_const_ref<char> store);
    krel::json2::object get(krel::array_const_ref<char> store);
    void set(krel::array_const_ref<char> store, krel::json2::object document);
    void clear(krel::array_const_ref<char> store);

    // The configured names in configuration order.
    const krel::array<krel::stable_array<char>>& storeNames() const noexcept { return _storeNames; }

private:
    friend struct JsonStorageControllerTestPeer;

    struct StoreEntry {
        krel::belts::stateful_producer<krel::json2::object> producer;
        krel::uuid bucket;
        // What the store's blob holds, for telling a change from a repeat.
        krel::json2::object written;
    };

    StoreEntry& entry(krel::array_const_ref<char> store);
    void loadStores();
    // The bucket that holds the document afterwards: a new blob without a bucket, else the bucket's
    // blob rewritten (or, when that blob has gone from the store, a new one).
    krel::uuid writeStore(krel::array_const_ref<char> store, const krel::json2::object& document,
                          const krel::optional<krel::uuid>& bucket);

    // Destroyed last: the stores' buckets name its blobs.
    krel::auto_ptr<Filesystem::BlobStore> _blobStore;
    krel::array<krel::stable_array<char>> _storeNames;
    krel::array_map<krel::stable_array<char>, StoreEntry> _stores;
    krel::sequence_checker _sequence;
};

// The controller of a service: the key of the JSON storage's use case from the key store, the folder
// from the path service's operation `folder`. Raises krel::optional_is_null_exception when either
// service is gone, the key store's exception when it gives no key, and the controller's own. The key
// is wiped from memory in every case.
krel::auto_ptr<JsonStorageController>
buildController(const krel::weak_ptr<Filesystem::PathService>& pathService,
                const krel::weak_ptr<Keychain::KeychainService>& keychainService,
                krel::filesystem2::path (Filesystem::PathService::*folder)(),
                krel::array_const_ref<krel::array_const_ref<char>> storeNames);

} // namespace Rurezizer::JsonStorage
