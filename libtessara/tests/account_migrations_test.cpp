// The account migrations, step by step over old account fixtures, and the whole sequence run twice.

#include "fuzz_seed_support.h"
#include "storage_test_support.h"

#include "krel_xml_tree.h"
#include "shared/Account/AccountFactory.h"
#include "shared/Account/AccountMigrations.h"
#include "shared/Account/AccountService.h"
#include "shared/Mergeable/MergedTree.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace account_migrations_test {

using namespace Rurezizer::Account;
using Rurezizer::Mergeable::MergedTree;
using storage_test::kstring;
using storage_test::str;

// EXPECT rather than ASSERT, because gtest's ASSERT macros need a function returning void. A
// document that does not parse fails the test, but the caller still gets a tree and carries on.
krel::xml::tree xml(const std::string& document) {
    krel::xml::tree t;
    EXPECT_TRUE(t.parse(kstring(document))) << document;
    return t;
}

// An account as the settings file loads it: unstamped values become "legacy"/1.
// Each is a seed of the migrations' fuzz target.
krel::auto_ptr<MergedTree> stored(const std::string& children, const std::string& attributes = "id=\"a\"") {
    // Both arguments are pasted in unescaped, so the caller must pass well-formed XML. An XML
    // document held as the text of a key has to arrive already escaped.
    const std::string document = "<account " + attributes + ">" + children + "</account>";
    // The seed is the raw text from before stamping, and it is recorded on each call, so each
    // fixture built here reaches the fuzz target.
    record_fuzz_seed("account_migrations_fuzz", document);
    return Rurezizer::Mergeable::createMergedTree(xml(document), Sources::legacy());
}

// "text source/priority" of a key; "missing" without one.
std::string key(const MergedTree& account, const char* name) {
    // A negative index means the key is absent and has to be ruled out before it is used on nodes.
    const std::int32_t index = account.root().find_node_index(krel::string_ref(name));
    if (index < 0)
        return "missing";
    const krel::xml::tree& node = account.root().nodes[index];
    // Without the two attributes the text ends in " /", and an empty value gives a leading space:
    // " gui/40" is an empty text stamped gui/40.
    return str(node.data.view()) + " " + str(node.attributes.value_of("source").view()) + "/" +
           str(node.attributes.value_of("priority").view());
}

// The whole node becomes one line of text, so a comparison also covers attributes, stamps and the
// order of the children.
std::string compact(const krel::xml::tree& node) {
    return str(Rurezizer::Mergeable::toXmlText(node, false).view());
}

// The rows show the order of the decision. icm_auto of 1 or empty gives auto; with icm_auto 0 a
// pushMethod of tunnel gives push; with another method the three switches decide, where bgrEnabled
// 1 gives push, keepAwake 1 gives keepAwake, and incomingDisabled 1 gives off when the other two
// are 0.
TEST(AccountMigrations, LegacyPushBecomesTheIncomingCallMode) {
    // The three switches, all 0. They must be present for a mode to be derived at all, so rows
    // that are about something else append them.
    const std::string all = "<incomingDisabled>0</incomingDisabled><bgrEnabled>0</bgrEnabled><keepAwake>0</keepAwake>";
    struct {
        std::string children;
        // Expected text of the new key in the form key() gives. The written mode carries priority
        // 11, higher than the 10 of the provisioned row, so that row shows that an existing mode
        // is kept even against a higher number.
        const char* icm;
    } cases[] = {
        {"<icm_auto>0</icm_auto><pushMethod>tunnel</pushMethod>" + all, "push legacy/11"},
        {"<icm_auto>1</icm_auto><pushMethod>x</pushMethod>" + all, "auto legacy/11"},
        {"<icm_auto></icm_auto><pushMethod>x</pushMethod>" + all, "auto legacy/11"},
        {"<icm_auto>0</icm_auto><pushMethod>x</pushMethod>" + all, "keepAwake legacy/11"},
        {"<icm_auto>0</icm_auto><pushMethod>x</pushMethod><incomingDisabled>1</incomingDisabled>"
         "<bgrEnabled>0</bgrEnabled><keepAwake>0</keepAwake>",
         "off legacy/11"},
        {"<icm_auto>0</icm_auto><pushMethod>x</pushMethod><incomingDisabled>1</incomingDisabled>"
         "<bgrEnabled>0</bgrEnabled><keepAwake>1</keepAwake>",
         "keepAwake legacy/11"},
        {"<icm_auto>0</icm_auto><pushMethod>x</pushMethod><incomingDisabled>1</incomingDisabled>"
         "<bgrEnabled>1</bgrEnabled><keepAwake>0</keepAwake>",
         "push legacy/11"},
        // One legacy key missing: no mode.
        {"<icm_auto>0</icm_auto><pushMethod>tunnel</pushMethod><bgrEnabled>0</bgrEnabled><keepAwake>0</keepAwake>",
         "missing"},
        // A provisioned mode stays.
        {"<icm source=\"provisioning\" priority=\"10\">off</icm><icm_auto>0</icm_auto><pushMethod>tunnel</pushMethod>" + all,
         "off provisioning/10"},
    };
    const auto defaults = createAccountDocument(Kind::Sip);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.children);
        auto account = stored(c.children);
        // The migration changes the account in place, hence a fresh one for each row, while the
        // defaults are built once and shared.
        migrateLegacyPush(*account, *defaults);
        EXPECT_EQ(key(*account, "icm"), c.icm);
        EXPECT_EQ(key(*account, "icm_auto").find("missing"), std::string::npos); // the old keys stay
    }
}

