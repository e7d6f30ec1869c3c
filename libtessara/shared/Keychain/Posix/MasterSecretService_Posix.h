// The user's master secret on Linux, to which every key of the key chain and the key stores is bound.
// A random secret is made once, on a true first run, and kept in the Secret Service when a session
// bus offers one then, else in a file only the user can read (0600 in a 0700 folder). Where it went is
// recorded beside it ("keystore.record" in the folder), and later runs look only there.
//
// When the recorded place cannot give the secret (locked, dismissed, unreachable, damaged), or there
// is no record although this is not a first run (the settings file or other stores exist),
// masterSecret logs the reason and raises MasterSecretUnavailableException (a
// krel::optional_is_null_exception whose message names the file or store and the reason): a new
// secret would make every encrypted store unreadable, so one is never made then. A secret file is
// written once and never replaced; a first run that finds one left by a run killed before its record
// takes it over. Nothing in the folder or the keyring is
// changed by a failure. The secret read is kept in memory (wiped on destruction) for the rest of the
// run.
//
// Registered (by the SDK module) in the platform step of the ContextFree stage under itself, in its
// registered form: the folder is "_key_store.master" in the data folder (a folder "_key_store" of an
// earlier layout is moved there once; the key-store file now has that name), the Secret Service item
// keeps the name it had, and a first run is one on which the data folder holds none of the stores
// kept under the secret's keys (isFirstRunIn). Dependency of that form: Filesystem::PathService,
// held weakly and asked at the first masterSecret.
//
// The registered form holds the profile's lock (ProfileLock_Posix.h) on the data folder from its
// start, before it looks at or makes anything, for as long as it lives (the life of the SDK's
// ContextFree stage, and so of every context on it): a second process on the same profile fails its
// start with the lock's error instead of making a second master secret on a first run, or writing
// over the first process's files later.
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
#include "krel_exception.h"
#include "shared/Keychain/Posix/MasterSecretStore_Posix.h"
#include "shared/Keychain/Posix/ProfileLock_Posix.h"

#include <memory>

namespace Rurezizer::Filesystem {
class PathService;
}

namespace Rurezizer::Keychain::posix {

// No master secret could be had; the message says where it was looked for and why it failed.
class MasterSecretUnavailableException final : public krel::optional_is_null_exception {
public:
    explicit MasterSecretUnavailableException(krel::string text) : _text(std::move(text)) {}
    void message(krel::string& out) const override { out.append(_text.view()); }

private:
    krel::string _text;
};

class MasterSecretService final : public krel::service_base {
public:
    // True when nothing of the user's data exists yet: no settings file and no encrypted stores. Asked
    // only when the folder holds no record.
    using FirstRunPredicate = krel::callback<bool()>;

    // The record and the secret file live in `folder` (the data folder's key store folder).
    MasterSecretService(krel::filesystem2::path folder, FirstRunPredicate isFirstRun);
    // With the two stores given (tests put fakes in place of the Secret Service).
    MasterSecretService(krel::filesystem2::path folder, FirstRunPredicate isFirstRun,
                              std::unique_ptr<MasterSecretStore> secretService,
                              std::unique_ptr<MasterSecretStore> file);
    // The registered form: the folder, the first-run test and the two stores come from the path
    // service at the first masterSecret (no secret without it).
    MasterSecretService();
    ~MasterSecretService() override;

    static void registerService(krel::service_collection& bundle);

    // True when nothing encrypted under an earlier master secret can exist in the data folder: there
    // is no settings file (nor the temporary file of an interrupted save), and the JSON stores'
    // folders are absent or empty. Anything that cannot be looked at (a permission or I/O error, a
    // file where a folder belongs) counts as existing: a new secret would orphan it.
    static bool isFirstRunIn(Filesystem::PathService& paths);

    // The secret (32 bytes), valid for the service's life; raises MasterSecretUnavailableException
    // when it cannot be had (see above).
    krel::array_const_ref<unsigned char> masterSecret();

    // The name of the store that holds the secret ("secret-service" or "file") once masterSecret
    // has succeeded; empty before.
    krel::string_ref storeName() const noexcept { return _storeName.view(); }

    // Where the secret is kept, for messages: the secret file's path or the Secret Service, once
    // masterSecret has succeeded; the secret's folder before.
    krel::string describeStore() const;

protected:
    // krel::service_base
    void acquire_dependencies(const krel::service_resolver* resolver) override;
    // The registered form takes its folder (moving an earlier layout's) before the key stores, which
    // depend on it, look at the key-store file's name.
    void services_started() override;

private:
    // `where`: the file or store the failure concerns (the folder when empty).
    [[noreturn]] void fail(krel::string_ref reason, krel::string_ref where = {});
    // The registered form's folder and stores, from the path service.
    void bindToPathService();
    void obtainMasterSecret();
    void makeMasterSecret();
    MasterSecretStore* storeNamed(krel::string_ref name);

    krel::filesystem2::path _folder;
    FirstRunPredicate _isFirstRun;
    std::unique_ptr<MasterSecretStore> _secretService;
    std::unique_ptr<MasterSecretStore> _file;
    krel::array<unsigned char> _masterSecret; // empty until obtained
    krel::string _storeName;
    krel::sequence_checker _sequence;
    krel::weak_ptr<Filesystem::PathService> _paths; // the registered form only
    ProfileLock _profileLock;                       // the registered form only
};

} // namespace Rurezizer::Keychain::posix
