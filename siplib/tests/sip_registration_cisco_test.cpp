// The registration with active, standby and fallback servers over a recording transport and the real
// transaction layer on a fake clock: the four requests of a server and their results, the controller's
// cycles, pauses and refreshes, standby probes and token requests, network changes and transport
// errors, reset, notification and the diagnostics.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Sip_RegistrationCisco.h"
#include "sip_registration_cisco_test_support.h"
#include "sip_test_support.h"

namespace Sip {
namespace {

using namespace Sip::test;
using CS = RegistrationCisco::ControllerState;
using FO = RegistrationCisco::FailoverState;
using FB = RegistrationCisco::FallbackState;
using St = IRegistration::State;
// The index that stands for no server; after reset every active, standby and fallback index holds
// it.
constexpr std::int32_t none = RegistrationCisco::noServer;

// Keeps one registration together with the engine and clock it runs on. A test builds them with
// start, plays the registrar through answer, moves time with advance, and reads the outcome from
// the states, the server indexes and the texts kept by the recording transport. Time moves only
// when a test moves it, so the limits can be checked to the millisecond.
class cisco_fixture : public ::testing::Test, public engine_harness {
protected:
    // The registration was built on the engine, so it has to go first. Left to the members' own
    // order, time and e would be destroyed before owner, and the registration would outlive its
    // engine.
    ~cisco_fixture() override {
        owner.registration.reset();
        owner.scheduler.reset();
        e.reset();
        time.reset();
    }

    // Builds the engine, then the clock, then the registration, which takes the engine and a
    // pointer to the owner. A test calling this in a loop must reset owner.registration first,
    // because assigning e destroys the previous engine while the old registration would still
    // refer to it. The default gives three servers, indexes 0 to 2.
    RegistrationCisco& start(Settings s = cisco_settings({{"s0.test", "5060"}, {"s1.test", "5060"}, {"s2.test", "5060"}})) {
        e = std::make_unique<engine_ref>(make(std::move(s)));
        time = std::make_unique<dispatcher_clock>(*clock);
        owner.registration = std::make_unique<RegistrationCisco>(**e, &owner);
        return reg();
    }
    // Valid only after start, which puts a RegistrationCisco into the owner; the unchecked cast
    // relies on that.
    RegistrationCisco& reg() { return static_cast<RegistrationCisco&>(*owner.registration); }

    // The index of the newest sent request whose text holds every needle; -1 when none.
    int find(const std::vector<std::string>& needles) const {
        // Walks backwards so that the newest match wins; after a retry or a resend the later
        // request is the one answered or inspected.
        for (int i = static_cast<int>(transport->texts.size()) - 1; i >= 0; --i) {
            const std::string& t = transport->texts[static_cast<std::size_t>(i)];
            // rfind with position 0 can match only at the start, so this is a prefix test that
            // leaves out responses.
            if (t.rfind("SIP/2.0", 0) == 0)
                continue;
            bool all = true;
            // Needles are plain, case-sensitive substrings of the whole text. The blank at the end
            // of "REGISTER " matters: the CSeq line ends right after the method name, so it cannot
            // match there.
            for (const std::string& n : needles)
                all = all && t.find(n) != std::string::npos;
            if (all)
                return i;
        }
        return -1;
    }
    // How many requests (retransmissions counted once by their CSeq line) hold every needle.
    int count(const std::vector<std::string>& needles) const {
        std::vector<std::string> seen;
        for (const std::string& t : transport->texts) {
            if (t.rfind("SIP/2.0", 0) == 0)
                continue;
            bool all = true;
            for (const std::string& n : needles)
                all = all && t.find(n) != std::string::npos;
            // A retransmission repeats both values and is counted once. A retry with a raised
            // CSeq, or a new REFER with CSeq 1 under a new Call-ID, gives another key and counts
            // again.
            const std::string key = header(t, "Call-ID") + header(t, "CSeq");
            if (all && std::find(seen.begin(), seen.end(), key) == seen.end())
                seen.push_back(key);
        }
        return static_cast<int>(seen.size());
    }
    static std::string header(const std::string& text, const std::string& name) {
        // The leading line break ties the name to the start of a line, so a longer name ending the
        // same way does not match. A missing header yields the empty string, which tests use to
        // check absence.
        const std::size_t at = text.find("\r\n" + name + ": ");
        if (at == std::string::npos)
            return "";
        // The 4 covers the line break, the colon and the blank: for CSeq the match is 2 + 4 + 2 =
        // 8 characters long, and the value starts at + 8.
        const std::size_t from = at + name.size() + 4;
        // If no line break follows, the huge count is cut by substr to the rest of the text.
        return text.substr(from, text.find("\r\n", from) - from);
    }
    const std::string& last_text(const std::vector<std::string>& needles) const {
        const int i = find(needles);
        // Static, so that the returned reference stays valid when nothing matches.
        static const std::string empty;
        return i < 0 ? empty : transport->texts[static_cast<std::size_t>(i)];
    }

    // Answers the newest request to the server (and of the method) with the code and headers.
    void answer(const std::string& host, const std::string& method, const std::string& code,
                const std::vector<std::pair<std::string, std::string>>& headers = {}) {
        // The index found among the texts is also used for the transport's sent messages, so both
        // lists must stay in step, one entry per message.
        const int i = find({method + " ", host});
        // Stops a -1 from being used as an index. A failed ASSERT leaves only this helper, so the
        // test itself carries on after the reported failure.
        ASSERT_GE(i, 0) << method << " to " << host;
        (*e)->transactionLayer().receive_response(response_to(*transport->sent[static_cast<std::size_t>(i)], code, headers));
        // Runs the work the response has queued, so the follow-up request is already recorded when
        // the caller counts or looks for it.
        clock->run_pending();
    }
    // Moves relative to the present time. Timers due exactly at the target fire too, which is why
    // tests advance to one millisecond before a limit and then by 1.
    void advance(std::int64_t ms) { clock->advance_to(clock->now + ms); }

    // Compares realState, not state: the two can differ, as during a pause, when realState is
    // Error while state still says Registering. EXPECT is used so that a mismatch in one part does
    // not hide the others.
    void expect(CS c, St real, FO fo, FB fb) {
        EXPECT_EQ(reg().controllerState(), c) << RegistrationCisco::controllerStateName(reg().controllerState());
        EXPECT_EQ(reg().realState(), real) << IRegistration::stateName(reg().realState());
        EXPECT_EQ(reg().failoverState(), fo) << RegistrationCisco::failoverStateName(reg().failoverState());
        EXPECT_EQ(reg().fallbackState(), fb) << RegistrationCisco::fallbackStateName(reg().fallbackState());
    }

