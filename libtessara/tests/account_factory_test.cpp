// The account factory (definitions from the bundled assets, templates, cached defaults and
// validators), the account-document flags, the account validators and the rule-based merge filter.

#include "fuzz_seed_support.h"
#include "preference_keys_test_support.h"
#include "storage_test_support.h"

#include "krel_xml_tree.h"
#include "shared/Account/AccountFactory.h"
#include "shared/Account/AccountFilters.h"
#include "shared/Account/AccountValidators.h"
#include "shared/Account/HostCertificates.h"
#include "shared/BundledAssets/BundledAssetsService.h"
#include "shared/BundledAssets/Impl/BundledAssetsServiceImpl.h"
#include "shared/Media/LocalizableText.h"
#include "shared/Mergeable/MergedTree.h"
#include "shared/Provisioning/Condition.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace account_factory_test {

using namespace Rurezizer::Account;
using Rurezizer::Mergeable::MergedTree;
using storage_test::kstring;
using storage_test::str;
using strings = std::vector<std::string>;

// Parses the text of a test document. The function returns a value, so it cannot use ASSERT_TRUE,
// which needs a void function. Text that does not parse fails the test and is printed, but the
// caller carries on with whatever tree the parser left.
krel::xml::tree xml(const std::string& document) {
    krel::xml::tree t;
    EXPECT_TRUE(t.parse(kstring(document))) << document;
    return t;
}

// The text includes the priority and source attributes of each node, so one string comparison
// checks both the values and which writer they came from.
std::string compact(const MergedTree& tree) {
    return str(Rurezizer::Mergeable::toXmlText(tree.root(), false).view());
}

// Stands in for the asset service with definitions that a test can swap. A test has to set the
// strings before the factory first asks for that kind, because the factory keeps what it built
// from them.
class Assets final : public Rurezizer::BundledAssets::BundledAssetsService {
public:
    std::string sip, gsm;
    // Shared by both definitions, so a test can show that the factory answered from its cache by
    // comparing the count before and after.
    int asked = 0;
    krel::optional<krel::xml::tree> accountDefaults() override { return document(sip); }
    krel::optional<krel::xml::tree> gsmAccountDefaults() override { return document(gsm); }
    // The factory reads the two account definitions only.
    krel::optional<krel::xml::tree> initialScreen() override { return nullptr; }
    krel::optional<krel::json2::object> homescreen() override { return nullptr; }
    krel::optional<krel::xml::tree> bundledProvisioning() override { return nullptr; }
    krel::optional<krel::string> bundledTheme() override { return nullptr; }
    krel::optional<krel::xml::tree> tracking() override { return nullptr; }
    krel::optional<krel::json2::object> functions() override { return nullptr; }
    krel::optional<krel::string> platformAsset(krel::array_const_ref<char>) override { return nullptr; }
    krel::optional<Rurezizer::Translations::FragmentData> translations(krel::array_const_ref<char>) override {
        return nullptr;
    }

private:
    krel::optional<krel::xml::tree> document(const std::string& text) {
        // Counted before the check for empty text, so asking for an absent definition shows up as
        // well.
        ++asked;
        // Empty text means that the asset is absent. It must not reach xml(), where a failed parse
        // would fail the test.
        if (text.empty())
            return krel::optional<krel::xml::tree>();
        return xml(text);
    }
};

// The keys serve different tests: "host" and "port" carry validators, the third has no name, and
// "both" and "shared" exist to be overridden by a template. The position of the nameless key
// matters, since a test reads it as node 2.
const char* const sipDefinition =
    "<definition>"
    "<key name=\"host\" default=\"h.example\"><validator type=\"portNotAllowed\"/></key>"
    "<key name=\"port\" default=\"5060\"><validator type=\"port\"/><Validator type=\"port\"/></key>"
    "<key default=\"nameless\"/>"
    "<key name=\"both\" default=\"asset\"/>"
    "<key name=\"shared\" default=\"asset\"/>"
    "</definition>";

// Member order matters: assets has to be built before factory, whose initializer uses it. The
// factory gets only a weak pointer, so the fixture's shared pointer is what keeps the service
// alive during a test.
struct FactoryFixture {
    krel::shared_ptr<Assets> assets = krel::make_shared<Assets>();
    Factory factory{krel::weak_ptr<Rurezizer::BundledAssets::BundledAssetsService>(assets)};
    // Runs after the factory is built, so the tests count on the definitions being read on demand
    // and not at construction.
    FactoryFixture() { assets->sip = sipDefinition; }
};

