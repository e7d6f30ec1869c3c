// The account dump and comparison, number rewriting with an account's own rules, and the account
// summary.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_seed_support.h"
#include "preference_keys_test_support.h"
#include "private_home_test_support.h"
#include "sdk_test_support.h"
#include "shared/Modules/LibTessaraModule.h"
#include "shared/NetworkStatusService.h"
#include "shared/NumberRewriting/ContextFactoryService.h"
#include "shared/NumberRewriting/NumberRewriter.h"
#include "shared/SdkServiceHolder.h"
#include "shared/Telephony/TelephonyService.h"
#include "shared/PreferenceKeys/LibtessaraSharedKeys.h"
#include "shared/Registrator/Account.h"
#include "shared/Registrator/AccountInfo.h"

namespace {

using Registrator::Account;
using Registrator::CurrentPreferences;

std::string s(krel::string_ref text) { return std::string(text.data(), static_cast<std::size_t>(text.size())); }
std::string s(const krel::string& text) { return s(text.view()); }

krel::xml::tree parse(const std::string& text) {
    krel::xml::tree doc;
    EXPECT_TRUE(doc.parse_keeping_leaf_text(krel::string_ref(text))) << text;
    return doc;
}

// Builds accounts from short XML fragments against one in-memory preference set. GoogleTest makes
// a new fixture for each test, so a preference changed in one test does not reach the next.
class AccountFacts : public ::testing::Test {
protected:
    // The root attributes are pasted in directly after the tag name, so the argument must begin
    // with a blank; inner is the XML of the account's keys.
    Account make(const std::string& inner, const std::string& rootAttributes = " id=\"acc1\"") {
        const std::string text = "<account" + rootAttributes + ">" + inner + "</account>";
        record_fuzz_seed("account_record_fuzz", text);
        return Account(parse(text), keys);
    }

