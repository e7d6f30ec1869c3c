/*
 * Keeps the ZRTP identity and the secrets shared with each peer in an XML tree, stored as one
 * AES-GCM sealed file. The constructor loads that file or starts a new identity, and each lasting
 * change rewrites the whole of it through save. A second tree holds entries that live in memory
 * only until commitEntry moves them into the first. The file key is fetched for each load and save
 * and wiped after use; where it is missing at load, or an unreadable file cannot be moved away,
 * the cache works on in memory and leaves the file alone.
 */
#include "Posix/RTP/ZrtpCache.h"

#include "krel_base64.h"
#include "krel_block_cipher_mode_of_operation_aead_selector.h"
#include "krel_crypto_bytes.h"
#include "krel_exception.h"
#include "krel_file.h"
#include "krel_file_contents.h"
#include "krel_incident.h"
#include "krel_random_fortuna.h"
#include "krel_xml_writer.h"
#include "shared/Filesystem/PlatformPaths.h"
#include "shared/Keychain/Posix/KeyStoreService_Posix.h"
#include "shared/SdkServiceHolder.h"

#include <charconv>
#include <cstring>
#include <ctime>
#include <string>
#include <sys/stat.h>
#include <utility>

namespace Rtp::Bridge::Zrtp::Platform {

namespace {

using Gcm = krel::block_cipher_mode_of_operation::aead::hidden::runtime_selector;

// The sealed file is the encrypted text, then the tag, then the IV, so it is 28 bytes longer than
// the text. seal and open both count on these sizes, and changing one makes existing files
// unreadable.
constexpr std::int32_t tagSize = 16;
constexpr std::int32_t ivSize = 12;

// These names are part of the file format: with another root name, readDocument turns down the
// files already written.
constexpr char rootName[] = "ZrtpCache";
constexpr char entryName[] = "Entry";
constexpr char zidName[] = "Zid";

// Ties a flag bit to the attribute and the member that hold its secret. Reading and writing both
// walk the table below, so a secret added there is handled the same way in both directions.
struct SecretField {
    std::uint32_t bit;
    const char* name;
    std::array<unsigned char, 32> CacheEntry::*member;
};
constexpr SecretField secretFields[] = {
    {CacheEntry::Rs1Valid, "Rs1", &CacheEntry::rs1},
    {CacheEntry::Rs2Valid, "Rs2", &CacheEntry::rs2},
    {CacheEntry::AuxValid, "Aux", &CacheEntry::aux},
    {CacheEntry::PbxPresent, "Pbx", &CacheEntry::pbx},
};

krel::array_const_ref<char> chars(const char* text) {
    return krel::array_const_ref<char>(text);
}

krel::stable_array<char> stable(krel::array_const_ref<char> text) {
    return krel::stable_array<char>(text);
}

krel::string base64Of(krel::array_const_ref<unsigned char> bytes) {
    krel::string out;
    krel::base64::append_encoded(out, bytes);
    return out;
}

// The text form of a ZID serves as the key of an entry. Entries are found by comparing this text,
// so they must be written with the same encoding.
krel::string zidText(const Zid& zid) {
    return base64Of(krel::array_const_ref<unsigned char>(zid.data(), static_cast<std::int32_t>(zid.size())));
}

// Base64 of exactly `size` bytes into `out`; the scratch copy is wiped either way.
bool decodeExactly(krel::array_const_ref<char> text, unsigned char* out, std::int32_t size) {
    krel::array<unsigned char> bytes;
    // Both the amount of text consumed and the decoded length must match; `out` is written only
    // then, so a failed call leaves it as it was.
    const bool ok = krel::base64::append_decoded_bytes(bytes, text) == text.size() && bytes.size() == size;
    if (ok)
        std::memcpy(out, bytes.data(), static_cast<std::size_t>(size));
    if (!bytes.empty())
        krel::hidden::bytes::wipe(bytes.data(), static_cast<std::size_t>(bytes.size()));
    return ok;
}

// Accepts a number only if it fills the whole text: "12" passes, while "12x", " 12", an empty text
// and a value too large for T fail. `out` keeps its old value on failure, which putEntry relies
// on.
template <class T> bool parseWhole(krel::array_const_ref<char> text, T& out) {
    if (text.empty())
        return false;
    const char* end = text.data() + text.size();
    T value{};
    const auto [at, error] = std::from_chars(text.data(), end, value);
    if (error != std::errc() || at != end)
        return false;
    out = value;
    return true;
}

void setNumber(krel::xml::tree& node, const char* name, std::int64_t value) {
    const std::string text = std::to_string(value);
    node.attributes.set(stable(chars(name)),
                        stable(krel::array_const_ref<char>(text.data(), static_cast<std::int32_t>(text.size()))));
}

// Works on either tree and gives the index of the first entry whose ZID text matches, or -1. The
// index holds only until nodes are added or removed.
std::int32_t findEntry(const krel::xml::tree& list, const Zid& peer) {
    const krel::string key = zidText(peer);
    for (std::int32_t i = list.find_node_index(chars(entryName)); i >= 0;
         i = list.find_node_index(chars(entryName), i))
        if (list.nodes[i].attributes.value_of(chars(zidName)).view() == key.view())
            return i;
    return -1;
}

// A new node carries only its ZID, so the caller must fill in the rest, and `added` tells it which
// case it has. The reference points into the list and must not be used after that node is removed.
krel::xml::tree& findOrAddEntry(krel::xml::tree& list, const Zid& peer, bool& added) {
    const std::int32_t at = findEntry(list, peer);
    added = at < 0;
    if (!added)
        return list.nodes[at];
    krel::xml::tree& node = list.add_node(stable(chars(entryName)));
    node.attributes.set(stable(chars(zidName)), stable(zidText(peer).view()));
    return node;
}

std::int64_t systemUnixTime() {
    return static_cast<std::int64_t>(std::time(nullptr));
}

void logError(const char* message, const krel::string& path) {
    if (auto log = krel::incident::log_error(KREL_LOCATION)) {
        log.message(chars(message));
        log.add_field("State", chars("ZrtpCache"));
        log.add_field("Path", path.view());
    }
}

} // namespace

// The returned function holds the store weakly and locks it at each call, so it reports false once
// the store is gone. Failures are logged and turned into false, which load and save answer each in
// their own way.
KeySource keyFromStore(krel::weak_ptr<Rurezizer::Keychain::KeyStoreService_Posix<Rurezizer::Keychain::Default>> store) {
    return [store = std::move(store)](FileKey& key) {
        const auto strong = store.lock();
        if (!strong) {
            if (auto log = krel::incident::log_error(KREL_LOCATION)) {
                log.message(chars("Rtp_Bridge_Zrtp::Key Failed to obtain key store service."));
                log.add_field("State", chars("ZrtpCache"));
            }
            return false;
        }
        try {
            // The size leaves out the label's closing zero. The key depends on the label, so with
            // another label the files sealed before could no longer be opened.
            strong->deriveKey(krel::array_ref<unsigned char>(key.data(), static_cast<std::int32_t>(key.size())),
                              krel::array_const_ref<char>(cacheKeyLabel, sizeof cacheKeyLabel - 1));
            return true;
        } catch (const krel::exception& e) {
            // The derivation may have failed halfway, so whatever it left in the key is wiped.
            krel::hidden::bytes::wipe_object(key);
            if (auto log = krel::incident::log_error(KREL_LOCATION)) {
                log.message(chars("Rtp_Bridge_Zrtp::Key The key store cannot give the cache key"));
                krel::string reason;
                e.message(reason);
                log.add_field("Reason", reason.view());
                log.add_field("State", chars("ZrtpCache"));
            }
            return false;
        }
    };
}

// ---- document

krel::string Cache::documentText(const krel::xml::tree& root) {
    krel::string out;
    krel::xml::to_string(out, root, chars("pretty"));
    return out;
}

// Parses into a tree of its own and swaps it in only after the root name and the ZID have been
// checked, so `root` is unchanged on failure. Single entries are not checked here; a damaged one
// is noticed when readEntry gets to it.
bool Cache::readDocument(krel::array_const_ref<char> text, krel::xml::tree& root) {
    krel::xml::tree parsed;
    if (!parsed.parse(text) || parsed.name.view() != chars(rootName))
        return false;
    Zid zid;
    if (!decodeExactly(parsed.attributes.value_of(chars(zidName)).view(), zid.data(), static_cast<std::int32_t>(zid.size())))
        return false;
    root.swap(parsed);
    return true;
}

// Fills a local entry and copies it out at the end, so a failure leaves `out` alone. The creation
// time must be a number but is not handed back. A secret is read only if its flag is set, and then
// it has to be present and exactly 32 bytes long.
bool Cache::readEntry(const krel::xml::tree& node, CacheEntry& out) {
    CacheEntry entry;
    std::int64_t created = 0;
    const auto& a = node.attributes;
    // Expiry is 64-bit: the engine stores "now + interval" and an interval of 2^32 - 1 means "for
    // ever", which passes the 32-bit range at once. Older files with 32-bit values read the same.
    if (!parseWhole(a.value_of(chars("ExpiresUnixTimestamp")).view(), entry.expires) ||
        !parseWhole(a.value_of(chars("Flags")).view(), entry.flags) ||
        !parseWhole(a.value_of(chars("CreatedUnixTimestamp")).view(), created))
        return false;
    for (const SecretField& f : secretFields)
        if ((entry.flags & f.bit) != 0 &&
            !decodeExactly(a.value_of(chars(f.name)).view(), (entry.*f.member).data(), 32))
            return false;
    entry.name.assign(a.value_of(chars("Name")).view());
    out = entry;
    return true;
}

void Cache::writeEntry(krel::xml::tree& node, const CacheEntry& entry, std::int64_t created) {
    // XML cannot carry the C0 controls other than tab, line feed and carriage return, not even as
    // character references: written as they are, one peer's name would make the whole file unreadable
    // at the next start. Each becomes U+FFFD.
    std::string name;
    name.reserve(entry.name.size());
    for (const char c : entry.name) {
        // Where char is signed, the bytes of a UTF-8 sequence are negative and would pass for
        // control characters; the cast keeps them intact.
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 && u != '\t' && u != '\n' && u != '\r')
            name += "\xEF\xBF\xBD";
        else
            name += c;
    }
    node.attributes.set(stable(chars("Name")),
                        stable(krel::array_const_ref<char>(name.data(), static_cast<std::int32_t>(name.size()))));
    setNumber(node, "ExpiresUnixTimestamp", entry.expires);
    setNumber(node, "Flags", entry.flags);
    setNumber(node, "CreatedUnixTimestamp", created);
    for (const SecretField& f : secretFields) {
        // The node may be one that is being updated, so a secret whose flag is no longer set has
        // to be removed, or its old value would stay in the file.
        if ((entry.flags & f.bit) != 0) {
            const auto& secret = entry.*f.member;
            node.attributes.set(stable(chars(f.name)),
                                stable(base64Of(krel::array_const_ref<unsigned char>(secret.data(), 32)).view()));
        } else {
            (void)node.attributes.remove(chars(f.name));
        }
    }
}

