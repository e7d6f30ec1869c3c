#include "shared/Storage/TypedStorage.h"

#include "krel_aes.h"
#include "krel_block_cipher_selector.h"
#include "krel_crypto_bytes.h"
#include "krel_file.h"
#include "krel_file_contents.h"
#include "krel_incident.h"
#include "krel_xml_writer.h"
#include "shared/Storage/Posix/StorageFile_Posix.h"

#include <cerrno>
#include <cstring>

namespace Rurezizer::Storage {

namespace {

using Cipher = krel::hidden::block_cipher_runtime_selector<krel::aes_x86_aes_ni, krel::aes_optimized2>;

template <class T>
void wipe(krel::array<T>& buffer) noexcept {
    krel::hidden::bytes::wipe(buffer.data(), static_cast<std::size_t>(buffer.size()) * sizeof(T));
}

// The key lives only for one encode or decode and is wiped however that ends.
class KeyBytes {
public:
    KeyBytes() = default;
    KeyBytes(const KeyBytes&) = delete;
    KeyBytes& operator=(const KeyBytes&) = delete;
    ~KeyBytes() { wipe(bytes); }
    krel::array<unsigned char> bytes;
};

} // namespace

Typed<krel::xml::tree>::Typed(krel::filesystem2::path file) : path(std::move(file)) {}

Typed<krel::xml::tree>::~Typed() = default;

void Typed<krel::xml::tree>::onLoaded(bool) {}

void Typed<krel::xml::tree>::encode(krel::string&) {}

void Typed<krel::xml::tree>::decode(krel::string&) {}

bool Typed<krel::xml::tree>::load() {
    KREL_ASSERT_SEQUENCE(_sequence);
    parseFailed = false;
    _readError = 0;
    _saveRefused = true;

    const krel::string text = path.to_string();
    krel::string bytes;
    const posix::ReadResult read = posix::readWholeFile(text, bytes);
    if (read.outcome == posix::ReadOutcome::absent) {
        loaded = true;
        onLoaded(false);
        created = true;
        _saveRefused = false;
        return true;
    }
    if (read.outcome != posix::ReadOutcome::read) {
        // Only a file that is not there may be started afresh: this one exists, so the next save must
        // not replace it with whatever the subclass built in its absence.
        _readError = read.error != 0 ? read.error : EIO;
        if (auto s = krel::incident::log_warning(KREL_LOCATION)) {
            s.message("Rurezizer::Storage::Typed::load\nThe file exists but cannot be read; it is kept and "
                      "will not be saved over");
            s.add_field("Path", text);
            s.add_field("Errno", _readError);
        }
        return loaded;
    }

    decode(bytes);
    // Values are leaf texts: a password or header ending in a space must come back with it.
    const bool parsed = tree.parse_keeping_leaf_text(bytes);
    wipe(bytes);
    if (!parsed) {
        parseFailed = true;
        return loaded;
    }
    loaded = true;
    onLoaded(true);
    created = false;
    _saveRefused = false;
    return true;
}

bool Typed<krel::xml::tree>::save() {
    KREL_ASSERT_SEQUENCE(_sequence);
    if (_saveRefused)
        return false;
    krel::string text = krel::xml::to_string(tree);
    krel::string bytes(text.view());
    wipe(text);
    try {
        encode(bytes);
    } catch (...) {
        wipe(bytes);
        throw;
    }
    // The settings pass saves after every marked change, and at each start; a file that holds these
    // very bytes (the encryption is deterministic) needs no replacing, and skipping it saves the
    // replace's syncs.
    const krel::string target = path.to_string();
    if (posix::holdsExactly(target.view(), bytes.view())) {
        wipe(bytes);
        return true;
    }
    errno = 0;
    const bool written = krel::file_contents::atomic_save(
        target,
        krel::array_const_ref<unsigned char>(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
    const int error = errno;
    wipe(bytes);
    if (!written) {
        if (auto s = krel::incident::log_warning(KREL_LOCATION)) {
            s.message("Rurezizer::Storage::Typed::save\nThe file could not be written; it is as it was");
            s.add_field("Path", target.view());
            s.add_field("Errno", error);
            s.add_field("Reason", krel::string_ref(error != 0 ? std::strerror(error) : "unknown"));
        }
    }
    return written;
}

bool Typed<krel::xml::tree>::remove() {
    KREL_ASSERT_SEQUENCE(_sequence);
    return krel::filesystem2::delete_file(path.to_string()) == krel::filesystem2::delete_result::success;
}

void Typed<krel::xml::tree>::setTree(krel::xml::tree&& document) {
    KREL_ASSERT_SEQUENCE(_sequence);
    tree = std::move(document);
    loaded = true;
    _saveRefused = false;
}

void Typed<krel::xml::tree>::Aes::encode(krel::string& bytes) {
    KeyBytes key;
    encryptionKey(key.bytes);
    const Cipher::encryptor cipher(key.bytes.data(), static_cast<std::size_t>(key.bytes.size()));
    // A text already of whole blocks gets no padding block at all: readers of the existing files
    // expect exactly that.
    const std::int32_t pad = (16 - bytes.size() % 16) % 16;
    for (std::int32_t i = 0; i < pad; ++i)
        bytes.push_back(' ');
    cipher.encrypt_in_place(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<std::size_t>(bytes.size()));
}

void Typed<krel::xml::tree>::Aes::decode(krel::string& bytes) {
    KeyBytes key;
    encryptionKey(key.bytes);
    const Cipher::decryptor cipher(key.bytes.data(), static_cast<std::size_t>(key.bytes.size()));
    const std::int32_t whole = bytes.size() / 16 * 16;
    cipher.decrypt_in_place(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<std::size_t>(whole));
}

} // namespace Rurezizer::Storage
