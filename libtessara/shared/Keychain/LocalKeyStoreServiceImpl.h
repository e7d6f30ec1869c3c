// The key store kept in an encrypted file of the data folder: "_key_store" with the tag's suffix
// (none for Default, ".nobackup", ".backuprestore"). The file is an encrypted file of the core library
// (krel_encrypted_file_contents.h) under a 128-byte file key from deriveFileKey; its payload is
// KeyStoreFile.h's.
//
// Every change is written to a temporary file, flushed and renamed over the old one, under the
// store's lock, so a crash or a second writer never leaves a half-written or interleaved file. A file
// that exists but cannot be read or decrypted is never deleted or overwritten by the store: lookups
// answer LoadFailure (with the reason), changes StorageFailure, and the start (services_started)
// raises, leaving the file as it was for the user to recover (wrong key, other machine, damaged
// disk). Only dropAll (the reset) deletes the file.
//
// A missing file is an empty store only while nothing encrypted under its keys exists: the registered
// Default store knows the JSON storage folders, and when either holds anything a missing file is
// treated as an unreadable one (lookups answer LoadFailure naming it, changes StorageFailure, no
// empty store is made, so the JSON storage's start fails), since new keys would turn those stores
// into garbage that their start then discards. A failed write is logged as a Warning with the file
// and errno.
//
// The registered form (registerService, under KeyStoreService<Tag>) depends on
// Filesystem::PathService and Runtime::RuntimeInfoService (weakly held). On Linux the SDK module
// registers the platform's store in its place (LocalKeyStoreServiceImpl_Posix.h), whose file key is
// bound to the user's master secret; this form's key comes from public values only.
//
// Thread: any; operations are serialised by the store's lock.
#pragma once

#include "krel_array.h"
#include "krel_filesystem_path.h"
#include "krel_service_locator.h"
#include "krel_shared_ptr.h"
#include "shared/Keychain/KeyStoreService.h"

#include <mutex>

namespace Rurezizer::Filesystem {
class PathService;
}
namespace Rurezizer::Runtime {
class RuntimeInfoService;
}

namespace Rurezizer::Keychain {

// The suffix of the tag's file name.
template <class Tag> krel::string_ref keyStoreFileSuffix();

template <class Tag> class LocalKeyStoreServiceImpl : public virtual KeyStoreService<Tag>, public krel::service_base {
public:
    // The registered form: the file comes from the path service when the services have started.
    LocalKeyStoreServiceImpl();
    // A store in the given file, with its temporary files in `temporaryFolder` (tests, tools).
    LocalKeyStoreServiceImpl(krel::filesystem2::path file, krel::filesystem2::path temporaryFolder,
                             krel::weak_ptr<Runtime::RuntimeInfoService> runtime);
    ~LocalKeyStoreServiceImpl() override;

    static void registerService(krel::service_collection& bundle);

    // KeyStoreService
    FindResult findEntry(krel::string_ref name) override;
    [[nodiscard]] WriteResult setEntry(krel::string_ref name, krel::array_const_ref<unsigned char> value,
                                       const krel::optional<krel::string>& group) override;
    [[nodiscard]] WriteResult removeEntry(krel::string_ref name) override;
    [[nodiscard]] WriteResult removeGroup(krel::string_ref group) override;
    void exportData(krel::array<unsigned char>& out) override;
    [[nodiscard]] bool importData(krel::array_const_ref<unsigned char> data, bool validateOnly) override;
    void dropAll() override;

    // The file's path text (empty before the start in the registered form).
    krel::string path() const;

    // Creates the file's folder and checks the file: raises krel::runtime_exception "Key store path
    // already exists and isn't a file", "Key store path exists but can't be opened for read/write",
    // or "Key store cannot be decrypted" (the file is kept as it was), each followed by the file's
    // path and the cause. The registered form runs it from services_started.
    void checkAtStart();

    // Folders of stores encrypted under this store's keys: while one holds anything, a missing file
    // is not an empty store. Set by the registered Default store; tests set their own.
    void setKeyedFolders(krel::array<krel::string> folders);

protected:
    // The 128-byte file key: Argon2d over a built-in password with the SHA-256 of the application
    // identifier as salt. Asked once per service object, on the first use of the file.
    virtual krel::array<unsigned char> deriveFileKey();

    // Where the file key comes from, for messages ("the built-in key" here).
    virtual krel::string fileKeyOrigin();

    const krel::weak_ptr<Runtime::RuntimeInfoService>& runtimeInfo() const noexcept { return _runtime; }

    // krel::service_base
    void acquire_dependencies(const krel::service_resolver* resolver) override;
    void services_started() override;

private:
    enum class Load { loaded, failed };
    // Under the lock.
    void ensureFileKey();
    Load load(krel::array<unsigned char>& payload);
    bool save(krel::array_const_ref<unsigned char> payload);
    bool tryLegacyImage(krel::array_const_ref<unsigned char> data, krel::array<unsigned char>& payload);
    template <class Keep> WriteResult rewrite(Keep&& keep);
    // The keyed folder that holds something, or empty.
    krel::string keyedFolderInUse() const;

    krel::array<unsigned char> _fileKey; // empty until first needed; wiped on destruction
    krel::string _path;
    krel::string _failure; // why the last load failed
    krel::array<krel::string> _keyedFolders;
    krel::filesystem2::path _temporaryFolder;
    krel::weak_ptr<Filesystem::PathService> _paths;
    krel::weak_ptr<Runtime::RuntimeInfoService> _runtime;
    mutable std::mutex _lock;
};

extern template class LocalKeyStoreServiceImpl<Default>;
extern template class LocalKeyStoreServiceImpl<NoBackup>;
extern template class LocalKeyStoreServiceImpl<Backup::BackupRestore>;

} // namespace Rurezizer::Keychain
