// Media feature tags: Contact parameters read into typed values and written back, the conversions
// between tag and parameter names, the value questions callers ask, and values the grammar refuses.

#include <gtest/gtest.h>

#include <string>

#include "sip/sip_feature_tags.h"
#include "sip/sip_message.h"

namespace Sip {
namespace {

std::string s(krel::array_const_ref<char> t) {
    return std::string(t.data(), static_cast<std::size_t>(t.size()));
}

tree contact_with(std::initializer_list<std::pair<const char*, const char*>> params) {
    tree contact("Contact");
    tree& p = child_add(contact, "Params");
    for (const auto& [name, value] : params)
        p.attributes.set(name, value);
    return contact;
}

TEST(SipFeatureTags, NamesConvertBothWays) {
    EXPECT_EQ(s(feature_tag_to_param_name("sip.video")), "video");
    EXPECT_EQ(s(feature_tag_to_param_name("SIP.Video")), "Video");
    EXPECT_EQ(s(feature_tag_to_param_name("sip.instance")), "+sip.instance");
    EXPECT_EQ(s(feature_tag_to_param_name("g.3gpp.smsip")), "+g.3gpp.smsip");
    struct {
        const char* param;
        const char* tag; // null: no feature parameter
    } cases[] = {{"+sip.instance", "sip.instance"}, {"AUDIO", "sip.AUDIO"}, {"video", "sip.video"},
                 {"+", nullptr},                    {"tag", nullptr},       {"expires", nullptr},
                 {"", nullptr}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.param);
        const auto tag = param_name_to_feature_tag(c.param);
        ASSERT_EQ(tag.has_value(), c.tag != nullptr);
        if (tag) {
            EXPECT_EQ(s(tag->view()), c.tag);
        }
    }
}

TEST(SipFeatureTags, ContactParametersReadAndWriteBack) {
    feature_set set;
    read_contact_features(set, contact_with({{"video", ""},
                                             {"audio", "\"\""},
                                             {"+sip.instance", "\"<urn:uuid:f81d4fae-7dec-11d0-a765-00a0c91e6bf6>\""},
                                             {"methods", "\"INVITE,BYE\""},
                                             {"expires", "3600"},
                                             {"+u.count", "\"#>=3\""},
                                             {"+u.range", "\"#1:5\""},
                                             {"+u.off", "\"FALSE\""}}));
    EXPECT_EQ(set.size(), 7);
    EXPECT_TRUE(has_boolean_value(set, "sip.video", true));
    EXPECT_TRUE(has_boolean_value(set, "SIP.AUDIO", true)) << "keys ignore case";
    const feature_value_list* instance = find_feature(set, "sip.instance");
    ASSERT_NE(instance, nullptr);
    ASSERT_EQ(instance->size(), 1);
    EXPECT_EQ((*instance)[0].kind, feature_value::string);
    EXPECT_EQ(s((*instance)[0].text.view()), "urn:uuid:f81d4fae-7dec-11d0-a765-00a0c91e6bf6");
    EXPECT_TRUE(has_string_value(set, "sip.methods", "INVITE"));
    EXPECT_FALSE(has_string_value(set, "sip.methods", "invite"));
    EXPECT_FALSE(has_string_value(set, "sip.methods", "MESSAGE"));
    EXPECT_FALSE(has_string_value(set, "sip.events", "x")) << "an absent tag holds nothing";

    tree out("Contact");
    write_contact_features(set, out);
    const krel::xml::attribute_list& p = child(out, "Params").attributes;
    struct {
        const char* name;
        const char* value;
    } written[] = {{"video", ""},
                   {"audio", ""},
                   {"+sip.instance", "\"<urn:uuid:f81d4fae-7dec-11d0-a765-00a0c91e6bf6>\""},
                   {"methods", "\"INVITE,BYE\""},
                   {"+u.count", "\"#>=3.000000\""},
                   {"+u.range", "\"#1.000000:5.000000\""},
                   {"+u.off", "\"FALSE\""}};
    for (const auto& w : written) {
        SCOPED_TRACE(w.name);
        ASSERT_NE(p.find(w.name), nullptr);
        EXPECT_EQ(s(p.value_of(w.name).view()), w.value);
    }
    EXPECT_EQ(p.find("expires"), nullptr);
    // What was written reads back to the same set.
    feature_set again;
    read_contact_features(again, out);
    EXPECT_TRUE(again == set);

    // Unquoted attributes for the settings dump.
    tree dump("Capabilities");
    write_features(set, dump, false);
    EXPECT_EQ(s(dump.attributes.value_of("methods").view()), "INVITE,BYE");
    tree empty("Contact");
    write_contact_features(feature_set(), empty);
    EXPECT_NE(empty.nodes.find_index("Params"), -1) << "the Params child exists even for an empty set";
}

TEST(SipFeatureTags, ValuesTheGrammarRefusesLeaveTheTagAlone) {
    feature_set set;
    add_feature(set, "sip.methods", "INVITE");
    const struct {
        const char* text;
        const char* why;
    } refused[] = {{"#5:1", "an inverted range"}, {"a,  b", "two blanks after a comma"}, {"a b", "a blank inside"},
                   {"<open", "an unclosed string"}, {"", "nothing"}};
    for (const auto& r : refused) {
        SCOPED_TRACE(r.why);
        add_feature(set, "sip.methods", r.text);
        EXPECT_TRUE(has_string_value(set, "sip.methods", "INVITE"));
    }
    add_feature(set, "sip.methods", "!MESSAGE");
    EXPECT_TRUE(has_string_value(set, "sip.methods", "INVITE")) << "a negated value holds for other texts";
    EXPECT_FALSE(has_string_value(set, "sip.methods", "MESSAGE"));
    add_feature(set, "sip.video", "!FALSE");
    EXPECT_TRUE(has_boolean_value(set, "sip.video", true));
    EXPECT_FALSE(has_boolean_value(set, "sip.video", false));
    add_feature(set, "u.n", "#=- 5");
    ASSERT_NE(find_feature(set, "u.n"), nullptr);
    EXPECT_EQ((*find_feature(set, "u.n"))[0].number, 0.0) << "a sign apart from its digits reads as 0";
    add_feature(set, "u.s", "<a\\\"b\\\\c>");
    EXPECT_EQ(s((*find_feature(set, "u.s"))[0].text.view()), "a\"b\\c");
    krel::string f;
    EXPECT_TRUE(format_feature_value((*find_feature(set, "u.s"))[0], f));
    feature_set back;
    add_feature(back, "u.s", f.view());
    ASSERT_NE(find_feature(back, "u.s"), nullptr) << s(f.view());
    EXPECT_EQ(s((*find_feature(back, "u.s"))[0].text.view()), "a\"b\\c");
    feature_value none;
    krel::string g;
    EXPECT_FALSE(format_feature_value(none, g));
}

} // namespace
} // namespace Sip
