// Address records and header helpers over real parsed messages: name-addr conversion, caller
// identities and their XML text form, Reason, Warning, Retry-After, Content-Type, expires texts and
// the headers an application may replace.

#include <gtest/gtest.h>

#include <string>

#include "Sip_Shared_Headers.h"
#include "Sip_Shared_Uri.h"
#include "sip/sip_message.h"
#include "sip_test_support.h"

namespace Sip {
namespace {

using test::str;

// Takes the start line and headers, each ended by CRLF and without the blank line, so a test can
// append its own header lines to a shared head. Content-Length: 0 and the blank line are added
// here to complete the message.
krel::auto_ptr<tree> parse(const std::string& head) {
    const std::string bytes = head + "Content-Length: 0\r\n\r\n";
    bool ok = false;
    auto messages = test::parse_datagram(bytes, &ok);
    // EXPECT is used since gtest's ASSERT macros return without a value and so cannot stand in a
    // function that returns one. A failed parse is therefore recorded, and the bare Request tree
    // below lets callers still dereference the result.
    EXPECT_TRUE(ok);
    EXPECT_EQ(messages.size(), 1u);
    if (messages.empty() || !messages[0].message)
        return krel::auto_ptr<tree>(new tree("Request"));
    return std::move(messages[0].message);
}

// Stops after the CSeq line with no blank line, because parse() adds the end. The From header has
// parameters in three places: verstat before the @ belongs to the user part, transport inside the
// angle brackets to the URI, and tag after them to the header itself.
const std::string invite_head =
    "INVITE sip:bob@example.com SIP/2.0\r\n"
    "Via: SIP/2.0/UDP 192.0.2.1:5060;branch=z9hG4bK776asdhds\r\n"
    "Max-Forwards: 70\r\n"
    "To: Bob <sip:bob@example.com>\r\n"
    "From: \"Alice Liddell\" <sip:+15551000;verstat=TN-Validation-Passed@atlanta.example.com:5070;transport=tcp>;tag=1928301774\r\n"
    "P-Asserted-Identity: <sip:+15551000@atlanta.example.com>\r\n"
    "Call-ID: a84b4c76e66710@pc33.atlanta.example.com\r\n"
    "CSeq: 314159 INVITE\r\n";

TEST(SipUri, NameAddrsReadAndWriteBack) {
    auto m = parse(invite_head);
    CallerIds ids;
    // One call fills the whole record: fromTo from the From header, and the identity entries from
    // their own headers. Only P-Asserted-Identity is present in this request.
    ids.fromRequestFrom(*m, "sip");
    EXPECT_EQ(str(ids.fromTo.displayName.view()), "Alice Liddell") << "quotes removed";
    EXPECT_EQ(str(ids.fromTo.scheme.view()), "sip");
    EXPECT_EQ(str(ids.fromTo.user.view()), "+15551000") << "telephone parameters are not part of the user";
    EXPECT_EQ(str(ids.fromTo.userParams.value_of("verstat").view()), "TN-Validation-Passed");
    EXPECT_EQ(str(ids.fromTo.host.view()), "atlanta.example.com");
    EXPECT_EQ(str(ids.fromTo.port.view()), "5070");
    EXPECT_EQ(str(ids.fromTo.params.value_of("transport").view()), "tcp");
    // Absent identity headers give empty entries.
    EXPECT_EQ(str(ids.assertedIdentity.user.view()), "+15551000");
    EXPECT_TRUE(ids.preferredIdentity.isEmpty());
    EXPECT_TRUE(ids.remotePartyId.isEmpty());

    // Written into a fresh header and read again: the same record.
    tree header("From");
    ids.fromTo.writeNameAddr(header, "sip");
    Uri again;
    again.readNameAddr(header, "sip");
    EXPECT_EQ(again, ids.fromTo);
    // The text form is the bare URI: the display name is left out, while user parameters go back
    // before the @ and URI parameters after the port.
    EXPECT_EQ(str(ids.fromTo.toText("sip").view()), "sip:+15551000;verstat=TN-Validation-Passed@atlanta.example.com:5070;transport=tcp");

    // Of two header nodes of one name (a tree built by code), the first is the entry.
    tree& headers = child_add(*m, "Headers");
    // The copy is complete before append runs, so the reference into the list is not needed while
    // the list changes. The copy lands last, which is why the next line reaches it through size()
    // - 1.
    headers.nodes.append(krel::auto_ptr<tree>(new tree(headers.nodes[headers.nodes.find_index("P-Asserted-Identity")])));
    child_add(headers.nodes[headers.nodes.size() - 1], "Uri").attributes.set("user", "second");
    CallerIds::readIdentityHeader(ids.assertedIdentity, *m, "P-Asserted-Identity", "sip");
    EXPECT_EQ(str(ids.assertedIdentity.user.view()), "+15551000");

    CallerIds outgoing;
    // Here fromTo is filled from the To header instead, so the same field names Bob rather than
    // Alice.
    outgoing.fromRequestTo(*m, "sip");
    EXPECT_EQ(str(outgoing.fromTo.displayName.view()), "Bob");
    EXPECT_EQ(str(outgoing.fromTo.user.view()), "bob");
}

TEST(SipUri, SchemesPortsAndDisplayNameEdges) {
    Uri u;
    u.host = "example.com";
    tree uri("Uri");
    // The record has only a host, so the scheme comes from the second argument.
    u.toTree(uri, "sips");
    EXPECT_EQ(str(uri.attributes.value_of("scheme").view()), "sips") << "the default scheme fills in";
    EXPECT_EQ(uri.attributes.find("port"), nullptr) << "an empty port is not written";
    ASSERT_NE(uri.attributes.find("user"), nullptr) << "user is written even when empty";
    // A scheme attribute that is present but empty counts as missing: the read below yields its
    // own default, sip, and not the sips written earlier.
    uri.attributes.set("scheme", "");
    Uri read;
    read.fromTree(uri, "sip");
    EXPECT_EQ(str(read.scheme.view()), "sip");

    // One pair of quotes goes only if the first and last characters are the same kind of quote and
    // are two separate characters. A lone quote and the mixed pair stay as they are, while two
    // quotes with nothing between give an empty name.
    struct {
        const char* stored;
        const char* read;
    } names[] = {{"\"Bob\"", "Bob"}, {"'Bob'", "Bob"}, {"\"", "\""}, {"\"Bob'", "\"Bob'"}, {"\"\"", ""}};
    for (const auto& n : names) {
        SCOPED_TRACE(n.stored);
        tree h("To");
        h.attributes.set("display-name", n.stored);
        Uri r;
        r.readNameAddr(h, "sip");
        EXPECT_EQ(str(r.displayName.view()), n.read);
    }
    // Writing a record without display name leaves the node's own.
    tree h("To");
    h.attributes.set("display-name", "Kept");
    Uri().writeNameAddr(h, "sip");
    EXPECT_EQ(str(h.attributes.value_of("display-name").view()), "Kept");
}

TEST(SipCallerIds, XmlTextCarriesTheNonEmptyEntries) {
    CallerIds ids;
    ids.assertedIdentity.user = "+15551000";
    ids.assertedIdentity.host = "example.com";
    ids.assertedIdentity.displayName = "Front Desk";
    // Only assertedIdentity has been filled, so the root gets a single child element.
    const krel::string text = ids.toXmlText();
    krel::xml::tree root;
    ASSERT_TRUE(root.parse(text.view()));
    EXPECT_EQ(str(root.name.view()), "CallerIds");
    ASSERT_EQ(root.nodes.size(), 1);
    EXPECT_EQ(str(root.nodes[0].name.view()), "AssertedIdentity");

    CallerIds target;
    target.fromTo.user = "kept";
    // Reading merges into the existing record: entries named in the text are overwritten and the
    // others are left alone, as the preset fromTo user shows.
    ASSERT_TRUE(target.fromXmlText(text.view()));
    EXPECT_EQ(str(target.fromTo.user.view()), "kept") << "an entry without element keeps its value";
    EXPECT_EQ(str(target.assertedIdentity.user.view()), "+15551000");
    EXPECT_EQ(str(target.assertedIdentity.displayName.view()), "Front Desk");
    EXPECT_TRUE(target.assertedIdentity.scheme.view().empty()) << "no scheme was written, so none is read";

    // The root name must match exactly, including case, and the text must be well-formed. On
    // failure the call returns false and changes nothing; each round starts from a fresh copy of
    // target so that a partial update would show up in the comparison.
    for (const char* bad : {"<callerids/>", "<Other><FromTo/></Other>", "<CallerIds", "not xml"}) {
        SCOPED_TRACE(bad);
        CallerIds untouched = target;
        EXPECT_FALSE(untouched.fromXmlText(bad));
        EXPECT_EQ(untouched, target);
    }

    tree dump("Dump");
    // The dump form uses attribute names of its own, and DomainPort is present even though no port
    // was set.
    ids.toDumpXml(dump);
    ASSERT_EQ(dump.nodes.size(), 1);
    EXPECT_EQ(str(dump.nodes[0].attributes.value_of("UserName").view()), "+15551000");
    EXPECT_NE(dump.nodes[0].attributes.find("DomainPort"), nullptr);
}

TEST(SipReason, FirstSipEntryWinsAndGathersWhatCameBefore) {
    // The SIP entry has a text but no cause, so cause 16 is carried over from the Q.850 entry
    // before it. That is why isSip() holds while isSipCause200() does not.
    auto m = parse(invite_head + "Reason: Q.850;cause=16, SIP;text=\"Call completed elsewhere\"\r\n");
    Reason r;
    r.fromMessage(*m);
    EXPECT_EQ(str(r.protocol.view()), "SIP");
    EXPECT_EQ(str(r.cause.view()), "16");
    EXPECT_EQ(str(r.text.view()), "Call completed elsewhere");
    EXPECT_TRUE(r.isSip());
    EXPECT_FALSE(r.isSipCause200());

    // With no SIP entry the last one names the protocol. Its cause 3 replaces 16, but it has no
    // text, so "x" from the first entry remains.
    auto none_sip = parse(invite_head + "Reason: Q.850;cause=16;text=\"x\", FOO;cause=3\r\n");
    r.fromMessage(*none_sip);
    EXPECT_EQ(str(r.protocol.view()), "FOO");
    EXPECT_EQ(str(r.cause.view()), "3");
    EXPECT_EQ(str(r.text.view()), "x");

    // The same record is reused, so this also shows that fromMessage drops earlier values when the
    // message has no Reason header.
    r.fromMessage(*parse(invite_head));
    EXPECT_TRUE(r.isEmpty());

    // Written twice: one Reason, the last; the text quoted unless already in matching quotes.
    auto out = parse(invite_head);
    Reason first{"SIP", "200", ""};
    first.writeTo(*out);
    // This text already has its quotes, so it must reach the wire with one pair and not two.
    Reason second{"SIP", "200", "\"Call completed elsewhere\""};
    second.writeTo(*out);
    const tree& list = child(child(*out, "Headers"), "Reason-List");
    ASSERT_EQ(list.nodes.size(), 1);
    EXPECT_EQ(str(child(list.nodes[0], "Params").attributes.value_of("text").view()), "\"Call completed elsewhere\"");
    EXPECT_NE(test::write(*out).find("Reason: SIP;cause=200;text=\"Call completed elsewhere\"\r\n"), std::string::npos)
        << test::write(*out);
    // An empty text is still written, as a pair of quotes, rather than left out.
    auto empty_text = parse(invite_head);
    first.writeTo(*empty_text);
    EXPECT_EQ(str(child(child(child(child(*empty_text, "Headers"), "Reason-List"), "Reason"), "Params")
                      .attributes.value_of("text")
                      .view()),
              "\"\"");
    Reason back;
    back.fromMessage(*out);
    EXPECT_TRUE(back.isSipCause200());
}

TEST(SipWarning, CodesPhrasesAndWriting) {
    EXPECT_EQ(str(Warning(399).phrase.view()), "Miscellaneous Warning");
    EXPECT_TRUE(Warning(0).phrase.empty());
    EXPECT_EQ(str(Warning(500).phrase.view()), "Unknown Warning Code");
    EXPECT_STREQ(Warning::codeText(0), "Unspecified");
    // Built from text, a warning takes its code from whether there is any text: empty gives 0,
    // anything else gives the miscellaneous code 399.
    EXPECT_EQ(Warning(krel::array_const_ref<char>("")).code, 0);
    EXPECT_EQ(Warning(krel::array_const_ref<char>("busy here")).code, 399);

    auto m = parse(invite_head);
    // A warning with code 0 adds no entry. The two real ones after it are appended in call order,
    // unlike Reason, where a second write replaces the first.
    Warning(krel::array_const_ref<char>("")).writeTo(*m);
    EXPECT_EQ(child(child(*m, "Headers"), "Warning-List").nodes.size(), 0);
    Warning(380).writeTo(*m);
    Warning(krel::array_const_ref<char>("second")).writeTo(*m);
    const tree& list = child(child(*m, "Headers"), "Warning-List");
    ASSERT_EQ(list.nodes.size(), 2);
    EXPECT_EQ(str(list.nodes[0].attributes.value_of("code").view()), "380");
    EXPECT_EQ(str(list.nodes[1].attributes.value_of("phrase").view()), "second");
}

TEST(SipHeaderHelpers, RetryAfterAndExpiresTexts) {
    EXPECT_EQ(readRetryAfter(*parse(invite_head + "Retry-After: 120\r\n")), std::optional<std::int32_t>(120));
    // The comment and the duration parameter after the number do not affect the result.
    EXPECT_EQ(readRetryAfter(*parse(invite_head + "Retry-After: 120 (busy);duration=60\r\n")),
              std::optional<std::int32_t>(120));
    EXPECT_EQ(readRetryAfter(*parse(invite_head)), std::nullopt);
    auto odd = parse(invite_head);
    // Set straight on the tree, without going through the header parser. The value must be a
    // number as a whole: "12x" gives no result rather than 12, and neither does an empty value.
    child_add(child_add(*odd, "Headers"), "Retry-After").attributes.set("seconds", "12x");
    EXPECT_EQ(readRetryAfter(*odd), std::nullopt);
    child_add(child_add(*odd, "Headers"), "Retry-After").attributes.set("seconds", "");
    EXPECT_EQ(readRetryAfter(*odd), std::nullopt);

    // Results lie within 30 to 86400. Text that is empty or not a number selects the fallback,
    // which is bounded too: 0 becomes 30 and 100000 becomes 86400. A number too large for 32 bits
    // gives the upper bound, not the fallback, and so does the negative fallback -5.
    struct {
        const char* text;
        std::int32_t fallback;
        std::int32_t expect;
    } cases[] = {{"3600", 300, 3600}, {"10", 300, 30},   {"100000", 300, 86400}, {"99999999999", 300, 86400},
                 {"abc", 300, 300},   {"", 0, 30},       {"", 100000, 86400},    {"30", 300, 30},
                 {"31", 300, 31},     {"86400", 0, 86400}, {"", -5, 86400}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parseExpires(c.text, c.fallback), c.expect);
    }
}

TEST(SipHeaderHelpers, ContentTypeAndReplaceableHeaders) {
    tree header("Content-Type");
    header.attributes.set("type", "multipart/mixed");
    child_add(header, "Params").attributes.set("boundary", "x");
    ContentType ct;
    ct.fromTree(header);
    EXPECT_EQ(str(ct.type.view()), "multipart/mixed");
    ct.params.clear();
    ct.params.set("charset", "utf-8");
    ct.writeTo(header);
    EXPECT_EQ(child(header, "Params").attributes.find("boundary"), nullptr) << "parameters replaced whole";
    EXPECT_EQ(str(child(header, "Params").attributes.value_of("charset").view()), "utf-8");

    // Matching ignores case, and names are those of tree nodes, hence Supported-List. Extension
    // headers need the full "X-" prefix, so a plain "X" is refused below.
    for (const char* yes : {"X-Custom", "x-anything", "Min-SE", "min-se", "Supported-List", "Retry-After"})
        EXPECT_TRUE(isReplaceableHeader(yes)) << yes;
    for (const char* no : {"Contact", "Via-List", "From", "To", "CSeq", "X", "Call-ID"})
        EXPECT_FALSE(isReplaceableHeader(no)) << no;

    // The parsed node keeps the spelling from the wire, and find_index distinguishes case. The old
    // and new headers can therefore be told apart by name below, although applyAdditionalHeaders
    // treats them as the same header.
    auto m = parse(invite_head + "x-custom: old\r\n");
    tree& headers = child_add(*m, "Headers");
    ASSERT_GE(headers.nodes.find_index("x-custom"), 0);
    krel::xml::node_list extra;
    extra.append(krel::auto_ptr<tree>(new tree("X-Custom", "new")));
    extra.append(krel::auto_ptr<tree>(new tree("Contact", "<sip:evil@example.com>")));
    // Taken before the call: removing x-custom and adding X-Custom cancel out, so an unchanged
    // count shows that Contact was not added.
    const std::int32_t before = headers.nodes.size();
    applyAdditionalHeaders(headers, extra);
    EXPECT_EQ(headers.nodes.find_index("x-custom"), -1);
    const std::int32_t at = headers.nodes.find_index("X-Custom");
    // ASSERT stops the test here if the header was not found, since the next line uses the index.
    ASSERT_EQ(at, headers.nodes.size() - 1) << "appended last";
    EXPECT_EQ(str(headers.nodes[at].data.view()), "new");
    EXPECT_EQ(headers.nodes.size(), before) << "one removed, one added, Contact ignored";
    // Both names are checked, so a Contact added either as a plain node or under a list node would
    // be noticed.
    EXPECT_EQ(headers.nodes.find_index("Contact"), -1);
    EXPECT_EQ(headers.nodes.find_index("Contact-List"), -1);
}

} // namespace
} // namespace Sip
