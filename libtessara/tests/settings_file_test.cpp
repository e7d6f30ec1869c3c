// The settings file: the account pass over files written by Python, defaults, account operations with
// their notices, the deferred save past 2038, the old plain file taken over, and the refusals that keep
// an unreadable file byte for byte with the keys unavailable.

#include "fuzz_seed_support.h"
#include "preference_keys_test_support.h"
#include "settings_document_cases.h"
#include "storage_test_support.h"

#include "krel_exception.h"
#include "krel_filesystem_path.h"
#include "krel_time.h"
#include "krel_xml_tree.h"
#include "krel_xml_writer.h"
#include "keychain_test_support.h"
#include "shared/Keychain/Impl/KeychainServiceImpl_Fixed.h"
#include "shared/Mergeable/MergedTree.h"
#include "shared/PreferenceKeys/Key.h"
#include "shared/PreferenceKeys/KeyCollection.h"
#include "shared/PreferenceKeys/Settings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace settings_file_test {

using ::PreferenceKeys::AccountId;
using ::PreferenceKeys::Key;
using ::PreferenceKeys::Settings;
using prefs_test::KeptEntries;
using krel_test::hex_of;
using storage_test::kstring;
using krel_test::read_file;
using storage_test::TempFolder;
using storage_test::writeFile;

std::string text(krel::array_const_ref<char> s) {
    return storage_test::str(s);
}

// A text that does not parse fails the test without stopping it, and the tree is returned all the
// same, so the checks after it still run.
krel::xml::tree parsed(const std::string& xml) {
    krel::xml::tree t;
    EXPECT_TRUE(t.parse(kstring(xml))) << xml;
    return t;
}

// The array ends in a terminating zero; the fixture passes sizeof minus one, so that zero is not
// part of the secret.
const unsigned char masterSecret[] = "a master secret of this test run";

// A key store that fails as a locked or unreachable one does.
class FailingKeychain final : public keychain_test::ScriptedKeychain {
public:
    // The callback never returns a key. What it throws is the krel::optional_is_null_exception
    // that the tests expect to come out of load() and migrateOldSettings().
    FailingKeychain()
        : ScriptedKeychain([this](const Rurezizer::Keychain::UseCase&) -> Rurezizer::Keychain::Key {
              ++requests;
              krel::throw_optional_is_null(KREL_LOCATION);
          }) {}
    int requests = 0;
};

// The defaults given here are what a fresh file must contain. The keys are declared port,
// transport, enabled, but the saved preferences list them by name: enabled, port, transport.
struct TestKeys final : ::PreferenceKeys::KeyCollection {
    explicit TestKeys(::PreferenceKeys::KeyRing& ring)
        : port(ring, "port", 5060), transport(ring, "transport", krel::string("udp")), enabled(ring, "enabled", true) {}
    Key<int> port;
    Key<krel::string> transport;
    Key<bool> enabled;
};

// A settings file in a fresh folder under the fixed-key store, with a log of every notice.
class SettingsFixture {
public:
    SettingsFixture() { open(); }

    // Stands for a restart of the program: a new Settings over the same folder and the same key
    // store, so it reads what the previous one saved. The notice log is not emptied here, so a
    // test that reopens has to call takeNotices() itself before it checks the new run's notices.
    void open() {
        // The keys are bound to the ring of the old Settings, so they go before that object is
        // replaced.
        keys.reset();
        settings = krel::make_shared<Settings>(krel::weak_ptr<Rurezizer::Keychain::KeychainService>(keychain),
                                               krel::weak_ptr<Rurezizer::Runtime::RuntimeInfoService>(),
                                               krel::filesystem2::path(kstring(folder.text())));
        handles.clear();
        // Written as "active previous>current", with nothing on the side that has no account:
        // "active >b" when b becomes active, "active a>" when a stops being it.
        handles.push_back(settings->addActiveAccountObserver([this](const AccountId& previous, const AccountId& current) {
            notices.push_back("active " + text(previous) + ">" + text(current));
        }));
        // The indexes follow the word, as in "added 0 1". A notice with no indexes leaves the bare
        // "added", which is what a start without accounts gives.
        handles.push_back(settings->addAccountsAddedObserver([this](const krel::array<int>& indexes) {
            std::string line = "added";
            for (int i : indexes)
                line.append(" ").append(std::to_string(i));
            notices.push_back(line);
        }));
        handles.push_back(settings->addAccountRemovedObserver(
            [this](const AccountId& id) { notices.push_back("removed " + text(id)); }));
        handles.push_back(
            settings->addAccountChangedObserver([this](int index) { notices.push_back("changed " + std::to_string(index)); }));
        // Made on the new ring before the test calls load(), so the values read through the keys
        // afterwards come from that load.
        keys = std::make_unique<TestKeys>(*settings);
    }