    // Declared before keys, which is built from it: members are initialised in this order and
    // destroyed in reverse.
    prefs_test::MemoryContainer ring;
    Rurezizer::PreferenceKeys::LibtessaraSharedKeys keys{ring, {}};
};

// Gives the value of the first field with this name. The marker "<absent>" keeps a field that was
// not written apart from one written empty.
std::string field(const krel::array<std::pair<krel::string, krel::string>>& fields, std::string_view name) {
    for (const auto& [n, v] : fields)
        if (s(n) == name)
            return s(v);
    return "<absent>";
}

// ---- Dump ----

TEST_F(AccountFacts, TheDumpSummarisesTheConnectionWithoutSecrets) {
    const std::string selector = "0123456789abcdef0123456789abcdef01234567";
    // The three passwords all contain the word "secret", so one search over the dumped values
    // finds any of them. The outbound proxy is left unset, and only the 3G variant of
    // honorTheirCodecList is given.
    const Account a = make("<username>alice</username><authUsername>auth</authUsername><password>hunter2-secret</password>"
                           "<host>sip.example:5061</host><proxy>10.0.0.1</proxy><STUN>stun.example</STUN>"
                           "<STUNUsername>su</STUNUsername><STUNPassword>stun-secret</STUNPassword>"
                           "<selector>" + selector + "</selector><ptime>20</ptime><ptime3G>40</ptime3G>"
                           "<forcePtime>1</forcePtime><forcePtime3G>0</forcePtime3G><codecOrder>0,8</codecOrder>"
                           "<keepAlive>1</keepAlive><keepAlivePeriod>30</keepAlivePeriod><icm>keepAwake</icm>"
                           "<pelsoMustUnregister>1</pelsoMustUnregister><honorTheirCodecList3G>1</honorTheirCodecList3G>"
                           "<passwordForPelso>relay-secret</passwordForPelso>");
    const auto fields = a.dumpFields(CurrentPreferences{0, 5000, 4998, Rurezizer::IncomingCallsMode{4}});
    const std::vector<std::string> order = {"id", "username", "auth username", "domain", "proxyServer", "pelsoHost",
                                            "natTraversalMode", "stunServer", "stunUser", "contactIP", "codecOrderWiFi",
                                            "codecOrder3G", "vCodecOrderWiFi", "vCodecOrder3G", "transport", "listen",
                                            "sel", "voicemailNumber", "mustUnregister", "codecTimes",
                                            "honorTheirCodecList", "keepAlive", "keepAlivePeriod", "incoming calls",
                                            "incoming calls global"};
    // An ASSERT, because the loop below indexes fields by the expected count.
    ASSERT_EQ(fields.size(), static_cast<std::int32_t>(order.size()));
    for (std::size_t i = 0; i < order.size(); ++i)
        EXPECT_EQ(s(fields[static_cast<std::int32_t>(i)].first), order[i]);
    EXPECT_EQ(field(fields, "domain"), "sip.example:5061");
    EXPECT_EQ(field(fields, "proxyServer"), "10.0.0.1");
    // A STUN server without a port is shown with the standard STUN port 3478, whereas the proxy
    // above stays as written.
    EXPECT_EQ(field(fields, "stunServer"), "stun.example:3478");
    EXPECT_EQ(field(fields, "codecTimes"), "20,40,yes,no");
    // The document sets just the 3G flag, so the other 1 is the value used when the key is
    // missing.
    EXPECT_EQ(field(fields, "honorTheirCodecList"), "1,1");
    EXPECT_EQ(field(fields, "mustUnregister"), "1");
    EXPECT_EQ(field(fields, "keepAlivePeriod"), "30");
    EXPECT_EQ(field(fields, "incoming calls"), "keepAwake");
    EXPECT_EQ(field(fields, "incoming calls global"), "localPush");
    // The selector is a digest of the credentials: only a short tag of it is written.
    EXPECT_EQ(field(fields, "sel"), selector.substr(0, 8));
    for (const auto& [name, value] : fields) {
        EXPECT_EQ(s(value).find("secret"), std::string::npos) << s(name);
        EXPECT_EQ(s(value).find(selector.substr(8)), std::string::npos) << s(name);
    }
    EXPECT_EQ(field(fields, "outbound proxy"), "<absent>");
    const auto withOutbound = make("<outboundProxy_enabled>1</outboundProxy_enabled><outboundProxy_host>ob.example:5070</outboundProxy_host>")
                                  .dumpFields(CurrentPreferences{});
    EXPECT_EQ(field(withOutbound, "outbound proxy"), "ob.example:5070");
    // The extra field makes 26, so size minus 5 is index 21: directly after honorTheirCodecList at
    // index 20 and before the last four.
    EXPECT_EQ(s(withOutbound[withOutbound.size() - 5].first), "outbound proxy"); // after honorTheirCodecList
    a.dump(); // writes the same fields; nothing to fail without a logger
}

// ---- Comparison ----

TEST_F(AccountFacts, ComparisonSeesEveryChangeButTheKeysTheSdkWritesBack) {
    // The last two keys, sipRegistrationState and lm_lastRegReport, are the state keys; several
    // cases below leave them out, and two of those are still expected to be the same.
    const std::string base = "<username source=\"gui\" priority=\"40\">alice</username><host>sip.example</host>"
                             "<headers><header method=\"*\">a<x>1</x></header></headers><sipRegistrationState>s1</sipRegistrationState>"
                             "<lm_lastRegReport>r1</lm_lastRegReport>";
    // The comparison has a limited depth. On the root, disabled counts while id and
    // mustFinishSetup do not. For a key, its text counts and so does a changed source and
    // priority. For a key's children, their text and their number count, but not their attributes
    // or anything nested deeper. An added key counts even when it is empty, so empty and missing
    // are different.
    const struct {
        const char* what;
        std::string inner;
        std::string attributes;
        bool same;
    } cases[] = {
        {"identical", base, " id=\"acc1\"", true},
        {"only state keys differ",
         "<username source=\"gui\" priority=\"40\">alice</username><host>sip.example</host>"
         "<headers><header method=\"*\">a<x>1</x></header></headers><sipRegistrationState>s2</sipRegistrationState>"
         "<lm_lastRegReport>r2</lm_lastRegReport><broadsoft.lastRefresh>9</broadsoft.lastRefresh>",
         " id=\"acc1\"", true},
        {"another id and root attribute", base, " id=\"other\" mustFinishSetup=\"1\"", true},
        {"disabled attribute", base, " id=\"acc1\" disabled=\"1\"", false},
        {"a value", "<username source=\"gui\" priority=\"40\">bob</username><host>sip.example</host>"
                    "<headers><header method=\"*\">a<x>1</x></header></headers>", " id=\"acc1\"", false},
        {"a value's source", "<username source=\"provisioning\" priority=\"10\">alice</username><host>sip.example</host>"
                             "<headers><header method=\"*\">a<x>1</x></header></headers>", " id=\"acc1\"", false},
        {"a key only in the new document, empty",
         base + "<proxy></proxy>", " id=\"acc1\"", false},
        {"a key removed", "<username source=\"gui\" priority=\"40\">alice</username>"
                          "<headers><header method=\"*\">a<x>1</x></header></headers>", " id=\"acc1\"", false},
        {"a child's attribute", "<username source=\"gui\" priority=\"40\">alice</username><host>sip.example</host>"
                                "<headers><header method=\"INVITE\">a<x>1</x></header></headers>", " id=\"acc1\"", true},
        {"a child's text", "<username source=\"gui\" priority=\"40\">alice</username><host>sip.example</host>"
                           "<headers><header method=\"*\">b<x>1</x></header></headers>", " id=\"acc1\"", false},
        {"a child more", "<username source=\"gui\" priority=\"40\">alice</username><host>sip.example</host>"
                         "<headers><header method=\"*\">a<x>1</x></header><header/></headers>", " id=\"acc1\"", false},
        {"only grandchildren", "<username source=\"gui\" priority=\"40\">alice</username><host>sip.example</host>"
                               "<headers><header method=\"*\">a<x>2</x></header></headers>", " id=\"acc1\"", true},
        {"the icm value", base + "<icm>push</icm>", " id=\"acc1\"", false},
    };
    const Account old = make(base);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Account changed = make(c.inner, c.attributes);
        // Checked both ways round, since a walk over the keys of one side alone would miss a key
        // that exists only on the other.
        EXPECT_EQ(old.isSameAs(changed), c.same);
        EXPECT_EQ(changed.isSameAs(old), c.same);
    }
}

