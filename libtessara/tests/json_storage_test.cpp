// The JSON storage: documents that survive a restart of their service (a fresh service over the same
// folder), what the start-up makes of the blobs it finds, subscribers that never hear of a document
// that is not on disk, and files that Python's AES-CTR reads back under the key store's key while
// their bytes say nothing in the clear.

#include "shared/Filesystem/BlobStore.h"
#include "shared/Filesystem/Impl/Posix/PathServiceImpl_Posix.h"
#include "shared/JsonStorage/Impl/JsonStorageController.h"
#include "shared/JsonStorage/Impl/JsonStorageServiceImpl.h"
#include "shared/JsonStorage/Impl/JsonStorageServicePersistentImpl.h"
#include "shared/Keychain/Impl/KeychainServiceImpl_Fixed.h"

#include "orm_test_support.h"
#include "sdk_test_support.h"
#include "storage_test_support.h"

#include "krel_convert.h"
#include "krel_incident_dispatch.h"
#include "krel_json2_writer.h"
#include "krel_message_pump.h"
#include "krel_read_all.h"
#include "krel_result.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace Rurezizer::JsonStorage {

// The controller's blob store, for looking at what is on disk and for making it refuse writes.
struct JsonStorageControllerTestPeer {
    static Filesystem::BlobStore& blobStore(JsonStorageController& c) { return *c._blobStore; }
};

} // namespace Rurezizer::JsonStorage

namespace {

using krel_test::shell_quote;
using Rurezizer::Filesystem::BlobStore;
using Rurezizer::Filesystem::PathService;
using Rurezizer::Filesystem::PathServiceImpl_Posix;
using Rurezizer::JsonStorage::JsonStorageController;
using Rurezizer::JsonStorage::JsonStorageControllerTestPeer;
using Rurezizer::JsonStorage::JsonStorageService;
using Rurezizer::JsonStorage::JsonStorageServiceImpl;
using Rurezizer::JsonStorage::JsonStorageServicePersistent;
using Rurezizer::JsonStorage::JsonStorageServicePersistentImpl;
using Rurezizer::Keychain::KeychainService;
using Rurezizer::Keychain::KeychainServiceImpl_Fixed;
using Rurezizer::Keychain::UseCase;
using sdk_test::raised;
using storage_test::str;
using storage_test::TempFolder;
using strings = std::vector<std::string>;
namespace fs = std::filesystem;

krel::json2::object json(const std::string& text) {
    krel::json2::object out;
    EXPECT_TRUE(krel::json2::object::parse(
        out, krel::array_const_ref<char>(text.data(), static_cast<std::int32_t>(text.size()))))
        << text;
    return out;
}

std::string textOf(const krel::json2::object& document) {
    krel::string out;
    krel::json2::format(out, document, krel::json2::format_options());
    return str(out);
}

std::string narrow(const krel::array<char16_t>& s) {
    krel::string out;
    krel::convert::append_utf16_as_utf8(out, s);
    return str(out);
}

std::string messageOf(const krel::exception& e) {
    krel::string text;
    e.message(text);
    return str(text);
}

// The start-up entry of the non-persistent service over an empty folder.
const std::string freshStart =
    "Initializing JsonStorage\nLoading stored files\n\nCreating files for new stores\n"
    "\t-> Creating file for store: 'homescreen'\n\t-> Creating file for store: 'testing'\n";
// The persistent service's over an empty folder.
const std::string persistentFresh =
    "Initializing JsonStorage\nLoading stored files\n\nCreating files for new "
    "stores\n\t-> Creating file for store: 'testing'\n";

const unsigned char masterSecret[] = "json storage test master secret";

krel::array<unsigned char> jsonKey(krel::array_const_ref<unsigned char> secret) {
    // A fixed key store makes the same key from the same secret in every instance.
    KeychainServiceImpl_Fixed keychain(secret);
    return krel::array<unsigned char>(keychain.getKey(UseCase(UseCase::Kind::JsonStorage)).view());
}

// The messages of the Info entries the storage logs.
class InfoRecorder final : public krel::incident::consumer {
public:
    InfoRecorder()
        : consumer(krel::make_shared<krel::incident::filter_function>(
              [](const krel::incident::filter_input&) { return krel::incident::filter_result::deliver; })) {}
    void consume(krel::shared_ptr<const krel::incident::entry> e) override {
        if (e->level >= static_cast<std::int32_t>(krel::incident::level::info))
            messages.push_back(str(e->message.view()));
    }
    // The start-up entries of the services, sorted (each service writes one).
    strings startups() const {
        strings out;
        for (const std::string& m : messages)
            if (m.rfind("Initializing JsonStorage", 0) == 0)
                out.push_back(m);
        std::sort(out.begin(), out.end());
        return out;
    }
    strings messages;
};

class FailingKeychain final : public KeychainService, public krel::service_base {
public:
    krel::optional<Rurezizer::Keychain::Key> findKey(const UseCase&) override { return {}; }
    Rurezizer::Keychain::Key getKey(const UseCase&) override { krel::throw_optional_is_null(KREL_LOCATION); }
    bool removeKey(const UseCase&) override { return false; }
    void exportKeyStore(krel::array<unsigned char>& out) override { out.clear(); }
    bool importKeyStore(krel::array_const_ref<unsigned char>, bool) override { return false; }
    void dropAllKeys() override {}
};

// Both services in one locator over a private data folder, as the SDK's stages give them their path
// service and key store; dropping the locator and making a new one is a restart of the application.
struct JsonStorageTest : ::testing::Test {
    std::string dataRoot() const { return folder / "data"; }

