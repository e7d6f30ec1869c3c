// Address forms: name-addr values and SIP, SIPS and tel URIs into nodes, and back to text with the
// escaping rules.

#include <gtest/gtest.h>

#include <string>

#include "sip/sip_address.h"
#include "sip_test_support.h"

namespace Sip {
namespace {

using namespace Sip::test;

std::string uri_text(const tree& uri, bool keep_hash = false) {
    krel::string out;
    write_uri(out, uri, keep_hash);
    return str(out.view());
}

std::string name_addr_text(const tree& node) {
    krel::string out;
    write_name_addr(out, node, false);
    return str(out.view());
}

std::string attrs(const tree& node) {
    std::string out;
    for (const auto& a : node.attributes)
        out += str(a.name.view()) + "=" + str(a.value.view()) + ";";
    return out;
}

TEST(SipAddress, UriParseAndWrite) {
    struct {
        const char* text;
        bool ok;
        const char* attributes; // of the Uri node
        const char* written;    // empty: not checked
    } cases[] = {
        {"SIP:alice@Host", true, "scheme=sip;user=alice;host=Host;", "sip:alice@Host"},
        {"sips:a@h:5061", true, "scheme=sips;user=a;host=h;port=5061;", "sips:a@h:5061"},
        {"sip:%61lice@h", true, "scheme=sip;user=alice;host=h;", "sip:alice@h"},
        {"sip:bob:@h", true, "scheme=sip;user=bob;password=;host=h;", "sip:bob:@h"},
        {"sip:a%20b:p%3Aw@h", true, "scheme=sip;user=a b;password=p:w;host=h;", "sip:a%20b:p%3Aw@h"},
        {"sip:[2001:db8::1]:5060", true, "scheme=sip;host=[2001:db8::1];port=5060;", "sip:[2001:db8::1]:5060"},
        {"sip:192.0.2.10:5061;transport=tcp;lr?subject=hi%20there", true, "scheme=sip;host=192.0.2.10;port=5061;",
         "sip:192.0.2.10:5061;transport=tcp;lr?subject=hi%20there"},
        {"sip:h;x=1;x=2", true, "scheme=sip;host=h;", "sip:h;x=2"},
        {"sip:h;x=1;x", true, "scheme=sip;host=h;", "sip:h;x=1"},
        {"sip:+1-555-0100;phone-context=example.com@h;user=phone", true, "scheme=sip;user=+1-555-0100;host=h;",
         "sip:+1-555-0100;phone-context=example.com@h;user=phone"},
        {"tel:+1-201-555-0123;ext=1", true, "scheme=tel;user=+1-201-555-0123;", "tel:+1-201-555-0123;ext=1"},
        {"sip:a#b@h", true, "scheme=sip;user=a#b;host=h;", "sip:a%23b@h"},
        {"sip:a@h?", false, "", ""},
        {"http://example.com", false, "", ""},
        {"sip:", false, "", ""},
        {"tel:", false, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        tree node{krel::stable_array<char>("Old")};
        node.add_node(krel::stable_array<char>("Stale"));
        EXPECT_EQ(parse_uri(node, c.text), c.ok);
        if (!c.ok) {
            EXPECT_EQ(str(node.name.view()), "Old");
            continue;
        }
        EXPECT_EQ(str(node.name.view()), "Uri");
        EXPECT_EQ(attrs(node), c.attributes);
        EXPECT_EQ(uri_text(node), c.written);
    }
    tree hash;
    ASSERT_TRUE(parse_uri(hash, "sip:*31#@h"));
    EXPECT_EQ(uri_text(hash, true), "sip:*31#@h");
}

TEST(SipAddress, AnEmptyUserWritesNoUserinfo) {
    // Address records keep "user" even for a URI of a host alone; "sip:@host" would read back
    // without its host.
    tree node{krel::stable_array<char>("Uri")};
    set_attribute(node, "scheme", "sip");
    set_attribute(node, "user", "");
    set_attribute(node, "host", "conference.example.com");
    const std::string written = uri_text(node);
    EXPECT_EQ(written, "sip:conference.example.com");
    tree back;
    ASSERT_TRUE(parse_uri(back, bytes_of(written)));
    EXPECT_EQ(str(attribute(back, "host")), "conference.example.com");
    set_attribute(node, "password", "");
    EXPECT_EQ(uri_text(node), "sip::@conference.example.com") << "a password keeps its userinfo";
}

TEST(SipAddress, UserParamsOfTelephoneUsers) {
    tree node;
    ASSERT_TRUE(parse_uri(node, "sip:+12125551212;isub=1@h"));
    EXPECT_EQ(str(attribute(node, "user")), "+12125551212");
    EXPECT_EQ(str(attribute(child(node, "UserParams"), "isub")), "1");
    tree plain;
    ASSERT_TRUE(parse_uri(plain, "sip:alice;x@h"));
    EXPECT_EQ(str(attribute(plain, "user")), "alice;x");
}

TEST(SipAddress, PercentUnescapingWalksBackwards) {
    struct {
        const char* in;
        const char* out;
    } cases[] = {{"%2541", "%41"}, {"%4%41", "J"}, {"%4", "%4"}, {"a%zz", "a%zz"}, {"%00x", std::string("\0x", 2).c_str()}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        krel::string s(c.in);
        unescape_percent(s);
        if (std::string(c.in) == "%00x")
            EXPECT_EQ(str(s.view()), std::string("\0x", 2));
        else
            EXPECT_EQ(str(s.view()), c.out);
    }
}

TEST(SipAddress, NameAddrForms) {
    struct {
        const char* text;
        bool ok;
        const char* display; // "-" for no attribute
        const char* uri;
        const char* params;
        const char* written;
    } cases[] = {
        {"\"A \\\"q\\\" B\" <sip:a@b>;tag=1", true, "A \"q\" B", "sip:a@b", "tag=1;", "\"A \\\"q\\\" B\" <sip:a@b>;tag=1"},
        {"Bob   <sip:b@h>", true, "Bob", "sip:b@h", "", "\"Bob\" <sip:b@h>"},
        {"sip:a@b;tag=1", true, "-", "sip:a@b", "tag=1;", "<sip:a@b>;tag=1"},
        {"sip:a@b ;tag=x", true, "-", "sip:a@b", "tag=x;", "<sip:a@b>;tag=x"},
        {"a@b.c <sip:x@y>", true, "-", "sip:x@y", "", "<sip:x@y>"},
        {"<sip:a@b>;p=\"q v\";lr;p=2", true, "-", "sip:a@b", "p=2;lr=;", "<sip:a@b>;p=2;lr"},
        {"<sip:a@b>;p=1;p", true, "-", "sip:a@b", "p=1;", "<sip:a@b>;p=1"},
        {"<sip:a@b>, <sip:c@d>", true, "-", "sip:a@b", "", "<sip:a@b>"},
        {"<http://a>", false, "", "", "", ""},
        {"*", false, "", "", "", ""},
        {"\"open <sip:a@b>", true, "-", "sip:a@b", "", "<sip:a@b>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        tree parent;
        parent.add_node(krel::stable_array<char>("From"), krel::stable_array<char>("old"));
        EXPECT_EQ(parse_name_addr(parent, "From", c.text), c.ok);
        const tree& node = child(parent, "From");
        if (!c.ok) {
            EXPECT_EQ(str(node.data.view()), "old");
            continue;
        }
        if (std::string(c.display) == "-")
            EXPECT_FALSE(has_attribute(node, "display-name"));
        else
            EXPECT_EQ(str(attribute(node, "display-name")), c.display);
        EXPECT_EQ(str(attribute(node, "uri")), c.uri);
        EXPECT_EQ(attrs(child(node, "Params")), c.params);
        EXPECT_EQ(name_addr_text(node), c.written);
    }
}

TEST(SipAddress, NameAddrLists) {
    tree parent;
    EXPECT_TRUE(parse_name_addr_list(parent, "Contact-List", "Contact", "sip:a@b,\"C\" <sips:c@d>;q=0.5"));
    EXPECT_TRUE(parse_name_addr_list(parent, "Contact-List", "Contact", "<tel:+1>"));
    const tree& list = child(parent, "Contact-List");
    ASSERT_EQ(list.nodes.size(), 3);
    EXPECT_EQ(str(attribute(child(list.nodes[1], "Uri"), "scheme")), "sips");
    EXPECT_EQ(str(attribute(child(list.nodes[2], "Uri"), "scheme")), "tel");
    tree star;
    EXPECT_FALSE(parse_name_addr_list(star, "Contact-List", "Contact", "*"));
    EXPECT_TRUE(star.nodes.empty());
}

TEST(SipAddress, QuotedStringEscapes) {
    krel::string out;
    write_quoted_string(out, std::string_view("a\"b\\c\x7f\xfe\xfd\t", 9));
    EXPECT_EQ(str(out.view()), std::string("\"a\\\"b\\\\c\\\x7f\\\xfe\xfd\t\"", 15));
}

} // namespace
} // namespace Sip
