// The standard registration over a recording transport and the real transaction layer, with the
// dispatcher and the process clock both faked: registering, refreshing before the binding runs out,
// unregistering (also while the first REGISTER is in flight), the answers that end in errors, 423
// Min-Expires, retries after transport errors, network changes, the stale-contact clean-up of
// earlier runs, and the contact chosen among the registrar's.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Sip_RegistrationDefault.h"
#include "krel_net_socket_error.h"
#include "krel_time.h"
#include "krel_xml_writer.h"
#include "sip/sip_error.h"
#include "sip/sip_message_check.h"
#include "sip_shared_test_support.h"
#include "sip_test_support.h"

namespace Sip {
namespace {

using namespace Sip::test;
using State = IRegistration::State;

// Builds a Contact tree in the shape the registration stores: rinstance goes into the parameters
// of the Uri, expires into those of the Contact itself. An empty port, rinstance or expires leaves
// the attribute out altogether, so a case can tell a missing key from a different one.
tree contactNode(const std::string& host, const std::string& port, const std::string& rinstance,
                 const std::string& expires = "") {
    tree c(shared_name("Contact"));
    tree& uri = child_add(c, "Uri");
    set_attribute(uri, "scheme", "sip");
    set_attribute(uri, "user", "alice");
    set_attribute(uri, "host", bytes_of(host));
    if (!port.empty())
        set_attribute(uri, "port", bytes_of(port));
    if (!rinstance.empty())
        set_attribute(child_add(uri, "Params"), "rinstance", bytes_of(rinstance));
    if (!expires.empty())
        set_attribute(child_add(c, "Params"), "expires", bytes_of(expires));
    return c;
}

// Reads a parameter of the contact's Uri, such as the rinstance that contactNode puts there;
// parameters of the Contact itself, such as expires, sit one level higher and are not found
// through it.
text_ref uri_param(const tree& contact, const char* name) {
    return attribute(child(child(contact, "Uri"), "Params"), text_ref(name, static_cast<std::int32_t>(strlen(name))));
}

// Holds the engine, the owner and the registration under test, and plays the registrar by feeding
// responses back through the transaction layer. A test calls start first, since reg is null until
// then, and moves time through advance so that the process clock and the dispatcher's timers stay
// together.
class registration_fixture : public ::testing::Test, public engine_harness {
protected:
    // Fixes the rinstance and the Call-ID so that tests can compare them literally in the sent
    // text. It is static because start uses it as its default argument, where no object is at
    // hand.
    static Settings routed() {
        Settings s = account_settings();
        add_route(s.RouteSet, "127.0.0.1", "5060", "udp");
        s.Optional_.RegistrationState_.Rinstance = "r1";
        s.Optional_.RegistrationState_.CallId = "reg-call";
        return s;
    }

    // Creates a new engine and a registration on it, and arms the first state notice. The
    // assignment to engine drops the old engine before the old registration is replaced, and that
    // registration was given a reference to it; a test that starts again must therefore reset
    // owner.registration first, as the loops below do.
    void start(Settings s = routed()) {
        engine = std::make_unique<engine_ref>(make(std::move(s)));
        transport->pre_send = true;
        owner.registration = std::make_unique<RegistrationDefault>(**engine, owner);
        reg = static_cast<RegistrationDefault*>(owner.registration.get());
        arm();
    }
    // The registration goes before the engine, because it was constructed with a reference to that
    // engine.
    ~registration_fixture() override {
        owner.registration.reset();
        engine.reset();
    }

    // Re-armed by the notice itself, as an agent does once it has read the state.
    void arm() {
        // A notice serves one change, so the callback arms the next one after recording the state.
        // It records state(), the outward view, which can differ from realState() during a
        // refresh.
        reg->notifyStateChanged(krel::make_message([this] {
            told.push_back(IRegistration::stateName(reg->state()));
            arm();
        }));
    }

    // Moves the process clock and the dispatcher together.
    void advance(std::int64_t ms) {
        // The process clock moves first, so that a timer run by advance_to reads the time at the
        // end of the step, not the one before it. Within one large step the earlier timers see
        // that end time too, which is why finer waiting goes in small steps.
        time.advance_ms(ms);
        clock->advance_to(clock->now + ms);
    }

    // Moves on in steps of 100 ms until `count` messages were sent or `ms` have passed.
    void advance_until_sent(std::size_t count, std::int64_t ms) {
        // Stops at the first step in which the wanted count is reached, so the newest message is
        // still the one a following answer belongs to. A limit that is no multiple of 100 is
        // rounded up: 15001 ms allows 151 steps, or 15100 ms.
        for (std::int64_t waited = 0; waited < ms && transport->sent.size() < count; waited += 100)
            advance(100);
    }

    // Answers the message sent last, whatever it was, with the given code and extra headers, then
    // runs the dispatcher so that work posted by the response is done when the call returns. With
    // no phrase given, the one from response_to stays, which the tests see as "Answer".
    void answer(const std::string& code, const std::vector<std::pair<std::string, std::string>>& headers = {},
                const std::string& phrase = "") {
        // A failed ASSERT leaves just this helper, not the calling test, so later expectations of
        // the test still run and may fail as a consequence.
        ASSERT_FALSE(transport->sent.empty());
        krel::auto_ptr<tree> r = response_to(*transport->sent.back(), code, headers);
        if (!phrase.empty())
            set_attribute(*r, "phrase", bytes_of(phrase));
        (*engine)->transactionLayer().receive_response(std::move(r));
        clock->run_pending();
    }

    // The 200 a registrar gives: our contact back with the granted lifetime.
    void answer_ok(const std::string& expires = "300") {
        // The rinstance is read from the registration, not written as r1, because some tests start
        // without a stored one and must still get back the contact the registration recognises as
        // its own.
        const std::string contact = "<sip:alice@127.0.0.1;rinstance=" + rinstance() + ">;expires=" + expires;
        answer("200", {{"Contact", contact}, {"Expires", expires}});
    }

    std::string rinstance() const { return str(reg->registrationState().Rinstance.view()); }
    const std::string& last() const { return transport->texts.back(); }
    bool last_has(const std::string& t) const { return last().find(t) != std::string::npos; }
    // Takes a header's value from the sent text of the given index, or an empty string if the
    // header is absent. The search includes the preceding line break and the colon, so a name
    // inside another header's value does not match; the 4 added to the name's length are CR, LF,
    // colon and space. The spelling must match exactly, and the first of several equal headers
    // wins.
    std::string header(const std::string& name, std::size_t index) const {
        const std::string& m = transport->texts.at(index);
        const std::size_t at = m.find("\r\n" + name + ": ");
        if (at == std::string::npos)
            return "";
        const std::size_t from = at + name.size() + 4;
        return m.substr(from, m.find("\r\n", from) - from);
    }