// Reading and writing are not symmetric: both "" and "sip" are read as Kind::Sip, but Sip is
// written as "". Matching is exact, so other letter case or a trailing space gives Unknown.
TEST(AccountKind, TypeTexts) {
    struct {
        const char* type;
        Kind kind;
    } cases[] = {{"", Kind::Sip},       {"sip", Kind::Sip},  {"Sip", Kind::Unknown}, {"SIP", Kind::Unknown},
                 {"xmpp", Kind::Xmpp},  {"gsm", Kind::Gsm},  {"gsm ", Kind::Unknown}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        EXPECT_EQ(kindFromTypeText(krel::string_ref(c.type)), c.kind);
    }
    EXPECT_EQ(str(typeTextOf(Kind::Sip)), "");
    EXPECT_EQ(str(typeTextOf(Kind::Unknown)), "?");
    // A number outside the kinds tested above is written as "?", just like Unknown.
    EXPECT_EQ(str(typeTextOf(Kind(7))), "?");
}

TEST(AccountFactory, DefaultsOfTheAssetsStampedAsDefaults) {
    FactoryFixture f;
    EXPECT_EQ(compact(f.factory.defaults(Kind::Sip)),
              "<account type=\"\"><host priority=\"0\" source=\"default\">h.example</host>"
              "<port priority=\"0\" source=\"default\">5060</port>"
              "<both priority=\"0\" source=\"default\">asset</both>"
              "<shared priority=\"0\" source=\"default\">asset</shared></account>");
    // A key without a name is a child with an empty name in the definition's own document; the
    // defaults leave it out, since an element without a name could not be read back from the
    // settings file.
    const auto document = f.factory.assetDefaults(Kind::Sip);
    // The nameless key is counted here, giving five nodes against the four children in the
    // defaults above.
    EXPECT_EQ(document->root().nodes.size(), 5);
    EXPECT_EQ(str(document->root().nodes[2].name.view()), "");
    EXPECT_EQ(str(document->root().nodes[2].data.view()), "nameless");

    // The fixture leaves the gsm text empty, so Gsm has no definition to draw on and, like Xmpp
    // and Unknown, yields a bare root that carries only its type.
    EXPECT_EQ(compact(f.factory.defaults(Kind::Xmpp)), "<account type=\"xmpp\"/>");
    EXPECT_EQ(compact(f.factory.defaults(Kind::Gsm)), "<account type=\"gsm\"/>");
    EXPECT_EQ(compact(f.factory.defaults(Kind::Unknown)), "<account type=\"?\"/>");

    // Cached: the assets are not asked again until a template of the kind arrives.
    const int asked = f.assets->asked;
    // Comparing addresses shows that the second call returns the very same tree and not an equal
    // one built anew.
    EXPECT_EQ(&f.factory.defaults(Kind::Sip), &f.factory.defaults(Kind::Sip));
    EXPECT_EQ(f.assets->asked, asked);

    // Without the asset service there are no definitions at all.
    Factory bare{krel::weak_ptr<Rurezizer::BundledAssets::BundledAssetsService>()};
    // An empty weak pointer cannot be locked, so this factory has no service to ask and must still
    // return a usable root element.
    EXPECT_EQ(compact(bare.defaults(Kind::Sip)), "<account type=\"\"/>");
}

