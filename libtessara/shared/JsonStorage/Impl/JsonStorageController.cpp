#include "shared/JsonStorage/Impl/JsonStorageController.h"

#include "shared/Filesystem/BlobStore.h"
#include "shared/Filesystem/PathService.h"
#include "shared/Keychain/KeychainService.h"
#include "shared/ORM/Migration.h"

#include "krel_convert.h"
#include "krel_crypto_bytes.h"
#include "krel_exception.h"
#include "krel_incident.h"
#include "krel_json2_writer.h"
#include "krel_read_all.h"
#include "krel_serializer.h"

namespace Rurezizer::JsonStorage {

namespace {

using Filesystem::BlobStore;

// The store a blob belongs to: its recorded name up to its last ".", or the whole name when that
// would leave nothing of it (no ".", a leading "." only, "..").
krel::string storeNameOf(const krel::array<char16_t>& recorded) {
    std::int32_t dot = -1;
    for (std::int32_t i = recorded.size() - 1; i >= 0; --i) {
        if (recorded[i] == u'.') {
            dot = i;
            break;
        }
    }
    const bool whole = dot <= 0 || (recorded.size() == 2 && recorded[0] == u'.' && recorded[1] == u'.');
    const std::int32_t length = whole ? recorded.size() : dot;
    krel::string name;
    krel::convert::append_utf16_as_utf8(name, krel::array_const_ref<char16_t>(recorded.data(), length));
    return name;
}

bool isBlank(krel::array_const_ref<char> text) noexcept {
    for (char c : text)
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r')
            return false;
    return true;
}

// The blob's document, or nothing when its content is not exactly one JSON value; `text` is what the
// blob holds. Reading errors raise: a file that is there but cannot be read now may be read next
// time, so it is kept.
krel::optional<krel::json2::object> parseContent(krel::deserializer2& content, krel::string& text) {
    if (!krel::append_all(content, text))
        krel::raise(krel::io_exception("Failed to read data from store"), KREL_LOCATION);
    krel::json2::object document;
    krel::array_const_ref<char> rest;
    if (!krel::json2::object::parse(document, text.view(), &rest) || !isBlank(rest))
        return {};
    return krel::optional<krel::json2::object>(std::move(document));
}

// The Info entry of the start-up, filled as loading goes and committed when the statement ends (also
// when an exception cuts the loading short, so the log says how far it got).
class StartupLog {
public:
    StartupLog() : _statement(krel::incident::log_info(KREL_LOCATION)) {
        if (_statement)
            _statement.message("Initializing JsonStorage");
    }
    void block(krel::array_const_ref<char> text) {
        if (_statement)
            _statement.message("\n%{}\n", text);
    }
    template <class... Args> void line(krel::array_const_ref<char> format, const Args&... args) {
        if (!_statement)
            return;
        krel::string text;
        krel::format(text, format, args...);
        _statement.message("\t-> %{}\n", text);
    }

private:
    krel::incident::custom _statement;
};

} // namespace

JsonStorageController::JsonStorageController(const krel::filesystem2::path& directory,
                                             krel::array_const_ref<unsigned char> key,
                                             krel::weak_ptr<Filesystem::PathService> pathService,
                                             krel::array_const_ref<krel::array_const_ref<char>> storeNames) {
    _storeNames.reserve(storeNames.size());
    for (krel::array_const_ref<char> name : storeNames)
        _storeNames.push_back(krel::stable_array<char>(name));
    // A database that this key cannot open, or that records another encryption mode, holds nothing
    // this controller could read: the blob store puts it aside and starts empty.
    _blobStore = krel::auto_ptr<BlobStore>(new BlobStore(
        directory, key, std::move(pathService), BlobStore::Config{BlobStore::EncryptionMode::Full, 1}));
    const auto migrated = ORM::Migrations().run(*_blobStore->getDatabase());
    migrated.value("Failed to migrate database", KREL_LOCATION);
    loadStores();
}

JsonStorageController::~JsonStorageController() {
    // The stores go before the blob store, as their buckets name its blobs.
    _stores.clear();
    _storeNames.clear();
    _blobStore.reset();
}

void JsonStorageController::loadStores() {
    StartupLog log;
    krel::array_set<krel::stable_array<char>> pending;
    // Loaded stores whose blob holds another text than this build writes for its document.
    krel::array_set<krel::stable_array<char>> stale;
    for (const krel::stable_array<char>& name : _storeNames)
        pending.insert(name);

    log.block("Loading stored files");
    for (const BlobStore::Blob& blob : _blobStore->getAllBlobs()) {
        const krel::string name = storeNameOf(blob.name);
        bool configured = false;
        for (const krel::stable_array<char>& known : _storeNames)
            configured = configured || known.view() == name.view();
        if (!configured) {
            log.line("Found an unknown stored file: '%{}'. Deleting...", name);
            (void)_blobStore->removeBlob(blob.bucket);
            continue;
        }
        log.line("Found stored file: '%{}', loading...", name);
        krel::optional<krel::deserializer2> content = _blobStore->openBlob(blob.bucket);
        if (!content) {
            // The record outlived its file: there is nothing left to read.
            log.line("Failed to read data from store. Deleting...");
            (void)_blobStore->removeBlob(blob.bucket);
            continue;
        }
        krel::string stored;
        krel::optional<krel::json2::object> document = parseContent(*content, stored);
        if (!document) {
            // The blob store checked the bytes against their digest, so this is what was stored:
            // no document of ours.
            log.line("Failed to parse json data from store. Deleting...");
            (void)_blobStore->removeBlob(blob.bucket);
            continue;
        }
        // Of two blobs of one store the later one wins; the other is left as it is.
        StoreEntry loaded;
        loaded.bucket = blob.bucket;
        loaded.written = *document;
        loaded.producer.next(*document);
        krel::string formatted;
        krel::json2::format(formatted, *document, krel::json2::format_options());
        if (formatted.view() == stored.view())
            (void)stale.erase(name.view());
        else
            stale.insert(krel::stable_array<char>(name.view()));
        _stores.set(krel::stable_array<char>(name.view()), std::move(loaded));
        (void)pending.erase(name.view());
    }

    if (!pending.empty()) {
        log.block("Creating files for new stores");
        for (const krel::stable_array<char>& name : pending) {
            log.line("Creating file for store: '%{}'", name);
            StoreEntry created;
            created.bucket = writeStore(name.view(), krel::json2::object(), {});
            created.producer.next(krel::json2::object());
            _stores.set(name, std::move(created));
        }
    }

    // Written back once, so that every blob holds the text this build writes; the loaded document is
    // what the blob holds either way, so a failure here only costs the rewrite. A blob that holds that
    // text already is left alone: rewriting it would cost every start a write and its syncs.
    for (auto& [name, store] : _stores) {
        if (pending.contains(name) || !stale.contains(name))
            continue;
        try {
            store.bucket = writeStore(name.view(), store.written, store.bucket);
        } catch (const krel::exception& e) {
            if (auto s = krel::incident::log_error(KREL_LOCATION)) {
                s.message("Failed to write store '%{}' back", name);
                s.add_field("exception", e.to_string());
            }
        }
    }
}

krel::uuid JsonStorageController::writeStore(krel::array_const_ref<char> store,
                                             const krel::json2::object& document,
                                             const krel::optional<krel::uuid>& bucket) {
    krel::string text;
    krel::json2::format(text, document, krel::json2::format_options());
    auto bytes =
        krel::deserializer2::make<krel::hidden::blob_deserializer<krel::array_const_ref<unsigned char>>>(
            krel::array_const_ref<unsigned char>(reinterpret_cast<const unsigned char*>(text.data()),
                                                 text.size()));
    if (bucket) {
        if (_blobStore->updateBlob(*bucket, bytes))
            return *bucket;
        // The blob went from under the store; a new one keeps the document rather than losing it.
        bytes =
            krel::deserializer2::make<krel::hidden::blob_deserializer<krel::array_const_ref<unsigned char>>>(
                krel::array_const_ref<unsigned char>(reinterpret_cast<const unsigned char*>(text.data()),
                                                     text.size()));
    }
    krel::string recorded;
    krel::format(recorded, "%{}.json", store);
    return _blobStore->addBlob(krel::convert::to_wide(recorded.view()), bytes).bucket;
}

JsonStorageController::StoreEntry& JsonStorageController::entry(krel::array_const_ref<char> store) {
    StoreEntry* found = _stores.find(store);
    if (found == nullptr)
        krel::throw_general_exception("this->find(key)", KREL_LOCATION);
    return *found;
}

krel::belts::belt<krel::json2::object> JsonStorageController::getOnBelt(krel::array_const_ref<char> store) {
    KREL_ASSERT_SEQUENCE(_sequence);
    return entry(store).producer.as_belt();
}

krel::json2::object JsonStorageController::get(krel::array_const_ref<char> store) {
    KREL_ASSERT_SEQUENCE(_sequence);
    const krel::optional<krel::json2::object>& current = entry(store).producer.last();
    if (!current)
        krel::throw_optional_is_null(KREL_LOCATION);
    return *current;
}

void JsonStorageController::set(krel::array_const_ref<char> store, krel::json2::object document) {
    KREL_ASSERT_SEQUENCE(_sequence);
    StoreEntry& target = entry(store);
    // An integer and a floating-point number are never equal here, so 1 after 1.0 is written.
    if (!(document == target.written)) {
        try {
            target.bucket = writeStore(store, document, target.bucket);
        } catch (krel::exception& e) {
            krel::string note;
            krel::format(note, "writing store '%{}'", store);
            e.add_context(KREL_LOCATION, note);
            throw;
        }
        target.written = document;
    }
    // The store takes the document only now, so a subscriber never sees one that is not on disk.
    target.producer.next(document);
}

void JsonStorageController::clear(krel::array_const_ref<char> store) {
    set(store, krel::json2::object());
}

krel::auto_ptr<JsonStorageController>
buildController(const krel::weak_ptr<Filesystem::PathService>& pathService,
                const krel::weak_ptr<Keychain::KeychainService>& keychainService,
                krel::filesystem2::path (Filesystem::PathService::*folder)(),
                krel::array_const_ref<krel::array_const_ref<char>> storeNames) {
    struct WipedKey {
        krel::array<unsigned char> bytes;
        ~WipedKey() { krel::hidden::bytes::wipe(bytes.data(), static_cast<std::size_t>(bytes.size())); }
    } key;
    {
        const krel::shared_ptr<Keychain::KeychainService> keychain = keychainService.lock();
        if (!keychain)
            krel::throw_optional_is_null(KREL_LOCATION);
        const Keychain::Key made = keychain->getKey(Keychain::UseCase(Keychain::UseCase::Kind::JsonStorage));
        key.bytes.assign(made.view());
    }
    const krel::shared_ptr<Filesystem::PathService> paths = pathService.lock();
    if (!paths)
        krel::throw_optional_is_null(KREL_LOCATION);
    const krel::filesystem2::path directory = ((*paths).*folder)();
    return krel::auto_ptr<JsonStorageController>(
        new JsonStorageController(directory, key.bytes.view(), pathService, storeNames));
}

} // namespace Rurezizer::JsonStorage
