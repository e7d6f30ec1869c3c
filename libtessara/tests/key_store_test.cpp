// The key stores: the payload codec as a table (seeding key_store_file_fuzz), the encrypted file
// against an independent Python reader and writer that also derives the file key, the refusals that
// keep an unreadable file as it is, a kill in the middle of a save, and the key chain by use case.

#include "storage_test_support.h"

#include "fuzz_seed_support.h"
#include "krel_encrypted_file_contents.h"
#include "krel_exception.h"
#include "private_home_test_support.h"
#include "sdk_test_support.h"
#include "shared/Keychain/KeyStoreFile.h"
#include "shared/Keychain/KeychainService.h"
#include "shared/Keychain/Posix/KeychainServiceImpl_Posix.h"
#include "shared/Keychain/Posix/LocalKeyStoreServiceImpl_Posix.h"
#include "shared/Keychain/Posix/MasterSecretService_Posix.h"
#include "shared/Keychain/Posix/MasterSecretStore_Posix.h"
#include "shared/Modules/LibTessaraModule.h"
#include "shared/Modules/HierarchicalModuleRegistry.h"
#include "shared/Runtime/Posix/RuntimeInfoServiceImpl_Posix.h"
#include "shared/SdkServiceHolder.h"
#include "runtime_info_test_support.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <vector>
#include <unistd.h>