TEST(AccountFactory, TemplateOverridesAssetsAndDropsOnlyItsKindsCaches) {
    FactoryFixture f;
    f.assets->gsm = "<d><k name=\"g\" default=\"1\"/></d>";
    // Both kinds are built before the template arrives. Sip then has a stale cache that
    // setTemplate must drop, while this reference to the Gsm tree must stay valid and is compared
    // by address further down.
    MergedTree& gsmBefore = f.factory.defaults(Kind::Gsm);
    (void)f.factory.defaults(Kind::Sip);

    // As the context builds a template: "core" as provisioning, the template's own defaults below.
    auto core = Rurezizer::Mergeable::createMergedTree(xml("<account><both>template</both></account>"), Sources::provisioning());
    // Written with the defaults source, so "shared" enters the template at priority 0, whereas
    // "both" above has provisioning's priority 10. The two show that a template can hold values of
    // different rank.
    Rurezizer::Mergeable::mergeXml(*core, krel::stable_array<char>("shared"), krel::stable_array<char>("template"),
                                   Sources::defaults(), Rurezizer::Mergeable::Filter::AllAllowed());
    ValidatorList validators;
    validators.push_back(ValidatorEntry{krel::string("both"), Validator::createValidator(xml("<validator type=\"bindport\"/>"))});
    const Filter::RuleBased filter(xml("<filter allow=\"0\"><username/></filter>"));
    f.factory.setTemplate(Kind::Sip, *core, validators, filter);
    // The factory takes the entries over and leaves the caller's list empty, so a caller must not
    // expect to use the list again after this call.
    EXPECT_TRUE(validators.empty());

    const std::string sip = compact(f.factory.defaults(Kind::Sip));
    // Three outcomes of layering: "both" wins with priority 10 over the asset's 0, "shared" wins
    // at equal priority 0 because the template is applied over the asset, and "port" keeps the
    // asset's value because the template does not mention it.
    EXPECT_NE(sip.find("<both priority=\"10\" source=\"provisioning\">template</both>"), std::string::npos) << sip;
    EXPECT_NE(sip.find("<shared priority=\"0\" source=\"default\">template</shared>"), std::string::npos) << sip;
    EXPECT_NE(sip.find("<port priority=\"0\" source=\"default\">5060</port>"), std::string::npos) << sip;
    EXPECT_EQ(&f.factory.defaults(Kind::Gsm), &gsmBefore);

    // The factory holds its own copies: the caller's template and filter may go.
    core.reset();
    // The caller's tree is already gone, so the text found here can only come from the factory's
    // own copy.
    EXPECT_EQ(compact(f.factory.templateTree(Kind::Sip)).find("template") != std::string::npos, true);
    EXPECT_FALSE(f.factory.filter(Kind::Sip).allows(xml("<host>x</host>")));
    EXPECT_TRUE(f.factory.filter(Kind::Sip).allows(xml("<username>x</username>")));
    // Filters and templates are held per kind: Xmpp was given neither, so it still allows "host"
    // and has an empty template tree.
    EXPECT_TRUE(f.factory.filter(Kind::Xmpp).allows(xml("<host>x</host>")));
    EXPECT_EQ(compact(f.factory.templateTree(Kind::Xmpp)), "<account type=\"xmpp\"/>");
}

TEST(AccountFactory, ValidatorsAssetsLastFirstThenTheTemplatesLastFirst) {
    FactoryFixture f;
    // Key B also names a validator type that does not exist. The expected order lists B once, so
    // an unknown type adds no entry and does not stop the others from being read.
    f.assets->sip = "<d><k name=\"A\"><validator type=\"port\"/></k><k name=\"B\"><validator type=\"required\"/>"
                    "<validator type=\"unknownKind\"/></k></d>";
    ValidatorList templateList;
    for (const char* field : {"C", "D"})
        templateList.push_back(ValidatorEntry{krel::string(field), Validator::createValidator(xml("<validator type=\"port\"/>"))});
    f.factory.setTemplate(Kind::Sip, *createAccountDocument(Kind::Sip), templateList, Rurezizer::Mergeable::Filter::AllAllowed());
    strings order;
    for (const ValidatorEntry& entry : f.factory.validators(Kind::Sip))
        order.push_back(str(entry.field.view()));
    // The asset keys A, B come out as B, A and the template's C, D as D, C, with the asset group
    // first. The order decides which failure is reported when several fields are wrong.
    EXPECT_EQ(order, (strings{"B", "A", "D", "C"}));
    // Returns the template's own two entries only, without the two that come from the assets.
    EXPECT_EQ(f.factory.templateValidators(Kind::Sip).size(), 2);
    EXPECT_TRUE(f.factory.templateValidators(Kind::Gsm).empty());
}