    // With `contextStorage` false, the persistent service alone.
    void start(krel::shared_ptr<krel::service_base> keychain = {}, bool contextStorage = true) {
        locator.reset();
        if (!keychain)
            keychain = krel::make_shared<KeychainServiceImpl_Fixed>(
                krel::array_const_ref<unsigned char>(masterSecret, sizeof masterSecret - 1));
        krel::service_collection bundle;
        const std::string root = folder.text();
        bundle.register_service(krel::service_definition::make<PathServiceImpl_Posix, PathService>([root] {
            PathServiceImpl_Posix::Config config;
            config.storageName = "store";
            config.environment = [root](const char* name) -> krel::optional<krel::string> {
                const std::string variable = name;
                if (variable == "HOME")
                    return krel::string(root);
                if (variable == "XDG_DATA_HOME")
                    return krel::string(root + "/data");
                return nullptr;
            };
            return krel::shared_ptr<krel::service_base>(
                krel::make_shared<PathServiceImpl_Posix>(std::move(config)));
        }));
        bundle.register_service(krel::service_definition::make<KeychainServiceImpl_Fixed, KeychainService>(
            [keychain] { return keychain; }));
        if (contextStorage)
            JsonStorageServiceImpl::registerService(bundle);
        JsonStorageServicePersistentImpl::registerService(bundle);
        locator = krel::service_locator::create(std::move(bundle), {});
        locator->acquire_dependencies();
        pump.run_until_idle();
    }

    krel::shared_ptr<JsonStorageService> storage() const {
        return locator->resolve<JsonStorageService>().lock();
    }
    krel::shared_ptr<JsonStorageServicePersistent> persistent() const {
        return locator->resolve<JsonStorageServicePersistent>().lock();
    }
    JsonStorageController& controller() const {
        return *dynamic_cast<JsonStorageServiceImpl&>(*storage()).controller();
    }
    BlobStore& blobs() const { return JsonStorageControllerTestPeer::blobStore(controller()); }

    std::string folderOf(const char* which) const { return dataRoot() + "/store/Data/" + which; }

