// The key store on Linux. A random master secret is made once, on a true first run, and kept in the
// Secret Service when a session bus offers one then, else in a file only the user can read (0600 in a
// 0700 folder). Where it went is recorded beside it ("keystore.record" in the folder), and later runs
// look only there. Every key is derived from the secret for its use case (KeychainService.h).
//
// When the recorded place cannot give the secret (locked, dismissed, unreachable, damaged), or there
// is no record although this is not a first run (the settings file or other stores exist), getKey logs
// the reason and raises krel::optional_is_null_exception: a new secret would make every encrypted store
// unreadable, so one is never made then. Nothing in the folder or the keyring is changed by a failure.
// The secret read is kept in memory (wiped on destruction) for the rest of the run.
//
// Registered (by the SDK module) in the platform step of the ContextFree stage under the interface
// KeychainService, in its registered form: the folder is the path service's key store folder, and a
// first run is one on which the data folder holds none of the stores kept under this key store's
// keys (isFirstRunIn). Dependency of that form: Filesystem::PathService, held weakly and asked at
// the first getKey.
//
// Thread: the SDK's main thread.
#pragma once

#include "krel_array.h"
#include "krel_callback.h"
#include "krel_filesystem_path.h"
#include "krel_sequence_checker.h"
#include "krel_service_locator.h"
#include "krel_shared_ptr.h"
#include "krel_string.h"
#include "shared/Keychain/KeychainService.h"
#include "shared/Keychain/Posix/MasterSecretStore_Posix.h"

#include <memory>

namespace Rurezizer::Filesystem {
class PathService;
}

namespace Rurezizer::Keychain {

class KeychainServiceImpl_Posix final : public KeychainService, public krel::service_base {
public:
    // True when nothing of the user's data exists yet: no settings file and no encrypted stores. Asked
    // only when the folder holds no record.
    using FirstRunPredicate = krel::callback<bool()>;

    // The record and the secret file live in `folder` (the data folder's key store folder).
    KeychainServiceImpl_Posix(krel::filesystem2::path folder, FirstRunPredicate isFirstRun);
    // With the two stores given (tests put fakes in place of the Secret Service).
    KeychainServiceImpl_Posix(krel::filesystem2::path folder, FirstRunPredicate isFirstRun,
                              std::unique_ptr<posix::MasterSecretStore> secretService,
                              std::unique_ptr<posix::MasterSecretStore> file);
    // The registered form: the folder, the first-run test and the two stores come from the path
    // service at the first getKey (no key without it).
    KeychainServiceImpl_Posix();
    ~KeychainServiceImpl_Posix() override;

    static void registerService(krel::service_collection& bundle);

    // True when nothing encrypted under an earlier master secret can exist in the data folder: there
    // is no settings file (nor the temporary file of an interrupted save), and the JSON stores'
    // folders are absent or empty. Anything that cannot be looked at (a permission or I/O error, a
    // file where a folder belongs) counts as existing: a new secret would orphan it.
    static bool isFirstRunIn(Filesystem::PathService& paths);

    // KeychainService
    void getKey(krel::array<unsigned char>& key, KeyUseCase useCase) override;

    // The name of the store that holds the secret ("secret-service" or "file") once getKey has
    // succeeded; empty before.
    krel::string_ref storeName() const noexcept { return _storeName.view(); }

protected:
    // krel::service_base
    void acquire_dependencies(const krel::service_resolver* resolver) override;

private:
    [[noreturn]] void fail(krel::string_ref reason);
    // The registered form's folder and stores, from the path service.
    void bindToPathService();
    void obtainMasterSecret();
    void makeMasterSecret();
    posix::MasterSecretStore* storeNamed(krel::string_ref name);

    krel::filesystem2::path _folder;
    FirstRunPredicate _isFirstRun;
    std::unique_ptr<posix::MasterSecretStore> _secretService;
    std::unique_ptr<posix::MasterSecretStore> _file;
    krel::array<unsigned char> _masterSecret; // empty until obtained
    krel::string _storeName;
    krel::sequence_checker _sequence;
    krel::weak_ptr<Filesystem::PathService> _paths; // the registered form only
};

} // namespace Rurezizer::Keychain
