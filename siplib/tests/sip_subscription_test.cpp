// The subscription over a recording transport, the real transaction layer and a fake clock: the
// SUBSCRIBE it builds, the dialog of the 2xx with its NOTIFY handling, the refresh before the expiry
// (and what a 2xx's Expires makes of it), 423 Min-Expires, a refresh refused with 481 or otherwise,
// bodies queued behind a request in flight, the un-SUBSCRIBE of reset and destruction, engine events,
// and the refresh coordinator.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Sip_Subscription.h"
#include "Sip_UserAgent.h"
#include "krel_time.h"
#include "sip/sip_error.h"
#include "sip/sip_parser.h"
#include "sip_shared_test_support.h"
#include "sip_test_support.h"

namespace Sip {
namespace {

using namespace Sip::test;
using State = Subscription::State;

krel::string kstr(const std::string& s) {
    return krel::string(text_ref(s.data(), static_cast<std::int32_t>(s.size())));
}

// Flattens the whole error stack into one string, so that a test can search it for a fragment
// without knowing at which level the error was pushed.
std::string errorText(const krel::error_stack& errors) {
    krel::string out;
    errors.to_string(out);
    return str(out.view());
}

// Stands in for a refresh coordinator that records and never calls back: it notes which
// subscriptions asked for a client and which delays they asked for. The test plays the
// coordinator's part by calling subscribe() itself.
struct fake_coordinator final : RefreshCoordinator {
    struct client final : SubscriptionClient {
        // Keeps a reference, so the coordinator must outlive each client it hands out, and with it
        // the subscription holding that client.
        explicit client(fake_coordinator& c) : owner(c) {}
        krel::handle2 schedule(std::int32_t expiresMs) override {
            // All clients write to the one list in call order; the values are milliseconds, so an
            // expiry of 900 seconds appears as 900000.
            owner.slots.push_back(expiresMs);
            // The handle wraps a dummy int: dropping it cancels nothing and leaves the recorded
            // slot in place.
            return krel::handle2(krel::make_shared<int>(0));
        }
        fake_coordinator& owner;
    };
    std::unique_ptr<SubscriptionClient> createSubscriptionClient(Subscription& s) override {
        clients.push_back(&s);
        return std::make_unique<client>(*this);
    }
    std::unique_ptr<IRegistration::RefreshScheduler> create(IRegistration::Owner&) override { return nullptr; }
    // Kept to compare identities. Entries are not removed when a subscription dies, so they must
    // not be dereferenced after that.
    std::vector<Subscription*> clients;
    std::vector<std::int32_t> slots;
};

// Drives one subscription at a time. start() builds engine and subscription, answer() plays the
// notifier's responses, notifier_request() its requests in the dialog, and both run the posted
// work before they return, so a test can check state, `told`, `bodies` and the sent texts right
// after the call. Before a second start() the old subscription must be destroyed, then its engine.
class subscription_fixture : public ::testing::Test, public engine_harness {
protected:
    static Settings routed() {
        Settings s = account_settings();
        add_route(s.RouteSet, "127.0.0.1", "5060", "udp");
        return s;
    }

    // The request URI and the To header get the same address, but the display name goes to To
    // alone, so a mix-up of the two would show in the SUBSCRIBE's first line.
    static krel::auto_ptr<Subscription::Parameters> parameters(std::vector<std::string> accept = {"application/simple-message-summary"},
                                                             std::vector<std::string> supported = {}) {
        krel::auto_ptr<Subscription::Parameters> p(new Subscription::Parameters);
        p->uri.user = "alice";
        p->uri.host = "example.com";
        p->to.user = "alice";
        p->to.host = "example.com";
        p->to.displayName = "Alice";
        p->package = "message-summary";
        for (const auto& a : accept)
            p->accept.push_back(kstr(a));
        for (const auto& t : supported)
            p->supported.push_back(kstr(t));
        return p;
    }

    void start(Settings s = routed(), krel::auto_ptr<Subscription::Parameters> p = parameters()) {
        engine = std::make_unique<engine_ref>(make(std::move(s)));
        transport->pre_send = true;
        // Type and body are joined with '|', so that one string comparison checks both, and their
        // order of arrival is kept in the list.
        sub = std::make_unique<Subscription>(**engine, std::move(p), [this](krel::string type, krel::string body) {
            bodies.push_back(str(type.view()) + "|" + str(body.view()));
        });
        // Armed once the constructor is done. The tests rely on the first entry into Subscribing
        // not appearing in `told`, whose first entry is the outcome of that request.
        arm();
        // Runs what the constructor posted. Without a coordinator this is where the first
        // SUBSCRIBE goes out.
        clock->run_pending();
    }
    // The subscription goes before the engine because its destructor may still send an
    // un-SUBSCRIBE through it. Doing this explicitly also keeps `told` and `bodies` alive
    // meanwhile: they are declared after `sub`, so implicit destruction would take them first.
    ~subscription_fixture() override {
        sub.reset();
        engine.reset();
    }