TEST(AccountMigrations, LegacyValuesEqualToTheDefaultsBecomeDefaults) {
    // createMergedTree stamps these children default/0, and that is the stamp an equal legacy
    // value is expected to take over.
    auto defaults = Rurezizer::Mergeable::createMergedTree(
        xml("<account><port>5060</port><host>d</host><list>x</list></account>"), Sources::defaults());
    // mergedTreeFromXml is used here instead of stored() because the stamps must stay as written:
    // plain has none, which stored() would have turned into legacy/1.
    auto account = Rurezizer::Mergeable::mergedTreeFromXml(
        xml("<account><port source=\"legacy\" priority=\"1\">5060</port><host source=\"legacy\" priority=\"1\">mine</host>"
            "<list source=\"legacy\" priority=\"1\">x<item/></list><plain>v</plain></account>"));
    // The same call that derives the incoming call mode also compares the stored values with the
    // defaults, which is why this test needs no other migration.
    migrateLegacyPush(*account, *defaults);
    EXPECT_EQ(key(*account, "port"), "5060 default/0");
    // The default host is d, so a differing value is the user's own and keeps its stamp.
    EXPECT_EQ(key(*account, "host"), "mine legacy/1");
    EXPECT_EQ(key(*account, "list"), "x legacy/1"); // a node with children is left alone
    EXPECT_EQ(key(*account, "plain"), "v /");       // given an empty source
    // From now on any writer replaces it, the defaults included.
    Rurezizer::Mergeable::mergeChildren(*account, xml("<account><port source=\"default\" priority=\"0\">5070</port></account>"),
                                        Rurezizer::Mergeable::Filter::AllAllowed());
    // At legacy/1 the port would have outranked this priority 0 write. Restamped as default/0 it
    // gives way, so a later change of the defaults reaches the account.
    EXPECT_EQ(key(*account, "port"), "5070 default/0");
}

// The first of 105 and 106 in the order becomes 103 and the other is dropped. Which one came first
// sets the class, 106 giving wb and 105 giving nb: "0,106,8,105" becomes "0,103,8" with wb. An
// order with neither gets wb. Where 103 is already there, also as part of 1103, the order stays
// and no class is written.
TEST(AccountMigrations, OpusVariantsFoldIntoOneCodec) {
    struct {
        const char* order;
        const char* newOrder;
        const char* opusClass;
    } cases[] = {
        {"0,106,8,105", "0,103,8 legacy/1", "wb default/0"},
        {"0,105,106", "0,103 legacy/1", "nb default/0"},
        {"0, 105 ,8", "0,103,8 legacy/1", "nb default/0"},
        {"0,8", "0,8 legacy/1", "wb default/0"},
        {"0,103,105", "0,103,105 legacy/1", "missing"},
        {"1103", "1103 legacy/1", "missing"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.order);
        auto account = stored(std::string("<codecOrder>") + c.order + "</codecOrder>");
        // The names of both keys are arguments, so the same code serves the 3G pair further down.
        migrateOpusClass(*account, "codecOrder", "opusOptions.class");
        // The rewritten order keeps its legacy/1 stamp, while the derived class is written as
        // default/0 and can be replaced by any later writer.
        EXPECT_EQ(key(*account, "codecOrder"), c.newOrder);
        EXPECT_EQ(key(*account, "opusOptions.class"), c.opusClass);
    }
    // A missing order still gets its class.
    auto account = stored("");
    migrateOpusClass(*account, "codecOrder3G", "opusOptions3G.class");
    EXPECT_EQ(key(*account, "opusOptions3G.class"), "wb default/0");
    // The class is written without creating an empty order beside it.
    EXPECT_EQ(key(*account, "codecOrder3G"), "missing");
}