namespace key_store_test {

namespace {

namespace ks = Rurezizer::Keychain;
namespace file = Rurezizer::Keychain::KeyStoreFile;
using krel_test::hex_of;
using krel_test::read_file;
using storage_test::kstring;
using storage_test::TempFolder;
using storage_test::text;
using storage_test::writeFile;

// Copies the view with its explicit size, so keys and payloads that contain zero bytes come
// through whole and can be compared or turned into hex.
std::string str(krel::array_const_ref<unsigned char> b) {
    return std::string(reinterpret_cast<const char*>(b.data()), static_cast<std::size_t>(b.size()));
}

// Returns a view into the string, not a copy, so the string must outlive its use. A temporary, as
// in bytes(read_file(legacy)), lasts until the end of the full expression, which covers a single
// call but not a stored view.
krel::array_const_ref<unsigned char> bytes(const std::string& s) {
    return {reinterpret_cast<const unsigned char*>(s.data()), static_cast<std::int32_t>(s.size())};
}

krel::filesystem2::path pathOf(const std::string& s) {
    return krel::filesystem2::path(kstring(s));
}

// --- the payload codec ---

std::string field(char key, const std::string& content) {
    // Builds a length-delimited field: the key byte, a length byte, the content. The key is the
    // field number shifted left by three, plus wire type 2, so 0x0A, 0x12 and 0x1A are fields 1
    // (name), 2 (group) and 3 (value); field('\x0A', "a") gives 0A 01 61. The length is written as
    // one byte, so the content must stay below 128 bytes, because a longer one needs a varint of
    // two bytes or more.
    return std::string(1, key) + static_cast<char>(content.size()) + content;
}

// A payload is a run of these outer fields with number 1, one per entry and with no header or
// count, which is why the empty string is a store with no entries. The one-byte length limit of
// field() applies to the whole entry here.
std::string entry(const std::string& inner) {
    return field('\x0A', inner);
}

// Entries as "name[/group]=value;" for comparison.
std::string describe(const krel::array<file::FileStoreEntry>& entries) {
    // The group is printed when it is present, not when it is non-empty, so an absent group
    // ("k=;") and an empty one ("k/=;") stay distinguishable in the comparisons.
    std::string out;
    for (const file::FileStoreEntry& e : entries) {
        out += text(e.name.view());
        if (e.group.has_value())
            out += "/" + text(e.group.value().view());
        out += "=" + text(e.value.view()) + ";";
    }
    return out;
}

// Each row goes through three stages: decode the payload, encode what was decoded, then decode
// that again. The last stage must give the same entries even for a malformed payload, because
// whatever the decoder accepts has to be something the encoder can store.
TEST(KeyStoreFileCodec, DecodesValidatesAndReEncodes) {
    // The rows separate two kinds of damage. A known field of the wrong type, or an entry that
    // lacks its name or value, makes the result incomplete. Bytes that cannot be parsed further,
    // such as wire type 3 or a length past the end, end the message quietly: it stays complete but
    // is not valid for import. For the varint rows, nine bytes of FF carry 63 bits, so a tenth
    // byte of 01 fills bit 63 and is read, while 02 would need bit 64.
    const struct {
        const char* name;
        std::string payload;
        // Expected entries in the form describe() prints. They are checked for incomplete payloads
        // too, since entries read before the stop still count.
        const char* entries;
        // Reading met no entry that does not decode (look-ups use the entries either way).
        bool complete;
        // An import takes it as a store: complete, and no byte left undecoded.
        bool valid;
        // The writer's bytes for the entries, when they differ from the payload.
        const char* canonical = nullptr;
    } cases[] = {
        {"empty store", "", "", true, true},
        {"one entry, no group", entry(field('\x0A', "a") + field('\x1A', "vv")), "a=vv;", true, true},
        {"group and empty value", entry(field('\x0A', "k") + field('\x12', "g") + field('\x1A', "")), "k/g=;", true,
         true},
        {"two entries keep their order",
         entry(field('\x0A', "b") + field('\x1A', "2")) + entry(field('\x0A', "a") + field('\x1A', "1")), "b=2;a=1;",
         true, true},
        {"fields in any order, the last occurrence counts",
         entry(field('\x1A', "old") + field('\x0A', "n") + field('\x12', "g") + field('\x1A', "new")), "n/g=new;",
         true, true, "\x0A\x0B\x0A\x01n\x12\x01g\x1A\x03new"},
        {"unknown fields of wire types 0, 1, 2 and 5 are skipped",
         std::string("\x10\x96\x01", 3) + entry(field('\x0A', "n") + std::string("\x25\x01\x02\x03\x04", 5) +
                                              std::string("\x29", 1) + std::string(8, '\x07') + field('\x22', "x") +
                                              field('\x1A', "v")),
         "n=v;", true, true, "\x0A\x06\x0A\x01n\x1A\x01v"},
        {"top-level field 1 of wire type 0 stops reading",
         entry(field('\x0A', "a") + field('\x1A', "1")) + std::string("\x08\x01", 2), "a=1;", false, false},
        {"entry without a value", entry(field('\x0A', "a")), "", false, false},
        {"entry without a name", entry(field('\x1A', "v")), "", false, false},
        {"name of wire type 0 inside an entry", entry(std::string("\x08\x01", 2) + field('\x1A', "v")), "", false,
         false},
        {"wire type 3 ends the message: entries before it count",
         entry(field('\x0A', "a") + field('\x1A', "1")) + "\x0B" + entry(field('\x0A', "b") + field('\x1A', "2")),
         "a=1;", true, false, "\x0A\x06\x0A\x01" "a\x1A\x01" "1"},
        {"wire type 7 inside an entry ends the entry after its value",
         entry(field('\x0A', "a") + field('\x1A', "1") + "\x0F"), "a=1;", true, false,
         "\x0A\x06\x0A\x01" "a\x1A\x01" "1"},
        {"a length past the end ends the message",
         entry(field('\x0A', "a") + field('\x1A', "1")) + std::string("\x0A\x7F\x0A", 3), "a=1;", true, false,
         "\x0A\x06\x0A\x01" "a\x1A\x01" "1"},
        {"a varint beyond 64 bits ends the message",
         std::string("\x10") + std::string(9, '\xFF') + "\x02" + entry(field('\x0A', "a") + field('\x1A', "1")), "",
         true, false, ""},
        {"a ten-byte varint of 64 bits is read",
         std::string("\x10") + std::string(9, '\xFF') + "\x01" + entry(field('\x0A', "a") + field('\x1A', "1")),
         "a=1;", true, true, "\x0A\x06\x0A\x01" "a\x1A\x01" "1"},
        {"a cut fixed64 ends the message", std::string("\x09\x01\x02", 3), "", true, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every row, malformed ones included, also becomes a starting input for the fuzzer, so a
        // row added here extends both.
        record_fuzz_seed("key_store_file_fuzz", c.payload);
        krel::array<file::FileStoreEntry> entries;
        EXPECT_EQ(file::decode(bytes(c.payload), entries).complete, c.complete);
        EXPECT_EQ(describe(entries), c.entries);
        EXPECT_EQ(file::isValidPayload(bytes(c.payload)), c.valid);
        krel::array<unsigned char> written;
        file::encode(entries.view(), written);
        // An incomplete payload has entries or fields that were dropped, so there is no expected
        // byte form to compare with; those rows are covered by the second decode below. A null
        // canonical means that the payload is already in the writer's form: name, group, value,
        // with nothing unknown.
        if (c.complete) {
            EXPECT_EQ(hex_of(str(written.view())), hex_of(c.canonical ? std::string(c.canonical) : c.payload));
        }
        krel::array<file::FileStoreEntry> again;
        EXPECT_TRUE(file::isValidPayload(written.view()));
        EXPECT_TRUE(file::decode(written.view(), again).complete);
        EXPECT_EQ(describe(again), c.entries);
    }
}

// Covers the lengths that the one-byte helper field() cannot build, with a name that needs two
// length bytes and a value that needs three.
TEST(KeyStoreFileCodec, LongFieldsUseMultiByteLengths) {
    krel::array<file::FileStoreEntry> entries;
    entries.push_back(file::FileStoreEntry(kstring(std::string(200, 'n')), {}, kstring(std::string(70000, 'v'))));
    krel::array<unsigned char> written;
    file::encode(entries.view(), written);
    // 0x0A, the entry's length 70207 as a three-byte varint, then the name field's 200 as two bytes.
    EXPECT_EQ(hex_of(str(written.view().sub(0, 7))), "0abfa4040ac801");
    krel::array<file::FileStoreEntry> back;
    ASSERT_TRUE(file::decode(written.view(), back).complete);
    ASSERT_EQ(back.size(), 1);
    // Compares the whole entry, so an absent group must come back absent as well as the long name
    // and value unchanged.
    EXPECT_EQ(back[0], entries[0]);
}

// --- an installation: machine, application and the user's master secret ---

using sdk_test::FakeRuntime;

// The master secret in a private file of the folder, made on the first request.
krel::shared_ptr<ks::posix::MasterSecretService> masterIn(const std::string& folder) {
    // The folder decides the secret: a second service over the same folder gives the same one,
    // which is how a restart is played, and a different folder stands for a different user.
    return krel::make_shared<ks::posix::MasterSecretService>(
        pathOf(folder), [] { return true; }, ks::posix::makeFileStore(pathOf(folder + "/none")),
        ks::posix::makeFileStore(pathOf(folder)));
}

// An independent reader and writer of the key-store file: P_SHA256 for the file key, the
// encrypted-file layout of the core library, and the payload's wire format, all in Python.
const char* python = R"(
import sys, json, hashlib, hmac, zlib, os
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
mode, path, machine, app, master = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4].encode(), bytes.fromhex(sys.argv[5])
def p_sha256(secret, seed, n):
    out, a = b'', seed
    while len(out) < n:
        a = hmac.new(secret, a, hashlib.sha256).digest()
        out += hmac.new(secret, a + seed, hashlib.sha256).digest()
    return out[:n]
def derive(n, label):
    m = bytes.fromhex(machine[:32])
    first = bytes(app[i % len(app)] ^ m[i % 16] for i in range(n))
    return p_sha256(first + master, label, n)
def xts(key, tweak, data, enc):
    c = Cipher(algorithms.AES(key), modes.XTS(tweak))
    x = c.encryptor() if enc else c.decryptor()
    return x.update(data) + x.finalize()
def varint(v):
    out = b''
    while v >= 0x80:
        out += bytes([v & 0x7F | 0x80]); v >>= 7
    return out + bytes([v])
def ld(key, b): return bytes([key]) + varint(len(b)) + b
def read_varint(b, i):
    v, s = 0, 0
    while True:
        v |= (b[i] & 0x7F) << s; s += 7; i += 1
        if b[i - 1] < 0x80: return v, i
def fields(b):
    i = 0
    while i < len(b):
        k, i = read_varint(b, i)
        assert k & 7 == 2
        n, i = read_varint(b, i)
        yield k >> 3, b[i:i + n]; i += n
password = derive(128, b'masterKey')
if mode == 'read':
    blob = open(path, 'rb').read()
    salt = blob[:64]
    h = xts(hashlib.pbkdf2_hmac('sha512', password, salt, 1000, 64), bytes(16), blob[64:512], False)
    if h[:12] != b'Confidential' or zlib.crc32(h[:444]) != int.from_bytes(h[444:448], 'big'):
        print('BAD'); sys.exit()
    size, sector = int.from_bytes(h[14:22], 'big'), int.from_bytes(h[22:26], 'big')
    n = (size + 4 + sector - 1) // sector
    plain = b''.join(xts(h[192:256], i.to_bytes(16, 'big'), blob[512 + i*sector:512 + (i+1)*sector], False) for i in range(n))
    assert zlib.crc32(plain[:-4]) == int.from_bytes(plain[-4:], 'big')
    out = []
    for f, e in fields(plain[:size]):
        d = dict(fields(e))
        out.append([d[1].decode(), d[2].decode() if 2 in d else None, d[3].hex()])
    print(json.dumps(out))
elif mode == 'write':
    payload = b''
    for name, group, value in json.loads(sys.argv[6]):
        e = ld(0x0A, name.encode()) + (ld(0x12, group.encode()) if group is not None else b'') + ld(0x1A, bytes.fromhex(value))
        payload += ld(0x0A, e)
    salt, data_key = os.urandom(64), os.urandom(64)
    h = b'Confidential' + (1).to_bytes(2, 'big') + len(payload).to_bytes(8, 'big') + (512).to_bytes(4, 'big')
    h = h + bytes(192 - len(h)) + data_key
    h += bytes(444 - len(h))
    h += zlib.crc32(h).to_bytes(4, 'big')
    out = salt + xts(hashlib.pbkdf2_hmac('sha512', password, salt, 1000, 64), bytes(16), h, True)
    n = (len(payload) + 4 + 511) // 512
    plain = payload + bytes(n * 512 - 4 - len(payload))
    plain += zlib.crc32(plain).to_bytes(4, 'big')
    out += b''.join(xts(data_key, i.to_bytes(16, 'big'), plain[i*512:(i+1)*512], True) for i in range(n))
    open(path, 'wb').write(out)
else:
    print(derive(int(sys.argv[6]), sys.argv[7].encode()).hex())
)";

// One installation in a temporary folder: the runtime facts, the master secret and the stores.
class Installation {
public:
    // The script is written into the folder because runPython() starts it from there. The runtime
    // object is shared with the stores, so a test that changes its machine or app changes the
    // identity that existing stores derive their key from.
    Installation() {
        writeFile(folder / "store.py", python);
        runtime = krel::make_shared<FakeRuntime>();
        master = masterIn(folder / "master");
    }

