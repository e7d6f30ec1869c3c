// The account record: reading an account document's texts into typed settings, and the SIP user
// agent's settings built from the record.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>

#include "fuzz_seed_support.h"
#include "preference_keys_test_support.h"
#include "shared/PreferenceKeys/LibtessaraSharedKeys.h"
#include "shared/Account/NameLists.h"
#include "shared/Mergeable/MergedTree.h"
#include "shared/Registrator/Account.h"
#include "shared/Registrator/RelayAddress.h"
#include "shared/Registrator/AccountValues.h"
#include "shared/Registrator/SipUserAgentSettings.h"
#include "krel_xml_writer.h"

namespace {

using Registrator::Account;
using Registrator::AccountEnvironment;
namespace V = Registrator::AccountValues;

// The length is passed along, so the text needs no terminating zero and an embedded one survives.
// The two overloads below go through this one.
std::string s(krel::string_ref text) { return std::string(text.data(), static_cast<std::size_t>(text.size())); }
std::string s(const krel::string& text) { return s(text.view()); }
std::string s(const krel::stable_array<char>& text) { return s(text.view()); }

// An account document from its key/value pairs; values are written as element text, escaped.
std::string escape(std::string_view text) {
    std::string out;
    for (char c : text) {
        // Carriage return and line feed become character references because an XML parser may
        // normalize raw line ends, and the header injection tests need them to arrive unchanged.
        // The greater-than sign may stand in element text as it is.
        switch (c) {
        case '<': out += "&lt;"; break;
        case '&': out += "&amp;"; break;
        case '"': out += "&quot;"; break;
        case '\r': out += "&#13;"; break;
        case '\n': out += "&#10;"; break;
        default: out += c;
        }
    }
    return out;
}

// Both members are views. They must not outlive the texts they point to, which here are mostly
// literals in the test's own call.
struct Kv {
    std::string_view key;
    std::string_view value;
};

// The values are escaped but the keys and extra are not: extra is ready-made XML for nested
// children and lands after all the keys.
std::string documentText(std::initializer_list<Kv> keys, std::string_view extra = {}) {
    std::string text = "<account id=\"acc1\">";
    for (const Kv& kv : keys)
        text += "<" + std::string(kv.key) + ">" + escape(kv.value) + "</" + std::string(kv.key) + ">";
    text += std::string(extra) + "</account>";
    return text;
}

krel::xml::tree parse(const std::string& text) {
    krel::xml::tree doc;
    // Leaf text keeps its white space, and the tests rely on that: " 30" and " 1" must reach the
    // value parsers with their space to be refused there.
    EXPECT_TRUE(doc.parse_keeping_leaf_text(krel::string_ref(text))) << text;
    // Recorded even after a failed parse, since EXPECT lets the function go on.
    record_fuzz_seed("account_record_fuzz", text);
    return doc;
}

// The order of the members matters: keys is built over ring, so ring has to be declared first. A
// test may change keys and environment in its body, and an account made afterwards picks the
// changes up.
class AccountFixture : public ::testing::Test {
protected:
    // The local SIP port is derived from this salt, so the port numbers expected further down hold
    // only for this value.
    AccountFixture() { keys.instSalt.setStringValue("salt"); }

    // Each call builds a new record from the document and from keys and environment as they are at
    // that moment. Tests thus set a preference first and call make() after it.
    Account make(std::initializer_list<Kv> kv, std::string_view extra = {}) {
        return Account(parse(documentText(kv, extra)), keys, environment);
    }

    prefs_test::MemoryContainer ring;
    Rurezizer::PreferenceKeys::LibtessaraSharedKeys keys{ring, {}};
    // Language tag, device identity, user agent and day of the month. Fixing the day at 5 and the
    // identity at a known text makes the derived port and the instance UUID predictable.
    AccountEnvironment environment{krel::string("de-AT"), krel::string("0123456789abcdef0123456789abcdef"),
                                   krel::string("Softphone/1.0"), 5};
};

// ---- Value parsing ----

TEST(AccountValues, BooleansCountOnlyOneAndZeroAndTheAliasMayContradict) {
    // A key starting with allow is also found under enable and the other way round. Where both are
    // present and disagree, the two rows expect the default: true for allowVideo and false for
    // enableRtcpMux. A text other than exactly "0" or "1" leaves the default too, as "true", "no"
    // and " 1" show.
    struct Case {
        const char* keys;
        const char* key;
        bool defaultValue;
        bool expected;
    } cases[] = {
        {"<enableVideo>0</enableVideo>", "allowVideo", true, false},
        {"<allowVideo>1</allowVideo><enableVideo>0</enableVideo>", "allowVideo", true, true},
        {"<enableRtcpMux>1</enableRtcpMux><allowRtcpMux>0</allowRtcpMux>", "enableRtcpMux", false, false},
        {"<enableRtcpMux>true</enableRtcpMux>", "enableRtcpMux", false, false},
        {"<enableRtcpMux>1</enableRtcpMux>", "enableRtcpMux", false, true},
        {"<allowRtcpMux>1</allowRtcpMux>", "enableRtcpMux", false, true},
        {"<keepAlive>1</keepAlive>", "keepAlive", false, true},
        {"<sendAudioBack>no</sendAudioBack>", "sendAudioBack", true, true},
        {"<sendAudioBack>0</sendAudioBack>", "sendAudioBack", true, false},
        {"<keepAlive> 1</keepAlive>", "keepAlive", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keys);
        const krel::xml::tree doc = parse(std::string("<account>") + c.keys + "</account>");
        EXPECT_EQ(V::readBoolean(doc, c.key, c.defaultValue), c.expected);
    }
}

TEST(AccountValues, TheFirstChildOfANameCountsAlsoThroughTheIndex) {
    // a appears twice and also as A, so that the first match, the exact case and the case-blind
    // search each give a different answer.
    const krel::xml::tree doc = parse("<account><b>0</b><a>1</a><A>2</A><a>3</a><genericbalancecheckurl>u</genericbalancecheckurl></account>");
    const V::KeyIndex index(doc);
    EXPECT_EQ(index.text("a"), "1");
    EXPECT_EQ(index.text("A"), "2");
    EXPECT_EQ(index.text("c"), "");
    // A missing child is a null pointer here but an empty text from text(), so only child() tells
    // an empty key from an absent one.
    EXPECT_EQ(index.child("c"), nullptr);
    // The case-blind search takes the first match in document order, which is a with "1", even
    // though a child spelled exactly A exists.
    EXPECT_EQ(index.textNocase("A"), "1");
    EXPECT_EQ(index.textNocase("genericBalanceCheckUrl"), "u");
    // One letter short: the name must match in full, not as a prefix.
    EXPECT_EQ(index.textNocase("genericBalanceCheckUr"), "");
    // The index must agree with the plain search through the document, including for c, which is
    // absent.
    for (const char* key : {"a", "A", "b", "c"})
        EXPECT_EQ(index.text(key), V::keyText(doc, key)) << key;
    // The shortcut that skips an absent web service must never hide a present one.
    const std::pair<const char*, bool> prefixes[] = {{"GenericBalanceCheck", true},
                                                     {"genericbalancecheckurl", true},
                                                     {"genericbalancecheckurlx", false},
                                                     {"genericRate", false},
                                                     {"B", true}};
    // The prefix may be as long as the key itself but no longer: with one more letter at the end
    // it is no longer found.
    for (const auto& [prefix, present] : prefixes)
        EXPECT_EQ(index.hasPrefixNocase(prefix), present) << prefix;
}

TEST(AccountValues, AliasIsBuiltOnlyForAllowAndEnableAndWithinTheBuffer) {
    // The alias is built in the caller's buffer, whose size is therefore the limit for its length.
    char buffer[256];
    EXPECT_EQ(V::booleanAlias("allowVideo", buffer), "enableVideo");
    EXPECT_EQ(V::booleanAlias("enableRtcpMux", buffer), "allowRtcpMux");
    EXPECT_EQ(V::booleanAlias("keepAlive", buffer), "");
    // 5 + 252 characters make an alias of 6 + 252 = 258, two more than the buffer holds. The
    // result is empty, not cut off.
    const std::string longKey = "allow" + std::string(252, 'x');
    EXPECT_EQ(V::booleanAlias(longKey, buffer), "");
    const std::string fits = "allow" + std::string(250, 'x');
    // 6 + 250 = 256 fills the buffer exactly, so no room is kept for a terminating zero.
    EXPECT_EQ(V::booleanAlias(fits, buffer).size(), 256u);
}

// The fallback is 7 throughout, a value no row contains, so a 7 in the table means that the text
// was refused. Each width has its own limit: 70000 is too large for a port, 99999999999 for 32
// bits, and 9223372036854775808 is one more than 64 signed bits can hold.
TEST(AccountValues, NumbersTakeTheWholeTextWithinTheFieldsRange) {
    struct Case {
        const char* text;
        std::int32_t int32;
        std::uint16_t port;
        std::int64_t int64;
    } cases[] = {
        {"30", 30, 30, 30},
        {"+30", 30, 30, 30},
        {"-5", -5, 7, -5},
        {" 30", 7, 7, 7},
        {"30x", 7, 7, 7},
        {"", 7, 7, 7},
        {"70000", 70000, 7, 70000},
        {"99999999999", 7, 7, 99999999999},
        {"9223372036854775808", 7, 7, 7},
        {"0x10", 7, 7, 7},
    };
    // The same text goes through all three readers, so a row also shows where they differ: "-5" is
    // a number for the signed ones and refused as a port.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(V::readInt32(c.text, 7), c.int32);
        EXPECT_EQ(V::readPort(c.text, 7), c.port);
        EXPECT_EQ(V::readInt64(c.text, 7), c.int64);
    }
    // The largest 32-bit value is still taken. A negative one is refused instead of wrapping
    // around.
    EXPECT_EQ(V::readUInt32("4294967295", 1), 4294967295u);
    EXPECT_EQ(V::readUInt32("-1", 1), 1u);
    // Three results instead of two: 1 for on, 2 for off and 0 for not given or unreadable, so the
    // caller can tell an explicit off from silence.
    EXPECT_EQ(V::triState("1"), 1);
    EXPECT_EQ(V::triState("0"), 2);
    EXPECT_EQ(V::triState("yes"), 0);
    // Unlike the integer readers this one takes the number at the start and ignores what follows.
    // The default is for texts that do not begin with a number.
    EXPECT_FLOAT_EQ(V::readLeadingFloat("0.25x", 0.1f), 0.25f);
    EXPECT_FLOAT_EQ(V::readLeadingFloat("x", 0.1f), 0.1f);
    EXPECT_FLOAT_EQ(V::readLeadingFloat("", 0.1f), 0.1f);
}

