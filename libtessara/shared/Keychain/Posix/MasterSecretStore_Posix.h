// The places a master secret can live on Linux: the Secret Service of the desktop session (over the
// session bus, through libsecret, which the first read or write there loads) and a file only the user
// can read (0600 in a 0700 folder).
//
// Thread: the SDK's main thread. The Secret Service calls block while the desktop asks the user to
// unlock the keyring.
#pragma once

#include "krel_array.h"
#include "krel_filesystem_path.h"
#include "krel_string.h"

#include <memory>

namespace Rurezizer::Keychain::posix {

// The length of every master secret.
inline constexpr std::int32_t masterSecretLength = 32;

class MasterSecretStore {
public:
    virtual ~MasterSecretStore() = default;

    // The text recorded for the store ("secret-service", "file").
    virtual krel::string_ref name() const = 0;
    // Whether a new secret may be put here now (a session bus to reach the Secret Service).
    virtual bool isOffered() = 0;
    // The secret; false, with `why` set and `secret` empty, when it is absent, locked, dismissed,
    // unreachable or not a secret of ours.
    virtual bool read(krel::array<unsigned char>& secret, krel::string& why) = 0;
    // Keeps the secret; false, with `why` set, when it could not be kept.
    virtual bool write(krel::array_const_ref<unsigned char> secret, krel::string& why) = 0;
};

// The file "master.secret" in the folder, which is created (0700) on the first write. The file is
// written once and never replaced: a write where one exists fails ("already exists"), and a write cut
// short leaves none.
std::unique_ptr<MasterSecretStore> makeFileStore(krel::filesystem2::path folder);

// An item of the default collection of the Secret Service, told apart from other installations by
// the path given (the data folder's "_key_store", which named the secret's folder when the item was
// first stored). Without a session bus address (DBUS_SESSION_BUS_ADDRESS, or the bus socket in
// $XDG_RUNTIME_DIR) it is not offered and every read fails without contacting anything: the
// library's fallback of starting a bus would not reach the user's keyring. Where libsecret cannot be
// loaded, every read and write fails, saying so.
std::unique_ptr<MasterSecretStore> makeSecretServiceStore(krel::filesystem2::path identity);

} // namespace Rurezizer::Keychain::posix
