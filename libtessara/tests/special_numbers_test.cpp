// The dial pad's service codes: which texts are codes, what each code does through its service,
// the contact-data archive, and that no call goes out for a code.

#include "call_handler_test_support.h"
#include "fuzz_seed_support.h"
#include "shared/Keychain/Impl/KeychainServiceImpl_Fixed.h"
#include "krel_exception.h"
#include "krel_message_pump.h"
#include "preference_keys_test_support.h"
#include "settings_file_test_support.h"
#include "shared/AppInterfaces/AppInterfaceService.h"
#include "shared/Badges/Impl/BadgeManagerImpl.h"
#include "shared/Call/SpecialNumbers.h"
#include "shared/Filesystem/Impl/PathServiceImpl.h"
#include "shared/PersistentStorage/PersistentStorageService.h"
#include "storage_test_support.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using namespace handler_test;
using Call::SpecialNumbers::Code;
using storage_test::TempFolder;

krel::optional<Code> codeOf(const std::string& text, const Call::SpecialNumbers::Codes& codes = {}) {
    return Call::SpecialNumbers::recognise(text, codes);
}

TEST(SpecialNumberCodes, EachCodeIsRecognisedOnlyInItsOwnForm) {
    // The numbers are the values of the Code enum. The codes here run from 1 to 14, so 0 is free
    // to mean no code. Reordering the enum breaks this table.
    const struct {
        const char* dialled;
        int code; // 0: no code
    } cases[] = {
        {"*#2091857#", 1},
        {"*#15048109#", 2},
        {"*#38470261#", 3},
        {"*#46018750#", 4},
        {"*#58107619#", 5},
        {"*#9150386#", 6},
        {"*#3025178#", 7},
        {"*#5102984#", 8},
        {"*#209317#", 9},
        {"*#736205129#", 10},
        {"*#6210458#", 11},
        {"*#952013#", 12},
        {"*#50917730146#", 13},
        {"*#16094550812#", 14},
        // Not of the form "*#...#", or nothing between.
        {"", 0},
        {"#", 0},
        {"*#", 0},
        {"*##", 0},
        {"2091857", 0},
        {"*#2091857", 0},
        {"2091857#", 0},
        {"*2091857#", 0},
        {"#*2091857#", 0},
        {" *#2091857#", 0},
        {"*#2091857# ", 0},
        // Something more or less between the marks.
        {"*#2091857##", 0},
        {"**#2091857#", 0},
        {"*# 2091857#", 0},
        {"*#2091857 #", 0},
        {"*#02091857#", 0},
        {"*#20918570#", 0},
        {"*#209185#", 0},
        {"*#2091857*#952013#", 0},
        {"*#\xEF\xBC\x92" "091857#", 0}, // a full-width two
        // The whole-text codes: the same characters with anything added are no code, and their
        // digits alone between the marks are no inner code.
        {"*#50917730146#0", 0},
        {"0*#50917730146#", 0},
        {"*#*#50917730146##", 0},
        {"*#16094550812##", 0},
        {"*#1609455081#", 0},
        {"*#*#16094550812#", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dialled);
        record_fuzz_seed("special_numbers_fuzz", std::string(c.dialled));
        const krel::optional<Code> code = codeOf(c.dialled);
        EXPECT_EQ(code ? static_cast<int>(*code) : 0, c.code);
    }
}

TEST(SpecialNumberCodes, ConfiguredCodesReplaceTheDefaultsAndAnEmptyOneIsOff) {
    Call::SpecialNumbers::Codes codes;
    // This field holds just the part between the marks, so "1" is dialled as "*#1#". removeBadges
    // below holds the whole text, marks included.
    codes.sipTrafficLogging = "1";
    // With the crash code empty, its default "*#9150386#" gives no code, while "*#3025178#", which
    // is not configured here, keeps its default and gives 7.
    codes.crash = "";
    codes.removeBadges = "*#77#";
    const struct {
        const char* dialled;
        int code;
    } cases[] = {
        {"*#1#", 1}, {"*#2091857#", 0}, {"*#9150386#", 0}, {"*#77#", 14}, {"*#16094550812#", 0}, {"*#3025178#", 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dialled);
        // The fuzz target reads "sip code NUL badge code NUL dialled".
        record_fuzz_seed("special_numbers_fuzz", std::string("1") + '\0' + "*#77#" + '\0' + c.dialled);
        const krel::optional<Code> code = codeOf(c.dialled, codes);
        EXPECT_EQ(code ? static_cast<int>(*code) : 0, c.code);
    }
}