TEST(AccountValues, ListsAndSets) {
    // The result is a set: sorted, without duplicates and without the empty item between the two
    // commas, so four items become two.
    const auto codes = V::responseCodeSet("600,486,,486");
    ASSERT_EQ(codes.size(), 2);
    EXPECT_EQ(s(codes[0]), "486");
    EXPECT_EQ(s(codes[1]), "600");
    EXPECT_EQ(V::responseCodeSet(" 5xx , 48 , 480 ").size(), 3);
    // The order is that of the texts, not of the numbers, and items are trimmed. An item need not
    // be a three-digit code to be kept.
    EXPECT_EQ(s(V::responseCodeSet(" 5xx , 48 , 480 ")[0]), "48");

    const auto both = V::readKnownAddresses("10.0.0.1, ::1");
    ASSERT_EQ(both.ipv4.size(), 1);
    ASSERT_EQ(both.ipv6.size(), 1);
    EXPECT_EQ(both.ipv4[0], 0x0A000001u);
    // One unreadable item empties the whole list, the good address before it included.
    EXPECT_TRUE(V::readKnownAddresses("10.0.0.1,bad").empty());
    EXPECT_TRUE(V::readKnownAddresses("0.0.0.0").empty());
    // The unspecified addresses of both families do not count as known addresses.
    EXPECT_TRUE(V::readKnownAddresses("0.0.0.0, ::").empty());
    EXPECT_TRUE(V::readKnownAddresses("").empty());
}

TEST(AccountValues, StructuredChildrenSkipWhatTheyCannotUse) {
    // The three top children are read by position below: nodes[0] the certificates, nodes[1] the
    // headers, nodes[2] the route sets.
    const krel::xml::tree doc = parse(
        "<account><clientCertificates><certificate host=\"a.example\">PEM-A</certificate><cert host=\"b\">X</cert>"
        "<certificate>PEM-ANY</certificate></clientCertificates>"
        "<headers><header method=\"INVITE\" name=\"X-A\" value=\"1\"/><header name=\"X-NoMethod\" value=\"2\"/>"
        "<header method=\"*\" name=\"X-Code\" value=\"3\" responseCode=\"2xx\"/>"
        "<header method=\"*\" name=\"X-Split\" value=\"a&#13;&#10;Via: evil\"/>"
        "<header method=\"*\" name=\"X-Cr\" value=\"a&#13;b\"/></headers>"
        "<ciscoRedundantRouteSets><set><r host=\"p1.example:5060\" transport=\"tcp\"/><r host=\"[::1]:5070\"/></set>"
        "<other/></ciscoRedundantRouteSets></account>");
    const auto certificates = V::readClientCertificates(&doc.nodes[0]);
    // Three children but two certificates, as the one named cert is skipped.
    ASSERT_EQ(certificates.size(), 2);
    EXPECT_EQ(s(certificates[0].host), "a.example");
    EXPECT_EQ(s(certificates[0].certificate), "PEM-A");
    // A certificate without a host is kept and carries an empty one.
    EXPECT_EQ(s(certificates[1].host), "");

    krel::array<V::HeaderRule> rules;
    V::appendHeaderRules(&doc.nodes[1], rules);
    // Two of five rules remain. One has no method, and the other two have a line break in their
    // value, where a lone carriage return is enough to drop the rule. Otherwise the value could
    // start a header line of its own.
    ASSERT_EQ(rules.size(), 2);
    EXPECT_EQ(s(rules[0].name), "X-A");
    EXPECT_EQ(s(rules[1].responseCode), "2xx");
    // The length is given explicitly, as the literal would otherwise end at its zero byte and the
    // check would see just "a".
    EXPECT_FALSE(V::isHeaderSafe(std::string_view("a\0b", 3)));
    EXPECT_TRUE(V::isHeaderSafe("a b"));

    const auto sets = V::readRouteSets(&doc.nodes[2]);
    // Each child makes a set whatever its name, so other counts as well and comes out empty.
    ASSERT_EQ(sets.size(), 2);
    ASSERT_EQ(sets[0].size(), 2);
    EXPECT_EQ(s(sets[0][0].host.host), "p1.example");
    EXPECT_EQ(sets[0][0].host.port, 5060);
    EXPECT_EQ(s(sets[0][0].transport), "tcp");
    // The brackets separate the IPv6 address from the port, whose colon could not be told from the
    // others without them.
    EXPECT_EQ(sets[0][1].host.port, 5070);
    EXPECT_TRUE(sets[0][1].host.has_ipv6());
    EXPECT_EQ(sets[1].size(), 0);
}

