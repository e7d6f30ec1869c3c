/*
 * Keeps the master secret in one of two places behind one interface: a file in the secret's
 * folder, or an item of the Secret Service reached through libsecret. A caller asks isOffered
 * before choosing a store for a new secret, then write, and on later runs finds the store again by
 * its name and calls read. Both calls report failure by returning false with the reason in `why`,
 * and a failed read leaves the secret empty. Temporary copies of the secret made here are wiped
 * before the calls return.
 */
#include "shared/Keychain/Posix/MasterSecretStore_Posix.h"

#include "krel_crypto_bytes.h"
#include "krel_file_contents.h"
#include "krel_folder.h"
#include "krel_hex.h"
#include "shared/Runtime/Posix/SharedLibrary_Posix.h"
#include "shared/Storage/Posix/StorageFile_Posix.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <libsecret/secret.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Rurezizer::Keychain::posix {

namespace {

void setText(krel::string& out, const char* text) {
    out.assign(krel::string_ref(text, static_cast<std::int32_t>(std::strlen(text))));
}

// The bytes are overwritten before clear, because afterwards the size is zero and the wipe would
// cover nothing.
void wipe(krel::array<unsigned char>& bytes) noexcept {
    krel::hidden::bytes::wipe(bytes.data(), static_cast<std::size_t>(bytes.size()));
    bytes.clear();
}

void wipe(krel::string& text) noexcept {
    krel::hidden::bytes::wipe(text.data(), static_cast<std::size_t>(text.size()));
    text.clear();
}

// The file holds the raw secret and nothing else. Reading checks its length, and writing goes
// through a temporary file so that the final name appears only on a complete secret.
class FileStore final : public MasterSecretStore {
public:
    explicit FileStore(krel::filesystem2::path folder) : _folder(std::move(folder)) {}

    // This text goes into the key store's record and is compared with it on later runs, so
    // changing it would leave existing records naming no known store.
    krel::string_ref name() const override { return "file"; }
    bool isOffered() override { return true; }

    bool read(krel::array<unsigned char>& secret, krel::string& why) override {
        wipe(secret);
        krel::string bytes;
        const krel::string file = (_folder / "master.secret").to_string();
        const Storage::posix::ReadResult r = Storage::posix::readWholeFile(file, bytes);
        // Absence has its own text; for other failures the reason comes from the error number of
        // the read.
        if (r.outcome != Storage::posix::ReadOutcome::read) {
            setText(why, r.outcome == Storage::posix::ReadOutcome::absent ? "The master secret file is missing"
                                                                           : std::strerror(r.error));
            return false;
        }
        // Only the exact length is taken: a 32-byte secret with a newline added by an editor is 33
        // bytes and is refused. The file stays as it is, and write will not replace it either.
        if (bytes.size() != masterSecretLength) {
            wipe(bytes);
            setText(why, "The master secret file has the wrong length");
            return false;
        }
        secret.assign(krel::array_const_ref<unsigned char>(reinterpret_cast<const unsigned char*>(bytes.data()),
                                                           bytes.size()));
        wipe(bytes);
        return true;
    }