    // The Data folder is not made here. A store makes it when needed, but a test in which Python
    // or writeFile puts the file there first has to create the folder itself.
    std::string storePath() const { return folder / "Data/_key_store"; }

    // Each call gives a new object over the same file, as a later run of the program would have;
    // an empty path means storePath(). The runtime and the master secret are passed as weak
    // pointers, so this installation must stay alive, and keep those two objects, for as long as
    // the store is used.
    krel::shared_ptr<ks::LocalKeyStoreServiceImpl_Posix<ks::Default>> store(std::string path = {}) {
        return krel::make_shared<ks::LocalKeyStoreServiceImpl_Posix<ks::Default>>(
            pathOf(path.empty() ? storePath() : path), pathOf(folder / "tmp"),
            krel::weak_ptr<Rurezizer::Runtime::RuntimeInfoService>(runtime),
            krel::weak_ptr<ks::posix::MasterSecretService>(master));
    }

    std::string masterHex() { return hex_of(str(master->masterSecret())); }

    // Returns the first line of output without its newline, or all of the output if it has none;
    // write mode prints nothing and gives an empty string. A file that fails the script's header
    // check prints BAD and still exits with status 0, so that case shows up in the caller's
    // comparison and not in the status check here.
    std::string runPython(const std::string& args) {
        int status = 0;
        std::string out = storage_test::run("/usr/bin/python3 '" + (folder / "store.py") + "' " + args, status);
        EXPECT_EQ(status, 0) << out;
        return out.substr(0, out.find('\n'));
    }

    // The order machine, application, master secret must match the script's arguments 3 to 5. The
    // values are read from the runtime at the time of the call, so a test can change the runtime,
    // let Python write, and change it back to get a file that belongs to another identity.
    std::string identity(const std::string& masterHexText) const {
        return runtime->machine + " '" + runtime->app + "' " + masterHexText;
    }
    // The result is a JSON list of [name, group or null, value in hex] in file order. Callers
    // compare it as text, so the spacing of Python's json.dumps is part of what they expect.
    std::string pythonReads(const std::string& path) { return runPython("read '" + path + "' " + identity(masterHex())); }
    // The JSON travels inside single quotes on a shell command line and must not contain one
    // itself. Without a given secret the installation's own is used; a test passes 64 hex digits,
    // 32 bytes, to write a file under a foreign secret.
    void pythonWrites(const std::string& path, const std::string& entriesJson, std::string masterHexText = {}) {
        runPython("write '" + path + "' " + identity(masterHexText.empty() ? masterHex() : masterHexText) + " '" +
                  entriesJson + "'");
    }
    // The dash fills the path argument, which the script reads in every mode but does not use when
    // deriving. Length and label follow the identity as arguments 6 and 7.
    std::string pythonDerives(int n, const std::string& label) {
        return runPython("derive - " + identity(masterHex()) + " " + std::to_string(n) + " " + label);
    }

