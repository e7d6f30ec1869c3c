// The ZRTP cache file: what is written survives a restart and is readable by an independent AES-GCM
// implementation, the attributes follow the flags, temporary entries stay out of the file, and a file
// that cannot be read is kept (moved aside, or left alone without the key) rather than overwritten.
#include "Posix/RTP/ZrtpCache.h"

#include "fuzz_seed_support.h"
#include "private_home_test_support.h"
#include "sdk_test_support.h"
#include "storage_test_support.h"

#include "krel_incident.h"
#include "krel_incident_dispatch.h"
#include "krel_message_pump.h"
#include "krel_xml_tree.h"
#include "shared/Keychain/Posix/KeyStoreService_Posix.h"
#include "shared/Keychain/Posix/LocalKeyStoreServiceImpl_Posix.h"
#include "shared/Keychain/Posix/MasterSecretService_Posix.h"
#include "shared/Keychain/Posix/MasterSecretStore_Posix.h"
#include "shared/Modules/HierarchicalModuleRegistry.h"
#include "shared/Modules/LibTessaraModule.h"
#include "shared/Runtime/RuntimeInfoService.h"
#include "runtime_info_test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace Z = Rtp::Bridge::Zrtp;
using Z::CacheEntry;
using Z::Zid;
using Z::Platform::Cache;
using Z::Platform::FileKey;
using storage_test::TempFolder;

// The length is passed explicitly, so a zero byte inside the text survives; the control-character
// test has a name with one.
krel::string kstr(const std::string& s) {
    return krel::string(krel::array_const_ref<char>(s.data(), static_cast<std::int32_t>(s.size())));
}
std::string str(krel::array_const_ref<char> s) {
    return std::string(s.data(), static_cast<std::size_t>(s.size()));
}

// Consecutive byte values starting at the seed: zidOf(7) runs 7, 8, 9 and on to 18 over the twelve
// bytes. Different seeds give different ZIDs, because the first byte is the seed itself.
Zid zidOf(unsigned char seed) {
    Zid z;
    for (std::size_t i = 0; i < z.size(); ++i)
        z[i] = static_cast<unsigned char>(seed + i);
    return z;
}

// All four secrets are filled whatever the flags say, so a test can see that a secret with a clear
// flag was left out. The steps 1, 2, 3 and 5 keep the secrets apart from index 1 on: with seed 1,
// index 1 holds 2, 3, 4 and 6. Swapped attributes would therefore fail the comparison.
CacheEntry entryOf(std::uint32_t flags, unsigned char seed, const std::string& name = "Alice") {
    CacheEntry e;
    e.expires = 1'900'000'000;
    e.flags = flags;
    for (int i = 0; i < 32; ++i) {
        e.rs1[i] = static_cast<unsigned char>(seed + i);
        e.rs2[i] = static_cast<unsigned char>(seed + 2 * i);
        e.aux[i] = static_cast<unsigned char>(seed + 3 * i);
        e.pbx[i] = static_cast<unsigned char>(seed + 5 * i);
    }
    e.name = name;
    return e;
}

// The secrets the flags mark, the flags, expiry and name: what a reader must give back.
void expectSameEntry(const CacheEntry& got, const CacheEntry& want) {
    EXPECT_EQ(got.expires, want.expires);
    EXPECT_EQ(got.flags, want.flags);
    EXPECT_EQ(got.name, want.name);
    // The flags of want choose the comparisons, so a reader that lost a flag is still held to the
    // secret it should have returned.
    if (want.flags & CacheEntry::Rs1Valid) {
        EXPECT_EQ(got.rs1, want.rs1);
    }
    if (want.flags & CacheEntry::Rs2Valid) {
        EXPECT_EQ(got.rs2, want.rs2);
    }
    if (want.flags & CacheEntry::AuxValid) {
        EXPECT_EQ(got.aux, want.aux);
    }
    if (want.flags & CacheEntry::PbxPresent) {
        EXPECT_EQ(got.pbx, want.pbx);
    }
}

// High nibble first and lower case, the form that Python's bytes.hex() prints, because the result
// is compared with the script's output.
std::string hexOf(const unsigned char* p, std::size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        out += digits[p[i] >> 4];
        out += digits[p[i] & 15];
    }
    return out;
}