    // The non-persistent store's blobs: recorded name and content, in the table's order.
    std::vector<std::pair<std::string, std::string>> storedBlobs() const {
        std::vector<std::pair<std::string, std::string>> out;
        for (const BlobStore::Blob& blob : blobs().getAllBlobs()) {
            auto reader = blobs().openBlob(blob.bucket);
            if (!reader) {
                out.emplace_back(narrow(blob.name), "<no file>");
                continue;
            }
            const krel::array<unsigned char> bytes = krel::read_all(*reader);
            out.emplace_back(narrow(blob.name), std::string(reinterpret_cast<const char*>(bytes.data()),
                                                            static_cast<std::size_t>(bytes.size())));
        }
        return out;
    }

    // The blob files of the non-persistent stores' folder.
    std::set<std::string> blobFiles() const {
        std::set<std::string> out;
        for (const auto& e : fs::directory_iterator(folderOf("jsonStorage")))
            if (e.path().filename().string().rfind("_blob_store", 0) != 0)
                out.insert(e.path().filename().string());
        return out;
    }

    krel::message_pump pump;
    TempFolder folder;
    krel::auto_ptr<krel::service_locator> locator;
};

TEST_F(JsonStorageTest, NewStoresAreNullAndEveryDocumentSurvivesARestart) {
    InfoRecorder log;
    start();
    EXPECT_TRUE(storage()->get(JsonStorageService::Store::homescreen()).is_null());
    // The persistent stores are made when they are first used.
    EXPECT_FALSE(fs::exists(folderOf("jsonStoragePersistent")));
    EXPECT_TRUE(persistent()->get(JsonStorageServicePersistent::Store::testing()).is_null());
    pump.run_until_idle();
    EXPECT_EQ(log.startups(), (strings{freshStart, persistentFresh}));
    EXPECT_EQ(storedBlobs(), (std::vector<std::pair<std::string, std::string>>{{"homescreen.json", "null"},
                                                                               {"testing.json", "null"}}));

    storage()->set(JsonStorageService::Store::homescreen(),
                   json(R"({"tabs":[{"id":1,"title":"Calls"}],"v":1.5})"));
    storage()->set(JsonStorageService::Store::testing(), json(R"("not persistent")"));
    persistent()->set(JsonStorageServicePersistent::Store::testing(), json(R"(["persistent",true])"));

    start();
    EXPECT_EQ(textOf(storage()->get(JsonStorageService::Store::homescreen())),
              R"({"tabs":[{"id":1,"title":"Calls"}],"v":1.5e0})");
    // The two "testing" stores are documents of their own.
    EXPECT_EQ(textOf(storage()->get(JsonStorageService::Store::testing())), R"("not persistent")");
    EXPECT_EQ(textOf(persistent()->get(JsonStorageServicePersistent::Store::testing())),
              R"(["persistent",true])");
    EXPECT_TRUE(fs::exists(folderOf("jsonStoragePersistent") + "/_blob_store"));

    storage()->clear(JsonStorageService::Store::homescreen());
    start();
    EXPECT_TRUE(storage()->get(JsonStorageService::Store::homescreen()).is_null());
    EXPECT_EQ(storedBlobs()[0], (std::pair<std::string, std::string>{"homescreen.json", "null"}));
}

// A start over blobs that already hold this build's text writes nothing: each write encrypts under a
// fresh nonce, so a rewritten blob would show as other bytes, and the blob store's database keeps
// its own bytes too.
TEST_F(JsonStorageTest, AStartOverCurrentBlobsRewritesNothing) {
    start();
    storage()->set(JsonStorageService::Store::homescreen(), json(R"({"tabs":[1,2]})"));
    const auto filesAndBytes = [this] {
        std::map<std::string, std::string> out;
        for (const auto& e : fs::directory_iterator(folderOf("jsonStorage"))) {
            std::ifstream in(e.path(), std::ios::binary);
            out[e.path().filename().string()] = std::string(std::istreambuf_iterator<char>(in), {});
        }
        return out;
    };
    start();
    const auto before = filesAndBytes();
    start();
    EXPECT_EQ(filesAndBytes(), before);
    EXPECT_EQ(textOf(storage()->get(JsonStorageService::Store::homescreen())), R"({"tabs":[1,2]})");
}

TEST_F(JsonStorageTest, SubscribersGetTheCurrentDocumentFirstAndThenEveryDocumentSet) {
    start();
    const auto store = JsonStorageService::Store::homescreen();
    storage()->set(store, json(R"({"a":1})"));
    strings seen;
    krel::handle2 subscription = storage()->getOnBelt(store).subscribe(
        [&](const krel::json2::object& document) { seen.push_back(textOf(document)); });
    EXPECT_EQ(seen, strings{R"({"a":1})"});

    // A repeat is published again.
    storage()->set(store, json(R"({"a":1})"));
    // An integer is another document than the floating-point number of the same value.
    storage()->set(store, json("1.0"));
    EXPECT_EQ(storedBlobs()[0].second, "1.0e0");
    storage()->set(store, json("1"));
    EXPECT_EQ(storedBlobs()[0].second, "1");
    storage()->clear(store);
    EXPECT_EQ(seen, (strings{R"({"a":1})", R"({"a":1})", "1.0e0", "1", "null"}));
    EXPECT_EQ(storedBlobs()[0].second, "null");

    subscription.reset();
    storage()->set(store, json("2"));
    EXPECT_EQ(seen.size(), 5u);
}

// A write the blob store refuses (its database aborts the update) is reported to the caller; the
// store keeps its document on disk and in memory, and its subscribers hear nothing. The refused
// document is not taken for written: once the database accepts updates again, the same document is
// written.
TEST_F(JsonStorageTest, AFailedWriteKeepsTheOldDocumentAndTellsNobody) {
    start();
    const auto store = JsonStorageService::Store::homescreen();
    storage()->set(store, json(R"({"kept":true})"));
    strings seen;
    krel::handle2 subscription = storage()->getOnBelt(store).subscribe(
        [&](const krel::json2::object& document) { seen.push_back(textOf(document)); });
    ASSERT_EQ(orm_test::run(*blobs().getDatabase(), "CREATE TRIGGER refuse BEFORE UPDATE ON blob_record "
                                                    "BEGIN SELECT RAISE(ABORT, 'refused'); END;"),
              "");

    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE(attempt);
        try {
            storage()->set(store, json(R"({"lost":true})"));
            ADD_FAILURE() << "no exception";
        } catch (const krel::no_value_in_result_exception<krel::string>& e) {
            EXPECT_EQ(messageOf(e), "Failed to update record");
            bool named = false;
            for (const krel::string& note : e.context_texts())
                named = named || str(note) == "writing store 'homescreen'";
            EXPECT_TRUE(named);
        }
        EXPECT_EQ(textOf(storage()->get(store)), R"({"kept":true})");
        EXPECT_EQ(seen, strings{R"({"kept":true})"});
        EXPECT_EQ(storedBlobs()[0].second, R"({"kept":true})");
    }

