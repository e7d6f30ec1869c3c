// The local key store on Linux: the shared store whose file key is deriveKey's with the master-key
// label, so the file opens only for this user, on this machine, for this application.
//
// Registered by the SDK module (ContextFree stage, platform step) for Default under
// KeyStoreService<Default> and KeyStoreService_Posix<Default>, and for NoBackup under
// KeyStoreService<NoBackup> and KeyStoreService_Posix<NoBackup> (the no-backup store holds
// provisioning keys, which a key from public values alone would not protect). Depends on what the
// shared store does, and on posix::MasterSecretService (weakly held).
//
// Thread: any.
#pragma once

#include "krel_shared_ptr.h"
#include "shared/Keychain/LocalKeyStoreServiceImpl.h"
#include "shared/Keychain/Posix/KeyStoreService_Posix.h"

namespace Rurezizer::Keychain {

namespace posix {
class MasterSecretService;
}

template <class Tag>
class LocalKeyStoreServiceImpl_Posix final : public KeyStoreService_Posix<Tag>, public LocalKeyStoreServiceImpl<Tag> {
public:
    LocalKeyStoreServiceImpl_Posix();
    // A store in the given file (tests, tools).
    LocalKeyStoreServiceImpl_Posix(krel::filesystem2::path file, krel::filesystem2::path temporaryFolder,
                                   krel::weak_ptr<Runtime::RuntimeInfoService> runtime,
                                   krel::weak_ptr<posix::MasterSecretService> masterSecret);
    ~LocalKeyStoreServiceImpl_Posix() override;

    static void registerService(krel::service_collection& bundle);

    // KeyStoreService_Posix
    krel::array_ref<unsigned char> deriveKey(krel::array_ref<unsigned char> buffer,
                                             krel::array_const_ref<char> label) override;

protected:
    // LocalKeyStoreServiceImpl
    krel::array<unsigned char> deriveFileKey() override;
    krel::string fileKeyOrigin() override;

    // krel::service_base
    void acquire_dependencies(const krel::service_resolver* resolver) override;

private:
    krel::weak_ptr<posix::MasterSecretService> _masterSecret;
};

extern template class LocalKeyStoreServiceImpl_Posix<Default>;
extern template class LocalKeyStoreServiceImpl_Posix<NoBackup>;

} // namespace Rurezizer::Keychain
