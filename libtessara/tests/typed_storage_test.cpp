// The XML document file and its AES variant: the stored format checked by OpenSSL and Python, files
// written by Python read back, the refusals that keep an unreadable file byte for byte, and a save
// killed midway.

#include "fuzz_seed_support.h"
#include "settings_document_cases.h"
#include "storage_test_support.h"

#include "krel_cpu_features.h"
#include "krel_exception.h"
#include "krel_filesystem_path.h"
#include "krel_xml_tree.h"
#include "krel_xml_writer.h"
#include "shared/Storage/TypedStorage.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <sys/stat.h>
#include <vector>

namespace {

using storage_test::documentOfLength;
using krel_test::hex_of;
using storage_test::kstring;
using krel_test::read_file;
using storage_test::TempFolder;
using storage_test::text;
using storage_test::writeFile;

const std::string testKey("0123456789abcdef", 16);

class AesFile final : public Rurezizer::Storage::Typed<krel::xml::tree>::Aes {
public:
    AesFile(const std::string& file, std::string key) : Aes(krel::filesystem2::path(kstring(file))), _key(std::move(key)) {}

    void encryptionKey(krel::array<unsigned char>& key) override {
        ++keyRequests;
        if (failKey)
            krel::throw_optional_is_null(KREL_LOCATION);
        key.assign(krel::array_const_ref<unsigned char>(reinterpret_cast<const unsigned char*>(_key.data()),
                                                       static_cast<std::int32_t>(_key.size())));
    }
    void onLoaded(bool fromFile) override { loadedCalls.push_back(fromFile); }

    krel::xml::tree& doc() { return tree; }