    ASSERT_EQ(orm_test::run(*blobs().getDatabase(), "DROP TRIGGER refuse;"), "");
    storage()->set(store, json(R"({"lost":true})"));
    EXPECT_EQ(seen, (strings{R"({"kept":true})", R"({"lost":true})"}));
    subscription.reset();
    start();
    EXPECT_EQ(textOf(storage()->get(store)), R"({"lost":true})");
}

// A store whose file went from under it while it ran (the blob store then forgets the blob) is
// written as a new blob, not reported saved while nothing was.
TEST_F(JsonStorageTest, AStoreWhoseFileWentIsWrittenAnew) {
    start();
    const auto store = JsonStorageService::Store::homescreen();
    storage()->set(store, json("[1]"));
    for (const std::string& name : blobFiles())
        fs::remove(folderOf("jsonStorage") + "/" + name);
    storage()->set(store, json("[2]"));
    EXPECT_EQ(storedBlobs(), (std::vector<std::pair<std::string, std::string>>{{"testing.json", "<no file>"},
                                                                               {"homescreen.json", "[2]"}}));
    storage()->set(store, json("[3]"));
    start();
    EXPECT_EQ(textOf(storage()->get(store)), "[3]");
    EXPECT_TRUE(storage()->get(JsonStorageService::Store::testing()).is_null());
}