    // The file key, as Python is given it.
    std::string fileKey() {
        const Rurezizer::Keychain::Key key =
            keychain->getKey(Rurezizer::Keychain::UseCase(Rurezizer::Keychain::UseCase::Kind::Settings));
        // The key is raw bytes and may contain zeros, so the string is built with an explicit
        // length.
        return std::string(reinterpret_cast<const char*>(key.data()), static_cast<std::size_t>(key.size()));
    }

    std::string path() const { return folder / "settings.sxml"; }

    // The file as Python's AES reads it, padding spaces taken off.
    std::string pythonReads() {
        const std::string script = folder / "decrypt.py";
        // Decrypting with a second AES implementation checks the stored format itself, not merely
        // that Settings can read back what it wrote. The rstrip removes the padding and would also
        // remove spaces that ended the document, so the expected texts must not end in one.
        writeFile(script, "import sys\n"
                          "from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes\n"
                          "d = Cipher(algorithms.AES(bytes.fromhex(sys.argv[1])), modes.ECB()).decryptor()\n"
                          "data = open(sys.argv[2], 'rb').read()\n"
                          "sys.stdout.buffer.write((d.update(data) + d.finalize()).rstrip(b' '))\n");
        int status = 0;
        // The key goes through the command line as hex, because raw key bytes would not survive
        // the shell.
        std::string out = storage_test::run("/usr/bin/python3 '" + script + "' " + krel_test::hex_of(fileKey()) + " '" + path() + "'", status);
        EXPECT_EQ(status, 0);
        return out;
    }

    // Python writes the document as the settings file, under our key or the one given.
    void pythonWrites(const std::string& xml, std::string key = {}) {
        writeFile(folder / "plain.xml", xml);
        const std::string script = folder / "encrypt.py";
        // Pads to whole 16-byte blocks as the encrypted storage does: 33 bytes get 15 spaces and
        // become 48, while 32 bytes get none, since (16 - 0) % 16 is 0.
        writeFile(script, "import sys\n"
                          "from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes\n"
                          "data = open(sys.argv[2], 'rb').read()\n"
                          "data += b' ' * ((16 - len(data) % 16) % 16)\n"
                          "e = Cipher(algorithms.AES(bytes.fromhex(sys.argv[1])), modes.ECB()).encryptor()\n"
                          "open(sys.argv[3], 'wb').write(e.update(data) + e.finalize())\n");
        int status = 0;
        // An empty key argument selects the fixture's own file key; the wrong-key case passes
        // another one.
        storage_test::run("/usr/bin/python3 '" + script + "' " + krel_test::hex_of(key.empty() ? fileKey() : key) + " '" + (folder / "plain.xml") + "' '" +
                              path() + "'",
                          status);
        // A fatal assertion here returns from this helper only. The calling test goes on, with the
        // failure already recorded.
        ASSERT_EQ(status, 0);
        std::filesystem::remove(folder / "plain.xml");
    }

    // Empties the log as it hands it over, so each check sees only the notices since the previous
    // call.
    std::vector<std::string> takeNotices() { return std::exchange(notices, {}); }

    // Joins the ids with commas and shows an empty id as nothing: ",c" means two accounts, the
    // first without an id.
    std::string accountIds() {
        std::string out;
        for (int i = 0; i < settings->accountCount(); ++i)
            out.append(i ? "," : "").append(text(settings->accountIdAt(i)));
        return out;
    }

