// The per-account settings record: its defaults as the dump shows them, the password never shown, the
// list and enumeration forms, and moves that leave the source with the defaults.

#include <gtest/gtest.h>

#include <string>

#include "Sip_Settings.h"
#include "krel_xml_writer.h"
#include "sip/sip_message.h"

namespace Sip {
namespace {

// Fills account settings records, writes them into a "Sip" tree with toLoggingXml and compares
// attributes and child nodes of that tree with expected texts. The two small helpers turn the
// library's character views into std::string, so that gtest can compare and print them. The first
// test dumps an untouched record and the second one with changed fields; the last leaves the dump
// aside and reads the fields directly after moves and a copy. Each test builds its own records, so
// the tests do not depend on their order.
std::string s(krel::array_const_ref<char> t) {
    return std::string(t.data(), static_cast<std::size_t>(t.size()));
}

std::string attr(const tree& node, const char* name) {
    return s(node.attributes.value_of(name).view());
}

TEST(SipSettings, DefaultsAsTheDumpShowsThem) {
    Settings settings;
    tree dump("Sip");
    settings.toLoggingXml(dump);
    const tree& optional = child(dump, "Optional");
    // The dump tells only whether a password is set: "Empty" here, "Not Empty" in the next test
    // once it is "x".
    EXPECT_EQ(attr(dump, "ProxyPassword"), "Empty");
    EXPECT_EQ(attr(optional, "InteropVariant"), "Standard");
    EXPECT_EQ(attr(optional, "PreferredRegistrationExpires"), "300");
    EXPECT_EQ(attr(optional, "PreferredSubscriptionExpires"), "300");
    EXPECT_EQ(attr(optional, "RegistrationRefreshFactorInPercents"), "100");
    EXPECT_EQ(attr(optional, "ReinviteRetryMaxTimeToWaitForWorkingNetwork"), "60000");
    EXPECT_EQ(attr(optional, "EnableToHeaderMismatch"), "Yes");
    EXPECT_EQ(attr(optional, "UseGlobalContact"), "No");
    EXPECT_EQ(attr(optional, "UserNameMatchingSpec"), "nocase_suffix_of_either");
    EXPECT_EQ(attr(child(optional, "RegistrationState"), "SeqNo"), "1");
    EXPECT_EQ(attr(child(optional, "RemoteContactForIncomingCall"), "Order"),
              "P-Asserted-Identity, From, Remote-Party-ID, P-Preferred-Identity");
    EXPECT_EQ(attr(child(optional, "RemoteContactForOutgoingCall"), "Order"),
              "P-Asserted-Identity, To, Remote-Party-ID, P-Preferred-Identity");
    EXPECT_EQ(attr(child(optional, "Presence"), "Mode"), "None");
    EXPECT_EQ(attr(child(child(child(optional, "TransportLayer"), "MessageFormat"), "IsUserUnreservedOverride"), "Hash"),
              "Yes");
    EXPECT_EQ(attr(child(optional, "TransportLayer"), "EnableDnsAaaa"), "Yes");
    EXPECT_NE(child(optional, "TransportLayer").nodes.find_index("Tls"), -1) << "Tls is there even without settings";
    EXPECT_EQ(attr(child(optional, "Cisco"), "PauseBetweenActiveServerSelectionCyclesInMilliseconds"), "15000");
    EXPECT_EQ(attr(child(child(optional, "IpMultimediaSubsystem"), "ShortMessageService"), "RequestStatusReport"), "Yes");
    EXPECT_EQ(attr(child(optional, "DigestAuthentication"), "Variant"), "Standard");
    EXPECT_EQ(attr(child(optional, "Allow"), "Message"), "No");
    // Nineteen flags between the numbers and the children.
    std::int32_t flags = 0;
    // Each comparison adds 0 or 1, so a value such as "300" adds nothing. Only attributes of
    // Optional itself are counted: EnableDnsAaaa, which sits in TransportLayer, is not among the
    // nineteen. Another Yes/No attribute directly in Optional changes the expected number.
    for (const auto& a : optional.attributes)
        flags += s(a.value.view()) == "Yes" || s(a.value.view()) == "No";
    EXPECT_EQ(flags, 19);
}

TEST(SipSettings, ThePasswordNeverShowsAndListsJoinTheirOwnWay) {
    Settings settings;
    settings.ProxyPassword = "x";
    // The casts give both enumerations a value without a name. Their dumps fall back differently:
    // InteropVariant shows "!!!", PresenceMode an empty text.
    settings.Optional_.InteropVariant_ = static_cast<InteropVariant>(3);
    settings.Optional_.PresenceMode_ = static_cast<PresenceMode>(3);
    // A default-built rule dumps as empty text, so "nocase_suffix_of_either" in the first test is
    // a default of the settings and not of MatchingRule.
    settings.Optional_.UserNameMatchingSpec = MatchingRule();
    settings.Optional_.AdditionalResponseCodes_.CalledPartyBusy.push_back("486");
    settings.Optional_.AdditionalResponseCodes_.CalledPartyBusy.push_back("600");
    settings.Optional_.TransportLayer_.Tls = krel::make_shared<const krel::network::tls_options>();
    // The names change in the dump: sip.instance appears as "+sip.instance", while sip.video loses
    // its prefix and its value TRUE becomes an empty text.
    add_feature(settings.Optional_.Capabilities, "sip.instance", "<urn:uuid:1>");
    add_feature(settings.Optional_.Capabilities, "sip.video", "TRUE");
    RouteSet::append(settings.RouteSet, krel::network::address::parse("proxy.example.com", 5060, true), "udp",
                     RouteSet::looseRouting);

    tree dump("Sip");
    settings.toLoggingXml(dump);
    krel::string xml;
    krel::xml::append_compact(xml, dump);
    // The quotes belong to the search: they match "x" as a whole attribute value, while an x
    // inside "proxy.example.com" or "Expires" does not count.
    EXPECT_EQ(s(xml.view()).find("\"x\""), std::string::npos) << s(xml.view());
    EXPECT_EQ(attr(dump, "ProxyPassword"), "Not Empty");
    const tree& optional = child(dump, "Optional");
    EXPECT_EQ(attr(optional, "InteropVariant"), "!!!");
    EXPECT_EQ(attr(child(optional, "Presence"), "Mode"), "");
    // The attribute must exist before its empty value means anything, so its presence is settled
    // first.
    ASSERT_NE(optional.attributes.find("UserNameMatchingSpec"), nullptr);
    EXPECT_EQ(attr(optional, "UserNameMatchingSpec"), "");
    // Response codes join with a bare comma, unlike the identity orders above, which use a comma
    // and a space.
    EXPECT_EQ(attr(child(optional, "AdditionalResponseCodes"), "CalledPartyBusy"), "486,600");
    EXPECT_EQ(attr(child(optional, "Capabilities"), "+sip.instance"), "<urn:uuid:1>") << "unquoted in the dump";
    EXPECT_EQ(attr(child(optional, "Capabilities"), "video"), "");
    EXPECT_EQ(attr(child(child(optional, "TransportLayer"), "Tls"), "MinVersion"), "1.2");
    EXPECT_EQ(child(dump, "RouteSet").nodes.size(), 1);
}

TEST(SipSettings, MovingLeavesTheDefaultsBehind) {
    Settings a;
    a.UserName = "alice";
    a.ProxyPassword = "secret";
    a.Optional_.UseGlobalContact = true;
    a.Optional_.RemoteContactForIncomingCall.parseIncoming("from");
    Settings b(std::move(a));
    EXPECT_EQ(s(b.UserName.view()), "alice");
    EXPECT_EQ(s(b.ProxyPassword.view()), "secret");
    EXPECT_TRUE(b.Optional_.UseGlobalContact);
    // Reading the source after the move is intended. Settings promises more than the usual
    // unspecified state: strings are empty and the flag and identity order are back at their
    // defaults.
    EXPECT_TRUE(a.UserName.view().empty());
    EXPECT_TRUE(a.ProxyPassword.empty());
    EXPECT_FALSE(a.Optional_.UseGlobalContact);
    EXPECT_EQ(a.Optional_.RemoteContactForIncomingCall, IdentityOrder::incomingDefault());
    Settings c;
    // Move assignment is checked apart from the move constructor, and b must end up empty just as
    // a did.
    c = std::move(b);
    EXPECT_EQ(s(c.UserName.view()), "alice");
    EXPECT_TRUE(b.UserName.view().empty());
    Settings copy = c;
    EXPECT_EQ(s(copy.ProxyPassword.view()), "secret");
    EXPECT_STREQ(nationalLanguageIdentifierName(NationalLanguageIdentifier::Urdu), "Urdu");
    // A value without a name gives "!!!" here, while the OrEmpty function on the next line gives
    // an empty text for one.
    EXPECT_STREQ(nationalLanguageIdentifierName(static_cast<NationalLanguageIdentifier>(14)), "!!!");
    EXPECT_STREQ(interopVariantNameOrEmpty(static_cast<InteropVariant>(9)), "");
    EXPECT_STREQ(digestVariantName(DigestVariant::MagicJack), "MagicJack");
}

} // namespace
} // namespace Sip