    bool write(krel::array_const_ref<unsigned char> secret, krel::string& why) override {
        (void)krel::filesystem2::create_directories(_folder);
        // The folder may have existed with a wider mode; the secret's folder is the user's alone.
        const krel::string folderText = _folder.to_string();
        // This also catches a folder that could not be created, as the result of
        // create_directories is ignored. Unlike the mode given at creation, the mode set by chmod
        // is not narrowed by the umask.
        if (::chmod(folderText.data(), 0700) != 0) {
            setText(why, std::strerror(errno));
            return false;
        }
        // The secret is never replaced: every key of the key store is bound to the one in place, so a
        // second secret written over it would leave that store unreadable for good. The bytes go to a
        // file of their own first and are linked in only when complete, which fails if a secret is
        // already there; a run killed midway leaves no half-written secret behind.
        const std::string target = std::string(folderText.data(), static_cast<std::size_t>(folderText.size())) +
                                   "/master.secret";
        // The temporary file sits in the same folder because link cannot cross file systems.
        const std::string temporary = target + ".new";
        (void)::unlink(temporary.c_str());
        // The mode counts only when the file is created, so a leftover is removed first and O_EXCL
        // insists on a new file; a leftover with a wider mode would otherwise keep it.
        const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) {
            setText(why, std::strerror(errno));
            return false;
        }
        std::size_t done = 0;
        const auto total = static_cast<std::size_t>(secret.size());
        int error = 0;
        // A write may take fewer bytes than asked: if the first takes 20 of 32, the next starts at
        // offset 20 and asks for 12. An interrupted call is tried again.
        while (done < total && error == 0) {
            const ssize_t n = ::write(fd, secret.data() + done, total - done);
            if (n > 0)
                done += static_cast<std::size_t>(n);
            else if (n < 0 && errno != EINTR)
                error = errno;
        }
        // The bytes must reach the disk before link gives them their final name, or a power loss
        // could leave that name on an empty file. From here on, the first error is the one kept.
        if (error == 0 && ::fsync(fd) != 0)
            error = errno;
        // close stands first in the condition so that the descriptor is released even after an
        // earlier error.
        if (::close(fd) != 0 && error == 0)
            error = errno;
        // rename would silently replace a secret already in place; link fails with EEXIST instead.
        if (error == 0 && ::link(temporary.c_str(), target.c_str()) != 0)
            error = errno;
        (void)::unlink(temporary.c_str());
        if (error != 0) {
            setText(why, error == EEXIST ? "The master secret file already exists" : std::strerror(error));
            return false;
        }
        // Syncing the folder makes the new name itself last through a crash. A failure here is not
        // reported, as the complete secret is already in place.
        const int folderFd = ::open(folderText.data(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (folderFd >= 0) {
            (void)::fsync(folderFd);
            ::close(folderFd);
        }
        return true;
    }

private:
    krel::filesystem2::path _folder;
};

// The zeroed attributes after the second one end the list for libsecret. With SECRET_SCHEMA_NONE
// the schema's name takes part in matching, so changing it, or an attribute's name, would hide
// items stored earlier.
SecretSchema makeSchema() {
    SecretSchema s{};
    s.name = "org.rurezizer.Softphone.MasterSecret";
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0].name = "application";
    s.attributes[0].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    s.attributes[1].name = "store";
    s.attributes[1].type = SECRET_SCHEMA_ATTRIBUTE_STRING;
    return s;
}

// libsecret gets a pointer, so the schema is a static built on first use that stays in place
// afterwards.
const SecretSchema* schema() {
    static const SecretSchema s = makeSchema();
    return &s;
}

// Part of what an item is looked up by: a changed value would no longer find the stored secret.
constexpr const char* applicationId = "rurezizer-softphone";

// libsecret and the GLib under it come with the first use of the Secret Service, not with the program:
// a user of the file store never loads them. g_error_free is GLib's, found through libsecret's own
// dependencies.
#define LIBSECRET_FUNCTIONS(X)                                                                                 \
    X(secret_password_lookup_sync) X(secret_password_store_sync) X(secret_password_free) X(g_error_free)

// A function called through this table must be named in LIBSECRET_FUNCTIONS.
struct SecretFunctions {
    static constexpr const char* soname = "libsecret-1.so.0";
    RUREZIZER_SHARED_LIBRARY_TABLE(LIBSECRET_FUNCTIONS)
};

const SecretFunctions* secretLibrary(krel::string& why) {
    const SecretFunctions* functions = Runtime::posix::functionTable<SecretFunctions>();
    if (functions == nullptr)
        setText(why, "The Secret Service library (libsecret) could not be loaded");
    return functions;
}

// Looks only for signs of a session bus and does not connect. With XDG_RUNTIME_DIR set to
// /run/user/1000, a socket at /run/user/1000/bus is enough. A true result therefore does not
// promise that the Secret Service answers, and write can still fail.
bool sessionBusAddressKnown() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address != nullptr && address[0] != '\0')
        return true;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime == nullptr || runtime[0] == '\0')
        return false;
    struct stat info {};
    const std::string socket = std::string(runtime) + "/bus";
    return ::stat(socket.c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

// Keeps the secret as hexadecimal text in one item, found by the application and store attributes.
class SecretServiceStore final : public MasterSecretStore {
public:
    // The folder's path serves only as the item's store attribute, which gives each folder its own
    // item. It must be spelled the same on later runs, and nothing is read from or written to it.
    explicit SecretServiceStore(krel::filesystem2::path folder) : _store(folder.to_string()) {}

    krel::string_ref name() const override { return "secret-service"; }
    bool isOffered() override { return sessionBusAddressKnown(); }

    bool read(krel::array<unsigned char>& secret, krel::string& why) override {
        wipe(secret);
        // Checked before the library is asked for, so a run without a session bus does not load
        // libsecret here.
        if (!sessionBusAddressKnown()) {
            setText(why, "No session bus to reach the Secret Service");
            return false;
        }
        const SecretFunctions* library = secretLibrary(why);
        if (library == nullptr)
            return false;
        GError* error = nullptr;
        // The attributes are name and value pairs ended by a null pointer, and both pairs must
        // match those given in write. The call blocks until the service answers, which can include
        // a prompt to unlock the keyring.
        gchar* text = library->secret_password_lookup_sync(schema(), nullptr, &error, "application", applicationId,
                                                          "store", _store.data(), nullptr);
        if (error != nullptr) {
            setText(why, error->message);
            library->g_error_free(error);
            if (text != nullptr)
                library->secret_password_free(text);
            return false;
        }
        if (text == nullptr) {
            // A locked item that the user declined to unlock looks the same as a missing one.
            setText(why, "The Secret Service has no unlocked master secret");
            return false;
        }
        // A 32-byte secret is 64 digits. The decoder's result must also equal the text's length,
        // so text that is not hexadecimal throughout is refused.
        const std::size_t length = std::strlen(text);
        krel::string decoded;
        const bool ok = length == 2 * masterSecretLength &&
                        krel::hex::append_decoded(decoded, krel::string_ref(text, static_cast<std::int32_t>(length))) ==
                            static_cast<std::int32_t>(length) &&
                        decoded.size() == masterSecretLength;
        // secret_password_free clears the memory before releasing it, which a plain free would not
        // do.
        library->secret_password_free(text);
        if (!ok) {
            wipe(decoded);
            setText(why, "The Secret Service item is not a master secret");
            return false;
        }
        secret.assign(krel::array_const_ref<unsigned char>(reinterpret_cast<const unsigned char*>(decoded.data()),
                                                           decoded.size()));
        wipe(decoded);
        return true;
    }

    bool write(krel::array_const_ref<unsigned char> secret, krel::string& why) override {
        if (!sessionBusAddressKnown()) {
            setText(why, "No session bus to reach the Secret Service");
            return false;
        }
        const SecretFunctions* library = secretLibrary(why);
        if (library == nullptr)
            return false;
        // libsecret takes zero-terminated text, and a random secret may contain a zero byte that
        // would cut it short; as hexadecimal, the bytes 0x00 0x12 become "0012".
        krel::string text;
        krel::hex::append_encoded(text, secret, true);
        GError* error = nullptr;
        const gboolean stored = library->secret_password_store_sync(
            schema(), SECRET_COLLECTION_DEFAULT, "Softphone master secret", text.data(), nullptr, &error, "application",
            applicationId, "store", _store.data(), nullptr);
        // Wiped before the outcome is looked at, so that the failure returns are covered too.
        wipe(text);
        if (error != nullptr) {
            setText(why, error->message);
            library->g_error_free(error);
            return false;
        }
        // The call can report failure without setting an error, so the result is checked as well.
        if (!stored) {
            setText(why, "The Secret Service did not keep the master secret");
            return false;
        }
        return true;
    }

private:
    krel::string _store;
};

} // namespace

std::unique_ptr<MasterSecretStore> makeFileStore(krel::filesystem2::path folder) {
    return std::make_unique<FileStore>(std::move(folder));
}

// The folder given here may differ from the file store's: the registered service passes the
// earlier folder's path, under which the item was stored, while its files live in the new one.
std::unique_ptr<MasterSecretStore> makeSecretServiceStore(krel::filesystem2::path folder) {
    return std::make_unique<SecretServiceStore>(std::move(folder));
}

} // namespace Rurezizer::Keychain::posix
