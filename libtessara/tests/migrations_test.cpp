// The one-time migrations over settings documents that older versions wrote (by hand here, and one
// file written by Python's AES as the old versions stored it): each migration's change, the values it
// must leave alone, its record, and a second run that changes and logs nothing even where a value has
// come to match again.

#include "shared/Context/Migrations.h"

#include "command_test_support.h"
#include "fuzz_seed_support.h"
#include "preference_keys_test_support.h"
#include "storage_test_support.h"

#include "krel_filesystem_path.h"
#include "krel_xml_tree.h"
#include "krel_xml_writer.h"
#include "shared/Keychain/Impl/KeychainServiceImpl_Fixed.h"
#include "shared/Mergeable/MergedTree.h"
#include "shared/PreferenceKeys/LibtessaraSharedKeys.h"
#include "shared/PreferenceKeys/Settings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using ::PreferenceKeys::Settings;
using prefs_test::KeptEntries;
using Rurezizer::PreferenceKeys::LibtessaraSharedKeys;
using storage_test::kstring;
using storage_test::str;
namespace Migrations = Rurezizer::Migrations;

const unsigned char masterSecret[] = "the master secret of the migration tests";

krel::xml::tree parsed(const std::string& xml) {
    krel::xml::tree t;
    EXPECT_TRUE(t.parse(kstring(xml))) << xml;
    return t;
}

// Holds a settings environment in a temporary folder. The order of the members matters: folder and
// keychain are ready before the constructor body builds settings from them, and keys, which is
// built on settings, comes last. The keychain is owned here because settings gets only a weak
// pointer to it.
class MigrationFixture {
public:
    MigrationFixture() {
        settings = krel::make_shared<Settings>(krel::weak_ptr<Rurezizer::Keychain::KeychainService>(keychain),
                                               krel::weak_ptr<Rurezizer::Runtime::RuntimeInfoService>(),
                                               krel::filesystem2::path(kstring(folder.text())));
        keys = std::make_unique<LibtessaraSharedKeys>(*settings, krel::shared_ptr<Rurezizer::Telephony::TelephonyService>());
    }
    // keys was built on *settings, so it goes while settings is still alive.
    ~MigrationFixture() { keys.reset(); }

    // A document as an older version left it, installed as if loaded from its file.
    void install(const std::string& preferences, const std::string& accounts = "", const std::string& specific = "") {
        // The arguments are inserted as XML, so a value that is itself XML text has to be escaped
        // by the caller, as the row with the do-not-disturb plan does.
        const std::string document =
            "<settings>" + accounts + "<preferences>" + preferences + "</preferences>" + specific + "</settings>";
        record_fuzz_seed("context_overrides_fuzz", document);
        ASSERT_TRUE(settings->replaceDocument(parsed(document), false));
    }

    // Values come back as text, so a flag reads 0 or 1. A preference the document lacks reads as
    // its default: networkConstraint gives unspecified in the row with capitals.
    std::string pref(const std::string& name) {
        const krel::string text = settings->readValue(kstring(name).view(), keys->wo);
        return str(text.view());
    }
    // Looks at the stored node itself, so a field that was never written shows as a marker and not
    // as a default. An unknown account has another marker, which keeps the two apart in a failure.
    std::string field(const std::string& account, const std::string& name) {
        const auto* tree = settings->accountById(kstring(account).view());
        if (!tree)
            return "<no account>";
        const std::int32_t index = tree->root().find_node_index(kstring(name).view());
        return index < 0 ? "<none>" : str(tree->root().nodes[index].data.view());
    }
    // The node is compared as serialised text, so the order and the text of the records count, not
    // just their presence.
    std::string records() {
        return str(krel::xml::to_string(Migrations::migrationNode(*settings)).view());
    }
    // Runs the migrations and answers how many "applied" lines they wrote.
    int migrate(Migrations::RewritingRulesMigration* rewriting = nullptr) {
        KeptEntries kept;
        Migrations::migratePreferences(*settings, *keys, rewriting);
        // The flush comes before got is read, so that entries still on their way are counted.
        kept.flush();
        int applied = 0;
        // rfind with position 0 tests only the start of a message, so a line that mentions a
        // migration further on does not count.
        for (const auto& e : kept.got)
            if (str(e->message.view()).rfind("Migration ", 0) == 0)
                ++applied;
        return applied;
    }