TEST(SpecialNumberCodes, TheTextsThatReadAsOn) {
    // Two spellings count, "1" and "on" in any letter case, and the whole text must match: blanks
    // are not trimmed, and "true" or "yes" is off.
    for (const char* on : {"1", "on", "ON", "oN", "On"})
        EXPECT_TRUE(Call::SpecialNumbers::isOnText(on)) << on;
    for (const char* off : {"", "0", "true", "yes", "11", " 1", "on ", "onn", "o"})
        EXPECT_FALSE(Call::SpecialNumbers::isOnText(off)) << off;
}

// Joins the three values as send/fetch/group chat, an absent or empty one as nothing. None set
// reads "//", and all set to full reads "full/full/full".
std::string smsKeys(const Rurezizer::Mergeable::MergedTree& account) {
    std::string out;
    const char* separator = "";
    for (const char* key : {"genericSmsSendLogging", "genericSmsFetchLogging", "genericSmsGroupChatLogging"}) {
        const auto value = Rurezizer::Mergeable::valueWithSource(account.root(), key).first;
        out += separator + (value ? str(*value) : std::string());
        separator = "/";
    }
    return out;
}

TEST(SpecialNumberCodes, GenericSmsLoggingGoesFullOnlyWhenSendAndFetchAreBothOff) {
    // Either send or fetch set to full makes the toggle clear the three keys. The second row has
    // the elements present but empty, which counts as off just like their absence.
    const struct {
        const char* account;
        const char* after;
    } cases[] = {
        {"<account id='a'/>", "full/full/full"},
        {"<account id='a'><genericSmsSendLogging/><genericSmsFetchLogging></genericSmsFetchLogging></account>",
         "full/full/full"},
        {"<account id='a'><genericSmsSendLogging>full</genericSmsSendLogging></account>", "//"},
        {"<account id='a'><genericSmsFetchLogging>full</genericSmsFetchLogging></account>", "//"},
        {"<account id='a'><genericSmsSendLogging>full</genericSmsSendLogging>"
         "<genericSmsFetchLogging>full</genericSmsFetchLogging>"
         "<genericSmsGroupChatLogging>full</genericSmsGroupChatLogging></account>",
         "//"},
        // The group-chat key follows the other two; it does not decide.
        {"<account id='a'><genericSmsGroupChatLogging>full</genericSmsGroupChatLogging></account>", "full/full/full"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.account);
        auto account = Rurezizer::Mergeable::mergedTreeFromXml(xml(c.account));
        Call::SpecialNumbers::toggleGenericSmsLogging(*account);
        EXPECT_EQ(smsKeys(*account), c.after);
    }
}

// ---- the contact-data archive

std::string gunzip(const std::string& gz) {
    // The zeroed fields select zlib's own allocation functions and start with no input. The 31 is
    // 15 window bits plus 16, which makes inflate expect a gzip wrapper and refuse raw or zlib
    // data.
    z_stream s{};
    EXPECT_EQ(inflateInit2(&s, 31), Z_OK);
    std::string out;
    char buffer[4096];
    // next_in points to non-const bytes in the usual zlib build; inflate reads the input and does
    // not write to it, which is why const can be dropped.
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
    s.avail_in = static_cast<uInt>(gz.size());
    int r = Z_OK;
    // The whole input is given at once and the output is drained 4096 bytes at a time. Truncated
    // data cannot loop forever: once no progress is possible inflate returns Z_BUF_ERROR, the loop
    // ends and the check below fails.
    while (r == Z_OK) {
        s.next_out = reinterpret_cast<Bytef*>(buffer);
        s.avail_out = sizeof buffer;
        r = inflate(&s, Z_NO_FLUSH);
        // avail_out is the space left unused, so the difference is what this round wrote.
        out.append(buffer, sizeof buffer - s.avail_out);
    }
    // Z_STREAM_END also means that the checksum and the length in the gzip trailer matched.
    EXPECT_EQ(r, Z_STREAM_END);
    inflateEnd(&s);
    return out;
}

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// "name=content" of each member, in archive order.
strings members(const std::string& archive) {
    const std::string tar = gunzip(readAll(archive));
    strings out;
    // A tar archive is a run of 512-byte blocks, a header followed by the content padded to full
    // blocks. The bound keeps the header reads inside the text, and at stands on a header at the
    // start of a round.
    for (std::size_t at = 0; at + 512 <= tar.size();) {
        // The name is the header's first field and ends at its first zero byte; an all-zero block,
        // which closes an archive, gives an empty name and stops the walk.
        const std::string name(tar.c_str() + at);
        if (name.empty())
            break;
        // The size field starts at byte 124 and is read as 11 octal digits, hence base 8:
        // "00000000012" is 10 bytes.
        const std::size_t size = std::stoul(std::string(tar, at + 124, 11), nullptr, 8);
        out.push_back(name + "=" + tar.substr(at + 512, size));
        // One header, then the content rounded up: a size of 2 gives (2 + 511) / 512 * 512 = 512,
        // so the next header is 1024 bytes on, while a size of 0 adds just the header.
        at += 512 + (size + 511) / 512 * 512;
    }
    return out;
}

