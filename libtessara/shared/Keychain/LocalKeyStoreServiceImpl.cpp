#include "shared/Keychain/LocalKeyStoreServiceImpl.h"

#include "krel_argon2.h"
#include "krel_crypto_bytes.h"
#include "krel_encrypted_file_contents.h"
#include "krel_exception.h"
#include "krel_file_contents.h"
#include "krel_folder.h"
#include "krel_hash_sha2.h"
#include "krel_incident.h"
#include "krel_uuid.h"
#include "shared/Filesystem/PathService.h"
#include "shared/Keychain/KeyStoreFile.h"
#include "shared/Keychain/Posix/KeyStorePath_Posix.h"
#include "shared/Runtime/RuntimeInfoService.h"

#include <cerrno>
#include <cstring>
#include <type_traits>

namespace Rurezizer::Keychain {

template <> krel::string_ref keyStoreFileSuffix<Default>() {
    return "";
}
template <> krel::string_ref keyStoreFileSuffix<NoBackup>() {
    return ".nobackup";
}
template <> krel::string_ref keyStoreFileSuffix<Backup::BackupRestore>() {
    return ".backuprestore";
}

namespace {

// The Argon2 password of the shared file key. Files written under it depend on every byte.
constexpr unsigned char builtInPassword[128] = {
    0x1e, 0xb6, 0x39, 0x97, 0xe6, 0xd8, 0xc7, 0x95, 0x90, 0x50, 0x2a, 0x75, 0xf1, 0x1e, 0x10, 0x55,
    0x56, 0xf9, 0x53, 0x62, 0x6d, 0x2e, 0xa4, 0x5a, 0x41, 0xd4, 0x89, 0x7d, 0x97, 0x62, 0xc0, 0x8a,
    0xf1, 0xaa, 0x37, 0xa3, 0x1d, 0x5b, 0x00, 0x47, 0x25, 0xa4, 0x90, 0x86, 0x48, 0xd7, 0x10, 0x25,
    0x81, 0xef, 0x16, 0x8a, 0x7a, 0x5d, 0x63, 0x19, 0x63, 0x2f, 0x26, 0x5a, 0xcc, 0x7a, 0xa4, 0x80,
    0x13, 0x85, 0x08, 0x41, 0x09, 0xb6, 0x62, 0xda, 0x9f, 0x56, 0xd4, 0x93, 0x72, 0xcb, 0x3d, 0xdb,
    0x9a, 0xb3, 0xe8, 0xd2, 0x2b, 0xe1, 0x4a, 0x58, 0x56, 0x25, 0x70, 0xc9, 0x53, 0xb8, 0x73, 0x80,
    0xef, 0x53, 0x8c, 0x12, 0xf6, 0x71, 0x2d, 0x56, 0xd6, 0x20, 0xa4, 0xc6, 0x0a, 0x4b, 0xfc, 0xec,
    0xba, 0xbd, 0xe9, 0x9e, 0x71, 0x78, 0x2d, 0x9f, 0xf0, 0x80, 0x95, 0x4d, 0x13, 0xab, 0x42, 0xa1,
};

constexpr const char* origin = "Rurezizer::Keychain::LocalKeyStoreServiceImpl";

void warn(const char* what, krel::string_ref field = {}, krel::string_ref value = {}) {
    if (auto s = krel::incident::log_warning(KREL_LOCATION)) {
        krel::string text(origin);
        text.push_back('\n');
        text.append(krel::string_ref(what));
        s.message(text.view());
        if (!field.empty())
            s.add_field(field, value);
    }
}

krel::array_const_ref<unsigned char> bytesOf(krel::string_ref text) {
    return krel::array_const_ref<unsigned char>(reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

krel::string joinedText(std::initializer_list<krel::string_ref> parts) {
    krel::string out;
    for (const krel::string_ref part : parts)
        out.append(part);
    return out;
}

krel::string textOf(krel::array_const_ref<unsigned char> bytes) {
    return krel::string(krel::string_ref(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

} // namespace

template <class Tag> LocalKeyStoreServiceImpl<Tag>::LocalKeyStoreServiceImpl() = default;

template <class Tag>
LocalKeyStoreServiceImpl<Tag>::LocalKeyStoreServiceImpl(krel::filesystem2::path file,
                                                        krel::filesystem2::path temporaryFolder,
                                                        krel::weak_ptr<Runtime::RuntimeInfoService> runtime)
    : _path(file.to_string()), _temporaryFolder(std::move(temporaryFolder)), _runtime(std::move(runtime)) {}

template <class Tag> LocalKeyStoreServiceImpl<Tag>::~LocalKeyStoreServiceImpl() {
    KeyStoreFile::wipe(_fileKey);
}

template <class Tag> void LocalKeyStoreServiceImpl<Tag>::registerService(krel::service_collection& bundle) {
    bundle.register_service(
        krel::service_definition::make<LocalKeyStoreServiceImpl<Tag>, KeyStoreService<Tag>>([] {
            return krel::shared_ptr<krel::service_base>(krel::make_shared<LocalKeyStoreServiceImpl<Tag>>());
        }));
}

template <class Tag> void LocalKeyStoreServiceImpl<Tag>::acquire_dependencies(const krel::service_resolver* resolver) {
    _paths = resolver->resolve<Filesystem::PathService>();
    _runtime = resolver->resolve<Runtime::RuntimeInfoService>();
}

template <class Tag> void LocalKeyStoreServiceImpl<Tag>::services_started() {
    if (const krel::shared_ptr<Filesystem::PathService> paths = _paths.lock()) {
        const std::lock_guard<std::mutex> lock(_lock);
        _path = paths->getKeyStorePath().to_string();
        _path.append(keyStoreFileSuffix<Tag>());
        _temporaryFolder = paths->getTempPath();
        // The JSON stores take their keys from the default store.
        if constexpr (std::is_same_v<Tag, Default>) {
            _keyedFolders.clear();
            _keyedFolders.push_back(paths->getJsonStoragePath().to_string());
            _keyedFolders.push_back(paths->getJsonStoragePersistentPath().to_string());
        }
    }
    checkAtStart();
}

template <class Tag> void LocalKeyStoreServiceImpl<Tag>::setKeyedFolders(krel::array<krel::string> folders) {
    const std::lock_guard<std::mutex> lock(_lock);
    _keyedFolders = std::move(folders);
}

template <class Tag> krel::string LocalKeyStoreServiceImpl<Tag>::keyedFolderInUse() const {
    for (const krel::string& folder : _keyedFolders)
        if (!posix::isAbsentOrEmptyFolder(folder.view()))
            return folder;
    return {};
}

template <class Tag> krel::string LocalKeyStoreServiceImpl<Tag>::fileKeyOrigin() {
    return krel::string(krel::string_ref("the built-in key"));
}

template <class Tag> krel::string LocalKeyStoreServiceImpl<Tag>::path() const {
    const std::lock_guard<std::mutex> lock(_lock);
    return _path;
}

template <class Tag> void LocalKeyStoreServiceImpl<Tag>::checkAtStart() {
    const std::lock_guard<std::mutex> lock(_lock);
    // A folder that cannot be made shows up at the first save; the start does not depend on it.
    (void)krel::filesystem2::create_parent_directories(krel::filesystem2::path(_path));
    switch (posix::classify(_path.view())) {
    case posix::PathKind::absent: return;
    case posix::PathKind::lockedFile:
        throw krel::runtime_exception(joinedText({"Key store path exists but can't be opened for read/write: ",
                                                  _path.view()}));
    case posix::PathKind::notAFile:
        throw krel::runtime_exception(
            joinedText({"Key store path already exists and isn't a file: ", _path.view()}));
    case posix::PathKind::file: break;
    }
    // Finding out now, rather than at the first key, keeps a store that opens with another key (or
    // none) from being taken for an empty one: the start fails and the file stays as it is.
    krel::array<unsigned char> payload;
    const Load loaded = load(payload);
    KeyStoreFile::wipe(payload);
    if (loaded == Load::failed) {
        if (auto s = krel::incident::log_error(KREL_LOCATION)) {
            s.message("Rurezizer::Keychain::LocalKeyStoreServiceImpl::checkAtStart\nThe key store cannot be "
                      "decrypted; it is kept as it is and the start fails");
            s.add_field("Path", _path.view());
            s.add_field("Reason", _failure.view());
        }
        throw krel::runtime_exception(joinedText({"Key store cannot be decrypted: ", _failure.view()}));
    }
}

template <class Tag> krel::array<unsigned char> LocalKeyStoreServiceImpl<Tag>::deriveFileKey() {
    const krel::shared_ptr<Runtime::RuntimeInfoService> runtime = _runtime.lock();
    if (!runtime)
        krel::throw_optional_is_null(KREL_LOCATION);
    const krel::string id = runtime->applicationId();
    unsigned char salt[32];
    krel::hash::sha256::computer_optimized sha;
    sha.update(reinterpret_cast<const unsigned char*>(id.data()), static_cast<std::size_t>(id.size()));
    sha.finish(salt);
    krel::argon2::parameters p;
    p.lanes = 1;
    p.memory = 1024;
    p.passes = 2;
    p.type = krel::argon2::type::argon2d;
    p.version = 0x13;
    krel::array<unsigned char> key;
    key.resize(128);
    p.hash(key.mutable_view(), krel::array_const_ref<unsigned char>(builtInPassword, 128),
           krel::array_const_ref<unsigned char>(salt, 32), {}, {});
    krel::hidden::bytes::wipe(salt, sizeof salt);
    return key;
}

template <class Tag> void LocalKeyStoreServiceImpl<Tag>::ensureFileKey() {
    if (_fileKey.empty())
        _fileKey = deriveFileKey();
}

template <class Tag> typename LocalKeyStoreServiceImpl<Tag>::Load LocalKeyStoreServiceImpl<Tag>::load(
    krel::array<unsigned char>& payload) {
    KeyStoreFile::wipe(payload);
    _failure.clear();
    ensureFileKey();
    switch (posix::classify(_path.view())) {
    case posix::PathKind::absent: {
        // Without the file the keys of the stores below are gone: new ones would not open them, and
        // their start would put them aside as another key's and delete their blobs. It is refused as
        // an unreadable file is, so that the user may still bring the file back.
        const krel::string inUse = keyedFolderInUse();
        if (!inUse.empty()) {
            _failure = joinedText({_path.view(), " is missing, but ", inUse.view(),
                                   " holds stores encrypted under its keys"});
            return Load::failed;
        }
        if (save({}))
            return Load::loaded;
        _failure = joinedText({_path.view(), " cannot be made"});
        return Load::failed;
    }
    case posix::PathKind::file: break;
    case posix::PathKind::lockedFile:
        _failure = joinedText({_path.view(), " cannot be opened for reading and writing"});
        return Load::failed;
    case posix::PathKind::notAFile:
        _failure = joinedText({_path.view(), " is not a file"});
        return Load::failed;
    }
    if (!krel::file_contents::load_encrypted(_path.view(), _fileKey.view(), payload)) {
        const krel::string origin = fileKeyOrigin();
        _failure = joinedText({_path.view(), " does not open under the key of ", origin.view(),
                               " (the file is damaged, or was written under another master secret)"});
        warn("Key store cannot be decrypted; it is left as it is", "Reason", _failure.view());
        return Load::failed;
    }
    return Load::loaded;
}

template <class Tag> bool LocalKeyStoreServiceImpl<Tag>::save(krel::array_const_ref<unsigned char> payload) {
    ensureFileKey();
    (void)krel::filesystem2::create_parent_directories(krel::filesystem2::path(_path));
    errno = 0;
    if (krel::file_contents::atomic_save_encrypted(_path.view(), _fileKey.view(), payload))
        return true;
    const int error = errno;
    if (auto s = krel::incident::log_warning(KREL_LOCATION)) {
        s.message("Rurezizer::Keychain::LocalKeyStoreServiceImpl::save\nThe key store could not be written; the "
                  "file is as it was");
        s.add_field("Path", _path.view());
        s.add_field("Errno", error);
        s.add_field("Reason", krel::string_ref(error != 0 ? std::strerror(error) : "unknown"));
    }
    return false;
}

template <class Tag> FindResult LocalKeyStoreServiceImpl<Tag>::findEntry(krel::string_ref name) {
    FindResult result;
    if (name.empty()) {
        warn("Name is empty");
        result.kind = FindResult::Kind::EmptyName;
        return result;
    }
    const std::lock_guard<std::mutex> lock(_lock);
    krel::array<unsigned char> payload;
    if (load(payload) == Load::failed) {
        warn("Cannot load key store", "Entry name", name);
        result.kind = FindResult::Kind::LoadFailure;
        result.reason = _failure;
        return result;
    }
    krel::array<KeyStoreFile::FileStoreEntry> entries;
    (void)KeyStoreFile::decode(payload.view(), entries);
    KeyStoreFile::wipe(payload);
    for (const KeyStoreFile::FileStoreEntry& e : entries) {
        if (e.name.view() == name) {
            result.kind = FindResult::Kind::Found;
            result.value = Key(bytesOf(e.value.view()));
            result.group = e.group;
            return result;
        }
    }
    warn("Entry not found", "Entry name", name);
    result.kind = FindResult::Kind::NotFound;
    return result;
}

template <class Tag>
template <class Change>
WriteResult LocalKeyStoreServiceImpl<Tag>::rewrite(Change&& change) {
    const std::lock_guard<std::mutex> lock(_lock);
    krel::array<unsigned char> payload;
    // A file that does not open is not replaced by one without its entries: the keys in it may still
    // be had with the right master secret, and every store encrypted under them would be lost.
    if (load(payload) == Load::failed)
        return WriteResult::StorageFailure;
    krel::array<KeyStoreFile::FileStoreEntry> entries;
    (void)KeyStoreFile::decode(payload.view(), entries);
    change(entries);
    KeyStoreFile::encode(entries.view(), payload);
    const bool saved = save(payload.view());
    KeyStoreFile::wipe(payload);
    return saved ? WriteResult::Ok : WriteResult::StorageFailure;
}

template <class Tag>
WriteResult LocalKeyStoreServiceImpl<Tag>::setEntry(krel::string_ref name, krel::array_const_ref<unsigned char> value,
                                                    const krel::optional<krel::string>& group) {
    if (name.empty())
        return WriteResult::EmptyName;
    return rewrite([&](krel::array<KeyStoreFile::FileStoreEntry>& entries) {
        KeyStoreFile::FileStoreEntry made(krel::string(name), group, textOf(value));
        krel::array<KeyStoreFile::FileStoreEntry> kept;
        bool placed = false;
        for (KeyStoreFile::FileStoreEntry& e : entries) {
            if (e.name.view() != name)
                kept.push_back(std::move(e));
            else if (!placed) {
                kept.push_back(made);
                placed = true;
            }
        }
        if (!placed)
            kept.push_back(std::move(made));
        entries.swap(kept);
    });
}

template <class Tag> WriteResult LocalKeyStoreServiceImpl<Tag>::removeEntry(krel::string_ref name) {
    if (name.empty())
        return WriteResult::EmptyName;
    return rewrite([&](krel::array<KeyStoreFile::FileStoreEntry>& entries) {
        krel::array<KeyStoreFile::FileStoreEntry> kept;
        for (KeyStoreFile::FileStoreEntry& e : entries)
            if (e.name.view() != name)
                kept.push_back(std::move(e));
        entries.swap(kept);
    });
}

template <class Tag> WriteResult LocalKeyStoreServiceImpl<Tag>::removeGroup(krel::string_ref group) {
    if (group.empty())
        return WriteResult::EmptyName;
    return rewrite([&](krel::array<KeyStoreFile::FileStoreEntry>& entries) {
        krel::array<KeyStoreFile::FileStoreEntry> kept;
        for (KeyStoreFile::FileStoreEntry& e : entries)
            if (!e.group.has_value() || e.group.value().view() != group)
                kept.push_back(std::move(e));
        entries.swap(kept);
    });
}

template <class Tag> void LocalKeyStoreServiceImpl<Tag>::exportData(krel::array<unsigned char>& out) {
    const std::lock_guard<std::mutex> lock(_lock);
    krel::array<unsigned char> payload;
    if (load(payload) == Load::failed)
        KeyStoreFile::wipe(payload);
    KeyStoreFile::wipe(out);
    out = std::move(payload);
}

template <class Tag>
bool LocalKeyStoreServiceImpl<Tag>::tryLegacyImage(krel::array_const_ref<unsigned char> data,
                                                   krel::array<unsigned char>& payload) {
    krel::string name;
    krel::uuid::to_string(name, krel::uuid::random());
    const krel::filesystem2::path temporary = _temporaryFolder / name.view();
    const krel::string temporaryText = temporary.to_string();
    const char* reason = nullptr;
    if (krel::filesystem2::create_parent_directories(temporary) != krel::filesystem2::create_directories_result::success) {
        reason = "Cannot create temporary folder";
    } else {
        if (!krel::file_contents::save(temporaryText.view(), data))
            reason = "Cannot save temporary file";
        else if (!krel::file_contents::load_encrypted(temporaryText.view(), _fileKey.view(), payload))
            reason = "Cannot load confidential data from temporary file";
        else if (!KeyStoreFile::isValidPayload(payload.view()))
            reason = "Loaded data is not a valid key store";
        // The image may hold secrets in a form that opens on this machine: it never stays behind.
        (void)posix::removeFile(temporaryText.view());
    }
    if (reason != nullptr) {
        KeyStoreFile::wipe(payload);
        warn("Cannot parse legacy key store", "Reason", krel::string_ref(reason));
        return false;
    }
    return true;
}

template <class Tag>
bool LocalKeyStoreServiceImpl<Tag>::importData(krel::array_const_ref<unsigned char> data, bool validateOnly) {
    const std::lock_guard<std::mutex> lock(_lock);
    ensureFileKey();
    krel::array<unsigned char> payload;
    if (KeyStoreFile::isValidPayload(data)) {
        payload.assign(data);
    } else {
        warn("Key store data is not valid");
        if (!tryLegacyImage(data, payload)) {
            warn("Cannot parse key store");
            return false;
        }
    }
    if (validateOnly) {
        KeyStoreFile::wipe(payload);
        return true;
    }
    const bool saved = save(payload.view());
    KeyStoreFile::wipe(payload);
    if (!saved)
        warn("Cannot save key store");
    return saved;
}

template <class Tag> void LocalKeyStoreServiceImpl<Tag>::dropAll() {
    const std::lock_guard<std::mutex> lock(_lock);
    warn("Dropping entire LocalKeyStore");
    (void)posix::removeFile(_path.view());
}

template class LocalKeyStoreServiceImpl<Default>;
template class LocalKeyStoreServiceImpl<NoBackup>;
template class LocalKeyStoreServiceImpl<Backup::BackupRestore>;

} // namespace Rurezizer::Keychain