    // The order of the members matters. They are destroyed from the last to the first, so the keys
    // go before the settings they are bound to, and the settings before the key store and the
    // folder they work with.
    TempFolder folder;
    // Settings is given only a weak pointer to the key store, so the fixture has to own it for as
    // long as keys are asked for.
    krel::shared_ptr<Rurezizer::Keychain::KeychainServiceImpl_Fixed> keychain =
        krel::make_shared<Rurezizer::Keychain::KeychainServiceImpl_Fixed>(
            krel::array_const_ref<unsigned char>(masterSecret, sizeof masterSecret - 1));
    krel::shared_ptr<Settings> settings;
    std::unique_ptr<TestKeys> keys;
    std::vector<krel::handle2> handles;
    std::vector<std::string> notices;
};

using strings = std::vector<std::string>;

TEST(SettingsFile, FreshStartWritesEveryDefaultAndAnnouncesNoAccount) {
    SettingsFixture f;
    ASSERT_TRUE(f.settings->load());
    EXPECT_TRUE(f.settings->isCreated());
    EXPECT_TRUE(f.settings->isLoaded());
    // The load still announces the accounts once, with an empty list, and no active account is
    // announced.
    EXPECT_EQ(f.takeNotices(), strings{"added"});
    EXPECT_EQ(f.settings->accountCount(), 0);
    ASSERT_TRUE(f.settings->save());
    // The defaults reach the file although no key was set by the test. The bool is stored as 1.
    EXPECT_EQ(f.pythonReads(), "<settings><preferences><enabled>1</enabled><port>5060</port><transport>udp</transport>"
                               "</preferences></settings>");
}