// A failing account is logged by id, field and message; its secrets stay out of the log.
TEST(AccountFactory, ValidationFailureLogsNoSecrets) {
    FactoryFixture f;
    auto account = Rurezizer::Mergeable::createMergedTree(
        xml("<account id=\"acc1\"><port>5060</port><host>h.example:5070</host><password>hunter2</password>"
            "<dtlsKey>PRIVATEKEY</dtlsKey></account>"),
        Sources::gui());
    // Has to exist before validateAccount runs, since the entries logged during that call are
    // searched afterwards.
    prefs_test::KeptEntries kept;
    Rurezizer::Mergeable::Validator::Error error;
    EXPECT_FALSE(validateAccount(f.factory, *account, error));
    EXPECT_EQ(str(error.field.view()), "host");
    EXPECT_EQ(str(error.code.view()), "wrongValue");
    const auto entries = kept.withMessage("Failed validation for account field");
    // An ASSERT, because the lines below dereference the first entry.
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(prefs_test::KeptEntries::field(*entries[0], "account id"), "acc1");
    EXPECT_EQ(prefs_test::KeptEntries::field(*entries[0], "field"), "host");
    EXPECT_EQ(prefs_test::KeptEntries::field(*entries[0], "message"), "Port not allowed.");
    // The entry names the account by its id alone; no "account" field may carry the document,
    // which holds the password and the key.
    EXPECT_EQ(prefs_test::KeptEntries::field(*entries[0], "account"), "<none>");
    // Looks through every kept entry, not just the failure above. The text searched is the message
    // plus the four fields named here, so a field added to the log entry has to be added to this
    // list to be covered.
    for (const auto& e : kept.got) {
        std::string all = str(e->message.view());
        for (const char* name : {"account id", "field", "message", "account"})
            all += prefs_test::KeptEntries::field(*e, name);
        EXPECT_EQ(all.find("hunter2"), std::string::npos);
        EXPECT_EQ(all.find("PRIVATEKEY"), std::string::npos);
    }

    auto good = Rurezizer::Mergeable::createMergedTree(xml("<account id=\"ok\"><host>h</host><port>5060</port></account>"),
                                                       Sources::gui());
    EXPECT_TRUE(validateAccount(f.factory, *good, error));
}

// Writes each root attribute change as "name:before>after", with "-" for an absent value, so that
// a test can compare the notices and their order as one list. Node and id notices are ignored
// because the test concerns root flags only.
class Recorder final : public Rurezizer::Mergeable::ChangeListener {
public:
    strings heard;
    void idChanged(const krel::optional<krel::stable_array<char>>&, const krel::stable_array<char>&) override {}
    void rootAttributeChanged(const krel::stable_array<char>& name, const krel::optional<krel::stable_array<char>>& before,
                              const krel::optional<krel::stable_array<char>>& after) override {
        heard.push_back(str(name.view()) + ":" + (before ? str(before->view()) : "-") + ">" +
                        (after ? str(after->view()) : "-"));
    }
    // Notes how many root attributes exist at the moment of attaching. The expected 0 shows that
    // the listener is in place before the type is written, which is why "type:->xmpp" is heard
    // too.
    void attached(MergedTree& tree) override {
        heard.push_back("attached " + std::to_string(tree.root().attributes.size()));
    }
    void nodeAdded(const krel::xml::tree&) override {}
    void nodeRemoved(const krel::xml::tree&) override {}
    void nodeChanged(const krel::xml::tree&, const krel::xml::tree&) override {}
};

TEST(AccountDocument, RootFlagsAndTheirNotices) {
    auto recorder = krel::make_shared<Recorder>();
    auto account = createAccountDocument(Kind::Xmpp, recorder);
    EXPECT_EQ(accountKind(*account), Kind::Xmpp);
    // Without a "disabled" attribute the account counts as enabled.
    EXPECT_TRUE(isAccountEnabled(*account));
    // The account is already enabled, yet this call writes an explicit "disabled" of 0 and so
    // gives the notice "disabled:->0". Only the repeated call below changes nothing.
    setAccountEnabled(*account, true);
    setAccountEnabled(*account, true); // no change: no notice
    EXPECT_EQ(str(account->root().attributes.value_of("disabled").view()), "0");
    setAccountEnabled(*account, false);
    EXPECT_FALSE(isAccountEnabled(*account));

    setMustFinishSetup(*account);
    EXPECT_FALSE(mustFinishSetup(*account)); // not without "import"
    setImported(*account, true);
    EXPECT_TRUE(isImported(*account));
    EXPECT_TRUE(mustFinishSetup(*account));
    // Clearing the import also removes "mustFinishSetup"; otherwise the old flag would take effect
    // again at the next import. The attributes are removed, not set to 0, and the notices arrive
    // with "import" first.
    setImported(*account, false);
    EXPECT_FALSE(isImported(*account));
    EXPECT_EQ(account->root().attributes.find("import"), nullptr);
    EXPECT_EQ(account->root().attributes.find("mustFinishSetup"), nullptr);
    EXPECT_EQ(recorder->heard, (strings{"attached 0", "type:->xmpp", "disabled:->0", "disabled:0>1",
                                        "mustFinishSetup:->1", "import:->1", "import:1>-", "mustFinishSetup:1>-"}));

    // The first resolver is held while the second is requested, so equal addresses mean one shared
    // resolver per account and not a reused piece of memory.
    auto resolver = accountPlaceholderResolver(*account);
    EXPECT_EQ(resolver.get(), accountPlaceholderResolver(*account).get());
}

