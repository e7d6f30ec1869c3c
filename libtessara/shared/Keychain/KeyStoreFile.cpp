/*
 * Converts between key-store entries and their serialized bytes, wiping the buffers it replaces
 * because they hold secrets. decode runs one Reader over the payload and decodeEntry runs another
 * over each entry's content; both report damage through the same DecodeResult, which
 * isValidPayload requires to be free of it. encode writes the layout that decode reads.
 */
#include "shared/Keychain/KeyStoreFile.h"

#include "krel_crypto_bytes.h"

#include <cstdint>

namespace Rurezizer::Keychain::KeyStoreFile {

namespace {

enum WireType : std::uint32_t { varint = 0, fixed64 = 1, lengthDelimited = 2, fixed32 = 5 };

// A cursor over one message; every read either succeeds or leaves the message ended.
class Reader {
public:
    explicit Reader(krel::array_const_ref<unsigned char> bytes) : _bytes(bytes) {}

    bool atEnd() const noexcept { return _at >= _bytes.size(); }
    // Set when the message ended at a field that could not be decoded.
    bool brokeOff() const noexcept { return _brokeOff; }

    // Seven bits per byte, lowest group first, with the high bit set on all but the last: AC 02
    // gives 0x2C + (2 << 7) = 300. Fails at the end of the bytes or when ten bytes bring no last
    // one.
    bool readVarint(std::uint64_t& value) noexcept {
        value = 0;
        for (int i = 0; i < 10; ++i) {
            if (_at >= _bytes.size())
                return false;
            const std::uint64_t byte = _bytes[_at++];
            // The tenth byte holds only the 64th bit.
            if (i == 9 && byte > 1)
                return false;
            value |= (byte & 0x7F) << (7 * i);
            if ((byte & 0x80) == 0)
                return true;
        }
        return false;
    }

    bool take(std::uint64_t count, krel::array_const_ref<unsigned char>& out) noexcept {
        const std::uint64_t left = static_cast<std::uint64_t>(_bytes.size() - _at);
        // Compared in 64 bits before narrowing: a length of 2^32 + 1 would otherwise be cut to 1
        // and accepted. Past this check the count fits the 32-bit position.
        if (count > left)
            return false;
        out = _bytes.sub(_at, static_cast<std::int32_t>(count));
        _at += static_cast<std::int32_t>(count);
        return true;
    }

    // The next field; false when the message ends here (by its bytes or by an undecodable field).
    // A length-delimited field's content is in `content`.
    bool next(std::uint64_t& field, std::uint32_t& wireType, krel::array_const_ref<unsigned char>& content) noexcept {
        if (atEnd())
            return false;
        // The end is tested first, so a message that stops between fields does not count as broken
        // off. Callers must stop at the first false, since a further call would overwrite the
        // flag.
        _brokeOff = !decodeField(field, wireType, content);
        return !_brokeOff;
    }

private:
    bool decodeField(std::uint64_t& field, std::uint32_t& wireType, krel::array_const_ref<unsigned char>& content) noexcept {
        std::uint64_t key = 0;
        if (!readVarint(key))
            return false;
        // The low three bits are the wire type, the rest the field number: 0x12 (18) is field 2,
        // type 2.
        field = key >> 3;
        wireType = static_cast<std::uint32_t>(key & 7);
        content = {};
        switch (wireType) {
        case varint: {
            std::uint64_t ignored = 0;
            return readVarint(ignored);
        }
        case fixed64: return take(8, content);
        case fixed32: return take(4, content);
        case lengthDelimited: {
            std::uint64_t length = 0;
            return readVarint(length) && take(length, content);
        }
        default: return false;
        }
    }