TEST(AccountMigrations, CodecOrdersKeepOnlySupportedCodecs) {
    // The supported codecs. 107 and 110 are left out on purpose, so the rows using them show what
    // is dropped.
    krel::array<krel::string> audio;
    for (const char* codec : {"0", "8", "9", "3", "102", "18", "103"})
        audio.push_back(krel::string(krel::string_ref(codec)));
    struct {
        const char* order; // nullptr: no key
        // The stamp tells the cases apart: an order that was there stays legacy/1 even when its
        // text is replaced, and one created from nothing is default/0. An empty order shows as a
        // leading space.
        const char* result;
    } cases[] = {{"9,107,0", "9,0 legacy/1"}, {"107", "0 legacy/1"}, {"", "0 legacy/1"},
                 {"107,110", " legacy/1"},    {nullptr, "0 default/0"}, {"8, 0", "8,0 legacy/1"}};
    for (const auto& c : cases) {
        // The null order must be replaced here, since a null pointer cannot be printed as text.
        SCOPED_TRACE(c.order ? c.order : "none");
        // An empty string gives an empty codecOrder element, nullptr gives none. The two are
        // expected to end with different stamps.
        auto account = stored(c.order ? std::string("<codecOrder>") + c.order + "</codecOrder>" : "");
        restrictCodecOrder(*account, audio, "codecOrder");
        EXPECT_EQ(key(*account, "codecOrder"), c.result);
    }
}

// Digits 2 to 7 set bits 0 to 5 and digit 1 sets bit 6, so "23456" is 1+2+4+8+16 = 31 and "1" is
// 64. Other characters add nothing, and a repeated digit sets its bit once: "22" is 1, not 2.
TEST(AccountMigrations, WeekdayMasksCountOnlyDays) {
    struct {
        const char* days;
        std::int32_t mask;
    } cases[] = {{"23456", 31}, {"1", 64}, {"7", 32}, {"1234567", 127}, {"2, 3", 3}, {"2,3", 3},
                 {"*", 0},      {"0", 0},  {"8", 0},  {"", 0},          {"22", 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.days);
        EXPECT_EQ(weekdayMask(krel::string_ref(c.days)), c.mask);
    }
}

TEST(AccountMigrations, DoNotDisturbAndOfficeHoursFromEmbeddedXml) {
    // Both keys hold an escaped XML document as their text, so the migration has to parse that
    // text again. The names of the inner roots, x and o, do not survive in the result.
    auto account = stored("<doNotDisturb>&lt;x enabled=\"1\"&gt;&lt;rule/&gt;&lt;/x&gt;</doNotDisturb>"
                          "<officeHours>&lt;o&gt;&lt;dndEntry&gt;&lt;weekdays&gt;2, 7&lt;/weekdays&gt;&lt;/dndEntry&gt;"
                          "&lt;dndEntry&gt;&lt;from&gt;08:00&lt;/from&gt;&lt;/dndEntry&gt;&lt;other/&gt;&lt;/o&gt;"
                          "</officeHours>");
    migrateDoNotDisturb(*account);
    // Office hours that were converted are removed, as their entries now live under doNotDisturb.
    EXPECT_EQ(key(*account, "officeHours"), "missing");
    const std::int32_t index = account->root().find_node_index("doNotDisturb");
    // ASSERT, because the index is used on nodes right below. The expected text there has weekdays
    // 33 from "2, 7", that is 1 + 32, and the entry that had nothing but weekdays is filled up to
    // the whole day.
    ASSERT_GE(index, 0);
    // The office hours, merged later at the same priority, replace the converted do-not-disturb's
    // content (the tree keeps the stored node's attributes).
    EXPECT_EQ(compact(account->root().nodes[index]),
              "<doNotDisturb enabled=\"1\" source=\"gui\" priority=\"40\"><dndEntry><weekdays>33</weekdays>"
              "<from>00:00</from><to>23:59</to></dndEntry><dndEntry><from>08:00</from><weekdays/></dndEntry>"
              "<other/></doNotDisturb>");

    // Do-not-disturb alone, and text that does not parse.
    auto dnd = stored("<doNotDisturb>&lt;x enabled=\"1\"&gt;&lt;rule/&gt;&lt;/x&gt;</doNotDisturb>"
                      "<officeHours>&lt;not xml</officeHours>");
    migrateDoNotDisturb(*dnd);
    EXPECT_EQ(compact(dnd->root().nodes[dnd->root().find_node_index("doNotDisturb")]),
              "<doNotDisturb enabled=\"1\" source=\"gui\" priority=\"40\"><rule/></doNotDisturb>");
    // Text that cannot be parsed is left in place with its stamp instead of being lost.
    EXPECT_EQ(key(*dnd, "officeHours"), "<not xml legacy/1");
    // Converted once: a second run changes nothing.
    const std::string once = compact(dnd->root());
    migrateDoNotDisturb(*dnd);
    // The unparsable office hours are still there for the second run, so this also covers meeting
    // them again.
    EXPECT_EQ(compact(dnd->root()), once);
}