// A lookup by name that stops at the first a would compare 1 with 1 and miss that the second a
// went from 3 to 4. The last two checks drop the second a from either side in turn.
TEST_F(AccountFacts, AKeyWrittenTwiceIsComparedOccurrenceByOccurrence) {
    const std::string twice = "<a>1</a><b>x</b><a>3</a>";
    EXPECT_TRUE(make(twice).isSameAs(make(twice)));
    EXPECT_FALSE(make(twice).isSameAs(make("<a>1</a><b>x</b><a>4</a>")));
    EXPECT_FALSE(make(twice).isSameAs(make("<a>1</a><b>x</b>")));
    EXPECT_FALSE(make("<a>1</a><b>x</b>").isSameAs(make(twice)));
}

TEST_F(AccountFacts, ComparisonSeesAChangedPreferenceSnapshot) {
    // An account takes the preference value when it is built. Before and after have the same XML,
    // but the key changes between them, so they differ; if both read the live key they would look
    // the same. The third account, built after the change, equals the second.
    const Account before = make("<username>alice</username>");
    keys.zrtpAcceptableSecurityLevel.setStringValue("low");
    const Account after = make("<username>alice</username>");
    EXPECT_FALSE(before.isSameAs(after));
    EXPECT_TRUE(after.isSameAs(make("<username>alice</username>")));
}

// ---- Rules ----

NumberRewriting::Rewriter rules(const std::string& inner, std::string_view seedNumber = "+4930123") {
    const std::string text = "<rewriting>" + inner + "</rewriting>";
    record_fuzz_seed("number_rules_fuzz", std::string(seedNumber) + "\n" + text);
    NumberRewriting::Rewriter r;
    r.loadFromXml(parse(text));
    return r;
}