    // One armed message reports one change, so the handler arms the next itself. It reads the
    // state on delivery, not at the moment of the change: two changes before the loop runs leave
    // one entry with the later state.
    void arm() {
        sub->notifyStateChanged(krel::make_message([this] {
            told.push_back(Subscription::stateName(sub->state()));
            arm();
        }));
    }

    void advance(std::int64_t ms) {
        // Two clocks move together: the library's time and the dispatcher that fires timers. Time
        // goes first, so a timer fired by advance_to already reads the new time.
        time.advance_ms(ms);
        clock->advance_to(clock->now + ms);
    }

    // Moves on in steps of 100 ms until `count` messages were sent or `ms` have passed; the time taken.
    std::int64_t advance_until_sent(std::size_t count, std::int64_t ms) {
        // `count` is the total in the transport's list, not the number of new messages. The step
        // is not cut at the end: with `ms` at 15002 the loop may run 151 times and move 15100 ms.
        std::int64_t waited = 0;
        for (; waited < ms && transport->sent.size() < count; waited += 100)
            advance(100);
        return waited;
    }

    // Answers the newest request sent; a 2xx carries the notifier's Contact.
    void answer(const std::string& code, std::vector<std::pair<std::string, std::string>> headers = {}) {
        // In a helper a failed ASSERT leaves just the helper; the calling test goes on and fails
        // at its next check.
        ASSERT_FALSE(transport->sent.empty());
        // A 2xx to SUBSCRIBE sets up the dialog, and the Contact is the address to which later
        // requests in it are directed. Other codes get none.
        if (code[0] == '2')
            headers.emplace_back("Contact", "<sip:notifier@127.0.0.1:5070>");
        (*engine)->transactionLayer().receive_response(response_to(*transport->sent.back(), code, headers));
        // Delivers what the response has posted, such as the state message, so that `told` is up
        // to date on return.
        clock->run_pending();
    }

    // A request of the notifier in the subscription's dialog (to our From tag, from the tag "uas").
    void notifier_request(const std::string& method, const std::string& extra, const std::string& body = "",
                          const std::string& callId = "") {
        // The counters are static and grow over all tests of the process. Each request thus has a
        // new branch, so it is a new transaction and not a retransmission, and a CSeq above those
        // before it in the dialog.
        static int branch = 0;
        static int cseq = 0;
        const std::string& first = transport->texts.at(firstSubscribe);
        // A given Call-ID replaces that of the first SUBSCRIBE, which addresses the request to a
        // different dialog.
        const std::string id = callId.empty() ? header_of(first, "Call-ID") : callId;
        const std::string from = header_of(first, "From");
        // Skips the 5 characters of ";tag=" and takes the rest of the header, so the tag must be
        // the last parameter of From.
        const std::string tag = from.substr(from.find(";tag=") + 5);
        // From and To are swapped against the SUBSCRIBE, since the notifier is now the sender: its
        // tag stands in From, ours in To. Content-Length is computed from the body, so `extra`
        // must not carry one and must end each of its lines with CRLF.
        const std::string text = method + " sip:alice@127.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:5070;branch=z9hG4bKn" +
                                 std::to_string(++branch) +
                                 "\r\nFrom: <sip:alice@example.com>;tag=uas\r\nTo: <sip:alice@example.com>;tag=" + tag +
                                 "\r\nCall-ID: " + id + "\r\nCSeq: " + std::to_string(++cseq) + " " + method +
                                 "\r\nContact: <sip:notifier@127.0.0.1:5070>\r\nMax-Forwards: 70\r\n" + extra +
                                 "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        auto parsed = parse_datagram(text);
        ASSERT_EQ(parsed.size(), 1u);
        krel::auto_ptr<tree> m = std::move(parsed[0].message);
        // The text alone does not tell where a datagram came from, so the source is set by hand,
        // with the same port as in Via and Contact.
        set_attribute(*m, "transport", "udp");
        set_attribute(*m, "host", "127.0.0.1");
        set_attribute(*m, "port", "5070");
        (*engine)->transactionLayer().receive_request(std::move(m));
        clock->run_pending();
    }