// Encrypts in place within the buffer that becomes the file. For a text of 1000 bytes the image
// has 1028: the encrypted text at 0, the tag at 1000 and the IV at 1016.
krel::array<unsigned char> Cache::seal(krel::array_const_ref<char> text, const FileKey& key) {
    krel::array<unsigned char> image;
    image.resize(text.size() + tagSize + ivSize);
    if (!text.empty())
        std::memcpy(image.data(), text.data(), static_cast<std::size_t>(text.size()));
    unsigned char* tag = image.data() + text.size();
    unsigned char* iv = tag + tagSize;
    // Every save uses the same key on a changed text, so each needs a fresh IV: GCM loses its
    // protection when a key and IV pair is used twice.
    krel::random::secure_bytes(iv, ivSize);
    Gcm::encryptor gcm(key.data(), key.size());
    // Throwing keeps a buffer that was not sealed from being returned and written as if it were.
    if (!gcm.encrypt(iv, ivSize, image.data(), static_cast<std::size_t>(text.size()), tag, tagSize))
        krel::throw_general_exception("AES-GCM refused the cache's IV", KREL_LOCATION);
    return image;
}

// The reverse of seal. An image under 28 bytes cannot hold a tag and an IV and is refused; one of
// exactly 28 holds an empty text. `text` is assigned only after the tag has matched, so altered
// data or a wrong key leaves it untouched.
bool Cache::open(krel::array_const_ref<unsigned char> image, const FileKey& key, krel::string& text) {
    if (image.size() < tagSize + ivSize)
        return false;
    const std::int32_t size = image.size() - tagSize - ivSize;
    krel::array<unsigned char> plain(krel::array_const_ref<unsigned char>(image.data(), size));
    Gcm::decryptor gcm(key.data(), key.size());
    const bool ok = gcm.decrypt(image.data() + size + tagSize, ivSize, plain.data(), static_cast<std::size_t>(size),
                                image.data() + size, tagSize);
    if (ok)
        text.assign(krel::array_const_ref<char>(reinterpret_cast<const char*>(plain.data()), size));
    // The working copy held the decrypted secrets, or what a failed attempt made of them, so it is
    // wiped in both cases.
    if (!plain.empty())
        krel::hidden::bytes::wipe(plain.data(), static_cast<std::size_t>(plain.size()));
    return ok;
}