    storage_test::TempFolder folder;
    // sizeof counts the terminating NUL of the literal; the 1 taken off keeps it out of the
    // secret.
    krel::shared_ptr<Rurezizer::Keychain::KeychainServiceImpl_Fixed> keychain =
        krel::make_shared<Rurezizer::Keychain::KeychainServiceImpl_Fixed>(
            krel::array_const_ref<unsigned char>(masterSecret, sizeof masterSecret - 1));
    krel::shared_ptr<Settings> settings;
    std::unique_ptr<LibtessaraSharedKeys> keys;
};

// The order in which the migrations run and are recorded, which is not the order of their numbers:
// m20221102 comes before m20220725. A new one must be added at its place, since the records are
// compared as one text. m20250625 is left out because it needs a rewriter.
const char* const preferenceMigrations[] = {"m20150317", "m20161026", "m20170531", "m20181015", "m20221102",
                                            "m20220725", "m20220923", "m20240802", "m20241114", "m20241212",
                                            "m20241217", "m20250923", "m20260701", "m20260722"};

// Builds the text that records answers when exactly these ids are recorded, in this order.
std::string allRecords(const std::vector<std::string>& ids) {
    std::string out = "<migration>";
    for (const std::string& id : ids)
        out += "<" + id + ">1</" + id + ">";
    return out + "</migration>";
}