// A rule with empty conditions applies to every number, as the tests below rely on.
std::string rule(const std::string& conditions, const std::string& actions) {
    return "<rule><conditions>" + conditions + "</conditions><actions>" + actions + "</actions></rule>";
}
// The param goes into the attribute unescaped, so it must not contain a double quote, an ampersand
// or a less-than sign.
std::string condition(const char* type, const char* param) {
    return std::string("<condition type=\"") + type + "\" param=\"" + param + "\"/>";
}
// A null param leaves the attribute out, whereas an empty string writes an empty attribute; the
// dialOut check without a parameter needs the first form.
std::string action(const char* type, const char* param = nullptr) {
    return std::string("<action type=\"") + type + "\"" + (param ? std::string(" param=\"") + param + "\"" : "") + "/>";
}

// Rules run in order and the first one that applies ends the run, unless it has a continue action:
// on "5", appending 1 and then 2 gives "51" without it and "512" with it. A condition that is
// unknown or has an unusable parameter counts as failed. That includes regexDoesNotMatch with a
// broken pattern, so such a rule leaves the number alone instead of rewriting it.
TEST(NumberRules, RewritingTable) {
    NumberRewriting::Context cc;
    cc.setDefaultCountryCode([] { return krel::string("420"); })
        .setNetworkType([] { return Rurezizer::Network::Type::Wifi; })
        .setSsid([] { return krel::string("homenet"); })
        .setAccountProperty([](std::string_view name) {
            // The domain is known but empty and other names are unknown, so "domain=" matches an
            // empty value while "=1" names no property at all.
            return name == "domain" ? krel::optional<krel::string>(krel::string("")) : krel::optional<krel::string>();
        });
    // A condition that matches text also sets the range that replace works on. With startsWith "0"
    // followed by equals "0123" the later range wins, so the result is "x" and not "x123";
    // contains "23" on "12345" gives "1x45". The range stays put between actions: removing "12"
    // from "123" leaves "3", and the next replace still covers it and gives "x" instead of "x3".
    const struct {
        const char* what;
        std::string set;
        const char* number;
        const char* result;
    } cases[] = {
        {"no rules", "", "00123", "00123"},
        {"prefix replaced", rule(condition("startsWith", "00"), action("replace", "+")), "00123", "+123"},
        {"scheme put back", rule(condition("startsWith", "00"), action("replace", "+")), "tel:00123", "tel:+123"},
        {"last range counts", rule(condition("startsWith", "0") + condition("equals", "0123"), action("replace", "x")), "0123", "x"},
        {"contains", rule(condition("contains", "23"), action("replace", "x")), "12345", "1x45"},
        {"first rule hides the rest", rule("", action("append", "1")) + rule("", action("append", "2")), "5", "51"},
        {"continue", rule("", action("append", "1") + action("continue")) + rule("", action("append", "2")), "5", "512"},
        {"failed condition", rule(condition("longerThan", "5"), action("append", "!")), "12345", "12345"},
        {"length", rule(condition("longerThan", "5"), action("append", "!")), "123456", "123456!"},
        {"length not a number", rule(condition("lengthEquals", "abc"), action("append", "!")), "abc", "abc"},
        {"country code", rule(condition("startsWith", "%defaultCC%"), action("replace", "+%defaultCC%")), "420777", "+420777"},
        {"country code twice", rule(condition("startsWith", "%defaultCC%%defaultCC%"), action("replace", "")), "420420", ""},
        {"numeric", rule(condition("numeric", ""), action("prepend", "N")), "+1 (555) 123-4567", "N+1 (555) 123-4567"},
        {"not numeric", rule(condition("numeric", ""), action("prepend", "N")), "abc", "abc"},
        {"lone plus", rule(condition("numeric", ""), action("prepend", "N")), "+", "+"},
        {"regex replace", rule(condition("regexMatches", "(\\d{3})(\\d+)"), action("regexReplace", "\\2-\\1")), "123456", "456-123"},
        {"regex is anchored", rule(condition("regexMatches", "12"), action("append", "!")), "123", "123"},
        {"regex replace without a match first", rule("", action("regexReplace", "x")), "123", "123"},
        {"regex naming a missing group", rule(condition("regexMatches", "(1)23"), action("regexReplace", "\\5")), "123", "123"},
        {"bad regex never matches", rule(condition("regexMatches", "(12"), action("append", "!")), "12", "12"},
        {"bad regex makes its rule fail either way", rule(condition("regexDoesNotMatch", "(12"), action("append", "!")), "12", "12"},
        {"network", rule(condition("networkType", "wifi"), action("append", "w")), "1", "1w"},
        {"network none", rule(condition("networkType", "none"), action("append", "w")), "1", "1"},
        {"network capitals", rule(condition("networkType", "WIFI"), action("append", "w")), "1", "1"},
        {"ssid", rule(condition("ssid", "HomeNet"), action("append", "s")), "1", "1s"},
        {"no contact", rule(condition("contactLabelMatches", "work"), action("append", "c")), "1", "1"},
        {"no contact label", rule(condition("contactLabelDoesNotMatch", "work"), action("append", "c")), "1", "1c"},
        {"not from a source", rule(condition("contactIsNotFromSource", "GOOGLE"), action("append", "c")), "1", "1c"},
        {"no such source", rule(condition("contactIsNotFromSource", "nowhere"), action("append", "c")), "1", "1"},
        {"property", rule(condition("accountPropertyEquals", "domain="), action("append", "p")), "1", "1p"},
        {"property without name", rule(condition("accountPropertyEquals", "=1"), action("append", "p")), "1", "1"},
        {"unknown condition", rule(condition("99", ""), action("append", "p")), "1", "1"},
        {"numeric code", rule(condition("1", "1"), action("3", "p")), "1", "1p"},
        {"replace past the end", rule(condition("startsWith", "12"), action("replace", "") + action("replace", "x")), "123", "x"},
    };
    // The regex cases depend on a match of the whole number: "12" does not match "123", while
    // (\d{3})(\d+) splits "123456" into 123 and 456, and the replacement \2-\1 gives "456-123". A
    // replacement naming a group that the pattern lacks, or used with no match before it, leaves
    // the number unchanged.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A "tel:" prefix takes no part in matching: "tel:00123" is matched as "00123", becomes
        // "+123" and gets its prefix back.
        EXPECT_EQ(s(rules(c.set, c.number).rewrite(c.number, cc).number), c.result);
    }
}