// ---- the cache

Cache::Cache(krel::string filePath, KeySource key, UnixClock clock)
    : _path(std::move(filePath)), _key(std::move(key)), _clock(clock ? std::move(clock) : UnixClock(systemUnixTime)),
      _temporary(stable(chars("Temporary"))) {
    // Runs in the body because it needs the path and the key source in place.
    load();
}

Cache::~Cache() = default;

// Ends in one of three ways: with the stored document, with a new identity written to the file, or
// with a new identity in memory only. In each case _root holds a document with a ZID afterwards.
void Cache::load() {
    // resetCache calls this again, so an earlier fall back to memory only must not carry over.
    _writesFile = true;
    krel::array<unsigned char> image;
    struct stat info {};
    const bool exists = ::stat(_path.c_str(), &info) == 0;
    FileKey key{};
    if (!_key || !_key(key)) {
        // Without the key nothing on disk can be read or may be written: a file that is there may
        // hold every retained secret, and one written now could not be read with the right key.
        _writesFile = false;
        logError("Rtp_Bridge_Zrtp::Cache The cache key is not available; the cache is kept in memory only", _path);
        startAfresh();
        return;
    }
    if (exists) {
        krel::string text;
        // Each step needs the one before it, and _root is replaced only if the last succeeds, so a
        // failure at any point leaves nothing half loaded.
        if (krel::file_contents::load(_path.view(), image) && open(image.view(), key, text) &&
            readDocument(text.view(), _root)) {
            krel::hidden::bytes::wipe(text.data(), static_cast<std::size_t>(text.size()));
            krel::hidden::bytes::wipe_object(key);
            return;
        }
        // Text is left here when the file was decrypted but its document was not accepted; it may
        // still contain secrets.
        if (!text.empty())
            krel::hidden::bytes::wipe(text.data(), static_cast<std::size_t>(text.size()));
        // An empty file holds nothing to keep; anything else may be readable under another key.
        if (info.st_size > 0 && !moveAside()) {
            _writesFile = false;
            logError("Rtp_Bridge_Zrtp::Cache The unreadable cache file cannot be moved aside; the cache is kept "
                     "in memory only",
                     _path);
        }
    }
    krel::hidden::bytes::wipe_object(key);
    startAfresh();
    // Writes the new identity at once, so that the next start finds the same ZID. If the old file
    // could not be moved aside, _writesFile is false and this returns without touching it.
    save();
}