TEST(AccountMigrations, GenericSmsKeysMoveOnceAndKeepStrongerValues) {
    // The password key is renamed with a change of case as well, from Authpassword to
    // AuthPassword. The method has a provisioned value under its new name, which the legacy one
    // must not replace.
    auto account = stored("<genericSmsPostData>p</genericSmsPostData><genericSmsAuthpassword>s</genericSmsAuthpassword>"
                          "<genericSmsMethod>post</genericSmsMethod>"
                          "<genericSmsSendMethod source=\"provisioning\" priority=\"10\">get</genericSmsSendMethod>");
    migrateGenericSms(*account);
    EXPECT_EQ(key(*account, "genericSmsSendPostData"), "p legacy/1");
    EXPECT_EQ(key(*account, "genericSmsSendAuthPassword"), "s legacy/1");
    // Priority 10 beats the moved value's 1, so "post" is given up. Its old key goes all the same,
    // as the loop below checks.
    EXPECT_EQ(key(*account, "genericSmsSendMethod"), "get provisioning/10");
    for (const char* old : {"genericSmsPostData", "genericSmsAuthpassword", "genericSmsMethod"})
        EXPECT_EQ(key(*account, old), "missing") << old;
    const std::string once = compact(account->root());
    migrateGenericSms(*account);
    EXPECT_EQ(compact(account->root()), once);
}

TEST(AccountMigrations, ForwardingRegistrationAndWifi) {
    // Only the exact text "1" in dfks keeps busy forwarding on. For "0", an empty text and "true"
    // it is switched off, with the gui/40 stamp unchanged.
    struct {
        const char* dfks;
        const char* busy;
    } forwarding[] = {{"1", "1 gui/40"}, {"0", "0 gui/40"}, {"", "0 gui/40"}, {"true", "0 gui/40"}};
    for (const auto& c : forwarding) {
        SCOPED_TRACE(c.dfks);
        auto account = stored(std::string("<dfks>") + c.dfks +
                              "</dfks><forwardingBusyEnabled source=\"gui\" priority=\"40\">1</forwardingBusyEnabled>");
        migrateForwarding(*account);
        EXPECT_EQ(key(*account, "forwardingBusyEnabled"), c.busy);
    }

    struct {
        const char* children;
        const char* remember;
        // The trailing underscore is needed because requires is a keyword since C++20.
        const char* requires_;
    } registration[] = {
        {"", "1 default/0", "1 default/0"},
        {"<rememberRegistrationState>0</rememberRegistrationState>"
         "<requiresRegistrationForOutgoingCalls>0</requiresRegistrationForOutgoingCalls>",
         "0 legacy/1", "0 legacy/1"},
        {"<rememberRegistrationState>yes</rememberRegistrationState>"
         "<requiresRegistrationForOutgoingCalls></requiresRegistrationForOutgoingCalls>",
         "1 legacy/1", "1 legacy/1"},
    };
    // Only "0" survives as off. A missing key is created as 1 default/0, and an unusable text such
    // as "yes" becomes 1 but keeps its legacy/1 stamp.
    for (const auto& c : registration) {
        SCOPED_TRACE(c.children);
        auto account = stored(std::string(c.children) + "<allowedWifiSsids source=\"gui\" priority=\"40\">home</allowedWifiSsids>");
        migrateRegistration(*account);
        EXPECT_EQ(key(*account, "rememberRegistrationState"), c.remember);
        EXPECT_EQ(key(*account, "requiresRegistrationForOutgoingCalls"), c.requires_);
        // The list of networks is emptied, not removed, and keeps its gui/40 stamp.
        EXPECT_EQ(key(*account, "allowedWifiSsids"), " gui/40");
        EXPECT_EQ(key(*account, "overrideGlobalSsidLists"), "0 default/0");
    }
}