    // Declared first and therefore destroyed last, so the folder outlives the runtime and master
    // objects that go with it.
    TempFolder folder;
    krel::shared_ptr<FakeRuntime> runtime;
    krel::shared_ptr<ks::posix::MasterSecretService> master;
};

// Turns a look-up into one string: the value, or value/group when a group is present, and
// otherwise the result kind's number in angle brackets. The tests expect <1> for a name that is
// not there, <2> for an empty name and <3> for a file that does not open. An entry with an empty
// value gives "", which stays distinct from a missing one.
template <class Store> std::string valueOf(Store& store, const std::string& name) {
    ks::FindResult r = store.findEntry(kstring(name));
    if (r.kind != ks::FindResult::Kind::Found)
        return "<" + std::to_string(static_cast<int>(r.kind)) + ">";
    std::string out = str(r.value.view());
    if (r.group.has_value())
        out += "/" + text(r.group.value().view());
    return out;
}

// A group left out is passed on as an empty optional, not as an empty string, so the entry is
// stored with no group field and Python shows null for it.
template <class Store> ks::WriteResult set(Store& store, const std::string& name, const std::string& value,
                                           std::optional<std::string> group = std::nullopt) {
    return store.setEntry(kstring(name), bytes(value),
                          group ? krel::optional<krel::string>(kstring(*group)) : krel::optional<krel::string>());
}

TEST(LocalKeyStore, EntriesAsPythonReadsThemAndAsPythonWroteThem) {
    Installation at;
    auto store = at.store();
    store->checkAtStart();
    // The first look-up makes the file with no entries.
    EXPECT_EQ(valueOf(*store, "missing"), "<1>");
    ASSERT_TRUE(std::filesystem::exists(at.storePath()));
    EXPECT_EQ(at.pythonReads(at.storePath()), "[]");
    struct stat info {};
    ASSERT_EQ(::stat(at.storePath().c_str(), &info), 0);
    // The file must be readable and writable by its owner and closed to group and others, whatever
    // the umask of the process would have allowed.
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    EXPECT_EQ(set(*store, "a", "1"), ks::WriteResult::Ok);
    // The length is given because the value begins with a zero byte, which would otherwise end the
    // literal at once. Python reading 00ff shows that values are kept as raw bytes.
    EXPECT_EQ(set(*store, "b", std::string("\0\xff", 2), "G"), ks::WriteResult::Ok);
    EXPECT_EQ(set(*store, "c", "3", "G"), ks::WriteResult::Ok);
    // A known name is replaced in its place, a new one appended.
    EXPECT_EQ(set(*store, "a", "one"), ks::WriteResult::Ok);
    EXPECT_EQ(at.pythonReads(at.storePath()),
              R"([["a", null, "6f6e65"], ["b", "G", "00ff"], ["c", "G", "33"]])");
    // Removing a name that is not there counts as success, so a caller need not look first. Empty
    // names and an empty group are refused below instead of being treated as matching something.
    EXPECT_EQ(store->removeEntry(kstring("nothing")), ks::WriteResult::Ok);
    // The group removes only the entries that carry it.
    EXPECT_EQ(store->removeGroup(kstring("G")), ks::WriteResult::Ok);
    EXPECT_EQ(at.pythonReads(at.storePath()), R"([["a", null, "6f6e65"]])");
    EXPECT_EQ(set(*store, "", "x"), ks::WriteResult::EmptyName);
    EXPECT_EQ(store->removeGroup({}), ks::WriteResult::EmptyName);
    EXPECT_EQ(valueOf(*store, ""), "<2>");

    // Python writes under the same identity; a fresh store object reads it.
    at.pythonWrites(at.storePath(), R"([["k", "grp", "cafe"], ["k", null, "beef"], ["x", null, ""]])");
    auto again = at.store();
    again->checkAtStart();
    // Python wrote two entries named k. The look-up takes the first one, cafe in group grp, and
    // not the later beef.
    EXPECT_EQ(valueOf(*again, "k"), "\xca\xfe/grp");
    EXPECT_EQ(valueOf(*again, "x"), "");
    // Every entry of a name goes when it is set anew.
    EXPECT_EQ(set(*again, "k", "z"), ks::WriteResult::Ok);
    // The new entry stands where the first k stood, before x. The second k is gone, and so is the
    // old group, because the new entry was set without one.
    EXPECT_EQ(at.pythonReads(at.storePath()), R"([["k", null, "7a"], ["x", null, ""]])");
}

TEST(LocalKeyStore, ExportAndImportRoundTripAndRefuseWhatIsNotAStore) {
    Installation at;
    auto store = at.store();
    ASSERT_EQ(set(*store, "a", "1", "g"), ks::WriteResult::Ok);
    ASSERT_EQ(set(*store, "b", "2"), ks::WriteResult::Ok);
    krel::array<unsigned char> exported;
    // The export is the plain payload, not the encrypted file, which is why it can be imported
    // again below without any key.
    store->exportData(exported);
    const std::string image = str(exported.view());
    ASSERT_FALSE(image.empty());
    const std::string before = read_file(at.storePath());

    // Validation alone never writes.
    EXPECT_TRUE(store->importData(bytes(""), true));
    EXPECT_FALSE(store->importData(bytes(std::string("\x08\x01", 2)), true));
    EXPECT_EQ(read_file(at.storePath()), before);

    // With the flag off the same empty payload replaces the contents, so the entries are gone
    // until the exported image is brought back.
    EXPECT_TRUE(store->importData(bytes(""), false));
    EXPECT_EQ(valueOf(*store, "a"), "<1>");
    EXPECT_TRUE(store->importData(bytes(image), false));
    EXPECT_EQ(valueOf(*store, "a"), "1/g");
    EXPECT_EQ(valueOf(*store, "b"), "2");

    // An older backup's form: the encrypted file itself, tried through a temporary file that never
    // stays behind; another installation's file is refused and the store stays as it was.
    const std::string legacy = at.folder / "legacy";
    at.pythonWrites(legacy, R"([["old", null, "01"]])");
    EXPECT_TRUE(store->importData(bytes(read_file(legacy)), false));
    EXPECT_EQ(valueOf(*store, "old"), "\x01");
    EXPECT_EQ(valueOf(*store, "a"), "<1>");
    at.pythonWrites(legacy, R"([["other", null, "02"]])", std::string(64, '5'));
    const std::string kept = read_file(at.storePath());
    EXPECT_FALSE(store->importData(bytes(read_file(legacy)), false));
    // These nine bytes are neither a valid payload nor an encrypted file, so both ways of reading
    // an import fail. The comparison of the file bytes after it covers this refusal and the one
    // before.
    EXPECT_FALSE(store->importData(bytes(std::string("\x08\x01garbage", 9)), false));
    EXPECT_EQ(read_file(at.storePath()), kept);
    // is_empty throws for a path that does not exist, so this also requires that the temporary
    // folder was made and is still there.
    EXPECT_TRUE(std::filesystem::is_empty(at.folder / "tmp"));

    store->dropAll();
    EXPECT_FALSE(std::filesystem::exists(at.storePath()));
    // After dropAll a look-up finds nothing and does not fail: with no keyed folders set, a
    // missing file is simply an empty store.
    EXPECT_EQ(valueOf(*store, "old"), "<1>");
}

// A file that does not open under this installation's key is the only copy of every key in it: it is
// never replaced, look-ups and changes fail, and the start refuses it.
TEST(LocalKeyStore, UndecryptableFileIsKeptAndRefused) {
    // The arrange step runs before the store object exists and leaves a file at storePath(). Where
    // it changes the runtime's identity, it sets it back afterwards, so that the file and the
    // store disagree.
    struct Case {
        const char* name;
        std::function<void(Installation&)> arrange;
    };
    const Case cases[] = {
        {"another user's master secret",
         [](Installation& at) { at.pythonWrites(at.storePath(), R"([["a", null, "01"]])", std::string(64, '7')); }},
        {"another machine",
         [](Installation& at) {
             at.runtime->machine = "ffffffffffffffffffffffffffffffff";
             at.pythonWrites(at.storePath(), R"([["a", null, "01"]])");
             at.runtime->machine = "0123456789abcdef0123456789abcdef";
         }},
        {"another application",
         [](Installation& at) {
             at.runtime->app = "org.example.other";
             at.pythonWrites(at.storePath(), R"([["a", null, "01"]])");
             at.runtime->app = "org.example.softphone";
         }},
        {"damaged",
         [](Installation& at) {
             at.pythonWrites(at.storePath(), R"([["a", null, "01"]])");
             std::string bytes = read_file(at.storePath());
             // The file is 64 bytes of salt, 448 of encrypted header, then 512-byte data sectors.
             // Offset 600 is 88 bytes into the first sector, so the header still opens and the
             // damage has to be caught in the data. The cut file of 300 bytes in the next case
             // ends before the header is complete.
             bytes[600] = static_cast<char>(bytes[600] ^ 1);
             writeFile(at.storePath(), bytes);
         }},
        {"cut short", [](Installation& at) { writeFile(at.storePath(), std::string(300, 'x')); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Installation at;
        std::filesystem::create_directories(at.folder / "Data");
        c.arrange(at);
        const std::string before = read_file(at.storePath());
        auto store = at.store();
        // The message names the file and the secret it was tried under.
        const std::string refused = sdk_test::raised<krel::runtime_exception>([&] { store->checkAtStart(); });
        // rfind with start position 0 can match only at the beginning, so this checks a prefix;
        // the reason that follows it in the message is left open.
        EXPECT_EQ(refused.rfind("Key store cannot be decrypted: " + at.storePath() + " does not open", 0), 0u)
            << refused;
        EXPECT_NE(refused.find("master.secret"), std::string::npos) << refused;
        EXPECT_EQ(valueOf(*store, "a"), "<3>");
        EXPECT_EQ(set(*store, "b", "2"), ks::WriteResult::StorageFailure);
        EXPECT_EQ(store->removeEntry(kstring("a")), ks::WriteResult::StorageFailure);
        EXPECT_EQ(store->removeGroup(kstring("g")), ks::WriteResult::StorageFailure);
        krel::array<unsigned char> exported;
        // Export has no result to signal failure with; an array left empty is what the caller
        // sees.
        store->exportData(exported);
        EXPECT_TRUE(exported.empty());
        EXPECT_EQ(read_file(at.storePath()), before);
    }
}

// Without its file the store is empty only while the stores encrypted under its keys are absent or
// empty; beside one that holds anything, the missing file is an unreadable one and no empty store is
// made in its place.
TEST(LocalKeyStore, MissingFileBesideKeyedStoresIsRefusedAsUnreadable) {
    Installation at;
    const std::string keyed = at.folder / "Data/jsonStorage";
    std::filesystem::create_directories(keyed);
    auto store = at.store();
    // Names the folders whose contents depend on the keys in this file. The store looks into them
    // when its own file is missing.
    store->setKeyedFolders(krel::array<krel::string>{kstring(keyed)});
    // An empty folder is what a start leaves before anything was stored.
    EXPECT_EQ(valueOf(*store, "a"), "<1>");
    ASSERT_TRUE(std::filesystem::exists(at.storePath()));
    // The same store object goes on being used after its file is removed, so the checks below also
    // show that presence is examined at each look-up and not remembered from the first.
    std::filesystem::remove(at.storePath());

    writeFile(keyed + "/_blob_store", "a database");
    const ks::FindResult found = store->findEntry(kstring("a"));
    EXPECT_EQ(found.kind, ks::FindResult::Kind::LoadFailure);
    EXPECT_EQ(text(found.reason.view()),
              at.storePath() + " is missing, but " + keyed + " holds stores encrypted under its keys");
    // A change has to refuse as well as a look-up. If it started from an empty list, it would save
    // a new file holding just b, and the stored data would no longer have its keys.
    EXPECT_EQ(set(*store, "b", "2"), ks::WriteResult::StorageFailure);
    EXPECT_FALSE(std::filesystem::exists(at.storePath()));
    EXPECT_EQ(read_file(keyed + "/_blob_store"), "a database");
}

TEST(LocalKeyStore, StartRefusesWhatIsNotAUsableFile) {
    Installation at;
    std::filesystem::create_directories(at.storePath());
    EXPECT_EQ(sdk_test::raised<krel::runtime_exception>([&] { at.store()->checkAtStart(); }),
              "Key store path already exists and isn't a file: " + at.storePath());
    std::filesystem::remove(at.storePath());
    // The link's target does not exist, so a check that follows links would report nothing there
    // and let the start go on. It must be refused as something that is not a file.
    std::filesystem::create_symlink(at.folder / "elsewhere", at.storePath());
    EXPECT_EQ(sdk_test::raised<krel::runtime_exception>([&] { at.store()->checkAtStart(); }),
              "Key store path already exists and isn't a file: " + at.storePath());
    std::filesystem::remove(at.storePath());
    // Root can open a file whatever its mode bits say, so the refusal cannot be provoked when the
    // tests run as root.
    if (::geteuid() != 0) {
        // One byte is not a key store either, but the message expected is about opening, so the
        // access check must come before decryption.
        writeFile(at.storePath(), "x");
        ::chmod(at.storePath().c_str(), 0400);
        EXPECT_EQ(sdk_test::raised<krel::runtime_exception>([&] { at.store()->checkAtStart(); }),
                  "Key store path exists but can't be opened for read/write: " + at.storePath());
        std::filesystem::remove(at.storePath());
    }
    // A missing file and its missing folders are fine: the folders are made.
    const std::string deep = at.folder / "a/b/_key_store";
    // The start makes the folders and leaves the file to the first look-up or change.
    at.store(deep)->checkAtStart();
    EXPECT_TRUE(std::filesystem::is_directory(at.folder / "a/b"));
    EXPECT_FALSE(std::filesystem::exists(deep));
}

// A writer killed at any point of a save leaves either the old or the new file, never a broken one.
TEST(LocalKeyStore, SaveKilledMidwayLeavesTheOldOrTheNewFile) {
    Installation at;
    const std::string big(60000, 'v');
    // The value of 60001 bytes spans more than a hundred 512-byte sectors, so a save takes long
    // enough to be interrupted. This save also brings the master secret into being before any
    // fork, so parent and children derive the same file key.
    ASSERT_EQ(set(*at.store(), "n", "0" + big), ks::WriteResult::Ok);
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        // The child saves in a loop with no exit of its own and is ended by the kill. It leaves
        // with _exit if the pipe fails, so that the test framework's state and the destructors
        // copied from the parent do not run a second time.
        if (child == 0) {
            ::close(ready[0]);
            auto writer = at.store();
            for (int i = 1;; ++i) {
                const char tick = 1;
                // The tick goes out before the save, not after it, so that when the parent reads
                // it a save is about to begin or already under way.
                if (::write(ready[1], &tick, 1) != 1)
                    ::_exit(3);
                (void)set(*writer, "n", std::to_string(i % 10) + big);
            }
        }
        ::close(ready[1]);
        char tick;
        // Round n waits for n + 1 ticks, so the first round kills around the first save and the
        // last one around the fifth, over a file that has been replaced several times.
        for (int i = 0; i <= round; ++i)
            ASSERT_EQ(::read(ready[0], &tick, 1), 1);
        ::kill(child, SIGKILL);
        int status = 0;
        // Waiting for the child makes sure it is gone before the file is read; otherwise a save
        // could still be changing the file.
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ::close(ready[0]);
        auto reader = at.store();
        reader->checkAtStart();
        const std::string value = valueOf(*reader, "n");
        // All saved values have one leading digit and the same tail, so old and new share the size
        // 60001 and either passes. A failed look-up such as <3> is three characters long and stops
        // the test here.
        ASSERT_EQ(value.size(), big.size() + 1) << value.substr(0, 8);
        EXPECT_EQ(value.substr(1), big);
    }
}

// The shared form's file key comes from the application identifier alone: the same application reads
// its file in a later run, another does not.
TEST(LocalKeyStore, SharedFormOpensOnlyForItsApplication) {
    Installation at;
    // Builds a new object on each call, so the look-up that follows the change has to read the
    // file. No master secret is handed over, in contrast to Installation::store().
    auto shared = [&] {
        return krel::make_shared<ks::LocalKeyStoreServiceImpl<Rurezizer::Backup::BackupRestore>>(
            pathOf(at.storePath() + ".backuprestore"), pathOf(at.folder / "tmp"),
            krel::weak_ptr<Rurezizer::Runtime::RuntimeInfoService>(at.runtime));
    };
    EXPECT_EQ(set(*shared(), "passphrase", "p"), ks::WriteResult::Ok);
    EXPECT_EQ(valueOf(*shared(), "passphrase"), "p");
    EXPECT_EQ(text(ks::keyStoreFileSuffix<Rurezizer::Backup::BackupRestore>()), ".backuprestore");
    at.runtime->app = "org.example.other";
    // Reported as a file that does not open, not as a missing entry, so a caller can tell a
    // foreign file from an empty one.
    EXPECT_EQ(valueOf(*shared(), "passphrase"), "<3>");
}

// Changes from several threads are each a whole read-modify-write: none is lost to another's.
TEST(LocalKeyStore, ConcurrentChangesAreNotLost) {
    Installation at;
    auto store = at.store();
    ASSERT_EQ(set(*store, "seed", "0"), ks::WriteResult::Ok);
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
        // The store is captured by reference and shared by the four threads; t is captured by
        // value, because the loop changes it while the threads run. A store that read the list
        // outside its lock would overwrite another thread's entry, and one of the 24 names would
        // be missing below.
        writers.emplace_back([&store, t] {
            for (int i = 0; i < 6; ++i)
                EXPECT_EQ(set(*store, "t" + std::to_string(t) + "-" + std::to_string(i), "v"), ks::WriteResult::Ok);
        });
    }
    // The threads must be finished before the look-ups, and before the store they refer to goes
    // away.
    for (std::thread& w : writers)
        w.join();
    for (int t = 0; t < 4; ++t)
        for (int i = 0; i < 6; ++i)
            EXPECT_EQ(valueOf(*store, "t" + std::to_string(t) + "-" + std::to_string(i)), "v") << t << " " << i;
    EXPECT_EQ(valueOf(*store, "seed"), "0");
}

// --- the machine-bound derivation ---

TEST(MachineBoundKey, DerivedAsPythonDerivesItAndBoundToEveryInput) {
    Installation at;
    auto store = at.store();
    // Derives n bytes and returns 2n hex digits, the form the script prints. It reads the
    // runtime's identity afresh on each call, which the changes to app and machine below depend
    // on.
    auto derive = [&](int n, const char* label) {
        std::string out(static_cast<std::size_t>(n), '\0');
        store->deriveKey(krel::array_ref<unsigned char>(reinterpret_cast<unsigned char*>(out.data()), n),
                         krel::array_const_ref<char>(label));
        return hex_of(out);
    };
    const std::string k128 = derive(128, "masterKey");
    EXPECT_EQ(k128, at.pythonDerives(128, "masterKey"));
    const std::string k16 = derive(16, "tls-exceptions");
    EXPECT_EQ(k16, at.pythonDerives(16, "tls-exceptions"));
    EXPECT_EQ(derive(16, "tls-exceptions"), k16);
    // The length takes part: a shorter key is not the longer one's beginning.
    EXPECT_NE(derive(16, "masterKey"), k128.substr(0, 32));
    EXPECT_NE(derive(16, "other"), k16);
    // An application id longer than the buffer takes part only with its first bytes.
    at.runtime->app = std::string(40, 'x');
    const std::string longApp = derive(16, "tls-exceptions");
    at.runtime->app = std::string(16, 'x') + std::string(24, 'y');
    // For 16 bytes only the first 16 characters of the id are used, and both ids have the same
    // ones. For 17 bytes the first y takes part.
    EXPECT_EQ(derive(16, "tls-exceptions"), longApp);
    EXPECT_NE(derive(17, "tls-exceptions").substr(0, 32), longApp);
    at.runtime->app = "org.example.softphone";
    // Differs from the usual machine id in its first digit alone, which must be enough to change
    // the key.
    at.runtime->machine = "1123456789abcdef0123456789abcdef";
    EXPECT_NE(derive(16, "tls-exceptions"), k16);
    at.runtime->machine = "0123456789abcdef0123456789abcdef";
    // The user's master secret takes part: public ids alone never give the key.
    auto other = masterIn(at.folder / "otherUser");
    ks::LocalKeyStoreServiceImpl_Posix<ks::Default> otherUser(
        pathOf(at.storePath()), pathOf(at.folder / "tmp"), krel::weak_ptr<Rurezizer::Runtime::RuntimeInfoService>(at.runtime),
        krel::weak_ptr<ks::posix::MasterSecretService>(other));
    unsigned char otherKey[16];
    otherUser.deriveKey(krel::array_ref<unsigned char>(otherKey, 16), krel::array_const_ref<char>("tls-exceptions"));
    EXPECT_NE(hex_of(std::string(reinterpret_cast<char*>(otherKey), 16)), k16);

    // A length of zero is allowed and gives nothing. An empty application id, which leaves nothing
    // to repeat, and a machine id shorter than 32 hex digits raise an exception instead of giving
    // a key from too little input.
    EXPECT_EQ(derive(0, "x"), "");
    at.runtime->app = "";
    EXPECT_THROW((void)derive(16, "x"), krel::runtime_exception);
    at.runtime->app = "a";
    at.runtime->machine = "0123";
    EXPECT_THROW((void)derive(16, "x"), krel::runtime_exception);
}

TEST(MachineId, SystemIdentifierElseOneMadeOnceAndKept) {
    TempFolder folder;
    writeFile(folder / "machine-id", "00112233445566778899aabbccddeeff\n");
    // The candidates are tried in order and an absent file is passed over, so the second one
    // supplies the identifier; its trailing newline is not part of the result.
    krel::array<krel::string> system;
    system.push_back(kstring(folder / "absent"));
    system.push_back(kstring(folder / "machine-id"));
    Rurezizer::Runtime::RuntimeInfoServiceImpl_Posix fromSystem(system, kstring(folder / "made"));
    EXPECT_EQ(text(fromSystem.machineId()), "00112233445566778899aabbccddeeff");
    // As long as the system has an identifier, none is made, so no second identity is left behind
    // to be picked up later.
    EXPECT_FALSE(std::filesystem::exists(folder / "made"));

    // Without one (or with a damaged one) an identifier is made once, and later runs read it back.
    writeFile(folder / "machine-id", "not an identifier\n");
    std::string made;
    {
        Rurezizer::Runtime::RuntimeInfoServiceImpl_Posix first(system, kstring(folder / "made"));
        made = text(first.machineId());
    }
    EXPECT_EQ(made.size(), 32u);
    EXPECT_EQ(made.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(read_file(folder / "made"), made + "\n");
    Rurezizer::Runtime::RuntimeInfoServiceImpl_Posix second(system, kstring(folder / "made"));
    // A new object has to read the kept file: if it made another identifier, every key bound to
    // the first would change.
    EXPECT_EQ(text(second.machineId()), made);
    // A kept identifier that is damaged is not replaced: keys bound to it would be lost.
    writeFile(folder / "made", "damaged");
    Rurezizer::Runtime::RuntimeInfoServiceImpl_Posix third(system, kstring(folder / "made"));
    EXPECT_THROW((void)third.machineId(), krel::runtime_exception);
    EXPECT_EQ(read_file(folder / "made"), "damaged");
    // The application identifier does not depend on the machine identifier, so the same object
    // still answers this after the failure above.
    EXPECT_EQ(text(third.applicationId()), "org.rurezizer.softphone");
}

// --- the key chain by use case ---

TEST(UseCase, TextFormsAndStoredNames) {
    using K = ks::UseCase::Kind;
    // The key names are what entries are stored under, so a changed text would leave existing keys
    // in the file where no look-up finds them. An id is appended to the base name: zid("peer-1")
    // is stored as KeychainService:Zid:peer-1, and its base name KeychainService:Zid: stays that
    // of all Zid keys.
    const struct {
        ks::UseCase useCase;
        const char* text;
        const char* keyName;
        bool legacy;
    } cases[] = {
        {ks::UseCase(K::Settings), "Settings", "KeychainService:Settings:", true},
        {ks::UseCase(K::SettingsHardcoded), "SettingsHardcoded", "KeychainService:SettingsHardcoded:", true},
        {ks::UseCase(K::History), "History", "KeychainService:History:", true},
        {ks::UseCase(K::Zid), "Zid", "KeychainService:Zid:", false},
        {ks::UseCase::zid(kstring("peer-1")), "Zid", "KeychainService:Zid:peer-1", false},
        {ks::UseCase(K::Provisioning), "Provisioning", "KeychainService:Provisioning:", false},
        {ks::UseCase(K::JaxterMessaging), "JaxterMessaging", "KeychainService:JaxterMessaging:", false},
        {ks::UseCase(K::IPCManager), "IPCManager", "KeychainService:IPCManager:", false},
        {ks::UseCase(K::CookieJar), "CookieJar", "KeychainService:CookieJar:", false},
        {ks::UseCase(K::Certificate), "Certificate", "KeychainService:Certificate:", true},
        {ks::UseCase(K::CarDavAvatars), "CarDavAvatars", "KeychainService:CarDavAvatars:", false},
        {ks::UseCase(K::CallLog), "CallLog", "KeychainService:CallLog:", false},
        {ks::UseCase(K::H2Cache), "H2Cache", "KeychainService:H2Cache:", false},
        {ks::UseCase(K::JsonStorage), "JsonStorage", "KeychainService:JsonStorage:", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keyName);
        EXPECT_EQ(text(c.useCase.textForm()), c.text);
        EXPECT_EQ(text(c.useCase.keyName().view()), c.keyName);
        EXPECT_EQ(text(c.useCase.baseName().view()), std::string("KeychainService:") + c.text + ":");
        EXPECT_EQ(c.useCase.isLegacy(), c.legacy);
    }
    // An empty use case has a text form, which suits messages, but asking for its key name raises,
    // so nothing can be stored under a meaningless name.
    const ks::UseCase none;
    EXPECT_EQ(text(none.textForm()), "nullptr");
    EXPECT_EQ(sdk_test::raised<krel::general_exception>([&] { (void)none.keyName(); }), "UseCase is null");
}

TEST(KeychainShared, FoldedLegacyKeyLeavesBytesEqualToTheSaltByte) {
    const ks::UseCase settings(ks::UseCase::Kind::Settings);
    // With an empty salt the base bytes come back unchanged, 16 of them.
    const ks::Key base = ks::KeychainServiceImpl::foldedLegacyKey(settings, {});
    EXPECT_EQ(str(base.view()), "Rurezizer-Base-A");
    // 'R' equals the first key byte: that byte stays, the others are XORed with it.
    const ks::Key folded = ks::KeychainServiceImpl::foldedLegacyKey(settings, "R");
    EXPECT_EQ(folded.data()[0], 'R');
    EXPECT_EQ(folded.data()[1], 'u' ^ 'R');
    EXPECT_NE(ks::KeychainServiceImpl::foldedLegacyKey(ks::UseCase(ks::UseCase::Kind::Certificate), "R"), folded);
    // CallLog is not one of the legacy use cases, so it has no fixed base and must be refused
    // rather than given some other key.
    EXPECT_EQ(sdk_test::raised<ks::KeyRetrievalException>(
                  [] { (void)ks::KeychainServiceImpl::foldedLegacyKey(ks::UseCase(ks::UseCase::Kind::CallLog), "s"); }),
              "Use case CallLog required not valid for legacy key");
}

// The Linux key chain over real stores of one installation.
class Chain {
public:
    Chain() { make(); }

    // Builds the stores and the chain anew over the same files, and is called again to play a
    // restart. The chain receives weak pointers, so the two stores have to be kept as members
    // here. The default store is passed twice, through two interfaces of the same object, and the
    // salt service is left empty.
    void make() {
        defaultStore = at.store();
        noBackup = krel::make_shared<ks::LocalKeyStoreServiceImpl_Posix<ks::NoBackup>>(
            pathOf(at.storePath() + ".nobackup"), pathOf(at.folder / "tmp"),
            krel::weak_ptr<Rurezizer::Runtime::RuntimeInfoService>(at.runtime),
            krel::weak_ptr<ks::posix::MasterSecretService>(at.master));
        chain = krel::make_shared<ks::KeychainServiceImpl_Posix>(
            krel::weak_ptr<ks::KeyStoreService<ks::Default>>(defaultStore),
            krel::weak_ptr<ks::KeyStoreService<ks::NoBackup>>(noBackup), krel::weak_ptr<ks::KeySaltService>(),
            krel::weak_ptr<ks::KeyStoreService_Posix<ks::Default>>(defaultStore),
            krel::weak_ptr<ks::posix::MasterSecretService>(at.master));
    }

    // getKey makes and stores a key when there is none, while findKey only looks. The tests use
    // find() to prove that a key is absent without creating it by asking.
    std::string get(const ks::UseCase& u) { return hex_of(str(chain->getKey(u).view())); }
    std::string find(const ks::UseCase& u) {
        const krel::optional<ks::Key> k = chain->findKey(u);
        return k.has_value() ? hex_of(str(k.value().view())) : "none";
    }

    // Declared before the stores and the chain so that it is destroyed after them, since they
    // refer weakly to its runtime and master secret.
    Installation at;
    krel::shared_ptr<ks::LocalKeyStoreServiceImpl_Posix<ks::Default>> defaultStore;
    krel::shared_ptr<ks::LocalKeyStoreServiceImpl_Posix<ks::NoBackup>> noBackup;
    krel::shared_ptr<ks::KeychainServiceImpl_Posix> chain;
};

TEST(KeychainPosixChain, GeneratedKeysAreKeptPerUseCaseAndSurviveARestart) {
    using K = ks::UseCase::Kind;
    Chain c;
    EXPECT_EQ(c.find(ks::UseCase(K::CookieJar)), "none");
    const std::string cookie = c.get(ks::UseCase(K::CookieJar));
    // 64 hex digits, so a generated key has 32 bytes; the legacy keys in the next test have 16.
    EXPECT_EQ(cookie.size(), 64u);
    EXPECT_EQ(c.find(ks::UseCase(K::CookieJar)), cookie);
    const std::string zidA = c.get(ks::UseCase::zid(kstring("a")));
    EXPECT_NE(c.get(ks::UseCase::zid(kstring("b"))), zidA);
    const std::string zid = c.get(ks::UseCase(K::Zid));
    const std::string provisioning = c.get(ks::UseCase(K::Provisioning));
    // Python sees the entries under their names, with the base name as group; Provisioning is in the
    // no-backup store only.
    const std::string listed = c.at.pythonReads(c.at.storePath());
    EXPECT_NE(listed.find(R"(["KeychainService:CookieJar:", "KeychainService:CookieJar:", ")" + cookie), std::string::npos)
        << listed;
    EXPECT_NE(listed.find(R"(["KeychainService:Zid:a", "KeychainService:Zid:", ")" + zidA), std::string::npos);
    EXPECT_NE(listed.find(R"(["KeychainService:Zid:", "KeychainService:Zid:", ")" + zid), std::string::npos);
    EXPECT_EQ(listed.find("Provisioning"), std::string::npos);
    EXPECT_NE(c.at.pythonReads(c.at.storePath() + ".nobackup").find(provisioning), std::string::npos);
    krel::array<unsigned char> exported;
    c.chain->exportKeyStore(exported);
    // Names appear unencrypted in the exported payload, so a text search is enough to show which
    // store was exported.
    EXPECT_EQ(str(exported.view()).find("Provisioning"), std::string::npos);
    EXPECT_NE(str(exported.view()).find("CookieJar"), std::string::npos);

    // A restart: new service objects over the same files and master secret folder.
    c.at.master = masterIn(c.at.folder / "master");
    c.make();
    EXPECT_EQ(c.get(ks::UseCase(K::CookieJar)), cookie);
    // Uses find() so that a key lost in the restart would show as none and not be replaced by a
    // new one.
    EXPECT_EQ(c.find(ks::UseCase(K::Provisioning)), provisioning);

    // A removed key is made anew; removing one that is not there still succeeds.
    EXPECT_TRUE(c.chain->removeKey(ks::UseCase(K::CookieJar)));
    EXPECT_TRUE(c.chain->removeKey(ks::UseCase(K::CookieJar)));
    // The key for History is derived and not stored, so there is nothing that could be removed,
    // and the call says so.
    EXPECT_FALSE(c.chain->removeKey(ks::UseCase(K::History)));
    EXPECT_EQ(c.find(ks::UseCase(K::CookieJar)), "none");
    EXPECT_NE(c.get(ks::UseCase(K::CookieJar)), cookie);

    // Validation leaves the store as it is; an import replaces it.
    const std::string before = read_file(c.at.storePath());
    EXPECT_TRUE(c.chain->importKeyStore(bytes(""), true));
    EXPECT_EQ(read_file(c.at.storePath()), before);
    EXPECT_TRUE(c.chain->importKeyStore(exported.view(), false));
    // The export was taken before the key was removed and made anew, so the import brings back the
    // first cookie key and drops the newer one.
    EXPECT_EQ(c.find(ks::UseCase(K::CookieJar)), cookie);

    const std::string settings = c.get(ks::UseCase(K::Settings));
    c.chain->dropAllKeys();
    EXPECT_FALSE(std::filesystem::exists(c.at.storePath()));
    EXPECT_FALSE(std::filesystem::exists(c.at.storePath() + ".nobackup"));
    EXPECT_EQ(c.find(ks::UseCase(K::Provisioning)), "none");
    // Dropping the keys deletes both store files but leaves the master secret, from which the
    // settings key is derived again with the same result.
    EXPECT_EQ(c.get(ks::UseCase(K::Settings)), settings);
}

TEST(KeychainPosixChain, LegacyKeysComeFromTheMasterSecretAndAreNeverStored) {
    using K = ks::UseCase::Kind;
    Chain c;
    // A legacy key is found without having been asked for before, because it is computed from the
    // master secret and needs no entry.
    const std::string settings = c.find(ks::UseCase(K::Settings));
    EXPECT_EQ(settings.size(), 32u);
    EXPECT_EQ(c.get(ks::UseCase(K::SettingsHardcoded)), settings);
    EXPECT_EQ(c.get(ks::UseCase(K::History)), settings);
    // The settings file's key stays the one it has always been encrypted under.
    EXPECT_EQ(settings, hex_of(str(ks::deriveLegacyKey(c.at.master->masterSecret(), ks::UseCase(K::Settings)).view())));
    const std::string certificate = c.get(ks::UseCase(K::Certificate));
    // The certificate key takes the machine-bound derivation with 16 bytes and the label
    // tls-exceptions, so it depends on machine and application as well as on the secret, unlike
    // the settings key.
    EXPECT_EQ(certificate, c.at.pythonDerives(16, "tls-exceptions"));
    EXPECT_EQ(c.find(ks::UseCase(K::Certificate)), certificate);
    EXPECT_NE(certificate, settings);
    // None of the calls so far, find or get, may have created the store, which shows that legacy
    // keys stay out of it.
    EXPECT_FALSE(std::filesystem::exists(c.at.storePath()));
    EXPECT_FALSE(c.chain->removeKey(ks::UseCase(K::Certificate)));
    EXPECT_EQ(sdk_test::raised<krel::general_exception>([&] { (void)c.get(ks::UseCase()); }), "UseCase is null");
}

TEST(KeychainPosixChain, UnreadableStoreRaisesInsteadOfMakingANewKey) {
    Chain c;
    std::filesystem::create_directories(c.at.folder / "Data");
    // The entry asked for is in the file, but under another master secret. If the failed read were
    // taken for an absent key, a new key would be made and the save would destroy the old one.
    c.at.pythonWrites(c.at.storePath(), R"([["KeychainService:CookieJar:", null, "01"]])", std::string(64, '9'));
    const std::string before = read_file(c.at.storePath());
    // The failure names the key, the file and why it does not open.
    const std::string refused =
        sdk_test::raised<ks::KeyRetrievalException>([&] { (void)c.get(ks::UseCase(ks::UseCase::Kind::CookieJar)); });
    EXPECT_EQ(refused.rfind("The key KeychainService:CookieJar: cannot be read: " + c.at.storePath() + " does not open", 0),
              0u)
        << refused;
    // Looking without creating must raise too; an answer of none would invite the caller to make a
    // key.
    EXPECT_THROW((void)c.find(ks::UseCase(ks::UseCase::Kind::CookieJar)), ks::KeyRetrievalException);
    EXPECT_EQ(read_file(c.at.storePath()), before);
}

// --- the SDK's registered key chain, across process starts ---

TEST(KeychainModule, KeysSurviveRestartsAndACorruptStoreStopsTheStartAndIsKept) {
    TempFolder root;
    const std::string home = root / "home";
    std::filesystem::create_directories(home + "/run");
    std::filesystem::permissions(home + "/run", std::filesystem::perms::owner_all);
    const std::string data = home + "/.local/share/softphone/Data";
    const std::string result = root / "result";
    // Registration works on a process-wide registry, so each start needs a process of its own. The
    // keys, or the error text, come back through a file because the child does not share its
    // memory with the test.
    auto start = [&] {
        sdk_test::inFreshProcess([&] {
            sdk_test::useHome(home);
            std::string out;
            try {
                Rurezizer::registerLibTessaraModule(Rurezizer::Modules::HierarchicalModuleRegistry::instance());
                const auto chain = Rurezizer::SdkServiceHolder::get<ks::KeychainService>().lock();
                out = hex_of(str(chain->getKey(ks::UseCase(ks::UseCase::Kind::JsonStorage)).view())) + " " +
                      hex_of(str(chain->getKey(ks::UseCase(ks::UseCase::Kind::Provisioning)).view()));
            } catch (const krel::exception& e) {
                // The failure becomes text with a leading "error ", so the parent can tell a
                // refused start from a pair of keys.
                out = "error " + sdk_test::messageOf(e);
            }
            writeFile(result, out);
        });
        return read_file(result);
    };
    const std::string first = start();
    // Two keys of 64 hex digits and the space between them. JsonStorage goes to the default store
    // and Provisioning to the no-backup one, so one start makes both files.
    ASSERT_EQ(first.size(), 129u) << first;
    EXPECT_TRUE(std::filesystem::is_regular_file(data + "/_key_store"));
    EXPECT_TRUE(std::filesystem::is_regular_file(data + "/_key_store.nobackup"));
    EXPECT_EQ(read_file(data + "/_key_store.master/keystore.record"), "file\n");
    EXPECT_EQ(start(), first);

    const std::string good = read_file(data + "/_key_store");
    std::string corrupt = good;
    // Offset 700 lies in the first data sector, behind the 512 bytes of salt and header. One
    // changed bit there must already stop the start.
    corrupt[700] = static_cast<char>(corrupt[700] ^ 0x40);
    writeFile(data + "/_key_store", corrupt);
    const std::string refused = start();
    EXPECT_EQ(refused.rfind("error ", 0), 0u) << refused;
    EXPECT_NE(refused.find("Key store cannot be decrypted"), std::string::npos) << refused;
    EXPECT_EQ(read_file(data + "/_key_store"), corrupt);
    // Put back, the same keys come out: nothing was made in the corrupt file's place.
    writeFile(data + "/_key_store", good);
    EXPECT_EQ(start(), first);
}

// A key-store folder of the earlier layout ("_key_store" held the master secret) moves to its new
// place once; the secret, and the settings key under it, stay the same.
TEST(KeychainModule, EarlierLayoutsSecretFolderMovesOnce) {
    TempFolder root;
    const std::string home = root / "home";
    std::filesystem::create_directories(home + "/run");
    std::filesystem::permissions(home + "/run", std::filesystem::perms::owner_all);
    const std::string data = home + "/.local/share/softphone/Data";
    // The earlier folder has the very path where the key-store file now belongs, and a directory
    // there makes the start check refuse. The move therefore has to come before the store is
    // checked.
    std::filesystem::create_directories(data + "/_key_store");
    const std::string secret = "0123456789abcdef0123456789abcdef";
    writeFile(data + "/_key_store/keystore.record", "file\n");
    writeFile(data + "/_key_store/master.secret", secret);
    std::filesystem::permissions(data + "/_key_store", std::filesystem::perms::owner_all);
    const std::string result = root / "result";
    sdk_test::inFreshProcess([&] {
        sdk_test::useHome(home);
        std::string out;
        try {
            Rurezizer::registerLibTessaraModule(Rurezizer::Modules::HierarchicalModuleRegistry::instance());
            const auto chain = Rurezizer::SdkServiceHolder::get<ks::KeychainService>().lock();
            out = hex_of(str(chain->getKey(ks::UseCase(ks::UseCase::Kind::Settings)).view()));
            (void)chain->getKey(ks::UseCase(ks::UseCase::Kind::CookieJar));
        } catch (const krel::exception& e) {
            out = "error " + sdk_test::messageOf(e);
        }
        writeFile(result, out);
    });
    // The expected key is computed from the 32 characters of the secret as they stand, not from
    // the bytes they would give as hex, so it shows that the moved secret is used and no new one
    // was made.
    EXPECT_EQ(read_file(result), hex_of(str(ks::deriveLegacyKey(bytes(secret), ks::UseCase(ks::UseCase::Kind::Settings)).view())));
    EXPECT_EQ(read_file(data + "/_key_store.master/master.secret"), secret);
    EXPECT_TRUE(std::filesystem::is_regular_file(data + "/_key_store"));
}

} // namespace

} // namespace key_store_test