// A file that does not parse and a file that does not exist look the same to the caller: both give
// an empty result.
TEST(AccountDocument, BundledAssetFiles) {
    storage_test::TempFolder folder;
    storage_test::writeFile(folder / "good.xml", "<d><k name=\"a\" default=\"1\"/></d>");
    storage_test::writeFile(folder / "bad.xml", "<d><k");
    using Rurezizer::BundledAssets::BundledAssetsServiceImpl;
    const auto good = BundledAssetsServiceImpl::readAsset(kstring(folder / "good.xml").view());
    ASSERT_TRUE(good);
    EXPECT_EQ(good->nodes.size(), 1);
    EXPECT_FALSE(BundledAssetsServiceImpl::readAsset(kstring(folder / "bad.xml").view()));
    EXPECT_FALSE(BundledAssetsServiceImpl::readAsset(kstring(folder / "missing.xml").view()));
}

// ---- validators

TEST(AccountValidators, Table) {
    // For "port", empty text passes only with allowEmpty exactly "1", one leading plus is accepted
    // and 65535 is the top. For "bindport", empty and 0 pass, 1 to 1024 are refused and 1025 is
    // the first usable port. "portNotAllowed" refuses a bracketed IPv6 address as well as
    // "host:port".
    struct {
        const char* definition;
        const char* value;
        const char* code; // "" valid
    } cases[] = {
        {"<validator type=\"port\" allowEmpty=\"1\"/>", "", ""},
        {"<validator type=\"port\" allowEmpty=\"1\"/>", "0", "invalidPort"},
        {"<validator type=\"port\"/>", "", "invalidPort"},
        {"<validator type=\"port\"/>", "5060", ""},
        {"<validator type=\"port\"/>", "+5060", ""},
        {"<validator type=\"port\"/>", "++5060", "invalidPort"},
        {"<validator type=\"port\"/>", "65535", ""},
        {"<validator type=\"port\"/>", "65536", "invalidPort"},
        {"<validator type=\"port\"/>", "50 60", "invalidPort"},
        {"<validator type=\"port\" allowEmpty=\"true\"/>", "", "invalidPort"},
        {"<validator type=\"bindport\"/>", "", ""},
        {"<validator type=\"bindport\"/>", "0", ""},
        {"<validator type=\"bindport\"/>", "1024", "invalidBindPort"},
        {"<validator type=\"bindport\"/>", "1", "invalidBindPort"},
        {"<validator type=\"bindport\"/>", "1025", ""},
        {"<validator type=\"bindport\"/>", "50x", "invalidBindPort"},
        {"<validator type=\"bindport\"/>", "70000", "invalidBindPort"},
        {"<validator type=\"portNotAllowed\"/>", "sip.example", ""},
        {"<validator type=\"portNotAllowed\"/>", "sip.example:5060", "wrongValue"},
        {"<validator type=\"portNotAllowed\"/>", "[::1]", "wrongValue"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.definition) + " '" + c.value + "'");
        const auto validator = Validator::createValidator(xml(c.definition));
        ASSERT_TRUE(validator);
        // These types judge the value of this node alone, so an arbitrary key name and an empty
        // account are enough.
        krel::xml::tree node(krel::stable_array<char>("key"), krel::stable_array<char>(krel::string_ref(c.value)));
        Rurezizer::Mergeable::Validator::Error error;
        const bool valid = validator->validate(node, xml("<account/>"), error);
        // An empty expected code stands for a valid value. The next check then also requires that
        // a successful validation leaves the error code empty.
        EXPECT_EQ(valid, *c.code == 0);
        EXPECT_EQ(str(error.code.view()), c.code);
        // A clone decides the same.
        Rurezizer::Mergeable::Validator::Error again;
        EXPECT_EQ(validator->clone()->validate(node, xml("<account/>"), again), valid);
    }
}