TEST(AccountMigrations, SelectorFromCredentialsAndDeviceTag) {
    // SHA-1 of "alice:Secret:sip.example", as Python's hashlib gives it.
    const std::string digest = "A74C2BE6A7911664E6961F710340131B004413E5";
    // The digest above is over lower-case user name and host but the password as written, so the
    // mixed case here shows which parts are folded.
    auto account = stored("<username>Alice</username><password>Secret</password><host>SIP.Example</host>"
                          "<selector source=\"gui\" priority=\"40\">old</selector>");
    computeSelector(*account, "ABCD1234");
    const std::string selector = key(*account, "selector");
    // The computed value replaces the stored one although that was set at gui/40, because it is
    // written at system/100.
    EXPECT_EQ(selector, digest + ":ABCD1234 system/100");

    // The relay's own credentials win; a tagless selector is the digest alone.
    auto pelso = stored("<username>Alice</username><password>Secret</password><host>SIP.Example</host>"
                        "<usernameForPelso>alice</usernameForPelso><taglessSelector>1</taglessSelector>");
    // usernameForPelso is the user name in lower case, so the same digest is expected. The device
    // tag is passed again, and taglessSelector alone keeps it out.
    computeSelector(*pelso, "ABCD1234");
    EXPECT_EQ(key(*pelso, "selector"), digest + " system/100");

    // GSM accounts get no selector; their template goes, and without GSM support they are disabled.
    auto gsm = stored("<template>t</template><template source=\"system\" priority=\"100\">u</template>", "id=\"g\" type=\"gsm\"");
    // The empty strings stand for no codec lists and no device tag, and false for missing GSM
    // support. The defaults are a temporary, which lives until the call is over.
    migrateAccount(*gsm, *createAccountDocument(Kind::Gsm), MigrationInputs{krel::string(), krel::string(), false, {}});
    EXPECT_EQ(key(*gsm, "selector"), "missing");
    // The fixture has two template nodes with different stamps, so "missing" means that both were
    // removed.
    EXPECT_EQ(key(*gsm, "template"), "missing");
    EXPECT_FALSE(isAccountEnabled(*gsm));
}

// The whole sequence over an old account, twice: the second run changes nothing.
TEST(AccountMigrations, TheSequenceIsStable) {
    // The port equals the account's and the transport does not, so one value is expected to become
    // a default and the other to stay.
    auto defaults = Rurezizer::Mergeable::createMergedTree(
        xml("<account type=\"\"><codecOrder>0,8</codecOrder><port>5060</port><transport>udp</transport></account>"),
        Sources::defaults());
    auto account = stored("<port>5060</port><transport>tcp</transport><codecOrder>0,106,107,105</codecOrder>"
                          "<genericSmsMethod>post</genericSmsMethod><icm_auto>0</icm_auto>"
                          "<incomingDisabled>0</incomingDisabled><pushMethod>tunnel</pushMethod>"
                          "<bgrEnabled>0</bgrEnabled><keepAwake>0</keepAwake>"
                          "<username>u</username><host>h</host><password>p</password>");
    // 107 is listed as supported here, yet it is gone from the expected order "0,103". Being in
    // this list is thus not enough for a codec to stay.
    const MigrationInputs inputs{krel::string(krel::string_ref("0,8,9,3,102,18,103,107")),
                                 krel::string(krel::string_ref("H264,VP8")), true,
                                 krel::string(krel::string_ref("0011AAFF"))};
    migrateAccount(*account, *defaults, inputs);
    EXPECT_EQ(key(*account, "icm"), "push legacy/11");
    EXPECT_EQ(key(*account, "port"), "5060 default/0");
    EXPECT_EQ(key(*account, "transport"), "tcp legacy/1");
    EXPECT_EQ(key(*account, "codecOrder"), "0,103 legacy/1");
    EXPECT_EQ(key(*account, "opusOptions.class"), "wb default/0"); // 106 came first
    EXPECT_EQ(key(*account, "genericSmsSendMethod"), "post legacy/1");
    // The account has no video order of its own, so one is created at default/0.
    EXPECT_EQ(key(*account, "videoCodecOrder"), "H264 default/0");
    // The digest is not spelled out here, as the selector test covers it. This checks the tag and
    // the stamp.
    EXPECT_NE(key(*account, "selector").find(":0011AAFF system/100"), std::string::npos);
    const std::string once = compact(account->root());
    migrateAccount(*account, *defaults, inputs);
    // Comparing the whole tree catches a step that writes again, restamps or reorders on the
    // second run, which checks on single keys could miss.
    EXPECT_EQ(compact(account->root()), once);
}

} // namespace account_migrations_test
