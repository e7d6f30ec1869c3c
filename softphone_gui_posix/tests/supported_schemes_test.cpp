// The scheme lists: what the shipped document gives, and how a document's entries are read.
#include "Utils/SupportedSchemes.h"

#include <gtest/gtest.h>

namespace {

TEST(SupportedSchemes, ShippedDocumentGivesCallThenProvisioningThenCommandSchemes) {
    const SupportedSchemes& schemes = SupportedSchemes::instance();
    EXPECT_EQ(schemes.getAllSchemes(), QStringList({"sip", "sips", "tel", "nelvariosip", "callto", "vukzc",
                                                    "vukzc", "app", "vukzcommand"}));
    EXPECT_EQ(schemes.getCallSchemes(), QStringList({"sip", "sips", "tel", "nelvariosip", "callto"}));
    EXPECT_EQ(schemes.getProvisioningSchemes(), QStringList({"vukzc", "vukzc"}));
    // Read once: a second call hands out the same object.
    EXPECT_EQ(&SupportedSchemes::instance(), &schemes);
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
        const SupportedSchemes schemes{QByteArray(c.document)};
        EXPECT_EQ(schemes.getCallSchemes(), c.call);
        EXPECT_EQ(schemes.getProvisioningSchemes(), c.provisioning);
        EXPECT_EQ(schemes.getAllSchemes(), c.all);
    }
}

} // namespace