    // Three servers whose standby is checked only once an hour, so that a refresh meets no probe.
    static Settings quiet_standby(int servers = 3) {
        // Any count other than 3 gives the two-server list.
        Settings s = servers == 3 ? cisco_settings({{"s0.test", ""}, {"s1.test", ""}, {"s2.test", ""}})
                                  : cisco_settings({{"s0.test", ""}, {"s1.test", ""}});
        // 3600000 ms is one hour. With the ordinary 60 s check and 30 s pause, probes would mix
        // with the refresh that tests await within a 300 s lifetime.
        s.Optional_.Cisco_.PauseBetweenStandbyServerVerificationCyclesInMilliseconds = 3600000;
        s.Optional_.Cisco_.PauseBetweenStandbyServerSelectionCyclesInMilliseconds = 3600000;
        return s;
    }

    // Two servers, registered at S1 after S0 failed; S0 has just been asked for a token.
    RegistrationCisco& registered_at_second_of_two() {
        RegistrationCisco& r = start(cisco_settings({{"s0.test", ""}, {"s1.test", ""}}));
        r.registerWithServer();
        clock->run_pending();
        // The 503 makes the selection move on to S1.
        answer("s0.test", "REGISTER", "503");
        // One hour of lifetime keeps the refresh out of the waits of the tests that start here,
        // which are a few minutes at most.
        answer("s1.test", "REGISTER", "200", {{"Expires", "3600"}});
        return r;
    }

    // Registered at S0 with S1 as the verified standby.
    void register_with_standby() {
        // Needs start to have been called with at least two servers. S1 is probed only after S0
        // has accepted, so the two answers must come in this order.
        reg().registerWithServer();
        clock->run_pending();
        answer("s0.test", "REGISTER", "200", {{"Expires", "300"}});
        answer("s1.test", "REGISTER", "200");
        expect(CS::Idle, St::Registered, FO::GotStandbyServer, FB::NoFallbackServer);
    }

