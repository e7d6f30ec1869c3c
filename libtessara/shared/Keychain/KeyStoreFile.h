// The payload of a key-store file: a list of named entries in the Protocol Buffers wire format.
//
//   FileStoreEntries { repeated FileStoreEntry entry = 1; }
//   FileStoreEntry   { bytes name = 1; optional bytes group = 2; bytes value = 3; }
//
// The reader takes the bytes as hostile: a field that cannot be decoded (wire type 3, 4, 6 or 7, a
// varint that runs past the end or beyond 64 bits, a length or fixed-size value that reaches past the
// end) ends the message there, as if its bytes had ended. Other field numbers are skipped. Within an
// entry the last occurrence of a field counts; fields 1, 2 and 3 must be length-delimited.
#pragma once

#include "krel_array.h"
#include "krel_optional.h"
#include "krel_string.h"

namespace Rurezizer::Keychain::KeyStoreFile {

// One secret. The bytes of all three fields are wiped when the entry is released.
struct FileStoreEntry {
    FileStoreEntry() = default;
    FileStoreEntry(krel::string name, krel::optional<krel::string> group, krel::string value);
    FileStoreEntry(const FileStoreEntry&) = default;
    FileStoreEntry(FileStoreEntry&&) noexcept = default;
    FileStoreEntry& operator=(const FileStoreEntry&) = default;
    FileStoreEntry& operator=(FileStoreEntry&&) noexcept = default;
    ~FileStoreEntry();

    krel::string name;
    krel::optional<krel::string> group;
    krel::string value;

    friend bool operator==(const FileStoreEntry& a, const FileStoreEntry& b) noexcept {
        return a.name.view() == b.name.view() && a.group.has_value() == b.group.has_value() &&
               (!a.group.has_value() || a.group.value().view() == b.group.value().view()) &&
               a.value.view() == b.value.view();
    }
};

struct DecodeResult {
    // False when reading stopped at a field 1 that is not length-delimited or does not hold an entry
    // with a name and a value; the entries before it were decoded.
    bool complete = true;
    // True when every byte belonged to a well-formed field: reading was not ended early by a field
    // that cannot be decoded.
    bool whole = true;
};

// Appends the entries of the payload, in file order, up to the first one that does not decode.
DecodeResult decode(krel::array_const_ref<unsigned char> payload, krel::array<FileStoreEntry>& entries);

// True when the bytes are a whole payload: complete, and whole. Random bytes (an encrypted image)
// nearly always end early at an undecodable field; taking them as a store with the entries before
// that point would replace every key by almost none, so they do not validate. An empty payload is a
// store with no entries.
bool isValidPayload(krel::array_const_ref<unsigned char> payload);

// Replaces `out` (wiping what it held) with the payload of the entries: each as field 1, its fields
// in the order 1, 2 (only when the group is present), 3.
void encode(krel::array_const_ref<FileStoreEntry> entries, krel::array<unsigned char>& out);

// Overwrites the bytes with zeros and empties the buffer.
void wipe(krel::array<unsigned char>& bytes) noexcept;
void wipe(krel::string& text) noexcept;

} // namespace Rurezizer::Keychain::KeyStoreFile