// A file Python wrote, with accounts the pass keeps, drops and completes.
TEST(SettingsFile, AccountPassOverAFilePythonWrote) {
    struct Case {
        const char* name;
        std::string accounts; // the "accounts" element
        // In the fourth case ",c" comes from four elements. The first has no id and is dropped,
        // "i" is imported with its setup finished and is dropped, the third has no id either but
        // must still finish its setup and stays, and "c" stays.
        std::string ids;      // kept accounts, in order
        // The accounts are announced before the active one. In the fourth case the first enabled
        // account has an empty id, so its activation reads "active >" with both sides empty.
        strings notices;
        // With no enabled account the stored "a" remains readable here although no activation was
        // announced, so this text alone does not prove that an enabled account was chosen.
        std::string active; // the "active" attribute afterwards
    } cases[] = {
        {"stored active enabled",
         "<accounts active=\"b\"><account id=\"a\"/><account id=\"b\"><selector>x</selector></account></accounts>", "a,b",
         {"added 0 1", "active >b"}, "b"},
        {"stored active disabled: first enabled wins",
         "<accounts active=\"a\"><account id=\"a\" disabled=\"1\"/><account id=\"b\"/></accounts>", "a,b",
         {"added 0 1", "active >b"}, "b"},
        {"no enabled account: the stored text stays",
         "<accounts active=\"a\"><account id=\"a\" disabled=\"1\"/></accounts>", "a", {"added 0"}, "a"},
        {"no id, and imported ones finished, are dropped",
         "<accounts><account/><account id=\"i\" import=\"1\"/><account import=\"1\" mustFinishSetup=\"1\"/>"
         "<account id=\"c\"/></accounts>",
         ",c", {"added 0 1", "active >"}, ""},
        {"unknown active id", "<accounts active=\"zz\"><account id=\"a\"/></accounts>", "a", {"added 0", "active >a"}, "a"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SettingsFixture f;
        // Each document stores a port and an empty transport but no "enabled", so one load shows a
        // stored value, a stored empty value and a missing one.
        const std::string document =
            "<settings>" + c.accounts + "<preferences><port>7000</port><transport></transport></preferences></settings>";
        record_fuzz_seed("settings_accounts_fuzz", document);
        f.pythonWrites(document);
        ASSERT_TRUE(f.settings->load());
        EXPECT_FALSE(f.settings->isCreated());
        EXPECT_EQ(f.accountIds(), c.ids);
        EXPECT_EQ(f.takeNotices(), c.notices);
        EXPECT_EQ(text(f.settings->activeAccountId()), c.active);
        // Stored texts win, an empty one too; only the missing key gets its default.
        EXPECT_EQ(f.keys->port.getCurrentValue(), 7000);
        EXPECT_EQ(text(f.keys->transport.getCurrentValue()), "");
        EXPECT_TRUE(f.keys->enabled.getCurrentValue());
        // Every kept element now has the four attributes; the trees carry the legacy source.
        for (int i = 0; i < f.settings->accountCount(); ++i) {
            // Only presence is checked, not the value: an attribute that the pass adds is empty,
            // as the saved file in the next test shows.
            const auto& root = f.settings->accountAt(i).root();
            for (const char* a : {"disabled", "import", "mustFinishSetup", "id"})
                EXPECT_NE(root.attributes.find(krel::string_ref(a)), nullptr) << a;
            // Of these documents only the first has an account with a child element, the selector
            // of "b", so the check on the source takes effect there.
            for (const auto& child : root.nodes)
                EXPECT_EQ(text(child.attributes.value_of("source")), "legacy");
        }
    }
}

TEST(SettingsFile, SavedFileHoldsTheKeptAccountsAndPythonReadsIt) {
    SettingsFixture f;
    f.pythonWrites("<settings><accounts><account/><account id=\"k\" type=\"xmpp\"><user>al&amp;ice</user></account>"
                   "</accounts></settings>");
    ASSERT_TRUE(f.settings->load());
    ASSERT_TRUE(f.settings->save());
    // The empty account is gone and "k" is written as active although the source named no active
    // account. Missing attributes are appended after the existing ones, and the child gains its
    // source and priority.
    EXPECT_EQ(f.pythonReads(),
              "<settings><accounts active=\"k\"><account id=\"k\" type=\"xmpp\" disabled=\"\" import=\"\" "
              "mustFinishSetup=\"\"><user source=\"legacy\" priority=\"1\">al&amp;ice</user></account></accounts>"
              "<preferences><enabled>1</enabled><port>5060</port><transport>udp</transport></preferences></settings>");
    // The one account has the type xmpp and is counted under 2, not under 1. In the operations
    // test, whose accounts have no type, four of the five are counted under 1.
    EXPECT_EQ(f.settings->countAccounts(2), 1);
    EXPECT_EQ(f.settings->countAccounts(1), 0);
}

TEST(SettingsFile, ChangedKeysAndAccountsSurviveARestart) {
    SettingsFixture f;
    ASSERT_TRUE(f.settings->load());
    f.keys->port.setValue(6000);
    f.keys->transport.setValue(krel::string("tls"));
    auto account = Rurezizer::Mergeable::mergedTreeFromXml(parsed("<account><user>bob</user></account>"));
    ASSERT_TRUE(f.settings->saveAccount(*account));
    const std::string id = text(f.settings->accountIdAt(0));
    // The saved tree had no id, so the account received a generated one of 16 characters. It is
    // read back from the list because the test cannot know it beforehand.
    EXPECT_EQ(id.size(), 16u);
    ASSERT_TRUE(f.settings->setActiveAccount(kstring(id)));
    // Asking for the node is enough to create it: it is empty here, yet the document still has it
    // after the save and restart below.
    ASSERT_TRUE(f.settings->specificNode("edition").data.empty());
    ASSERT_TRUE(f.settings->save());

    f.open();
    // Drops what the first run logged, so that the check below covers the second load alone.
    f.takeNotices();
    ASSERT_TRUE(f.settings->load());
    EXPECT_EQ(f.keys->port.getCurrentValue(), 6000);
    EXPECT_EQ(text(f.keys->transport.getCurrentValue()), "tls");
    EXPECT_EQ(f.accountIds(), id);
    // A load announces stored accounts as added and the stored active one as activated, starting
    // from no active account.
    EXPECT_EQ(f.takeNotices(), (strings{"added 0", "active >" + id}));
    EXPECT_NE(f.settings->document().find_node("specific", "edition"), nullptr);
}

TEST(SettingsFile, AccountOperationsAndTheirNotices) {
    SettingsFixture f;
    // Four kinds of account: "a" active with a selector, "b" disabled, "c" plain and "p" imported
    // with its setup unfinished, which makes it protected from removal.
    f.pythonWrites("<settings><accounts active=\"a\"><account id=\"a\"><selector>Sales-East</selector></account>"
                   "<account id=\"b\" disabled=\"1\"/><account id=\"c\"/>"
                   "<account id=\"p\" import=\"1\" mustFinishSetup=\"1\"/></accounts></settings>");
    ASSERT_TRUE(f.settings->load());
    f.takeNotices();

    // Saving: a new id goes first; the same tree again tells nobody; one attribute changed tells its index.
    auto fresh = Rurezizer::Mergeable::mergedTreeFromXml(parsed("<account id=\"n\"/>"));
    ASSERT_TRUE(f.settings->saveAccount(*fresh));
    EXPECT_EQ(f.accountIds(), "n,a,b,c,p");
    ASSERT_TRUE(f.settings->saveAccount(*fresh));
    auto changed = Rurezizer::Mergeable::mergedTreeFromXml(parsed("<account id=\"n\" disabled=\"1\"/>"));
    ASSERT_TRUE(f.settings->saveAccount(*changed));
    EXPECT_EQ(f.takeNotices(), (strings{"added 0", "changed 0"}));
    auto notAccount = Rurezizer::Mergeable::mergedTreeFromXml(parsed("<contact id=\"x\"/>"));
    auto atSign = Rurezizer::Mergeable::mergedTreeFromXml(parsed("<account id=\"@x\"/>"));
    // Both are refused without a change to the list: the first because its root is not an account
    // element, the second because of its id, which starts with an at sign.
    EXPECT_FALSE(f.settings->saveAccount(*notAccount));
    EXPECT_FALSE(f.settings->saveAccount(*atSign));
    EXPECT_EQ(f.settings->accountCount(), 5);

    // Queries.
    EXPECT_EQ(f.settings->accountIndex("c"), 3);
    EXPECT_EQ(f.settings->accountIndex("zz"), -1);
    // The list is now n, a, b, c, p with n and b disabled, which leaves 1, 3 and 4. The account
    // with unfinished setup counts as enabled.
    EXPECT_EQ(f.settings->enabledAccountIndexes(), (krel::array<int>{1, 3, 4}));
    EXPECT_EQ(f.settings->disabledAccountIndexes(), (krel::array<int>{0, 2}));
    EXPECT_EQ(f.settings->countAccounts(1), 4);
    EXPECT_EQ(f.settings->countAccounts(0), 0);
    // The selector is "Sales-East". A part of it matches regardless of case, a text longer than it
    // does not, and an empty text finds nobody rather than everybody.
    EXPECT_EQ(f.settings->accountBySelector("SALES"), &f.settings->accountAt(1));
    EXPECT_EQ(f.settings->accountBySelector("sales-east-1"), nullptr);
    EXPECT_EQ(f.settings->accountBySelector(""), nullptr);
    EXPECT_TRUE(f.settings->hasActiveAccount());

    // A protected account stays unless forced, with a warning.
    {
        KeptEntries kept;
        EXPECT_FALSE(f.settings->removeAccount("p", false));
        EXPECT_EQ(kept.withMessage("Account with id p cannot be deleted because it must finish setup").size(), 1u);
    }
    // Removing the active account: it is announced gone, removed, then the next enabled one is active.
    auto removed = f.settings->removeAccount("a", false);
    ASSERT_TRUE(removed);
    EXPECT_EQ(text(Rurezizer::Mergeable::nodeId(removed->root())), "a");
    // After the removal the list is n, b, c, p. The first two are disabled, so "c" is the next
    // active account. Observers hear that "a" is no longer active before they hear that it was
    // removed.
    EXPECT_EQ(f.takeNotices(), (strings{"active a>", "removed a", "active >c"}));
    EXPECT_EQ(f.accountIds(), "n,b,c,p");
    // An id that is no longer in the list is refused, whereas the empty id is accepted and means
    // no active account.
    EXPECT_FALSE(f.settings->setActiveAccount("a"));
    EXPECT_TRUE(f.settings->setActiveAccount(""));
    EXPECT_EQ(f.takeNotices(), strings{"active c>"});
    EXPECT_TRUE(f.settings->ensureActiveAccount());
    EXPECT_EQ(f.takeNotices(), strings{"active >c"});

    // Takes "p" from index 3 to the front. A move changes the indexes of the others but sends no
    // notice, so an observer cannot learn of it from the four notices logged here.
    f.settings->moveAccount(3, 0);
    EXPECT_EQ(f.accountIds(), "p,n,b,c");
    EXPECT_TRUE(f.takeNotices().empty());
    ASSERT_TRUE(f.settings->save());
    // The document's elements follow the list, and the trees' changes reached them.
    const std::string stored = f.pythonReads();
    EXPECT_NE(stored.find("<account id=\"p\""), std::string::npos);
    // A missing "n" would make this comparison pass, since its position would be npos; the next
    // check is the one that proves "n" is there.
    EXPECT_LT(stored.find("id=\"p\""), stored.find("id=\"n\""));
    EXPECT_NE(stored.find("id=\"n\" disabled=\"1\""), std::string::npos);
    EXPECT_EQ(stored.find("id=\"a\""), std::string::npos);
}

TEST(SettingsFile, ReplaceDocumentRemovesTheLastFirstThenRebuilds) {
    SettingsFixture f;
    f.pythonWrites("<settings><accounts active=\"x\"><account id=\"x\"/><account id=\"y\"/><account id=\"z\"/>"
                   "</accounts></settings>");
    ASSERT_TRUE(f.settings->load());
    f.takeNotices();
    // With true, a document without accounts is answered with success but replaces nothing: no
    // notice is sent and the three accounts stay.
    EXPECT_TRUE(f.settings->replaceDocument(parsed("<settings/>"), true));
    EXPECT_TRUE(f.takeNotices().empty());
    EXPECT_EQ(f.settings->accountCount(), 3);

    const std::string before = read_file(f.path());
    EXPECT_TRUE(f.settings->replaceDocument(parsed("<settings><accounts><account id=\"r\"/></accounts></settings>"), false));
    // Removal runs from the end of the list, so the active "x" at the front goes last and is
    // announced inactive just before its removal. Only then is the new document's account added
    // and made active.
    EXPECT_EQ(f.takeNotices(), (strings{"removed z", "removed y", "active x>", "removed x", "added 0", "active >r"}));
    EXPECT_EQ(f.accountIds(), "r");
    // Defaults were filled in; nothing was written yet.
    EXPECT_EQ(f.keys->port.getCurrentValue(), 5060);
    EXPECT_EQ(read_file(f.path()), before);
}

// The due time is kept in 64 bits: a save asked for after January 2038 still comes due.
TEST(SettingsFile, DeferredSaveKeepsTheEarliestDueTimeAlsoPast2038) {
    // An ordinary time, one just below the signed 32-bit limit and one far beyond it. The second
    // crosses the limit during the test: 2147483600 + 60 is 2147483660, above 2147483647.
    for (std::int64_t start : {std::int64_t(1'700'000'000), std::int64_t(2'147'483'600), std::int64_t(4'102'444'800)}) {
        SCOPED_TRACE(start);
        krel::time::fake_clock clock;
        // The quarter second shows that due times are kept in whole seconds: the fraction is
        // dropped, so 60 seconds from start plus 0.25 is start + 60.
        clock.set_realtime_us(start * 1'000'000 + 250'000);
        SettingsFixture f;
        ASSERT_TRUE(f.settings->load());
        EXPECT_FALSE(f.settings->isSaveDue());
        f.settings->scheduleSave(60);
        // A later request does not push an earlier one back, so the due time stays at 60 seconds;
        // the request for 30 further down does move it forward.
        f.settings->scheduleSave(120);
        EXPECT_EQ(f.settings->saveDueTime(), start + 60);
        f.settings->scheduleSave(30);
        EXPECT_EQ(f.settings->saveDueTime(), start + 30);
        // The save becomes due only once the whole second after the due time begins: at 30.999999
        // seconds it is still waiting, at 31 it is due.
        clock.set_realtime_us((start + 30) * 1'000'000 + 999'999);
        EXPECT_FALSE(f.settings->isSaveDue());
        clock.set_realtime_us((start + 31) * 1'000'000);
        EXPECT_TRUE(f.settings->isSaveDue());
        ASSERT_TRUE(f.settings->save());
        // Zero means that no save is scheduled; a successful save clears the due time.
        EXPECT_EQ(f.settings->saveDueTime(), 0);
        EXPECT_FALSE(f.settings->isSaveDue());
    }
}

// XORs each byte with the mask but leaves a byte equal to the mask alone, as it would turn into
// zero. For a text without zero bytes, applying it twice gives the text back, so the same function
// describes both writing and reading the old format.
std::string scrambled(const std::string& xml) {
    std::string out = xml;
    for (char& c : out)
        if (static_cast<unsigned char>(c) != Settings::oldSettingsMask)
            c = static_cast<char>(static_cast<unsigned char>(c) ^ Settings::oldSettingsMask);
    return out;
}

TEST(SettingsFile, OldPlainFileIsTakenOverOnce) {
    const std::string old = "<settings><accounts><account id=\"o\"/></accounts><preferences><port>7070</port>"
                            "</preferences></settings>";
    {
        SCOPED_TRACE("only the old file");
        SettingsFixture f;
        writeFile(f.folder / "settings.xml", scrambled(old));
        EXPECT_TRUE(f.settings->migrateOldSettings());
        EXPECT_FALSE(std::filesystem::exists(f.folder / "settings.xml"));
        // The takeover copies the document as it was: no defaults, no active account and no added
        // attributes. Those come with the load after the reopen.
        EXPECT_EQ(f.pythonReads(), old);
        f.open();
        ASSERT_TRUE(f.settings->load());
        EXPECT_EQ(f.accountIds(), "o");
        EXPECT_EQ(f.keys->port.getCurrentValue(), 7070);
    }
    {
        SCOPED_TRACE("both files");
        SettingsFixture f;
        // This is not a valid settings file on purpose: its presence alone is enough to leave both
        // files untouched, and the call still returns true.
        writeFile(f.path(), "the new one");
        writeFile(f.folder / "settings.xml", scrambled(old));
        EXPECT_TRUE(f.settings->migrateOldSettings());
        EXPECT_EQ(read_file(f.path()), "the new one");
        EXPECT_EQ(read_file(f.folder / "settings.xml"), scrambled(old));
    }
    {
        SCOPED_TRACE("an old file that does not parse");
        SettingsFixture f;
        KeptEntries kept;
        writeFile(f.folder / "settings.xml", scrambled("<settings><unclosed>"));
        // False is kept for an old file that could not be taken over. The file stays in place, and
        // no new one is created from it.
        EXPECT_FALSE(f.settings->migrateOldSettings());
        EXPECT_EQ(kept.withMessage("Unable to parse the old settings xml").size(), 1u);
        EXPECT_FALSE(std::filesystem::exists(f.path()));
        EXPECT_EQ(read_file(f.folder / "settings.xml"), scrambled("<settings><unclosed>"));
        EXPECT_FALSE(f.settings->isLoaded());
    }
    {
        SCOPED_TRACE("the key store fails: nothing is installed, the old file stays");
        SettingsFixture f;
        // Settings holds the key store weakly, so this local pointer must live through the calls
        // below; otherwise they would test a vanished store instead of a failing one.
        auto failing = krel::make_shared<FailingKeychain>();
        Settings settings(krel::weak_ptr<Rurezizer::Keychain::KeychainService>(failing), {},
                          krel::filesystem2::path(kstring(f.folder.text())));
        writeFile(f.folder / "settings.xml", scrambled(old));
        // The failure comes out as an exception, not as false, which tells it apart from an old
        // file that does not parse.
        EXPECT_THROW((void)settings.migrateOldSettings(), krel::optional_is_null_exception);
        EXPECT_FALSE(settings.isLoaded());
        EXPECT_FALSE(std::filesystem::exists(f.path()));
        EXPECT_EQ(read_file(f.folder / "settings.xml"), scrambled(old));
    }
}

// Every file that is there but is not a settings document under our key: nothing is loaded, no
// default is written, nothing is saved, and the file stays byte for byte.
TEST(SettingsFile, UnreadableFilesLeaveTheSettingsUnloadedAndTheFileAsItWas) {
    struct Case {
        const char* name;
        // Puts the bad file into a fresh fixture whose settings are open but not yet loaded.
        std::function<void(SettingsFixture&)> prepare;
    } cases[] = {
        {"truncated",
         [](SettingsFixture& f) {
             f.pythonWrites("<settings><accounts><account id=\"a\"/></accounts></settings>");
             // Twenty bytes are one whole cipher block and four bytes of the next, so the file can
             // no longer be decrypted as whole blocks.
             std::filesystem::resize_file(f.path(), 20);
         }},
        {"garbage", [](SettingsFixture& f) { writeFile(f.path(), std::string("\x8f\x01garbage\x00\xff", 12)); }},
        {"not XML", [](SettingsFixture& f) { f.pythonWrites("just some words, not a document."); }},
        {"deep nesting", [](SettingsFixture& f) { f.pythonWrites(storage_test::deeplyNested(300)); }},
        {"wrong key",
         [](SettingsFixture& f) {
             // The same kind of key store and the same use case with a different master secret (14
             // characters, without the terminator), so only the key differs and the file itself is
             // well formed.
             Rurezizer::Keychain::KeychainServiceImpl_Fixed other(
                 krel::array_const_ref<unsigned char>(reinterpret_cast<const unsigned char*>("another secret"), 14));
             const Rurezizer::Keychain::Key key =
                 other.getKey(Rurezizer::Keychain::UseCase(Rurezizer::Keychain::UseCase::Kind::Settings));
             f.pythonWrites("<settings><accounts><account id=\"a\"/></accounts></settings>",
                            std::string(reinterpret_cast<const char*>(key.data()), 16));
         }},
        {"a folder in its place",
         [](SettingsFixture& f) {
             std::filesystem::create_directory(f.path());
             // A folder has no bytes to compare, so the file inside it stands in for its contents
             // in the check at the end.
             writeFile(f.path() + "/inside", "kept");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SettingsFixture f;
        c.prepare(f);
        const bool isFolder = std::filesystem::is_directory(f.path());
        const std::string before = read_file(isFolder ? f.path() + "/inside" : f.path());
        // An old plain file beside it is not taken over either: the settings file is there.
        writeFile(f.folder / "settings.xml", scrambled("<settings><accounts><account id=\"old\"/></accounts></settings>"));
        EXPECT_FALSE(f.settings->load());
        EXPECT_FALSE(f.settings->isLoaded());
        EXPECT_EQ(f.settings->accountCount(), 0);
        EXPECT_TRUE(f.takeNotices().empty());
        // No defaults were filled in either: had they been, the document would have a preferences
        // element.
        EXPECT_EQ(f.settings->document().find_node_index("preferences"), -1);
        // Settings that were never loaded refuse to save. Otherwise a nearly empty document would
        // overwrite a file that may still be recoverable.
        EXPECT_FALSE(f.settings->save());
        // True here means there was nothing to take over, because something exists at the settings
        // path, even if it is a folder. The old file therefore stays.
        EXPECT_TRUE(f.settings->migrateOldSettings());
        EXPECT_TRUE(std::filesystem::exists(f.folder / "settings.xml"));
        EXPECT_FALSE(f.settings->isLoaded());
        EXPECT_EQ(read_file(isFolder ? f.path() + "/inside" : f.path()), before);
    }
}

TEST(SettingsFile, LockedKeyStoreStopsLoadAndSaveAndTouchesNothing) {
    SettingsFixture f;
    f.pythonWrites("<settings><accounts><account id=\"a\"/></accounts></settings>");
    const std::string before = read_file(f.path());
    auto failing = krel::make_shared<FailingKeychain>();
    Settings settings(krel::weak_ptr<Rurezizer::Keychain::KeychainService>(failing), {},
                      krel::filesystem2::path(kstring(f.folder.text())));
    // A key store failure passes through load() as an exception, while an unreadable file gives
    // false. A caller has to handle both.
    EXPECT_THROW((void)settings.load(), krel::optional_is_null_exception);
    EXPECT_FALSE(settings.isLoaded());
    // The save gives false rather than throwing, because nothing was loaded.
    EXPECT_FALSE(settings.save());
    EXPECT_EQ(read_file(f.path()), before);
    // A key store that has gone away gives no key either.
    Settings orphan({}, {}, krel::filesystem2::path(kstring(f.folder.text())));
    EXPECT_THROW((void)orphan.load(), krel::optional_is_null_exception);
    EXPECT_EQ(read_file(f.path()), before);
}

} // namespace settings_file_test