// This validator ignores the node it is given, hence the empty tree, and reads both ends from the
// account. The end must lie at least 2 above the start: 4000 to 4002 passes, 4000 to 4001 does
// not. A missing end counts as 0, so an end of 2 alone passes while an empty account gives 0 to 0
// and fails.
TEST(AccountValidators, RtpRangeReadsBothEndsOfTheAccount) {
    const auto range = Validator::createValidator(xml("<validator type=\"rtpRange\"/>"));
    struct {
        const char* account;
        bool valid;
    } cases[] = {
        {"<a><rtpPortRangeStart>4000</rtpPortRangeStart><rtpPortRangeEnd>4002</rtpPortRangeEnd></a>", true},
        {"<a><rtpPortRangeStart>4000</rtpPortRangeStart><rtpPortRangeEnd>4001</rtpPortRangeEnd></a>", false},
        {"<a><rtpPortRangeStart>4000</rtpPortRangeStart><rtpPortRangeEnd>3000</rtpPortRangeEnd></a>", false},
        {"<a/>", false},
        {"<a><rtpPortRangeEnd>2</rtpPortRangeEnd></a>", true},
        {"<a><rtpPortRangeStart>x</rtpPortRangeStart><rtpPortRangeEnd>70000</rtpPortRangeEnd></a>", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.account);
        Rurezizer::Mergeable::Validator::Error error;
        EXPECT_EQ(range->validate(krel::xml::tree(), xml(c.account), error), c.valid);
        if (!c.valid) {
            EXPECT_EQ(str(error.code.view()), "wrongRtpRange");
            EXPECT_EQ(str(error.type.view()), "rtpRange");
            EXPECT_EQ(str(error.message.text.view()), "Wrong RTP range.");
        }
    }
}

TEST(AccountValidators, TypesAndMessages) {
    // Letter case counts: "Port" goes to the generic family, which knows no such type.
    EXPECT_FALSE(Validator::createValidator(xml("<validator type=\"Port\"/>")));
    // The account family does not define "required" itself; the generic family supplies it, so
    // both sets are reachable through this one function.
    EXPECT_TRUE(Validator::createValidator(xml("<validator type=\"required\"/>")));

    // No message is given for "de-CH", so the one for the base language "de" is expected, ahead of
    // the message without a language.
    Rurezizer::setCurrentTextLanguages(Rurezizer::TextLanguages{krel::stable_array<char>("de-CH"), {}});
    const auto port = Validator::createValidator(
        xml("<validator type=\"port\"><message>Bad port</message><message lang=\"de\">Falscher Port</message></validator>"));
    Rurezizer::Mergeable::Validator::Error error;
    // The empty node has an empty value, which "port" refuses without allowEmpty, so the failure
    // and its message are certain.
    EXPECT_FALSE(port->validate(krel::xml::tree(), krel::xml::tree(), error));
    EXPECT_EQ(str(error.message.text.view()), "Falscher Port");
    // The languages are a global setting. Without this reset, later tests in the same process that
    // compare message texts could see another language.
    Rurezizer::setCurrentTextLanguages(Rurezizer::TextLanguages{});
}

// ---- the rule-based filter

TEST(AccountFilters, RuleTable) {
    // Only allow="0" denies; a missing attribute or "false" allows. The root sets the default and
    // a child overrides it for the node of exactly its name. A rule whose condition does not match
    // is passed over and the default decides: "x.example" against "starts:sip" is refused under
    // allow="0" and accepted without it. With negate="1" the same rule applies to "x.example" and
    // denies it.
    struct {
        const char* rules;
        const char* node;
        bool allowed;
    } cases[] = {
        {"<f allow=\"0\"/>", "<host>x</host>", false},
        {"<f/>", "<host>x</host>", true},
        {"<f allow=\"false\"/>", "<host>x</host>", true},
        {"<f allow=\"0\"><username/></f>", "<username>u</username>", true},
        {"<f allow=\"0\"><username/></f>", "<host>h</host>", false},
        {"<f><host allow=\"0\"/></f>", "<host>h</host>", false},
        {"<f allow=\"0\"><host allow=\"0\" condition=\"starts:sip\"/></f>", "<host>x.example</host>", false},
        {"<f><host allow=\"0\" condition=\"starts:sip\"/></f>", "<host>x.example</host>", true},
        {"<f><host allow=\"0\" condition=\"starts:sip\" negate=\"1\"/></f>", "<host>x.example</host>", false},
        {"<f><host allow=\"0\" condition=\"starts:sip\"/></f>", "<host>sip.example</host>", false},
        {"<f><host allow=\"0\"/><host/></f>", "<host>h</host>", false}, // the first rule of a name counts
        {"<f><Host allow=\"0\"/></f>", "<host>h</host>", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.rules) + " " + c.node);
        // Held by pointer so that the original can be destroyed before its clone is asked, which
        // shows that the clone does not lean on the original's rules.
        auto filter = std::make_unique<Filter::RuleBased>(xml(c.rules));
        EXPECT_EQ(filter->allows(xml(c.node)), c.allowed);
        const auto clone = filter->clone();
        filter.reset();
        EXPECT_EQ(clone->allows(xml(c.node)), c.allowed);
    }
}

