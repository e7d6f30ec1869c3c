// The scheme lists: what the shipped document gives, and how a document's entries are read.
#include "Utils/SupportedSchemes.h"

#include "fuzz_seed_support.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The full list is the six call schemes, then the two provisioning ones, then two more that
// neither narrower list holds. An entry given twice stays twice: "vukzc" is expected two times in
// both lists, so code that walks them must allow for duplicates.
TEST(SupportedSchemes, ShippedDocumentGivesCallThenProvisioningThenCommandSchemes) {
    const SupportedSchemes& schemes = SupportedSchemes::instance();
    EXPECT_EQ(schemes.getAllSchemes(), QStringList({"sip", "sips", "tel", "vukzsip", "callto", "nelvariosip",
                                                    "vukzc", "vukzc", "app", "vukzcommand"}));
    EXPECT_EQ(schemes.getCallSchemes(), QStringList({"sip", "sips", "tel", "vukzsip", "callto", "nelvariosip"}));
    EXPECT_EQ(schemes.getProvisioningSchemes(), QStringList({"vukzc", "vukzc"}));
    // Read once: a second call hands out the same object.
    EXPECT_EQ(&SupportedSchemes::instance(), &schemes);
}

TEST(SupportedSchemes, MembershipIgnoresLetterCaseButNotTheColon) {
    const SupportedSchemes& schemes = SupportedSchemes::instance();
    const struct {
        const char* scheme;
        bool call, provisioning;
    } cases[] = {
        {"TEL", true, false},    {"Sip", true, false},  {"tel:", false, false},   {"sip://", false, false},
        {"NelvarioSip", true, false}, {"vukzsip", true, false}, {"VUKZC", false, true}, {"app", false, false},
        {"vukzcommand", false, false}, {"", false, false}, {"http", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scheme);
        EXPECT_EQ(schemes.isCallScheme(QString::fromUtf8(c.scheme)), c.call);
        EXPECT_EQ(schemes.isProvisioningScheme(QString::fromUtf8(c.scheme)), c.provisioning);
    }
    const krel::array<krel::string> strings = schemes.getProvisioningSchemeStrings();
    ASSERT_EQ(strings.size(), 2);
    EXPECT_EQ(strings[0], krel::string_ref("vukzc"));
    EXPECT_EQ(strings[1], krel::string_ref("vukzc"));

    // A broken document leaves an object whose every test answers false.
    const SupportedSchemes broken(QByteArray("<schemes><scheme type='call' value='sip'>"));
    // The sip entry stands complete before the error at the end of the text, yet it must not be
    // kept: a parse failure discards what was already read.
    EXPECT_FALSE(broken.isCallScheme("sip"));
    EXPECT_TRUE(broken.getAllSchemes().isEmpty());
    EXPECT_TRUE(broken.getProvisioningSchemeStrings().empty());
}

TEST(SupportedSchemes, DocumentRules) {
    struct Case {
        const char* name;
        const char* document;
        QStringList call;
        QStringList provisioning;
        QStringList all;
    };
    const Case cases[] = {
        {"types are compared exactly, values keep their case",
         R"(<schemes><scheme type="Call" value="sip"/><scheme type="call " value="x"/>)"
         R"(<scheme type="call" value="TEL"/></schemes>)",
         {"TEL"},
         {},
         {"TEL"}},
        {"an unknown or missing type is skipped, a missing value is an empty scheme",
         R"(<schemes><scheme value="a"/><scheme type="other" value="b"/><scheme type="provisioning"/></schemes>)",
         {},
         {""},
         {""}},
        {"children's names are not checked, and document order is kept per list",
         R"(<list><command value="app" type="command"/><x type="call" value="b"/><y type="provisioning" value="p"/>)"
         R"(<z type="call" value="a"/></list>)",
         {"b", "a"},
         {"p"},
         {"b", "a", "p", "app"}},
        {"a document that does not parse gives nothing",
         R"(<schemes><scheme type="call" value="sip">)",
         {},
         {},
         {}},
        {"an empty document gives nothing", "", {}, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The document is handed over as a seed before it is parsed, so this has happened even
        // when a case brings the parser down.
        record_fuzz_seed("supported_schemes_fuzz", std::string(c.document));
        const SupportedSchemes schemes{QByteArray(c.document)};
        EXPECT_EQ(schemes.getCallSchemes(), c.call);
        EXPECT_EQ(schemes.getProvisioningSchemes(), c.provisioning);
        // The joined list goes by group, not by document order: in the third case "app" comes
        // first in the document and last here, after "b", "a" and "p". In the second case the
        // provisioning entry without a value appears as one empty string, in its own list and in
        // this one.
        EXPECT_EQ(schemes.getAllSchemes(), c.all);
    }
}

} // namespace