void writeFile(const std::filesystem::path& path, const std::string& content) {
    std::filesystem::create_directories(path.parent_path());
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before a test reads it.
    std::ofstream(path, std::ios::binary) << content;
}

krel::filesystem2::path kpath(const std::filesystem::path& p) { return krel::filesystem2::path(krel::string_ref(p.string())); }

// A store with nested, hidden and empty folders; the index and the data file as the test sets.
struct ContactFolders {
    // root comes first because the initialisers below read it; members are built in declaration
    // order.
    TempFolder root;
    std::filesystem::path store = root.path() / "store";
    std::filesystem::path data = root.path() / "data";
    std::filesystem::path temp = root.path() / "tmp";

    ContactFolders() {
        // b.json is written before a.json, so the order expected of the archive is not simply the
        // order of creation. The file with a leading dot, and the one in the .cache folder, carry
        // the text "hidden" and would stand out if packed.
        writeFile(store / "contacts" / "b.json", "B");
        writeFile(store / "contacts" / "a.json", "A");
        writeFile(store / "contacts" / "sub" / "c.json", "C");
        writeFile(store / "contacts" / ".lock", "hidden");
        writeFile(store / "contacts" / ".cache" / "d.json", "hidden");
        std::filesystem::create_directories(store / "contacts" / "empty");
        writeFile(store / "sc.bson", "SC");
        writeFile(data / "webServiceContacts.bson", "WS");
        // The temp folder has to exist beforehand: the archive writer does not create it, as the
        // test with a missing one shows.
        std::filesystem::create_directories(temp);
    }
    Call::SpecialNumbers::ContactDataFolders folders() const { return {kpath(store), kpath(data), kpath(temp)}; }
    strings tempFiles() const {
        strings out;
        for (const auto& entry : std::filesystem::directory_iterator(temp))
            out.push_back(entry.path().filename().string());
        return out;
    }
};