    bool failKey = false;
    int keyRequests = 0;
    std::vector<bool> loadedCalls;

private:
    std::string _key;
};

class PlainFile final : public Rurezizer::Storage::Typed<krel::xml::tree> {
public:
    explicit PlainFile(const std::string& file) : Typed(krel::filesystem2::path(kstring(file))) {}
    krel::xml::tree& doc() { return tree; }
};

krel::xml::tree parsed(const std::string& xml) {
    krel::xml::tree t;
    EXPECT_TRUE(t.parse(kstring(xml))) << xml;
    return t;
}

std::string compact(const krel::xml::tree& t) {
    return text(krel::xml::to_string(t));
}

std::string openSslDecrypt(const std::string& file, const std::string& key) {
    int status = 0;
    const std::string out = storage_test::run("openssl enc -d -aes-128-ecb -nopad -K " + hex_of(key) + " -in '" + file + "'", status);
    EXPECT_EQ(status, 0);
    return out;
}

// Python's AES (the cryptography package) in ECB over the given bytes, written to the file.
void pythonEncrypt(const TempFolder& folder, const std::string& plaintextFile, const std::string& out,
                   const std::string& key) {
    const std::string script = folder / "encrypt.py";
    writeFile(script, "import sys\n"
                      "from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes\n"
                      "key = bytes.fromhex(sys.argv[1])\n"
                      "data = open(sys.argv[2], 'rb').read()\n"
                      "data += b' ' * ((16 - len(data) % 16) % 16)\n"
                      "e = Cipher(algorithms.AES(key), modes.ECB()).encryptor()\n"
                      "open(sys.argv[3], 'wb').write(e.update(data) + e.finalize())\n");
    int status = 0;
    storage_test::run("/usr/bin/python3 '" + script + "' " + hex_of(key) + " '" + plaintextFile + "' '" + out + "'", status);
    ASSERT_EQ(status, 0);
}

TEST(AesTypedStorage, StoredBytesArePaddedEcbThatOpenSslReads) {
    struct Case {
        std::size_t xmlLength;
        std::size_t fileLength;
    } cases[] = {{16, 16}, {32, 32}, {33, 48}, {47, 48}, {48, 48}, {1000, 1008}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.xmlLength);
        TempFolder folder;
        AesFile file(folder / "settings.sxml", testKey);
        const std::string xml = documentOfLength(c.xmlLength);
        file.setTree(parsed(xml));
        ASSERT_TRUE(file.save());
        const std::string stored = read_file(folder / "settings.sxml");
        EXPECT_EQ(stored.size(), c.fileLength);
        EXPECT_EQ(openSslDecrypt(folder / "settings.sxml", testKey), xml + std::string(c.fileLength - c.xmlLength, ' '));
        struct stat info {};
        ASSERT_EQ(::stat((folder / "settings.sxml").c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u);

        AesFile again(folder / "settings.sxml", testKey);
        EXPECT_TRUE(again.load());
        EXPECT_EQ(compact(again.document()), xml);
        EXPECT_FALSE(again.isCreated());
        EXPECT_EQ(again.loadedCalls, std::vector<bool>{true});
    }
}

TEST(AesTypedStorage, LoadsWhatPythonWrote) {
    TempFolder folder;
    const std::string xml = storage_test::settingsDocumentCases()[4].xml;
    writeFile(folder / "plain.xml", xml);
    pythonEncrypt(folder, folder / "plain.xml", folder / "settings.sxml", testKey);
    AesFile file(folder / "settings.sxml", testKey);
    ASSERT_TRUE(file.load());
    EXPECT_TRUE(file.isLoaded());
    EXPECT_EQ(compact(file.document()), xml);
    // A save of what was read gives Python's bytes again: the format has one spelling.
    const std::string before = read_file(folder / "settings.sxml");
    ASSERT_TRUE(file.save());
    EXPECT_EQ(read_file(folder / "settings.sxml"), before);
}

// Each document case stored under the settings fuzz target's key loads exactly when its plaintext
// parses, as the same tree, and refuses once cut short; files that are no document at all are refused.
// The cases, whole, cut and as plaintexts, are that target's seeds.
TEST(AesTypedStorage, StoredDocumentsLoadAsTheirPlaintextsParse) {
    const std::string key(reinterpret_cast<const char*>(storage_test::settingsFuzzKey), 16);
    const std::string asFile = fuzz_prefix(storage_test::settings_fuzz_file);
    const auto loads = [&](const std::string& bytes, krel::xml::tree* document) {
        TempFolder folder;
        writeFile(folder / "settings.sxml", bytes);
        AesFile file(folder / "settings.sxml", key);
        const bool loaded = file.load();
        if (loaded && document != nullptr)
            *document = file.document();
        return loaded;
    };
    for (const storage_test::DocumentCase& c : storage_test::settingsDocumentCases()) {
        SCOPED_TRACE(c.name);
        const std::string stored = storage_test::encryptedAsStored(c.xml, storage_test::settingsFuzzKey);
        const std::string cut = stored.substr(0, stored.size() > 20 ? 20 : stored.size() / 2);
        record_fuzz_seed("settings_document_fuzz", asFile, stored);
        record_fuzz_seed("settings_document_fuzz", asFile, cut);
        record_fuzz_seed("settings_document_fuzz", fuzz_prefix(storage_test::settings_fuzz_plaintext), c.xml);

        krel::xml::tree direct;
        const bool parses = direct.parse(kstring(c.xml));
        krel::xml::tree loaded;
        EXPECT_EQ(loads(stored, &loaded), parses);
        if (parses) {
            EXPECT_TRUE(loaded == direct);
        }
        EXPECT_FALSE(loads(cut, nullptr));
    }
    for (const std::string& bytes : {std::string(), std::string("<settings><a>1</a></settings>"),
                                     std::string("\x8f\x01\xfe\x33garbage bytes \x00\x7f of no document\xff", 37)}) {
        SCOPED_TRACE(hex_of(bytes));
        record_fuzz_seed("settings_document_fuzz", asFile, bytes);
        EXPECT_FALSE(loads(bytes, nullptr));
    }
}

TEST(AesTypedStorage, AcceleratedAndPortableCiphersWriteTheSameBytes) {
    if (!krel::cpu::supports(krel::cpu::aes_ni_requirement))
        GTEST_SKIP() << "no AES instructions here";
    TempFolder folder;
    const std::string xml = documentOfLength(333);
    std::string accelerated, portable;
    {
        AesFile file(folder / "a.sxml", testKey);
        file.setTree(parsed(xml));
        ASSERT_TRUE(file.save());
        accelerated = read_file(folder / "a.sxml");
    }
    {
        krel::cpu::hidden::scoped_restriction noAesNi(krel::cpu::feature_set{});
        AesFile file(folder / "p.sxml", testKey);
        file.setTree(parsed(xml));
        ASSERT_TRUE(file.save());
        portable = read_file(folder / "p.sxml");
        AesFile back(folder / "a.sxml", testKey);
        ASSERT_TRUE(back.load());
        EXPECT_EQ(compact(back.document()), xml);
    }
    EXPECT_EQ(accelerated, portable);
}

TEST(AesTypedStorage, MissingFileStartsAfresh) {
    TempFolder folder;
    AesFile file(folder / "settings.sxml", testKey);
    file.doc() = parsed("<settings/>");
    EXPECT_TRUE(file.load());
    EXPECT_TRUE(file.isLoaded());
    EXPECT_TRUE(file.isCreated());
    EXPECT_FALSE(file.hasParseFailed());
    EXPECT_EQ(file.loadedCalls, std::vector<bool>{false});
    // The document the subclass built stays and is what the first save writes.
    EXPECT_EQ(compact(file.document()), "<settings/>");
    ASSERT_TRUE(file.save());
    AesFile again(folder / "settings.sxml", testKey);
    ASSERT_TRUE(again.load());
    EXPECT_EQ(compact(again.document()), "<settings/>");
}

// Every file that exists but is not a readable document of ours: the load fails, nothing is saved over
// it and it stays byte for byte.
TEST(AesTypedStorage, UnreadableFilesAreKeptAndNeverSavedOver) {
    const std::string good = documentOfLength(40);
    const std::string deep = storage_test::deeplyNested(300);

    struct Case {
        const char* name;
        // Prepares the folder; returns the path the storage is given.
        std::function<std::string(const TempFolder&)> prepare;
        bool parseFailure; // the bytes were read (and then refused by the parser)
    };
    auto encrypted = [](const std::string& xml, const std::string& key) {
        return [xml, key](const TempFolder& f) {
            AesFile writer(f / "settings.sxml", key);
            writer.setTree(krel::xml::tree());
            writer.doc() = parsed(xml);
            if (!writer.save())
                throw std::runtime_error("save");
            return f / "settings.sxml";
        };
    };
    auto raw = [](const std::string& bytes) {
        return [bytes](const TempFolder& f) {
            writeFile(f / "settings.sxml", bytes);
            return f / "settings.sxml";
        };
    };
    auto truncated = [&](const TempFolder& f) {
        encrypted(good, testKey)(f);
        std::filesystem::resize_file(f / "settings.sxml", 20);
        return f / "settings.sxml";
    };
    auto notXml = [&](const TempFolder& f) {
        encrypted("<a>b</a>", testKey)(f);
        // Replace the content by ciphertext of plain words.
        writeFile(f / "plain.txt", "just some words, not a document.");
        pythonEncrypt(f, f / "plain.txt", f / "settings.sxml", testKey);
        return f / "settings.sxml";
    };
    const Case cases[] = {
        {"truncated", truncated, true},
        {"garbage", raw(std::string("\x8f\x01\xfe\x33garbage bytes \x00\x7f of no document\xff", 37)), true},
        {"empty", raw(""), true},
        {"wrong key", encrypted(good, std::string("fedcba9876543210", 16)), true},
        {"not XML", notXml, true},
        {"deep nesting", [&](const TempFolder& f) {
             writeFile(f / "plain.xml", deep);
             pythonEncrypt(f, f / "plain.xml", f / "settings.sxml", testKey);
             return f / "settings.sxml";
         }, true},
        {"folder in its place", [](const TempFolder& f) {
             std::filesystem::create_directory(f / "settings.sxml");
             writeFile(f / "settings.sxml/inside", "kept");
             return f / "settings.sxml";
         }, false},
        {"a file where its folder should be (ENOTDIR)", [](const TempFolder& f) {
             writeFile(f / "Data", "a file, not a folder");
             return f / "Data/settings.sxml";
         }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder folder;
        const std::string target = c.prepare(folder);
        const std::string probe = std::filesystem::is_directory(target) ? target + "/inside" : folder / "Data";
        const bool isFile = std::filesystem::is_regular_file(target);
        const std::string before = read_file(isFile ? target : probe);

        AesFile file(target, testKey);
        file.doc() = parsed("<settings><default/></settings>");
        EXPECT_FALSE(file.load());
        EXPECT_FALSE(file.isLoaded());
        EXPECT_FALSE(file.isCreated());
        EXPECT_EQ(file.hasParseFailed(), c.parseFailure);
        EXPECT_EQ(file.readError() != 0, !c.parseFailure);
        EXPECT_TRUE(file.loadedCalls.empty());
        EXPECT_EQ(compact(file.document()), "<settings><default/></settings>");
        EXPECT_TRUE(file.isSaveRefused());
        EXPECT_FALSE(file.save());
        EXPECT_EQ(read_file(isFile ? target : probe), before);
        // Nothing new beside it either: no temporary left behind.
        std::size_t entries = 0;
        for (const auto& e : std::filesystem::directory_iterator(folder.path()))
            entries += e.path().filename().string().find(".save") == std::string::npos ? 0 : 1;
        EXPECT_EQ(entries, 0u);
    }
}

TEST(AesTypedStorage, UnparsableFileAfterAGoodLoadKeepsTheDocument) {
    TempFolder folder;
    AesFile file(folder / "settings.sxml", testKey);
    file.setTree(parsed("<settings><a>1</a></settings>"));
    ASSERT_TRUE(file.save());
    ASSERT_TRUE(file.load());
    writeFile(folder / "settings.sxml", std::string(48, 'z'));
    EXPECT_TRUE(file.load());
    EXPECT_TRUE(file.hasParseFailed());
    EXPECT_TRUE(file.isLoaded());
    EXPECT_EQ(compact(file.document()), "<settings><a>1</a></settings>");
    // The file that failed is not saved over until the document is supplied again.
    EXPECT_FALSE(file.save());
    EXPECT_EQ(read_file(folder / "settings.sxml"), std::string(48, 'z'));
    file.setTree(parsed("<settings><a>2</a></settings>"));
    EXPECT_TRUE(file.hasParseFailed());
    ASSERT_TRUE(file.save());
    AesFile again(folder / "settings.sxml", testKey);
    ASSERT_TRUE(again.load());
    EXPECT_EQ(compact(again.document()), "<settings><a>2</a></settings>");
}

TEST(AesTypedStorage, KeyFailurePassesThroughAndTouchesNothing) {
    TempFolder folder;
    AesFile file(folder / "settings.sxml", testKey);
    file.setTree(parsed("<settings/>"));
    ASSERT_TRUE(file.save());
    const std::string before = read_file(folder / "settings.sxml");

    file.failKey = true;
    file.doc() = parsed("<settings><changed/></settings>");
    EXPECT_THROW((void)file.save(), krel::optional_is_null_exception);
    EXPECT_EQ(read_file(folder / "settings.sxml"), before);

    AesFile reader(folder / "settings.sxml", testKey);
    reader.failKey = true;
    EXPECT_THROW((void)reader.load(), krel::optional_is_null_exception);
    EXPECT_FALSE(reader.isLoaded());
    EXPECT_TRUE(reader.isSaveRefused());
    reader.failKey = false;
    EXPECT_FALSE(reader.save());
    EXPECT_EQ(read_file(folder / "settings.sxml"), before);
    // The key is asked anew for every operation.
    ASSERT_TRUE(reader.load());
    ASSERT_TRUE(reader.load());
    EXPECT_EQ(reader.keyRequests, 3);
}

TEST(AesTypedStorage, SaveBeforeAnyLoadIsRefused) {
    TempFolder folder;
    writeFile(folder / "settings.sxml", "precious");
    AesFile file(folder / "settings.sxml", testKey);
    EXPECT_FALSE(file.save());
    EXPECT_EQ(read_file(folder / "settings.sxml"), "precious");
}

// A save of the bytes the file already holds leaves it in place (same inode: no replace, no syncs);
// a changed document, or the same bytes under another mode or behind a link, is written as always.
TEST(AesTypedStorage, SavingWhatTheFileHoldsLeavesItInPlace) {
    TempFolder folder;
    const std::string path = folder / "settings.sxml";
    const auto inode = [&path] {
        struct stat info {};
        EXPECT_EQ(::lstat(path.c_str(), &info), 0);
        return info.st_ino;
    };
    AesFile file(path, testKey);
    ASSERT_TRUE(file.load());
    file.doc() = parsed("<settings><a>1</a></settings>");
    ASSERT_TRUE(file.save());
    const auto first = inode();
    ASSERT_TRUE(file.save());
    EXPECT_EQ(inode(), first);
    EXPECT_EQ(openSslDecrypt(path, testKey).substr(0, 29), "<settings><a>1</a></settings>");

    file.doc() = parsed("<settings><a>2</a></settings>");
    ASSERT_TRUE(file.save());
    const auto second = inode();
    EXPECT_NE(second, first);
    EXPECT_EQ(openSslDecrypt(path, testKey).substr(0, 29), "<settings><a>2</a></settings>");

    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    ASSERT_TRUE(file.save());
    EXPECT_NE(inode(), second);
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);

    // Through a link the save replaces the link by the file, as it always did.
    const std::string real = folder / "real.sxml";
    std::filesystem::rename(path, real);
    std::filesystem::create_symlink(real, path);
    ASSERT_TRUE(file.save());
    EXPECT_FALSE(std::filesystem::is_symlink(path));
}

TEST(TypedStorage, PlainDocumentRoundTripAndRemove) {
    TempFolder folder;
    PlainFile file(folder / "dial.xml");
    EXPECT_FALSE(file.remove());
    ASSERT_TRUE(file.load());
    file.doc() = parsed("<actions><action id=\"1\">call &lt;x&gt;</action></actions>");
    ASSERT_TRUE(file.save());
    EXPECT_EQ(read_file(folder / "dial.xml"), "<actions><action id=\"1\">call &lt;x&gt;</action></actions>");
    PlainFile again(folder / "dial.xml");
    ASSERT_TRUE(again.load());
    EXPECT_EQ(again.document(), file.document());
    EXPECT_TRUE(again.remove());
    EXPECT_FALSE(std::filesystem::exists(folder / "dial.xml"));
    EXPECT_FALSE(again.remove());
}

// A stored value is a leaf's text, kept exactly: a password ending in a space or a header block ending
// in a line feed comes back as it was saved, while the white space that lays out elements holding
// others is still no value of theirs.
TEST(TypedStorage, LeafValuesKeepTheirWhiteSpaceAcrossASave) {
    const std::vector<std::string> values = {"secret ", " secret", "\tline\n", "  ", "a\n b\n", "\n"};
    TempFolder folder;
    PlainFile file(folder / "values.xml");
    ASSERT_TRUE(file.load());
    krel::xml::tree doc("settings");
    for (const std::string& v : values)
        doc.add_node("key", kstring(v));
    file.setTree(std::move(doc));
    ASSERT_TRUE(file.save());
    PlainFile again(folder / "values.xml");
    ASSERT_TRUE(again.load());
    ASSERT_EQ(again.document().nodes.size(), static_cast<std::int32_t>(values.size()));
    for (std::int32_t i = 0; i < again.document().nodes.size(); ++i)
        EXPECT_EQ(text(again.document().nodes[i].data), values[i]) << i;
    EXPECT_EQ(text(again.document().data), "") << "the indentation between the keys";

    // A file laid out by hand (or by another program) reads the same way.
    writeFile(folder / "hand.xml", "<settings>\n  <key> padded </key>\n  <group>\n    <key>x</key>\n  </group>\n</settings>\n");
    PlainFile hand(folder / "hand.xml");
    ASSERT_TRUE(hand.load());
    EXPECT_EQ(text(hand.document().nodes[0].data), " padded ");
    EXPECT_EQ(text(hand.document().nodes[1].data), "");
    EXPECT_EQ(text(hand.document().nodes[1].nodes[0].data), "x");
}

// A child that keeps saving is killed at some point of its saves; the file then holds one whole
// document: the first or one the child saved.
TEST(AesTypedStorage, SaveKilledMidwayLeavesOldOrNewFile) {
    TempFolder folder;
    const std::string target = folder / "settings.sxml";
    auto documentNumber = [](int i) {
        std::string xml = "<settings n=\"" + std::to_string(i) + "\">";
        for (int k = 0; k < 2000; ++k)
            xml += "<key name=\"k" + std::to_string(k) + "\">value " + std::to_string(i) + "</key>";
        return xml + "</settings>";
    };
    {
        AesFile first(target, testKey);
        first.setTree(parsed(documentNumber(0)));
        ASSERT_TRUE(first.save());
    }
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE(round);
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(ready[0]);
            AesFile writer(target, testKey);
            if (!writer.load())
                ::_exit(2);
            for (int i = 1;; ++i) {
                writer.doc() = parsed(documentNumber(i));
                const char tick = 1;
                if (::write(ready[1], &tick, 1) != 1)
                    ::_exit(3);
                (void)writer.save();
            }
        }
        ::close(ready[1]);
        // Let the child get a few saves under way (round + 1 of them) and kill it during the next.
        char tick;
        for (int i = 0; i <= round; ++i)
            ASSERT_EQ(::read(ready[0], &tick, 1), 1);
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ::close(ready[0]);

        AesFile reader(target, testKey);
        ASSERT_TRUE(reader.load());
        ASSERT_FALSE(reader.isCreated());
        const std::string n = text(reader.document().attributes.value_of("n"));
        EXPECT_EQ(compact(reader.document()), documentNumber(std::stoi(n)));
        // A later save still goes through, whatever temporary the killed one left.
        ASSERT_TRUE(reader.save());
    }
}

} // namespace