    krel::array_const_ref<unsigned char> _bytes;
    std::int32_t _at = 0;
    bool _brokeOff = false;
};

krel::string textOf(krel::array_const_ref<unsigned char> bytes) {
    return krel::string(krel::array_const_ref<char>(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Returns whether both a name and a value occurred; either may be empty, and the group may be
// absent. `whole` is only ever lowered, so one damaged entry marks the entire payload, even when
// the entry had its name and value before the damage and is kept.
bool decodeEntry(krel::array_const_ref<unsigned char> bytes, FileStoreEntry& entry, bool& whole) {
    Reader r(bytes);
    bool haveName = false;
    bool haveValue = false;
    std::uint64_t field = 0;
    std::uint32_t wireType = 0;
    krel::array_const_ref<unsigned char> content;
    while (r.next(field, wireType, content)) {
        if (field < 1 || field > 3)
            continue;
        if (wireType != lengthDelimited)
            return false;
        if (field == 1) {
            // A repeated field replaces the earlier one, whose bytes are wiped before the
            // assignment lets go of them.
            wipe(entry.name);
            entry.name = textOf(content);
            haveName = true;
        } else if (field == 2) {
            if (entry.group.has_value())
                wipe(entry.group.value());
            entry.group = textOf(content);
        } else {
            wipe(entry.value);
            entry.value = textOf(content);
            haveValue = true;
        }
    }
    if (r.brokeOff())
        whole = false;
    return haveName && haveValue;
}

void appendVarint(krel::array<unsigned char>& out, std::uint64_t value) {
    while (value >= 0x80) {
        // The cast keeps the low eight bits: 300 first gives 0xAC, then 300 >> 7 = 2 ends the
        // number as 0x02.
        out.push_back(static_cast<unsigned char>(value | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<unsigned char>(value));
}

void appendField(krel::array<unsigned char>& out, unsigned char key, krel::string_ref bytes) {
    // The key is written as a single byte, which holds only for field numbers up to 15.
    out.push_back(key);
    appendVarint(out, static_cast<std::uint64_t>(bytes.size()));
    out.append(krel::array_const_ref<unsigned char>(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
}

} // namespace

FileStoreEntry::FileStoreEntry(krel::string n, krel::optional<krel::string> g, krel::string v)
    : name(std::move(n)), group(std::move(g)), value(std::move(v)) {}

FileStoreEntry::~FileStoreEntry() {
    wipe(name);
    if (group.has_value())
        wipe(group.value());
    wipe(value);
}

DecodeResult decode(krel::array_const_ref<unsigned char> payload, krel::array<FileStoreEntry>& entries) {
    Reader r(payload);
    DecodeResult result;
    std::uint64_t field = 0;
    std::uint32_t wireType = 0;
    krel::array_const_ref<unsigned char> content;
    while (r.next(field, wireType, content)) {
        if (field != 1)
            continue;
        FileStoreEntry entry;
        if (wireType != lengthDelimited || !decodeEntry(content, entry, result.whole)) {
            // Entries already appended stay in the caller's array, so the result must be checked
            // before they are taken as the full store. The payload 0A 02 0A 00 stops here: its
            // entry has an empty name but no value.
            result.complete = false;
            return result;
        }
        entries.push_back(std::move(entry));
    }
    if (r.brokeOff())
        result.whole = false;
    return result;
}

bool isValidPayload(krel::array_const_ref<unsigned char> payload) {
    krel::array<FileStoreEntry> entries;
    const DecodeResult r = decode(payload, entries);
    return r.complete && r.whole;
}

void encode(krel::array_const_ref<FileStoreEntry> entries, krel::array<unsigned char>& out) {
    wipe(out);
    krel::array<unsigned char> entry;
    for (const FileStoreEntry& e : entries) {
        // Each entry is built apart because its length precedes it. Name "a" and value "b" without
        // a group give 0A 01 61 1A 01 62, written to `out` after 0A 06.
        wipe(entry);
        appendField(entry, 0x0A, e.name.view());
        if (e.group.has_value())
            appendField(entry, 0x12, e.group.value().view());
        appendField(entry, 0x1A, e.value.view());
        out.push_back(0x0A);
        appendVarint(out, static_cast<std::uint64_t>(entry.size()));
        out.append(entry.view());
    }
    wipe(entry);
}

void wipe(krel::array<unsigned char>& bytes) noexcept {
    // Overwriting must come before clear(), which sets the size that the wipe relies on to zero.
    krel::hidden::bytes::wipe(bytes.data(), static_cast<std::size_t>(bytes.size()));
    bytes.clear();
}

void wipe(krel::string& text) noexcept {
    krel::hidden::bytes::wipe(text.data(), static_cast<std::size_t>(text.size()));
    text.clear();
}

} // namespace Rurezizer::Keychain::KeyStoreFile