TEST(ContactDataArchive, HoldsTheStoreTheIndexAndTheDataFileWithoutHiddenOrMissingMembers) {
    const krel::uuid id = krel::uuid::random();
    krel::string idText;
    krel::uuid::to_string(idText, id);
    const std::string name = "contact_data_" + str(idText) + ".tar";
    // Members follow a fixed order: contacts, the index, the data file, then sc.bson, although
    // sc.bson lies in the store beside contacts. An index file is packed under its own name, an
    // index folder through the file in it.
    const struct {
        const char* what;
        const char* index; // "": no index; "file": a file; "folder": a folder with one member
        strings expected;
    } cases[] = {
        {"no index", "",
         {"contacts/a.json=A", "contacts/b.json=B", "contacts/sub/c.json=C", "webServiceContacts.bson=WS", "sc.bson=SC"}},
        {"an index file", "file",
         {"contacts/a.json=A", "contacts/b.json=B", "contacts/sub/c.json=C", "contactIndex=I", "webServiceContacts.bson=WS",
          "sc.bson=SC"}},
        {"an index folder", "folder",
         {"contacts/a.json=A", "contacts/b.json=B", "contacts/sub/c.json=C", "contactIndex/segments=I",
          "webServiceContacts.bson=WS", "sc.bson=SC"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // New folders for each row: the rows share one id, and a second archive of the same name
        // in one temp folder would be refused.
        ContactFolders folders;
        if (std::string(c.index) == "file")
            writeFile(folders.store / "contactIndex", "I");
        else if (std::string(c.index) == "folder")
            writeFile(folders.store / "contactIndex" / "segments", "I");
        const auto archive = Call::SpecialNumbers::writeContactDataArchive(folders.folders(), id);
        ASSERT_TRUE(archive);
        EXPECT_EQ(str(archive->to_string()), (folders.temp / name).string());
        EXPECT_EQ(members(str(archive->to_string())), c.expected);
        // Read and write for the owner and nothing for others; the mask takes off bits outside the
        // permission triples, such as set-user-id.
        EXPECT_EQ(std::filesystem::status(folders.temp / name).permissions() & std::filesystem::perms::all,
                  std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    }
}

TEST(ContactDataArchive, AFailedWriteLeavesNothingAndAnUnknownStoreIsNotLookedForHere) {
    ContactFolders folders;
    const krel::uuid id = krel::uuid::random();
    // The same name again: the first archive stays, the second write fails.
    ASSERT_TRUE(Call::SpecialNumbers::writeContactDataArchive(folders.folders(), id));
    EXPECT_FALSE(Call::SpecialNumbers::writeContactDataArchive(folders.folders(), id));
    // One file means both that the first archive survived and that the failed write left no part
    // of itself under another name.
    EXPECT_EQ(folders.tempFiles().size(), 1u);

    auto noTemp = folders.folders();
    noTemp.temporary = kpath(folders.root.path() / "missing");
    EXPECT_FALSE(Call::SpecialNumbers::writeContactDataArchive(noTemp, krel::uuid::random()));
    EXPECT_FALSE(std::filesystem::exists(folders.root.path() / "missing"));

    // The working folder holds a "contacts" of its own; without a store it must not be packed.
    const auto previous = std::filesystem::current_path();
    // The working folder belongs to the whole process, so it is set back before the ASSERT below,
    // which could leave the test early.
    std::filesystem::current_path(folders.store);
    auto noStore = folders.folders();
    noStore.contactStore = krel::filesystem2::path();
    const auto archive = Call::SpecialNumbers::writeContactDataArchive(noStore, krel::uuid::random());
    std::filesystem::current_path(previous);
    ASSERT_TRUE(archive);
    // sc.bson is missing too, since it lies in the store; the data file has its own folder and is
    // still packed.
    EXPECT_EQ(members(str(archive->to_string())), (strings{"webServiceContacts.bson=WS"}));
}

// ---- the handler's actions

class RecordingBus final : public Events::SdkBus {
public:
    // A reference and not a copy: the rig gives the same list to the bus, the alerts and the
    // environment, so their lines stand in the order in which they happened.
    explicit RecordingBus(strings& trace) : _trace(trace) {}
    Subscription onAny(Callback&&) override { return {}; }
    void post(Events::SdkEvent&& event) override {
        // event.index() picks the name, so the list has to follow the order of the event's
        // alternatives and grow with them; a shifted entry would record the wrong name.
        static const char* const names[] = {"SimulatedMicrophoneTimeout", "SettingsChanged", "OnSettingsChanged",
                                            "RestoreUserFailed", "RestoreSuccess", "ResetFinished",
                                            "SignificantHttpResponseReceived", "ReprovisioningComplete",
                                            "RequestReprovisioning", "FunctionInvoked"};
        _trace.push_back(std::string("post ") + names[event.index()]);
    }

private:
    strings& _trace;
};

class RecordingAlerts final : public Rurezizer::AppInterfaces::AppInterfaceService {
public:
    explicit RecordingAlerts(strings& trace) : _trace(trace) {}
    void bringToFront() override {}
    krel::handle2 showAlert(krel::optional<krel::string> title, krel::optional<krel::string> message,
                            krel::optional<AlertOption> first, krel::optional<AlertOption> second,
                            krel::optional<AlertOption> third) override {
        _trace.push_back("alert " + (title ? str(*title) : "-") + ": " + (message ? str(*message) : "-") +
                         (first || second || third ? " with options" : ""));
        // The returned handle becomes the owner once this local pointer is gone, and alerts keeps
        // a weak one. lock() therefore tells whether the caller still holds the alert.
        auto shown = krel::make_shared<int>(0);
        alerts.push_back(shown);
        return krel::handle2(shown);
    }
    krel::handle2 showSelectDialog(krel::string_ref, const krel::array<krel::string>&,
                                   krel::callback<void(std::int32_t)>) override {
        return {};
    }
    krel::handle2 showProgress(krel::string_ref) override { return {}; }
    void showNotification(krel::string_ref, krel::string_ref) override {}
    bool canOpenUrlScheme(krel::string_ref) override { return false; }
    void openUrlInBrowser(const UrlRequest&) override {}
    void openFolder(krel::string_ref) override {}

    // Alive while the handler keeps the alert's handle.
    std::vector<krel::weak_ptr<int>> alerts;

private:
    strings& _trace;
};

class FolderPaths final : public Rurezizer::Filesystem::PathServiceImpl {
public:
    FolderPaths(std::filesystem::path data, std::filesystem::path temp) : _data(std::move(data)), _temp(std::move(temp)) {}
    krel::filesystem2::path getDataPath() override { return kpath(_data); }
    krel::filesystem2::path getTempPath() override { return kpath(_temp); }

private:
    std::filesystem::path _data;
    std::filesystem::path _temp;
};

class MemoryPersistentStorage final : public Rurezizer::PersistentStorage::PersistentStorageService {
public:
    ::PreferenceKeys::Key<bool>& translationsModeKey() override {
        // Imitates a store whose keys are not loaded yet: access raises instead of returning a
        // key, and the handler has to cope.
        if (!started)
            krel::raise(krel::optional_is_null_exception(), KREL_LOCATION);
        return key;
    }
    // ring is declared ahead of key because key is constructed over it.
    prefs_test::MemoryContainer ring;
    ::PreferenceKeys::Key<bool> key{ring, krel::string_ref("isTranslationsModeEnabled"), false};
    bool started = true;
};

class Badges final : public Rurezizer::BadgeManagerImpl {
public:
    explicit Badges(krel::filesystem2::path file) : _file(std::move(file)) {}
    krel::filesystem2::path badgesFilePath() override { return _file; }

private:
    krel::filesystem2::path _file;
};

const unsigned char settingsSecret[] = "special numbers settings secret";

// A handler over every service the codes use, an account "acc" active in the settings file and
// two badges counted.
class SpecialNumberRig {
public:
    explicit SpecialNumberRig(const std::string& active = "acc",
                              const std::string& account = "<account id='acc'><username>u</username></account>") {
        accounts->documents["acc"] = "<account id='acc' type='sip'/>";
        accounts->defaultId = "acc";
        // The settings take weak pointers, so the rig itself has to keep the keychain alive; the
        // runtime service is passed as an empty pointer.
        settingsService->file = krel::make_shared<::PreferenceKeys::Settings>(
            krel::weak_ptr<Rurezizer::Keychain::KeychainService>(keychain),
            krel::weak_ptr<Rurezizer::Runtime::RuntimeInfoService>(), kpath(contactFolders.root.path()));
        EXPECT_TRUE(settingsService->file->load());
        EXPECT_TRUE(settingsService->file->replaceDocument(
            xml("<settings><accounts active='" + active + "'>" + account + "</accounts></settings>"), false));
        // Loading makes the first account active when none is; the test may want none.
        if (active.empty()) {
            EXPECT_TRUE(settingsService->file->setActiveAccount(krel::string_ref("")));
        }
        // One key with a count of 2, which getTotalBadgeCount() reports and state() shows as
        // "badges=2". The badge code must bring it to 0.
        badges->setBadge(Rurezizer::BadgeKey{krel::string(krel::string_ref("calls")), {}}, {2, {}}, false);

        DefaultCallHandler::Services services;
        services.callRepository = repository;
        services.accounts = accounts;
        services.networkStatus = network;
        services.sharedKeys = keys;
        services.settings = settingsService;
        services.bus = bus;
        services.appInterfaces = alerts;
        services.badges = badges;
        services.paths = paths;
        services.persistentStorage = storage;
        auto owned = std::make_unique<FakeEnvironment>(effects, engine);
        // The raw pointer is taken before the move, because owned is empty afterwards. The handler
        // then owns the environment, so this pointer must not be used once the handler is reset.
        environment = owned.get();
        environment->accounts.insert_or_assign("acc", Registrator::Account(xml("<account id='acc'/>"), keys->keys()));
        environment->contactStore = kpath(contactFolders.store);
        handler = std::make_unique<DefaultCallHandler>(&app, std::move(services), std::move(owned));
    }

    // What the services hold now.
    std::string state() {
        // An account that is not found shows as "sms=?", which no expected state contains.
        const auto* account = settingsService->file->accountById(krel::string_ref("acc"));
        return "sip=" + str(keys->keys().sipTrafficLogging.getStringValue()) +
               " web=" + str(keys->keys().webviewDebug.getStringValue()) + " tr=" + str(storage->key.getStringValue()) +
               " badges=" + std::to_string(badges->getTotalBadgeCount()) + " sms=" + (account ? smsKeys(*account) : "?");
    }
    // The application's requests, then the services' and the environment's, each since the last call.
    strings takeEffects() {
        // std::exchange empties the two lists while reading them, so a second call reports later
        // effects alone. The application's lines come first, whatever the real order between the
        // two lists was.
        strings all = std::exchange(app.trace, {});
        for (auto& line : std::exchange(effects, {}))
            all.push_back(std::move(line));
        return all;
    }

    // Built first and destroyed last, so it exists for the whole life of the services and the
    // handler.
    krel::message_pump pump;
    ContactFolders contactFolders;
    // Must stand above bus and alerts, which are built with a reference to it.
    strings effects;
    FakeLocationEngine engine;
    RecordingApp app;
    // The array ends in the zero byte of its literal; sizeof minus 1 leaves that byte out of what
    // the keychain gets.
    krel::shared_ptr<Rurezizer::Keychain::KeychainServiceImpl_Fixed> keychain =
        krel::make_shared<Rurezizer::Keychain::KeychainServiceImpl_Fixed>(
            krel::array_const_ref<unsigned char>(settingsSecret, sizeof settingsSecret - 1));
    krel::shared_ptr<settings_test::FileSettingsService> settingsService =
        krel::make_shared<settings_test::FileSettingsService>();
    krel::shared_ptr<FakeRepository> repository = krel::make_shared<FakeRepository>();
    krel::shared_ptr<FakeAccounts> accounts = krel::make_shared<FakeAccounts>();
    krel::shared_ptr<FakeNetworkStatus> network = krel::make_shared<FakeNetworkStatus>();
    krel::shared_ptr<shared_keys_test::MemoryKeySetService> keys = krel::make_shared<shared_keys_test::MemoryKeySetService>();
    krel::shared_ptr<RecordingBus> bus = krel::make_shared<RecordingBus>(effects);
    krel::shared_ptr<RecordingAlerts> alerts = krel::make_shared<RecordingAlerts>(effects);
    krel::shared_ptr<Badges> badges = krel::make_shared<Badges>(kpath(contactFolders.root.path() / "badges.bson"));
    krel::shared_ptr<FolderPaths> paths = krel::make_shared<FolderPaths>(contactFolders.data, contactFolders.temp);
    krel::shared_ptr<MemoryPersistentStorage> storage = krel::make_shared<MemoryPersistentStorage>();
    FakeEnvironment* environment = nullptr;
    // Declared last and so destroyed first, while app and the services it was given still exist.
    std::unique_ptr<DefaultCallHandler> handler;
};

// The state of a fresh rig; rows use it to say that a code changed none of the five values.
const char* const untouched = "sip= web= tr= badges=2 sms=//";

TEST(SpecialNumberHandler, EachCodeHasItsEffectAndEveryOtherTextNone) {
    const struct {
        const char* dialled;
        // What handleSpecialNumber returns, which does not say whether something changed: the
        // fault codes answer true and just log a warning, while "*#6210458#" answers false
        // although its request reached the environment.
        bool answer;
        strings effects;
        const char* state;
        strings log;
    } cases[] = {
        {"*#2091857#", true, {"post SettingsChanged"}, "sip=1 web= tr= badges=2 sms=//", {}},
        {"*#15048109#", true, {"showDropAccountConfirmationAlert"}, untouched, {}},
        {"*#38470261#", true, {"post SettingsChanged"}, "sip= web= tr= badges=2 sms=full/full/full", {}},
        {"*#46018750#", true, {"post SettingsChanged"}, "sip= web=1 tr= badges=2 sms=//", {}},
        {"*#58107619#", true, {"clearWebCache"}, untouched, {}},
        {"*#9150386#", true, {}, untouched,
         {"Warning A fault-injection code was entered; fault injection is off in this build"}},
        {"*#3025178#", true, {}, untouched,
         {"Warning A fault-injection code was entered; fault injection is off in this build"}},
        {"*#5102984#", true, {"requestAppReset reset"}, untouched, {"Warning Resetting the app, special number entered..."}},
        {"*#209317#", true, {"requestAppReset logout"}, untouched,
         {"Warning Loging out of the app, special number entered..."}},
        {"*#736205129#", true, {}, "sip= web= tr=1 badges=2 sms=//", {}},
        // External provisioning is not offered for the account here.
        {"*#6210458#", false, {"requestExternalProvisioning acc"}, untouched, {}},
        {"*#952013#", true, {"post RequestReprovisioning"}, untouched, {"Info Requesting reprovisioning"}},
        {"*#50917730146#", true, {"exportFile Contact Data application/tar"}, untouched, {}},
        {"*#16094550812#", true, {}, "sip= web= tr= badges=0 sms=//", {}},
        // Near misses do nothing at all.
        {"*#2091857", false, {}, untouched, {}},
        {"2091857#", false, {}, untouched, {}},
        {"*#2091857##", false, {}, untouched, {}},
        {"*#*#16094550812##", false, {}, untouched, {}},
        {"*#50917730146#1", false, {}, untouched, {}},
        {"*#", false, {}, untouched, {}},
        {"*##", false, {}, untouched, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dialled);
        // A new rig for each row, since a toggle or a cleared badge would otherwise carry over
        // into the next expected state.
        SpecialNumberRig rig;
        CallsLog log;
        EXPECT_EQ(rig.handler->handleSpecialNumber(krel::string(krel::string_ref(c.dialled))), c.answer);
        EXPECT_EQ(rig.takeEffects(), c.effects);
        EXPECT_EQ(rig.state(), c.state);
        EXPECT_EQ(log.lines(), c.log);
    }
}

TEST(SpecialNumberHandler, ToggledSwitchesComeBackOnTheSecondDialling) {
    // The toggle writes its own form of a value: "On" comes back as "1", the empty text as "0".
    const struct {
        const char* dialled;
        // Unused for the SMS code, whose starting point is the account's own keys, absent in a
        // fresh rig.
        const char* stored; // the switch's text before
        const char* first;  // the state after the first dialling
        const char* second; // and after the second
    } cases[] = {
        {"*#2091857#", "", "sip=1 web= tr= badges=2 sms=//", "sip=0 web= tr= badges=2 sms=//"},
        {"*#2091857#", "On", "sip=0 web= tr= badges=2 sms=//", "sip=1 web= tr= badges=2 sms=//"},
        {"*#46018750#", "1", "sip= web=0 tr= badges=2 sms=//", "sip= web=1 tr= badges=2 sms=//"},
        {"*#38470261#", "", "sip= web= tr= badges=2 sms=full/full/full", "sip= web= tr= badges=2 sms=//"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.dialled) + " from '" + c.stored + "'");
        SpecialNumberRig rig;
        const std::string code(c.dialled);
        if (code == "*#2091857#")
            rig.keys->keys().sipTrafficLogging.setStringValue(krel::string_ref(c.stored));
        else if (code == "*#46018750#")
            rig.keys->keys().webviewDebug.setStringValue(krel::string_ref(c.stored));
        EXPECT_TRUE(rig.handler->handleSpecialNumber(krel::string(krel::string_ref(c.dialled))));
        EXPECT_EQ(rig.state(), c.first);
        EXPECT_TRUE(rig.handler->handleSpecialNumber(krel::string(krel::string_ref(c.dialled))));
        EXPECT_EQ(rig.state(), c.second);
        EXPECT_EQ(rig.takeEffects(), (strings{"post SettingsChanged", "post SettingsChanged"}));
    }
}

TEST(SpecialNumberHandler, WithoutAnActiveAccountTheAccountCodesChangeNothing) {
    // The file still holds "acc", so the untouched state below shows that an account is not
    // changed merely for being there. The SMS code is taken all the same (true) but posts no
    // event; provisioning answers false and no request reaches the environment.
    SpecialNumberRig rig("");
    EXPECT_TRUE(rig.handler->handleSpecialNumber(krel::string(krel::string_ref("*#38470261#"))));
    EXPECT_FALSE(rig.handler->handleSpecialNumber(krel::string(krel::string_ref("*#6210458#"))));
    EXPECT_EQ(rig.takeEffects(), strings{});
    EXPECT_EQ(rig.state(), untouched);
}

TEST(SpecialNumberHandler, ExternalProvisioningShowsItsResultAndKeepsTheRunningRequest) {
    SpecialNumberRig rig;
    // With this set the request is accepted and the code answers true, unlike in the table of
    // effects above.
    rig.environment->provisioning = true;
    EXPECT_TRUE(rig.handler->handleSpecialNumber(krel::string(krel::string_ref("*#6210458#"))));
    ASSERT_TRUE(rig.environment->provisioningListener);
    // A weak pointer does not prolong the run, so lock() shows whether something else still holds
    // it.
    const krel::weak_ptr<int> firstRun = rig.environment->provisioningRun;
    EXPECT_TRUE(firstRun.lock());

    // While that run goes on, asking again is still taken but must not let the first run go.
    rig.environment->provisioningBusy = true;
    EXPECT_TRUE(rig.handler->handleSpecialNumber(krel::string(krel::string_ref("*#6210458#"))));
    EXPECT_TRUE(firstRun.lock());

    // 42 serves as a result without a name of its own; the alert then shows "!!!".
    const struct {
        Rurezizer::Provisioning::Result result;
        const char* alert;
    } results[] = {
        {Rurezizer::Provisioning::Result::Success(), "alert External Priovisioning Result: Success"},
        {Rurezizer::Provisioning::Result::AppliedWithErrors(),
         "alert External Priovisioning Result: AppliedWithErrors"},
        {Rurezizer::Provisioning::Result(42), "alert External Priovisioning Result: !!!"},
    };
    // Three results go through one listener, and a later alert must not push out the handle of an
    // earlier one: the check below finds them all alive.
    for (const auto& r : results)
        (*rig.environment->provisioningListener)(r.result);
    EXPECT_EQ(rig.takeEffects(),
              (strings{"requestExternalProvisioning acc", "requestExternalProvisioning acc", results[0].alert,
                       results[1].alert, results[2].alert}));
    for (const auto& alert : rig.alerts->alerts)
        EXPECT_TRUE(alert.lock());

    // The handler releases both with itself.
    rig.handler.reset();
    EXPECT_FALSE(firstRun.lock());
    for (const auto& alert : rig.alerts->alerts)
        EXPECT_FALSE(alert.lock());
}

TEST(SpecialNumberHandler, TheExportedArchiveStaysOnlyWhenTheUserTookIt) {
    for (const bool taken : {true, false}) {
        SCOPED_TRACE(taken);
        SpecialNumberRig rig;
        rig.environment->exportTaken = taken;
        EXPECT_TRUE(rig.handler->handleSpecialNumber(krel::string(krel::string_ref("*#50917730146#"))));
        ASSERT_EQ(rig.environment->exported.size(), 1u);
        const std::string archive = rig.environment->exported[0];
        EXPECT_EQ(std::filesystem::path(archive).parent_path(), rig.contactFolders.temp);
        // The path is recorded in both cases, so a declined export must leave no file behind at
        // it.
        EXPECT_EQ(std::filesystem::exists(archive), taken);
        if (taken) {
            EXPECT_EQ(members(archive), (strings{"contacts/a.json=A", "contacts/b.json=B", "contacts/sub/c.json=C",
                                                 "webServiceContacts.bson=WS", "sc.bson=SC"}));
        }
    }
}

TEST(SpecialNumberHandler, FaultCodesRaiseOnlyWhenFaultInjectionIsOn) {
    SpecialNumberRig rig;
    Call::SpecialNumbers::Codes codes;
    codes.faultInjection = true;
    rig.handler->setSpecialNumberCodes(codes);
    // A try block and not EXPECT_THROW, because the message is checked as well as the type; the
    // ADD_FAILURE is reached when the call returns normally.
    try {
        rig.handler->handleSpecialNumber(krel::string(krel::string_ref("*#3025178#")));
        ADD_FAILURE() << "no exception";
    } catch (const krel::runtime_exception& e) {
        krel::string message;
        e.message(message);
        EXPECT_EQ(str(message), "Throwing krel exception, special number entered");
    }
    // EXPECT_DEATH runs the call in a child process, so the crash ends the child and not the test
    // program. The empty pattern accepts whatever the child wrote to its error output.
    EXPECT_DEATH(rig.handler->handleSpecialNumber(krel::string(krel::string_ref("*#9150386#"))), "");
}

TEST(SpecialNumberHandler, TheTranslationsCodeBeforeTheStoreHasStartedRaisesNothing) {
    SpecialNumberRig rig;
    // From here on translationsModeKey() raises. That exception must not get out of the handler:
    // the code is still answered with true, and a warning appears in the log instead.
    rig.storage->started = false;
    CallsLog log;
    EXPECT_TRUE(rig.handler->handleSpecialNumber(krel::string(krel::string_ref("*#736205129#"))));
    EXPECT_EQ(log.lines(), (strings{"Warning The translations mode cannot be toggled before the persistent keys are loaded"}));
}

TEST(SpecialNumberHandler, NoCallGoesOutForACodeAndOneDoesForANearMiss) {
    const struct {
        const char* dialled;
        bool placed;
        strings effects;
    } cases[] = {
        {"*#952013#", false, {"post RequestReprovisioning"}},
        {"*#16094550812#", false, {}},
        {"*#9520130#", true, {"createCall *#9520130# media 1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dialled);
        SpecialNumberRig rig;
        CallParameters parameters;
        parameters.set(krel::string(krel::string_ref("")), Rurezizer::DialAction::id("voiceCall"));
        // callNumber looks for a code before it places a call: a code has its effect and gives
        // false. "*#9520130#" is "*#952013#" with one more digit, matches no code and is dialled
        // as it stands.
        EXPECT_EQ(rig.handler->callNumber(krel::string_ref(c.dialled), parameters), c.placed);
        EXPECT_EQ(rig.takeEffects(), c.effects);
        EXPECT_EQ(rig.repository->calls.size(), c.placed ? 1u : 0u);
    }
}

} // namespace