// Tries the path with ".unreadable", then ".unreadable.1" and so on up to ".unreadable.999", and
// takes the first name that is free, so files kept earlier stay. Returns false if a move fails or
// every name is taken; load then stops writing.
bool Cache::moveAside() {
    for (int n = 0; n < 1000; ++n) {
        std::string aside = std::string(_path.c_str()) + ".unreadable";
        if (n > 0)
            aside += "." + std::to_string(n);
        struct stat info {};
        if (::stat(aside.c_str(), &info) == 0)
            continue;
        const krel::string target(krel::array_const_ref<char>(aside.data(), static_cast<std::int32_t>(aside.size())));
        if (krel::filesystem2::move_file(_path.view(), target.view(), false) !=
            krel::filesystem2::file_operation_result::success)
            return false;
        logError("Rtp_Bridge_Zrtp::Cache The cache file cannot be read; moved aside and a new cache started", target);
        return true;
    }
    return false;
}

// Replaces the document with an empty one under a new random ZID. Peers file their secrets under
// our ZID, so a new one means they no longer recognise us. Entries in _temporary are left as they
// are.
void Cache::startAfresh() {
    Zid zid;
    krel::random::secure_bytes(zid.data(), zid.size());
    krel::xml::tree root(stable(chars(rootName)));
    root.attributes.set(stable(chars(zidName)), stable(zidText(zid).view()));
    _root.swap(root);
}

// Writes the complete persistent tree, not just the change. When the key is missing or the write
// fails, the failure is logged and the change stays in memory, so the next successful save
// includes it.
void Cache::save() {
    if (!_writesFile)
        return;
    FileKey key{};
    if (!_key || !_key(key)) {
        logError("Rtp_Bridge_Zrtp::Cache The cache key is not available; the change is not written", _path);
        return;
    }
    krel::string text = documentText(_root);
    krel::array<unsigned char> image = seal(text.view(), key);
    // The key and the plain text are wiped as soon as the image is sealed, before the file is
    // written.
    krel::hidden::bytes::wipe_object(key);
    krel::hidden::bytes::wipe(text.data(), static_cast<std::size_t>(text.size()));
    // Atomic (the old file stays whole if the write fails) and readable by the user only.
    if (!krel::file_contents::atomic_save(_path.view(), image.view()))
        logError("Rtp_Bridge_Zrtp::Cache The cache file cannot be written", _path);
}