TEST(AccountValues, WebServiceKeysIgnoreCaseAndTheMethodFollowsTheBody) {
    using Definition = Rurezizer::WebService::Definition;
    // The keys are spelled with differing case on purpose, such as URL beside Url, and one service
    // has a body, one a method and one neither.
    const krel::xml::tree doc = parse(
        "<account><genericBalanceCheckURL>https://b.example</genericBalanceCheckURL>"
        "<genericRateCheckUrl>https://r.example</genericRateCheckUrl><genericRateCheckPostData>x=1</genericRateCheckPostData>"
        "<genericRateCheckLogging>INCLUDERESPONSE</genericRateCheckLogging><genericRateCheckTimeout>12</genericRateCheckTimeout>"
        "<extProvUrl>https://p.example</extProvUrl><extProvMethod>Patch</extProvMethod></account>");
    const Definition balance = V::readWebService(doc, "genericBalanceCheck");
    EXPECT_TRUE(balance.active());
    // With neither a method nor a body the request is a GET. The rate check below has no method
    // either, but its post data makes it a POST.
    EXPECT_EQ(balance.method, Definition::Method::Get);
    EXPECT_EQ(s(balance.contentType), "application/x-www-form-urlencoded");
    const Definition rate = V::readWebService(doc, "genericRateCheck");
    EXPECT_EQ(rate.method, Definition::Method::Post);
    EXPECT_EQ(rate.logging, Definition::Logging::IncludeResponse);
    EXPECT_EQ(rate.timeout, 12u);
    // A method that is given is used, and its case does not matter.
    EXPECT_EQ(V::readWebService(doc, "extProv").method, Definition::Method::Patch);
    const Definition none = V::readWebService(doc, "pushTokenReporter");
    EXPECT_FALSE(none.active());
    // A service with no keys at all has the method None, not Get, which tells it from one that has
    // just a URL.
    EXPECT_EQ(none.method, Definition::Method::None);
}

// ---- The record ----

TEST_F(AccountFixture, AnEmptyDocumentGivesTheDefaults) {
    const Account a = make({});
    EXPECT_EQ(a.kind, Registrator::AccountKind::Sip);
    EXPECT_EQ(s(a.id()), "acc1");
    EXPECT_EQ(s(a.transport), "udp");
    EXPECT_EQ(s(a.natTraversal), "off");
    EXPECT_EQ(s(a.networkConstraint), "auto");
    EXPECT_EQ(s(a.callPickupMethod), "prepend");
    EXPECT_EQ(s(a.messagePreview), "full");
    EXPECT_EQ(s(a.uriSchemeForNumbers), "sip");
    EXPECT_EQ(a.incomingCallResponseOnDoNotDisturbCode, 486);
    EXPECT_EQ(s(a.incomingCallResponseOnDoNotDisturbPhrase), "Busy Here");
    EXPECT_EQ(s(a.cth_contact_title), "Callthrough");
    EXPECT_EQ(a.rtpPortRangeStart, 10000);
    EXPECT_EQ(a.rtpPortRangeEnd, 65530);
    EXPECT_EQ(a.keepAlivePeriod, 5);
    EXPECT_EQ(a.expiresRefreshFactor, 100);
    // Neither the document nor the preferences name a mode here. The same number comes out for
    // "keepAwake" as a preference in a later test.
    EXPECT_EQ(a.icm.value, 3);
    EXPECT_EQ(s(a.relayTransport), "tcp");
    EXPECT_EQ(a.mediaWifi.videoDims, 6);
    // The Wi-Fi and mobile sets of media settings have defaults of their own, so this pair and the
    // next differ although nothing was configured.
    EXPECT_EQ(a.media3G.videoDims, 4);
    EXPECT_TRUE(a.mediaWifi.honorTheirCodecList);
    EXPECT_FALSE(a.media3G.honorTheirCodecList);
    // 5 MiB, that is 5 * 1024 * 1024.
    EXPECT_EQ(a.media3G.maxAutomaticDownloadContentSize, 5242880);
    EXPECT_EQ(s(a.dtlsCertificateType), "Ecc");
    EXPECT_EQ(a.addressSubstitute_ipv4.ipv4, 0x0A141E28u);
    // In bits. The clamping test turns a configured length of 2 into 8, so one step of the length
    // is four bits.
    EXPECT_EQ(a.pelsoHostPrefixBitLength, 4);
    EXPECT_TRUE(a.clientCertificates.empty());
    EXPECT_TRUE(a.customHeaderRules.empty());
}

TEST_F(AccountFixture, AMergedDocumentReadsAsItsRoot) {
    // The same text as make() would use, but passed through the merged tree, whose stamps must not
    // disturb the reading.
    const auto merged = Rurezizer::Mergeable::MergedTree::fromXml(parse(documentText({{"username", "bob"}, {"transport", "tcp"}})));
    const Account a(*merged, keys, environment);
    EXPECT_EQ(s(a.id()), "acc1");
    EXPECT_EQ(s(a.username), "bob");
    EXPECT_EQ(s(a.transport), "tcp");
}

TEST_F(AccountFixture, KindComesFromTheTypeAttribute) {
    // Writes the document by hand because documentText() sets no type. Without the attribute an
    // account is a SIP account, as the defaults test shows.
    const auto kindOf = [this](const char* type) {
        return Account(parse(std::string("<account type=\"") + type + "\"/>"), keys, environment).kind;
    };
    EXPECT_EQ(kindOf("sip"), Registrator::AccountKind::Sip);
    EXPECT_EQ(kindOf("xmpp"), Registrator::AccountKind::Xmpp);
    EXPECT_EQ(kindOf("gsm"), Registrator::AccountKind::Gsm);
    // The type is compared with its case, and an unknown one gets a kind of its own instead of
    // falling back to SIP.
    EXPECT_EQ(kindOf("SIP"), Registrator::AccountKind::Unknown);
}

TEST_F(AccountFixture, ClampsAndReplacementsAfterReading) {
    // Two kinds of repair are mixed here. Numbers beyond a limit move to it, as keepAlivePeriod 3
    // goes to 5 and pelsoExpires 7200 to 3600. Unreadable texts give the default, as ptime " 30"
    // gives 20 because of its space. extProvInterval has a gap: -5 becomes 0, 10 is raised to 30
    // and 45 stays.
    struct Case {
        Kv kv;
        // Returns 64 bits so that fields of every width used in the table fit one signature. The
        // last row needs them, its value being too large for 32.
        std::function<std::int64_t(const Account&)> field;
        std::int64_t expected;
    } cases[] = {
        {{"keepAlivePeriod", "3"}, [](const Account& a) { return a.keepAlivePeriod; }, 5},
        {{"keepAlivePeriod", "30"}, [](const Account& a) { return a.keepAlivePeriod; }, 30},
        {{"keepAlivePeriod", "often"}, [](const Account& a) { return a.keepAlivePeriod; }, 5},
        {{"expiresRefreshFactor", "0"}, [](const Account& a) { return a.expiresRefreshFactor; }, 1},
        {{"expiresRefreshFactor", "250"}, [](const Account& a) { return a.expiresRefreshFactor; }, 100},
        {{"pelsoExpires", "5"}, [](const Account& a) { return a.pelsoExpires; }, 10},
        {{"pelsoExpires", "7200"}, [](const Account& a) { return a.pelsoExpires; }, 3600},
        {{"extProvInterval", "10"}, [](const Account& a) { return a.extProvInterval; }, 30},
        {{"extProvInterval", "-5"}, [](const Account& a) { return a.extProvInterval; }, 0},
        {{"extProvInterval", "45"}, [](const Account& a) { return a.extProvInterval; }, 45},
        {{"jbMinDelayWiFi", "0"}, [](const Account& a) { return a.mediaWifi.jbMinDelay; }, 30},
        {{"videoDimsWifi", "huge"}, [](const Account& a) { return a.mediaWifi.videoDims; }, 6},
        {{"videoDims3G", "CIF"}, [](const Account& a) { return a.media3G.videoDims; }, 3},
        {{"videoKeyFrameIntervalSeconds3G", "99"}, [](const Account& a) { return a.media3G.videoKeyFrameIntervalSeconds; }, 30},
        {{"ptime", " 30"}, [](const Account& a) { return a.mediaWifi.ptime; }, 20},
        {{"rtpPortRangeStart", "70000"}, [](const Account& a) { return a.rtpPortRangeStart; }, 10000},
        {{"rtpLoggedFirstPacketsCount", "-3"}, [](const Account& a) { return a.rtpLoggedFirstPacketsCount; }, 0},
        {{"undoIpv6SipAlgIpv4MatchPrefixSizeInBits", "33"}, [](const Account& a) { return a.undoIpv6SipAlgIpv4MatchPrefixSizeInBits; }, 24},
        {{"incomingCallNotAnsweredMaxAgeOnPelsoInSeconds", "1"}, [](const Account& a) { return a.incomingCallNotAnsweredMaxAgeOnPelsoInSeconds; }, 10},
        {{"pelsoHostPrefixLength", "2"}, [](const Account& a) { return a.pelsoHostPrefixBitLength; }, 8},
        {{"ciscoPauseBetweenActiveServerSelectionCycles", "-1"}, [](const Account& a) { return a.ciscoPauseBetweenActiveServerSelectionCycles; }, 0},
        {{"pelsoTransportErrorTimeout", "99999999999"}, [](const Account& a) { return a.pelsoTransportErrorTimeout; }, 99999999999},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.kv.key) + "=" + std::string(c.kv.value));
        // The account is a temporary that lives to the end of the statement, long enough for the
        // field to be read from it.
        EXPECT_EQ(c.field(make({c.kv})), c.expected);
    }
}