    IRegistration::Owner owner;
    std::unique_ptr<engine_ref> e;
    std::unique_ptr<dispatcher_clock> time;
};

// Each name function must return "!!!" for a value it does not know. The numbers 7, 5, 4, 4 and 3
// lie past the known values; if a new state or result takes one of them and gets a name, its row
// here fails and has to move up.
TEST_F(cisco_fixture, names_of_states_and_results_with_values_outside) {
    struct {
        const char* got;
        const char* want;
    } cases[] = {
        {RegistrationCisco::controllerStateName(CS::Idle), "Idle"},
        {RegistrationCisco::controllerStateName(CS::SelectingActiveServerPaused), "Selecting Active Server Paused"},
        {RegistrationCisco::controllerStateName(CS::Updating), "Updating"},
        {RegistrationCisco::controllerStateName(static_cast<CS>(7)), "!!!"},
        {RegistrationCisco::controllerStateName(static_cast<CS>(-1)), "!!!"},
        {RegistrationCisco::failoverStateName(FO::VerifyingStandbyServer), "Verifying Standby Server"},
        {RegistrationCisco::failoverStateName(static_cast<FO>(5)), "!!!"},
        {RegistrationCisco::fallbackStateName(FB::SelectingFallbackServerPaused), "Selecting Fallback Server Paused"},
        {RegistrationCisco::fallbackStateName(static_cast<FB>(4)), "!!!"},
        {RegistrationCisco::SipServer::resultName(RegistrationCisco::SipServer::RegisterResult::Timeout), "Timeout"},
        {RegistrationCisco::SipServer::resultName(static_cast<RegistrationCisco::SipServer::RegisterResult>(4)), "!!!"},
        {RegistrationCisco::SipServer::resultName(RegistrationCisco::SipServer::RequestTokenResult::TryLater),
         "Try Later"},
        {RegistrationCisco::SipServer::resultName(static_cast<RegistrationCisco::SipServer::RequestTokenResult>(3)),
         "!!!"},
    };
    // Compares the characters; EXPECT_EQ on two const char* would compare addresses.
    for (const auto& c : cases)
        EXPECT_STREQ(c.got, c.want);
}

TEST(RegistrationCiscoChoice, only_accounts_naming_a_phone_model_get_it) {
    Settings s = account_settings();
    EXPECT_FALSE(RegistrationCisco::isSelectedBy(s));
    // An instance id alone does not select this registration; the model feature added below is
    // what decides.
    add_feature(s.Optional_.Capabilities, "sip.instance", "<urn:uuid:00000000-0000-0000-0000-000000000001>");
    EXPECT_FALSE(RegistrationCisco::isSelectedBy(s));
    // Feature tags ignore ASCII case; the value is not looked at.
    add_feature(s.Optional_.Capabilities, "u.sip!Model.ccm.cisco.com", "<7975>");
    // Makes sure the second feature was added beside the first, so the result below is really
    // about a list holding both.
    ASSERT_EQ(s.Optional_.Capabilities.size(), 2);
    EXPECT_TRUE(RegistrationCisco::isSelectedBy(s));
}

TEST_F(cisco_fixture, a_new_registration_sends_nothing_and_describes_itself_at_rest) {
    RegistrationCisco& r = start();
    clock->run_pending();
    tree node(shared_name("Registration"));
    r.toLoggingXml(node);
    EXPECT_TRUE(transport->sent.empty());
    EXPECT_EQ(r.state(), St::NotRegistered);
    EXPECT_EQ(r.serverCount(), 3);

    EXPECT_EQ(str(attribute(node, "DesiredRegistrationState")), "NotRegistered");
    EXPECT_EQ(str(attribute(node, "RegistrationState")), "NotRegistered");
    EXPECT_EQ(str(attribute(node, "RegistrationPreState")), "NotRegistered");
    EXPECT_EQ(str(attribute(node, "ControllerState")), "Idle");
    EXPECT_EQ(str(attribute(node, "FailoverState")), "No Standby Server");
    EXPECT_EQ(str(attribute(node, "FallbackState")), "No Fallback Server");
    EXPECT_EQ(str(attribute(node, "StateChanged")), "not armed");
    // Presence is checked separately, so that the empty value expected next belongs to an
    // attribute that was written.
    EXPECT_TRUE(has_attribute(node, "LastResponseCodeAndPhrase"));
    EXPECT_EQ(str(attribute(node, "LastResponseCodeAndPhrase")), "");
    // Six attributes in all: two index groups with three servers each. 2147483647, the largest
    // signed 32-bit value, is how an index without a server is printed.
    for (const char* name : {"IndexOf", "IndexOfDesired"})
        for (const char* which : {"ActiveServer", "StandbyServer", "FallbackServer"})
            EXPECT_EQ(str(attribute(child(node, text_ref(name, static_cast<std::int32_t>(strlen(name)))),
                                    text_ref(which, static_cast<std::int32_t>(strlen(which))))),
                      "2147483647");
    EXPECT_EQ(str(child(node, "Error").data.view()), "");
    const tree& history = child(node, "ExecutionHistory");
    // Exactly two entries: toLoggingXml records its own call before it writes the history, so it
    // shows up in its own output.
    ASSERT_EQ(history.nodes.size(), 2);
    EXPECT_EQ(str(history.nodes[0].data.view()), "Sip::RegistrationCisco::constructorBody");
    EXPECT_EQ(str(history.nodes[1].data.view()), "Sip::RegistrationCisco::doToLoggingXml");
}

TEST_F(cisco_fixture, the_register_request_of_a_server) {
    Settings s = cisco_settings({{"s0.test", ""}, {"s1.test", ""}});
    s.Optional_.DomainPort = "5070";
    s.Optional_.UserDisplayName = "Alice";
    s.Optional_.PreferredRegistrationExpires = "600";
    RegistrationCisco& r = start(std::move(s));
    r.registerWithServer();
    clock->run_pending();
    ASSERT_EQ(count({"REGISTER "}), 1);
    const std::string& t = last_text({"REGISTER "});
    // The request line names the registrar's domain and port, not the chosen server; s0.test
    // appears in the Route header checked below.
    EXPECT_EQ(t.substr(0, t.find("\r\n")), "REGISTER sip:example.com:5070 SIP/2.0");
    EXPECT_NE(header(t, "To").find("\"Alice\" <sip:alice@example.com:5070>"), std::string::npos) << header(t, "To");
    EXPECT_EQ(header(t, "Expires"), "600");
    // Header and accessor must agree, since the diagnostics and later requests refer to the server
    // by the same Call-ID.
    EXPECT_EQ(header(t, "Call-ID"), str(r.server(0).callId().view()));
    const std::string contact = header(t, "Contact");
    EXPECT_NE(contact.find(";rinstance=" + str(r.server(0).rinstance().view())), std::string::npos) << contact;
    // The wanted lifetime is sent twice, in the Expires header and on the contact, and both must
    // carry the configured 600.
    EXPECT_NE(contact.find(";expires=600"), std::string::npos) << contact;
    EXPECT_NE(header(t, "Route").find("s0.test"), std::string::npos) << t;
    EXPECT_EQ(r.state(), St::Registering);

    // A provisional answer leaves it in flight; the last code is still noted.
    answer("s0.test", "REGISTER", "100");
    // The code and phrase are stored for provisional answers as well, without ending the attempt.
    EXPECT_EQ(str(r.server(0).lastCodeAndPhrase().view()), "100 Answer");
    EXPECT_EQ(r.realState(), St::Registering);
    EXPECT_EQ(r.controllerState(), CS::SelectingActiveServer);

    // Each server keeps its own Call-ID.
    EXPECT_NE(str(r.server(0).callId().view()), str(r.server(1).callId().view()));
}

TEST_F(cisco_fixture, a_stored_rinstance_is_shared_by_every_server_when_valid) {
    // Without sip.instance any non-empty stored string is kept. With it the value is sent as
    // reg-id and must be a whole positive number: "42" is kept, while "0", "-5" and "12ab" are
    // replaced by a generated one.
    struct {
        const char* stored;
        bool instance;
        bool kept;
    } cases[] = {
        {"abc123", false, true}, {"", false, false}, {"42", true, true},
        {"0", true, false},      {"-5", true, false}, {"12ab", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        Settings s = cisco_settings({{"s0.test", ""}, {"s1.test", ""}});
        s.Optional_.RegistrationState_.Rinstance = c.stored;
        if (c.instance)
            add_feature(s.Optional_.Capabilities, "sip.instance", "<urn:uuid:00000000-0000-0000-0000-000000000001>");
        RegistrationCisco& r = start(std::move(s));
        // Confirms that the feature reached the engine's settings, as it decides which rule
        // applies.
        ASSERT_EQ((*e)->settings().Optional_.Capabilities.find("sip.instance") != nullptr, c.instance);
        if (c.kept) {
            EXPECT_EQ(str(r.server(0).rinstance().view()), c.stored);
            EXPECT_EQ(str(r.server(1).rinstance().view()), c.stored);
        } else {
            EXPECT_NE(str(r.server(0).rinstance().view()), c.stored);
            EXPECT_FALSE(r.server(0).rinstance().empty());
        }
        r.registerWithServer();
        clock->run_pending();
        const std::string contact = header(last_text({"REGISTER "}), "Contact");
        const std::string id = str(r.server(0).rinstance().view());
        // The same identifier travels under a different parameter name: reg-id when the client has
        // an instance id, rinstance when it has none. The stored "42" gives ";reg-id=42".
        EXPECT_NE(contact.find((c.instance ? ";reg-id=" : ";rinstance=") + id), std::string::npos) << contact;
        // Goes before the engine, which the next round's start would otherwise replace under a
        // live registration.
        owner.registration.reset();
        time.reset();
        e.reset();
    }
}

// The retry is allowed only while the demanded minimum is above the value asked for. The first
// request asks for 300 s, so 3600 leads to a second try; that one already asks for 3600, so the
// same demand cannot be met by asking again.
TEST_F(cisco_fixture, interval_too_brief_retries_once_with_the_new_minimum) {
    RegistrationCisco& r = start();
    r.registerWithServer();
    clock->run_pending();
    const std::string first = last_text({"REGISTER ", "s0.test"});
    answer("s0.test", "REGISTER", "423", {{"Min-Expires", "3600"}});
    ASSERT_EQ(count({"REGISTER ", "s0.test"}), 2);
    const std::string second = last_text({"REGISTER ", "s0.test"});
    EXPECT_EQ(header(second, "Expires"), "3600");
    // The retry continues the same registration: the Call-ID stays and the CSeq rises from 1 to 2,
    // which also lets count see it as a separate request.
    EXPECT_EQ(header(second, "Call-ID"), header(first, "Call-ID"));
    EXPECT_EQ(header(first, "CSeq"), "1 REGISTER");
    EXPECT_EQ(header(second, "CSeq"), "2 REGISTER");
    EXPECT_EQ(r.controllerState(), CS::SelectingActiveServer);

    // The same minimum again is an error: the next server is tried.
    answer("s0.test", "REGISTER", "423", {{"Min-Expires", "3600"}});
    EXPECT_EQ(count({"REGISTER ", "s0.test"}), 2);
    EXPECT_EQ(count({"REGISTER ", "s1.test"}), 1);
    // So is a 423 without the header.
    answer("s1.test", "REGISTER", "423");
    EXPECT_EQ(count({"REGISTER ", "s1.test"}), 1);
    EXPECT_EQ(count({"REGISTER ", "s2.test"}), 1);
}

TEST_F(cisco_fixture, the_granted_lifetime_sets_the_deadline) {
    // The order of precedence is the client's own contact, then the Expires header, then the value
    // asked for, with 30 s as the floor. In the third row the contact carries no rinstance, yet as
    // the only one it is taken as the client's own, so 90 beats 120.
    struct {
        const char* name;
        std::vector<std::pair<std::string, std::string>> headers;
        std::int32_t seconds;
    } cases[] = {
        {"no Expires and no contact: the asked value", {}, 300},
        {"the Expires header", {{"Expires", "120"}}, 120},
        {"the own contact's expires wins", {{"Expires", "120"}, {"Contact", "<sip:alice@10.0.0.1>;expires=90"}}, 90},
        {"kept to at least 30 seconds", {{"Expires", "5"}}, 30},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A single server means no standby probe and no token request, so the only request to
        // answer is the REGISTER.
        RegistrationCisco& r = start(cisco_settings({{"s0.test", ""}}));
        r.registerWithServer();
        clock->run_pending();
        answer("s0.test", "REGISTER", "200", c.headers);
        EXPECT_EQ(r.state(), St::Registered);
        // actualExpires is in milliseconds: a grant of 5 s is raised to 30 and reported as 30000.
        EXPECT_EQ(r.actualExpires(), c.seconds * 1000);
        owner.registration.reset();
        time.reset();
        e.reset();
    }
}

// Which of the registrar's contacts is this client's, seen through the lifetime it grants (asked 300 s,
// Expires header 200 s); R is the server's rinstance.
TEST_F(cisco_fixture, the_own_contact_among_the_registrars_contacts) {
    // A contact with the server's own rinstance comes first, and the longest of several counts.
    // Next come contacts without any rinstance, but only up to the 300 s asked for: of 400 and 250
    // the 250 is taken. A lone contact is accepted even with a foreign rinstance and 500 s. If
    // nothing fits, the Expires header's 200 s applies.
    struct {
        const char* name;
        std::string contacts;
        // In the last row the rinstance stands outside the angle brackets, yet it still marks the
        // contact as somebody's. So its 40 s is not used and the result is the header's 200.
        std::int32_t seconds;
    } cases[] = {
        {"own before anonymous", "<sip:a@10.0.0.1;rinstance=R>;expires=100, <sip:a@10.0.0.2>;expires=250", 100},
        {"the longer of two own", "<sip:a@10.0.0.1;rinstance=R>;expires=100, <sip:a@10.0.0.3;rinstance=R>;expires=150",
         150},
        {"anonymous at most the asked value",
         "<sip:a@10.0.0.2>;expires=400, <sip:a@10.0.0.3>;expires=250, <sip:a@10.0.0.1;rinstance=X>;expires=90", 250},
        {"anonymous without expires takes the header's", "<sip:a@10.0.0.2>, <sip:a@10.0.0.1;rinstance=X>", 200},
        {"the only contact, foreign", "<sip:a@10.0.0.1;rinstance=X>;expires=500", 500},
        {"none of two foreign", "<sip:a@10.0.0.1;rinstance=X>;expires=70, <sip:a@10.0.0.2;rinstance=Y>;expires=80", 200},
        {"a tagged one is never anonymous", "<sip:a@10.0.0.2>;rinstance=Z;expires=40, <sip:a@10.0.0.1;rinstance=X>", 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RegistrationCisco& r = start(cisco_settings({{"s0.test", ""}}));
        std::string contacts = c.contacts;
        // Generated by start, so the rows cannot contain it and use R as a placeholder.
        const std::string own = str(r.server(0).rinstance().view());
        // Puts the real rinstance in place of each R in the local copy; 11 is the length of
        // "rinstance=R".
        for (std::size_t at; (at = contacts.find("rinstance=R")) != std::string::npos;)
            contacts.replace(at, 11, "rinstance=" + own);
        r.registerWithServer();
        clock->run_pending();
        answer("s0.test", "REGISTER", "200", {{"Expires", "200"}, {"Contact", contacts}});
        EXPECT_EQ(r.actualExpires(), c.seconds * 1000);
        owner.registration.reset();
        time.reset();
        e.reset();
    }
}

TEST_F(cisco_fixture, all_servers_failing_pause_then_start_again_from_the_first) {
    RegistrationCisco& r = start();
    r.registerWithServer();
    r.registerWithServer(); // the second call finds the controller busy
    clock->run_pending();
    EXPECT_EQ(count({"REGISTER "}), 1);
    answer("s0.test", "REGISTER", "503");
    answer("s1.test", "REGISTER", "500");
    // Single failures stay hidden from the outside while other servers are left to try.
    EXPECT_EQ(r.state(), St::Registering);
    answer("s2.test", "REGISTER", "503");
    // Only realState shows the Error; state, checked below, keeps saying Registering because the
    // controller will try again by itself.
    expect(CS::SelectingActiveServerPaused, St::Error, FO::NoStandbyServer, FB::NoFallbackServer);
    EXPECT_EQ(r.state(), St::Registering);

    // The pause is 15000 ms: nothing new at 14999, and the first server again one millisecond
    // later.
    advance(14999);
    EXPECT_EQ(count({"REGISTER ", "s0.test"}), 1);
    advance(1);
    EXPECT_EQ(count({"REGISTER ", "s0.test"}), 2);
    EXPECT_EQ(r.controllerState(), CS::SelectingActiveServer);

    // When the last server times out there is no pause.
    answer("s0.test", "REGISTER", "503");
    answer("s1.test", "REGISTER", "503");
    // 32 s is the SIP time limit of a non-INVITE transaction, 64 times the 500 ms T1. The third
    // request to S0 goes out at that very moment; with the 15 s pause that follows a 503 it would
    // still be missing.
    advance(32000);
    EXPECT_EQ(r.controllerState(), CS::SelectingActiveServer);
    EXPECT_EQ(count({"REGISTER ", "s0.test"}), 3);
}

TEST_F(cisco_fixture, a_pause_is_cut_short_by_asking_again_or_by_a_network_change) {
    RegistrationCisco& r = start(cisco_settings({{"s0.test", ""}}));
    r.registerWithServer();
    clock->run_pending();
    answer("s0.test", "REGISTER", "503");
    EXPECT_EQ(r.controllerState(), CS::SelectingActiveServerPaused);
    // Asking during a pause starts the next cycle at once: the second request is there although
    // the clock has not moved.
    r.registerWithServer();
    EXPECT_EQ(count({"REGISTER "}), 2);
    answer("s0.test", "REGISTER", "503");
    (*e)->networkParametersChanged();
    clock->run_pending();
    EXPECT_EQ(count({"REGISTER "}), 3);
    // Unregistering while paused stops at once.
    answer("s0.test", "REGISTER", "503");
    // Nothing is registered at this point, so no unregister request is needed and the state goes
    // straight to Idle.
    r.unregisterFromServer();
    expect(CS::Idle, St::NotRegistered, FO::NoStandbyServer, FB::NoFallbackServer);
    // Four times the 15 s pause; an unchanged count shows that the pause's timer went away with
    // it.
    advance(60000);
    EXPECT_EQ(count({"REGISTER "}), 3);
}

TEST_F(cisco_fixture, unauthorized_ends_the_cycle_without_trying_other_servers) {
    RegistrationCisco& r = start();
    r.registerWithServer();
    clock->run_pending();
    answer("s0.test", "REGISTER", "403");
    // A 403 is a verdict on the account rather than a fault of the server, so there is neither a
    // next server nor a pause.
    expect(CS::Idle, St::Unauthorized, FO::NoStandbyServer, FB::NoFallbackServer);
    // The refusing server is recorded as the active one although no registration exists.
    EXPECT_EQ(r.indexOf().ActiveServer, 0);
    EXPECT_EQ(count({"REGISTER ", "s1.test"}), 0);
    EXPECT_EQ(r.state(), St::Unauthorized);
}

TEST_F(cisco_fixture, the_standby_is_probed_verified_and_replaced) {
    RegistrationCisco& r = start();
    r.registerWithServer();
    clock->run_pending();
    answer("s0.test", "REGISTER", "200");
    EXPECT_TRUE((*e)->isRegistered());
    EXPECT_EQ(r.indexOf().ActiveServer, 0);
    // The probe goes to S1 through its own route set, with a keep-alive contact and Expires 0.
    const std::string ping = last_text({"REGISTER ", "s1.test"});
    EXPECT_EQ(header(ping, "Expires"), "0");
    EXPECT_NE(header(ping, "Contact").find("cisco-keep-alive"), std::string::npos) << header(ping, "Contact");
    EXPECT_EQ(r.failoverState(), FO::SelectingStandbyServer);
    // indexOfDesired names the server being tried, indexOf the one that has been confirmed; S1
    // moves from one to the other only when it answers with success.
    EXPECT_EQ(r.indexOfDesired().StandbyServer, 1);
    answer("s1.test", "REGISTER", "503");
    answer("s2.test", "REGISTER", "200");
    expect(CS::Idle, St::Registered, FO::GotStandbyServer, FB::NoFallbackServer);
    EXPECT_EQ(r.indexOf().StandbyServer, 2);
    // No fallback search from the first server.
    EXPECT_EQ(count({"REFER "}), 0);

    // The check 60 s later starts again after the active server: S1 answering now replaces S2.
    const int pingsToS1 = count({"REGISTER ", "s1.test"});
    advance(59999);
    EXPECT_EQ(count({"REGISTER ", "s1.test"}), pingsToS1);
    advance(1);
    EXPECT_EQ(r.failoverState(), FO::VerifyingStandbyServer);
    EXPECT_EQ(count({"REGISTER ", "s1.test"}), pingsToS1 + 1);
    answer("s1.test", "REGISTER", "200");
    EXPECT_EQ(r.failoverState(), FO::GotStandbyServer);
    EXPECT_EQ(r.indexOf().StandbyServer, 1);

    // The standby failing its check is probed once more; failing again pauses 30 s.
    advance(60000);
    answer("s1.test", "REGISTER", "503");
    EXPECT_EQ(r.failoverState(), FO::SelectingStandbyServer);
    // S1's failure moves the search to S2, the last candidate. Only when that fails as well does
    // the search pause, and afterwards it begins at S1 again.
    EXPECT_EQ(r.indexOfDesired().StandbyServer, 2);
    answer("s2.test", "REGISTER", "503");
    EXPECT_EQ(r.failoverState(), FO::SelectingStandbyServerPaused);
    const int before = count({"REGISTER ", "s1.test"});
    advance(29999);
    EXPECT_EQ(count({"REGISTER ", "s1.test"}), before);
    advance(1);
    EXPECT_EQ(count({"REGISTER ", "s1.test"}), before + 1);
}

TEST_F(cisco_fixture, the_last_standby_candidate_timing_out_restarts_without_a_pause) {
    RegistrationCisco& r = start(cisco_settings({{"s0.test", ""}, {"s1.test", ""}}));
    r.registerWithServer();
    clock->run_pending();
    answer("s0.test", "REGISTER", "200", {{"Expires", "3600"}});
    EXPECT_EQ(count({"REGISTER ", "s1.test"}), 1);
    advance(32000); // the probe's transaction times out
    EXPECT_EQ(r.failoverState(), FO::SelectingStandbyServer);
    // The second probe is sent at the moment of the time-out. A 503 from the last candidate would
    // have led to a pause instead.
    EXPECT_EQ(count({"REGISTER ", "s1.test"}), 2);
}

TEST_F(cisco_fixture, a_failed_refresh_fails_over_to_the_standby) {
    RegistrationCisco& r = start(quiet_standby());
    register_with_standby();
    // The refresh comes before the 300 s run out.
    const int refreshes = count({"REGISTER ", "s0.test"});
    // The refresh starts between 280 and 295 s, so it is certain to be out by now. At most 15 s
    // have passed since it was sent, less than the 32 s after which its transaction would time
    // out, so it can still be answered.
    advance(295000); // the refresh comes 5 to 20 s before the end
    EXPECT_EQ(count({"REGISTER ", "s0.test"}), refreshes + 1);
    EXPECT_EQ(r.controllerState(), CS::Updating);
    EXPECT_EQ(r.state(), St::Registered); // a refresh keeps reporting the registration
    // While a refresh is open there is no granted lifetime to report, although state still says
    // Registered.
    EXPECT_EQ(r.actualExpires(), 0);
    answer("s0.test", "REGISTER", "503");
    // Straight to the standby, which becomes active.
    EXPECT_EQ(r.controllerState(), CS::FailingOver);
    EXPECT_EQ(r.indexOfDesired().ActiveServer, 1);
    // The failed refresh ends the Registered report; unlike a refresh, a fail-over is visible from
    // outside.
    EXPECT_EQ(r.state(), St::Registering);
    answer("s1.test", "REGISTER", "200");
    EXPECT_EQ(r.indexOf().ActiveServer, 1);
    EXPECT_EQ(r.realState(), St::Registered);
    // S2 follows: it is probed as the new standby, and S0 is asked for a token.
    EXPECT_EQ(r.failoverState(), FO::SelectingStandbyServer);
    // S1 has left the standby role by becoming active, so the search continues with the server
    // after it.
    EXPECT_EQ(r.indexOfDesired().StandbyServer, 2);
    EXPECT_EQ(r.fallbackState(), FB::SelectingFallbackServer);
    // S0 now precedes the active server and has thus become a candidate to fall back to.
    EXPECT_EQ(count({"REFER ", "s0.test"}), 1);
}

TEST_F(cisco_fixture, the_token_request_and_the_fallback_to_the_preferred_server) {
    RegistrationCisco& r = registered_at_second_of_two();
    EXPECT_EQ(r.indexOf().ActiveServer, 1);
    // S0 is asked for a token at once.
    const std::string refer = last_text({"REFER ", "s0.test"});
    ASSERT_FALSE(refer.empty());
    EXPECT_EQ(header(refer, "Refer-To"), "<urn:X-cisco-remotecc:token-registration>");
    EXPECT_EQ(header(refer, "CSeq"), "1 REFER");
    // header gives the empty string for a missing header: a token request asks for no lifetime.
    EXPECT_EQ(header(refer, "Expires"), "");
    EXPECT_NE(header(refer, "Contact").find("rinstance="), std::string::npos);

    // Try later: S0 is the first server, so its Retry-After is waited out in full.
    answer("s0.test", "REFER", "486", {{"Retry-After", "120"}});
    EXPECT_EQ(r.fallbackState(), FB::SelectingFallbackServerPaused);
    // 120 s is far beyond the usual 30 s pause, so a request during this span would mean that
    // Retry-After had been ignored.
    advance(119999);
    EXPECT_EQ(count({"REFER "}), 1);
    advance(1);
    ASSERT_EQ(count({"REFER "}), 2);
    // A new Call-ID for every REFER, CSeq from 1 again.
    const std::string again = last_text({"REFER ", "s0.test"});
    EXPECT_NE(header(again, "Call-ID"), header(refer, "Call-ID"));
    EXPECT_EQ(header(again, "CSeq"), "1 REFER");

    // Granted with no call: unregister at S1, then register at S0.
    answer("s0.test", "REFER", "202");
    EXPECT_EQ(r.controllerState(), CS::FallingBack);
    // "Expires: 0" cannot match a value like 3600 or 300, since the zero must come first.
    const std::string unregister = last_text({"REGISTER ", "s1.test", "Expires: 0"});
    ASSERT_FALSE(unregister.empty());
    // A standby probe carries Expires 0 too. The missing keep-alive contact shows that this is a
    // real unregister.
    EXPECT_EQ(header(unregister, "Contact").find("cisco-keep-alive"), std::string::npos);
    answer("s1.test", "REGISTER", "200");
    // Only after S1 has answered the unregister is S0 made the wanted active server, so the client
    // gives up one registration before asking for the other.
    EXPECT_EQ(r.indexOfDesired().ActiveServer, 0);
    answer("s0.test", "REGISTER", "200");
    EXPECT_EQ(r.indexOf().ActiveServer, 0);
    EXPECT_EQ(r.state(), St::Registered);
    // Back at index 0 there is nothing left to fall back to, so the search for a fallback ends,
    // while the one for a standby starts anew.
    EXPECT_EQ(r.fallbackState(), FB::NoFallbackServer);
    EXPECT_EQ(r.failoverState(), FO::SelectingStandbyServer);
}

TEST_F(cisco_fixture, try_later_from_a_server_other_than_the_first_waits_at_most_the_pause) {
    RegistrationCisco& r = start();
    r.registerWithServer();
    clock->run_pending();
    answer("s0.test", "REGISTER", "503");
    answer("s1.test", "REGISTER", "503");
    answer("s2.test", "REGISTER", "200", {{"Expires", "3600"}});
    answer("s0.test", "REFER", "500");
    ASSERT_EQ(count({"REFER ", "s1.test"}), 1);
    // S1 asks for 300 s but is not the first server, so the wait is cut to the ordinary 30 s
    // pause. Otherwise one lower choice could hold up the next request to S0.
    answer("s1.test", "REFER", "486", {{"Retry-After", "300"}});
    EXPECT_EQ(r.fallbackState(), FB::SelectingFallbackServerPaused);
    advance(30000);
    // The new round starts at S0 again, not at the S1 that asked for patience.
    EXPECT_EQ(count({"REFER ", "s0.test"}), 2);
    // A 486 without a usable Retry-After is an error: the next server, then the pause.
    answer("s0.test", "REFER", "486");
    EXPECT_EQ(count({"REFER ", "s1.test"}), 2);
    answer("s1.test", "REFER", "404");
    EXPECT_EQ(r.fallbackState(), FB::SelectingFallbackServerPaused);
    // The active server itself is never asked.
    EXPECT_EQ(count({"REFER ", "s2.test"}), 0);
}

TEST_F(cisco_fixture, a_challenged_refer_is_resent_with_the_next_cseq_and_a_timed_out_one_is_an_error) {
    RegistrationCisco& r = registered_at_second_of_two();
    answer("s0.test", "REFER", "401",
           {{"WWW-Authenticate", "Digest realm=\"example.com\", nonce=\"n1\", algorithm=MD5, qop=\"auth\""}});
    ASSERT_EQ(count({"REFER "}), 2);
    const std::string resent = last_text({"REFER ", "s0.test"});
    // CSeq 2 marks a resend of the same request; a new token request would begin at 1 again.
    EXPECT_EQ(header(resent, "CSeq"), "2 REFER");
    EXPECT_NE(header(resent, "Authorization").find("Digest"), std::string::npos);
    // The challenge is no result: the server remains the candidate until the resent request is
    // answered.
    EXPECT_EQ(r.fallbackState(), FB::SelectingFallbackServer);
    // No answer: the time-out is an error, and S0 was the only candidate before the active S1.
    advance(32000);
    // A REFER that times out is followed by the pause, unlike the REGISTER and the standby probe,
    // whose time-out on the last server starts the next round immediately.
    EXPECT_EQ(r.fallbackState(), FB::SelectingFallbackServerPaused);
    EXPECT_EQ(r.indexOf().FallbackServer, none);
    advance(30000);
    EXPECT_EQ(count({"REFER "}), 3);
}

TEST_F(cisco_fixture, a_token_granted_during_a_call_is_given_up) {
    RegistrationCisco& r = registered_at_second_of_two();
    (*e)->incrementActiveCallCount();
    // The REFER was sent before the call began, so the call count is checked again when the grant
    // arrives, not only before asking.
    answer("s0.test", "REFER", "202");
    EXPECT_EQ(r.fallbackState(), FB::SelectingFallbackServerPaused);
    EXPECT_EQ(r.indexOf().FallbackServer, none);
    EXPECT_EQ(r.controllerState(), CS::Idle);
    // The registration at S1 is left as it was; a call never sees the client move to another
    // server.
    EXPECT_EQ(r.indexOf().ActiveServer, 1);
    // Still in the call after the pause: no request, another pause.
    advance(30000);
    // The end of the pause looks at the call count first and only starts the next 30 s, so the
    // request follows at the first pause to end without a call.
    EXPECT_EQ(count({"REFER "}), 1);
    (*e)->decrementActiveCallCount();
    advance(30000);
    EXPECT_EQ(count({"REFER "}), 2);
}

TEST_F(cisco_fixture, unregister_from_the_active_server) {
    RegistrationCisco& r = start();
    register_with_standby();
    r.unregisterFromServer(Warning(399));
    EXPECT_EQ(r.state(), St::Unregistering);
    const std::string with = last_text({"REGISTER ", "s0.test", "Expires: 0"});
    EXPECT_NE(header(with, "Warning").find("399"), std::string::npos) << with;
    answer("s0.test", "REGISTER", "200");
    // The verified standby is kept after unregistering, so only the registration itself has been
    // given up.
    expect(CS::Idle, St::NotRegistered, FO::GotStandbyServer, FB::NoFallbackServer);
    clock->run_pending();
    EXPECT_FALSE((*e)->isRegistered());

    // Registering again refreshes at the known active server; unregistering with an empty warning
    // adds no Warning header.
    r.registerWithServer();
    answer("s0.test", "REGISTER", "200");
    EXPECT_EQ(r.state(), St::Registered);
    r.unregisterFromServer(Warning());
    // find returns the newest match, so the second unregister must already be out here, without
    // running the queue. The earlier one carries the 399 and would fail the check below.
    const std::string without = last_text({"REGISTER ", "s0.test", "Expires: 0"});
    EXPECT_EQ(header(without, "Warning"), "");
}

TEST_F(cisco_fixture, unregistering_during_the_first_register_waits_for_it_then_unregisters) {
    RegistrationCisco& r = start();
    r.registerWithServer();
    clock->run_pending();
    r.unregisterFromServer();
    // Reported at once, although the first REGISTER is still open and nothing has been sent to
    // undo it.
    EXPECT_EQ(r.state(), St::Unregistering);
    answer("s0.test", "REGISTER", "200");
    // Updating covers the unregister as well as the refresh; realState tells them apart.
    EXPECT_EQ(r.controllerState(), CS::Updating);
    EXPECT_EQ(r.realState(), St::Unregistering);
    EXPECT_EQ(count({"REGISTER ", "s0.test", "Expires: 0"}), 1);
    answer("s0.test", "REGISTER", "200");
    // The registration lasted too briefly for a standby search, so there is no standby, in
    // contrast to an unregister after one was found.
    expect(CS::Idle, St::NotRegistered, FO::NoStandbyServer, FB::NoFallbackServer);
}

TEST_F(cisco_fixture, a_network_change_sends_the_register_in_flight_again) {
    RegistrationCisco& r = start();
    r.registerWithServer();
    clock->run_pending();
    (*e)->networkParametersChanged();
    clock->run_pending();
    // Counted as a second request, so it has a CSeq or Call-ID of its own and is no
    // retransmission.
    EXPECT_EQ(count({"REGISTER ", "s0.test"}), 2);
    EXPECT_EQ(r.realState(), St::Registering);
    // The abandoned attempt is booked as failed: the real state passes through Error before it is
    // Registering again.
    EXPECT_EQ(r.preState(), St::Error);
    answer("s0.test", "REGISTER", "200");
    EXPECT_EQ(r.state(), St::Registered);
    // Registered and idle: a network change refreshes at once.
    (*e)->networkParametersChanged();
    clock->run_pending();
    EXPECT_EQ(r.controllerState(), CS::Updating);
}

TEST_F(cisco_fixture, transport_errors_refresh_after_a_delay_drawn_from_the_configured_range) {
    // In the second row the minimum is above the maximum. The limits are then taken in the other
    // order, so the delay falls between 3000 and 9000.
    struct {
        std::int32_t min, max, lo, hi;
    } cases[] = {{5000, 10000, 5000, 10000}, {9000, 3000, 3000, 9000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.min);
        Settings s = cisco_settings({{"s0.test", ""}});
        s.Optional_.Cisco_.TransportErrorMinReactionDelayInMilliseconds = c.min;
        s.Optional_.Cisco_.TransportErrorMaxReactionDelayInMilliseconds = c.max;
        // One hour, so that an ordinary refresh cannot be mistaken for the reaction to the
        // transport error.
        s.Optional_.PreferredRegistrationExpires = "3600";
        RegistrationCisco& r = start(std::move(s));
        r.registerWithServer();
        clock->run_pending();
        answer("s0.test", "REGISTER", "200");
        auto info = krel::auto_ptr<abstract_transport::error_info>(new abstract_transport::error_info());
        (*e)->transportError(std::move(info));
        clock->run_pending();
        const std::int64_t from = clock->now;
        advance(c.lo - 1);
        EXPECT_EQ(r.controllerState(), CS::Idle);
        std::int64_t reacted = -1;
        // Steps by 1 ms to find the exact moment. In the first row the first step reaches 5000 and
        // the last 10001, one past the limit, so a reaction that is late by 1 ms is still seen.
        // Without any reaction the value stays -1 and the lower check fails.
        for (std::int64_t t = c.lo - 1; t <= c.hi && reacted < 0; ++t) {
            advance(1);
            if (r.controllerState() == CS::Updating)
                reacted = clock->now - from;
        }
        EXPECT_GE(reacted, c.lo);
        EXPECT_LE(reacted, c.hi);
        // One while updating is ignored.
        (*e)->transportError(krel::auto_ptr<abstract_transport::error_info>(new abstract_transport::error_info()));
        answer("s0.test", "REGISTER", "200");
        // Waits out the longest possible delay; staying Idle shows that the error reported during
        // the update left no refresh behind.
        advance(c.hi);
        EXPECT_EQ(r.controllerState(), CS::Idle);
        owner.registration.reset();
        time.reset();
        e.reset();
    }
}

TEST_F(cisco_fixture, reset_during_a_fail_over_discards_everything_silently) {
    RegistrationCisco& r = start(quiet_standby());
    register_with_standby();
    advance(295000); // the refresh comes 5 to 20 s before the end
    answer("s0.test", "REGISTER", "503");
    ASSERT_EQ(r.controllerState(), CS::FailingOver);
    int notices = 0;
    // Armed before the reset, so the zero below means that reset drops the waiting notice instead
    // of delivering it.
    r.notifyStateChanged(krel::make_message([&] { ++notices; }));
    r.reset();
    clock->run_pending();
    EXPECT_EQ(notices, 0);
    EXPECT_FALSE((*e)->isRegistered());
    expect(CS::Idle, St::NotRegistered, FO::NoStandbyServer, FB::NoFallbackServer);
    EXPECT_EQ(r.state(), St::NotRegistered);
    // Covers both the confirmed servers and the ones being tried, as the fail-over had set S1 only
    // in the latter.
    for (const auto* at : {&r.indexOf(), &r.indexOfDesired()}) {
        EXPECT_EQ(at->ActiveServer, none);
        EXPECT_EQ(at->StandbyServer, none);
        EXPECT_EQ(at->FallbackServer, none);
    }
    // The answer of the REGISTER that was in flight reaches nobody, and no timer is left.
    answer("s1.test", "REGISTER", "200");
    // Longer than the 300 s lifetime, so a refresh timer that survived the reset would have fired.
    advance(400000);
    expect(CS::Idle, St::NotRegistered, FO::NoStandbyServer, FB::NoFallbackServer);
    EXPECT_EQ((*e)->clientRequestCount(), 0);
}

TEST_F(cisco_fixture, one_notice_for_a_burst_of_changes) {
    RegistrationCisco& r = start();
    int notices = 0;
    r.notifyStateChanged(krel::make_message([&] { ++notices; }));
    tree armed(shared_name("R"));
    r.toLoggingXml(armed);
    EXPECT_EQ(str(attribute(armed, "StateChanged")), "armed");
    r.registerWithServer(); // Controller and Registration both change
    clock->run_pending();
    // The notice is queued rather than called directly, so two changes made before the queue runs
    // lead to one call.
    EXPECT_EQ(notices, 1);
    tree after(shared_name("R"));
    r.toLoggingXml(after);
    EXPECT_EQ(str(attribute(after, "StateChanged")), "not armed");
    EXPECT_EQ(str(attribute(after, "ControllerState")), "Selecting Active Server");
    EXPECT_EQ(str(attribute(after, "RegistrationState")), "Registering");
    EXPECT_EQ(str(attribute(child(after, "IndexOfDesired"), "ActiveServer")), "0");
    answer("s0.test", "REGISTER", "200");
    // A notice works once: registering is another change, but nobody is told until
    // notifyStateChanged is called again.
    EXPECT_EQ(notices, 1);
    // The history records every transition with its texts.
    const tree& history = child(after, "ExecutionHistory");
    std::vector<std::string> entries;
    for (const tree& i : history.nodes)
        entries.push_back(str(i.data.view()));
    // Each transition leaves four entries in a row: the leaving text, the old state, the new state
    // and the entered text. This finds the first one.
    const auto at = std::find(entries.begin(), entries.end(), "Sip::RegistrationCisco::leavingState");
    ASSERT_NE(at, entries.end());
    // Guards the reads of at[1] to at[3] below against running past the end.
    ASSERT_GE(entries.end() - at, 4);
    EXPECT_EQ(at[1], "Idle");
    EXPECT_EQ(at[2], "Selecting Active Server");
    EXPECT_EQ(at[3], "Sip::RegistrationCisco::enteredState");
}

TEST_F(cisco_fixture, a_refresh_scheduler_takes_the_refresh) {
    struct scheduler final : IRegistration::RefreshScheduler {
        // A reference, because the scheduler itself is handed over to the owner while the test
        // goes on reading the list.
        std::vector<std::int32_t>& delays;
        explicit scheduler(std::vector<std::int32_t>& d) : delays(d) {}
        krel::handle2 schedule(std::int32_t delayMs) override {
            // Only records the delay and never starts a refresh, so whatever is sent later would
            // come from the registration's own timer.
            delays.push_back(delayMs);
            return {};
        }
    };
    std::vector<std::int32_t> delays;
    Settings s = cisco_settings({{"s0.test", ""}});
    s.Optional_.RegistrationRefreshFactorInPercents = 50;
    // Set before start, so the owner already has its scheduler when the registration is built on
    // it.
    owner.scheduler = std::make_unique<scheduler>(delays);
    RegistrationCisco& r = start(std::move(s));
    r.registerWithServer();
    clock->run_pending();
    answer("s0.test", "REGISTER", "200", {{"Expires", "600"}});
    ASSERT_EQ(delays.size(), 1u);
    // 50 percent of the granted 600 s is 300 s, passed on in milliseconds.
    EXPECT_EQ(delays[0], 300000);
    // No timer of its own: nothing is sent when the lifetime runs out.
    advance(700000);
    EXPECT_EQ(count({"REGISTER "}), 1);
}

TEST_F(cisco_fixture, a_single_server_never_selects_a_standby_or_a_fallback) {
    RegistrationCisco& r = start(cisco_settings({{"s0.test", ""}}));
    r.registerWithServer();
    clock->run_pending();
    answer("s0.test", "REGISTER", "200");
    expect(CS::Idle, St::Registered, FO::NoStandbyServer, FB::NoFallbackServer);
    // A standby probe is a REGISTER too, so a total of one rules it out.
    EXPECT_EQ(count({"REGISTER "}), 1);
}

TEST_F(cisco_fixture, a_refresh_fails_over_through_every_server_then_pauses_from_the_active_one) {
    RegistrationCisco& r = start(quiet_standby(2));
    r.registerWithServer();
    clock->run_pending();
    answer("s0.test", "REGISTER", "200");
    // The pause lasts an hour with these settings, so the search stays at rest for the remainder
    // of the test.
    answer("s1.test", "REGISTER", "503"); // no standby: the selection pauses
    ASSERT_EQ(r.failoverState(), FO::SelectingStandbyServerPaused);
    advance(295000); // the refresh comes 5 to 20 s before the end
    ASSERT_EQ(r.controllerState(), CS::Updating);
    answer("s0.test", "REGISTER", "503");
    // No standby known: the active server again, then the next.
    EXPECT_EQ(r.controllerState(), CS::FailingOver);
    EXPECT_EQ(r.failoverState(), FO::NoStandbyServer);
    // The fail-over begins with the server whose refresh has just failed, as no standby is known
    // to go to directly.
    EXPECT_EQ(r.indexOfDesired().ActiveServer, 0);
    answer("s0.test", "REGISTER", "503");
    EXPECT_EQ(r.indexOfDesired().ActiveServer, 1);
    answer("s1.test", "REGISTER", "503");
    EXPECT_EQ(r.controllerState(), CS::FailingOverPaused);
    const int before = count({"REGISTER ", "s0.test"});
    advance(15000);
    // The same 15 s pause as in the first selection; the round then starts with S0, which is still
    // the active server.
    EXPECT_EQ(count({"REGISTER ", "s0.test"}), before + 1);
    EXPECT_EQ(r.controllerState(), CS::FailingOver);
}

} // namespace
} // namespace Sip