    // The search includes the preceding CRLF, so "Expires" does not match inside "Min-Expires".
    // The 4 added to the name's length covers that CRLF and the ": ". It is case-sensitive, takes
    // the first match, and returns "" both for a missing header and for an empty one.
    static std::string header_of(const std::string& m, const std::string& name) {
        const std::size_t at = m.find("\r\n" + name + ": ");
        if (at == std::string::npos)
            return "";
        const std::size_t from = at + name.size() + 4;
        return m.substr(from, m.find("\r\n", from) - from);
    }
    // SIZE_MAX stands for the last message sent, which may be a response as well as a request.
    std::string header(const std::string& name, std::size_t index = SIZE_MAX) const {
        return header_of(index == SIZE_MAX ? transport->texts.back() : transport->texts.at(index), name);
    }
    // "SIP/2.0 " has 8 characters: in "SIP/2.0 200 OK" the line ends at 14, so 14 - 8 = 6
    // characters, "200 OK", remain. If the last message is a request the result is "".
    std::string last_status() const {
        const std::string& t = transport->texts.back();
        return t.rfind("SIP/2.0 ", 0) == 0 ? t.substr(8, t.find("\r\n") - 8) : "";
    }
    // The space after the method keeps longer names from matching; responses start with "SIP/2.0"
    // and so do not count.
    std::size_t requests_sent(const std::string& method) const {
        std::size_t n = 0;
        for (const std::string& t : transport->texts)
            n += t.rfind(method + " ", 0) == 0;
        return n;
    }

    // Subscribes and answers the SUBSCRIBE with a 200 of the given Expires.
    void subscribed(const std::string& expires = "600") {
        // `told` is not cleared here: afterwards it holds "Subscribed" in addition to whatever an
        // earlier round left.
        start();
        answer("200", {{"Expires", expires}});
        ASSERT_EQ(sub->state(), State::Subscribed);
    }