TEST_F(AccountFixture, PortRangeNeedsRoomForAPair) {
    // Both ends go back to their defaults together. Resetting one alone could leave a range that
    // is mixed from two sources.
    const Account tooNarrow = make({{"rtpPortRangeStart", "20000"}, {"rtpPortRangeEnd", "20001"}});
    EXPECT_EQ(tooNarrow.rtpPortRangeStart, 10000);
    EXPECT_EQ(tooNarrow.rtpPortRangeEnd, 65530);
    // The end must be at least 2 above the start: 20000 to 20002 is the narrowest range taken
    // here, and 20001 as the end was refused above.
    const Account enough = make({{"rtpPortRangeStart", "20000"}, {"rtpPortRangeEnd", "20002"}});
    EXPECT_EQ(enough.rtpPortRangeStart, 20000);
    EXPECT_EQ(enough.rtpPortRangeEnd, 20002);
}

TEST_F(AccountFixture, DerivedTextsFollowTheTransport) {
    // Secure transport changes the default scheme for dialed numbers. The match is exact, so "TLS"
    // still gives sip, and a scheme set in the document wins over the derived one.
    EXPECT_EQ(s(make({{"transport", "tls"}}).uriSchemeForNumbers), "sips");
    EXPECT_EQ(s(make({{"transport", "TLS"}}).uriSchemeForNumbers), "sip");
    EXPECT_EQ(s(make({{"transport", "tls"}, {"uriSchemeForNumbers", "tel"}}).uriSchemeForNumbers), "tel");
    // A proxy transport that is not set follows the account's.
    EXPECT_EQ(s(make({{"transport", "tcp"}}).outboundProxy_transport), "tcp");

    // The relay takes the proxy's transport only while the proxy is enabled. In the next line it
    // is off, so the account's own udp counts, and the relay uses tcp for that.
    EXPECT_EQ(s(make({{"outboundProxy_enabled", "1"}, {"outboundProxy_transport", "tls"}, {"transport", "udp"}}).relayTransport), "tls");
    EXPECT_EQ(s(make({{"outboundProxy_enabled", "0"}, {"outboundProxy_transport", "tls"}, {"transport", "udp"}}).relayTransport), "tcp");
    EXPECT_EQ(s(make({{"transport", "tls+sip:"}}).relayTransport), "tls");
    // The https prefix is removed in any case, while an http one stays part of the text.
    EXPECT_EQ(s(make({{"pelsoRegServer", "HTTPS://reg.example/x"}}).pelsoRegServer), "reg.example/x");
    EXPECT_EQ(s(make({{"pelsoRegServer", "http://reg.example"}}).pelsoRegServer), "http://reg.example");
}

TEST_F(AccountFixture, IncomingCallModeAndTheLocalRelay) {
    // The preference is the fallback for accounts whose own mode is not recognized, and it is set
    // to something other than the modes tested so that its use shows.
    keys.icm.setStringValue("keepAwake");
    EXPECT_EQ(make({{"icm", "auto"}}).icm.value, 2);
    // With a capital letter the mode is unknown, so the result is the preference's 3 and not push,
    // which is 1.
    EXPECT_EQ(make({{"icm", "Push"}}).icm.value, 3);
    EXPECT_EQ(make({{"icm", "push"}}).icm.value, 1);

    // A local relay must not be reached through a remote address. The relay host and the
    // registration server are cleared, while the tunnel host is a loopback address and stays with
    // its port.
    const Account remote = make({{"icm", "localPush"}, {"pelsoHost", "10.0.0.1"}, {"pelsoTunnelHost", "127.0.0.1:4000"},
                                 {"pelsoRegServer", "relay.example"}});
    EXPECT_EQ(s(remote.pelsoHost), "");
    EXPECT_EQ(s(remote.pelsoTunnelHost), "127.0.0.1:4000");
    EXPECT_EQ(s(remote.pelsoRegServer), "");
    EXPECT_EQ(s(make({{"icm", "localPush"}, {"pelsoHost", "127.0.0.1"}}).pelsoHost), "127.0.0.1");
    // A loopback relay host makes a push account local: its remote tunnel host goes.
    EXPECT_EQ(s(make({{"icm", "push"}, {"pelsoHost", "[::1]"}, {"pelsoTunnelHost", "t.example"}}).pelsoTunnelHost), "");
    // The counterpart: with a remote relay host a push account keeps its remote tunnel host.
    EXPECT_EQ(s(make({{"icm", "push"}, {"pelsoHost", "relay.example"}, {"pelsoTunnelHost", "t.example"}}).pelsoTunnelHost),
              "t.example");
}

TEST_F(AccountFixture, RegistrationStateIsRememberedWithGruu) {
    // useGruu overrides an explicit 0. The next line has the same 0 without it, to show that the 0
    // is otherwise respected.
    EXPECT_TRUE(make({{"rememberRegistrationState", "0"}, {"useGruu", "1"}}).rememberRegistrationState);
    EXPECT_FALSE(make({{"rememberRegistrationState", "0"}}).rememberRegistrationState);
}

TEST_F(AccountFixture, EnumerationsAndForwarding) {
    using D = Account::DiversionHeaderToDisplayType;
    EXPECT_EQ(make({{"diversionHeaderToDisplay", "first"}}).diversionHeaderToDisplay, D::First);
    // An unknown name falls back to Latest without an error.
    EXPECT_EQ(make({{"diversionHeaderToDisplay", "oldest"}}).diversionHeaderToDisplay, D::Latest);
    EXPECT_EQ(make({{"presenceMethod", "p2p"}}).presenceMethod, 2);
    // The names are compared with their case: "Publish" gives the same 0 as a method that is not
    // known, and "BSFT" below is not recognized either.
    EXPECT_EQ(make({{"presenceMethod", "Publish"}}).presenceMethod, 0);
    EXPECT_EQ(make({{"siplibInterop", "cisco"}}).siplibInterop, 1);
    EXPECT_TRUE(make({{"xcapRlsVariant", "rcs"}}).xcapRlsVariant);
    EXPECT_FALSE(make({{"extProvType", "BSFT"}}).extProvType);

    // One text of each sort: a number with separators, a SIP URI, and a word that is neither.
    const Account f = make({{"forwardingNumber", " +43 (1) 234-56 "}, {"forwardingBusyNumber", "sip:bob@example.com"},
                            {"forwardingNoAnswerNumber", "voicemail"}});
    EXPECT_EQ(f.forwardingNumber.kind, krel::generic_peer_address::phone_number);
    // Spaces, brackets and hyphens are taken out of a number and the leading plus stays.
    EXPECT_EQ(s(f.forwardingNumber.text), "+43123456");
    EXPECT_EQ(f.forwardingBusyNumber.kind, krel::generic_peer_address::uri);
    // A word that is not a number is treated as an address, not dropped. Only a missing text gives
    // the kind none.
    EXPECT_EQ(f.forwardingNoAnswerNumber.kind, krel::generic_peer_address::uri);
    EXPECT_EQ(make({}).forwardingNumber.kind, krel::generic_peer_address::none);

    const Account m = make({{"acceptedMessageContentTypes", "text/plain, application/im-iscomposing+xml"}});
    ASSERT_EQ(m.acceptedMessageContentTypes.size(), 2);
    EXPECT_EQ(s(m.acceptedMessageContentTypes[1]), "application/im-iscomposing+xml");
}

