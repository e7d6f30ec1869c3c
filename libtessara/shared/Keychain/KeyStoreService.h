// Named secrets kept in one encrypted key-store file per tag. Each entry has a name, an optional
// group and a value; every operation reads the whole file and every change rewrites it.
//
// Thread: any; the operations of one store are serialised.
#pragma once

#include "krel_array.h"
#include "krel_optional.h"
#include "krel_string.h"
#include "shared/Keychain/KeychainService.h"

#include <cstdint>

namespace Rurezizer::Keychain {

// The SDK's key store ("_key_store"), exported to and imported from backups.
struct Default {};
// Keys that never leave the machine ("_key_store.nobackup").
struct NoBackup {};

} // namespace Rurezizer::Keychain

namespace Rurezizer::Backup {
// The backup passphrase's store ("_key_store.backuprestore").
struct BackupRestore {};
} // namespace Rurezizer::Backup

namespace Rurezizer::Keychain {

struct FindResult {
    enum class Kind : std::uint8_t {
        Found = 0,
        NotFound = 1,
        EmptyName = 2,
        // The file exists but cannot be read or decrypted; nothing is known about the entry.
        LoadFailure = 3,
    };
    Kind kind = Kind::NotFound;
    Key value;                         // Found only
    krel::optional<krel::string> group; // Found only
    krel::string reason;                // LoadFailure only: the file and the cause
};

enum class WriteResult : std::uint8_t {
    Ok = 0,
    EmptyName = 1,
    StorageFailure = 2,
};

template <class Tag> class KeyStoreService {
public:
    virtual ~KeyStoreService() = default;

    // The first entry of that name.
    virtual FindResult findEntry(krel::string_ref name) = 0;
    // Replaces every entry of that name by one new entry in the place of the first, or appends it.
    [[nodiscard]] virtual WriteResult setEntry(krel::string_ref name, krel::array_const_ref<unsigned char> value,
                                               const krel::optional<krel::string>& group) = 0;
    // Removes every entry of that name; Ok also when there was none.
    [[nodiscard]] virtual WriteResult removeEntry(krel::string_ref name) = 0;
    // Removes every entry whose group is present and equal.
    [[nodiscard]] virtual WriteResult removeGroup(krel::string_ref group) = 0;
    // Replaces `out` (wiping what it held) with the decrypted payload; empty when it cannot be read.
    virtual void exportData(krel::array<unsigned char>& out) = 0;
    // Takes a plain payload (or an encrypted key-store file of this store, as older backups held it)
    // as the whole store unless `validateOnly`; false, with the store unchanged, when it is neither.
    [[nodiscard]] virtual bool importData(krel::array_const_ref<unsigned char> data, bool validateOnly) = 0;
    // Deletes the key-store file, and every entry with it.
    virtual void dropAll() = 0;

protected:
    KeyStoreService() = default;
};

} // namespace Rurezizer::Keychain