TEST(ProvisioningCondition, Table) {
    // Without a prefix the whole value must be equal. "&" needs both parts, "|" needs one, and "!"
    // inverts. "has:" compares whole items of a comma list, so "b" is not found in "a,bc".
    // "hostEndsWith:" ignores letter case and a port. An unknown prefix matches, so a misspelt
    // condition lets its rule apply to every value.
    struct {
        const char* condition;
        const char* value;
        bool matches;
    } cases[] = {
        {"abc", "abc", true},
        {"abc", "abcd", false},
        {"empty:", "", true},
        {"empty:", "x", false},
        {"starts:ab", "abc", true},
        {"!starts:ab", "abc", false},
        {"ends:bc", "abc", true},
        {"contains:b", "abc", true},
        {"has:b", "a,b,c", true},
        {"has:b", "a,bc", false},
        {"hostEndsWith:EXAMPLE.com", "sip.example.com:5060", true},
        {"hostEndsWith:example.com", "example.org", false},
        {"hash:A9993E364706816ABA3E25717850C26C9CD0D89D", "abc", true}, // FIPS 180 "abc"
        {"hash:a9993e364706816aba3e25717850c26c9cd0d89d", "abd", false},
        {"nosuch:x", "anything", true},
        {"starts:a&ends:c", "abc", true},
        {"starts:a&ends:d", "abc", false},
        {"x|y|abc", "abc", true},
        {"x|y", "abc", false},
        // An empty condition matches every value.
        {"", "", true},
        {"", "x", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.condition) + " / " + c.value);
        // The three parts are separated by zero bytes. They are joined as std::string and char,
        // since a zero inside a C string literal would cut the text off there.
        record_fuzz_seed("account_filter_fuzz", std::string(c.condition) + '\0' + "starts:a" + '\0' + c.value);
        EXPECT_EQ(Rurezizer::Provisioning::matchesCondition(krel::string_ref(c.condition), krel::string_ref(c.value)),
                  c.matches);
    }
}

} // namespace account_factory_test

// ---- host certificate lists

