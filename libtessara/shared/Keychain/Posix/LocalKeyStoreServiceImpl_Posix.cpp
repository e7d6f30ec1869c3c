/*
 * Binds keys to the machine, the application and the user by running the TLS PRF over a secret
 * built from the three, with a label that sets keys for different purposes apart. deriveKey
 * collects the inputs from the runtime info and master secret services and hands them to
 * deriveMachineBoundKey; deriveFileKey takes the same path with the master-key label. Nothing
 * random is added, so equal inputs give equal bytes on a later run, and a change to the secret's
 * layout, a label or a length makes data kept under the old key unreadable.
 */
#include "shared/Keychain/Posix/LocalKeyStoreServiceImpl_Posix.h"

#include "krel_crypto_bytes.h"
#include "krel_exception.h"
#include "krel_protocol_tls_prf.h"

#include <cstring>
#include "shared/Keychain/Posix/MasterSecretService_Posix.h"
#include "shared/Runtime/RuntimeInfoService.h"

namespace Rurezizer::Keychain {

namespace {

// 'a' gives 0x61 - 0x57 = 10 and '7' gives 7. The signed cast sends bytes from 0x80 up to the
// second branch whether or not plain char is signed, and the caller keeps only the low eight bits,
// so a wrapped result does not depend on the platform.
unsigned digitOf(char c) {
    // Lower-case hexadecimal reads correctly; any other character still gives a fixed value.
    return static_cast<signed char>(c) > '9' ? static_cast<unsigned>(c - 0x57) : static_cast<unsigned>(c - 0x30);
}

} // namespace

void posix::deriveMachineBoundKey(krel::array_ref<unsigned char> buffer, krel::array_const_ref<char> label,
                                  krel::string_ref machineId, krel::string_ref applicationId,
                                  krel::array_const_ref<unsigned char> masterSecret) {
    if (buffer.empty())
        return;
    // An empty identifier would also make the modulo in the mixing loop divide by zero.
    if (applicationId.empty())
        throw krel::runtime_exception("The application identifier is empty");
    // Two digits make one of the 16 machine bytes, for example "7f" gives 16 * 7 + 15 = 127;
    // characters past the 32nd are not read.
    if (machineId.size() < 32)
        throw krel::runtime_exception("The machine identifier is too short");
    if (masterSecret.empty())
        krel::throw_optional_is_null(KREL_LOCATION);
    unsigned char machine[16];
    for (int i = 0; i < 16; ++i)
        machine[i] = static_cast<unsigned char>(16 * digitOf(machineId[2 * i]) + digitOf(machineId[2 * i + 1]));
    // A 16-byte buffer with a 32-byte master secret gives 48 bytes: 16 of mixed identifiers, then
    // the master secret whole.
    krel::array<unsigned char> secret;
    secret.resize(buffer.size() + masterSecret.size());
    // Both identifiers repeat to fill the buffer's length: with a 10-character application
    // identifier, byte 25 is character 5 XOR machine byte 9.
    for (std::int32_t i = 0; i < buffer.size(); ++i)
        secret[i] = static_cast<unsigned char>(applicationId[i % applicationId.size()]) ^ machine[i % 16];
    std::memcpy(secret.data() + buffer.size(), masterSecret.data(), static_cast<std::size_t>(masterSecret.size()));
    krel::hidden::bytes::wipe(machine, sizeof machine);
    {
        // The block ends the PRF object's life before the secret it was given is wiped.
        krel::protocol::tls::prf::prf_<krel::hash::sha256::computer_optimized> prf(
            secret.view(),
            krel::array_const_ref<unsigned char>(reinterpret_cast<const unsigned char*>(label.data()), label.size()), {},
            {});
        prf.generate(buffer);
    }
    krel::hidden::bytes::wipe(secret.data(), static_cast<std::size_t>(secret.size()));
}

template <class Tag> LocalKeyStoreServiceImpl_Posix<Tag>::LocalKeyStoreServiceImpl_Posix() = default;

template <class Tag>
LocalKeyStoreServiceImpl_Posix<Tag>::LocalKeyStoreServiceImpl_Posix(
    krel::filesystem2::path file, krel::filesystem2::path temporaryFolder,
    krel::weak_ptr<Runtime::RuntimeInfoService> runtime, krel::weak_ptr<posix::MasterSecretService> masterSecret)
    : LocalKeyStoreServiceImpl<Tag>(std::move(file), std::move(temporaryFolder), std::move(runtime)),
      _masterSecret(std::move(masterSecret)) {}

template <class Tag> LocalKeyStoreServiceImpl_Posix<Tag>::~LocalKeyStoreServiceImpl_Posix() = default;

template <class Tag> void LocalKeyStoreServiceImpl_Posix<Tag>::registerService(krel::service_collection& bundle) {
    bundle.register_service(
        krel::service_definition::make<LocalKeyStoreServiceImpl_Posix<Tag>, KeyStoreService<Tag>,
                                       KeyStoreService_Posix<Tag>>([] {
            return krel::shared_ptr<krel::service_base>(krel::make_shared<LocalKeyStoreServiceImpl_Posix<Tag>>());
        }));
}

template <class Tag>
void LocalKeyStoreServiceImpl_Posix<Tag>::acquire_dependencies(const krel::service_resolver* resolver) {
    LocalKeyStoreServiceImpl<Tag>::acquire_dependencies(resolver);
    _masterSecret = resolver->resolve<posix::MasterSecretService>();
}

template <class Tag>
krel::array_ref<unsigned char> LocalKeyStoreServiceImpl_Posix<Tag>::deriveKey(krel::array_ref<unsigned char> buffer,
                                                                             krel::array_const_ref<char> label) {
    // The base class depends on Tag, so without this-> the compiler would not look for runtimeInfo
    // there.
    const krel::shared_ptr<Runtime::RuntimeInfoService> runtime = this->runtimeInfo().lock();
    const krel::shared_ptr<posix::MasterSecretService> master = _masterSecret.lock();
    if (!runtime || !master)
        krel::throw_optional_is_null(KREL_LOCATION);
    krel::string machine = runtime->machineId();
    krel::string application = runtime->applicationId();
    posix::deriveMachineBoundKey(buffer, label, machine.view(), application.view(), master->masterSecret());
    krel::hidden::bytes::wipe(machine.data(), static_cast<std::size_t>(machine.size()));
    krel::hidden::bytes::wipe(application.data(), static_cast<std::size_t>(application.size()));
    return buffer;
}

template <class Tag> krel::array<unsigned char> LocalKeyStoreServiceImpl_Posix<Tag>::deriveFileKey() {
    krel::array<unsigned char> key;
    key.resize(128);
    deriveKey(key.mutable_view(), krel::array_const_ref<char>(masterKeyLabel, sizeof masterKeyLabel - 1));
    return key;
}

// Does not raise when the service is gone, unlike deriveKey, since the text needs no key. Until
// masterSecret has succeeded, describeStore names the secret's folder.
template <class Tag> krel::string LocalKeyStoreServiceImpl_Posix<Tag>::fileKeyOrigin() {
    const krel::shared_ptr<posix::MasterSecretService> master = _masterSecret.lock();
    krel::string text("the master secret of ");
    text.append(master ? master->describeStore().view() : krel::string_ref("no master secret service"));
    return text;
}

// The member bodies are visible only here and the header declares these instantiations extern, so
// a further tag needs a line in both places.
template class LocalKeyStoreServiceImpl_Posix<Default>;
template class LocalKeyStoreServiceImpl_Posix<NoBackup>;

} // namespace Rurezizer::Keychain
