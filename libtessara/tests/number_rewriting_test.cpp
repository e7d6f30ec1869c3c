// Number rewriting: rules against contexts, every rewrite of an incoming number, the names of the
// types, rule documents written and read back, rule files with their defaults, and the contexts the
// SDK builds before and after its keys load.

#include "context_start_test_support.h"
#include "fuzz_seed_support.h"
#include "sdk_test_support.h"
#include "storage_test_support.h"

#include "krel_file_contents.h"
#include "krel_incident.h"
#include "krel_incident_dispatch.h"
#include "krel_message_pump.h"
#include "krel_xml_tree.h"
#include "shared/EventHistory/StreamParty.h"
#include "shared/Mergeable/MergedTree.h"
#include "shared/NumberRewriting/ContextFactoryService.h"
#include "shared/NumberRewriting/NumberRewriter.h"
#include "shared/NumberRewriting/PersistentRewriter.h"
#include "shared/SdkServiceHolder.h"
#include "shared/SoftphoneContext.h"
#include "shared/Telephony/TelephonyService.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace {

using NumberRewriting::Action;
using NumberRewriting::CallAction;
using NumberRewriting::Condition;
using NumberRewriting::Context;
using NumberRewriting::PersistentRewriter;
using NumberRewriting::Rewriter;
using Rurezizer::EventHistory::StreamParty;
using context_test::xml;
using sdk_test::text;

std::string s(const krel::string& t) { return text(t.view()); }

std::string rule(const std::string& conditions, const std::string& actions) {
    return "<rule><conditions>" + conditions + "</conditions><actions>" + actions + "</actions></rule>";
}
std::string condition(const std::string& type, const std::string& param) {
    return "<condition type='" + type + "' param='" + param + "'/>";
}
std::string action(const std::string& type, const std::string& param = "") {
    return "<action type='" + type + "' param='" + param + "'/>";
}

Rewriter rules(const std::string& inner, std::string_view number) {
    const std::string document = "<rewriting>" + inner + "</rewriting>";
    record_fuzz_seed("number_rules_fuzz", std::string(number) + "\n" + document);
    record_fuzz_seed("rule_document_fuzz", std::string(number) + "\n" + document);
    Rewriter r;
    r.loadFromXml(xml(document));
    return r;
}

std::string compact(const krel::xml::tree& tree) {
    krel::string out;
    krel::xml::format_value(out, tree, krel::string_ref(""));
    return s(out);
}

bool writeFile(const std::string& path, const std::string& content) {
    return krel::file_contents::save(krel::string_ref(path),
                                     krel::array_const_ref<unsigned char>(reinterpret_cast<const unsigned char*>(content.data()),
                                                                          static_cast<std::int32_t>(content.size())));
}
std::string readFile(const std::string& path) {
    krel::string content;
    return krel::file_contents::load(krel::string_ref(path), content) ? s(content) : std::string("<unreadable>");
}

// A small directory of contacts behind numbers, as the contact matcher fills a party.
Context::MatchResult directory(StreamParty& party) {
    const std::string number = text(party.currentTransportUri.view());
    Context::MatchResult result;
    if (number == "100") {
        party.contactId = krel::string("c1");
        party.contactSource = Rurezizer::Contacts::ContactSourceType::google();
        party.contactLabel = krel::string("work");
        result.flags = Context::MatchResult::MatchedContacts;
    } else if (number == "200") {
        party.quickDialRecordId = krel::string("q7");
        result.flags = Context::MatchResult::MatchedQuickDial;
    } else if (number == "300") {
        // A source without a contact is no contact.
        party.contactSource = Rurezizer::Contacts::ContactSourceType::ab();
        party.contactLabel = krel::string("work");
    }
    return result;
}

// Three settings a rule may meet: no outside facts at all, at home on Wi-Fi with an account, on the
// road on a cellular network with the contact directory.
struct Contexts {
    Context bare;
    Context home;
    Context road;

    Contexts() {
        home.setNetworkType([] { return Rurezizer::Network::Type::Wifi; })
            .setSsid([] { return krel::string("homenet"); })
            .setDefaultCountryCode([] { return krel::string("420"); })
            .setAccountProperty([](std::string_view name) -> krel::optional<krel::string> {
                if (name == "username")
                    return krel::string("alice");
                if (name == "domain")
                    return krel::string("");
                return {};
            });
        road.setNetworkType([] { return Rurezizer::Network::Type::Cellular; })
            .setDefaultCountryCode([] { return krel::string("49"); })
            .setContactMatcher(directory);
    }
};