TEST(NumberRules, ResultItemsAndQueries) {
    const NumberRewriting::Context none;
    const auto r = rules(rule("", action("dialOut", "0") + action("recordCall") + action("overrideDialAction", "callback") +
                                      action("setHeader", "X-Test:a:b") + action("setHeader", "Flag") +
                                      action("setHeader", "X-Test:c") + action("overrideLocationPolicy", "required") +
                                      action("showAlert", "hi") + action("forwardCall", "200")));
    const NumberRewriting::Result result = r.rewrite("1", none);
    // Two flags tell an explicit "0" apart from no dialOut action at all.
    EXPECT_TRUE(result.dialOutSet);
    EXPECT_FALSE(result.dialOutValue);
    EXPECT_TRUE(result.recordCallFlag);
    EXPECT_EQ(s(result.dialActionId), "callback");
    EXPECT_EQ(s(result.dialActionElement.attributes.value_of("param").view()), "callback");
    // Three setHeader actions leave two headers: the later X-Test:c replaces the earlier value,
    // and Flag, which has no colon, gets an empty value.
    ASSERT_EQ(result.headers.size(), 2);
    EXPECT_EQ(s(result.headers[0].first), "Flag");
    EXPECT_EQ(s(result.headers[0].second), "");
    EXPECT_EQ(s(result.headers[1].first), "X-Test");
    EXPECT_EQ(s(result.headers[1].second), "c");
    EXPECT_EQ(s(result.locationPolicyText), "required");
    EXPECT_EQ(s(result.alertText), "hi");
    EXPECT_EQ(result.callAction, NumberRewriting::CallAction::Forward);
    EXPECT_EQ(s(result.callTarget), "200");
    // A dialOut action without a parameter reads as "1".
    bool one = false;
    EXPECT_TRUE(rules(rule("", action("dialOut"))).dialOut("1", none, one));
    EXPECT_TRUE(one);
    krel::string text("kept");
    // With no rule to answer, the output text must keep what the caller had in it.
    EXPECT_FALSE(rules("").dialAction("1", text, none));
    EXPECT_EQ(s(text), "kept");
}

