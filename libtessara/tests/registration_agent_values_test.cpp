// What the registration agent computes without a server: its state names and the SIP states' mapping,
// the registration record kept in an account document and continued by a new user agent, the
// comparison of user-agent settings behind the re-registration decision, and the values of the
// registration headers.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "fuzz_seed_support.h"
#include "krel_exception.h"
#include "shared/Mergeable/MergedTree.h"
#include "krel_message_loop.h"
#include "krel_message_pump.h"
#include "message_loop_test_support.h"
#include "preference_keys_test_support.h"
#include "registrator_feature_test_support.h"
#include "shared/PreferenceKeys/LibtessaraSharedKeys.h"
#include "shared/Registrator/AgentState.h"
#include "shared/Registrator/MessageWaiting.h"
#include "shared/Registrator/PeerCapabilities.h"
#include "shared/Registrator/RegistratorAgent.h"
#include "shared/Registrator/RegistrationHeaders.h"
#include "shared/Registrator/SavedRegistrationState.h"
#include "shared/Registrator/UserAgentSettingsComparison.h"

namespace {

using namespace Registrator;
using SipState = Sip::IRegistration::State;

// The text is built from pointer and size, so a view that has no terminating zero, or carries one
// inside, still compares whole against the expected literal.
std::string s(krel::string_ref t) {
    return std::string(t.data(), static_cast<std::size_t>(t.size()));
}
std::string s(const krel::string& t) {
    return s(t.view());
}
std::string s(const krel::stable_array<char>& t) {
    return s(t.view());
}

// The check is an EXPECT because gtest's ASSERT macros return from a void function and this one
// returns a tree. A text that fails to parse is therefore reported with its content, and the test
// goes on with whatever tree is left.
krel::xml::tree parse(const std::string& text) {
    krel::xml::tree doc;
    EXPECT_TRUE(doc.parse_keeping_leaf_text(krel::string_ref(text))) << text;
    return doc;
}

// The integers are cast to the SIP enum so that a value outside the mapped range can be tried as
// well: 77 has no counterpart and lands on Error, just as 5 does.
TEST(RegistrationAgentStates, SipStatesMapOntoAgentStatesWithTheirNames) {
    const struct {
        std::int32_t sip;
        State::Type agent;
        const char* name;
    } cases[] = {
        {0, State::Type::NotRegistered, "NotRegistered"}, {1, State::Type::Registering, "Registering"},
        {2, State::Type::Registered, "Registered"},       {3, State::Type::Unregistering, "Unregistering"},
        {4, State::Type::Unauthorized, "Unauthorized"},   {5, State::Type::Error, "Error"},
        {77, State::Type::Error, "Error"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(toAgentState(static_cast<SipState>(c.sip)), c.agent) << c.sip;
        EXPECT_STREQ(State::name(c.agent), c.name);
    }
    // No SIP state in the table maps to PushHandshake, so its name is checked on its own.
    EXPECT_STREQ(State::name(State::Type::PushHandshake), "PushHandshake");
    // An unknown state still yields a printable name, whereas an unknown report reason throws a
    // few lines below. Code that logs a reason must therefore pass a valid enumerator.
    EXPECT_STREQ(State::name(static_cast<State::Type>(9)), "!!Invalid!!");
    EXPECT_STREQ(text(NotRegisteredReportReason::DeliberateUnregistration), "deliberate unregistration");
    EXPECT_STREQ(text(NotRegisteredReportReason::StateSynchronization), "state synchronization");
    EXPECT_THROW(text(static_cast<NotRegisteredReportReason>(5)), krel::general_exception);
}

TEST(SavedRegistrationState, ReadsTheStoredFragmentWithoutTouchingTheDocument) {
    // A missing element and an empty one read the same, as empty strings and no contacts. In the
    // last row the document holds two sipRegistrationState elements and the first one wins, so
    // callId is "c" and not "later"; a Contact without attributes still counts, which makes two.
    const struct {
        const char* name;
        std::string document;
        const char* rinstance;
        const char* callId;
        const char* seqNo;
        std::int32_t contacts;
    } cases[] = {
        {"never registered", "<account id=\"a\"><username>u</username></account>", "", "", "", 0},
        {"empty element", "<account id=\"a\"><sipRegistrationState/></account>", "", "", "", 0},
        {"without seqNo",
         "<account id=\"a\"><sipRegistrationState><rinstance>r1</rinstance><callId>c1@h</callId>"
         "</sipRegistrationState></account>",
         "r1", "c1@h", "", 0},
        {"whole, first of two",
         "<account id=\"a\"><sipRegistrationState source=\"system\" priority=\"100\"><rinstance>r</rinstance>"
         "<callId>c</callId><seqNo>41</seqNo><Contact-List><Contact expires=\"300\"/><Contact/></Contact-List>"
         "</sipRegistrationState><sipRegistrationState><callId>later</callId></sipRegistrationState></account>",
         "r", "c", "41", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every row's document is also handed over as a seed under this name, which the
        // continuation test below shares.
        record_fuzz_seed("registration_state_fuzz", c.document);
        const krel::xml::tree doc = parse(c.document);
        // The copy has to be taken before the read. A lookup that created the child it was
        // searching for would show up as a difference in the first two rows, where elements are
        // absent.
        const krel::xml::tree before = doc;
        const Sip::Settings::RegistrationState record = readSavedRegistrationState(doc);
        EXPECT_EQ(s(record.Rinstance), c.rinstance);
        EXPECT_EQ(s(record.CallId), c.callId);
        EXPECT_EQ(s(record.SeqNo), c.seqNo);
        EXPECT_EQ(record.RegisteredContacts.nodes.size(), c.contacts);
        // A record is expected to be empty when both the Call-ID and the rinstance are empty; the
        // row without seqNo has both and is therefore not empty.
        EXPECT_EQ(isEmpty(record), *c.callId == 0 && *c.rinstance == 0);
        EXPECT_TRUE(doc == before) << "reading never adds to the stored account";
    }
}

// Writer and reader are checked against each other: what registrationStateFragment builds must
// give readSavedRegistrationState the same four values, contact attributes included.
TEST(SavedRegistrationState, FragmentReadsBackAsTheRecordItWasMadeFrom) {
    Sip::Settings::RegistrationState record;
    record.Rinstance = "b1c2";
    record.CallId = "call-7@127.0.0.1";
    record.SeqNo = "1234";
    record.RegisteredContacts.add_node(krel::stable_array<char>("Contact")).attributes.set("expires", "300");
    // The fragment is wrapped in an account element of its own, so the reader can take it exactly
    // like a whole account document.
    const krel::xml::tree fragment = registrationStateFragment(record);
    EXPECT_EQ(s(fragment.name), "account");
    // This one is an ASSERT because the next line indexes the first node and must not run on an
    // empty list.
    ASSERT_EQ(fragment.nodes.size(), 1);
    EXPECT_EQ(s(fragment.nodes[0].name), "sipRegistrationState");
    const Sip::Settings::RegistrationState back = readSavedRegistrationState(fragment);
    EXPECT_EQ(s(back.Rinstance), "b1c2");
    EXPECT_EQ(s(back.CallId), "call-7@127.0.0.1");
    EXPECT_EQ(s(back.SeqNo), "1234");
    EXPECT_TRUE(back.RegisteredContacts == record.RegisteredContacts);
}

// A new user agent numbers its REGISTERs past what the old one may have sent; where that would pass
// the largest CSeq, or the stored number is already past it (a hostile or corrupt document), the
// registration starts over with a new Call-ID instead of wrapping or failing.
TEST(SavedRegistrationState, ContinuedRecordSkipsAHundredOrStartsOver) {
    // Worked through: 41 + 100 gives 141, and 2147483547 + 100 gives exactly 2147483647, the
    // largest value still accepted. One more than that restarts at 1. The 11-digit number does not
    // fit 32 bits and the 30-digit one does not fit 64, yet both restart too instead of wrapping.
    // Text that is not purely digits, including a sign or a leading blank, is passed on unchanged
    // and keeps its Call-ID.
    const struct {
        const char* seqNo;
        const char* next;
        bool newCallId;
    } cases[] = {
        {"41", "141", false},
        {"1", "101", false},
        {"2147483547", "2147483647", false},
        {"2147483548", "1", true},
        {"99999999999", "1", true},
        {"999999999999999999999999999999", "1", true},
        {"", "", false},
        {"12a", "12a", false},
        {"-5", "-5", false},
        {" 7", " 7", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.seqNo);
        Sip::Settings::RegistrationState record;
        record.CallId = "kept@h";
        record.Rinstance = "r";
        record.SeqNo = krel::stable_array<char>(c.seqNo);
        // The seed is the record serialized before it is continued, so the oversized and malformed
        // numbers reach it as they stand.
        record_fuzz_seed("registration_state_fuzz",
                         s(Rurezizer::Mergeable::toXmlText(registrationStateFragment(record), false)));
        const Sip::Settings::RegistrationState next = continuedRegistrationState(record);
        EXPECT_EQ(s(next.SeqNo), c.next);
        // Starting over is signalled by an empty Call-ID: the function drops the old one and does
        // not make up a new one itself.
        EXPECT_EQ(s(next.CallId), c.newCallId ? "" : "kept@h");
        // The rinstance survives in both cases, even when the Call-ID is dropped.
        EXPECT_EQ(s(next.Rinstance), "r");
    }
}

TEST(UserAgentSettingsComparison, DifferenceTextNamesThePathOfTheFirstDifference) {
    // The root's name is left out of the path, and each element below it adds its name and a
    // slash. Counts are reported as !size! for children and !attr_size! for attributes. A changed
    // attribute shows the value of the second tree, as in "ua/Sip/@Domain=b". Changed text gives
    // the bare path, and a changed element name gives the name from the first tree, so Rtp against
    // Rtq reads "Rtp/".
    const struct {
        const char* a;
        const char* b;
        const char* difference;
    } cases[] = {
        {"<r><ua x=\"1\"/></r>", "<r><ua x=\"1\"/></r>", ""},
        {"<r><ua/></r>", "<r><ua/><Msrp/></r>", "!size!"},
        {"<r a=\"1\"/>", "<r/>", "!attr_size!"},
        {"<r a=\"1\"/>", "<r a=\"2\"/>", "@a=2"},
        {"<r><ua><Sip Domain=\"a\"/></ua></r>", "<r><ua><Sip Domain=\"b\"/></ua></r>", "ua/Sip/@Domain=b"},
        {"<r><ua><Sip>x</Sip></ua></r>", "<r><ua><Sip>y</Sip></ua></r>", "ua/Sip/"},
        {"<r><ua/><Rtp/></r>", "<r><ua/><Rtq/></r>", "Rtp/"},
        {"<r><ua><A/><B p=\"1\"/></ua></r>", "<r><ua><A/><B p=\"1\" q=\"2\"/></ua></r>", "ua/B/!attr_size!"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.a);
        EXPECT_EQ(s(settingsDifference(parse(c.a), parse(c.b))), c.difference);
    }
}

// Each variant is copied from the same base and changes one setting, so a failing line points at
// the setting the comparison overlooked.
TEST(UserAgentSettingsComparison, EverySettingCountsSecretsIncluded) {
    SipUserAgentSettings base;
    base.sip.UserName = "alice";
    base.sip.ProxyPassword = krel::string("secret");
    EXPECT_TRUE(sameUserAgentSettings(base, SipUserAgentSettings(base)));

    SipUserAgentSettings password(base);
    password.sip.ProxyPassword = krel::string("other");
    EXPECT_FALSE(sameUserAgentSettings(base, password)) << "the trees show a password only as set or not";

    SipUserAgentSettings user(base);
    user.sip.UserName = "Alice";
    EXPECT_FALSE(sameUserAgentSettings(base, user)) << "letter case counts";

    SipUserAgentSettings record(base);
    record.sip.Optional_.RegistrationState_.CallId = "c@h";
    EXPECT_FALSE(sameUserAgentSettings(base, record)) << "callers align the records when they must not count";

    SipUserAgentSettings media(base);
    // Negating the base's own value makes the two differ whatever the default is.
    media.media.EnableRtcpMux = !base.media.EnableRtcpMux;
    EXPECT_FALSE(sameUserAgentSettings(base, media));

    SipUserAgentSettings msrp(base);
    // The list is present but has no servers in it. That alone must count as a difference from the
    // base, where msrpServers is not set.
    msrp.msrpServers = krel::make_shared<krel::array<MsrpServer>>();
    EXPECT_FALSE(sameUserAgentSettings(base, msrp));
    // Both roots get the same name and the same "ua" prefix, so that only the settings themselves
    // can differ. A result without any path in front of !size! means the roots have different
    // numbers of children.
    krel::xml::tree a(krel::stable_array<char>("settings")), b(krel::stable_array<char>("settings"));
    writeUserAgentSettings(base, a, "ua");
    writeUserAgentSettings(msrp, b, "ua");
    EXPECT_EQ(s(settingsDifference(a, b)), "!size!") << "MSRP settings gained show at the root";
}

TEST(RegistrationHeaders, PortaBillingHeaderGivesTheBalance) {
    // Names match in any letter case, unknown fields are skipped, and a repeated currency takes
    // the last value. The number is read as far as it goes: "7.5x" gives 7.5 and "abc" gives 0,
    // and both still count as parsed. The display text puts the currency first and keeps the
    // amount as received, so 12.50 does not lose its zero. A missing currency, an empty amount or
    // a missing colon gives no balance.
    const struct {
        const char* header;
        bool parsed;
        float amount;
        const char* text;
    } cases[] = {
        {"available-funds:12.50 currency:EUR", true, 12.5f, "EUR 12.50"},
        {"AVAILABLE-FUNDS:3 CURRENCY:USD other:1", true, 3.0f, "USD 3"},
        {"available-funds:1 currency:EUR currency:CZK", true, 1.0f, "CZK 1"},
        {"available-funds:abc currency:EUR", true, 0.0f, "EUR abc"},
        {"available-funds:7.5x currency:EUR", true, 7.5f, "EUR 7.5x"},
        {"available-funds:12.50", false, 0, ""},
        {"available-funds: currency:EUR", false, 0, ""},
        {"available-funds12 currency:EUR", false, 0, ""},
        {"", false, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header);
        const krel::optional<BillingBalance> balance = parsePortaBillingHeader(c.header);
        // Past this point an absent balance is what the row expected, so the loop can simply move
        // on to the next one.
        ASSERT_EQ(bool(balance), c.parsed);
        if (!balance)
            continue;
        EXPECT_TRUE(balance->valid);
        EXPECT_FLOAT_EQ(balance->amount, c.amount);
        EXPECT_EQ(s(balance->text), c.text);
    }
}

TEST(RegistrationHeaders, LocationAndReachabilityValues) {
    EXPECT_EQ(s(geoUri({50.5, 14.25, 30})), "geo:50.5,14.25;u=30");
    // This sum of 0.1 and 0.2 needs 17 significant digits to read back as the same double, so
    // output with fixed or default precision would fail here, while 50.5 above must not gain
    // padding.
    EXPECT_EQ(s(geoUri({-0.1, 0.30000000000000004, 0})), "geo:-0.1,0.30000000000000004;u=0");
    // Values that are not finite are written as text and do not throw, whatever position the
    // device reports.
    EXPECT_EQ(s(geoUri({std::nan(""), -std::numeric_limits<double>::infinity(), 1})), "geo:nan,-inf;u=1");
    // The text is "WiFi" while the enumerator is spelled Wifi, so it cannot be derived from the
    // enumerator's name.
    EXPECT_STREQ(reachabilityStatus(Rurezizer::Network::Type::Wifi), "WiFi");
    EXPECT_STREQ(reachabilityStatus(Rurezizer::Network::Type::Cellular), "Cellular");
    EXPECT_STREQ(reachabilityStatus(Rurezizer::Network::Type::None), "None");
}

TEST(PeerCapabilities, VideoAndTextMessagesFromTheFeatureTags) {
    using C = PeerCapabilityState;
    // A leading "!" negates the value, so "!FALSE" means video is supported. For methods it means
    // everything except the one named: "!INVITE" leaves MESSAGE supported and "!MESSAGE" does not.
    // SIP method names are case-sensitive, hence "message" does not count. An absent tag gives
    // NotStated, which is kept apart from NotSupported.
    const struct {
        const char* video;   // value text of "sip.video", null when absent
        const char* methods; // value text of "sip.methods", null when absent
        C videoState;
        C messageState;
    } cases[] = {
        {nullptr, nullptr, C::NotStated, C::NotStated},
        {"TRUE", "INVITE,BYE", C::Supported, C::NotSupported},
        {"FALSE", "INVITE,message", C::NotSupported, C::NotSupported},
        {"!FALSE", "INVITE,MESSAGE", C::Supported, C::Supported},
        {"!TRUE", "!MESSAGE", C::NotSupported, C::NotSupported},
        {nullptr, "!INVITE", C::NotStated, C::Supported},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.methods ? c.methods : "-");
        Sip::feature_set tags;
        if (c.video)
            Sip::add_feature(tags, "sip.video", krel::string_ref(c.video));
        if (c.methods)
            Sip::add_feature(tags, "sip.methods", krel::string_ref(c.methods));
        PeerCapabilityRecord record;
        // The record starts with an outdated entry. In the first row it must turn from Supported
        // into NotStated, and the size check below catches a second TextMessages entry being
        // appended next to it.
        record.capabilities.push_back({PeerCapability::TextMessages, C::Supported}); // replaced
        deriveCapabilities(tags, record);
        ASSERT_EQ(record.capabilities.size(), 2);
        EXPECT_EQ(record.capabilities[0].first, PeerCapability::Video) << "video first, sorted by key";
        EXPECT_EQ(record.capabilities[0].second, c.videoState);
        EXPECT_EQ(record.capabilities[1].first, PeerCapability::TextMessages);
        EXPECT_EQ(record.capabilities[1].second, c.messageState);
    }
}

// An agent whose SIP engine cannot make a user agent: it reports NotRegistered, registers nothing and
// takes header rules for when a user agent exists.
class NoEngine final : public AgentHost {
public:
    std::unique_ptr<SipUserAgent> createUserAgent(SipUserAgent::Settings, const Account&) override {
        // Counting the requests lets a test tell that the agent tried to build a user agent,
        // although the result is null each time.
        ++asked;
        return nullptr;
    }
    int asked = 0;
};

// The SIP agent's neighbours when no user agent can be made: the host never makes one, the collection
// wants the registration when the test says so.
class RegistrationAgentWithoutUserAgent : public ::testing::Test {
protected:
    // Members are constructed in this order and destroyed in reverse: keys refers to ring and so
    // must follow it, and the loop and pump outlive the rest. An agent made inside a test body is
    // gone before any of them.
    sdk_test::HeldMessageLoop loop;
    krel::message_pump pump;
    prefs_test::MemoryContainer ring;
    Rurezizer::PreferenceKeys::LibtessaraSharedKeys keys{ring, {}};
    NoEngine host;
    feature_test::WantingController controller;
};

TEST_F(RegistrationAgentWithoutUserAgent, ReportsNotRegisteredAndKeepsItsRules) {
    const auto account = [&](const std::string& document) {
        return Account(parse(document), keys);
    };
    Agent agent(host, nullptr, &controller,
                account("<account id=\"a\"><username>alice</username><host>[2001:db8::1]:5070</host>"
                        "<transport>tls</transport></account>"),
                nullptr, &keys);
    // The constructor itself already asks the host once.
    EXPECT_EQ(host.asked, 1);
    EXPECT_FALSE(agent.hasUserAgent());
    EXPECT_EQ(agent.getCurrentState(), State::Type::NotRegistered);
    EXPECT_EQ(agent.actualExpires(), 0);
    EXPECT_FALSE(agent.unregister());
    EXPECT_EQ(host.asked, 2) << "unregistering without a user agent builds one";
    controller.wanted = true;
    // The registration is now wanted, but with no user agent the refresh must leave the state at
    // NotRegistered.
    agent.refresh();
    EXPECT_TRUE(agent.wantsRegistration());
    EXPECT_EQ(agent.getCurrentState(), State::Type::NotRegistered);
    EXPECT_TRUE(isEmpty(agent.readSavedRegistrationState())) << "no account service";
    // The scheme follows the account's transport: tls gives "sips" here, and the account without a
    // transport in the next test gives "sip".
    EXPECT_EQ(s(agent.uriScheme()), "sips");
    EXPECT_EQ(s(agent.hostText()), "2001:DB8:0:0:0:0:0:1") << "the address alone, as the core writes it";

    // The second argument selects what the rule applies to: empty stands for requests, and a
    // pattern such as "2xx" for responses whose code falls in that class.
    EXPECT_TRUE(agent.setHeaderRule("INVITE", "", "X-A", "1"));
    EXPECT_TRUE(agent.setHeaderRule("INVITE", "2xx", "X-B", "2"));
    EXPECT_FALSE(agent.setHeaderRule("INVITE", "", "X-C", "a\r\nInjected: 1")) << "a rule must not end the line";
    Sip::tree request(krel::stable_array<char>("Headers"));
    // Applied without a status code, the rules treat the tree as a request, so X-A is added and
    // the 2xx rule stays out. With "200" below, the pattern matches and X-B appears.
    agent.headerRules().apply(request, "INVITE");
    EXPECT_NE(request.find_node_index("X-A"), -1);
    EXPECT_EQ(request.find_node_index("X-B"), -1);
    Sip::tree response(krel::stable_array<char>("Headers"));
    agent.headerRules().apply(response, "INVITE", "200");
    EXPECT_NE(response.find_node_index("X-B"), -1);
    // A rule is removed by method, pattern and header name; its value is not needed.
    agent.removeHeaderRule("INVITE", "2xx", "X-B");
    // A fresh tree is needed because the earlier response already carries X-B, and removing a rule
    // does not take back headers it has added.
    Sip::tree after(krel::stable_array<char>("Headers"));
    agent.headerRules().apply(after, "INVITE", "200");
    EXPECT_EQ(after.find_node_index("X-B"), -1);
    // Queued work runs here while the agent is still alive.
    pump.run_until_idle();
}

// The SIP agent is an agent base of kind "regular" whose registration feature is itself: its
// account goes through the base (an unusable one is refused), and retiring switches incoming calls off.
TEST_F(RegistrationAgentWithoutUserAgent, IsARegularAgentBaseWithItsOwnRegistrationFeature) {
    const auto account = [&](const std::string& body) {
        return Account(parse("<account id=\"a\">" + body + "</account>"), keys);
    };
    Agent agent(host, nullptr, &controller,
                account("<username>alice</username><host>example.com</host><icm>push</icm>"
                        "<msrp_host>msrp.example.com</msrp_host>"),
                nullptr, &keys);
    AgentBase& base = agent;
    EXPECT_EQ(base.getKind(), AgentKind::regular);
    EXPECT_EQ(s(base.getAgentId()), "a");
    // The cast picks the AgentWithRegistration part of the object, whose address may differ from
    // that of the agent itself.
    EXPECT_EQ(base.registrationFeature(), static_cast<AgentWithRegistration*>(&agent));
    EXPECT_EQ(s(base.uriScheme()), "sip");
    EXPECT_TRUE(base.hasMsrpHost());
    EXPECT_FALSE(base.readyForOutgoing()) << "no user agent";
    EXPECT_FALSE(base.readyForIncoming());
    EXPECT_EQ(agent.registrationIntervalMs(), 0);

    // A refused update must leave the previous account in place, which the next line checks
    // through the user name.
    EXPECT_FALSE(base.updateAccount(account("<host>example.com</host>"))) << "no user name";
    EXPECT_EQ(s(base.getAccount().username), "alice");

    base.retire();
    // The account was created with icm "push", so this value comes from retiring and not from the
    // document.
    EXPECT_EQ(base.getAccount().incomingCallsMode().value, 3);
    EXPECT_FALSE(agent.wantsRegistration());
    pump.run_until_idle();
}

TEST_F(RegistrationAgentWithoutUserAgent, UsableAccountsHaveAUserAndAHost) {
    const struct {
        const char* body;
        bool usable;
    } cases[] = {
        {"<username>alice</username><host>sip.example</host>", true},
        {"<username>alice</username><host>192.0.2.1</host>", true},
        {"<username>alice</username><host>[::1]</host>", true},
        {"<username></username><host>sip.example</host>", false},
        {"<username>alice</username>", false},
        {"<username>alice</username><host>0.0.0.0</host>", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        // The check is static, so an account can be judged before an agent exists; the fixture is
        // used here for its keys.
        EXPECT_EQ(Agent::isAccountUsable(Account(parse(std::string("<account id=\"a\">") + c.body + "</account>"), keys)),
                  c.usable);
    }
}

// The account a summary names is shown as its user part only when it is the account's own server;
// any other text is shown as received.
TEST(MessageWaiting, MessageAccountOfTheOwnServerShowsItsUserPart) {
    const auto host = [](const char* text) { return krel::network::address::parse(krel::string_ref(text), 0, true); };
    // Host and port must both match, and a port left out on either side takes the transport's
    // default: 5060 for udp, 5061 for tls. Thus :5060 matches a bare host over udp but not over
    // tls, and :5070 matches only when the account names it too. A colon with nothing after it
    // counts as no port. Text without a scheme, like "*97", is returned as it is.
    const struct {
        const char* messageAccount;
        const char* accountHost;
        const char* transport;
        const char* shown;
    } cases[] = {
        {"sip:*97@voice.example:5060", "voice.example", "udp", "*97"},
        {"sip:*97@voice.example:5060", "voice.example", "tls", "sip:*97@voice.example:5060"},
        {"sips:*97@voice.example:5061", "voice.example", "tls", "*97"},
        {"sip:*97@voice.example", "voice.example:5060", "udp", "*97"},
        {"sip:*97@voice.example:5070", "voice.example:5070", "tcp", "*97"},
        {"sip:*97@voice.example:5070", "voice.example", "udp", "sip:*97@voice.example:5070"},
        {"sip:*97@other.example", "voice.example", "udp", "sip:*97@other.example"},
        {"sip:*97@192.0.2.1", "192.0.2.1", "udp", "*97"},
        {"sip:*97@192.0.2.2", "192.0.2.1", "udp", "sip:*97@192.0.2.2"},
        {"sip:*97@[2001:db8::1]", "[2001:db8::1]", "udp", "*97"},
        {"sip:*97@[2001:db8::2]", "[2001:db8::1]", "udp", "sip:*97@[2001:db8::2]"},
        {"*97", "voice.example", "udp", "*97"},
        {"sip:alice@voice.example:", "voice.example", "udp", "alice"},
        {"sip:*97@[2001:db8::1]:5070", "[2001:db8::1]:5070", "udp", "*97"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.messageAccount);
        // The account host is added to the failure text because several rows share the same
        // message account and the trace alone would not tell them apart.
        EXPECT_EQ(s(messageAccountText(c.messageAccount, host(c.accountHost), c.transport)), c.shown) << c.accountHost;
    }
}

} // namespace