TEST_F(AccountFixture, HeaderRulesComeInTheirOrder) {
    const Account a = make({{"nortelProxyRequire", "1"}, {"includeAcceptLanguage", "1"}},
                           "<headers><header method=\"REGISTER\" name=\"X-Site\" value=\"7\"/></headers>");
    // The rules derived from switches come first and those of the document after them, so the
    // positions checked below are fixed.
    ASSERT_EQ(a.customHeaderRules.size(), 3);
    EXPECT_EQ(s(a.customHeaderRules[0].value), "com.nortelnetworks.firewall");
    EXPECT_EQ(s(a.customHeaderRules[1].name), "Accept-Language");
    EXPECT_EQ(s(a.customHeaderRules[1].value), "de-AT");
    EXPECT_EQ(s(a.customHeaderRules[2].method), "REGISTER");

    // Without a language tag the switch alone adds no rule, which avoids sending an
    // Accept-Language header with an empty value.
    environment.languageTag = krel::string();
    EXPECT_EQ(make({{"includeAcceptLanguage", "1"}}).customHeaderRules.size(), 0);
}

TEST_F(AccountFixture, WebServicesOfTheCallThroughAndCallbackAreReadOnlyWhenEnabled) {
    // The URLs are there but the enabling keys are not, so neither service may become active.
    const Account off = make({{"cth_ws_Url", "https://c.example"}, {"wcb_Url", "https://w.example"}});
    EXPECT_FALSE(off.cth_ws_.active());
    EXPECT_FALSE(off.wcb_.active());
    const Account on = make({{"cth_ws_enabled", "1"}, {"cth_ws_Url", "https://c.example"}, {"cth_dialString", "123"},
                             {"wcb_enabled", "1"}, {"wcb_Url", "https://w.example"}});
    EXPECT_TRUE(on.cth_ws_.active());
    // The document gives no timeout, so this is the default for the service.
    EXPECT_EQ(on.cth_ws_.timeout, 10u);
    EXPECT_TRUE(on.wcb_.active());
}

TEST_F(AccountFixture, PreferenceSnapshot) {
    // Two spellings share level 2, and a text that is not known gives 3, as the empty one does.
    EXPECT_EQ(Registrator::zrtpSecurityLevel("ultra"), 2);
    EXPECT_EQ(Registrator::zrtpSecurityLevel("ultrahigh"), 2);
    EXPECT_EQ(Registrator::zrtpSecurityLevel("custom"), 3);
    EXPECT_EQ(Registrator::zrtpSecurityLevel(""), 3);
    EXPECT_TRUE(Registrator::preferenceBoolean("ON"));
    // Preferences have their own notion of a boolean: "ON" counts and "true" does not.
    EXPECT_FALSE(Registrator::preferenceBoolean("true"));

    keys.zrtpMaxRetransmissionCount.setStringValue("ten");
    keys.zrtpAcceptableSecurityLevel.setStringValue("high");
    keys.icm.setStringValue("localPush");
    const Account a = make({});
    EXPECT_EQ(s(a.preferences.instSalt), "salt");
    EXPECT_EQ(a.preferences.icm.value, 4);
    EXPECT_EQ(a.preferences.zrtpAcceptableSecurityLevel, 1);
    // A preference that is not a number reads as 0.
    EXPECT_EQ(a.preferences.zrtpMaxRetransmissionCount, 0);

    const Account b = make({});
    // Two records made from unchanged preferences compare equal.
    EXPECT_TRUE(a.preferences == b.preferences);
    keys.dtlsDisabledCipherSuites.setStringValue("TLS_RSA_WITH_NULL_SHA");
    // The first record still holds the values from when it was made. If it read the preferences
    // live, both sides would show the new list and be equal.
    EXPECT_FALSE(a.preferences == make({}).preferences);
}

// Documents from provisioning: bad ports, line breaks in header values and an out-of-range
// sequence number give defaults, never a header line of their own, and the document is kept whole.
TEST_F(AccountFixture, HostileDocumentsGiveDefaultsAndLoseNothing) {
    // One bad value for each sort of field: ports out of range, line breaks in header texts,
    // numbers too large for 32 bits, and a header name with a line break.
    const std::string text = documentText(
        {{"username", "alice"}, {"host", "sip.example:99999"}, {"listeningPort", "70000"}, {"rtpPortRangeEnd", "-1"},
         {"userCallerId", "+431234567\r\nX-Injected: 1"}, {"userDisplayName", "Alice\nVia: x"},
         {"userCallerIdMethod", "pai"}, {"expiresRefreshFactor", "99999999999"}},
        "<sipRegistrationState><rinstance>r1</rinstance><callId>c1</callId><seqNo>99999999999</seqNo>"
        "<Contact-List/></sipRegistrationState>"
        "<headers><header method=\"*\" name=\"X-A&#10;Y\" value=\"v\"/></headers>");
    // Built directly, not with make(), so that exactly this text is what the record is later
    // compared with.
    const Account a(parse(text), keys, environment);
    EXPECT_EQ(s(a.host.host), "sip.example");
    // Just the port is given up, not the host in front of it. Port 0 means none was set, and so
    // DomainPort is empty further down.
    EXPECT_EQ(a.host.port, 0);
    // The field stays a text, so the refused port turns into "0" and not into an empty one, which
    // would have a meaning of its own for the local port.
    EXPECT_EQ(s(a.listeningPort), "0");
    EXPECT_EQ(a.rtpPortRangeEnd, 65530);
    // A caller ID with a line break is dropped whole. Keeping the part before the break would send
    // an identity nobody configured.
    EXPECT_EQ(s(a.userCallerId), "");
    EXPECT_EQ(s(a.userDisplayName), "");
    EXPECT_EQ(a.expiresRefreshFactor, 100);
    EXPECT_TRUE(a.customHeaderRules.empty());
    const krel::xml::tree* seqNo = a.document().find_node("sipRegistrationState", "seqNo");
    // ASSERT, because the pointer is used in the next line.
    ASSERT_NE(seqNo, nullptr);
    // The document keeps the number as it was written, although it is too large for the field it
    // belongs to.
    EXPECT_EQ(s(seqNo->data), "99999999999");

    const auto settings = a.createSipSettings();
    // The method asks for an asserted identity, but with the caller ID emptied there is nothing to
    // send.
    EXPECT_EQ(s(settings->sip.Optional_.AssertedIdentity), "");
    EXPECT_EQ(s(settings->sip.Optional_.UserDisplayName), "");
    EXPECT_EQ(settings->sip.Optional_.TransportLayer_.LocalAddress.port, 0);
    EXPECT_EQ(s(settings->sip.Optional_.DomainPort), "");
    // The SIP layer's own registration state is left at its initial record.
    EXPECT_EQ(s(settings->sip.Optional_.RegistrationState_.SeqNo), "1");
}