TEST(NumberRules, HostilePatternsRunInLinearTime) {
    const NumberRewriting::Context none;
    // A pattern like (a*)*b can split a run of a's in exponentially many ways before failing for
    // want of a b, so this length makes the difference between engines plain.
    const std::string number(20000, 'a');
    const auto started = std::chrono::steady_clock::now();
    const struct {
        const char* pattern;
        bool refused;
    } patterns[] = {{"(a*)*b", false}, {"(a|aa)*c", false}, {"(a+)+$x", false}, {"((((((a*)*)*)*)*)*)b", false},
                    {"(?:a?){20000}a{20000}", true}};
    for (const auto& p : patterns) {
        SCOPED_TRACE(p.pattern);
        // The pair tells a failed match from a refused pattern: a pattern that compiles but does
        // not match adds "?", one that is refused adds nothing.
        const auto r = rules(rule(condition("regexMatches", p.pattern), action("append", "!")) +
                             rule(condition("regexDoesNotMatch", p.pattern), action("append", "?")));
        // None matches the whole number, so the second rule holds; the last one is too large for RE2
        // to compile, which makes both rules fail.
        EXPECT_EQ(s(r.rewrite(number, none).number), p.refused ? number : number + "?");
    }
    // A backtracking engine takes hours on these; RE2 takes milliseconds.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
}

// ---- The account's own rules ----

TEST_F(AccountFacts, AccountRulesComeAfterTheCallersAndAddressesPassUnchanged) {
    // One rule needing a leading plus carries every action asked about below, so "+44" triggers
    // all of them and "44" none.
    const Account a = make("<rewriting>" + rule(condition("startsWith", "+"), action("replace", "00") + action("recordCall") +
                                                    action("dialOut", "1") + action("overrideDialAction", "cb") +
                                                    action("overrideLocationPolicy", "optional")) +
                           "</rewriting>");
    const NumberRewriting::Rewriter global = rules(rule("", action("prepend", "+")));
    const NumberRewriting::Context none;
    // The caller's rules turn "123" into "+123", and then the account's rule turns the plus into
    // 00. In the other order the account's rule would not match "123" and the result would be
    // "+123".
    EXPECT_EQ(s(a.dialTargetText(global, krel::generic_peer_address::parse(krel::string("123")), none)), "00123");
    // An address with a user and host is not a number to rewrite and must come back with its
    // parameter; the global rule would otherwise put a plus in front.
    EXPECT_EQ(s(a.dialTargetText(global, krel::generic_peer_address::parse(krel::string("sip:bob@h;transport=tcp")), none)),
              "sip:bob@h;transport=tcp");
    EXPECT_EQ(s(a.rewriteNumber("+44", none)), "0044");
    bool one = false;
    EXPECT_TRUE(a.rewriteDialsOut("+44", one));
    EXPECT_TRUE(one);
    EXPECT_TRUE(a.rewriteRecordsCall("+44"));
    EXPECT_FALSE(a.rewriteRecordsCall("44"));
    krel::string text;
    EXPECT_TRUE(a.rewriteDialAction("+44", text));
    EXPECT_EQ(s(text), "cb");
    // The text still holds "cb" here, so "optional" shows a fresh write; the later call for "44"
    // returns false and must leave it alone.
    EXPECT_TRUE(a.rewriteLocationPolicy("+44", text));
    EXPECT_EQ(s(text), "optional");
    EXPECT_FALSE(a.rewriteLocationPolicy("44", text));
    EXPECT_EQ(s(text), "optional");
    // Without a "rewriting" key nothing changes.
    const Account plain = make("<username>u</username>");
    EXPECT_EQ(s(plain.rewriteNumber("+44", none)), "+44");
    EXPECT_FALSE(plain.rewriteDialsOut("+44", one));
}