// What the start-up makes of the blobs it finds: each case fills a fresh folder's blob store with
// blobs (recorded name, content) under the storage's key and starts the services over it.
TEST_F(JsonStorageTest, StartUpLoadsTheBlobsOfItsStoresAndDropsTheRest) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> stored;
        std::string homescreen;
        std::vector<std::pair<std::string, std::string>> left; // in the table's order
        strings lines;                                         // the start-up entry's lines, after the first
    } cases[] = {
        {"a stored document; the missing store is made",
         {{"homescreen.json", R"({"a":1})"}},
         R"({"a":1})",
         {{"homescreen.json", R"({"a":1})"}, {"testing.json", "null"}},
         {"Loading stored files", "\t-> Found stored file: 'homescreen', loading...",
          "Creating files for new stores", "\t-> Creating file for store: 'testing'"}},
        {"white space around the document, written back without it",
         {{"homescreen.json", " [1, 2]\n"}, {"testing.json", "3"}},
         "[1,2]",
         {{"homescreen.json", "[1,2]"}, {"testing.json", "3"}},
         {"Loading stored files", "\t-> Found stored file: 'homescreen', loading...",
          "\t-> Found stored file: 'testing', loading..."}},
        {"a file of no store",
         {{"notes.json", "1"}},
         "null",
         {{"homescreen.json", "null"}, {"testing.json", "null"}},
         {"Loading stored files", "\t-> Found an unknown stored file: 'notes'. Deleting...",
          "Creating files for new stores", "\t-> Creating file for store: 'homescreen'",
          "\t-> Creating file for store: 'testing'"}},
        {"only the last extension names the store",
         {{"homescreen.old.json", "1"}, {"homescreen", "[true]"}},
         "[true]",
         {{"homescreen", "[true]"}, {"testing.json", "null"}},
         {"Loading stored files", "\t-> Found an unknown stored file: 'homescreen.old'. Deleting...",
          "\t-> Found stored file: 'homescreen', loading...", "Creating files for new stores",
          "\t-> Creating file for store: 'testing'"}},
        {"no document in the blob",
         {{"homescreen.json", "{"}, {"testing.json", ""}},
         "null",
         {{"homescreen.json", "null"}, {"testing.json", "null"}},
         {"Loading stored files", "\t-> Found stored file: 'homescreen', loading...",
          "\t-> Failed to parse json data from store. Deleting...",
          "\t-> Found stored file: 'testing', loading...",
          "\t-> Failed to parse json data from store. Deleting...", "Creating files for new stores",
          "\t-> Creating file for store: 'homescreen'", "\t-> Creating file for store: 'testing'"}},
        {"text after the document",
         {{"homescreen.json", "{} {}"}},
         "null",
         {{"homescreen.json", "null"}, {"testing.json", "null"}},
         {"Loading stored files", "\t-> Found stored file: 'homescreen', loading...",
          "\t-> Failed to parse json data from store. Deleting...", "Creating files for new stores",
          "\t-> Creating file for store: 'homescreen'", "\t-> Creating file for store: 'testing'"}},
        {"two blobs of one store: the later wins and takes the writes, the other stays",
         {{"homescreen.json", "1"}, {"homescreen.json", "2"}},
         "2",
         {{"homescreen.json", "1"}, {"homescreen.json", "2"}, {"testing.json", "null"}},
         {"Loading stored files", "\t-> Found stored file: 'homescreen', loading...",
          "\t-> Found stored file: 'homescreen', loading...", "Creating files for new stores",
          "\t-> Creating file for store: 'testing'"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        locator.reset();
        std::error_code ignored;
        fs::remove_all(dataRoot(), ignored);
        {
            const krel::array<unsigned char> key =
                jsonKey(krel::array_const_ref<unsigned char>(masterSecret, sizeof masterSecret - 1));
            BlobStore seeded(krel::filesystem2::path(krel::string_ref(folderOf("jsonStorage"))), key.view(),
                             {}, BlobStore::Config{});
            for (const auto& [name, content] : c.stored) {
                auto bytes =
                    krel::deserializer2::make<krel::hidden::blob_deserializer<krel::array<unsigned char>>>(
                        krel::array<unsigned char>(krel::array_const_ref<unsigned char>(
                            reinterpret_cast<const unsigned char*>(content.data()),
                            static_cast<std::int32_t>(content.size()))));
                (void)seeded.addBlob(krel::convert::to_wide(krel::string_ref(name)), bytes);
            }
        }
        InfoRecorder log;
        start();
        EXPECT_EQ(textOf(storage()->get(JsonStorageService::Store::homescreen())), c.homescreen);
        EXPECT_EQ(storedBlobs(), c.left);
        std::string expected = "Initializing JsonStorage";
        for (const std::string& line : c.lines)
            expected += line[0] == '\t' ? line + "\n" : "\n" + line + "\n";
        EXPECT_EQ(log.startups(), strings{expected});
    }
    // The winner of the two takes the writes; the loser keeps its content.
    storage()->set(JsonStorageService::Store::homescreen(), json("5"));
    EXPECT_EQ(storedBlobs(),
              (std::vector<std::pair<std::string, std::string>>{
                  {"homescreen.json", "1"}, {"homescreen.json", "5"}, {"testing.json", "null"}}));
}

TEST_F(JsonStorageTest, StoresOutsideTheConfigurationRaise) {
    start();
    EXPECT_EQ(raised([&] { (void)controller().get("notes"); }), "this->find(key)");
    EXPECT_EQ(raised([&] { controller().set("homescreen.json", json("1")); }), "this->find(key)");
    EXPECT_EQ(raised([&] { (void)storage()->get(JsonStorageService::Store(7)); }),
              "Could not find string value for EnumName");
    EXPECT_EQ(raised([&] { persistent()->clear(JsonStorageServicePersistent::Store(1)); }),
              "Could not find string value for EnumName");
    // A service whose start did not run has no stores to hand out.
    JsonStorageServiceImpl unstarted;
    EXPECT_EQ(raised([&] { (void)unstarted.get(JsonStorageService::Store::testing()); }),
              "JSON storage is not started");
}

// Each service registers as itself under its own interface only: the locator names services by their
// class in its messages, and a service answering for the other's interface would hand one store set
// to both.
TEST_F(JsonStorageTest, EachServiceRegistersAsItselfUnderItsOwnInterface) {
    krel::service_collection bundle;
    JsonStorageServiceImpl::registerService(bundle);
    JsonStorageServicePersistentImpl::registerService(bundle);
    ASSERT_EQ(bundle.size(), 2);
    EXPECT_EQ(str(bundle[0].name), "Rurezizer::JsonStorage::JsonStorageServiceImpl");
    EXPECT_EQ(str(bundle[1].name), "Rurezizer::JsonStorage::JsonStorageServicePersistentImpl");
    EXPECT_EQ(bundle[0].interfaces.size(), 1);
    EXPECT_EQ(bundle[1].interfaces.size(), 1);
    start();
    EXPECT_NE(dynamic_cast<JsonStorageServiceImpl*>(storage().get()), nullptr);
    EXPECT_NE(dynamic_cast<JsonStorageServicePersistentImpl*>(persistent().get()), nullptr);
    EXPECT_EQ(dynamic_cast<JsonStorageServiceImpl*>(persistent().get()), nullptr);
}

// Without a key nothing is opened or made: the context's storage fails its start, the persistent one
// each use until a key comes. With another key than last time, the old database is put aside (not
// deleted) and the stores start anew.
TEST_F(JsonStorageTest, TheKeyStoresKeyDecidesWhatCanBeRead) {
    try {
        start(krel::make_shared<FailingKeychain>());
        ADD_FAILURE() << "started without a key";
    } catch (const krel::optional_is_null_exception&) {
    }
    EXPECT_FALSE(fs::exists(folderOf("jsonStorage")));
    start(krel::make_shared<FailingKeychain>(), false);
    for (int use = 0; use < 2; ++use)
        EXPECT_THROW((void)persistent()->get(JsonStorageServicePersistent::Store::testing()),
                     krel::optional_is_null_exception);
    EXPECT_FALSE(fs::exists(folderOf("jsonStoragePersistent")));

    start();
    storage()->set(JsonStorageService::Store::homescreen(), json(R"({"old":"key"})"));
    const unsigned char otherSecret[] = "another master secret";
    start(krel::make_shared<KeychainServiceImpl_Fixed>(
        krel::array_const_ref<unsigned char>(otherSecret, sizeof otherSecret - 1)));
    EXPECT_TRUE(storage()->get(JsonStorageService::Store::homescreen()).is_null());
    bool putAside = false;
    for (const auto& e : fs::directory_iterator(folderOf("jsonStorage")))
        putAside = putAside || e.path().filename().string().rfind("_blob_store.unreadable", 0) == 0;
    EXPECT_TRUE(putAside);
}

// The blob files are AES-256-CTR under per-file keys made from the key store's JSON-storage key
// (HMAC-SHA256 over the file's name), as the blob store documents: Python decrypts them to the
// documents' compact text, while neither they nor the database carry that text in the clear.
TEST_F(JsonStorageTest, FilesOnDiskAreEncryptedUnderTheJsonStorageKey) {
    start();
    storage()->set(JsonStorageService::Store::homescreen(), json(R"({"marker":"plain-text-marker-123"})"));
    persistent()->set(JsonStorageServicePersistent::Store::testing(), json(R"(["persistent-marker-456"])"));

    const std::string script = folder / "check.py";
    storage_test::writeFile(script, R"(import hashlib, hmac, os, sys
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
key = bytes.fromhex(sys.argv[1])
out = []
for root in sys.argv[2:]:
    for name in sorted(os.listdir(root)):
        data = open(os.path.join(root, name), 'rb').read()
        if b'marker' in data:
            print('clear text in', name); sys.exit(1)
        if name.startswith('_blob_store'):
            continue
        k = hmac.new(key, b'blob-file\x00' + name.encode(), hashlib.sha256).digest()
        d = Cipher(algorithms.AES(k), modes.CTR(bytes(16))).decryptor()
        out.append((d.update(data) + d.finalize()).decode())
print('\n'.join(sorted(out)))
)");
    const krel::array<unsigned char> key =
        jsonKey(krel::array_const_ref<unsigned char>(masterSecret, sizeof masterSecret - 1));
    std::string hexKey;
    for (unsigned char b : key) {
        static const char digits[] = "0123456789abcdef";
        hexKey += digits[b >> 4];
        hexKey += digits[b & 15];
    }
    int status = -1;
    const std::string out = storage_test::run("/usr/bin/python3 " + shell_quote(script) + " " + hexKey + " " +
                                                  shell_quote(folderOf("jsonStorage")) + " " +
                                                  shell_quote(folderOf("jsonStoragePersistent")),
                                              status);
    ASSERT_EQ(status, 0) << out;
    EXPECT_EQ(out, "[\"persistent-marker-456\"]\nnull\n{\"marker\":\"plain-text-marker-123\"}\n");
}

} // namespace