// A missing file yields a marker instead of an empty string, so it cannot pass for a file of zero
// bytes when contents are compared.
std::string readBytes(const std::string& path) {
    if (!std::filesystem::exists(path))
        return "<missing>";
    return krel_test::read_file(path);
}

// A restart is played by calling open() again on the same path. The tests look at the file behind
// the cache's back through plainText() and document(), or plant contents with writeSealed(), under
// the same key the cache gets.
class ZrtpCacheFile : public ::testing::Test {
protected:
    ZrtpCacheFile() {
        for (std::size_t i = 0; i < key.size(); ++i)
            key[i] = static_cast<unsigned char>(0xA0 + i);
    }

    std::string path() const { return folder / Z::Platform::cacheFileName; }

    // A cache over the folder's file; the key source answers while `keyAvailable` is true.
    std::unique_ptr<Cache> open() {
        // The key source captures the fixture, so keyAvailable is looked up at the moment the
        // cache asks, and flipping it affects a cache that is already open. The last argument is
        // the clock, held at 1700000000, which is the value the tests expect in
        // CreatedUnixTimestamp.
        return std::make_unique<Cache>(kstr(path()), [this](FileKey& out) {
            ++keyRequests;
            if (!keyAvailable)
                return false;
            out = key;
            return true;
        }, [] { return std::int64_t{1'700'000'000}; });
    }

    // The file's XML, decrypted here; empty when it does not decrypt.
    std::string plainText() const {
        const std::string image = readBytes(path());
        krel::string text;
        // This is the static decryption call of Cache, not the fixture's own open().
        if (!Cache::open(krel::array_const_ref<unsigned char>(reinterpret_cast<const unsigned char*>(image.data()),
                                                              static_cast<std::int32_t>(image.size())),
                         key, text))
            return {};
        return str(text.view());
    }
    krel::xml::tree document() const {
        krel::xml::tree root;
        // A failed read is recorded here and the tree is returned all the same, so a test that
        // goes on to index nodes asserts their number first.
        EXPECT_TRUE(Cache::readDocument(kstr(plainText()).view(), root));
        return root;
    }
    void writeSealed(const std::string& text) const {
        // Sealed under the right key, so whatever the cache then objects to lies in the text and
        // not in the encryption.
        const krel::array<unsigned char> image = Cache::seal(kstr(text).view(), key);
        storage_test::writeFile(path(), std::string(reinterpret_cast<const char*>(image.data()),
                                                    static_cast<std::size_t>(image.size())));
    }

    TempFolder folder;
    FileKey key{};
    bool keyAvailable = true;
    int keyRequests = 0;
};

// The same file is checked by the fixture right after its creation, by a second cache standing for
// the next start, and by a Python script that shares no code with the cache.
TEST_F(ZrtpCacheFile, SurvivesARestartAndDecryptsWithPythonCryptography) {
    Zid own{};
    {
        auto cache = open();
        ASSERT_TRUE(cache->getOwnZid(own));
        // A fresh installation: the file holds the root and our ZID only.
        const krel::xml::tree fresh = document();
        EXPECT_EQ(str(fresh.name.view()), "ZrtpCache");
        EXPECT_TRUE(fresh.nodes.empty());
        // 0x0F marks all four secrets. The markup characters in the name have to be escaped in the
        // XML and come back as they were. The second entry's flags are 0x01 + 0x20 = 33: Rs1 and a
        // bit outside the four.
        cache->putEntry(entryOf(0x0F, 1, "Bob & <Carol>"), zidOf(1), false);
        cache->putEntry(entryOf(0x01 | 0x20, 9), zidOf(40), false);
    }
    // The mask leaves the permission bits alone to be compared: read and write for the owner,
    // nothing for group or others, since the file holds secrets.
    EXPECT_EQ(std::filesystem::status(path()).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    auto again = open();
    Zid reread{};
    ASSERT_TRUE(again->getOwnZid(reread));
    // Peers look up their shared secrets by this ZID, so a restart that drew a new one would leave
    // them unable to match what they had stored.
    EXPECT_EQ(reread, own);
    EXPECT_EQ(again->ourZid(), own);
    CacheEntry got;
    ASSERT_TRUE(again->getEntry(got, zidOf(1)));
    expectSameEntry(got, entryOf(0x0F, 1, "Bob & <Carol>"));
    ASSERT_TRUE(again->getEntry(got, zidOf(40)));
    expectSameEntry(got, entryOf(0x21, 9)); // flags beyond the four secrets come back unchanged
    EXPECT_FALSE(again->getEntry(got, zidOf(77)));

    // An independent AES-GCM reads the image as ciphertext || tag || IV.
    const std::string script = folder / "read.py";
    // The last 28 bytes are split into a 16-byte tag and a 12-byte IV. AESGCM.decrypt expects the
    // tag behind the ciphertext, hence ct + tag, and raises an exception when it does not match,
    // which shows as a nonzero exit status. None as the last argument means that no additional
    // data is authenticated.
    storage_test::writeFile(script, R"(import base64, sys
import xml.etree.ElementTree as ET
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
data = open(sys.argv[2], 'rb').read()
ct, tag, iv = data[:-28], data[-28:-12], data[-12:]
root = ET.fromstring(AESGCM(bytes.fromhex(sys.argv[1])).decrypt(iv, ct + tag, None))
print(root.tag, base64.b64decode(root.get('Zid')).hex())
for e in root:
    print(e.tag, base64.b64decode(e.get('Zid')).hex(), e.get('Name'), e.get('ExpiresUnixTimestamp'),
          e.get('Flags'), e.get('CreatedUnixTimestamp'), base64.b64decode(e.get('Rs1')).hex(),
          ' '.join(sorted(k for k in ('Rs2', 'Aux', 'Pbx') if e.get(k) is not None)))
)");
    int status = -1;
    // This needs the cryptography package in the system's Python; without it the script fails at
    // its imports and the status check prints why.
    const std::string out = storage_test::run(
        "/usr/bin/python3 " + krel_test::shell_quote(script) + " " + hexOf(key.data(), key.size()) + " " +
            krel_test::shell_quote(path()),
        status);
    ASSERT_EQ(status, 0) << out;
    const CacheEntry a = entryOf(0x0F, 1), b = entryOf(0x21, 9);
    // print puts a space before its last argument even when that is empty, so the entry with Rs1
    // alone ends in a space before the newline. The flags are decimal in the file: 0x0F reads 15
    // and 0x21 reads 33.
    EXPECT_EQ(out, "ZrtpCache " + hexOf(own.data(), 12) + "\n" + "Entry " + hexOf(zidOf(1).data(), 12) +
                       " Bob & <Carol> 1900000000 15 1700000000 " + hexOf(a.rs1.data(), 32) + " Aux Pbx Rs2\n" +
                       "Entry " + hexOf(zidOf(40).data(), 12) + " Alice 1900000000 33 1700000000 " +
                       hexOf(b.rs1.data(), 32) + " \n");
}

TEST_F(ZrtpCacheFile, ANameWithControlCharactersDoesNotSpoilTheFile) {
    // XML cannot carry most C0 controls: written raw, the next start would find the file unreadable
    // and every peer's secrets would go with it.
    {
        auto cache = open();
        cache->putEntry(entryOf(0x1, 1), zidOf(1), false);
        // The literal is split after \x01 because the following e would be taken as another hex
        // digit. The length 8 is given because the text would otherwise end at the zero byte; it
        // counts E, v, 01, e, 00, !, tab and newline.
        cache->putEntry(entryOf(0x1, 2, std::string("Ev\x01" "e\x00!\t\n", 8)), zidOf(2), false);
    }
    auto restarted = open();
    CacheEntry got;
    ASSERT_TRUE(restarted->getEntry(got, zidOf(1)));
    expectSameEntry(got, entryOf(0x1, 1));
    ASSERT_TRUE(restarted->getEntry(got, zidOf(2)));
    // EF BF BD is U+FFFD, the replacement character, in UTF-8. The bytes 01 and 00 each become
    // one, while tab and newline, which XML permits, come back intact.
    EXPECT_EQ(got.name, "Ev\xEF\xBF\xBD" "e\xEF\xBF\xBD!\t\n");
    EXPECT_EQ(got.rs1, entryOf(0x1, 2).rs1);
    // No moved-aside copy means that the restart accepted the file instead of beginning a new one.
    EXPECT_FALSE(std::filesystem::exists(path() + ".unreadable"));
}

TEST_F(ZrtpCacheFile, SecretAttributesFollowTheFlagsAndCreationIsKept) {
    auto cache = open();
    // 0x5 is Rs1 (1) plus Aux (4).
    cache->putEntry(entryOf(0x5, 3), zidOf(3), false);
    krel::xml::tree root = document();
    ASSERT_EQ(root.nodes.size(), 1);
    // root is captured by reference, so after it is reassigned below, has() looks at the newer
    // document. It reads nodes[0], which is why the number of nodes is asserted first.
    auto has = [&](const char* name) { return root.nodes[0].attributes.find(krel::array_const_ref<char>(name)) != nullptr; };
    EXPECT_TRUE(has("Rs1"));
    EXPECT_FALSE(has("Rs2"));
    EXPECT_TRUE(has("Aux"));
    EXPECT_FALSE(has("Pbx"));

    // A clock 100000000 seconds ahead of the first one; with equal clocks the creation check below
    // could not tell a kept time from a new one.
    auto later = std::make_unique<Cache>(kstr(path()), [this](FileKey& out) { out = key; return true; },
                                         [] { return std::int64_t{1'800'000'000}; });
    later->putEntry(entryOf(0x1, 4, "Renamed"), zidOf(3), false);
    root = document();
    ASSERT_EQ(root.nodes.size(), 1); // the same peer is updated, not added
    // The new flags 0x1 no longer mark Aux, so its attribute has to go, or an old secret would
    // linger on disk.
    EXPECT_FALSE(has("Aux"));
    EXPECT_TRUE(has("Rs1"));
    EXPECT_EQ(str(root.nodes[0].attributes.value_of(krel::array_const_ref<char>("CreatedUnixTimestamp")).view()),
              "1700000000");
    CacheEntry got;
    ASSERT_TRUE(later->getEntry(got, zidOf(3)));
    expectSameEntry(got, entryOf(0x1, 4, "Renamed"));
}

// getEntry answers from the permanent entries and loadEntry prefers a temporary one, so asking
// both shows where an entry lives. The last argument of putEntry makes the entry temporary.
TEST_F(ZrtpCacheFile, TemporaryEntriesStayOutOfTheFileUntilCommitted) {
    auto cache = open();
    cache->putEntry(entryOf(0x3, 1), zidOf(1), false);
    const std::string before = readBytes(path());

    // Peer 1 now has a permanent entry with flags 0x3 and a temporary one with 0x1, while peer 5
    // has a temporary one alone.
    cache->putEntry(entryOf(0x1, 2, "Mismatch"), zidOf(1), true);
    cache->putEntry(entryOf(0x1, 5), zidOf(5), true);
    EXPECT_EQ(readBytes(path()), before); // every write has a fresh IV: equal bytes mean no write
    CacheEntry got;
    EXPECT_FALSE(cache->getEntry(got, zidOf(5)));
    ASSERT_TRUE(cache->getEntry(got, zidOf(1)));
    expectSameEntry(got, entryOf(0x3, 1));
    // The engine sees the newer, temporary entry.
    ASSERT_TRUE(cache->loadEntry(got, zidOf(1)));
    expectSameEntry(got, entryOf(0x1, 2, "Mismatch"));

    // Removing a peer known only in memory leaves the file alone.
    cache->removeEntry(zidOf(5));
    EXPECT_FALSE(cache->loadEntry(got, zidOf(5)));
    EXPECT_EQ(readBytes(path()), before);
    cache->commitEntry(zidOf(5)); // nothing left to commit
    EXPECT_EQ(readBytes(path()), before);

    cache->commitEntry(zidOf(1));
    EXPECT_NE(readBytes(path()), before);
    EXPECT_EQ(document().nodes.size(), 1); // replaced, not added
    auto restarted = open();
    // A new cache knows nothing of the old one's temporary entries, so finding "Mismatch" here
    // proves that the commit reached the file.
    ASSERT_TRUE(restarted->getEntry(got, zidOf(1)));
    expectSameEntry(got, entryOf(0x1, 2, "Mismatch"));

    // Removing a permanent entry, unlike a temporary one, does rewrite the file: the root stays
    // and its entry goes.
    restarted->removeEntry(zidOf(1));
    EXPECT_FALSE(restarted->getEntry(got, zidOf(1)));
    EXPECT_TRUE(document().nodes.empty());
}

// One bad entry does not make the whole file unreadable: getEntry refuses it at lookup and its
// text stays where it is.
TEST_F(ZrtpCacheFile, EntriesThatDoNotReadAreRefusedAndKept) {
    const std::string rs = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="; // 32 bytes
    // Well-formed base64 but one byte short of a secret, so the refusal has to come from the
    // length.
    const std::string rs31 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg==";
    const std::string base = "ExpiresUnixTimestamp=\"1\" CreatedUnixTimestamp=\"2\" ";
    // Each pair holds an entry's attributes and whether getEntry should accept them. A number has
    // to fill its attribute and fit its type: 4294967295 is the largest 32-bit value and reads,
    // 4294967296 is one too many, and a sign, a trailing space or a trailing letter is refused.
    // The expiry 5994967295 exceeds 32 bits and still reads, while the twenty nines exceed 64
    // bits.
    const std::vector<std::pair<std::string, bool>> cases = {
        {base + "Flags=\"4294967295\" Rs1=\"" + rs + "\" Rs2=\"" + rs + "\" Aux=\"" + rs + "\" Pbx=\"" + rs + "\"", true},
        {base + "Flags=\"4294967296\"", false},
        {base + "Flags=\"-1\"", false},
        {base + "Flags=\"1 \" Rs1=\"" + rs + "\"", false},
        {base + "Flags=\"1\"", false}, // the flag says Rs1, the attribute is missing
        {base + "Flags=\"1\" Rs1=\"" + rs31 + "\"", false},
        {base + "Flags=\"4\" Aux=\"!!!!\"", false},
        {base + "Flags=\"0\" Rs1=\"garbage\"", true}, // a secret the flags do not mark is not read
        {"ExpiresUnixTimestamp=\"12a\" CreatedUnixTimestamp=\"2\" Flags=\"0\"", false},
        {"ExpiresUnixTimestamp=\"1\" Flags=\"0\"", false},
        {"CreatedUnixTimestamp=\"1\" Flags=\"0\"", false},
        // Expiry is 64-bit: "for ever" lies past 2038.
        {"ExpiresUnixTimestamp=\"5994967295\" CreatedUnixTimestamp=\"2\" Flags=\"0\"", true},
        {"ExpiresUnixTimestamp=\"99999999999999999999\" CreatedUnixTimestamp=\"2\" Flags=\"0\"", false},
    };
    // This has to be the ZID written in the text below. Otherwise getEntry would find no entry at
    // all and the refusals would pass for the wrong reason; the cases expected to read guard
    // against that.
    const Zid peer = zidOf(7);
    for (const auto& [attributes, reads] : cases) {
        const std::string text = "<ZrtpCache Zid=\"AAAAAAAAAAAAAAAA\"><Entry Zid=\"BwgJCgsMDQ4PEBES\" Name=\"n\" " +
                                 attributes + "/></ZrtpCache>";
        record_fuzz_seed("zrtp_cache_fuzz", text);
        writeSealed(text);
        auto cache = open();
        CacheEntry got;
        EXPECT_EQ(cache->getEntry(got, peer), reads) << attributes;
        // The comparison uses the decrypted text, so it also shows that the file still opens under
        // the key.
        EXPECT_EQ(plainText(), text) << "the file stays as it was";
    }
}

TEST_F(ZrtpCacheFile, AnUnreadableFileIsMovedAsideAndANewCacheStarted) {
    // A good file to spoil in several ways.
    Zid own{};
    {
        auto cache = open();
        ASSERT_TRUE(cache->getOwnZid(own));
        cache->putEntry(entryOf(0x1, 1), zidOf(1), false);
    }
    const std::string good = readBytes(path());
    std::string lastByte = good;
    // The image ends in the 12-byte IV, so this flips a bit of the IV. The tag fills the bytes
    // from size - 28 to size - 13, so the byte at size - 20 changed below lies inside it.
    lastByte.back() ^= 1;
    std::string tag = good;
    tag[good.size() - 20] ^= 0x80;
    // Built while the file is still good, because plainText() reads it from disk. The result is a
    // correct image of the same text under a key one bit away from the fixture's.
    const krel::array<unsigned char> otherKey = [&] {
        FileKey k = key;
        k[0] ^= 1;
        return Cache::seal(kstr(plainText()).view(), k);
    }();
    struct Case {
        const char* what;
        std::function<void()> spoil;
    };
    // The first four cases fail to decrypt; the last three decrypt and fail as documents. 27 bytes
    // is one less than tag and IV take together, so not even an empty text would fit.
    const std::vector<Case> cases = {
        {"last byte", [&] { storage_test::writeFile(path(), lastByte); }},
        {"tag", [&] { storage_test::writeFile(path(), tag); }},
        {"short", [&] { storage_test::writeFile(path(), good.substr(0, 27)); }},
        {"other key", [&] { storage_test::writeFile(path(), std::string(reinterpret_cast<const char*>(otherKey.data()), static_cast<std::size_t>(otherKey.size()))); }},
        {"not XML", [&] { writeSealed("<ZrtpCache Zid=\"AAAAAAAAAAAAAAAA\">"); }},
        {"wrong root", [&] { writeSealed("<Cache Zid=\"AAAAAAAAAAAAAAAA\"/>"); }},
        {"11-byte ZID", [&] { writeSealed("<ZrtpCache Zid=\"AAAAAAAAAAAAAA==\"/>"); }},
    };
    // Counts the copies moved aside so far, which gives the name of the next: the first is
    // .unreadable, the second .unreadable.1, the third .unreadable.2. An earlier copy is thus not
    // replaced by a later one.
    int asides = 0;
    for (const Case& c : cases) {
        c.spoil();
        // Has to be read before open(), which moves the file away and writes a new one in its
        // place.
        const std::string spoilt = readBytes(path());
        auto cache = open();
        Zid fresh{};
        ASSERT_TRUE(cache->getOwnZid(fresh)) << c.what;
        // A different ZID shows that nothing was carried over from the spoilt file.
        EXPECT_NE(fresh, own) << c.what;
        CacheEntry got;
        EXPECT_FALSE(cache->getEntry(got, zidOf(1))) << c.what;
        EXPECT_TRUE(cache->writesFile()) << c.what;
        EXPECT_TRUE(document().nodes.empty()) << c.what;
        const std::string aside = path() + ".unreadable" + (asides == 0 ? "" : "." + std::to_string(asides));
        EXPECT_EQ(readBytes(aside), spoilt) << c.what;
        ++asides;
    }

    // An empty file holds nothing worth keeping.
    storage_test::writeFile(path(), "");
    // The seven rounds used the names up to .unreadable.6, so a copy of the empty file would be
    // .unreadable.7, the name that asides now gives.
    auto cache = open();
    EXPECT_TRUE(cache->writesFile());
    EXPECT_FALSE(std::filesystem::exists(path() + ".unreadable." + std::to_string(asides)));
    EXPECT_TRUE(document().nodes.empty());
}

TEST_F(ZrtpCacheFile, WithoutTheKeyTheFileIsNeverWritten) {
    Zid own{};
    {
        auto cache = open();
        ASSERT_TRUE(cache->getOwnZid(own));
        cache->putEntry(entryOf(0x3, 1), zidOf(1), false);
    }
    const std::string kept = readBytes(path());

    // The key store cannot answer at start: the cache runs in memory and the file is left alone.
    keyAvailable = false;
    {
        auto cache = open();
        // The decision not to write is made at the start and holds for the life of this cache,
        // even when the key source recovers.
        EXPECT_FALSE(cache->writesFile());
        Zid zid{};
        ASSERT_TRUE(cache->getOwnZid(zid));
        CacheEntry got;
        EXPECT_FALSE(cache->getEntry(got, zidOf(1)));
        // The key comes back during the run: still nothing is written over the unread file.
        keyAvailable = true;
        // A save at this point would replace the stored ZID and peer 1's entry with the contents
        // of a cache that never read them. Putting, removing and committing can each lead to a
        // save, so all three are tried.
        cache->putEntry(entryOf(0x1, 2), zidOf(2), false);
        ASSERT_TRUE(cache->getEntry(got, zidOf(2))); // kept in memory for this run
        cache->removeEntry(zidOf(1));
        cache->commitEntry(zidOf(2));
        EXPECT_EQ(readBytes(path()), kept);
        // Without a key nothing is known about the file's condition, so it is not moved aside as
        // unreadable either.
        EXPECT_FALSE(std::filesystem::exists(path() + ".unreadable"));
    }

    // The key fails between load and save: that change is not written.
    {
        // This cache has loaded the file and may write it, but saving asks for the key again and
        // gets none, so the bytes on disk stay the same.
        auto cache = open();
        keyAvailable = false;
        cache->putEntry(entryOf(0x1, 3), zidOf(3), false);
        EXPECT_EQ(readBytes(path()), kept);
        keyAvailable = true;
    }

    // With the key back, everything is there.
    auto cache = open();
    Zid zid{};
    ASSERT_TRUE(cache->getOwnZid(zid));
    // The ZID and entry of the first block are back, so neither of the two failures left a trace
    // in the file.
    EXPECT_EQ(zid, own);
    CacheEntry got;
    ASSERT_TRUE(cache->getEntry(got, zidOf(1)));
    expectSameEntry(got, entryOf(0x3, 1));
}

TEST_F(ZrtpCacheFile, ResetStartsANewCacheWithANewZid) {
    auto cache = open();
    Zid own{};
    ASSERT_TRUE(cache->getOwnZid(own));
    // One permanent and one temporary entry, so that the reset has to clear both kinds.
    cache->putEntry(entryOf(0x1, 1), zidOf(1), false);
    cache->putEntry(entryOf(0x1, 2), zidOf(2), true);
    cache->resetCache();
    Zid fresh{};
    ASSERT_TRUE(cache->getOwnZid(fresh));
    EXPECT_NE(fresh, own);
    CacheEntry got;
    // loadEntry is asked because it also sees temporary entries; getEntry would not find peer 2
    // even before the reset.
    EXPECT_FALSE(cache->loadEntry(got, zidOf(1)));
    EXPECT_FALSE(cache->loadEntry(got, zidOf(2)));
    EXPECT_TRUE(document().nodes.empty());
    // A reset discards the old contents deliberately, so no copy is set aside.
    EXPECT_FALSE(std::filesystem::exists(path() + ".unreadable"));
    auto restarted = open();
    // own is reused for the restarted cache's ZID; its equality with fresh shows that the new ZID
    // was saved.
    ASSERT_TRUE(restarted->getOwnZid(own));
    EXPECT_EQ(own, fresh);
}

// Collects the messages of the errors logged while it lives.
class ErrorRecorder final : public krel::incident::consumer {
public:
    // The filter lets everything through and consume() does the selecting.
    ErrorRecorder()
        : consumer(krel::make_shared<krel::incident::filter_function>(
              [](const krel::incident::filter_input&) { return krel::incident::filter_result::deliver; })) {}
    void consume(krel::shared_ptr<const krel::incident::entry> e) override {
        // An exact comparison, so a record of any other level is passed over.
        if (e->level == static_cast<std::int32_t>(krel::incident::level::error))
            messages.push_back(str(e->message.view()));
    }
    // Filled as records are delivered, so the tests run the message pump until it is idle before
    // they look here.
    std::vector<std::string> messages;
};

TEST(ZrtpCacheKey, AMissingKeyStoreIsAnErrorAndGivesNoKey) {
    krel::message_pump pump;
    ErrorRecorder log;
    FileKey key{};
    key.fill(0x55);
    // An empty weak pointer stands for the missing service. Making the source still works; the
    // failure comes when it is called.
    const auto source = Z::Platform::keyFromStore({});
    EXPECT_FALSE(source(key));
    pump.run_until_idle();
    bool logged = false;
    for (const std::string& m : log.messages)
        logged = logged || m.find("Rtp_Bridge_Zrtp::Key Failed to obtain key store service.") != std::string::npos;
    EXPECT_TRUE(logged);
}

using sdk_test::FakeRuntime;

TEST(ZrtpCacheKey, TheKeyStoresKeyReadsTheCacheInTheNextRunAndItsFailureWritesNothing) {
    namespace ks = Rurezizer::Keychain;
    TempFolder folder;
    auto pathOf = [](const std::string& s) { return krel::filesystem2::path(kstr(s)); };
    // The test holds the strong pointers to runtime, master and store, while the store and the key
    // source are handed weak ones. These locals therefore have to outlive the last request for a
    // key.
    auto runtime = krel::make_shared<FakeRuntime>();
    auto master = krel::make_shared<ks::posix::MasterSecretService>(
        pathOf(folder / "master"), [] { return true; }, ks::posix::makeFileStore(pathOf(folder / "master/none")),
        ks::posix::makeFileStore(pathOf(folder / "master")));
    auto store = krel::make_shared<ks::LocalKeyStoreServiceImpl_Posix<ks::Default>>(
        pathOf(folder / "_key_store"), pathOf(folder / "tmp"), krel::weak_ptr<Rurezizer::Runtime::RuntimeInfoService>(runtime),
        krel::weak_ptr<ks::posix::MasterSecretService>(master));
    const krel::weak_ptr<ks::KeyStoreService_Posix<ks::Default>> weak(store);
    const std::string path = folder / Z::Platform::cacheFileName;

    Zid own{};
    {
        Cache cache(kstr(path), Z::Platform::keyFromStore(weak));
        ASSERT_TRUE(cache.writesFile());
        ASSERT_TRUE(cache.getOwnZid(own));
        cache.putEntry(entryOf(0x3, 1), zidOf(1), false);
    }
    {
        // The key comes from a second request to the store, so finding the entry shows that both
        // requests gave the same key.
        Cache next(kstr(path), Z::Platform::keyFromStore(weak));
        Zid zid{};
        ASSERT_TRUE(next.getOwnZid(zid));
        EXPECT_EQ(zid, own);
        CacheEntry got;
        EXPECT_TRUE(next.getEntry(got, zidOf(1)));
    }

    // The store cannot derive (here: an unusable machine identifier): no key, nothing written.
    const std::string kept = readBytes(path);
    // The store is not rebuilt: it meets the changed identifier through the runtime object it was
    // given.
    runtime->machine = "short";
    {
        krel::message_pump pump;
        ErrorRecorder log;
        Cache hiccup(kstr(path), Z::Platform::keyFromStore(weak));
        EXPECT_FALSE(hiccup.writesFile());
        hiccup.putEntry(entryOf(0x1, 2), zidOf(2), false);
        pump.run_until_idle();
        bool logged = false;
        for (const std::string& m : log.messages)
            logged = logged || m.find("cannot give the cache key") != std::string::npos;
        EXPECT_TRUE(logged);
    }
    EXPECT_EQ(readBytes(path), kept);
    // The file opens under its original key alone, so reading the entry again shows that the store
    // derives the same key as before.
    runtime->machine = "0123456789abcdef0123456789abcdef";
    Cache recovered(kstr(path), Z::Platform::keyFromStore(weak));
    CacheEntry got;
    EXPECT_TRUE(recovered.getEntry(got, zidOf(1)));
}

// The process's cache as the SDK makes it: the data folder's file under the key store's key, read
// again by the next start.
TEST(ZrtpProcessCache, LivesInTheDataFolderAndIsReadByTheNextStart) {
    TempFolder root;
    const std::string home = root / "home";
    std::filesystem::create_directories(home + "/run");
    std::filesystem::permissions(home + "/run", std::filesystem::perms::owner_all);
    const std::string result = root / "result";
    // processCache() belongs to its process, so a restart here takes a real new one. The result
    // travels through a file because variables set in the other process would not be seen in this
    // one.
    auto start = [&](bool put) {
        sdk_test::inFreshProcess([&] {
            // The home has to be set before the cache is made, since the cache file lies beneath
            // it.
            sdk_test::useHome(home);
            Rurezizer::registerLibTessaraModule(Rurezizer::Modules::HierarchicalModuleRegistry::instance());
            const auto cache = Z::Platform::processCache();
            std::string out = cache->writesFile() ? "writes " : "memory ";
            if (put)
                cache->putEntry(entryOf(0x1, 1), zidOf(1), false);
            CacheEntry got;
            out += cache->getEntry(got, zidOf(1)) ? "entry " : "none ";
            const Zid own = cache->ourZid();
            out += hexOf(own.data(), own.size());
            storage_test::writeFile(result, out);
        });
        return readBytes(result);
    };
    const std::string first = start(true);
    // "writes " has 7 characters and "entry " has 6, so the first 13 are the two answers and the
    // rest is the ZID in hex.
    EXPECT_EQ(first.substr(0, 13), "writes entry ") << first;
    EXPECT_TRUE(std::filesystem::is_regular_file(home + "/.local/share/softphone/Data/zrtpCache.sxml"));
    // The second start puts nothing, so an identical string means that the entry and the ZID both
    // came from the file.
    EXPECT_EQ(start(false), first);
}

} // namespace