    // The faked process clock, from which deadlines and stamps are read. It is one clock for the
    // whole test: time passed before a second start is not taken back.
    krel::time::fake_clock time;
    std::unique_ptr<engine_ref> engine;
    IRegistration::Owner owner;
    // Points into owner.registration and owns nothing. It dangles once owner.registration is
    // reset, until start sets it again.
    RegistrationDefault* reg = nullptr;
    // The state names in the order the notices arrived. A second start does not clear it.
    std::vector<std::string> told;
};

// Walks one registration through its whole life: first binding, refresh, un-REGISTER. The message
// counts at each stage matter as much as the states, since a stray REGISTER would shift the
// indexes of all later header checks.
TEST_F(registration_fixture, registers_refreshes_before_expiry_and_unregisters) {
    start();
    reg->registerWithServer();
    EXPECT_EQ(reg->state(), State::Registering);
    clock->run_pending();
    EXPECT_EQ(told, std::vector<std::string>{"Registering"});
    ASSERT_EQ(transport->sent.size(), 1u);
    EXPECT_TRUE(last_has("REGISTER sip:example.com SIP/2.0")) << last();
    EXPECT_EQ(header("Expires", 0), "300");
    EXPECT_EQ(header("Call-ID", 0), "reg-call");
    EXPECT_EQ(header("CSeq", 0), "1 REGISTER");
    EXPECT_TRUE(last_has("rinstance=r1")) << last();
    EXPECT_FALSE(last_has("P-hint"));
    EXPECT_FALSE((*engine)->isRegistered());

    // The registrar grants 600 seconds although 300 were asked for; the granted value is what the
    // lifetime and the refresh must follow.
    answer("200", {{"Contact", "<sip:alice@127.0.0.1;rinstance=r1>;expires=600"},
                   {"Allow", "INVITE, MESSAGE"}});
    EXPECT_EQ(reg->realState(), State::Registered);
    EXPECT_TRUE((*engine)->isRegistered());
    EXPECT_TRUE((*engine)->serviceCapabilities().message);
    EXPECT_EQ(str(reg->lastResponseCodeAndPhrase()), "200 Answer");
    // actualExpires is the time left in milliseconds, so it starts at 600000 and may have lost
    // less than a second by now.
    EXPECT_GT(reg->actualExpires(), 599000);
    EXPECT_LE(reg->actualExpires(), 600000);
    // The stored number is that of the next request, not of the last: CSeq 1 has gone out, so 2 is
    // kept.
    EXPECT_EQ(str(reg->registrationState().SeqNo.view()), "2");

    // The refresh comes 5 to 20 seconds before the binding runs out, with the next CSeq and the same
    // Call-ID and rinstance; meanwhile the registration still counts as registered.
    advance(580000 - 1);
    // 579999 ms have passed, one short of the earliest refresh at 600000 - 20000 = 580000. The
    // latest is at 600000 - 5000 = 595000, which the next wait reaches, as 579999 + 15001 =
    // 595000.
    EXPECT_EQ(transport->sent.size(), 1u);
    advance_until_sent(2, 15001);
    ASSERT_EQ(transport->sent.size(), 2u);
    // During a refresh the two views part: realState() shows the REGISTER under way, while state()
    // keeps reporting Registered because the old binding still holds.
    EXPECT_EQ(reg->realState(), State::Registering);
    EXPECT_EQ(reg->state(), State::Registered);
    EXPECT_TRUE((*engine)->isRegistered());
    EXPECT_EQ(header("CSeq", 1), "2 REGISTER");
    EXPECT_EQ(header("Call-ID", 1), "reg-call");
    EXPECT_TRUE(last_has("rinstance=r1"));
    answer_ok();
    EXPECT_EQ(reg->realState(), State::Registered);

    Warning warning(krel::array_const_ref<char>("going away"));
    reg->unregisterFromServer(warning);
    EXPECT_EQ(reg->state(), State::Unregistering);
    // The un-REGISTER is sent within the call itself; the dispatcher has not run since.
    ASSERT_EQ(transport->sent.size(), 3u);
    EXPECT_EQ(header("Expires", 2), "0");
    EXPECT_TRUE(last_has(";expires=0")) << last();
    EXPECT_TRUE(last_has("going away")) << last();
    // The engine stops counting as registered when the un-REGISTER leaves, without waiting for the
    // registrar's answer.
    EXPECT_FALSE((*engine)->isRegistered());
    answer("200");
    EXPECT_EQ(reg->state(), State::NotRegistered);
    EXPECT_TRUE(reg->registrationState().RegisteredContacts.nodes.empty());
    EXPECT_EQ(reg->actualExpires(), 0);
    // The refresh of the first binding never runs after it was unbound.
    advance(1000000);
    // The 1000 seconds just passed exceed both lifetimes granted before, 600 and 300 seconds, so a
    // refresh timer left over from either would have shown up as a fourth message.
    EXPECT_EQ(transport->sent.size(), 3u);
    EXPECT_EQ(told.back(), "NotRegistered");
}

// A registrar's lifetime in the Expires header or in our binding's expires parameter, however large,
// registers us for a bounded time: the 200 goes through the parser and the message check the channels
// run on received traffic (which would drop it unheard), then to the registration, which keeps the
// binding from 30 seconds to a day and does not refresh it at once.
TEST_F(registration_fixture, a_lifetime_of_any_size_registers_for_a_bounded_time) {
    // The values step over the limits of the integer types: 2147483647 is the largest signed
    // 32-bit number, 4294967296 is one past the unsigned 32-bit range, and 18446744073709551616
    // one past the unsigned 64-bit range. Too large a value must end at 86400 seconds and not wrap
    // round to a small one; 0 and 1 are raised to 30, and 3600 lies between the bounds and stays.
    const struct {
        const char* value;
        std::int64_t seconds;
    } cases[] = {
        {"0", 30},
        {"1", 30},
        {"3600", 3600},
        {"2147483647", 86400},
        {"4294967295", 86400},
        {"4294967296", 86400},
        {"18446744073709551616", 86400},
        {"99999999999999999999999999999999999999999999999999", 86400},
    };
    for (const auto& c : cases) {
        for (const bool inHeader : {true, false}) {
            SCOPED_TRACE(std::string(c.value) + (inHeader ? " in the Expires header" : " in the expires parameter"));
            start();
            reg->registerWithServer();
            ASSERT_EQ(transport->sent.size(), 1u);
            const std::string contact = "<sip:alice@127.0.0.1;rinstance=" + rinstance() + ">";
            // In the header variant the Contact carries no expires, so the Expires header decides.
            // In the other variant the header says 300 and has to lose against the contact's own
            // parameter: with 3600 in the parameter the binding lasts 3600 seconds, not 300.
            const std::vector<std::pair<std::string, std::string>> headers =
                inHeader ? std::vector<std::pair<std::string, std::string>>{{"Contact", contact}, {"Expires", c.value}}
                         : std::vector<std::pair<std::string, std::string>>{
                               {"Contact", contact + ";expires=" + c.value}, {"Expires", "300"}};
            krel::auto_ptr<tree> answer = response_to(*transport->sent.back(), "200", headers);
            // The recording transport leaves the sent-by of our Via to the channel; a registrar sees one.
            tree& via = child_add(child_add(child_add(*answer, "Headers"), "Via-List"), "Via");
            set_attribute(via, "protocol", "SIP");
            set_attribute(via, "version", "2.0");
            set_attribute(via, "transport", "UDP");
            set_attribute(via, "host", "127.0.0.1");
            // The answer is written out and parsed again so that the huge number arrives as text
            // from the wire. Handing over the tree directly would skip the parser and the message
            // check, either of which could refuse the value.
            const std::string text = write(*answer);
            auto received = parse_datagram(text);
            ASSERT_EQ(received.size(), 1u);
            ASSERT_TRUE(received[0].message);
            // An empty verdict means the message passed; otherwise it carries the reason, which is
            // printed together with the text.
            const std::optional<rejection> verdict = check_message(received[0]);
            EXPECT_FALSE(verdict) << (verdict ? std::string(verdict->why) : "") << "\n" << text;
            (*engine)->transactionLayer().receive_response(std::move(received[0].message));
            clock->run_pending();
            EXPECT_EQ(reg->realState(), State::Registered);
            EXPECT_TRUE((*engine)->isRegistered());
            // The time left must lie within the last second below the bounded lifetime: for 30
            // seconds that is above 29000 and at most 30000 ms.
            EXPECT_GT(reg->actualExpires(), c.seconds * 1000 - 1000);
            EXPECT_LE(reg->actualExpires(), c.seconds * 1000);
            // Just beyond the two-second pause after which failed attempts are repeated elsewhere,
            // so a lifetime misread as nearly nothing would already have caused another REGISTER.
            advance(2001);
            EXPECT_EQ(transport->sent.size(), 1u) << "no REGISTER before the binding nears its end";
            owner.registration.reset();
        }
    }
}

// One REGISTER, one final answer, and no further message: each case must settle in its state
// without a retry. What tells the cases apart is sometimes not the code but the phrase or a
// header.
TEST_F(registration_fixture, final_refusals_end_in_their_states) {
    // The two 403 rows differ in the phrase alone: "Forbidden SIP Server" ends in Error, plain
    // "Forbidden" in Unauthorized. For 423, a missing Min-Expires is an error, and so is one of
    // 300: that is what was asked for already, so asking again with it could not satisfy the
    // registrar.
    const struct {
        const char* code;
        const char* phrase;
        std::vector<std::pair<std::string, std::string>> headers;
        State state;
        const char* error; // text the error stack must hold, or empty
    } cases[] = {
        {"301", "Moved", {{"Contact", "<sip:alice@elsewhere.example>"}}, State::Error, "Moved Permanently"},
        {"403", "Forbidden SIP Server", {}, State::Error, "Forbidden SIP Server"},
        {"403", "Forbidden", {}, State::Unauthorized, ""},
        {"488", "Not Here", {}, State::Unauthorized, ""},
        {"404", "Not Found", {}, State::Error, "SIP/2.0 404 Not Found\nFrom:"},
        {"500", "Busy", {{"Retry-After", "30"}}, State::Error, "Retry-After: 30\n"},
        {"423", "Interval Too Brief", {}, State::Error,
         "Missing or invalid Min-Expires header in \"423 Interval too brief\" response.\nMin-Expires: "},
        {"423", "Interval Too Brief", {{"Min-Expires", "300"}}, State::Error, "Min-Expires: 300"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.code) + " " + c.phrase);
        Settings s = routed();
        // Makes 488 count as a refusal of the account, which the 488 row relies on to end in
        // Unauthorized.
        s.Optional_.AdditionalResponseCodes_.Unauthorized.push_back(SettingsText("488"));
        start(std::move(s));
        reg->registerWithServer();
        answer(c.code, c.headers, c.phrase);
        EXPECT_EQ(reg->state(), c.state);
        krel::string errors;
        reg->error().to_string(errors);
        // An empty text is a requirement too: in the Unauthorized rows the error stack must hold
        // nothing, since the state alone says what happened.
        if (*c.error) {
            EXPECT_NE(str(errors.view()).find(c.error), std::string::npos) << str(errors.view());
        } else {
            EXPECT_TRUE(reg->error().empty());
        }
        EXPECT_EQ(transport->sent.size(), 1u);
        EXPECT_FALSE((*engine)->isRegistered());
        // The entry added for this attempt goes with it.
        EXPECT_TRUE(reg->registrationState().RegisteredContacts.nodes.empty());
        // The target of the redirect is kept for the owner to act on; the registration does not
        // follow it, as the single sent message above shows.
        if (std::string(c.code) == "301") {
            EXPECT_EQ(str(attribute(child(reg->redirectionContact(), "Uri"), "host")), "elsewhere.example");
        }
        owner.registration.reset();
    }
}

// A 503 is an answer, not a lost connection: the registration waits as Retry-After asks (bounded on
// both sides), or with the doubling back-off when it does not say, and then registers again; it never
// ends in Error for it.
TEST_F(registration_fixture, service_unavailable_is_waited_out_and_registered_again) {
    // A Retry-After is obeyed afresh for each 503, so both waits are equal: 0 becomes 2000 ms, and
    // 86400 seconds become 3600000 ms. Without the header the wait comes from the back-off, 30000
    // ms and then 60000.
    const struct {
        const char* name;
        const char* retryAfter; // empty: no header
        std::int64_t firstWait;
        std::int64_t secondWait;
    } cases[] = {
        {"as asked", "30", 30000, 30000},
        {"zero is raised to the pause of other retries", "0", 2000, 2000},
        {"a day is cut to an hour", "86400", 3600000, 3600000},
        {"a number too large for any type", "99999999999999999999999", 3600000, 3600000},
        {"none: 30 seconds, doubling", "", 30000, 60000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start();
        reg->registerWithServer();
        std::vector<std::pair<std::string, std::string>> headers;
        if (*c.retryAfter)
            headers.push_back({"Retry-After", c.retryAfter});
        // Each round answers the newest REGISTER with a 503 and then pins the repeat to the
        // millisecond: nothing after wait - 1, one more message after the last millisecond. That
        // message is the one the next round, or the final 200, answers.
        for (const std::int64_t wait : {c.firstWait, c.secondWait}) {
            const std::size_t sent = transport->sent.size();
            answer("503", headers, "Service Unavailable");
            EXPECT_EQ(reg->state(), State::Registering);
            EXPECT_TRUE(reg->error().empty());
            EXPECT_EQ(str(reg->lastResponseCodeAndPhrase()), "503 Service Unavailable");
            EXPECT_FALSE((*engine)->isRegistered());
            advance(wait - 1);
            EXPECT_EQ(transport->sent.size(), sent);
            advance(1);
            ASSERT_EQ(transport->sent.size(), sent + 1);
            EXPECT_EQ(header("Call-ID", sent), "reg-call");
        }
        answer_ok();
        EXPECT_EQ(reg->state(), State::Registered);
        owner.registration.reset();
    }

    // A refresh that meets a 503 no longer counts as registered while it waits; the count of 503s in a
    // row starts again after the success.
    start();
    reg->registerWithServer();
    answer_ok("600");
    // Waits just until the refresh is out, so that the 503 below answers the refresh of a live
    // binding and not a first REGISTER.
    advance_until_sent(2, 600000);
    ASSERT_EQ(transport->sent.size(), 2u);
    answer("503");
    EXPECT_EQ(reg->state(), State::Registering);
    EXPECT_FALSE((*engine)->isRegistered());
    advance(30000);
    ASSERT_EQ(transport->sent.size(), 3u);

    // The user's own request does not wait, and the wait it cut short sends nothing later.
    answer("503", {{"Retry-After", "200"}});
    reg->registerWithServer();
    EXPECT_EQ(transport->sent.size(), 4u);
    answer_ok();
    EXPECT_EQ(reg->state(), State::Registered);
    // 250 seconds lie past the 200-second wait that was cut short, but before the refresh of the
    // new 300-second binding, which is due after 280 seconds at the earliest. A fourth message is
    // therefore the last one, and a fifth could come just from the abandoned wait.
    advance(250000);
    EXPECT_EQ(transport->sent.size(), 4u);
    EXPECT_EQ(reg->state(), State::Registered);
}

// Only an answer that registers us makes the registration Registered: one for another Call-ID (its
// branch and CSeq match, so the transaction takes it) and a 200 that lists other installations'
// bindings but not ours are retried after two seconds, three times in a row, and then end in Error.
TEST_F(registration_fixture, answers_that_do_not_register_us_are_retried_then_fail) {
    // A contact that would register us, used in the first case so that the foreign Call-ID is the
    // one thing wrong with the answer.
    const std::string ours = "<sip:alice@127.0.0.1;rinstance=r1>;expires=300";
    // In the second case neither contact can pass for ours with its key dropped: one has another
    // rinstance, the other has no rinstance but names an instance and a reg-id.
    const struct {
        const char* name;
        std::vector<std::pair<std::string, std::string>> headers;
        const char* error;
    } cases[] = {
        {"another Call-ID", {{"Call-ID", "someone-else"}, {"Contact", ours}}, "another Call-ID"},
        {"only other installations", {{"Contact", "<sip:alice@192.0.2.7;rinstance=r2>;expires=300, <sip:alice@192.0.2.8>;+sip.instance=\"<urn:uuid:2>\";reg-id=1"}},
         "not among the registrar's bindings"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start();
        reg->registerWithServer();
        // Three retries make four REGISTERs: after round 1 two were sent, after round 3 four. The
        // fourth bad answer, given after the loop, finds no retry left.
        for (int attempt = 1; attempt <= 3; ++attempt) {
            answer("200", c.headers);
            EXPECT_EQ(reg->state(), State::Registering);
            EXPECT_FALSE((*engine)->isRegistered());
            EXPECT_EQ(transport->sent.size(), static_cast<std::size_t>(attempt));
            advance(1999);
            EXPECT_EQ(transport->sent.size(), static_cast<std::size_t>(attempt));
            advance(1);
            ASSERT_EQ(transport->sent.size(), static_cast<std::size_t>(attempt + 1));
        }
        answer("200", c.headers);
        EXPECT_EQ(reg->state(), State::Error);
        krel::string errors;
        reg->error().to_string(errors);
        EXPECT_NE(str(errors.view()).find(c.error), std::string::npos) << str(errors.view());
        EXPECT_FALSE((*engine)->isRegistered());

        // A proper answer in between starts the count again.
        reg->reset();
        // After reset, one bad answer and its pause are followed by a good one, which must
        // register us in the ordinary way.
        reg->registerWithServer();
        answer("200", c.headers);
        advance(2000);
        answer_ok();
        EXPECT_EQ(reg->state(), State::Registered);
        owner.registration.reset();
    }

    // A provisional answer for another Call-ID is not even the last response; a 200 with no bindings
    // listed at all still registers.
    start();
    reg->registerWithServer();
    answer("180", {{"Call-ID", "someone-else"}});
    // The 180 was dropped before it was recorded, so the text is still as empty as before the
    // first answer.
    EXPECT_EQ(str(reg->lastResponseCodeAndPhrase()), "");
    answer("200");
    EXPECT_EQ(reg->state(), State::Registered);
}

// A 423 with a usable Min-Expires is no failure: the next REGISTER goes out at once with the
// larger lifetime, in both the Expires header and the contact's parameter.
TEST_F(registration_fixture, interval_too_brief_registers_again_with_the_minimum_until_reset) {
    start();
    reg->registerWithServer();
    answer("423", {{"Min-Expires", "1800"}});
    EXPECT_EQ(reg->state(), State::Registering);
    ASSERT_EQ(transport->sent.size(), 2u);
    EXPECT_EQ(header("Expires", 1), "1800");
    EXPECT_TRUE(last_has(";expires=1800"));
    answer_ok("1800");
    EXPECT_EQ(reg->state(), State::Registered);
    reg->reset();
    EXPECT_EQ(reg->state(), State::NotRegistered);
    reg->registerWithServer();
    // Reset forgets the raised minimum, so the configured 300 is asked for again. That this
    // message has index 2 also shows that reset sent no un-REGISTER of its own, although a binding
    // was held.
    EXPECT_EQ(header("Expires", 2), "300");
}

// The wish to unregister is remembered while the REGISTER is in flight. An un-REGISTER sent now
// could overtake it and leave a binding behind, so state() changes immediately but the message
// waits for the answer.
TEST_F(registration_fixture, unregister_during_the_first_register_waits_for_its_answer) {
    start();
    reg->registerWithServer();
    reg->unregisterFromServer(Warning(krel::array_const_ref<char>("bye")));
    EXPECT_EQ(reg->state(), State::Unregistering);
    EXPECT_EQ(transport->sent.size(), 1u);
    answer_ok();
    // Through Registered straight to the un-REGISTER of the contact just bound; the warning was for
    // the state that was left.
    ASSERT_EQ(transport->sent.size(), 2u);
    EXPECT_EQ(reg->state(), State::Unregistering);
    EXPECT_EQ(header("Expires", 1), "0");
    // The character after r1 is checked as well, so that a longer value beginning with r1 does not
    // pass.
    EXPECT_TRUE(last_has("rinstance=r1;") || last_has("rinstance=r1>")) << last();
    EXPECT_TRUE(last_has(";expires=0"));
    EXPECT_EQ(header("Warning", 1), "");
    answer("200");
    EXPECT_EQ(reg->state(), State::NotRegistered);
    EXPECT_EQ(told.back(), "NotRegistered");

    // From NotRegistered the un-REGISTER goes out at once.
    reg->unregisterFromServer();
    ASSERT_EQ(transport->sent.size(), 3u);
    EXPECT_EQ(header("Expires", 2), "0");
    EXPECT_TRUE(last_has("rinstance=r1"));
    answer("200");
    EXPECT_EQ(reg->state(), State::NotRegistered);
}

// A provisional answer leaves the transaction open: the request still counts as in progress, and
// the final answer that follows is taken as usual.
TEST_F(registration_fixture, provisional_answers_change_only_the_last_response) {
    start();
    reg->registerWithServer();
    answer("100");
    EXPECT_EQ(str(reg->lastResponseCodeAndPhrase()), "100 Answer");
    EXPECT_EQ(reg->realState(), State::Registering);
    tree node(shared_name("Registration"));
    reg->toLoggingXml(node);
    EXPECT_EQ(str(attribute(node, "RequestInProgress")), "Yes");
    answer_ok();
    EXPECT_EQ(reg->state(), State::Registered);
}

TEST_F(registration_fixture, network_changes_renew_a_binding_but_break_one_in_progress) {
    start();
    reg->registerWithServer();
    answer_ok();
    (*engine)->networkParametersChanged();
    // The binding is dropped within the call, but the new REGISTER is left to the dispatcher.
    // Between the two the registration really is NotRegistered, which is visible here because the
    // dispatcher has not run yet.
    EXPECT_EQ(reg->realState(), State::NotRegistered);
    EXPECT_FALSE((*engine)->isRegistered());
    clock->run_pending();
    EXPECT_EQ(reg->realState(), State::Registering);
    ASSERT_EQ(transport->sent.size(), 2u);
    EXPECT_EQ(header("CSeq", 1), "2 REGISTER");

    (*engine)->networkParametersChanged();
    EXPECT_EQ(reg->state(), State::Error);
    krel::string errors;
    reg->error().to_string(errors);
    EXPECT_NE(str(errors.view()).find("Network parameters changed while in unstable state."), std::string::npos);
    // Entering Error dropped the REGISTER in flight; its late answer changes nothing.
    EXPECT_EQ((*engine)->clientRequestCount(), 0);
    // Error is no dead end: a new request from the user starts registering again without a reset.
    reg->registerWithServer();
    EXPECT_EQ(reg->state(), State::Registering);
}

// A lost connection is repeated at once, without the two-second pause of a refused one: the new
// REGISTER is there as soon as the dispatcher has run, with no time passing.
TEST_F(registration_fixture, connection_loss_is_retried_three_times_in_a_row) {
    start();
    reg->registerWithServer();
    const auto lose = [this] {
        auto info = krel::auto_ptr<abstract_transport::error_info>(new abstract_transport::error_info);
        info->errors.push(sip_error::make(sip_error::transport_disconnected), krel::location::current(), "lost");
        (*engine)->transportError(std::move(info));
        clock->run_pending();
    };
    // The first REGISTER plus one for each loss gives 1 + i messages, so four after the third
    // loss. The fourth loss adds none and ends in Error.
    for (int i = 1; i <= 3; ++i) {
        lose();
        EXPECT_EQ(reg->state(), State::Registering);
        EXPECT_EQ(transport->sent.size(), static_cast<std::size_t>(1 + i));
    }
    lose();
    EXPECT_EQ(reg->state(), State::Error);
    EXPECT_EQ(transport->sent.size(), 4u);

    // A success in between starts the count again.
    reg->reset();
    reg->registerWithServer();
    lose();
    answer_ok();
    EXPECT_EQ(reg->state(), State::Registered);
    tree node(shared_name("Registration"));
    reg->toLoggingXml(node);
    // The counter is back at 0 once a binding is obtained, although a loss went before it.
    EXPECT_EQ(str(attribute(node, "RetryCount")), "0");
}

TEST_F(registration_fixture, refused_connections_over_streams_are_retried_after_two_seconds) {
    // Reports a socket error instead of a SIP one; it is this error, together with the route's
    // transport, that selects the paused retry.
    const auto refuse = [this] {
        auto info = krel::auto_ptr<abstract_transport::error_info>(new abstract_transport::error_info);
        info->errors.push(krel::error_value(krel::network::socket_error::cannot_connect,
                                            krel::network::socket_error::domain()),
                          krel::location::current(), "refused");
        (*engine)->transportError(std::move(info));
        clock->run_pending();
    };
    // The udp round comes last because it leaves the loop body early, without releasing its
    // registration; the fixture's destructor does that. With another round after it, start would
    // replace the engine while that registration still refers to it.
    for (const char* route : {"tcp", "udp"}) {
        SCOPED_TRACE(route);
        // These settings hold neither a fixed rinstance nor a Call-ID, so the registration works
        // with values of its own and answer_ok has to ask for the rinstance.
        Settings s = account_settings();
        add_route(s.RouteSet, "127.0.0.1", "5060", route);
        start(std::move(s));
        reg->registerWithServer();
        const std::size_t sent = transport->sent.size();
        refuse();
        if (std::string(route) == "udp") {
            // A datagram route has no connection to refuse: the report is an error of its own.
            EXPECT_EQ(reg->state(), State::Error);
            continue;
        }
        EXPECT_EQ(reg->state(), State::Registering);
        advance(1999);
        EXPECT_EQ(transport->sent.size(), sent);
        advance(1);
        EXPECT_EQ(transport->sent.size(), sent + 1);
        answer_ok();
        EXPECT_EQ(reg->state(), State::Registered);
        owner.registration.reset();
    }
}

// An application that wakes itself for refreshes gets the scaled lifetime without the random margin,
// and a network change then ends in an error for the agent to handle.
// A stream channel that could not frame the registrar's answer (too large, ill-formed) closes like a
// lost connection; the registration tries again after the pause of a refused connection, not at once
// (the same answer would come straight back), three times in a row.
TEST_F(registration_fixture, an_answer_the_channel_cannot_frame_is_retried_after_two_seconds) {
    Settings s = account_settings();
    add_route(s.RouteSet, "127.0.0.1", "5060", "tcp");
    start(std::move(s));
    const auto unframed = [this] {
        // Transport, host and port are copied from the REGISTER itself, so that the error is
        // matched to the transaction that was sent to that destination.
        const tree& sent = *transport->sent.back();
        auto info = krel::auto_ptr<abstract_transport::error_info>(new abstract_transport::error_info);
        info->transport = krel::string(attribute(sent, "transport"));
        info->destinations.push_back(name_record{krel::string(), krel::string(attribute(sent, "host")),
                                                 krel::string(attribute(sent, "port"))});
        info->errors.push(sip_error::make(sip_error::protocol_violation), krel::location::current(),
                          "Received oversized message.");
        // As the channel reports it: the REGISTER's transaction fails, then the transport error follows.
        (*engine)->transactionLayer().receive_error(std::move(info));
        clock->run_pending();
    };
    reg->registerWithServer();
    // One failure is reported twice, by the transaction and by the transport, yet may use up one
    // retry only. If both counted, the three retries would be gone before the third round.
    for (std::size_t attempt = 1; attempt <= 3; ++attempt) {
        unframed();
        EXPECT_EQ(reg->state(), State::Registering);
        EXPECT_TRUE(reg->error().empty());
        // No client request is left during the pause, so the retry is a new request and not a
        // retransmission of the old one.
        EXPECT_EQ((*engine)->clientRequestCount(), 0);
        advance(1999);
        EXPECT_EQ(transport->sent.size(), attempt);
        advance(1);
        ASSERT_EQ(transport->sent.size(), attempt + 1);
    }
    unframed();
    EXPECT_EQ(reg->state(), State::Error);
    krel::string errors;
    reg->error().to_string(errors);
    EXPECT_NE(str(errors.view()).find("oversized"), std::string::npos) << str(errors.view());
}

// Over datagrams an oversized answer is dropped like a lost one: the REGISTER times out (Timer F, 64
// T1) and is tried again after the same pause, three times in a row, before the registration gives up.
TEST_F(registration_fixture, a_register_that_times_out_is_retried_after_two_seconds) {
    start();
    reg->registerWithServer();
    for (std::size_t attempt = 1; attempt <= 3; ++attempt) {
        const std::size_t sent = transport->sent.size();
        // 64 times T1 of 500 ms gives the 32000 ms after which the transaction gives up. Each
        // later round starts exactly when its REGISTER is sent, so the same step hits the timeout
        // again.
        advance(32000);
        EXPECT_EQ(reg->state(), State::Registering);
        EXPECT_TRUE(reg->error().empty());
        // Over UDP the REGISTER was retransmitted meanwhile, so the count has grown by an amount
        // that is not of interest. It is taken anew here as the base for the pause and as the
        // index of the next attempt.
        const std::size_t retransmitted = transport->sent.size();
        EXPECT_GT(retransmitted, sent);
        advance(1999);
        EXPECT_EQ(transport->sent.size(), retransmitted);
        advance(1);
        ASSERT_EQ(transport->sent.size(), retransmitted + 1);
        // Retransmissions keep their CSeq, a new attempt takes the next one: the message after the
        // first timeout carries 2, however many copies of 1 went out.
        EXPECT_EQ(header("CSeq", retransmitted), std::to_string(attempt + 1) + " REGISTER");
    }
    advance(32000);
    EXPECT_EQ(reg->state(), State::Error);
    krel::string errors;
    reg->error().to_string(errors);
    EXPECT_NE(str(errors.view()).find("Transaction Timed Out"), std::string::npos) << str(errors.view());
}

// With a scheduler in the owner, the registration hands over the delay and sets no refresh timer
// of its own; the scheduler here records the delay and wakes nobody.
TEST_F(registration_fixture, a_refresh_scheduler_replaces_the_timer) {
    struct scheduler final : IRegistration::RefreshScheduler {
        std::vector<std::int32_t>* delays;
        krel::handle2 schedule(std::int32_t delayMs) override {
            delays->push_back(delayMs);
            return {};
        }
    };
    std::vector<std::int32_t> delays;
    auto made = std::make_unique<scheduler>();
    made->delays = &delays;
    // The owner takes the scheduler before start, because the registration is constructed with
    // that owner. The test keeps its view of the delays through the pointer to the local vector.
    owner.scheduler = std::move(made);
    Settings s = routed();
    s.Optional_.RegistrationRefreshFactorInPercents = 50;
    start(std::move(s));
    reg->registerWithServer();
    answer_ok("600");
    // 50 percent of 600 seconds is 300000 ms. The comparison is exact, so neither a random margin
    // nor a second call would pass.
    EXPECT_EQ(delays, std::vector<std::int32_t>{300000});
    // Runs past the delay and past the whole 600-second lifetime: without a wake-up from the
    // application, no REGISTER is sent.
    advance(1000000);
    EXPECT_EQ(transport->sent.size(), 1u);
    (*engine)->networkParametersChanged();
    EXPECT_EQ(reg->state(), State::Error);
}

// The hint given when registering is kept and goes into the un-REGISTER as well, although that
// call names none. The From tag is the rinstance, which makes it the same in both requests.
TEST_F(registration_fixture, hints_from_tags_and_instance_identifiers_shape_every_register) {
    Settings s = routed();
    s.Optional_.UseSameFromTagInRegisterRequests = true;
    start(std::move(s));
    reg->registerWithServer(IRegistration::Hint::Background);
    EXPECT_EQ(header("P-hint", 0), "background");
    EXPECT_NE(header("From", 0).find(";tag=r1"), std::string::npos) << header("From", 0);
    answer_ok();
    reg->unregisterFromServer();
    EXPECT_EQ(header("P-hint", 1), "background");
    EXPECT_NE(header("From", 1).find(";tag=r1"), std::string::npos);
    owner.registration.reset();

    // With an instance identifier the registrar replaces the old binding itself: reg-id, no rinstance,
    // and nothing is remembered for clean-up.
    Settings instance = routed();
    add_feature(instance.Optional_.Capabilities, "sip.instance", "<urn:uuid:00000000-0000-0000-0000-000000000001>");
    ASSERT_NE(instance.Optional_.Capabilities.find("sip.instance"), nullptr);
    // In this mode the stored Rinstance serves as the reg-id, which has to be a positive number.
    // Text that is none must be replaced, as the digits checked below show.
    instance.Optional_.RegistrationState_.Rinstance = "not-a-number";
    instance.Optional_.RegistrationState_.RegisteredContacts.add_node(contactNode("192.0.2.9", "5060", "old"));
    start(std::move(instance));
    const std::string regId = rinstance();
    ASSERT_FALSE(regId.empty() || regId.find_first_not_of("0123456789") != std::string::npos) << regId;
    EXPECT_GT(std::stoll(regId), 0);
    EXPECT_TRUE(reg->registrationState().RegisteredContacts.nodes.empty());
    reg->registerWithServer(IRegistration::Hint::Foreground);
    // A foreground registration is marked by the absence of P-hint, not by a value.
    EXPECT_EQ(header("P-hint", transport->sent.size() - 1), "");
    EXPECT_TRUE(last_has(";reg-id=" + regId)) << last();
    EXPECT_FALSE(last_has("rinstance"));
    EXPECT_TRUE(reg->registrationState().RegisteredContacts.nodes.empty());
}

// Contacts left over from earlier runs are unregistered first, one request at a time, each sent
// after the previous one was answered; our own REGISTER follows last.
TEST_F(registration_fixture, stale_contacts_of_earlier_runs_are_removed_one_by_one) {
    // Stamps are made from the same faked clock the registration reads, so their age is known
    // exactly: now - 100 with 3600 seconds has 3500 left and needs a removal, while now - 4000
    // with 3600 ended 400 seconds ago.
    const std::uint64_t now = static_cast<std::uint64_t>(krel::time::now_seconds64().value);
    Settings s = routed();
    s.Optional_.UseStaleViaWhenUnregisteringStaleContact = true;
    tree& stored = s.Optional_.RegistrationState_.RegisteredContacts;
    stored.add_node(contactNode("192.0.2.1", "5071", "old1", std::to_string(now - 100) + "+3600"));
    stored.add_node(contactNode("192.0.2.2", "5072", "old2", "3600"));
    // Run out anyway, and stamped in the future (the clock was set back): both dropped unsent.
    stored.add_node(contactNode("192.0.2.3", "5073", "old3", std::to_string(now - 4000) + "+3600"));
    stored.add_node(contactNode("192.0.2.4", "5074", "old4", std::to_string(now + 100) + " + 3600"));
    start(std::move(s));
    reg->registerWithServer();
    ASSERT_EQ(transport->sent.size(), 1u);
    EXPECT_EQ(reg->registrationState().RegisteredContacts.nodes.size(), 2u);
    EXPECT_TRUE(last_has("Contact: <sip:alice@192.0.2.1:5071;rinstance=old1>;expires=0")) << last();
    // With the setting above, the Via names the old contact's address and port instead of our
    // present ones.
    EXPECT_TRUE(last_has(" 192.0.2.1:5071;branch=")) << last();
    EXPECT_EQ(header("Expires", 0), "0");
    answer("200");
    ASSERT_EQ(transport->sent.size(), 2u);
    EXPECT_TRUE(last_has("Contact: <sip:alice@192.0.2.2:5072;rinstance=old2>;expires=0")) << last();
    // Any final answer ends a removal.
    answer("500");
    ASSERT_EQ(transport->sent.size(), 3u);
    EXPECT_TRUE(last_has("rinstance=r1")) << last();
    EXPECT_EQ(header("Expires", 2), "300");
    // The removals and our own REGISTER form one sequence: the Call-ID is shared and the CSeq runs
    // 1, 2, 3 across them.
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(header("Call-ID", i), "reg-call");
        EXPECT_EQ(header("CSeq", i), std::to_string(i + 1) + " REGISTER");
    }
    ASSERT_EQ(reg->registrationState().RegisteredContacts.nodes.size(), 1u);
    answer_ok("600");
    EXPECT_EQ(reg->state(), State::Registered);
    const tree& ours = reg->registrationState().RegisteredContacts.nodes[0];
    EXPECT_EQ(str(uri_param(ours, "rinstance")), "r1");
    const std::string stampText = str(attribute(child(ours, "Params"), "expires"));
    // The stamp is the time of the answer, a plus sign and the granted lifetime in seconds, here
    // 600 rather than the 300 asked for. A later run judges from it whether the binding can still
    // exist.
    EXPECT_EQ(stampText.substr(stampText.find('+')), "+600") << stampText;

    // Our own entry alone is no stale contact: the refresh goes out as it is.
    advance_until_sent(4, 600000);
    ASSERT_EQ(transport->sent.size(), 4u);
    EXPECT_TRUE(last_has("rinstance=r1"));
    EXPECT_EQ(header("Expires", 3), "300");
}

// After one removal has timed out, the rest are given up too: old2 is never tried, and our own
// contact is the single entry left. Otherwise each dead entry could delay the registration by
// another 32 seconds.
TEST_F(registration_fixture, a_removal_the_registrar_never_answers_gives_way_to_our_registration) {
    Settings s = routed();
    s.Optional_.RegistrationState_.RegisteredContacts.add_node(contactNode("192.0.2.1", "5071", "old1"));
    s.Optional_.RegistrationState_.RegisteredContacts.add_node(contactNode("192.0.2.2", "5072", "old2"));
    start(std::move(s));
    reg->registerWithServer();
    EXPECT_TRUE(last_has("rinstance=old1>;expires=0"));
    // Timer F of the non-INVITE transaction (64 T1).
    advance(32000);
    // The count is a lower bound because the unanswered removal was retransmitted over UDP before
    // its timeout.
    ASSERT_GE(transport->sent.size(), 2u);
    EXPECT_TRUE(last_has("rinstance=r1")) << last();
    krel::string errors;
    reg->error().to_string(errors);
    EXPECT_EQ(reg->state(), State::Registering) << str(errors.view());
    ASSERT_EQ(reg->registrationState().RegisteredContacts.nodes.size(), 1u);
    EXPECT_EQ(str(uri_param(reg->registrationState().RegisteredContacts.nodes[0], "rinstance")), "r1");
}

// A binding has run out when stamp plus lifetime lies before now, or when the stamp lies after
// now. At exactly now it still counts: 996400 + 3600 = 1000000 is kept, 996399 + 3600 = 999999 is
// not. What cannot be read as two numbers, including one beyond 64 bits or a negative one, has not
// run out, so such a contact is not dropped unsent.
TEST(registered_contacts, run_out_stamps) {
    const std::uint64_t now = 1'000'000;
    const struct {
        std::string stamp;
        bool runOut;
    } cases[] = {
        {"996400+3600", false},        {"996399+3600", true}, {"1000100+3600", true}, {" 996399 + 3600 ", true},
        {"3600", false},               {"1+2+3", false},      {"", false},            {"x+3600", false},
        {"18446744073709551616+1", false}, {"-1+3600", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stamp);
        EXPECT_EQ(RegistrationDefault::hasRunOut(contactNode("h", "", "", c.stamp), now), c.runOut);
    }
    tree bare(shared_name("Contact"));
    EXPECT_FALSE(RegistrationDefault::hasRunOut(bare, now));
    // The lifetime is given in milliseconds and stored in whole seconds, rounded down: 5999
    // becomes 5.
    RegistrationDefault::stamp(bare, now, 5999);
    EXPECT_EQ(str(attribute(child(bare, "Params"), "expires")), "1000000+5");
}

// Without instance parameters, host, port and rinstance must agree, and parts absent on both sides
// count as equal. With the same instance and reg-id on both sides, a differing rinstance no longer
// matters.
TEST(registered_contacts, same_contact) {
    tree a = contactNode("h", "5060", "r1");
    EXPECT_TRUE(RegistrationDefault::isSameContact(a, contactNode("h", "5060", "r1")));
    EXPECT_FALSE(RegistrationDefault::isSameContact(a, contactNode("h", "5061", "r1")));
    EXPECT_FALSE(RegistrationDefault::isSameContact(a, contactNode("h", "5060", "r2")));
    EXPECT_TRUE(RegistrationDefault::isSameContact(contactNode("h", "", ""), contactNode("h", "", "")));
    tree i1 = contactNode("h", "5060", "x");
    set_attribute(child_add(i1, "Params"), "reg-id", "1");
    set_attribute(child_add(i1, "Params"), "+sip.instance", "\"<urn:uuid:1>\"");
    tree i2 = contactNode("h", "5060", "y");
    child_add(i2, "Params").attributes = child(i1, "Params").attributes;
    EXPECT_TRUE(RegistrationDefault::isSameContact(i1, i2));
}

// Checks which of the listed contacts is taken for ours. An index equal to the number of contacts
// means none, so 2 in a list of two, 1 in a list of one.
TEST_F(registration_fixture, our_contact_among_the_registrars) {
    start();
    const auto list = [](const std::vector<tree>& contacts) {
        tree l(shared_name("Contact-List"));
        for (const tree& c : contacts)
            l.add_node(c);
        return l;
    };
    const tree ours = contactNode("h", "5060", "r1");
    tree instanceOurs = contactNode("h", "5060", "");
    set_attribute(child_add(instanceOurs, "Params"), "reg-id", "7");
    set_attribute(child_add(instanceOurs, "Params"), "+sip.instance", "\"<urn:uuid:1>\"");
    // A copy of our instance contact with another reg-id: same address, same instance, but a
    // different registration.
    tree otherRegId = instanceOurs;
    set_attribute(child_add(otherRegId, "Params"), "reg-id", "8");
    // A contact carrying our key wins, the longest-lived if there are several. If none does,
    // contacts without a key are considered: of 100, 250 and 900 the 250 is chosen, being the
    // largest not above the preferred 300, and of 900 and 1000 neither. A lone keyless contact is
    // taken even at 900. One with a foreign key never qualifies.
    const struct {
        const char* name;
        tree contacts;
        const tree& our;
        std::int32_t index;
    } cases[] = {
        {"ours twice: the longer", list({contactNode("h", "5060", "r1", "600"), contactNode("h", "5060", "r1", "3600")}),
         ours, 1},
        {"keys dropped: largest not above preferred",
         list({contactNode("a", "", "", "100"), contactNode("b", "", "", "250"), contactNode("c", "", "", "900")}),
         ours, 1},
        {"keys dropped, all longer: none", list({contactNode("a", "", "", "900"), contactNode("b", "", "", "1000")}),
         ours, 2},
        {"key dropped, one longer: the only one", list({contactNode("a", "", "", "900")}), ours, 0},
        {"other installations' keys: none",
         list({contactNode("a", "", "x", "100"), contactNode("b", "", "y", "250")}), ours, 2},
        {"another installation's key alone: none", list({contactNode("a", "", "x", "900")}), ours, 1},
        {"another key beside a dropped one: the dropped one",
         list({contactNode("a", "", "x", "100"), contactNode("b", "", "", "200")}), ours, 1},
        {"instance mode, other reg-id: none", list({otherRegId, otherRegId}), instanceOurs, 2},
        {"instance mode, other reg-id alone: none", list({otherRegId}), instanceOurs, 1},
        {"instance mode, ours", list({otherRegId, instanceOurs}), instanceOurs, 1},
        {"empty", list({}), ours, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(reg->indexOfMostRecentMatchingContact(c.contacts, "", c.our), c.index);
    }
}

// The stored number is used as it stands for the first request, so a record of 41 sends CSeq 41
// and keeps 42 for the next.
TEST_F(registration_fixture, stored_sequence_continues_and_logging_xml_describes_it) {
    Settings s = routed();
    s.Optional_.RegistrationState_.SeqNo = "41";
    start(std::move(s));
    reg->registerWithServer();
    EXPECT_EQ(header("CSeq", 0), "41 REGISTER");
    answer("200", {{"Expires", "600"}});
    // Moves the process clock alone, so no timer runs and the state stays as it is. The time left
    // becomes 600000 - 993 = 599007 ms, logged in seconds as 599.007.
    time.advance_ms(993);
    tree node(shared_name("Registration"));
    reg->toLoggingXml(node);
    EXPECT_EQ(str(attribute(node, "State")), "Registered");
    EXPECT_EQ(str(attribute(node, "PrevState")), "Registering");
    EXPECT_EQ(str(attribute(node, "StateChanged")), "armed");
    EXPECT_EQ(str(attribute(node, "ActualExpires")), "599.007");
    EXPECT_EQ(str(attribute(node, "SeqNo")), "42");
    EXPECT_EQ(str(attribute(node, "Hint")), "Foreground");
    const std::string xml = str(krel::xml::to_string_indented(node, 2, 0).view());
    for (const char* part : {"<CurrentContact", "<RedirectionContact", "<RegistrationState", "<Error",
                             "<I>Sip::RegistrationDefault::constructorBody</I>", "<I>Registered</I>"})
        EXPECT_NE(xml.find(part), std::string::npos) << part << "\n" << xml;
    // Writing the log must not use up a sequence number.
    EXPECT_EQ(str(reg->registrationState().SeqNo.view()), "42");

    // A stored record taken over by reset: its identifiers continue.
    Settings::RegistrationState record;
    record.Rinstance = "r9";
    record.CallId = "other-call";
    record.SeqNo = "0";
    reg->reset(record);
    EXPECT_EQ(reg->state(), State::NotRegistered);
    // The record's sequence number 0 does not replace the running one: 42 stays, and the next
    // REGISTER uses it even under the new Call-ID, while the Call-ID and rinstance are taken from
    // the record.
    EXPECT_EQ(str(reg->registrationState().SeqNo.view()), "42");
    reg->registerWithServer();
    EXPECT_EQ(header("Call-ID", 1), "other-call");
    EXPECT_EQ(header("CSeq", 1), "42 REGISTER");
    EXPECT_TRUE(last_has("rinstance=r9"));
}

} // namespace
} // namespace Sip