// All 14 migrations run on each document and are recorded, whether or not they found something to
// change. A matching value that turns up later is therefore left as it is.
TEST(Migrations, EachPreferenceMigrationOnALegacyDocumentAndASecondRunIsNothing) {
    using Values = std::map<std::string, std::string>;
    // Only the preferences named in a row are compared. Matches are exact: fg becomes keepAwake
    // but FG stays, and voiceCall,videoCall,text gains jaxterText while the same list with a
    // trailing comma does not. In the DNS rows a ttl that is no number counts as unset, so
    // preferPlatformDnsClient turns 1 for abc but stays 0 for 30.
    const struct Case {
        const char* name;
        std::string preferences; // the legacy "preferences" content
        Values expected;         // preference texts afterwards
    } cases[] = {
        {"event end frames", "<rfc2833EventEndFrames>3</rfc2833EventEndFrames>", {{"rfc2833EventEndFrames", "1"}}},
        {"icm fg", "<icm>fg</icm>", {{"icm", "keepAwake"}}},
        {"icm bgAlways", "<icm>bgAlways</icm>", {{"icm", "keepAwake"}}},
        {"icm offReg", "<icm>offReg</icm>", {{"icm", "off"}}},
        {"icm bgOrPush", "<icm>bgOrPush</icm>", {{"icm", "push"}}},
        {"icm already new", "<icm>localPush</icm>", {{"icm", "localPush"}}},
        {"icm other case", "<icm>FG</icm>", {{"icm", "FG"}}},
        {"wifi only", "<wo>on</wo><networkConstraint>unspecified</networkConstraint>",
         {{"wo", "off"}, {"networkConstraint", "wifi"}}},
        {"wifi only in capitals", "<wo>ON</wo>", {{"wo", "ON"}, {"networkConstraint", "unspecified"}}},
        {"empty do-not-disturb plan", "<doNotDisturb></doNotDisturb>", {{"doNotDisturb", "<doNotDisturb/>"}}},
        {"a plan stays", "<doNotDisturb>&lt;doNotDisturb enabled=\"1\"/&gt;</doNotDisturb>",
         {{"doNotDisturb", "<doNotDisturb enabled=\"1\"/>"}}},
        {"legacy RTP socket", "<useLegacyRtpUdpSocket>1</useLegacyRtpUdpSocket>", {{"useLegacyRtpUdpSocket", "0"}}},
        {"Google client id emptied", "<googleClientId></googleClientId>",
         {{"googleClientId", "318402975561-r4k2v9qe7h1m3s8t0b6n5c2x.apps.googleusercontent.com"}}},
        {"Google client id of provisioning", "<googleClientId>own</googleClientId>", {{"googleClientId", "own"}}},
        {"old default dial actions",
         "<contactListDialActions>voiceCall,videoCall,text</contactListDialActions>"
         "<contactListDialActionsSmart>voiceCall,text</contactListDialActionsSmart>"
         "<contactDetailDialActions>voiceCall,videoCall,text</contactDetailDialActions>"
         "<contactDetailDialActionsSmart>voiceCall,videoCall,text,</contactDetailDialActionsSmart>",
         {{"contactListDialActions", "voiceCall,videoCall,text,jaxterText"},
          {"contactListDialActionsSmart", "voiceCall,text"},
          {"contactDetailDialActions", "voiceCall,videoCall,text,jaxterText"},
          {"contactDetailDialActionsSmart", "voiceCall,videoCall,text,"}}},
        {"wifi lists", "<allowedWiFiSSIDs>home</allowedWiFiSSIDs><disallowedWifiSsids>cafe</disallowedWifiSsids>",
         {{"allowedWiFiSSIDs", ""}, {"disallowedWifiSsids", ""}}},
        {"retired log sanitising", "<obfuscateCredentialsInLogs>0</obfuscateCredentialsInLogs>", {{"sanitizeLogs", "0"}}},
        {"no retired log sanitising", "<sanitizeLogs>0</sanitizeLogs>", {{"sanitizeLogs", "0"}}},
        {"diagnostic data", "<collectDiagnosticData>0</collectDiagnosticData>", {{"collectDiagnosticData", "1"}}},
        {"platform DNS: ttl not a number", "<builtinDnsClientMinTtlSeconds>abc</builtinDnsClientMinTtlSeconds>"
                                           "<preferPlatformDnsClient>0</preferPlatformDnsClient>",
         {{"preferPlatformDnsClient", "1"}}},
        {"platform DNS: a ttl set", "<builtinDnsClientMinTtlSeconds>30</builtinDnsClientMinTtlSeconds>"
                                    "<preferPlatformDnsClient>0</preferPlatformDnsClient>",
         {{"preferPlatformDnsClient", "0"}}},
        {"platform DNS: own servers", "<customDnsServers>192.0.2.53</customDnsServers>"
                                      "<preferPlatformDnsClient>0</preferPlatformDnsClient>",
         {{"preferPlatformDnsClient", "0"}}},
        {"named groups renamed",
         "<tlsEnabledNamedEllipticCurves>x25519</tlsEnabledNamedEllipticCurves>"
         "<dtlsDisabledNamedEllipticCurves>secp384r1</dtlsDisabledNamedEllipticCurves>"
         "<tlsDisabledNamedGroups>keep</tlsDisabledNamedGroups>",
         {{"tlsEnabledNamedGroups", "x25519"}, {"dtlsDisabledNamedGroups", "secp384r1"}, {"tlsDisabledNamedGroups", "keep"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row needs a new fixture, because the records of one run would keep the next from
        // doing anything.
        MigrationFixture f;
        f.install(c.preferences);
        EXPECT_EQ(f.migrate(), static_cast<int>(std::size(preferenceMigrations)));
        for (const auto& [name, value] : c.expected)
            EXPECT_EQ(f.pref(name), value) << name;
        EXPECT_EQ(f.records(), allRecords({std::begin(preferenceMigrations), std::end(preferenceMigrations)}));

        // Values that match again after the run stay: every migration is recorded.
        f.keys->wo.setStringValue("on");
        // The first run turns on into off and 0 into 1. Both old values are put back here, so only
        // the records can keep the second run from changing them again.
        f.keys->collectDiagnosticData.setValue(false);
        EXPECT_EQ(f.migrate(), 0);
        EXPECT_EQ(f.pref("wo"), "on");
        EXPECT_EQ(f.pref("collectDiagnosticData"), "0");
    }
}

// A record is its element's presence, whatever its text; recorded migrations do not run.
TEST(Migrations, RecordedOnesDoNotRun) {
    // m20161026 carries the text 0 and m20170531 no text, and both count as done. They are the
    // ones that would turn fg into keepAwake and on into off.
    MigrationFixture f;
    f.install("<icm>fg</icm><wo>on</wo>", "",
              "<specific><migration><m20161026>0</m20161026><m20170531/></migration></specific>");
    // 14 less the 2 recorded: a record holds back its own migration and none of the others.
    EXPECT_EQ(f.migrate(), static_cast<int>(std::size(preferenceMigrations)) - 2);
    EXPECT_EQ(f.pref("icm"), "fg");
    EXPECT_EQ(f.pref("wo"), "on");
}

// allowAutoAnswer decides sipInitiatedAutoAnswerEnabled for the accounts: On gives 1, so its case
// does not matter, while yes gives 0. appInitiatedAutoAnswerEnabled follows the account's own
// autoAnswerEnabled, and account b, which has none, gets 0.
TEST(Migrations, AccountFieldsOfAutoAnswerAndBroadsoftDoNotDisturb) {
    // Do-not-disturb moves only on the active account and only with a broadsoft user name. In the
    // third row bs goes from immediateDnd 1 to 0 and gets broadsoft.doNotDisturb 1, while other
    // keeps its 1 although it has a user name. In the fourth row the stored source and priority do
    // not hold the change back.
    const struct {
        const char* name;
        std::string allow; // allowAutoAnswer
        std::string accounts;
        std::map<std::string, std::map<std::string, std::string>> expected; // account -> field -> text
    } cases[] = {
        {"auto answer allowed as On",
         "On",
         "<accounts><account id=\"a\"><autoAnswerEnabled>1</autoAnswerEnabled></account><account id=\"b\"/></accounts>",
         {{"a", {{"sipInitiatedAutoAnswerEnabled", "1"}, {"appInitiatedAutoAnswerEnabled", "1"}}},
          {"b", {{"sipInitiatedAutoAnswerEnabled", "1"}, {"appInitiatedAutoAnswerEnabled", "0"}}}}},
        {"auto answer not allowed",
         "yes",
         "<accounts><account id=\"a\"><autoAnswerEnabled>0</autoAnswerEnabled></account></accounts>",
         {{"a", {{"sipInitiatedAutoAnswerEnabled", "0"}, {"appInitiatedAutoAnswerEnabled", "0"}}}}},
        {"broadsoft account with immediate do-not-disturb",
         "0",
         "<accounts active=\"bs\"><account id=\"other\"><immediateDnd>1</immediateDnd>"
         "<broadsoft.username>x</broadsoft.username></account><account id=\"bs\"><immediateDnd>1</immediateDnd>"
         "<broadsoft.username>alice</broadsoft.username></account></accounts>",
         {{"bs", {{"immediateDnd", "0"}, {"broadsoft.doNotDisturb", "1"}}},
          {"other", {{"immediateDnd", "1"}, {"broadsoft.doNotDisturb", "<none>"}}}}},
        {"stored fields of any writer are replaced",
         "0",
         "<accounts active=\"bs\"><account id=\"bs\"><immediateDnd source=\"user\" priority=\"50\">1</immediateDnd>"
         "<broadsoft.doNotDisturb source=\"provisioning\" priority=\"10\">0</broadsoft.doNotDisturb>"
         "<broadsoft.username>alice</broadsoft.username></account></accounts>",
         {{"bs", {{"immediateDnd", "0"}, {"broadsoft.doNotDisturb", "1"}}}}},
        {"no broadsoft user name",
         "0",
         "<accounts active=\"a\"><account id=\"a\"><immediateDnd>1</immediateDnd></account></accounts>",
         {{"a", {{"immediateDnd", "1"}, {"broadsoft.doNotDisturb", "<none>"}}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MigrationFixture f;
        f.install("<allowAutoAnswer>" + c.allow + "</allowAutoAnswer>", c.accounts);
        f.migrate();
        for (const auto& [account, fields] : c.expected)
            for (const auto& [name, value] : fields)
                EXPECT_EQ(f.field(account, name), value) << account << " " << name;
        EXPECT_EQ(f.migrate(), 0);
    }
}

// The whole road as an older version left it: a settings file Python wrote with the old AES
// framing, loaded, migrated and saved; Python reads the records and the migrated values back.
TEST(Migrations, AFileWrittenByPythonIsMigratedAndSavedWithItsRecords) {
    MigrationFixture f;
    // Python has to use the key that Settings gets from this keychain, or load could not read the
    // file.
    const Rurezizer::Keychain::Key key =
        f.keychain->getKey(Rurezizer::Keychain::UseCase(Rurezizer::Keychain::UseCase::Kind::Settings));
    const std::string hexKey =
        krel_test::hex_of(std::string(reinterpret_cast<const char*>(key.data()), static_cast<std::size_t>(key.size())));
    // Settings was given this folder, and load and save work on this file in it.
    const std::string path = f.folder / "settings.sxml";
    storage_test::writeFile(f.folder / "plain.xml",
                            "<settings><accounts active=\"a\"><account id=\"a\"><autoAnswerEnabled>1</autoAnswerEnabled>"
                            "</account></accounts><preferences><icm>bgOrPush</icm><wo>on</wo>"
                            "<allowAutoAnswer>on</allowAutoAnswer></preferences></settings>");
    // AES takes blocks of 16 bytes, so the text is filled up with blanks: 30 bytes get 2, and the
    // outer % 16 gives 32 bytes none instead of another 16. Decrypting strips them again, which
    // loses nothing because the document ends in a tag. There is no header; the file is the cipher
    // text alone.
    storage_test::writeFile(f.folder / "aes.py",
                            "import sys\n"
                            "from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes\n"
                            "c = Cipher(algorithms.AES(bytes.fromhex(sys.argv[2])), modes.ECB())\n"
                            "data = open(sys.argv[3], 'rb').read()\n"
                            "if sys.argv[1] == 'encrypt':\n"
                            "    data += b' ' * ((16 - len(data) % 16) % 16)\n"
                            "    e = c.encryptor(); open(sys.argv[4], 'wb').write(e.update(data) + e.finalize())\n"
                            "else:\n"
                            "    d = c.decryptor(); sys.stdout.buffer.write((d.update(data) + d.finalize()).rstrip(b' '))\n");
    int status = 0;
    storage_test::run("/usr/bin/python3 '" + (f.folder / "aes.py") + "' encrypt " + hexKey + " '" + (f.folder / "plain.xml") +
                          "' '" + path + "'",
                      status);
    ASSERT_EQ(status, 0);
    ASSERT_TRUE(f.settings->load());
    // The migrations change the document in memory; the file keeps its old content until save.
    f.migrate();
    ASSERT_TRUE(f.settings->save());

    const std::string read =
        storage_test::run("/usr/bin/python3 '" + (f.folder / "aes.py") + "' decrypt " + hexKey + " '" + path + "'", status);
    ASSERT_EQ(status, 0);
    EXPECT_NE(read.find("<icm>push</icm>"), std::string::npos) << read;
    EXPECT_NE(read.find("<wo>off</wo>"), std::string::npos) << read;
    EXPECT_NE(read.find("<networkConstraint>wifi</networkConstraint>"), std::string::npos) << read;
    // Searched from the end of the start tag, so attributes saved with the field do not matter.
    EXPECT_NE(read.find(">1</appInitiatedAutoAnswerEnabled>"), std::string::npos) << read;
    // This record must open the element and the one in the next check must close it, which fixes
    // both ends of the order.
    EXPECT_NE(read.find("<specific><migration><m20150317>1</m20150317>"), std::string::npos) << read;
    EXPECT_NE(read.find("<m20260722>1</m20260722></migration></specific>"), std::string::npos) << read;

    // The next start of the program finds them recorded.
    MigrationFixture again;
    // The other fixture has its own folder but the same master secret, so the copied file can be
    // decrypted there.
    ASSERT_EQ(std::system(("cp '" + path + "' '" + (again.folder / "settings.sxml") + "'").c_str()), 0);
    ASSERT_TRUE(again.settings->load());
    // This value would be migrated again if the records had not survived saving and loading.
    again.keys->wo.setStringValue("on");
    EXPECT_EQ(again.migrate(), 0);
    EXPECT_EQ(again.pref("wo"), "on");
}

// Counts its calls and lets a test play an account service that is away: reachable is what the
// account step answers.
class FakeRewriting final : public Migrations::RewritingRulesMigration {
public:
    void addNumericConditionToDialRules() override { ++dialRuns; }
    // Counted before the answer, so a refused attempt counts too.
    bool addNumericConditionToAccountRules() override {
        ++accountRuns;
        return reachable;
    }
    bool reachable = true;
    int dialRuns = 0;
    int accountRuns = 0;
};

// An unreachable account service ends the run at the numeric-condition migration: it and the ones after
// it wait for the next start, which finishes them.
TEST(Migrations, NumericConditionStopsTheRunWhenTheAccountServiceIsAway) {
    MigrationFixture f;
    f.install("<wo>on</wo><builtinDnsClientMinTtlSeconds>0</builtinDnsClientMinTtlSeconds>"
              "<preferPlatformDnsClient>0</preferPlatformDnsClient>");
    FakeRewriting rewriting;
    rewriting.reachable = false;
    // The 11 migrations ahead of the numeric-condition one are done. Its dial part has run as
    // well, but without the account part it gets no record, and the DNS preference that a later
    // migration changes still reads 0.
    EXPECT_EQ(f.migrate(&rewriting), 11);
    EXPECT_EQ(rewriting.dialRuns, 1);
    EXPECT_EQ(f.pref("preferPlatformDnsClient"), "0");
    EXPECT_EQ(f.records().find("m20250625"), std::string::npos);

    rewriting.reachable = true;
    // 4 are left of 15: the numeric-condition migration and the three after it.
    EXPECT_EQ(f.migrate(&rewriting), 4);
    EXPECT_EQ(f.pref("preferPlatformDnsClient"), "1");
    EXPECT_NE(f.records().find("<m20250625>1</m20250625>"), std::string::npos);
    EXPECT_EQ(f.migrate(&rewriting), 0);
    // The dial part ran in both attempts, because half a migration is not recorded. An
    // implementation must therefore cope with rules it has changed before. The third run called
    // neither part.
    EXPECT_EQ(rewriting.dialRuns, 2);
    EXPECT_EQ(rewriting.accountRuns, 2);

    // Without a rewriter the migration waits for one; the others go on.
    MigrationFixture g;
    g.install("<preferPlatformDnsClient>0</preferPlatformDnsClient>");
    // A null rewriter skips one migration, where an unreachable account service stops the run: the
    // 14 others are applied, including those that come later.
    EXPECT_EQ(g.migrate(nullptr), static_cast<int>(std::size(preferenceMigrations)));
    EXPECT_EQ(g.pref("preferPlatformDnsClient"), "1");
    EXPECT_EQ(g.records().find("m20250625"), std::string::npos);
}

TEST(Migrations, ComponentMigrationsRunOnceWithTheirRecordsInPlace) {
    MigrationFixture f;
    f.install("");
    int contacts = 0, busyLamp = 0, quickDial = 0;
    // The second pass repeats the calls on the same settings; the counters stay at 1 only if the
    // first pass left its records.
    for (int run = 0; run < 2; ++run) {
        Migrations::migrateContactStorage(*f.settings, [&] { ++contacts; });
        Migrations::migrateBusyLampAndQuickDial(*f.settings, [&] { ++busyLamp; }, [&] { ++quickDial; });
    }
    EXPECT_EQ(contacts, 1);
    EXPECT_EQ(busyLamp, 1);
    EXPECT_EQ(quickDial, 1);
    // The contact record stands directly under migration, the two others under blf. If one moved,
    // documents that are already migrated would run it again.
    EXPECT_EQ(f.records(), "<migration><m20260619>1</m20260619><blf><20220119>1</20220119><m20240417>1</m20240417></blf></migration>");

    // A component that is not there leaves its migration for a build that has it.
    MigrationFixture g;
    g.install("");
    // An empty callback stands for an absent component: nothing is called and nothing recorded.
    // The two parts of the second call have separate records, so quick dial gets one although busy
    // lamp does not.
    Migrations::migrateContactStorage(*g.settings, {});
    Migrations::migrateBusyLampAndQuickDial(*g.settings, {}, [&] { ++quickDial; });
    EXPECT_EQ(g.records(), "<migration><blf><m20240417>1</m20240417></blf></migration>");
}

} // namespace