    // Declared ahead of the engine and the subscription, so it exists before they are made and is
    // destroyed after them.
    krel::time::fake_clock time;
    std::unique_ptr<engine_ref> engine;
    std::unique_ptr<Subscription> sub;
    std::vector<std::string> told;
    std::vector<std::string> bodies;
    // Index in the sent texts of the SUBSCRIBE whose Call-ID and From tag notifier_request()
    // copies. It must point at the request that opened the current dialog.
    std::size_t firstSubscribe = 0;
};

TEST_F(subscription_fixture, subscribes_keeps_the_dialog_and_ends_on_a_terminating_notify) {
    Settings s = routed();
    // Differs from the 300 that goes out without this setting, so the Expires check below proves
    // that the preference is used.
    s.Optional_.PreferredSubscriptionExpires = "3600";
    start(std::move(s), parameters({"application/simple-message-summary"}, {"x-tag"}));
    EXPECT_EQ(sub->state(), State::Subscribing);
    ASSERT_EQ(transport->texts.size(), 1u);
    const std::string& subscribe = transport->texts[0];
    EXPECT_EQ(subscribe.rfind("SUBSCRIBE sip:alice@example.com SIP/2.0\r\n", 0), 0u) << subscribe;
    EXPECT_EQ(header("To"), "\"Alice\" <sip:alice@example.com>");
    EXPECT_EQ(header("Event"), "message-summary");
    EXPECT_EQ(header("Accept"), "application/simple-message-summary");
    EXPECT_EQ(header("Expires"), "3600");
    const std::string supported = header("Supported");
    // The caller's tag is added to the subscription's own "eventlist" and does not replace it.
    EXPECT_NE(supported.find("eventlist"), std::string::npos) << supported;
    EXPECT_NE(supported.find("x-tag"), std::string::npos) << supported;
    EXPECT_EQ(header("Content-Type"), "");

    answer("200", {{"Expires", "600"}});
    EXPECT_EQ(sub->state(), State::Subscribed);
    EXPECT_EQ(str(sub->lastResponseCode().view()), "200");
    EXPECT_EQ(str(sub->lastResponsePhrase().view()), "Answer");
    ASSERT_NE(sub->dialog(), nullptr);
    EXPECT_EQ(told, std::vector<std::string>{"Subscribed"});

    // A NOTIFY's body reaches the owner only later, posted; a bodiless one through the state alone.
    const std::string summary = "Messages-Waiting: yes\r\nVoice-Message: 2/8 (0/2)\r\n";
    notifier_request("NOTIFY", "Event: message-summary\r\nSubscription-State: active;expires=600\r\n"
                               "Content-Type: application/simple-message-summary\r\n",
                     summary);
    EXPECT_EQ(last_status(), "200 OK");
    EXPECT_EQ(bodies, std::vector<std::string>{"application/simple-message-summary|" + summary});
    notifier_request("NOTIFY", "Event: message-summary\r\nSubscription-State: pending\r\n");
    EXPECT_EQ(last_status(), "200 OK");
    EXPECT_EQ(bodies.size(), 1u);
    EXPECT_EQ(sub->state(), State::Subscribed);

    // Other methods in the dialog are not for a subscription.
    for (const char* method : {"MESSAGE", "INFO"}) {
        notifier_request(method, "");
        EXPECT_EQ(last_status(), "501 Not Implemented") << method;
    }

    // Taken before the NOTIFY, so that `sent + 1` below allows for its 200 and nothing else.
    const std::size_t sent = transport->texts.size();
    // The odd capitals check that the state is compared without regard to case.
    notifier_request("NOTIFY", "Event: message-summary\r\nSubscription-State: TerMinated;reason=timeout\r\n");
    EXPECT_EQ(last_status(), "200 OK");
    EXPECT_EQ(sub->state(), State::Terminated);
    EXPECT_EQ(sub->dialog(), nullptr);
    EXPECT_EQ(told.back(), "Terminated");
    // Terminated drops the dialog silently and no refresh follows.
    advance(700000);
    EXPECT_EQ(transport->texts.size(), sent + 1);

    // The owner starts again: a fresh SUBSCRIBE in a new dialog.
    const std::string firstCallId = header("Call-ID", 0);
    sub->subscribe();
    EXPECT_EQ(sub->state(), State::Subscribing);
    EXPECT_EQ(transport->texts.back().rfind("SUBSCRIBE ", 0), 0u);
    EXPECT_NE(header("Call-ID"), firstCallId);
}

// Runs each row with both callback forms. A body is handed over only along with a Content-Type and
// only if it is not empty, yet the NOTIFY is answered with 200 in all rows. The text form gets the
// bare type without parameters; the header form gets the parsed header with its charset.
TEST_F(subscription_fixture, the_two_body_callbacks_see_what_the_notify_carries) {
    const struct {
        const char* contentType; // "" for no Content-Type header
        const char* body;
        const char* text;   // what the text callback hears ("" for nothing)
        const char* header; // type and charset the header callback hears ("" for nothing)
    } rows[] = {
        {"application/pidf+xml;charset=utf-8", "<presence/>", "application/pidf+xml|<presence/>",
         "application/pidf+xml;utf-8|<presence/>"},
        {"", "<presence/>", "", ""},
        {"application/pidf+xml", "", "", ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.contentType);
        std::vector<std::string> heard;
        for (bool headerVariant : {false, true}) {
            // Built without start(), because the callback differs and nothing here looks at state
            // changes.
            engine = std::make_unique<engine_ref>(make(routed()));
            if (headerVariant)
                sub = std::make_unique<Subscription>(**engine, parameters(), [&](krel::auto_ptr<tree> type, krel::string body) {
                    heard.push_back(str(attribute(*type, "type")) + ";" + str(attribute(child(*type, "Params"), "charset")) +
                                    "|" + str(body.view()));
                });
            else
                sub = std::make_unique<Subscription>(**engine, parameters(), [&](krel::string type, krel::string body) {
                    heard.push_back(str(type.view()) + "|" + str(body.view()));
                });
            clock->run_pending();
            answer("200");
            // Drops anything heard while subscribing, so that the comparison covers this one
            // NOTIFY.
            heard.clear();
            const std::string extra = *r.contentType ? "Content-Type: " + std::string(r.contentType) + "\r\n" : "";
            notifier_request("NOTIFY", "Subscription-State: active\r\n" + extra, r.body);
            EXPECT_EQ(last_status(), "200 OK");
            const char* expected = headerVariant ? r.header : r.text;
            EXPECT_EQ(heard, *expected ? std::vector<std::string>{expected} : std::vector<std::string>{})
                << (headerVariant ? "header" : "text");
            sub.reset();
            engine.reset();
        }
    }
}

TEST_F(subscription_fixture, the_header_lists_are_written_only_when_given) {
    const struct {
        std::vector<std::string> accept;
        const char* header; // "" when absent
    } rows[] = {
        {{}, ""},
        {{"application/pidf+xml"}, "application/pidf+xml"},
        {{"application/pidf+xml", "multipart/related", "application/rlmi+xml"},
         "application/pidf+xml, multipart/related, application/rlmi+xml"},
    };
    for (const auto& r : rows) {
        start(routed(), parameters(r.accept));
        EXPECT_EQ(header("Accept"), r.header);
        // header() returns "" for an empty header too, so this separately checks that the line
        // itself is missing when no types are given.
        EXPECT_EQ(transport->texts.back().find("\r\nAccept:") != std::string::npos, *r.header != '\0');
        sub.reset();
        engine.reset();
    }
}

// Each row gives the Expires of the 200 and the lifetime taken from it. Missing or non-numeric
// values fall back to 300 seconds; others are held between 30 and 86400, so 10 becomes 30 and
// 100000 becomes 86400. 99999999999 does not fit 32 bits and must end at the upper bound too, not
// wrap around.
TEST_F(subscription_fixture, refreshes_before_the_granted_expiry_in_the_same_dialog) {
    const struct {
        const char* expires; // "" for no Expires header
        std::int64_t seconds;
    } rows[] = {
        {"", 300}, {"600", 600}, {"10", 30}, {"100000", 86400}, {"99999999999", 86400}, {"12ab", 300},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.expires);
        start();
        if (*r.expires)
            answer("200", {{"Expires", r.expires}});
        else
            answer("200");
        ASSERT_EQ(sub->state(), State::Subscribed);
        // The refresh comes 5 to 20 seconds before the expiry, in the dialog, with the next CSeq.
        advance(r.seconds * 1000 - 20000 - 1);
        EXPECT_EQ(transport->texts.size(), 1u);
        advance_until_sent(2, 15002);
        ASSERT_EQ(transport->texts.size(), 2u);
        EXPECT_EQ(sub->state(), State::Refreshing);
        EXPECT_EQ(header("Call-ID"), header("Call-ID", 0));
        EXPECT_EQ(header("CSeq"), "2 SUBSCRIBE");
        EXPECT_NE(header("To").find(";tag=uas"), std::string::npos) << header("To");
        // The refresh asks for the preferred expiry again, here the 300 used without a setting,
        // and not for what the last 2xx granted.
        EXPECT_EQ(header("Expires"), "300");
        answer("200", {{"Expires", "300"}});
        EXPECT_EQ(sub->state(), State::Subscribed);
        EXPECT_EQ(told, (std::vector<std::string>{"Subscribed", "Refreshing", "Subscribed"}));
        sub.reset();
        engine.reset();
        // `told` belongs to the fixture and start() does not empty it, so each round has to.
        told.clear();
    }
}

// The first request asks for 30 seconds, so a Min-Expires is usable only if it is a number above
// 30. The equal value "30" counts as invalid: sending the same expiry again could not satisfy the
// notifier.
TEST_F(subscription_fixture, interval_too_brief_is_corrected_once_or_fails) {
    const struct {
        const char* minExpires; // nullptr: no header
        const char* error;      // "" when the SUBSCRIBE is sent again with the larger expiry
    } rows[] = {
        {"60", ""},
        {"3600", ""},
        {nullptr, "Missing Min-Expires header in \"423 Interval too brief\" response.\nMin-Expires: "},
        {"30", "Invalid Min-Expires header in \"423 Interval too brief\" response.\nMin-Expires: 30"},
        {"soon", "Invalid Min-Expires header in \"423 Interval too brief\" response.\nMin-Expires: soon"},
        {"10", "Invalid Min-Expires header in \"423 Interval too brief\" response.\nMin-Expires: 10"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.minExpires ? r.minExpires : "(none)");
        Settings s = routed();
        s.Optional_.PreferredSubscriptionExpires = "30";
        start(std::move(s));
        EXPECT_EQ(header("Expires"), "30");
        if (r.minExpires)
            answer("423", {{"Min-Expires", r.minExpires}});
        else
            answer("423");
        EXPECT_EQ(str(sub->lastResponseCode().view()), "423");
        if (*r.error) {
            EXPECT_EQ(sub->state(), State::Error);
            EXPECT_NE(errorText(sub->errors()).find(r.error), std::string::npos) << errorText(sub->errors());
            EXPECT_EQ(transport->texts.size(), 1u);
        } else {
            EXPECT_EQ(sub->state(), State::Subscribing);
            // The retry happens within Subscribing, so the owner hears nothing until the final
            // answer.
            EXPECT_TRUE(told.empty()) << "the retry is no change of state";
            ASSERT_EQ(transport->texts.size(), 2u);
            EXPECT_EQ(header("Expires"), r.minExpires);
            // The corrected value replaces the subscription's own expiry, not just the header of
            // this one request.
            EXPECT_EQ(sub->expires(), std::stoi(r.minExpires));
            answer("200", {{"Expires", r.minExpires}});
            EXPECT_EQ(sub->state(), State::Subscribed);
        }
        sub.reset();
        engine.reset();
        told.clear();
    }
}

TEST_F(subscription_fixture, the_423_correction_is_made_once_per_attempt) {
    // A notifier that raises Min-Expires with every answer gets one retry, not one per value.
    start();
    answer("423", {{"Min-Expires", "600"}});
    ASSERT_EQ(sub->state(), State::Subscribing);
    // 601 is above the 600 just sent and would be usable by itself; it is refused because the one
    // correction has been spent.
    answer("423", {{"Min-Expires", "601"}});
    EXPECT_EQ(sub->state(), State::Error);
    EXPECT_EQ(transport->texts.size(), 2u);
    EXPECT_NE(errorText(sub->errors()).find("Repeated \"423 Interval too brief\" response.\nMin-Expires: 601"),
              std::string::npos)
        << errorText(sub->errors());
    // A fresh attempt may correct again.
    sub->reset();
    sub->subscribe();
    answer("423", {{"Min-Expires", "600"}});
    EXPECT_EQ(sub->state(), State::Subscribing);
    EXPECT_EQ(header("Expires"), "600");
}

// Both codes end the dialog. A 481 says that the notifier no longer knows it, so a new
// subscription is tried at once; a 500 leads to Error.
TEST_F(subscription_fixture, a_refused_refresh_resubscribes_after_481_and_fails_otherwise) {
    for (const char* code : {"481", "500"}) {
        SCOPED_TRACE(code);
        subscribed();
        // When Subscribed, subscribe() refreshes without waiting for the timer. It sends within
        // the call, so no run_pending is needed before the checks.
        sub->subscribe();
        ASSERT_EQ(sub->state(), State::Refreshing);
        ASSERT_EQ(transport->texts.size(), 2u);
        answer(code);
        EXPECT_EQ(str(sub->lastResponseCode().view()), code);
        EXPECT_EQ(sub->dialog(), nullptr);
        if (std::string(code) == "481") {
            EXPECT_EQ(sub->state(), State::Subscribing);
            ASSERT_EQ(transport->texts.size(), 3u);
            EXPECT_NE(header("Call-ID"), header("Call-ID", 0)) << "a new dialog";
            // Without a To tag the request lies outside any dialog, as the first SUBSCRIBE of a
            // new one must.
            EXPECT_EQ(header("To").find(";tag="), std::string::npos);
            // NotSubscribed and Subscribing follow at once: the one armed message reads the newer state.
            EXPECT_EQ(told, (std::vector<std::string>{"Subscribed", "Refreshing", "Subscribing"}));
        } else {
            EXPECT_EQ(sub->state(), State::Error);
            const std::string why = errorText(sub->errors());
            EXPECT_NE(why.find("SIP/2.0 500 Answer\n"), std::string::npos) << why;
            EXPECT_EQ(why.find('\r'), std::string::npos) << "line ends are LF alone";
            // The dialog went silently: destroying the subscription sends nothing more.
            sub.reset();
            EXPECT_EQ(transport->texts.size(), 2u);
        }
        sub.reset();
        engine.reset();
        told.clear();
    }
}

TEST_F(subscription_fixture, a_failed_subscribe_keeps_the_first_reason) {
    start();
    answer("404");
    EXPECT_EQ(sub->state(), State::Error);
    EXPECT_EQ(str(sub->lastResponseCode().view()), "404");
    // This count is compared again after the later events, to show that they add no second reason.
    EXPECT_EQ(sub->errors().size(), 1);
    // Later failures while in Error are dropped; subscribe does nothing until a reset.
    (*engine)->networkParametersChanged();
    sub->subscribe();
    clock->run_pending();
    EXPECT_EQ(sub->errors().size(), 1);
    EXPECT_EQ(transport->texts.size(), 1u);
    // Clears Error, its reasons and the block on subscribe(), but sends no request itself; that
    // takes the subscribe() below.
    sub->reset();
    EXPECT_EQ(sub->state(), State::NotSubscribed);
    EXPECT_EQ(sub->errors().size(), 0);
    sub->subscribe();
    EXPECT_EQ(transport->texts.size(), 2u);
}

TEST_F(subscription_fixture, destruction_and_reset_close_with_an_unsubscribe_that_carries_no_body) {
    subscribed();
    ContentType type;
    type.type = "application/x-feature-event+xml";
    // A body given while Subscribed goes out at once on a refresh in the existing dialog.
    sub->subscribe(type, kstr("<DoNotDisturb/>"));
    ASSERT_EQ(transport->texts.size(), 2u);
    EXPECT_EQ(header("Content-Type"), "application/x-feature-event+xml");
    EXPECT_NE(transport->texts.back().find("<DoNotDisturb/>"), std::string::npos);
    answer("200");
    EXPECT_EQ(sub->state(), State::Subscribed);

    // Mind the dot: `sub.reset()` destroys the subscription, while `sub->reset()` further down
    // returns it to NotSubscribed and keeps the object. Either way the un-SUBSCRIBE leaves within
    // the call, with Expires 0 in the same dialog and without the body sent before.
    sub.reset();
    ASSERT_EQ(transport->texts.size(), 3u);
    EXPECT_EQ(transport->texts.back().rfind("SUBSCRIBE ", 0), 0u);
    EXPECT_EQ(header("Expires"), "0");
    EXPECT_EQ(header("Call-ID"), header("Call-ID", 0));
    EXPECT_EQ(header("Content-Type"), "");
    EXPECT_EQ(header("Content-Length"), "0");
    engine.reset();

    // reset sends it too; resetSilently does not.
    subscribed();
    sub->reset();
    EXPECT_EQ(sub->state(), State::NotSubscribed);
    // The first SUBSCRIBE and the closing one. The count starts afresh with each engine.
    EXPECT_EQ(requests_sent("SUBSCRIBE"), 2u);
    EXPECT_EQ(header("Expires"), "0");
    sub.reset();
    engine.reset();

    subscribed();
    sub->resetSilently();
    sub.reset();
    // Still the first SUBSCRIBE alone: after resetSilently() there is no dialog left for the
    // destructor to close.
    EXPECT_EQ(requests_sent("SUBSCRIBE"), 1u);
}

TEST_F(subscription_fixture, a_body_given_while_subscribing_follows_the_2xx_once) {
    start();
    ContentType type;
    type.type = "application/x-feature-event+xml";
    // The body is kept until the outstanding request is answered, then leaves on a refresh of its
    // own. The 2xx therefore takes the state straight on to Refreshing.
    sub->subscribe(type, kstr("<CallForwarding/>"));
    EXPECT_EQ(transport->texts.size(), 1u) << "nothing more while the SUBSCRIBE is in flight";
    answer("200", {{"Expires", "600"}});
    ASSERT_EQ(transport->texts.size(), 2u);
    EXPECT_EQ(sub->state(), State::Refreshing);
    EXPECT_NE(transport->texts.back().find("<CallForwarding/>"), std::string::npos);
    answer("200", {{"Expires", "600"}});
    EXPECT_EQ(sub->state(), State::Subscribed);
    // A normal refresh follows, without the body.
    advance_until_sent(3, 600000);
    ASSERT_EQ(transport->texts.size(), 3u);
    EXPECT_EQ(transport->texts.back().find("<CallForwarding/>"), std::string::npos);
    EXPECT_EQ(header("Content-Type"), "");
}

TEST_F(subscription_fixture, reset_withdraws_a_posted_state_change) {
    subscribed();
    told.clear();
    // No run_pending follows on purpose: the change to Refreshing must still be waiting in the
    // loop when reset() is called.
    sub->subscribe();
    EXPECT_EQ(sub->state(), State::Refreshing);
    // The change was posted; reset withdraws it before the loop delivers it, and arms nothing.
    sub->reset();
    clock->run_pending();
    EXPECT_TRUE(told.empty());
    sub->subscribe();
    clock->run_pending();
    EXPECT_TRUE(told.empty()) << "the owner re-arms after a reset";
    // The state does move on; only the report is missing, because nothing has been armed since the
    // reset.
    EXPECT_EQ(sub->state(), State::Subscribing);
}

// The same event has different effects by state: with no request outstanding it starts a refresh,
// with one outstanding it ends in Error. A transport error is ignored while NotSubscribed and
// fatal once Subscribed.
TEST_F(subscription_fixture, engine_events_by_state) {
    // A network change while stable refreshes at once; while a request is in flight it fails.
    subscribed();
    (*engine)->networkParametersChanged();
    clock->run_pending();
    EXPECT_EQ(sub->state(), State::Refreshing);
    EXPECT_EQ(transport->texts.size(), 2u);
    (*engine)->networkParametersChanged();
    clock->run_pending();
    EXPECT_EQ(sub->state(), State::Error);
    EXPECT_NE(errorText(sub->errors()).find("Network parameters changed while in unstable state."), std::string::npos);
    sub.reset();
    engine.reset();

    // A transport error ends a live subscription, but not one that is not subscribed.
    const auto lose = [this] {
        auto info = krel::auto_ptr<abstract_transport::error_info>(new abstract_transport::error_info);
        info->errors.push(sip_error::make(sip_error::transport_disconnected), krel::location::current(), "lost");
        (*engine)->transportError(std::move(info));
        clock->run_pending();
    };
    subscribed();
    // Leaves the subscription NotSubscribed with its engine still running, so the transport error
    // reaches it in the state that has to ignore it.
    sub->resetSilently();
    lose();
    EXPECT_EQ(sub->state(), State::NotSubscribed);
    EXPECT_EQ(sub->errors().size(), 0);
    sub->subscribe();
    answer("200");
    lose();
    EXPECT_EQ(sub->state(), State::Error);
    EXPECT_NE(errorText(sub->errors()).find("lost"), std::string::npos);
}

// With a coordinator the subscription does not send by itself. It asks for a slot, 0 for as soon
// as possible, and waits until subscribe() is called.
TEST_F(subscription_fixture, a_coordinator_schedules_instead_of_timers) {
    auto coordinator = std::make_shared<fake_coordinator>();
    // Must be set before start(), since the subscription asks for its client on construction.
    global.refresh_scheduler_factory = coordinator;
    start();
    EXPECT_EQ(sub->state(), State::NotSubscribed);
    EXPECT_TRUE(transport->texts.empty());
    ASSERT_EQ(coordinator->clients.size(), 1u);
    EXPECT_EQ(coordinator->clients[0], sub.get());
    EXPECT_EQ(coordinator->slots, std::vector<std::int32_t>{0});
    sub->subscribe();
    ASSERT_EQ(transport->texts.size(), 1u);
    answer("200", {{"Expires", "900"}});
    EXPECT_EQ(sub->state(), State::Subscribed);
    // The 900 seconds of the 200 are passed on in full as milliseconds; the margin used with its
    // own timer is not subtracted.
    EXPECT_EQ(coordinator->slots, (std::vector<std::int32_t>{0, 900000}));
    // No timer of its own: nothing goes out until the coordinator calls.
    advance(1000000);
    EXPECT_EQ(transport->texts.size(), 1u);
    sub->subscribe();
    EXPECT_EQ(sub->state(), State::Refreshing);
    answer("481");
    // Unlike the timer case, a 481 does not lead to a new SUBSCRIBE at once: the subscription
    // falls back to NotSubscribed and asks for slot 0.
    EXPECT_EQ(sub->state(), State::NotSubscribed);
    EXPECT_EQ(coordinator->slots.back(), 0);
    // Goes while the coordinator still exists, as its client refers to it. The factory is then
    // taken out of the shared settings.
    sub.reset();
    global.refresh_scheduler_factory.reset();
}

// Uses a dispatcher and transport of its own; the fixture's engine and subscription stay empty.
// Which kind of subscription is made depends on the callback's first parameter, a string or a
// parsed header.
TEST_F(subscription_fixture, the_user_agent_makes_subscriptions_of_its_engine) {
    Settings s = routed();
    auto clockOfUa = krel::make_shared<virtual_clock_dispatcher>();
    auto transportOfUa = krel::make_shared<recording_transport>(clockOfUa);
    UserAgent ua(nullptr, global, transportOfUa, krel::auto_ptr<Settings>(new Settings(std::move(s))), "Test");
    std::vector<std::string> types;
    krel::auto_ptr<Subscription> text =
        ua.newSubscription(parameters(), [](krel::string, krel::string) {});
    krel::auto_ptr<Subscription> header = ua.newSubscription(
        parameters(), [&](krel::auto_ptr<tree> type, krel::string) { types.push_back(str(attribute(*type, "type"))); });
    clockOfUa->run_pending();
    EXPECT_EQ(text->state(), State::Subscribing);
    EXPECT_EQ(header->state(), State::Subscribing);
    // Counts by method and not by the size of the list, so other messages of the agent would not
    // upset the check.
    std::size_t subscribes = 0;
    for (const std::string& t : transportOfUa->texts)
        subscribes += t.rfind("SUBSCRIBE ", 0) == 0;
    EXPECT_EQ(subscribes, 2u);
    // Each holds the engine: destroyed first or last, neither outlives what it needs.
    text.reset();
    header.reset();
    // Runs whatever the two destructors left posted, while the agent is still alive.
    clockOfUa->run_pending();
}

} // namespace
} // namespace Sip
