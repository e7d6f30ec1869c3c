// The ZRTP retained secrets of this installation, kept across restarts: our own ZID and, per peer
// ZID, one cache entry, in an XML document encrypted with AES-128-GCM under a key from the key store
// and written to "zrtpCache.sxml" in the data folder after every change to its persistent part.
// Entries saved as temporary live in a second, memory-only list until they are committed.
//
// File image: ciphertext (as long as the XML text) || GCM tag (16 bytes) || IV (12 bytes), no
// additional data. The XML root "ZrtpCache" carries "Zid" (Base64 of our 12-byte ZID); each child
// "Entry" carries "Zid", "Name", "ExpiresUnixTimestamp", "Flags", "CreatedUnixTimestamp" and, for each
// of the flag bits 0..3 that is set, "Rs1", "Rs2", "Aux" or "Pbx" (Base64 of 32 bytes).
//
// A file that is there but cannot be read is never overwritten and never lost: without the key (a key
// store that cannot answer right now) the cache keeps to memory and writes nothing for the rest of the
// process; with the key, a file that does not decrypt or parse is moved aside (the first free of
// "zrtpCache.sxml.unreadable", ".unreadable.1", ...) before a new cache is started, and when it cannot
// be moved nothing is written either.
//
// Thread: one at a time (the engine's calls arrive through the session layer's locked cache); the
// process-wide accessor is safe to call from any thread.
#pragma once

#include "Rtp_NetworkZrtp.h"

#include "krel_array.h"
#include "krel_shared_ptr.h"
#include "krel_string.h"
#include "krel_xml_tree.h"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>

namespace Rurezizer::Keychain {
struct Default;
template <class Tag> class KeyStoreService_Posix;
} // namespace Rurezizer::Keychain

namespace Rtp::Bridge::Zrtp::Platform {

using FileKey = std::array<unsigned char, 16>;
// Fills the file key; false when it cannot be had now (the cache then writes nothing).
using KeySource = std::function<bool(FileKey& key)>;
// Unix time in seconds, for the creation stamp of new entries.
using UnixClock = std::function<std::int64_t()>;

inline constexpr char cacheFileName[] = "zrtpCache.sxml";
// The key store's label of the file key; part of every key derived with it, so it never changes.
inline constexpr char cacheKeyLabel[] = "ZRTP Cache";

// The key of `cacheKeyLabel` from the store, derived anew on each call. False, with an Error entry,
// when the store is gone or cannot derive it.
KeySource keyFromStore(krel::weak_ptr<Rurezizer::Keychain::KeyStoreService_Posix<Rurezizer::Keychain::Default>> store);

class Cache final : public ICache {
public:
    // Loads the file at once (see the header comment for what a bad file does).
    Cache(krel::string filePath, KeySource key, UnixClock clock = {});
    ~Cache() override;
    Cache(const Cache&) = delete;
    Cache& operator=(const Cache&) = delete;

    // Our ZID; false when the root's "Zid" is not Base64 of exactly 12 bytes.
    bool getOwnZid(Zid& out) const;
    // The persistent entry of the peer; false when there is none or when one of its numbers or
    // secrets does not read (the entry stays in the file).
    bool getEntry(CacheEntry& out, const Zid& peer) const;
    // Into the temporary list with `temporary`, else into the document, which is then saved.
    void putEntry(const CacheEntry& entry, const Zid& peer, bool temporary);
    // Moves the peer's temporary entry into the document, replacing a persistent one, and saves;
    // nothing when there is no temporary entry.
    void commitEntry(const Zid& peer);
    // Removes the peer from both lists; saves only when the document changed.
    void removeEntry(const Zid& peer);
    // Deletes the file, forgets every entry and our ZID and loads again, which starts a new cache
    // with a new ZID.
    void resetCache();

    // False while the cache keeps to memory because the file could not be read or moved aside.
    bool writesFile() const noexcept { return _writesFile; }
    const krel::string& filePath() const noexcept { return _path; }

    // The engine's view: our ZID, the newest entry of the peer (a temporary one before a persistent
    // one: it was saved after a cache mismatch, in this process), and saving as putEntry.
    Zid ourZid() override;
    bool loadEntry(CacheEntry& entry, const Zid& peerZid) override;
    void saveEntry(const CacheEntry& entry, const Zid& peerZid, bool memoryOnly) override;

    // The document's readers and writers, for tests and the fuzz target: the plain XML text of a
    // root, a root read back from text (false unless it is a "ZrtpCache" whose "Zid" decodes to 12
    // bytes), an entry read from an "Entry" node, one written into a node.
    static krel::string documentText(const krel::xml::tree& root);
    [[nodiscard]] static bool readDocument(krel::array_const_ref<char> text, krel::xml::tree& root);
    [[nodiscard]] static bool readEntry(const krel::xml::tree& node, CacheEntry& out);
    static void writeEntry(krel::xml::tree& node, const CacheEntry& entry, std::int64_t created);
    // The file image of a plain text (encrypted under the key with a fresh IV) and back; open is
    // false for an image shorter than 28 bytes or with a wrong tag.
    static krel::array<unsigned char> seal(krel::array_const_ref<char> text, const FileKey& key);
    [[nodiscard]] static bool open(krel::array_const_ref<unsigned char> image, const FileKey& key, krel::string& text);

private:
    void load();
    void startAfresh();
    void save();
    bool moveAside();

    krel::string _path;
    KeySource _key;
    UnixClock _clock;
    krel::xml::tree _root;
    krel::xml::tree _temporary; // its children are the temporary entries
    bool _writesFile = true;
};

// The one cache of the process, made and loaded on first use: the data folder's "zrtpCache.sxml"
// under the key store's key (Rurezizer::SdkServiceHolder). Shared so that the session layer's cache
// slot can hold it.
std::shared_ptr<Cache> processCache();

} // namespace Rtp::Bridge::Zrtp::Platform