namespace account_factory_test {

// Five of the six elements are kept: "other" is dropped, while the entries with an empty
// certificate or without a host stay in the list and are passed over only in the lookup.
TEST(HostCertificates, ExactBeatsWildcardAndEmptyEntriesAreSkipped) {
    const CertificateList list = readCertificateList(
        xml("<clientCertificates><certificate host=\"*.B.C\">wild</certificate><certificate host=\"s.b.c\">exact</certificate>"
            "<certificate host=\"e.b.c\"></certificate><certificate host=\"e.b.c\">second</certificate>"
            "<certificate>nohost</certificate><other host=\"o.b.c\">ignored</other></clientCertificates>"));
    ASSERT_EQ(list.size(), 5);
    // "S.b.c" finds the exact entry although the wildcard stands first. "e.b.c" skips its empty
    // entry and takes "second", not the wildcard. The wildcard covers exactly one label, so
    // neither "b.c" nor "a.x.b.c" matches, and an empty host does not pick up the entry without a
    // host.
    struct {
        const char* host;
        const char* certificate; // nullptr: none
    } cases[] = {{"S.b.c", "exact"}, {"a.b.c", "wild"}, {"e.b.c", "second"}, {"o.b.c", "wild"},
                 {"b.c", nullptr},   {"a.x.b.c", nullptr}, {"", nullptr}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        const auto found = findCertificate(list, krel::string_ref(c.host));
        if (c.certificate)
            EXPECT_EQ(found ? str(found->view()) : "none", c.certificate);
        else
            EXPECT_FALSE(found);
    }
}

// The star has to be the whole first label and stand for one label only: "a*.b.c" shares its label
// with a letter, and "*.c" would have to cover "a.b". Empty labels and a trailing dot also rule a
// pattern out.
TEST(HostCertificates, PatternsThatNeverMatch) {
    for (const char* pattern : {"*.c", "*..c", "*.b.c.", "a*.b.c", "*.b*.c", "*", "*.", ".b.c"}) {
        SCOPED_TRACE(pattern);
        EXPECT_FALSE(hostPatternCovers(krel::string_ref(pattern), "a.b.c"));
    }
    // The counterpart to the refusals above: a well-formed wildcard covers the same host, and
    // letter case does not matter.
    EXPECT_TRUE(hostPatternCovers("*.b.c", "A.B.C"));
}

TEST(HostCertificates, SignallingHostAndSelection) {
    // The first non-empty host wins, in the order outbound, push proxy, proxy, host, and the
    // outbound host counts only while its flag is set: row three ignores "out" for that reason.
    // The port is cut off, and an IPv6 address also loses its brackets and is written out in full,
    // so that different spellings compare equal.
    struct {
        bool outbound;
        const char *outboundHost, *pushProxy, *proxy, *host, *expected;
    } cases[] = {
        {true, "out.example:5070", "push", "proxy", "host", "out.example"},
        {true, "", "push.example", "proxy", "host", "push.example"},
        {false, "out", "", "proxy.example:5060", "host", "proxy.example"},
        {false, "", "", "", "[2001:db8::1]:5061", "2001:DB8:0:0:0:0:0:1"},
        {false, "", "", "", "host.example", "host.example"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(str(signallingHost(c.outbound, krel::string_ref(c.outboundHost), krel::string_ref(c.pushProxy),
                                     krel::string_ref(c.proxy), krel::string_ref(c.host))
                          .view()),
                  c.expected);
    }
    const CertificateList list = readCertificateList(xml("<l><certificate host=\"h\">listed</certificate></l>"));
    // An explicit certificate wins even though the list has an entry for the host; the fallback is
    // used only when neither of them supplies one.
    EXPECT_EQ(str(selectClientCertificate("explicit", list, "h", "fallback").view()), "explicit");
    EXPECT_EQ(str(selectClientCertificate("", list, "h", "fallback").view()), "listed");
    EXPECT_EQ(str(selectClientCertificate("", list, "other", "fallback").view()), "fallback");
}

} // namespace account_factory_test

// ---- the writers' priorities

namespace account_factory_test {

TEST(AccountSources, PrecedenceOfTheWriters) {
    // Lets every write through, so that priority alone decides what is kept.
    const Rurezizer::Mergeable::Filter::AllAllowed all;
    struct {
        // A write replaces the value when its priority is equal or higher, so the gui can
        // overwrite itself but not the system's 100. The legacyPush source shares the name
        // "legacy" but ranks at 11, just above provisioning's 10 and below extProv's 20.
        Source first, second;
        const char* kept;
    } writes[] = {
        {Sources::gui(), Sources::provisioning(), "first gui/40"},
        {Sources::provisioning(), Sources::gui(), "second gui/40"},
        {Sources::gui(), Sources::gui(), "second gui/40"},
        {Sources::system(), Sources::gui(), "first system/100"},
        {Sources::defaults(), Sources::legacy(), "second legacy/1"},
        {Sources::legacyPush(), Sources::provisioning(), "first legacy/11"},
        {Sources::legacyPush(), Sources::extProv(), "second extProv/20"},
    };
    for (const auto& c : writes) {
        SCOPED_TRACE(str(c.first.name.view()) + " then " + str(c.second.name.view()));
        auto account = createAccountDocument(Kind::Sip);
        (void)Rurezizer::Mergeable::mergeXml(*account, krel::stable_array<char>("k"), krel::stable_array<char>("first"),
                                             c.first, all);
        (void)Rurezizer::Mergeable::mergeXml(*account, krel::stable_array<char>("k"), krel::stable_array<char>("second"),
                                             c.second, all);
        // Both writes use the key "k", so they meet in a single node, and its data, source and
        // priority must all belong to the same writer.
        const krel::xml::tree& node = account->root().nodes[0];
        EXPECT_EQ(str(node.data.view()) + " " + str(node.attributes.value_of("source").view()) + "/" +
                      str(node.attributes.value_of("priority").view()),
                  c.kept);
    }

    // A node without a priority gives way to any writer; a removal by the user leaves the system's.
    auto account = Rurezizer::Mergeable::mergedTreeFromXml(xml("<account><bare>x</bare><sys source=\"system\" priority=\"100\">s</sys></account>"));
    (void)Rurezizer::Mergeable::mergeXml(*account, krel::stable_array<char>("bare"), krel::stable_array<char>("d"),
                                         Sources::defaults(), all);
    // The gui's priority of 40 is below the node's 100, so the removal has no effect and the node
    // keeps even its original attribute order.
    Rurezizer::Mergeable::removeNodes(*account, "sys", Sources::gui(), all);
    EXPECT_EQ(compact(*account), "<account><bare priority=\"0\" source=\"default\">d</bare>"
                                 "<sys source=\"system\" priority=\"100\">s</sys></account>");
}

} // namespace account_factory_test