// White space around the port is removed first, so a text of spaces counts as empty and not as
// replaced. Empty stays empty, because it stands for a port still to be chosen.
TEST(AccountListeningPort, NormalizeKeepsEmptyAndPortsAndReplacesTheRest) {
    struct Case {
        const char* in;
        const char* out;
        bool replaced;
    } cases[] = {{"", "", false}, {" 5060 ", "5060", false}, {"0", "0", false}, {"65535", "65535", false},
                 {"65536", "0", true}, {"abc", "0", true}, {"-1", "0", true}, {"  ", "", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        krel::string text(c.in);
        // The text is changed in place, and the result tells whether a bad value had to be
        // replaced by "0".
        EXPECT_EQ(Account::normalizeListeningPort(text, 0), c.replaced);
        EXPECT_EQ(s(text), c.out);
    }
}

// ---- SIP settings ----

TEST_F(AccountFixture, IdentityAndRoutes) {
    // Host and proxy are the same address here, port included, and a single route entry is
    // expected.
    const auto plain = make({{"username", "alice"}, {"password", "pw"}, {"host", "sip.example:5070"},
                             {"proxy", "sip.example:5070"}})
                           .createSipSettings();
    EXPECT_EQ(s(plain->sip.AccountId), "acc1");
    EXPECT_EQ(s(plain->sip.UserName), "alice");
    // Without authUsername the user name also serves for authentication. The second account below
    // sets one, and it wins.
    EXPECT_EQ(s(plain->sip.ProxyUserName), "alice");
    EXPECT_EQ(s(plain->sip.ProxyPassword), "pw");
    EXPECT_EQ(s(plain->sip.Domain), "sip.example:5070");
    EXPECT_EQ(s(plain->sip.Optional_.DomainPort), "5070");
    ASSERT_EQ(plain->sip.RouteSet.nodes.size(), 1);
    const auto onlyEntry = Sip::RouteSet::read(plain->sip.RouteSet, 0);
    EXPECT_EQ(s(onlyEntry.address.host), "sip.example");
    EXPECT_TRUE(onlyEntry.looseRouting);
    EXPECT_FALSE(onlyEntry.outboundProxy);

    // An outbound proxy together with a proxy gives two hops, each with a transport of its own.
    const auto both = make({{"username", "alice"}, {"authUsername", "a1"}, {"host", "sip.example"},
                            {"proxy", "proxy.example"}, {"transport", "tcp"}, {"outboundProxy_enabled", "1"},
                            {"outboundProxy_host", "obp.example:5061"}, {"outboundProxy_transport", "tls"}})
                          .createSipSettings();
    EXPECT_EQ(s(both->sip.ProxyUserName), "a1");
    ASSERT_EQ(both->sip.RouteSet.nodes.size(), 2);
    const auto first = Sip::RouteSet::read(both->sip.RouteSet, 0);
    const auto second = Sip::RouteSet::read(both->sip.RouteSet, 1);
    // The outbound proxy must come first, as the route set is followed in its order.
    EXPECT_TRUE(first.outboundProxy);
    EXPECT_EQ(s(first.address.host), "obp.example");
    EXPECT_EQ(s(first.transport), "tls");
    EXPECT_FALSE(second.outboundProxy);
    EXPECT_EQ(s(second.address.host), "proxy.example");
    // The second hop takes the account's transport, not that of the outbound proxy.
    EXPECT_EQ(s(second.transport), "tcp");

    EXPECT_EQ(make({}).createSipSettings()->sip.RouteSet.nodes.size(), 0);
}

TEST_F(AccountFixture, ContactParametersOfTypicalAccounts) {
    const auto plain = make({{"username", "a"}}).createSipSettings();
    EXPECT_TRUE(plain->contactParameters.empty());

    // Each key here switches on one or more contact parameters, while the plain account above must
    // have none.
    const auto features = make({{"videoCodecOrder3G", "99"}, {"useGruu", "1"}, {"ciscoModelId", "7970"},
                                {"xcapRlsVariant", "rcs"}, {"gruuRegId", "2"}})
                              .createSipSettings();
    // Looked up by name, with a null pointer for a parameter that is absent, so the check comes
    // before the first use.
    ASSERT_NE(features->contactParameter("sip.video"), nullptr);
    EXPECT_EQ(s(*features->contactParameter("sip.video")), "TRUE");
    // Built from the device identity in the fixture. Two digits are overwritten to make it a
    // version 4 UUID: the 13th, c, becomes 4 and the 17th, 0, becomes 8.
    EXPECT_EQ(s(*features->contactParameter("sip.instance")), "<urn:uuid:01234567-89ab-4def-8123-456789abcdef>");
    EXPECT_EQ(s(*features->contactParameter("u.sip!model.ccm.cisco.com")), "7970");
    // The colons are percent-encoded because the value travels inside a Contact header parameter.
    EXPECT_TRUE(s(*features->contactParameter("g.3gpp.icsi-ref")).starts_with("urn%3Aurn-7%3A3gpp-service.ims.icsi.oma.cpm.msg,"));
    EXPECT_TRUE(s(*features->contactParameter("g.3gpp.iari-ref")).ends_with("iari.rcse.dp"));
    EXPECT_EQ(s(features->gruu.first), "2");

    const auto given = make({{"useGruu", "1"}, {"gruuUuid", "not-a-uuid"}}).createSipSettings();
    // A configured UUID is used as it is, without a check of its form.
    EXPECT_EQ(s(*given->contactParameter("sip.instance")), "<urn:uuid:not-a-uuid>");
}

TEST(AccountInstanceUuid, FormatsVersionFourFromTheIdentity) {
    // The 13th character becomes 4. The 17th is replaced too, and the rows fit 8 plus the low two
    // bits of its character code: A is 0x41 and gives 9, 0 gives 8 and 3 gives B. Text after the
    // 32nd character is ignored, and a short identity leaves its groups short or empty while the
    // hyphens and the 4 remain.
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"0123456789ABCDEFA123456789ABCDEF", "01234567-89AB-4DEF-9123-456789ABCDEF"},
        {"0123456789ABCDEF0123456789ABCDEF", "01234567-89AB-4DEF-8123-456789ABCDEF"},
        {"0123456789ABCDEF3123456789ABCDEFtrailing", "01234567-89AB-4DEF-B123-456789ABCDEF"},
        {"0123", "0123--4--"},
        {"", "--4--"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(s(Registrator::formatInstanceUuid(c.in)), c.out) << c.in;
}

TEST_F(AccountFixture, CallerIdentityByMethod) {
    // All accounts here differ just in caller ID, method and transport, so the three arguments
    // explain each expected header.
    const auto build = [this](const char* callerId, const char* method, const char* transport) {
        return make({{"username", "alice"}, {"host", "sip.example"}, {"userDisplayName", "Alice"},
                     {"userCallerId", callerId}, {"userCallerIdMethod", method}, {"transport", transport}})
            .createSipSettings();
    };
    // Seven digits are too short for a tel URI: the written Contact with privacy and screen.
    auto rpid = build("1234567", "rpid", "udp");
    // The name comes from userDisplayName and the domain from the host, neither being part of the
    // caller ID.
    EXPECT_EQ(s(rpid->sip.Optional_.RemotePartyId), "\"Alice\" <sip:1234567@sip.example>;privacy=off;screen=no");
    // A tel identity goes into Remote-Party-ID as the Contact too, its user the number.
    rpid = build("tel:+4312345", "rpid", "tls");
    EXPECT_EQ(s(rpid->sip.Optional_.RemotePartyId), "\"Alice\" <sips:+4312345@sip.example>;privacy=off;screen=no");
    // A SIP URI is taken as it is.
    rpid = build("sip:boss@corp.example", "rpid", "udp");
    EXPECT_EQ(s(rpid->sip.Optional_.RemotePartyId), "sip:boss@corp.example");

    // The same seven digits as above, but the plus makes them a number, so they become a tel URI.
    // Without a plus, eight digits are enough, as the next line shows.
    EXPECT_EQ(s(build("+1234567", "pai", "udp")->sip.Optional_.AssertedIdentity), "tel:+1234567");
    EXPECT_EQ(s(build("12345678", "ppi", "udp")->sip.Optional_.PreferredIdentity), "tel:12345678");
    // A word cannot be a number, so it is written as a SIP address in the account's domain.
    EXPECT_EQ(s(build("desk", "ppi", "udp")->sip.Optional_.PreferredIdentity), "\"Alice\" <sip:desk@sip.example>");
    // Without a method the identity goes into the user part of the call's From and no extra
    // identity header is set.
    const auto from = build("tel:+4399", "", "udp");
    EXPECT_EQ(s(from->sip.Optional_.InviteUserName), "+4399");
    EXPECT_EQ(s(from->sip.Optional_.AssertedIdentity), "");
}

TEST_F(AccountFixture, StaticContactLocalPortAndStun) {
    // A static contact without an address gets a placeholder host and port. The test does not fix
    // the host, just that there is one.
    const auto placeholder = make({{"contactIP", "static"}}).createSipSettings();
    EXPECT_FALSE(s(placeholder->sip.Optional_.PreferredContact_.Host).empty());
    EXPECT_EQ(s(placeholder->sip.Optional_.PreferredContact_.Port), "7777");
    const auto forced = make({{"contactIP", "static"}, {"forcedContact", "203.0.113.7"}}).createSipSettings();
    EXPECT_EQ(s(forced->sip.Optional_.PreferredContact_.Host), "203.0.113.7");
    // A forced contact without a port leaves the port empty, and the placeholder's 7777 must not
    // slip in.
    EXPECT_EQ(s(forced->sip.Optional_.PreferredContact_.Port), "");

    EXPECT_EQ(make({{"listeningPort", "5062"}}).createSipSettings()->sip.Optional_.TransportLayer_.LocalAddress.port, 5062);
    EXPECT_EQ(make({{"listeningPort", "x"}}).createSipSettings()->sip.Optional_.TransportLayer_.LocalAddress.port, 0);
    // Empty listening port, UDP and a mode other than off: the port comes from selector and salt.
    const auto derived = make({{"icm", "push"}, {"selector", "sel"}}).createSipSettings();
    // With the fixture's day 5 this is (1055 + 5) % 8192 + 1024 = 2084, the same formula the loop
    // below checks for each day.
    EXPECT_EQ(derived->sip.Optional_.TransportLayer_.LocalAddress.port, 2084);
    // An empty selector still gives a port, just a different one.
    EXPECT_EQ(make({{"icm", "push"}}).createSipSettings()->sip.Optional_.TransportLayer_.LocalAddress.port, 8597);
    // A listening port that is set, a stream transport or an account without a mode leaves the
    // derivation unused, and 0 lets the system choose the port.
    EXPECT_EQ(make({{"icm", "push"}, {"transport", "tcp"}}).createSipSettings()->sip.Optional_.TransportLayer_.LocalAddress.port, 0);
    EXPECT_EQ(make({{"selector", "sel"}}).createSipSettings()->sip.Optional_.TransportLayer_.LocalAddress.port, 0);

    // Another day, another port: the day's difference, within 1024 to 9215.
    for (std::int32_t day = 1; day <= 31; ++day) {
        // Set before make(), since the account takes the environment as it is when it is built.
        environment.utcDayOfMonth = day;
        const std::uint16_t port = make({{"icm", "push"}, {"selector", "sel"}}).localSipPortFromSelector("salt");
        // The remainder keeps the sum within 0 to 8191, and adding 1024 lifts it above the
        // privileged ports. For days 1 to 31 it does not wrap, so neighbouring days get
        // neighbouring ports.
        EXPECT_EQ(port, (1055 + day) % 8192 + 1024);
    }

    const auto external = make({{"contactIP", "external"}, {"STUN", "stun.example"}, {"STUNUsername", "u"},
                                {"STUNPassword", "p"}})
                              .createSipSettings();
    EXPECT_TRUE(external->sip.Optional_.UseGlobalContact);
    EXPECT_EQ(s(external->sip.Optional_.TransportLayer_.Stun_.ServerAddress.host), "stun.example");
    // The standard STUN port, used as the document gives none.
    EXPECT_EQ(external->sip.Optional_.TransportLayer_.Stun_.ServerAddress.port, 3478);
    EXPECT_EQ(s(external->stunUsername), "u");
    const auto noStun = make({{"STUN", "stun.example"}}).createSipSettings();
    // The server is configured but the contact is not external, so it is left out of the settings.
    EXPECT_TRUE(noStun->sip.Optional_.TransportLayer_.Stun_.ServerAddress.host.empty());
}

TEST_F(AccountFixture, SwitchesRulesAndServersAreCopied) {
    const auto b = make({{"expires", "600"}, {"expiresRefreshFactor", "80"}, {"usernameMatchingSpec", "prefix : 4"},
                         {"escapeHash", "1"}, {"siplibInterop", "ims"}, {"presenceMethod", "publish"},
                         {"additionalResponseCodesForCalledPartyBusy", "600,486"}, {"knownAddresses", "10.0.0.1, ::1"},
                         {"ciscoPauseBetweenActiveServerSelectionCycles", "2500"}, {"msrp_host", "msrp.example"},
                         {"username", "alice"}, {"password", "pw"}, {"msrpUsesTcp", "1"}, {"allowToHeaderMismatch", "0"},
                         {"remoteContact", "from,pai"}, {"imssms_nationalLanguageIdentifier", "77"}},
                        "<ciscoRedundantRouteSets><s><r host=\"b1.example\" transport=\"udp\"/></s></ciscoRedundantRouteSets>")
                       .createSipSettings();
    // A reference into the settings object, so b has to stay alive for as long as o is used.
    const Sip::Settings::Optional& o = b->sip.Optional_;
    EXPECT_EQ(s(o.PreferredRegistrationExpires), "600");
    // Subscriptions have their own period and keep it when the registration's is changed.
    EXPECT_EQ(s(o.PreferredSubscriptionExpires), "300");
    EXPECT_EQ(o.RegistrationRefreshFactorInPercents, 80);
    // The rule is written as a kind and a length with a colon between them, and spaces around the
    // colon do no harm.
    EXPECT_EQ(o.UserNameMatchingSpec, Sip::MatchingRule(Sip::MatchingRule::Kind::prefix, 4));
    // The meaning is reversed between the two layers: escapeHash on means that the hash may not go
    // out unescaped.
    EXPECT_FALSE(o.TransportLayer_.MessageFormatIsUserUnreservedOverrideHash);
    EXPECT_EQ(o.InteropVariant_, Sip::InteropVariant::IpMultimediaSubsystem);
    EXPECT_EQ(o.PresenceMode_, Sip::PresenceMode::Publish);
    ASSERT_EQ(o.AdditionalResponseCodes_.CalledPartyBusy.size(), 2);
    // Sorted as a set on the way, so 486 comes first although the document lists it last.
    EXPECT_EQ(s(o.AdditionalResponseCodes_.CalledPartyBusy[0]), "486");
    EXPECT_FALSE(b->knownAddresses.empty());
    EXPECT_EQ(o.Cisco_.PauseBetweenActiveServerSelectionCyclesInMilliseconds, 2500);
    // Not set in the document, so it must keep its default and not follow the active servers'
    // pause above.
    EXPECT_EQ(o.Cisco_.PauseBetweenStandbyServerSelectionCyclesInMilliseconds, 30000);
    ASSERT_EQ(o.Cisco_.RedundantRouteSets.size(), 1);
    EXPECT_EQ(s(Sip::RouteSet::host(o.Cisco_.RedundantRouteSets[0], 0)), "b1.example");
    // Checked before it is dereferenced below, as the servers are present only when there is
    // something to hold.
    ASSERT_TRUE(b->msrpServers);
    // The document names no MSRP user, so the account's own is used.
    EXPECT_EQ(s((*b->msrpServers)[0].username), "alice");
    // Reversed as well: msrpUsesTcp on turns notTcp off.
    EXPECT_FALSE((*b->msrpServers)[0].notTcp);
    EXPECT_FALSE(o.EnableToHeaderMismatch);
    EXPECT_EQ(o.RemoteContactForIncomingCall[0], Sip::IdentitySource::From);
    // The code 77 is not a known language, so the field says so instead of carrying the raw
    // number.
    EXPECT_EQ(o.ShortMessageService_.NationalLanguageIdentifier_, Sip::NationalLanguageIdentifier::Unspecified);
    EXPECT_EQ(s(o.TransportLayer_.UserAgent), "Softphone/1.0");

    // An unknown matching rule keeps the SIP layer's default.
    EXPECT_EQ(make({{"usernameMatchingSpec", "fuzzy"}}).createSipSettings()->sip.Optional_.UserNameMatchingSpec,
              Sip::Settings().Optional_.UserNameMatchingSpec);
}

TEST_F(AccountFixture, TheDumpShowsNoSecret) {
    // Two secrets that appear nowhere else in the document, so finding either in the dump can only
    // mean that it was written out.
    const auto b = make({{"username", "alice"}, {"password", "hunter2-secret"}, {"msrp_host", "m.example"},
                         {"contactIP", "external"}, {"STUN", "s.example"}, {"STUNPassword", "stun-secret"}})
                       .createSipSettings();
    const std::string text = s(krel::xml::to_string(b->dump()));
    EXPECT_EQ(text.find("hunter2-secret"), std::string::npos) << text;
    EXPECT_EQ(text.find("stun-secret"), std::string::npos) << text;
    // The server names must be there. Without these two checks an empty dump would pass as well.
    EXPECT_NE(text.find("m.example"), std::string::npos) << text;
    EXPECT_NE(text.find("s.example"), std::string::npos) << text;
}

// ---- Relay address ----

TEST(AccountRelayAddress, TransportLocalityAndAddress) {
    namespace R = Registrator::Relay;
    EXPECT_EQ(s(R::transportFor("tls+sip:")), "tls");
    // Transport names are compared with their case, and one that is not recognized falls back to
    // tcp.
    EXPECT_EQ(s(R::transportFor("TLS")), "tcp");
    // In mode 1 the address decides: the whole 127 range counts as local, and so does the IPv6
    // loopback with a port.
    EXPECT_TRUE(R::usesLocalRelay(Rurezizer::IncomingCallsMode{1}, "127.0.0.2"));
    EXPECT_TRUE(R::usesLocalRelay(Rurezizer::IncomingCallsMode{1}, "[::1]:4000"));
    EXPECT_FALSE(R::usesLocalRelay(Rurezizer::IncomingCallsMode{1}, "10.0.0.1"));
    // The name is not resolved, so only a literal loopback address makes the relay local.
    EXPECT_FALSE(R::usesLocalRelay(Rurezizer::IncomingCallsMode{1}, "localhost"));
    EXPECT_FALSE(R::usesLocalRelay(Rurezizer::IncomingCallsMode{2}, "127.0.0.1"));
    // Mode 4 is local whatever the host says, while mode 2 above is not local even with a loopback
    // address.
    EXPECT_TRUE(R::usesLocalRelay(Rurezizer::IncomingCallsMode{4}, "relay.example"));

    // A prefix makes a host under the default domain. With tls the port is moved up by 20000, so
    // 4998 becomes 24998.
    const auto prefixed = R::address(false, "a3", "", "", "tls", "4998");
    EXPECT_EQ(s(prefixed.host), "s-a3." + std::string(R::defaultHost));
    EXPECT_EQ(prefixed.port, 24998);
    // A port written with the host is taken as it is. The shift for tls does not apply to it, as
    // the same result for tcp shows.
    EXPECT_EQ(R::address(false, "", "relay.example:5000", "", "tls", "").port, 5000);
    EXPECT_EQ(R::address(false, "", "relay.example:5000", "", "tcp", "").port, 5000);
    EXPECT_EQ(s(R::address(false, "", "", "fallback.example", "udp", "").host), "fallback.example");
    // 4998 is the port when none is given and the transport is not tls.
    EXPECT_EQ(R::address(false, "", "", "fallback.example", "udp", "").port, 4998);
    const auto local = R::address(true, "ignored", "", "x.example", "tls", "6000");
    // For a local relay the prefix and the fallback host are ignored and the address is 127.0.0.1.
    // Its port comes from the last argument without the tls shift.
    EXPECT_EQ(local.ipv4, 0x7F000001u);
    EXPECT_EQ(local.port, 6000);
    // An unreadable port gives 0 here and not the usual default.
    EXPECT_EQ(R::address(true, "", "", "", "udp", "many").port, 0);
}

// ---- Enabled and disabled name lists ----

TEST(AccountNameLists, EnabledFirstInTheirOrderTheRestKeepTheirs) {
    using Rurezizer::Account::applyLists;
    using Rurezizer::Account::makeEntry;
    using Entry = Rurezizer::Account::NamedEntry<krel::string>;
    // Builds a new list for each row, since applyLists reorders it and changes the states.
    const auto list = [] {
        krel::array<Entry> l;
        l.push_back(makeEntry(krel::string("A"), true));
        l.push_back(makeEntry(krel::string("B"), true));
        l.push_back(makeEntry(krel::string("C"), false));
        return l;
    };
    // Each entry becomes its name with + or - for its state, so one text comparison covers order
    // and states.
    const auto text = [](const krel::array<Entry>& l) {
        std::string out;
        for (const Entry& e : l)
            out += s(e.name) + (e.state ? "+" : "-") + " ";
        return out;
    };
    // The names in the enabled list come first, in its order, and the others follow in theirs.
    // Unknown names are ignored, a name in both lists ends up enabled, and one listed twice as
    // enabled appears twice. Entries in neither list have their default state.
    struct Case {
        const char* enabled;
        const char* disabled;
        const char* expected;
    } cases[] = {
        {"C, A", "B", "C+ A+ B- "},
        {"", "", "A+ B+ C- "},
        {"X, Y", "", "A+ B+ C- "},
        {"B", "B", "B+ A+ C- "},
        {" C ,C", "A", "C+ C+ A- B+ "},
        {",", "A,", "A- B+ C- "},
    };
    for (const Case& c : cases) {
        auto l = list();
        // B is on by default. If the old state leaked through, the rows that do not name it would
        // show "B-".
        l[1].state = false; // a state from before: reset to the default
        applyLists(c.enabled, c.disabled, l);
        EXPECT_EQ(text(l), c.expected) << c.enabled << " / " << c.disabled;
    }

    // The shared-text instance behaves the same.
    krel::array<Rurezizer::Account::NamedEntry<krel::stable_array<char>>> shared;
    shared.push_back(makeEntry(krel::stable_array<char>("x"), false));
    shared.push_back(makeEntry(krel::stable_array<char>("y"), true));
    applyLists("x", "y", shared);
    EXPECT_EQ(s(shared[0].name), "x");
    EXPECT_TRUE(shared[0].state);
    EXPECT_FALSE(shared[1].state);

    krel::array<krel::string> names;
    for (const char* n : {"a", "b", "a", "c"})
        names.push_back(krel::string(n));
    // Removes each occurrence and returns how many there were. The remaining names keep their
    // order.
    EXPECT_EQ(Rurezizer::Account::removeName(names, "a"), 2);
    ASSERT_EQ(names.size(), 2);
    EXPECT_EQ(s(names[0]), "b");
    EXPECT_EQ(s(names[1]), "c");
}

} // namespace