TEST(NumberRewriting, RulesAgainstContexts) {
    const Contexts contexts;
    const struct {
        const char* what;
        std::string set;
        const char* number;
        const char* bare;
        const char* home;
        const char* road;
    } cases[] = {
        {"country code placeholder", rule(condition("startsWith", "%defaultCC%"), action("replace", "+%defaultCC%")),
         "420777", "420777", "+420777", "420777"},
        {"network kinds",
         rule(condition("networkType", "wifi"), action("append", "w")) +
             rule(condition("networkType", "cellular"), action("append", "c")) +
             rule(condition("networkType", "none"), action("append", "n")),
         "1", "1n", "1w", "1c"},
        {"any network", rule(condition("networkType", "any"), action("append", "a")) + rule("", action("append", "z")), "1",
         "1z", "1a", "1a"},
        {"Wi-Fi name ignoring case", rule(condition("ssid", "HomeNet"), action("append", "s")), "1", "1", "1s", "1"},
        {"no Wi-Fi name", rule(condition("ssid", ""), action("append", "s")), "1", "1s", "1", "1s"},
        {"account property", rule(condition("accountPropertyEquals", "username=alice"), action("append", "p")), "1", "1",
         "1p", "1"},
        {"empty account property", rule(condition("accountPropertyEquals", "domain="), action("append", "p")), "1", "1",
         "1p", "1"},
        {"property without a name or an =",
         rule(condition("accountPropertyEquals", "=1"), action("append", "p")) +
             rule(condition("accountPropertyEquals", "domain"), action("append", "q")),
         "1", "1", "1", "1"},
        {"contact label", rule(condition("contactLabelMatches", "work"), action("append", "L")), "100", "100", "100", "100L"},
        {"a source without a contact id is no contact", rule(condition("contactLabelMatches", "work"), action("append", "L")),
         "300", "300", "300", "300"},
        {"contact label missing", rule(condition("contactLabelDoesNotMatch", "work"), action("append", "N")), "100", "100N",
         "100N", "100"},
        {"from a source by any case", rule(condition("contactIsFromSource", "GOOGLE"), action("append", "G")), "100", "100",
         "100", "100G"},
        {"quick dial is a source", rule(condition("contactIsFromSource", "qd"), action("append", "Q")), "200", "200", "200",
         "200Q"},
        {"a quick-dial record is no google contact", rule(condition("contactIsFromSource", "google"), action("append", "G")),
         "200", "200", "200", "200"},
        {"not from the source", rule(condition("contactIsNotFromSource", "broadsoft"), action("append", "X")), "100", "100X",
         "100X", "100X"},
        {"not from a source that is none",
         rule(condition("contactIsNotFromSource", "nowhere"), action("append", "X")) +
             rule(condition("contactIsFromSource", "nowhere"), action("append", "Y")),
         "100", "100", "100", "100"},
        {"refused pattern: neither regex condition holds",
         rule(condition("regexMatches", "(12"), action("append", "!")) +
             rule(condition("regexDoesNotMatch", "(12"), action("append", "?")),
         "12", "12", "12", "12"},
        {"a pattern that does not match", rule(condition("regexDoesNotMatch", "\\d+"), action("append", "?")), "abc", "abc?",
         "abc?", "abc?"},
        {"country code in a pattern",
         rule(condition("regexMatches", "%defaultCC%(\\d+)"), action("regexReplace", "0\\1")), "420777", "0420777", "0777",
         "420777"},
        {"forward target gets the country code", rule("", action("forwardCall", "+%defaultCC%1")), "5", "5", "5", "5"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Rewriter r = rules(c.set, c.number);
        EXPECT_EQ(s(r.rewrite(c.number, contexts.bare).number), c.bare);
        EXPECT_EQ(s(r.rewrite(c.number, contexts.home).number), c.home);
        EXPECT_EQ(s(r.rewrite(c.number, contexts.road).number), c.road);
    }
    // The forward target takes the context's country code, the alert its parameter as written.
    const Rewriter r = rules(rule("", action("forwardCall", "+%defaultCC%1") + action("showAlert", "%defaultCC%")), "5");
    const NumberRewriting::Result result = r.rewrite("5", contexts.home);
    EXPECT_EQ(s(result.callTarget), "+4201");
    EXPECT_EQ(s(result.alertText), "%defaultCC%");
}

TEST(NumberRewriting, EachContactConditionAsksAgainWithTheNumberWithoutItsScheme) {
    std::vector<std::string> asked;
    Context context;
    context.setContactMatcher([&asked](StreamParty& party) {
        asked.push_back(text(party.currentTransportUri.view()));
        return directory(party);
    });
    const Rewriter r = rules(rule(condition("contactLabelMatches", "work") + condition("contactIsFromSource", "google"),
                                  action("append", "!")),
                             "tel:100");
    EXPECT_EQ(s(r.rewrite("tel:100", context).number), "tel:100!");
    EXPECT_EQ(asked, (std::vector<std::string>{"100", "100"}));
}

TEST(NumberRewriting, ConditionsOnTheNumberItself) {
    const Context none;
    const struct {
        const char* what;
        std::string condition;
        const char* number;
        bool holds;
    } cases[] = {
        {"shorter than the prefix", condition("doesntStartWith", "123"), "12", true},
        {"empty prefix", condition("doesntStartWith", ""), "12", false},
        {"other prefix", condition("doesntStartWith", "2"), "12", true},
        {"same prefix", condition("doesntStartWith", "1"), "12", false},
        {"empty equals empty", condition("equals", ""), "", true},
        {"shorter than", condition("shorterThan", "3"), "12", true},
        {"length with a sign", condition("lengthEquals", "+2"), "12", true},
        {"length beyond 32 bits", condition("lengthEquals", "4294967298"), "12", false},
        {"empty text in an empty number", condition("contains", ""), "", false},
        {"empty text in a number", condition("contains", ""), "12", true},
        {"service code", condition("numeric", ""), "*#21#", true},
        {"an address behind a scheme", condition("numeric", ""), "x:sip:123", false},
        {"full-width digits", condition("numeric", ""), "\xef\xbc\x91\xef\xbc\x92", false},
        {"no-break space", condition("numeric", ""), "1\xc2\xa0" "2", true},
        {"ideographic space", condition("numeric", ""), "1\xe3\x80\x80" "2", true},
        {"broken UTF-8", condition("numeric", ""), "1\xff", false},
        {"empty number", condition("numeric", ""), "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Rewriter r = rules(rule(c.condition, action("recordCall")), c.number);
        EXPECT_EQ(r.recordCall(c.number, none), c.holds);
    }
}

TEST(NumberRewriting, AllRewritesGivesOneNumberPerStoppingRule) {
    const Context none;
    const struct {
        const char* what;
        std::string set;
        const char* number;
        std::vector<std::string> expected;
    } cases[] = {
        {"no rules", "", "5", {}},
        {"no rule holds", rule(condition("equals", "9"), action("prepend", "a")), "5", {}},
        {"each from the input", rule("", action("prepend", "a")) + rule("", action("prepend", "b")), "5", {"a5", "b5"}},
        {"continue hands the number on", rule("", action("prepend", "a") + action("continue")) + rule("", action("prepend", "b")),
         "5", {"ba5"}},
        {"a stopping rule that changes nothing", rule("", action("recordCall")), "5", {"5"}},
        {"only the leftover keeps the scheme",
         rule(condition("equals", "5"), action("prepend", "a")) + rule("", action("prepend", "b") + action("continue")),
         "tel:5", {"a5", "tel:b5"}},
        {"a leftover equal to the input is dropped", rule("", action("continue")), "tel:5", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> got;
        for (const krel::string& n : rules(c.set, c.number).allRewrites(c.number, none))
            got.push_back(s(n));
        EXPECT_EQ(got, c.expected);
    }
    // The country code is asked anew for every fresh state.
    int asked = 0;
    Context counting;
    counting.setDefaultCountryCode([&asked] {
        ++asked;
        return krel::string("1");
    });
    (void)rules(rule("", action("recordCall")) + rule("", action("recordCall")), "5").allRewrites("5", counting);
    EXPECT_EQ(asked, 3);
}

TEST(NumberRewriting, TypeNamesAndCodes) {
    const struct {
        const char* text;
        std::int32_t condition;
        std::int32_t action;
    } cases[] = {
        {"startsWith", Condition::StartsWith, 0},
        {"accountPropertyEquals", Condition::AccountPropertyEquals, 0},
        {"replace", 0, Action::Replace},
        {"regexReplace", 0, Action::RegexReplace},
        {"showAlert", 0, Action::ShowAlert},
        {"StartsWith", 0, 0},
        {"6", 6, Action::DialOut},
        {"99", 99, 99},
        {"-3", -3, -3},
        {"0", 0, 0},
        {"2147483648", 0, 0},
        {"", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(Condition::typeFromString(c.text), c.condition);
        EXPECT_EQ(Action::typeFromString(c.text), c.action);
    }
    for (std::int32_t code = 1; code <= 17; ++code)
        EXPECT_EQ(Condition::typeFromString(Condition::typeToString(code)), code);
    for (std::int32_t code = 1; code <= 15; ++code)
        EXPECT_EQ(Action::typeFromString(Action::typeToString(code)), code);
    for (const std::int32_t outside : {0, 18, -1, 99})
        EXPECT_EQ(Condition::typeToString(outside), "");
    EXPECT_EQ(Action::typeToString(16), "");

    for (const CallAction a : {CallAction::None, CallAction::Reject, CallAction::Forward, CallAction::AnswerImmediately})
        EXPECT_EQ(NumberRewriting::callActionFromString(NumberRewriting::callActionToString(a)), a);
    EXPECT_EQ(NumberRewriting::callActionToString(static_cast<CallAction>(7)), "none");
    EXPECT_EQ(NumberRewriting::callActionFromString("RejectCall"), CallAction::None);

    EXPECT_EQ(s(Action(Action::DialOut).param), "1");
    EXPECT_TRUE(Action(Action::Replace).param.empty());
    EXPECT_TRUE(Action(Action::Replace).element.empty());
    EXPECT_EQ(NumberRewriting::ContactSource::from_string(krel::string_ref("ab"), true)->get(),
              NumberRewriting::ContactSource::ab().get());
}

TEST(NumberRewriting, RulesBuiltInCode) {
    Rewriter r;
    NumberRewriting::Rule& added = r.addRule();
    added.conditions.push_back(Condition{Condition::StartsWith, krel::string("00")});
    added.actions.push_back(Action(Action::Replace, krel::string("+")));
    added.actions.push_back(Action(Action::DialOut));
    EXPECT_EQ(added.indexOfCondition(Condition::StartsWith), 0);
    EXPECT_EQ(added.indexOfCondition(Condition::Numeric), -1);
    const NumberRewriting::Result result = r.rewrite("0049", Context());
    EXPECT_EQ(s(result.number), "+49");
    EXPECT_TRUE(result.dialOutSet && result.dialOutValue);
    // Edits are not saved until the rules are written.
    EXPECT_TRUE(r.savedRules().empty());
    krel::xml::tree unnamed;
    r.saveToXml(unnamed);
    EXPECT_EQ(compact(unnamed), "<rewriting><rule><conditions><condition type=\"startsWith\" param=\"00\"/></conditions>"
                                "<actions><action type=\"replace\" param=\"+\"/><action type=\"dialOut\" param=\"1\"/>"
                                "</actions></rule></rewriting>");
    EXPECT_TRUE(std::ranges::equal(r.savedRules(), r.rules()));
}

// What evaluation reads of the rules, one line per rule: the label, then each condition and action
// as code=param.
std::string describe(const krel::array<NumberRewriting::Rule>& ruleList) {
    std::string out;
    for (const NumberRewriting::Rule& r : ruleList) {
        out += r.label ? "[" + s(*r.label) + "]" : "-";
        for (const Condition& c : r.conditions)
            out += " c" + std::to_string(c.type) + "=" + s(c.param);
        for (const Action& a : r.actions)
            out += " a" + std::to_string(a.type) + "=" + s(a.param);
        out += ";";
    }
    return out;
}

TEST(NumberRewriting, RuleDocumentsWrittenAndReadBack) {
    const struct {
        const char* what;
        std::string document;
        const char* read;
        const char* written;
    } cases[] = {
        {"a parameter only where there is one",
         "<rewriting><rule><conditions><condition type='startsWith' param='00'/><condition type='numeric'/></conditions>"
         "<actions><action type='replace' param='+'/></actions></rule></rewriting>",
         "- c1=00 c10= a1=+;",
         "<rewriting><rule><conditions><condition type=\"startsWith\" param=\"00\"/><condition type=\"numeric\"/>"
         "</conditions><actions><action type=\"replace\" param=\"+\"/></actions></rule></rewriting>"},
        {"the set's own name stays, its attributes and text go; empty lists are written",
         "<incomingCallRewriter version='2'>text<rule/></incomingCallRewriter>", "-;",
         "<incomingCallRewriter><rule><conditions/><actions/></rule></incomingCallRewriter>"},
        {"codes by number, dial out by default, codes outside the tables",
         "<r><rule><conditions><condition type='99' param='p'/></conditions><actions><action type='6'/>"
         "<action type='99'/></actions></rule></r>",
         "- c99=p a6=1 a99=;",
         "<r><rule><conditions><condition type=\"\" param=\"p\"/></conditions><actions>"
         "<action type=\"dialOut\" param=\"1\"/><action type=\"\"/></actions></rule></r>"},
        {"an action's element travels whole, type in its place",
         "<r><rule><actions><action id='7' type='8' extra='x' param='cb'><dial kind='sip'>t</dial></action></actions></rule></r>",
         "- a8=cb;",
         "<r><rule><conditions/><actions><action id=\"7\" type=\"overrideDialAction\" extra=\"x\" param=\"cb\">"
         "<dial kind=\"sip\">t</dial></action></actions></rule></r>"},
        {"only the first lists count, other elements are ignored",
         "<r><note/><rule label=''><conditions><x/><condition type='equals' param='1'/></conditions>"
         "<conditions><condition type='equals' param='2'/></conditions><actions><y/></actions></rule></r>",
         "[] c3=1;",
         "<r><rule label=\"\"><conditions><condition type=\"equals\" param=\"1\"/></conditions><actions/></rule></r>"},
        {"text that needs escaping",
         "<r><rule label='a&amp;b'><conditions><condition type='regexMatches' param='&lt;\\d&quot;'/></conditions></rule></r>",
         "[a&b] c11=<\\d\";",
         "<r><rule label=\"a&amp;b\"><conditions><condition type=\"regexMatches\" param=\"&lt;\\d&quot;\"/></conditions>"
         "<actions/></rule></r>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        record_fuzz_seed("rule_document_fuzz", "1\n" + c.document);
        Rewriter r;
        r.loadFromXml(xml(c.document));
        EXPECT_EQ(describe(r.rules()), c.read);
        EXPECT_TRUE(std::ranges::equal(r.savedRules(), r.rules()));
        krel::xml::tree written = xml(c.document);
        r.saveToXml(written);
        EXPECT_EQ(compact(written), c.written);

        // Read again, the written set gives the same rules (codes outside the tables now 0) and writes
        // itself back unchanged.
        Rewriter again;
        again.loadFromXml(xml(compact(written)));
        std::string expectedAgain = c.read;
        for (const char* outside : {"c99=", "a99="}) {
            const std::string zero = std::string(1, outside[0]) + "0=";
            for (std::size_t at = expectedAgain.find(outside); at != std::string::npos; at = expectedAgain.find(outside))
                expectedAgain.replace(at, 4, zero);
        }
        EXPECT_EQ(describe(again.rules()), expectedAgain);
        krel::xml::tree rewritten = written;
        again.saveToXml(rewritten);
        EXPECT_EQ(compact(rewritten), c.written);
    }
}

// Collects the warnings logged while it lives.
class WarningRecorder final : public krel::incident::consumer {
public:
    WarningRecorder()
        : consumer(krel::make_shared<krel::incident::filter_function>(
              [](const krel::incident::filter_input&) { return krel::incident::filter_result::deliver; })) {}
    void consume(krel::shared_ptr<const krel::incident::entry> e) override {
        if (e->level == static_cast<std::int32_t>(krel::incident::level::warning))
            messages.emplace_back(e->message.view().data(), static_cast<std::size_t>(e->message.view().size()));
    }
    std::vector<std::string> messages;
};

TEST(NumberRewriting, ReadingARuleSetWarnsOfEachPatternRe2Refuses) {
    krel::message_pump pump;
    WarningRecorder log;
    (void)rules(rule(condition("regexMatches", "(12"), "") + rule(condition("regexMatches", "%defaultCC%\\d+"), "") +
                    rule(condition("equals", "(") + condition("regexDoesNotMatch", "a{2,1}"), ""),
                "1");
    pump.run_until_idle();
    std::vector<std::string> refused;
    for (const std::string& m : log.messages)
        if (m.find("never matches") != std::string::npos)
            refused.push_back(m.substr(0, m.find(':')));
    EXPECT_EQ(refused, (std::vector<std::string>{"Number rewriting rule 0 never matches",
                                                 "Number rewriting rule 2 never matches"}));
}

// ---- Rule files ----

class RuleFiles : public ::testing::Test {
protected:
    std::string path(const char* name) const { return folder.text() + "/" + name; }
    PersistentRewriter make(const char* data = "data.xml", const char* defaults = "defaults.xml") const {
        return PersistentRewriter(krel::filesystem2::path(krel::string_ref(path(data))),
                                  krel::filesystem2::path(krel::string_ref(path(defaults))));
    }
    storage_test::TempFolder folder;
};

TEST_F(RuleFiles, WhatALoadYields) {
    const std::string defaultsRules = "<rewriting>" + rule("", action("prepend", "d")) + "</rewriting>";
    const struct {
        const char* what;
        const char* data; // null: no file; "/": a folder in the file's place
        std::string defaults;
        const char* rulesRead;
        const char* document;
    } cases[] = {
        {"no data file: no rules, not the defaults", nullptr, defaultsRules, "", "<rewriting/>"},
        {"a damaged data file: the defaults", "<rewriting><rule>", defaultsRules, "- a2=d;",
         "<rewriting><rule><conditions/><actions><action type=\"prepend\" param=\"d\"/></actions></rule></rewriting>"},
        {"damaged defaults as well: an empty rule set", "<rewriting><rule>", "<rewriting", "", "<rewriting/>"},
        {"an unreadable data file: no rules", "/", defaultsRules, "", "<rewriting/>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(path("data.xml"));
        ASSERT_TRUE(writeFile(path("defaults.xml"), c.defaults));
        if (c.data != nullptr && std::string(c.data) == "/") {
            std::filesystem::create_directory(path("data.xml"));
        } else if (c.data != nullptr) {
            ASSERT_TRUE(writeFile(path("data.xml"), c.data));
        }
        PersistentRewriter r = make();
        r.load();
        EXPECT_TRUE(r.loaded());
        EXPECT_EQ(describe(r.rules()), c.rulesRead);
        EXPECT_EQ(compact(r.document()), c.document);
        // The data file stays as it was; the defaults are never written.
        if (c.data != nullptr && std::string(c.data) != "/") {
            EXPECT_EQ(readFile(path("data.xml")), c.data);
        }
        EXPECT_EQ(readFile(path("defaults.xml")), c.defaults);
    }
}

TEST_F(RuleFiles, ReplacedAndEditedRulesReachTheFile) {
    PersistentRewriter r = make();
    r.load();
    // Rules handed in under another name are stored under the file's own root.
    ASSERT_TRUE(r.replaceRules(xml("<incomingCallRewriter>" + rule(condition("startsWith", "00"), action("replace", "+")) +
                                   "</incomingCallRewriter>")));
    EXPECT_EQ(s(r.rewrite("0049", Context()).number), "+49");
    {
        PersistentRewriter reread = make();
        reread.load();
        EXPECT_EQ(describe(reread.rules()), "- c1=00 a1=+;");
        EXPECT_EQ(text(reread.document().name.view()), "rewriting");
    }
    r.addRule().actions.push_back(Action(Action::RecordCall));
    ASSERT_TRUE(r.save());
    PersistentRewriter reread = make();
    reread.load();
    EXPECT_EQ(describe(reread.rules()), "- c1=00 a1=+;- a7=;");
    EXPECT_TRUE(std::ranges::equal(reread.savedRules(), reread.rules()));
}

TEST_F(RuleFiles, ADamagedFileIsReplacedOnlyWhenTheRulesAreStoredOnPurpose) {
    ASSERT_TRUE(writeFile(path("defaults.xml"), "<rewriting>" + rule("", action("prepend", "d")) + "</rewriting>"));
    ASSERT_TRUE(writeFile(path("data.xml"), "<rewriting><rule>"));
    PersistentRewriter r = make();
    r.load();
    EXPECT_EQ(readFile(path("data.xml")), "<rewriting><rule>");
    ASSERT_TRUE(r.save());
    PersistentRewriter reread = make();
    reread.load();
    EXPECT_EQ(describe(reread.rules()), "- a2=d;");
}

TEST_F(RuleFiles, AFileThatCannotBeReadIsNeverWrittenOver) {
    std::filesystem::create_directory(path("data.xml"));
    ASSERT_TRUE(writeFile(path("data.xml/kept"), "x"));
    PersistentRewriter r = make();
    r.load();
    EXPECT_FALSE(r.replaceRules(xml("<rewriting>" + rule("", action("prepend", "9")) + "</rewriting>")));
    // The rules in memory are the new ones all the same.
    EXPECT_EQ(s(r.rewrite("1", Context()).number), "91");
    EXPECT_FALSE(r.save());
    EXPECT_EQ(readFile(path("data.xml/kept")), "x");
}

TEST_F(RuleFiles, AFailedWriteIsReported) {
    PersistentRewriter r = make("missing/data.xml");
    r.load();
    EXPECT_FALSE(r.replaceRules(xml("<rewriting>" + rule("", action("prepend", "9")) + "</rewriting>")));
    EXPECT_EQ(s(r.rewrite("1", Context()).number), "91");
    EXPECT_FALSE(std::filesystem::exists(path("missing")));
}

// ---- The SDK's contexts ----

void saveAccount(Rurezizer::Context& context, const std::string& document) {
    auto account = Rurezizer::Mergeable::mergedTreeFromXml(xml(document));
    context.saveAccount(*account);
}

TEST(RewritingContexts, ReducedUntilTheSdkRunsWithItsKeysThenFromTheKeys) {
    storage_test::TempFolder home;
    sdk_test::inFreshProcess([&] {
        context_test::Sdk sdk(home.text());
        const auto factory = Rurezizer::SdkServiceHolder::get<NumberRewriting::ContextFactoryService>().lock();
        const auto telephony = Rurezizer::SdkServiceHolder::get<Rurezizer::Telephony::TelephonyService>().lock();
        ASSERT_TRUE(factory && telephony);
        const Context early = factory->defaultContext();

        Rurezizer::Context& context = sdk.start(context_test::withDefaults({{"defaultCC", "420"}}));
        saveAccount(context, "<account id='a'><username>alice</username><domain><host>h</host></domain></account>");
        auto& keys = context_test::Sdk::keys();
        keys.norec.setStringValue(krel::string_ref("On"));
        const Context late = factory->defaultContext();
        const Context account =
            factory->contextWithAccountId(Rurezizer::Account::AccountSelector(std::in_place_type<krel::string>, krel::string_ref("a")));
        const Context nobody = factory->contextWithAccountId(
            Rurezizer::Account::AccountSelector(std::in_place_type<krel::string>, krel::string_ref("nobody")));

        // Built before the keys: the telephony service's code and recording allowed, also afterwards.
        EXPECT_EQ(s(early.defaultCountryCode()), s(telephony->countryCallingCode()));
        EXPECT_TRUE(early.recordingAllowed());
        EXPECT_EQ(s(late.defaultCountryCode()), "420");
        EXPECT_FALSE(late.recordingAllowed());
        // Asked anew at every call.
        keys.norec.setStringValue(krel::string_ref("0"));
        EXPECT_TRUE(late.recordingAllowed());

        const Rewriter r = rules(rule(condition("startsWith", "%defaultCC%"), action("replace", "+%defaultCC%")), "420777");
        EXPECT_EQ(s(r.rewrite("420777", late).number), "+420777");

        for (const Context* c : {&early, &late}) {
            EXPECT_EQ(s(c->ssid()), "");
            StreamParty party{krel::string_ref("100")};
            EXPECT_EQ(c->matchContact(party).flags, 0u);
            EXPECT_TRUE(party.contactId.empty());
        }

        // The account's plain properties; one with children of its own has no value.
        EXPECT_EQ(s(*account.accountProperty("username")), "alice");
        EXPECT_FALSE(account.accountProperty("domain").has_value());
        EXPECT_FALSE(account.accountProperty("missing").has_value());
        EXPECT_FALSE(nobody.accountProperty("username").has_value());
        const Rewriter byProperty = rules(rule(condition("accountPropertyEquals", "username=alice"), action("append", "p")), "1");
        EXPECT_EQ(s(byProperty.rewrite("1", account).number), "1p");
        EXPECT_EQ(s(byProperty.rewrite("1", nobody).number), "1");

        // A context kept past the SDK context answers neutrally where it would have asked it.
        Rurezizer::Context::destroyCurrent();
        StreamParty party{krel::string_ref("100")};
        EXPECT_EQ(late.matchContact(party).flags, 0u);
        EXPECT_EQ(s(late.ssid()), "");
    });
}

} // namespace