// Registration goes to a process-wide registry and the services are fetched through a process-wide
// holder, so the test runs in its own process and other tests do not see them.
TEST(NumberRules, TheSdkModuleBuildsContextsFromItsServices) {
    sdk_test::inFreshProcess([] {
        const sdk_test::PrivateHome home;
        Rurezizer::registerLibTessaraModule(Rurezizer::Modules::HierarchicalModuleRegistry::instance());
        const auto factory = Rurezizer::SdkServiceHolder::get<NumberRewriting::ContextFactoryService>().lock();
        // An ASSERT here leaves just the lambda, which is enough to avoid using a null factory.
        ASSERT_TRUE(factory);
        const auto telephony = Rurezizer::SdkServiceHolder::get<Rurezizer::Telephony::TelephonyService>().lock();
        const auto status = Rurezizer::SdkServiceHolder::get<Rurezizer::NetworkStatusService>().lock();
        ASSERT_TRUE(telephony && status);
        // Three ways to a context: for an account selector, the default, and the static call by
        // id. With an account that does not exist, all must give the same answers.
        for (const NumberRewriting::Context& c : {factory->contextWithAccountId(Rurezizer::Account::AccountSelector(
                                                      std::in_place_type<krel::string>, krel::string_ref("nobody"))),
                                                  factory->defaultContext(),
                                                  NumberRewriting::ContextFactoryService::contextFor("nobody")}) {
            EXPECT_EQ(s(c.defaultCountryCode()), s(telephony->countryCallingCode()));
            EXPECT_EQ(c.networkType(), status->getNetworkType());
            EXPECT_FALSE(c.accountProperty("username").has_value()); // no such account
            EXPECT_TRUE(c.recordingAllowed());
            EXPECT_EQ(s(c.ssid()), "");
        }
    });
}

// ---- Summary ----

TEST(AccountSummary, FactsReadStraightFromTheElement) {
    using Mode = Rurezizer::IncomingCallsMode;
    // The element's own icm wins: push gives 1 although the global mode is 2. The value auto takes
    // the global mode, so 1 gives 1 and 0 gives 0. With global mode 1, a missing icm and "Push"
    // with a capital both give 3. The disabled attribute is set by "1" but not by "true".
    const struct {
        const char* element;
        Mode global;
        bool disabled, needsRegistration;
        std::int32_t icm;
    } cases[] = {
        {"<account id=\"a\" disabled=\"true\"/>", Mode{1}, false, false, 3},
        {"<account id=\"a\" disabled=\"1\"><icm>push</icm></account>", Mode{2}, true, false, 1},
        {"<account id=\"a\"><icm>auto</icm></account>", Mode{1}, false, false, 1},
        {"<account id=\"a\"><icm>auto</icm></account>", Mode{0}, false, false, 0},
        {"<account id=\"a\"><icm>Push</icm><needsRegistrationToCallOut>1</needsRegistrationToCallOut></account>", Mode{1},
         false, true, 3},
        {"<account id=\"a\"><icm>localPush</icm><needsRegistrationToCallOut>0</needsRegistrationToCallOut></account>",
         Mode{1}, false, false, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.element);
        const Registrator::AccountInfo info(parse(c.element), c.global);
        EXPECT_EQ(info.disabled, c.disabled);
        EXPECT_EQ(info.needsRegistrationToCallOut, c.needsRegistration);
        EXPECT_EQ(info.icm.value, c.icm);
    }
    // The id and type are read from attributes, the title from a child element.
    const Registrator::AccountInfo info(parse("<account id=\"x\" type=\"xmpp\"><title>Work</title></account>"));
    EXPECT_EQ(s(info.id), "x");
    EXPECT_EQ(s(info.type), "xmpp");
    EXPECT_EQ(s(info.title), "Work");
    EXPECT_EQ(info.icm.value, 3); // no icm child: off, whatever the application says
}

} // namespace