bool Cache::getOwnZid(Zid& out) const {
    return decodeExactly(_root.attributes.value_of(chars(zidName)).view(), out.data(), static_cast<std::int32_t>(out.size()));
}

// Looks at the persistent tree only; loadEntry is the one that also considers temporary entries.
bool Cache::getEntry(CacheEntry& out, const Zid& peer) const {
    const std::int32_t at = findEntry(_root, peer);
    return at >= 0 && readEntry(_root.nodes[at], out);
}

void Cache::putEntry(const CacheEntry& entry, const Zid& peer, bool temporary) {
    krel::xml::tree& list = temporary ? _temporary : _root;
    bool added = false;
    krel::xml::tree& node = findOrAddEntry(list, peer, added);
    std::int64_t created = _clock();
    // An update keeps the first creation time: an entry made at 1000 and stored again at 5000
    // still says 1000. If the stored value cannot be parsed, `created` keeps the current time set
    // above.
    if (!added)
        (void)parseWhole(node.attributes.value_of(chars("CreatedUnixTimestamp")).view(), created);
    writeEntry(node, entry, created);
    if (!temporary)
        save();
}

// Moves the peer's temporary entry into the persistent tree and writes the file. The node moves as
// a whole, so its creation time is the temporary entry's. Without a temporary entry nothing
// changes and nothing is written.
void Cache::commitEntry(const Zid& peer) {
    const std::int32_t at = findEntry(_temporary, peer);
    if (at < 0)
        return;
    krel::auto_ptr<krel::xml::tree> node = _temporary.remove_node(at);
    const std::int32_t old = findEntry(_root, peer);
    if (old >= 0) {
        // The replacement takes the index of the entry it replaces, so the order in the file stays
        // the same and the peer keeps a single entry.
        _root.nodes.erase(old);
        _root.insert_node(old, std::move(node));
    } else {
        _root.add_node(std::move(node));
    }
    save();
}

// Drops the peer from both trees, since a temporary entry left behind would still be found by
// loadEntry. The file is rewritten only if the persistent tree changed.
void Cache::removeEntry(const Zid& peer) {
    const std::int32_t temporary = findEntry(_temporary, peer);
    if (temporary >= 0)
        _temporary.nodes.erase(temporary);
    const std::int32_t persistent = findEntry(_root, peer);
    if (persistent >= 0) {
        _root.nodes.erase(persistent);
        save();
    }
}

void Cache::resetCache() {
    (void)krel::filesystem2::delete_file(_path.view());
    // The deletion above comes before load(), which would otherwise read the old entries back.
    // With no file there, load() makes a new ZID, and the temporary entries go as well because
    // startAfresh does not clear them.
    _temporary.nodes.clear();
    _root = krel::xml::tree();
    load();
}

Zid Cache::ourZid() {
    // Initialised so that a failed read gives zeros and not leftover memory. Both readDocument and
    // startAfresh leave a ZID of the right length in the root.
    Zid zid{};
    (void)getOwnZid(zid);
    return zid;
}

// The temporary entry comes first, so a secret saved with memoryOnly is in use before it is
// committed. If there is none, or it cannot be read, the persistent one is tried.
bool Cache::loadEntry(CacheEntry& entry, const Zid& peerZid) {
    const std::int32_t at = findEntry(_temporary, peerZid);
    if (at >= 0 && readEntry(_temporary.nodes[at], entry))
        return true;
    return getEntry(entry, peerZid);
}

void Cache::saveEntry(const CacheEntry& entry, const Zid& peerZid, bool memoryOnly) {
    putEntry(entry, peerZid, memoryOnly);
}

// Built on the first call, even if several threads arrive together, and shared by all callers
// afterwards. The path is fixed at that moment, while the key store is looked up anew each time.
std::shared_ptr<Cache> processCache() {
    static const std::shared_ptr<Cache> cache = [] {
        const krel::string path = (Rurezizer::Filesystem::platformDataPath() / cacheFileName).to_string();
        // The store is looked up for every load and save: a weak pointer taken once would expire
        // with the stage that made it.
        return std::make_shared<Cache>(path, [](FileKey& key) {
            using Store = Rurezizer::Keychain::KeyStoreService_Posix<Rurezizer::Keychain::Default>;
            return keyFromStore(Rurezizer::SdkServiceHolder::get<Store>())(key);
        });
    }();
    return cache;
}

} // namespace Rtp::Bridge::Zrtp::Platform
