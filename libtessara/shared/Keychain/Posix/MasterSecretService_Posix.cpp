#include "shared/Keychain/Posix/MasterSecretService_Posix.h"

#include "krel_crypto_bytes.h"
#include "krel_exception.h"
#include "krel_file_contents.h"
#include "krel_folder.h"
#include "krel_incident.h"
#include "krel_system_random.h"
#include "shared/Filesystem/PathService.h"
#include "shared/Keychain/Posix/KeyStorePath_Posix.h"
#include "shared/Storage/Posix/StorageFile_Posix.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <cstdio>
#include <sys/stat.h>

namespace Rurezizer::Keychain::posix {

namespace {

constexpr const char* recordName = "keystore.record";

krel::string_ref trimmedLine(const krel::string& text) {
    std::int32_t n = text.size();
    while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r'))
        --n;
    return krel::string_ref(text.data(), n);
}

std::string nativeOf(const krel::filesystem2::path& p) {
    const krel::string text = p.to_string();
    return std::string(text.data(), static_cast<std::size_t>(text.size()));
}

// Only "no such file" is absence; every other answer may hide a file of the user's.
bool isAbsent(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) != 0 && errno == ENOENT;
}


// Moves a folder of the earlier layout (one holding a record) to its new place, unless that exists.
void moveEarlierFolder(const std::string& earlier, const std::string& now) {
    struct stat info {};
    if (::lstat(earlier.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
        return;
    if (!isAbsent(now) || isAbsent(earlier + "/" + recordName))
        return;
    if (::rename(earlier.c_str(), now.c_str()) != 0) {
        if (auto s = krel::incident::log_warning(KREL_LOCATION)) {
            s.message("Rurezizer::Keychain::posix::MasterSecretService\nThe master secret's folder could not "
                      "be moved to its new place");
            s.add_field("Reason", krel::string_ref(std::strerror(errno)));
        }
    }
}

} // namespace

bool MasterSecretService::isFirstRunIn(Filesystem::PathService& paths) {
    const krel::filesystem2::path data = paths.getDataPath();
    // The old plain settings.xml is not among them: it was never encrypted, and taking it over is
    // exactly what a first run of this version does with it.
    // The key-store files hold keys made under the secret: their presence alone says it existed. An
    // empty folder by the default store's name is what an earlier layout left before its first secret.
    const std::string keyStore = nativeOf(paths.getKeyStorePath());
    return isAbsent(nativeOf(data / "settings.sxml")) && isAbsent(nativeOf(data / "settings.sxml.temp")) &&
           isAbsentOrEmptyFolder(krel::string_ref(keyStore)) && isAbsent(keyStore + ".nobackup") &&
           isAbsentOrEmptyFolder(krel::string_ref(nativeOf(paths.getJsonStoragePath()))) &&
           isAbsentOrEmptyFolder(krel::string_ref(nativeOf(paths.getJsonStoragePersistentPath())));
}

MasterSecretService::MasterSecretService() = default;

void MasterSecretService::registerService(krel::service_collection& bundle) {
    bundle.register_service(krel::service_definition::make<MasterSecretService, MasterSecretService>(
        [] { return krel::shared_ptr<krel::service_base>(krel::make_shared<MasterSecretService>()); }));
}

void MasterSecretService::acquire_dependencies(const krel::service_resolver* resolver) {
    if (!_secretService)
        _paths = resolver->resolve<Filesystem::PathService>();
}

void MasterSecretService::services_started() {
    if (!_secretService && _paths.lock())
        bindToPathService();
}

void MasterSecretService::bindToPathService() {
    const krel::shared_ptr<Filesystem::PathService> paths = _paths.lock();
    if (!paths)
        fail("No path service names the key store's folder");
    // Before anything in the profile is looked at or made: a second process starting on it at the
    // same time would otherwise take the first-run path too and make a second secret.
    if (!_profileLock.isHeld())
        _profileLock = ProfileLock::take(paths->getDataPath().to_string());
    // The secret's folder was once "_key_store" itself, the key-store file's name now: an earlier
    // layout's folder moves over once, and the keyring item keeps the name it was stored under.
    const krel::filesystem2::path earlier = paths->getKeyStorePath();
    _folder = paths->getDataPath() / "_key_store.master";
    moveEarlierFolder(nativeOf(earlier), nativeOf(_folder));
    _isFirstRun = [weak = _paths] {
        const krel::shared_ptr<Filesystem::PathService> p = weak.lock();
        return p && isFirstRunIn(*p);
    };
    _secretService = makeSecretServiceStore(earlier);
    _file = makeFileStore(_folder);
}

MasterSecretService::MasterSecretService(krel::filesystem2::path folder, FirstRunPredicate isFirstRun)
    : MasterSecretService(folder, std::move(isFirstRun), makeSecretServiceStore(folder),
                                makeFileStore(folder)) {}

MasterSecretService::MasterSecretService(krel::filesystem2::path folder, FirstRunPredicate isFirstRun,
                                                     std::unique_ptr<MasterSecretStore> secretService,
                                                     std::unique_ptr<MasterSecretStore> file)
    : _folder(std::move(folder)), _isFirstRun(std::move(isFirstRun)), _secretService(std::move(secretService)),
      _file(std::move(file)) {}

MasterSecretService::~MasterSecretService() {
    krel::hidden::bytes::wipe(_masterSecret.data(), static_cast<std::size_t>(_masterSecret.size()));
}

krel::array_const_ref<unsigned char> MasterSecretService::masterSecret() {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (!_secretService)
        bindToPathService();
    if (_masterSecret.empty())
        obtainMasterSecret();
    return _masterSecret.view();
}

krel::string MasterSecretService::describeStore() const {
    if (_storeName.view() == krel::string_ref("file"))
        return (_folder / "master.secret").to_string();
    if (!_storeName.empty()) {
        krel::string text("the Secret Service's item for ");
        text.append(_folder.to_string().view());
        return text;
    }
    return _folder.to_string();
}

void MasterSecretService::fail(krel::string_ref reason, krel::string_ref where) {
    const krel::string place = where.empty() ? _folder.to_string() : krel::string(where);
    if (auto s = krel::incident::log_error(KREL_LOCATION)) {
        s.message("Rurezizer::Keychain::posix::MasterSecretService::masterSecret\nNo key: the key store cannot give "
                  "the master secret");
        s.add_field("Reason", reason);
        s.add_field("Folder", _folder.to_string());
        s.add_field("Place", place.view());
    }
    krel::string text("The master secret cannot be had from ");
    text.append(place.view());
    text.append(": ");
    text.append(reason);
    krel::raise(MasterSecretUnavailableException(std::move(text)), KREL_LOCATION);
}

MasterSecretStore* MasterSecretService::storeNamed(krel::string_ref name) {
    if (name == _secretService->name())
        return _secretService.get();
    if (name == _file->name())
        return _file.get();
    return nullptr;
}

void MasterSecretService::obtainMasterSecret() {
    krel::string record;
    const krel::string recordPath = (_folder / recordName).to_string();
    const Storage::posix::ReadResult r = Storage::posix::readWholeFile(recordPath, record);
    if (r.outcome == Storage::posix::ReadOutcome::absent) {
        // Without a record a secret may only be made while nothing was ever encrypted under an
        // earlier one; otherwise the record was lost and a new secret would orphan the user's data.
        if (!_isFirstRun())
            fail("The key store's record is missing, but the user's stores exist", recordPath.view());
        makeMasterSecret();
        return;
    }
    if (r.outcome != Storage::posix::ReadOutcome::read)
        fail(krel::string_ref(std::strerror(r.error), static_cast<std::int32_t>(std::strlen(std::strerror(r.error)))),
             recordPath.view());

    MasterSecretStore* store = storeNamed(trimmedLine(record));
    if (store == nullptr)
        fail("The key store's record names no known store", recordPath.view());
    krel::string why;
    krel::array<unsigned char> secret;
    if (!store->read(secret, why)) {
        const krel::string place = store == _file.get()
                                       ? (_folder / "master.secret").to_string()
                                       : krel::string(krel::string_ref("the Secret Service"));
        fail(why, place.view());
    }
    _masterSecret = std::move(secret);
    _storeName.assign(store->name());
}

void MasterSecretService::makeMasterSecret() {
    krel::array<unsigned char> secret;
    MasterSecretStore* chosen = nullptr;
    krel::string why;
    // A secret file without a record is what a first run killed before writing its record leaves:
    // nothing was kept under it yet, and the file is never replaced, so it is taken over.
    if (_file->read(secret, why)) {
        chosen = _file.get();
    } else {
        why.clear();
        secret.resize(masterSecretLength);
        krel::random::platform::fill(secret.data(), static_cast<std::size_t>(secret.size()));
    }
    if (chosen == nullptr && _secretService->isOffered() && _secretService->write(secret.view(), why))
        chosen = _secretService.get();
    if (chosen == nullptr) {
        if (!why.empty()) {
            if (auto s = krel::incident::log_warning(KREL_LOCATION)) {
                s.message("Rurezizer::Keychain::posix::MasterSecretService::makeMasterSecret\nThe Secret Service "
                          "did not take the master secret; it goes to a file");
                s.add_field("Reason", why);
            }
        }
        why.clear();
        if (!_file->write(secret.view(), why)) {
            krel::hidden::bytes::wipe(secret.data(), static_cast<std::size_t>(secret.size()));
            fail(why, (_folder / "master.secret").to_string().view());
        }
        chosen = _file.get();
    }
    // The record comes last: a run that stops before it leaves no record, so the next one is still a
    // first run and makes the secret again (or takes over the file this one left).
    krel::string line(chosen->name());
    line.push_back('\n');
    (void)krel::filesystem2::create_directories(_folder);
    if (!krel::file_contents::atomic_save(
            (_folder / recordName).to_string(),
            krel::array_const_ref<unsigned char>(reinterpret_cast<const unsigned char*>(line.data()), line.size()))) {
        const int error = errno;
        krel::hidden::bytes::wipe(secret.data(), static_cast<std::size_t>(secret.size()));
        fail(krel::string::format("The key store's record could not be written (%{})",
                                  krel::string_ref(std::strerror(error))).view(),
             (_folder / recordName).to_string().view());
    }
    if (auto s = krel::incident::log_info(KREL_LOCATION)) {
        s.message("Rurezizer::Keychain::posix::MasterSecretService::makeMasterSecret\nA new master secret was made");
        s.add_field("Store", chosen->name());
    }
    _masterSecret = std::move(secret);
    _storeName.assign(chosen->name());
}

} // namespace Rurezizer::Keychain::posix
